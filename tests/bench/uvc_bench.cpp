// The USB video device with the capture application, driven by the scripted USB host on the SDK emulation
// without pacing (a stepper makes encoded frames as fast as they are taken): frames a second per format and
// size, and the time from the fill operation's call to the buffer's queueing. Then a 16 MiB signed firmware
// image: its signature check, and its walk, erase, write and read-back on the flash stand-in.
#include "bench_log.h"
#include "host/emu_test_api.h"
#include "host/mtd_host.h"
#include "host/uvc_gadget_fake.h"
#include "uvc/st_uvc_xu.h"
#include "uvc/tavo_uvc.h"
#include "uvc/uvc_fw_image.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

typedef std::chrono::steady_clock clock_type;

const char *const kFormats[] = {"YUYV", "NV12", "MJPG", "H264", "H265"};

void host_root(void)
{
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl[] = "/tmp/uvc-bench-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("CAMERA_ROOT", root.c_str(), 1);
    if (system(("mkdir -p " + root + "/emu " + root + "/customer").c_str()) != 0) abort();
    std::ofstream(root + "/emu/emu.conf")
        << "pacing=0\ncache_dir=" CAMERA_SOURCE_DIR "/build-cache/emu-cache\n";
}

// Fill-to-queue: the fill operation's call is noted, the gadget's queueing closes the interval.
std::atomic<int64_t> g_fill_start{0}, g_latency_ns{0}, g_latency_count{0};
int (*g_app_fill)(ST_UVC_Device *, UVC_FillInfo *);
uvc_gadget_ops g_ops;

int64_t now_ns(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}
int timed_fill(ST_UVC_Device *dev, UVC_FillInfo *info)
{
    g_fill_start = now_ns();
    return g_app_fill(dev, info);
}
int timed_qbuf(int fd, const uvc_gadget_buffer *buf)
{
    int ret = uvc_gadget_fake_ops.qbuf(fd, buf);
    g_latency_ns += now_ns() - g_fill_start;
    g_latency_count++;
    return ret;
}

// The host's SET_CUR with its data phase.
void set_cur(uint16_t value, uint16_t index, const void *data, uint16_t length)
{
    uvc_fake_setup(0x21, 0x01, value, index, length);
    uvc_fake_data(data, length);
    if (!uvc_fake_wait_idle(10000)) abort();
}

ST_UVC_Device *start_device(void)
{
    static ST_UVC_Device *dev = nullptr;
    if (dev) return dev;
    host_root();
    emu_reset();
    g_ops = uvc_gadget_fake_ops;
    g_ops.qbuf = timed_qbuf;
    uvc_gadget_set_ops(&g_ops);
    if (CODEC_BaseModuleInit(CODEC_GetModuleArgs()) != 0 || UVC_Start() != 0) abort();
    dev = UVC_GetDeviceTable()->devices[0].dev;
    g_app_fill = dev->ops.fill;
    dev->ops.fill = timed_fill;
    return dev;
}

