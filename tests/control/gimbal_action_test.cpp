// The gimbal command handlers, reached through the gimbal table (frame -> state, settings files, frames out)
// and the periodic exchange's tick functions called directly (zoom ratio, routing, notifications, the
// information block).
#include "control/gimbal_action.h"
#include "control/gimbal_echo.h"
#include "control/link_cmd_table.h"
#include "control/state_exchange.h"
#include "core/ini.h"
#include "core/settings.h"
#include "record/record_write.h"
#include "gimbal_fixture.h"
#include "../file_replaces.h"
#include "system_effect.h"

#include <fstream>
#include <functional>

namespace
{

// Default video settings written before each test. Both sections must hold every key the 0x0C
// handler rewrites, and the test below relies on BitRate=1570 being the last line.
const char *const VIDEO_INI =
    "[MAIN_STREAM_DEFAULT]\nDefaultConfig=0\nRES_Width=1280\nRES_Heigh=720\nCodec=3\n"
    "BitRate=1570\n[MAIN_STREAM_CUSTOM]\nRES_Width=1280\nRES_Heigh=720\nCodec=3\n"
    "BitRate=1570\n";
// Network settings that 0x0E reads back and 0x0F overwrites.
const char *const NETWORK_INI = "[NET_CONFIG]\nIP=192.168.1.10\nGATEWAY=192.168.1.1\n";

// Extends the zoom fixture with fresh action and exchange state, camera-record fields reset to
// their start values, and both settings files rewritten for every test.
class GimbalActions : public ZoomGimbalActions
{
  protected:
    void SetUp() override
    {
        ZoomGimbalActions::SetUp();
        *get_gimbal_action_state() = gimbal_action_state{};
        *get_state_exchange_state() = state_exchange_state{};
        camera_state_t *cs = get_camera_state();
        // 0xFF is the value these three fields hold at start, before any answer from the board.
        for (std::atomic<uint8_t> *f : {&cs->app_log, &cs->motion_mode, &cs->mounting_dir})
            f->store(0xFF);
        for (std::atomic<uint8_t> *f : {&cs->answer_count, &cs->answers_complete, &cs->sdk_info_request,
                                        &cs->gimbal_info_request, &cs->zoom_cmd_seen, &cs->hybrid_arm})
            f->store(0);
        // hybrid_arm is zeroed in the loop above and then set back to 1, its start value.
        cs->hybrid_arm = 1;
        cs->digital_ratio = 0;
        cs->hybrid_step = 1;
        cs->last_zoom_ratio = 0xFFFF;
        cs->abs_zoom_reached = 1;
        cs->last_prot_type = LINK_PROT_SMALL;
        for (auto &t : cs->link_active_ms)
            t = 0;
        get_camera_sdk_state()->client_connected = 0;
        get_camera_sdk_state()->auto_start_record = 0;
        // From the sixth second onward the zoom-ratio tick does its work, as
        // ZoomRatioReportsAndRouting shows with 5 and 6.
        get_custom_misc_func_state()->seconds = 6;
        std::ofstream(root + "/customer/video_config.ini") << VIDEO_INI;
        std::ofstream(root + "/customer/network_config.ini") << NETWORK_INI;
    }
    // Builds an AA_V2 request on link 0 and runs the handler the gimbal table gives for cmdid.
    // ASSERT_NE ends the call at once if the table has no handler.
    static void dispatch(uint8_t cmdid, const bytes &data, uint8_t need_ack, uint8_t ack = 0)
    {
        link_pack_info p = make_request(LINK_PROT_AA_V2, 0, cmdid, data, need_ack);
        p.ack = ack;
        p.cmd_set = GIMBAL_CMD_SET;
        link_cmd_handler h = get_gimbal_cmd_func(GIMBAL_CMD_SET, cmdid);
        ASSERT_NE(h, nullptr);
        h(&p);
    }

