/*
 * Moves the camera's IP address between network_config.ini and two files on the SD card, using the
 * INI reader and writer. A periodic tick watches the SDK's card flag. On a card newly seen, it
 * mounts the card's first partition (vfat, then exfat) unless the storage module holds it, creates
 * missing address files from a fixed template, and unmounts. It then runs the exchange Read,
 * Write, Read. g_card_absent keeps this to once per insertion, and a failed mount leaves it set so
 * the next tick tries again.
 */
#include "core/ip_config.h"

#include "control/camera_state.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/module_storage.h"
#include "core/settings.h"
#include "root_path.h"
#include "storage.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#define IP_SD_DEVICE "/dev/mmcblk0p1"
#define IP_SD_MOUNT_POINT "/mnt"

// Written as it is into a missing address file, closing NUL included.
static const char IP_FILE_TEMPLATE[] = "[NET_CONFIG]\r\nIP = \r\n";
// 21 characters of text plus the closing NUL. A new file's IP value is empty, which ip_rule_check
// answers with 5, so nothing is taken from it.
static_assert(sizeof(IP_FILE_TEMPLATE) == 22, "the template is 22 bytes");

// g_toggle, which only ever flips between 0 and 1, indexes this table.
static const char *const IP_TOGGLE_ADDRESS[2] = {"192.168.1.25", "192.168.1.26"};

static uint8_t g_card_absent = 1; // at the last look
static uint8_t g_toggle = 0;

int ip_rule_check(const char *ip)
{
    if (!ip) return 5;
    // Length is checked before the characters, so a 16-character text of letters answers 4, not 3.
    if (strlen(ip) > 15) return 4;
    int dots = 0, digits = 0, octet = 0;
    for (const char *p = ip; *p; p++) {
        if (*p == '.') {
            if (digits == 0) return 5; // a leading dot or an empty octet
            if (octet > 255) return 2;
            dots++;
            digits = octet = 0;
        } else if (*p >= '0' && *p <= '9') {
            digits++;
            if (octet <= 255) octet = octet * 10 + (*p - '0');
        } else {
            return 3;
        }
    }
    if (dots != 3 || octet == 0 || octet > 255) return 5;
    return 1;
}

// IP of [NET_CONFIG] in the file, without one trailing character that is not a digit; 0 or the reader's -1.
static int read_ip(const char *path, char ip[IP_TEXT_MAX])
{
    memset(ip, 0, IP_TEXT_MAX);
    const int ret = ini_read_string(NETWORK_SECTION, "IP", path, ip, IP_TEXT_MAX);
    const size_t len = strlen(ip);
    if (len > 0 && (ip[len - 1] < '0' || ip[len - 1] > '9')) ip[len - 1] = '\0';
    return ret;
}

int IP_Network_Ini_Read(void)
{
    char ip[IP_TEXT_MAX];
    if (read_ip(NETWORK_CONFIG_PATH, ip) != 0) {
        LOG_INFO("get ip error\n");
        return -1;
    }
    const int rule = ip_rule_check(ip);
    if (rule != 1) {
        LOG_ERR("ip rule error(%d)!! ip(%u):%s \n", rule, unsigned(strlen(ip)), ip);
        return -1;
    }
    LOG_INFO("get ip(%u):%s\n", unsigned(strlen(ip)), ip);
    // If curip.txt has no IP key, this returns 0 and writes nothing.
    return ini_write_string(NETWORK_SECTION, "IP", ip, IP_CURIP_PATH);
}

int IP_Network_Ini_Write(void)
{
    char ip[IP_TEXT_MAX], stored[IP_TEXT_MAX];
    const int ret = read_ip(IP_SETIP_PATH, ip);
    if (ret != 0) {
        LOG_ERR("get ip error,ret=%d\n", ret);
        return -1;
    }
    // The result is not checked. A failed read leaves stored empty, so any valid address differs
    // from it and is written.
    read_ip(NETWORK_CONFIG_PATH, stored);
    const int rule = ip_rule_check(ip);
    if (rule != 1) {
        LOG_ERR("ip rule error(%d)!! ip(%u):%s \n", rule, unsigned(strlen(ip)), ip);
        return -1;
    }
    if (strcmp(ip, stored) == 0) return 0;
    LOG_INFO("get ip(%u):%s\n", unsigned(strlen(ip)), ip);
    return ini_write_string(NETWORK_SECTION, "IP", ip, NETWORK_CONFIG_PATH);
}

static int mount_as(const char *fstype)
{
    char dev[PATH_MAX], mnt[PATH_MAX];
    if (root_path(IP_SD_DEVICE, dev, sizeof(dev)) < 0 || root_path(IP_SD_MOUNT_POINT, mnt, sizeof(mnt)) < 0) {
        // Sets errno so that the caller's strerror shows a reason.
        errno = ENAMETOOLONG;
        return -1;
    }
    // MS_SYNCHRONOUS makes each write to the card go out at once.
    return storage_get_ops()->mount(dev, mnt, fstype, MS_SYNCHRONOUS, "iocharset=utf8");
}

