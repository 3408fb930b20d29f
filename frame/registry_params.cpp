// The transport's registry settings: the table of the nineteen values and
// the reader that knows nothing of any single one of them.
#include <stddef.h>

#include "frame/registry_params.h"

// Fills a settings block from the registry by walking a table of rows. ReadRegistryParameters
// opens the key and hands the rows in order to ReadRow, which picks the number, string or list
// reader by the row's kind; that reader finds its field through the row's byte offset. An absent
// value falls back to the row's default, if it has one, unless the row is marked required. String
// fields own LocalAlloc memory, so each store into one goes through ReplaceString. The first
// failing row ends the walk, and the string fields up to it are released and set to NULL.
static const WCHAR c_szDefaultName[] = TEXT("COM2:");
// The %d places are not filled in here; the reader copies this text into the block as it stands.
static const WCHAR c_szDefaultScript[] = TEXT("qzv48_%d.%d.%d.bts");

// The 0 after the kind is fRequired, so no row built here makes an absent value an error.
// ULONG_PTR lets one member carry either a number or a string's address. The offsets are those of
// HCI_CONTEXT, so a block read with these rows must have that layout.
#define REG_ROW(name, kind, field, cb, def) \
    { TEXT(name), (kind), 0, (DWORD)offsetof(HCI_CONTEXT, field), (cb), (ULONG_PTR)(def) }
#define REG_NUMBER(name, field, def) REG_ROW(name, REG_PARAM_NUMBER, field, 4, def)
#define REG_STRING(name, field, def) REG_ROW(name, REG_PARAM_STRING, field, 0, def)
// The 64 bytes hold sixteen DWORDs. A default of 0 means no default contents: ReadList then leaves
// the field as it was when the value is absent.
#define REG_LIST(name, field) REG_ROW(name, REG_PARAM_LIST, field, 64, 0)

// Reading order; not the order of the fields ("ScanRepeatMode" lies before
// the lists in the block but is read after them).
const REG_PARAM g_RegParams[HCI_REG_PARAM_COUNT] = {
    REG_STRING("Name", Name, c_szDefaultName),
    REG_STRING("Script", Script, c_szDefaultScript),
    REG_NUMBER("BaudInit", BaudInit, 115200),
    REG_NUMBER("Priority256", Priority256, 120),
    REG_NUMBER("WakeUpTimer", WakeUpTimer, 2000),
    REG_NUMBER("CmdTimeout", CmdTimeout, 8000),
    REG_NUMBER("ResetDelay", ResetDelay, 1000),
    REG_NUMBER("SpecV10a", SpecV10a, 0),
    REG_NUMBER("SpecV11", SpecV11, 0),
    REG_NUMBER("WriteTimeout", WriteTimeout, 15000),
    REG_NUMBER("Flags", Flags, 0),
    REG_NUMBER("Drift", Drift, 10800000),
    REG_NUMBER("ResetGpio", ResetGpio, 139),
    REG_NUMBER("WakeUpOnStart", WakeUpOnStart, 0),
    REG_LIST("PowerGFSK", PowerGFSK),
    REG_LIST("PowerEDR2", PowerEDR2),
    REG_LIST("PowerEDR3", PowerEDR3),
    REG_NUMBER("ScanRepeatMode", ScanRepeatMode, 255),
    REG_NUMBER("DriverTimeout", DriverTimeout, 1000),
};

#define CHAR_BLANK ((WCHAR)0x0020)
#define CHAR_COMMA ((WCHAR)0x002C)

static LPBYTE FieldOf(LPVOID pBlock, const REG_PARAM* pRow)
{
    // The offset counts bytes, hence the cast before the addition.
    return (LPBYTE)pBlock + pRow->dwOffset;
}

// Stores a string the block now owns, releasing the one it replaces.
static void ReplaceString(LPWSTR* ppszField, LPWSTR pszNew)
{
    // The field must hold NULL or a LocalAlloc block beforehand, because its old pointer goes to
    // LocalFree. The new pointer is stored first, so the field never holds a freed address.
    // Passing NULL as the new string just empties the field, which the cleanup after a failed
    // reading relies on.
    LPWSTR pszOld = *ppszField;
    *ppszField = pszNew;
    if (pszOld != NULL) {
        LocalFree(pszOld);
    }
}

