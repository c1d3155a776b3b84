/*
 * Tests the log macros and functions with standard output sent into a pipe by the LogTest fixture.
 * While the misc seconds counter is at most 10, lines print at once with a file, function and line
 * prefix and a colour by level. From 11 on they go into a ring that log_drain writes out in whole
 * lines. Other tests cover the 2047-byte cut, the app log that sends only when its switch is 1,
 * and the per-place window of log_site_take.
 */
#include "control/camera_state.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Redirects standard output into a pipe for the test's lifetime.
class LogTest : public ::testing::Test
{
  protected:
    int saved = -1, fds[2] = {-1, -1};
    void SetUp() override
    {
        fflush(stdout);
        ASSERT_EQ(pipe(fds), 0);
        // Non-blocking, so out() stops at an empty pipe instead of waiting.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        // A 1 MiB pipe keeps the flood test's output from blocking the writer while nothing reads.
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        saved = dup(1);
        dup2(fds[1], 1);
        while (log_drain() > 0) {
        }
        // Zero seconds makes lines print at once, which the first test relies on.
        get_custom_misc_func_state()->seconds = 0;
    }
    void TearDown() override
    {
        get_custom_misc_func_state()->seconds = 0;
        get_camera_state()->app_log = 0xFF;
        log_app_set_sender(nullptr);
        dup2(saved, 1);
        close(saved);
        close(fds[0]);
        close(fds[1]);
    }
    std::string out()
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            s.append(buf, size_t(n));
        return s;
    }
};

TEST_F(LogTest, LineFormsBeforeSecondTen)
{
    // The macros stamp their own line number, so the expected prefixes count up from the first
    // macro's line.
    int line = __LINE__ + 1;
    LOG_INFO("plain %d\n", 1);
    LOG_NOTE("note\n");
    LOG_WARN("warn\n");
    LOG_ERR("err %s\n", "x");
    std::string l = std::to_string(line), fn = "TestBody";
    // Only LOG_INFO has no colour; the others wrap the line in an escape that is reset after the
    // newline, and WARN and ERR put their tag before the text.
    std::string expect =
        "[log_test.cpp][" + fn + "][" + l + "]plain 1\n" +                                     //
        "\033[0;33m[log_test.cpp][" + fn + "][" + std::to_string(line + 1) + "]note\n\033[m" + //
        "\033[1;35m[log_test.cpp][" + fn + "][" + std::to_string(line + 2) + "][WARNING]warn\n\033[m" +
        "\033[1;31m[log_test.cpp][" + fn + "][" + std::to_string(line + 3) + "][ERROR]err x\n\033[m";
    EXPECT_EQ(out(), expect);
    EXPECT_EQ(log_drain(), 0) << "nothing goes to the ring before second 11";
}

TEST_F(LogTest, RingAfterSecondTenKeepsLinesWhole)
{
    get_custom_misc_func_state()->seconds = 10;
    log_printf("direct\n");
    EXPECT_EQ(out(), "direct\n");

    get_custom_misc_func_state()->seconds = 11;
    std::string line(99, 'a');
    line += '\n';
    std::string expect;
    for (int i = 0; i < 50; i++) { // 5000 bytes: 40 lines fit in 4095
        line[0] = char('A' + i % 26);
        log_printf("%s", line.c_str());
        if (i < 40) expect += line;
    }
    EXPECT_EQ(out(), "") << "nothing is written until the drain";
    int total = 0, n;
    while ((n = log_drain()) > 0)
        total += n;
    EXPECT_EQ(total, 4000);
    EXPECT_EQ(out(), expect);

    log_printf("after drain\n");
    log_drain();
    EXPECT_EQ(out(), "after drain\n");
}

TEST_F(LogTest, LongLineIsCutAt2047)
{
    std::string text(3000, 'x');
    log_printf("%s", text.c_str());
    // 3000 characters come out as 2047, with no newline added.
    EXPECT_EQ(out(), std::string(2047, 'x'));
}

