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
