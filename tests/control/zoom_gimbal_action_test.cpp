// The zoom, focus and gimbal actions on the host emulation: the hybrid zoom's ISP walks, counters and
// queued board command over sequences of optical levels and commands, the absolute zoom's table entries
// and refusals, the queued commands with their answers, the commands that go straight to the board (read
// back from the gimbal link's line) and the autofocus statistics bytes.
#include "gimbal_fixture.h"

namespace
{
// Builds the journal line the emulated MI_VPE_StartPortZoom records, so expected walks compare as
// strings with walks(). For example, walk(1, 0, 38) gives "MI_VPE_StartPortZoom(0, 1, 0 -> 38)".
std::string walk(int port, int from, int to)
{
    return "MI_VPE_StartPortZoom(0, " + std::to_string(port) + ", " + std::to_string(from) + " -> " +
           std::to_string(to) + ")";
}

// One step of a hybrid zoom scenario: the board's optical level, the command, then what it did.
struct zoom_step {
    // Names the step in the SCOPED_TRACE output, so a failing check points at its row.
    const char *name;
    // Written to zoom_level before the command. The rows at 92 show the ISP taking part, while 50
    // and 80 leave the command to the board alone.
    uint8_t level;
    // The command byte: 1 zooms in, 0 stops and -1 zooms out. It is sent as one unsigned byte, so
    // -1 travels as 0xFF.
    int8_t zoom;
    unsigned step_walks; // emulated walk steps on both ports after the command
    // The walks the action itself journals, checked before any emulated step runs.
    std::vector<std::string> walks;
    uint8_t pending; // zoom_pending afterwards (the command goes to the board)
    // Expected zoom_in_count. It climbs on zoom-ins at the optical end, stops at 2 once the ISP
    // starts, and falls back to 0 when the optical level drops.
    uint8_t in_count;
    // Expected isp_zoom_dir: 1 while port walks run inward, -1 outward, 0 when paused or idle.
    int8_t dir;
    // Expected zoom_out_swallow: how many zoom-outs at entry 0 were kept from the board.
    uint8_t swallow;
    // Expected zoom_in_use of the state CarDV_IspZoomGetState returns at index 1.
    uint8_t used;
};

// Rows run in order and share state: each row's emulated steps set the port position the next
// row's walk starts from.
TEST_F(ZoomGimbalActions, HybridZoomScenarios)
{
    // Trace at level 92: the first two zoom-ins only count (1, 2), and the third starts 0 -> 38 on
    // both ports. Ten steps reach entry 10, and the stop walks 10 -> 11 to pause there. The next
    // five steps leave it at 11, where the next zoom-in starts. The zoom-out's 40 steps reach 0.
    // Then two zoom-outs are swallowed (pending 0, swallow 1 then 2), and the third reaches the
    // board.
    const zoom_step steps[] = {
        {"below the optical end: the board only", 50, 1, 0, {}, 1, 0, 0, 0, 0},
        {"first zoom-in at 92: the board only", 92, 1, 0, {}, 1, 1, 0, 0, 0},
        {"second zoom-in at 92: the board only", 92, 1, 0, {}, 1, 2, 0, 0, 0},
        {"third zoom-in starts both ISPs", 92, 1, 10, {walk(0, 0, 38), walk(1, 0, 38)}, 1, 2, 1, 0, 0},
        {"stop pauses both ports", 92, 0, 5, {walk(0, 10, 11), walk(1, 10, 11)}, 1, 2, 0, 0, 1},
        {"fourth zoom-in goes on zooming", 92, 1, 0, {walk(0, 11, 38), walk(1, 11, 38)}, 1, 2, 1, 0, 1},
        {"stop again", 92, 0, 5, {walk(0, 11, 12), walk(1, 11, 12)}, 1, 2, 0, 0, 1},
        {"zoom-out with the ISP in use goes to the ISP",
         92,
         -1,
         40,
         {walk(0, 12, 0), walk(1, 12, 0)},
         0,
         2,
         -1,
         0,
         1},
        {"stop at entry 0", 92, 0, 0, {walk(0, 0, 0), walk(1, 0, 0)}, 1, 2, 0, 0, 1},
        {"first zoom-out back at entry 0 is swallowed", 92, -1, 0, {}, 0, 2, 0, 1, 1},
        {"second zoom-out is swallowed", 92, -1, 0, {}, 0, 2, 0, 2, 0},
        {"third zoom-out reaches the board", 92, -1, 0, {}, 1, 2, 0, 2, 0},
        {"the optical level drops: the count restarts", 80, -1, 0, {}, 1, 0, 0, 2, 0},
    };
    // The camera state outlives each row, which is why the counters carry from one step to the
    // next.
    camera_state_t *cs = get_camera_state();
    // The actions print as they go, and this test checks none of that output.
    stdout_to_null quiet;
    for (const zoom_step &s : steps) {
        SCOPED_TRACE(s.name);
        cs->zoom_level = s.level;
        // Cleared so the pending checked below comes from this row's command alone. A swallowed or
        // ISP-handled command leaves it 0.
        cs->zoom_pending = 0;
        const bytes data = {uint8_t(s.zoom)};
        link_pack_info p = make_request(LINK_PROT_SMALL, 1, SDK_CMD_ZOOM, data, 0);
        camera_sdk_zoom_action(&p, 1);
        EXPECT_EQ(walks(), s.walks);
        // Advances each port's walk by step_walks emulated steps, so the next row starts from
        // where it stops.
        emu_step_zoom(0, s.step_walks);
        emu_step_zoom(1, s.step_walks);
        EXPECT_EQ(cs->zoom_pending.load(), s.pending);
        // zoom_data holds the command byte even when the command is swallowed or kept for the ISP.
        EXPECT_EQ(cs->zoom_data.load(), s.zoom);
        EXPECT_EQ(cs->zoom_cmd_seen.load(), 1);
        const zoom_action_state *z = get_zoom_action_state();
        EXPECT_EQ(z->zoom_in_count, s.in_count);
        EXPECT_EQ(z->isp_zoom_dir, s.dir);
        EXPECT_EQ(z->zoom_out_swallow, s.swallow);
        EXPECT_EQ(CarDV_IspZoomGetState()[1].zoom_in_use, s.used);
        // Every path of the zoom action leaves the UDP hub with no small answer.
        EXPECT_TRUE(small_answers(LINK_HUB_UDP).empty()) << "the zoom action answers nothing";
    }
    // A zoom request without its byte changes nothing.
    cs->zoom_pending = 0;
    // With no command byte the action must queue nothing, so zoom_pending stays at the 0 set just
    // above.
    link_pack_info empty = make_request(LINK_PROT_SMALL, 1, SDK_CMD_ZOOM, {}, 0);
    camera_sdk_zoom_action(&empty, 1);
    EXPECT_EQ(cs->zoom_pending.load(), 0);
}

TEST_F(ZoomGimbalActions, AbsoluteZoomEntriesAnswersAndRefusals)
{
    // Marks a row with no answer on that hub. It is compared against whole and never sent.
    const bytes none = {0xEE};
    const struct {
        const char *name;
        uint32_t prot;
        uint8_t link;
        bytes data;
        // The data of the 0x0F answer the row expects on that hub, with the 0x0F command prepended
        // at the check.
        bytes udp, tcp; // the 0x0F answer's data, or none
        // Whether the request's own data goes to the board unchanged as command 0x37.
        bool to_board;  // 0x37 with the request's data
        // The entry port 1 walks to from 0. Below 10.0x no walk runs and the answer is immediate.
        // From 10.0x the entries run 0, 9, 19 at 10.0x, 15.0x and 20.0x, and stop at 38 from 30.0x
        // up.
        int entry;      // the ISP target, or -1 for none
    } rows[] = {
        {"5.3x answered at once on UDP", LINK_PROT_SMALL, 1, {5, 3}, {1}, none, true, -1},
        {"9.9x answered at once on TCP", LINK_PROT_SMALL, 2, {9, 9}, none, {1}, true, -1},
        {"10.0x: entry 0", LINK_PROT_SMALL, 1, {10, 0}, none, none, true, 0},
        {"15.0x: entry 9", LINK_PROT_SMALL, 1, {15, 0}, none, none, true, 9},
        {"20.0x: entry 19", LINK_PROT_SMALL, 2, {20, 0}, none, none, true, 19},
        {"25.5x: entry 28", LINK_PROT_SMALL, 1, {25, 5}, none, none, true, 28},
        {"30.0x: entry 38", LINK_PROT_SMALL, 1, {30, 0}, none, none, true, 38},
        {"31.0x: clamped to entry 38", LINK_PROT_SMALL, 1, {31, 0}, none, none, true, 38},
        {"127.9x: clamped to entry 38", LINK_PROT_SMALL, 2, {127, 9}, none, none, true, 38},
        {"from the gimbal link: no answer", LINK_PROT_AA_V2, 0, {5, 3}, none, none, true, -1},
        {"negative whole part refused", LINK_PROT_SMALL, 1, {0xFF, 5}, {0}, none, false, -1},
        {"negative tenths refused", LINK_PROT_SMALL, 2, {3, 0xFF}, none, {0}, false, -1},
        {"tenths 13 count as 3: 5.3x", LINK_PROT_SMALL, 1, {5, 13}, {1}, none, true, -1},
        {"tenths 127 count as 7: 25.7x", LINK_PROT_SMALL, 2, {25, 127}, none, none, true, 28},
        {"one byte refused", LINK_PROT_SMALL, 1, {20}, {0}, none, false, -1},
    };
    camera_state_t *cs = get_camera_state();
    stdout_to_null quiet;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The sentinels 0xAA and 1 show whether the row touched the target and the reached flag.
        cs->abs_zoom_target = 0xAA;
        cs->abs_zoom_reached = 1;
        // Stops port 1 and empties the journal, so walks() shows only this row's walk.
        CarDV_IspZoomStop(1);
        emu_journal_take();
        link_pack_info p = make_request(r.prot, r.link, SDK_CMD_ABSOLUTE_ZOOM, r.data);
        camera_sdk_absolute_zoom_action(&p, r.link);
        // Link 1 answers on UDP and link 2 on TCP. A refusal answers 0, and a zoom below 10.0x
        // answers 1 at once.
        std::vector<bytes> udp = small_answers(LINK_HUB_UDP), tcp = small_answers(LINK_HUB_TCP);
        EXPECT_EQ(udp, r.udp == none ? std::vector<bytes>{} : std::vector<bytes>{cat({0x0F}, r.udp)});
        EXPECT_EQ(tcp, r.tcp == none ? std::vector<bytes>{} : std::vector<bytes>{cat({0x0F}, r.tcp)});
        std::vector<board_frame> expect_board;
        if (r.to_board) expect_board.push_back({0x37, 0, r.data});
        EXPECT_EQ(board(), expect_board);
        if (r.entry < 0) {
            EXPECT_TRUE(walks().empty());
            EXPECT_EQ(cs->abs_zoom_target.load(), 0xAA);
            EXPECT_EQ(cs->abs_zoom_reached.load(), 1);
        } else {
            EXPECT_EQ(walks(), std::vector<std::string>{walk(1, 0, r.entry)});
            EXPECT_EQ(cs->abs_zoom_target.load(), r.entry);
            EXPECT_EQ(cs->abs_zoom_reached.load(), 0);
            // No answer goes out while the walk runs, but the link to answer on is stored: 2 for
            // TCP, else 1.
            EXPECT_EQ(cs->abs_zoom_answer_link.load(), r.link == 2 ? 2 : 1);
        }
    }
}

