// Threads: each platform thread is a detached pthread that keeps its own
// reference to its object, so closing the handle of a running thread is
// harmless; the object records the exit code and wakes waiters on exit.
// Exiting takes the loader lock first, as the target's thread-exit
// notifications do (platform_internal.h).
//
// Reuse (tests only, ce::test::SetThreadReuse): a pthread whose routine has
// returned parks and runs the routine of a later CreateThread instead of
// ending, as a fixture that opens thousands of connections a second cannot
// pay for a pthread (and a sanitizer's set-up of it) each time. Each routine
// still gets a thread of its own: a parked pthread takes one routine at a
// time, starts it with a new thread id, a last error of 0 and normal
// priority, and only once the previous routine has returned.
//
// Priorities: the platform's 0 (highest) .. 255 (lowest) become a nice
// value of the Linux thread, applied best-effort: 251 (the platform's
// normal) is nice 0; 252..255 become nice 5, 10, 15, 19; 0..250 scale onto
// nice -20..-1. Raising priority needs privileges a test run usually lacks;
// the request is then kept (CeGetThreadPriority reports it) and the thread
// stays at its current nice value.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "platform_internal.h"

namespace ce::detail {
namespace {

constexpr int kNormalPriority = 251;

thread_local DWORD t_threadId = 0;

// Platform threads not ended yet: from CreateThread until the routine has
// returned and its pthread has let go of the thread's object.
std::atomic<size_t> g_cRunning{0};

// The routines running now, one entry per thread from its CreateThread until
// its routine has returned: the loader asks whether any still runs in a
// library it is about to unmap.
class RunningRoutines {
public:
    static RunningRoutines& Instance()
    {
        static RunningRoutines* routines = new RunningRoutines;  // threads outlive statics
        return *routines;
    }

    void Enter(LPTHREAD_START_ROUTINE pfnStart)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routines.insert(reinterpret_cast<const void*>(pfnStart));
    }

    void Leave(LPTHREAD_START_ROUTINE pfnStart)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routines.erase(m_routines.find(reinterpret_cast<const void*>(pfnStart)));
        m_changed.notify_all();
    }

    size_t AwaitNoneIn(const std::function<bool(const void*)>& inModule, DWORD dwMilliseconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto inside = [&] {
            size_t count = 0;
            for (const void* pRoutine : m_routines) {
                count += inModule(pRoutine) ? 1 : 0;
            }
            return count;
        };
        m_changed.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                           [&] { return inside() == 0; });
        return inside();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multiset<const void*> m_routines;
};

DWORD NextThreadId()
{
    static std::atomic<DWORD> next{0x100};
    return next.fetch_add(4);
}

int NiceForPriority(int nPriority)
{
    if (nPriority >= kNormalPriority) {
        static const int kLow[] = {0, 5, 10, 15, 19};
        return kLow[nPriority - kNormalPriority];
    }
    return -20 + (nPriority * 19) / (kNormalPriority - 1);
}

class ThreadObject : public KernelObject {
public:
    ThreadObject(LPTHREAD_START_ROUTINE pfnStart, LPVOID pParameter, bool bSuspended)
        : m_pfnStart(pfnStart), m_pParameter(pParameter), m_suspended(bSuspended)
    {
    }

    // Body of the pthread: the routine it was created for, then, while
    // reuse is on, those handed to it parked. Each object is kept alive by
    // the pthread's own reference while its routine runs.
    static void* Run(void* pFirst)
    {
        auto* pHeld = static_cast<std::shared_ptr<ThreadObject>*>(pFirst);
        std::shared_ptr<ThreadObject> self = std::move(*pHeld);
        delete pHeld;
        // What a per-thread listing (top -H, /proc/PID/task) shows for the
        // platform's threads, all of which run the libraries' routines.
        pthread_setname_np(pthread_self(), "ce-thread");
        while (self) {
            self->Started();
            DWORD dwExit = self->m_pfnStart(self->m_pParameter);
            RunningRoutines::Instance().Leave(self->m_pfnStart);
            // The exit's notification takes the loader lock: a DllMain
            // running elsewhere holds up this thread's end until it returns.
            { std::lock_guard<std::recursive_mutex> notify(LoaderLock()); }
            // Offered before the end is signalled, so that a CreateThread
            // after a wait on this handle finds this pthread. One whose
            // priority cannot go back to normal ends: the next routine must
            // start as on a new thread.
            const bool fStays = OfferForReuse();
            self->Finished(dwExit);
            self.reset();
            g_cRunning.fetch_sub(1);
            if (!fStays) {
                break;
            }
            self = Park();
        }
        return nullptr;
    }

