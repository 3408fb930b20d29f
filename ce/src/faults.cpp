// Fault injection: armed faults count the calls of their operation down and
// fire on the nth. Free when nothing is armed (one atomic load, made by the
// caller: object.h).
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "ce/host/testing.h"
#include "platform_internal.h"

namespace ce::detail {
namespace {

struct ArmedFault {
    unsigned remaining;  // calls to go, this one included
    DWORD error;
};

class Faults {
public:
    void Arm(const std::string& op, unsigned nth, DWORD error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults[op].push_back(ArmedFault{nth == 0 ? 1 : nth, error});
        g_cArmedFaults.fetch_add(1);
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults.clear();
        g_cArmedFaults.store(0);
    }

    bool Fire(const char* op, DWORD* pdwError)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_faults.find(op);
        if (it == m_faults.end()) {
            return false;
        }
        // Every armed fault of the operation counts this call; the first
        // that reaches its call fires, the others keep counting.
        bool fired = false;
        auto& list = it->second;
        for (auto fault = list.begin(); fault != list.end();) {
            if (--fault->remaining == 0 && !fired) {
                fired = true;
                *pdwError = fault->error;
                fault = list.erase(fault);
                g_cArmedFaults.fetch_sub(1);
            } else {
                if (fault->remaining == 0) {
                    fault->remaining = 1;  // two faults on one call: the later fires next
                }
                ++fault;
            }
        }
        if (list.empty()) {
            m_faults.erase(it);
        }
        return fired;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<ArmedFault>> m_faults;
};

Faults& TheFaults()
{
    static Faults* faults = new Faults;
    return *faults;
}

const bool g_resetRegistered = RegisterResetHook([] { TheFaults().Clear(); });

}  // namespace

std::atomic<unsigned> g_cArmedFaults{0};

bool ArmedFaultFires(const char* op, DWORD* pdwError)
{
    return TheFaults().Fire(op, pdwError);
}

}  // namespace ce::detail

namespace ce::test {

void FailCall(const std::string& op, unsigned nth, DWORD error)
{
    ce::detail::TheFaults().Arm(op, nth, error);
}

void ClearFaults()
{
    ce::detail::TheFaults().Clear();
}

}  // namespace ce::test
