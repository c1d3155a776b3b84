// uvc-host-sim as a Linux host drives the device: streamed frames decoded by ffprobe and ffmpeg, probe
// answers decoded from the UVC 1.1 layout by Python's struct, and a firmware image signed with openssl
// written to the flash stand-in, or refused when altered or unsigned.
#include "../e2e/process.h"

#include <gtest/gtest.h>

namespace
{

// Every session starts this binary. SetUp joins CAMERA_SOURCE_DIR to a literal by string-literal
// concatenation, so that definition must itself be a string literal.
const std::string sim = std::string(CAMERA_BIN_DIR) + "/uvc-host-sim";

// Each test gets its own temporary root, handed to the simulator as CAMERA_ROOT, so flash files,
// keys and frames from one test do not carry over to the next.
class UvcHostSim : public ::testing::Test
{
  protected:
    std::string root;
    void SetUp() override
    {
        root = make_temp_dir("uvc_e2e");
        // The emulation's cache_dir points outside the temporary root, into one folder under the
        // source tree that every test shares, so the cache survives TearDown removing the root.
        write_file(root + "/emu/emu.conf", "cache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n");
    }
    void TearDown() override { rm_tree(root); }
    // The session's output; its exit status must be status (a session that has not ended within the bound
    // gives -1).
    std::string run(const std::vector<std::string> &args, int status = 0)
    {
        child_process p;
        std::vector<std::string> argv = {sim};
        argv.insert(argv.end(), args.begin(), args.end());
        // CAMERA_ROOT is the only variable added. The download test finds its files through it:
        // customer/fw_update_pub.pem, proc/mtd and dev/mtdN under root. Both checks use EXPECT, so
        // the output is still returned and checked after a mismatch.
        EXPECT_EQ(process_start(&p, argv, {"CAMERA_ROOT=" + root}), 0);
        // The bound is 120000 ms. A session still running then yields -1, which fails unless -1
        // was the expected status, and the failure message adds process_latest's text.
        EXPECT_EQ(process_wait_exit(&p, 120000), status) << "the session's end:\n" << process_latest(&p);
        return p.output;
    }
};

TEST_F(UvcHostSim, StreamsEveryFormatTheHostCanChoose)
{
    const struct {
        const char *format, *size, *probe; // probe: ffprobe's codec,width,height
        int min_decoded;                   // the first frames may precede the first IDR
    } cases[] = {{"MJPG", "640x480", "mjpeg,640,480", 12},
                 {"H264", "1280x720", "h264,1280,720", 7},
                 {"H265", "320x240", "hevc,320,240", 7}};
    // Each case writes its own file, frames.<format>, and the MJPG recount after the loop reads
    // that file again.
    for (const auto &c : cases) {
        std::string out = root + "/frames." + c.format;
        // Twelve frames are requested, and the log must report exactly that count, however many of
        // them ffprobe can decode later.
        std::string log = run({"--format", c.format, "--size", c.size, "--frames", "12", "--out", out});
        EXPECT_NE(log.find("frames 12\n"), std::string::npos) << log;
        // Quiet: the decoder's complaints about frames before the first IDR are expected (min_decoded).
        std::string probe = shell_output("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries "
                                         "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                         out + "'");
        // The csv line is codec,width,height,nb_read_frames, so only its first three fields are
        // compared, as a prefix.
        EXPECT_EQ(probe.substr(0, strlen(c.probe)), c.probe) << probe;
        // rfind(',') picks the last field, the decoded count. For the line h264,1280,720,9 plus a
        // newline, atoi reads 9 and stops at the newline, and 9 >= 7 passes.
        EXPECT_GE(atoi(probe.substr(probe.rfind(',') + 1).c_str()), c.min_decoded) << probe;
    }
    // Here the log level is -v error instead of quiet, so any decode complaint would be printed
    // and break the exact match; every one of the 12 MJPEG frames must decode cleanly.
    EXPECT_EQ(
        shell_output("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                     root + "/frames.MJPG'"),
        "12\n");
    std::string nv12 = root + "/frames.nv12";
    run({"--format", "NV12", "--size", "640x480", "--frames", "5", "--out", nv12});
    // NV12 at 640x480 holds 640*480 luma bytes plus half as many chroma bytes, 460800 per frame.
    // ffmpeg passes whole frames of that size, so the byte count must be 5 * 460800 = 2304000.
    EXPECT_EQ(shell_output("ffmpeg -v error -f rawvideo -pix_fmt nv12 -s 640x480 -i '" + nv12 +
                           "' -f image2pipe -c:v rawvideo - | wc -c"),
              std::to_string(5 * 460800) + "\n");
}

// The probe answers of a session, decoded from the UVC 1.1 table of the probe and commit control.
TEST_F(UvcHostSim, ProbeAnswersDecodeAsUvcControls)
{
    // The host asks for an interval of 500000 at 1920x1080. The decoded answers show 666666, so
    // the log records what the device answers, not the request.
    std::string log = run({"--format", "H264", "--size", "1920x1080", "--interval", "500000", "--frames", "1",
                           "--out", root + "/one.h264"});
    write_file(root + "/log.txt", log);
    // '<HBBIHHHHHIIIBBBB' is the 34-byte little-endian UVC 1.1 probe and commit structure, and
    // unpack raises on a line of any other length. split(': ') yields a name such as GET_CUR probe
    // and the hex bytes. f[1], f[2] and f[3] are the format index, frame index and frame interval;
    // f[9] and f[10] are the maximum video frame size and payload transfer size; f[12] is
    // bmFramingInfo.
    std::string decoded =
        shell_output("python3 -c \"import struct,sys\n"
                     "for line in open(sys.argv[1]):\n"
                     "  if ' probe: ' in line or ' commit: ' in line:\n"
                     "    name, hexs = line.split(': ')\n"
                     "    f = struct.unpack('<HBBIHHHHHIIIBBBB', bytes.fromhex(hexs.strip()))\n"
                     "    print(name, f[1], f[2], f[3], f[9], f[10], f[12])\n\" '" +
                     root + "/log.txt'");
    // The commit answer must equal the probe's GET_CUR. 2073600 is 1920 * 1080, the requested
    // size. GET_MIN and GET_MAX share a format index, an interval and the framing value.
    EXPECT_EQ(decoded, "GET_CUR probe 4 4 666666 2073600 3072 3\n"
                       "GET_MIN probe 5 1 333333 76800 288 3\n"
                       "GET_MAX probe 5 7 333333 101760 381 3\n"
                       "GET_CUR commit 4 4 666666 2073600 3072 3\n");
}

TEST_F(UvcHostSim, DownloadsASignedImageAndRefusesAlteredOnes)
{
    // Every command sends its errors into the output with 2>&1, so any failure shows up as text.
    // proc/mtd lists IPL at 0x10000 bytes and KERNEL and customer at 0x20000 each. dev/mtd0 gets
    // 65536 bytes of 0xFF, and mtd1 and mtd2 get 131072 each. Each block is a 32-byte header (zero
    // magic, type count at 4, types from 6, data length at 16) followed by its data: a.bin as type
    // 0, b.bin as types 9 and 11. The SIG1 block carries the 64-byte ed25519 signature of
    // image.bin. altered.bin flips one bit of byte 100, inside a.bin's data.
    std::string setup = shell_output(
        "cd '" + root +
        "' && mkdir -p customer proc dev && "
        "openssl genpkey -algorithm ed25519 -out key.pem 2>&1 && "
        "openssl pkey -in key.pem -pubout -out customer/fw_update_pub.pem 2>&1 && "
        "printf 'dev:    size   erasesize  name\\nmtd0: 00010000 00001000 \"IPL\"\\n"
        "mtd1: 00020000 00001000 \"KERNEL\"\\nmtd2: 00020000 00001000 \"customer\"\\n' > proc/mtd && "
        "for n in 0 1 2; do head -c $((n ? 131072 : 65536)) /dev/zero | tr '\\000' '\\377' > dev/mtd$n; done "
        "&& "
        "python3 -c \"import struct,os\n"
        "def block(types, data):\n"
        "  h = struct.pack('<4sH', b'', len(types)) + b''.join(struct.pack('<H', t) for t in types)\n"
        "  h = h.ljust(16, b'\\0') + struct.pack('<I', len(data))\n"
        "  return h.ljust(32, b'\\0') + data\n"
        "a = os.urandom(5000); b = os.urandom(70000)\n"
        "open('a.bin','wb').write(a); open('b.bin','wb').write(b)\n"
        "open('image.bin','wb').write(block([0], a) + block([9, 11], b))\n\" && "
        "openssl pkeyutl -sign -rawin -inkey key.pem -in image.bin -out sig.bin 2>&1 && "
        "python3 -c \"import struct\n"
        "sig = open('sig.bin','rb').read(); img = open('image.bin','rb').read()\n"
        "blk = (b'SIG1' + struct.pack('<H', 0)).ljust(16, b'\\0') + struct.pack('<I', 64)\n"
        "open('signed.bin','wb').write(img + blk.ljust(32, b'\\0') + sig)\n"
        "alt = bytearray(img + blk.ljust(32, b'\\0') + sig); alt[100] ^= 1\n"
        "open('altered.bin','wb').write(alt)\n\"");
    // An empty string means every setup step succeeded without printing anything.
    ASSERT_EQ(setup, "");
    // These are hashes of all three partitions taken before any download; a refused image must
    // leave them exactly as they were.
    auto sums = [&] { return shell_output("cd '" + root + "' && sha256sum dev/mtd0 dev/mtd1 dev/mtd2"); };
    const std::string erased = sums();
    // image.bin has no signature block, and altered.bin has a signature that no longer matches.
    // Both must exit with 1, report status 0x82 and leave the partitions unchanged.
    for (const char *image : {"image.bin", "altered.bin"}) {
        std::string log = run({"--download", root + "/" + image}, 1);
        EXPECT_NE(log.find("status 0x82\n"), std::string::npos) << image << log;
        EXPECT_NE(log.find("uvc-host-sim: download failed: the signature was refused"), std::string::npos)
            << image << log;
        EXPECT_EQ(sums(), erased) << image;
    }
    std::string log = run({"--download", root + "/signed.bin"});
    EXPECT_NE(log.find("version: 0000000100000002\n"), std::string::npos) << log;
    EXPECT_NE(log.find("identity: 38343535000000000000000000000000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("status 0x02\n"), std::string::npos) << log;
    // The type 0 block lands at the start of mtd0, and the block with types 9 and 11 lands on both
    // mtd1 and mtd2. cmp prints nothing on a match, and && stops at the first mismatch. Each tail
    // count strips 0xFF from everything after the data, so a 0 shows nothing beyond the image was
    // written there.
    EXPECT_EQ(shell_output("cd '" + root +
                           "' && cmp -n 5000 a.bin dev/mtd0 && cmp -n 70000 b.bin dev/mtd1 && "
                           "cmp -n 70000 b.bin dev/mtd2 && "
                           "tail -c +5001 dev/mtd0 | tr -d '\\377' | wc -c && tail -c +70001 dev/mtd2 | tr "
                           "-d '\\377' | wc -c"),
              "0\n0\n");
}

// Every way a session cannot run ends it with a line that says what failed and why, and a status that is
// not 0; none waits without a bound (a download that the device refuses, e.g. without flash partitions,
// ends at once instead of polling its status).
TEST_F(UvcHostSim, EveryFailureSaysWhatFailedAndWhy)
{
    // A 100-byte image for the last row. This root has no proc/mtd, so the device refuses to begin
    // the download.
    write_file(root + "/image", std::string(100, 'x'));
    const std::vector<std::string> good = {"--format", "MJPG", "--size", "640x480", "--frames", "2"};
    // Extra options are appended after good's. With --frames -1, the second --frames follows
    // --frames 2, and the error must still name -1.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = good;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const struct {
        const char *what;
        std::vector<std::string> args;
        // Usage errors exit with 2, and failures at run time exit with 1.
        int status;
        // A row with an empty why always passes the second check, because find of an empty string
        // returns 0.
        std::string line, why; // why: the device's own line, where it tells
    } rows[] = {
        {"output folder missing", with({"--out", root + "/none/f.mjpg"}), 1,
         "uvc-host-sim: cannot write " + root + "/none/f.mjpg: No such file or directory\n", ""},
        {"format the device lacks",
         {"--format", "YUYV", "--out", root + "/f"},
         2,
         "uvc-host-sim: no format YUYV",
         ""},
        {"size the device lacks",
         {"--size", "640x481", "--out", root + "/f"},
         2,
         "uvc-host-sim: no frame size 640x481: 320x240, 640x480,",
         ""},
        {"size that is no size",
         {"--size", "640x", "--out", root + "/f"},
         2,
         "uvc-host-sim: --size 640x: not a valid value",
         ""},
        {"frame count below one", with({"--frames", "-1"}), 2, "uvc-host-sim: --frames -1: not a valid value",
         ""},
        {"option misspelt",
         {"--frame", "2"},
         2,
         "uvc-host-sim: unknown option --frame\nusage: uvc-host-sim",
         ""},
        {"option without its value", with({"--out"}), 2, "uvc-host-sim: --out needs a value", ""},
        {"image missing",
         {"--download", root + "/none"},
         1,
         "uvc-host-sim: cannot read " + root + "/none: No such file or directory\n",
         ""},
        {"no flash partitions",
         {"--download", root + "/image"},
         1,
         "uvc-host-sim: the device refused to begin a download of 100 bytes",
         "cannot read /proc/mtd: No such file or directory\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // run checks the exit status. Each row's output must then hold its line and, where one is
        // given, the device's reason.
        std::string log = run(r.args, r.status);
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
        EXPECT_NE(log.find(r.why), std::string::npos) << log;
    }
}

} // namespace
