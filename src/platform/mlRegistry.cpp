// Registry and profile-file calls of the portable layer.
#include "platform/LastError.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "platform/mlInternal.h"
#include "platform/mlLogger.h"
#include "platform/mlWin.h"

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

// Registry

LONG ml_RegOpenKeyEx(HKEY hKey, const char* pszSubKey, DWORD, DWORD, HKEY* phResult) {
  if (pszSubKey && !ML_ArgFits(pszSubKey)) {
    ML_LOG_CONVERT_FAIL("ml_RegOpenKeyEx");
    // Text that fails the check gives -1, which is not a Win32 error code, so callers should
    // compare with ERROR_SUCCESS. The other calls that take a key or value name follow the same
    // rule.
    return -1;
  }
  return REG_S_OpenKey(hKey, pszSubKey, FALSE, phResult, nullptr);
}

// The class is checked like the subkey but not passed on. TRUE in the call to REG_S_OpenKey is
// what sets this apart from ml_RegOpenKeyEx, along with the disposition, which is handed through.
LONG ml_RegCreateKeyEx(HKEY hKey, const char* pszSubKey, DWORD, const char* pszClass, DWORD, DWORD,
                       SECURITY_ATTRIBUTES*, HKEY* phResult, DWORD* pdwDisposition) {
  if ((pszSubKey && !ML_ArgFits(pszSubKey)) || (pszClass && !ML_ArgFits(pszClass))) {
    ML_LOG_CONVERT_FAIL("ml_RegCreateKeyEx");
    return -1;
  }
  return REG_S_OpenKey(hKey, pszSubKey, TRUE, phResult, pdwDisposition);
}

// Values of these types are turned from UTF-16 into UTF-8 on reading; other types go back to the
// caller byte for byte.
static bool ML_IsTextType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_LINK || t == REG_MULTI_SZ; }

// Reads the stored value into the caller's buffer and, for text, converts it there by way of a
// scratch buffer. The buffer must therefore have room for the UTF-16 form first: "abc" with its
// terminator takes 8 bytes before the conversion and 4 after it.
LONG ml_RegQueryValueEx(HKEY hKey, const char* pszValueName, DWORD*, DWORD* pdwType, BYTE* pData, DWORD* pdwSize) {
  if (!ML_ArgFits(pszValueName)) {
    ML_LOG_CONVERT_FAIL("ml_RegQueryValueEx");
    return -1;
  }
  // Kept because the query overwrites *pdwSize, and the converted text must still be measured
  // against the caller's real capacity.
  DWORD callerSize = pdwSize ? *pdwSize : 0;
  DWORD type = REG_NONE;
  LONG rc = REG_S_QueryValue(hKey, pszValueName, &type, pData, pdwSize);
  if (rc == ERROR_SUCCESS && pdwType) *pdwType = type;
  // A call without a data pointer ends here, so for text it reports the size of the stored form
  // and not that of the UTF-8 text.
  if (rc != ERROR_SUCCESS || !pData || !pdwSize) return rc;
  if (!ML_IsTextType(type)) return ERROR_SUCCESS;
  // The buffer holds UTF-16 now: turn its size/2 units into UTF-8.
  std::vector<WCHAR> units(*pdwSize / 2);
  // Copied out first because pData is a byte pointer with no promise of WCHAR alignment, and
  // because it is also the target of the result. An odd last byte is dropped.
  memcpy(units.data(), pData, units.size() * 2);
  char scratch[ML_MAX_CHAR];
  DWORD err;
  long n = ML_Utf16To8(units.data(), units.size(), scratch, sizeof scratch, &err);
  if (n < 0) {
    ML_LOG_CONVERT_FAIL("ml_RegQueryValueEx");
    return -1;
  }
  *pdwSize = static_cast<DWORD>(n);
  // UTF-8 can be the longer form: a euro sign takes 2 bytes in UTF-16 and 3 in UTF-8. *pdwSize
  // then already tells the size needed, while pData still holds UTF-16.
  if (*pdwSize > callerSize) return ERROR_MORE_DATA;
  memcpy(pData, scratch, static_cast<size_t>(n));
  // The extra terminator is written only when there is room and is not counted in *pdwSize.
  if (*pdwSize < callerSize) pData[n] = 0;
  return ERROR_SUCCESS;
}

