// The MP4 recorder on the host emulation: the recording row built, the folder card mounted, frames made one
// at a time, and the files checked with ffprobe, ffmpeg's decoder and mediainfo.
#include "../e2e/process.h"
#include "../video/codec_fixture.h"
#include "core/module_storage.h"
#include "host/storage_host.h"
#include "host_card.h"
#include "record/record.h"
#include "record/record_write.h"
#include "video/tavo_codec_settings.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The video stream's description; samples counted from the index (packets) or by decoding (frames).
std::string probe(const std::string &file, bool decode = false)
{
    // With decode set, ffprobe decodes every frame and reports nb_read_frames; otherwise it only
    // counts the index entries as nb_read_packets. The nw=1 default writer prints bare "key=value"
    // lines, so tests can match the whole text or a single "key=value\n" line. The path is
    // single-quoted for the shell.
    return shell_output(
        std::string("ffprobe -v error ") + (decode ? "-count_frames" : "-count_packets") +
        " -select_streams v:0 -show_entries stream=codec_name,codec_tag_string,width,height,r_frame_rate," +
        (decode ? "nb_read_frames" : "nb_read_packets") + " -of default=nw=1 '" + file + "'");
}

std::string decode_errors(const std::string &file)
{
    // ffmpeg decodes the file into the null muxer and prints only at error level. The tests
    // compare the result with "", so any decoder complaint fails them.
    return shell_output("ffmpeg -v error -i '" + file + "' -f null -");
}

bool exists(const std::string &path)
{
    // Any kind of entry counts, directories too. The tests use this only to show that no later
    // file was begun.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Each test starts with the host card prepared and mounted, the card seen as present, the writer
// thread running and recording row 0 started. So MP4_Init can begin a recording straight away.
class Recorder : public CodecFixture
{
  protected:
    // This is the recorder's folder as the host sees it through root's /mnt. file() builds every
    // expected path from it.
    std::string video_dir;

    // RecorderRealSize overrides this to choose the configuration the front end is built from
    // before row 0 starts.
    virtual std::string video_config() { return tiny_video_config(); }

    void SetUp() override
    {
        CodecFixture::SetUp();
        emu_journal_enable(false); // tens of thousands of reads
        video_dir = root + "/mnt/DCIM/100TAVO_VID";
        // The card must exist before StorageFindDevice reads the partition table, and the device
        // must be found before StorageMount.
        ASSERT_TRUE(prepare_host_card(root));
        StorageFindDevice();
        ASSERT_EQ(StorageMount(0), 0);
        // Checks the card after the mount, so the recorder's state reads "card present" before any
        // recording starts.
        record_sd_card_detect();
        // The writer thread is started once for the whole test program, at the first SetUp. A
        // second init while it runs returns -1, so later SetUps only check the stored result.
        static bool writer_started = record_video_data_write_init() == 0;
        ASSERT_TRUE(writer_started);
        build_front_end(video_config());
        ASSERT_EQ(CODEC_StartRow(0), 0);
    }

    void TearDown() override
    {
        // Stops a recording the test left running before the unmount, so its file is closed while
        // the card is still reachable.
        if (MP4_IsRunning()) MP4_Uninit();
        StorageUnMount();
        CodecFixture::TearDown();
    }

    static bool drained()
    {
        // Drained means encoder channel 0 holds no stream frames the recorder has not taken. A
        // failed status query counts as not drained.
        MI_VENC_ChnStat st = {};
        return MI_VENC_QueryChnStatus(0, &st) == MI_SUCCESS && st.u32LeftStreamFrames == 0;
    }

    // Makes n recording frames, never more at a time than the encoder queue holds, so none is dropped
    // before the recorder reads it.
    static void step(unsigned n)
    {
        while (n) {
            // Frames are made in chunks of at most 4. For n = 45 that is eleven chunks of 4 and
            // one of 1, each followed by a wait of up to test_ms(10000) for the recorder to take
            // them. The failure message shows how many frames were still to come after the chunk
            // that stalled.
            unsigned k = std::min(n, 4u);
            ASSERT_EQ(emu_step_frames(k), k);
            n -= k;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test_ms(10000));
            while (!drained() && std::chrono::steady_clock::now() < end)
                usleep(200);
            ASSERT_TRUE(drained()) << n << " frames to go";
        }
    }

    // A recording of `frames` frames; the stop returns once the file is closed.
    void record(unsigned frames)
    {
        ASSERT_EQ(MP4_Init(), 0);
        step(frames);
        // State 1 means recording without a stop pending. Once the stop has returned the state
        // must differ from 1 and the record time must be back at 0.
        EXPECT_EQ(MP4_GetRecordState(), 1);
        EXPECT_EQ(MP4_Uninit(), 0);
        EXPECT_NE(MP4_GetRecordState(), 1);
        EXPECT_EQ(MP4_GetRecordTime(), 0u);
    }

    std::string file(const char *name) const { return video_dir + "/" + name; }
};

