// The ONVIF threads in this process, in a private network namespace whose eth0 is one end of a veth pair.
#include "../cannot_run.h"
#include "../e2e/process.h"
#include "../e2e/sdk_client.h"
#include "onvif/onvif_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace
{

bool wait_until(const std::atomic<int32_t> &flag, int timeout_ms)
{
    return poll_until([&] { return flag.load() != 0; }, timeout_ms, 20);
}

// A stop asked while eth0's lost address restarts the threads ends the pair that the restart started: the
// restart must not undo the stop, nor replace the handles that the stop joins.
TEST(OnvifThreads, StopDuringTheRestartEndsTheThreads)
{
    std::string why;
    if (!sdk_enter_private_net(&why)) CANNOT_RUN_HERE() << why;
    shell_output("ip link add eth0 type veth peer name peer0 && ip addr add 10.30.0.2/24 dev eth0 && "
                 "ip link set eth0 multicast on up && ip route add 239.255.255.250/32 dev eth0");
    MST_ONVIF_StartTask();
    ASSERT_TRUE(wait_until(onvif_ip_ready, 5000));
    shell_output("ip addr del 10.30.0.2/24 dev eth0");
    // The service thread looks at the address once per accept time-out.
    ASSERT_TRUE(wait_until(onvif_task_restarted, 5000));
    std::atomic<int32_t> stopped{0};
    std::thread([&stopped] {
        MST_ONVIF_StopTask();
        stopped.store(1);
    }).detach();
    // The new pair pauses 2 s before it binds; then each thread sees the flag within its time-out.
    EXPECT_TRUE(wait_until(stopped, 8000)) << "MST_ONVIF_StopTask did not return";
}

} // namespace
