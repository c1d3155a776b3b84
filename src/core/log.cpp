/*
 * Carries log lines on two paths and bounds each call site. A line is formatted into a
 * thread-local buffer. Then, under g_log_mutex, write_line sends it to standard output while the
 * housekeeping second counter is at most 10, and into the ring after that. log_drain first writes
 * the counts of sites whose window has ended, then moves the ring to standard output. Site lines
 * pass log_site_take, and a site over its bound is put on the g_due list so its count is written
 * even if the site stays silent. App lines skip the ring and the lock and go to a registered
 * sender.
 */
#include "core/log.h"

#include "control/camera_state.h"
#include "core/ring_buffer.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

enum { LOG_LINE_SIZE = 2048, LOG_RING_SIZE = 4096 };

static uint8_t g_log_store[LOG_RING_SIZE];
static RingBuffer g_log_ring{{0}, {0}, LOG_RING_SIZE, g_log_store};
// Serialises the writers of the ring and of the direct output, so lines never interleave.
static std::mutex g_log_mutex;
static std::atomic<log_app_sender> g_app_sender{nullptr};

static std::atomic<uint8_t> g_thread_run{0};
static pthread_t g_thread;
static std::atomic<log_thread_work> g_work_1s{nullptr};
static std::atomic<log_thread_work> g_work_3s{nullptr};

uint32_t log_buf_write(const uint8_t *data, uint32_t length)
{
    return RingBuffer_Write(&g_log_ring, data, length);
}

uint32_t log_buf_read(uint8_t *dest, uint32_t max)
{
    return RingBuffer_Read(dest, &g_log_ring, max);
}

int log_write_stdout(const void *data, uint32_t length)
{
    const char *p = static_cast<const char *>(data);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = write(STDOUT_FILENO, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += (uint32_t)n;
    }
    return (int)done;
}

// Formats into buf (size LOG_LINE_SIZE); returns the length kept.
static uint32_t format_line(char *buf, const char *format, va_list ap)
{
    int n = vsnprintf(buf, LOG_LINE_SIZE, format, ap);
    if (n < 0) return 0;
    // vsnprintf returns the full length wanted. A 3000-character line is cut to 2047 characters
    // and loses its line end. An encoding error gives 0, so nothing is written.
    return n >= LOG_LINE_SIZE ? LOG_LINE_SIZE - 1 : (uint32_t)n;
}

// Writes a formatted line: straight out in the first seconds, then into the ring. Under the log's lock.
static int write_line(const char *line, uint32_t len)
{
    // Lines from second 10 and earlier still go out directly, and they too are written under the
    // lock.
    if (get_custom_misc_func_state()->seconds.load(std::memory_order_relaxed) <= 10)
        return log_write_stdout(line, len);
    // A cut line would lose its line end and glue onto the next one: keep lines whole or drop them.
    if (RingBuffer_FreeLen(&g_log_ring) < len) return 0;
    return (int)log_buf_write(reinterpret_cast<const uint8_t *>(line), len);
}

