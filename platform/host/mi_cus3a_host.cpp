// Host emulation of the custom 3A framework: the thread "3A_Proc" calls the registered autofocus algorithm,
// init once, then run once a frame while the VIF -> VPE chain runs, with statistics that vary smoothly in
// time per window, and release when the algorithm is replaced. The callbacks run without any emulation
// lock held, since they call back into the SDK.
//
// Lock order: run_lock (held around the callbacks, so the thread and manual test steps never overlap),
// then emu_lock (taken by the SDK calls of the callbacks, and held by the scheduler when it asks for a
// run), then state_lock (the thread, its wake-up and everything the algorithm's calls are made from).
#include "chip/mi_cus3a.h"
#include "host/emu_core.h"
#include "host/emu_test_api.h"

#include <cstdlib>
#include <mutex>
#include <cmath>
#include <cstring>
#include <sys/prctl.h>
#include <thread>

namespace
{

std::mutex state_lock; // what follows, below emu_lock in the lock order
std::condition_variable wake;
std::thread thread;
bool stop;
unsigned due_runs;
bool have_iface, iface_inited;
MI_CUS3A_AlgoInterface iface, released;
bool release_due;
unsigned run_count;
std::mutex run_lock; // held around callbacks: the thread and manual test steps never overlap

void put_le(MI_U8 *out, unsigned bytes, uint64_t value)
{
    for (unsigned i = 0; i < bytes; i++)
        out[i] = MI_U8(value >> (8 * i));
}

void fill_stats(MI_CUS3A_AfWinStats *stats, unsigned frame)
{
    for (unsigned r = 0; r < MI_CUS3A_AF_STATS_RECORDS; r++)
        for (unsigned w = 0; w < 16; w++) {
            // Sharpness swells and fades over about four seconds, out of phase per window.
            double t = frame / 30.0 + w * 0.4 + r * 0.1;
            double sharp = 0.5 + 0.5 * sin(t * 1.5);
            MI_CUS3A_AfWinStats &s = stats[r];
            put_le(s.au8HighIir[w], 5, uint64_t(2e8 + 6e9 * sharp));
            put_le(s.au8LowIir[w], 5, uint64_t(1e9 + 3e9 * sharp));
            put_le(s.au8Luma[w], 4, uint64_t(4e6 + 1e6 * sin(t * 0.3)));
            put_le(s.au8HighFir[w], 5, uint64_t(1e8 + 2e9 * sharp));
            put_le(s.au8LowFir[w], 5, uint64_t(5e8 + 1e9 * sharp));
            put_le(s.au8YSat[w], 3, uint64_t(1000 + 500 * sharp));
        }
}

// One pass: the release of a replaced algorithm, the init of a new one, and the runs asked for.
void call_algorithm(unsigned runs)
{
    std::lock_guard<std::mutex> running(run_lock);
    std::unique_lock<std::mutex> guard(state_lock);
    if (release_due) {
        MI_CUS3A_AlgoInterface old = released;
        release_due = false;
        guard.unlock();
        if (old.release) old.release(old.pdata);
        guard.lock();
    }
    if (!have_iface) return;
    MI_CUS3A_AlgoInterface cur = iface;
    bool init = !iface_inited;
    iface_inited = true;
    guard.unlock();
    if (init && cur.init) {
        MI_CUS3A_AfInitParam param = {};
        cur.init(cur.pdata, &param);
    }
    static MI_CUS3A_AfWinStats stats[MI_CUS3A_AF_STATS_RECORDS];
    for (unsigned i = 0; i < runs && cur.run; i++) {
        guard.lock();
        unsigned frame = run_count++;
        guard.unlock();
        fill_stats(stats, frame);
        MI_CUS3A_AfInfo info = {frame, stats};
        MI_CUS3A_AfResult result = {};
        cur.run(cur.pdata, &info, &result); // the result is not applied: the lens belongs to the gimbal
    }
}

void thread_main()
{
    prctl(PR_SET_NAME, "3A_Proc", 0, 0, 0);
    std::unique_lock<std::mutex> guard(state_lock);
    while (!stop) {
        if (!due_runs && !release_due && (!have_iface || iface_inited)) {
            wake.wait(guard);
            continue;
        }
        unsigned runs = due_runs;
        due_runs = 0;
        guard.unlock();
        call_algorithm(runs);
        guard.lock();
    }
}

} // namespace

int CUS3A_Init(void)
{
    if (MI_S32 e = emu_enter("CUS3A_Init", "%s", "")) return e;
    std::lock_guard<std::mutex> guard(state_lock);
    if (!thread.joinable()) {
        stop = false;
        thread = std::thread(thread_main);
        // A still joinable static thread aborts the process at exit.
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { atexit(emu_3a_stop); });
    }
    return 0;
}

int CUS3A_RegAfInterface(MI_U32 channel, const MI_CUS3A_AlgoInterface *algo)
{
    if (MI_S32 e = emu_enter("CUS3A_RegAfInterface", "%u", channel)) return e;
    if (!algo || channel != 0) return MI_DEF_ERR(E_MI_MODULE_ID_ISP, E_MI_ERR_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(state_lock);
    if (have_iface && iface_inited) {
        released = iface;
        release_due = true;
    }
    iface = *algo;
    have_iface = true;
    iface_inited = false;
    wake.notify_all();
    return 0;
}

void emu_3a_frame(void)
{
    std::lock_guard<std::mutex> guard(state_lock);
    if (have_iface && due_runs < 30) // a stalled algorithm does not pile up runs
        due_runs++;
    wake.notify_all();
}

void emu_3a_stop(void)
{
    std::unique_lock<std::mutex> guard(state_lock);
    if (thread.joinable()) {
        stop = true;
        wake.notify_all();
        guard.unlock();
        thread.join();
        guard.lock();
        thread = std::thread();
    }
    due_runs = 0;
    have_iface = iface_inited = release_due = false;
    iface = released = MI_CUS3A_AlgoInterface{};
    run_count = 0;
}

void emu_step_3a(unsigned runs)
{
    call_algorithm(runs);
}

unsigned emu_3a_runs(void)
{
    std::lock_guard<std::mutex> guard(state_lock);
    return run_count;
}
