// The records that carry frames between the protocols and the command handlers, and the fixed links.
//
// Every link has one record in a static table: a common head (name, index, protocol, transport and
// command-lookup functions, receive buffer, send lock) followed by the state of its protocol. The protocol
// modules own their tables' behaviour: small_protocol (UART SDK, UDP and TCP SDK links), long_protocol (the
// camera-SDK link) and the 0xAA driver (the gimbal link); this module holds the tables themselves.
#pragma once

#include <cstdint>
#include <mutex>

// Protocol kinds of link_pack_info::prot_type and link_entity::prot_type.
enum { LINK_PROT_LONG = 0, LINK_PROT_SMALL = 1, LINK_PROT_AA_V2 = 2 };

// The request record given to every command handler and send function. On receive, data points into the
// link's receive buffer and is valid only during the handler call.
struct link_pack_info {
    uint8_t link_id;  // 0 gimbal, UART SDK or camera-SDK link (by protocol), 1 UDP SDK, 2 TCP SDK
    uint8_t src_addr; // 0xAA version 2 addresses (camera 44, gimbal 46)
    uint8_t dst_addr;
    uint8_t ver_high;   // bits 5-7 of the 0xAA control byte; always 0
    uint8_t check_type; // 0xAA check type 0, 1 or 2
    uint8_t cmd_set;    // 0xAA command set (0x6B for the gimbal); 0 on small and long frames
    uint8_t cmdid;
    uint32_t data_len;
    uint8_t need_ack;
    uint8_t ack;
    const uint8_t *data;
    uint32_t seq;
    uint32_t prot_type; // LINK_PROT_*
    // Who asked, on a link with several peers (see link_peer_source): its answer goes to them. 0 is none in
    // particular: the transport's current peer, as for a report the camera sends of its own accord.
    uint64_t peer;
};

// A peer of a link that has several: bits 16..47 hold its IPv4 address, the bits above them its source's
// number (UDP: 1; TCP: the connection's number), the low 16 a port within it (UDP). The bits above the low 16
// name its source: what an answer goes back to.
inline uint64_t link_peer_source(uint64_t peer)
{
    return peer >> 16;
}

// The IPv4 address of a peer, whatever its transport, port or connection.
inline uint32_t link_peer_address(uint64_t peer)
{
    return uint32_t(peer >> 16);
}

typedef int (*link_cmd_handler)(link_pack_info *pack);
typedef link_cmd_handler (*link_cmd_lookup)(uint8_t cmd_set, uint8_t cmdid);
typedef uint32_t (*link_read_func)(uint8_t *buf, uint32_t max);
// Takes a whole frame or nothing; returns the count taken.
typedef uint32_t (*link_write_func)(const uint8_t *data, uint32_t length);
// The same, for a transport with several peers: to that one (0: its current one).
typedef uint32_t (*link_write_to_func)(const uint8_t *data, uint32_t length, uint64_t peer);

struct link_cmd_item {
    uint8_t cmd_set;
    uint8_t cmdid;
    link_cmd_handler handler;
};

// Descriptor of one version of the 0xAA frame family.
struct protocol_info {
    const char *name;
    uint32_t id;
    uint16_t (*get_frame_len)(const uint8_t *frame);
    int (*check_data)(const uint8_t *frame);
    uint16_t (*pack)(uint8_t *out, const link_pack_info *pack);
    void (*unpack)(const uint8_t *frame, link_pack_info *pack);
};

// Common head of every link record. The lookup slots hold the command tables' lookups (link_cmd_table); an
// empty slot finds no handler.
struct link_entity {
    const char *name;
    uint32_t link_id;
    uint32_t kind; // 1 serial-borne, 2 UDP, 0 TCP
    uint8_t forward;
    uint8_t handled; // set by the parse thread each time a frame reached a handler
    uint32_t prot_type;
    link_read_func read;
    link_write_func write;
    link_cmd_lookup get_cmd_func;
    uint8_t *rx_buf;
    // Senders run on many threads: the sequence number, the pack buffer and the write of one frame go
    // under this lock, so frames never interleave and numbers are never shared.
    std::mutex send_lock;
    // A transport with several peers: the write to one of them (used by the sends instead of write).
    link_write_to_func write_to = nullptr;
    // The parse thread's own: the peer of the bytes it parses now (its read function says it), who the
    // requests among them come from.
    uint64_t rx_peer = 0;
};

// Small protocol: the parser state belongs to the link's parse thread, tx_seq to the send lock.
struct small_prot_state {
    uint16_t buf_size;
    uint16_t tx_seq;
    uint16_t rx_seq;
    uint32_t state;  // 0..10
    uint32_t status; // 1 0x55, 2 0x66, 3 control, 4 accepted, 5 refused
    uint16_t write_index;
    uint16_t data_len;
    uint32_t accepted; // frames with a good check sum since the last reset
};

struct small_link_entity {
    link_entity link;
    small_prot_state prot;
};

