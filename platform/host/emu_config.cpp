#include "host/emu_config.h"

#include "core/log.h"
#include "root_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
        n = fread(id, 1, sizeof(id), f);
        fclose(f);
    }
    return fnv1a64(id, n);
}

static int parse_u64(const char *key, const char *value, uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(value, &end, 0);
    if (errno || end == value || *end) {
        LOG_WARN("emulation setting %s: bad value \"%s\"\n", key, value);
        return -1;
    }
    *out = v;
    return 0;
}

static void load(emu_config *cfg)
{
    cfg->uuid = machine_uuid();

    char path[512];
    if (root_path("/emu/emu.conf", path, sizeof(path)) < 0)
        return;
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\r\n")] = 0;
        if (!line[0] || line[0] == '#')
            continue;
        char *eq = strchr(line, '=');
        if (!eq) {
            LOG_WARN("emulation setting without '=': \"%s\"\n", line);
            continue;
        }
        *eq = 0;
        const char *key = line, *value = eq + 1;
        if (!strcmp(key, "uuid"))
            parse_u64(key, value, &cfg->uuid);
    }
    fclose(f);
}

const emu_config *emu_get_config(void)
{
    static emu_config cfg;
    static bool loaded = [] {
        load(&cfg);
        return true;
    }();
    (void)loaded;
    return &cfg;
}