TEST_F(ZoomGimbalActions, TurnLimitsAndTheCameraSdkClientsHold)
{
    const struct {
        const char *name;
        // The small UDP request answers with 0x07, and the camera-SDK request on link 0 answers
        // with 0x9A.
        uint32_t prot; // LINK_PROT_SMALL: UDP 0x07; LINK_PROT_LONG: camera-SDK 0x9A
        // Two signed bytes, yaw then pitch, accepted from -100 to 100. 0x9C is -100 and 0x9B is
        // -101.
        bytes data;
        uint8_t answer, pending;
        int8_t yaw, pitch; // stored afterwards
        // Expected sdk_turn_active. A nonzero camera-SDK turn sets it, its 0,0 stop clears it, and
        // while it is set small turns store the client's 20,30 instead of their own.
        uint8_t sdk_active;
    } rows[] = {
        {"yaw 101 refused", LINK_PROT_SMALL, {101, 0}, 0, 0, 0, 0, 0},
        {"-100 and 100 accepted", LINK_PROT_SMALL, {0x9C, 100}, 1, 1, -100, 100, 0},
        {"pitch -101 refused, the queued turn dropped", LINK_PROT_SMALL, {0, 0x9B}, 0, 0, -100, 100, 0},
        {"one byte refused", LINK_PROT_SMALL, {5}, 0, 0, -100, 100, 0},
        {"the client turns", LINK_PROT_LONG, {20, 30}, 1, 1, 20, 30, 1},
        {"small turns re-send the client's speeds", LINK_PROT_SMALL, {5, 5}, 1, 1, 20, 30, 1},
        {"the client stops", LINK_PROT_LONG, {0, 0}, 1, 1, 0, 0, 0},
        {"small turns take their own speeds again", LINK_PROT_SMALL, {5, 6}, 1, 1, 5, 6, 0},
    };
    camera_state_t *cs = get_camera_state();
    stdout_capture out;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const bool camera = r.prot == LINK_PROT_LONG;
        link_pack_info p = make_request(r.prot, camera ? 0 : 1,
                                        camera ? CAMERA_SDK_CMD_GIMBAL_TURN : SDK_CMD_GIMBAL_TURN, r.data);
        camera_sdk_gimbal_turn_action(&p, camera ? 0 : 1);
        const uint8_t cmd = camera ? 0x9A : 0x07;
        EXPECT_EQ(camera ? camera_answers() : small_answers(LINK_HUB_UDP),
                  (std::vector<bytes>{{cmd, r.answer}}));
        EXPECT_EQ(cs->turn_pending.load(), r.pending);
        EXPECT_EQ(cs->turn_yaw.load(), r.yaw);
        EXPECT_EQ(cs->turn_pitch.load(), r.pitch);
        EXPECT_EQ(get_zoom_action_state()->sdk_turn_active, r.sdk_active);
        // Carries this row's expected pending into the next. Row three shows a refusal dropping
        // the turn queued by row two, while yaw and pitch keep -100 and 100.
        cs->turn_pending = r.pending;
    }
    // The accepted -100/100 turn is logged with both values.
    EXPECT_NE(out.text().find("turn_yaw:-100, turn_pitch:100"), std::string::npos) << out.text();
}

