/*
 * Tests reading of the video settings file, the network address file and the camera function file,
 * each written under a temporary root before a case. Video reads run with standard output
 * captured, so the warnings and reasons they print can be searched. Every failing video case
 * expects the same defaults: 1280×720, 1570 kbps, codec 3, 30 fps, recording 2560×1440. The
 * function-file tests share a fixture because they change shared camera state.
 */
#include "core/camera_func_info.h"
#include "core/ini.h"
#include "core/settings.h"

#include "control/camera_state.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace
{

std::string capture_end()
{
    return ::testing::internal::GetCapturedStdout();
}

void expect_config(const video_config &c, uint32_t w, uint32_t h, uint32_t rate, uint32_t codec, uint32_t fps,
                   uint32_t rw, uint32_t rh)
{
    EXPECT_EQ(c.width, w);
    EXPECT_EQ(c.height, h);
    EXPECT_EQ(c.bitrate_kbps, rate);
    EXPECT_EQ(c.codec, codec);
    EXPECT_EQ(c.fps, fps);
    EXPECT_EQ(c.rec_width, rw);
    EXPECT_EQ(c.rec_height, rh);
}

// Reads a config file as shipped in the source tree's host root, in binary mode so the bytes pass
// unchanged; a file that cannot be opened yields an empty string.
std::string shipped(const std::string &name)
{
    std::ifstream f(std::string(CAMERA_SOURCE_DIR) + "/scripts/host-root/customer/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(VideoConfig, MissingFileGivesDefaults)
{
    unlink(temp_path(VIDEO_CONFIG_PATH).c_str());
    video_config c;
    ::testing::internal::CaptureStdout();
    video_config_read(&c);
    EXPECT_NE(capture_end().find("cannot be read, using the default video settings"), std::string::npos);
    EXPECT_EQ(c.default_config, 0u);
    expect_config(c, 1280, 720, 1570, 3, 30, 2560, 1440);
    EXPECT_STREQ(video_config_main_section(), VIDEO_SECTION_DEFAULT);
}

// A file that cannot be read as a whole gives the defaults with one line that says why.
TEST(VideoConfig, BrokenFileIsReported)
{
    const struct {
        const char *name;
        const char *content; // nullptr: the path is a folder
        const char *line;
    } cases[] = {
        {"header without ]", "[MAIN_STREAM_DEFAULT\nFps = 25\n",
         "line 1: broken section header \"[MAIN_STREAM_DEFAULT\""},
        {"empty header", "[]\nFps = 25\n", "line 1: broken section header \"[]\""},
        {"a folder", nullptr, "is not a plain file"},
    };
    const std::string path = temp_path(VIDEO_CONFIG_PATH);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The path may be a folder left by the previous case, so it is removed recursively before
        // each case sets it up.
        system(("rm -rf '" + path + "'").c_str());
        if (c.content)
            temp_write(VIDEO_CONFIG_PATH, c.content);
        else
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        video_config v;
        ::testing::internal::CaptureStdout();
        video_config_read(&v);
        const std::string out = capture_end();
        const size_t at = out.find(c.line);
        EXPECT_NE(at, std::string::npos) << out;
        // Searching again from one past the first match checks that the reason is printed only
        // once.
        EXPECT_EQ(out.find(c.line, at + 1), std::string::npos) << "once\n" << out;
        expect_config(v, 1280, 720, 1570, 3, 30, 2560, 1440);
    }
    system(("rm -rf '" + path + "'").c_str());
}

TEST(VideoConfig, ShippedFileHoldsEveryKey)
{
    temp_write(VIDEO_CONFIG_PATH, shipped("video_config.ini"));
    const char *main_keys[] = {"RES_Width", "RES_Heigh", "BitRate", "Codec", "Fps"};
    char buf[32];
    for (const char *section : {VIDEO_SECTION_DEFAULT, VIDEO_SECTION_CUSTOM})
        for (const char *key : main_keys)
            EXPECT_EQ(ini_read_string(section, key, VIDEO_CONFIG_PATH, buf, sizeof(buf)), 0)
                << section << key;
    // [MEDIA_RECORD] is expected to carry only the two size keys, not the bitrate, codec or
    // frame-rate keys of the main sections.
    for (const char *key : {"RES_Width", "RES_Heigh"})
        EXPECT_EQ(ini_read_string(VIDEO_SECTION_RECORD, key, VIDEO_CONFIG_PATH, buf, sizeof(buf)), 0);
    video_config c;
    ::testing::internal::CaptureStdout();
    video_config_read(&c);
    EXPECT_EQ(capture_end().find("WARNING"), std::string::npos) << "the shipped values are all valid";
    expect_config(c, 1280, 720, 1570, 3, 30, 2560, 1440);

    // Both keys must hold valid addresses, since network_config_get refuses values that are not
    // IPv4, as the NetworkConfig test shows.
    temp_write(NETWORK_CONFIG_PATH, shipped("network_config.ini"));
    EXPECT_EQ(network_config_get("IP", buf, sizeof(buf)), 0);
    EXPECT_EQ(network_config_get("GATEWAY", buf, sizeof(buf)), 0);
}

TEST(VideoConfig, CustomSectionChosenByDefaultConfig)
{
    // DefaultConfig = 1 makes the reader take the main stream from [MAIN_STREAM_CUSTOM]. The
    // 1280×720 in the default section is then ignored, and 1920×1080, 2000 kbps, codec 2 and 25
    // fps come through.
    temp_write(VIDEO_CONFIG_PATH,
               "[MAIN_STREAM_DEFAULT]\nDefaultConfig = 1\nRES_Width = 1280\nRES_Heigh = 720\n"
               "[MAIN_STREAM_CUSTOM]\nRES_Width = 1920\nRES_Heigh = 1080\nBitRate = 2000\n"
               "Codec = 2\nFps = 25\n[MEDIA_RECORD]\nRES_Width = 1920\nRES_Heigh = 1080\n");
    video_config c;
    video_config_read(&c);
    EXPECT_EQ(c.default_config, 1u);
    expect_config(c, 1920, 1080, 2000, 2, 25, 1920, 1080);
    EXPECT_STREQ(video_config_main_section(), VIDEO_SECTION_CUSTOM);
}

// Values the encoder cannot take fall back to their defaults with a warning line each.
TEST(VideoConfig, BadValuesFallBackWithWarning)
{
    // Each case holds one bad value (Codec 4 or H265, BitRate 0 or 5000, Fps 0 or 60) or one
    // refused size (1280-wide variants such as 1281×720, 1920×0, 3840×1080, or recording 2560×1441
    // or 2562×1440). expect_config then checks every field, not just the bad one, against the
    // defaults.
    const struct {
        const char *main;   // lines of [MAIN_STREAM_DEFAULT]
        const char *record; // lines of [MEDIA_RECORD]
    } cases[] = {
        {"Codec = 4\n", ""},
        {"Codec = H265\n", ""},
        {"BitRate = 0\n", ""},
        {"BitRate = 5000\n", ""},
        {"Fps = 0\n", ""},
        {"Fps = 60\n", ""},
        {"RES_Width = 1281\nRES_Heigh = 720\n", ""},
        {"RES_Width = 1920\nRES_Heigh = 0\n", ""},
        {"RES_Width = 3840\nRES_Heigh = 1080\n", ""},
        {"", "RES_Width = 2560\nRES_Heigh = 1441\n"},
        {"", "RES_Width = 2562\nRES_Heigh = 1440\n"},
    };
    for (const auto &c : cases) {
        temp_write(VIDEO_CONFIG_PATH,
                   std::string("[MAIN_STREAM_DEFAULT]\n") + c.main + "[MEDIA_RECORD]\n" + c.record);
        video_config v;
        ::testing::internal::CaptureStdout();
        video_config_read(&v);
        std::string out = capture_end();
        EXPECT_NE(out.find("[WARNING]"), std::string::npos) << c.main << c.record;
        expect_config(v, 1280, 720, 1570, 3, 30, 2560, 1440);
    }
}

// A width and height that no settings command writes together (a file torn between two sizes) give the
// default pair with a line that names them; every size the commands write, and smaller ones of the
// sensor's shape, are taken.
TEST(VideoConfig, SizePairsOfTwoSizesAreRefused)
{
    const struct {
        const char *section;
        uint32_t w, h;
        bool taken;
    } cases[] = {
        {VIDEO_SECTION_RECORD, 1920, 1440, false}, {VIDEO_SECTION_RECORD, 2560, 1080, false},
        {VIDEO_SECTION_RECORD, 1920, 1080, true},  {VIDEO_SECTION_RECORD, 2560, 1440, true},
        {VIDEO_SECTION_DEFAULT, 1920, 720, false}, {VIDEO_SECTION_DEFAULT, 1280, 1080, false},
        {VIDEO_SECTION_DEFAULT, 1920, 1080, true}, {VIDEO_SECTION_DEFAULT, 320, 180, true},
        {VIDEO_SECTION_DEFAULT, 1280, 720, true},
    };
    for (const auto &c : cases) {
        const std::string size = std::to_string(c.w) + " x " + std::to_string(c.h);
        SCOPED_TRACE(std::string(c.section) + " " + size);
        const std::string lines =
            "RES_Width = " + std::to_string(c.w) + "\nRES_Heigh = " + std::to_string(c.h) + "\n";
        // The other section is left empty, so its values come out as defaults without a warning
        // and only the section under test can raise one.
        const bool record = strcmp(c.section, VIDEO_SECTION_RECORD) == 0;
        temp_write(VIDEO_CONFIG_PATH, "[MAIN_STREAM_DEFAULT]\n" + (record ? std::string() : lines) +
                                          "[MEDIA_RECORD]\n" + (record ? lines : std::string()));
        video_config v;
        ::testing::internal::CaptureStdout();
        video_config_read(&v);
        const std::string out = capture_end();
        // For example, record 1920×1440 pairs the 1920 width of one written size with the 1440
        // height of another. It is refused, so rec_width and rec_height fall back to 2560 and
        // 1440.
        const uint32_t w = record ? v.rec_width : v.width, h = record ? v.rec_height : v.height;
        if (c.taken) {
            EXPECT_EQ(out.find("[WARNING]"), std::string::npos) << out;
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            continue;
        }
        EXPECT_NE(out.find("size " + size + " is no size of the sensor's shape"), std::string::npos) << out;
        EXPECT_EQ(w, record ? 2560u : 1280u);
        EXPECT_EQ(h, record ? 1440u : 720u);
    }
}

// A file saved with a UTF-8 byte-order mark reads like one without; a key before the first section is
// named once at start-up.
TEST(VideoConfig, ByteOrderMarkAndKeysOutsideSections)
{
    const std::string body = "[MAIN_STREAM_DEFAULT]\nDefaultConfig = 0\nRES_Width = 1280\nRES_Heigh = 720\n"
                             "BitRate = 2500\nCodec = 2\nFps = 25\n[MEDIA_RECORD]\nRES_Width = 1920\n"
                             "RES_Heigh = 1080\n";
    // The first head is the three-byte UTF-8 byte-order mark. The second puts an Fps key before
    // any section, which must not override the section's Fps = 25.
    for (const std::string &head : {std::string("\xEF\xBB\xBF"), std::string("Fps = 10\n")}) {
        temp_write(VIDEO_CONFIG_PATH, head + body);
        video_config v;
        ::testing::internal::CaptureStdout();
        video_config_read(&v);
        const std::string out = capture_end();
        expect_config(v, 1280, 720, 2500, 2, 25, 1920, 1080);
        // head[0] is 'F' only for the key-before-section head, so the outside-section line is
        // expected for that head alone.
        const bool key = head[0] == 'F';
        EXPECT_EQ(out.find("is outside any section") != std::string::npos, key) << out;
        EXPECT_EQ(out.find("is outside any section"), out.rfind("is outside any section")) << "once\n" << out;
    }
}

TEST(NetworkConfig, OnlyIpv4AddressesAreReadAndWritten)
{
    temp_write(NETWORK_CONFIG_PATH, "[NET_CONFIG]\nIP = 10.0.0.7\nGATEWAY = 300.1.1.1\n");
    char addr[24];
    EXPECT_EQ(network_config_get("IP", addr, sizeof(addr)), 0);
    EXPECT_STREQ(addr, "10.0.0.7");
    EXPECT_EQ(network_config_get("GATEWAY", addr, sizeof(addr)), -1);
    const char *ip = "IP", *both[] = {"IP", "GATEWAY"}, *addr8 = "10.0.0.8";
    EXPECT_EQ(network_config_set(&ip, &addr8, 1), 0);
    // Each bad second value (an embedded newline and section header, letters, an empty string,
    // three octets) makes the whole two-key write fail, including the valid IP.
    for (const char *bad : {"10.0.0.9\n[X]", "abc", "", "1.2.3"}) {
        const char *addrs[] = {"10.0.0.9", bad};
        EXPECT_EQ(network_config_set(both, addrs, 2), -1) << bad << ": neither is written";
    }
    temp_write(NETWORK_CONFIG_PATH, "[NET_CONFIG]\nIP = 10.0.0.8\n");
    const char *addrs[] = {"10.0.0.9", "10.0.0.1"};
    EXPECT_EQ(network_config_set(both, addrs, 2), -1) << "no GATEWAY key: nothing written is no success";
    EXPECT_EQ(temp_read(NETWORK_CONFIG_PATH), "[NET_CONFIG]\nIP = 10.0.0.8\n");
}

class FuncInfo : public ::testing::Test
{
  protected:
    // auto_start_record lives in shared camera state that these tests set and
    // camera_func_info_init changes, so it is reset after each test.
    void TearDown() override { get_camera_sdk_state()->auto_start_record = 0; }
};

TEST_F(FuncInfo, MissingFile)
{
    unlink(temp_path(CAMERA_FUNC_INFO_PATH).c_str());
    uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(file_get_camera_func_info(buf), -1);
    EXPECT_EQ(buf[0], 9) << "the buffer stays as it was";
    // With no file, setting returns 0 and creates nothing, and camera_func_info_init then turns
    // automatic recording off even though it was 1.
    EXPECT_EQ(file_set_camera_func_info(1), 0);
    EXPECT_EQ(temp_read(CAMERA_FUNC_INFO_PATH), "<missing>") << "the file is not created";
    get_camera_sdk_state()->auto_start_record = 1;
    camera_func_info_init();
    EXPECT_EQ(get_camera_sdk_state()->auto_start_record, 0);
}

TEST_F(FuncInfo, ReadWriteAndStartUp)
{
    // Five bytes on disk: reading returns the first four, and byte 0, here 1, makes start-up turn
    // automatic recording on.
    temp_write(CAMERA_FUNC_INFO_PATH, std::string("\x01\x02\x03\x04\x05", 5));
    uint8_t buf[4] = {};
    EXPECT_EQ(file_get_camera_func_info(buf), 4);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[3], 4);
    camera_func_info_init();
    EXPECT_EQ(get_camera_sdk_state()->auto_start_record, 1);

    // Writing 0 returns 1 and changes only byte 0, leaving the other four bytes and the file's
    // length as they were.
    EXPECT_EQ(file_set_camera_func_info(0), 1);
    EXPECT_EQ(temp_read(CAMERA_FUNC_INFO_PATH), std::string("\x00\x02\x03\x04\x05", 5)) << "byte 0 only";
    camera_func_info_init();
    EXPECT_EQ(get_camera_sdk_state()->auto_start_record, 0);
}

TEST_F(FuncInfo, BadContentStartsWithRecordingOff)
{
    // Both a byte of 7 and an empty file count as bad content: init turns recording off even
    // though the flag was set to 1 before it.
    for (const std::string &content : {std::string("\x07"), std::string()}) {
        temp_write(CAMERA_FUNC_INFO_PATH, content);
        get_camera_sdk_state()->auto_start_record = 1;
        camera_func_info_init();
        EXPECT_EQ(get_camera_sdk_state()->auto_start_record, 0) << content.size();
    }
}

} // namespace
