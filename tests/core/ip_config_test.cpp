// The SD-card address files on the host card: the address rules, the exchange between setip.txt,
// curip.txt and network_config.ini, the mounts it makes (vfat, then exfat) and the card that the storage
// module holds, and the files read back by Python's configparser and compared byte for byte with xxd.
#include "control/camera_state.h"
#include "core/ip_config.h"
#include "core/module_storage.h"
#include "record/host_card.h"
#include "storage.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace
{

TEST(IpRule, Codes)
{
    struct {
        const char *ip;
        int code;
    } cases[] = {
        {"192.168.100.200", 1}, {"1.2.3.4", 1},    {"192.168.100.2001", 4}, {"1.2.3.256", 5},
        {"1.2.3", 5},           {"1.2.3.0", 5},    {"1.2.300.4", 2},        {"1.2.3.x", 3},
        {nullptr, 5},           {"", 5},           {".1.2.3", 5},           {"1..2.3", 5},
        {"1.2.3.", 5},          {"1.2.3.4\r", 3},  {"1.2.3.4.5", 5},        {"123456789012345678901234", 4},
        {"999.1.1.1", 2},       {"0001.2.3.4", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ip_rule_check(c.ip), c.code) << (c.ip ? c.ip : "(null)");
}

// The calls that reach the card, passed on to the host card.
std::vector<std::string> g_calls;
int record_mount(const char *dev, const char *target, const char *fstype, unsigned long flags,
                 const char *data)
{
    g_calls.push_back(std::string("mount ") + fstype + (flags == MS_SYNCHRONOUS ? " sync " : " ? ") + data);
    return storage_host_ops.mount(dev, target, fstype, flags, data);
}
int record_umount(const char *target, int flags)
{
    g_calls.push_back("umount");
    return storage_host_ops.umount(target, flags);
}
storage_ops g_recording_ops;

const std::string TEMPLATE("[NET_CONFIG]\r\nIP = \r\n\0", 22);

class IpConfig : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_recording_ops = storage_host_ops;
        g_recording_ops.mount = record_mount;
        g_recording_ops.umount = record_umount;
        storage_set_ops(&g_recording_ops);
        ASSERT_TRUE(prepare_host_card(temp_root()));
        ASSERT_EQ(system(("rm -rf '" + temp_path("/customer/sd") + "' && mkdir -p '" +
                          temp_path("/customer/sd") + "'")
                             .c_str()),
                  0);
        temp_write("/customer/network_config.ini",
                   "[NET_CONFIG]\nIP = 192.168.1.25\nGATEWAY = 192.168.1.1\n");
        g_calls.clear();
    }
    void TearDown() override
    {
        remove_card();
        storage_set_ops(nullptr);
    }
    void insert_card() { get_camera_sdk_state()->cur_sd_insert_status = 1; }
    void remove_card()
    {
        get_camera_sdk_state()->cur_sd_insert_status = 0;
        IP_SDCard_Mount_rw_ontick();
    }
    static std::string stored_ip()
    {
        const std::string s = temp_read("/customer/network_config.ini");
        const size_t at = s.find("IP = ");
        return at == std::string::npos ? "" : s.substr(at + 5, s.find('\n', at) - at - 5);
    }
};

// First insertion: both files created from the template, then exchanged at once.
TEST_F(IpConfig, FirstCardCreatesTheFilesAndExchanges)
{
    insert_card();
    EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"mount vfat sync iocharset=utf8", "umount",
                                                 "mount vfat sync iocharset=utf8", "umount"}));
    EXPECT_EQ(temp_read(IP_SETIP_PATH), TEMPLATE) << "an empty address is not taken";
    EXPECT_EQ(stored_ip(), "192.168.1.25");
    const std::string cur = temp_read(IP_CURIP_PATH);
    EXPECT_NE(cur.find("IP = 192.168.1.25\r\n"), std::string::npos) << cur;

    // The same card stays: nothing more until it goes and comes back.
    g_calls.clear();
    EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_TRUE(g_calls.empty());

    // Python reads both files; xxd shows curip.txt byte for byte.
    const std::string py = "import configparser,sys\n"
                           "for f in sys.argv[1:]:\n"
                           "  c=configparser.ConfigParser(allow_no_value=True)\n"
                           "  c.read_string(open(f,'rb').read().decode().replace('\\0',''))\n"
                           "  print(repr(c['NET_CONFIG']['IP']))\n";
    temp_write("/check.py", py);
    FILE *p = popen(("python3 " + temp_path("/check.py") + " " + temp_path(IP_SETIP_PATH) + " " +
                     temp_path(IP_CURIP_PATH) + " && xxd -p -c 256 " + temp_path(IP_CURIP_PATH))
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    EXPECT_EQ(pclose(p), 0);
    std::string hexes;
    for (unsigned char c : cur) {
        char h[3];
        snprintf(h, sizeof(h), "%02x", c);
        hexes += h;
    }
    EXPECT_EQ(out, "''\n'192.168.1.25'\n" + hexes + "\n");
}

