// The process's handle table. Handle values come from a counter that only
// grows, so a closed handle can never name a newer object.
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "ce/host/testing.h"
#include "object.h"

namespace ce::detail {
namespace {

// Maps handle values to shared kernel objects under one mutex, and offers insert, lookup and
// remove calls over a single process-wide table. A lookup returns its own shared_ptr, so an object
// found by one thread stays alive while another thread closes the handle. CloseHandle goes through
// the injected fault first, then the journal, then the removal, and the object's close hook runs
// last.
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

    std::shared_ptr<KernelObject> Find(HANDLE h)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(reinterpret_cast<uintptr_t>(h));
        return it == m_objects.end() ? nullptr : it->second;
    }

    // Finds and erases under one lock, so when two threads close the same handle, one gets the
    // object and the other gets null. OnHandleClosed therefore runs once for each inserted handle.
    std::shared_ptr<KernelObject> Take(HANDLE h)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == m_objects.end()) {
            return nullptr;
        }
        std::shared_ptr<KernelObject> object = std::move(it->second);
        m_objects.erase(it);
        return object;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_objects.size();
    }

private:
    std::mutex m_mutex;
    // Starts well above 0 and INVALID_HANDLE_VALUE and never wraps in a
    // process's life.
    uintptr_t m_next = 0x10000;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> m_objects;
};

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