  public:
    std::string ini(const char *file, const char *section, const char *key)
    {
        char value[64] = "<none>";
        ini_read_string(section, key, file, value, sizeof(value));
        return value;
    }
    std::string video(const char *section, const char *key)
    {
        return ini("/customer/video_config.ini", section, key);
    }
};

// Builds the 0x0E/0x0F address record: a 16-byte IP field with its length at 16, then a 16-byte
// gateway field from 17 with its length at 33. Longer strings are cut to 16 bytes, and a
// 16-character address fills its field with no NUL left.
bytes address_record(const std::string &ip, const std::string &gateway)
{
    bytes r(GIMBAL_ADDR_RECORD_LEN, 0);
    std::copy(ip.begin(), ip.begin() + long(std::min<size_t>(ip.size(), 16)), r.begin());
    r[16] = uint8_t(ip.size());
    std::copy(gateway.begin(), gateway.begin() + long(std::min<size_t>(gateway.size(), 16)), r.begin() + 17);
    r[33] = uint8_t(gateway.size());
    return r;
}

// One byte shorter than a full record, 33 bytes for the address record, to hit the length checks.
bytes shortened(bytes b)
{
    b.pop_back();
    return b;
}

// Little-endian, lowest byte first.
bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The rows run in order against one fixture, and later rows rely on earlier ones. The refused 0x0F
// rows expect the addresses written by the row before them. "0x0D without data" expects 50 from
// the previous row. The short 0x13 expects 261 from "current firmware". "0x1C other values" and
// "0x1B reads it" see the 1 that the first 0x1C stored.
TEST_F(GimbalActions, HandlersThroughTheTable)
{
    camera_state_t *cs = get_camera_state();
    // Exactly 16 characters, so address_record leaves the IP field without a terminating NUL.
    const std::string sixteen = "192.168.100.1000";
    const struct {
        const char *name;
        uint8_t cmdid;
        uint8_t need_ack, ack;
        bytes data;
        // Each entry is {cmdid, need_ack, data}. The handlers' answers go out with need_ack 0, and
        // the queries sent by 0x11 go out with 1.
        std::vector<board_frame> board; // frames to the board (answers have need_ack 0)
        std::vector<bytes> camera;      // long-protocol frames to the camera-SDK client
        std::function<void(GimbalActions *)> check;
    } rows[] = {
        {"0x0C 1080p H.265 with need-ack",
         0x0C,
         1,
         0,
         {1, 0, 1},
         {{0x0C, 0, {1}}},
         {},
         [](GimbalActions *t) {
             EXPECT_EQ(t->video(VIDEO_SECTION_DEFAULT, "DefaultConfig"), "1");
             EXPECT_EQ(t->video(VIDEO_SECTION_CUSTOM, "RES_Width"), "1920");
             EXPECT_EQ(t->video(VIDEO_SECTION_CUSTOM, "RES_Heigh"), "1080");
             EXPECT_EQ(t->video(VIDEO_SECTION_CUSTOM, "Codec"), "3");
             EXPECT_EQ(t->video(VIDEO_SECTION_DEFAULT, "Codec"), "3");
             EXPECT_EQ(t->video(VIDEO_SECTION_CUSTOM, "BitRate"), "2000");
             EXPECT_EQ(t->video(VIDEO_SECTION_DEFAULT, "BitRate"), "1570");
         }},
        {"0x0C resolution 2 changes nothing",
         0x0C,
         1,
         0,
         {2, 0, 0},
         {},
         {},
         [](GimbalActions *t) { EXPECT_EQ(t->video(VIDEO_SECTION_DEFAULT, "Codec"), "3"); }},
        {"0x0C codec 2 changes nothing",
         0x0C,
         1,
         0,
         {0, 0, 2},
         {},
         {},
         [](GimbalActions *t) { EXPECT_EQ(t->video(VIDEO_SECTION_DEFAULT, "Codec"), "3"); }},
        {"0x0C two bytes: size only",
         0x0C,
         0,
         0,
         {0, 0},
         {},
         {},
         [](GimbalActions *t) {
             EXPECT_EQ(t->video(VIDEO_SECTION_DEFAULT, "DefaultConfig"), "0");
             EXPECT_EQ(t->video(VIDEO_SECTION_DEFAULT, "RES_Width"), "1280");
             EXPECT_EQ(t->video(VIDEO_SECTION_DEFAULT, "Codec"), "3");
         }},
        {"0x0C one byte is short",
         0x0C,
         1,
         0,
         {1},
         {},
         {},
         [](GimbalActions *t) { EXPECT_EQ(t->video(VIDEO_SECTION_DEFAULT, "DefaultConfig"), "0"); }},
        {"0x0B 720p H.265", 0x0B, 1, 0, {}, {{0x0B, 0, {0, 0xFF, 1}}}, {}, nullptr},
        {"0x0E the address record",
         0x0E,
         1,
         0,
         {},
         {{0x0E, 0, address_record("192.168.1.10", "192.168.1.1")}},
         {},
         nullptr},
        {"0x0F writes both addresses",
         0x0F,
         0,
         0,
         address_record("10.0.0.7", "10.0.0.1"),
         {},
         {},
         [](GimbalActions *t) {
             EXPECT_EQ(t->ini("/customer/network_config.ini", "NET_CONFIG", "IP"), "10.0.0.7");
             EXPECT_EQ(t->ini("/customer/network_config.ini", "NET_CONFIG", "GATEWAY"), "10.0.0.1");
         }},
        {"0x0F an IP field without its NUL is refused with its gateway",
         0x0F,
         0,
         0,
         address_record(sixteen, "10.0.0.2"),
         {},
         {},
         [](GimbalActions *t) {
             EXPECT_EQ(t->ini("/customer/network_config.ini", "NET_CONFIG", "IP"), "10.0.0.7");
             EXPECT_EQ(t->ini("/customer/network_config.ini", "NET_CONFIG", "GATEWAY"), "10.0.0.1");
         }},
        {"0x0F a gateway that is no address is refused with its IP",
         0x0F,
         0,
         0,
         address_record("10.0.0.8", "1.2.3;rm"),
         {},
         {},
         [](GimbalActions *t) {
             EXPECT_EQ(t->ini("/customer/network_config.ini", "NET_CONFIG", "IP"), "10.0.0.7");
             EXPECT_EQ(t->ini("/customer/network_config.ini", "NET_CONFIG", "GATEWAY"), "10.0.0.1");
         }},
        {"0x0F of 33 bytes is short",
         0x0F,
         0,
         0,
         shortened(address_record("10.0.0.9", "10.0.0.1")),
         {},
         {},
         [](GimbalActions *t) {
             EXPECT_EQ(t->ini("/customer/network_config.ini", "NET_CONFIG", "IP"), "10.0.0.7");
         }},
        {"0x13 old gimbal firmware flagged",
         0x13,
         1,
         0,
         cat(le32(264), le32(262)),
         {{0x13, 0, cat(le32(0x6E000309), {1})}},
         {},
         [](GimbalActions *) {
             EXPECT_EQ(get_camera_state()->gimbal_fw_version.load(), 264u);
             EXPECT_EQ(get_camera_state()->zoom_fw_version.load(), 262u);
         }},
        {"0x13 current firmware",
         0x13,
         1,
         0,
         cat(le32(0x01000109), le32(261)),
         {{0x13, 0, cat(le32(0x6E000309), {0})}},
         {},
         nullptr},
        {"0x13 of 7 bytes is short",
         0x13,
         1,
         0,
         bytes(7, 1),
         {},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_camera_state()->zoom_fw_version.load(), 261u); }},
        {"0x0D the optical level",
         0x0D,
         0,
         0,
         {50},
         {},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_camera_state()->zoom_level.load(), 50); }},
        {"0x0D without data",
         0x0D,
         0,
         0,
         {},
         {},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_camera_state()->zoom_level.load(), 50); }},
        {"0x14 answer: the app-log switch",
         0x14,
         0,
         1,
         {1},
         {},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_camera_state()->app_log.load(), 1); }},
        {"0x14 request: text for the camera-SDK client",
         0x14,
         1,
         0,
         {'h', 'i'},
         {},
         {{0xA1, 'h', 'i'}},
         nullptr},
        {"0x15 answer without data",
         0x15,
         0,
         1,
         {},
         {},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_camera_state()->motion_mode.load(), 0xFF); }},
        {"0x17 the mounting direction",
         0x17,
         0,
         0,
         {2},
         {},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_camera_state()->mounting_dir.load(), 2); }},
        {"0x1C sets auto-start", 0x1C, 1, 0, {1}, {{0x1C, 0, {1}}}, {}, nullptr},
        {"0x1C other values leave it", 0x1C, 1, 0, {5}, {{0x1C, 0, {1}}}, {}, nullptr},
        {"0x1B reads it", 0x1B, 1, 0, {}, {{0x1B, 0, {1}}}, {}, nullptr},
        {"0x2E one byte to the camera-SDK client", 0x2E, 0, 0, {7}, {}, {{0xB4, 7}}, nullptr},
        {"0x2E with two bytes is ignored", 0x2E, 0, 0, {7, 8}, {}, {}, nullptr},
        {"0x43 relayed", 0x43, 1, 0, {1, 2}, {}, {{0xC2, 1, 2}}, nullptr},
        {"0x44 relayed", 0x44, 0, 0, {3}, {}, {{0xC3, 3}}, nullptr},
        {"0x04 zooms and queues the command back",
         0x04,
         0,
         0,
         {1},
         {},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_camera_state()->zoom_pending.load(), 1); }},
        {"0x05 focus, marked as the board's",
         0x05,
         0,
         0,
         {3},
         {},
         {},
         [](GimbalActions *) {
             EXPECT_EQ(get_camera_state()->focus_pending.load(), 1);
             EXPECT_EQ(get_camera_state()->last_prot_type.load(), uint32_t(LINK_PROT_AA_V2));
         }},
        {"0x03 one byte: the centre behind it",
         0x03,
         1,
         0,
         {7},
         {},
         {},
         [](GimbalActions *) {
             const camera_state_t *cs = get_camera_state();
             EXPECT_EQ(cs->af_pending.load(), 1);
             uint8_t centre[5];
             af_centre_request(7, centre);
             EXPECT_EQ(bytes(cs->af_data, cs->af_data + 5), bytes(centre, centre + 5));
         }},
        {"0x37 goes back to the board",
         0x37,
         0,
         0,
         {5, 3},
         {{0x37, 0, {5, 3}}},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_camera_state()->zoom_cmd_seen.load(), 1); }},
        {"0x0A with need-ack: the next notice goes to the board",
         0x0A,
         1,
         0,
         {7},
         {},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_gimbal_action_state()->remote_notify, 1); }},
        {"0x11 asks the three values",
         0x11,
         0,
         0,
         {},
         {{0x14, 1, {}}, {0x15, 1, {}}, {0x17, 1, {}}},
         {},
         [](GimbalActions *) { EXPECT_EQ(get_camera_state()->gimbal_info_request.load(), 1); }},
        {"0x3E too short", 0x3E, 1, 0, bytes(7, 0), {}, {}, nullptr},
    };
    // Silences the handlers' log lines for all rows.
    stdout_to_null quiet;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        dispatch(r.cmdid, r.data, r.need_ack, r.ack);
        // Each row expects only its own frames. Elsewhere board() and camera_answers() are also
        // called alone to discard what is waiting, so each call hands over what has gone out since
        // the last one.
        EXPECT_EQ(board(), r.board);
        EXPECT_EQ(camera_answers(), r.camera);
        if (r.check) r.check(this);
    }
    (void)cs;
}

