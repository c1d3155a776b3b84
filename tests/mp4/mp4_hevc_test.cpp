// H.265 in the MP4 library: the configuration record against libavformat's, files written through the
// public API against ffprobe, ffmpeg and mediainfo, the atoms' bytes, and the track functions.
#include "mp4_fixture.h"

#include "../e2e/process.h"
#include "../ffmpeg_fixture.h"
#include "mp4_hevc_annexb.h"
#include "mp4_hevc_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace
{

// vps, sps and pps hold distinct sets in first-seen order. samples reuses the H.264 access-unit
// type for the length-prefixed H.265 units.
struct hevc_stream {
    std::vector<std::vector<uint8_t>> vps, sps, pps;
    std::vector<std::vector<uint8_t>> units; // every NAL unit in order, without start code
    std::vector<h264_access_unit> samples;   // length-prefixed, parameter sets left out
};

// H.265 has a two-byte NAL header, and the type is bits 1 to 6 of the first byte. nal must not be
// empty.
int nal_type(const std::vector<uint8_t> &nal)
{
    return (nal[0] >> 1) & 0x3F;
}

// Compares byte for byte, so sets repeated before each keyframe are filed only once.
void add_unique(std::vector<std::vector<uint8_t>> &list, const std::vector<uint8_t> &nal)
{
    for (const auto &have : list)
        if (have == nal) return;
    list.push_back(nal);
}

// Works in two passes: first it collects the position after each 00 00 01, then it cuts the units
// between them and groups them into samples.
hevc_stream hevc_parse(const std::vector<uint8_t> &b)
{
    hevc_stream s;
    size_t i = 0;
    std::vector<size_t> starts;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 3;
        } else {
            i++;
        }
    }
    for (size_t k = 0; k < starts.size(); k++) {
        // A unit ends at the 00 00 01 of the next start code, or at the buffer end for the last
        // one. Trailing zeros are then removed, including the extra 00 of a 4-byte start code.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0)
            end--;
        s.units.emplace_back(b.begin() + long(starts[k]), b.begin() + long(end));
    }
    // An access unit starts with the first slice of a picture; the SEI before it belongs to it.
    std::vector<uint8_t> pending;
    for (const auto &nal : s.units) {
        int t = nal_type(nal);
        if (t == 32) add_unique(s.vps, nal);
        if (t == 33) add_unique(s.sps, nal);
        if (t == 34) add_unique(s.pps, nal);
        // VPS, SPS and PPS (types 32 to 34) never enter a sample.
        if (t >= 32 && t <= 34) continue;
        std::vector<uint8_t> prefixed;
        for (int n = 3; n >= 0; n--)
            prefixed.push_back(uint8_t(nal.size() >> (8 * n)));
        prefixed.insert(prefixed.end(), nal.begin(), nal.end());
        bool vcl = t < 32;
        // The top bit of nal[2] is first_slice_segment_in_pic_flag, the first bit after the
        // two-byte header. Such a slice opens a new sample, which takes over the waiting prefix
        // units; the swap leaves pending empty.
        if (vcl && (nal[2] & 0x80)) {
            s.samples.emplace_back();
            s.samples.back().sample.swap(pending);
        }
        // Non-VCL units other than suffix SEI (type 40) wait for the next picture, while a suffix
        // SEI joins the current one.
        if (!vcl && t != 40) {
            pending.insert(pending.end(), prefixed.begin(), prefixed.end());
            continue;
        }
        // Slices or suffix SEI that come before any first slice are dropped.
        if (s.samples.empty()) continue;
        h264_access_unit &au = s.samples.back();
        au.sample.insert(au.sample.end(), prefixed.begin(), prefixed.end());
        // Types 16 to 23 are the IRAP range, so the whole sample becomes a sync sample.
        if (t >= 16 && t <= 23) au.sync = true;
    }
    return s;
}

struct fixture_case {
    const char *name;
    const char *ffmpeg_args;
};

// Four encodes, all without B-frames. Each varies the pixel format, or adds HRD and VBV settings,
// so the record derivation meets different SPS content. main_stream uses entry 0.
const fixture_case kFixtures[] = {
    {"main", "-pix_fmt yuv420p -x265-params bframes=0:log-level=error"},
    {"main10", "-pix_fmt yuv420p10le -x265-params bframes=0:log-level=error"},
    {"rext444", "-pix_fmt yuv444p -x265-params bframes=0:log-level=error"},
    {"hrd",
     "-pix_fmt yuv420p -x265-params bframes=0:log-level=error:hrd=1:vbv-bufsize=2000:vbv-maxrate=1000"},
};

// dir is shared by every test of the suite: it is created once before the first test and removed
// after the last.
class Mp4Hevc : public ::testing::Test
{
  protected:
    static std::string dir;

    static void SetUpTestSuite() { dir = make_temp_dir("mp4-hevc"); }
    static void TearDownTestSuite() { rm_tree(dir); }

    // The raw stream of the fixture (made on first use) and, next to it, libavformat's MP4 of it:
    // dir/name.265 and dir/name_ref.mp4.
    static std::string fixture(const fixture_case &f)
    {
        // A non-empty raw file means this suite made the fixture earlier. Its _ref.mp4 is made in
        // the same call, so both are skipped together.
        std::string raw = dir + "/" + f.name + ".265";
        if (!read_bytes(raw).empty()) return raw;
        ffmpeg_fixture("-f lavfi -i testsrc=size=640x360:rate=30 -t 3 -c:v libx265 " +
                           std::string(f.ffmpeg_args) + " -f hevc",
                       raw);
        // The reference is libavformat's stream copy tagged hvc1. The tests compare their own
        // output against it.
        shell_output("ffmpeg -v error -y -i " + raw + " -c copy -tag:v hvc1 " + dir + "/" + f.name +
                     "_ref.mp4");
        return raw;
    }
    static hevc_stream main_stream() { return hevc_parse(read_bytes(fixture(kFixtures[0]))); }

    // Returns the 'hvcC' payload without its box header, from the first track's entry. The result
    // is empty when the box is missing.
    static std::vector<uint8_t> hvcC_of(const std::string &path)
    {
        std::vector<uint8_t> file = read_bytes(path);
        mp4_box box = mp4_find(file, "moov.trak.mdia.minf.stbl.stsd.hvc1.hvcC");
        if (box.size == 0) return {};
        return std::vector<uint8_t>(file.begin() + long(box.offset + box.header),
                                    file.begin() + long(box.offset + box.size));
    }

    // The stream written through the public API, one access unit per sample.
    static std::string write(const std::string &name, const hevc_stream &s, MP4TrackId *track = nullptr)
    {
        // The track parameters are fixed: timescale 90000 and 3000 ticks per sample, which is 30
        // fps for the 30 fps fixtures. Profile, compatibility and level are passed as 1, 0x60 and
        // 93, and the length size minus one is 3. Every parameter set is added in stream order,
        // with repeats, and return codes are not checked.
        std::string path = dir + "/" + name;
        MP4FileHandle f = MP4Create(path.c_str());
        MP4SetTimeScale(f, 90000);
        MP4TrackId t = MP4AddH265VideoTrack(f, 90000, 3000, 640, 360, 1, 0x60, 93, 3);
        for (const auto &nal : s.units) {
            if (nal_type(nal) == 32) MP4AddH265VideoParameterSet(f, t, nal.data(), uint16_t(nal.size()));
            if (nal_type(nal) == 33) MP4AddH265SequenceParameterSet(f, t, nal.data(), uint16_t(nal.size()));
            if (nal_type(nal) == 34) MP4AddH265PictureParameterSet(f, t, nal.data(), uint16_t(nal.size()));
        }
        for (const auto &au : s.samples)
            MP4WriteSample(f, t, au.sample.data(), uint32_t(au.sample.size()), MP4_INVALID_DURATION, 0,
                           au.sync);
        MP4Close(f);
        if (track) *track = t;
        return path;
    }