static void ZeroBytes(LPBYTE pb, DWORD cb)
{
    for (DWORD i = 0; i < cb; i++) {
        pb[i] = 0;
    }
}

static void CopyBytes(LPBYTE pbDest, const BYTE* pbSrc, DWORD cb)
{
    for (DWORD i = 0; i < cb; i++) {
        pbDest[i] = pbSrc[i];
    }
}

// The value's type is not asked for, so up to four bytes of whatever type is stored become the
// number.
static DWORD ReadNumber(HKEY hKey, LPVOID pBlock, const REG_PARAM* pRow)
{
    DWORD* pdwField = (DWORD*)FieldOf(pBlock, pRow);
    // Read into a copy and store the word whole: the stream entries may
    // read a number of the block at any time. A shorter value replaces
    // only the leading bytes, as a copy straight into the field would.
    DWORD dwValue = SHARED_GET(*pdwField);
    // Limits the read to the field's four bytes. A longer value makes the query fail, and an
    // optional row then gets its default just as if the value were absent.
    DWORD cbData = sizeof(dwValue);
    LONG lResult = RegQueryValueExW(hKey, pRow->pszValueName, NULL, NULL, (LPBYTE)&dwValue,
                                    &cbData);
    if (lResult != ERROR_SUCCESS) {
        if (pRow->fRequired) {
            NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Failed read value %s (0x%08x)\r\n"),
                         pRow->pszValueName, lResult);
            return (DWORD)lResult;
        }
        dwValue = (DWORD)pRow->dwDefault;
    }
    SHARED_SET(*pdwField, dwValue);
    return ERROR_SUCCESS;
}

static DWORD StoreDefaultString(LPWSTR* ppszField, const REG_PARAM* pRow)
{
    // The default is copied, not pointed to, because the field's string is later passed to
    // LocalFree. A NULL default becomes an empty string, so the field is not NULL after success.
    LPCWSTR pszDefault = (LPCWSTR)pRow->dwDefault;
    if (pszDefault == NULL) {
        pszDefault = TEXT("");
    }
    // The extra character is the NUL: "COM2:" needs (5 + 1) * 2 = 12 bytes.
    LPWSTR pszCopy = (LPWSTR)LocalAlloc(LMEM_FIXED, (wcslen(pszDefault) + 1) * sizeof(WCHAR));
    if (pszCopy == NULL) {
        NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Out of memory for value %s\r\n"),
                     pRow->pszValueName);
        return ERROR_OUTOFMEMORY;
    }
    wcscpy(pszCopy, pszDefault);
    ReplaceString(ppszField, pszCopy);
    return ERROR_SUCCESS;
}

// Asks for the size first, then reads into a buffer of that size. The field changes owner only
// once a terminated string is ready.
static DWORD ReadString(HKEY hKey, LPVOID pBlock, const REG_PARAM* pRow)
{
    LPWSTR* ppszField = (LPWSTR*)FieldOf(pBlock, pRow);
    DWORD cbValue = 0;
    LONG lResult = RegQueryValueExW(hKey, pRow->pszValueName, NULL, NULL, NULL, &cbValue);
    if (lResult != ERROR_SUCCESS) {
        if (pRow->fRequired) {
            NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Failed read value %s (0x%08x)\r\n"),
                         pRow->pszValueName, lResult);
            return (DWORD)lResult;
        }
        return StoreDefaultString(ppszField, pRow);
    }
    // Whole characters plus one, so the text ends with a NUL even when the
    // stored data has none or an odd number of bytes.
    DWORD cbBuffer = (cbValue + 1) / sizeof(WCHAR) * sizeof(WCHAR) + sizeof(WCHAR);
    // Five stored bytes give 6 / 2 * 2 + 2 = 8 bytes, ten give 12, and an empty value gives 2,
    // room for the NUL alone.
    LPWSTR pszValue = (LPWSTR)LocalAlloc(LMEM_FIXED, cbBuffer);
    if (pszValue == NULL) {
        NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Out of memory for value %s\r\n"),
                     pRow->pszValueName);
        return ERROR_OUTOFMEMORY;
    }
    DWORD cbData = cbValue;
    lResult = RegQueryValueExW(hKey, pRow->pszValueName, NULL, NULL, (LPBYTE)pszValue, &cbData);
    // The value can change between the two queries. After a failure, or a reported size beyond
    // what was offered, nothing in the buffer counts as data and the whole of it is zeroed below.
    if (lResult != ERROR_SUCCESS || cbData > cbValue) {
        cbData = 0;
    }
    // LMEM_FIXED memory is not cleared, so this tail supplies the terminator.
    ZeroBytes((LPBYTE)pszValue + cbData, cbBuffer - cbData);
    ReplaceString(ppszField, pszValue);
    // The field already owns an empty string at this point; the error returned makes
    // ReadRegistryParameters release it.
    if (lResult != ERROR_SUCCESS) {
        NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Failed read value %s (0x%08x)\r\n"),
                     pRow->pszValueName, lResult);
    }
    return (DWORD)lResult;
}