// A camera configuration reaches the settings file in one replace, all of its keys or none: a crash
// between two keys would leave a width of one size with the height of another. A change that cannot be
// stored whole is answered 0, never 1.
TEST_F(GimbalActions, CameraConfigIsStoredInOneReplace)
{
    // Removes everything from the last "BitRate=1570\n" on, which is the custom section's BitRate,
    // so one key the 0x0C handler rewrites is missing.
    const std::string no_custom_bitrate = [] {
        std::string t = VIDEO_INI;
        return t.erase(t.rfind("BitRate=1570\n"));
    }();
    const struct {
        const char *name;
        std::string file;
        bytes data;
        int replaces;
        uint8_t answer;
    } rows[] = {
        {"1080p with a codec", VIDEO_INI, {1, 0, 1}, 1, 1},
        {"720p without a codec", VIDEO_INI, {0, 0}, 1, 1},
        {"a key missing: nothing", no_custom_bitrate, {1, 0, 0}, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::ofstream(root + "/customer/video_config.ini") << r.file;
        // Counts the replaces of the settings file made while this object lives. take() reads the
        // count.
        file_replaces replaces(root + "/customer/video_config.ini");
        ASSERT_TRUE(replaces.ok());
        dispatch(0x0C, r.data, 1);
        EXPECT_EQ(board(), std::vector<board_frame>({{0x0C, 0, {r.answer}}}));
        EXPECT_EQ(replaces.take(), r.replaces);
        std::ifstream in(root + "/customer/video_config.ini");
        const std::string now((std::istreambuf_iterator<char>(in)), {});
        // When nothing may be replaced, the file must still hold exactly the text written above.
        if (!r.replaces) {
            EXPECT_EQ(now, r.file);
        }
    }
}

// The board's answer forms of the lens commands are served like its requests, all but an echo of the
// camera's own request of that command: a board that echoes everything must not make the camera loop.
TEST_F(GimbalActions, AnswerFormsAreServedButEchoesOfOwnRequestsAreNot)
{
    camera_state_t *cs = get_camera_state();
    const struct {
        const char *name;
        uint8_t cmdid;
        bytes data, other;
        std::atomic<uint8_t> *flag; // set when served; none: the command goes back to the board at once
    } rows[] = {
        {"0x03 autofocus", 0x03, {7}, {8}, &cs->af_pending},
        {"0x04 zoom", 0x04, {1}, {0xFF}, &cs->zoom_pending},
        {"0x05 focus", 0x05, {3}, {2}, &cs->focus_pending},
        {"0x37 absolute zoom", 0x37, {5, 3}, {6, 0}, nullptr},
    };
    // Dispatches the answer form (need_ack 0, ack 1) with the log silenced and reports whether it
    // was served. Rows with a flag count as served when the handler set it again. 0x37 has no flag
    // and counts as served when the command returned to the board with the same data.
    auto served = [](uint8_t cmdid, const bytes &data, std::atomic<uint8_t> *flag) {
        if (flag) flag->store(0);
        gimbal_line::written.clear();
        {
            stdout_to_null quiet;
            dispatch(cmdid, data, 0, 1);
        }
        if (flag) return flag->load() == 1;
        return board() == std::vector<board_frame>{{cmdid, 0, data}};
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(served(r.cmdid, r.data, r.flag)) << "no request of ours to echo";
        // Sends the same command and data as a request of ours, noting them so that an answer
        // matching them is taken as an echo.
        gimbal_send_cmd(GIMBAL_CMD_SET, r.cmdid, r.data.data(), uint32_t(r.data.size()), 0);
        EXPECT_FALSE(served(r.cmdid, r.data, r.flag)) << "the echo of our own request";
        // Different data in the same command is the board's own and is served.
        EXPECT_TRUE(served(r.cmdid, r.other, r.flag)) << "other data than ours";
        gimbal_send_cmd(GIMBAL_CMD_SET, r.cmdid, r.data.data(), uint32_t(r.data.size()), 0);
    }
    // As long as a frame takes, with nothing of ours noted or a request of ours too long to compare.
    const bytes longest(255, 1);
    gimbal_echo_reset();
    EXPECT_TRUE(served(0x04, longest, &cs->zoom_pending)) << "nothing noted";
    gimbal_send_cmd(GIMBAL_CMD_SET, 0x04, longest.data(), uint32_t(longest.size()), 0);
    EXPECT_TRUE(served(0x04, longest, &cs->zoom_pending)) << "too long to compare";
    // Notes all four requests again, so that after the wait only the window's end can make their
    // echoes count as the board's own.
    for (const auto &r : rows)
        gimbal_send_cmd(GIMBAL_CMD_SET, r.cmdid, r.data.data(), uint32_t(r.data.size()), 0);
    // Only within the window: the same data later are the board's own.
    usleep((GIMBAL_ECHO_WINDOW_MS + 100) * 1000);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(served(r.cmdid, r.data, r.flag)) << "past the window";
    }
}

