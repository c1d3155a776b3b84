// The camera program's log.
//
// log_printf writes a line straight to standard output during the first ten seconds after start (while the
// housekeeping second counter is at most 10), afterwards into a 4096-byte log ring that the housekeeping
// thread drains with log_drain every 2 ms, so a thread that logs never waits for a slow console. A line that
// does not fit the ring is dropped whole. log_printf adds nothing to the text: the LOG_* macros below put
// the system's prefix "[file][function][line]", colour and tag in front.
#pragma once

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

// Line forms of the system; fmt carries the line end.
#define LOG_INFO(fmt, ...) log_printf("[%s][%s][%d]" fmt, LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
#define LOG_NOTE(fmt, ...)                                                                                   \
    log_printf("\033[0;33m[%s][%s][%d]" fmt "\033[m", LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...)                                                                                   \
    log_printf("\033[1;35m[%s][%s][%d][WARNING]" fmt "\033[m", LOG_FILE_NAME, __func__, __LINE__,            \
               ##__VA_ARGS__)
#define LOG_ERR_TEXT(fmt) "\033[1;31m[%s][%s][%d][ERROR]" fmt "\033[m"
#define LOG_ERR(fmt, ...) log_printf(LOG_ERR_TEXT(fmt), LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
// The LOG_ERR line formatted into buf, for a signal handler to write later (it may not format).
#define LOG_ERR_FORMAT(buf, size, fmt, ...)                                                                  \
    snprintf(buf, size, LOG_ERR_TEXT(fmt), LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
#define LOG_APP(fmt, ...) log_app_printf("[%s][%s][%d]" fmt, LOG_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)