LONG ml_RegSetValueEx(HKEY hKey, const char* pszValueName, DWORD, DWORD dwType, const BYTE* pData, DWORD dwSize) {
  if (pszValueName && !ML_ArgFits(pszValueName)) {
    ML_LOG_CONVERT_FAIL("ml_RegSetValueEx");
    return -1;
  }
  WCHAR wide[ML_CONVERT_BUFFER_UNITS];
  if (pData && (dwType == REG_SZ || dwType == REG_EXPAND_SZ || dwType == REG_MULTI_SZ)) {
    const char* text = reinterpret_cast<const char*>(pData);
    // A single string is measured up to and including its terminator, whatever dwSize says.
    // REG_MULTI_SZ has zeros between its strings, so there only dwSize can give the length.
    size_t len = dwType == REG_MULTI_SZ ? dwSize : strlen(text) + 1;
    DWORD err;
    long n = ML_Utf8To16(text, len, wide, ML_CONVERT_BUFFER_UNITS, &err);
    if (n < 0) {
      ML_LOG_CONVERT_FAIL("ml_RegSetValueEx");
      return -1;
    }
    // The size passed on is in bytes: "ab" with its terminator is 3 units, so 6.
    return REG_S_SetValue(hKey, pszValueName, dwType, reinterpret_cast<const BYTE*>(wide), static_cast<DWORD>(n * 2));
  }
  // Other types, and null data of a text type, are stored as given.
  return REG_S_SetValue(hKey, pszValueName, dwType, pData, dwSize);
}

LONG ml_RegDeleteKey(HKEY hKey, const char* pszSubKey) {
  if (pszSubKey && !ML_ArgFits(pszSubKey)) {
    ML_LOG_CONVERT_FAIL("ml_RegDeleteKey");
    return -1;
  }
  return REG_S_DeleteKey(hKey, pszSubKey);
}

LONG ml_RegDeleteValue(HKEY hKey, const char* pszValueName) {
  // A null name stands for the key's default value in the Win32 registry, so it passes without a
  // check.
  if (pszValueName && !ML_ArgFits(pszValueName)) {
    ML_LOG_CONVERT_FAIL("ml_RegDeleteValue");
    return -1;
  }
  return REG_S_DeleteValue(hKey, pszValueName);
}

LONG ml_RegEnumKeyEx(HKEY hKey, DWORD dwIndex, char* pszName, DWORD* pdwNameSize, DWORD*, char* pszClass,
                     DWORD* pdwClassSize, FILETIME* pftLastWrite) {
  std::string name;
  LONG rc = REG_S_EnumKey(hKey, dwIndex, &name);
  if (rc != ERROR_SUCCESS) return rc;
  // Tested before any output is touched, so a name that is too long leaves the caller's variables
  // as they were.
  if (!ML_ArgFits(name.c_str(), ML_RETURN_BUFFER_UNITS)) return ERROR_MORE_DATA;
  // No write time is reported: the caller gets zero.
  if (pftLastWrite) *pftLastWrite = FILETIME{0, 0};
  bool ok = true;
  if (pszName && pdwNameSize) {
    // The copy needs the caller's capacity, so it runs before the size is replaced. The new size
    // counts the terminator ("abc" gives 4) and is set even when the copy fails.
    ok = ML_CopyOut(name.c_str(), name.size(), pszName, *pdwNameSize) != 0;
    *pdwNameSize = static_cast<DWORD>(name.size() + 1);
  }
  if (pszClass && pdwClassSize) {
    // The class is reported as an empty string, which needs one byte for its terminator.
    bool fits = *pdwClassSize >= 1;
    if (fits) pszClass[0] = 0;
    ok = ok && fits;
    *pdwClassSize = 1;
  }
  if (!ok) {
    ML_LOG_CONVERT_FAIL_N("ml_RegEnumKeyEx", 2);
    return -1;
  }
  return ERROR_SUCCESS;
}

