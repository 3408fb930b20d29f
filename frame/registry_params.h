// The transport's registry settings: a constant table read by one
// table-driven reader.
#pragma once

#include "frame/hci_context.h"

#define REG_PARAM_NUMBER 1
#define REG_PARAM_STRING 2
#define REG_PARAM_LIST 3

typedef struct _REG_PARAM {
    LPCWSTR pszValueName;
    DWORD dwKind;
    DWORD fRequired;
    DWORD dwOffset;      // of the field in HCI_CONTEXT
    DWORD cbField;       // 4 number, 64 list, 0 string
    ULONG_PTR dwDefault; // number, or pointer to the default string/contents
} REG_PARAM;

#define HCI_REGISTRY_KEY TEXT("Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1")
#define HCI_REG_PARAM_COUNT 19

extern const REG_PARAM g_RegParams[HCI_REG_PARAM_COUNT];

DWORD ReadRegistryParameters(LPCWSTR pszPath, LPVOID pBlock, DWORD dwCount,
                             const REG_PARAM* pTable);