int log_printf(const char *format, ...)
{
    // Each thread formats into its own buffer before taking the lock. The 2048 bytes are
    // per-thread storage, not stack.
    thread_local char line[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    uint32_t len = format_line(line, format, ap);
    va_end(ap);

    std::lock_guard<std::mutex> lock(g_log_mutex);
    return write_line(line, len);
}

static int64_t now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The sites whose window holds lines counted and not written (under the log's lock).
static log_site *g_due = nullptr;

bool log_site_take(log_site *site, int64_t now_ms, uint64_t *skipped)
{
    *skipped = 0;
    // Example: 25 lines in 300 ms write 20 and count 5. A line at 1200 ms then opens a new window;
    // it gets *skipped 5 and counts as the first written line. Windows start at a site's first
    // line, not on fixed boundaries.
    if (site->open && now_ms - site->opened_ms < LOG_SITE_PERIOD_MS) {
        if (site->written < LOG_SITE_LINES) {
            site->written++;
            return true;
        }
        site->skipped++;
        return false;
    }
    *skipped = site->skipped;
    site->open = true;
    site->opened_ms = now_ms;
    site->written = 1;
    site->skipped = 0;
    return true;
}

static void write_skipped(const log_site *site, uint64_t skipped)
{
    char line[256];
    const int n =
        snprintf(line, sizeof(line),
                 "\033[1;35m[%s][%s][%d][WARNING]%llu more lines of this place not written: over %d "
                 "in %d ms\n\033[m",
                 site->file, site->func, site->line, static_cast<unsigned long long>(skipped),
                 int(LOG_SITE_LINES), int(LOG_SITE_PERIOD_MS));
    // Goes through write_line, so the count line is also dropped whole when the ring lacks room.
    if (n > 0) write_line(line, uint32_t(n) < sizeof(line) ? uint32_t(n) : uint32_t(sizeof(line) - 1));
}

// Takes the site off the list of those whose count waits (under the log's lock).
static void unlist_due(log_site *site)
{
    // The pointer-to-pointer walk unlinks the head like any other entry. A site not on the list is
    // left alone.
    for (log_site **at = &g_due; *at; at = &(*at)->next_due)
        if (*at == site) {
            *at = site->next_due;
            site->next_due = nullptr;
            return;
        }
}

int log_site_vprintf(log_site *site, const char *format, va_list ap)
{
    std::unique_lock<std::mutex> lock(g_log_mutex);
    uint64_t skipped = 0;
    const bool take = log_site_take(site, now_ms(), &skipped);
    // A nonzero count appears only when a new window opens after lines were counted. The site is
    // on the list then, so it is taken off before the count is written, which keeps the count from
    // being written twice.
    if (skipped) {
        unlist_due(site);
        write_skipped(site, skipped);
    }
    if (!take) {
        // The first line counted puts the site on the list, so that its count is written when the window
        // ends even if the site writes nothing more.
        if (site->skipped == 1) {
            site->next_due = g_due;
            g_due = site;
        }
        return 0;
    }
    // The decision is already made, so the lock is dropped during formatting and slow formats do
    // not hold other writers.
    lock.unlock();
    thread_local char line[LOG_LINE_SIZE];
    uint32_t len = format_line(line, format, ap);
    lock.lock();
    return write_line(line, len);
}

int log_site_printf(log_site *site, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = log_site_vprintf(site, format, ap);
    va_end(ap);
    return n;
}

// Writes the counts of the sites whose window has ended.
static void write_due(void)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const int64_t now = now_ms();
    for (log_site **at = &g_due; *at;) {
        log_site *site = *at;
        // Sites whose window still runs stay on the list. A site whose window ended gets its count
        // written and is closed, so its next line opens a new window with nothing to report.
        if (now - site->opened_ms < LOG_SITE_PERIOD_MS) {
            at = &site->next_due;
            continue;
        }
        *at = site->next_due;
        site->next_due = nullptr;
        write_skipped(site, site->skipped);
        site->skipped = 0;
        site->open = false;
    }
}

void log_app_set_sender(log_app_sender sender)
{
    g_app_sender.store(sender);
}

int log_app_printf(const char *format, ...)
{
    // The switch and the sender are checked before formatting, so a disabled app log costs no
    // formatting. This path takes no lock.
    if (get_camera_state()->app_log.load(std::memory_order_relaxed) != 1) return 0;
    log_app_sender send = g_app_sender.load();
    if (!send) return 0;
    thread_local char line[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    uint32_t len = format_line(line, format, ap);
    va_end(ap);
    // len is at most 2047, so len + 1 includes the NUL and stays inside the buffer.
    return send(reinterpret_cast<const uint8_t *>(line), len + 1);
}

int log_drain(void)
{
    // Counts are written into the ring before the read, so they come out ahead of later lines. A
    // line larger than one read is split across two drains but stays in order.
    write_due();
    uint8_t buf[LOG_LINE_SIZE];
    uint32_t n = log_buf_read(buf, sizeof(buf));
    if (n > 0) log_write_stdout(buf, n);
    return (int)n;
}

void log_set_thread_work(log_thread_work every_1s, log_thread_work every_3s)
{
    g_work_1s.store(every_1s);
    g_work_3s.store(every_3s);
}

static void run_work(const std::atomic<log_thread_work> &work)
{
    log_thread_work fn = work.load();
    if (fn) fn();
}

static void *thread_log_printf(void *)
{
    LOG_INFO("thread_log_printf\n");
    int64_t last_1s = 0, last_3s = 0;
    while (g_thread_run.load()) {
        log_drain();
        system_tick_refresh();
        const int64_t now = get_system_tick()->tv_sec.load(std::memory_order_relaxed);
        // Compares whole seconds of the system tick. The 3-second work runs once more than 2
        // seconds have passed, so at most once every 3 seconds.
        if (now != last_1s) {
            last_1s = now;
            run_work(g_work_1s);
        }
        if (now - last_3s > 2) {
            last_3s = now;
            run_work(g_work_3s);
        }
        usleep(2000);
    }
    return nullptr;
}

void log_Init(void)
{
    LOG_INFO("log_Init \n");
    if (g_thread_run.load() == 1) {
        LOG_ERR("The server is running now\n");
        return;
    }
    g_thread_run.store(1);
    if (pthread_create(&g_thread, nullptr, thread_log_printf, nullptr) != 0) {
        // The flag is cleared so that a later call can try to start the thread again.
        g_thread_run.store(0);
        LOG_ERR("create thread_log_printf failed\n");
    }
}

int log_Uninit(void)
{
    // Only the call that finds the thread running joins it; a second call just logs.
    if (g_thread_run.exchange(0) == 1) pthread_join(g_thread, nullptr);
    LOG_INFO("log_Uninit \n");
    return 0;
}
