// The MAVLink camera endpoint in-process: requests go into link-hub channel 2's receive ring as the 0x3F
// tunnel puts them, the receive pass runs the handlers, the send pass drains the transmit ring onto the
// gimbal line, whose 0x3F frames are unpacked and parsed back. node-mavlink plays the autopilot and the
// ground station in the last test.
#include "../cannot_run.h"
#include "../temp_dir.h"
#include "control/aa_frame.h"
#include "control/aa_protocol.h"
#include "control/camera_state.h"
#include "control/link_hub.h"
#include "control/link_send.h"
#include "control/photo_request.h"
#include "control/small_protocol.h"
#include "mavlink/mavlink_app.h"
#include "mavlink/mavlink_camera.h"
#include "mavlink/mavlink_codec.h"
#include "mavlink/mavlink_msgs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

typedef std::vector<uint8_t> bytes;

namespace
{
// Grows with every write the camera makes and is emptied only by SetUp and by board(), so each
// board() call sees just what was written since the previous one.
bytes g_line; // what the camera wrote on the gimbal line

// Stands in for the gimbal link's writer: it keeps every byte and reports the whole length as
// written, so the sender never sees a short write.
uint32_t line_write(const uint8_t *data, uint32_t length)
{
    g_line.insert(g_line.end(), data, data + length);
    return length;
}

// One frame read off the gimbal line; its payload is copied into data before board() clears
// g_line.
struct board_frame {
    uint8_t cmdid;
    uint8_t need_ack;
    bytes data;
};

// Every test starts from freshly initialised hub and protocol links, with the gimbal link writing
// into g_line and the shared app state set back to system 1 with no capture running.
class MavlinkEndpoint : public ::testing::Test
{
  protected:
    aa_link_entity *gimbal = protocol_get_link(0);
    // Restored in TearDown, so the redirect to g_line never outlives a test.
    link_write_func saved_write = nullptr;
    // The millisecond clock handed to tick(); tests step it forward themselves, mostly in 10 ms
    // steps.
    uint32_t now = 5000;
    // MAVLink sequence number of the frames the test builds; frame() advances it, and as a uint8_t
    // it wraps after 255.
    uint8_t seq = 0;

    void SetUp() override
    {
        // The links are initialised before the writer is saved, so TearDown puts back the writer
        // that this initialisation left in place.
        link_hub_init();
        protocol_init();
        small_protocol_init();
        small_protocol_set_gimbal_ops(&gimbal_link_ops);
        saved_write = gimbal->link.write;
        gimbal->link.write = line_write;
        g_line.clear();
        // The app state is shared across tests and keeps its values from one test to the next, so
        // each field a test relies on is reset here.
        mavlink_app_state_t *s = get_mavlink_app_state();
        s->sysid = 1;
        s->image_index = 0;
        s->image_count = 0;
        s->capture_interval_ms = 0;
        s->capture_running = 0;
        s->video_capture = 0;
        *get_mav_param_sysid() = 1;
        get_camera_state()->zoom_ratio = 0;
        get_photo_request_state()->requested = 0;
        mavlink_app_reset();
        // The photo path reports each photo to mavlink_photo_taken; a test that reports photos
        // itself clears this hook.
        photo_set_taken_hook(mavlink_photo_taken);
        tick(now); // the first heartbeat goes at once: take it out of the way
        // The frames it returns are dropped; the call only empties the line, so a test's first
        // board() or tunnel() sees none of the setup heartbeat.
        board();
    }
    void TearDown() override
    {
        gimbal->link.write = saved_write;
        small_protocol_set_gimbal_ops(nullptr);
        photo_set_taken_hook(nullptr);
    }

    // A send pass and a photo-thread pass (a requested photo is taken on the tenth, without a card here),
    // then the drain of what they put in the ring.
    static void tick(uint32_t t)
    {
        mavlink_app_ontick(t);
        photo_request_ontick();
        // Without this drain the queued messages stay in the hub's transmit ring and never reach
        // g_line.
        mavlink_link_tx_to_gimbal();
    }