static int unmount_card(void)
{
    char mnt[PATH_MAX];
    if (root_path(IP_SD_MOUNT_POINT, mnt, sizeof(mnt)) < 0) return -1;
    return storage_get_ops()->umount(mnt, 0);
}

// Mounts the card vfat, else exfat. 1 mounted here, 0 mounted already (busy), -1 failed; *last gets the
// last mount result. The first mount and the exchange's mount log in their own forms.
static int mount_card(int exchange, int *last)
{
    // EBUSY is taken as already mounted and answers 0, so the caller does not unmount a card it
    // did not mount.
    int ret = *last = mount_as("vfat");
    if (ret == 0) {
        if (exchange) LOG_INFO("fat32 sd card mount success or %s:%d\n", strerror(errno), ret);
        return 1;
    }
    if (errno == EBUSY) {
        if (exchange) LOG_INFO("fat32 sd card mount success or %s:%d\n", strerror(errno), ret);
        return 0;
    }
    if (!exchange) LOG_ERR("fat32 sd card mount error, %s:%d\n", strerror(errno), ret);
    ret = *last = mount_as("exfat");
    if (ret != 0) {
        LOG_ERR("exfat sd card mount error, %s:%d\n", strerror(errno), ret);
        return -1;
    }
    if (exchange) LOG_INFO("exfat sd card mount success\n");
    return 1;
}

static void create_if_missing(const char *fixed)
{
    char path[PATH_MAX];
    // Does nothing when the path cannot be resolved or the file already exists. The template is
    // written with its closing NUL.
    if (root_path(fixed, path, sizeof(path)) < 0 || access(path, F_OK) == 0) return;
    // Under a temporary name first: a full disk leaves no cut file, which would stay for good.
    char tmp[PATH_MAX + 4];
    snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, IP_FILE_TEMPLATE, sizeof(IP_FILE_TEMPLATE)) == sizeof(IP_FILE_TEMPLATE);
    // The close result counts as well. On any failure the temporary file is removed, and the real
    // name is never made.
    ok = (fd < 0 || close(fd) == 0) && ok && rename(tmp, path) == 0;
    if (!ok) unlink(tmp);
    if (ok) {
        printf("\033[0;32m[DBG]:%s[%d]: \033[0m", __func__, __LINE__);
        printf("open %s success\n", path);
    } else {
        printf("\033[0;31m[ERR]:%s[%d]: \033[0m", __func__, __LINE__);
        printf("create file %s error\n", path);
    }
}

static int both_files_exist(void)
{
    char set[PATH_MAX], cur[PATH_MAX];
    return root_path(IP_SETIP_PATH, set, sizeof(set)) >= 0 &&
           root_path(IP_CURIP_PATH, cur, sizeof(cur)) >= 0 && access(set, F_OK) == 0 &&
           access(cur, F_OK) == 0;
}

// The exchange, on a card mounted here or held by the storage module.
static int exchange_addresses(int held, int *last)
{
    // A card the storage module holds is neither mounted nor unmounted here. The first Read
    // records the address in force before setip.txt may change it, and the second puts the new
    // address into curip.txt. Their results are not checked.
    const int mounted = held ? 0 : mount_card(1, last);
    if (mounted < 0) return -1;
    IP_Network_Ini_Read();
    IP_Network_Ini_Write();
    IP_Network_Ini_Read();
    // *last gets the unmount result, so that the tick can log an unmount failure.
    if (mounted == 1) *last = unmount_card();
    return 0;
}

int IP_SDCard_Mount_rw_ontick(void)
{
    const uint8_t inserted = get_camera_sdk_state()->cur_sd_insert_status.load();
    if (inserted == 1 && g_card_absent) {
        // A card the storage module holds stays mounted: the recorder writes to it.
        const int held = StorageIsMounted() == 1;
        int last = 0;
        const int mounted = held ? 0 : mount_card(0, &last);
        // g_card_absent stays set, so the next tick tries the mount again.
        if (mounted < 0) return -1;
        create_if_missing(IP_SETIP_PATH);
        create_if_missing(IP_CURIP_PATH);
        if (mounted == 1) last = unmount_card();
        if (both_files_exist() && exchange_addresses(held, &last) < 0) return -1;
        // Set even when the exchange was skipped because a file is missing, so the card is not
        // looked at again until it is taken out.
        g_card_absent = 0;
        if (last < 0) LOG_ERR("%s\n", strerror(errno));
    } else if (inserted == 0 && !g_card_absent) {
        LOG_ERR("SD Card error!\n");
        g_card_absent = 1;
    }
    return 0;
}

int IP_Network_Ini_Toggle(int on)
{
    if (on != 1) return 0;
    const char *ip = IP_TOGGLE_ADDRESS[g_toggle];
    g_toggle ^= 1;
    ini_write_string(NETWORK_SECTION, "IP", ip, NETWORK_CONFIG_PATH);
    // The write's result is not used. The answer is the number after the last dot: 25 or 26.
    return atoi(strrchr(ip, '.') + 1);
}
