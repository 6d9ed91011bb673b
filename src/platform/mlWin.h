// Registry, profile-file, process and system calls of the portable layer
// with UTF-8 texts (contract in ml.h). Registry calls return the system's
// error number, 0 for success, and -1 when a text does not convert.
#pragma once

#include <string>

#include "platform/Accounts.h"
#include "platform/EventSink.h"
#include "platform/FileObjects.h"
#include "platform/Process.h"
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
// Reads one value of an HKEY_LOCAL_MACHINE key whole (at most ML_MAX_CHAR - 2
// bytes, as the query returns them, terminators included) with its type.
// 1 when it was read, 0 when the key or value is missing.
int ml_RegReadLocalMachineValue(const char* pszKey, const char* pszValue, DWORD* pdwType, std::string* psData);
LONG ml_RegFlushKey(HKEY hKey);

// Profile files (Profile.h), named by their server path
DWORD ml_GetPrivateProfileString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut,
                                 DWORD dwSize, const char* pszFile);
UINT ml_GetPrivateProfileInt(const char* pszSection, const char* pszKey, INT iDefault, const char* pszFile);
DWORD ml_GetPrivateProfileSectionNames(char* pszOut, DWORD dwSize, const char* pszFile);
DWORD ml_GetPrivateProfileSection(const char* pszSection, char* pszOut, DWORD dwSize, const char* pszFile);
BOOL ml_WritePrivateProfileString(const char* pszSection, const char* pszKey, const char* pszValue,
                                  const char* pszFile);

// Processes and modules
// Only the flags and the three standard handles of the start-up record reach
// the child; the command line is split by PROC_S_ParseCommandLine and no
// shell runs in between. The environment block (or null: the server's with
// its overlay) and the folder pass through; paths are server paths.
BOOL ml_CreateProcess(const char* pszApplication, char* pszCommandLine, SECURITY_ATTRIBUTES* pProcessSecurity,
                      SECURITY_ATTRIBUTES* pThreadSecurity, BOOL bInheritHandles, DWORD dwCreationFlags,
                      void* pEnvironment, const char* pszCurrentDirectory, STARTUPINFOA* pStartup,
                      PROCESS_INFORMATION* pInfo);                                      // [0]
// The command line run by /bin/sh -c; its exit status.
int ml_system(const char* pszCommand);                                                  // [-1]
HMODULE ml_LoadLibrary(const char* pszPath);                                            // [NULL]
HMODULE ml_GetModuleHandle(const char* pszName);                                        // [NULL]
void* ml_GetProcAddress(HMODULE hModule, const char* pszName);
DWORD ml_GetModuleFileName(HMODULE hModule, char* pszBuffer, DWORD dwSize);
DWORD ml_GetModuleFileNameEx(HANDLE hProcess, HMODULE hModule, char* pszBuffer, DWORD dwSize);
DWORD ml_GetModuleBaseName(HANDLE hProcess, HMODULE hModule, char* pszBuffer, DWORD dwSize);

// Synchronisation objects (KernelObjects.h)
HANDLE ml_CreateMutex(SECURITY_ATTRIBUTES* pSecurity, BOOL bInitialOwner, const char* pszName);          // [NULL]
HANDLE ml_CreateSemaphore(SECURITY_ATTRIBUTES* pSecurity, LONG lInitial, LONG lMaximum, const char* pszName);  // [NULL]
HANDLE ml_CreateEvent(SECURITY_ATTRIBUTES* pSecurity, BOOL bManualReset, BOOL bInitialState,
                      const char* pszName);                                                                // [NULL]

