/*
 * Runs each 0xAA link in both directions. Receiving appends the port's bytes to the link's unpack
 * buffer, slides byte by byte to a head that passes protocol_check_head, waits until the
 * descriptor's whole frame length is buffered, then unpacks a frame whose data check matches and
 * hands it to the link's command handler under the control mutex. Sending packs the record with
 * the next sequence number and writes it while holding the link's send lock. g_initialised gates
 * both paths, so protocol_init must run before any send or receive step does anything.
 */
#include "control/aa_protocol.h"

#include "control/aa_frame.h"
#include "control/control_lock.h"
#include "core/log.h"

#include <atomic>
#include <cstring>

// Set once by protocol_init, after every link's state is reset; send and receive return at once
// while it is 0.
static std::atomic<uint8_t> g_initialised{0};

// The buffer keeps read_pos <= write_pos <= size: unread bytes lie in [read_pos, write_pos), and
// storage is owned by the caller.
void unpack_buffer_init(unpack_buffer *b, uint8_t *storage, uint16_t size)
{
    b->read_pos = 0;
    b->write_pos = 0;
    b->storage = storage;
    b->size = size;
}

uint16_t unpack_buffer_free(const unpack_buffer *b)
{
    // Only the room after write_pos counts: bytes already consumed before read_pos are not
    // reusable until unpack_buffer_compact moves the rest down.
    return uint16_t(b->size - b->write_pos);
}

uint16_t unpack_buffer_used(const unpack_buffer *b)
{
    return uint16_t(b->write_pos - b->read_pos);
}

uint8_t *unpack_buffer_head(const unpack_buffer *b)
{
    return b->storage + b->read_pos;
}

uint16_t unpack_buffer_append(unpack_buffer *b, const uint8_t *bytes, uint16_t n)
{
    uint16_t free_space = unpack_buffer_free(b);
    if (n > free_space) n = free_space;
    memcpy(b->storage + b->write_pos, bytes, n);
    b->write_pos += n;
    return n;
}

void unpack_buffer_reset(unpack_buffer *b)
{
    b->read_pos = 0;
    b->write_pos = 0;
}

uint16_t unpack_buffer_take(unpack_buffer *b, uint8_t *dest, uint16_t n)
{
    uint16_t used = unpack_buffer_used(b);
    if (n > used) n = used;
    memcpy(dest, b->storage + b->read_pos, n);
    b->read_pos += n;
    return n;
}

void unpack_buffer_compact(unpack_buffer *b)
{
    uint16_t used = unpack_buffer_used(b);
    if (b->read_pos > 0 && used > 0) memmove(b->storage, b->storage + b->read_pos, used);
    b->write_pos = used;
    b->read_pos = 0;
}

void protocol_init(void)
{
    if (g_initialised.load()) return;
    for (uint32_t i = 0; i < AA_LINK_COUNT; i++) {
        aa_link_entity *l = protocol_get_link(i);
        log_printf("protocol_init:%s !\r\n", l->link.name);
        std::lock_guard<std::mutex> lock(l->link.send_lock);
        l->prot.tx_seq = 0;
        l->prot.rx_seq = 0;
        l->prot.head_found = 0;
        // The receive buffer lives in the link's rx_buf, so buf_size must not exceed that array.
        unpack_buffer_init(&l->prot.unpack, l->link.rx_buf, l->prot.buf_size);
    }
    g_initialised.store(1);
}

void protocol_uninit(void) {}

static aa_link_entity *find_link(uint32_t link_id)
{
    for (uint32_t i = 0; i < AA_LINK_COUNT; i++) {
        aa_link_entity *l = protocol_get_link(i);
        if (l->link.link_id == link_id) return l;
    }
    return nullptr;
}

int protocol_send(link_pack_info *pack)
{
    if (!g_initialised.load()) return -1;
    aa_link_entity *l = find_link(pack->link_id);
    if (!l) return -1;
    // The header carries the length in one byte: a longer payload must be cut by its sender, never here.
    if (pack->data_len > GIMBAL_DATA_MAX) {
        LOG_ERR("%s cmdid:%02x data_len:%u over %d, not sent\n", l->link.name, pack->cmdid, pack->data_len,
                int(GIMBAL_DATA_MAX));
        return -1;
    }
    const protocol_info *desc = get_protocol_by_num(l->link.prot_type);
    if (!desc) {
        LOG_ERR("protocol_send err,can not find protocol_num:%d\n", int(l->link.prot_type));
        return -1;
    }
    uint8_t frame[AA_FRAME_MAX];
    std::lock_guard<std::mutex> lock(l->link.send_lock);
    // The sequence wraps through uint16_t: after 65535 the next frame carries 0.
    uint16_t seq = uint16_t(l->prot.tx_seq + 1);
    pack->seq = seq;
    // Packing and writing stay under one lock, so two threads cannot take the same sequence number
    // or interleave bytes.
    uint16_t len = desc->pack(frame, pack);
    // A link without a write function counts as a port that took nothing, so the send fails.
    uint32_t taken = l->link.write ? l->link.write(frame, len) : 0;
    if (taken != len) return -1;
    // Committed only after the whole frame went out, so a failed write leaves the number for the
    // next frame.
    l->prot.tx_seq = seq;
    return len;
}