// Keeps one or two encoded frames waiting, as an unpaced sensor would.
void stepper(std::atomic<bool> *run, MI_VENC_CHN chn)
{
    while (*run) {
        MI_VENC_ChnStat st = {};
        if (MI_VENC_QueryChnStatus(chn, &st) != MI_SUCCESS || st.u32LeftStreamFrames < 2)
            emu_step_frames(1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// args: format index (0 YUYV ... 4 H265), frame index of the device's table.
void BM_Stream(benchmark::State &state)
{
    ST_UVC_Device *dev = start_device();
    const int iformat = int(state.range(0)), iframe = int(state.range(1));
    uint32_t width, height;
    UVC_FrameSize(iframe, &width, &height);
    state.SetLabel(std::string(kFormats[iformat]) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
    uvc_fake_connect();
    UVC_StreamingControl probe = {};
    probe.bFormatIndex = uint8_t(iformat + 1);
    probe.bFrameIndex = uint8_t(iframe + 1);
    probe.dwFrameInterval = 333333;
    set_cur(1 << 8, 1, &probe, sizeof(probe));
    set_cur(2 << 8, 1, &probe, sizeof(probe));
    if (iformat ==
        0) { // no host can ask for YUYV (its index gives H265): set as the application would get it
        std::lock_guard<std::mutex> guard(dev->lock);
        dev->format = {UVC_FormatFourcc(0), 0, iframe, width, height, 30.0, width * height * 2};
    }
    std::atomic<bool> run{iformat >= 2};
    std::thread step;
    if (run) step = std::thread(stepper, &run, MI_VENC_CHN(UVC_GetChannelTable()[0].info.venc_chn));
    uvc_fake_streamon();
    std::vector<uint8_t> frame;
    for (int i = 0; i < 5; i++) // the start and the first key frames
        if (!uvc_fake_take_frame(&frame, nullptr, 60000)) abort();
    g_latency_ns = 0;
    g_latency_count = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        if (!uvc_fake_take_frame(&frame, nullptr, 10000)) {
            state.SkipWithError("no frame in 10 s");
            break;
        }
        frames++;
    }
    const int64_t latency = g_latency_ns, count = g_latency_count;
    run = false;
    if (step.joinable()) step.join();
    uvc_fake_streamoff();
    uvc_fake_wait_idle(10000);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["fill_to_queue_us"] = count ? double(latency) / double(count) / 1000.0 : 0.0;
    state.counters["frame_bytes"] = double(frame.size());
}
BENCHMARK(BM_Stream)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 3}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// A 16 MiB image of one block for the kernel partition, signed with a fresh key.
struct signed_image {
    std::vector<uint8_t> bytes;
    signed_image()
    {
        host_root();
        const uint32_t size = 16u << 20, data = size - UVC_FW_HEADER - UVC_FW_SIG_BLOCK;
        bytes.assign(size, 0);
        for (uint32_t i = 0; i < data; i++)
            bytes[UVC_FW_HEADER + i] = uint8_t(i * 2654435761u >> 24);
        bytes[4] = 1;
        bytes[6] = 9; // KERNEL
        memcpy(&bytes[16], &data, 4);
        uint8_t *sig = &bytes[size - UVC_FW_SIG_BLOCK];
        memcpy(sig, "SIG1", 4);
        sig[16] = 64;
        EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        size_t len = 64;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestSign(ctx, sig + UVC_FW_HEADER, &len, bytes.data(), size - UVC_FW_SIG_BLOCK) != 1)
            abort();
        EVP_MD_CTX_free(ctx);
        FILE *f = fopen((std::string(getenv("CAMERA_ROOT")) + "/customer/fw_update_pub.pem").c_str(), "w");
        PEM_write_PUBKEY(f, key);
        fclose(f);
        EVP_PKEY_free(key);
        if (mtd_host_make({{"IPL", 0x10000, 0x10000}, {"KERNEL", 16u << 20, 0x20000}}) != 0) abort();
    }
    static const signed_image &get()
    {
        static signed_image image;
        return image;
    }
};

void BM_ImageVerify(benchmark::State &state)
{
    const std::vector<uint8_t> &image = signed_image::get().bytes;
    for (auto _ : state)
        if (UVC_FwImageVerify(image.data(), uint32_t(image.size())) != 0) state.SkipWithError("not verified");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}
BENCHMARK(BM_ImageVerify)->Unit(benchmark::kMillisecond);

// The walk against the partition list, then erase, write and read-back of the kernel partition.
void BM_ImageWrite(benchmark::State &state)
{
    const std::vector<uint8_t> &image = signed_image::get().bytes;
    const uint32_t data = uint32_t(image.size()) - UVC_FW_HEADER - UVC_FW_SIG_BLOCK;
    UVC_MtdPart parts[2] = {{0, 0x10000, 0x10000, "IPL"}, {1, 16u << 20, 0x20000, "KERNEL"}};
    for (auto _ : state) {
        if (UVC_FwImageCheck(image.data(), uint32_t(image.size()), parts, 2) != 0 ||
            _UVC_MtdWrite(image.data() + UVC_FW_HEADER, data, _UVC_GetMtdNum("KERNEL")) != 0)
            state.SkipWithError("not written");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data));
}
BENCHMARK(BM_ImageWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The camera code's log (capture starts and stops) goes to a file; the output holds the figures.
int main(int argc, char **argv)
{
    const int status = bench_main_with_log_file(argc, argv, "uvc_bench");
    fflush(stdout);
    _exit(status); // the device's and the emulated pipeline's threads run on
}
