// Locks, never held together: g_lock (emu_lock: every module's state; GetStream waits on g_stream_cv
// with it) and journal_lock (the call journal, the call counts and the injected failures), which
// emu_enter takes before a call takes emu_lock.
#include "host/emu_core.h"

#include <cstdarg>
#include <cstdio>
#include <chrono>

#include "host/emu_test_api.h"

static std::mutex g_lock;
static emu_state g_state;
static std::condition_variable g_stream_cv;

std::mutex &emu_lock(void)
{
    return g_lock;
}
emu_state &emu(void)
{
    return g_state;
}
bool emu_same_port(const MI_SYS_ChnPort &a, const MI_SYS_ChnPort &b)
{
    return a.eModId == b.eModId && a.u32DevId == b.u32DevId && a.u32ChnId == b.u32ChnId &&
           a.u32PortId == b.u32PortId;
}

bool emu_port_in_tables(const MI_SYS_ChnPort &p)
{
    switch (p.eModId) {
    case E_MI_MODULE_ID_VIF:
        return p.u32DevId < EMU_VIF_DEVS && p.u32ChnId < EMU_VIF_CHNS && p.u32PortId < EMU_VIF_PORTS;
    case E_MI_MODULE_ID_VPE:
        return p.u32ChnId < EMU_VPE_CHNS && p.u32PortId < EMU_VPE_PORTS;
    case E_MI_MODULE_ID_DIVP:
        return p.u32ChnId < EMU_DIVP_CHNS;
    case E_MI_MODULE_ID_VENC:
        return p.u32ChnId < EMU_VENC_CHNS;
    default:
        return false;
    }
}

std::condition_variable &emu_stream_cv(void)
{
    return g_stream_cv;
}

int64_t emu_now_us(void)
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Journal and injections have their own lock: emu_enter runs before a call takes emu_lock.
namespace
{
struct injection {
    std::string op;
    unsigned ordinal; // 0: every call
    MI_S32 word;
};
std::mutex journal_lock;
bool journal_on;
std::vector<std::string> journal;
std::vector<injection> injections;
std::map<std::string, unsigned> call_counts;
} // namespace

MI_S32 emu_enter(const char *op, const char *args_format, ...)
{
    std::lock_guard<std::mutex> guard(journal_lock);
    if (journal_on) {
        char args[256];
        va_list ap;
        va_start(ap, args_format);
        vsnprintf(args, sizeof(args), args_format, ap);
        va_end(ap);
        journal.push_back(std::string(op) + "(" + args + ")");
    }
    if (injections.empty()) return MI_SUCCESS;
    unsigned n = ++call_counts[op];
    for (const injection &i : injections)
        if (i.op == op && (i.ordinal == 0 || i.ordinal == n)) return i.word;
    return MI_SUCCESS;
}

void emu_journal_enable(bool on)
{
    std::lock_guard<std::mutex> guard(journal_lock);
    journal_on = on;
}

std::vector<std::string> emu_journal_take(void)
{
    std::lock_guard<std::mutex> guard(journal_lock);
    std::vector<std::string> out;
    out.swap(journal);
    return out;
}

void emu_inject_failure(const char *op, unsigned ordinal, MI_S32 word)
{
    std::lock_guard<std::mutex> guard(journal_lock);
    bool counted = false;
    for (const injection &i : injections)
        counted |= i.op == op;
    if (!counted) call_counts[op] = 0; // ordinals count from the first injection for this operation
    injections.push_back({op, ordinal, word});
}

void emu_clear_failures(void)
{
    std::lock_guard<std::mutex> guard(journal_lock);
    injections.clear();
    call_counts.clear();
}
