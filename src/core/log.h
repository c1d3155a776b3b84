// The camera program's log.
//
// log_printf writes a line straight to standard output during the first ten seconds after start (while the
// housekeeping second counter is at most 10), afterwards into a 4096-byte log ring that the housekeeping
// thread drains with log_drain every 2 ms, so a thread that logs never waits for a slow console. A line that
// does not fit the ring is dropped whole. log_printf adds nothing to the text: the LOG_* macros below put
// the system's prefix "[file][function][line]", colour and tag in front.
#pragma once

#include <cstdarg>
#include <cstdint>

int log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// While the app-log switch of camera_state is 1, formats the line and hands it with its closing NUL to the
// camera-SDK client through the sender set by log_app_set_sender (none: nothing is sent).
int log_app_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
typedef int (*log_app_sender)(const uint8_t *data, uint32_t length);
void log_app_set_sender(log_app_sender sender);

uint32_t log_buf_write(const uint8_t *data, uint32_t length);
uint32_t log_buf_read(uint8_t *dest, uint32_t max);
int log_write_stdout(const void *data, uint32_t length);
// Moves up to 2048 bytes from the log ring to standard output; returns the count moved.
int log_drain(void);

// A second drain thread, which nothing in the system starts. Besides draining, it runs the once-a-second
// and 3-second work that its owners register (none registered: it only drains).
typedef void (*log_thread_work)(void);
void log_set_thread_work(log_thread_work every_1s, log_thread_work every_3s);
void log_Init(void);
int log_Uninit(void);

#ifdef __FILE_NAME__
#define LOG_FILE_NAME __FILE_NAME__
#else
#define LOG_FILE_NAME __FILE__
#endif

// Every LOG_* call site is bounded, so that a line that outside input can repeat (a flood of commands,
// connections or bad frames) costs the log a few lines a second whatever its rate: a site writes at most
// LOG_SITE_LINES lines in a window of LOG_SITE_PERIOD_MS that its first line opens; the lines beyond are
// counted, and one line gives their count when the window ends (at the site's next line, or at the next
// log_drain). A site's state; the macros below keep one for each place.
enum { LOG_SITE_LINES = 20, LOG_SITE_PERIOD_MS = 1000 };
struct log_site {
    const char *file;
    const char *func;
    int line;
    bool open;          // a window runs since opened_ms
    int64_t opened_ms;  // monotonic
    uint32_t written;   // lines of the window written
    uint64_t skipped;   // lines of the window counted and not written
    log_site *next_due; // in the list of sites whose count waits for the window's end
};
// Whether the site may write a line at now_ms; when a window ended with lines counted, *skipped is set to
// their count (to be written first), else to 0. Under the log's lock.
bool log_site_take(log_site *site, int64_t now_ms, uint64_t *skipped);
// Formats and writes a line of the site as log_printf does, if the site's bound lets it.
int log_site_printf(log_site *site, const char *format, ...) __attribute__((format(printf, 2, 3)));
int log_site_vprintf(log_site *site, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

// Line forms of the system; fmt carries the line end.
#define LOG_SITE_PRINTF(format, ...)                                                                         \
    do {                                                                                                     \
        static log_site log_site_ = {LOG_FILE_NAME, __func__, __LINE__, false, 0, 0, 0, nullptr};            \
        log_site_printf(&log_site_, format, ##__VA_ARGS__);                                                  \
    } while (0)
// A line whose text is the system's own, with no prefix in front.
#define LOG_PLAIN(fmt, ...) LOG_SITE_PRINTF(fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...)                                                                                   \
    LOG_SITE_PRINTF("[%s][%s][%d]" fmt, LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
#define LOG_NOTE(fmt, ...)                                                                                   \
    LOG_SITE_PRINTF("\033[0;33m[%s][%s][%d]" fmt "\033[m", LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...)                                                                                   \
    LOG_SITE_PRINTF("\033[1;35m[%s][%s][%d][WARNING]" fmt "\033[m", LOG_FILE_NAME, __func__, __LINE__,       \
                    ##__VA_ARGS__)
#define LOG_ERR_TEXT(fmt) "\033[1;31m[%s][%s][%d][ERROR]" fmt "\033[m"
#define LOG_ERR(fmt, ...) LOG_SITE_PRINTF(LOG_ERR_TEXT(fmt), LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
// The LOG_ERR line formatted into buf, for a signal handler to write later (it may not format).
#define LOG_ERR_FORMAT(buf, size, fmt, ...)                                                                  \
    snprintf(buf, size, LOG_ERR_TEXT(fmt), LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
#define LOG_APP(fmt, ...) log_app_printf("[%s][%s][%d]" fmt, LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
