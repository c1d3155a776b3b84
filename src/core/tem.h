// Named worker threads.
//
// Each worker has a name, its own thread, a FIFO of events, an optional private data buffer and a timer
// that fires periodically or once. Other threads reach a worker by its name. The worker calls its data
// callback for each TemSend and its timeout callback whenever the timer expires; callbacks run on the
// worker's thread with the worker's (recursive) mutex held, so a callback may queue events on its own
// worker. Every operation answers 1 on success and 0 on failure, with a line on standard output.
//
// Workers are reference-counted: a sender that found a worker keeps it alive until its event is queued,
// and a worker that is closing refuses new events, so TemClose never frees what another thread still uses.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>

typedef void (*TemTimeoutCallback)(void *buf, uint32_t buf_size);
typedef void (*TemDataCallback)(void *buf, uint32_t buf_size, void *data, uint32_t data_size);

// The attributes given to TemOpen; the worker keeps its own copy.
struct TemAttr {
    pthread_attr_t thread_attr; // set up by pthread_attr_init (or a copy of such)
    uint32_t timeout;           // milliseconds
    TemTimeoutCallback timeout_cb;
    TemDataCallback data_cb;
    // With both non-zero the worker keeps its own copy of the buffer; otherwise the pointer is kept as is.
    void *buf;
    uint32_t buf_size;
    uint32_t reset; // non-zero: every event restarts the timeout
};

struct TemInfo {
    pthread_mutex_t mutex; // recursive
    pthread_cond_t cond;   // clocked by the monotonic clock
    pthread_t thread;
    pthread_condattr_t cond_attr;
    pthread_mutexattr_t mutex_attr;
};

enum TemEventId {
    TEM_EVENT_DATA = 1,
    TEM_EVENT_STOP = 2,
    TEM_EVENT_PERIODIC = 3,
    TEM_EVENT_ONESHOT = 4,
    TEM_EVENT_TIMER_OFF = 5,
};

struct TemEvent {
    uint32_t id;
    void *data;
    uint32_t size; // non-zero: data is a copy that the event owns
};

struct TemNode; // opaque: reached through the operations below

int TemOpen(const char *name, const TemAttr *attr);
// Stops and joins the worker; events still queued are dropped with their copies.
int TemClose(const char *name);
// Queues a data event. size > 0: the bytes are copied first; size 0: the pointer is handed on as it is.
int TemSend(const char *name, void *data, uint32_t size);
int TemStartTimer(const char *name); // periodic, from the next event on
int TemOneShot(const char *name);
int TemStopTimer(const char *name);
// Stores a non-zero timeout and the reset flag; they take effect with the next TemStartTimer or TemOneShot.
int TemSetTimer(const char *name, uint32_t timeout, uint32_t reset);
// Copy the whole private buffer in or out.
int TemSetBuf(const char *name, const void *src);
int TemGetBuf(const char *name, void *dst);
// Copy a part of the private buffer: base is the start of the caller's image of the buffer and src (dst)
// a place inside it, so the part's offset is src - base. A part outside the buffer is not copied (a line
// says so) but the answer is still 1 once the worker is found.
int TemSetPartBuf(const char *name, const void *base, const void *src, uint32_t length);
int TemGetPartBuf(const char *name, const void *base, void *dst, uint32_t length);

// The pieces of the facility, open for tests.
int _TemPushEvent(TemNode *node, uint32_t id, void *data, uint32_t size);
// Takes the oldest event out; its id, or 0 when the queue is empty.
uint32_t _TemPopEvent(TemNode *node, TemEvent *out);
// The worker of that exact name with a reference taken (release it with _TemPutNode), or null.
TemNode *_TemFindNode(const char *name);
void _TemPutNode(TemNode *node);
// Monotonic milliseconds as a 32-bit number that wraps; never 0 (1 instead). Differences of two readings
// are taken in unsigned arithmetic, which stays right across the wrap.
uint32_t _TemGetTimeMs(void);
void *_TemThreadMain(void *arg);

// The clock of the workers: the monotonic time and the timed wait on a worker's condition. Tests replace
// it to step time by hand; null goes back to CLOCK_MONOTONIC and pthread_cond_timedwait.
struct tem_clock_ops {
    void (*now)(struct timespec *ts);
    int (*timedwait)(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline);
};
const tem_clock_ops *tem_get_clock(void);
void tem_set_clock(const tem_clock_ops *ops);