LONG ml_RegCloseKey(HKEY hKey) { return REG_S_CloseKey(hKey); }

LONG ml_RegFlushKey(HKEY) { return ERROR_SUCCESS; }  // every change is on disk already

// Profile files. Linux has no short paths: the path given is used.

static bool ML_ProfilePath(const char* pszFile, ML_PATH_def* pPath, const char* pszName, int iLine) {
  int r = ML_Path(pszFile, pPath);
  // The wrapper passes its own name and line, since __LINE__ at this place would point to the
  // helper. A negative result is refused as well, but not logged.
  if (r == 0) ml_Logger("%s has failed to convert at %d line, file: %s", pszName, iLine, __FILE__);
  return r == 1;
}

DWORD ml_GetPrivateProfileString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut,
                                 DWORD dwSize, const char* pszFile) {
  ML_PATH_def path;
  // An unusable path does not end the call: the lookup runs with an empty path, so PROF_GetString,
  // which has the default and the output buffer, deals with this case too. The two section readers
  // below do the same.
  if (!ML_ProfilePath(pszFile, &path, "ml_GetPrivateProfileString", __LINE__)) path.sz[0] = 0;
  return PROF_GetString(pszSection, pszKey, pszDefault, pszOut, dwSize, path.sz);
}

UINT ml_GetPrivateProfileInt(const char* pszSection, const char* pszKey, INT iDefault, const char* pszFile) {
  ML_PATH_def path;
  // With no usable path the default is returned without a lookup.
  if (!ML_ProfilePath(pszFile, &path, "ml_GetPrivateProfileInt", __LINE__)) return static_cast<UINT>(iDefault);
  return PROF_GetInt(pszSection, pszKey, iDefault, path.sz);
}

DWORD ml_GetPrivateProfileSectionNames(char* pszOut, DWORD dwSize, const char* pszFile) {
  ML_PATH_def path;
  if (!ML_ProfilePath(pszFile, &path, "ml_GetPrivateProfileSectionNames", __LINE__)) path.sz[0] = 0;
  return PROF_GetSectionNames(pszOut, dwSize, path.sz);
}

DWORD ml_GetPrivateProfileSection(const char* pszSection, char* pszOut, DWORD dwSize, const char* pszFile) {
  ML_PATH_def path;
  if (!ML_ProfilePath(pszFile, &path, "ml_GetPrivateProfileSection", __LINE__)) path.sz[0] = 0;
  return PROF_GetSection(pszSection, pszOut, dwSize, path.sz);
}

BOOL ml_WritePrivateProfileString(const char* pszSection, const char* pszKey, const char* pszValue,
                                  const char* pszFile) {
  ML_PATH_def path;
  // Unlike the text readers, a write gives up here and never goes on with an empty path.
  if (!ML_ProfilePath(pszFile, &path, "ml_WritePrivateProfileString", __LINE__)) return FALSE;
  return PROF_WriteString(pszSection, pszKey, pszValue, path.sz);
}

// Opens, reads and closes in one call, returning 1 on success and 0 on any failure, in which case
// neither output is changed. pdwType may be null; psData may not.
int ml_RegReadLocalMachineValue(const char* pszKey, const char* pszValue, DWORD* pdwType, std::string* psData) {
  HKEY h = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, pszKey, 0, KEY_READ, &h) != ERROR_SUCCESS) return 0;
  char buf[ML_MAX_CHAR] = {};
  // The two bytes held back from the size stay zero, room for one UTF-16 terminator behind the
  // data.
  DWORD size = sizeof buf - 2, type = REG_NONE;
  LONG rc = ml_RegQueryValueEx(h, pszValue, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  // Closed before the result is looked at, so both outcomes release the key.
  ml_RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return 0;
  if (pdwType) *pdwType = type;
  // Assigned by length, so zeros inside binary or multi-string data are kept.
  psData->assign(buf, std::min<size_t>(size, sizeof buf - 2));
  return 1;
}
