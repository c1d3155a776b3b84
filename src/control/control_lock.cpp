#include "control/control_lock.h"

// Built on the first call, so it exists even when locked during static initialisation.
std::recursive_mutex &control_mutex(void)
{
    static std::recursive_mutex mutex;
    return mutex;
}
