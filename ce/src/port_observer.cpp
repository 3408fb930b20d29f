// The observers of serial port traffic.
#include "ce/host/port_observer.h"

#include "listener_registry.h"
#include "port_observer_calls.h"

namespace ce {
namespace {

// Passes serial traffic and port settings on to registered callbacks. A PortObserver adds its pair
// of callbacks to one process-wide registry on construction and takes them out by id on
// destruction. The Observe functions return early when nobody listens; otherwise they build one
// record and offer it to each listener.
struct Listeners {
    std::function<void(const PortData&)> onData;
    std::function<void(const PortSettings&)> onSettings;
};

using Registry = detail::ListenerRegistry<Listeners>;

Registry& TheRegistry()
{
    static Registry* registry = new Registry;  // outlives every static user
    return *registry;
}

}  // namespace

PortObserver::PortObserver(std::function<void(const PortData&)> onData,
                           std::function<void(const PortSettings&)> onSettings)
    : m_id(TheRegistry().Add(Listeners{std::move(onData), std::move(onSettings)}))
{
}

PortObserver::~PortObserver()
{
    TheRegistry().Remove(m_id);
}

namespace detail {

void ObservePortData(const std::string& port, bool fromLine, const void* pData, size_t cb)
{
    Registry& r = TheRegistry();
    // Empty transfers are dropped here, so onData sees at least one byte.
    if (!r.Any() || cb == 0) {
        return;
    }
    const PortData data{port.c_str(), fromLine, static_cast<const uint8_t*>(pData), cb};
    r.ForEach([&](const Listeners& listeners) {
        // Either callback of a pair may be empty, and calling an empty std::function would throw.
        if (listeners.onData) {
            listeners.onData(data);
        }
    });
}

void ObservePortSettings(const std::string& port, const DCB& dcb)
{
    Registry& r = TheRegistry();
    if (!r.Any()) {
        return;
    }
    const PortSettings settings{port.c_str(), dcb};
    r.ForEach([&](const Listeners& listeners) {
        if (listeners.onSettings) {
            listeners.onSettings(settings);
        }
    });
}

bool PortObserved()
{
    return TheRegistry().Any();
}

}  // namespace detail
}  // namespace ce
