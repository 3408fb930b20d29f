// Polls a condition that another thread makes true, for a bounded time; the
// test then asserts on the result. For where no event or journal entry
// tells the moment; the limit is generous, as a loaded machine (or a
// sanitizer build) may be slow.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qzv::test {

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace qzv::test
