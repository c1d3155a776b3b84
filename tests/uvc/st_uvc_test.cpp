// The USB video class device on the scripted USB host: class requests and their answers, probe and commit
// negotiation, the payload rule, and a whole session with buffers on a stand-in application.
#include "host/uvc_gadget_fake.h"
#include "uvc/st_uvc.h"
#include "uvc/st_uvc_xu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Application operations that succeed and do nothing; they fill most slots of the settings'
// operation table.
int nothing(ST_UVC_Device *)
{
    return 0;
}
int start_ok(ST_UVC_Device *, const UVC_StreamFormat *)
{
    return 0;
}
// A picture source that writes its frame number into each buffer.
int g_filled;
// Refuses a buffer under 16 bytes with -22. Otherwise it writes "frame N" into 16 zeroed bytes and
// reports all 16 as used, so every delivered frame starts with "frame".
int fill_counter(ST_UVC_Device *, UVC_FillInfo *info)
{
    if (info->length < 16) return -22;
    memset(info->data, 0, 16);
    snprintf(static_cast<char *>(info->data), 16, "frame %d", g_filled++);
    info->bytesused = 16;
    return 0;
}

class UvcDevice : public ::testing::Test
{
  protected:
    ST_UVC_Device *dev = nullptr;
    ST_UVC_Setting setting = {
        3, 1024, 2, 0, 0, 0, 0, 0, {nothing, nothing, fill_counter, nullptr, start_ok, nothing}};

    // Each test begins with /dev/video0 initialised and configured but not started; TearDown
    // undoes this in reverse order, stopping even a device that never started.
    void SetUp() override
    {
        ASSERT_EQ(ST_UVC_Init("/dev/video0", &dev), 0);
        ASSERT_EQ(ST_UVC_CreateDev(dev, &setting), 0);
    }
    void TearDown() override
    {
        ST_UVC_StopDev(dev);
        ST_UVC_DestroyDev(dev);
        ST_UVC_Uninit(dev);
    }
    // A class request to an interface; the response as the gadget would send it.
    uvc_gadget_data request(uint8_t req, uint16_t value, uint16_t index, uint16_t length, uint8_t type = 0xA1)
    {
        uvc_gadget_setup s = {type, req, value, index, length};
        uvc_gadget_data r = {};
        // Set before the call and again on a negative return, so a refused request reads -51
        // whether or not the device wrote a length.
        r.length = -51;
        if (_UVC_Events_Process_Setup(dev, &s, &r) < 0) r.length = -51;
        return r;
    }
    // Only the first sizeof(UVC_StreamingControl) bytes are read, whatever the response length.
    UVC_StreamingControl control(const uvc_gadget_data &r)
    {
        UVC_StreamingControl c = {};
        memcpy(&c, r.data, sizeof(c));
        return c;
    }
};

// Exactly length bytes, with zeros kept; a stalled (negative) length gives an empty string.
std::string bytes(const uvc_gadget_data &r)
{
    std::string s;
    for (int i = 0; i < r.length; i++)
        s += char(r.data[i]);
    return s;
}

