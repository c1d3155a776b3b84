// Legacy long frames: the packer against the tests' own CRC-32 (and Python's), the unpack result codes in
// their order, the frame assembler over pieces, noise and bad frames, and the control module's commands
// with their answers in the camera-SDK transmit ring.
#include "control/camera_state.h"
#include "control/check_sum.h"
#include "control/control_thread.h"
#include "control/sdk_long_prot.h"
#include "control/server.h"
#include "frame_util.h"
#include "legacy_frame.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace
{

TEST(LegacyFrame, IndependentCrcAgreesWithTheCamera)
{
    // Both CRC routines run over the same nine ASCII digits and must give the same value. That
    // lets the tests' own CRC check the frames the camera code packs.
    const uint8_t check[] = "123456789";
    EXPECT_EQ(legacy_crc32(check, 9), 0x89A1897Fu);
    EXPECT_EQ(crc32_table_calc(check, 9, 0), 0x89A1897Fu);
}

// Two data bytes for 0x81 make a 20-byte frame; sequences count up from one frame to the next; Python's
// own CRC-32 code re-computes both CRCs.
TEST(LegacyFrame, PackedFramesCheckOut)
{
    const uint8_t data[2] = {1, 0};
    uint8_t a[32], b[300];
    // The two arguments after the command id set the need_ack and ack bits. The frame is the 2
    // data bytes plus 18 bytes of head, head CRC and data CRC, so 20 in all.
    ASSERT_EQ(link_entity_sdk_long_prot_pack(data, 2, 0x81, 1, 0, a, sizeof(a)), 20);
    const bytes fa(a, a + 20);
    // Byte 4 is the control byte, where 01 is need_ack alone. Bytes 5 and 6 are the little-endian
    // data length, here 02 00 for the two data bytes.
    EXPECT_EQ(bytes(a + 4, a + 7), hex("01 02 00"));
    EXPECT_TRUE(legacy_frame_ok(fa));
    // The data CRC covers everything before it, head CRC included. With 2 data bytes it sits at
    // offset 16 and is taken over the first 16 bytes.
    EXPECT_EQ(legacy_get32(a + 16), legacy_crc32(a, 16));

    bytes big(256);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i * 7);
    // 256 data bytes plus 18 give 274. The ack bit alone makes byte 4 read 2.
    ASSERT_EQ(link_entity_sdk_long_prot_pack(big.data(), 256, 0x84, 0, 1, b, sizeof(b)), 274);
    const bytes fb(b, b + 274);
    EXPECT_TRUE(legacy_frame_ok(fb));
    EXPECT_EQ(b[4], 2) << "ack bit";
    // Bytes 7 and 8 hold the little-endian sequence, which goes up by one from one packed frame to
    // the next. The uint16_t casts compare it modulo 65536.
    EXPECT_EQ(uint16_t(b[7] | b[8] << 8), uint16_t((a[7] | a[8] << 8) + 1));
    // 273 bytes of room is one byte short of the 274 needed, and the packer returns -1 instead of
    // writing part of a frame.
    EXPECT_EQ(link_entity_sdk_long_prot_pack(big.data(), 256, 0x84, 0, 1, b, 273), -1) << "no room";

    // Each frame becomes one lowercase hex word, and the words are passed space-separated as the
    // script's arguments.
    std::string hexes;
    for (const bytes *f : {&fa, &fb}) {
        for (uint8_t c : *f) {
            char h[3];
            snprintf(h, sizeof(h), "%02x", c);
            hexes += h;
        }
        hexes += ' ';
    }
    // The script computes its CRC bit by bit, high bit first, with polynomial 0x04C11DB7, start
    // value 0 and no final XOR. It reads n from bytes 5 and 6 and checks three things: the length
    // n + 18, the head CRC over bytes 0 to 9, and the data CRC over all bytes before it.
    const std::string py =
        "import sys\n"
        "def crc(b):\n"
        "  c=0\n"
        "  for x in b:\n"
        "    c^=x<<24\n"
        "    for _ in range(8): c=((c<<1)^0x04C11DB7 if c&0x80000000 else c<<1)&0xFFFFFFFF\n"
        "  return c\n"
        "for h in sys.argv[1:]:\n"
        "  f=bytes.fromhex(h); n=f[5]|f[6]<<8\n"
        "  assert len(f)==n+18\n"
        "  assert int.from_bytes(f[10:14],'little')==crc(f[:10])\n"
        "  assert int.from_bytes(f[14+n:],'little')==crc(f[:14+n])\n"
        "print('ok')\n";
    // The script is written under the test's temporary root. A failed assert makes python3 exit
    // non-zero, which pclose returns, and only a full pass prints ok.
    temp_write("/legacy_check.py", py);
    const std::string cmd = "python3 " + temp_path("/legacy_check.py") + " " + hexes;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[16] = {};
    fgets(out, sizeof(out), p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_STREQ(out, "ok\n");
}

// Returns a copy of the frame with the bits of xor_mask flipped at one offset. The caller's frame
// stays as it was.
bytes with(bytes f, size_t at, uint8_t xor_mask)
{
    f[at] ^= xor_mask;
    return f;
}

// The result codes in their order; a refused frame leaves the record as it was (cmdid included, except
// for a data CRC failure, which comes after the cmdid is stored).
TEST(LegacyFrame, UnpackResults)
{
    // sw carries record switch 1 and a zero byte. enc carries the nine encoder-setting bytes
    // traced below.
    const bytes sw = legacy_frame(0x81, {1, 0});
    const bytes enc = legacy_frame(0x84, hex("02 01 07 80 04 38 0F A0 19"));
    // The rows fix the order of the checks. 14 bytes or fewer give -2. A wrong magic gives -6 even
    // when the length is also off, as with the leading noise byte. A total other than data length
    // + 18, or a data length the command does not take, gives -3. 0x80 and unknown commands accept
    // the data they carry.
    struct {
        const char *what;
        bytes buf;
        int result;
    } cases[] = {
        {"record switch", sw, 1},
        {"one byte more", cat(sw, {0}), -3},
        {"one byte short", bytes(sw.begin(), sw.end() - 1), -3},
        {"head only", bytes(sw.begin(), sw.begin() + 15), -3},
        {"14 bytes", bytes(sw.begin(), sw.begin() + 14), -2},
        {"empty", {}, -2},
        {"noise before the magic", cat({0x00}, sw), -6},
        {"magic byte 2", with(sw, 2, 0xFF), -6},
        {"magic byte 3", with(sw, 3, 0x01), -6},
        {"data_len beyond the buffer", legacy_frame(0x80, {}, 1, 0, 65535), -3},
        {"0x84 with 8 data bytes", legacy_frame(0x84, bytes(8, 1)), -3},
        {"0x81 without data", legacy_frame(0x81, {}), -3},
        {"0x83 without data", legacy_frame(0x83, {}), -3},
        {"0x80 without data", legacy_frame(0x80, {}), 1},
        {"unknown command", legacy_frame(0x55, {1, 2, 3}), 1},
        {"encoder settings", enc, 1},
    };
    // The record is filled with 0xEE so it shows which fields the unpack wrote. For any negative
    // result, cmdid must still read 0xEE.
    for (const auto &c : cases) {
        control_param p;
        memset(&p, 0xEE, sizeof(p));
        EXPECT_EQ(link_entity_sdk_long_prot_unpack(c.buf.data(), uint32_t(c.buf.size()), &p), c.result)
            << c.what;
        if (c.result < 0) {
            EXPECT_EQ(p.cmdid, 0xEE) << c.what;
        }
    }
    // Each CRC byte flipped: the head's gives -5, the data's -4.
    for (size_t i = 10; i < 14; i++)
        EXPECT_EQ(link_entity_sdk_long_prot_unpack(with(sw, i, 0x10).data(), uint32_t(sw.size()),
                                                   Control_GetParam()),
                  -5)
            << i;
    for (size_t i = 16; i < 20; i++)
        EXPECT_EQ(link_entity_sdk_long_prot_unpack(with(sw, i, 0x10).data(), uint32_t(sw.size()),
                                                   Control_GetParam()),
                  -4)
            << i;

    control_param p = {};
    ASSERT_EQ(link_entity_sdk_long_prot_unpack(sw.data(), uint32_t(sw.size()), &p), 1);
    EXPECT_EQ(p.cmdid, 0x81);
    EXPECT_EQ(p.record_switch, 1);
    // Traced, each two-byte field high byte first: 02 is the channel, 01 the format, 07 80 is
    // 1920, 04 38 is 1080, 0F A0 is 4000 and 19 is 25.
    ASSERT_EQ(link_entity_sdk_long_prot_unpack(enc.data(), uint32_t(enc.size()), &p), 1);
    EXPECT_EQ(p.media_channel, 2);
    EXPECT_EQ(p.stream_format, 1);
    EXPECT_EQ(p.width, 1920) << "big-endian on the wire, native in the record";
    EXPECT_EQ(p.height, 1080);
    EXPECT_EQ(p.bitrate, 4000);
    EXPECT_EQ(p.frame_rate, 25);
}

// Holds the frames take_good accepted and is cleared by each assemble call. It is global because
// the assembler takes a plain function pointer.
std::vector<bytes> g_frames;
int take_good(const uint8_t *f, uint32_t n)
{
    control_param p = {};
    // Only frames that unpack with result 1 are recorded. Any other frame the assembler passes on
    // is missing from the comparison and fails the test.
    if (link_entity_sdk_long_prot_unpack(f, n, &p) != 1) return -1;
    g_frames.emplace_back(f, f + n);
    return 1;
}

// Feeds the stream through one freshly reset assembler in pieces of the given size. The last piece
// is shorter when the size does not divide the stream.
std::vector<bytes> assemble(const bytes &stream, size_t piece)
{
    g_frames.clear();
    sdk_long_prot_assembler a;
    sdk_long_prot_assembler_reset(&a);
    for (size_t i = 0; i < stream.size(); i += piece)
        sdk_long_prot_assembler_feed(&a, stream.data() + i, uint32_t(std::min(piece, stream.size() - i)),
                                     take_good);
    return g_frames;
}

// Whatever comes before it, a good frame behind is found.
TEST(LegacyFrame, AssemblerFindsTheGoodFrames)
{
    // good has no data, good9 the nine bytes 0x84 takes, and big 256 bytes.
    const bytes good = legacy_frame(0x80, {}), good9 = legacy_frame(0x84, bytes(9, 3));
    const bytes big = legacy_frame(0x83, bytes(256, 0x55));
    // In each row the good frame behind a bad one must still come out, so the assembler has to
    // resynchronise after dropping a frame. The last row shows that a frame inside accepted data
    // is not delivered on its own.
    struct {
        const char *what;
        bytes stream;
        std::vector<bytes> frames;
    } cases[] = {
        {"n = 0, 8, 9, 256",
         cat(cat(cat(good, legacy_frame(0x55, bytes(8, 0xAA))), good9), big),
         {good, legacy_frame(0x55, bytes(8, 0xAA)), good9, big}},
        {"noise between frames",
         cat(cat(cat(hex("55 66 AA 00 55 55 66"), good), hex("BB AA 66 55")), good9),
         {good, good9}},
        {"n = 257 is dropped", cat(legacy_frame(0x84, bytes(257, 0x55)), good), {good}},
        {"n = 65535 is dropped", cat(legacy_frame(0x84, {}, 1, 0, 65535), good), {good}},
        {"bad magic byte 2", cat(with(good9, 2, 1), good), {good}},
        {"bad magic byte 3", cat(with(good9, 3, 1), good), {good}},
        {"head CRC flipped", cat(with(good9, 11, 1), good), {good}},
        {"data CRC flipped", cat(with(good9, 24, 1), good), {good}},
        {"truncated frame", cat(bytes(good9.begin(), good9.end() - 5), good), {good}},
        {"frame inside a frame's data",
         cat(legacy_frame(0x33, cat(hex("00"), good)), good9),
         {legacy_frame(0x33, cat(hex("00"), good)), good9}},
    };
    // Pieces of 1, 2 and 7 bytes cut inside every field. Pieces of 1000 bytes hand over the whole
    // stream in one call.
    for (const auto &c : cases)
        for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(1000)})
            EXPECT_EQ(assemble(c.stream, piece), c.frames) << c.what << ", pieces of " << piece;
    // Split at every byte across two writes.
    const bytes two = cat(good9, big);
    // cut runs from 0, an empty first write, to the full length, an empty second write, so every
    // field boundary of both frames falls between the two calls.
    for (size_t cut = 0; cut <= two.size(); cut++) {
        g_frames.clear();
        sdk_long_prot_assembler a;
        sdk_long_prot_assembler_reset(&a);
        sdk_long_prot_assembler_feed(&a, two.data(), uint32_t(cut), take_good);
        sdk_long_prot_assembler_feed(&a, two.data() + cut, uint32_t(two.size() - cut), take_good);
        ASSERT_EQ(g_frames.size(), 2u) << cut;
    }
}