TEST_F(ZoomGimbalActions, FocusPointsInsideAndOutsideThePicture)
{
    const struct {
        const char *name;
        // The UART path answers in a board frame rather than a small UDP answer.
        bool uart; // through the UART SDK adapter
        // A mode byte, then x and y as little-endian 16-bit values. 0x0500 is 1280 and 0x02D0 is
        // 720, so the far corner is exactly at the picture's size.
        bytes data;
        uint8_t answer;
        // One data byte becomes mode 1 at the centre, 0x0280 = 640 and 0x0168 = 360, whatever that
        // byte holds.
        bytes queued; // af_data when queued, else empty
    } rows[] = {
        {"the far corner is inside", false, {2, 0x00, 0x05, 0xD0, 0x02}, 1, {2, 0x00, 0x05, 0xD0, 0x02}},
        {"x 1281 is outside", false, {2, 0x01, 0x05, 10, 0}, 0, {}},
        {"y 721 is outside", false, {2, 0, 0, 0xD1, 0x02}, 0, {}},
        {"one byte: the centre", false, {7}, 1, {1, 0x80, 0x02, 0x68, 0x01}},
        {"one byte on the UART SDK: the centre", true, {7}, 1, {1, 0x80, 0x02, 0x68, 0x01}},
        {"three bytes refused", false, {2, 1, 1}, 0, {}},
        {"no data refused", true, {}, 0, {}},
    };
    // The main stream's encoder channel at 1280 x 720 (a JPEG channel: nothing is encoded).
    MI_VENC_ChnAttr attr = {};
    attr.stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
    attr.stVeAttr.stAttrJpeg.u32MaxPicWidth = attr.stVeAttr.stAttrJpeg.u32PicWidth = 1280;
    attr.stVeAttr.stAttrJpeg.u32MaxPicHeight = attr.stVeAttr.stAttrJpeg.u32PicHeight = 720;
    // Channel 1 gives the 1280 x 720 size the action measures points against. x 1281 and y 721
    // fall outside it.
    ASSERT_EQ(MI_VENC_CreateChn(1, &attr), 0);
    camera_state_t *cs = get_camera_state();
    stdout_capture out;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        cs->af_pending = 0;
        cs->af_point_pending = 0;
        // Filled with 0xEE so a refused request is seen leaving af_data untouched.
        std::fill_n(cs->af_data, 5, 0xEE);
        link_pack_info p = make_request(LINK_PROT_SMALL, r.uart ? 0 : 1, SDK_CMD_AUTO_FOCUS, r.data);
        if (r.uart)
            gimbal_uart_ex_sdk_auto_focus_action(&p);
        else
            camera_sdk_auto_focus_action(&p, 1);
        if (r.uart) {
            std::vector<board_frame> f = board();
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].cmdid, 0x35) << "the UART SDK answer rides in 0x35";
            // The UART answer's result sits at byte 8 of the 0x35 frame's data.
            EXPECT_EQ(f[0].data[8], r.answer);
        } else {
            EXPECT_EQ(small_answers(LINK_HUB_UDP), (std::vector<bytes>{{0x04, r.answer}}));
        }
        const bool queued = !r.queued.empty();
        EXPECT_EQ(cs->af_pending.load(), queued);
        EXPECT_EQ(cs->af_point_pending.load(), queued);
        EXPECT_EQ(bytes(cs->af_data, cs->af_data + 5), queued ? r.queued : bytes(5, 0xEE));
        if (queued) {
            // touch_x and touch_y are rebuilt from the queued little-endian bytes. For the centre,
            // 0x80 | 0x02 << 8 gives 640.
            EXPECT_EQ(cs->touch_x.load(), r.queued[1] | r.queued[2] << 8);
            EXPECT_EQ(cs->touch_y.load(), r.queued[3] | r.queued[4] << 8);
        }
    }
    // Logged for the x 1281 row, whose y bytes {10, 0} give 10.
    EXPECT_NE(out.text().find("auto focus errortouch_x 1281 touch_y 10\n"), std::string::npos);
    EXPECT_NE(out.text().find("gimbal_uart_sdk_auto_focus_action\n"), std::string::npos);
}

