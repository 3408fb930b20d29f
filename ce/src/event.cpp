// Events and their API. Named events live in one process-wide table of
// weak references: a name exists while some handle (or call) holds it.
#include "event.h"

#include <map>

#include "call_counts.h"
#include "ce/host.h"
#include "ce/host/testing.h"
#include "platform_internal.h"
#include "word_wait.h"

namespace ce::detail {

// The UTF-8 name is converted from m_name, since the parameter has already been moved from. This
// relies on the header declaring m_name before m_nameUtf8, because members are initialised in
// declaration order.
EventObject::EventObject(bool bManualReset, bool bInitialState, std::u16string name)
    : m_manualReset(bManualReset),
      m_name(std::move(name)),
      m_nameUtf8(ce::ToUtf8(m_name)),
      m_signalled(bInitialState)
{
}

// Takes the signal at once if there is one, else queues an entry from its own stack and blocks on
// that entry's word. The entry must be off the list before the function returns: the thread that
// ends the wait unlinks it, or the time-out path below does.
DWORD EventObject::Wait(DWORD dwMilliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_signalled) {
        // An auto-reset signal lets one thread through: after one Set, the first wait returns
        // WAIT_OBJECT_0 and the second finds nothing and blocks.
        if (!m_manualReset) {
            m_signalled = false;
        }
        return WAIT_OBJECT_0;
    }
    if (dwMilliseconds == 0) {
        ++m_cImmediateTimeouts;
        return WAIT_TIMEOUT;
    }
    CountCall(Counted::WaitBlocked);
    Waiter self;
    self.timed = dwMilliseconds != INFINITE;
    // Linked under the same lock that saw m_signalled false, so no signal is lost in between: a
    // Set that comes before this thread blocks already finds the entry and changes its word.
    LinkLocked(&self);
    m_changed.notify_all();  // for WaitForWaiters
    lock.unlock();
    uint32_t state = BlockOnWord(self.state, dwMilliseconds);
    if (state == kWaiting) {
        // Out of time, unless it ended as the time ran out.
        lock.lock();
        // Words are ended under the lock, so this second look is final. If a release won the race
        // it must be honoured, or an auto-reset signal would be spent on a wait that reports a
        // time-out. The deadline bit is masked off, as with it a plain expiry would not equal
        // kWaiting and the entry would stay linked after its stack frame is gone.
        state = self.state.load(std::memory_order_acquire) & ~kWordDeadlinePassed;
        if (state == kWaiting) {
            UnlinkLocked(&self);
            return WAIT_TIMEOUT;
        }
    }
    if (state == kReleased) {
        CountCall(Counted::WaitWoken);
        return WAIT_OBJECT_0;  // the releaser took the entry off the list
    }
    // Reached with kExpired: EndHopelessWaits has already unlinked the entry, so it must not be
    // unlinked again.
    return WAIT_TIMEOUT;
}

// The callback runs with m_mutex held, so no waiter can come or go between its answer and the
// ending of the waits. It must not call a method of this event that locks, as the mutex is not
// recursive.
size_t EventObject::EndHopelessWaits(const std::function<bool()>& hopeless)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool fTimedWait = false;
    for (Waiter* pWaiter = m_pFirstWaiter; pWaiter != nullptr; pWaiter = pWaiter->pNext) {
        fTimedWait = fTimedWait || pWaiter->timed;
    }
    if (!fTimedWait || !hopeless()) {
        return 0;
    }
    size_t cEnded = 0;
    for (Waiter* pWaiter = m_pFirstWaiter; pWaiter != nullptr;) {
        // Read before the entry is ended: EndLocked clears the links, and the waiter may then
        // return and take the entry's memory with it.
        Waiter* pNext = pWaiter->pNext;
        if (pWaiter->timed) {
            EndLocked(pWaiter, kExpired, nullptr);
            ++cEnded;
        }
        pWaiter = pNext;
    }
    return cEnded;
}

uint64_t EventObject::ImmediateTimeouts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cImmediateTimeouts;
}

