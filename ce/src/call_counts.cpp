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

struct ThreadCounts;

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

// Written only by its own thread; read by any under All's lock.
struct ThreadCounts {
    std::atomic<uint64_t> values[kCounters];

    ThreadCounts()
    {
        for (auto& value : values) {
            value.store(0, std::memory_order_relaxed);
        }
        std::lock_guard<std::mutex> lock(All().mutex);
        All().live.push_back(this);
    }
    ~ThreadCounts()
    {
        std::lock_guard<std::mutex> lock(All().mutex);
        for (int i = 0; i < kCounters; ++i) {
            All().retired[i] += values[i].load(std::memory_order_relaxed);
        }
        auto& live = All().live;
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
};

thread_local ThreadCounts t_counts;

const char* const kNames[kCounters] = {
    "ReadFile",    "WriteFile",           "WaitCommEvent", "SetCommMask", "SetEvent",
    "WaitForSingleObject", "wait.blocked", "wait.woken",   "wait.timer",
    "copy.bytes",
};

}  // namespace

void CountCall(Counted what, uint64_t n)
{
    std::atomic<uint64_t>& value = t_counts.values[static_cast<int>(what)];
    value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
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
