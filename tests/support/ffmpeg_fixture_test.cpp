// Fixtures made by the ffmpeg program are cached under a name made from every input: a stand-in ffmpeg
// first in PATH counts its encodings, and its version text is new on every run, so the cache starts empty.
#include "../e2e/process.h"
#include "../ffmpeg_fixture.h"

#include <gtest/gtest.h>

namespace
{

TEST(FfmpegFixture, EncodedOnceForEachSetOfInputs)
{
    const std::string dir = make_temp_dir("ffmpeg-fixture");
    write_file(dir + "/ffmpeg", "#!/bin/sh\n"
                                "[ \"$1\" = -version ] && { echo \"stand-in ffmpeg " +
                                    dir +
                                    "\"; exit 0; }\n"
                                    "case \"$*\" in *fail*) exit 1;; esac\n"
                                    "echo x >>" +
                                    dir +
                                    "/encodings\n"
                                    "for last; do :; done\n"
                                    "echo \"stand-in fixture $(wc -l <" +
                                    dir + "/encodings)\" >\"$last\"\n");
    ASSERT_EQ(shell_output("chmod +x " + dir + "/ffmpeg"), "");
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (dir + ":" + path).c_str(), 1);

    struct row {
        const char *args, *file;
        int result;
        const char *content; // of the file written, "" for none
    };
    const row rows[] = {
        {"-f lavfi -i a", "a1.264", 0, "stand-in fixture 1\n"},
        {"-f lavfi -i a", "a2.264", 0, "stand-in fixture 1\n"}, // from the cache
        {"-f lavfi -i a", "a.265", 0, "stand-in fixture 2\n"},  // another extension, another fixture
        {"-f lavfi -i b", "b.264", 0, "stand-in fixture 3\n"},  // other arguments
        {"-f lavfi -i fail", "f1.264", -1, ""},                 // a failure is not cached:
        {"-f lavfi -i b", "b2.264", 0, "stand-in fixture 3\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.args) + " > " + r.file);
        EXPECT_EQ(ffmpeg_fixture(r.args, dir + "/" + r.file), r.result);
        EXPECT_EQ(read_file(dir + "/" + r.file), r.content);
    }
    EXPECT_EQ(read_file(dir + "/encodings"), "x\nx\nx\n");

    setenv("PATH", path.c_str(), 1);
    shell_output("for f in $(grep -l 'stand-in fixture' " CAMERA_SOURCE_DIR
                 "/build-cache/ffmpeg/*); do rm -f "
                 "\"$f\" \"$f.lock\"; done");
    rm_tree(dir);
}

} // namespace
