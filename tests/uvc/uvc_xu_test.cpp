// The extension unit's firmware download: the download states, the image walk, the signature, the
// partition list and the writing onto the flash stand-in.
#include "../temp_root.h"
#include "host/mtd_host.h"
#include "uvc/st_uvc_xu.h"
#include "uvc/uvc_fw_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <vector>

namespace
{

typedef std::vector<uint8_t> bytes;

// Stores v little-endian at b[at] and b[at+1]; at+1 must lie inside b.
void put16(bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// Stores v little-endian over the four bytes starting at at.
void put32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

// One block: header with the types, then data bytes of the given value.
bytes block(std::vector<uint16_t> types, uint32_t size, uint8_t value)
{
    // The whole buffer is filled with value, then the 32-byte header is zeroed. Bytes 0..3 stay
    // zero, the type count sits at 4 and the types start at 6, so at most five types fit before
    // the data length at 16 (6 + 2*5 = 16).
    bytes b(32 + size, value);
    std::fill(b.begin(), b.begin() + 32, 0);
    put16(b, 4, uint16_t(types.size()));
    for (size_t i = 0; i < types.size(); i++)
        put16(b, 6 + 2 * i, types[i]);
    put32(b, 16, size);
    return b;
}

// One ED25519 key, made once in SetUpTestSuite and shared by every test in the suite.
EVP_PKEY *g_key;

// Appends the signature block made with the test key.
bytes signed_image(bytes image, EVP_PKEY *key = g_key)
{
    // 96 bytes: a 32-byte header with magic SIG1, no types and length 64, followed by the 64-byte
    // signature.
    bytes sig(96, 0);
    memcpy(sig.data(), "SIG1", 4);
    put32(sig, 16, 64);
    size_t len = 64;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // ED25519 takes no digest, so the one-shot EVP_DigestSign signs the image bytes as given. The
    // signature covers everything before this block, headers included.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data() + 32, &len, image.data(), image.size());
    EVP_MD_CTX_free(ctx);
    image.insert(image.end(), sig.begin(), sig.end());
    return image;
}

class Firmware : public ::testing::Test
{
  protected:
    ST_UVC_Device dev{};

    static void SetUpTestSuite()
    {
        // The public key is written to customer/fw_update_pub.pem, the path the end-to-end test
        // also uses. Images signed with g_key are therefore accepted, and images signed with any
        // other key are refused.
        g_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        FILE *f = fopen(temp_path("/customer/fw_update_pub.pem").c_str(), "w");
        PEM_write_PUBKEY(f, g_key);
        fclose(f);
    }
    void SetUp() override
    {
        // IPL 0x4000, rootfs 0x8000 (listed twice: refused), customer 0x10000; erase blocks of 0x1000.
        ASSERT_EQ(mtd_host_make({{"IPL", 0x4000, 0x1000},
                                 {"BOOT", 0x2000, 0x1000},
                                 {"customer", 0x10000, 0x1000},
                                 {"rootfs", 0x8000, 0x1000},
                                 {"rootfs", 0x8000, 0x1000}}),
                  0);
        mtd_host_clear();
        // The semaphore starts at zero, and update() posts it once per run.
        sem_init(&dev.update_signal, 0, 0);
    }
    void TearDown() override
    {
        // Frees the buffer left by a download that stopped before the task ran. After a completed
        // update the pointer is already null, and delete[] of null does nothing.
        delete[] dev.download.image;
        sem_destroy(&dev.update_signal);
    }
    // Reads the partition file dev/mtdN under the temporary root, whole.
    std::string flash(int n) { return temp_read("/dev/mtd" + std::to_string(n)); }
    // The whole update as the thread runs it: the outcome byte.
    uint8_t update(const bytes &image)
    {
        // A refused host-side step returns 0 instead of an outcome byte, so the caller's
        // comparison fails.
        if (_UVC_Dfu_Init(&dev, uint32_t(image.size())) < 0) return 0;
        for (size_t off = 0; off < image.size(); off += 32)
            if (_UVC_Dfu_Download(&dev, image.data() + off,
                                  uint32_t(std::min<size_t>(32, image.size() - off))) < 0)
                return 0;
        if (_UVC_Dfu_DnlEnd(&dev) < 0) return 0;
        // The status flags are set before the thread starts. They are cleared, and update_signal
        // posted, only after the download state has returned to 0; join then waits for the task to
        // return.
        dev.status = UVC_STATUS_OPEN | UVC_STATUS_APP_INIT | UVC_STATUS_THREADS;
        std::thread t(UVC_Fw_Update_Task, &dev);
        auto written = [this] { // the thread's record, read under its lock
            std::lock_guard<std::mutex> guard(dev.lock);
            return dev.download.state == 0;
        };
        // The state is 3 after DnlEnd and back to 0 once the thread has finished with the image,
        // so polling every millisecond detects the end.
        while (!written())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dev.status = 0;
        sem_post(&dev.update_signal);
        t.join();
        return dev.download.cmd_status;
    }
};

// Trace: sizes 0 and 0xFFFFFFFF are refused and the state stays 0, and a chunk before Init is
// refused. Init of 40 moves to state 1, and a second Init is refused. A 32-byte chunk fits; the
// next 32 would make 64 > 40, so it is refused whole and received stays 32. DnlEnd needs all 40
// bytes, and state 3 then refuses any further chunk.
TEST_F(Firmware, DownloadStatesRefuseWhatIsOutOfOrder)
{
    uint8_t chunk[32] = {};
    EXPECT_EQ(_UVC_Dfu_Init(&dev, 0), -1);
    EXPECT_EQ(dev.download.state, 0u);
    EXPECT_EQ(_UVC_Dfu_Init(&dev, 0xFFFFFFFFu), -1);   // beyond the partitions and the setting
    EXPECT_EQ(_UVC_Dfu_Download(&dev, chunk, 32), -1); // state 0
    EXPECT_EQ(_UVC_Dfu_Init(&dev, 40), 0);
    EXPECT_EQ(_UVC_Dfu_Init(&dev, 40), -1);
    EXPECT_EQ(_UVC_Dfu_DnlEnd(&dev), -1); // no chunk yet: state 1
    EXPECT_EQ(_UVC_Dfu_Download(&dev, chunk, 32), 0);
    EXPECT_EQ(_UVC_Dfu_Download(&dev, chunk, 32), -1); // past the size: refused, not cut
    EXPECT_EQ(dev.download.received, 32u);
    EXPECT_EQ(_UVC_Dfu_DnlEnd(&dev), -1); // 8 bytes missing
    EXPECT_EQ(_UVC_Dfu_Download(&dev, chunk, 8), 0);
    EXPECT_EQ(_UVC_Dfu_DnlEnd(&dev), 0);
    EXPECT_EQ(dev.download.state, 3u);
    EXPECT_EQ(_UVC_Dfu_Download(&dev, chunk, 1), -1); // state 3
}

// 0x81 is the UVC GET_CUR request. After command 11 on selector 1, selector 2 returns the bytes 00
// 00 00 01 00 00 00 02. After 2 on selector 4, selector 5 returns 0x80. Selector 13 is refused.
TEST_F(Firmware, VersionAndCommandStatusThroughTheSelectors)
{
    uint8_t cmd[8] = {11};
    ASSERT_EQ(_UVC_Xu_Process_Data(&dev, 1, cmd, 8), 0);
    uvc_gadget_data r = {};
    ASSERT_EQ(_UVC_Xu_Process_Control(&dev, 2, 0x81, 8, &r), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.data), 8), std::string("\0\0\0\1\0\0\0\2", 8));
    uint8_t other[8] = {2};
    ASSERT_EQ(_UVC_Xu_Process_Data(&dev, 4, other, 8), 0);
    ASSERT_EQ(_UVC_Xu_Process_Control(&dev, 5, 0x81, 8, &r), 0);
    EXPECT_EQ(r.data[0], 0x80);
    EXPECT_EQ(_UVC_Xu_Process_Control(&dev, 13, 0x81, 8, &r), -1);
}

