// The library's process-wide creation time, its log (verbosity, callback, default log file) and the
// replacement of an existing file on create.
#include "mp4_fixture.h"

#include "../e2e/process.h"

#include "mp4_file.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Each test gets its own temp folder; the teardown puts the process-wide creation time back to 0
// so later tests start unset.
class Mp4TimeLog : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override { dir = make_temp_dir("mp4-time-log"); }
    void TearDown() override
    {
        MP4SetAllCreateTime(0);
        rm_tree(dir);
    }
};

// version stays -1 when the box is missing.
struct stamps {
    int version = -1;
    uint64_t creation = 0, modification = 0;
};

// Reads a full box: version at offset 8, then creation and modification as 4-byte values, or
// 8-byte ones when version is 1, e.g. creation at 12 to 19 and modification at 20 to 27.
static stamps read_stamps(const std::vector<uint8_t> &file, const char *path)
{
    stamps s;
    mp4_box box = mp4_find(file, path);
    if (box.size == 0) return s;
    s.version = file[box.offset + 8];
    int width = s.version == 1 ? 8 : 4;
    s.creation = be(file, box.offset + 12, width);
    s.modification = be(file, box.offset + 12 + width, width);
    return s;
}

TEST_F(Mp4TimeLog, CreationTimeInEveryHeader)
{
    const uint8_t sample[8] = {0, 0, 0, 4, 0x65, 1, 2, 3};
    struct {
        const char *what;
        bool set_before, set_after; // MP4SetAllCreateTime(value) before MP4Create, after it
        uint64_t value;
        uint32_t flags;
        int version;
        uint64_t movie_creation, track_creation, modification;
    } cases[] = {
        {"never set", false, false, 0, 0, 0, 0, 0, 0},
        {"above 32 bits, 64-bit times", true, false, 0x100000001, MP4_CREATE_64BIT_TIME, 1, 0x100000001,
         0x100000001, 0x100000001},
        {"above 32 bits, 32-bit times", true, false, 0x100000001, 0, 0, 1, 1, 1},
        // The track is made after the change; the movie header only takes the new time as modification.
        {"set after create", false, true, 5, 0, 0, 0, 5, 5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Resets to 0 for rows that set the time only after create, since the value is
        // process-wide.
        MP4SetAllCreateTime(c.set_before ? c.value : 0);
        EXPECT_EQ(MP4GetAllCreateTime(), c.set_before ? c.value : 0);
        std::string path = dir + "/time.mp4";
        MP4FileHandle f = MP4Create(path.c_str(), c.flags);
        ASSERT_TRUE(f);
        if (c.set_after) MP4SetAllCreateTime(c.value);
        MP4TrackId t = MP4AddH264VideoTrack(f, 90000, 3000, 64, 64, 66, 0xC0, 30, 3);
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(MP4WriteSample(f, t, sample, sizeof(sample)));
        MP4Close(f);
        std::vector<uint8_t> bytes = read_bytes(path);
        // The movie header, track header and media header are checked alike; only the movie's
        // creation time may differ from the track's.
        for (const char *box : {"moov.mvhd", "moov.trak.tkhd", "moov.trak.mdia.mdhd"}) {
            SCOPED_TRACE(box);
            stamps s = read_stamps(bytes, box);
            EXPECT_EQ(s.version, c.version);
            EXPECT_EQ(s.creation, std::string(box) == "moov.mvhd" ? c.movie_creation : c.track_creation);
            EXPECT_EQ(s.modification, c.modification);
        }
    }
}

// The plain sample writer stamps the movie with the creation time; the dependency writer and the change of a
// composition offset with the clock's time, as the library has always done for them.
TEST_F(Mp4TimeLog, WritersStampTheMovieModificationTime)
{
    const uint8_t sample[8] = {0, 0, 0, 4, 0x65, 1, 2, 3};
    struct {
        const char *what;
        std::function<bool(MP4FileHandle, MP4TrackId)> write;
        bool clock; // the clock's time rather than the creation time
    } cases[] = {
        {"MP4WriteSample", [&](MP4FileHandle f, MP4TrackId t) { return MP4WriteSample(f, t, sample, 8); },
         false},
        {"MP4WriteSampleDependency",
         [&](MP4FileHandle f, MP4TrackId t) {
             return MP4WriteSampleDependency(f, t, sample, 8, 3000, 0, true, 0x20);
         },
         true},
        {"MP4SetSampleRenderingOffset",
         [&](MP4FileHandle f, MP4TrackId t) {
             return MP4WriteSample(f, t, sample, 8) && MP4SetSampleRenderingOffset(f, t, 1, 3000);
         },
         true},
    };
    // MP4 times count seconds from 1904 and time() from 1970; this is the gap between the two.
    const uint64_t since_1904 = 2082844800;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        MP4SetAllCreateTime(5);
        MP4FileHandle f = MP4Create((dir + "/stamp.mp4").c_str());
        ASSERT_TRUE(f);
        MP4TrackId t = MP4AddH264VideoTrack(f, 90000, 3000, 64, 64, 66, 0xC0, 30, 3);
        // before and after bracket the write, so a clock stamp must fall between them.
        uint64_t before = uint64_t(time(nullptr)) + since_1904;
        EXPECT_TRUE(c.write(f, t));
        uint64_t after = uint64_t(time(nullptr)) + since_1904;
        // Reads the movie header property straight from the library's file object behind the
        // handle.
        uint64_t stamp =
            static_cast<mp4v2::impl::MP4File *>(f)->GetIntegerProperty("moov.mvhd.modificationTime");
        if (c.clock) {
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
        } else {
            EXPECT_EQ(stamp, 5u);
        }
        MP4Close(f);
    }
}

