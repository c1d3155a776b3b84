#include "core/fd_budget.h"

#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace
{

struct listener_sizes {
    unsigned full;        // the bound where the limit holds every listener's
    unsigned least;       // the least that keeps the listener's rules meaningful
    unsigned beside;      // descriptors of the bound outside its pool
    unsigned share_of;    // a source's share: the pool over this,
    unsigned share_least; // and at least this
};

// RTSP: players, recorders and probes; ONVIF: the reception's places, the request served and a newcomer's
// place; TCP and camera-SDK: the client served, its waiting list and a newcomer's place.
const listener_sizes SIZES[FD_LISTENER_COUNT] = {
    {256, FD_LEAST_RTSP, 0, 8, 2},
    {258, FD_LEAST_ONVIF, 2, 2, 1},
    {34, FD_LEAST_TCP, 2, 2, 1},
    {34, FD_LEAST_TCP, 2, 2, 1},
};

std::once_flag g_once;
std::mutex g_lock;
unsigned g_limit;
unsigned g_bounds[FD_LISTENER_COUNT];

void size_bounds(unsigned limit)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_limit = limit;
    unsigned full = 0, leasts = 0;
    for (const listener_sizes &s : SIZES) {
        full += s.full;
        leasts += s.least;
    }
    // Each listener its least, then what is left shared in the measure of what each lacks of its whole.
    const unsigned room = limit > FD_RESERVE ? limit - FD_RESERVE : 0;
    const unsigned above = room > leasts ? room - leasts : 0;
    for (int i = 0; i < FD_LISTENER_COUNT; i++) {
        const unsigned lacks = SIZES[i].full - SIZES[i].least;
        g_bounds[i] = SIZES[i].least + std::min(lacks, unsigned(uint64_t(lacks) * above / (full - leasts)));
    }
    if (room < leasts)
        LOG_ERR(
            "descriptor limit %u: below %d, the camera's own %d and its services' least (connections RTSP "
            "%d, ONVIF %d, TCP %d, camera-SDK %d): they serve what they can and may run out of "
            "descriptors\n",
            limit, int(FD_LIMIT_LEAST), int(FD_RESERVE), int(FD_LEAST_RTSP), int(FD_LEAST_ONVIF),
            int(FD_LEAST_TCP), int(FD_LEAST_TCP));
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

struct fd_pool fd_budget_pool(enum fd_listener listener)
{
    const listener_sizes &s = SIZES[listener];
    const unsigned bound = fd_budget_bound(listener);
    const unsigned places = bound > s.beside ? bound - s.beside : 0;
    // Never the whole pool: a pool of one is the one source's own.
    const unsigned share = std::max(s.share_least, places / s.share_of);
    return {places, places > 1 ? std::min(share, places - 1) : 1};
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

int64_t fd_quiet_ms(int fd)
{
    struct tcp_info info = {};
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    // Every segment from the peer (its handshake's last one, then each with bytes) acknowledges.
    return int64_t(info.tcpi_last_ack_recv);
}
