// The process's handle table. Handle values come from a counter that only
// grows, so a closed handle can never name a newer object.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "ce/host/testing.h"
#include "object.h"

namespace ce::detail {
namespace {

class HandleTable {
public:
    HANDLE Insert(std::shared_ptr<KernelObject> object)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        uintptr_t value = m_next;
        // Steps of 4 keep the two low bits clear: 0x10000, then 0x10004, then 0x10008.
        m_next += 4;
        m_objects.emplace(value, std::move(object));
        return reinterpret_cast<HANDLE>(value);
    }

    // A thread looks up the same few handles again and again (a driver's
    // port and events, several times a packet): it keeps the last ones it
    // found, valid while no handle has been closed since, so that the usual
    // lookup takes no lock that every other thread takes too.
    std::shared_ptr<KernelObject> Find(HANDLE h)
    {
        const uintptr_t value = reinterpret_cast<uintptr_t>(h);
        const uint64_t removals = m_removals.load(std::memory_order_acquire);
        for (const Remembered& entry : t_found) {
            if (entry.value == value && entry.removals == removals) {
                if (auto object = entry.object.lock()) {
                    return object;
                }
            }
        }
        std::shared_ptr<KernelObject> object;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_objects.find(value);
            if (it == m_objects.end()) {
                return nullptr;
            }
            object = it->second;
        }
        t_found[t_next] = Remembered{value, removals, object};
        t_next = (t_next + 1) % kRemembered;
        return object;
    }

    std::shared_ptr<KernelObject> Take(HANDLE h)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == m_objects.end()) {
            return nullptr;
        }
        std::shared_ptr<KernelObject> object = std::move(it->second);
        m_objects.erase(it);
        // Under the lock: a lookup that found the handle before this
        // remembers it under the old count, which no longer matches.
        m_removals.fetch_add(1, std::memory_order_release);
        return object;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_objects.size();
    }

private:
    static constexpr size_t kRemembered = 4;
    struct Remembered {
        uintptr_t value = 0;
        uint64_t removals = 0;
        std::weak_ptr<KernelObject> object;  // never keeps a closed object alive
    };
    static thread_local Remembered t_found[kRemembered];
    static thread_local size_t t_next;

    std::atomic<uint64_t> m_removals{0};  // handles closed so far
    std::mutex m_mutex;
    // Starts well above 0 and INVALID_HANDLE_VALUE and never wraps in a
    // process's life.
    uintptr_t m_next = 0x10000;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> m_objects;
};

thread_local HandleTable::Remembered HandleTable::t_found[HandleTable::kRemembered];
thread_local size_t HandleTable::t_next = 0;

HandleTable& Table()
{
    static HandleTable* table = new HandleTable;  // outlives static destructors
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object)
{
    return Table().Insert(std::move(object));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h)
{
    auto object = Table().Find(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

// Leaves the last error untouched on failure, unlike LookupHandle; CloseHandle sets it itself.
bool RemoveHandle(HANDLE h)
{
    auto object = Table().Take(h);
    if (!object) {
        return false;
    }
    // Outside the table's lock: closing may end blocked calls, which may
    // themselves look handles up.
    object->OnHandleClosed();
    return true;
}

}  // namespace ce::detail

namespace ce::test {
size_t OpenHandleCount()
{
    return ce::detail::Table().Count();
}
}  // namespace ce::test

namespace ce::detail {

std::string HandleText(HANDLE h)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIXPTR, reinterpret_cast<uintptr_t>(h));
    return text;
}

std::string DescribeHandle(HANDLE h, const KernelObject* object)
{
    std::string description = object ? object->Describe() : std::string();
    return description.empty() ? HandleText(h) : description;
}

DWORD KernelObject::Wait(DWORD)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

}  // namespace ce::detail

using namespace ce::detail;

extern "C" BOOL CloseHandle(HANDLE hObject)
{
    DWORD dwError = 0;
    if (InjectedFault("CloseHandle", &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    if (JournalOn()) {
        // The object must be looked up before the removal, or there would be nothing left to
        // describe. A handle that is not in the table is still journaled, by its number. A hold
        // placed on this call blocks here, while the handle is still valid.
        auto object = ce::detail::LookupHandle(hObject);
        JournalRecord("CloseHandle", DescribeHandle(hObject, object.get()));
    }
    if (!RemoveHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
