// The simulated pins behind "GIO1:" and the host's view of them.
#include "gpio_bank.h"

#include <string>
#include <utility>

#include "platform_internal.h"

namespace ce::detail {
namespace {

// The test comes first so that no strings are built while the journal is off.
void RecordPinOp(const char* op, DWORD dwPin, DWORD dwValue)
{
    if (JournalOn()) {
        JournalRecord(op, std::to_string(dwPin) + " " + std::to_string(dwValue));
    }
}

bool KnownMode(DWORD dwMode)
{
    return dwMode == GPIO_MODE_OUTPUT || dwMode == GPIO_MODE_INPUT;
}

}  // namespace

GpioBank& GpioBank::Instance()
{
    static GpioBank bank;
    return bank;
}

// Only an output pin puts its latch on the line; in any other mode the line reads 0 while the
// latch keeps its value. Callers that pass an entry of m_pins hold m_mutex.
int GpioBank::LineLevel(const Pin& pin)
{
    return pin.dwMode == GPIO_MODE_OUTPUT ? pin.latch : 0;
}

// Any non-zero level counts as 1. On a pin that is not an output only the latch changes, to show
// on the line once Configure makes it an output. An output pin publishes every call, even when the
// level stays the same.
BOOL GpioBank::Drive(DWORD dwPin, int level)
{
    if (dwPin >= kGpioPinCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Held until the listeners have returned, so changes from different threads are delivered one
    // after the other. It is recursive so that a listener can drive or configure pins itself.
    // Where both locks are needed this one is taken first; the reverse order could deadlock.
    std::lock_guard<std::recursive_mutex> delivery(m_deliveryMutex);
    const GpioLineChange change{dwPin, level != 0 ? 1 : 0, MonotonicMicros()};
    bool bOutput = false;
    {
        // This scope must end before Publish, which locks m_mutex again; that mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(m_mutex);
        Pin& pin = m_pins[dwPin];
        pin.latch = change.level;
        bOutput = pin.dwMode == GPIO_MODE_OUTPUT;
    }
    if (bOutput) {
        Publish(change);
    } else {
        RecordPinOp("gpio.latch", dwPin, static_cast<DWORD>(change.level));
    }
    return TRUE;
}

// Publishes only if the line really moves. With the latch at 1, going from input to output changes
// the line from 0 to 1 and is published; with the latch at 0 nothing is.
BOOL GpioBank::Configure(DWORD dwPin, DWORD dwMode)
{
    if (dwPin >= kGpioPinCount || !KnownMode(dwMode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> delivery(m_deliveryMutex);
    GpioLineChange change{dwPin, 0, MonotonicMicros()};
    bool bChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Pin& pin = m_pins[dwPin];
        const int before = LineLevel(pin);
        pin.dwMode = dwMode;
        change.level = LineLevel(pin);
        bChanged = change.level != before;
    }
    // Recorded ahead of Publish, so the journal shows the mode change before the line change it
    // caused.
    RecordPinOp("gpio.config", dwPin, dwMode);
    if (bChanged) {
        Publish(change);
    }
    return TRUE;
}

// Called with m_deliveryMutex held.
void GpioBank::Publish(const GpioLineChange& change)
{
    {
        // The change is stored and the lock released before listeners run, so a listener can call
        // Level or Journal and finds this change already there.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_journal.size() == kGpioLineJournalLimit) {
            m_journal.pop_front();
        }
        m_journal.push_back(change);
    }
    RecordPinOp("gpio.line", change.dwPin, static_cast<DWORD>(change.level));
    // A listener may (un)subscribe: call a snapshot, skipping the ones that
    // went away meanwhile.
    const auto listeners = m_listeners;
    // m_listeners is guarded by the delivery lock, not by m_mutex. A listener that drives an
    // output pin runs a nested Publish to its end before this loop goes on.
    for (const auto& [id, listener] : listeners) {
        // Looks in the live map, not the snapshot. A listener added during the delivery is not in
        // the snapshot and first hears of the next change.
        if (m_listeners.count(id) != 0) {
            listener(change);
        }
    }
}

// An unknown pin gives -1, which no real level can be, and the last error is not set.
int GpioBank::Level(DWORD dwPin)
{
    if (dwPin >= kGpioPinCount) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return LineLevel(m_pins[dwPin]);
}

DWORD GpioBank::Mode(DWORD dwPin)
{
    if (dwPin >= kGpioPinCount) {
        return 0xFFFFFFFFu;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pins[dwPin].dwMode;
}

std::vector<GpioLineChange> GpioBank::Journal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_journal.begin(), m_journal.end()};
}

void GpioBank::ClearJournal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal.clear();
}

uint64_t GpioBank::Subscribe(GpioLineListener listener)
{
    std::lock_guard<std::recursive_mutex> delivery(m_deliveryMutex);
    const uint64_t id = m_nextId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

// Waits for a delivery running on another thread, so once this returns no other thread is still
// inside the listener. Called from a listener it does not wait, because the lock is recursive.
void GpioBank::Unsubscribe(uint64_t id)
{
    std::lock_guard<std::recursive_mutex> delivery(m_deliveryMutex);
    m_listeners.erase(id);
}

test::GpioFaults GpioBank::Faults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

void GpioBank::SetFaults(const test::GpioFaults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

// ResetPlatform brings the pins back to their state at process start.
const bool g_bResetHookRegistered = RegisterResetHook([] { GpioBank::Instance().Reset(); });

// Subscriptions survive, and listeners are not told even if a line falls from 1 to 0 here.
void GpioBank::Reset()
{
    std::lock_guard<std::recursive_mutex> delivery(m_deliveryMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pins.fill(Pin{});
    m_journal.clear();
    m_faults = test::GpioFaults{};
}

}  // namespace ce::detail

namespace ce {

int GpioLevel(DWORD dwPin)
{
    return detail::GpioBank::Instance().Level(dwPin);
}

DWORD GpioMode(DWORD dwPin)
{
    return detail::GpioBank::Instance().Mode(dwPin);
}

std::vector<GpioLineChange> GpioLineJournal()
{
    return detail::GpioBank::Instance().Journal();
}

void ClearGpioLineJournal()
{
    detail::GpioBank::Instance().ClearJournal();
}

// The subscription lasts as long as this object, so whatever the listener refers to must outlive
// it.
GpioLineSubscription::GpioLineSubscription(GpioLineListener listener)
    : m_id(detail::GpioBank::Instance().Subscribe(std::move(listener)))
{
}

GpioLineSubscription::~GpioLineSubscription()
{
    detail::GpioBank::Instance().Unsubscribe(m_id);
}

namespace test {

void SetGpioFaults(const GpioFaults& faults)
{
    detail::GpioBank::Instance().SetFaults(faults);
}

void ResetGpio()
{
    detail::GpioBank::Instance().Reset();
}

}  // namespace test
}  // namespace ce