// Hexadecimal numbers of a text into the words of the field. The text is
// terminated twice within its buffer, so neither the conversion nor the
// step into the next string of a multi-string passes its end.
static DWORD ParseNumberList(LPCWSTR pszText, BOOL fMultiString, DWORD* pdwDest,
                             DWORD cbField)
{
    LPCWSTR pszCursor = pszText;
    DWORD cbRemaining = cbField;
    // Ends when the field is full or a NUL stands where the next number would begin. Words after
    // the last number parsed keep their former contents.
    while (cbRemaining >= sizeof(DWORD) && *pszCursor != 0) {
        // Commas separate numbers only in a single string; in a multi-string the separators are
        // blanks and the NULs between strings.
        while (*pszCursor == CHAR_BLANK || (!fMultiString && *pszCursor == CHAR_COMMA)) {
            pszCursor++;
        }
        WCHAR* pszEnd = NULL;
        *pdwDest++ = wcstoul(pszCursor, &pszEnd, 16);
        // Where no digits are found, wcstoul returns 0 and leaves the cursor in place. That zero
        // still uses up a word, so the loop ends even on text that is not a number.
        pszCursor = pszEnd;
        cbRemaining -= sizeof(DWORD);
        // Steps over one string's NUL; a second NUL then ends the list. The strings "12" and "1F"
        // store 0x12 and 0x1F and leave 64 - 8 = 56 bytes.
        if (fMultiString && *pszCursor == 0) {
            pszCursor++;
        }
    }
    return cbRemaining;
}

// Accepts a single DWORD or hexadecimal text, and refuses other types. The first query fetches
// type and size without data, so that the form can be chosen before anything is written.
static DWORD ReadList(HKEY hKey, LPVOID pBlock, const REG_PARAM* pRow)
{
    LPBYTE pbField = FieldOf(pBlock, pRow);
    DWORD dwType = REG_NONE;
    DWORD cbValue = 0;
    LONG lResult = RegQueryValueExW(hKey, pRow->pszValueName, NULL, &dwType, NULL, &cbValue);
    if (lResult != ERROR_SUCCESS) {
        if (pRow->fRequired) {
            NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Failed read value %s (0x%08x)\r\n"),
                         pRow->pszValueName, lResult);
            return (DWORD)lResult;
        }
        // Copies cbField bytes, so a default must point to at least that many.
        if (pRow->dwDefault != 0) {
            CopyBytes(pbField, (const BYTE*)pRow->dwDefault, pRow->cbField);
        }
        return ERROR_SUCCESS;
    }
    if (dwType == REG_DWORD) {
        if (cbValue != sizeof(DWORD)) {
            NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Value %s has a bad length (%u)\r\n"),
                         pRow->pszValueName, cbValue);
            return ERROR_BAD_LENGTH;
        }
        DWORD cbData = sizeof(DWORD);
        // Fills only the first word of the list; the others are left alone, and the check for too
        // few numbers is not applied.
        lResult = RegQueryValueExW(hKey, pRow->pszValueName, NULL, NULL, pbField, &cbData);
        if (lResult != ERROR_SUCCESS) {
            NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Failed read value %s (0x%08x)\r\n"),
                         pRow->pszValueName, lResult);
        }
        return (DWORD)lResult;
    }
    if (dwType != REG_SZ && dwType != REG_MULTI_SZ) {
        NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Value %s has a bad type (%u)\r\n"),
                     pRow->pszValueName, dwType);
        return ERROR_BAD_FORMAT;
    }
    // Whole characters plus two zero characters: the text's own end and the
    // end of a multi-string, whether the stored data has them or not.
    DWORD cbScratch = (cbValue + 1) / sizeof(WCHAR) * sizeof(WCHAR) + 2 * sizeof(WCHAR);
    // Zeroed memory provides both terminators: five stored bytes get 6 + 4 = 10 bytes, of which at
    // least the last four stay zero.
    LPWSTR pszScratch = (LPWSTR)LocalAlloc(LMEM_ZEROINIT, cbScratch);
    if (pszScratch == NULL) {
        NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Out of memory for value %s\r\n"),
                     pRow->pszValueName);
        return ERROR_OUTOFMEMORY;
    }
    DWORD cbData = cbValue;
    lResult = RegQueryValueExW(hKey, pRow->pszValueName, NULL, NULL, (LPBYTE)pszScratch, &cbData);
    if (lResult != ERROR_SUCCESS) {
        NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Failed read value %s (0x%08x)\r\n"),
                     pRow->pszValueName, lResult);
        LocalFree(pszScratch);
        return (DWORD)lResult;
    }
    DWORD cbRemaining = ParseNumberList(pszScratch, dwType == REG_MULTI_SZ, (DWORD*)pbField,
                                        pRow->cbField);
    LocalFree(pszScratch);
    // An optional list may be shorter than its field. A required one must fill it, but the words
    // parsed so far are already in the block when it is refused.
    if (pRow->fRequired && cbRemaining != 0) {
        NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Value %s has too few numbers\r\n"),
                     pRow->pszValueName);
        return ERROR_BAD_FORMAT;
    }
    return ERROR_SUCCESS;
}

