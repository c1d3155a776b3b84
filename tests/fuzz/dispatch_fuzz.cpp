// A request of any link with any command id and any data through the link's real command table into the
// real action, on the host platform under a temporary root folder. Input: link (0 UART SDK, 1 UDP, 2 TCP,
// 3 camera-SDK, 4 gimbal), command set, command id, control byte, then the data. The data is handed over
// in a buffer of exactly its length, so a handler that reads a fixed-size record past a short request is
// caught. What the actions send is captured and dropped each run, as are the log lines.
#include "control/aa_frame.h"
#include "control/aa_protocol.h"
#include "control/camera_state.h"
#include "control/control_lock.h"
#include "control/link_entity.h"
#include "control/link_hub.h"
#include "control/link_send.h"
#include "control/server.h"
#include "control/small_protocol.h"
#include "core/log.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <memory>

static std::string g_root;

static uint32_t drop_frame(const uint8_t *, uint32_t length)
{
    return length;
}

static void remove_root(void)
{
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

static void drain_sends(void)
{
    uint8_t scratch[4096];
    for (uint32_t c = 0; c < LINK_HUB_CHANNELS; c++)
        while (link_hub_tx_read(c, scratch, sizeof(scratch)) > 0) {
        }
    while (tcp_camera_tx_read(0, scratch, sizeof(scratch)) > 0) {
    }
    while (log_buf_read(scratch, sizeof(scratch)) > 0) {
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/dispatch_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_root = tmpl;
    std::filesystem::create_directories(g_root + "/customer/store_data");
    setenv("CAMERA_ROOT", g_root.c_str(), 1);
    atexit(remove_root);
    // Past the first seconds log lines go to the log ring, which each run empties.
    get_custom_misc_func_state()->seconds = 11;
    link_hub_init();
    tcp_camera_link_init();
    protocol_init();
    small_protocol_init();
    small_protocol_set_gimbal_ops(&gimbal_link_ops);
    protocol_get_link(0)->link.write = drop_frame;
    return 0;
}

static void dispatch(link_entity *link, uint8_t cmd_set, uint8_t cmdid, uint8_t ctrl, const uint8_t *data,
                     uint32_t len)
{
    control_guard control(control_mutex());
    link_cmd_handler handler = link->get_cmd_func(cmd_set, cmdid);
    if (!handler) return;
    if (link->prot_type != LINK_PROT_AA_V2) {
        link_call_handler(link, handler, cmdid, ctrl, 1, data, len);
        return;
    }
    // What the 0xAA driver hands over for a version-2 frame addressed to the camera.
    link_pack_info pack{};
    pack.prot_type = LINK_PROT_AA_V2;
    pack.src_addr = 0x46;
    pack.dst_addr = AA_CAMERA_ADDR;
    pack.check_type = 2;
    pack.cmd_set = cmd_set;
    pack.cmdid = cmdid;
    pack.need_ack = ctrl & 1;
    pack.ack = (ctrl >> 1) & 1;
    pack.seq = 1;
    pack.data = data;
    pack.data_len = len;
    handler(&pack);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 4) return 0;
    const uint8_t which = input[0] % 5, cmd_set = input[1], cmdid = input[2], ctrl = input[3];
    uint32_t len = uint32_t(size - 4);
    link_entity *link;
    uint32_t max;
    if (which < SMALL_LINK_COUNT) {
        small_link_entity *l = small_protocol_get_link(which);
        link = &l->link;
        max = l->prot.buf_size - SMALL_PROT_OVERHEAD;
    } else if (which == SMALL_LINK_COUNT) {
        link = &long_protocol_get_link(0)->link;
        max = LONG_RX_BUF;
    } else {
        link = &protocol_get_link(0)->link;
        max = GIMBAL_DATA_MAX;
    }
    if (len > max) len = max;
    // A copy of exactly the data's length (never a null pointer, as a frame's data never is): reading
    // past it is a finding.
    std::unique_ptr<uint8_t[]> data(new uint8_t[len]);
    memcpy(data.get(), input + 4, len);
    dispatch(link, cmd_set, cmdid, ctrl, data.get(), len);
    drain_sends();
    return 0;
}