// Refusals still answer their full wLength. Answers are cut to wLength and capped at 60 bytes (255
// gives 60). Values are little-endian: 2800 = 0x0AF0 sends f0 0a, and 6500 = 0x1964 sends 64 19,
// or only 64 for wLength 1.
TEST_F(UvcDevice, ControlRequestsAnswerTheirTablesWithinTheRequestLength)
{
    const struct {
        const char *what;
        uint8_t req, entity, selector;
        uint16_t wlength;
        int length;       // response length
        std::string data; // its first bytes
        int error;        // then read through entity 254
    } cases[] = {
        {"camera terminal 2 GET_CUR", 0x81, 1, 2, 60, 1, "\x02", 0},
        {"camera terminal 2 GET_MIN refused", 0x82, 1, 2, 60, 60, "\x05", 7},
        {"camera terminal 4 GET_MAX", 0x83, 1, 4, 2, 2, "\x60\x09", 0},
        {"camera terminal 4 GET_DEF, long request", 0x87, 1, 4, 255, 60, "\x2c\x01", 0},
        {"camera terminal 9 refuses everything", 0x81, 1, 9, 4, 4, "\x05", 7},
        {"GET_LEN of a standard control refused", 0x85, 3, 1, 2, 2, "\x05", 7},
        {"processing unit 2 GET_MAX", 0x83, 3, 2, 2, 2, std::string("\xff\x00", 2), 0},
        {"white balance GET_MIN 2800", 0x82, 3, 10, 2, 2, "\xf0\x0a", 0},
        {"white balance GET_RES 1850", 0x84, 3, 10, 60, 2, "\x3a\x07", 0},
        {"white balance GET_CUR 6500", 0x81, 3, 10, 2, 2, "\x64\x19", 0},
        {"white balance wLength 1", 0x81, 3, 10, 1, 1, "\x64", 0},
        {"entity 2 selector 2 GET_LEN", 0x85, 2, 2, 2, 2, std::string("\x04\x00", 2), 0},
        {"entity 2 selector 1 GET_CUR unsupported: zeros", 0x81, 2, 1, 4, 4, std::string(4, '\0'), 0},
        {"entity 5 unknown", 0x81, 5, 1, 34, 34, "\x05", 6},
        {"entity 7 refused", 0x81, 7, 1, 1, 1, "\x05", 6},
        {"entity 254 other selector", 0x81, 254, 1, 1, 1, "\x05", 6},
        {"extension unit selector 0", 0x81, 6, 0, 8, 8, "\x05", 6},
        {"extension unit selector 13", 0x81, 6, 13, 8, 8, "\x05", 6},
        {"extension unit selector 16", 0x81, 6, 16, 8, 8, "\x05", 6},
        {"extension unit identity", 0x81, 6, 10, 16, 16, std::string("8455") + std::string(12, '\0'), 0},
        {"extension unit GET_LEN", 0x85, 6, 3, 2, 2, std::string("\x20\x00", 2), 0},
        {"extension unit wLength 0", 0x81, 6, 10, 0, 0, "", 0},
        {"unknown request code", 0x88, 1, 2, 4, 4, "\x05", 7},
    };
    for (const auto &c : cases) {
        // The selector goes in wValue's high byte and the entity in wIndex's high byte, over
        // interface 0; for example, white balance is 0x0A00 on 0x0300.
        uvc_gadget_data r = request(c.req, uint16_t(c.selector << 8), uint16_t(c.entity << 8), c.wlength);
        EXPECT_EQ(r.length, c.length) << c.what;
        EXPECT_EQ(bytes(r).substr(0, c.data.size()), c.data) << c.what;
        // Selector 2 of entity 254 reads back the error code the previous request left, 0 after a
        // success.
        uvc_gadget_data err = request(0x81, 2 << 8, 254 << 8, 1);
        EXPECT_EQ(err.length, 1) << c.what;
        EXPECT_EQ(err.data[0], c.error) << c.what;
    }
}

// Only class requests to an interface are answered, and streaming interface 1 has only the probe
// (1) and commit (2) selectors.
TEST_F(UvcDevice, StandardVendorAndEndpointRequestsStall)
{
    EXPECT_EQ(request(0x06, 0x0100, 0, 18, 0x80).length, -51);    // standard GET_DESCRIPTOR
    EXPECT_EQ(request(0x01, 0, 0, 4, 0xC1).length, -51);          // vendor
    EXPECT_EQ(request(0x81, 1 << 8, 0x81, 34, 0xA2).length, -51); // class, to an endpoint
    EXPECT_EQ(request(0x81, 3 << 8, 1, 34).length, -51);          // streaming selector 3
}

TEST_F(UvcDevice, ProbeAnswersFollowTheFormatAndFrameTables)
{
    // GET_LEN answers 34 as little-endian 22 00.
    uvc_gadget_data len = request(0x85, 1 << 8, 1, 2);
    EXPECT_EQ(bytes(len), std::string("\x22\x00", 2));
    EXPECT_EQ(request(0x86, 1 << 8, 1, 1).data[0], 3);
    // Intervals are in 100 ns units, so 333333 is 30 frames a second; format 5's largest frame
    // takes 424 * 240 = 101760 bytes.
    UVC_StreamingControl min = control(request(0x82, 1 << 8, 1, 34));
    EXPECT_EQ(min.bFormatIndex, 5); // H265
    EXPECT_EQ(min.bFrameIndex, 1);  // 320 x 240
    // The unary plus passes a value, so EXPECT_EQ never binds a reference to the structure's
    // field.
    EXPECT_EQ(+min.dwFrameInterval, 333333u);
    UVC_StreamingControl max = control(request(0x83, 1 << 8, 1, 34));
    EXPECT_EQ(max.bFormatIndex, 5);
    EXPECT_EQ(max.bFrameIndex, 7); // 424 x 240
    EXPECT_EQ(+max.dwMaxVideoFrameSize, 424u * 240u);
    UVC_StreamingControl first = control(request(0x81, 1 << 8, 1, 34));
    EXPECT_EQ(first.bFormatIndex, 2); // NV12 640 x 480 after opening
    EXPECT_EQ(first.bFrameIndex, 2);
    // NV12 takes 640 * 480 * 3 / 2 = 460800 bytes.
    EXPECT_EQ(+first.dwMaxVideoFrameSize, 640u * 480u * 3 / 2);
    // The answer is cut to wLength and never padded: 60 gives 34, and 0 gives nothing.
    EXPECT_EQ(request(0x81, 1 << 8, 1, 60).length, 34);
    EXPECT_EQ(request(0x81, 1 << 8, 1, 0).length, 0);
}

