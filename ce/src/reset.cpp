// ResetPlatform: every service registers how it returns to its state at
// process start; a reset runs them all in registration order.
#include <mutex>
#include <vector>

#include "ce/host/testing.h"
#include "platform_internal.h"

namespace ce::detail {
namespace {

struct ResetHooks {
    std::mutex mutex;
    std::vector<std::function<void()>> hooks;
};

// Built on first use: hooks register from static initialisers of other
// files, whose order is not defined.
ResetHooks& Hooks()
{
    static ResetHooks* hooks = new ResetHooks;
    return *hooks;
}

}  // namespace

bool RegisterResetHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    Hooks().hooks.push_back(std::move(hook));
    return true;
}

}  // namespace ce::detail

namespace ce::test {

void ResetPlatform()
{
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(ce::detail::Hooks().mutex);
        hooks = ce::detail::Hooks().hooks;
    }
    // Outside the lock: a hook may use the platform (and so register nothing
    // new, but it may take other locks).
    for (auto& hook : hooks) {
        hook();
    }
}

}  // namespace ce::test
