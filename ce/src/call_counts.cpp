// Per-thread call counters, summed over the live threads and those that
// have ended.
#include "call_counts.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ce/host/testing.h"

namespace ce::detail {
namespace {

constexpr int kCounters = static_cast<int>(Counted::Count);

struct AllCounts {
    std::mutex mutex;
    std::vector<ThreadCounts*> live;
    uint64_t retired[kCounters] = {};
};

AllCounts& All()
{
    static AllCounts* all = new AllCounts;
    return *all;
}

// Hands a thread's counts to the totals as the thread ends; it exists once
// the thread has joined, and the counters outlive it (they have no
// destructor).
struct Retirement {
    ~Retirement()
    {
        std::lock_guard<std::mutex> lock(All().mutex);
        for (int i = 0; i < kCounters; ++i) {
            All().retired[i] += t_counts.values[i].load(std::memory_order_relaxed);
        }
        auto& live = All().live;
        live.erase(std::remove(live.begin(), live.end(), &t_counts), live.end());
    }
};

const char* const kNames[kCounters] = {
    "ReadFile",    "WriteFile",           "WaitCommEvent", "SetCommMask", "SetEvent",
    "WaitForSingleObject", "wait.blocked", "wait.woken",   "wait.timer",
    "copy.bytes",
};

}  // namespace

void JoinThreadCounts()
{
    thread_local Retirement t_retirement;  // its destructor runs at the thread's end
    (void)t_retirement;
    std::lock_guard<std::mutex> lock(All().mutex);
    All().live.push_back(&t_counts);
    t_counts.fJoined = true;
}

}  // namespace ce::detail

namespace ce::test {

uint64_t CallCount(const std::string& name)
{
    using namespace ce::detail;
    const auto* pName = std::find(std::begin(kNames), std::end(kNames), name);
    if (pName == std::end(kNames)) {
        return 0;
    }
    const auto i = static_cast<int>(pName - std::begin(kNames));
    std::lock_guard<std::mutex> lock(All().mutex);
    uint64_t total = All().retired[i];
    for (const ThreadCounts* pThread : All().live) {
        total += pThread->values[i].load(std::memory_order_relaxed);
    }
    return total;
}

}  // namespace ce::test