    // Every frame on the gimbal line since the last call.
    static std::vector<board_frame> board()
    {
        std::vector<board_frame> out;
        // Five bytes must be present before v2_get_frame_len reads the header.
        for (size_t at = 0; at + 5 <= g_line.size();) {
            uint16_t len = v2_get_frame_len(&g_line[at]);
            // A zero length or a frame that runs past the end stops the walk; the leftover bytes
            // are still cleared below, so they never show up in a later call.
            if (len == 0 || at + len > g_line.size()) break;
            link_pack_info p{};
            v2_unpack(&g_line[at], &p);
            out.push_back({p.cmdid, p.need_ack, bytes(p.data, p.data + p.data_len)});
            at += len;
        }
        g_line.clear();
        return out;
    }

    // The MAVLink bytes the camera tunnelled to the board, with the other board frames left in others.
    static bytes tunnel(std::vector<board_frame> *others = nullptr)
    {
        bytes out;
        for (const board_frame &f : board()) {
            if (f.cmdid == 0x3F) {
                // Each tunnel frame carries at most 255 bytes of MAVLink; the byte stream may
                // split MAVLink frames anywhere.
                EXPECT_LE(f.data.size(), 255u);
                out.insert(out.end(), f.data.begin(), f.data.end());
            } else if (others) {
                others->push_back(f);
            }
        }
        return out;
    }

    static std::vector<mavlink_message_t> parse(const bytes &b)
    {
        std::vector<mavlink_message_t> out;
        // A fresh parser per call: a MAVLink frame split across two calls would be lost, so
        // callers pass whole runs of tunnel bytes.
        mavlink_parser p{};
        mavlink_message_t m{};
        for (uint8_t c : b)
            for (int r = parse_byte(&p, c, &m); r != 0; r = parse_again(&p, &m))
                if (r == 1) out.push_back(m);
        return out;
    }

    // Builds a complete frame for message id from record rec; the default sender 255/190 is what
    // the ack test expects back as the ack's target.
    template <typename T> bytes frame(uint32_t id, const T &rec, uint8_t sys = 255, uint8_t comp = 190)
    {
        uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN] = {};
        const mavlink_msg_desc *d = mavlink_msg_find(id);
        mavlink_pack(d, &rec, payload);
        uint8_t out[MAVLINK_MAX_FRAME_LEN];
        // Uses seq and advances it, so consecutive frames from the test carry consecutive sequence
        // numbers.
        int n = finalize(out, id, payload, d->len, sys, comp, seq++);
        return bytes(out, out + n);
    }

    // Builds a COMMAND_LONG to target system ts and component tc.
    bytes command(uint16_t cmd, uint8_t ts, uint8_t tc, std::vector<float> params)
    {
        mavlink_command_long_t c{};
        // Missing parameters become 0: {2, 50} gives param1 2, param2 50 and 0 for param3 to
        // param7.
        params.resize(7);
        c.param1 = params[0], c.param2 = params[1], c.param3 = params[2], c.param4 = params[3];
        c.param5 = params[4], c.param6 = params[5], c.param7 = params[6];
        c.command = cmd;
        c.target_system = ts;
        c.target_component = tc;
        return frame(MAVLINK_MSG_ID_COMMAND_LONG, c);
    }

    // Feeds bytes as the tunnel does, runs a receive pass and a send pass; what the camera sent back.
    std::vector<mavlink_message_t> exchange(const bytes &in, std::vector<board_frame> *others = nullptr)
    {
        // The receive ring must take every byte; a short count means the ring had no room.
        EXPECT_EQ(link_hub_rx_write(LINK_HUB_MAVLINK, in.data(), uint32_t(in.size())), in.size());
        // The receive pass runs the handlers, which queue their answers in the transmit ring; the
        // drain after it puts them on the line.
        mavlink_app_recv_pass();
        mavlink_link_tx_to_gimbal();
        return parse(tunnel(others));
    }

    static std::vector<uint32_t> ids(const std::vector<mavlink_message_t> &msgs)
    {
        std::vector<uint32_t> out;
        for (const mavlink_message_t &m : msgs)
            out.push_back(m.msgid);
        return out;
    }

    // T must be the record type of m.msgid, since the message's own descriptor decodes the
    // payload.
    template <typename T> static T unpack(const mavlink_message_t &m)
    {
        T rec{};
        mavlink_unpack(mavlink_msg_find(m.msgid), m.payload, &rec);
        return rec;
    }
};

