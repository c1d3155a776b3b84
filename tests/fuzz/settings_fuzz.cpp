// The settings files on any content, under a temporary root folder. The first byte picks the file:
//   0 an INI file: section, key and value on the first three lines, then the file. A write changes the
//     key's line only: every other byte of the file stays, and the value reads back.
//   1 the settings byte file: the rest is its content. The switch loads as 0 or 1, and a write changes
//     byte 0 only.
//   2 the address files: the rest is network_config.ini up to the first NUL, then setip.txt; the addresses
//     are taken and copied, and ip_rule_check must accept exactly the valid dotted addresses it reads.
#include "control/camera_state.h"
#include "core/camera_func_info.h"
#include "core/ini.h"
#include "core/ip_config.h"
#include "core/settings.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

static std::string g_root;

static void remove_root(void)
{
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/settings_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_root = tmpl;
    std::filesystem::create_directories(g_root + "/customer/store_data");
    std::filesystem::create_directories(g_root + "/customer/sd");
    setenv("CAMERA_ROOT", g_root.c_str(), 1);
    atexit(remove_root);
    // Log lines go to the log ring, which nobody drains here: when full, lines are dropped.
    get_custom_misc_func_state()->seconds = 11;
    return 0;
}

static void put(const char *fixed, const std::string &content)
{
    std::ofstream(g_root + fixed, std::ios::binary | std::ios::trunc) << content;
}

static std::string get(const char *fixed)
{
    std::ifstream f(g_root + fixed, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Cuts the next line (without its "\n") off text; the line is read as a C text, up to a NUL.
static std::string take_line(std::string *text)
{
    size_t nl = text->find('\n');
    std::string line = text->substr(0, std::min(nl, text->find('\0')));
    text->erase(0, nl == std::string::npos ? text->size() : nl + 1);
    return line;
}

static void ini_file(std::string input)
{
    const std::string section = take_line(&input), key = take_line(&input), value = take_line(&input);
    const char *path = "/customer/test.ini";
    put(path, input);
    char read[2048];
    ini_read_string(section.c_str(), key.c_str(), path, read, sizeof(read));
    ini_read_uint(section.c_str(), key.c_str(), path, 7);
    ini_read_int(section.c_str(), key.c_str(), path, -7);
    if (ini_write_string(section.c_str(), key.c_str(), value.c_str(), path) != 0) {
        if (get(path) != input) abort(); // a refused write leaves the file whole
        return;
    }
    const std::string after = get(path);
    if (after == input) return;
    // The bytes before the changed line and after it are the old ones.
    size_t differ = 0;
    while (differ < input.size() && differ < after.size() && input[differ] == after[differ])
        differ++;
    const size_t nl = differ == 0 ? std::string::npos : input.rfind('\n', differ - 1);
    const size_t start = nl == std::string::npos ? 0 : nl + 1;
    size_t old_end = input.find('\n', start);
    old_end = old_end == std::string::npos ? input.size() : old_end + 1;
    const std::string tail = input.substr(old_end);
    if (after.compare(0, start, input, 0, start) != 0 || after.size() < start + tail.size() ||
        after.compare(after.size() - tail.size(), tail.size(), tail) != 0)
        abort();
    // The new line is one line, and its value reads back (the reader skips blanks in front of a value).
    const std::string line = after.substr(start, after.size() - tail.size() - start);
    if (line.find('\n') != line.size() - 1) abort();
    const std::string expected = value.substr(std::min(value.find_first_not_of(" \t"), value.size()));
    if (ini_read_string(section.c_str(), key.c_str(), path, read, sizeof(read)) != 0 || expected != read)
        abort();
}

static void func_info_file(const std::string &input)
{
    put(CAMERA_FUNC_INFO_PATH, input);
    uint8_t buf[4];
    int n = file_get_camera_func_info(buf);
    if (n > 4 || (n < 0 && !input.empty())) abort();
    camera_func_info_init();
    const uint8_t on = get_camera_sdk_state()->auto_start_record.load();
    if (on > 1) abort();
    const uint8_t value = input.empty() ? 1 : uint8_t(input[0] ^ 1);
    file_set_camera_func_info(value);
    std::string expected = input;
    if (expected.empty())
        expected.push_back(char(value));
    else
        expected[0] = char(value);
    if (get(CAMERA_FUNC_INFO_PATH) != expected) abort();
}

// The oracle: 1 to 3 digits of at most 255 in each of four parts, the last one not 0, at most 15 characters.
static bool valid_address(const std::string &ip)
{
    if (ip.empty() || ip.size() > 15) return false;
    int parts = 0;
    for (size_t at = 0;;) {
        size_t dot = ip.find('.', at);
        std::string part = ip.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long v = std::stoul(part);
        if (v > 255) return false;
        parts++;
        if (dot == std::string::npos) return parts == 4 && v != 0;
        at = dot + 1;
    }
}

static void address_files(const std::string &input)
{
    const size_t nul = input.find('\0');
    const std::string first = input.substr(0, std::min(nul, input.find('\n')));
    if ((ip_rule_check(first.c_str()) == 1) != valid_address(first)) abort();
    put(NETWORK_CONFIG_PATH, input.substr(0, nul));
    put(IP_SETIP_PATH, nul == std::string::npos ? "" : input.substr(nul + 1));
    put(IP_CURIP_PATH, "[NET_CONFIG]\r\nIP = \r\n");
    IP_Network_Ini_Write();
    IP_Network_Ini_Read();
    char ip[64];
    for (const char *fixed : {NETWORK_CONFIG_PATH, IP_SETIP_PATH, IP_CURIP_PATH}) {
        if (ini_read_string(NETWORK_SECTION, "IP", fixed, ip, sizeof(ip)) != 0) continue;
        if ((ip_rule_check(ip) == 1) != valid_address(ip)) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        ini_file(input);
        break;
    case 1:
        func_info_file(input);
        break;
    default:
        address_files(input);
    }
    return 0;
}
