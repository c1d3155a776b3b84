/*
 * Supplies the camera's form of the shell-effect back-end, with reboot through Command_System and
 * the route through system(3). It also holds the swappable pointer that system_effect_get_ops
 * reads, which falls back to the build's default while unset.
 */
#include "system_effect.h"

#include "core/command_system.h"

#include <atomic>
#include <cstdlib>

// Defined by the build's platform folder: the back-end used unless a test replaces it.
const system_effect_ops *system_effect_default_ops(void);

static int shell_status(const char *command)
{
    int status = system(command);
    // Any non-zero wait status, whether from a failed start or a non-zero exit, collapses to -1.
    return status == 0 ? 0 : -1;
}

const system_effect_ops system_effect_system_ops = {Command_System, shell_status};

static std::atomic<const system_effect_ops *> g_ops{nullptr};

const system_effect_ops *system_effect_get_ops(void)
{
    const system_effect_ops *ops = g_ops.load(std::memory_order_acquire);
    return ops ? ops : system_effect_default_ops();
}

void system_effect_set_ops(const system_effect_ops *ops)
{
    g_ops.store(ops, std::memory_order_release);
}