TEST_F(MavlinkEndpoint, FollowsThePx4SystemIdAndAddressesByIt)
{
    // A heartbeat from system 9 with an invalid autopilot leaves the camera at system id 1.
    mavlink_heartbeat_t gcs{0, 6, MAV_AUTOPILOT_INVALID, 0x81, 4, 3};
    EXPECT_TRUE(exchange(frame(MAVLINK_MSG_ID_HEARTBEAT, gcs, 9, 190)).empty());
    EXPECT_EQ(get_mavlink_app_state()->sysid, 1);
    // A stream info request to 7/100 is not for system 1 yet.
    EXPECT_TRUE(exchange(command(2504, 7, 100, {})).empty());

    // Only after this PX4 heartbeat from system 7 does the camera take 7 as its system id.
    mavlink_heartbeat_t px4{0, 2, MAV_AUTOPILOT_PX4, 0x81, 4, 3};
    EXPECT_TRUE(exchange(frame(MAVLINK_MSG_ID_HEARTBEAT, px4, 7, 1)).empty());
    std::vector<mavlink_message_t> out = exchange(command(2504, 7, 100, {}));
    // Message 77 is COMMAND_ACK and message 269 is VIDEO_STREAM_INFORMATION, sent in that order.
    ASSERT_EQ(ids(out), (std::vector<uint32_t>{77, 269}));
    for (const mavlink_message_t &m : out) {
        EXPECT_EQ(m.sysid, 7);
        EXPECT_EQ(m.compid, 100);
    }
    // The two answers carry consecutive sequence numbers.
    EXPECT_EQ(out[1].seq, uint8_t(out[0].seq + 1));
    auto ack = unpack<mavlink_command_ack_t>(out[0]);
    EXPECT_EQ(ack.command, 2504);
    // The ack is addressed to the sender of the command, 255/190 from frame()'s defaults.
    EXPECT_EQ(ack.target_system, 255);
    EXPECT_EQ(ack.target_component, 190);
    auto info = unpack<mavlink_video_stream_information_t>(out[1]);
    EXPECT_STREQ(info.name, "main_stream");
    EXPECT_EQ(std::string(info.uri).rfind("rtsp://", 0), 0u);
    EXPECT_NE(std::string(info.uri).find("/main.264"), std::string::npos);
    // A command to system 0, component 0 is answered too.
    EXPECT_EQ(ids(exchange(command(2504, 0, 0, {}))), (std::vector<uint32_t>{77, 269}));
    EXPECT_TRUE(exchange(command(2504, 1, 100, {})).empty()) << "the old id";

    // One heartbeat interval after setup's tick, the heartbeat comes from system 7.
    tick(now + MAVLINK_HEARTBEAT_MS);
    std::vector<mavlink_message_t> hb = parse(tunnel());
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0].sysid, 7);
    auto h = unpack<mavlink_heartbeat_t>(hb[0]);
    EXPECT_EQ(h.type, MAV_TYPE_CAMERA);
    EXPECT_EQ(h.autopilot, MAV_AUTOPILOT_INVALID);
    EXPECT_EQ(h.custom_mode, 0xFFFFu);
    tick(now + MAVLINK_HEARTBEAT_MS + 990);
    EXPECT_TRUE(parse(tunnel()).empty()) << "one heartbeat a second";
}