    // Decodes input to per-frame MD5 lines, skips the '#' header lines and keeps the text after
    // the last comma of each line. Two inputs with equal results decode to the same frames.
    static std::string hashes(const std::string &input)
    {
        std::istringstream in(shell_output("ffmpeg -v error -i " + input + " -f framemd5 - 2>&1"));
        std::string line, out;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#') out += line.substr(line.rfind(',') + 1) + "\n";
        return out;
    }
};

std::string Mp4Hevc::dir;

// Lays out the 22-byte 'hvcC' header from the struct at its fixed offsets. Multi-byte fields are
// written big-endian so the result can be compared byte for byte with a file's first 22 payload
// bytes.
std::vector<uint8_t> header_bytes(const hevc_config_header &h)
{
    std::vector<uint8_t> b(22);
    b[0] = h.configurationVersion;
    b[1] = h.AVCProfileIndication;
    put_be(b, 2, 4, h.profile_compatibility);
    put_be(b, 6, 4, h.AVCLevelIndication);
    put_be(b, 10, 2, h.m_constraint_indicator_flags_2B);
    b[12] = h.m_hvcC_level_idc_1B;
    put_be(b, 13, 2, h.m_hvcC_min_spatial_segmentation_idc_2B);
    b[15] = h.m_hvcC_parallelismType_1B;
    b[16] = h.m_hvcC_chromaFormat_1B;
    b[17] = h.m_hvcC_bitDepthLumaMinus8_1B;
    b[18] = h.m_hvcC_bitDepthChromaMinus8_1B;
    put_be(b, 19, 2, h.m_hvcC_avgFrameRate_2B);
    b[21] = h.lengthSizeMinusOne;
    return b;
}

// Parameter sets made bit by bit, for the fields a real encoder does not vary.
class bit_writer
{
  public:
    // Appends the low n bits of v, most significant first, one int per bit.
    void u(uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            bits.push_back((v >> i) & 1);
    }
    // Exp-Golomb code: with x = v + 1 it writes floor(log2 x) zeros, then x in one more bit. For v
    // = 4, x = 5 = 101b and the output is 00101; for v = 0 it is a single 1.
    void ue(uint32_t v)
    {
        uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1)
            len++;
        u(0, len);
        u(x, len + 1);
    }
    // The NAL unit: header, the bits with a stop bit, emulation prevention bytes.
    std::vector<uint8_t> nal(uint8_t type)
    {
        // Adds the RBSP stop bit and pads with zeros to a byte boundary.
        u(1, 1);
        while (bits.size() % 8)
            bits.push_back(0);
        std::vector<uint8_t> rbsp;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t b = 0;
            for (int k = 0; k < 8; k++)
                b = uint8_t(b << 1 | bits[i + k]);
            rbsp.push_back(b);
        }
        // The two header bytes: the type shifted left one bit, layer 0, and temporal id plus one
        // set to 1. These bytes are never escaped.
        std::vector<uint8_t> out = {uint8_t(type << 1), 1};
        int zeros = 0;
        for (uint8_t b : rbsp) {
            // After two zero bytes, any byte from 0 to 3 gets a 03 inserted before it, and the
            // zero count restarts. 00 00 01 becomes 00 00 03 01.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

  private:
    std::vector<int> bits;
};

// Defaults describe a plain Main 4:2:0 8-bit stream at level 93 without VUI. Each test case
// changes one or two fields.
struct ps_params {
    int tier = 0, level = 93;
    uint32_t compat = 0x60000000;
    uint32_t chroma_format_idc = 1, luma_minus8 = 0, chroma_minus8 = 0;
    uint32_t short_term_sets = 1, long_term_pics = 0;
    bool vui = false, hrd = false;
    uint32_t cpb_cnt_minus1 = 0;
    uint32_t min_spatial_segmentation_idc = 0;
    bool tiles = false, entropy_sync = false;
};

// profile_tier_level for a single sub-layer: profile space (2 bits), tier, profile idc, 32
// compatibility flags, 48 constraint bits and the level byte.
void write_ptl(bit_writer &w, const ps_params &p)
{
    w.u(0, 2);
    w.u(uint64_t(p.tier), 1);
    w.u(1, 5); // Main
    w.u(p.compat, 32);
    w.u(0x900000000000, 48); // progressive, frame only: the zero bytes need emulation prevention
    w.u(uint64_t(p.level), 8);
}

std::vector<uint8_t> make_vps(const ps_params &p)
{
    bit_writer w;
    w.u(0x00C, 12); // id 0, base layer internal and available, one layer
    // max_sub_layers_minus1 0 and temporal id nesting set, then the 16 reserved bits of ones.
    w.u(0, 3);
    w.u(1, 1);
    w.u(0xFFFF, 16);
    write_ptl(w, p);
    return w.nal(32);
}

// Writes an SPS up to the fields the configuration record reads, with the values a test varies
// taken from p.
std::vector<uint8_t> make_sps(const ps_params &p)
{
    bit_writer w;
    // VPS id 0, a single sub-layer and temporal id nesting.
    w.u(0, 4);
    w.u(0, 3);
    w.u(1, 1);
    write_ptl(w, p);
    w.ue(0);
    w.ue(p.chroma_format_idc);
    // separate_colour_plane_flag is present only for chroma_format_idc 3.
    if (p.chroma_format_idc == 3) w.u(0, 1);
    // Picture width and height in luma samples, followed by the conformance window flag, which is
    // off.
    w.ue(640);
    w.ue(360);
    w.u(0, 1);
    w.ue(p.luma_minus8);
    w.ue(p.chroma_minus8);
    w.ue(4); // 8 bits of POC LSB
    // Sub-layer ordering info is present. Then come nine ue fields in the standard's order: the
    // DPB, reorder and latency values, then the coding and transform block sizes and depths.
    w.u(1, 1);
    for (uint32_t v : {1, 0, 0, 0, 2, 0, 3, 0, 0})
        w.ue(v);
    w.u(0, 4); // no scaling list, amp, sao, pcm
    // The count is written as given. At most 70 sets are written, so all 65 sets of the refusal
    // case are present.
    w.ue(p.short_term_sets);
    for (uint32_t i = 0; i < p.short_term_sets && i < 70; i++) {
        // inter_ref_pic_set_prediction_flag exists only for sets after the first.
        if (i) w.u(0, 1); // no inter prediction
        // One negative picture, no positive ones, delta 1 (coded as 0), used by the current
        // picture.
        w.ue(1);
        w.ue(0);
        w.ue(0);
        w.u(1, 1);
    }
    w.u(p.long_term_pics > 0, 1);
    if (p.long_term_pics) {
        w.ue(p.long_term_pics);
        // Each long-term entry is 9 bits: 8 bits of POC LSB, which match the 8 bits set above,
        // plus a used flag. At most 40 entries are written.
        for (uint32_t i = 0; i < p.long_term_pics && i < 40; i++)
            w.u(0, 9);
    }
    // Temporal MVP and strong intra smoothing are both on.
    w.u(3, 2);
    w.u(p.vui, 1);
    if (p.vui) {
        w.u(0, 4); // aspect ratio, overscan, signal type, chroma location
        // No neutral chroma, field sequence or frame-field info, and no default display window.
        w.u(0, 3);
        w.u(0, 1);
        // Timing info is present only with HRD, and hrd_parameters then always follow it.
        w.u(p.hrd, 1);
        if (p.hrd) {
            w.u(1001, 32);
            w.u(30000, 32);
            w.u(0, 1);
            w.u(1, 1); // hrd_parameters
            w.u(1, 1); // NAL HRD
            w.u(0, 1);
            w.u(0, 1);
            // Four bits each of bit-rate scale and CPB-size scale. The next 15 bits are three
            // 5-bit delay lengths, all 31.
            w.u(0x44, 8);
            w.u(0x7FFF, 15);
            w.u(1, 1); // fixed picture rate
            // A fixed rate makes the element duration present, here 1 tick (coded as 0);
            // low_delay_hrd_flag is absent, so cpb_cnt_minus1 follows.
            w.ue(0);
            w.ue(p.cpb_cnt_minus1);
            // For values over 31 no sub-layer entries are written, which is the "ends the HRD
            // early" case.
            if (p.cpb_cnt_minus1 <= 31) {
                for (uint32_t i = 0; i <= p.cpb_cnt_minus1; i++) {
                    w.ue(1000);
                    w.ue(2000);
                    w.u(0, 1);
                }
            }
        }
        w.u(1, 1); // bitstream restriction
        // Tiles fixed structure, motion vectors over picture boundaries and restricted reference
        // lists are all off.
        w.u(0, 3);
        w.ue(p.min_spatial_segmentation_idc);
        // Four Exp-Golomb 1s: the bytes and bits denominators and the two log2 maximum motion
        // vector lengths.
        for (int i = 0; i < 4; i++)
            w.ue(1);
    }
    return w.nal(33);
}