TEST_F(GimbalActions, AddressesOfSixteenCharactersReadAsErrors)
{
    std::ofstream(root + "/customer/network_config.ini")
        << "[NET_CONFIG]\nIP=192.168.100.1000\nGATEWAY=10.0.0.1\n";
    stdout_to_null quiet;
    dispatch(0x0E, {}, 1);
    // The IP reads as an error and goes out as an empty field with length 0, while the valid
    // gateway goes out as usual.
    EXPECT_EQ(board(), std::vector<board_frame>({{0x0E, 0, address_record("", "10.0.0.1")}}));
    std::ofstream(root + "/customer/video_config.ini")
        << "[MAIN_STREAM_DEFAULT]\nDefaultConfig=0\nRES_Width=640\nRES_Heigh=480\nCodec=9\n";
    dispatch(0x0B, {}, 1);
    EXPECT_EQ(board(), std::vector<board_frame>({{0x0B, 0, {0xFF, 0xFF, 0xFF}}}))
        << "unknown: 0xFF, never unset";
}

TEST_F(GimbalActions, RelaysRebootClockAndTunnels)
{
    stdout_to_null quiet;
    // Two 0x1E bytes arrive before any tick. The relay holds one, and the two ticks below send it
    // once.
    dispatch(0x1E, {5}, 0);
    dispatch(0x1E, {6}, 0);
    camera_sdk_relay_b5_ontick();
    camera_sdk_relay_b5_ontick();
    EXPECT_EQ(camera_answers(), std::vector<bytes>({{0xB5, 5}})) << "one byte waits; the second is dropped";

    // Counts the host-side system effects before the reboot command, so the test checks that
    // exactly one is added.
    const unsigned reboots = system_effect_host_count();
    dispatch(0x1D, {}, 0);
    EXPECT_EQ(system_effect_host_count(), reboots + 1);
    char last[32];
    system_effect_host_last(last, sizeof(last));
    EXPECT_STREQ(last, "reboot");

    const bytes mav = {0xFD, 1, 2, 3};
    dispatch(0x3F, mav, 0);
    bytes got(16);
    // The 0x3F data reach the hub's MAVLink receive channel unchanged.
    got.resize(link_hub_rx_read(LINK_HUB_MAVLINK, got.data(), uint32_t(got.size())));
    EXPECT_EQ(got, mav);

    // 2024-01-02 03:04:05 UTC in microseconds.
    const uint64_t us = 1704164645ull * 1000000ull;
    bytes when;
    // The microsecond count goes out as 8 bytes, lowest first.
    for (int i = 0; i < 8; i++)
        when.push_back(uint8_t(us >> (8 * i)));
    dispatch(0x3E, when, 1);
    // The time command with need-ack is answered 1 to the board.
    EXPECT_EQ(board(), std::vector<board_frame>({{0x3E, 0, {1}}}));
}