// Arrivals notify m_changed, and the count is compared again at each wake-up. A count of 0 is met
// at once. The answer holds for the moment of the check; waiters may leave as soon as the lock is
// released.
bool EventObject::WaitForWaiters(size_t count, DWORD dwMilliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto enough = [&] { return m_cWaiters >= count; };
    auto deadline = DeadlineAfter(dwMilliseconds);
    if (!deadline) {
        m_changed.wait(lock, enough);
        return true;
    }
    return m_changed.wait_until(lock, *deadline, enough);
}

// Appends at the tail, so that taking the head releases the longest waiter first. The caller holds
// m_mutex.
void EventObject::LinkLocked(Waiter* pWaiter)
{
    pWaiter->pPrev = m_pLastWaiter;
    pWaiter->pNext = nullptr;
    if (m_pLastWaiter != nullptr) {
        m_pLastWaiter->pNext = pWaiter;
    } else {
        m_pFirstWaiter = pWaiter;
    }
    m_pLastWaiter = pWaiter;
    m_cWaiters++;
}

// A side without a neighbour is an end of the list, so the list's own pointer is changed instead;
// removing a sole entry leaves both ends null. The entry must be linked: one with null links would
// empty the whole list.
void EventObject::UnlinkLocked(Waiter* pWaiter)
{
    (pWaiter->pPrev != nullptr ? pWaiter->pPrev->pNext : m_pFirstWaiter) = pWaiter->pNext;
    (pWaiter->pNext != nullptr ? pWaiter->pNext->pPrev : m_pLastWaiter) = pWaiter->pPrev;
    pWaiter->pPrev = pWaiter->pNext = nullptr;
    m_cWaiters--;
}

// Off the list, then the word; the wake waits for the lock's release when
// there is room to note it, else it is made here.
void EventObject::EndLocked(Waiter* pWaiter, uint32_t state, Wakes* pWakes)
{
    // Must come before the store: once the word is no longer kWaiting, the waiter may return
    // without taking the lock, and its entry is gone.
    UnlinkLocked(pWaiter);
    pWaiter->state.store(state, std::memory_order_release);
    // With kMax at 8, releasing ten waiters notes the first eight words for later and wakes the
    // last two here, under the lock.
    if (pWakes != nullptr && pWakes->cWords < Wakes::kMax) {
        pWakes->apWords[pWakes->cWords++] = &pWaiter->state;
    } else {
        WakeWord(&pWaiter->state);
    }
}

// The list must not be empty; the callers test m_pFirstWaiter first.
void EventObject::ReleaseFirstLocked(Wakes* pWakes)
{
    EndLocked(m_pFirstWaiter, kReleased, pWakes);
}

void EventObject::ReleaseAllLocked(Wakes* pWakes)
{
    // Each pass unlinks the head, so the loop ends, and the held lock keeps new waiters from
    // joining.
    while (m_pFirstWaiter != nullptr) {
        EndLocked(m_pFirstWaiter, kReleased, pWakes);
    }
}

void EventObject::WakeAll(const Wakes& wakes)
{
    for (size_t i = 0; i < wakes.cWords; i++) {
        WakeWord(wakes.apWords[i]);
    }
}

// The released waiters are woken once the lock is let go: woken under it,
// a waiter on the same core runs at once, finds the lock taken and sleeps
// again, two more switches for every wake-up. A released waiter that
// returns before its wake leaves only its word behind, which nobody reads.
void EventObject::Set()
{
    Wakes wakes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_manualReset) {
            // Stays set until Reset or Pulse, so later waits pass too. Together with the release
            // below this keeps a rule: nobody is linked while the event is signalled.
            m_signalled = true;
            ReleaseAllLocked(&wakes);
        } else if (m_pFirstWaiter != nullptr) {
            ReleaseFirstLocked(&wakes);  // the one released waiter consumes the signal
        } else {
            // A flag and not a count: two Sets with nobody waiting let only one later wait
            // through.
            m_signalled = true;
        }
    }
    WakeAll(wakes);
}

