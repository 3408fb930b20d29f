// Kernel objects behind handles. A handle is a number in the handle table,
// never reused within a process, so a stale handle fails with
// ERROR_INVALID_HANDLE instead of reaching another object. Objects are
// shared: a call in progress keeps its object alive after the handle is
// closed, so no thread ever uses a released resource.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <windows.h>

namespace ce::detail {

class CommPort;
class EventObject;
class FileObject;

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // The object as one of the kinds that every I/O and event call looks
    // up, null when it is another: cheaper than a dynamic_cast, which
    // compares type names on its way through a port's bases.
    virtual FileObject* AsFile() { return nullptr; }
    virtual EventObject* AsEvent() { return nullptr; }
    // WaitForSingleObject on the object; the default is not waitable.
    virtual DWORD Wait(DWORD dwMilliseconds);
    // Called once, when CloseHandle removes the object's (only) handle;
    // objects with blocking calls end them here with failure.
    virtual void OnHandleClosed() {}
    // For the journal: "COM2:", "GIO1:", an event's name, ...
    virtual std::string Describe() const { return {}; }
};

// A file or an open stream device. Results follow the API: FALSE with the
// last error set.
class FileObject : public KernelObject {
public:
    FileObject* AsFile() override { return this; }
    virtual BOOL Read(void* pBuffer, DWORD cbToRead, DWORD* pcbRead);
    virtual BOOL Write(const void* pBuffer, DWORD cbToWrite, DWORD* pcbWritten);
    virtual BOOL IoControl(DWORD dwCode, void* pIn, DWORD cbIn, void* pOut, DWORD cbOut,
                           DWORD* pcbReturned);
    virtual CommPort* AsCommPort() { return nullptr; }
};

// The serial operations of a "COMn:" handle (implemented by the serial
// driver).
class CommPort {
public:
    virtual ~CommPort() = default;
    virtual BOOL GetState(DCB* pDcb) = 0;
    virtual BOOL SetState(const DCB* pDcb) = 0;
    virtual BOOL GetTimeouts(COMMTIMEOUTS* pTimeouts) = 0;
    virtual BOOL SetTimeouts(const COMMTIMEOUTS* pTimeouts) = 0;
    virtual BOOL Purge(DWORD dwFlags) = 0;
    virtual BOOL SetMask(DWORD dwMask) = 0;
    virtual BOOL GetMask(DWORD* pdwMask) = 0;
    virtual BOOL WaitEvent(DWORD* pdwEvtMask) = 0;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// Null with ERROR_INVALID_HANDLE when the handle is not (or no longer) open.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);

// The object as a T, null when it is none.
template <class T>
T* ObjectAs(KernelObject* pObject)
{
    return dynamic_cast<T*>(pObject);
}
template <>
inline FileObject* ObjectAs<FileObject>(KernelObject* pObject)
{
    return pObject->AsFile();
}
template <>
inline EventObject* ObjectAs<EventObject>(KernelObject* pObject)
{
    return pObject->AsEvent();
}

// An object looked up as one kind, kept alive while held. The reference
// is the lookup's own, moved in: no count is taken for the kind.
template <class T>
class ObjectRef {
public:
    ObjectRef() = default;
    ObjectRef(std::shared_ptr<KernelObject> object, T* p) : m_object(std::move(object)), m_p(p) {}
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    std::shared_ptr<KernelObject> m_object;
    T* m_p = nullptr;
};

template <class T>
ObjectRef<T> LookupHandleAs(HANDLE h)
{
    std::shared_ptr<KernelObject> object = LookupHandle(h);
    T* p = object ? ObjectAs<T>(object.get()) : nullptr;
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    return ObjectRef<T>(std::move(object), p);
}
// Removes the handle and calls OnHandleClosed; false when not open.
bool RemoveHandle(HANDLE h);

// Opens a device by its table name ("COM2:"); the table's built-in drivers
// register an opener. Null with the last error set when the open fails.
using DeviceOpener =
    std::function<std::shared_ptr<FileObject>(DWORD dwAccess, DWORD dwShareMode)>;
bool RegisterDeviceOpener(const std::string& name, DeviceOpener opener);
bool UnregisterDeviceOpener(const std::string& name);

// The one place where errno becomes the target's error code.
DWORD ErrorFromErrno(int error);

// Fault injection: true when this call of the operation is to fail; then
// *pdwError holds the error (or errno, for "sys.*"). With no fault armed it
// is one load, made in place.
extern std::atomic<unsigned> g_cArmedFaults;
bool ArmedFaultFires(const char* op, DWORD* pdwError);
inline bool InjectedFault(const char* op, DWORD* pdwError)
{
    return g_cArmedFaults.load() != 0 && ArmedFaultFires(op, pdwError);
}
// Journal: records one call when the journal is on (cheap when it is off).
bool JournalOn();
void JournalRecord(const char* op, std::string args);
// Blocks the calling thread when a test holds this call (hold_point.cpp).
void HoldIfArmed(const char* op, const std::string& args);

}  // namespace ce::detail
