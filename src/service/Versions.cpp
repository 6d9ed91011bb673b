// The module version registry (Versions.h).
#include "service/Versions.h"

#include "admin/UpdateStatus.h"

#include "foundation/Date.h"
#include "foundation/FileWrappers.h"
#include "service/WinUtilsCards.h"
#include "repository/ReplibMgr.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// The index is the module type number, so a name must stand at the place of its type. Entry 0 also
// serves for numbers outside the table.
const char VERSION_szModuleTypesAsStrings[VERSION_MODULE_TYPES][VERSION_TYPE_NAME_SIZE] = {
    "...",           "APPLIANCE",      "JAVA_CLIENT",   "CIFS",          "LOADER",
    "AGENT_WINDOWS", "FS_WINDOWS",     "KERNEL_NT",     "KERNEL_2K",     "AGENT_SOLARIS",
    "KERNEL_SOLARIS", "VFS_WINDOWS",   "VFS_DRV_2K",    "VFS_SOLARIS",   "VFS_DRV_SOLARIS",
    "EXCHANGE",      "VVREP",          "AGENT_LINUX",   "QVRep",
};
// A head linked to itself is an empty list, so a lookup before VERSION_S_Init finds nothing
// instead of following a null link.
LIST_ENTRY VERSION_sModuleNodesList = {&VERSION_sModuleNodesList, &VERSION_sModuleNodesList};
MEM_POOL_def VERSION_sModuleNodesMemoryPool;
// Guards the list and its entries. While it is null, the operations that would take it return
// early and leave the list alone.
M_SEMAPHORE_HANDLE_def* VERSION_hProtectionSemaphore = nullptr;

// Seconds of the last full dump; 0 means none since VERSION_S_Init.
static Relaxed<DWORD> VERSION_dwLastDumpTime = 0;