TEST_F(Firmware, SignedImageIsWrittenAndReadBack)
{
    // Types 0 and 11 put this block on partitions 0 and 2. Its 0x1001 bytes are one byte past a
    // 0x1000 erase block.
    bytes image = block({0, 11}, 0x1001, 0xA5); // not a multiple of the write unit
    bytes second = block({3}, 0x20, 0x3C);
    image.insert(image.end(), second.begin(), second.end());
    EXPECT_EQ(update(signed_image(image)), UVC_FW_WRITTEN);
    // Beyond 0x1001 both partitions stay erased at 0xFF, so only the data was written.
    for (int n : {0, 2}) {
        std::string f = flash(n);
        EXPECT_EQ(f.substr(0, 0x1001), std::string(0x1001, '\xA5')) << n;
        EXPECT_EQ(f.find_first_not_of('\xFF', 0x1001), std::string::npos) << n;
    }
    // Type 3 puts the second block on partition 1, BOOT.
    EXPECT_EQ(flash(1).substr(0, 0x20), std::string(0x20, '\x3C'));
    // A written update leaves the download idle and its buffer freed.
    EXPECT_EQ(dev.download.state, 0u);
    EXPECT_EQ(dev.download.image, nullptr);
}

TEST_F(Firmware, RefusedImagesLeaveTheFlashAsItWas)
{
    EVP_PKEY *other = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    bytes good = block({0}, 0x100, 0x11);
    bytes changed = signed_image(good);
    // Byte 40 is data byte 8 of the block, after its 32-byte header, so the signature no longer
    // matches.
    changed[40] ^= 1;
    bytes across = block({0}, 0x100, 0x11);
    // The header claims 0x200 data bytes, but only 0x100 follow.
    put32(across, 16, 0x200); // data past the end
    // Signature faults give UVC_FW_SIGNATURE_REFUSED. Signed images that break a rule give
    // UVC_FW_IMAGE_REFUSED: no types, five types, type 12, type 9 absent from this list, type 8
    // listed twice, 0x2001 bytes for the 0x2000 BOOT partition, and data or a 20-byte header
    // running past the end.
    const struct {
        const char *what;
        bytes image;
        uint8_t outcome;
    } cases[] = {
        {"unsigned", good, UVC_FW_SIGNATURE_REFUSED},
        {"one byte changed", changed, UVC_FW_SIGNATURE_REFUSED},
        {"wrong key", signed_image(good, other), UVC_FW_SIGNATURE_REFUSED},
        {"no partition", signed_image(block({}, 0x10, 1)), UVC_FW_IMAGE_REFUSED},
        {"five partitions", signed_image(block({0, 1, 2, 3, 5}, 0x10, 1)), UVC_FW_IMAGE_REFUSED},
        {"type 12", signed_image(block({12}, 0x10, 1)), UVC_FW_IMAGE_REFUSED},
        {"unlisted partition", signed_image(block({9}, 0x10, 1)), UVC_FW_IMAGE_REFUSED},
        {"listed twice", signed_image(block({8}, 0x10, 1)), UVC_FW_IMAGE_REFUSED},
        {"larger than the partition", signed_image(block({3}, 0x2001, 1)), UVC_FW_IMAGE_REFUSED},
        {"data across the end", signed_image(across), UVC_FW_IMAGE_REFUSED},
        {"header across the end", signed_image(bytes(20, 0)), UVC_FW_IMAGE_REFUSED},
    };
    for (const auto &c : cases) {
        // All three partitions are compared before and after each case.
        std::string before = flash(0) + flash(1) + flash(2);
        EXPECT_EQ(update(c.image), c.outcome) << c.what;
        EXPECT_EQ(flash(0) + flash(1) + flash(2), before) << c.what;
    }
    EVP_PKEY_free(other);
}