TEST_F(Recorder, FileNumbers)
{
    // Each row gives a name, the highest number seen so far and what the parser returns. A refused
    // name leaves the maximum as it was, and a smaller number does not lower it: Rec_0002 against
    // 3 gives 3, Rec_abcd against 5 gives 5. The prefix is case-sensitive and must start the name.
    // Three digits or ten are refused, while nine digits and numbers above 9999 are accepted.
    const struct {
        const char *name;
        int max, result;
    } names[] = {
        {"Rec_0007.mp4", 3, 7},
        {"Rec_0007.mp4.old", 3, 7},
        {"Rec_0002.mp4", 3, 3},
        {"Rec_12ab.mp4", 0, 12},
        {"Rec_abcd.mp4", 5, 5},
        {"Rec_007.mp4", 0, 0},
        {"rec_0007.mp4", 0, 0},
        {"xRec_0007.mp4", 0, 0},
        {"Rec_0050.txt", 0, 0},
        {"Rec_10000.mp4", 9999, 10000},
        {"Rec_123456789.mp4", 0, 123456789},
        {"Rec_1234567890.mp4", 0, 0},
        {"Rec_0001x.mp4", 0, 0},
    };
    for (const auto &n : names)
        EXPECT_EQ(MP4_ParseFileIndex(n.name, n.max), n.result) << n.name;

    char path[100];
    // In an empty folder the first name is number 1.
    ASSERT_EQ(MP4_GetNextFileName(path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/mnt/DCIM/100TAVO_VID/Rec_0001.mp4");
    // The .txt file and the directory named Rec_0099.mp4 do not raise the maximum. The highest is
    // Rec_0010, so the next name is Rec_0011.
    for (const char *name : {"Rec_0003.mp4", "Rec_0010.mp4", "Rec_0050.txt"})
        std::ofstream(file(name)) << "x";
    mkdir(file("Rec_0099.mp4").c_str(), 0755);
    ASSERT_EQ(MP4_GetNextFileName(path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/mnt/DCIM/100TAVO_VID/Rec_0011.mp4");
    // The full path "/mnt/DCIM/100TAVO_VID/Rec_0011.mp4" is 34 characters plus the terminator, so
    // 20 bytes cannot hold it.
    EXPECT_EQ(MP4_GetNextFileName(path, 20), -1) << "a buffer too small for the path";

    StorageUnMount();
    EXPECT_EQ(MP4_GetNextFileName(path, sizeof(path)), -1);
    // The journal is turned on only around the refused start. The check below is a prefix test,
    // since rfind at position 0 returns 0 only when the call starts with the text.
    emu_journal_enable(true);
    EXPECT_EQ(MP4_Init(), -3) << "no card mounted";
    std::vector<std::string> calls = emu_journal_take();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string &c) {
        return c.rfind("MI_VENC_RequestIdr(0", 0) == 0;
    })) << "the IDR frame is asked first";
}

class RecorderRealSize : public Recorder
{
    // Builds the row from a full-size [MEDIA_RECORD] section instead of the tiny default, so the
    // file checks run at 2560x1440.
    std::string video_config() override { return "[MEDIA_RECORD]\nRES_Width=2560\nRES_Heigh=1440\n"; }
};

TEST_F(RecorderRealSize, FinishedFilePlays)
{
    // The recording is probed with decoding, so nb_read_frames counts the frames that decode.
    // mediainfo then reads the container's own figures, which must agree.
    record(45);
    std::string rec = file("Rec_0001.mp4");
    EXPECT_EQ(probe(rec, true), "codec_name=hevc\ncodec_tag_string=hvc1\nwidth=2560\nheight=1440\n"
                                "r_frame_rate=30/1\nnb_read_frames=45\n");
    EXPECT_EQ(decode_errors(rec), "");
    EXPECT_EQ(shell_output("mediainfo --Inform='Video;%Format% %Width%x%Height% %FrameRate% %FrameCount%' '" +
                           rec + "'"),
              "HEVC 2560x1440 30.000 45\n");
    EXPECT_FALSE(exists(file("Rec_0002.mp4")));
}

TEST_F(Recorder, NumbersGoOnWithoutOverwritingAnyFile)
{
    const struct {
        std::vector<const char *> files, folders;
        const char *next;
    } cases[] = {
        {{"Rec_9999.mp4"}, {}, "Rec_10000.mp4"},
        {{"Rec_9999.mp4", "Rec_10000.mp4"}, {}, "Rec_10001.mp4"},
        {{"Rec_0003.mp4"}, {"Rec_0004.mp4"}, "Rec_0005.mp4"}, // a taken name: the next number
    };
    for (const auto &c : cases) {
        // Each case starts from an empty folder, so only its own files count.
        shell_output("rm -rf '" + video_dir + "'/*");
        for (const char *f : c.files)
            std::ofstream(file(f)) << "earlier recording " << f;
        for (const char *d : c.folders)
            mkdir(file(d).c_str(), 0755);
        record(31);
        EXPECT_NE(probe(file(c.next)).find("nb_read_packets=31\n"), std::string::npos) << c.next;
        for (const char *f : c.files)
            EXPECT_EQ(read_file(file(f)), std::string("earlier recording ") + f);
    }
}

TEST_F(Recorder, NewFileAfter1800SecondsOfFrames)
{
    ASSERT_EQ(MP4_Init(), 0);
    // The record time counts 53990 frames as 1799 s, i.e. 30 a second. Forty more cross the
    // 1800-second mark: the first file ends with 53999 packets and the rest start Rec_0002, whose
    // time restarts below 2.
    step(53990);
    EXPECT_EQ(MP4_GetRecordTime(), 1799u);
    step(40);
    EXPECT_LT(MP4_GetRecordTime(), 2u);
    EXPECT_EQ(MP4_Uninit(), 0);
    std::string first = probe(file("Rec_0001.mp4"));
    EXPECT_NE(first.find("nb_read_packets=53999\n"), std::string::npos) << first;
    std::string second = probe(file("Rec_0002.mp4"));
    EXPECT_NE(second.find("codec_name=hevc\n"), std::string::npos) << second;
    EXPECT_EQ(decode_errors(file("Rec_0002.mp4")), "");
}

TEST_F(Recorder, RebuiltRecordingRowStartsTheNextFile)
{
    ASSERT_EQ(MP4_Init(), 0);
    step(40);
    // The row is rebuilt at a new size while recording. The recording keeps running, closes the
    // 320x180 file after 40 packets, and continues at 256x144 in Rec_0002.
    ASSERT_EQ(CODEC_SetResolution(0, 144, 256), 0);
    step(40);
    EXPECT_EQ(MP4_IsRunning(), 1);
    EXPECT_EQ(MP4_Uninit(), 0);
    std::string first = probe(file("Rec_0001.mp4")), second = probe(file("Rec_0002.mp4"));
    EXPECT_NE(first.find("width=320\nheight=180\n"), std::string::npos) << first;
    EXPECT_NE(first.find("nb_read_packets=40\n"), std::string::npos) << first;
    EXPECT_NE(second.find("width=256\nheight=144\n"), std::string::npos) << second;
    EXPECT_EQ(decode_errors(file("Rec_0001.mp4")) + decode_errors(file("Rec_0002.mp4")), "");
}

TEST_F(Recorder, CardRemovalStopsTheRecordingAtTheNextCheck)
{
    StorageStartDetectThread();
    ASSERT_EQ(MP4_Init(), 0);
    step(20);
    // The node is deleted before the remove event, as on a real pull. The send is retried until
    // the detect thread's socket accepts it.
    unlink((root + "/dev/mmcblk0p1").c_str());
    ASSERT_TRUE(wait_for([] { return storage_host_send_uevent("remove@/block/mmcblk0/mmcblk0p1") == 0; }));
    ASSERT_TRUE(wait_for([] { return !StorageIsMounted(); }));
    EXPECT_EQ(MP4_IsRunning(), 1) << "until the 3-second check";
    // The storage side has unmounted, but only this card check stops the recording. It sets state
    // 2 and hands the stop to the writer thread.
    record_sd_card_detect();
    EXPECT_EQ(MP4_GetRecordState(), 2);
    ASSERT_TRUE(wait_for([] { return MP4_IsRunning() == 0; })) << "the writer thread stops the recording";
    StorageStopDetectThread();
    // After the unmount /mnt no longer reaches the card, so the file is read from the card's own
    // folder.
    std::string rec = root + "/emu/sdcard/DCIM/100TAVO_VID/Rec_0001.mp4";
    EXPECT_NE(probe(rec).find("nb_read_packets=20\n"), std::string::npos) << probe(rec);
    EXPECT_EQ(decode_errors(rec), "");
}

TEST_F(Recorder, RecordingThatCannotCreateAFileIsRefusedAndStartsAgain)
{
    for (int i = 1; i <= 100; i++) { // every name the recorder tries is taken
        char name[32];
        snprintf(name, sizeof(name), "Rec_%04d.mp4", i);
        mkdir(file(name).c_str(), 0755);
    }
    EXPECT_EQ(MP4_Init(), -4) << "refused: no file exists";
    EXPECT_EQ(MP4_IsRunning(), 0);
    EXPECT_EQ(MP4_GetRecordState(), 0);
    EXPECT_EQ(record_write_get_state()->file_open, 0);
    EXPECT_EQ(shell_output("find '" + video_dir + "' -type f"), "") << "no file left behind";

    // Freeing the last tried name lets the next start take it, so the new file is Rec_0100.
    shell_output("rmdir '" + file("Rec_0100.mp4") + "'");
    record(31); // a new start is accepted
    EXPECT_NE(probe(file("Rec_0100.mp4")).find("nb_read_packets=31\n"), std::string::npos);
}

TEST_F(Recorder, StartsAndStopsFromManyThreads)
{
    std::vector<std::thread> threads;
    // Four threads run 25 turns each. Threads 0 and 2 start with a stop and threads 1 and 3 with a
    // start, so starts and stops overlap throughout; thread 0 also runs the card check each turn.
    // No frame is ever made.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; i++) {
                if ((i + t) % 2)
                    MP4_Init();
                else
                    MP4_Uninit();
                if (t == 0) record_sd_card_detect();
            }
        });
    for (auto &t : threads)
        t.join();
    MP4_Uninit();
    EXPECT_EQ(MP4_IsRunning(), 0);
    EXPECT_EQ(shell_output("find '" + video_dir + "' -type f"), "")
        << "recordings without a frame leave no file";
}

} // namespace
