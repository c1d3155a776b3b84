// Host form of the outside effects: the command is recorded and logged, never run.
#include "system_effect.h"

#include "core/log.h"

#include <cstdio>
#include <mutex>

static std::mutex g_lock;
static unsigned g_count;
static char g_last[256];

// Counts each command and keeps the last one, cut to 255 characters; a null command is kept as
// empty. It answers 0, as if the command had run.
static int host_record(const char *command)
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_count++;
        snprintf(g_last, sizeof(g_last), "%s", command ? command : "");
    }
    LOG_WARN("host: not running [%s]\n", command ? command : "");
    return 0;
}

// Both slots take the same recorder, so either effect is only counted and logged.
const system_effect_ops system_effect_host_ops = {host_record, host_record};

const system_effect_ops *system_effect_default_ops(void)
{
    return &system_effect_host_ops;
}

unsigned system_effect_host_count(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_count;
}

void system_effect_host_last(char *out, unsigned size)
{
    std::lock_guard<std::mutex> lock(g_lock);
    snprintf(out, size, "%s", g_last);
}