TEST_F(GimbalActions, PendingCommandsGoOutOnceInOrder)
{
    camera_state_t *cs = get_camera_state();
    const uint8_t af[5] = {1, 2, 0, 3, 0};
    std::copy(af, af + 5, cs->af_data);
    // Negative values go out as their low byte. −1 becomes 0xFF, and the yaw −100 becomes 256 −
    // 100 = 156 = 0x9C.
    cs->zoom_data = -1;
    cs->turn_yaw = -100;
    cs->turn_pitch = 100;
    cs->center_data = 1;
    for (std::atomic<uint8_t> *f :
         {&cs->af_pending, &cs->zoom_pending, &cs->turn_pending, &cs->center_pending})
        f->store(1);
    // The second tick adds nothing, because each pending command goes out once. They go out in the
    // order autofocus, zoom, turn, centre, each with need-ack 1.
    gimbal_pending_cmd_ontick();
    gimbal_pending_cmd_ontick();
    EXPECT_EQ(board(),
              std::vector<board_frame>(
                  {{0x03, 1, {1, 2, 0, 3, 0}}, {0x04, 1, {0xFF}}, {0x06, 1, {0x9C, 100}}, {0x07, 1, {1}}}));
}

// The main stream's ISP zoom at an entry (emulated walk).
void isp_entry(uint32_t entry)
{
    CarDV_IspZoomStart_r(0, 1, entry);
    emu_step_zoom(1, 40);
    emu_journal_take();
}

