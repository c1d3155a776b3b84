// JPEG photos on the host emulation: the EXIF block read back with libexif's fix-ups turned off (its default
// load repairs exactly the faults the block must not have), the file layout of encoder pictures of several
// shapes, the numbering, the photo pipeline with its tear-down after failures, and the photo request ticks.
// A whole photo is checked with exiftool, exif and ffmpeg.
#include "../control/frame_util.h"
#include "../e2e/process.h"
#include "../video/codec_fixture.h"
#include "chip/mi_divp.h"
#include "control/camera_state.h"
#include "control/photo_request.h"
#include "core/module_storage.h"
#include "host/emu_clip.h"
#include "host_card.h"
#include "record/capture.h"
#include "record/capture_exif.h"

#include <libexif/exif-data.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{

// Raw byte buffer used for records, packs and files.
typedef std::vector<uint8_t> bytes;

// The exposure fixture: f/2.5, gains 2x and 1x, 33.333 ms; EV -1/3.
const MI_ISP_AE_ExpoInfo fixture_exposure = [] {
    // Aperture, gains and shutter as the emulated AE query reports them; the rest stays zero.
    MI_ISP_AE_ExpoInfo e = {};
    e.u32ApertureX1000 = 2500;
    e.u32SensorGainX1024 = 2048;
    e.u32IspGainX1024 = 1024;
    e.u32ShutterUs = 33333;
    return e;
}();
// EV compensation of -1/3, expected back as the SRATIONAL "-1/3".
const MI_ISP_AE_EvComp fixture_ev = {-1, 3};

// Stores v little-endian: 0x12345678 becomes 78 56 34 12.
void put32(bytes &d, size_t at, int32_t v)
{
    for (int i = 0; i < 4; i++)
        d[at + size_t(i)] = uint8_t(uint32_t(v) >> (8 * i));
}

// Gimbal command 0x22 with a GPS record of `length` bytes.
int feed_gps(int32_t lat, int32_t lon, int32_t alt, size_t length = GIMBAL_GPS_INFO_LEN)
{
    // The buffer has at least 20 bytes, so the writes at 8 to 19 fit even when the declared length
    // is shorter; data_len carries the declared length, so short records can be sent.
    bytes d(std::max<size_t>(length, 20), 0);
    put32(d, 8, lat);
    put32(d, 12, lon);
    put32(d, 16, alt);
    link_pack_info pack = {};
    pack.cmd_set = 0x6B;
    pack.cmdid = GIMBAL_CMD_GPS_INFO;
    pack.data = d.data();
    pack.data_len = uint32_t(length);
    return gimbal_gps_information_action(&pack);
}