static DWORD VERSION_Now(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// The type is taken from a text without a range check, so the index is checked here before the
// table is read.
static const char* VERSION_TypeName(INT iType) {
  return iType >= 0 && iType < VERSION_MODULE_TYPES ? VERSION_szModuleTypesAsStrings[iType]
                                                    : VERSION_szModuleTypesAsStrings[0];
}

// Reads a version text into a zeroed entry.
static void VERSION_Parse(const char* pszText, VERSION_MODULE_NODE_def* psNode) {
  char description[VERSION_DESCRIPTION_SIZE] = "";
  // %d reads decimal, so the zero padding is harmless: "[0005][06]/[01]/[04]" gives type 5,
  // version 6.1.4. Reading stops at the first field that does not fit, and the numbers after it
  // keep the zeros the caller put there.
  sscanf(pszText, "[%d][%d]/[%d]/[%d].[%d][%d][%255s", &psNode->iModuleType, &psNode->iMajor, &psNode->iMinor,
         &psNode->iPatch, &psNode->iBuild, &psNode->iBuildDate, description);
  // %255s reads up to white space and so takes the bracket along: "agent_host]" is stored as
  // "agent_host".
  size_t n = strlen(description);
  if (n > 1) description[n - 1] = 0;  // the closing bracket
  memcpy(psNode->szDescription, description, sizeof psNode->szDescription);
}

// The version rules: 1 when this server accepts the entry's version.
static int VERSION_IsAccepted(const VERSION_MODULE_NODE_def* psNode) {
  const int major = psNode->iMajor, minor = psNode->iMinor, patch = psNode->iPatch;
  switch (psNode->iModuleType) {
    case VERSION_TYPE_JAVA_CLIENT:
      // The client must match exactly: 6.1.3 is refused just as 6.1.5 is.
      return major == 6 && minor == 1 && patch == 4;
    case VERSION_TYPE_AGENT_WINDOWS:
    case VERSION_TYPE_AGENT_SOLARIS:
    case VERSION_TYPE_AGENT_LINUX:
      // Agents have more room: 5.5 passes with whatever patch, 6.1 up to patch 4. So 6.1.5 fails
      // with the patch message and 6.2 with the version message.
      if ((major == 5 && minor == 5) || (major == 6 && minor == 1 && patch <= 4)) return 1;
      if (major == 6 && minor == 1)
        EVENT_LOG_TRACE(18, VER, "VERSION_S_AddModule: The Brisko Client [%s] patch is not in the allowed range.\n",
                        psNode->szDescription);
      else
        EVENT_LOG_TRACE(18, VER, "VERSION_S_AddModule: The Brisko Client [%s] version does not match to system.\n",
                        psNode->szDescription);
      return 0;
    case VERSION_TYPE_FS_WINDOWS:
    case VERSION_TYPE_KERNEL_NT:
    case VERSION_TYPE_KERNEL_2K:
      return 1;
    case VERSION_TYPE_KERNEL_SOLARIS:
      return major == 3;
    case VERSION_TYPE_EXCHANGE:
      // Passes 5.x, 6.0 and 6.1; 6.2 is refused.
      return major == 5 || (major == 6 && minor <= 1);
    case VERSION_TYPE_VVREP:
      // The driver's version is a single number elsewhere, major * 1000 + minor, so 6.28 here is
      // 6028 there. The patch plays no part.
      if (major == 6 && minor == 28) return 1;
      EVENT_LOG_TRACE(12, VER, "Expecting version of QVRep to be %d, installed is %d\n",
                      static_cast<int>(REPLIB_MGR_ACCEPTED_DRIVER_VERSION), major * 1000 + minor);
      return 0;
    default:
      // The appliance's own entry is judged here, and so is a text with no readable type, which
      // arrives as type 0, version 0.0 and is refused.
      return major == 6 && minor == 1;
  }
}

// Compares the type and the whole description, case included, but not the version. It takes no
// lock: the caller holds the semaphore and uses the returned entry only until giving it back,
// since another thread may then free it.
VERSION_MODULE_NODE_def* VERSION_FindModuleByTypeAndDescription(INT iType, const char* pszDescription) {
  if (!pszDescription || !VERSION_sModuleNodesList.Flink) return nullptr;
  for (LIST_ENTRY* e = VERSION_sModuleNodesList.Flink; e != &VERSION_sModuleNodesList; e = e->Flink) {
    auto* n = CONTAINING_RECORD(e, VERSION_MODULE_NODE_def, sLink);
    if (n->iModuleType == iType && strcmp(n->szDescription, pszDescription) == 0) return n;
  }
  return nullptr;
}

// A module of a refused version is listed too, with flAccepted 0, so that the dump and the listing
// can show the mismatch. A result of 0 can therefore mean a refusal as well as a failure.
int VERSION_S_AddModule(const char* pszVersionText) {
  if (!pszVersionText || !VERSION_hProtectionSemaphore) return 0;
  M_SemaphoreTake(VERSION_hProtectionSemaphore);
  // Fetched before the old entry is touched, so a pool without a free chunk leaves the module
  // listed as it was.
  auto* node = static_cast<VERSION_MODULE_NODE_def*>(MEM_S_GetChunk(&VERSION_sModuleNodesMemoryPool));
  if (!node) {
    M_SemaphoreGive(VERSION_hProtectionSemaphore);
    EVENT_LOG_TRACE(18, VER, "VERSION_S_AddModule: Sorry, can't allocate psModuleNode.\n");
    return 0;
  }
  memset(node, 0, sizeof *node);
  VERSION_Parse(pszVersionText, node);
  node->flAccepted = VERSION_IsAccepted(node);
  // One entry is kept per type and description: a report of build 13 replaces that of build 12.
  // The search has to precede the insertion, or it would find the new entry itself.
  if (VERSION_MODULE_NODE_def* old = VERSION_FindModuleByTypeAndDescription(node->iModuleType, node->szDescription)) {
    RemoveEntryList(&old->sLink);
    if (!MEM_S_FreeChunk(&VERSION_sModuleNodesMemoryPool, old)) {
      MEM_S_FreeChunk(&VERSION_sModuleNodesMemoryPool, node);
      M_SemaphoreGive(VERSION_hProtectionSemaphore);
      EVENT_LOG_TRACE(18, VER, "VERSION_S_AddModule: Sorry, can't MEM_S_FreeChunk of psOldModuleNode.\n");
      return 0;
    }
  }
  InsertHeadList(&VERSION_sModuleNodesList, &node->sLink);
  // Copied while the semaphore is held, because after the give another thread may remove the entry
  // and free its chunk.
  const int accepted = node->flAccepted;
  const bool client = node->iModuleType == VERSION_TYPE_JAVA_CLIENT;
  M_SemaphoreGive(VERSION_hProtectionSemaphore);
  SetUpdateStatus(VERSION_UPDATE_CATEGORY, 1);
  // The dump takes the same semaphore, so it may only be called after the give above.
  VERSION_S_DumpModuleInformation();
  if (client) return accepted ? VERSION_CLIENT_ACCEPTED : VERSION_CLIENT_REFUSED;
  return accepted ? 1 : 0;
}

// Only the type and description of the text select the entry, so it is removed even if the version
// numbers differ. An empty text counts as done and gives 1; an unknown module gives 0.
int VERSION_S_RemoveModule(const char* pszVersionText) {
  if (!pszVersionText || !*pszVersionText) return 1;
  if (!VERSION_hProtectionSemaphore) return 0;
  M_SemaphoreTake(VERSION_hProtectionSemaphore);
  // The text is parsed into a chunk of the same pool, so even a removal needs a free one. It is
  // never linked into the list and goes back at the end.
  auto* scratch = static_cast<VERSION_MODULE_NODE_def*>(MEM_S_GetChunk(&VERSION_sModuleNodesMemoryPool));
  if (!scratch) {
    M_SemaphoreGive(VERSION_hProtectionSemaphore);
    EVENT_LOG_TRACE(18, VER, "VERSION_S_RemoveModule: Sorry, can't allocate psModuleNode.\n");
    return 0;
  }
  memset(scratch, 0, sizeof *scratch);
  VERSION_Parse(pszVersionText, scratch);
  int result = 0;
  if (VERSION_MODULE_NODE_def* old =
          VERSION_FindModuleByTypeAndDescription(scratch->iModuleType, scratch->szDescription)) {
    RemoveEntryList(&old->sLink);
    result = MEM_S_FreeChunk(&VERSION_sModuleNodesMemoryPool, old) ? 1 : 0;
    if (!result) EVENT_LOG_TRACE(18, VER, "VERSION_S_RemoveModule: Sorry, can't MEM_S_FreeChunk of psOldModuleNode.\n");
  }
  MEM_S_FreeChunk(&VERSION_sModuleNodesMemoryPool, scratch);
  M_SemaphoreGive(VERSION_hProtectionSemaphore);
  return result;
}

// Walks the list one entry per call: start with 0, pass *pdwNextIndex back in, and stop when it
// comes back 0. The return value is 1 even past the end, so it cannot end the loop. New modules
// enter at the head, so one added between two calls shifts the positions and an entry can appear
// twice.
int VERSION_S_GetNextModuleInformation(DWORD dwIndex, DWORD* pdwNextIndex, char* pszOutput, DWORD dwOutputSize) {
  if (!pdwNextIndex) return 1;
  *pdwNextIndex = 0;
  if (!VERSION_hProtectionSemaphore) return 1;
  M_SemaphoreTake(VERSION_hProtectionSemaphore);
  DWORD position = 0;
  for (LIST_ENTRY* e = VERSION_sModuleNodesList.Flink; e != &VERSION_sModuleNodesList; e = e->Flink, ++position) {
    if (position != dwIndex) continue;
    auto* n = CONTAINING_RECORD(e, VERSION_MODULE_NODE_def, sLink);
    const INT t = n->iModuleType;
    // These Windows types show a minor version below 10 with two digits: 5.1 prints as "5.01",
    // while an agent's 6.1 stays "6.1".
    const bool padMinor = n->iMinor < 10 && (t == VERSION_TYPE_FS_WINDOWS || t == VERSION_TYPE_KERNEL_NT ||
                                             t == VERSION_TYPE_KERNEL_2K || t == VERSION_TYPE_VFS_WINDOWS ||
                                             t == VERSION_TYPE_VFS_DRV_2K);
    if (pszOutput && dwOutputSize)
      snprintf(pszOutput, dwOutputSize, "%s,%s,%s,%s , ver %d.%s%d.%d Build %d,%u|", " ",
               n->flAccepted ? " " : "Version mismatch", VERSION_TypeName(t), n->szDescription, n->iMajor,
               padMinor ? "0" : "", n->iMinor, n->iPatch, n->iBuild, static_cast<unsigned>(n->iBuildDate));
    *pdwNextIndex = dwIndex + 1;
    break;
  }
  M_SemaphoreGive(VERSION_hProtectionSemaphore);
  return 1;
}

int VERSION_S_DumpModuleInformation(void) {
  DWORD now = VERSION_Now();
  // Within the period after a full dump a single line is written instead, so a burst of
  // registrations does not repeat the table. The test for 0 lets the first dump through.
  if (now <= VERSION_dwLastDumpTime + VERSION_DUMP_PERIOD_SECONDS && VERSION_dwLastDumpTime != 0) {
    PrintToTrace("VERSION_S_DumpModuleInformation: Module added ... \n");
    return 1;
  }
  VERSION_dwLastDumpTime = now;
  if (!VERSION_hProtectionSemaphore) return 1;
  M_SemaphoreTake(VERSION_hProtectionSemaphore);
  PrintToTrace("    [Type           ][MV] [mV][Description at creation time ...\n");
  PrintToTrace("\n");
  int position = 0;
  for (LIST_ENTRY* e = VERSION_sModuleNodesList.Flink; e != &VERSION_sModuleNodesList; e = e->Flink, ++position) {
    auto* n = CONTAINING_RECORD(e, VERSION_MODULE_NODE_def, sLink);
    char date[DATE_RESTORE_SIZE];
    DATE_CreateDateRestore(static_cast<DWORD>(n->iBuildDate), date);
    PrintToTrace("%.2d. [%s][%.2d/%.2d/%.2d.%.4d] -->  %.64s at %s %s\n", position, VERSION_TypeName(n->iModuleType),
                 n->iMajor, n->iMinor, n->iPatch, n->iBuild, n->szDescription, date,
                 n->flAccepted ? "[PASSED]" : "[FAILED]");
  }
  PrintToTrace("\n");
  M_SemaphoreGive(VERSION_hProtectionSemaphore);
  return 1;
}

// Writes the layout VERSION_Parse reads: type 5, version 6.1.4, build 12, date 100 and "host" give
// "[0005][06]/[01]/[04].[0012][100][host]". The description is cut to 64 characters, and since
// lookups compare whole strings, a longer one must be looked up in its cut form.
void CreateVersionString(char* pszOutput, DWORD dwOutputSize, INT iType, DWORD dwMajor, DWORD dwMinor, DWORD dwPatch,
                         DWORD dwBuild, DWORD dwDate, const char* pszDescription) {
  if (!pszOutput || !dwOutputSize) return;
  snprintf(pszOutput, dwOutputSize, "[%.4d][%.2lu]/[%.2lu]/[%.2lu].[%.4lu][%lu][%.64s]", iType,
           static_cast<unsigned long>(dwMajor), static_cast<unsigned long>(dwMinor),
           static_cast<unsigned long>(dwPatch), static_cast<unsigned long>(dwBuild),
           static_cast<unsigned long>(dwDate), pszDescription ? pszDescription : "");
}

// Without an output buffer this is a plain test of whether the module is listed. The text is made
// under the semaphore, as the entry may be gone afterwards; the return only compares the pointer.
int VERSION_S_GetModuleInformationByModuleDescription(INT iType, const char* pszDescription, char* pszOutput,
                                                      DWORD dwOutputSize) {
  if (!VERSION_hProtectionSemaphore) return 0;
  M_SemaphoreTake(VERSION_hProtectionSemaphore);
  VERSION_MODULE_NODE_def* n = VERSION_FindModuleByTypeAndDescription(iType, pszDescription);
  if (n && pszOutput && dwOutputSize)
    snprintf(pszOutput, dwOutputSize, "[%.4d][%.2d]/[%.2d]/[%.2d].[%.4d][%d][%.64s]", n->iModuleType, n->iMajor,
             n->iMinor, n->iPatch, n->iBuild, n->iBuildDate, n->szDescription);
  M_SemaphoreGive(VERSION_hProtectionSemaphore);
  return n ? 1 : 0;
}

int VERSION_S_RemoveModuleInformationByModuleTypeAndDescription(INT iType, const char* pszDescription) {
  if (!VERSION_hProtectionSemaphore) return 0;
  M_SemaphoreTake(VERSION_hProtectionSemaphore);
  VERSION_MODULE_NODE_def* n = VERSION_FindModuleByTypeAndDescription(iType, pszDescription);
  int result = 0;
  if (n) {
    // Unlinked first, because the link lies inside the chunk being freed.
    RemoveEntryList(&n->sLink);
    result = MEM_S_FreeChunk(&VERSION_sModuleNodesMemoryPool, n) ? 1 : 0;
  }
  M_SemaphoreGive(VERSION_hProtectionSemaphore);
  return result;
}

// The moment this program was built, in seconds since 1970 (the compiler's
// date and time, taken as universal time); 0 when they cannot be read.
static DWORD VERSION_BuildMoment(void) {
  static const char date[] = __DATE__;  // "Mmm dd yyyy"
  static const char time[] = __TIME__;  // "hh:mm:ss"
  struct tm t;
  memset(&t, 0, sizeof t);
  // January is 0, so -1 marks a month that was not recognised.
  t.tm_mon = -1;
  for (int m = 0; m < 12; ++m)
    if (strncmp(date, DATE_MonthsAsStrings[m], 3) == 0) t.tm_mon = m;
  int year = 0;
  // Skips "Mmm " and reads day and year; %d passes over the space that pads a one-digit day.
  if (t.tm_mon < 0 || sscanf(date + 4, "%d %d", &t.tm_mday, &year) != 2 ||
      sscanf(time, "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3)
    return 0;
  // tm_year counts from 1900, so 2024 is stored as 124.
  t.tm_year = year - 1900;
  return DATE_Ttm2sec(&t);
}

// The semaphore, pool and list must be ready before the first VERSION_S_AddModule, which needs all
// three. The server then registers itself and its filter driver under the same version rules as
// other modules, and a refusal of either makes the start fail.
int VERSION_S_Init(void) {
  VERSION_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!VERSION_hProtectionSemaphore) {
    EVENT_LOG_TRACE(18, VER, "VERSION_S_Init: Could not create VERSION_hProtectionSemaphore.\n");
    return 0;
  }
  if (!MEM_S_CreateMEMPool(&VERSION_sModuleNodesMemoryPool, sizeof(VERSION_MODULE_NODE_def), VERSION_POOL_INITIAL,
                           VERSION_POOL_GROWTH, "VERSION_sModuleNodesMemoryPool")) {
    EVENT_LOG_TRACE(18, VER, "VERSION_S_Init: Could not create VERSION_sModuleNodesMemoryPool.\n");
    return 0;
  }
  InitializeHeadList(&VERSION_sModuleNodesList);
  VERSION_dwLastDumpTime = 0;

  const DWORD built = VERSION_BuildMoment();
  char host[WIN_UTILS_HOST_NAME_SIZE] = "";
  DWORD hostSize = sizeof host;
  // A missing host name is no failure: the description then ends in the underscore.
  if (!WinUtils_S_GetHostName(host, &hostSize)) host[0] = 0;

  char text[VERSION_DESCRIPTION_SIZE * 2];
  snprintf(text, sizeof text, "[%.4d][%.2d]/[%.2d]/[%.2d].[%.4d][%d][%s_%s]", VERSION_TYPE_APPLIANCE,
           VERSION_SERVER_MAJOR, VERSION_SERVER_MINOR, VERSION_SERVER_PATCH, VERSION_SERVER_BUILD,
           static_cast<int>(built), VERSION_SERVER_PROGRAM_NAME, host);
  // The appliance falls under the default rule, so the VERSION_SERVER_ numbers must stay at 6.1
  // for this to succeed.
  if (!VERSION_S_AddModule(text)) {
    EVENT_LOG_TRACE(18, VER, "INIT_S_InitializeModules: Sorry, can't add appliance version\n");
    EVENT_LOG_TRACE(18, VER, "VERSION_S_Init: Could not VERSION_AddApplianceModule.\n");
    return 0;
  }
  // The driver has no patch number: its text carries "[00]", bracketed like
  // every field, so that the build, date and description read back too.
  const DWORD driver = REPLIB_MGR_dwFilterDriverVersion;
  snprintf(text, sizeof text, "[%.4d][%.2d]/[%.2d]/[00].[%.4d][%d][%s_%s]", VERSION_TYPE_VVREP,
           static_cast<int>(driver / 1000), static_cast<int>(driver % 1000), 0, static_cast<int>(built),
           VERSION_FILTER_DRIVER_NAME, host);
  // Succeeds only for driver version 6028, split above into 6 and 28.
  // REPLIB_MGR_dwFilterDriverVersion must therefore be set before this function runs; a 0 there
  // would be refused as 0.0.
  if (!VERSION_S_AddModule(text)) {
    EVENT_LOG_TRACE(18, VER, "INIT_S_InitializeModules: Sorry, can't add QVRep version\n");
    EVENT_LOG_TRACE(18, VER, "VERSION_S_Init: Could not VERSION_AddVVREPModule.\n");
    return 0;
  }
  return 1;
}
