// SD card storage on the host's folder card: discovery, mount, unmount, format and hot-plug events.
#include "../e2e/process.h"
#include "../temp_root.h"
#include "core/module_storage.h"
#include "host/storage_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// This is the partition table's format: a header, a blank line, then "major minor blocks name"
// rows. Here there is the disk mmcblk0 and its partition mmcblk0p1, and the partition is the
// device to expect.
const char PARTITIONS[] = "major minor  #blocks  name\n\n 179        0   15558144 mmcblk0\n"
                          " 179        1   15554048 mmcblk0p1\n";

std::string device(void)
{
    char path[32];
    // A failed lookup marks the test as failed. The cases expect "" when no device was found.
    EXPECT_GE(StorageGetDevicePath(path, sizeof(path)), 0);
    return path;
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool eventually(const std::function<bool()> &done)
{
    // Polls the condition for up to 5000 ms.
    return poll_until(done, 5000);
}

class Storage : public ::testing::Test
{
  protected:
    // Each test starts with a partition table, a vfat card node and an empty folder standing for
    // the card's contents. StorageFindDevice runs last, once the table and node exist.
    void SetUp() override
    {
        mkdir(temp_path("/proc").c_str(), 0755);
        mkdir(temp_path("/dev").c_str(), 0755);
        temp_write("/proc/partitions", PARTITIONS);
        insert("vfat");
        system(("rm -rf " + temp_path("/emu/sdcard") + " && mkdir -p " + temp_path("/emu/sdcard")).c_str());
        StorageFindDevice();
    }
    void TearDown() override
    {
        // The detect thread is stopped first; as the hot-plug test shows, it unmounts as it ends.
        // The unmount after it covers tests that mounted without the thread.
        StorageStopDetectThread();
        StorageUnMount();
    }
    // The node's text names the card's filesystem, which the host mount and mkfs read.
    static void insert(const char *fstype) { temp_write("/dev/mmcblk0p1", std::string(fstype) + "\n"); }
    static void remove_card() { unlink(temp_path("/dev/mmcblk0p1").c_str()); }
};

TEST_F(Storage, DeviceFromThePartitionTable)
{
    const struct {
        const char *table;
        const char *device;
    } cases[] = {
        {PARTITIONS, "/dev/mmcblk0p1"},
        {" 179 0 15558144 mmcblk0\n", "/dev/mmcblk0"},
        {" 8 0 100 sda\n 8 1 99 sda1\n", ""},
        {"", ""},
        {" 179 0 1 mmcblk0\n 1 2 3 x\n 179 1 1 mmcblk0p1\n", "/dev/mmcblk0p1"},
        // A name longer than any device's is cut, and the line's rest never reaches the device path.
        {" 179 0 1 mmcblk0123456789abcdefghij;rm -rf /\n", "/dev/mmcblk012345678"},
        {" 179 0 1 mmcblk1\n 179 1 1 mmcblk1p1 trailing\n", "/dev/mmcblk1p1"},
    };
    for (const auto &c : cases) {
        temp_write("/proc/partitions", c.table);
        StorageFindDevice();
        EXPECT_EQ(device(), c.device) << c.table;
    }
    // Without a partition table no device is found and a mount is refused with -1.
    unlink(temp_path("/proc/partitions").c_str());
    StorageFindDevice();
    EXPECT_EQ(device(), "");
    EXPECT_EQ(StorageMount(0), -1) << "no device";
    EXPECT_EQ(StorageIsMounted(), 0);
}

TEST_F(Storage, LinesAreReadWholeAndAnOverLongLineIsSkipped)
{
    // A 255-character line fits the reader and a 256-character one does not. The file holds "one",
    // a line that fits, one that does not, one of 511 characters, and "last" with no final
    // newline.
    const std::string fits(255, 'a'), too_long(256, 'b');
    temp_write("/proc/partitions", "one\n" + fits + "\n" + too_long + "\n" + fits + too_long + "\nlast");
    FILE *f = fopen(temp_path("/proc/partitions").c_str(), "r");
    ASSERT_NE(f, nullptr);
    const char *l1 = StorageReadLine(f);
    ASSERT_NE(l1, nullptr);
    EXPECT_STREQ(l1, "one");
    const char *l2 = StorageReadLine2(f);
    ASSERT_NE(l2, nullptr);
    EXPECT_EQ(std::string(l2), fits);
    EXPECT_STREQ(l1, "one") << "each reader has its own buffer";
    const char *l3 = StorageReadLine(f);
    ASSERT_NE(l3, nullptr);
    // Both long lines are dropped whole, and the unterminated last line is still returned. After
    // it the reader returns null.
    EXPECT_STREQ(l3, "last") << "both long lines skipped whole";
    EXPECT_EQ(StorageReadLine(f), nullptr);
    fclose(f);

    // The tail of a long line is not a line: its "mmcblk" text names no device.
    temp_write("/proc/partitions", " 8 0 1 sda" + std::string(300, ' ') + "mmcblk9\n 8 1 1 sda1\n");
    // The first table's only mmcblk text sits past the 300 spaces, so no device is found. In the
    // second table the tail "mmcblk0p9" must not replace the real disk mmcblk0.
    StorageFindDevice();
    EXPECT_EQ(device(), "");
    temp_write("/proc/partitions", " 179 0 1 mmcblk0\n 8 0 1 sda" + std::string(300, ' ') + "mmcblk0p9\n");
    StorageFindDevice();
    EXPECT_EQ(device(), "/dev/mmcblk0");
}

TEST_F(Storage, MountTriesVfatThenExfatAndCreatesTheMediaFolders)
{
    const struct {
        const char *card;
        int result;
    } cases[] = {{"vfat", 0}, {"exfat", 0}, {"ntfs", -1}};
    // vfat and exfat cards mount and ntfs is refused with -1. Each mount creates the media
    // folders, which are reachable both on the card and through /mnt. A repeat mount and a remount
    // both return 0. After each unmount DCIM is out of reach.
    for (const auto &c : cases) {
        insert(c.card);
        EXPECT_EQ(StorageMount(0), c.result) << c.card;
        EXPECT_EQ(StorageIsMounted(), c.result == 0 ? 1 : 0) << c.card;
        if (c.result == 0) {
            EXPECT_TRUE(is_dir(temp_path("/emu/sdcard/DCIM/100TAVO_VID"))) << c.card;
            EXPECT_TRUE(is_dir(temp_path(STORAGE_PHOTO_DIR))) << "reached through /mnt";
            EXPECT_GT(StorageGetTotalSize(), 0u);
            EXPECT_EQ(StorageMount(0), 0) << "already mounted";
            EXPECT_EQ(StorageReMount(), 0);
        }
        EXPECT_EQ(StorageUnMount(), 0);
        EXPECT_EQ(StorageIsMounted(), 0);
        EXPECT_FALSE(is_dir(temp_path(STORAGE_DCIM_DIR))) << c.card;
    }
    // After an exfat card the forced mount of a fresh vfat card uses vfat again.
    insert("exfat");
    ASSERT_EQ(StorageMount(0), 0);
    // Formatting an exfat card leaves a vfat node and a mounted card.
    EXPECT_EQ(StorageFormat(), 0);
    EXPECT_EQ(temp_read("/dev/mmcblk0p1"), "vfat\n");
    EXPECT_EQ(StorageIsMounted(), 1);
}

TEST_F(Storage, MountLeftByAnEarlierRunIsTakenOver)
{
    // An earlier run killed while the card was mounted: /mnt still reaches the card.
    rmdir(temp_path("/mnt").c_str());
    // /mnt is left as a link to the card's folder, as an earlier run would leave it. The mount
    // reuses it instead of failing, and the card's file stays readable.
    ASSERT_EQ(symlink(temp_path("/emu/sdcard").c_str(), temp_path("/mnt").c_str()), 0);
    temp_write("/emu/sdcard/kept", "data");
    EXPECT_EQ(StorageMount(0), 0);
    EXPECT_EQ(StorageIsMounted(), 1);
    EXPECT_EQ(temp_read("/mnt/kept"), "data") << "the same card, mounted again";
    EXPECT_EQ(StorageFormat(), 0) << "a format reaches the card";
    EXPECT_EQ(StorageUnMount(), 0);
    EXPECT_FALSE(is_dir(temp_path(STORAGE_DCIM_DIR))) << "unmounted: the card is out of reach";
}

TEST_F(Storage, DeviceNodeThatNeverAppearsFailsAfterAWhile)
{
    remove_card();
    auto start = std::chrono::steady_clock::now();
    // With no node, the mount waits at least 2 s for it to appear before giving up. The upper
    // bound is scaled by test_ms for slow hosts.
    EXPECT_EQ(StorageMount(0), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_LT(waited, std::chrono::milliseconds(test_ms(10000)));
    EXPECT_EQ(StorageIsMounted(), 0);
}

TEST_F(Storage, MediaFolderFailureKeepsTheRealMountState)
{
    // A regular file named DCIM blocks the media folders, so the mount returns -2 while the card
    // stays mounted. The next mount only reports 0.
    temp_write("/emu/sdcard/DCIM", "a file in the way");
    EXPECT_EQ(StorageMount(0), -2);
    EXPECT_EQ(StorageIsMounted(), 1) << "the card is mounted";
    EXPECT_EQ(StorageMount(0), 0) << "and never mounted twice";
}

TEST_F(Storage, FormatEmptiesTheCardAndMountsItAgain)
{
    // Formatting erases the card's files, mounts it again and recreates the video folder.
    ASSERT_EQ(StorageMount(0), 0);
    temp_write("/mnt/DCIM/100TAVO_VID/Rec_0001.mp4", "video");
    EXPECT_EQ(StorageFormat(), 0);
    EXPECT_EQ(StorageIsMounted(), 1);
    EXPECT_EQ(temp_read("/mnt/DCIM/100TAVO_VID/Rec_0001.mp4"), "<missing>");
    EXPECT_TRUE(is_dir(temp_path(STORAGE_VIDEO_DIR)));
}

TEST_F(Storage, FormatFailsWhileAFileOnTheCardIsOpen)
{
    ASSERT_EQ(StorageMount(0), 0);
    temp_write("/mnt/DCIM/100TAVO_VID/Rec_0001.mp4", "video");
    int fd = open(temp_path("/mnt/DCIM/100TAVO_VID/Rec_0001.mp4").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A file open on the card makes the format fail. The card stays mounted and keeps the file.
    EXPECT_LT(StorageFormat(), 0);
    close(fd);
    EXPECT_EQ(StorageIsMounted(), 1);
    EXPECT_EQ(temp_read("/mnt/DCIM/100TAVO_VID/Rec_0001.mp4"), "video") << "nothing erased";
}

TEST_F(Storage, FormatFailsWhenMkfsFails)
{
    ASSERT_EQ(StorageMount(0), 0);
    // With the node gone, mkfs fails. The format has unmounted the card by then, so it ends
    // unmounted.
    remove_card(); // the host's mkfs needs the device node
    EXPECT_LT(StorageFormat(), 0);
    EXPECT_EQ(StorageIsMounted(), 0);
}

// A format on a root folder that cannot take the node's new bytes (a file-size limit of 0 stands in for a
// full disk, as root too): the format fails and the node stays as it was, never emptied, which every later
// start would take for an unformatted card; the card keeps its files.
TEST_F(Storage, FormatThatCannotWriteKeepsTheDeviceNodeWhole)
{
    insert("exfat");
    ASSERT_EQ(StorageMount(0), 0);
    temp_write("/mnt/DCIM/100TAVO_VID/Rec_0001.mp4", "video");
    // Only the soft limit drops to 0 and the hard limit is kept, so the later setrlimit can raise
    // it back. SIGXFSZ is ignored because its default action ends the process; ignored, an
    // over-limit write fails with EFBIG instead.
    struct rlimit old_limit, no_bytes = {0, 0};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    no_bytes.rlim_max = old_limit.rlim_max;
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &no_bytes), 0);
    const int formatted = StorageFormat();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_LT(formatted, 0);
    EXPECT_EQ(temp_read("/dev/mmcblk0p1"), "exfat\n");
    // No temporary node is left behind, and the original still names exfat.
    EXPECT_EQ(temp_read("/dev/mmcblk0p1.tmp"), "<missing>");
    EXPECT_EQ(temp_read("/emu/sdcard/DCIM/100TAVO_VID/Rec_0001.mp4"), "video");
}

TEST_F(Storage, HotPlugEventsMountAndUnmount)
{
    StorageStartDetectThread();
    // The thread mounts a card present at its start. A second start is refused while it runs.
    ASSERT_TRUE(eventually([] { return StorageIsMounted() == 1; })) << "a card present at start is mounted";
    StorageStartDetectThread(); // "alread start"

    const std::string junk(2000, 'x'); // longer than a receive: cut, terminated, ignored
    // The send is retried until the thread's socket is open. The junk message then reaches it
    // first, ahead of the events below.
    ASSERT_TRUE(eventually([&] { return storage_host_send_uevent(junk.c_str()) == 0; }));
    storage_host_send_uevent("remove@/devices/platform/sdcard/mmc_host/mmc1/block/mmcblk1/mmcblk1p1");
    storage_host_send_uevent("change@/block/mmcblk0/mmcblk0p1");
    // This gives the thread time to act on the mmcblk1 remove and the change action, neither of
    // which may unmount the card.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(StorageIsMounted(), 1) << "events of other devices and actions are ignored";

    remove_card();
    // After a remove event for mmcblk0p1 the card is unmounted and the device path is cleared. The
    // add event after the node returns finds and mounts it again.
    storage_host_send_uevent("remove@/devices/platform/sdcard/mmc_host/mmc0/block/mmcblk0/mmcblk0p1");
    ASSERT_TRUE(eventually([] { return StorageIsMounted() == 0; }));
    EXPECT_EQ(device(), "");

    insert("vfat");
    storage_host_send_uevent("add@/devices/platform/sdcard/mmc_host/mmc0/block/mmcblk0/mmcblk0p1");
    ASSERT_TRUE(eventually([] { return StorageIsMounted() == 1; }));
    EXPECT_EQ(device(), "/dev/mmcblk0p1");

    StorageStopDetectThread();
    EXPECT_EQ(StorageIsMounted(), 0) << "the thread unmounts as it ends";
}

} // namespace
