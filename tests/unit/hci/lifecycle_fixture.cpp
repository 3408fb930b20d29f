/*
 * Gives every lifecycle test the same starting state of the driver and takes it apart again in an
 * order that lets no thread outlive the test. The stack's device gets an action that closes or
 * opens the transport from within the service command, and threads started on the way gather in
 * one list until they are joined. The request helpers call the stream device's entry points
 * directly.
 */
#include "lifecycle_fixture.h"

#include "support/wait_until.h"

namespace hci_test {

void LifecycleTest::SetUp()
{
    HciTest::SetUp();
    // A baseline only: Recoveries() subtracts it, so recoveries counted before this test do not
    // matter.
    m_dwRecoverCountAtStart = SHARED_GET(g_dwRecoverCount);
    SHARED_SET(g_hci.dwPowerState, D0);
    SHARED_SET(g_bCardStopped, 0);
    HCI_SetCallback([](DWORD, LPVOID) { return 0; });
}

void LifecycleTest::TearDown()
{
    // A test that failed may leave a thread held at a point.
    ce::test::ReleaseAllHolds();
    // Joined before the action is cleared, because such a thread may still be sending service
    // commands.
    JoinAll();
    EXPECT_TRUE(DriverThreadsEnded());
    m_stack->OnCommand(nullptr);
    HCI_SetCallback(nullptr);
    SHARED_SET(g_hci.dwPowerState, D0);
    SHARED_SET(g_bCardStopped, 0);
    HciTest::TearDown();
}

void LifecycleTest::AnswerServiceCommands(bool asyncClose)
{
    HANDLE hChange = m_hHardwareChange;
    m_stack->OnCommand([this, hChange, asyncClose](DWORD dwCode) {
        if (dwCode == IOCTL_SERVICE_STOP) {
            if (asyncClose) {
                Run([hChange] {
                    HCI_CloseConnection();
                    SetEvent(hChange);
                });
            } else {
                HCI_CloseConnection();
                SetEvent(hChange);
            }
        } else if (dwCode == IOCTL_SERVICE_START) {
            HCI_OpenConnection();
        }
    });
}

void LifecycleTest::JoinAll()
{
    // A joined thread may have started another one (an asynchronous close).
    for (;;) {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_threadsMutex);
            if (m_threads.empty()) {
                return;
            }
            // Taken out under the lock but joined outside it: the thread may itself call Run,
            // which needs the same mutex, and would otherwise never end.
            thread = std::move(m_threads.back());
            m_threads.pop_back();
        }
        thread.join();
    }
}

BOOL LifecycleTest::SetPowerState(DWORD dwState)
{
    DWORD cbOut = 0;
    return QZV_IOControl(1, IOCTL_POWER_SET, nullptr, 0, reinterpret_cast<PBYTE>(&dwState),
                         sizeof(dwState), &cbOut);
}

BOOL LifecycleTest::SetTestMode(DWORD dwEnable)
{
    return QZV_IOControl(1, IOCTL_QZV_TEST_MODE, reinterpret_cast<PBYTE>(&dwEnable),
                         sizeof(dwEnable), nullptr, 0, nullptr);
}

DWORD LifecycleTest::StreamWrite(const Bytes& packet)
{
    return QZV_Write(1, packet.data(), static_cast<DWORD>(packet.size()));
}

bool LifecycleTest::DriverThreadsEnded()
{
    return WaitUntil([] {
        return SHARED_GET(g_dwDriverThreads) == 0 && SHARED_GET(g_hci.fRecovering) == 0;
    });
}

}  // namespace hci_test