// A socket pair stands for the camera-SDK client; answers land in the transmit ring.
class LegacyControl : public ::testing::Test
{
  protected:
    int sv[2] = {-1, -1};
    void SetUp() override
    {
        // The camera link and its transmit ring are set up before any command can queue an answer.
        tcp_camera_link_init();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        connect_client(true);
        // Zeroing the record and marking an SD card present give each test the idle, card-in state
        // the cases start from.
        memset(Control_GetParam(), 0, sizeof(control_param));
        get_camera_sdk_state()->cur_sd_insert_status = 1;
    }
    void TearDown() override
    {
        Control_Uninit();
        connect_client(false);
        get_camera_sdk_state()->cur_sd_insert_status = 0;
        close(sv[0]);
        close(sv[1]);
    }
    void connect_client(bool on)
    {
        // The descriptor and the connected flag change together under client_lock. A reader
        // holding that lock sees both old values or both new ones.
        tcp_client_server &c = Commond_Server_GetState()->conn;
        std::lock_guard<std::mutex> lock(c.client_lock);
        c.client_fd = on ? sv[0] : -1;
        c.client_connected = on;
    }
    // The frames queued for the client, each checked with the tests' own CRC.
    static std::vector<bytes> answers(void)
    {
        bytes all(4096);
        all.resize(tcp_camera_tx_read(0, all.data(), uint32_t(all.size())));
        std::vector<bytes> out;
        // Frames are split by their own length field: bytes 5 and 6, plus 18. A last frame that is
        // cut short is kept as far as it goes, so legacy_frame_ok flags it.
        for (size_t at = 0; at + 18 <= all.size();) {
            const size_t len = size_t(all[at + 5] | all[at + 6] << 8) + 18;
            bytes f(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + len)));
            EXPECT_TRUE(legacy_frame_ok(f));
            EXPECT_EQ(f[4], 2) << "answer form: ack, no need_ack";
            out.push_back(f);
            at += len;
        }
        return out;
    }
    // The data lie between the 14 bytes of head and head CRC and the 4-byte data CRC.
    static bytes data_of(const bytes &f) { return bytes(f.begin() + 14, f.end() - 4); }
};

