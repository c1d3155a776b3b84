/*
 * Keeps the process's open tunnel GETs in one vector under one mutex: tunnel_open adds a GET's
 * cookie with its owner unless the cookie is already listed, tunnel_take marks that GET as joined
 * and refuses a second POST or an unknown cookie, and QV_TunnelClose drops every entry of an
 * owner.
 */
#include "rtsp/qv_tunnel_registry.h"

#include <mutex>
#include <string.h>
#include <vector>

struct tunnel_get {
    char cookie[QV_TUNNEL_COOKIE_MAX];
    const void *owner;
    bool taken; // the library joins one POST to a GET
};
static std::mutex g_tunnels_lock;
static std::vector<tunnel_get> g_tunnels;

static int tunnel_open(const void *owner, const char *cookie)
{
    tunnel_get get = {};
    memcpy(get.cookie, cookie, sizeof(get.cookie));
    get.owner = owner;
    std::lock_guard<std::mutex> lock(g_tunnels_lock);
    for (const tunnel_get &open : g_tunnels)
        if (strcmp(open.cookie, cookie) == 0) return -1;
    g_tunnels.push_back(get);
    return 0;
}

static int tunnel_take(const char *cookie)
{
    std::lock_guard<std::mutex> lock(g_tunnels_lock);
    for (tunnel_get &get : g_tunnels) {
        if (strcmp(get.cookie, cookie) != 0) continue;
        if (get.taken) return -1;
        get.taken = true;
        return 0;
    }
    return -1;
}

const struct QV_TunnelOps *QV_TunnelRegistry(void)
{
    static const QV_TunnelOps ops = {tunnel_open, tunnel_take};
    return &ops;
}

void QV_TunnelClose(const void *owner)
{
    std::lock_guard<std::mutex> lock(g_tunnels_lock);
    // Walks from the end so that erasing an entry does not shift one not yet looked at.
    for (size_t i = g_tunnels.size(); i-- > 0;)
        if (g_tunnels[i].owner == owner) g_tunnels.erase(g_tunnels.begin() + long(i));
}
