#include "test_time.h"

#include <climits>

// The test trees set it; a program that only shares the tests' clients (sdk-client) waits as it is asked.
#ifndef CAMERA_TEST_TIME_SCALE_BUILT
#define CAMERA_TEST_TIME_SCALE_BUILT 1
#endif

int test_time_scale(void)
{
    return CAMERA_TEST_TIME_SCALE_BUILT;
}

int test_ms(int ms)
{
    const long long scaled = (long long)ms * test_time_scale();
    return scaled >= INT_MAX ? INT_MAX : int(scaled);
}

int test_ms_below(int ms, int limit_ms)
{
    const int scaled = test_ms(ms);
    return scaled < limit_ms ? scaled : limit_ms - 1;
}