std::vector<std::vector<uint8_t>> g_sent;
int record_sender(const uint8_t *data, uint32_t length)
{
    g_sent.emplace_back(data, data + length);
    return int(length);
}

TEST_F(LogTest, AppLogFollowsItsSwitch)
{
    g_sent.clear();
    log_app_set_sender(record_sender);
    // The switch values 0xFF, 0 and 2 all keep the sender silent; only 1 sends.
    for (uint8_t sw : {0xFF, 0, 2})
        get_camera_state()->app_log = sw, log_app_printf("abc");
    EXPECT_TRUE(g_sent.empty());
    get_camera_state()->app_log = 1;
    log_app_printf("a%sc", "b");
    ASSERT_EQ(g_sent.size(), 1u);
    // The sent length counts the terminating NUL: 4 bytes for "abc".
    EXPECT_EQ(g_sent[0], (std::vector<uint8_t>{'a', 'b', 'c', 0}));
    EXPECT_EQ(out(), "") << "the app log does not print";
}

// A site's window: LOG_SITE_LINES lines, the rest counted and given when the window ends.
TEST(LogSite, AWindowWritesItsLinesAndCountsTheRest)
{
    const struct {
        int64_t at_ms;
        int lines;
        int written;
        uint64_t skipped; // given before the first line of the step
    } steps[] = {
        {0, LOG_SITE_LINES, LOG_SITE_LINES, 0},
        {1, 5, 0, 0},
        {LOG_SITE_PERIOD_MS - 1, 2, 0, 0},
        {LOG_SITE_PERIOD_MS, 1, 1, 7},
        {LOG_SITE_PERIOD_MS + 5, LOG_SITE_LINES, LOG_SITE_LINES - 1, 0},
        {3 * LOG_SITE_PERIOD_MS, 1, 1, 1},
        {2 * LOG_SITE_PERIOD_MS, LOG_SITE_LINES, LOG_SITE_LINES - 1, 0}, // a clock that steps back
    };
    // A local site, so the test feeds log_site_take its own times; the table's first window skips
    // 5 and then 2 lines and reports 7 at LOG_SITE_PERIOD_MS, and stepping back from 3 to 2
    // periods stays in the window begun at 3.
    log_site site = {"f.cpp", "fn", 1, false, 0, 0, 0, nullptr};
    for (const auto &s : steps) {
        int written = 0;
        for (int i = 0; i < s.lines; i++) {
            uint64_t skipped = 0;
            written += log_site_take(&site, s.at_ms, &skipped);
            EXPECT_EQ(skipped, i == 0 ? s.skipped : 0) << "at " << s.at_ms << " ms, line " << i;
        }
        EXPECT_EQ(written, s.written) << "at " << s.at_ms << " ms";
    }
}

// A flood from one place writes its lines and then one line with the count of the rest, also when the
// place says nothing more once its window has ended.
TEST_F(LogTest, AFloodFromOnePlaceIsCountedInOneLine)
{
    get_custom_misc_func_state()->seconds = 11;
    for (int i = 0; i < LOG_SITE_LINES + 500; i++)
        LOG_ERR("flood %d\n", i);
    LOG_INFO("another place\n");
    std::string got;
    // The count line comes only when the window ends, so the loop drains and reads until it
    // appears or ten seconds pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find("more lines of this place") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        log_drain();
        got += out();
        std::this_thread::yield();
    }
    size_t floods = 0;
    for (size_t at = got.find("]flood "); at != std::string::npos; at = got.find("]flood ", at + 1))
        floods++;
    EXPECT_EQ(floods, size_t(LOG_SITE_LINES));
    EXPECT_NE(got.find("another place\n"), std::string::npos);
    // 500 is the number of lines sent beyond LOG_SITE_LINES.
    EXPECT_NE(got.find("[WARNING]500 more lines of this place not written"), std::string::npos)
        << "the count of the window, written when it ends:\n"
        << got;
}

} // namespace