int protocol_check_head(const uint8_t *frame)
{
    if (frame[0] != AA_FRAME_HEAD) return 0;
    // Example: control byte 0x09 gives need_ack 1 and check type (0x09 >> 2) & 7 = 2.
    uint8_t check_type = (frame[1] >> 2) & 0x07;
    if (check_type > AA_CHECK_TYPE_MAX) return 0;
    // Rejects any frame with ver_high bits 5-7 set.
    if (frame[1] >= 32) return 0;
    // The version byte must be 0, 1 or 2 with a zero high nibble.
    if ((frame[2] & 0x0F) > 2 || frame[2] >= 16) return 0;
    uint32_t check = 0;
    calc_head_check(frame, 4, check_type, &check);
    // Only the low byte of the computed check is compared with byte 4.
    return uint8_t(check) == frame[4];
}

// Frames for 0xD0 and 0x30 are expected on the line and meant for other devices: not worth a log line.
static bool addressed_here(const aa_link_entity *l, const link_pack_info *pack)
{
    // Only version 2 frames carry a destination; every other protocol kind is always handled here.
    if (l->link.prot_type != LINK_PROT_AA_V2 || pack->dst_addr == AA_CAMERA_ADDR) return true;
    if (pack->dst_addr != 0xD0 && pack->dst_addr != 0x30) LOG_ERR("unknown package 0x%x\n", pack->dst_addr);
    return false;
}

static void dispatch(aa_link_entity *l, link_pack_info *pack)
{
    if (!addressed_here(l, pack)) return;
    control_guard control(control_mutex());
    link_cmd_handler handler =
        l->link.get_cmd_func ? l->link.get_cmd_func(pack->cmd_set, pack->cmdid) : nullptr;
    if (!handler) return;
    handler(pack);
    // Set only when a handler ran; a frame without one leaves the flag alone.
    l->link.handled = 1;
}

void run_unpack_item(aa_link_entity *l)
{
    const protocol_info *desc = get_protocol_by_num(l->link.prot_type);
    unpack_buffer *b = &l->prot.unpack;
    if (!desc) return;
    // Compacting first gives the read the room that earlier steps freed.
    unpack_buffer_compact(b);

    uint8_t scratch[AA_READ_MAX];
    // The read asks for min(free room, 128) bytes; with a full buffer nothing is read and only
    // parsing runs.
    uint32_t want = unpack_buffer_free(b) < AA_READ_MAX ? unpack_buffer_free(b) : uint32_t(AA_READ_MAX);
    uint32_t got = want > 0 && l->link.read ? l->link.read(scratch, want) : 0;
    // A transport that answers more than it was asked for has not filled the scratch area with it.
    if (got > want) got = 0;
    unpack_buffer_append(b, scratch, uint16_t(got));

    for (;;) {
        while (!l->prot.head_found) {
            // Fewer than 5 unread bytes: the partial head stays for the next step, head_found
            // still 0.
            if (unpack_buffer_used(b) < AA_HEAD_LEN) return;
            if (protocol_check_head(unpack_buffer_head(b)))
                l->prot.head_found = 1;
            else
                b->read_pos++;
        }
        uint16_t frame_len = desc->get_frame_len(unpack_buffer_head(b));
        // head_found stays 1, so the next step resumes with the frame length instead of checking
        // the head again.
        if (unpack_buffer_used(b) < frame_len) return;
        l->prot.head_found = 0;
        const uint8_t *frame = unpack_buffer_head(b);
        if (desc->check_data(frame)) {
            link_pack_info pack{};
            desc->unpack(frame, &pack);
            pack.link_id = uint8_t(l->link.link_id);
            pack.prot_type = l->link.prot_type;
            l->prot.rx_seq = uint16_t(pack.seq);
            dispatch(l, &pack);
            // The frame's bytes stay in the buffer until after dispatch returns.
            b->read_pos += frame_len;
        } else {
            // A bad data check discards only the 5 head bytes, so a head inside the rejected frame
            // can still start the next one.
            b->read_pos += AA_HEAD_LEN;
        }
        unpack_buffer_compact(b);
    }
}

void protocol_run_unpack(void)
{
    if (!g_initialised.load()) return;
    for (uint32_t i = 0; i < AA_LINK_COUNT; i++)
        run_unpack_item(protocol_get_link(i));
}