// Writes the PPS only as far as tiles_enabled_flag and entropy_coding_sync_enabled_flag, the two
// bits the record uses for parallelism.
std::vector<uint8_t> make_pps(const ps_params &p)
{
    bit_writer w;
    w.ue(0);
    w.ue(0);
    w.u(0, 7);
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.u(0, 3);
    w.ue(0);
    w.ue(0);
    w.u(0, 4);
    w.u(p.tiles, 1);
    w.u(p.entropy_sync, 1);
    return w.nal(34);
}

TEST(HevcConfigRecord, FieldsDerivedFromTheParameterSets)
{
    ps_params base;
    // Each variant starts as a copy of base. hrd and cpb32 build on vui200, so they differ only in
    // their HRD part and keep its expectations.
    ps_params level120 = base, tier1 = base, sps_compat = base, vui0 = base, vui200 = base, hrd = base,
              cpb32 = base;
    level120.level = 120;
    tier1.tier = 1;
    tier1.level = 90;
    sps_compat.compat = 0x40000000;
    vui0.vui = true;
    vui0.entropy_sync = true;
    vui200.vui = true;
    vui200.min_spatial_segmentation_idc = 200;
    vui200.entropy_sync = true;
    hrd = vui200;
    hrd.hrd = true;
    cpb32 = hrd;
    cpb32.cpb_cnt_minus1 = 32;
    struct {
        const char *what;
        std::vector<std::vector<uint8_t>> nals;
        uint8_t profile_byte, level;
        uint32_t compat;
        uint16_t spatial;
        uint8_t parallelism;
    } cases[] = {
        {"Main, no VUI",
         {make_vps(base), make_sps(base), make_pps(base)},
         0x01,
         93,
         0x60000000,
         0xF000,
         0xFC},
        {"levels 93 and 120 at one tier",
         {make_vps(base), make_sps(base), make_sps(level120), make_pps(base)},
         0x01,
         120,
         0x60000000,
         0xF000,
         0xFC},
        {"tier 1 takes its lower level",
         {make_vps(base), make_sps(base), make_sps(tier1), make_pps(base)},
         0x21,
         90,
         0x60000000,
         0xF000,
         0xFC},
        {"a flag of the VPS only is clear",
         {make_vps(base), make_sps(sps_compat), make_pps(base)},
         0x01,
         93,
         0x40000000,
         0xF000,
         0xFC},
        {"VUI with segmentation 0",
         {make_vps(base), make_sps(vui0), make_pps(vui0)},
         0x01,
         93,
         0x60000000,
         0xF000,
         0xFC},
        {"VUI with segmentation 200, wavefront",
         {make_vps(base), make_sps(vui200), make_pps(vui200)},
         0x01,
         93,
         0x60000000,
         0xF0C8,
         0xFF},
        {"HRD skipped", {make_vps(base), make_sps(hrd), make_pps(hrd)}, 0x01, 93, 0x60000000, 0xF0C8, 0xFF},
        {"cpb_cnt_minus1 32 ends the HRD early",
         {make_vps(base), make_sps(cpb32), make_pps(cpb32)},
         0x01,
         93,
         0x60000000,
         0xF0C8,
         0xFF},
    };
    // A fresh record for each case: every NAL unit must be accepted, then finish derives the
    // header. The case table expects the highest level within one tier, and tier 1 (profile byte
    // 0x21) keeps its own level of 90 over 93. Compatibility is 0x40000000, the flags both sets
    // carry. Spatial segmentation is 0xF000 plus the idc (200 gives 0xF0C8). Parallelism is 0xFF
    // only when the idc is nonzero and wavefront is on, and 0xFC otherwise.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hevc_config_record rec;
        for (const auto &nal : c.nals)
            EXPECT_EQ(hevc_config_add_nal(nal.data(), uint32_t(nal.size()), &rec), 0);
        hevc_config_header h;
        ASSERT_EQ(hevc_config_finish(&rec, &h), 0);
        EXPECT_EQ(h.AVCProfileIndication, c.profile_byte);
        EXPECT_EQ(h.m_hvcC_level_idc_1B, c.level);
        EXPECT_EQ(h.profile_compatibility, c.compat);
        // The first four constraint bytes that write_ptl wrote as 0x900000000000.
        EXPECT_EQ(h.AVCLevelIndication, 0x90000000u);
        EXPECT_EQ(h.m_hvcC_min_spatial_segmentation_idc_2B, c.spatial);
        EXPECT_EQ(h.m_hvcC_parallelismType_1B, c.parallelism);
        EXPECT_EQ(h.m_hvcC_chromaFormat_1B, 0xFD);
        // The last byte holds numTemporalLayers 1 in bits 3 to 5, temporalIdNested in bit 2 and
        // lengthSizeMinusOne 3, which makes 0x0F.
        EXPECT_EQ(h.lengthSizeMinusOne, (1 << 3) | (1 << 2) | 3);
        EXPECT_EQ(h.m_hvcC_numOfArrays_1B, 3);
    }
    // The constraint flags' zero bytes went through emulation prevention on the way.
    EXPECT_GT(make_sps(base).size(), 2 + (4 + 3 + 1 + 96 + 8) / 8u);
}