// The one-byte commands that queue a board command, and the camera mode's tuning file.
TEST_F(ZoomGimbalActions, QueuedCommandsAndCameraMode)
{
    camera_state_t *cs = get_camera_state();
    const struct {
        const char *name;
        int (*action)(link_pack_info *, uint8_t);
        uint8_t cmdid;
        bytes data;
        bytes answer; // empty: none
        // value is nullptr where nothing is queued, and the row then expects pending to stay 0.
        std::atomic<uint8_t> *pending, *value;
        // The expected file argument of MI_ISP_API_CmdLoadBinFile. Mode 0 loads the AWB file, and
        // any nonzero mode loads the other; mode 5 is shown.
        const char *tuning; // the file loaded, or nullptr
    } rows[] = {
        {"manual focus",
         camera_sdk_manual_focus_action,
         0x06,
         {7},
         {1},
         &cs->focus_pending,
         &cs->focus_data,
         nullptr},
        {"manual focus without data",
         camera_sdk_manual_focus_action,
         0x06,
         {},
         {0},
         &cs->focus_pending,
         nullptr,
         nullptr},
        {"centre",
         camera_sdk_gimbal_one_key_action,
         0x08,
         {3},
         {1},
         &cs->center_pending,
         &cs->center_data,
         nullptr},
        {"camera mode 1",
         camera_sdk_gimbal_camera_mode_action,
         0x09,
         {1},
         {1},
         &cs->camera_mode_pending,
         &cs->camera_mode_data,
         "/customer/day_gc4663-2-aec.bin"},
        {"camera mode 0",
         camera_sdk_gimbal_camera_mode_action,
         0x09,
         {0},
         {0},
         &cs->camera_mode_pending,
         &cs->camera_mode_data,
         "/customer/day_gc4663-2-aec-AWB.bin"},
        {"camera mode 5 means 1",
         camera_sdk_gimbal_camera_mode_action,
         0x09,
         {5},
         {1},
         &cs->camera_mode_pending,
         &cs->camera_mode_data,
         "/customer/day_gc4663-2-aec.bin"},
    };
    stdout_capture out;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared so pending reflects this row alone.
        r.pending->store(0);
        // Link 2 sends every answer to the TCP hub.
        link_pack_info p = make_request(LINK_PROT_SMALL, 2, r.cmdid, r.data);
        r.action(&p, 2);
        std::vector<bytes> want;
        if (!r.answer.empty()) want.push_back(cat({r.cmdid}, r.answer));
        EXPECT_EQ(small_answers(LINK_HUB_TCP), want);
        EXPECT_EQ(r.pending->load(), r.value ? 1 : 0);
        if (r.value) {
            // The stored byte is the request's own, so camera mode 5 stays 5 in camera_mode_data
            // even though it answers and loads as mode 1.
            EXPECT_EQ(r.value->load(), r.data[0]);
        }
        std::vector<std::string> loads;
        // Keeps only the journal entries that start with the load call, since rfind at position 0
        // matches a prefix.
        for (const std::string &c : emu_journal_take())
            if (c.rfind("MI_ISP_API_CmdLoadBinFile", 0) == 0) loads.push_back(c);
        char key[16];
        // The key is formatted in hex as the journal records it, taken from the tuning arguments
        // so the check follows their value.
        snprintf(key, sizeof(key), "0x%x", CODEC_GetTuningArgs()->isp_user_key);
        if (r.tuning)
            EXPECT_EQ(loads, std::vector<std::string>{"MI_ISP_API_CmdLoadBinFile(0, " +
                                                      std::string(r.tuning) + ", " + key + ")"});
        else
            EXPECT_TRUE(loads.empty());
    }
    // camera_mode ends at 1 because the last row's 5 counts as 1. The log still prints the raw 5.
    EXPECT_EQ(cs->camera_mode.load(), 1);
    EXPECT_NE(out.text().find("gimbal center:3\n"), std::string::npos);
    EXPECT_NE(out.text().find("camera mode:5\n"), std::string::npos);
}