TEST_F(GimbalActions, ZoomRatioTable)
{
    const struct {
        const char *name;
        uint8_t level;
        uint32_t entry;
        uint8_t hybrid; // hybrid reporting already on
        // The reported ratio is in tenths, so 10 is 1.0×.
        uint16_t ratio;
    } rows[] = {
        {"level 10: 1.0x", 10, 0, 0, 10},          {"level 50", 50, 0, 0, 54},
        {"92 before the ISP zoom", 92, 0, 0, 100}, {"92 at entry 38", 92, 38, 1, 300},
        {"92 at entry 19", 92, 19, 1, 200},        {"beyond 92", 93, 0, 1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        isp_entry(r.entry);
        get_state_exchange_state()->hybrid_active = r.hybrid;
        get_camera_state()->zoom_level = r.level;
        zoom_ratio_ontick();
        EXPECT_EQ(get_camera_state()->zoom_ratio.load(), r.ratio);
    }
}

TEST_F(GimbalActions, ZoomRatioReportsAndRouting)
{
    camera_state_t *cs = get_camera_state();
    stdout_to_null quiet;
    cs->zoom_level = 50;
    // With seconds at 5 the tick does nothing, and last_zoom_ratio keeps its unset 0xFFFF.
    get_custom_misc_func_state()->seconds = 5;
    zoom_ratio_ontick();
    EXPECT_EQ(cs->last_zoom_ratio.load(), 0xFFFF) << "nothing before the sixth second";
    get_custom_misc_func_state()->seconds = 6;
    // Makes link 1 active, so reports go to the UDP channel.
    link_set_active_time(1);
    zoom_ratio_ontick();
    EXPECT_EQ(cs->last_zoom_ratio.load(), 54);
    EXPECT_TRUE(small_answers(LINK_HUB_UDP).empty()) << "the first computation is silent";
    // Level 50 gives ratio 54. The first computation only stores it, but the board receives the
    // digital ratio 10 once.
    EXPECT_EQ(board(), std::vector<board_frame>({{0x0D, 0, {10}}})) << "the digital ratio, once";

    cs->zoom_cmd_seen = 1;
    zoom_ratio_ontick();
    // The ratio goes out in two bytes, low byte first: 54 becomes {54, 0}. The board receives it
    // as 0x10.
    EXPECT_EQ(small_answers(LINK_HUB_UDP), std::vector<bytes>({{0x05, 54, 0}})) << "a zoom command forces it";
    EXPECT_EQ(board(), std::vector<board_frame>({{0x10, 0, {54, 0}}}));
    zoom_ratio_ontick();
    // With no zoom command seen and the ratio unchanged, nothing is reported.
    EXPECT_TRUE(small_answers(LINK_HUB_UDP).empty()) << "no change, no report";

    // No link active, a camera-SDK client, the last command from an SDK client: the client only.
    cs->link_active_ms[1] = 0;
    get_camera_sdk_state()->client_connected = 1;
    cs->zoom_level = 60;
    zoom_ratio_ontick();
    EXPECT_TRUE(small_answers(LINK_HUB_UDP).empty());
    // Level 60 gives ratio 64, which goes only to the camera-SDK client as 0x98.
    EXPECT_EQ(camera_answers(), std::vector<bytes>({{0x98, 64, 0}}));
    EXPECT_TRUE(board().empty());
    get_camera_sdk_state()->client_connected = 0;
    cs->last_prot_type = LINK_PROT_AA_V2;
    cs->zoom_level = 70;
    zoom_ratio_ontick();
    // Level 70 gives 75. With last_prot_type AA_V2 and no client, the ratio goes to the board.
    EXPECT_EQ(board(), std::vector<board_frame>({{0x10, 0, {75, 0}}})) << "after a board command, the board";
}

TEST_F(GimbalActions, NotificationsAndInformationBlock)
{
    camera_state_t *cs = get_camera_state();
    stdout_to_null quiet;
    link_set_active_time(1);
    cs->notify_code = 7;
    cs->notify_pending = 1;
    get_camera_sdk_state()->client_connected = 1;
    camera_state_notify_ontick();
    // With link 1 active, the notice goes out on UDP as 0x0B and not to the connected SDK client.
    EXPECT_EQ(small_answers(LINK_HUB_UDP), std::vector<bytes>({{0x0B, 7}}));
    EXPECT_TRUE(camera_answers().empty()) << "not to the camera-SDK client";
    EXPECT_TRUE(board().empty());
    get_gimbal_action_state()->remote_notify = 1;
    cs->notify_pending = 1;
    camera_state_notify_ontick();
    // Discards the UDP copy of the second notice. The check that follows is that remote_notify
    // sends it to the board once and is cleared after.
    small_answers(LINK_HUB_UDP);
    EXPECT_EQ(board(), std::vector<board_frame>({{0x12, 0, {7}}}));
    EXPECT_EQ(get_gimbal_action_state()->remote_notify, 0);

    // A UDP client and the board both ask; one set of three answers serves the first only.
    link_pack_info ask = make_request(LINK_PROT_SMALL, 1, 0x0A, {});
    camera_sdk_get_gimbal_info_action(&ask, 1);
    // The board asks too, through 0x11. The board() call below discards the three queries 0x11
    // sends.
    dispatch(0x11, {}, 0);
    cs->last_prot_type = LINK_PROT_SMALL;
    board();
    gimbal_info_ontick();
    EXPECT_TRUE(small_answers(LINK_HUB_UDP).empty()) << "no block before the answers";
    const bytes answers[] = {{1}, {2}, {1}};
    const uint8_t ids[] = {0x14, 0x15, 0x17};
    // Answers arrive twice, but only the first full set is turned into a block. The block goes
    // once to the UDP asker and once to the board, carrying the record status as its fourth byte.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 3; i++)
            dispatch(ids[i], answers[i], 0, 1);
        gimbal_info_ontick();
    }
    const uint8_t record = record_get_status();
    EXPECT_EQ(small_answers(LINK_HUB_UDP), std::vector<bytes>({{0x0A, 0, 0, 1, record, 2, 1}}));
    EXPECT_EQ(board(), std::vector<board_frame>({{0x11, 0, {0, 0, 1, record, 2, 1}}}));
    gimbal_info_ontick();
    // A tick after the block has been served sends nothing more.
    EXPECT_TRUE(board().empty());
}

