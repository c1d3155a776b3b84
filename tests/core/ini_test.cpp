/*
 * Tests the settings-file reader and writer on real files that temp_write creates under a
 * temporary root and temp_read checks. Table-driven reads run over one sample file in both LF and
 * CRLF form, and number parsing is checked into uint32 and int32 with a default. Writes must
 * change only the key's line and refuse unsafe or over-long values without touching the file. They
 * must apply several keys all or none and leave no ".tmp" copy behind, even when the file size
 * limit cuts the copy short or several threads write at once.
 */
#include "core/ini.h"

#include "../video/log_capture.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Every test writes this one path before reading it, so no test depends on what an earlier test
// left there.
const char *const kFile = "/customer/ini_test.ini";

// The lines of a settings file with every kind of line the reader meets; the last one has no line end.
std::string sample(const std::string &eol)
{
    // Each entry probes one rule: commented copies of BitRate before the real one, a longer key
    // sharing its prefix, blanks around and after values, a line with no "=", a 2000-byte value,
    // and the same key in later sections.
    const std::vector<std::string> lines = {
        "# BitRate = 7 outside any section",
        "[MAIN_STREAM_DEFAULT]",
        "// BitRate = 8",
        "#BitRate = 9",
        "BitRateMax = 9999",
        "BitRate = 1570",
        "Codec = 2  ",
        "Fps=30",
        "Name =   x y  ",
        "Empty =",
        "no equals sign here",
        std::string("bin\x01\xff\x7f=zz", 9),
        "  Indented = 1",
        "Long = " + std::string(2000, 'L'),
        "[MAIN_STREAM_CUSTOM]",
        "RES_Width = 1920",
        "[MEDIA_RECORD]",
        "BitRate = 10",
        "Last = end",
    };
    std::string s;
    // The separator goes after every line but the last: 19 lines get 18 line ends, so the file
    // ends on "Last = end" with no line end.
    for (size_t i = 0; i < lines.size(); i++)
        s += lines[i] + (i + 1 < lines.size() ? eol : "");
    return s;
}

struct read_case {
    const char *section;
    const char *key;
    const char *value; // nullptr: not found
};

// LF and CRLF files read alike.
class IniRead : public ::testing::TestWithParam<std::string>
{
};

TEST_P(IniRead, TableOfReads)
{
    // GetParam() is the line end, so the same table runs over the LF file and the CRLF file; a
    // kept "\r" would fail exact checks such as "end".
    temp_write(kFile, sample(GetParam()));
    const read_case cases[] = {
        {"MAIN_STREAM_DEFAULT", "BitRate", "1570"}, // not BitRateMax, not the comments
        {"MAIN_STREAM_DEFAULT", "BitRateMax", "9999"},
        {"MAIN_STREAM_DEFAULT", "Codec", "2  "}, // trailing blanks stay
        {"MAIN_STREAM_DEFAULT", "Fps", "30"},    // no blanks around "="
        {"MAIN_STREAM_DEFAULT", "Name", "x y  "},
        {"MAIN_STREAM_DEFAULT", "Empty", ""},
        {"MAIN_STREAM_DEFAULT", "Indented", nullptr},  // blanks before a key do not match
        {"MAIN_STREAM_DEFAULT", "RES_Width", nullptr}, // a later section's key is not this section's
        {"MAIN_STREAM_CUSTOM", "BitRate", nullptr},    // ... even when a later section has it
        {"MAIN_STREAM_CUSTOM", "RES_Width", "1920"},
        {"MEDIA_RECORD", "BitRate", "10"},
        {"MEDIA_RECORD", "Last", "end"},     // last line without a line end keeps its last character
        {"MAIN_STREAM", "BitRate", nullptr}, // a section name's prefix is another section
        {"NO_SUCH_SECTION", "BitRate", nullptr},
    };
    for (const read_case &c : cases) {
        // Prefilled so that a failed read can be shown to write nothing, not even an empty string.
        char buf[64] = "untouched";
        int ret = ini_read_string(c.section, c.key, kFile, buf, sizeof(buf));
        if (c.value) {
            EXPECT_EQ(ret, 0) << c.section << " " << c.key;
            EXPECT_STREQ(buf, c.value) << c.section << " " << c.key;
        } else {
            EXPECT_EQ(ret, -1) << c.section << " " << c.key;
            EXPECT_STREQ(buf, "untouched") << c.section << " " << c.key;
        }
    }
}