TEST_F(Firmware, FlashFailuresStopTheUpdate)
{
    // Two blocks: type 0 for partition 0, then type 11 for partition 2.
    bytes image = signed_image([] {
        bytes a = block({0}, 0x100, 0x22), b = block({11}, 0x100, 0x33);
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }());
    const struct {
        const char *what;
        const char *op;
        unsigned ordinal;
        bool bad_block;
    } cases[] = {{"erase", "erase", 2, false}, {"write", "write", 1, false}, {"bad block", nullptr, 0, true}};
    for (const auto &c : cases) {
        // Calling SetUp again rebuilds the partitions and the semaphore for each case.
        SetUp();
        if (c.op) mtd_host_inject(c.op, c.ordinal);
        if (c.bad_block) mtd_host_mark_bad(0, 0x2000);
        std::string customer = flash(2);
        EXPECT_EQ(update(image), UVC_FW_FLASH_ERROR) << c.what;
        // A flash error ends the update with UVC_FW_FLASH_ERROR, and partition 2 keeps its
        // previous contents.
        EXPECT_EQ(flash(2), customer) << c.what << ": later partitions untouched";
    }
}

// _UVC_GetMtdNum reads proc/mtd and returns the number after mtd on the line whose quoted name
// matches, or -1. The header line is required and lines that do not parse are skipped. The number
// comes from the line text, not from the line's position. A name without its closing quote, or a
// last line without its end, does not match, and a 200-character name is not matched by its
// prefix.
TEST(MtdList, LinesThatDoNotFitAreSkipped)
{
    const std::string head = "dev:    size   erasesize  name\n";
    const struct {
        const char *what;
        std::string text;
        const char *name;
        int number;
    } cases[] = {
        {"kernel list", head + "mtd0: 00040000 00010000 \"IPL\"\nmtd1: 00020000 00010000 \"BOOT\"\n", "BOOT",
         1},
        {"bad line first", head + "garbage\nmtd3: 00020000 00010000 \"BOOT\"\n", "BOOT", 3},
        {"odd order", head + "mtd7: 1000 1000 \"customer\"\nmtd2: 1000 1000 \"IPL\"\n", "IPL", 2},
        {"no closing quote", head + "mtd0: 1000 1000 \"IPL\nmtd1: 1000 1000 \"IPL\"\n", "IPL", 1},
        {"200-character name", head + "mtd0: 1000 1000 \"" + std::string(200, 'a') + "\"\n", "aaaa", -1},
        {"no header", "mtd0: 1000 1000 \"IPL\"\n", "IPL", -1},
        {"missing", head, "IPL", -1},
        {"no line end", head + "mtd0: 1000 1000 \"IPL\"", "IPL", -1},
    };
    ASSERT_EQ(mtd_host_make({}), 0); // the folders of the list
    for (const auto &c : cases) {
        temp_write("/proc/mtd", c.text);
        EXPECT_EQ(_UVC_GetMtdNum(c.name), c.number) << c.what;
    }
    // A partition number of -1 is refused with -1.
    EXPECT_EQ(_UVC_MtdWrite(reinterpret_cast<const uint8_t *>("x"), 1, -1), -1);
}

} // namespace
