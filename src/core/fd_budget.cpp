#include "core/fd_budget.h"

#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/resource.h>

namespace
{

struct listener_share {
    unsigned full;  // the bound where the limit holds every listener's
    unsigned floor; // the least that keeps the listener usable
};

// RTSP: players, recorders and probes; ONVIF: the reception's places and the request served; TCP and
// camera-SDK: the client served, its waiting list and a newcomer's place.
const listener_share SHARES[FD_LISTENER_COUNT] = {{256, 8}, {257, 4}, {34, 3}, {34, 3}};

std::once_flag g_once;
std::mutex g_lock;
unsigned g_limit;
unsigned g_bounds[FD_LISTENER_COUNT];

void size_bounds(unsigned limit)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_limit = limit;
    unsigned full = 0, floors = 0;
    for (const listener_share &s : SHARES) {
        full += s.full;
        floors += s.floor;
    }
    // Each listener its floor, then what is left shared in the measure of what each lacks of its whole.
    const unsigned room = limit > FD_RESERVE ? limit - FD_RESERVE : 0;
    const unsigned above = room > floors ? room - floors : 0;
    for (int i = 0; i < FD_LISTENER_COUNT; i++) {
        const unsigned lacks = SHARES[i].full - SHARES[i].floor;
        g_bounds[i] = SHARES[i].floor + std::min(lacks, unsigned(uint64_t(lacks) * above / (full - floors)));
    }
    if (room < floors)
        LOG_ERR(
            "descriptor limit %u: too low for the listeners beside the camera's own %d, they may run out\n",
            limit, int(FD_RESERVE));
}

void init_once()
{
    struct rlimit lim = {};
    if (getrlimit(RLIMIT_NOFILE, &lim) < 0) lim.rlim_cur = lim.rlim_max = 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        const rlim_t soft = lim.rlim_cur;
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) < 0) lim.rlim_cur = soft;
    }
    const unsigned limit =
        lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 1u << 20 ? 1u << 20 : unsigned(lim.rlim_cur);
    size_bounds(limit);
    LOG_INFO("descriptor limit %u: connections RTSP %u, ONVIF %u, TCP %u, camera-SDK %u\n", limit,
             g_bounds[FD_LISTENER_RTSP], g_bounds[FD_LISTENER_ONVIF], g_bounds[FD_LISTENER_TCP],
             g_bounds[FD_LISTENER_CAMERA_SDK]);
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

void fd_budget_init(void)
{
    std::call_once(g_once, init_once);
}

unsigned fd_budget_bound(enum fd_listener listener)
{
    fd_budget_init();
    std::lock_guard<std::mutex> lock(g_lock);
    return g_bounds[listener];
}

unsigned fd_budget_limit(void)
{
    fd_budget_init();
    std::lock_guard<std::mutex> lock(g_lock);
    return g_limit;
}

void fd_budget_size_for(unsigned limit)
{
    fd_budget_init();
    size_bounds(limit);
}

int fd_accept_failed(struct fd_accept_episode *e, int err)
{
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return 0;
    if (e->failures++ == 0) {
        e->error = err;
        e->since_ms = now_ms();
        LOG_ERR("%s: accept: %s; the listener pauses %d ms at a time until it accepts again\n", e->listener,
                strerror(err), int(FD_ACCEPT_PAUSE_MS));
    }
    return FD_ACCEPT_PAUSE_MS;
}

void fd_accept_ok(struct fd_accept_episode *e)
{
    if (!e->failures) return;
    LOG_WARN("%s: accepts again after %u failed accepts in %lld ms (%s)\n", e->listener, e->failures,
             (long long)(now_ms() - e->since_ms), strerror(e->error));
    e->failures = 0;
}