// Runs every IniRead test twice, once with "\n" and once with "\r\n" line ends.
INSTANTIATE_TEST_SUITE_P(LineEnds, IniRead, ::testing::Values("\n", "\r\n"));

TEST(Ini, ValuesAreBoundedByTheBuffer)
{
    temp_write(kFile, sample("\n"));
    // Five bytes just hold "1570" and its terminator, so a value one byte shorter than the buffer
    // is accepted.
    char exact[5];
    EXPECT_EQ(ini_read_string("MAIN_STREAM_DEFAULT", "BitRate", kFile, exact, sizeof(exact)), 0);
    EXPECT_STREQ(exact, "1570");
    // Four bytes would lose either the terminator or a digit, so the read fails and the prefilled
    // "abc" must survive.
    char small[4] = "abc";
    EXPECT_EQ(ini_read_string("MAIN_STREAM_DEFAULT", "BitRate", kFile, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "abc") << "an over-long value is refused, never cut";
    std::vector<char> big(4096);
    EXPECT_EQ(ini_read_string("MAIN_STREAM_DEFAULT", "Long", kFile, big.data(), big.size()), 0);
    EXPECT_EQ(std::string(big.data()), std::string(2000, 'L'));
    // 128 bytes cannot hold the 2000-character value, so this read fails like the small one, while
    // the 4096-byte buffer above takes it whole.
    char tiny[128];
    EXPECT_EQ(ini_read_string("MAIN_STREAM_DEFAULT", "Long", kFile, tiny, sizeof(tiny)), -1);
}

TEST(Ini, MissingEmptyAndBinaryFiles)
{
    char buf[16];
    // A missing file is told by name, once for each try.
    log_capture_start();
    // Stderr is captured alongside the log to show that the open error goes only to the log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ini_read_string("S", "K", "/customer/no_such.ini", buf, sizeof(buf)), -1);
    EXPECT_EQ(ini_write_string("S", "K", "1", "/customer/no_such.ini"), -1);
    std::string errors = testing::internal::GetCapturedStderr();
    std::string log = log_capture_take();
    EXPECT_EQ(errors, "");
    // The same open-error line is expected twice, once from the read and once from the write, the
    // second found after the first.
    const std::string line = "open " + temp_path("/customer/no_such.ini") + ": No such file or directory\n";
    EXPECT_NE(log.find("[ini_read_string]"), std::string::npos) << log;
    EXPECT_NE(log.find("[ini_replace]"), std::string::npos) << log;
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
    // ini_read_uint gives back its last argument when the file is missing, empty or holds no
    // readable key.
    EXPECT_EQ(ini_read_uint("S", "K", "/customer/no_such.ini", 77), 77u);
    temp_write(kFile, "");
    EXPECT_EQ(ini_read_uint("S", "K", kFile, 5), 5u);
    // The length argument keeps the embedded NUL bytes, so the file really holds them, followed by
    // 100000 filler bytes.
    temp_write(kFile, std::string("\0\0[S]\0K=1\n\xff\xfe", 12) + std::string(100000, 'x'));
    EXPECT_EQ(ini_read_uint("S", "K", kFile, 5), 5u);
    // The write is expected to return 0 here, the same result WriteRefusals expects for a key
    // missing from its section.
    EXPECT_EQ(ini_write_string("S", "K", "2", kFile), 0);
}

TEST(Ini, ReadUintTable)
{
    // Hex and octal prefixes and blanks around the digits are accepted; a value above 4294967295,
    // a minus sign or trailing letters give the default 99.
    const struct {
        const char *text;
        uint32_t expect;
    } cases[] = {
        {"0x20", 32}, {"010", 8}, {"2  ", 2},         {" 7", 7},  {"4294967295", 4294967295u},
        {"abc", 99},  {"", 99},   {"4294967296", 99}, {"-1", 99}, {"12abc", 99},
    };
    for (const auto &c : cases) {
        temp_write(kFile, std::string("[S]\nK = ") + c.text + "\n");
        EXPECT_EQ(ini_read_uint("S", "K", kFile, 99), c.expect) << '"' << c.text << '"';
    }
    EXPECT_EQ(ini_read_uint("S", "Other", kFile, 99), 99u);
}

TEST(Ini, ReadIntTable)
{
    // The signed range is exact: INT32_MIN and INT32_MAX parse, one past either end gives the
    // default, and "1.5" is refused rather than cut at the dot.
    const struct {
        const char *text;
        int32_t expect;
    } cases[] = {
        {"-0x10", -16},
        {"010", 8},
        {"-5  ", -5},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"abc", 99},
        {"", 99},
        {"2147483648", 99},
        {"-2147483649", 99},
        {"1.5", 99},
    };
    for (const auto &c : cases) {
        temp_write(kFile, std::string("[S]\nK = ") + c.text + "\n");
        EXPECT_EQ(ini_read_int("S", "K", kFile, 99), c.expect) << '"' << c.text << '"';
    }
    EXPECT_EQ(ini_read_int("S", "Other", kFile, -3), -3);
}

