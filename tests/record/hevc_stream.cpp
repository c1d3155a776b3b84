/*
 * Builds H.265 test streams by running ffmpeg with x265, then cuts an elementary stream back into
 * access units or NAL units. read_access_units walks NAL units with hevc_next_nal and copies each
 * one through append_unit into the current unit.
 */
#include "hevc_stream.h"

#include "../ffmpeg_fixture.h"
#include "record/hevc_nal.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

bool make_hevc_stream(const std::string &path, int width, int height, int frames, int kbps, int keyint)
{
    // When kbps is 0, the rate options are left out, so x265 picks the rate; otherwise the
    // bitrate, VBV maxrate and VBV buffer all get the same value.
    std::string rate = kbps ? ":bitrate=" + std::to_string(kbps) + ":vbv-maxrate=" + std::to_string(kbps) +
                                  ":vbv-bufsize=" + std::to_string(kbps)
                            : "";
    std::string args =
        "-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
        ":rate=30 -frames:v " + std::to_string(frames) +
        " -c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0:repeat-headers=1:keyint=" +
        std::to_string(keyint) + ":min-keyint=" + std::to_string(keyint) + ":scenecut=0" + rate + " -f hevc";
    return ffmpeg_fixture(args, path) == 0;
}

static void append_unit(access_unit *au, const hevc_nal &nal)
{
    static const uint8_t code[4] = {0, 0, 0, 1};
    // A third byte of 1 means a 3-byte start code (00 00 01); otherwise the start code takes 4
    // bytes.
    size_t skip = nal.start[2] == 1 ? 3 : 4;
    au->insert(au->end(), code, code + 4);
    au->insert(au->end(), nal.start + skip, nal.start + nal.size);
}

std::vector<access_unit> read_access_units(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<access_unit> units;
    access_unit current;
    bool has_slice = false;
    size_t pos = 0;
    hevc_nal nal;
    while (hevc_next_nal(data.data(), data.size(), &pos, &nal)) {
        size_t skip = nal.start[2] == 1 ? 3 : 4;
        bool slice = nal.type >= 0 && nal.type < 32;
        // The first slice of a picture has the top bit set in the byte after the two-byte NAL
        // header, so with a 4-byte start code this is start[6].
        bool first_slice = slice && nal.size > skip + 2 && (nal.start[skip + 2] & 0x80);
        bool starts_unit = slice ? first_slice : (nal.type >= 32 && nal.type <= 35) || nal.type == 39;
        // A unit is closed only once it holds a slice, so parameter sets before a picture's slices
        // stay with that picture.
        if (has_slice && starts_unit) {
            units.push_back(current);
            current.clear();
            has_slice = false;
        }
        append_unit(&current, nal);
        has_slice = has_slice || slice;
    }
    // Flushes the last unit; an empty or missing file gives no units.
    if (!current.empty()) units.push_back(current);
    return units;
}

std::vector<access_unit> split_nal_units(const access_unit &unit)
{
    std::vector<access_unit> nals;
    size_t pos = 0;
    hevc_nal nal;
    while (hevc_next_nal(unit.data(), unit.size(), &pos, &nal))
        nals.emplace_back(nal.start, nal.start + nal.size);
    return nals;
}
