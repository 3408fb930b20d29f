// The communications calls on a "COMn:" handle. Each looks the handle up
// (a file whose object is a serial port, else ERROR_INVALID_HANDLE) and
// holds the object for the length of the call, so a CloseHandle on another
// thread ends the call instead of pulling the port from under it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "call_counts.h"
#include "platform_internal.h"
#include "port_observer_calls.h"

using namespace ce::detail;

namespace {

// The port behind a handle; port is null (last error set) when there is none.
struct PortRef {
    ObjectRef<FileObject> file;
    CommPort* port = nullptr;
};

PortRef Lookup(HANDLE h)
{
    PortRef ref;
    ref.file = LookupHandleAs<FileObject>(h);
    if (ref.file) {
        ref.port = ref.file->AsCommPort();
    }
    if (!ref.port) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return ref;
}

bool Faulted(const char* pszOp)
{
    DWORD dwError = 0;
    if (InjectedFault(pszOp, &dwError)) {
        SetLastError(dwError);
        return true;
    }
    return false;
}

std::string Hex(DWORD dw)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%08X", dw);
    return sz;
}

// "COM2: <args>", when the journal is on.
void Record(const char* pszOp, HANDLE h, const PortRef& ref, const std::string& args)
{
    if (JournalOn()) {
        JournalRecord(pszOp, DescribeHandle(h, ref.file.get()) + " " + args);
    }
}

DWORD FlagsWord(const DCB& dcb)
{
    // The flag bits as one word, as the target lays them out at offset 8.
    DWORD dw = 0;
    static_assert(sizeof(DCB) == 28, "DCB layout");
    std::memcpy(&dw, reinterpret_cast<const BYTE*>(&dcb) + 8, sizeof dw);
    return dw;
}

}  // namespace

extern "C" BOOL GetCommState(HANDLE hPort, LPDCB pDcb)
{
    if (Faulted("GetCommState")) {
        return FALSE;
    }
    const PortRef ref = Lookup(hPort);
    return ref.port && ref.port->GetState(pDcb);
}

extern "C" BOOL SetCommState(HANDLE hPort, LPDCB pDcb)
{
    if (Faulted("SetCommState")) {
        return FALSE;
    }
    const PortRef ref = Lookup(hPort);
    if (!ref.port) {
        return FALSE;
    }
    Record("SetCommState", hPort, ref,
           pDcb ? std::to_string(pDcb->BaudRate) + " " + Hex(FlagsWord(*pDcb)) : "-");
    const BOOL bOk = ref.port->SetState(pDcb);
    if (bOk && pDcb && PortObserved()) {
        ObservePortSettings(ref.file->Describe(), *pDcb);
    }
    return bOk;
}

extern "C" BOOL GetCommTimeouts(HANDLE hPort, LPCOMMTIMEOUTS pTimeouts)
{
    if (Faulted("GetCommTimeouts")) {
        return FALSE;
    }
    const PortRef ref = Lookup(hPort);
    return ref.port && ref.port->GetTimeouts(pTimeouts);
}

extern "C" BOOL SetCommTimeouts(HANDLE hPort, LPCOMMTIMEOUTS pTimeouts)
{
    if (Faulted("SetCommTimeouts")) {
        return FALSE;
    }
    const PortRef ref = Lookup(hPort);
    if (!ref.port) {
        return FALSE;
    }
    if (pTimeouts) {
        const COMMTIMEOUTS& t = *pTimeouts;
        Record("SetCommTimeouts", hPort, ref,
               std::to_string(t.ReadIntervalTimeout) + " " +
                   std::to_string(t.ReadTotalTimeoutMultiplier) + " " +
                   std::to_string(t.ReadTotalTimeoutConstant) + " " +
                   std::to_string(t.WriteTotalTimeoutMultiplier) + " " +
                   std::to_string(t.WriteTotalTimeoutConstant));
    } else {
        Record("SetCommTimeouts", hPort, ref, "-");
    }
    return ref.port->SetTimeouts(pTimeouts);
}

extern "C" BOOL PurgeComm(HANDLE hPort, DWORD dwFlags)
{
    if (Faulted("PurgeComm")) {
        return FALSE;
    }
    const PortRef ref = Lookup(hPort);
    if (!ref.port) {
        return FALSE;
    }
    Record("PurgeComm", hPort, ref, Hex(dwFlags));
    return ref.port->Purge(dwFlags);
}

extern "C" BOOL SetCommMask(HANDLE hPort, DWORD dwMask)
{
    CountCall(Counted::SetCommMask);
    if (Faulted("SetCommMask")) {
        return FALSE;
    }
    const PortRef ref = Lookup(hPort);
    if (!ref.port) {
        return FALSE;
    }
    // Made before every request the driver posts: format nothing unless
    // the journal is on.
    if (JournalOn()) {
        Record("SetCommMask", hPort, ref, Hex(dwMask));
    }
    return ref.port->SetMask(dwMask);
}

extern "C" BOOL GetCommMask(HANDLE hPort, LPDWORD pdwMask)
{
    if (Faulted("GetCommMask")) {
        return FALSE;
    }
    const PortRef ref = Lookup(hPort);
    return ref.port && ref.port->GetMask(pdwMask);
}

extern "C" BOOL WaitCommEvent(HANDLE hPort, LPDWORD pdwEvtMask, LPOVERLAPPED pOverlapped)
{
    CountCall(Counted::WaitCommEvent);
    if (Faulted("WaitCommEvent")) {
        return FALSE;
    }
    const PortRef ref = Lookup(hPort);
    if (!ref.port) {
        return FALSE;
    }
    if (pOverlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);  // ports are opened without overlapped I/O
        return FALSE;
    }
    return ref.port->WaitEvent(pdwEvtMask);
}