// System event log (EventSink.h). The server name is not used for writing:
// events stay on this machine.
HANDLE ml_RegisterEventSource(const char* pszServer, const char* pszSource);           // [NULL]
// Another host's log is read from the folder ml_SetEventLogFolder named, as
// "<host>.tsv" (see ml_ReadEventLog); without a folder, or for this machine
// (no server), the handle reads nothing.
HANDLE ml_OpenEventLog(const char* pszServer, const char* pszSource);                  // [NULL]
void ml_SetEventLogFolder(const char* pszFolder);
// A record as ml_ReadEventLog gives it: the fixed part, then the source and
// computer names, the strings at StringOffset, and Length once more at the end.
struct EVENTLOGRECORD {
  DWORD Length;
  DWORD Reserved;
  DWORD RecordNumber;
  DWORD TimeGenerated;
  DWORD TimeWritten;
  DWORD EventID;
  WORD EventType;
  WORD NumStrings;
  WORD EventCategory;
  WORD ReservedFlags;
  DWORD ClosingRecordNumber;
  DWORD StringOffset;
  DWORD UserSidLength;
  DWORD UserSidOffset;
  DWORD DataLength;
  DWORD DataOffset;
};
// Each insertion string may have at most 1023 UTF-16 units.
BOOL ml_ReportEvent(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventId, PSID pUserSid, WORD wNumStrings,
                    DWORD dwDataSize, const char** ppszStrings, void* pRawData);
// Another host's file-backed log: whole records, newest first, as many as
// fit (one string each: the line's first string); 0 with
// ERROR_INSUFFICIENT_BUFFER and *pdwNeeded when the next one does not fit,
// 0 with ERROR_HANDLE_EOF at the end. This machine's log is not read back:
// always 0 with ERROR_HANDLE_EOF.
BOOL ml_ReadEventLog(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, void* pBuffer, DWORD dwToRead,
                     DWORD* pdwRead, DWORD* pdwNeeded);

// Accounts (Accounts.h). Sizes of names are in bytes.
BOOL ml_LookupAccountName(const char* pszSystem, const char* pszAccount, PSID pSid, DWORD* pcbSid, char* pszDomain,
                          DWORD* pcbDomain, SID_NAME_USE* peUse);                       // [0]
BOOL ml_LookupAccountSid(const char* pszSystem, PSID pSid, char* pszName, DWORD* pcbName, char* pszDomain,
                         DWORD* pcbDomain, SID_NAME_USE* peUse);                        // [0]
// Privileges do nothing here: 1 and a zero identifier.
BOOL ml_LookupPrivilegeValue(const char* pszSystem, const char* pszName, LUID* pLuid);  // [0]

// Host names: the record lives in the calling thread until its next look-up.
struct hostent* ml_gethostbyname(const char* pszName);                                 // [NULL]
struct hostent* ml_gethostbyaddr(const char* pAddress, int iLength, int iType);        // [NULL]
int ml_gethostname(char* pszBuffer, int iSize);                                         // [-1]

// Computer, version, folders, environment and time
#define ComputerNameNetBIOS 0
#define ComputerNameDnsHostname 1
#define ComputerNameDnsDomain 2
#define ComputerNameDnsFullyQualified 3
#define ComputerNamePhysicalNetBIOS 4
#define ComputerNamePhysicalDnsHostname 5
#define ComputerNamePhysicalDnsDomain 6
#define ComputerNamePhysicalDnsFullyQualified 7
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu
BOOL ml_GetComputerName(char* pszBuffer, DWORD* pdwSize);
BOOL ml_GetComputerNameEx(int iFormat, char* pszBuffer, DWORD* pdwSize);
BOOL ml_GetVersionEx(OSVERSIONINFOEXA* pVersion);
// Both folders are the root folder on Linux.
UINT ml_GetSystemDirectory(char* pszBuffer, UINT uSize);
UINT ml_GetWindowsDirectory(char* pszBuffer, UINT uSize);
DWORD ml_GetEnvironmentVariable(const char* pszName, char* pszBuffer, DWORD dwSize);   // [0]
BOOL ml_SetEnvironmentVariable(const char* pszName, const char* pszValue);              // [0]
// The value in a per-thread buffer (overwritten by the next call), or NULL.
char* ml_getenv(const char* pszName);                                                   // [NULL]
DWORD ml_GetTimeZoneInformation(ML_TIME_ZONE_INFORMATION_def* pZone);                   // [TIME_ZONE_ID_INVALID]
BOOL ml_SystemTimeToTzSpecificLocalTime(const ML_TIME_ZONE_INFORMATION_def* pZone, const SYSTEMTIME* pUniversal,
                                        SYSTEMTIME* pLocal);