TEST(Ini, WriteChangesOnlyTheKeyLine)
{
    temp_write(kFile, sample("\n"));
    EXPECT_EQ(ini_write_string("MAIN_STREAM_DEFAULT", "BitRate", "2000", kFile), 0);
    std::string expect = sample("\n");
    // 14 is the length of "BitRate = 1570"; neither the commented lines nor BitRateMax contain
    // that text, so only the real key line changes and every other byte must match.
    expect.replace(expect.find("BitRate = 1570"), 14, "BitRate = 2000");
    EXPECT_EQ(temp_read(kFile), expect);

    EXPECT_EQ(ini_write_string("MAIN_STREAM_DEFAULT", "Fps", "25", kFile), 0);
    // The writer keeps the text up to and including "=" and then writes a blank and the value, so
    // "Fps=30" becomes "Fps= 25".
    expect.replace(expect.find("Fps=30"), 6, "Fps= 25");
    EXPECT_EQ(temp_read(kFile), expect);

    EXPECT_EQ(ini_write_string("MEDIA_RECORD", "Last", "tail", kFile), 0);
    // The last line had no line end; after the write it ends with "\n", so the expected text grows
    // by one byte.
    expect.replace(expect.find("Last = end"), 10, "Last = tail\n");
    EXPECT_EQ(temp_read(kFile), expect);
    // The write goes through a copy named kFile plus ".tmp", and after success that copy must be
    // gone.
    EXPECT_EQ(access(temp_path(std::string(kFile) + ".tmp").c_str(), F_OK), -1) << "no copy left";
}

TEST(Ini, WriteKeepsCrlfLineEnds)
{
    // Every line ends in "\r\n"; the rewritten line keeps its "\r" and the others stay as they
    // were.
    temp_write(kFile, "[S]\r\nA = 1\r\nB = 2\r\n");
    EXPECT_EQ(ini_write_string("S", "A", "3", kFile), 0);
    EXPECT_EQ(temp_read(kFile), "[S]\r\nA = 3\r\nB = 2\r\n");
}