struct long_prot_state {
    uint32_t buf_size;
    uint16_t tx_seq;
    uint16_t rx_seq;
    uint32_t state;  // 0..20
    uint32_t status; // 1-4 magic bytes, 5 control, 6 accepted, 7 refused
    uint32_t write_index;
    uint32_t data_len;
    uint32_t accepted; // frames with a good check sum since the last reset
};

struct long_link_entity {
    link_entity link;
    long_prot_state prot;
    uint8_t *tx_buf; // the pack buffer, used under the send lock
};

// Linear receive buffer of a 0xAA link: unread bytes lie between read_pos and write_pos.
struct unpack_buffer {
    uint32_t read_pos;
    uint32_t write_pos;
    uint8_t *storage;
    uint32_t size;
};

struct aa_prot_state {
    uint16_t buf_size;
    uint8_t head_found;
    uint16_t tx_seq;
    uint16_t rx_seq;
    unpack_buffer unpack;
};

struct aa_link_entity {
    link_entity link;
    aa_prot_state prot;
};

enum {
    SMALL_LINK_COUNT = 3,
    LONG_LINK_COUNT = 1,
    AA_LINK_COUNT = 1,
    SMALL_TX_MAX = 1024,   // a sent small frame, bytes
    LONG_TX_MAX = 358400,  // a sent long frame with its 4 spare bytes
    LONG_RX_BUF = 262144,  // the camera-SDK link's receive buffer
    GIMBAL_DATA_MAX = 255, // data bytes of one 0xAA frame
};

// The link record of that index, or none.
small_link_entity *small_protocol_get_link(uint32_t index);
long_link_entity *long_protocol_get_link(uint32_t index);
aa_link_entity *protocol_get_link(uint32_t index);

// Read and write functions of the UDP (hub channel 0) and TCP (hub channel 1) SDK links. A read takes the
// bytes of one peer and notes it as the link's rx_peer; a write goes to a peer (write_to) or to the
// transport's current one. A frame that does not fit the transmit ring is refused whole and counted in a
// bounded log line (link_write_log_ontick writes what a period counted).
uint32_t udp_ex_sdk_link_read(uint8_t *buf, uint32_t max);
uint32_t udp_ex_sdk_link_write(const uint8_t *data, uint32_t length);
uint32_t udp_ex_sdk_link_write_to(const uint8_t *data, uint32_t length, uint64_t peer);
uint32_t tcp_ex_sdk_link_read(uint8_t *buf, uint32_t max);
uint32_t tcp_ex_sdk_link_write(const uint8_t *data, uint32_t length);
uint32_t tcp_ex_sdk_link_write_to(const uint8_t *data, uint32_t length, uint64_t peer);

// Read and write functions of the camera-SDK link: its server's receive ring (at most 262144 bytes a read)
// and transmit ring (a whole frame or nothing; a refused frame is logged).
uint32_t tcp_camera_link_read(uint8_t *buf, uint32_t max);
uint32_t tcp_camera_link_write(const uint8_t *data, uint32_t length);

// The housekeeping thread's second: writes what the links' bounded write lines counted in a period that has
// ended.
void link_write_log_ontick(void);
// Starts the bounded write lines afresh (for tests).
void link_write_log_reset(void);

// Feeds a received piece to a link's byte-wise parser, except for the runs that take_run takes whole (a
// frame's data phase, copied in bulk): take_run returns the count it took, 0 when the parser is elsewhere.
template <class Link>
void link_parse_piece(Link *link, const uint8_t *data, uint32_t length,
                      uint32_t (*take_run)(Link *, const uint8_t *, uint32_t),
                      void (*parse_char)(Link *, uint8_t))
{
    for (uint32_t i = 0; i < length;) {
        uint32_t n = take_run(link, data + i, length - i);
        if (n > 0)
            i += n;
        else
            parse_char(link, data[i++]);
    }
}

// A record of one frame: the fields every protocol uses, the rest (the 0xAA addresses, command set and
// version, the sequence number) zero.
link_pack_info link_pack_make(uint32_t prot_type, uint8_t link_id, uint8_t check_type, uint8_t cmdid,
                              const uint8_t *data, uint32_t length, uint8_t need_ack, uint8_t ack);

// Calls a handler with a fresh request record of a small or long frame received on link (control byte ctrl,
// data inside the link's receive buffer) and marks the link as handled; returns the handler's result.
int link_call_handler(link_entity *link, link_cmd_handler handler, uint8_t cmdid, uint8_t ctrl, uint16_t seq,
                      const uint8_t *data, uint32_t data_len);

// For handlers that read a fixed-size record from a request: zeroes size bytes at dest and copies
// min(data_len, size) bytes of the request's data there; returns the count copied. Bytes a short request
// lacks read as 0, and a handler never reads past the frame.
uint32_t link_pack_copy_data(const link_pack_info *pack, void *dest, uint32_t size);

// Fills a report's record with the first small-protocol link (0, 1, 2) that was active within the window:
// prot_type 1, link_id that index, and returns 1; without one returns 0 and leaves the record alone.
int link_get_active_link(link_pack_info *reply, uint16_t window_ms);
