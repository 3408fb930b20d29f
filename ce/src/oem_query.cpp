// KernelIoControl: the device platform's model and hardware-revision
// queries, answered from HKLM\Platform\OEM (ce/host/oem.h).
#include <cstdio>
#include <cstring>
#include <optional>

#include "ce/host/oem.h"
#include "ce/host/registry.h"
#include "ce/host/testing.h"
#include "object.h"

namespace ce::detail {
namespace {

constexpr size_t kModelChars = 4;

// The fault name of one query code: "KernelIoControl 0x01012404".
std::string QueryFaultName(DWORD dwCode)
{
    char text[40];
    std::snprintf(text, sizeof(text), "KernelIoControl 0x%08X", static_cast<unsigned>(dwCode));
    return text;
}

std::string JournalArgs(DWORD dwCode, DWORD cbIn, DWORD cbOut)
{
    char text[48];
    std::snprintf(text, sizeof(text), "0x%08X %u %u", static_cast<unsigned>(dwCode),
                  static_cast<unsigned>(cbIn), static_cast<unsigned>(cbOut));
    return text;
}

bool IsModelText(const std::u16string& text)
{
    if (text.size() != kModelChars) {
        return false;
    }
    for (char16_t ch : text) {
        if (ch < 0x20 || ch > 0x7E) {
            return false;
        }
    }
    return true;
}

// The model code, or the error that the query reports.
std::optional<DWORD> QueryModel(DWORD* pdwError)
{
    auto value = GetRegValue(HKEY_LOCAL_MACHINE, kOemKeyPath, kOemModelValue);
    if (!value) {
        *pdwError = ERROR_NOT_SUPPORTED;
        return std::nullopt;
    }
    auto text = GetRegString(HKEY_LOCAL_MACHINE, kOemKeyPath, kOemModelValue);
    if (value->type != REG_SZ || !text || !IsModelText(*text)) {
        *pdwError = ERROR_BAD_FORMAT;
        return std::nullopt;
    }
    DWORD dwModel = 0;
    for (size_t i = 0; i < kModelChars; ++i) {
        dwModel |= static_cast<DWORD>((*text)[i]) << (8 * i);
    }
    return dwModel;
}

std::optional<DWORD> QueryRevision(DWORD* pdwError)
{
    auto value = GetRegValue(HKEY_LOCAL_MACHINE, kOemKeyPath, kOemRevisionValue);
    if (!value) {
        *pdwError = ERROR_NOT_SUPPORTED;
        return std::nullopt;
    }
    auto revision = GetRegDword(HKEY_LOCAL_MACHINE, kOemKeyPath, kOemRevisionValue);
    if (value->type != REG_DWORD || !revision) {
        *pdwError = ERROR_BAD_FORMAT;
        return std::nullopt;
    }
    return *revision;
}

std::optional<DWORD> Query(DWORD dwCode, DWORD* pdwError)
{
    switch (dwCode) {
    case IOCTL_HAL_QUERY_MODEL:
        return QueryModel(pdwError);
    case IOCTL_HAL_QUERY_HW_REVISION:
        return QueryRevision(pdwError);
    default:
        *pdwError = ERROR_NOT_SUPPORTED;
        return std::nullopt;
    }
}

}  // namespace
}  // namespace ce::detail

namespace ce {

bool SetOemModelNumber(const std::string& model)
{
    std::u16string text(model.begin(), model.end());
    if (!detail::IsModelText(text)) {
        return false;
    }
    return SetRegString(HKEY_LOCAL_MACHINE, kOemKeyPath, kOemModelValue, text);
}

void SetOemHardwareRevision(DWORD dwRevision)
{
    SetRegDword(HKEY_LOCAL_MACHINE, kOemKeyPath, kOemRevisionValue, dwRevision);
}

void test::FailOemQuery(DWORD dwIoControlCode, unsigned nth, DWORD dwError)
{
    FailCall(detail::QueryFaultName(dwIoControlCode), nth, dwError);
}

}  // namespace ce

using namespace ce::detail;

extern "C" BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID pInBuf, DWORD cbInBuf,
                                LPVOID pOutBuf, DWORD cbOutBuf, LPDWORD pcbReturned)
{
    (void)pInBuf;
    if (JournalOn()) {
        JournalRecord("KernelIoControl", JournalArgs(dwIoControlCode, cbInBuf, cbOutBuf));
    }
    if (pcbReturned != nullptr) {
        *pcbReturned = 0;
    }
    DWORD dwError = 0;
    // Both fault names count every call of their kind, whichever fires.
    bool fAnyCode = InjectedFault("KernelIoControl", &dwError);
    bool fThisCode = InjectedFault(QueryFaultName(dwIoControlCode).c_str(), &dwError);
    if (fAnyCode || fThisCode) {
        SetLastError(dwError);
        return FALSE;
    }
    std::optional<DWORD> answer = Query(dwIoControlCode, &dwError);
    if (!answer) {
        SetLastError(dwError);
        return FALSE;
    }
    if (pOutBuf == nullptr || cbOutBuf < sizeof(DWORD)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const DWORD dwAnswer = *answer;
    std::memcpy(pOutBuf, &dwAnswer, sizeof(dwAnswer));
    if (pcbReturned != nullptr) {
        *pcbReturned = sizeof(dwAnswer);
    }
    return TRUE;
}