TEST_F(UvcDevice, ReceivedProbesAreLimitedToTheTables)
{
    const struct {
        uint8_t format, frame;
        uint32_t interval;
        uint8_t want_format, want_frame;
        uint32_t want_interval;
        uint32_t max_frame;
    } cases[] = {
        {1, 3, 0, 5, 3, 333333, 1280 * 720},     // format 1 gives H265
        {9, 0, 500000, 5, 1, 666666, 320 * 240}, // beyond the tables: the last format, the first frame
        {2, 8, 2000000, 2, 7, 1000000, 424 * 240 * 3 / 2},
        {3, 2, 0xFFFFFFFF, 3, 2, 1000000, 640 * 480},
        {0, 4, 333334, 5, 4, 666666, 1920 * 1080},
    };
    // Formats 0, 1 and 9 become 5. A frame beyond the table becomes its last (8 gives 7), and
    // frame 0 becomes the first. An interval rounds up to a listed one, capped at 1000000 (333334
    // gives 666666).
    for (const auto &c : cases) {
        UVC_StreamingControl in = {};
        in.bFormatIndex = c.format;
        in.bFrameIndex = c.frame;
        in.dwFrameInterval = c.interval;
        // SET_CUR (type 0x21) on the probe must accept its 34 bytes before each fill.
        ASSERT_EQ(request(0x01, 1 << 8, 1, 34, 0x21).length, 34);
        UVC_StreamingControl out;
        _UVC_Fill_Streaming_Control(dev, &out, 0, 0, &in, 0);
        EXPECT_EQ(out.bFormatIndex, c.want_format) << int(c.format);
        EXPECT_EQ(out.bFrameIndex, c.want_frame) << int(c.frame);
        EXPECT_EQ(+out.dwFrameInterval, c.want_interval) << c.interval;
        EXPECT_EQ(+out.dwMaxVideoFrameSize, c.max_frame) << int(c.format);
        EXPECT_EQ(out.bmFramingInfo, 3);
    }
}

// 1920x1080 H264 at 30 frames a second needs 7776 bytes, above high speed's 1024 * 3 = 3072; a
// second initialised device lowers the limit to 2048.
TEST_F(UvcDevice, IsochronousPayloadFollowsTheLinkAndTheDeviceCount)
{
    UVC_StreamingControl in = {};
    in.bFormatIndex = 4; // H264
    in.bFrameIndex = 4;  // 1920 x 1080
    in.dwFrameInterval = 333333;
    UVC_StreamingControl out;
    _UVC_Fill_Streaming_Control(dev, &out, 0, 0, &in, 0);
    EXPECT_EQ(+out.dwMaxPayloadTransferSize, 3072u); // needs 7776, high speed gives 1024 x 3
    ST_UVC_Device *second = nullptr;
    ASSERT_EQ(ST_UVC_Init("/dev/video1", &second), 0);
    _UVC_Fill_Streaming_Control(dev, &out, 0, 0, &in, 0);
    EXPECT_EQ(+out.dwMaxPayloadTransferSize, 2048u);
    ST_UVC_Uninit(second);
    // With the second device gone, 288 bytes is under the limit and is granted exactly.
    in.bFrameIndex = 1; // 320 x 240: needs 288
    _UVC_Fill_Streaming_Control(dev, &out, 0, 0, &in, 0);
    EXPECT_EQ(+out.dwMaxPayloadTransferSize, 288u);
}