TEST(HevcConfigRecord, RefusedParameterSetsStayFiled)
{
    // Each variant sets one field out of the range the record accepts, except ok, which is a 4:4:4
    // 10-bit set that must pass.
    ps_params sets65, long32, chroma4, depth16, ok;
    sets65.short_term_sets = 65;
    long32.long_term_pics = 32;
    chroma4.chroma_format_idc = 4;
    depth16.luma_minus8 = 8;
    ok.luma_minus8 = 2;
    ok.chroma_format_idc = 3;
    // Fields parsed before the refusal stay merged; out-of-range ones never reach the record.
    struct {
        const char *what;
        ps_params p;
        int result;
        uint8_t chroma, luma_minus8;
    } cases[] = {
        {"65 short-term sets", sets65, -1, 1, 0},   {"32 long-term pictures", long32, -1, 1, 0},
        {"chroma_format_idc 4", chroma4, -1, 0, 0}, {"16-bit luma", depth16, -1, 0, 0},
        {"4:4:4 at 10 bits", ok, 0, 3, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hevc_config_record rec;
        std::vector<uint8_t> sps = make_sps(c.p);
        EXPECT_EQ(hevc_config_add_nal(sps.data(), uint32_t(sps.size()), &rec), c.result);
        // A refused SPS is still filed as the only unit of one array. chroma stays 1 when the
        // refusal comes after chroma_format_idc was read, and 0 when it comes at chroma_format_idc
        // or at the bit depth.
        ASSERT_EQ(rec.arrays.size(), 1u);
        EXPECT_EQ(rec.arrays[0].numNalus, 1);
        EXPECT_EQ(rec.chromaFormat, c.chroma);
        EXPECT_EQ(rec.bitDepthLumaMinus8, c.luma_minus8);
    }
}

TEST_F(Mp4Hevc, HeaderEqualsLibavformatsForEachFixture)
{
    for (const fixture_case &f : kFixtures) {
        SCOPED_TRACE(f.name);
        hevc_stream s = hevc_parse(read_bytes(fixture(f)));
        // 3 s at 30 fps is 90 samples.
        ASSERT_EQ(s.samples.size(), 90u);
        hevc_config_record rec;
        for (const auto *list : {&s.vps, &s.sps, &s.pps})
            for (const auto &nal : *list)
                EXPECT_EQ(hevc_config_add_nal(nal.data(), uint32_t(nal.size()), &rec), 0);
        hevc_config_header h;
        ASSERT_EQ(hevc_config_finish(&rec, &h), 0);
        EXPECT_EQ(h.m_hvcC_numOfArrays_1B, 3);
        // finish resets initialised, so the same record object would begin a new record on the
        // next add.
        EXPECT_EQ(rec.initialised, 0); // the next add starts a new record
        std::vector<uint8_t> ref = hvcC_of(dir + "/" + f.name + "_ref.mp4");
        ASSERT_GE(ref.size(), 22u);
        EXPECT_EQ(header_bytes(h), std::vector<uint8_t>(ref.begin(), ref.begin() + 22));
        // For main, the header bytes are also pinned, independently of the reference file.
        if (std::string(f.name) == "main") {
            const std::vector<uint8_t> main = {0x01, 0x01, 0x60, 0, 0,    0,    0x90, 0,    0, 0, 0,
                                               0,    0x3F, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F};
            EXPECT_EQ(header_bytes(h), main);
        }
    }
}

TEST_F(Mp4Hevc, RecordEdgeCases)
{
    hevc_stream s = main_stream();
    const std::vector<uint8_t> &vps = s.vps[0], &sps = s.sps[0], &pps = s.pps[0];
    auto add = [](hevc_config_record &r, const std::vector<uint8_t> &n) {
        return hevc_config_add_nal(n.data(), uint32_t(n.size()), &r);
    };

    // Finishing with only a VPS and an SPS keeps both; the PPS completes the record.
    hevc_config_record rec;
    hevc_config_header h;
    add(rec, vps);
    add(rec, sps);
    // Without a PPS, finish fails and leaves the VPS and SPS arrays in place, so adding the PPS
    // afterwards completes the same record.
    EXPECT_EQ(hevc_config_finish(&rec, &h), -1);
    EXPECT_EQ(rec.arrays.size(), 2u);
    add(rec, pps);
    EXPECT_EQ(hevc_config_finish(&rec, &h), 0);
    EXPECT_EQ(h.m_hvcC_parallelismType_1B, 0xFC); // no VUI: parallelism 0 whatever the PPS said

    struct {
        const char *what;
        std::vector<uint8_t> nal;
        int result;
        // Every case expects a refusal (-1) except the suffix SEI. Units too short for a header,
        // or of a type the record does not take, leave no array behind. Cut parameter sets are
        // refused yet still filed.
        size_t arrays; // filed afterwards
    } cases[] = {
        {"access unit delimiter refused", {0x46, 0x01, 0x50}, -1, 0},
        {"too short for a header", {0x40}, -1, 0},
        {"VPS cut after its header", {vps[0], vps[1], vps[2]}, -1, 1},
        {"SPS cut in its profile", std::vector<uint8_t>(sps.begin(), sps.begin() + 8), -1, 1},
        {"SPS ending in an emulation prevention byte", {sps[0], sps[1], 0x01, 0x00, 0x00, 0x03}, -1, 1},
        {"ue with 32 leading zero bits",
         {0x42, 0x01, 0x01, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5D, 0, 0, 0, 0, 0x80},
         -1,
         1},
        {"suffix SEI filed unparsed", {0x50, 0x01, 0x05, 0x00}, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hevc_config_record r;
        EXPECT_EQ(add(r, c.nal), c.result);
        EXPECT_EQ(r.arrays.size(), c.arrays);
    }

    // Every cut of the real SPS: refused or parsed, never read past the unit.
    for (size_t n = 2; n < sps.size(); n++) {
        hevc_config_record r;
        add(r, std::vector<uint8_t>(sps.begin(), sps.begin() + long(n)));
    }
}

TEST_F(Mp4Hevc, CompleteRecordPathAndSampleEntry)
{
    hevc_stream s = main_stream();
    std::vector<uint8_t> head;
    for (const auto *list : {&s.vps, &s.sps, &s.pps})
        for (const auto &nal : *list) {
            // Builds an Annex B header with 4-byte start codes before each distinct set, the
            // layout the converter accepts.
            head.insert(head.end(), {0, 0, 0, 1});
            head.insert(head.end(), nal.begin(), nal.end());
        }
    uint8_t *out;
    size_t n;
    ASSERT_EQ(hevc_config_build_from_annexb(head.data(), head.size(), &out, &n), 0);
    std::vector<uint8_t> ref = hvcC_of(dir + "/main_ref.mp4");
    EXPECT_EQ(std::vector<uint8_t>(out, out + 22), std::vector<uint8_t>(ref.begin(), ref.begin() + 22));
    // Byte 22 is the array count: VPS, SPS and PPS.
    EXPECT_EQ(out[22], 3);

    // Refused rather than written past a buffer: 3-byte start codes grow when converted; a record over
    // 1024 bytes.
    std::vector<uint8_t> three(head);
    // Removing the first 00 turns the first start code into 00 00 01.
    three.erase(three.begin());
    EXPECT_EQ(hevc_config_build_from_annexb(three.data(), three.size(), &out, &n), -1);
    std::vector<uint8_t> big(head);
    // A prefix SEI (type 39) carrying 1100 payload bytes pushes the record past 1024 bytes.
    std::vector<uint8_t> sei = {0, 0, 0, 1, 0x4E, 0x01};
    sei.resize(6 + 1100, 0x55);
    big.insert(big.end(), sei.begin(), sei.end());
    EXPECT_EQ(hevc_config_build_from_annexb(big.data(), big.size(), &out, &n), -1);

    // The sample entry body is 78 bytes; bytes 24 to 27 hold the width in the high half and the
    // height in the low half.
    hevc_sample_entry_build(640, 360, &out, &n);
    ASSERT_EQ(n, 78u);
    EXPECT_EQ(be(std::vector<uint8_t>(out, out + n), 24, 4), (640u << 16) | 360u);
}

TEST_F(Mp4Hevc, WrittenFilesDecodeAndCarryLibavformatsHeader)
{
    for (const fixture_case &f : kFixtures) {
        SCOPED_TRACE(f.name);
        hevc_stream s = hevc_parse(read_bytes(fixture(f)));
        std::string path = write(std::string(f.name) + ".mp4", s);
        std::string probe = shell_output("ffprobe -v error -count_packets -show_entries "
                                         "stream=codec_name,codec_tag_string,width,height,nb_read_packets,"
                                         "profile,level -of compact=p=0:nk=1 " +
                                         path);
        std::string ref = shell_output("ffprobe -v error -count_packets -show_entries "
                                       "stream=codec_name,codec_tag_string,width,height,nb_read_packets,"
                                       "profile,level -of compact=p=0:nk=1 " +
                                       dir + "/" + f.name + "_ref.mp4");
        // Codec, profile, tag, size, level and packets, as for the file libavformat writes.
        EXPECT_EQ(probe.substr(0, probe.find('\n')).substr(0, ref.find('\n')), ref.substr(0, ref.find('\n')));
        EXPECT_EQ(probe.rfind("hevc|", 0), 0u) << probe;
        // Decoding the MP4 must give the same frames as decoding the raw stream.
        EXPECT_EQ(hashes(path), hashes(dir + "/" + f.name + ".265"));

        std::vector<uint8_t> hvcC = hvcC_of(path), refC = hvcC_of(dir + "/" + f.name + "_ref.mp4");
        ASSERT_GE(hvcC.size(), 32u);
        EXPECT_EQ(std::vector<uint8_t>(hvcC.begin(), hvcC.begin() + 22),
                  std::vector<uint8_t>(refC.begin(), refC.begin() + 22));
        EXPECT_EQ(hvcC[22], 3);
        // The arrays: type byte, count, then each set with its length, byte-equal to the stream's.
        size_t at = 23;
        // Array type bytes 0x20 to 0x22 are NAL types 32 to 34. Expecting the bare type means the
        // array_completeness bit is written as 0.
        for (auto [type, list] : {std::make_pair(0x20, &s.vps), {0x21, &s.sps}, {0x22, &s.pps}}) {
            EXPECT_EQ(hvcC[at], type);
            EXPECT_EQ(be(hvcC, at + 1, 2), list->size());
            at += 3;
            for (const auto &nal : *list) {
                EXPECT_EQ(be(hvcC, at, 2), nal.size());
                EXPECT_EQ(std::vector<uint8_t>(hvcC.begin() + long(at) + 2,
                                               hvcC.begin() + long(at + 2 + nal.size())),
                          nal);
                at += 2 + nal.size();
            }
        }
        // The three arrays must fill the payload exactly, with nothing after them.
        EXPECT_EQ(at, hvcC.size());
    }
    // A second parser: mp4box's codec string carries profile space, profile, compatibility, tier, level
    // and constraint bytes of the header.
    std::string node_modules = std::string(CAMERA_SOURCE_DIR) + "/.cache/npm/node_modules";
    if (read_bytes(node_modules + "/mp4box/package.json").empty()) {
        ADD_FAILURE() << "mp4box is missing: run scripts/setup.sh";
    } else {
        std::string script = dir + "/codec.js";
        std::ofstream(script) << "const MP4Box = require('mp4box');\n"
                                 "const b = require('fs').readFileSync(process.argv[2]);\n"
                                 "const ab = b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);\n"
                                 "ab.fileStart = 0;\n"
                                 "const f = MP4Box.createFile();\n"
                                 "f.onReady = i => console.log(i.tracks.map(t => t.codec).join(' '));\n"
                                 "f.appendBuffer(ab);\n"
                                 "f.flush();\n";
        EXPECT_EQ(shell_output("NODE_PATH=" + node_modules + " node " + script + " " + dir + "/main.mp4"),
                  "hvc1.1.6.L63.90\n");
    }
    // A third reader checks format, profile and level.
    std::string info = shell_output("mediainfo --Output=JSON " + dir + "/main.mp4");
    EXPECT_NE(info.find("\"Format\": \"HEVC\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"Format_Profile\": \"Main\""), std::string::npos);
    EXPECT_NE(info.find("\"Format_Level\": \"2.1\""), std::string::npos);
}

TEST_F(Mp4Hevc, TrackApiEdgeCases)
{
    hevc_stream s = main_stream();
    std::string path = dir + "/api.mp4";
    MP4FileHandle f = MP4Create(path.c_str());
    // Profile and level are passed as 0, yet the track reports profile 1, level 93 and a 4-byte
    // length until parameter sets arrive.
    MP4TrackId t = MP4AddH265VideoTrack(f, 90000, 3000, 640, 360, 0, 0, 0, 0);
    uint8_t profile = 0, level = 0;
    uint32_t length = 0;
    ASSERT_TRUE(MP4GetTrackH265ProfileLevel(f, t, &profile, &level));
    EXPECT_EQ(profile, 1);
    EXPECT_EQ(level, 93);
    ASSERT_TRUE(MP4GetTrackH265LengthSize(f, t, &length));
    EXPECT_EQ(length, 4u);

    // Two tracks of one file each derive their own header.
    MP4TrackId t2 = MP4AddH265VideoTrack(f, 90000, 3000, 640, 360, 0, 0, 0, 0);
    MP4AddH265VideoParameterSet(f, t, s.vps[0].data(), uint16_t(s.vps[0].size()));
    MP4AddH265SequenceParameterSet(f, t, s.sps[0].data(), uint16_t(s.sps[0].size()));
    MP4AddH265SequenceParameterSet(f, t, s.sps[0].data(), uint16_t(s.sps[0].size())); // the same again
    uint64_t v = 0;
    MP4GetTrackIntegerProperty(f, t, "mdia.minf.stbl.stsd.hvc1.hvcC.numOfSequenceParameterSets", &v);
    // The second, identical SPS does not add a second entry.
    EXPECT_EQ(v, 1u);
    MP4GetTrackH265ProfileLevel(f, t, &profile, &level);
    EXPECT_EQ(level, 93); // defaults until the PPS completes the record
    MP4AddH265VideoParameterSet(f, t2, s.vps[0].data(), uint16_t(s.vps[0].size()));
    MP4AddH265PictureParameterSet(f, t, s.pps[0].data(), uint16_t(s.pps[0].size()));
    MP4GetTrackH265ProfileLevel(f, t, &profile, &level);
    // Only track t got a PPS, so only its record completes and takes the stream's level of 63. t2
    // has only a VPS and keeps the default.
    EXPECT_EQ(level, 63);
    MP4GetTrackH265ProfileLevel(f, t2, &profile, &level);
    EXPECT_EQ(level, 93);

    // An H.264 track: no lists, and its VPS adder changes nothing.
    MP4TrackId h264 = MP4AddH264VideoTrack(f, 90000, 3000, 640, 360, 66, 0xC0, 30, 3);
    uint8_t **vps, **sps, **pps;
    uint32_t *vs, *ss, *ps;
    EXPECT_TRUE(MP4GetTrackH265SeqPictHeaders(f, h264, &vps, &vs, &sps, &ss, &pps, &ps));
    // The call succeeds for an H.264 track but returns no lists.
    EXPECT_TRUE(!vps && !vs && !sps && !ss && !pps && !ps);
    MP4AddH265VideoParameterSet(f, h264, s.vps[0].data(), uint16_t(s.vps[0].size()));
    // Adding a VPS to the H.264 track creates no 'hvcC' property.
    EXPECT_FALSE(
        MP4GetTrackIntegerProperty(f, h264, "mdia.minf.stbl.stsd.hvc1.hvcC.numOfVideoParameterSets", &v));

    ASSERT_TRUE(MP4GetTrackH265SeqPictHeaders(f, t, &vps, &vs, &sps, &ss, &pps, &ps));
    EXPECT_EQ(std::vector<uint8_t>(sps[0], sps[0] + ss[0]), s.sps[0]);
    // The set lists end with a null pointer and the size lists with 0.
    EXPECT_EQ(sps[1], nullptr);
    EXPECT_EQ(ss[1], 0u);
    // The caller owns every returned buffer: each set first, then the six list arrays, all
    // released with free.
    for (uint8_t **l : {vps, sps, pps})
        for (uint8_t **p = l; *p; p++)
            free(*p);
    for (void *p : {(void *)vps, (void *)vs, (void *)sps, (void *)ss, (void *)pps, (void *)ps})
        free(p);
    MP4Close(f);
}

TEST_F(Mp4Hevc, AtomBytes)
{
    std::string path = dir + "/empty.mp4";
    MP4FileHandle f = MP4Create(path.c_str());
    MP4AddH265VideoTrack(f, 90000, 3000, 640, 360, 0, 0, 0, 0);
    MP4Close(f);
    std::vector<uint8_t> file = read_bytes(path);
    mp4_box entry = mp4_find(file, "moov.trak.mdia.minf.stbl.stsd.hvc1");
    // The entry is its 8-byte header, the 78-byte body, and an 'hvcC' of 8 header bytes plus 32
    // payload bytes.
    ASSERT_EQ(entry.size, 8u + 78 + 8 + 32);
    std::vector<uint8_t> body(file.begin() + long(entry.offset + 8), file.begin() + long(entry.offset + 86));
    std::vector<uint8_t> want(78, 0);
    // data_reference_index 1 in bytes 6 and 7; width and height follow at byte 24.
    want[7] = 1;
    put_be(want, 24, 4, (640u << 16) | 360u);
    const uint8_t reserved3[14] = {0, 0x48, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0, 1};
    std::copy(reserved3, reserved3 + 14, want.begin() + 28);
    put_be(want, 74, 4, 0x0018FFFF);
    EXPECT_EQ(body, want);
    // The track's defaults, three empty arrays.
    std::vector<uint8_t> hvcC = hvcC_of(path);
    // The default 22-byte header is followed by the array count 3 and three empty arrays of 3 zero
    // bytes each.
    const std::vector<uint8_t> defaults = {1, 1,  0x60, 0, 0,    0,    0xB0, 0,    0, 0, 0,
                                           0, 93, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F,
                                           3, 0,  0,    0, 0,    0,    0,    0,    0, 0};
    EXPECT_EQ(hvcC, defaults);
}

// A copy of file with the 'hvcC' payload replaced (box sizes up the path adjusted).
std::vector<uint8_t> with_hvcC(std::vector<uint8_t> file, const std::vector<uint8_t> &payload)
{
    mp4_box box = mp4_find(file, "moov.trak.mdia.minf.stbl.stsd.hvc1.hvcC");
    int64_t delta = int64_t(payload.size()) - int64_t(box.size - 8);
    std::vector<mp4_box> path;
    for (const char *p : {"moov", "moov.trak", "moov.trak.mdia", "moov.trak.mdia.minf",
                          "moov.trak.mdia.minf.stbl", "moov.trak.mdia.minf.stbl.stsd",
                          "moov.trak.mdia.minf.stbl.stsd.hvc1", "moov.trak.mdia.minf.stbl.stsd.hvc1.hvcC"})
        path.push_back(mp4_find(file, p));
    for (const mp4_box &b : path)
        put_be(file, b.offset, 4, uint64_t(int64_t(b.size) + delta));
    file.erase(file.begin() + long(box.offset + 8), file.begin() + long(box.offset + box.size));
    file.insert(file.begin() + long(box.offset + 8), payload.begin(), payload.end());
    return file;
}

TEST_F(Mp4Hevc, ReadsRecordsWithOtherArrayCounts)
{
    hevc_stream s = main_stream();
    // The file has no samples, so moving 'moov' bytes moves no chunk.
    std::string path = dir + "/arrays.mp4";
    MP4FileHandle f = MP4Create(path.c_str());
    MP4AddH265VideoTrack(f, 90000, 3000, 640, 360, 0, 0, 0, 0);
    MP4Close(f);
    // Keeps only the 22 header bytes and the count byte of a real record.
    std::vector<uint8_t> header(hvcC_of(write("src.mp4", s)));
    header.resize(23);
    std::vector<uint8_t> five = header;
    five[22] = 5;
    for (int t : {32, 33, 34, 39, 40}) {
        // Each array has the type byte, a count of 1, a length of 3, and a 3-byte unit whose
        // header matches the type.
        five.insert(five.end(), {uint8_t(t), 0, 1, 0, 3, uint8_t(t << 1), 1, 0xAA});
    }
    struct {
        const char *what;
        std::vector<uint8_t> payload;
        bool readable;
    } cases[] = {
        {"no arrays (parameter sets in band)", std::vector<uint8_t>(header.begin(), header.end()), true},
        {"five arrays", five, true},
        {"count past the box",
         [&] {
             std::vector<uint8_t> p = header;
             // The array claims 9 units but only one follows, so MP4Read is expected to fail.
             p.insert(p.end(), {32, 0, 9, 0, 3, 0x40, 1, 0});
             return p;
         }(),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string in = dir + "/in.mp4", out = dir + "/out.mp4";
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char *>(with_hvcC(read_bytes(path), c.payload).data()),
                   std::streamsize(with_hvcC(read_bytes(path), c.payload).size()));
        MP4FileHandle r = MP4Read(in.c_str());
        EXPECT_EQ(r != nullptr, c.readable);
        if (!r) continue;
        // Written back through an encrypted copy: the arrays behind the third come along.
        MP4FileHandle w = MP4Create(out.c_str());
        mp4v2_ismacrypParams ic = {0x69414543, 1, 0, 4, 0, "kms"};
        // Track 1 is the only track of the file.
        MP4TrackId e = MP4EncAndCloneTrack(r, 1, &ic, w);
        EXPECT_NE(e, MP4_INVALID_TRACK_ID);
        MP4Close(w);
        MP4Close(r);
        std::vector<uint8_t> o = read_bytes(out);
        mp4_box encv = mp4_find(o, "moov.trak.mdia.minf.stbl.stsd.encv");
        ASSERT_GT(encv.size, 0u);
        // The children of 'encv' start 86 bytes in: the 8-byte header plus the 78-byte body.
        std::vector<mp4_box> kids = mp4_boxes(o, encv.offset + 86, encv.offset + encv.size);
        bool found = false;
        for (const mp4_box &k : kids) {
            if (k.type != "hvcC") continue;
            found = true;
            std::vector<uint8_t> p(o.begin() + long(k.offset + 8), o.begin() + long(k.offset + k.size));
            // The five-array record must come back byte for byte. For the other readable case,
            // only the array count is compared.
            if (c.payload[22] == 5) {
                EXPECT_EQ(p, c.payload);
            }
            EXPECT_EQ(p[22], c.payload[22]);
        }
        EXPECT_TRUE(found);
        mp4_box frma = mp4_find(o, "moov.trak.mdia.minf.stbl.stsd.encv");
        std::string all(o.begin() + long(frma.offset), o.begin() + long(frma.offset + frma.size));
        // The 'frma' box inside 'encv' must name hvc1 as the original format.
        EXPECT_NE(all.find(std::string("frma") + "hvc1"), std::string::npos);
    }
}

TEST_F(Mp4Hevc, CloneAspectRatioAndDependencyBrands)
{
    hevc_stream s = main_stream();
    MP4TrackId src;
    std::string srcPath = write("clone_src.mp4", s, &src);
    MP4FileHandle r = MP4Read(srcPath.c_str());
    std::string dstPath = dir + "/clone.mp4";
    MP4FileHandle w = MP4Create(dstPath.c_str());
    MP4TrackId c = MP4CloneTrack(r, src, w);
    ASSERT_NE(c, MP4_INVALID_TRACK_ID);
    EXPECT_EQ(MP4GetTrackTimeScale(w, c), 90000u);
    EXPECT_EQ(MP4GetTrackVideoWidth(w, c), 640);
    EXPECT_TRUE(MP4AddPixelAspectRatio(w, c, 4, 3));
    EXPECT_TRUE(MP4AddColr(w, c, 1, 1, 1));
    // An H.264 track written with dependency data: the brands "avc1" and "hvc1" join "isom".
    MP4TrackId h = MP4AddH264VideoTrack(w, 90000, 3000, 640, 360, 66, 0xC0, 30, 3);
    const uint8_t sample[] = {0, 0, 0, 1, 0x65};
    EXPECT_TRUE(MP4WriteSampleDependency(w, h, sample, sizeof(sample), 3000, 0, true, 0x20));
    MP4Close(w);
    MP4Close(r);
    // The cloned track carries the source's 'hvcC' unchanged.
    EXPECT_EQ(hvcC_of(dstPath), hvcC_of(srcPath));
    std::vector<uint8_t> o = read_bytes(dstPath);
    mp4_box pasp = mp4_find(o, "moov.trak.mdia.minf.stbl.stsd.hvc1.pasp");
    ASSERT_EQ(pasp.size, 16u);
    EXPECT_EQ(be(o, pasp.offset + 8, 8), (4ull << 32) | 3);
    EXPECT_EQ(mp4_find(o, "moov.trak.mdia.minf.stbl.stsd.hvc1.colr").size, 18u);
    mp4_box ftyp = mp4_find(o, "ftyp");
    // The compatible brands start 16 bytes into 'ftyp', after its header, the major brand and the
    // minor version.
    EXPECT_EQ(std::string(o.begin() + long(ftyp.offset + 16), o.begin() + long(ftyp.offset + ftyp.size)),
              "mp42isomavc1hvc1");
}

TEST_F(Mp4Hevc, EncryptedTracksTypeNamesAndReadEntries)
{
    hevc_stream s = main_stream();
    MP4TrackId src;
    std::string srcPath = write("enc_src.mp4", s, &src);
    MP4FileHandle r = MP4Read(srcPath.c_str());
    std::string path = dir + "/enc.mp4";
    MP4FileHandle w = MP4Create(path.c_str());
    mp4v2_ismacrypParams ic = {0x69414543, 1, 0, 4, 0, "kms"};
    MP4TrackId e = MP4AddEncH265VideoTrack(w, 90000, 3000, 640, 360, r, src, &ic);
    ASSERT_NE(e, MP4_INVALID_TRACK_ID);
    // The adders work on the encrypted entry's own 'hvcC'.
    const std::vector<uint8_t> extra_pps = {0x44, 0x01, 0xC1, 0x73, 0xD0, 0x89};
    // The PPS goes into the 'hvcC' under 'encv', which makes two picture sets.
    MP4AddH265PictureParameterSet(w, e, extra_pps.data(), uint16_t(extra_pps.size()));
    uint64_t v = 0;
    EXPECT_TRUE(
        MP4GetTrackIntegerProperty(w, e, "mdia.minf.stbl.stsd.encv.hvcC.numOfPictureParameterSets", &v));
    EXPECT_EQ(v, 2u);
    uint8_t **vps, **sps, **pps;
    uint32_t *vs, *ss, *ps;
    ASSERT_TRUE(MP4GetTrackH265SeqPictHeaders(w, e, &vps, &vs, &sps, &ss, &pps, &ps));
    EXPECT_EQ(std::vector<uint8_t>(pps[1], pps[1] + ps[1]), extra_pps);
    for (uint8_t **l : {vps, sps, pps})
        for (uint8_t **p = l; *p; p++)
            free(*p);
    for (void *p : {(void *)vps, (void *)vs, (void *)sps, (void *)ss, (void *)pps, (void *)ps})
        free(p);
    // No optional atoms under an encrypted entry.
    EXPECT_TRUE(MP4AddPixelAspectRatio(w, e, 1, 1));
    EXPECT_FALSE(MP4GetTrackIntegerProperty(w, e, "mdia.minf.stbl.stsd.encv.pasp.hSpacing", &v));
    // Sample entry names count as the video type.
    EXPECT_EQ(MP4GetNumberOfTracks(w, "hvc1"), 1u);
    EXPECT_EQ(MP4GetNumberOfTracks(w, "HEV1"), 1u);
    EXPECT_EQ(MP4FindTrackId(w, 0, "encv"), e);
    EXPECT_EQ(MP4GetNumberOfTracks(w, "soun"), 0u);
    MP4Close(w);
    MP4Close(r);
    // ffprobe names the original format that 'frma' gives.
    EXPECT_EQ(shell_output("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 " + path)
                  .substr(0, 4),
              "hvc1");

    // An 'hev1' entry written by libavformat reads as 'hvc1'; a copy writes 'hvc1'.
    std::string hev1 = dir + "/hev1.mp4";
    // libavformat writes the same main stream with an hev1 sample entry.
    shell_output("ffmpeg -v error -y -i " + fixture(kFixtures[0]) + " -c copy -tag:v hev1 " + hev1);
    r = MP4Read(hev1.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(MP4GetTrackMediaDataName(r, 1), "hvc1");
    std::string copy = dir + "/hev1_copy.mp4";
    w = MP4Create(copy.c_str());
    EXPECT_NE(MP4CloneTrack(r, 1, w), MP4_INVALID_TRACK_ID);
    MP4Close(w);
    MP4Close(r);
    // libavformat marks its arrays complete; the copy's arrays are derived again with completeness 0.
    std::vector<uint8_t> ref = hvcC_of(dir + "/main_ref.mp4"), got = hvcC_of(copy);
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 23),
              std::vector<uint8_t>(ref.begin(), ref.begin() + 23));
    // The offsets of the three array type bytes, with one set per array: 23; then 23 plus the
    // 3-byte array head, the 2-byte length and the VPS; then the same again past the SPS. Masking
    // ref with 0x3F drops its top bits, which the copy writes as 0.
    for (size_t at : {size_t(23), size_t(23 + 3 + 2 + s.vps[0].size()),
                      size_t(23 + 6 + 4 + s.vps[0].size() + s.sps[0].size())})
        EXPECT_EQ(got[at], ref[at] & 0x3F);
}

TEST_F(Mp4Hevc, CloneWithoutPictureSetsKeepsDefaultsAndHev1BrandBlocksHvc1)
{
    hevc_stream s = main_stream();
    std::string srcPath = dir + "/nopps.mp4";
    MP4FileHandle f = MP4Create(srcPath.c_str());
    // The record gets a VPS and an SPS but no PPS, so it never completes.
    MP4TrackId t = MP4AddH265VideoTrack(f, 90000, 3000, 640, 360, 0, 0, 0, 0);
    MP4AddH265VideoParameterSet(f, t, s.vps[0].data(), uint16_t(s.vps[0].size()));
    MP4AddH265SequenceParameterSet(f, t, s.sps[0].data(), uint16_t(s.sps[0].size()));
    MP4Close(f);
    MP4FileHandle r = MP4Read(srcPath.c_str());
    std::string dstPath = dir + "/nopps_clone.mp4";
    const char *brands[] = {"isom", "hev1"};
    MP4FileHandle w =
        MP4CreateEx(dstPath.c_str(), 0, 1, 1, const_cast<char *>("isom"), 0, const_cast<char **>(brands), 2);
    MP4TrackId c = MP4CloneTrack(r, t, w);
    ASSERT_NE(c, MP4_INVALID_TRACK_ID);
    uint8_t profile, level;
    MP4GetTrackH265ProfileLevel(w, c, &profile, &level);
    EXPECT_EQ(level, 93);
    const uint8_t sample[] = {0, 0, 0, 2, 0x26, 0x01};
    EXPECT_TRUE(MP4WriteSampleDependency(w, c, sample, sizeof(sample), 3000, 0, true, 0x20));
    // A plain sample between dependency samples would shift every later byte of 'sdtp': refused.
    EXPECT_FALSE(MP4WriteSample(w, c, sample, sizeof(sample)) &&
                 MP4WriteSampleDependency(w, c, sample, sizeof(sample), 3000, 0, true, 0x20));
    MP4Close(w);
    MP4Close(r);
    std::vector<uint8_t> o = read_bytes(dstPath);
    mp4_box ftyp = mp4_find(o, "ftyp");
    EXPECT_EQ(std::string(o.begin() + long(ftyp.offset + 16), o.begin() + long(ftyp.offset + ftyp.size)),
              "isomhev1avc1");
    mp4_box sdtp = mp4_find(o, "moov.trak.mdia.minf.stbl.sdtp");
    // 8 header bytes, 4 of version and flags, and one byte per sample, so only the first
    // dependency sample is recorded.
    EXPECT_EQ(sdtp.size, 8u + 4 + 1);
}

TEST_F(Mp4Hevc, H264TracksCloneEncryptAndTakeOptionalAtoms)
{
    h264_stream h = h264_parse(read_bytes(h264_fixture(dir)));
    std::string srcPath = dir + "/avc.mp4";
    MP4FileHandle f = MP4Create(srcPath.c_str());
    // The H.264 fixture goes through the same public API path as the H.265 tests.
    MP4TrackId src = h264_write(f, h, 640, 360, 30);
    MP4Close(f);
    MP4FileHandle r = MP4Read(srcPath.c_str());
    std::string path = dir + "/avc_copies.mp4";
    MP4FileHandle w = MP4Create(path.c_str());
    MP4TrackId c = MP4CloneTrack(r, src, w);
    mp4v2_ismacrypParams ic = {0x69414543, 1, 0, 4, 0, "kms"};
    MP4TrackId e = MP4EncAndCloneTrack(r, src, &ic, w);
    ASSERT_NE(c, MP4_INVALID_TRACK_ID);
    ASSERT_NE(e, MP4_INVALID_TRACK_ID);
    EXPECT_TRUE(MP4AddPixelAspectRatio(w, c, 1, 1));
    EXPECT_TRUE(MP4AddColr(w, c, 9, 16, 0x1234));
    MP4Close(w);
    MP4Close(r);
    std::vector<uint8_t> in = read_bytes(srcPath), o = read_bytes(path);
    mp4_box a = mp4_find(in, "moov.trak.mdia.minf.stbl.stsd.avc1.avcC");
    mp4_box b = mp4_find(o, "moov.trak.mdia.minf.stbl.stsd.avc1.avcC");
    ASSERT_GT(a.size, 0u);
    // The clone's 'avcC' must equal the source's byte for byte, header included.
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + long(a.offset), in.begin() + long(a.offset + a.size)),
              std::vector<uint8_t>(o.begin() + long(b.offset), o.begin() + long(b.offset + b.size)));
    mp4_box colr = mp4_find(o, "moov.trak.mdia.minf.stbl.stsd.avc1.colr");
    ASSERT_EQ(colr.size, 18u);
    EXPECT_EQ(std::string(o.begin() + long(colr.offset + 8), o.begin() + long(colr.offset + 12)), "nclc");
    // After the 'nclc' type come three 16-bit values: primaries 9, transfer 16 and matrix 0x1234.
    EXPECT_EQ(be(o, colr.offset + 12, 6), 0x000900101234u);
    EXPECT_EQ(mp4_find(o, "moov.trak.mdia.minf.stbl.stsd.avc1.pasp").size, 16u);
    // The encrypted copy: its own 'avcC' and the ISMACryp set-up naming "264b".
    std::string all(o.begin(), o.end());
    size_t at = all.find("encv");
    ASSERT_NE(at, std::string::npos);
    auto children = [&](uint64_t begin, uint64_t end) {
        std::string types;
        for (const mp4_box &k : mp4_boxes(o, begin, end))
            types += k.type + " ";
        return types;
    };
    // The size field sits 4 bytes before the first "encv" found in the file, so the box walk
    // starts there.
    mp4_box encv = mp4_boxes(o, at - 4, o.size())[0];
    EXPECT_EQ(children(encv.offset + 86, encv.offset + encv.size), "sinf avcC ");
    mp4_box sinf = mp4_boxes(o, encv.offset + 86, encv.offset + encv.size)[0];
    EXPECT_EQ(children(sinf.offset + 8, sinf.offset + sinf.size), "frma schm schi ");
    mp4_box schi = mp4_boxes(o, sinf.offset + 8, sinf.offset + sinf.size)[2];
    EXPECT_EQ(children(schi.offset + 8, schi.offset + schi.size), "iKMS iSFM ");
    // 'frma' names the original format 264b.
    EXPECT_NE(all.find("frma264b"), std::string::npos);
}