static DWORD ReadRow(HKEY hKey, LPVOID pBlock, const REG_PARAM* pRow)
{
    switch (pRow->dwKind) {
    case REG_PARAM_NUMBER:
        return ReadNumber(hKey, pBlock, pRow);
    case REG_PARAM_STRING:
        return ReadString(hKey, pBlock, pRow);
    case REG_PARAM_LIST:
        return ReadList(hKey, pBlock, pRow);
    default:
        // An unknown kind counts as a failed row, so it also ends the reading and releases the
        // strings.
        NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Value %s has an unknown kind (%u)\r\n"),
                     pRow->pszValueName, pRow->dwKind);
        return ERROR_INVALID_PARAMETER;
    }
}

DWORD ReadRegistryParameters(LPCWSTR pszPath, LPVOID pBlock, DWORD dwCount,
                             const REG_PARAM* pTable)
{
    HKEY hKey = OpenDeviceKey(pszPath);
    // Without a device key, the path is opened directly under HKEY_LOCAL_MACHINE. Whichever way
    // the key was obtained, it is closed once after the rows.
    if (hKey == NULL) {
        LONG lResult = RegOpenKeyExW(HKEY_LOCAL_MACHINE, pszPath, 0, 0, &hKey);
        if (lResult != ERROR_SUCCESS) {
            NKDbgPrintfW(TEXT("ERROR: ReadRegistryParameters: Failed open key %s (0x%08x)\r\n"),
                         pszPath, lResult);
            return (DWORD)lResult;
        }
    }

    DWORD dwResult = ERROR_SUCCESS;
    DWORD iRow = 0;
    for (iRow = 0; iRow < dwCount; iRow++) {
        dwResult = ReadRow(hKey, pBlock, &pTable[iRow]);
        if (dwResult != ERROR_SUCCESS) {
            break;
        }
    }
    RegCloseKey(hKey);

    // Only strings are undone; numbers and lists stored before the failure stay in the block.
    if (dwResult != ERROR_SUCCESS) {
        // From the failing row down to the first: no string survives a
        // failed reading.
        for (DWORD i = iRow + 1; i-- > 0;) {
            // The break left iRow on the failing row, so a failure at row 1 visits rows 1 and 0.
            // Later rows were not read and their fields are not touched.
            const REG_PARAM* pRow = &pTable[i];
            if (pRow->dwKind == REG_PARAM_STRING && pRow->cbField == 0) {
                ReplaceString((LPWSTR*)FieldOf(pBlock, pRow), NULL);
            }
        }
    }
    return dwResult;
}