TEST(Ini, WriteRefusals)
{
    const std::string before = sample("\n");
    temp_write(kFile, before);
    // A key missing from its section is not written, not even into a later section that has it.
    EXPECT_EQ(ini_write_string("MAIN_STREAM_CUSTOM", "BitRate", "5", kFile), 0);
    EXPECT_EQ(ini_write_string("NO_SUCH_SECTION", "BitRate", "5", kFile), 0);
    // Values that would inject lines or sections, and over-long ones.
    for (const char *bad : {"1\n[MEDIA_RECORD]\nBitRate = 1", "1\r", "a\tb", "\x7f", "\x1b[0m"})
        EXPECT_EQ(ini_write_string("MAIN_STREAM_DEFAULT", "BitRate", bad, kFile), -1);
    EXPECT_EQ(ini_write_string("MAIN_STREAM_DEFAULT", "BitRate", std::string(1100, '9').c_str(), kFile), -1);
    // One check after all the refusals: none of the calls may have changed a byte.
    EXPECT_EQ(temp_read(kFile), before);

    EXPECT_EQ(ini_write_string("S", "K", "1", "/customer/no_such.ini"), -1);
    // temp_read gives "<missing>" for an absent file, so the failed write left no file behind.
    EXPECT_EQ(temp_read("/customer/no_such.ini"), "<missing>") << "a missing file is not created";
}

