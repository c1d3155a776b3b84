#include "core/tem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <new>
#include <sys/prctl.h>

struct TemNode {
    char *name;
    TemAttr *pTemAttr;
    TemInfo *pTemInfo;
    std::deque<TemEvent> queue;
    std::atomic<uint32_t> refs{1}; // the list's reference, plus one per finder
    uint32_t closing = 0;          // under the node's mutex: events are refused
};

// The worker list; its mutex is never held together with a node's mutex.
static std::list<TemNode *> g_tem_list;
static pthread_mutex_t g_tem_list_mutex = PTHREAD_MUTEX_INITIALIZER;

#define TEM_ASSERT(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            printf("ASSERT FAIL: %s %s %d\n", "internal/tem", __func__, __LINE__);                           \
            fflush(stdout);                                                                                  \
            abort();                                                                                         \
        }                                                                                                    \
    } while (0)

// A thread call's failure other than a timeout is printed; execution goes on.
#define TEM_PTHREAD(call)                                                                                    \
    do {                                                                                                     \
        int tem_ret_ = (call);                                                                               \
        if (tem_ret_ != 0 && tem_ret_ != ETIMEDOUT)                                                          \
            printf("[PTHREAD] %s: %d: %s\n", __FILE__, __LINE__, #call);                                     \
    } while (0)

static void list_lock(void)
{
    if (pthread_mutex_lock(&g_tem_list_mutex) != 0) fprintf(stderr, "%s <%d>:\n\t", __FILE__, __LINE__);
}

static void list_unlock(void)
{
    if (pthread_mutex_unlock(&g_tem_list_mutex) != 0) fprintf(stderr, "%s <%d>:\n\t", __FILE__, __LINE__);
}

static void clock_now_monotonic(struct timespec *ts)
{
    clock_gettime(CLOCK_MONOTONIC, ts);
}

static const tem_clock_ops g_monotonic_clock = {clock_now_monotonic, pthread_cond_timedwait};
static std::atomic<const tem_clock_ops *> g_clock{&g_monotonic_clock};

const tem_clock_ops *tem_get_clock(void)
{
    return g_clock.load();
}

void tem_set_clock(const tem_clock_ops *ops)
{
    g_clock.store(ops ? ops : &g_monotonic_clock);
}

static uint32_t ms_of(const struct timespec &ts)
{
    uint32_t ms = uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
    return ms ? ms : 1;
}

uint32_t _TemGetTimeMs(void)
{
    struct timespec ts;
    tem_get_clock()->now(&ts);
    return ms_of(ts);
}

static void free_event_data(const TemEvent &ev)
{
    if (ev.id == TEM_EVENT_DATA && ev.size != 0) free(ev.data);
}

// Frees what TemOpen built; the thread has ended or never ran.
static void node_free(TemNode *node)
{
    for (const TemEvent &ev : node->queue)
        free_event_data(ev);
    if (TemInfo *info = node->pTemInfo) {
        pthread_mutexattr_destroy(&info->mutex_attr);
        pthread_mutex_destroy(&info->mutex);
        pthread_condattr_destroy(&info->cond_attr);
        pthread_cond_destroy(&info->cond);
        delete info;
    }
    if (TemAttr *attr = node->pTemAttr) {
        if (attr->buf_size != 0 && attr->buf) free(attr->buf); // the copy: a caller's pointer has size 0
        delete attr; // thread_attr is a copy of the caller's, which stays the caller's to destroy
    }
    free(node->name);
    delete node;
}

void _TemPutNode(TemNode *node)
{
    if (node && node->refs.fetch_sub(1) == 1) node_free(node);
}

static TemNode *find_locked(const char *name)
{
    for (TemNode *node : g_tem_list)
        if (strcmp(node->name, name) == 0) return node;
    return nullptr;
}

TemNode *_TemFindNode(const char *name)
{
    list_lock();
    TemNode *node = find_locked(name);
    if (node) node->refs.fetch_add(1);
    list_unlock();
    return node;
}

// Queues an event even on a closing worker (the stop event itself).
static void push_locked(TemNode *node, uint32_t id, void *data, uint32_t size)
{
    node->queue.push_back(TemEvent{id, data, size});
    TEM_PTHREAD(pthread_cond_signal(&node->pTemInfo->cond));
}

int _TemPushEvent(TemNode *node, uint32_t id, void *data, uint32_t size)
{
    TemInfo *info = node->pTemInfo;
    TEM_PTHREAD(pthread_mutex_lock(&info->mutex));
    const int open = !node->closing;
    if (open) push_locked(node, id, data, size);
    TEM_PTHREAD(pthread_mutex_unlock(&info->mutex));
    return open;
}

uint32_t _TemPopEvent(TemNode *node, TemEvent *out)
{
    TemInfo *info = node->pTemInfo;
    TEM_PTHREAD(pthread_mutex_lock(&info->mutex));
    uint32_t id = 0;
    if (!node->queue.empty()) {
        *out = node->queue.front();
        node->queue.pop_front();
        id = out->id;
    }
    TEM_PTHREAD(pthread_mutex_unlock(&info->mutex));
    return id;
}

// The worker named, or null with the not-found line; a NULL name prints "pStr is NULL!!!".
static TemNode *find_or_say(const char *name)
{
    if (!name) {
        printf("pStr is NULL!!!\n");
        return nullptr;
    }
    TemNode *node = _TemFindNode(name);
    if (!node) printf("Not found compaired list: %s\n", name);
    return node;
}

// Deadline now + ms on the worker's clock.
static void deadline_after(struct timespec *deadline, uint32_t ms)
{
    tem_get_clock()->now(deadline);
    deadline->tv_sec += time_t(ms / 1000u);
    deadline->tv_nsec += long(ms % 1000u) * 1000000L;
    if (deadline->tv_nsec > 999999999L) {
        deadline->tv_sec += 1;
        deadline->tv_nsec -= 1000000000L;
    }
}

static int deadline_passed(const struct timespec *deadline, const struct timespec &now)
{
    return deadline->tv_sec < now.tv_sec ||
           (deadline->tv_sec == now.tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

void *_TemThreadMain(void *arg)
{
    TemNode *node = static_cast<TemNode *>(arg);
    if (!node) {
        printf("Error pArg is NULL!!\n");
        return nullptr;
    }
    TemInfo *info = node->pTemInfo;
    TemAttr *attr = node->pTemAttr;
    TEM_PTHREAD(pthread_mutex_lock(&info->mutex));
    prctl(PR_SET_NAME, node->name, 0, 0, 0);
    int running = 1;
    int64_t timeout = -1; // none
    int one_shot = 0;
    struct timespec deadline = {0, 0};
    for (;;) {
        // The deadline decides, not how the wait ended: an event that wakes the worker just after the
        // deadline must not cost the timer its fire. It is read once a pass: a deadline that passes while
        // the callbacks run is left for the next pass to fire, never re-armed unfired. One reading of the
        // clock serves both: a pass start read before the deadline would count that gap as callback time
        // and bring the next fire forward by it.
        struct timespec pass_start;
        tem_get_clock()->now(&pass_start);
        const uint32_t t0 = ms_of(pass_start);
        const bool due = deadline_passed(&deadline, pass_start);
        if (timeout >= 0 && due) {
            if (attr->timeout_cb) attr->timeout_cb(attr->buf, attr->buf_size);
            if (one_shot) {
                timeout = -1;
                one_shot = 0;
            }
        }
        TemEvent ev{};
        int events = 0;
        while (_TemPopEvent(node, &ev) != 0) {
            events++;
            switch (ev.id) {
            case TEM_EVENT_DATA:
                if (attr->data_cb) attr->data_cb(attr->buf, attr->buf_size, ev.data, ev.size);
                free_event_data(ev);
                break;
            case TEM_EVENT_STOP:
                running = 0;
                timeout = 0;
                break;
            case TEM_EVENT_PERIODIC:
                timeout = attr->timeout;
                break;
            case TEM_EVENT_ONESHOT:
                one_shot = 1;
                timeout = attr->timeout;
                break;
            case TEM_EVENT_TIMER_OFF:
                timeout = -1;
                break;
            default:
                printf("Error tem thread event.id:[%x], name[%s]![%d]\n", ev.id, node->name, __LINE__);
                break;
            }
        }
        if (!running) break;
        // Unsigned: the time spent in callbacks stays right when the millisecond counter wraps.
        const uint32_t elapsed = _TemGetTimeMs() - t0;
        if (timeout < 0) {
            TEM_PTHREAD(pthread_cond_wait(&info->cond, &info->mutex));
            continue;
        }
        // An unexpired deadline stays, so events do not push a periodic timer out; with the reset flag an
        // event restarts it, but a wake-up without one (the timed wait may return early) does not.
        if (due || (attr->reset && events > 0)) {
            const uint32_t t = uint32_t(timeout);
            deadline_after(&deadline, elapsed < t ? t - elapsed : t);
        }
        const int wait_ret = tem_get_clock()->timedwait(&info->cond, &info->mutex, &deadline);
        if (wait_ret != 0 && wait_ret != ETIMEDOUT)
            printf("[PTHREAD] %s: %d: %s\n", __FILE__, __LINE__, "timedwait");
    }
    TEM_PTHREAD(pthread_mutex_unlock(&info->mutex));
    return nullptr;
}

// Builds a worker with its thread running; null (nothing left) when the thread cannot start.
static TemNode *node_create(const char *name, const TemAttr *attr)
{
    TemNode *node = new (std::nothrow) TemNode;
    TEM_ASSERT(node);
    node->name = strdup(name);
    node->pTemAttr = new (std::nothrow) TemAttr(*attr);
    node->pTemInfo = new (std::nothrow) TemInfo;
    TEM_ASSERT(node->name && node->pTemAttr && node->pTemInfo);
    TemAttr *own = node->pTemAttr;
    if (attr->buf && attr->buf_size) {
        own->buf = malloc(attr->buf_size);
        TEM_ASSERT(own->buf);
        memcpy(own->buf, attr->buf, attr->buf_size);
    } else if (!attr->buf) {
        own->buf_size = 0; // no buffer: nothing for the buffer operations to copy into
    }
    TemInfo *info = node->pTemInfo;
    TEM_PTHREAD(pthread_condattr_init(&info->cond_attr));
    TEM_PTHREAD(pthread_condattr_setclock(&info->cond_attr, CLOCK_MONOTONIC));
    TEM_PTHREAD(pthread_mutexattr_init(&info->mutex_attr));
    TEM_PTHREAD(pthread_mutexattr_settype(&info->mutex_attr, PTHREAD_MUTEX_RECURSIVE));
    TEM_PTHREAD(pthread_mutex_init(&info->mutex, &info->mutex_attr));
    TEM_PTHREAD(pthread_cond_init(&info->cond, &info->cond_attr));
    const int ret = pthread_create(&info->thread, &own->thread_attr, _TemThreadMain, node);
    if (ret != 0) {
        printf("[PTHREAD] %s: %d: %s\n", __FILE__, __LINE__, "pthread_create");
        node_free(node);
        return nullptr;
    }
    return node;
}

int TemOpen(const char *name, const TemAttr *attr)
{
    if (!name || !attr) {
        printf("pStr or pUserData is NULL!!!\n");
        return 0;
    }
    // Lookup and insertion under one hold: two openers of one name cannot both succeed.
    list_lock();
    TemNode *node = nullptr;
    if (find_locked(name)) {
        printf("List exist: %s !!!\n", name);
    } else {
        node = node_create(name, attr);
        if (node) g_tem_list.push_back(node);
    }
    list_unlock();
    return node ? 1 : 0;
}

int TemClose(const char *name)
{
    if (!name) {
        printf("pStr is NULL!!!\n");
        return 0;
    }
    list_lock();
    TemNode *node = find_locked(name);
    if (node) g_tem_list.remove(node); // the list's reference passes to this call
    list_unlock();
    if (!node) {
        printf("Not found compaired list: %s\n", name);
        return 0;
    }
    TemInfo *info = node->pTemInfo;
    TEM_PTHREAD(pthread_mutex_lock(&info->mutex));
    node->closing = 1;
    push_locked(node, TEM_EVENT_STOP, nullptr, 0);
    TEM_PTHREAD(pthread_mutex_unlock(&info->mutex));
    TEM_PTHREAD(pthread_join(info->thread, nullptr));
    // Whatever is still queued is freed with the node, by the last holder of a reference.
    _TemPutNode(node);
    return 1;
}

static int send_event(const char *name, uint32_t id)
{
    TemNode *node = find_or_say(name);
    if (!node) return 0;
    const int ret = _TemPushEvent(node, id, nullptr, 0);
    _TemPutNode(node);
    return ret;
}

int TemSend(const char *name, void *data, uint32_t size)
{
    if (name && size != 0 && !data) {
        printf("pStr or pUserData is NULL!!!\n");
        return 0;
    }
    TemNode *node = find_or_say(name);
    if (!node) return 0;
    void *payload = data;
    if (size != 0) {
        payload = malloc(size);
        TEM_ASSERT(payload);
        memcpy(payload, data, size);
    }
    const int ret = _TemPushEvent(node, TEM_EVENT_DATA, payload, size);
    if (!ret && size != 0) free(payload);
    _TemPutNode(node);
    return ret;
}

int TemStartTimer(const char *name)
{
    return send_event(name, TEM_EVENT_PERIODIC);
}

int TemOneShot(const char *name)
{
    return send_event(name, TEM_EVENT_ONESHOT);
}

int TemStopTimer(const char *name)
{
    return send_event(name, TEM_EVENT_TIMER_OFF);
}

int TemSetTimer(const char *name, uint32_t timeout, uint32_t reset)
{
    TemNode *node = find_or_say(name);
    if (!node) return 0;
    TEM_PTHREAD(pthread_mutex_lock(&node->pTemInfo->mutex));
    if (timeout != 0) node->pTemAttr->timeout = timeout;
    node->pTemAttr->reset = reset;
    TEM_PTHREAD(pthread_mutex_unlock(&node->pTemInfo->mutex));
    _TemPutNode(node);
    return 1;
}

// Copies length bytes at offset into (to_node) or out of the worker's buffer; with the whole flag the part
// is the whole buffer. A part outside the buffer prints the error line and copies nothing.
static int buf_copy(const char *name, void *user, uintptr_t offset, uint32_t length, int whole, int to_node)
{
    TemNode *node = find_or_say(name);
    if (!node) return 0;
    TEM_PTHREAD(pthread_mutex_lock(&node->pTemInfo->mutex));
    TemAttr *attr = node->pTemAttr;
    const uint32_t size = attr->buf_size;
    if (whole) {
        offset = 0;
        length = size;
    }
    if (size != 0 && offset <= size && length <= size - offset) {
        uint8_t *place = static_cast<uint8_t *>(attr->buf) + offset;
        if (to_node)
            memcpy(place, user, length);
        else
            memcpy(user, place, length);
    } else if (!whole) {
        printf("######Your part of tem buf data addr is error!!!\n");
    }
    TEM_PTHREAD(pthread_mutex_unlock(&node->pTemInfo->mutex));
    _TemPutNode(node);
    return 1;
}

int TemSetBuf(const char *name, const void *src)
{
    if (!name || !src) {
        printf("pStr or pBufferData is NULL!!!\n");
        return 0;
    }
    return buf_copy(name, const_cast<void *>(src), 0, 0, 1, 1);
}

int TemGetBuf(const char *name, void *dst)
{
    if (!name || !dst) {
        printf("pStr or pBufferData is NULL!!!\n");
        return 0;
    }
    return buf_copy(name, dst, 0, 0, 1, 0);
}

// The offset is taken in unsigned arithmetic: a place before base gives a huge offset and is refused.
int TemSetPartBuf(const char *name, const void *base, const void *src, uint32_t length)
{
    if (!name || !base || !src || length == 0) {
        printf("pStr or pBufferData is NULL!!!\n");
        return 0;
    }
    const uintptr_t offset = reinterpret_cast<uintptr_t>(src) - reinterpret_cast<uintptr_t>(base);
    return buf_copy(name, const_cast<void *>(src), offset, length, 0, 1);
}

int TemGetPartBuf(const char *name, const void *base, void *dst, uint32_t length)
{
    if (!name || !base || !dst || length == 0) {
        printf("pStr or pBufferData is NULL!!!\n");
        return 0;
    }
    const uintptr_t offset = reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(base);
    return buf_copy(name, dst, offset, length, 0, 0);
}
