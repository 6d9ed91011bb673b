// Registry, profile-file, process and system calls of the portable layer
// with UTF-8 texts (contract in ml.h). Registry calls return the system's
// error number, 0 for success, and -1 when a text does not convert.
#pragma once

#include "platform/FileObjects.h"
#include "platform/WinTypes.h"
#include "platform/ml.h"

#include <netdb.h>

// Registry (the store of Registry.h)
LONG ml_RegOpenKeyEx(HKEY hKey, const char* pszSubKey, DWORD dwOptions, DWORD dwAccess, HKEY* phResult);
LONG ml_RegCreateKeyEx(HKEY hKey, const char* pszSubKey, DWORD dwReserved, const char* pszClass, DWORD dwOptions,
                       DWORD dwAccess, SECURITY_ATTRIBUTES* pSecurity, HKEY* phResult, DWORD* pdwDisposition);
// Text data come back as UTF-8; the buffer must also hold the UTF-16 form
// (ERROR_MORE_DATA with the UTF-16 size otherwise). The value name is
// required.
LONG ml_RegQueryValueEx(HKEY hKey, const char* pszValueName, DWORD* pdwReserved, DWORD* pdwType, BYTE* pData,
                        DWORD* pdwSize);
// REG_SZ and REG_EXPAND_SZ store the whole zero-terminated text whatever
// the size; REG_MULTI_SZ stores exactly dwSize bytes of the list.
LONG ml_RegSetValueEx(HKEY hKey, const char* pszValueName, DWORD dwReserved, DWORD dwType, const BYTE* pData,
                      DWORD dwSize);
LONG ml_RegDeleteKey(HKEY hKey, const char* pszSubKey);
LONG ml_RegDeleteValue(HKEY hKey, const char* pszValueName);
// Sizes in and out are byte sizes with the terminator.
LONG ml_RegEnumKeyEx(HKEY hKey, DWORD dwIndex, char* pszName, DWORD* pdwNameSize, DWORD* pdwReserved, char* pszClass,
                     DWORD* pdwClassSize, FILETIME* pftLastWrite);
LONG ml_RegCloseKey(HKEY hKey);
LONG ml_RegFlushKey(HKEY hKey);

// Profile files (Profile.h), named by their server path
DWORD ml_GetPrivateProfileString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut,
                                 DWORD dwSize, const char* pszFile);
UINT ml_GetPrivateProfileInt(const char* pszSection, const char* pszKey, INT iDefault, const char* pszFile);
DWORD ml_GetPrivateProfileSectionNames(char* pszOut, DWORD dwSize, const char* pszFile);
DWORD ml_GetPrivateProfileSection(const char* pszSection, char* pszOut, DWORD dwSize, const char* pszFile);
BOOL ml_WritePrivateProfileString(const char* pszSection, const char* pszKey, const char* pszValue,
                                  const char* pszFile);
