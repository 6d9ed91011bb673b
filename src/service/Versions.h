// The module version registry: one list of the software modules the server
// knows with their versions (the server itself, the repository filter
// driver, every connected agent and its database components, every
// graphical administrative client that logs on), each judged against the
// versions this server accepts, listed for the administrative clients and
// dumped to the debug trace.
//
// Modules come as version texts: type, major, minor, patch, build, date and
// description, each in square brackets, with "/" after major and minor and
// "." after patch, read with "[%d][%d]/[%d]/[%d].[%d][%d][%s]". Reading stops
// at the first character that does not fit (the later fields stay 0); the
// description ends at the first blank and then loses its last character
// (its closing bracket) when it is longer than one character.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define VERSION_DESCRIPTION_SIZE 256
#define VERSION_TYPE_NAME_SIZE 20
#define VERSION_MODULE_TYPES 19
#define VERSION_DUMP_PERIOD_SECONDS 30
#define VERSION_POOL_INITIAL 10
#define VERSION_POOL_GROWTH 1
// The update category the administrative clients reread the list on.
#define VERSION_UPDATE_CATEGORY 9
// Module types.
#define VERSION_TYPE_APPLIANCE 1
#define VERSION_TYPE_JAVA_CLIENT 2
#define VERSION_TYPE_AGENT_WINDOWS 5
#define VERSION_TYPE_FS_WINDOWS 6
#define VERSION_TYPE_KERNEL_NT 7
#define VERSION_TYPE_KERNEL_2K 8
#define VERSION_TYPE_AGENT_SOLARIS 9
#define VERSION_TYPE_KERNEL_SOLARIS 10
#define VERSION_TYPE_VFS_WINDOWS 11
#define VERSION_TYPE_VFS_DRV_2K 12
#define VERSION_TYPE_EXCHANGE 15
#define VERSION_TYPE_VVREP 16
#define VERSION_TYPE_AGENT_LINUX 17
// Results of VERSION_S_AddModule for a graphical client.
#define VERSION_CLIENT_ACCEPTED 1
#define VERSION_CLIENT_REFUSED 3
// The server's own version, and the version text of the build that the
// banner, the customer log and the event log show.
#define VERSION_SERVER_PROGRAM_NAME "QuorvaneServer"
#define VERSION_SERVER_MAJOR 6
#define VERSION_SERVER_MINOR 1
#define VERSION_SERVER_PATCH 4
#define VERSION_SERVER_BUILD 1
#define VERSION_SERVER_TEXT "6.1.4.00001"
#define VERSION_FILTER_DRIVER_NAME "QVRep"

// Records
struct VERSION_MODULE_NODE_def {
  LIST_ENTRY sLink;  // in VERSION_sModuleNodesList, newest first
  INT iModuleType;   // index into VERSION_szModuleTypesAsStrings
  char szDescription[VERSION_DESCRIPTION_SIZE];
  INT iMajor;
  INT iMinor;
  INT iPatch;
  INT iBuild;
  INT iBuildDate;    // seconds since 1970 (UTC), as the version text gives it
  INT flAccepted;    // 1 when the version passed the rules
};

// Globals
extern const char VERSION_szModuleTypesAsStrings[VERSION_MODULE_TYPES][VERSION_TYPE_NAME_SIZE];
extern LIST_ENTRY VERSION_sModuleNodesList;
extern MEM_POOL_def VERSION_sModuleNodesMemoryPool;
// Guards VERSION_sModuleNodesList and the nodes in it.
extern M_SEMAPHORE_HANDLE_def* VERSION_hProtectionSemaphore;

// Operations
// Creates the lock, the pool and the list and adds the server and the
// repository filter driver; 1, or 0 (the start-up stops with "Version").
int VERSION_S_Init(void);
// Adds (or replaces) the entry of the text's type and description. A
// graphical client gives 1 accepted or 3 refused; every other type 1
// accepted, 0 refused or on failure.
int VERSION_S_AddModule(const char* pszVersionText);
// Removes the entry of the text's type and description; 1 when removed or for
// an empty or null text, 0 when there is none or on failure.
int VERSION_S_RemoveModule(const char* pszVersionText);
// The first entry with that type and exactly that description, or null. The
// caller holds the lock or accepts an unlocked look-up.
VERSION_MODULE_NODE_def* VERSION_FindModuleByTypeAndDescription(INT iType, const char* pszDescription);
// The entry at position dwIndex (0 newest) as "%s,%s,%s,%s , ver %d.%s%d.%d
// Build %d,%u|" and *pdwNextIndex = dwIndex + 1; past the last entry
// *pdwNextIndex = 0 and the text is left alone. Always 1.
int VERSION_S_GetNextModuleInformation(DWORD dwIndex, DWORD* pdwNextIndex, char* pszOutput, DWORD dwOutputSize);
// Prints the list to the debug trace, at most once in 30 seconds; 1.
int VERSION_S_DumpModuleInformation(void);
// Writes a version text (the description cut to 64 bytes) into pszOutput
// (dwOutputSize bytes).
void CreateVersionString(char* pszOutput, DWORD dwOutputSize, INT iType, DWORD dwMajor, DWORD dwMinor, DWORD dwPatch,
                         DWORD dwBuild, DWORD dwDate, const char* pszDescription);
// The entry as "[%.4d][%.2d]/[%.2d]/[%.2d].[%.4d][%d][%.64s]"; 1 when found.
int VERSION_S_GetModuleInformationByModuleDescription(INT iType, const char* pszDescription, char* pszOutput,
                                                      DWORD dwOutputSize);
// Removes the entry; 1 when found and freed.
int VERSION_S_RemoveModuleInformationByModuleTypeAndDescription(INT iType, const char* pszDescription);
