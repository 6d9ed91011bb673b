// The registry store: keys, value names, types and data kept in one text file
// under the root, ROOT/registry.txt, one entry a line:
//     key <TAB> value name <TAB> type <TAB> value
// (a line of type KEY records a key without values). Each change rewrites the
// whole file through a temporary file and a rename under an exclusive lock on
// ROOT/registry.lock, so a reader sees either the old or the new store; every
// operation reloads the file when another process replaced it.
//
// Names and data are as the system's wide interface takes them: key and value
// names in UTF-8 (compared without regard to ASCII case), data as raw bytes, text
// types (REG_SZ, REG_EXPAND_SZ, REG_LINK, REG_MULTI_SZ) in UTF-16 with the
// terminators the writer gave. Results are system error numbers (0 success).
#pragma once

#include "platform/KernelObjects.h"
#include "platform/WinTypes.h"

#include <string>

// Constants
#define REG_STORE_FILE_NAME "registry.txt"
#define REG_STORE_LOCK_NAME "registry.lock"
#define REG_STORE_HEADER "# registry 1"
#define REG_STORE_TRAILER "# end"

// Records: an open key behind an HKEY (the predefined roots are no objects).
struct REG_KEY_def : PLAT_OBJECT_def {
  std::string sPath;  // "HKLM\SOFTWARE\..." as first written
};

// Operations
LONG REG_S_OpenKey(HKEY hParent, const char* pszSubKey, BOOL bCreate, HKEY* phResult, DWORD* pdwDisposition);
LONG REG_S_CloseKey(HKEY hKey);
// Size protocol: with no data buffer the size receives the data size; a
// buffer smaller than the data gives ERROR_MORE_DATA and the size needed.
LONG REG_S_QueryValue(HKEY hKey, const char* pszName, DWORD* pdwType, BYTE* pData, DWORD* pdwSize);
LONG REG_S_SetValue(HKEY hKey, const char* pszName, DWORD dwType, const BYTE* pData, DWORD dwSize);
LONG REG_S_DeleteValue(HKEY hKey, const char* pszName);
// Deletes a key without sub-keys (ERROR_ACCESS_DENIED when it has some).
LONG REG_S_DeleteKey(HKEY hParent, const char* pszSubKey);
// The name of the dwIndex-th direct sub-key in name order;
// ERROR_NO_MORE_ITEMS after the last.
LONG REG_S_EnumKey(HKEY hKey, DWORD dwIndex, std::string* psName);
// The dwIndex-th value of a key in the order of creation.
LONG REG_S_EnumValue(HKEY hKey, DWORD dwIndex, std::string* psName, DWORD* pdwType, std::string* psData);