// The commands that go straight to the board, and the camera-SDK-only answers.
TEST_F(ZoomGimbalActions, CommandsToTheBoard)
{
    camera_state_t *cs = get_camera_state();
    // With these values the 0xA0 answer shows each version little-endian: 04 03 02 01 then 0D 0C
    // 0B 0A. The log prints them in hex as 1020304 and a0b0c0d.
    cs->gimbal_fw_version = 0x01020304;
    cs->zoom_fw_version = 0x0A0B0C0D;
    // 300 bytes, above the 255 the 0xC3 relay passes on as 0x44.
    const bytes big(300, 7);
    const struct {
        const char *name;
        int (*action)(link_pack_info *, uint8_t);
        uint8_t cmdid, need_ack;
        bytes data;
        std::vector<board_frame> board;
        // Only app log, set gimbal mode and the versions query answer. App log answers with no
        // data, and only when need-ack is set; without it even its 0x14 board frame is not sent.
        std::vector<bytes> answers; // camera-SDK answers {cmdid, data...}
    } rows[] = {
        {"mix 3: motion mode 0", camera_sdk_mix_func_action, 0x9F, 1, {3}, {{0x15, 0, {0}}}, {}},
        {"mix 5: motion mode 2", camera_sdk_mix_func_action, 0x9F, 1, {5}, {{0x15, 0, {2}}}, {}},
        {"mix 9: turn down", camera_sdk_mix_func_action, 0x9F, 1, {9}, {{0x1F, 0, {9}}}, {}},
        {"mix 0: photo asks for GPS", camera_sdk_mix_func_action, 0x9F, 1, {0}, {{0x22, 1, {0}}}, {}},
        {"mix 1: the HDR switch has no effect", camera_sdk_mix_func_action, 0x9F, 1, {1}, {}, {}},
        {"mix 7: nothing", camera_sdk_mix_func_action, 0x9F, 1, {7}, {}, {}},
        {"mix without data", camera_sdk_mix_func_action, 0x9F, 1, {}, {}, {}},
        {"gimbal info queries",
         camera_sdk_get_gimbal_info_action,
         0x9D,
         1,
         {},
         {{0x14, 1, {}}, {0x15, 1, {}}, {0x17, 1, {}}},
         {}},
        {"relay 0xC2", camera_sdk_relay_c2_action, 0xC2, 0, {1, 2, 3}, {{0x43, 1, {1, 2, 3}}}, {}},
        {"relay 0xC3 of 255 bytes",
         camera_sdk_relay_c3_action,
         0xC3,
         0,
         bytes(255, 9),
         {{0x44, 1, bytes(255, 9)}},
         {}},
        {"relay 0xC3 of 300 bytes refused", camera_sdk_relay_c3_action, 0xC3, 0, big, {}, {}},
        {"app log", camera_sdk_set_app_log_action, 0xA1, 1, {1}, {{0x14, 0, {1}}}, {{0xA1}}},
        {"app log without need-ack", camera_sdk_set_app_log_action, 0xA1, 0, {1}, {}, {}},
        {"set gimbal mode", camera_sdk_set_gimbal_mode_action, 0xC8, 1, {2}, {{0x15, 0, {2}}}, {{0xC8, 2}}},
        {"set gimbal mode without data", camera_sdk_set_gimbal_mode_action, 0xC8, 1, {}, {}, {}},
        {"get gimbal mode", camera_sdk_get_gimbal_mode_action, 0xC7, 1, {}, {{0x15, 1, {}}}, {}},
        {"gimbal versions",
         camera_sdk_get_gimbal_ver_action,
         0xA0,
         1,
         {},
         {},
         {{0xA0, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A}}},
    };
    stdout_capture out;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Every row comes from the camera-SDK link 0, with the row's need-ack.
        link_pack_info p = make_request(LINK_PROT_LONG, 0, r.cmdid, r.data, r.need_ack);
        r.action(&p, 0);
        EXPECT_EQ(board(), r.board);
        EXPECT_EQ(camera_answers(), r.answers);
    }
    // Flags left set by the rows above and checked once at the end.
    EXPECT_EQ(cs->motion_mode_query.load(), 1);
    EXPECT_EQ(cs->sdk_info_request.load(), 1);
    const std::string text = out.text();
    for (const char *line : {"CMD_ID_GIMBAL_TRUN_DOWN 9\n", "camera_sdk_mix_func_action---end\n",
                             "0xc3 of 300 bytes not sent to the gimbal as 0x44\n", "ver:1020304, a0b0c0d\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST_F(ZoomGimbalActions, AfStatisticsAreTheFirstWindowOfEachArray)
{
    MI_CUS3A_AfWinStats stats;
    uint8_t *raw = reinterpret_cast<uint8_t *>(&stats);
    // Fills the statistics with bytes that differ by offset. The i / 256 term keeps the i * 7
    // pattern from repeating every 256 bytes, so a byte read from the wrong array fails the
    // comparison.
    for (size_t i = 0; i < sizeof(stats); i++)
        raw[i] = uint8_t(i * 7 + i / 256);
    bytes want;
    // The first window of each array: 5 bytes at offsets 0, 80, 224 and 304, 4 at 160, and 3 at
    // 384, which makes 27.
    for (size_t offset : {0, 80, 160, 224, 304, 384})
        for (size_t n = 0; n < (offset == 160 ? 4u : offset == 384 ? 3u : 5u); n++)
            want.push_back(raw[offset + n]);
    ASSERT_EQ(want.size(), 27u);
    EXPECT_GT(gimbal_send_af_statistics(&stats), 0);
    // The 27 bytes go to the board as a single 0x02 frame.
    EXPECT_EQ(board(), (std::vector<board_frame>{{0x02, 0, want}}));
    // A null statistics pointer returns -1, and the check above already emptied the board frames.
    EXPECT_EQ(gimbal_send_af_statistics(nullptr), -1);
}

} // namespace