// Threads already released keep their result, because it is stored in their own word and not in
// m_signalled.
void EventObject::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
}

void EventObject::Pulse()
{
    Wakes wakes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = false;
        if (m_manualReset) {
            ReleaseAllLocked(&wakes);
        } else if (m_pFirstWaiter != nullptr) {
            ReleaseFirstLocked(&wakes);
        }
    }
    WakeAll(wakes);
}

void EventObject::SetData(DWORD dwData)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data = dwData;
}

DWORD EventObject::Data() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
}

namespace {

// The table does not keep events alive. An entry whose event has died stays until its name is
// created again or the table is cleared, so lookups must cope with expired references.
class NamedEvents {
public:
    // The live event of that name, or a new one made by create().
    template <class Create>
    std::shared_ptr<EventObject> FindOrCreate(const std::u16string& name, bool* pExisted,
                                              Create create)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_events.find(name);
        if (it != m_events.end()) {
            if (auto existing = it->second.lock()) {
                *pExisted = true;
                return existing;
            }
        }
        *pExisted = false;
        // Runs under the table's lock, so that two threads creating one name get the same object;
        // create() must therefore not call back into the table. The assignment below also replaces
        // an expired entry.
        auto event = create();
        m_events[name] = event;
        return event;
    }

    std::shared_ptr<EventObject> Find(const std::u16string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_events.find(name);
        // An unknown name and one whose event has died both give null.
        return it == m_events.end() ? nullptr : it->second.lock();
    }

    // Forgets the names only. An event still held by a handle lives on, but creating its name
    // again makes a separate object.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::map<std::u16string, std::weak_ptr<EventObject>> m_events;
};

NamedEvents& Names()
{
    static NamedEvents* names = new NamedEvents;
    return *names;
}

// Exists for its initialiser, which registers the hook during static initialisation.
const bool g_resetRegistered = RegisterResetHook([] { Names().Clear(); });

std::string EventArgText(HANDLE h, const EventObject& event)
{
    return event.Name().empty() ? HandleText(h) : event.Describe();
}

}  // namespace
}  // namespace ce::detail

namespace ce::test {
bool WaitForEventWaiters(HANDLE hEvent, size_t count, DWORD dwMilliseconds)
{
    auto event = ce::detail::LookupHandleAs<ce::detail::EventObject>(hEvent);
    return event && event->WaitForWaiters(count, dwMilliseconds);
}

size_t EndHopelessWaits(HANDLE hEvent, const std::function<bool()>& hopeless)
{
    auto event = ce::detail::LookupHandleAs<ce::detail::EventObject>(hEvent);
    return event ? event->EndHopelessWaits(hopeless) : 0;
}

uint64_t ImmediateTimeouts(HANDLE hEvent)
{
    auto event = ce::detail::LookupHandleAs<ce::detail::EventObject>(hEvent);
    return event ? event->ImmediateTimeouts() : 0;
}
}  // namespace ce::test

