// Host-registered stream devices: a StreamDriver behind the FileObject
// interface, one open context per handle.
#include <atomic>

#include "ce/host/devices.h"
#include "platform_internal.h"

namespace ce {

// Lets host code serve a device name through a StreamDriver. RegisterDevice wraps the driver in an
// opener; each open asks the driver for a context and puts both into a StreamFile, which forwards
// reads, writes and control calls with that context and closes it once. The base class methods are
// the defaults for a driver that does not override them: opening gives context 1, since 0 would
// mean refusal, and transfers fail as not supported.
DWORD StreamDriver::Open(DWORD, DWORD)
{
    return 1;
}

BOOL StreamDriver::Close(DWORD)
{
    return TRUE;
}

DWORD StreamDriver::Read(DWORD, void*, DWORD)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    // All bits set is the failure mark that StreamFile turns into FALSE; 0 remains a valid count
    // of bytes read.
    return static_cast<DWORD>(-1);
}

DWORD StreamDriver::Write(DWORD, const void*, DWORD)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(-1);
}

BOOL StreamDriver::IoControl(DWORD, DWORD, void*, DWORD, void*, DWORD, DWORD*)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

namespace {

class StreamFile : public detail::FileObject {
public:
    StreamFile(std::shared_ptr<StreamDriver> driver, DWORD dwContext, std::string name)
        : m_driver(std::move(driver)), m_context(dwContext), m_name(std::move(name))
    {
    }

    // Covers a file that is dropped without OnHandleClosed having run.
    ~StreamFile() override { CloseOnce(); }

    BOOL Read(void* pBuffer, DWORD cbToRead, DWORD* pcbRead) override
    {
        DWORD cb = m_driver->Read(m_context, pBuffer, cbToRead);
        // The count is left untouched on failure, and the last error is whatever the driver set.
        if (cb == static_cast<DWORD>(-1)) {
            return FALSE;
        }
        *pcbRead = cb;
        return TRUE;
    }

    BOOL Write(const void* pBuffer, DWORD cbToWrite, DWORD* pcbWritten) override
    {
        DWORD cb = m_driver->Write(m_context, pBuffer, cbToWrite);
        if (cb == static_cast<DWORD>(-1)) {
            return FALSE;
        }
        *pcbWritten = cb;
        return TRUE;
    }

    BOOL IoControl(DWORD dwCode, void* pIn, DWORD cbIn, void* pOut, DWORD cbOut,
                   DWORD* pcbReturned) override
    {
        return m_driver->IoControl(m_context, dwCode, pIn, cbIn, pOut, cbOut, pcbReturned);
    }

    // Closes the context as soon as the handle goes, even while other references keep this object
    // alive.
    void OnHandleClosed() override { CloseOnce(); }
    std::string Describe() const override { return m_name; }

private:
    void CloseOnce()
    {
        // The exchange lets exactly one caller see false, so a handle close and the destructor
        // cannot both close the context.
        if (!m_closed.exchange(true)) {
            m_driver->Close(m_context);
        }
    }

    const std::shared_ptr<StreamDriver> m_driver;
    const DWORD m_context;
    const std::string m_name;
    std::atomic<bool> m_closed{false};
};

std::string Canonical(const std::string& name)
{
    std::string key = name;
    for (char& ch : key) {
        // Changes ASCII letters only, so the result does not depend on the locale.
        ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    return key;
}

}  // namespace

bool RegisterDevice(const std::string& name, std::shared_ptr<StreamDriver> driver)
{
    // Refused here because the opener calls the driver without a check.
    if (!driver) {
        return false;
    }
    std::string deviceName = Canonical(name);
    // The opener and each open file share ownership of the driver, so files already open keep it
    // alive after the opener is gone.
    auto opener = [driver, deviceName](DWORD dwAccess,
                                       DWORD dwShareMode) -> std::shared_ptr<detail::FileObject> {
        DWORD dwContext = driver->Open(dwAccess, dwShareMode);
        if (dwContext == 0) {
            return nullptr;  // the driver set the last error
        }
        return std::make_shared<StreamFile>(driver, dwContext, deviceName);
    };
    return detail::AddDevice(name, opener, true);
}

bool UnregisterDevice(const std::string& name)
{
    return detail::RemoveDevice(name, true);
}

bool IsDeviceRegistered(const std::string& name)
{
    return detail::DeviceExists(name);
}

}  // namespace ce