TEST_F(MavlinkEndpoint, ParametersAnswerBytewise)
{
    // The target is system 1, component 100, the camera's address in this test.
    mavlink_param_request_list_t list{1, 100};
    std::vector<mavlink_message_t> out = exchange(frame(MAVLINK_MSG_ID_PARAM_REQUEST_LIST, list));
    ASSERT_EQ(ids(out), std::vector<uint32_t>{22});
    auto pv = unpack<mavlink_param_value_t>(out[0]);
    // param_id is fixed-width and need not end in a NUL, so only its first five bytes are
    // compared.
    EXPECT_EQ(std::string(pv.param_id, 5), "sysid");
    EXPECT_EQ(pv.param_type, 1);
    EXPECT_EQ(pv.param_count, 1);
    EXPECT_EQ(pv.param_index, 0);
    // The value travels in the bytes of the float field: the bit pattern is the integer 1, not
    // 1.0f.
    uint32_t bits;
    memcpy(&bits, &pv.param_value, 4);
    EXPECT_EQ(bits, 1u);

    mavlink_param_set_t set{};
    bits = 5;
    memcpy(&set.param_value, &bits, 4);
    set.target_system = 1;
    set.target_component = 100;
    strcpy(set.param_id, "sysid");
    set.param_type = 1;
    out = exchange(frame(MAVLINK_MSG_ID_PARAM_SET, set));
    ASSERT_EQ(ids(out), std::vector<uint32_t>{22});
    const float stored = unpack<mavlink_param_value_t>(out[0]).param_value;
    memcpy(&bits, &stored, 4);
    EXPECT_EQ(bits, 5u);
    EXPECT_EQ(*get_mav_param_sysid(), 5);
    // The stored parameter changes, but replies still come from system 1.
    EXPECT_EQ(out[0].sysid, 1) << "the parameter does not change the system id";

    // A read by name of an unknown parameter gets no answer.
    mavlink_param_request_read_t read{-1, 0, 0, "nosuch"};
    EXPECT_TRUE(exchange(frame(MAVLINK_MSG_ID_PARAM_REQUEST_READ, read)).empty());
    read = {-1, 0, 0, "sysid"};
    EXPECT_EQ(ids(exchange(frame(MAVLINK_MSG_ID_PARAM_REQUEST_READ, read))), std::vector<uint32_t>{22});
    // A read of index 0 addressed to system 3 gets no answer.
    read = {0, 3, 100, ""};
    EXPECT_TRUE(exchange(frame(MAVLINK_MSG_ID_PARAM_REQUEST_READ, read)).empty()) << "another system";
}

