// The tests' own helpers: a case that cannot run here skips itself when run by hand, and fails in the test
// command (CAMERA_TEST_NO_SKIP), so that a run that passes has run every case.
#include "../cannot_run.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace
{

void cannot_run(void)
{
    CANNOT_RUN_HERE() << "no such peer";
}

TEST(CannotRunHere, SkipsByHandAndFailsInTheTestCommand)
{
    const char *saved = getenv("CAMERA_TEST_NO_SKIP");
    const std::string before = saved ? saved : "";
    struct row {
        const char *value; // of CAMERA_TEST_NO_SKIP; nullptr: unset
        bool fails;
    };
    for (const row &r : {row{nullptr, false}, row{"", false}, row{"0", false}, row{"1", true}}) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        if (r.value)
            setenv("CAMERA_TEST_NO_SKIP", r.value, 1);
        else
            unsetenv("CAMERA_TEST_NO_SKIP");
        if (r.fails) {
            EXPECT_FATAL_FAILURE(cannot_run(), "no such peer");
        } else {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
                cannot_run();
            }
            ASSERT_EQ(results.size(), 1);
            EXPECT_TRUE(results.GetTestPartResult(0).skipped());
            EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("no such peer"),
                      std::string::npos);
        }
    }
    if (saved)
        setenv("CAMERA_TEST_NO_SKIP", before.c_str(), 1);
    else
        unsetenv("CAMERA_TEST_NO_SKIP");
}

} // namespace