TEST_F(IpConfig, NewAddressFromSetip)
{
    struct {
        const char *what;
        std::string setip;
        std::string stored;
    } cases[] = {
        {"valid", "[NET_CONFIG]\r\nIP = 10.0.0.7\r\n", "10.0.0.7"},
        {"same as stored", "[NET_CONFIG]\nIP = 192.168.1.25\n", "192.168.1.25"},
        {"invalid", "[NET_CONFIG]\nIP = 1..2.3\n", "192.168.1.25"},
        {"leading dot", "[NET_CONFIG]\nIP = .1.2.3\n", "192.168.1.25"},
        {"without the key", "[NET_CONFIG]\nGATEWAY = 1.2.3.4\n", "192.168.1.25"},
        {"one trailing non-digit dropped", "[NET_CONFIG]\nIP = 10.1.1.9x\n", "10.1.1.9"},
    };
    for (const auto &c : cases) {
        temp_write("/customer/network_config.ini",
                   "[NET_CONFIG]\nIP = 192.168.1.25\nGATEWAY = 192.168.1.1\n");
        temp_write(IP_SETIP_PATH, c.setip);
        temp_write(IP_CURIP_PATH, TEMPLATE);
        insert_card();
        EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), 0) << c.what;
        EXPECT_EQ(stored_ip(), c.stored) << c.what;
        EXPECT_NE(temp_read(IP_CURIP_PATH).find("IP = " + c.stored + "\r\n"), std::string::npos) << c.what;
        remove_card();
    }
    // setip.txt missing: it is created from the template and nothing is taken.
    temp_write("/customer/network_config.ini", "[NET_CONFIG]\nIP = 192.168.1.25\n");
    unlink(temp_path(IP_SETIP_PATH).c_str());
    insert_card();
    EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_EQ(temp_read(IP_SETIP_PATH), TEMPLATE);
    EXPECT_EQ(stored_ip(), "192.168.1.25");
}

TEST_F(IpConfig, CardsAndMounts)
{
    // No card: nothing happens.
    EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_TRUE(g_calls.empty());

    // An exfat card: vfat is tried first.
    temp_write("/dev/mmcblk0p1", "exfat\n");
    insert_card();
    EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    ASSERT_GE(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], "mount vfat sync iocharset=utf8");
    EXPECT_EQ(g_calls[1], "mount exfat sync iocharset=utf8");
    remove_card();

    // An unformatted card: -1, and it is tried again on the next tick.
    temp_write("/dev/mmcblk0p1", "none\n");
    g_calls.clear();
    insert_card();
    EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), -1);
    EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), -1);
    EXPECT_EQ(g_calls.size(), 4u);
    remove_card();

    // A card the storage module holds is used as mounted and stays mounted.
    temp_write("/dev/mmcblk0p1", "vfat\n");
    StorageFindDevice();
    ASSERT_EQ(StorageMount(0), 0);
    ASSERT_EQ(StorageIsMounted(), 1);
    temp_write(IP_SETIP_PATH, "[NET_CONFIG]\nIP = 10.0.0.8\n");
    g_calls.clear();
    insert_card();
    EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    EXPECT_TRUE(g_calls.empty()) << g_calls[0];
    EXPECT_EQ(stored_ip(), "10.0.0.8");
    EXPECT_EQ(StorageIsMounted(), 1);
    struct stat st;
    EXPECT_EQ(lstat(temp_path("/mnt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the card is still mounted";
    StorageUnMount();
}

// curip.txt read-only: the address cannot be written there, nothing else breaks.
TEST_F(IpConfig, ReadOnlyCuripAndToggle)
{
    temp_write(IP_SETIP_PATH, TEMPLATE);
    temp_write(IP_CURIP_PATH, TEMPLATE);
    chmod(temp_path("/customer/sd").c_str(), 0555); // the copy-and-rename cannot happen
    insert_card();
    EXPECT_EQ(IP_SDCard_Mount_rw_ontick(), 0);
    chmod(temp_path("/customer/sd").c_str(), 0755);
    if (geteuid() != 0) {
        EXPECT_EQ(temp_read(IP_CURIP_PATH), TEMPLATE);
    }
    EXPECT_EQ(stored_ip(), "192.168.1.25");

    EXPECT_EQ(IP_Network_Ini_Toggle(0), 0);
    EXPECT_EQ(stored_ip(), "192.168.1.25");
    EXPECT_EQ(IP_Network_Ini_Toggle(1), 25);
    EXPECT_EQ(IP_Network_Ini_Toggle(1), 26);
    EXPECT_EQ(stored_ip(), "192.168.1.26");
    EXPECT_EQ(IP_Network_Ini_Toggle(1), 25);
    EXPECT_EQ(stored_ip(), "192.168.1.25");
}

} // namespace
