// The observers of file opens. A flag read without the lock keeps the cost
// of an unobserved open to one atomic load.
#include "ce/host/file_observer.h"

#include <atomic>
#include <map>
#include <mutex>

#include "ce/host/devices.h"
#include "platform_internal.h"

namespace ce {
namespace {

struct Registry {
    std::mutex mutex;  // held while a listener runs: one call at a time
    std::map<uint64_t, std::function<void(const std::string&)>> listeners;
    uint64_t nextId = 1;
    std::atomic<bool> any{false};
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;  // outlives every static user
    return *registry;
}

}  // namespace

FileOpenObserver::FileOpenObserver(std::function<void(const std::string& path)> listener)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    m_id = r.nextId++;
    r.listeners[m_id] = std::move(listener);
    r.any = true;
}

FileOpenObserver::~FileOpenObserver()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.listeners.erase(m_id);
    r.any = !r.listeners.empty();
}

namespace detail {

void ObserveFileOpen(const std::u16string& platformPath)
{
    Registry& r = TheRegistry();
    if (!r.any.load(std::memory_order_relaxed)) {
        return;
    }
    const std::string path = ToUtf8(platformPath);
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [id, listener] : r.listeners) {
        listener(path);
    }
}

}  // namespace detail
}  // namespace ce
