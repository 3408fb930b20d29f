// The lifecycle's callers on threads of their own, as on the target: a
// stack that answers its service commands (stop: close; start: open), the
// power manager and other programs through the stream device, a reader
// that calls again at once. Windows of a race are held open with the
// platform's hold points, never hoped for with a sleep.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/qzv_stream.h"
#include "frame/lifecycle.h"
#include "hci_fixture.h"

namespace hci_test {

class LifecycleTest : public HciTest {
public:
    // The stream device's requests, as a program sends them.
    static BOOL SetPowerState(DWORD dwState);
    static BOOL SetTestMode(DWORD dwEnable);
    static DWORD StreamWrite(const Bytes& packet);

protected:
    void SetUp() override;
    void TearDown() override;

    // The stack answers stop with a close and start with an open; with
    // `asyncClose` the close runs on a thread of its own, as a stack that
    // hands the command to its worker does.
    void AnswerServiceCommands(bool asyncClose = false);

    // Runs fn on a thread of its own; the future tells when it returned.
    template <class Fn>
    std::future<void> Run(Fn fn)
    {
        std::packaged_task<void()> task(fn);
        std::future<void> done = task.get_future();
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        m_threads.emplace_back(std::move(task));
        return done;
    }
    // Joins every thread Run started (each must have returned).
    void JoinAll();

    // Waits until no recovery or scan timer of the driver is running.
    static bool DriverThreadsEnded();
    DWORD Recoveries() const { return SHARED_GET(g_dwRecoverCount) - m_dwRecoverCountAtStart; }

    // Every thread Run started has returned within the limit.
    static bool Within(std::future<void>& done, std::chrono::milliseconds limit)
    {
        return done.wait_for(limit) == std::future_status::ready;
    }

    std::mutex m_threadsMutex;  // Run may be called from the driver's threads
    std::vector<std::thread> m_threads;
    DWORD m_dwRecoverCountAtStart = 0;
};

// A Read_BD_ADDR command, as the stack sends it (no type byte).
inline Bytes ReadBdAddr() { return {0x09, 0x10, 0x00}; }

}  // namespace hci_test