TEST_F(LegacyControl, DistributeAndRecordCommands)
{
    // result is Control_distribute's return value, and answer is the data of the single frame
    // expected back. Commands distribute does not take return -3 and answer nothing. 0x80 answers
    // 2 without a card and 0 when idle. 0x81 answers two bytes, which are 0 0 without a card and
    // otherwise the switch byte followed by 0 or 1.
    struct {
        const char *what;
        uint8_t cmdid;
        bytes data;
        int sd;
        int result;
        bytes answer; // empty: none
    } cases[] = {
        {"0x2F", 0x2F, {}, 1, -3, {}},
        {"unknown", 0x99, {}, 1, -3, {}},
        {"0x81 without data", 0x81, {}, 1, -3, {}},
        {"status without a card", 0x80, {}, 0, 0, {2}},
        {"status idle", 0x80, {}, 1, 0, {0}},
        {"switch without a card", 0x81, {1}, 0, 1, {0, 0}},
        {"stop while idle", 0x81, {0}, 1, 0, {0, 1}},
        {"start fails: no video folder", 0x81, {1}, 1, 0, {1, 0}},
        {"switch byte 7", 0x81, {7}, 1, 0, {7, 0}},
    };
    // The card status is set again for each row, because the 0x80 and 0x81 answers depend on it.
    for (const auto &c : cases) {
        get_camera_sdk_state()->cur_sd_insert_status = uint8_t(c.sd);
        EXPECT_EQ(Control_distribute(c.data.data(), uint32_t(c.data.size()), c.cmdid), c.result) << c.what;
        const std::vector<bytes> a = answers();
        if (c.answer.empty()) {
            EXPECT_TRUE(a.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(a.size(), 1u) << c.what;
        // Byte 9 of each answer repeats the command id.
        EXPECT_EQ(a[0][9], c.cmdid) << c.what;
        EXPECT_EQ(data_of(a[0]), c.answer) << c.what;
    }
    // With no client, distribute still returns 0 for 0x80, but nothing is queued.
    connect_client(false);
    EXPECT_EQ(Control_distribute(nullptr, 0, 0x80), 0);
    EXPECT_TRUE(answers().empty()) << "no client, nothing sent";
}

// A media channel outside the encoders: no encoder call, Get answers the channel only, Set answers 0.
TEST_F(LegacyControl, ChannelOutsideTheEncoders)
{
    // Channel 7 is the one outside the encoders. Get's answer carries only that channel followed
    // by eight zero bytes, though width, height, bitrate and frame rate are set.
    control_param *p = Control_GetParam();
    *p = control_param{0x84, 0, 7, 1, 1920, 1080, 4000, 25};
    EXPECT_EQ(Control_Encode_Param_Set(nullptr), 0);
    std::vector<bytes> a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(data_of(a[0]), hex("00"));
    EXPECT_EQ(Control_Encode_Param_Get(nullptr), 0);
    a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(data_of(a[0]), hex("07 00 00 00 00 00 00 00 00"));

    *p = control_param{0, 0, 1, 2, 0x0780, 0x0438, 0x0FA0, 30};
    uint8_t out[9];
    // Pack needs all 9 bytes and returns -1 for 8 rather than write part of the settings.
    EXPECT_EQ(Control_Encode_Param_Pack(out, 8), -1);
    EXPECT_EQ(Control_Encode_Param_Pack(out, 9), 9);
    // Traced: channel 1, format 2, then 0x0780, 0x0438 and 0x0FA0 high byte first, and frame rate
    // 30 as 1E.
    EXPECT_EQ(bytes(out, out + 9), hex("01 02 07 80 04 38 0F A0 1E"));
}

// Frames through the ring, in pieces and with noise, reach the commands; a second start is refused.
TEST_F(LegacyControl, ThreadAnswersFramesFromItsRing)
{
    // While the module started by the first Init is running, a second Init returns -1.
    ASSERT_EQ(Control_Init(), 0);
    EXPECT_EQ(Control_Init(), -1);
    // Three noise bytes come first. Writing one byte per call makes the thread find each frame
    // across many ring reads.
    const bytes stream = cat(cat(hex("00 55 66"), legacy_frame(0x80, {})), legacy_frame(0x81, {9}));
    for (uint8_t b : stream)
        ASSERT_EQ(Control_Ring_Write(&b, 1), 1u);
    std::vector<bytes> got;
    // Polls in 1 ms steps, up to 2000 times, until both answers have come in over however many
    // reads.
    for (int i = 0; i < 2000 && got.size() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const bytes &f : answers())
            got.push_back(f);
    }
    ASSERT_EQ(got.size(), 2u);
    // 0x80 answers 00, idle with a card in. 0x81 with 9 answers 09 then 00, and the record keeps
    // the switch value 9.
    EXPECT_EQ(data_of(got[0]), hex("00"));
    EXPECT_EQ(data_of(got[1]), hex("09 00"));
    EXPECT_EQ(Control_GetParam()->record_switch, 9);
    EXPECT_EQ(Control_Uninit(), 0);
}

} // namespace