// The iPod uuid atom goes under an H.264 track's "avc1" entry, else under its H.265 entry; a track with
// neither (an encrypted one) is refused with the library's assertion line. ffprobe still reads the files.
TEST_F(Mp4Hevc, IPodUUIDUnderTheTracksEntry)
{
    hevc_stream s = main_stream();
    MP4TrackId src;
    std::string srcPath = write("ipod_src.mp4", s, &src);
    MP4FileHandle r = MP4Read(srcPath.c_str());
    mp4v2_ismacrypParams ic = {0x69414543, 1, 0, 4, 0, "kms"};
    const std::string uuid_atom = std::string("\0\0\0\x1cuuid\x6b\x68\x40\xf2\x5f\x24\x4f\xc5\xba\x39\xa5\x1b"
                                              "\xcf\x03\x23\xf3\0\0\0\x01",
                                              28);
    struct {
        const char *what, *entry; // entry: where the atom lands; null when refused
    } cases[] = {{"H.264", "avc1"}, {"H.265", "hvc1"}, {"encrypted H.265", nullptr}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/ipod.mp4";
        MP4FileHandle w = MP4Create(path.c_str());
        // The track comes from a new H.264 track, from a clone of the written H.265 track, or from
        // the encrypted H.265 adder.
        MP4TrackId t = c.entry && !strcmp(c.entry, "avc1")
                           ? MP4AddH264VideoTrack(w, 90000, 3000, 640, 360, 66, 0xC0, 30, 3)
                       : c.entry ? MP4CloneTrack(r, src, w)
                                 : MP4AddEncH265VideoTrack(w, 90000, 3000, 640, 360, r, src, &ic);
        ASSERT_NE(t, MP4_INVALID_TRACK_ID);
        // The refusal is reported on stdout, so stdout is captured to look for the assertion text.
        testing::internal::CaptureStdout();
        bool added = MP4AddIPodUUID(w, t);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(added, c.entry != nullptr);
        EXPECT_EQ(out.find("assert failure: (hev1)") != std::string::npos, c.entry == nullptr) << out;
        // One sample, a 2-byte NAL unit with a 4-byte length, so ffprobe must count exactly one
        // packet.
        const uint8_t sample[] = {0, 0, 0, 2, 0x26, 0x01};
        EXPECT_TRUE(MP4WriteSample(w, t, sample, sizeof(sample)));
        MP4Close(w);
        std::vector<uint8_t> o = read_bytes(path);
        std::string all(o.begin(), o.end());
        EXPECT_EQ(all.find(uuid_atom) != std::string::npos, c.entry != nullptr);
        if (c.entry) {
            mp4_box box = mp4_find(o, std::string("moov.trak.mdia.minf.stbl.stsd.") + c.entry + ".uuid");
            EXPECT_EQ(box.size, 28u);
            EXPECT_EQ(all.substr(box.offset, box.size), uuid_atom);
        }
        EXPECT_EQ(shell_output("ffprobe -v quiet -count_packets -show_entries stream=nb_read_packets -of "
                               "default=nw=1:nk=1 " +
                               path + " 2>/dev/null"),
                  "1\n");
    }
    MP4Close(r);
}

} // namespace
