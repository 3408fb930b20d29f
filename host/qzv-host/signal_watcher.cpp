// The signal watcher.
#include "signal_watcher.h"

#include <signal.h>

namespace qzvhost {
namespace {

// SIGUSR1 only ends the watcher itself.
sigset_t WatchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

void BlockStopSignals()
{
    // SIGUSR1 is blocked as well, so that the destructor's signal waits for sigwait instead of
    // ending the process.
    sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a closed socket or FIFO then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
}

bool StopSignalWithin(std::chrono::milliseconds limit)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Split because tv_nsec must stay below one second: 2500 ms becomes 2 s and 500000000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((limit - seconds).count() * 1000000)};
    return sigtimedwait(&set, nullptr, &timeout) > 0;
}

SignalWatcher::SignalWatcher(std::function<void()> onStop)
    : m_onStop(std::move(onStop)), m_thread(&SignalWatcher::Run, this)
{
}

SignalWatcher::~SignalWatcher()
{
    // Sent to this one thread, it wakes sigwait, and Run returns.
    pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
}

void SignalWatcher::Run()
{
    sigset_t set = WatchedSignals();
    int signal = 0;
    for (;;) {
        if (sigwait(&set, &signal) != 0 || signal == SIGUSR1) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A second Ctrl-C is swallowed, so m_onStop runs once at most.
            if (m_stopRequested) {
                continue;
            }
            m_stopRequested = true;
            m_changed.notify_all();
        }
        // Called without the lock, so StopRequested and WaitForStop are not held up by a slow
        // shutdown.
        m_onStop();
    }
}

bool SignalWatcher::StopRequested() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopRequested;
}

void SignalWatcher::WaitForStop() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_stopRequested; });
}

}  // namespace qzvhost