// Creating a file deletes the old one first: a hard link keeps the old content.
TEST_F(Mp4TimeLog, CreateReplacesTheFile)
{
    std::string path = dir + "/clip.mp4", link = dir + "/kept.mp4";
    write_file(path, "old content");
    // When the old file is deleted before the create, the link keeps the old inode and its
    // content; a create that truncated in place would leave the link seeing the new file.
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    // The library prints a notice on standard output when it deletes the old file.
    testing::internal::CaptureStdout();
    MP4FileHandle f = MP4Create(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(f);
    MP4Close(f);
    EXPECT_EQ(out, "=========> delete file \n");
    EXPECT_EQ(read_file(link), "old content");
    std::vector<uint8_t> bytes = read_bytes(path);
    // The new file at the path is a full MP4 starting with 'ftyp'.
    ASSERT_GT(bytes.size(), 160u);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "ftyp");
}

// The log in fresh processes (its state lives for the process), each run in a working folder of its own.
TEST_F(Mp4TimeLog, DefaultLogFile)
{
    const std::string tool = std::string(CAMERA_BIN_DIR) + "/mp4_log_tool";
    struct {
        const char *what;
        const char *clock; // seconds since 1970; "" the real clock
        bool log_dir;
        long existing; // bytes in the log file before; -1 none
        const char *steps;
        std::string file;              // the log file after; "<none>" when missing
        std::vector<std::string> out;  // standard output holds these lines
        std::vector<std::string> skip; // and not these
    } cases[] = {
        {"set clock, no marker", "", true, -1, "error:a error:b", "<none>", {"a", "b"}, {}},
        {"marker starts and stops the file",
         "",
         true,
         -1,
         "error:a marker+ error:b marker- error:c",
         "b",
         {"a", "b", "c"},
         {}},
        {"old clock: always",
         "1438358399",
         true,
         -1,
         "error:a marker+ error:b marker- error:c",
         "[2015/07/31 15:59:59]a\n[2015/07/31 15:59:59]b\n[2015/07/31 15:59:59]c\n",
         {"a", "b", "c"},
         {}},
        {"clock a second later", "1438358400", true, -1, "error:a", "<none>", {"a"}, {}},
        {"full file emptied", "", true, 524288, "marker+ error:a", "a", {"a"}, {}},
        {"file below the limit kept", "", true, 524287, "marker+ error:a", "x", {"a"}, {}},
        {"no log folder", "", false, -1, "marker+ error:a", "<none>", {"a"}, {}},
        {"verbosity", "", true, -1, "marker+ info:x level:3 info:y", "y", {"y"}, {"x"}},
        {"own callback, printed too",
         "",
         true,
         -1,
         "marker+ callback error:a",
         "<none>",
         {"callback: a", "a"},
         {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string work = dir + "/work";
        // A fresh work folder per case, since the tool writes its log relative to the working
        // folder.
        rm_tree(work);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        if (c.log_dir) {
            ASSERT_EQ(mkdir((work + "/log").c_str(), 0755), 0);
        }
        // The tool is expected to keep its log at log/mp4v2.log under the working folder.
        if (c.existing >= 0) write_file(work + "/log/mp4v2.log", std::string(size_t(c.existing), 'x'));
        // TZ=UTC fixes the stamps' time of day; MP4_LOG_CLOCK passes the clock (empty for the real
        // one), and "echo status $?" appends the tool's exit status.
        std::string out = shell_output("cd " + work + " && TZ=UTC MP4_LOG_CLOCK=" + c.clock + " " + tool +
                                       " " + c.steps + "; echo status $?");
        EXPECT_NE(out.find("status 0"), std::string::npos) << out;
        for (const std::string &line : c.out)
            EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
        for (const std::string &line : c.skip)
            EXPECT_EQ(("\n" + out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
        std::string file = read_file(work + "/log/mp4v2.log");
        struct stat st;
        bool exists = stat((work + "/log/mp4v2.log").c_str(), &st) == 0;
        if (c.file == "<none>") {
            // Either no log file, or a file that existed before with its size unchanged.
            EXPECT_TRUE(!exists || (c.existing >= 0 && st.st_size == c.existing)) << file;
        } else if (c.file == "x") {
            // The 524287 'x' bytes stay and one entry is added: the 21-character stamp, "a" and a
            // newline, 23 bytes.
            EXPECT_EQ(file.size(), size_t(c.existing) + 23);
        } else if (c.file[0] == '[') {
            EXPECT_EQ(file, c.file);
        } else {
            // The time of day varies: "[YYYY/MM/DD HH:MM:SS]" then the message.
            ASSERT_EQ(file.size(), 21 + c.file.size() + 1) << file;
            EXPECT_EQ(file[0], '[');
            EXPECT_EQ(file.substr(20), "]" + c.file + "\n");
        }
    }
}

} // namespace
