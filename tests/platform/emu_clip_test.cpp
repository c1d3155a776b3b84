// The clip cache of the emulation: a name for every encoding input, and programs that start at once with
// a cache folder that lacks their clip have it encoded once, by a helper process, and all get it whole.
#include "../e2e/process.h"
#include "emu_fixture.h"

#include "emu_pipeline.h"
#include "host/emu_clip.h"
#include "host/emu_core.h"

#include <dirent.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

class EmuClip : public EmuFixture
{
};

TEST(EmuClipName, EveryEncodingInputChangesTheName)
{
    const emu_clip_key base = {3, 320, 180, 30, 400000, 30, 1};
    const struct {
        const char *what;
        void (*change)(emu_clip_key *);
    } rows[] = {
        {"codec", [](emu_clip_key *k) { k->codec = 2; }},
        {"width", [](emu_clip_key *k) { k->width = 322; }},
        {"height", [](emu_clip_key *k) { k->height = 182; }},
        {"group of pictures", [](emu_clip_key *k) { k->gop = 60; }},
        {"bit rate", [](emu_clip_key *k) { k->bitrate = 400001; }},
        {"frame rate", [](emu_clip_key *k) { k->fps_num = 25; }},
        {"frame rate denominator", [](emu_clip_key *k) { k->fps_den = 2; }},
    };
    std::set<std::string> names = {emu_clip_file_name(base)};
    for (const auto &row : rows) {
        emu_clip_key k = base;
        row.change(&k);
        EXPECT_TRUE(names.insert(emu_clip_file_name(k)).second) << row.what;
    }
}

std::vector<std::string> folder_entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST_F(EmuClip, ProgramsStartingAtOnceEncodeAClipOnce)
{
    const std::string cache = make_temp_dir("emu-clip-cache");
    configure("cache_dir=" + cache + "\n");
    const emu_clip_key key = {3, 320, 180, 30, 450000, 30, 1}; // in no other test: encoded here
    const int programs = 3;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < programs; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            std::shared_ptr<const emu_clip> clip = emu_clip_get(key, true);
            emu_clip stored;
            const bool same = clip &&
                              emu_clip_load(cache + "/" + emu_clip_file_name(key), key, &stored) == 0 &&
                              stored.data == clip->data && clip->frames.size() == 120;
            emu_clip_stop();
            fflush(stdout);
            _exit(same ? 0 : 1);
        }
        pids.push_back(pid);
    }
    close(out[1]);
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
        log.append(buf, size_t(n));
    close(out[0]);

    size_t encodings = 0;
    for (size_t at = log.find("emulation: encoding the clip"); at != std::string::npos;
         at = log.find("emulation: encoding the clip", at + 1))
        encodings++;
    EXPECT_EQ(encodings, 1u) << log;
    EXPECT_NE(log.find("in a helper process"), std::string::npos) << log;
    const std::vector<std::string> files = folder_entries(cache);
    const std::string name = emu_clip_file_name(key);
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{name, name + ".lock"}))
        << "no temporary file left";
    rm_tree(cache);
}

// One change of settings reaches the encoder as several steps (new size, then frame rate, then bit rate):
// only the clip of the settings that stay is encoded, not one for every step on the way.
TEST_F(EmuClip, ASettingsChangeInStepsEncodesOnlyTheFinalClip)
{
    const std::string cache = make_temp_dir("emu-clip-steps");
    configure("cache_dir=" + cache + "\n");
    // In no other test: encoded here.
    const MI_VENC_ChnAttr steps[] = {venc_attr(E_MI_VENC_MODTYPE_H265E, 320, 180, 30, 461000),
                                     venc_attr(E_MI_VENC_MODTYPE_H265E, 320, 180, 30, 462000),
                                     venc_attr(E_MI_VENC_MODTYPE_H265E, 320, 180, 30, 463000)};
    ASSERT_EQ(MI_VENC_CreateChn(1, &steps[0]), 0);
    for (const MI_VENC_ChnAttr &a : {steps[1], steps[2]}) {
        emu_clip_get(emu_venc_clip_key(a),
                     false); // as the replay asks for the channel's clip at its next frame
        ASSERT_EQ(MI_VENC_SetChnAttr(1, &a), 0);
    }
    const emu_clip_key final_key = emu_venc_clip_key(steps[2]);
    ASSERT_NE(emu_clip_get(final_key, true), nullptr);
    emu_clip_stop(); // the builds of the steps on the way have ended too
    const std::vector<std::string> files = folder_entries(cache);
    const std::string name = emu_clip_file_name(final_key);
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{name, name + ".lock"}));
    rm_tree(cache);
}

} // namespace