// Init refuses a null path, a non-video device and a 20-character name, leaving dev null. A start
// needs CreateDev first and fails when the device is already started.
TEST(UvcDeviceLife, OpeningAndSettingsAreChecked)
{
    ST_UVC_Device *dev = nullptr;
    EXPECT_EQ(ST_UVC_Init(nullptr, &dev), -1);
    EXPECT_EQ(ST_UVC_Init("/dev/null", &dev), -1);
    EXPECT_EQ(ST_UVC_Init("/dev/video0123456789", &dev), -22); // 20 characters do not fit
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(ST_UVC_CreateDev(nullptr, nullptr), -22);
    EXPECT_EQ(ST_UVC_StartDev(nullptr), -22);
    ASSERT_EQ(ST_UVC_Init("/dev/video0", &dev), 0);
    EXPECT_EQ(dev->magic, 0xEFDBAE00u);
    EXPECT_EQ(ST_UVC_StartDev(dev), -1); // no application yet
    ST_UVC_Setting s = {
        3, 1024, 7, 20, 0, 0, 1, 0, {nothing, nothing, fill_counter, nullptr, start_ok, nothing}};
    EXPECT_EQ(ST_UVC_CreateDev(dev, &s), -22); // user pointers need a finish operation
    s.io_method = 0;
    EXPECT_EQ(ST_UVC_CreateDev(dev, &s), 0);
    // The setting's 7 and 20 come out as 2 and 15.
    EXPECT_EQ(dev->mult, 2);
    EXPECT_EQ(dev->burst, 15);
    EXPECT_EQ(ST_UVC_StartDev(dev), 0);
    EXPECT_EQ(ST_UVC_StartDev(dev), -1);
    EXPECT_EQ(ST_UVC_SetTraceLevel(7), -22);
    EXPECT_EQ(ST_UVC_SetTraceLevel(2), 0);
    EXPECT_EQ(ST_UVC_StopDev(dev), 0);
    EXPECT_EQ(ST_UVC_DestroyDev(dev), 0);
    EXPECT_EQ(ST_UVC_Uninit(dev), 0);
}

// The application's init operation runs once: status 0x08 after it succeeds, a second call does nothing;
// one that failed is tried again.
TEST(UvcDeviceLife, ApplicationInitRunsOnce)
{
    // Static so the capture-less lambda converts to the function pointer ops.init; both are reset
    // so a repeated run starts from zero.
    static int calls, result;
    calls = 0;
    result = -5;
    ST_UVC_Device *dev = nullptr;
    ASSERT_EQ(ST_UVC_Init("/dev/video0", &dev), 0);
    dev->ops.init = [](ST_UVC_Device *) {
        calls++;
        return result;
    };
    // After a success the status bit is set, and init is not called again.
    EXPECT_EQ(_UVC_SYS_Init(dev), -5);
    EXPECT_EQ(dev->status & UVC_STATUS_APP_INIT, 0);
    result = 0;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(_UVC_SYS_Init(dev), 0);
    EXPECT_EQ(calls, 2) << "one failed call, one that succeeded, none after it";
    EXPECT_EQ(dev->status & UVC_STATUS_APP_INIT, UVC_STATUS_APP_INIT);
    EXPECT_EQ(ST_UVC_Uninit(dev), 0);
}

// A session as a host drives it: probe, commit, streamon; frames in order; streamoff frees the buffers;
// a disconnect while streaming and data phases without a request change nothing.
TEST_F(UvcDevice, SessionStreamsFramesThroughTheThreads)
{
    ASSERT_EQ(ST_UVC_StartDev(dev), 0);
    uvc_fake_reset();
    // Data with no SET_CUR before it yields one stalled response.
    uvc_fake_data("stray", 5); // no SET_CUR before it: stalled
    ASSERT_TRUE(uvc_fake_wait_idle(10000));
    ASSERT_EQ(uvc_fake_responses(1, 0).size(), 1u);
    EXPECT_EQ(uvc_fake_responses(1, 0)[0].length, -51);
    uvc_fake_streamon(); // before any commit: the opening format
    std::vector<uint8_t> frame;
    for (int round = 0; round < 2; round++) {
        UVC_StreamingControl probe = {};
        probe.bFormatIndex = 3;
        probe.bFrameIndex = 1;
        // The 10 data bytes still hold bFormatIndex 3 and bFrameIndex 1. The second round checks
        // that a disconnect while streaming leaves the device ready for another commit.
        uvc_fake_connect();
        uvc_fake_setup(0x21, 0x01, 2 << 8, 1, 34);
        uvc_fake_data(&probe, 10); // a short data phase
        uvc_fake_streamon();
        // Frames of the stream that the commit restarted, not of the one before it.
        ASSERT_TRUE(uvc_fake_wait_idle(10000));
        // Format 3, frame 1 is 320 x 240 at one byte a pixel, so 76800 bytes, matching the
        // sizeimage checked below.
        for (int i = 0; i < 6; i++) {
            ASSERT_TRUE(uvc_fake_take_frame(&frame, nullptr, 5000)) << i;
            std::string text(frame.begin(), frame.begin() + 5);
            EXPECT_EQ(text, "frame");
        }
        EXPECT_EQ(uvc_fake_format().pixelformat, UVC_FormatFourcc(2));
        EXPECT_EQ(uvc_fake_format().sizeimage, 320u * 240u);
        uvc_fake_disconnect();
    }
    uvc_fake_streamoff();
    ASSERT_TRUE(uvc_fake_wait_idle(10000));
    EXPECT_EQ(uvc_fake_buffer_count(), 0u);
    EXPECT_FALSE(uvc_fake_streaming());
}

} // namespace
