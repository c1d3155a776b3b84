/*
 * Builds the emulation's settings once. load writes every default, then passes each "key=value"
 * line of the settings file to set_value. set_value parses and range-checks the value and leaves
 * the default in place when it fails. emu_get_config runs load on first use; emu_config_reload
 * marks that first load done and loads again from zeroed settings.
 */
#include "host/emu_config.h"

#include "core/log.h"
#include "root_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// FNV-1a 64-bit hash of the given bytes.
static uint64_t fnv1a64(const char *s, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= (unsigned char)s[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

static uint64_t machine_uuid(void)
{
    char id[128] = "";
    FILE *f = fopen("/etc/machine-id", "r");
    size_t n = 0;
    if (f) {
        // At most 128 bytes, a trailing newline included, are hashed; without the file nothing is
        // read and every such machine gets the same id.
        n = fread(id, 1, sizeof(id), f);
        fclose(f);
    }
    return fnv1a64(id, n);
}

static int parse_u64(const char *key, const char *value, uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, "0x" hex and leading-zero octal; empty text, trailing characters or
    // overflow are refused, leaving *out untouched.
    unsigned long long v = strtoull(value, &end, 0);
    if (errno || end == value || *end) {
        LOG_WARN("emulation setting %s: bad value \"%s\"\n", key, value);
        return -1;
    }
    *out = v;
    return 0;
}

static int parse_u32(const char *key, const char *value, uint32_t min, uint32_t max, uint32_t *out)
{
    uint64_t v = 0;
    if (parse_u64(key, value, &v) < 0) return -1;
    // Both bounds are inclusive; a refused value leaves the setting's default.
    if (v < min || v > max) {
        LOG_WARN("emulation setting %s: %llu outside %u..%u\n", key, (unsigned long long)v, min, max);
        return -1;
    }
    *out = (uint32_t)v;
    return 0;
}

static void set_value(emu_config *cfg, const char *key, const char *value)
{
    uint32_t flag = 0;
    if (!strcmp(key, "uuid"))
        parse_u64(key, value, &cfg->uuid);
    else if (!strcmp(key, "sensor_width"))
        parse_u32(key, value, 64, 4096, &cfg->sensor_width);
    else if (!strcmp(key, "sensor_height"))
        parse_u32(key, value, 64, 4096, &cfg->sensor_height);
    else if (!strcmp(key, "sensor_fps"))
        parse_u32(key, value, 1, 120, &cfg->sensor_fps);
    else if (!strcmp(key, "intf_mode"))
        parse_u32(key, value, 0, 15, &cfg->intf_mode);
    else if (!strcmp(key, "zoom_step_ms"))
        parse_u32(key, value, 1, 10000, &cfg->zoom_step_ms);
    else if (!strcmp(key, "tuning_key"))
        parse_u32(key, value, 0, UINT32_MAX, &cfg->tuning_key);
    else if (!strcmp(key, "pacing")) {
        // pacing is a bool, so the value goes through flag and is stored only when it parses.
        if (parse_u32(key, value, 0, 1, &flag) == 0) cfg->pacing = flag;
    } else if (!strcmp(key, "udc_speed") || !strcmp(key, "udc_controller")) {
        // Index 4 tells the two keys apart: 's' in "udc_speed", 'c' in "udc_controller".
        char *dst = key[4] == 's' ? cfg->udc_speed : cfg->udc_controller;
        size_t size = key[4] == 's' ? sizeof(cfg->udc_speed) : sizeof(cfg->udc_controller);
        // The text must fit with its terminator; a longer one is refused whole, not cut.
        if (strlen(value) < size)
            snprintf(dst, size, "%s", value);
        else
            LOG_WARN("emulation setting %s: too long\n", key);
    } else if (!strcmp(key, "mtd_type")) {
        if (parse_u32(key, value, 3, 4, &flag) == 0) cfg->mtd_type = flag;
    } else if (!strcmp(key, "mtd_writesize")) {
        parse_u32(key, value, 1, 65536, &cfg->mtd_writesize);
    } else if (!strcmp(key, "cache_dir")) {
        if (strlen(value) < sizeof(cfg->cache_dir))
            snprintf(cfg->cache_dir, sizeof(cfg->cache_dir), "%s", value);
        else
            LOG_WARN("emulation setting %s: too long\n", key);
    } else
        LOG_WARN("emulation setting %s unknown\n", key);
}

static void load(emu_config *cfg)
{
    cfg->uuid = machine_uuid();
    cfg->sensor_width = 2560;
    cfg->sensor_height = 1440;
    cfg->sensor_fps = 30;
    cfg->intf_mode = 2;
    cfg->zoom_step_ms = 33;
    cfg->tuning_key = 0x13572468;
    cfg->pacing = true;
    snprintf(cfg->udc_speed, sizeof(cfg->udc_speed), "high-speed");
    snprintf(cfg->udc_controller, sizeof(cfg->udc_controller), "msb250x");
    cfg->mtd_type = 4;
    cfg->mtd_writesize = 2048;
    // When the root path cannot be formed the cache folder is left empty.
    if (root_path("/var/emu-cache", cfg->cache_dir, sizeof(cfg->cache_dir)) < 0) cfg->cache_dir[0] = 0;

    char path[512];
    if (root_path("/emu/emu.conf", path, sizeof(path)) < 0) return;
    FILE *f = fopen(path, "r");
    if (!f) return;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        // Neither key nor value is trimmed: "key = value" gives the key "key ", which is unknown.
        line[strcspn(line, "\r\n")] = 0;
        if (!line[0] || line[0] == '#') continue;
        // Split at the first '=', so a value may itself contain '='.
        char *eq = strchr(line, '=');
        if (!eq) {
            LOG_WARN("emulation setting without '=': \"%s\"\n", line);
            continue;
        }
        *eq = 0;
        set_value(cfg, line, eq + 1);
    }
    fclose(f);
}

static emu_config g_cfg;
static std::once_flag g_loaded;

const emu_config *emu_get_config(void)
{
    // call_once makes concurrent first callers wait for a single load.
    std::call_once(g_loaded, [] { load(&g_cfg); });
    return &g_cfg;
}

void emu_config_reload(void)
{
    // Marks the flag done first, so a later emu_get_config does not load again over the reloaded
    // settings.
    std::call_once(g_loaded, [] {});
    g_cfg = emu_config{};
    load(&g_cfg);
}