// Each row pairs a command with the message ids expected back, or none.
TEST_F(MavlinkEndpoint, CommandsAnswerOrStaySilent)
{
    const struct {
        const char *name;
        bytes request;
        std::vector<uint32_t> answer;
    } cases[] = {
        {"REQUEST_MESSAGE 259 to another system", command(512, 9, 1, {259}), {77, 259}},
        {"REQUEST_MESSAGE 260 to another system", command(512, 9, 1, {260}), {}},
        {"REQUEST_MESSAGE 261", command(512, 0, 0, {261}), {77, 261}},
        {"REQUEST_MESSAGE 262", command(512, 1, 100, {262}), {77, 262}},
        {"REQUEST_MESSAGE 270", command(512, 1, 100, {270}), {77, 270}},
        {"REQUEST_MESSAGE 33", command(512, 1, 100, {33}), {}},
        {"REQUEST_CAMERA_INFORMATION 1", command(521, 0, 0, {1}), {77, 259}},
        {"REQUEST_CAMERA_INFORMATION 0", command(521, 0, 0, {0}), {}},
        {"REQUEST_CAMERA_SETTINGS", command(522, 0, 0, {1}), {77, 260}},
        {"REQUEST_STORAGE_INFORMATION", command(525, 0, 0, {1, 1}), {77, 261}},
        {"REQUEST_STORAGE_INFORMATION id 2", command(525, 0, 0, {2, 1}), {}},
        {"REQUEST_CAMERA_CAPTURE_STATUS", command(527, 0, 0, {1}), {77, 262}},
        {"SET_CAMERA_MODE", command(530, 0, 0, {1}), {77}},
        {"VIDEO_START_STREAMING", command(2502, 0, 0, {}), {77}},
        {"VIDEO_STOP_STREAMING", command(2503, 0, 0, {}), {77}},
        {"REQUEST_VIDEO_STREAM_STATUS", command(2505, 0, 0, {}), {77, 270}},
        {"SET_MESSAGE_INTERVAL", command(511, 0, 0, {33, 1000}), {}},
        {"unknown command", command(400, 0, 0, {}), {}},
        {"not for the camera", command(530, 1, 1, {}), {}},
        {"DO_DIGICAM_CONTROL to anyone", command(203, 9, 9, {}), {77}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ids(exchange(c.request)), c.answer) << c.name;

    // Message 332 has the low byte of COMMAND_LONG: its frame is no command.
    mavlink_command_long_t cl{};
    cl.command = 530;
    // In a MAVLink 2 frame, bytes 7 to 9 hold the message id low byte first, so byte 8 is its
    // middle byte.
    bytes f = frame(MAVLINK_MSG_ID_COMMAND_LONG, cl);
    f[8] = 1; // id 76 + 256
    EXPECT_TRUE(exchange(f).empty());
}

TEST_F(MavlinkEndpoint, MessagesCarryTheCameraFigures)
{
    // With zoom_ratio 300 the settings report a zoom level of 100.
    get_camera_state()->zoom_ratio = 300;
    get_camera_state()->mounting_dir = 1;
    std::vector<mavlink_message_t> out = exchange(command(522, 0, 0, {1}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(unpack<mavlink_camera_settings_t>(out[1]).zoomLevel, 100.0f) << "30x is 100 %";
    EXPECT_EQ(unpack<mavlink_video_stream_status_t>(exchange(command(2505, 0, 0, {}))[1]).rotation, 0);
    // Mounting direction 1 reports rotation 0 and direction 2 reports 180; 0xFF is set before the
    // remaining requests.
    get_camera_state()->mounting_dir = 2;
    EXPECT_EQ(unpack<mavlink_video_stream_status_t>(exchange(command(2505, 0, 0, {}))[1]).rotation, 180);
    get_camera_state()->mounting_dir = 0xFF;

    out = exchange(command(521, 0, 0, {1}));
    ASSERT_EQ(out.size(), 2u);
    auto ci = unpack<mavlink_camera_information_t>(out[1]);
    EXPECT_EQ(ci.flags, 463u);
    EXPECT_EQ(ci.firmware_version, 0x6E000309u);
    EXPECT_EQ(ci.cam_definition_version, 177);
    EXPECT_STREQ(ci.vendor_name, "TAVO_MERO");
    EXPECT_STREQ(ci.model_name, "TAVO_MERO");
    EXPECT_FLOAT_EQ(ci.focal_length, 5.2f);

    // No card here: empty storage with zero capacities.
    auto si = unpack<mavlink_storage_information_t>(exchange(command(525, 0, 0, {0, 1}))[1]);
    EXPECT_EQ(si.status, 0);
    EXPECT_EQ(si.total_capacity, 0.0f);
    EXPECT_EQ(si.type, 3);
    EXPECT_STREQ(si.name, "PK47");
}

TEST_F(MavlinkEndpoint, ZoomStep)
{
    const struct {
        float value;
        std::vector<bytes> board;
    } ranges[] = {{50, {{15, 0}}}, {33, {{9, 8}}}, {100, {{30, 0}}}, {101, {}}, {-1, {}}, {NAN, {}}};
    for (const auto &r : ranges) {
        std::vector<board_frame> others;
        std::vector<mavlink_message_t> out = exchange(command(531, 0, 0, {2, r.value}), &others);
        // Out-of-range values still get an ack and a settings message.
        EXPECT_EQ(ids(out), (std::vector<uint32_t>{77, 260})) << r.value;
        std::vector<bytes> sent;
        for (const board_frame &f : others) {
            // Each zoom reaches the board as command 0x37 and asks for an ack.
            EXPECT_EQ(f.cmdid, 0x37);
            EXPECT_EQ(f.need_ack, 1);
            sent.push_back(f.data);
        }
        EXPECT_EQ(sent, r.board) << r.value;
    }
}

TEST_F(MavlinkEndpoint, ImageCaptureRefusesBadParametersAndCountsPast255)
{
    mavlink_app_state_t *s = get_mavlink_app_state();
    const struct {
        float interval, count;
    } refused[] = {{NAN, 1}, {1, NAN}, {-1, 1}, {1, -3}, {INFINITY, 1}, {1, 1e12f}};
    for (const auto &r : refused) {
        std::vector<mavlink_message_t> out = exchange(command(2000, 0, 0, {0, r.interval, r.count}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(unpack<mavlink_command_ack_t>(out[0]).result, MAV_RESULT_DENIED)
            << r.interval << " " << r.count;
        // A refused command leaves capture stopped.
        EXPECT_EQ(s->capture_running, 0);
    }
    exchange(command(2000, 0, 0, {5, 1, 3}));
    EXPECT_EQ(s->capture_running, 0) << "param1 5 starts nothing";

    exchange(command(2000, 0, 0, {0, 0, 300}));
    // A count above 255 is kept whole, here 300.
    EXPECT_EQ(s->image_count, 300u) << "the whole count";
    // An interval of 0 for several photos is raised to the minimum.
    EXPECT_EQ(s->capture_interval_ms, float(MAVLINK_CAPTURE_MIN_INTERVAL_MS)) << "interval 0 is clamped";
    exchange(command(2000, 0, 0, {0, 0, 1}));
    EXPECT_EQ(s->capture_interval_ms, 0.0f) << "a single photo may go at once";

    // Until stopped: the index goes on past 255.
    exchange(command(2000, 0, 0, {100, 1, 0}));
    // The next photo is reported with index 256.
    s->image_index = 255;
    std::vector<mavlink_message_t> out;
    // Ticks until the first image-captured message shows up, giving up after 500 ms.
    for (uint32_t t = now + 10; out.empty() && t < now + 500; t += 10) { // before the next heartbeat
        tick(t);
        out = parse(tunnel());
    }
    ASSERT_EQ(ids(out), std::vector<uint32_t>{263});
    EXPECT_EQ(unpack<mavlink_camera_image_captured_t>(out[0]).image_index, 256);
    EXPECT_EQ(s->capture_running, 1);
    // Command 2001 ends a capture that would otherwise run without end.
    exchange(command(2001, 0, 0, {}));
    EXPECT_EQ(s->capture_running, 0);
}

// CAMERA_IMAGE_CAPTURED follows the photo path's report of the photo that answers the timed capture's
// request, with its outcome; the next photo waits for that report.
TEST_F(MavlinkEndpoint, ImageCapturedWhenThePhotoIsDone)
{
    photo_set_taken_hook(nullptr); // the test reports the photos itself
    // Per the checks below, the capture's photos answer the two requests that follow this one,
    // earlier + 1 and earlier + 2.
    const uint32_t earlier = photo_request();
    exchange(command(2000, 0, 0, {0, 1, 2}));
    // Reports a photo as the photo path would, with the request it served and whether it was
    // stored, then drains and parses what followed.
    auto captured = [&](uint32_t served, int stored) {
        mavlink_photo_taken(served, stored);
        mavlink_link_tx_to_gimbal();
        return parse(tunnel());
    };
    std::vector<board_frame> others;
    tick(now + 10);
    EXPECT_TRUE(parse(tunnel(&others)).empty()) << "nothing before the photo is done";
    // The only board frame at this point is the first photo's request.
    ASSERT_EQ(others.size(), 1u) << "the first photo is requested";
    EXPECT_TRUE(captured(earlier, 1).empty()) << "a photo for an earlier request does not answer it";

    others.clear();
    tick(now + 900); // past the interval, before the next heartbeat
    EXPECT_TRUE(tunnel(&others).empty());
    EXPECT_TRUE(others.empty()) << "the second photo waits for the first one's report";

    auto expect_captured = [&](const std::vector<mavlink_message_t> &out, int32_t index, int result) {
        ASSERT_EQ(ids(out), std::vector<uint32_t>{263}) << index;
        auto ic = unpack<mavlink_camera_image_captured_t>(out[0]);
        EXPECT_EQ(ic.image_index, index);
        EXPECT_EQ(ic.capture_result, result);
    };
    // The first photo, stored, yields image index 1 with result 1.
    expect_captured(captured(earlier + 1, 1), 1, 1);
    // A second report of the same request sends nothing.
    EXPECT_TRUE(captured(earlier + 1, 1).empty()) << "reported once";
    tick(now + 1010);
    tunnel(&others);
    ASSERT_EQ(others.size(), 1u) << "then the second photo is requested";
    // An unstored photo gives result 0; after the second of two photos the capture stops on its
    // own.
    expect_captured(captured(earlier + 2, 0), 2, 0);
    EXPECT_EQ(get_mavlink_app_state()->capture_running, 0);
}

TEST_F(MavlinkEndpoint, TimedCaptureTakesItsPhotosThenStops)
{
    // Three photos, 2 s apart, with the first taken at once.
    exchange(command(2000, 0, 0, {0, 2, 3}));
    std::vector<int32_t> indexes;
    std::vector<uint32_t> times; // of the photo requests
    // 9 s of 10 ms ticks cover all three photos and leave time for a fourth, had one been taken.
    for (uint32_t t = now; t <= now + 9000; t += 10) {
        tick(t);
        std::vector<board_frame> others;
        for (const mavlink_message_t &m : parse(tunnel(&others))) {
            if (m.msgid != 263) continue;
            auto ic = unpack<mavlink_camera_image_captured_t>(m);
            indexes.push_back(ic.image_index);
            EXPECT_EQ(ic.capture_result, 0) << "no card: nothing stored";
            // The file URL is compared as it stands.
            EXPECT_STREQ(ic.file_url, "sd://captrue/A/");
        }
        for (const board_frame &f : others) {
            // Each photo sends one GPS info request to the board, so the times of these frames are
            // the photo times.
            EXPECT_EQ(f.cmdid, GIMBAL_CMD_GPS_INFO) << "each photo asks for GPS";
            times.push_back(t);
        }
    }
    EXPECT_EQ(indexes, (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[1] - times[0], 2000u);
    EXPECT_EQ(times[2] - times[1], 2000u);
    EXPECT_EQ(get_mavlink_app_state()->capture_running, 0);
}

TEST_F(MavlinkEndpoint, VideoStartWithoutCardFails)
{
    // cur_sd_insert_status 0 means no card for this test.
    get_camera_sdk_state()->cur_sd_insert_status = 0;
    std::vector<mavlink_message_t> out = exchange(command(2500, 0, 0, {}));
    ASSERT_EQ(out.size(), 1u);
    // VIDEO_START_CAPTURE fails without a card and recording stays off, while the matching stop is
    // still accepted.
    EXPECT_EQ(unpack<mavlink_command_ack_t>(out[0]).result, MAV_RESULT_FAILED);
    EXPECT_EQ(get_mavlink_app_state()->video_capture, 0);
    out = exchange(command(2501, 0, 0, {}));
    EXPECT_EQ(unpack<mavlink_command_ack_t>(out[0]).result, MAV_RESULT_ACCEPTED);
}

TEST_F(MavlinkEndpoint, TunnelCutsAt255BytesInOrderAndWholeFramesOnly)
{
    // CAMERA_INFORMATION frames until the ring (1023 bytes) is full: over 900 bytes wait at once.
    int n, frames_in = 0, bytes_in = 0;
    // Each call queues one CAMERA_INFORMATION frame and returns its size; 0 means the frame did
    // not fit in the ring.
    while ((n = mavlink_camera_information_ack()) > 0) {
        frames_in++;
        bytes_in += n;
    }
    EXPECT_EQ(n, 0) << "the frame that does not fit is not cut";
    EXPECT_GT(bytes_in, 900);
    // Every queued byte is still waiting in the transmit ring.
    EXPECT_EQ(uint32_t(bytes_in), link_hub_tx_used(LINK_HUB_MAVLINK));
    // Nothing reaches the line before the drain.
    EXPECT_TRUE(board().empty());
    mavlink_link_tx_to_gimbal();
    std::vector<board_frame> frames = board();
    // Over 900 bytes in pieces of at most 255 take at least four tunnel frames.
    ASSERT_GE(frames.size(), 4u);
    bytes all;
    for (const board_frame &f : frames) {
        EXPECT_EQ(f.cmdid, 0x3F);
        EXPECT_LE(f.data.size(), 255u);
        all.insert(all.end(), f.data.begin(), f.data.end());
    }
    std::vector<mavlink_message_t> msgs = parse(all);
    ASSERT_EQ(msgs.size(), size_t(frames_in));
    // Consecutive sequence numbers show the frames came out whole and in the order they were
    // queued.
    for (size_t i = 1; i < msgs.size(); i++)
        EXPECT_EQ(msgs[i].seq, uint8_t(msgs[0].seq + i));
}

// Runs a shell command and returns all it printed on stdout; an empty string when the pipe cannot
// be opened.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Two lowercase hex digits per byte, the form the peer script's decode step reads.
std::string to_hex(const bytes &b)
{
    std::string s;
    char two[3];
    for (uint8_t c : b) {
        snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

// True when some line holds both a and b; b defaults to empty, which every line holds.
bool has(const std::vector<std::string> &lines, const std::string &a, const std::string &b = "")
{
    for (const std::string &l : lines)
        if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
}

TEST_F(MavlinkEndpoint, NodeMavlinkPeerTalksToTheCamera)
{
    const std::string modules = std::string(CAMERA_SOURCE_DIR) + "/.cache/npm/node_modules";
    const std::string script = std::string(CAMERA_SOURCE_DIR) + "/tests/mavlink/mavlink_peer.js";
    // The test is skipped when node-mavlink is not installed in the source tree's cache.
    if (!std::ifstream(modules + "/node-mavlink/package.json"))
        CANNOT_RUN_HERE() << "node-mavlink not installed";
    const std::string env = "NODE_PATH=" + modules + " node " + script;
    const std::string enc = run(env + " encode");
    ASSERT_GT(enc.size(), 40u);
    bytes in;
    // The encode output is hex, two digits per byte, up to the first newline.
    for (size_t i = 0; i + 1 < enc.size() && enc[i] != '\n'; i += 2)
        in.push_back(uint8_t(std::stoul(enc.substr(i, 2), nullptr, 16)));

    // Split in pieces of 7 bytes, as tunnel frames may split MAVLink frames.
    bytes out;
    std::vector<board_frame> others;
    // Every piece gets its own receive and send pass, so the camera must join MAVLink frames
    // across passes.
    for (size_t at = 0; at < in.size(); at += 7) {
        size_t n = std::min<size_t>(7, in.size() - at);
        link_hub_rx_write(LINK_HUB_MAVLINK, &in[at], uint32_t(n));
        mavlink_app_recv_pass();
        mavlink_link_tx_to_gimbal();
        bytes t = tunnel(&others);
        out.insert(out.end(), t.begin(), t.end());
    }
    // Ticks go on for 4 s after the exchange, long enough for heartbeats and the timed photos.
    for (uint32_t t = now + 1000; t <= now + 5000; t += 10) {
        tick(t);
        bytes b = tunnel(&others);
        out.insert(out.end(), b.begin(), b.end());
    }
    bool zoom = false;
    for (const board_frame &f : others)
        zoom |= f.cmdid == 0x37 && f.data == bytes{15, 0};
    EXPECT_TRUE(zoom) << "SET_CAMERA_ZOOM range 50 reaches the board as 0x37 {15, 0}";

    temp_dir dir("mavlink_app_test");
    ASSERT_NE(dir.path(), "");
    const std::string path = dir.file("mavlink_camera_out.hex");
    // The camera's output goes to the peer script as one line of hex.
    std::ofstream(path) << to_hex(out) << "\n";
    std::istringstream decoded(run(env + " decode < " + path));
    std::vector<std::string> lines;
    for (std::string l; std::getline(decoded, l);)
        lines.push_back(l);
    // The heartbeat must come from system 7 and compid 100.
    EXPECT_TRUE(has(lines, "\"msgid\":0,\"sysid\":7,\"compid\":100", "\"type\":30"))
        << "heartbeat as system 7";
    EXPECT_TRUE(has(lines, "\"msgid\":77,", "\"command\":512,\"result\":0"));
    EXPECT_TRUE(has(lines, "\"msgid\":259,", "\"flags\":463"));
    EXPECT_TRUE(has(lines, "\"msgid\":22,", "\"paramId\":\"sysid\""));
    EXPECT_TRUE(has(lines, "\"msgid\":77,", "\"command\":531"));
    EXPECT_TRUE(has(lines, "\"msgid\":77,", "\"command\":2000,\"result\":0"));
    for (int i = 1; i <= 3; i++)
        EXPECT_TRUE(has(lines, "\"msgid\":263,", "\"imageIndex\":" + std::to_string(i) + ",")) << i;
    // Only three images are reported, none with index 4.
    EXPECT_FALSE(has(lines, "\"msgid\":263,", "\"imageIndex\":4,"));
    // Every message the camera sends comes from compid 100, so node-mavlink must decode exactly as
    // many frames as the parser here finds.
    size_t frames = 0;
    for (const std::string &l : lines)
        frames += l.find("\"compid\":100") != std::string::npos;
    EXPECT_EQ(frames, parse(out).size()) << "node-mavlink decodes every frame the camera sent";
}
} // namespace
