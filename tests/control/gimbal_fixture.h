// The control-side action fixture on the host emulation: the front end built, the gimbal line captured,
// the link hub and camera-SDK rings reset, and readers for what went to the board and to the SDK clients.
#pragma once

#include "../video/codec_fixture.h"
#include "chip/mi_cus3a.h"
#include "chip/mi_venc.h"
#include "control/aa_frame.h"
#include "control/aa_protocol.h"
#include "control/answer_wait.h"
#include "control/camera_state.h"
#include "control/gimbal_echo.h"
#include "control/link_hub.h"
#include "control/link_send.h"
#include "control/server.h"
#include "control/small_protocol.h"
#include "control/zoom_gimbal_action.h"
#include "frame_util.h"
#include "video/tavo_codec.h"
#include "video/zoom.h"

#include <algorithm>

namespace
{

// What the camera wrote on the gimbal line.
struct gimbal_line {
    // Collects every byte written to the gimbal line since the last clear; board() decodes and
    // empties it.
    static inline bytes written;
    // Takes the place of the gimbal link's write, and reports the whole length as written so the
    // sender never sees a short write.
    static uint32_t write(const uint8_t *data, uint32_t length)
    {
        written.insert(written.end(), data, data + length);
        return length;
    }
};

// One decoded board frame; operator== and PrintTo let gtest compare vectors of them and print
// mismatches.
struct board_frame {
    uint8_t cmdid;
    int need_ack;
    bytes data;
    bool operator==(const board_frame &o) const
    {
        return cmdid == o.cmdid && need_ack == o.need_ack && data == o.data;
    }
};

void PrintTo(const board_frame &f, std::ostream *os)
{
    *os << "{0x" << std::hex << int(f.cmdid) << std::dec << ", " << f.need_ack << ", " << f.data.size()
        << " bytes}";
}

class ZoomGimbalActions : public CodecFixture
{
  protected:
    // Link 0 is the gimbal link whose write hook SetUp swaps out.
    aa_link_entity *gimbal = protocol_get_link(0);
    // Holds the real write hook so TearDown can put it back; otherwise later tests would still
    // write into gimbal_line.
    link_write_func saved_write = nullptr;

    void SetUp() override
    {
        CodecFixture::SetUp();
        build_front_end();
        // Clears the zoom state of every port, so no walk left by an earlier test carries over.
        std::fill_n(CarDV_IspZoomGetState(), int(CARDV_ZOOM_PORTS), CarDV_ZoomState{});
        CODEC_GetModuleState()->pipeline_started = 1;
        *get_zoom_action_state() = zoom_action_state{};
        camera_state_t *cs = get_camera_state();
        for (std::atomic<uint8_t> *f :
             {&cs->af_pending, &cs->af_point_pending, &cs->zoom_pending, &cs->focus_pending,
              &cs->turn_pending, &cs->center_pending, &cs->camera_mode_pending, &cs->zoom_level,
              &cs->prev_zoom_level, &cs->camera_mode, &cs->motion_mode_query, &cs->notify_pending})
            f->store(0);
        cs->turn_yaw = 0;
        cs->turn_pitch = 0;
        std::fill_n(cs->af_data, 5, 0);
        // The hub, echo, answer-wait and protocol state are reset before the gimbal ops are set,
        // so each test starts with empty rings and no pending answers.
        link_hub_init();
        gimbal_echo_reset();
        answer_wait_reset();
        tcp_camera_link_init();
        protocol_init();
        small_protocol_init();
        small_protocol_set_gimbal_ops(&gimbal_link_ops);
        saved_write = gimbal->link.write;
        gimbal->link.write = gimbal_line::write;
        gimbal_line::written.clear();
        // Drops the journal entries made during setup, so walks() sees only calls made by the
        // test.
        emu_journal_take();
    }
    void TearDown() override
    {
        gimbal->link.write = saved_write;
        small_protocol_set_gimbal_ops(nullptr);
        // Destroys channel 1, which the front end built in SetUp.
        MI_VENC_DestroyChn(1);
        CODEC_GetModuleState()->pipeline_started = 0;
        CodecFixture::TearDown();
    }

    static std::vector<board_frame> board()
    {
        std::vector<board_frame> out;
        bytes &w = gimbal_line::written;
        // Five bytes are needed to read a frame length; a zero length or a frame running past the
        // end stops the loop. For example, a 13-byte frame followed by 3 stray bytes decodes once,
        // and then 13 + 5 > 16 ends the loop.
        for (size_t at = 0; at + 5 <= w.size();) {
            uint16_t len = v2_get_frame_len(&w[at]);
            if (len == 0 || at + len > w.size()) break;
            link_pack_info p{};
            v2_unpack(&w[at], &p);
            out.push_back({p.cmdid, p.need_ack, bytes(p.data, p.data + p.data_len)});
            at += len;
        }
        // Everything is cleared, including any trailing partial frame, so the next call sees only
        // new writes.
        w.clear();
        return out;
    }
    // The small-protocol answers waiting on a hub channel: {cmdid, data...} each.
    static std::vector<bytes> small_answers(uint32_t channel)
    {
        bytes b(4096);
        b.resize(link_hub_tx_read(channel, b.data(), uint32_t(b.size())));
        std::vector<bytes> out;
        for (size_t at = 0; at + 10 <= b.size();) {
            // Little-endian data length at bytes 3 and 4; the command id is at byte 7 and the data
            // starts at byte 8. A frame takes n + 10 bytes, so one data byte makes an 11-byte
            // frame.
            size_t n = size_t(b[at + 3] | b[at + 4] << 8);
            EXPECT_EQ(b[at + 2], 2) << "answer form";
            bytes a = {b[at + 7]};
            a.insert(a.end(), b.begin() + long(at) + 8, b.begin() + long(at + 8 + n));
            out.push_back(a);
            at += n + 10;
        }
        return out;
    }
    // The camera-SDK answers: {cmdid, data...} each.
    static std::vector<bytes> camera_answers()
    {
        bytes b(4096);
        b.resize(tcp_camera_tx_read(0, b.data(), uint32_t(b.size())));
        std::vector<bytes> out;
        for (size_t at = 0; at + 20 <= b.size();) {
            // Length at bytes 5 and 6, command id at byte 11, data from byte 16; a frame takes n +
            // 20 bytes, so one data byte gives 21.
            size_t n = size_t(b[at + 5] | b[at + 6] << 8);
            bytes a = {b[at + 11]};
            a.insert(a.end(), b.begin() + long(at) + 16, b.begin() + long(at + 16 + n));
            out.push_back(a);
            at += n + 20;
        }
        return out;
    }
    // The ISP walks started since the last look.
    static std::vector<std::string> walks()
    {
        std::vector<std::string> out;
        for (const std::string &c : emu_journal_take())
            if (c.rfind("MI_VPE_StartPortZoom", 0) == 0) out.push_back(c);
        return out;
    }
};

// The returned info points into the caller's data, so data must outlive it.
link_pack_info make_request(uint32_t prot, uint8_t link, uint8_t cmdid, const bytes &data,
                            uint8_t need_ack = 1)
{
    link_pack_info p{};
    p.prot_type = prot;
    p.link_id = link;
    p.cmdid = cmdid;
    p.data = data.data();
    p.data_len = uint32_t(data.size());
    p.need_ack = need_ack;
    return p;
}

} // namespace
