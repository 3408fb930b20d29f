// The journal of platform calls. Off by default; when off, recording costs
// one atomic load.
#include <atomic>
#include <mutex>

#include "ce/host/testing.h"
#include "platform_internal.h"

namespace ce::detail {
namespace {

// Keeps a log of platform calls that tests switch on, read back and filter by name. Calls come in
// through JournalRecord, which checks the flag, adds an entry and then gives a hold point the
// chance to block the thread. The flag is atomic so that it can be read without the mutex guarding
// the entries. Starting drops the earlier entries, stopping keeps them readable, and a platform
// reset drops them and switches recording off.
class JournalStore {
public:
    std::atomic<bool> on{false};

    void Add(const char* op, std::string args)
    {
        uint64_t usec = MonotonicMicros();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked again under the lock, since a reset may have come after the caller's own check;
        // without this an old call could leave an entry in the emptied log.
        if (on.load()) {
            m_entries.push_back(ce::test::JournalEntry{op, std::move(args), usec});
        }
    }

    void Start()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
        on.store(true);
    }

    void Stop() { on.store(false); }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        on.store(false);
        m_entries.clear();
    }

    std::vector<ce::test::JournalEntry> Entries(const std::string* pOp)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!pOp) {
            return m_entries;
        }
        std::vector<ce::test::JournalEntry> selected;
        for (const auto& entry : m_entries) {
            if (entry.op == *pOp) {
                selected.push_back(entry);
            }
        }
        return selected;
    }

private:
    std::mutex m_mutex;
    std::vector<ce::test::JournalEntry> m_entries;
};

JournalStore& Store()
{
    static JournalStore* store = new JournalStore;
    return *store;
}

const bool g_resetRegistered = RegisterResetHook([] { Store().Clear(); });

}  // namespace

bool JournalOn()
{
    return Store().on.load(std::memory_order_relaxed);
}

// Does nothing while the journal is off, so hold points take effect only while it is on.
void JournalRecord(const char* op, std::string args)
{
    if (JournalOn()) {
        // A held call blocks after it is journaled, so the test sees it there.
        std::string held = args;
        Store().Add(op, std::move(args));
        // Add has released the journal's mutex by now, so other threads can go on recording and
        // reading while this one is held.
        HoldIfArmed(op, held);
    }
}

std::string HexBytes(const void* pData, size_t cb)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    if (!pData) {
        return text;
    }
    auto* p = static_cast<const unsigned char*>(pData);
    text.reserve(cb * 2);
    for (size_t i = 0; i < cb; ++i) {
        // High half first: the byte 0xA5 gives index 10, then 5, and so "a5".
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 0xF];
    }
    return text;
}

}  // namespace ce::detail

namespace ce::test {

void StartJournal()
{
    ce::detail::Store().Start();
}

void StopJournal()
{
    ce::detail::Store().Stop();
}

std::vector<JournalEntry> Journal()
{
    return ce::detail::Store().Entries(nullptr);
}

std::vector<JournalEntry> Journal(const std::string& op)
{
    return ce::detail::Store().Entries(&op);
}

}  // namespace ce::test
