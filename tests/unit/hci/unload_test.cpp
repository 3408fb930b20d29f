// The library unloaded by the platform loader while its own threads still
// pause (a scan timer of up to 61 s, a recovery's 2.5 s) or its connection
// is still open: the unload ends them first, so that no thread of the
// driver wakes in code that is gone. The loader holds its lock through
// DllMain, and a thread's exit takes it, as on the target: no thread's
// handle is signalled while the unload runs.
#include <future>
#include <set>

#include "frame/lifecycle.h"
#include "hci_fixture.h"
#include "support/process_threads.h"

namespace hci_test {
namespace {

using std::chrono::seconds;

using qzv::test::ProcessThreads;

template <typename Fn>
Fn Entry(HMODULE hModule, const char16_t* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddressW(hModule, name)));
}

// The loaded library's own entry points.
struct LoadedDriver {
    HMODULE hModule = nullptr;
    int (*open)() = nullptr;
    void (*close)() = nullptr;
    int (*write)(DWORD, PACKET_BUFFER*) = nullptr;

    bool Load()
    {
        hModule = LoadLibraryW(u"qzvhci.dll");
        if (hModule == nullptr) {
            return false;
        }
        open = Entry<int (*)()>(hModule, u"HCI_OpenConnection");
        close = Entry<void (*)()>(hModule, u"HCI_CloseConnection");
        write = Entry<int (*)(DWORD, PACKET_BUFFER*)>(hModule, u"HCI_WritePacket");
        return open != nullptr && close != nullptr && write != nullptr;
    }
};

enum class Leftover { kScanTimer, kRecovery, kOpenConnection };

struct UnloadCase {
    const char* name;
    Leftover leftover;
};

class UnloadTest : public HciTest, public ::testing::WithParamInterface<UnloadCase> {
protected:
    // The journal shows a driver thread waiting out a pause of this length.
    static bool Pausing(const std::string& ms)
    {
        return WaitUntil([&ms] { return JournalCount("WaitForSingleObject", " " + ms) > 0; });
    }

    // The handles of the threads started since the journal began.
    static std::set<std::string> ThreadHandles()
    {
        std::set<std::string> handles;
        for (const auto& entry : ce::test::Journal("CreateThread")) {
            handles.insert(entry.args.substr(0, entry.args.find(' ')));
        }
        return handles;
    }

    // Milliseconds of the waits on those handles, from journal entry `from` on.
    static unsigned long ThreadWaitsFrom(size_t from, const std::set<std::string>& handles)
    {
        const auto journal = ce::test::Journal();
        unsigned long total = 0;
        for (size_t i = from; i < journal.size(); ++i) {
            const std::string& args = journal[i].args;
            if (journal[i].op == "WaitForSingleObject" &&
                handles.count(args.substr(0, args.find(' '))) != 0) {
                total += std::stoul(args.substr(args.rfind(' ') + 1));
            }
        }
        return total;
    }
};

TEST_P(UnloadTest, EndsTheDriversThreadsBeforeItsCodeGoes)
{
    const size_t threadsBefore = ProcessThreads();
    ce::test::StartJournal();
    LoadedDriver driver;
    ASSERT_TRUE(driver.Load());
    ASSERT_EQ(driver.open(), 1);

    switch (GetParam().leftover) {
    case Leftover::kScanTimer: {
        // An inquiry of 48 units marks the scan event for 61,440 ms.
        StackBuffer inquiry = StackBuffer::Holding({0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x30, 0x00});
        ASSERT_EQ(driver.write(HCI_PACKET_COMMAND, &inquiry.desc), 1);
        ASSERT_TRUE(Pausing("61440"));
        driver.close();
        break;
    }
    case Leftover::kRecovery:
        m_controller->InjectGarbage(0xFF);
        ASSERT_TRUE(Pausing("2500"));
        driver.close();
        break;
    case Leftover::kOpenConnection:
        break;  // the stack never closed it
    }

    const std::set<std::string> threads = ThreadHandles();
    const size_t unloadBegins = ce::test::Journal().size();
    std::future<BOOL> unloaded =
        std::async(std::launch::async, [&driver] { return FreeLibrary(driver.hModule); });
    ASSERT_EQ(unloaded.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_TRUE(unloaded.get());
    // Under the loader lock every wait for a thread's handle runs out: each
    // comes after the thread's own word that it is done, and together they
    // are the short grace for its last instructions, once for the dispatch
    // thread and once for the kept handles; never the close's wait for a
    // thread that will not stop, nor a second for each handle.
    EXPECT_LE(ThreadWaitsFrom(unloadBegins, threads), 2ul * DRIVER_THREAD_END_WAIT);
    EXPECT_EQ(Count("still running at unload"), 0u);
    EXPECT_EQ(Count("left mapped"), 0u);  // no thread was in its code when it went
    // Nothing of the driver runs any more: its threads have ended.
    EXPECT_TRUE(WaitUntil([threadsBefore] { return ProcessThreads() == threadsBefore; }));
    EXPECT_EQ(ce::GpioLevel(139), 0);  // and the controller is held in reset
}

INSTANTIATE_TEST_SUITE_P(Leftovers, UnloadTest,
                         ::testing::Values(UnloadCase{"ScanTimer", Leftover::kScanTimer},
                                           UnloadCase{"Recovery", Leftover::kRecovery},
                                           UnloadCase{"OpenConnection", Leftover::kOpenConnection}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hci_test