    DWORD Wait(DWORD dwMilliseconds) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ended = [this] { return m_ended; };
        auto deadline = DeadlineAfter(dwMilliseconds);
        if (deadline) {
            m_changed.wait_until(lock, *deadline, ended);
        } else {
            m_changed.wait(lock, ended);
        }
        return m_ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    void SetPriority(int nPriority)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_priority = nPriority;
        ApplyPriorityLocked();
    }

    int Priority() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_priority;
    }

    DWORD ExitCode() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended ? m_exitCode : STILL_ACTIVE;
    }

    DWORD Id() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_id;
    }

    void SetId(DWORD dwId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_id = dwId;
    }

    // Returns the previous suspend count, as the target does.
    DWORD Resume()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool bWas = m_suspended;
        m_suspended = false;
        m_changed.notify_all();
        return bWas ? 1 : 0;
    }

private:
    void Started()
    {
        SetLastError(ERROR_SUCCESS);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_tid = static_cast<pid_t>(syscall(SYS_gettid));
        t_threadId = m_id;
        ApplyPriorityLocked();
        m_changed.wait(lock, [this] { return !m_suspended; });
    }

    void Finished(DWORD dwExit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exitCode = dwExit;
        m_ended = true;
        m_changed.notify_all();
    }

    // The calling pthread at nice 0 again (a routine may have changed it);
    // false when that is not allowed.
    static bool BackToNormalPriority()
    {
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        errno = 0;
        if (getpriority(PRIO_PROCESS, tid) == 0 && errno == 0) {
            return true;
        }
        return setpriority(PRIO_PROCESS, tid, 0) == 0;
    }

    static bool OfferForReuse();
    static std::shared_ptr<ThreadObject> Park();

    void ApplyPriorityLocked()
    {
        if (m_tid != 0 && !m_ended) {
            // Best effort: EPERM (raising without privilege) is not an error here.
            (void)setpriority(PRIO_PROCESS, static_cast<id_t>(m_tid), NiceForPriority(m_priority));
        }
    }

    const LPTHREAD_START_ROUTINE m_pfnStart;
    const LPVOID m_pParameter;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_suspended;
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
    int m_priority = kNormalPriority;
    pid_t m_tid = 0;
    DWORD m_id = 0;
};

// The parked pthreads and the routines handed to them.
class ThreadReuse {
public:
    static ThreadReuse& Instance()
    {
        static ThreadReuse* reuse = new ThreadReuse;  // parked threads outlive static destructors
        return *reuse;
    }

    void Set(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_on = on;
        m_changed.notify_all();  // parked threads end once nothing is left for them
    }

    bool IsOn()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_on;
    }

    // A pthread whose routine has returned offers itself; false when it is
    // to end. Once offered it comes to Park.
    bool Offer()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_on) {
            return false;
        }
        ++m_cFree;
        return true;
    }

    // True when an offered pthread will run the thread.
    bool Hand(std::shared_ptr<ThreadObject> thread)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_on || m_cFree <= m_handed.size()) {
            return false;
        }
        m_handed.push_back(std::move(thread));
        m_changed.notify_one();
        return true;
    }

    // The next thread for an offered pthread to run, or null when it is to
    // end. A thread handed over is run even if reuse was turned off since.
    std::shared_ptr<ThreadObject> Park()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_handed.empty() || !m_on; });
        --m_cFree;
        if (m_handed.empty()) {
            return nullptr;
        }
        std::shared_ptr<ThreadObject> next = std::move(m_handed.front());
        m_handed.pop_front();
        return next;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_on = false;
    size_t m_cFree = 0;  // offered, and not yet given a thread or ended
    std::deque<std::shared_ptr<ThreadObject>> m_handed;
};

