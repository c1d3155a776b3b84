// The SD card's outside texts on the host card, under a temporary root folder. The first byte picks:
//   even: the rest is /proc/partitions, from which the device is looked up;
//   odd:  the rest is a hot-plug message, with a partition table that names mmcblk0p1, whose node holds a
//         FAT card. "add" while unmounted mounts exactly when the message names the device, "remove" while
//         mounted unmounts exactly then, anything else changes nothing.
// The device path is always empty or "/dev/" and a name of 1 to 15 letters and digits.
#include "control/camera_state.h"
#include "core/module_storage.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

static std::string g_root;

static void remove_root(void)
{
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

static void put(const char *fixed, const std::string &content)
{
    std::ofstream(g_root + fixed, std::ios::binary | std::ios::trunc) << content;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/sd_card_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_root = tmpl;
    for (const char *dir : {"/proc", "/dev", "/customer/store_data"})
        std::filesystem::create_directories(g_root + dir);
    put("/dev/mmcblk0p1", "vfat\n");
    setenv("CAMERA_ROOT", g_root.c_str(), 1);
    atexit(remove_root);
    // Log lines go to the log ring, which nobody drains here: when full, lines are dropped.
    get_custom_misc_func_state()->seconds = 11;
    return 0;
}

static std::string device_name(void)
{
    char path[64];
    if (StorageGetDevicePath(path, sizeof(path)) < 0) abort();
    std::string name = path;
    if (name.empty()) return name;
    if (name.rfind("/dev/", 0) != 0 || name.size() < 6 || name.size() > 20) abort();
    name.erase(0, 5);
    for (char c : name)
        if (!isalnum((unsigned char)c)) abort();
    return name;
}

static void partitions(const std::string &text)
{
    put("/proc/partitions", text);
    StorageFindDevice();
    const std::string name = device_name();
    if (!name.empty() && text.find(name) == std::string::npos) abort();
}

static void hot_plug(const std::string &message)
{
    put("/proc/partitions", "major minor  #blocks  name\n\n 179        0   15558144 mmcblk0\n"
                            " 179        1   15554048 mmcblk0p1\n");
    const bool was_mounted = StorageIsMounted();
    const std::string before = device_name();
    StorageHandleUevent(message.c_str());
    const std::string action = message.substr(0, message.find('@'));
    bool mounted = was_mounted;
    if (action == "add" && !was_mounted)
        mounted = message.find("mmcblk0p1") != std::string::npos;
    else if (action == "remove" && was_mounted)
        mounted = before.empty() || message.find(before) == std::string::npos;
    if (bool(StorageIsMounted()) != mounted) abort();
    device_name();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    // The detection thread's message is a terminated text of at most 1023 bytes.
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        text = text.substr(0, std::min(text.find('\0'), size_t(1023)));
        hot_plug(text);
    } else {
        partitions(text);
    }
    return 0;
}