// The small-protocol answers waiting on a hub channel, with the peer each goes to: {peer, cmdid} each.
std::vector<std::pair<uint64_t, uint8_t>> answers_to(uint32_t channel)
{
    std::vector<std::pair<uint64_t, uint8_t>> out;
    bytes b(4096);
    uint64_t peer = 0;
    // Reads each waiting chunk with its peer. Within a chunk, the small-protocol frames are 10
    // bytes plus the length held little-endian at bytes 3–4, and the cmdid sits at byte 7.
    while (uint32_t n = link_hub_tx_read_to(channel, b.data(), uint32_t(b.size()), &peer))
        for (uint32_t at = 0; at + 10 <= n; at += uint32_t(b[at + 3] | b[at + 4] << 8) + 10)
            out.push_back({peer, b[at + 7]});
    return out;
}

// An answer that comes later goes to each of its own askers once, whatever link spoke since (a heartbeat, a
// command): the block to two UDP peers, a TCP client and the camera-SDK client who asked, the one that
// asked twice once; the motion mode to the camera-SDK client after a UDP command.
TEST_F(GimbalActions, LaterAnswersGoToEachOfTheirOwnAskersOnce)
{
    stdout_to_null quiet;
    // A peer packs a 1 at bit 48, an address at bit 16 and the port in the low 16 bits. peer_t has
    // port 0.
    const uint64_t peer_a = (uint64_t(1) << 48) | (uint64_t(0x7F000002) << 16) | 4000,
                   peer_b = (uint64_t(1) << 48) | (uint64_t(0x7F000003) << 16) | 4000,
                   peer_t = (uint64_t(1) << 48) | (uint64_t(0x7F000004) << 16);
    const struct {
        uint32_t prot;
        uint8_t link;
        uint64_t peer;
    } askers[] = {{LINK_PROT_SMALL, 1, peer_a},
                  {LINK_PROT_SMALL, 1, peer_b},
                  {LINK_PROT_SMALL, 2, peer_t},
                  {LINK_PROT_LONG, 0, 0},
                  {LINK_PROT_SMALL, 1, peer_a}};
    // peer_a asks twice, first and last. The UDP result puts it after peer_b, in the place of its
    // later request, and answers it once.
    for (const auto &a : askers) {
        link_pack_info p = make_request(a.prot, a.link, a.prot == LINK_PROT_LONG ? 0x9D : 0x0A, {});
        p.peer = a.peer;
        camera_sdk_get_gimbal_info_action(&p, a.link);
    }
    // Another link's traffic meanwhile: a TCP heartbeat, a UART SDK command.
    ASSERT_NE(get_tcp_ex_sdk_cmd_func(0, SDK_CMD_HEARTBEAT), nullptr);
    get_uart_ex_sdk_cmd_func(0, 0x0A);
    board();
    for (uint8_t id : {0x14, 0x15, 0x17})
        dispatch(id, {1}, 0, 1);
    // Two ticks, yet each asker gets one block.
    gimbal_info_ontick();
    gimbal_info_ontick();
    using to = std::vector<std::pair<uint64_t, uint8_t>>;
    EXPECT_EQ(answers_to(LINK_HUB_UDP), to({{peer_b, 0x0A}, {peer_a, 0x0A}})) << "in the order they asked";
    EXPECT_EQ(answers_to(LINK_HUB_TCP), to({{peer_t, 0x0A}}));
    EXPECT_EQ(camera_answers().size(), 1u);
    // No 0x35 frame goes to the board for the UART lookup, because looking up a UART command is
    // not a request for the block.
    for (const board_frame &f : board())
        EXPECT_NE(f.cmdid, 0x35) << "the UART SDK link never asked";
    // A second full set of answers after every asker was served produces nothing.
    for (uint8_t id : {0x14, 0x15, 0x17})
        dispatch(id, {1}, 0, 1);
    gimbal_info_ontick();
    EXPECT_TRUE(answers_to(LINK_HUB_UDP).empty() && answers_to(LINK_HUB_TCP).empty()) << "answered once";
    EXPECT_TRUE(camera_answers().empty());

    link_pack_info mode = make_request(LINK_PROT_LONG, 0, CAMERA_SDK_CMD_GET_GIMBAL_MODE, {});
    camera_sdk_get_gimbal_mode_action(&mode, 0);
    ASSERT_NE(get_udp_ex_sdk_cmd_func(0, SDK_CMD_ZOOM), nullptr) << "a UDP command meanwhile";
    // The motion-mode answer 2 reaches the camera-SDK client that asked for the mode, even though
    // a UDP command came in between.
    dispatch(0x15, {2}, 0, 1);
    gimbal_info_ontick();
    EXPECT_EQ(camera_answers(), std::vector<bytes>({{CAMERA_SDK_CMD_GET_GIMBAL_MODE, 2}}));
    EXPECT_TRUE(answers_to(LINK_HUB_UDP).empty());
}