using namespace ce::detail;

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                               LPCWSTR pszName)
{
    DWORD dwError = 0;
    // Checked before the journal, so a call that fails by injection leaves no record.
    if (InjectedFault("CreateEventW", &dwError)) {
        SetLastError(dwError);
        return NULL;
    }
    // A null and an empty name both mean an unnamed event, which never enters the table.
    std::u16string name = pszName ? std::u16string(pszName) : std::u16string();
    if (JournalOn()) {
        JournalRecord("CreateEventW", (name.empty() ? std::string("-") : ce::ToUtf8(name)) +
                                          " manual=" + (bManualReset ? "1" : "0"));
    }
    // Not run when a live event has the name: that event keeps its own reset mode and state, and
    // the arguments of this call are ignored.
    auto create = [&] {
        return std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE, name);
    };
    if (name.empty()) {
        HANDLE h = InsertHandle(create());
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    bool bExisted = false;
    auto event = Names().FindOrCreate(name, &bExisted, create);
    HANDLE h = InsertHandle(event);
    SetLastError(bExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

extern "C" HANDLE OpenEventW(DWORD, BOOL, LPCWSTR pszName)
{
    DWORD dwError = 0;
    if (InjectedFault("OpenEventW", &dwError)) {
        SetLastError(dwError);
        return NULL;
    }
    if (JournalOn()) {
        JournalRecord("OpenEventW", pszName ? ce::ToUtf8(pszName) : std::string("-"));
    }
    // Unlike in CreateEventW, a missing name is an error here, as there would be nothing to look
    // up.
    if (!pszName || !*pszName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    auto event = Names().Find(pszName);
    if (!event) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return NULL;
    }
    return InsertHandle(event);
}

extern "C" BOOL EventModify(HANDLE hEvent, DWORD dwFunction)
{
    DWORD dwError = 0;
    if (InjectedFault("EventModify", &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    // Pulses are counted as sets too, and before the lookup, so calls with a bad handle count as
    // well.
    if (dwFunction != EVENT_RESET) {
        CountCall(Counted::EventSet);
    }
    auto event = LookupHandleAs<EventObject>(hEvent);
    const char* pszFunction = dwFunction == EVENT_SET     ? "SET"
                              : dwFunction == EVENT_RESET ? "RESET"
                              : dwFunction == EVENT_PULSE ? "PULSE"
                                                          : nullptr;
    if (JournalOn()) {
        std::string target = event ? EventArgText(hEvent, *event) : HandleText(hEvent);
        JournalRecord("EventModify", std::string(pszFunction ? pszFunction : "?") + " " + target);
    }
    // Sets no error of its own; the last error is as the lookup left it.
    if (!event) {
        return FALSE;
    }
    switch (dwFunction) {
    case EVENT_SET:
        event->Set();
        return TRUE;
    case EVENT_RESET:
        event->Reset();
        return TRUE;
    case EVENT_PULSE:
        event->Pulse();
        return TRUE;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

// The target defines these as EventModify; a fault may be armed under
// either name.
static BOOL ModifyAs(const char* pszOp, HANDLE hEvent, DWORD dwFunction)
{
    // A fault that fires here ends the call before EventModify, which then neither journals it nor
    // counts down its own faults. Otherwise SetEvent appears in the journal as "EventModify SET".
    DWORD dwError = 0;
    if (InjectedFault(pszOp, &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    return EventModify(hEvent, dwFunction);
}

extern "C" BOOL SetEvent(HANDLE hEvent)
{
    return ModifyAs("SetEvent", hEvent, EVENT_SET);
}

extern "C" BOOL ResetEvent(HANDLE hEvent)
{
    return ModifyAs("ResetEvent", hEvent, EVENT_RESET);
}

extern "C" BOOL PulseEvent(HANDLE hEvent)
{
    return ModifyAs("PulseEvent", hEvent, EVENT_PULSE);
}

extern "C" BOOL SetEventData(HANDLE hEvent, DWORD dwData)
{
    DWORD dwError = 0;
    if (InjectedFault("SetEventData", &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    auto event = LookupHandleAs<EventObject>(hEvent);
    if (JournalOn()) {
        std::string target = event ? EventArgText(hEvent, *event) : HandleText(hEvent);
        JournalRecord("SetEventData", target + " " + std::to_string(dwData));
    }
    if (!event) {
        return FALSE;
    }
    // Independent of the signal: storing a datum releases no waiter.
    event->SetData(dwData);
    return TRUE;
}

extern "C" DWORD GetEventData(HANDLE hEvent)
{
    DWORD dwError = 0;
    if (InjectedFault("GetEventData", &dwError)) {
        SetLastError(dwError);
        return 0;
    }
    auto event = LookupHandleAs<EventObject>(hEvent);
    if (!event) {
        return 0;
    }
    SetLastError(ERROR_SUCCESS);  // 0 is a valid datum; the caller tells by the last error
    return event->Data();
}
