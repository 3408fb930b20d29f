// Hold points: a test makes one platform call block at the moment it is
// journaled, before it does its work, to hold a race window open.
#include <condition_variable>
#include <map>
#include <mutex>

#include "ce/host/testing.h"
#include "platform_internal.h"

namespace ce::detail {
namespace {

// Lets a test stop a thread inside a platform call and let it go later. Arming stores a point; the
// calling thread runs into it in OnCall, marks it arrived and sleeps, while the test waits for
// that mark, acts, and then releases. Both sides share one mutex and one condition variable, so a
// wake-up reaches all waiters and each checks its own point again. Released points stay in the
// table until a platform reset clears it.
struct HoldPoint {
    std::string op;
    std::string args;
    unsigned remaining = 1;  // matching calls until the one that is held
    bool arrived = false;    // the held call is blocked now, or was
    bool released = false;
};

class HoldTable {
public:
    int Arm(const std::string& op, const std::string& args, unsigned nth)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int id = ++m_lastId;
        m_points[id] = HoldPoint{op, args, nth == 0 ? 1u : nth};
        return id;
    }

    void OnCall(const char* op, const std::string& args)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (auto& [id, point] : m_points) {
            // The countdown comes last so that only calls matching both op and args use it up.
            // Armed with nth 3, a point goes 3, 2, 1 past two matching calls and holds the third.
            // The args filter is a substring test.
            if (point.released || point.arrived || point.op != op ||
                args.find(point.args) == std::string::npos || --point.remaining != 0) {
                continue;
            }
            point.arrived = true;
            m_changed.notify_all();
            // The wait gives up the mutex, and Clear may then erase this point, so id and point
            // must not be used afterwards. The copied number is looked up afresh on each wake-up,
            // and the function returns without going on with the loop.
            const int held = id;
            m_changed.wait(lock, [&] {
                auto it = m_points.find(held);
                return it == m_points.end() || it->second.released;
            });
            return;
        }
    }

    bool WaitArrived(int id, DWORD dwMilliseconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The mark outlives the release, so a test that asks late still gets true. An unknown or
        // cleared id uses up the whole timeout and gives false.
        return m_changed.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), [&] {
            auto it = m_points.find(id);
            return it != m_points.end() && it->second.arrived;
        });
    }

    void Release(int id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_points.find(id);
        if (it != m_points.end()) {
            it->second.released = true;
        }
        m_changed.notify_all();
    }

    void ReleaseAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_points) {
            entry.second.released = true;
        }
        m_changed.notify_all();
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_points.clear();  // a held call finds its point gone and goes on
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, HoldPoint> m_points;
    // Clear does not reset this, so an id from before a reset cannot name a newer point.
    int m_lastId = 0;
};

HoldTable& Holds()
{
    static HoldTable* table = new HoldTable;
    return *table;
}

const bool g_resetRegistered = RegisterResetHook([] { Holds().Clear(); });

}  // namespace

void HoldIfArmed(const char* op, const std::string& args)
{
    Holds().OnCall(op, args);
}

}  // namespace ce::detail

namespace ce::test {

int HoldAt(const std::string& op, const std::string& args, unsigned nth)
{
    return ce::detail::Holds().Arm(op, args, nth);
}

bool WaitHeld(int id, DWORD dwMilliseconds)
{
    return ce::detail::Holds().WaitArrived(id, dwMilliseconds);
}

void ReleaseHold(int id)
{
    ce::detail::Holds().Release(id);
}

void ReleaseAllHolds()
{
    ce::detail::Holds().ReleaseAll();
}

}  // namespace ce::test