TEST_F(GimbalActions, QueryAfterConnectionAndOnceASecondRequests)
{
    stdout_to_null quiet;
    // With no client connected the tick sends no query. After the connection, three ticks send
    // one.
    gimbal_query_ontick();
    get_camera_sdk_state()->client_connected = 1;
    gimbal_query_ontick();
    gimbal_query_ontick();
    gimbal_query_ontick();
    EXPECT_EQ(board(), std::vector<board_frame>({{0x2E, 1, {}}})) << "one query per connection";
    // The config request sends the zoom level and the three value queries with need-ack. The
    // client-state notice sends 1 while the client is connected.
    gimbal_config_request();
    gimbal_client_state_notify();
    EXPECT_EQ(board(), std::vector<board_frame>(
                           {{0x0D, 1, {0}}, {0x14, 1, {}}, {0x15, 1, {}}, {0x17, 1, {}}, {0x47, 0, {1}}}));
}

TEST_F(GimbalActions, AbsoluteZoomReachedAnswersOnce)
{
    camera_state_t *cs = get_camera_state();
    stdout_to_null quiet;
    cs->zoom_level = 92;
    cs->abs_zoom_target = 19;
    cs->abs_zoom_answer_link = 2;
    // Arms an absolute-zoom answer for link 2, the TCP channel, at ISP entry 19 with level 92.
    cs->abs_zoom_reached = 0;
    zoom_limit_notify_ontick();
    EXPECT_TRUE(small_answers(LINK_HUB_TCP).empty()) << "not there yet";
    isp_entry(19);
    // Once the ISP zoom is at entry 19, the first tick answers {0x0F, 1} and the second adds
    // nothing.
    zoom_limit_notify_ontick();
    zoom_limit_notify_ontick();
    EXPECT_EQ(small_answers(LINK_HUB_TCP), std::vector<bytes>({{0x0F, 1}}));
}

} // namespace
