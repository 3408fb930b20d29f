// The observers of file opens.
#include "ce/host/file_observer.h"

#include "ce/host/devices.h"
#include "listener_registry.h"
#include "platform_internal.h"

namespace ce {
namespace {

using Registry = detail::ListenerRegistry<std::function<void(const std::string&)>>;

Registry& TheRegistry()
{
    static Registry* registry = new Registry;  // outlives every static user
    return *registry;
}

}  // namespace

// The id from Add is the observer's only tie to its listener; the destructor uses it to take the
// listener out again.
FileOpenObserver::FileOpenObserver(std::function<void(const std::string& path)> listener)
    : m_id(TheRegistry().Add(std::move(listener)))
{
}

FileOpenObserver::~FileOpenObserver()
{
    TheRegistry().Remove(m_id);
}

namespace detail {

void ObserveFileOpen(const std::u16string& platformPath)
{
    Registry& r = TheRegistry();
    // Spares the UTF-8 conversion on every open when nobody listens. Otherwise the path is
    // converted once and shared by all listeners.
    if (!r.Any()) {
        return;
    }
    const std::string path = ToUtf8(platformPath);
    r.ForEach([&](const auto& listener) { listener(path); });
}

}  // namespace detail
}  // namespace ce
