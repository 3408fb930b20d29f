// The observers of serial port traffic. A flag read without the lock keeps
// the cost of an unobserved port to one atomic load per call.
#include "ce/host/port_observer.h"

#include <atomic>
#include <map>
#include <mutex>

#include "port_observer_calls.h"

namespace ce {
namespace {

struct Listeners {
    std::function<void(const PortData&)> onData;
    std::function<void(const PortSettings&)> onSettings;
};

struct Registry {
    std::mutex mutex;  // held while a listener runs: one call at a time
    std::map<uint64_t, Listeners> listeners;
    uint64_t nextId = 1;
    std::atomic<bool> any{false};
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;  // outlives every static user
    return *registry;
}

}  // namespace

PortObserver::PortObserver(std::function<void(const PortData&)> onData,
                           std::function<void(const PortSettings&)> onSettings)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    m_id = r.nextId++;
    r.listeners[m_id] = Listeners{std::move(onData), std::move(onSettings)};
    r.any = true;
}

PortObserver::~PortObserver()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.listeners.erase(m_id);
    r.any = !r.listeners.empty();
}

namespace detail {

void ObservePortData(const std::string& port, bool fromLine, const void* pData, size_t cb)
{
    Registry& r = TheRegistry();
    if (!r.any.load(std::memory_order_relaxed) || cb == 0) {
        return;
    }
    const PortData data{port.c_str(), fromLine, static_cast<const uint8_t*>(pData), cb};
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [id, listeners] : r.listeners) {
        if (listeners.onData) {
            listeners.onData(data);
        }
    }
}

void ObservePortSettings(const std::string& port, const DCB& dcb)
{
    Registry& r = TheRegistry();
    if (!r.any.load(std::memory_order_relaxed)) {
        return;
    }
    const PortSettings settings{port.c_str(), dcb};
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [id, listeners] : r.listeners) {
        if (listeners.onSettings) {
            listeners.onSettings(settings);
        }
    }
}

bool PortObserved()
{
    return TheRegistry().any.load(std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace ce