bool ThreadObject::OfferForReuse()
{
    return ThreadReuse::Instance().IsOn() && BackToNormalPriority() &&
           ThreadReuse::Instance().Offer();
}

std::shared_ptr<ThreadObject> ThreadObject::Park()
{
    return ThreadReuse::Instance().Park();
}

const bool g_resetRegistered = RegisterResetHook([] { ThreadReuse::Instance().Set(false); });

}  // namespace

size_t AwaitRoutinesOutside(const std::function<bool(const void*)>& inModule,
                            DWORD dwMilliseconds)
{
    return RunningRoutines::Instance().AwaitNoneIn(inModule, dwMilliseconds);
}

}  // namespace ce::detail

namespace ce::test {

void SetThreadReuse(bool on)
{
    ce::detail::ThreadReuse::Instance().Set(on);
}

size_t RunningThreadCount()
{
    return ce::detail::g_cRunning.load();
}

}  // namespace ce::test

using namespace ce::detail;

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE pfnStart,
                               LPVOID pParameter, DWORD dwFlags, LPDWORD pdwThreadId)
{
    DWORD dwError = 0;
    if (InjectedFault("CreateThread", &dwError)) {
        SetLastError(dwError);
        return NULL;
    }
    if (!pfnStart || (dwFlags & ~CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    auto thread =
        std::make_shared<ThreadObject>(pfnStart, pParameter, (dwFlags & CREATE_SUSPENDED) != 0);
    DWORD dwId = NextThreadId();
    thread->SetId(dwId);

    // Counted before it can run, so that it is never seen ended before it
    // was counted.
    g_cRunning.fetch_add(1);
    RunningRoutines::Instance().Enter(pfnStart);
    if (!ThreadReuse::Instance().Hand(thread)) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        auto* pSelf = new std::shared_ptr<ThreadObject>(thread);
        pthread_t tid;
        int rc = pthread_create(&tid, &attr, &ThreadObject::Run, pSelf);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete pSelf;
            RunningRoutines::Instance().Leave(pfnStart);
            g_cRunning.fetch_sub(1);
            SetLastError(ErrorFromErrno(rc));
            return NULL;
        }
    }
    HANDLE h = InsertHandle(thread);
    if (JournalOn()) {
        JournalRecord("CreateThread", HandleText(h) + " flags=" +
                                          ((dwFlags & CREATE_SUSPENDED) ? "SUSPENDED" : "0"));
    }
    if (pdwThreadId) {
        *pdwThreadId = dwId;
    }
    return h;
}

extern "C" DWORD ResumeThread(HANDLE hThread)
{
    auto thread = LookupHandleAs<ThreadObject>(hThread);
    return thread ? thread->Resume() : 0xFFFFFFFFu;
}

extern "C" BOOL CeSetThreadPriority(HANDLE hThread, int nPriority)
{
    DWORD dwError = 0;
    if (InjectedFault("CeSetThreadPriority", &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    if (JournalOn()) {
        JournalRecord("CeSetThreadPriority", HandleText(hThread) + " " + std::to_string(nPriority));
    }
    auto thread = LookupHandleAs<ThreadObject>(hThread);
    if (!thread) {
        return FALSE;
    }
    if (nPriority < 0 || nPriority > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    thread->SetPriority(nPriority);
    return TRUE;
}

extern "C" int CeGetThreadPriority(HANDLE hThread)
{
    auto thread = LookupHandleAs<ThreadObject>(hThread);
    return thread ? thread->Priority() : 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
}

extern "C" BOOL GetExitCodeThread(HANDLE hThread, LPDWORD pdwExitCode)
{
    auto thread = LookupHandleAs<ThreadObject>(hThread);
    if (!thread) {
        return FALSE;
    }
    if (!pdwExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pdwExitCode = thread->ExitCode();
    return TRUE;
}

extern "C" DWORD GetCurrentThreadId(void)
{
    // Platform threads get their id at creation; others (the host's main
    // thread, std::threads of tests) get one on first asking.
    if (t_threadId == 0) {
        t_threadId = NextThreadId();
    }
    return t_threadId;
}
