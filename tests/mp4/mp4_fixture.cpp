/*
 * Provides the helpers the MP4 tests share. h264_parse splits an Annex B byte stream on its start
 * codes and hands each NAL unit to add_nal, which files SPS and PPS apart and packs the other
 * units, each with a 4-byte length, into access units. h264_write then passes those units to the
 * mp4v2 public API. be and put_be read and write big-endian integers in byte vectors. mp4_boxes
 * lists the boxes in a byte range, and mp4_find walks a dotted path of box types through them.
 * mp4_whole_fragment_samples reads a fragmented file from disk while it may still grow, and
 * mp4_wait_fragment_samples polls it.
 */
#include "mp4_fixture.h"

#include "../e2e/case_watch.h"
#include "../e2e/process.h"
#include "../ffmpeg_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>

// Files one H.264 NAL unit into s. au is the access unit being filled and au_has_vcl tells whether
// it holds a slice yet. A unit is pushed only once it has a slice and a NAL that starts a new unit
// arrives, so an SEI, SPS, PPS or delimiter ahead of a picture opens the next unit instead of
// closing an empty one.
static void add_nal(h264_stream &s, h264_access_unit &au, bool &au_has_vcl, const uint8_t *p, size_t n)
{
    if (n == 0) return;
    // The low five bits are nal_unit_type; types 1 and 5 are coded slices, and type 5 is an IDR
    // slice.
    int type = p[0] & 0x1F;
    bool vcl = type == 1 || type == 5;
    // A new access unit starts with the first slice of a picture or with what precedes a picture.
    bool starts = (vcl && n > 1 && (p[1] & 0x80)) || type == 6 || type == 7 || type == 8 || type == 9;
    // A slice whose first header bit (top bit of p[1]) is clear has a nonzero first_mb_in_slice,
    // so it continues the current picture and stays in this unit.
    if (au_has_vcl && starts) {
        s.units.push_back(au);
        au = h264_access_unit();
        au_has_vcl = false;
    }
    // Every SPS is kept, in stream order and with repeats. h264_write takes the profile and level
    // from the first one.
    if (type == 7) {
        s.sps.emplace_back(p, p + n);
        return;
    }
    if (type == 8) {
        s.pps.emplace_back(p, p + n);
        return;
    }
    // Access unit delimiters may close a unit above, but they never go into a sample.
    if (type == 9) return;
    // Big-endian 4-byte length: for n = 300 the prefix is 00 00 01 2C.
    uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    au.sample.insert(au.sample.end(), len, len + 4);
    au.sample.insert(au.sample.end(), p, p + n);
    // One IDR slice is enough to mark the whole unit as a sync sample.
    au.sync = au.sync || type == 5;
    au_has_vcl = au_has_vcl || vcl;
}

// Scans for 00 00 01. Each NAL unit runs from just after one start code to the next one, with
// trailing zero bytes removed.
h264_stream h264_parse(const std::vector<uint8_t> &b)
{
    h264_stream s;
    h264_access_unit au;
    bool au_has_vcl = false;
    // SIZE_MAX means no start code has been seen yet, so any bytes before the first start code are
    // dropped.
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                // Trimming zeros also drops the leading 00 of a 4-byte start code. In 00 00 00 01
                // 67 .. 00 00 00 01 68, the first unit ends before the 00 that opens the second
                // start code.
                while (end > start && b[end - 1] == 0)
                    end--;
                add_nal(s, au, au_has_vcl, b.data() + start, end - start);
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    // The last NAL unit runs to the end of the buffer without trimming.
    if (start != SIZE_MAX) add_nal(s, au, au_has_vcl, b.data() + start, b.size() - start);
    // A trailing unit without any slice, such as a lone SEI, is never pushed.
    if (au_has_vcl) s.units.push_back(au);
    return s;
}

// Uses timescale 90000 and a sample duration of 90000 / fps, so 30 fps gives 3000 ticks; fps must
// not be 0. Profile, compatibility and level are bytes 1 to 3 of the first SPS, right after its
// NAL header byte. The last argument, 3, is the length size minus one and matches the 4-byte
// prefixes written by add_nal.
MP4TrackId h264_write(MP4FileHandle file, const h264_stream &s, uint16_t width, uint16_t height, uint32_t fps)
{
    // The SPS needs at least 4 bytes so that bytes 1 to 3 can be read.
    if (s.sps.empty() || s.pps.empty() || s.sps[0].size() < 4) return MP4_INVALID_TRACK_ID;
    if (!MP4SetTimeScale(file, 90000)) return MP4_INVALID_TRACK_ID;
    MP4TrackId track = MP4AddH264VideoTrack(file, 90000, 90000 / fps, width, height, s.sps[0][1], s.sps[0][2],
                                            s.sps[0][3], 3);
    if (track == MP4_INVALID_TRACK_ID) return track;
    for (const std::vector<uint8_t> &p : s.sps)
        MP4AddH264SequenceParameterSet(file, track, p.data(), uint16_t(p.size()));
    for (const std::vector<uint8_t> &p : s.pps)
        MP4AddH264PictureParameterSet(file, track, p.data(), uint16_t(p.size()));
    // Stops at the first failed write. MP4_INVALID_DURATION leaves each sample at the track's
    // fixed duration.
    for (const h264_access_unit &au : s.units)
        if (!MP4WriteSample(file, track, au.sample.data(), uint32_t(au.sample.size()), MP4_INVALID_DURATION,
                            0, au.sync))
            return MP4_INVALID_TRACK_ID;
    return track;
}

