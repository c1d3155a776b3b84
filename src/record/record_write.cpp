#include "record/record_write.h"

#include "control/camera_state.h"
#include "core/log.h"
#include "core/wake_signal.h"
#include "root_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <unistd.h>

static const uint32_t RECORD_RING_SIZE = 10485760;

static record_write_state_t g_record_write_state;
// Static storage: pages nobody writes cost no memory.
static uint8_t g_record_ring_storage[RECORD_RING_SIZE];
static RingBuffer g_record_video_ring = {{0}, {0}, RECORD_RING_SIZE, g_record_ring_storage};
static std::atomic<const record_recorder_ops *> g_recorder{nullptr};
// Set by the card check, taken by the writer thread: the stop joins the recorder and closes its file, which
// may take long, and the card check runs on the housekeeping thread, whose log draining and ticks must not
// wait for it. The protocols read state 2 at once from the cleared card flag.
static std::atomic<bool> g_card_stop{false};
// Raised with each piece of work for the writer thread (a card stop, a stop to finish, its own end), so that
// it sleeps without a recording instead of looking every millisecond.
static wake_signal g_writer_wake;

record_write_state_t *record_write_get_state(void)
{
    return &g_record_write_state;
}

void record_set_recorder(const record_recorder_ops *ops)
{
    g_recorder.store(ops, std::memory_order_release);
}

static int recorder_running(void)
{
    const record_recorder_ops *ops = g_recorder.load(std::memory_order_acquire);
    return ops ? ops->is_running() : 0;
}

int record_write_record_state(int running)
{
    if (get_camera_sdk_state()->cur_sd_insert_status.load(std::memory_order_relaxed) == 0) return 2;
    bool stopping = g_record_write_state.stop_pending.load(std::memory_order_relaxed) != 0;
    if (running == 1 && !stopping) return 1;
    return stopping ? 3 : 0;
}

uint32_t record_ring_get_used(const RingBuffer *ring)
{
    return RingBuffer_DataLen(ring);
}

uint32_t record_ring_get_free(const RingBuffer *ring)
{
    return RingBuffer_FreeLen(ring);
}

uint32_t record_video_data_put(const uint8_t *data, uint32_t length)
{
    return RingBuffer_Write(&g_record_video_ring, data, length);
}

uint32_t record_video_data_get(uint8_t *dest, uint32_t max)
{
    return RingBuffer_Read(dest, &g_record_video_ring, max);
}

uint32_t record_video_data_used(void)
{
    return record_ring_get_used(&g_record_video_ring);
}

uint32_t record_video_data_free(void)
{
    return record_ring_get_free(&g_record_video_ring);
}

static void *thread_record_video_data_write(void *)
{
    LOG_INFO("thread_record_video_data_write\n");
    record_write_state_t *s = &g_record_write_state;
    while (s->writer_running.load(std::memory_order_acquire) == 1) {
        if (g_card_stop.exchange(false, std::memory_order_acq_rel)) {
            const record_recorder_ops *ops = g_recorder.load(std::memory_order_acquire);
            if (ops && ops->is_running() == 1) ops->stop();
        }
        if (s->stop_pending.load(std::memory_order_acquire) && record_video_data_used() == 0) {
            s->stop_pending.store(0, std::memory_order_release);
            s->file_open.store(0, std::memory_order_release);
        }
        // While a recording runs or a stop waits for the ring to empty, the 1 ms period as before.
        if (recorder_running() == 1 || s->stop_pending.load(std::memory_order_acquire))
            wake_signal_wait(&g_writer_wake, 1000);
        else
            wake_signal_wait_idle(&g_writer_wake);
    }
    return nullptr;
}

int record_video_data_write_init(void)
{
    printf("record_video_data_write_init \r\n");
    int32_t idle = 0;
    if (!g_record_write_state.writer_running.compare_exchange_strong(idle, 1)) {
        LOG_ERR("The thread_record_video_data_write is running now\n");
        return -1;
    }
    int ret =
        pthread_create(&g_record_write_state.writer_thread, nullptr, thread_record_video_data_write, nullptr);
    if (ret != 0) g_record_write_state.writer_running.store(0);
    return ret;
}

void record_video_data_write_deinit(void)
{
    int32_t running = 1;
    if (g_record_write_state.writer_running.compare_exchange_strong(running, 0)) {
        wake_signal_raise(&g_writer_wake);
        pthread_join(g_record_write_state.writer_thread, nullptr);
    }
}

void record_write_request_stop(void)
{
    g_record_write_state.stop_pending.store(1, std::memory_order_release);
    wake_signal_raise(&g_writer_wake);
}

void record_sd_card_detect(void)
{
    char node[PATH_MAX];
    bool present = root_path("/dev/mmcblk0p1", node, sizeof(node)) >= 0 && access(node, R_OK) == 0;
    get_camera_sdk_state()->cur_sd_insert_status.store(present ? 1 : 0, std::memory_order_relaxed);
    if (!present && recorder_running() == 1) {
        g_card_stop.store(true, std::memory_order_release);
        wake_signal_raise(&g_writer_wake);
    }
}

uint8_t record_get_status(void)
{
    int state = record_write_record_state(recorder_running());
    uint8_t status = state == 1 ? 1 : state == 2 ? 2 : 0;
    record_write_state_t *s = &g_record_write_state;
    uint32_t now = get_system_tick()->ms.load(std::memory_order_relaxed);
    if (system_tick_diff(now, (uint32_t)s->last_data_tick.load(std::memory_order_relaxed)) > 2999)
        s->data_active.store(0, std::memory_order_relaxed);
    return status == 1 && s->data_active.load(std::memory_order_relaxed) ? 3 : status;
}

ssize_t record_read_all(int fd, void *buf, size_t count)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, (uint8_t *)buf + done, count - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n == 0) {
            break;
        } else if (errno == EINTR || errno == EAGAIN) {
            sleep(1);
        } else {
            return n;
        }
    }
    return (ssize_t)done;
}
