/*
 * Reads the start-up video settings from video_config.ini through the INI helpers, giving each
 * value a check that falls back to its default with a warning line. Width and height go through
 * one pair check. Network addresses are checked as dotted IPv4 text both when read and before a
 * change is written.
 */
#include "core/settings.h"

#include "core/ini.h"
#include "core/log.h"
#include "root_path.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>
#include <unistd.h>

namespace
{

// A value checked against what the encoder accepts.
struct checked_uint {
    const char *section;
    const char *key;
    uint32_t def;
    bool (*valid)(uint32_t v);
};

uint32_t read_checked(const checked_uint &c)
{
    // A value the file lacks already comes back as c.def, which then passes its own check.
    uint32_t v = ini_read_uint(c.section, c.key, VIDEO_CONFIG_PATH, c.def);
    if (c.valid(v)) return v;
    // For example, Fps = 60 fails fps_ok, so this line is logged and 30 is used.
    LOG_WARN("[%s] %s = %u is out of range, using %u\n", c.section, c.key, v, c.def);
    return c.def;
}

// DefaultConfig takes any number: 0 chooses the default section and every other value chooses the
// custom one.
bool any_value(uint32_t)
{
    return true;
}
bool codec_ok(uint32_t v)
{
    return v == VIDEO_CODEC_H264 || v == VIDEO_CODEC_H265;
}
bool bitrate_ok(uint32_t v)
{
    return v >= VIDEO_BITRATE_MIN && v <= VIDEO_BITRATE_MAX;
}
bool fps_ok(uint32_t v)
{
    return v >= 1 && v <= 30;
}

bool dim_ok(uint32_t v, uint32_t max)
{
    // 1281 is refused as odd, and a width of 2562 is refused as above the 2560 of the sensor.
    return v > 0 && v % 2 == 0 && v <= max;
}

// Every size a settings command writes is cut from the whole sensor picture, so it has the sensor's shape;
// a width and a height of two different sizes (a torn file) never do.
bool sensor_shape(uint32_t w, uint32_t h)
{
    // Cross-multiplied in 64 bits. For 1280 x 720, 1280 * 1440 = 720 * 2560 = 1843200, so it
    // passes. For 1280 x 1440, 1843200 differs from 3686400, so it is refused.
    return uint64_t(w) * VIDEO_SENSOR_HEIGHT == uint64_t(h) * VIDEO_SENSOR_WIDTH;
}

// Width and height are taken or replaced together, so a bad one never pairs with the other's file value.
void read_size(const char *section, uint32_t def_w, uint32_t def_h, uint32_t *w, uint32_t *h)
{
    *w = ini_read_uint(section, "RES_Width", VIDEO_CONFIG_PATH, def_w);
    *h = ini_read_uint(section, "RES_Heigh", VIDEO_CONFIG_PATH, def_h);
    const char *why = nullptr;
    if (!dim_ok(*w, VIDEO_SENSOR_WIDTH) || !dim_ok(*h, VIDEO_SENSOR_HEIGHT))
        why = "is zero, odd or above the sensor";
    else if (!sensor_shape(*w, *h))
        why = "is no size of the sensor's shape (width and height of different sizes)";
    else
        return;
    // Both are replaced, even when only one of them failed.
    LOG_WARN("[%s] size %u x %u %s, using %u x %u\n", section, *w, *h, why, def_w, def_h);
    *w = def_w;
    *h = def_h;
}

bool is_ipv4(const char *text)
{
    struct in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

} // namespace

static const char *main_section(uint32_t default_config)
{
    return default_config == 0 ? VIDEO_SECTION_DEFAULT : VIDEO_SECTION_CUSTOM;
}

const char *video_config_main_section(void)
{
    // This reads DefaultConfig unchecked, which gives the same section as video_config_read, since
    // any_value accepts every number.
    return main_section(ini_read_uint(VIDEO_SECTION_DEFAULT, "DefaultConfig", VIDEO_CONFIG_PATH, 0));
}

void video_config_read(video_config *config)
{
    char path[256];
    // The reads below go on either way; an unreadable file only changes which line explains the
    // defaults.
    if (root_path(VIDEO_CONFIG_PATH, path, sizeof(path)) < 0 || access(path, R_OK) != 0)
        LOG_WARN("%s cannot be read, using the default video settings\n", VIDEO_CONFIG_PATH);
    else
        ini_check_file(VIDEO_CONFIG_PATH); // says why values fall back to their defaults
    config->default_config = read_checked({VIDEO_SECTION_DEFAULT, "DefaultConfig", 0, any_value});
    const char *main = main_section(config->default_config);
    read_size(main, 1280, 720, &config->width, &config->height);
    config->bitrate_kbps = read_checked({main, "BitRate", 1570, bitrate_ok});
    config->codec = read_checked({main, "Codec", VIDEO_CODEC_H265, codec_ok});
    config->fps = read_checked({main, "Fps", 30, fps_ok});
    read_size(VIDEO_SECTION_RECORD, 2560, 1440, &config->rec_width, &config->rec_height);
}

int network_config_get(const char *key, char *addr, size_t size)
{
    // A key that cannot be read gives -1 without a warning line here.
    if (ini_read_string(NETWORK_SECTION, key, NETWORK_CONFIG_PATH, addr, size) != 0) return -1;
    if (is_ipv4(addr)) return 0;
    LOG_WARN("[%s] %s = \"%s\" is not an IPv4 address\n", NETWORK_SECTION, key, addr);
    return -1;
}

int network_config_set(const char *const *keys, const char *const *addrs, size_t count)
{
    // Every address is checked before anything is written, so a bad one at any index refuses the
    // whole change, and the rest goes out in one ini_write_values call.
    std::vector<ini_value> values;
    for (size_t i = 0; i < count; i++) {
        if (!is_ipv4(addrs[i])) {
            LOG_ERR("[%s] %s: refused \"%s\", not an IPv4 address\n", NETWORK_SECTION, keys[i], addrs[i]);
            return -1;
        }
        values.push_back({NETWORK_SECTION, keys[i], addrs[i]});
    }
    return ini_write_values(values.data(), values.size(), NETWORK_CONFIG_PATH);
}