// A missing or unreadable file gives an empty vector; callers use that to test whether a fixture
// exists.
std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// 3 s at 30 fps gives 90 frames. With -bf 0 there are no B-frames, so decode order equals display
// order.
std::string h264_fixture(const std::string &dir)
{
    std::string path = dir + "/in.h264";
    ffmpeg_fixture(
        "-f lavfi -i testsrc=size=640x360:rate=30 -t 3 -pix_fmt yuv420p -c:v libx264 -bf 0 -f h264", path);
    return path;
}

// Positions past the end read as 0 instead of throwing. For the bytes {00, 01, 2C}, be(b, 0, 3)
// gives 300.
uint64_t be(const std::vector<uint8_t> &b, uint64_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = (v << 8) | (at + i < b.size() ? b[at + i] : 0);
    return v;
}

// .at throws when a byte falls past the end; only the low 8 * bytes bits of value are written.
void put_be(std::vector<uint8_t> &b, uint64_t at, int bytes, uint64_t value)
{
    for (int i = 0; i < bytes; i++)
        b.at(at + i) = uint8_t(value >> (8 * (bytes - 1 - i)));
}

// Lists sibling boxes from begin up to end. A size of 1 means a 64-bit size follows the type and
// the header grows to 16 bytes. The walk stops at the first box that is smaller than its own
// header (size 0 included) or that overruns end.
std::vector<mp4_box> mp4_boxes(const std::vector<uint8_t> &file, uint64_t begin, uint64_t end)
{
    std::vector<mp4_box> boxes;
    uint64_t at = begin;
    while (at + 8 <= end) {
        mp4_box box;
        box.offset = at;
        box.size = be(file, at, 4);
        box.type.assign(file.begin() + long(at) + 4, file.begin() + long(at) + 8);
        if (box.size == 1) {
            box.size = be(file, at + 8, 8);
            box.header = 16;
        }
        if (box.size < box.header || at + box.size > end) break;
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

// Counts a 'moof' box's samples only when the very next top-level box is an 'mdat' that lies
// wholly inside the current file size. Any other box in between drops them.
int mp4_whole_fragment_samples(const std::string &path)
{
    // Reads the top-level box heads and the (small) 'moof' boxes only: the file may be large and growing.
    std::ifstream f(path, std::ios::binary);
    f.seekg(0, std::ios::end);
    // tellg returns -1 when the file cannot be opened; clamping it to 0 skips the loop, so the
    // result is 0.
    const uint64_t size = uint64_t(std::max<std::streamoff>(f.tellg(), 0));
    auto read_at = [&](uint64_t at, uint64_t n) {
        std::vector<uint8_t> b(n);
        f.seekg(std::streamoff(at));
        f.read(reinterpret_cast<char *>(b.data()), std::streamsize(n));
        return b;
    };
    int whole = 0, pending = 0;
    // 16 bytes are read for every head so that a 64-bit size can be decoded; a file shorter than
    // 16 bytes counts nothing.
    for (uint64_t at = 0; at + 16 <= size;) {
        const std::vector<uint8_t> head = read_at(at, 16);
        uint64_t box_size = be(head, 0, 4), header = 8;
        if (box_size == 1) box_size = be(head, 8, 8), header = 16;
        // A box whose end lies beyond the bytes written so far, usually one still being written,
        // ends the count.
        if (box_size < header || at + box_size > size) break;
        const std::string type(head.begin() + 4, head.begin() + 8);
        // pending is reset after every box, so a 'moof' followed by anything other than 'mdat'
        // adds nothing.
        if (type == "mdat") whole += pending;
        pending = 0;
        if (type == "moof") {
            const std::vector<uint8_t> b = read_at(at, box_size);
            // Takes the sample_count of every 'trun' in every 'traf'. It sits after the 4 bytes of
            // version and flags.
            for (const mp4_box &traf : mp4_boxes(b, header, box_size))
                if (traf.type == "traf")
                    for (const mp4_box &t : mp4_boxes(b, traf.offset + traf.header, traf.offset + traf.size))
                        if (t.type == "trun") pending += int(be(b, t.offset + t.header + 4, 4));
        }
        at += box_size;
    }
    return whole;
}

// Returns whether the whole-fragment count reaches samples before timeout_ms runs out.
bool mp4_wait_fragment_samples(const std::string &path, int samples, int timeout_ms)
{
    case_watch_step(std::to_string(samples) + " samples in whole fragments of " + path);
    return poll_until([&] { return mp4_whole_fragment_samples(path) >= samples; }, timeout_ms, 50);
}

// Starts from a pseudo parent spanning the whole file with a 0-byte header. For each dotted
// component it takes the first child of that type. It returns a default mp4_box, with size 0, as
// soon as a component is missing. Only the first matching box is followed at each level, so
// "moov.trak" always gives the first track.
mp4_box mp4_find(const std::vector<uint8_t> &file, const std::string &path)
{
    mp4_box parent;
    parent.size = file.size();
    parent.header = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string type = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // 'stsd' has 8 bytes (version, flags, entry count) before its entries. The visual sample
        // entries avc1, hvc1 and encv have 78 bytes of fields before their child boxes.
        uint64_t skip = parent.type == "stsd"                                                       ? 8
                        : (parent.type == "avc1" || parent.type == "hvc1" || parent.type == "encv") ? 78
                                                                                                    : 0;
        bool found = false;
        for (const mp4_box &b :
             mp4_boxes(file, parent.offset + parent.header + skip, parent.offset + parent.size)) {
            if (b.type == type) {
                parent = b;
                found = true;
                break;
            }
        }
        if (!found) return mp4_box();
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parent;
}
