// ReadRegistryParameters on a hive built from the input: any type, size
// and contents for any of the table's values, missing values or a missing
// key, and an allocation or registry query that fails. The reading stays
// within each field (the rest of the block keeps its pattern), leaves both
// strings terminated after a success and none after a failure, and frees
// what it replaces (the leak check). The `Script` pattern read is made into
// a name (subversion from bytes 3 and 4) that stays within its buffer.
//
// Input: byte 0 picks the failing allocation (0: none), byte 1 the failing
// query, byte 2 bit 0 drops the key; then entries of
// [row or 0xFF for another name] [type] [length] [length bytes].
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "ce/host/debug_sink.h"
#include "ce/host/registry.h"
#include "ce/host/testing.h"
#include "frame/registry_params.h"
#include "init/init.h"
#include "fuzz_check.h"

namespace {

const BYTE kPattern = 0x5A;

// Bytes of the block that some row of the table may write.
std::vector<bool> TableBytes()
{
    std::vector<bool> covered(sizeof(HCI_CONTEXT), false);
    for (const REG_PARAM& row : g_RegParams) {
        const size_t cb = row.dwKind == REG_PARAM_STRING ? sizeof(LPWSTR) : row.cbField;
        for (size_t i = 0; i < cb; ++i) {
            covered[row.dwOffset + i] = true;
        }
    }
    return covered;
}

bool Terminated(LPCWSTR psz)
{
    return psz != nullptr && std::char_traits<char16_t>::length(psz) < 0x10000;
}

// The `Script` pattern read becomes a name within its 64 characters, or is
// refused; a name made is terminated and its pattern valid.
void CheckScriptName(LPCWSTR pszPattern, WORD wSubversion)
{
    const WCHAR kGuard = 0x7E7E;
    WCHAR szName[SCRIPT_NAME_CHARS + 8];
    std::fill(std::begin(szName), std::end(szName), kGuard);
    const BOOL fMade = FormatScriptName(pszPattern, wSubversion, szName);
    for (size_t i = SCRIPT_NAME_CHARS; i < SCRIPT_NAME_CHARS + 8; ++i) {
        FUZZ_CHECK(szName[i] == kGuard, "the script name overran its %d characters", SCRIPT_NAME_CHARS);
    }
    if (fMade) {
        FUZZ_CHECK(std::char_traits<char16_t>::length(szName) < SCRIPT_NAME_CHARS,
                   "a script name made is not terminated within its buffer");
        FUZZ_CHECK(IsScriptPatternValid(pszPattern), "a name was made from a refused pattern");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_fQuiet = (ce::SetDebugSinkNone(), true);
    static const std::vector<bool> s_covered = TableBytes();
    (void)s_fQuiet;
    if (size < 3) {
        return 0;
    }
    ce::ClearRegistry();
    ce::test::ClearFaults();
    const std::u16string key = HCI_REGISTRY_KEY;
    if ((data[2] & 1) == 0) {
        ce::CreateRegKey(HKEY_LOCAL_MACHINE, key);
    }
    for (size_t pos = 3; pos + 3 <= size;) {
        const uint8_t row = data[pos];
        const DWORD type = data[pos + 1];
        const size_t cb = std::min<size_t>(data[pos + 2], size - pos - 3);
        const std::vector<BYTE> value(data + pos + 3, data + pos + 3 + cb);
        pos += 3 + cb;
        const std::u16string name =
            row < HCI_REG_PARAM_COUNT ? g_RegParams[row].pszValueName : u"Other";
        if ((data[2] & 1) == 0) {
            ce::SetRegValue(HKEY_LOCAL_MACHINE, key, name, type, value);
        }
    }
    if (data[0] != 0) {
        ce::test::FailCall("LocalAlloc", data[0] % 8, ERROR_OUTOFMEMORY);
    }
    if (data[1] != 0) {
        ce::test::FailCall("RegQueryValueExW", data[1] % 32, ERROR_ACCESS_DENIED);
    }

    HCI_CONTEXT block;
    std::memset(&block, kPattern, sizeof block);
    block.Name = nullptr;
    block.Script = nullptr;
    const DWORD dwResult =
        ReadRegistryParameters(key.c_str(), &block, HCI_REG_PARAM_COUNT, g_RegParams);
    ce::test::ClearFaults();

    const BYTE* pb = reinterpret_cast<const BYTE*>(&block);
    for (size_t i = 0; i < sizeof block; ++i) {
        FUZZ_CHECK(s_covered[i] || pb[i] == kPattern, "byte %zu of the block outside every field "
                   "was written", i);
    }
    if (dwResult == ERROR_SUCCESS) {
        FUZZ_CHECK(Terminated(block.Name) && Terminated(block.Script),
                   "a successful reading left a string missing or unterminated");
        CheckScriptName(block.Script, static_cast<WORD>(size > 4 ? data[3] | data[4] << 8 : 0x1B0F));
    } else {
        FUZZ_CHECK(block.Name == nullptr && block.Script == nullptr,
                   "a failed reading (%u) left a string behind", dwResult);
    }
    LocalFree(block.Name);
    LocalFree(block.Script);
    return 0;
}
