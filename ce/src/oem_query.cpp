// KernelIoControl: the device platform's model and hardware-revision
// queries, answered from HKLM\Platform\OEM (ce/host/oem.h).
#include <cstdio>
#include <cstring>
#include <optional>

#include "ce/host/oem.h"
#include "ce/host/registry.h"
#include "ce/host/testing.h"
#include "object.h"
#include "registry_hive.h"

namespace ce::detail {
namespace {

// Answers the model and hardware-revision queries of KernelIoControl from two registry values, and
// offers the setters that fill them. A call is journalled, offered to fault injection under a
// general and a per-code name, and then looked up; the output buffer is examined only once there
// is an answer. The query helpers return an empty optional and pass the error through pdwError,
// which KernelIoControl turns into the last error.
constexpr size_t kModelChars = 4;

// The fault name of one query code: "KernelIoControl 0x01012404".
struct QueryFaultName {
    explicit QueryFaultName(DWORD dwCode)
    {
        // FailOemQuery and KernelIoControl both build the name here; a fault armed for a code
        // fires only if the two texts match.
        std::snprintf(text, sizeof(text), "KernelIoControl 0x%08X", static_cast<unsigned>(dwCode));
    }
    char text[40];
};

std::string JournalArgs(DWORD dwCode, DWORD cbIn, DWORD cbOut)
{
    // The longest text is 10 + 1 + 10 + 1 + 10 characters and the terminator, 33 in all.
    char text[48];
    std::snprintf(text, sizeof(text), "0x%08X %u %u", static_cast<unsigned>(dwCode),
                  static_cast<unsigned>(cbIn), static_cast<unsigned>(cbOut));
    return text;
}

// Exactly four printable ASCII characters, so that each fits one byte of the DWORD that QueryModel
// packs.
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

// A value of the OEM key, found where the names lie (the queries come at
// every open of the driver).
bool ReadOemValue(std::u16string_view name, RegValueData* pValue)
{
    RegHive& hive = Hive();
    RegKeyPtr key = hive.FindKey(hive.Root(HKEY_LOCAL_MACHINE), std::u16string_view(kOemKeyPath));
    return hive.QueryValue(key, name, pValue) == RegLookup::Found;
}

// The model code, or the error that the query reports.
std::optional<DWORD> QueryModel(DWORD* pdwError)
{
    RegValueData value;
    if (!ReadOemValue(kOemModelValue, &value)) {
        *pdwError = ERROR_NOT_SUPPORTED;
        return std::nullopt;
    }
    const std::u16string text = ValueText(value.data);
    if (value.dwType != REG_SZ || !IsModelText(text)) {
        *pdwError = ERROR_BAD_FORMAT;
        return std::nullopt;
    }
    DWORD dwModel = 0;
    // The first character goes into the lowest byte: "AB12" becomes 0x32314241, which reads as the
    // text again in little-endian memory.
    for (size_t i = 0; i < kModelChars; ++i) {
        dwModel |= static_cast<DWORD>(text[i]) << (8 * i);
    }
    return dwModel;
}

std::optional<DWORD> QueryRevision(DWORD* pdwError)
{
    RegValueData value;
    if (!ReadOemValue(kOemRevisionValue, &value)) {
        *pdwError = ERROR_NOT_SUPPORTED;
        return std::nullopt;
    }
    const std::optional<DWORD> revision = ValueDword(value);
    if (!revision) {
        *pdwError = ERROR_BAD_FORMAT;
    }
    return revision;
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
    // A byte above 0x7F widens to a value beyond 0x7E whether char is signed or not, so the check
    // refuses it.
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
    FailCall(detail::QueryFaultName(dwIoControlCode).text, nth, dwError);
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
    // Called unconditionally, since joining the two with || would skip this count whenever the
    // general fault fires. If both fire, this error is the one reported.
    bool fThisCode = InjectedFault(QueryFaultName(dwIoControlCode).text, &dwError);
    if (fAnyCode || fThisCode) {
        SetLastError(dwError);
        return FALSE;
    }
    std::optional<DWORD> answer = Query(dwIoControlCode, &dwError);
    if (!answer) {
        SetLastError(dwError);
        return FALSE;
    }
    // Comes after the lookup, so an unknown code gives ERROR_NOT_SUPPORTED even without a buffer.
    // The returned count stays 0 here.
    if (pOutBuf == nullptr || cbOutBuf < sizeof(DWORD)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const DWORD dwAnswer = *answer;
    // Copied bytewise because the caller's buffer need not be aligned for a DWORD.
    std::memcpy(pOutBuf, &dwAnswer, sizeof(dwAnswer));
    if (pcbReturned != nullptr) {
        *pcbReturned = sizeof(dwAnswer);
    }
    return TRUE;
}