// Several keys of one change in one replace of the file: all of them, or none when one cannot be written.
TEST(Ini, WriteValuesAllOrNone)
{
    // Section B repeats key W, so the cases can show that each value goes only to its own section.
    const std::string before = "[A]\nW = 1\nH = 2\n[B]\nW = 3\n";
    const struct {
        const char *name;
        std::vector<ini_value> values;
        int ret;
        const char *after; // nullptr: unchanged
    } cases[] = {
        {"every key",
         {{"A", "W", "10"}, {"A", "H", "20"}, {"B", "W", "30"}},
         0,
         "[A]\nW = 10\nH = 20\n[B]\nW = 30\n"},
        {"the same key name in two sections",
         {{"B", "W", "5"}, {"A", "W", "6"}},
         0,
         "[A]\nW = 6\nH = 2\n[B]\nW = 5\n"},
        {"a key missing from its section", {{"A", "W", "10"}, {"B", "H", "20"}}, -1, nullptr},
        {"a missing section", {{"A", "W", "10"}, {"C", "W", "20"}}, -1, nullptr},
        {"a refused value", {{"A", "W", "10"}, {"A", "H", "2\n[B]"}}, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_write(kFile, before);
        // In the failing cases the first value is valid, yet the file must still equal before.
        EXPECT_EQ(ini_write_values(c.values.data(), c.values.size(), kFile), c.ret);
        EXPECT_EQ(temp_read(kFile), c.after ? c.after : before);
        // Checked for every case, failing ones included, since a refused batch must also remove
        // its copy.
        EXPECT_EQ(access(temp_path(std::string(kFile) + ".tmp").c_str(), F_OK), -1) << "no copy left";
    }
}

// A UTF-8 byte-order mark in front of the first section header (a file saved by a Windows editor): that
// section is read, and a write keeps the mark.
TEST(Ini, ByteOrderMarkBeforeTheFirstSection)
{
    const std::string bom = "\xEF\xBB\xBF";
    temp_write(kFile, bom + "[A]\nK = 1\n[B]\nK = 2\n");
    char value[8];
    ASSERT_EQ(ini_read_string("A", "K", kFile, value, sizeof(value)), 0);
    EXPECT_STREQ(value, "1");
    EXPECT_EQ(ini_read_uint("B", "K", kFile, 0), 2u);
    EXPECT_EQ(ini_write_string("A", "K", "3", kFile), 0);
    EXPECT_EQ(temp_read(kFile), bom + "[A]\nK = 3\n[B]\nK = 2\n");
    log_capture_start();
    const int checked = ini_check_file(kFile);
    const std::string out = log_capture_take();
    EXPECT_EQ(checked, 0) << out;

    // Two bytes, then one byte of the mark: the file holds no section, so the read must fail.
    for (const std::string &part : {std::string("\xEF\xBB"), std::string("\xEF")}) {
        temp_write(kFile, part); // shorter than a mark: nothing to skip, nothing to find
        EXPECT_EQ(ini_read_string("A", "K", kFile, value, sizeof(value)), -1);
    }
}

// A value line before the first section header belongs to no section: the file check names it, once.
TEST(Ini, CheckNamesKeysOutsideAnySection)
{
    const struct {
        const char *name;
        std::string content;
        const char *line; // nullptr: nothing to report
    } cases[] = {
        {"key before the first header", "Fps = 25\n[A]\nK = 1\n",
         "line 1: \"Fps = 25\" is outside any section"},
        {"behind a mark",
         "\xEF\xBB\xBF"
         "Fps = 25\n[A]\n",
         "line 1: \"Fps = 25\" is outside any section"},
        {"comments and plain text before it", "# a = 1\n// b = 2\ntext\n\n[A]\nK = 1\n", nullptr},
        {"keys inside sections", "[A]\nK = 1\n[B]\nL = 2\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_write(kFile, c.content);
        log_capture_start();
        const int checked = ini_check_file(kFile);
        const std::string out = log_capture_take();
        EXPECT_EQ(checked, c.line ? -1 : 0) << out;
        if (!c.line) {
            EXPECT_EQ(out.find("outside any section"), std::string::npos) << out;
            continue;
        }
        // Finds the report, then searches the rest of the output after it to show the line is
        // named only once.
        const size_t at = out.find(c.line);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find("outside any section", at + strlen(c.line)), std::string::npos) << "once\n" << out;
    }
}

// A file system that fills up half-way through the copy: the old file stays whole.
TEST(Ini, FailedWriteLeavesTheOldFile)
{
    // The file is a little over 200000 bytes, about twice the limit set below, so the copy fails
    // half-way.
    std::string before = "[S]\nK = 1\n# " + std::string(200000, 'c') + "\n";
    temp_write(kFile, before);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails instead of ending the process.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved;
    // Only the soft limit is lowered, so the saved limits can be set back without privilege.
    limit.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    int ret = ini_write_string("S", "K", "2", kFile);
    // The limit and the handler are restored before any check, so a failing check cannot leave
    // later tests under 100000 bytes.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(temp_read(kFile), before);
    EXPECT_EQ(access(temp_path(std::string(kFile) + ".tmp").c_str(), F_OK), -1) << "the copy is removed";
}

// Writers of several threads never lose each other's values; readers always find every key.
TEST(Ini, ConcurrentWritersAndReaders)
{
    // Each writer owns one key and sets it to 1 through 40 in turn; a lost concurrent update would
    // leave some key below 40.
    enum { WRITERS = 4, ROUNDS = 40 };
    std::string text = "[S]\n";
    for (int w = 0; w < WRITERS; w++)
        text += "K" + std::to_string(w) + " = 0\n";
    temp_write(kFile, text);
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; w++)
        threads.emplace_back([w] {
            std::string key = "K" + std::to_string(w);
            for (int i = 1; i <= ROUNDS; i++)
                ASSERT_EQ(ini_write_string("S", key.c_str(), std::to_string(i).c_str(), kFile), 0);
        });
    // Loops until every writer has joined and counts each read that finds no key, which would mean
    // a file read while half-written.
    std::thread reader([&] {
        while (!done) {
            for (int w = 0; w < WRITERS; w++) {
                char buf[16];
                if (ini_read_string("S", ("K" + std::to_string(w)).c_str(), kFile, buf, sizeof(buf)) != 0)
                    misses++;
            }
        }
    });
    for (auto &t : threads)
        t.join();
    done = true;
    reader.join();
    EXPECT_EQ(misses, 0);
    // Once all writers have finished, each key must hold its last round, 40.
    for (int w = 0; w < WRITERS; w++)
        EXPECT_EQ(ini_read_uint("S", ("K" + std::to_string(w)).c_str(), kFile, 0), uint32_t(ROUNDS));
}

} // namespace
