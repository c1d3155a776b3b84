// The camera's INI settings files, their sections and keys, and their validated start-up values.
//
// The files come with the system image; the program reads them and changes values already there.
#pragma once

#include <cstddef>
#include <cstdint>

#define VIDEO_CONFIG_PATH "/customer/video_config.ini"
#define NETWORK_CONFIG_PATH "/customer/network_config.ini"

#define VIDEO_SECTION_DEFAULT "MAIN_STREAM_DEFAULT"
#define VIDEO_SECTION_CUSTOM "MAIN_STREAM_CUSTOM"
#define VIDEO_SECTION_RECORD "MEDIA_RECORD"
#define NETWORK_SECTION "NET_CONFIG"

// Codecs of the main stream (the encoder's type numbers).
enum { VIDEO_CODEC_H264 = 2, VIDEO_CODEC_H265 = 3 };
// The sensor picture that every encoded size is cut from.
enum { VIDEO_SENSOR_WIDTH = 2560, VIDEO_SENSOR_HEIGHT = 1440 };
// Range of BitRate (kbit/s) that the settings commands write.
enum { VIDEO_BITRATE_MIN = 1, VIDEO_BITRATE_MAX = 4999 };

// The start-up video settings, each checked and replaced by its default (with a warning line) when the
// file lacks it or holds a value the encoder cannot take. A width and height are taken as a pair: one
// that is not of the sensor's shape (as every size the settings commands write is) gives the default pair.
struct video_config {
    uint32_t
        default_config; // [MAIN_STREAM_DEFAULT] DefaultConfig: 0 main stream from that section, else CUSTOM
    uint32_t width;     // main stream, from the chosen section
    uint32_t height;
    uint32_t bitrate_kbps;
    uint32_t codec; // VIDEO_CODEC_H264 or VIDEO_CODEC_H265
    uint32_t fps;
    uint32_t rec_width; // [MEDIA_RECORD]
    uint32_t rec_height;
};

// Reads /customer/video_config.ini; a missing file gives every default (1280 x 720, 1570 kbit/s, H.265,
// 30 fps, recording 2560 x 1440).
void video_config_read(video_config *config);

// The section that holds the main-stream settings, as [MAIN_STREAM_DEFAULT] DefaultConfig chooses.
const char *video_config_main_section(void);

// Reads key (IP or GATEWAY) of [NET_CONFIG] into addr; 0 when it holds a dotted IPv4 address, else -1
// with a warning line.
int network_config_get(const char *key, char *addr, size_t size);
// Writes the addresses of one change (keys[i] = addrs[i], each a dotted IPv4 text) into [NET_CONFIG] of
// network_config.ini in a single replace: after a crash the file holds all of them or none. 0 when all were
// written; -1 (nothing written, with an error line) when one is not an address or its key is not in the
// file, or the file cannot be written.
int network_config_set(const char *const *keys, const char *const *addrs, size_t count);