// libexif's reader with every repair turned off.
ExifData *load_raw(const unsigned char *block, unsigned length)
{
    // With these options unset, libexif neither adds, drops nor repairs entries, so the block is
    // read as written. The caller owns the result and must unref it.
    ExifData *ed = exif_data_new();
    exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_unset_option(ed, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_load_data(ed, block, length);
    return ed;
}

// An entry's value as text: rationals "n/d" (joined by ","), numbers in decimal, ASCII and UNDEFINED as
// their characters up to a zero byte.
std::string value_text(ExifData *ed, const ExifEntry *e)
{
    // Values are decoded in the block's own byte order.
    const ExifByteOrder o = exif_data_get_byte_order(ed);
    std::string s;
    for (unsigned long i = 0; i < e->components; i++) {
        // Component i starts at i times the size of one component of the entry's format.
        const unsigned char *p = e->data + i * exif_format_get_size(e->format);
        // Commas separate numeric components only; text formats are joined with no separator.
        if (!s.empty() && e->format != EXIF_FORMAT_ASCII && e->format != EXIF_FORMAT_UNDEFINED) s += ",";
        switch (e->format) {
        case EXIF_FORMAT_RATIONAL: {
            ExifRational r = exif_get_rational(p, o);
            // Printed as numerator/denominator, unreduced, e.g. "2500/1000".
            s += std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
            break;
        }
        case EXIF_FORMAT_SRATIONAL: {
            ExifSRational r = exif_get_srational(p, o);
            s += std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
            break;
        }
        case EXIF_FORMAT_SHORT:
            s += std::to_string(exif_get_short(p, o));
            break;
        case EXIF_FORMAT_BYTE:
            s += std::to_string(*p);
            break;
        default:
            // Text and UNDEFINED bytes are appended as characters, with zero bytes left out.
            if (*p) s += char(*p);
        }
    }
    return s;
}

// One expected entry: its IFD, tag and format. A null value means only the length of the text is
// checked.
struct expected_entry {
    ExifIfd ifd;
    ExifTag tag;
    ExifFormat format;
    const char *value;
};

// The 30 entries of a photo taken with the exposure fixture after the GPS record 22.5 N, 114.0 E, -12.345 m.
const expected_entry fixture_entries[] = {
    {EXIF_IFD_GPS, ExifTag(EXIF_TAG_GPS_ALTITUDE_REF), EXIF_FORMAT_BYTE, "1"},
    {EXIF_IFD_GPS, ExifTag(EXIF_TAG_GPS_ALTITUDE), EXIF_FORMAT_RATIONAL, "12345/1000"},
    {EXIF_IFD_GPS, ExifTag(EXIF_TAG_GPS_LATITUDE_REF), EXIF_FORMAT_ASCII, "N"},
    {EXIF_IFD_GPS, ExifTag(EXIF_TAG_GPS_LATITUDE), EXIF_FORMAT_RATIONAL, "22/1,30/1,0/10000"},
    {EXIF_IFD_GPS, ExifTag(EXIF_TAG_GPS_LONGITUDE_REF), EXIF_FORMAT_ASCII, "E"},
    {EXIF_IFD_GPS, ExifTag(EXIF_TAG_GPS_LONGITUDE), EXIF_FORMAT_RATIONAL, "114/1,0/1,0/10000"},
    {EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII, "TAVOMERO"},
    {EXIF_IFD_0, EXIF_TAG_MODEL, EXIF_FORMAT_ASCII, "PK47"},
    {EXIF_IFD_0, EXIF_TAG_SOFTWARE, EXIF_FORMAT_ASCII, "0.3.9"},
    {EXIF_IFD_0, EXIF_TAG_ARTIST, EXIF_FORMAT_ASCII, "TAVO"},
    {EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_FORMAT_ASCII, nullptr},
    {EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT, EXIF_FORMAT_SHORT, "2"},
    {EXIF_IFD_EXIF, EXIF_TAG_COLOR_SPACE, EXIF_FORMAT_SHORT, "1"},
    {EXIF_IFD_EXIF, EXIF_TAG_APERTURE_VALUE, EXIF_FORMAT_RATIONAL, "2500/1000"},
    {EXIF_IFD_EXIF, EXIF_TAG_MAX_APERTURE_VALUE, EXIF_FORMAT_RATIONAL, "250/100"},
    {EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, EXIF_FORMAT_RATIONAL, "33333/1000000"},
    {EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, EXIF_FORMAT_SHORT, "200"},
    {EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_BIAS_VALUE, EXIF_FORMAT_SRATIONAL, "-1/3"},
    {EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, EXIF_FORMAT_RATIONAL, "470/10"},
    {EXIF_IFD_EXIF, EXIF_TAG_METERING_MODE, EXIF_FORMAT_SHORT, "1"},
    {EXIF_IFD_EXIF, EXIF_TAG_SUBJECT_DISTANCE, EXIF_FORMAT_RATIONAL, "0/1000"},
    {EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM, EXIF_FORMAT_SHORT, "94"},
    {EXIF_IFD_EXIF, EXIF_TAG_CONTRAST, EXIF_FORMAT_SHORT, "0"},
    {EXIF_IFD_EXIF, EXIF_TAG_LIGHT_SOURCE, EXIF_FORMAT_SHORT, "1"},
    {EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_PROGRAM, EXIF_FORMAT_SHORT, "2"},
    {EXIF_IFD_EXIF, EXIF_TAG_SATURATION, EXIF_FORMAT_SHORT, "0"},
    {EXIF_IFD_EXIF, EXIF_TAG_SHARPNESS, EXIF_FORMAT_SHORT, "0"},
    {EXIF_IFD_EXIF, EXIF_TAG_WHITE_BALANCE, EXIF_FORMAT_SHORT, "0"},
    {EXIF_IFD_EXIF, EXIF_TAG_DIGITAL_ZOOM_RATIO, EXIF_FORMAT_RATIONAL, "10/10"},
    {EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION, EXIF_FORMAT_UNDEFINED, "0230"},
};

// Counts entries across every IFD, so an extra entry anywhere changes the total.
unsigned entry_count(ExifData *ed)
{
    unsigned n = 0;
    for (int i = 0; i < EXIF_IFD_COUNT; i++)
        n += ed->ifd[i]->count;
    return n;
}

void expect_fixture_entries(ExifData *ed)
{
    // The block must be big-endian (MM).
    EXPECT_EQ(exif_data_get_byte_order(ed), EXIF_BYTE_ORDER_MOTOROLA);
    // The total must equal the table's 30 rows, so no unexpected entry may appear.
    EXPECT_EQ(entry_count(ed), sizeof(fixture_entries) / sizeof(fixture_entries[0]));
    for (const expected_entry &x : fixture_entries) {
        SCOPED_TRACE(exif_tag_get_name_in_ifd(x.tag, x.ifd));
        ExifEntry *e = exif_content_get_entry(ed->ifd[x.ifd], x.tag);
        ASSERT_NE(e, nullptr) << "missing from its IFD";
        EXPECT_EQ(e->format, x.format);
        if (x.value)
            EXPECT_EQ(value_text(ed, e), x.value);
        else
            EXPECT_EQ(value_text(ed, e).size(), 19u) << value_text(ed, e);
    }
}

class ExifBlock : public EmuFixture
{
};

// Before any GPS record the block has no GPS IFD; a short 0x22 frame does not count; after a whole record
// the 30 entries carry the fixture's values in the standard's formats and IFDs.
TEST_F(ExifBlock, EntriesFromTheClockExposureAndGpsRecord)
{
    // Later queries return the fixture's exposure and EV.
    emu_isp_set_exposure(fixture_exposure, fixture_ev);
    unsigned char *block;
    unsigned length;
    ASSERT_EQ(capture_BuildExif(&block, &length), 0);
    ExifData *ed = load_raw(block, length);
    EXPECT_EQ(ed->ifd[EXIF_IFD_GPS]->count, 0u) << "no position is known yet";
    // Without a position the block has the 30 entries less the 6 GPS ones.
    EXPECT_EQ(entry_count(ed), 24u);
    exif_data_unref(ed);
    free(block);

    // One byte short: the handler returns a negative value and stores nothing.
    EXPECT_LT(feed_gps(225000000, 1140000000, -12345, GIMBAL_GPS_INFO_LEN - 1), 0);
    gimbal_gps_info_t gps;
    EXPECT_EQ(gimbal_gps_info_copy(&gps), 0) << "a short frame is no record";

    ASSERT_EQ(feed_gps(225000000, 1140000000, -12345), 0);
    ASSERT_EQ(capture_BuildExif(&block, &length), 0);
    // The block opens with the "Exif" identifier and two zero bytes, followed by the MM byte-order
    // mark.
    ASSERT_EQ(memcmp(block, "Exif\0\0MM", 8), 0);
    ed = load_raw(block, length);
    expect_fixture_entries(ed);
    exif_data_unref(ed);
    free(block);
}

// A position beyond the globe is no position: no GPS IFD, where the last valid one would have given one,
// and a run of such records is logged once.
TEST_F(ExifBlock, PositionsBeyondTheGlobeGiveNoGpsEntries)
{
    const struct {
        const char *name;
        int32_t lat, lon;
        bool kept;
    } cases[] = {
        {"north pole", 900000000, 0, true},
        {"south pole on the date line", -900000000, -1800000000, true},
        {"east date line", 0, 1800000000, true},
        {"just beyond north", 900000001, 0, false},
        {"just beyond south", -900000001, 0, false},
        {"just beyond east", 0, 1800000001, false},
        {"just beyond west", 0, -1800000001, false},
        {"largest numbers", INT32_MAX, INT32_MAX, false},
        {"smallest numbers", INT32_MIN, INT32_MIN, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A valid record comes first, so a GPS IFD would appear if the tested record were ignored
        // and the last valid one kept.
        ASSERT_EQ(feed_gps(225000000, 1140000000, 0), 0);
        // The tested record carries altitude INT32_MAX; only latitude and longitude decide the
        // case.
        ASSERT_EQ(feed_gps(c.lat, c.lon, INT32_MAX), 0);
        unsigned char *block;
        unsigned length;
        ASSERT_EQ(capture_BuildExif(&block, &length), 0);
        ExifData *ed = load_raw(block, length);
        // The boundary values (±90, ±180) keep a GPS IFD; one unit past them, or any extreme
        // int32, gives none.
        EXPECT_EQ(ed->ifd[EXIF_IFD_GPS]->count > 0, c.kept);
        exif_data_unref(ed);
        free(block);
    }

    // Counts every occurrence of the log phrase in the captured text.
    auto beyond_lines = [](const std::string &log) {
        size_t n = 0;
        for (size_t at = 0; (at = log.find("beyond the globe", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    ASSERT_EQ(feed_gps(225000000, 1140000000, 0), 0);
    // Captures standard output from here on.
    stdout_capture out;
    // Five out-of-range records in a row produce a single log line.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(feed_gps(INT32_MAX, 0, 0), 0);
    EXPECT_EQ(beyond_lines(out.text()), 1u) << out.text();
    // A valid record ends the run, so the next bad one logs again, two in all.
    ASSERT_EQ(feed_gps(225000000, 1140000000, 0), 0);
    ASSERT_EQ(feed_gps(0, INT32_MIN, 0), 0);
    EXPECT_EQ(beyond_lines(out.text()), 2u) << "a new run after a valid record";
}

// A failed or unusable EV query gives 0/1, never a zero denominator.
TEST_F(ExifBlock, UnknownEvCompensationIsZeroOverOne)
{
    for (int fail = 0; fail < 2; fail++) {
        SCOPED_TRACE(fail ? "query fails" : "denominator 0");
        // The emulation returns denominator 0; in the second pass the query itself fails with a
        // busy error.
        emu_isp_set_exposure(fixture_exposure, {5, 0});
        if (fail) emu_inject_failure("MI_ISP_AE_GetEVComp", 0, MI_DEF_ERR(E_MI_MODULE_ID_ISP, E_MI_ERR_BUSY));
        unsigned char *block;
        unsigned length;
        ASSERT_EQ(capture_BuildExif(&block, &length), 0);
        ExifData *ed = load_raw(block, length);
        ExifEntry *e = exif_content_get_entry(ed->ifd[EXIF_IFD_EXIF], EXIF_TAG_EXPOSURE_BIAS_VALUE);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(value_text(ed, e), "0/1");
        exif_data_unref(ed);
        free(block);
        // Cleared each pass so the injected failure cannot reach the next pass or test.
        emu_clear_failures();
    }
}

// GPS conversion: reference letters, degrees, minutes, seconds to 4 decimals, altitude in 64 bits.
TEST(ExifGps, CoordinatesAndAltitude)
{
    // Units are 1e-7 degrees and millimetres. 225000000 is 22.5°, i.e. 22° 30'. -1 is 0.00036"
    // south, truncated at 4 decimals to 3/10000. 1799999999 gives 179° 59' 59.99964", i.e.
    // 599996/10000. INT32_MIN mm gives 2147483648/1000, a magnitude beyond int32.
    const struct {
        const char *name;
        int32_t lat, lon, alt;
        const char *lat_ref, *lat_dms, *lon_ref, *lon_dms, *alt_ref, *alt_value;
    } cases[] = {
        {"22.5 N 114.0 E below sea level", 225000000, 1140000000, -12345, "N", "22/1,30/1,0/10000", "E",
         "114/1,0/1,0/10000", "1", "12345/1000"},
        {"one step south and west, at sea level", -1, -1, 0, "S", "0/1,0/1,3/10000", "W", "0/1,0/1,3/10000",
         "0", "0/1000"},
        {"the extremes", -900000000, 1799999999, INT32_MIN, "S", "90/1,0/1,0/10000", "E",
         "179/1,59/1,599996/10000", "1", "2147483648/1000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExifData *ed = exif_data_new();
        // Byte order must be set before entries are added, matching the camera's blocks.
        exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_MOTOROLA);
        capture_AddGpsIfd(ed, c.lat, c.lon, c.alt);
        ExifContent *gps = ed->ifd[EXIF_IFD_GPS];
        auto text = [&](int tag) { return value_text(ed, exif_content_get_entry(gps, ExifTag(tag))); };
        EXPECT_EQ(text(EXIF_TAG_GPS_LATITUDE_REF), c.lat_ref);
        EXPECT_EQ(text(EXIF_TAG_GPS_LATITUDE), c.lat_dms);
        EXPECT_EQ(text(EXIF_TAG_GPS_LONGITUDE_REF), c.lon_ref);
        EXPECT_EQ(text(EXIF_TAG_GPS_LONGITUDE), c.lon_dms);
        EXPECT_EQ(text(EXIF_TAG_GPS_ALTITUDE_REF), c.alt_ref);
        EXPECT_EQ(text(EXIF_TAG_GPS_ALTITUDE), c.alt_value);
        exif_data_unref(ed);
    }
    char v[16];
    // The return value is the string length, 5, without the terminator.
    EXPECT_EQ(capture_GetVersionString(0x6E000309, v, sizeof(v)), 5);
    EXPECT_STREQ(v, "0.3.9");
}

// Photo folder on the host card.
class PhotoFiles : public EmuFixture
{
  protected:
    std::string dir;
    void SetUp() override
    {
        EmuFixture::SetUp();
        // Prepares the emulated card under root, finds and mounts it; the mount creates the photo
        // folder.
        ASSERT_TRUE(prepare_host_card(root));
        StorageFindDevice();
        ASSERT_EQ(StorageMount(0), 0);
        dir = root + "/mnt/DCIM/101TAVO_IMG";
        // Clears any notify left by earlier tests, so each case sees only its own.
        get_camera_state()->notify_pending.store(0);
    }
    void TearDown() override
    {
        StorageUnMount();
        EmuFixture::TearDown();
    }
    // Names in the photo folder, sorted, skipping any that start with a dot.
    std::vector<std::string> photos()
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void touch(const std::string &name) { write_file(dir + "/" + name, "x"); }
};

TEST_F(PhotoFiles, NumberingAndTheMountsFolder)
{
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << "the mount makes the photo folder";
    const struct {
        const char *name;
        int max;
        int want;
    } parse[] = {
        {"IMG_0007.jpg", 0, 7},        {"IMG_0012.jpg.bak", 7, 12}, {"IMG_10000.jpg", 5, 10000},
        {"IMG_100000.jpg", 5, 100000}, {"IMG_0003.jpg", 7, 7},      {"IMG_abcd.jpg", 7, 7},
        {"IMG_0009.png", 0, 0},        {"xIMG_0009.jpg", 0, 0},     {"IMG_99999999999.jpg", 3, 3},
    };
    // The result is the larger of max and the name's number. A number counts only when the name
    // starts with the prefix, digits follow and then ".jpg" (trailing text allowed, as in ".bak"),
    // and the number fits an int; otherwise max comes back.
    for (const auto &c : parse)
        EXPECT_EQ(capture_ParseFileIndex(c.name, "IMG_", c.max), c.want) << c.name;

    // Preset text shows that a failing call leaves the buffer untouched.
    char name[106] = "unchanged";
    touch("IMG_0007.jpg");
    touch("IMG_0012.jpg.bak");
    // Highest counted number is 12 from the .bak file, so the next name is 13.
    ASSERT_EQ(mkdir((dir + "/IMG_0099.jpg").c_str(), 0755), 0); // a folder does not count
    ASSERT_EQ(capture_GetNextFileName(name, "IMG_", "IMG_%04d.jpg", sizeof(name)), 0);
    EXPECT_STREQ(name, "IMG_0013.jpg");
    touch("IMG_100000.jpg");
    ASSERT_EQ(capture_GetNextFileName(name, "IMG_", "IMG_%04d.jpg", sizeof(name)), 0);
    EXPECT_STREQ(name, "IMG_100001.jpg") << "past 99999 the numbers keep counting";

    // Unmounts and removes the folder from the emulated card; the call then fails with -1 and
    // writes nothing.
    StorageUnMount();
    rm_tree(root + "/emu/sdcard/DCIM/101TAVO_IMG");
    strcpy(name, "unchanged");
    EXPECT_EQ(capture_GetNextFileName(name, "IMG_", "IMG_%04d.jpg", sizeof(name)), -1);
    EXPECT_STREQ(name, "unchanged");
}

// A stream of the given packs.
struct fake_stream {
    // parts owns the bytes and packs point into them; the pointers are taken after parts is
    // filled, and a copy of a fake_stream would still point into the original.
    std::vector<bytes> parts;
    std::vector<MI_VENC_Pack> packs;
    MI_VENC_Stream stream = {};
    explicit fake_stream(std::vector<bytes> p) : parts(std::move(p))
    {
        for (bytes &b : parts) {
            MI_VENC_Pack pack = {};
            pack.pu8Addr = b.data();
            pack.u32Len = uint32_t(b.size());
            packs.push_back(pack);
        }
        stream.pstPack = packs.data();
        stream.u32PackCount = uint32_t(packs.size());
    }
};

// The encoder's picture is spliced behind the EXIF segment after its start-of-image marker and its APP0
// segment (by its own length); anything that is no JPEG leaves no file and no notify code.
TEST_F(PhotoFiles, LayoutOfEncoderPictures)
{
    bytes jpeg;
    ASSERT_EQ(emu_jpeg_encode(64, 32, 90, 0, "x", &jpeg), 0);
    ASSERT_EQ(jpeg[3], 0xE0) << "the emulation's encoder writes a JFIF segment";
    // Bytes 0 to 19 are start-of-image plus the 18-byte JFIF segment; the rest is the picture
    // body.
    const bytes body(jpeg.begin() + 20, jpeg.end());
    bytes long_app0 = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x16};
    // The length 0x16 counts its own two bytes, so the segment ends at 2 + 2 + 22 = 26; 0xAB fills
    // it up to where the body follows.
    long_app0.resize(4 + 0x16, 0xAB);
    long_app0.insert(long_app0.end(), body.begin(), body.end());
    bytes no_app0 = {0xFF, 0xD8};
    no_app0.insert(no_app0.end(), body.begin(), body.end());
    const size_t half = jpeg.size() / 2;

    const struct {
        const char *name;
        std::vector<bytes> packs;
        bool stored;
    } cases[] = {
        {"encoder JPEG with an 18-byte JFIF segment", {jpeg}, true},
        {"in three packs",
         {bytes(jpeg.begin(), jpeg.begin() + 7), bytes(jpeg.begin() + 7, jpeg.begin() + half),
          bytes(jpeg.begin() + half, jpeg.end())},
         true},
        {"a longer APP0 segment", {long_app0}, true},
        {"no APP0 segment", {no_app0}, true},
        {"no start-of-image marker", {bytes(jpeg.begin() + 2, jpeg.end())}, false},
        {"APP0 running past the end", {bytes(jpeg.begin(), jpeg.begin() + 12)}, false},
        {"empty", {bytes()}, false},
    };
    // Counts stored photos; the n-th stored photo is expected as IMG_000n.jpg.
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        get_camera_state()->notify_pending.store(0);
        fake_stream s(c.packs);
        // Refused pictures return -1, raise no notify and leave no file.
        ASSERT_EQ(capture_SaveJpegFile(&s.stream), c.stored ? 0 : -1);
        EXPECT_EQ(get_camera_state()->notify_pending.load(), c.stored ? 1 : 0);
        if (c.stored) {
            EXPECT_EQ(get_camera_state()->notify_code.load(), 0u);
        }
        EXPECT_EQ(int(photos().size()), number + (c.stored ? 1 : 0)) << "no file for a refused picture";
        if (!c.stored) continue;
        char name[32];
        snprintf(name, sizeof(name), "IMG_%04d.jpg", ++number);
        const std::string text = read_file(dir + "/" + name);
        const bytes f(text.begin(), text.end());
        ASSERT_GT(f.size(), 6u);
        // Files are padded to a whole number of 512-byte blocks.
        EXPECT_EQ(f.size() % 512, 0u);
        EXPECT_EQ(bytes(f.begin(), f.begin() + 4), bytes({0xFF, 0xD8, 0xFF, 0xE1}));
        // The APP1 length minus its own two bytes gives the EXIF payload size L, so the body
        // starts at 6 + L.
        const size_t L = (size_t(f[4]) << 8 | f[5]) - 2;
        // Checks that header and body fit inside the file before comparing them.
        ASSERT_LT(6 + L + body.size(), f.size() + 1);
        EXPECT_EQ(memcmp(f.data() + 6, "Exif\0\0MM", 8), 0);
        EXPECT_EQ(bytes(f.begin() + long(6 + L), f.begin() + long(6 + L + body.size())), body);
        // Every byte after the body is zero padding.
        EXPECT_TRUE(std::all_of(f.begin() + long(6 + L + body.size()), f.end(), [](uint8_t b) {
            return b == 0;
        })) << "zero padding";
    }

    // A name taken by something that is not a photo is skipped, never opened.
    ASSERT_EQ(mkdir((dir + "/IMG_0005.jpg").c_str(), 0755), 0);
    fake_stream s({jpeg});
    ASSERT_EQ(capture_SaveJpegFile(&s.stream), 0);
    EXPECT_EQ(photos().back(), "IMG_0006.jpg");
}

// A photo that cannot be written whole is reported as not stored and leaves no file that the media list
// would show as a photo: a photo folder that is a plain file, and a card that fills up in the write.
TEST_F(PhotoFiles, PhotoNotWrittenWholeLeavesNoFile)
{
    bytes jpeg;
    ASSERT_EQ(emu_jpeg_encode(64, 32, 90, 0, "x", &jpeg), 0);
    const struct {
        const char *name;
        bool folder_is_file;
        rlim_t room; // bytes a file may grow to; 0: no limit
    } cases[] = {
        {"photo folder is a plain file", true, 0},
        {"card full before the first byte", false, 1},
        {"card full in the write", false, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rm_tree(dir);
        // A plain file where the folder should be makes opening the photo fail.
        if (c.folder_is_file)
            write_file(dir, "not a folder");
        else
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        get_camera_state()->notify_pending.store(0);
        fake_stream s({jpeg});
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // SIGXFSZ is ignored so that crossing the size limit fails the write instead of ending the
        // process.
        auto old_handler = signal(SIGXFSZ, SIG_IGN);
        if (c.room) {
            struct rlimit limit = saved;
            limit.rlim_cur = c.room;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        const int ret = capture_SaveJpegFile(&s.stream);
        // Limit and handler are restored right after the call, before any check, so later writes
        // are not limited.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(get_camera_state()->notify_pending.load(), 0) << "no photo-taken notify";
        if (c.folder_is_file)
            EXPECT_EQ(read_file(dir), "not a folder");
        else
            EXPECT_TRUE(photos().empty()) << photos().front();
    }
    // Restores an empty photo folder for TearDown and later tests.
    rm_tree(dir);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
}

// Throttle and card check of the photo entry point, and the ticks of a photo request. The capture finds
// no card here, so a photo taken shows as notify code 1.
TEST_F(PhotoFiles, RequestTicksThrottleAndNoCard)
{
    camera_state_t *cs = get_camera_state();
    // Card status 0: the capture finds no card and reports notify code 1.
    get_camera_sdk_state()->cur_sd_insert_status.store(0);
    EXPECT_EQ(ST_DoCapture4MJPGProc(), -1);
    EXPECT_EQ(cs->notify_pending.load(), 1);
    EXPECT_EQ(cs->notify_code.load(), 1u);
    cs->notify_pending.store(0);
    // A second call straight after the first is throttled: it returns 1 and raises no notify.
    EXPECT_EQ(ST_DoCapture4MJPGProc(), 1) << "100 ms later: ignored";
    EXPECT_EQ(cs->notify_pending.load(), 0);
    // After 310 ms the entry point accepts again and fails for lack of a card.
    usleep(310 * 1000);
    EXPECT_EQ(ST_DoCapture4MJPGProc(), -1);
    EXPECT_TRUE(photos().empty());

    photo_request_state_t *rs = get_photo_request_state();
    // Returns the tick on which the request clears, or 0 if it is still pending after 20 ticks.
    auto ticks_until_taken = [&] {
        for (int tick = 1; tick <= 20; tick++) {
            photo_request_ontick();
            if (!rs->requested.load()) return tick;
        }
        return 0;
    };
    photo_request_ontick();
    EXPECT_EQ(rs->requested.load(), 0) << "nothing while no photo is requested";
    rs->gps_arrived.store(0); // no record from earlier cases waits

    photo_request();
    // With no GPS record, the request is taken on the tenth tick.
    EXPECT_EQ(ticks_until_taken(), 10) << "no GPS answer: the tenth tick";

    photo_request();
    // One tick passes before the record arrives; the next tick takes the photo and consumes
    // gps_arrived.
    photo_request_ontick();
    ASSERT_EQ(feed_gps(1, 2, 3), 0);
    EXPECT_EQ(ticks_until_taken(), 1) << "the tick after the record";
    EXPECT_EQ(rs->gps_arrived.load(), 0);

    // A record that arrives with no request waiting stays marked and lets the next request go on
    // its first tick.
    ASSERT_EQ(feed_gps(1, 2, 3), 0); // no photo waits for it
    photo_request();
    EXPECT_EQ(ticks_until_taken(), 1) << "a record that came while no photo waited serves the next one";
}

// The photo pipeline on the emulation in real time.
class PhotoPipeline : public CodecFixture
{
  protected:
    std::string dir;
    // Real-time pacing, so the pipeline runs at its frame rate.
    std::string emu_conf() override { return "pacing=1\n"; }
    void SetUp() override
    {
        CodecFixture::SetUp();
        ASSERT_TRUE(prepare_host_card(root));
        StorageFindDevice();
        ASSERT_EQ(StorageMount(0), 0);
        dir = root + "/mnt/DCIM/101TAVO_IMG";
        // Builds the front end of the video pipeline; the photo pipeline binds onto it.
        build_front_end();
        emu_isp_set_exposure(fixture_exposure, fixture_ev);
    }
    void TearDown() override
    {
        StorageUnMount();
        CodecFixture::TearDown();
    }
    // Nothing of the photo pipeline is left: no bind beyond the front end's, DIVP 0 and VENC 12 gone.
    void expect_pipeline_gone(unsigned front_end_binds)
    {
        // The bind count must match the count before the photo, and destroying the capture
        // channels must fail because they are already gone.
        EXPECT_EQ(emu_bind_count(), front_end_binds);
        EXPECT_NE(MI_DIVP_DestroyChn(CAPTURE_DIVP_CHN), MI_SUCCESS);
        EXPECT_NE(MI_VENC_DestroyChn(CAPTURE_VENC_CHN), MI_SUCCESS);
    }
};

TEST_F(PhotoPipeline, PhotoPassesTheRealReaders)
{
    // A position is fed first, so the photo carries a GPS IFD.
    ASSERT_EQ(feed_gps(225000000, 1140000000, -12345), 0);
    const unsigned binds = emu_bind_count();
    // On a fresh card the first photo is IMG_0001.jpg.
    ASSERT_EQ(ST_DoCaptureJPGProc(CAPTURE_WIDTH, CAPTURE_HEIGHT, 0), 0);
    expect_pipeline_gone(binds);
    const std::string file = dir + "/IMG_0001.jpg";
    const std::string text = read_file(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.size() % 512, 0u);

    EXPECT_EQ(shell_output("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                           file + "'"),
              "mjpeg,2560,1440\n");
    EXPECT_EQ(shell_output("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");

    // With -n, values come as numbers, e.g. latitude 22.5 from 22° 30'.
    const std::string json = shell_output("exiftool -j -G1 -n '" + file + "'");
    for (const char *want : {"\"GPS:GPSLatitudeRef\": \"N\"",
                             "\"GPS:GPSLatitude\": 22.5,",
                             "\"GPS:GPSLongitudeRef\": \"E\"",
                             "\"GPS:GPSLongitude\": 114,",
                             "\"GPS:GPSAltitudeRef\": 1,",
                             "\"GPS:GPSAltitude\": 12.345,",
                             "\"IFD0:Make\": \"TAVOMERO\"",
                             "\"IFD0:Model\": \"PK47\"",
                             "\"IFD0:Software\": \"0.3.9\"",
                             "\"IFD0:Artist\": \"TAVO\"",
                             "\"IFD0:ResolutionUnit\": 2,",
                             "\"ExifIFD:ColorSpace\": 1,",
                             "\"ExifIFD:ExposureTime\": 0.033333,",
                             "\"ExifIFD:ISO\": 200,",
                             "\"ExifIFD:ExposureCompensation\": -0.3333333333,",
                             "\"ExifIFD:FocalLength\": 47,",
                             "\"ExifIFD:FocalLengthIn35mmFormat\": 94,",
                             "\"ExifIFD:ExifVersion\": \"0230\"",
                             "\"ExifIFD:DigitalZoomRatio\": 1,",
                             "\"ExifIFD:MeteringMode\": 1,",
                             "\"ExifIFD:ExposureProgram\": 2,"})
        EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
    const std::string warnings = shell_output("exiftool -validate -warning -a '" + file + "'");
    EXPECT_EQ(warnings.find("Non-standard format"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("Wrong IFD"), std::string::npos) << warnings;
    // The exif tool must read the file with its repairs off and exit with 0.
    EXPECT_EQ(system(("exif --no-fixup -m '" + file + "' >/dev/null 2>&1").c_str()), 0);
}

// A failing step takes down exactly what was built before it; the next photo works.
TEST_F(PhotoPipeline, FailingStepTearsDownWhatWasBuilt)
{
    const unsigned binds = emu_bind_count();
    // Each step fails once in turn. The capture returns the injected error's low byte, and nothing
    // it built remains.
    const char *steps[] = {"MI_VPE_EnablePort",          "MI_DIVP_CreateChn", "MI_DIVP_SetOutputPortAttr",
                           "MI_SYS_BindChnPortWithType", "MI_VENC_CreateChn", "MI_VENC_GetChnDevid"};
    const MI_S32 word = MI_DEF_ERR(E_MI_MODULE_ID_SYS, E_MI_ERR_BUSY);
    for (const char *op : steps) {
        SCOPED_TRACE(op);
        emu_inject_failure(op, 1, word);
        EXPECT_EQ(ST_DoCaptureJPGProc(CAPTURE_WIDTH, CAPTURE_HEIGHT, 0), word & 0xFF);
        emu_clear_failures();
        expect_pipeline_gone(binds);
    }
    // No picture within the bound: the pipeline comes down too.
    emu_inject_failure("MI_VENC_GetStream", 0, MI_DEF_ERR(E_MI_MODULE_ID_VENC, E_MI_ERR_BUSY));
    EXPECT_EQ(ST_DoCaptureJPGProc(CAPTURE_WIDTH, CAPTURE_HEIGHT, 0), -1);
    emu_clear_failures();
    expect_pipeline_gone(binds);

    // The failed photos stored nothing, so the first good one is still IMG_0001.jpg.
    ASSERT_EQ(ST_DoCaptureJPGProc(CAPTURE_WIDTH, CAPTURE_HEIGHT, 0), 0);
    EXPECT_EQ(read_file(dir + "/IMG_0001.jpg").size() % 512, 0u);
}

} // namespace
