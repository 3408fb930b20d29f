// CreateFileW, ReadFile, WriteFile and DeviceIoControl: a name decides
// between the device table and the file root; the rest dispatches to the
// handle's FileObject.
#include <algorithm>
#include <cstdio>

#include "ce/host/devices.h"
#include "call_counts.h"
#include "host_file.h"
#include "port_observer_calls.h"
#include "platform_internal.h"

namespace ce::detail {

// Defaults for handle types that do not override an operation. The count is left alone, so
// ReadFile and WriteFile report the 0 they began with.
BOOL FileObject::Read(void*, DWORD, DWORD*)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL FileObject::Write(const void*, DWORD, DWORD*)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL FileObject::IoControl(DWORD, void*, DWORD, void*, DWORD, DWORD*)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // namespace ce::detail

using namespace ce::detail;

// Failure is INVALID_HANDLE_VALUE and not the NULL of the event functions, so callers must compare
// with the right one.
extern "C" HANDLE CreateFileW(LPCWSTR pszName, DWORD dwAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD,
                              HANDLE)
{
    DWORD dwError = 0;
    if (InjectedFault("CreateFileW", &dwError)) {
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    if (!pszName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string name(pszName);
    if (JournalOn()) {
        char access[16];
        std::snprintf(access, sizeof access, "0x%08X", dwAccess);
        JournalRecord("CreateFileW", ce::ToUtf8(name) + " " + access + " " +
                                         std::to_string(dwCreationDisposition));
    }
    std::shared_ptr<FileObject> file;
    // The share mode matters to devices alone and the creation disposition to host files alone;
    // neither is passed to the other side.
    if (IsDeviceName(name)) {
        file = OpenDevice(ce::ToUtf8(name), dwAccess, dwShareMode);
    } else {
        file = OpenHostFile(name, dwAccess, dwCreationDisposition);
    }
    // The opener's last error is left in place for the caller.
    if (!file) {
        return INVALID_HANDLE_VALUE;
    }
    // The last error of a successful open (ERROR_ALREADY_EXISTS or 0) stays.
    DWORD dwOpenError = GetLastError();
    HANDLE h = InsertHandle(file);
    // Observers hear of host files only, and only once a handle exists. They run the listeners'
    // own code, which may change the last error; hence the value saved above and restored below.
    if (h != INVALID_HANDLE_VALUE && !IsDeviceName(name)) {
        ObserveFileOpen(name);
    }
    SetLastError(dwOpenError);
    return h;
}

extern "C" BOOL ReadFile(HANDLE hFile, LPVOID pBuffer, DWORD cbToRead, LPDWORD pcbRead,
                         LPOVERLAPPED)
{
    DWORD dwError = 0;
    DWORD cbRead = 0;
    // Counted before the fault check, so failed calls are included.
    CountCall(Counted::ReadFile);
    // Cleared first, so that each early return below reports 0 bytes.
    if (pcbRead) {
        *pcbRead = 0;
    }
    if (InjectedFault("ReadFile", &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    // A null buffer is accepted when no bytes are asked for.
    if (!pBuffer && cbToRead != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL bOk = file->Read(pBuffer, cbToRead, &cbRead);
    // Depends on the bytes delivered and not on bOk, so data that arrived before a failure is
    // still shown to the observer.
    if (cbRead != 0 && PortObserved() && file->AsCommPort()) {
        ObservePortData(file->Describe(), true, pBuffer, cbRead);
    }
    if (pcbRead) {
        *pcbRead = cbRead;
    }
    return bOk;
}

extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD cbToWrite, LPDWORD pcbWritten,
                          LPOVERLAPPED)
{
    DWORD dwError = 0;
    DWORD cbWritten = 0;
    CountCall(Counted::WriteFile);
    if (pcbWritten) {
        *pcbWritten = 0;
    }
    if (InjectedFault("WriteFile", &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    if (!pBuffer && cbToWrite != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Recorded before the write, so the entry is there even if the write fails. Twenty bytes
    // appear as the first sixteen in hex, then "..." and n=20; exactly sixteen appear without the
    // dots.
    if (JournalOn() && file->AsCommPort()) {
        // A port's writes, so that a test can order them against its other
        // calls; the first bytes tell which write it was.
        constexpr DWORD kShown = 16;
        JournalRecord("WriteFile", DescribeHandle(hFile, file.get()) + " " +
                                       HexBytes(pBuffer, std::min(cbToWrite, kShown)) +
                                       (cbToWrite > kShown ? "..." : "") + " n=" +
                                       std::to_string(cbToWrite));
    }
    BOOL bOk = file->Write(pBuffer, cbToWrite, &cbWritten);
    // Reports what was accepted, not what was asked: if 5 of 8 bytes were written, the observer
    // gets the first 5.
    if (cbWritten != 0 && PortObserved() && file->AsCommPort()) {
        ObservePortData(file->Describe(), false, pBuffer, cbWritten);
    }
    if (pcbWritten) {
        *pcbWritten = cbWritten;
    }
    return bOk;
}

extern "C" BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID pInBuf,
                                DWORD cbInBuf, LPVOID pOutBuf, DWORD cbOutBuf,
                                LPDWORD pcbReturned, LPOVERLAPPED)
{
    DWORD dwError = 0;
    if (InjectedFault("DeviceIoControl", &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    auto file = LookupHandleAs<FileObject>(hDevice);
    // Comes before the handle check, so a call on a bad handle is journalled too. The code is
    // padded to eight digits: 0x2C becomes 0x0000002C, ten characters that fit the buffer with
    // their terminator.
    if (JournalOn()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", dwIoControlCode);
        JournalRecord("DeviceIoControl", DescribeHandle(hDevice, file.get()) + " " + code +
                                             " in=" + HexBytes(pInBuf, cbInBuf) +
                                             " out=" + std::to_string(cbOutBuf));
    }
    if (!file) {
        return FALSE;
    }
    DWORD cbReturned = 0;
    // Goes through a local count, so the device always has somewhere to write it even when the
    // caller passed no pointer.
    BOOL bOk = file->IoControl(dwIoControlCode, pInBuf, cbInBuf, pOutBuf, cbOutBuf, &cbReturned);
    if (pcbReturned) {
        *pcbReturned = cbReturned;
    }
    return bOk;
}
