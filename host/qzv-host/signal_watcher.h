// SIGINT and SIGTERM for the whole program: blocked in every thread (call
// BlockStopSignals before any thread starts), taken by one watcher thread
// that runs the stop action once.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qzvhost {

void BlockStopSignals();
// Before the watcher runs: true when SIGINT or SIGTERM arrives within the
// time (the signal is then taken).
bool StopSignalWithin(std::chrono::milliseconds limit);

class SignalWatcher {
public:
    explicit SignalWatcher(std::function<void()> onStop);
    ~SignalWatcher();  // ends the watcher without running the action
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    bool StopRequested() const;
    void WaitForStop() const;

private:
    void Run();

    std::function<void()> m_onStop;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopRequested = false;
    std::thread m_thread;
};

}  // namespace qzvhost
