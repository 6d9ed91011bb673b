// The debug command's sub-commands and their reports.
#include "admin/KzCliDebug.h"

#include "admin/UpdateStatus.h"
#include "datamover/DmUtil.h"
#include "foundation/MemPool.h"
#include "foundation/WinUtilsVolumes.h"
#include "platform/FilterDriver.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlString.h"
#include "repository/ReplibMgr.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The report, written into the caller's buffer and cut at its end.
class Report {
 public:
  // The buffer is emptied at once, so a command that adds nothing still leaves a terminated
  // string. A null buffer or a size of zero is accepted; each later Add then does nothing.
  Report(char* out, DWORD size) : m_out(out), m_size(size) {
    if (m_out && m_size) m_out[0] = 0;
  }
  // The format attribute counts the hidden object pointer as argument 1, so the format is argument
  // 2 and its values start at 3.
  __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
    // Stops when just the terminator's byte is left. With a size of 0 the test 0 + 1 >= 0 also
    // holds, which keeps m_size - m_length from being used on an empty buffer.
    if (!m_out || m_length + 1 >= m_size) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(m_out + m_length, m_size - m_length, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would have needed, not what it wrote, so the sum
    // is capped. With size 10, length 6 and an 8-character text, 14 becomes 9, the index of the
    // terminating zero, and later texts are dropped.
    m_length = std::min<DWORD>(m_length + static_cast<DWORD>(n), m_size - 1);
  }
  // "BriskoServer: <name> \n" and a line of dashes under it.
  void Header(const char* name) {
    Add("BriskoServer: %s \n", name);
    // The underline is as long as the title without its trailing blank: for "DiskFilter" it is 14
    // + 10 = 24 dashes.
    const size_t dashes = strlen("BriskoServer: ") + strlen(name);
    for (size_t i = 0; i < dashes; ++i) Add("-");
    Add(" \n");
  }
  DWORD Length() const { return m_length; }

 private:
  char* m_out;
  DWORD m_size;
  DWORD m_length = 0;
};

const char* const kHelpLines[] = {
    "DumpMemoryPools                              - Dumping to Event log memory pools information\n",
    "DumpVolumeMappingInformation [JobID]         - Dumping to Event log volume information per job\n",
    "DumpMegaBlockLUT [JobID][Handle]             - Dumping LUT information per JOBID \n",
    "ReadRepositorySectors [JobID][Start][Length\t - Dumping Sectors from repository \n",
    "RemoveRepository [DiskNumber]                - Remove DiskNumber From repository\n",
    "MigrateRepository [DiskNumber]               - Migrate DiskNumber to be our repository\n",
    "CreateRepository [DiskNumber][FakeRep]       - Create DiskNumber to be repository if FakeRep is 1 then create "
    "rep for fake VOK\n",
    "DiskFilter [DiskNumber][Request]             - DiskFilter Request  if Request = 0 close for write and not Fake "
    "MBR.If Request = 1 Open for write and Fake MBR.If Request = 2 return Status\n",
    "SymbolOperation [Name][Mode][Parameter]      - Dumps symbols/Executeds functions \n",
    "DebugStopExecutionContinueStatus [status]    - if status is 0 stop,else (1) continue to run.\n",
};

void Help(Report& r, const char*) {
  r.Add("BriskoServer: List of commands \n");
  r.Add("------------------------------ \n");
  r.Add("\n");
  for (const char* line : kHelpLines) r.Add("%s", line);
  r.Add("\n");
  r.Add("\n");
  r.Add("Note:    Put in brackets commands with parameters \n");
  r.Add("Example: kzcli -c exec debug \"DumpMemoryPools\"\n");
  r.Add("\n");
}

void DumpMemoryPools(Report& r, const char*) {
  r.Header("DumpMemoryPools");
  // The table itself does not go into the report; the client gets just the confirmation below.
  MEM_S_ShowTable();
  r.Add("Memory pools information was dumped to event log\n");
}

void ReadRepositorySectors(Report& r, const char* args) {
  r.Header("ReadRepositorySectors");
  unsigned job = 0, start = 0, length = 0;
  // Numbers missing from the text keep their initial 0. " 5 100" gives job 5, start 100 and length
  // 0.
  sscanf(args, "%u %u %u", &job, &start, &length);
  // Job 0 stands for "not given": the report then ends after its header and nothing is dumped.
  if (!job) return;
  DM_SNAPSHOT_JOB_DumpSectors(job, start, length);
  r.Add("Sectors information for JOB %u was dumped to event log\n", job);
}

void DumpVolumeMappingInformation(Report& r, const char* args) {
  r.Header("DumpVolumeMappingInformation");
  unsigned job = 0;
  sscanf(args, "%u", &job);
  if (!job) return;
  DM_SHOW_VolumeMappingInformation(job);
  r.Add("Volume infomration for JOB %u was dumped to event log\n", job);
}

// The look-up table is named by the job and its megablock number: a client
// has no address of a table to give.
void DumpMegaBlockLUT(Report& r, const char* args) {
  r.Header("DumpMegaBlockLUT");
  unsigned job = 0, megablock = 0;
  sscanf(args, "%u %u", &job, &megablock);
  // Only the job is required; a megablock left out is passed on as 0.
  if (!job) return;
  DM_SHOW_JobMegaBlockLUT(job, megablock);
  r.Add("MegaBlock infomration for JOB %u was dumped to event log\n", job);
}

// Returns KZCLI_DEBUG_NOT_GIVEN when the text has no number, so callers can tell a missing disk
// from disk 0. The value 300 typed by a client therefore also counts as not given.
int DiskOf(const char* args) {
  int disk = KZCLI_DEBUG_NOT_GIVEN;
  sscanf(args, "%d", &disk);
  return disk;
}

void RemoveRepository(Report& r, const char* args) {
  r.Header("RemoveRepository");
  const int disk = DiskOf(args);
  if (disk == KZCLI_DEBUG_NOT_GIVEN) return;
  // The sign is tested before the cast, because -1 as a DWORD would be 4294967295 and reach the
  // repository manager as a disk number. A negative disk takes the FAILED branch without any call.
  if (disk >= 0 && REPLIB_MGR_S_RemoveDiskFromRepository(static_cast<DWORD>(disk), 1, 1) == REPLIB_MGR_OK) {
    SetUpdateStatusAll(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
    r.Add("Disk %d Remove From Repository\n", disk);
  } else {
    r.Add("Disk %d Remove From Repository FAILED\n", disk);
  }
}

void MigrateRepository(Report& r, const char* args) {
  r.Header("MigrateRepository");
  const int disk = DiskOf(args);
  if (disk == KZCLI_DEBUG_NOT_GIVEN) return;
  if (disk >= 0 && REPLIB_MGR_S_ChangeOwner(static_cast<DWORD>(disk), 0, nullptr, nullptr) == REPLIB_MGR_OK) {
    // The repository category is marked as changed only after the takeover succeeded; a failure
    // leaves the update status alone.
    SetUpdateStatusAll(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
    r.Add("Disk %d Migrated to be our Repository\n", disk);
  } else {
    r.Add("Disk %d Migrated to be our Repository FAILED\n", disk);
  }
}

void CreateRepository(Report& r, const char* args) {
  r.Header("CreateRepository");
  int disk = KZCLI_DEBUG_NOT_GIVEN, emulated = 0;
  // The second number may be left out: emulated then stays 0 and an ordinary repository is
  // created. Just the exact value 1 selects the fake one, so 2 also creates an ordinary
  // repository.
  sscanf(args, "%d %d", &disk, &emulated);
  if (disk == KZCLI_DEBUG_NOT_GIVEN) return;
  if (disk >= 0 && REPLIB_MGR_S_AddDiskToRepository(static_cast<DWORD>(disk), 1, "Disk added by kzclidebug", 1,
                                                    emulated == 1 ? 1 : 0) == REPLIB_MGR_OK) {
    SetUpdateStatusAll(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
    if (emulated == 1)
      r.Add("Disk %d created to be Fake Vok Repository\n", disk);
    else
      r.Add("Disk %d created to be Our Repository\n", disk);
  } else {
    r.Add("FAILED to create Disk %d as Repository FAILED\n", disk);
  }
}

void DebugStopExecutionContinueStatus(Report& r, const char*) {
  r.Add("BriskoServer: DebugStopExecutionContinueStatus Not supported in release\n");
}

// Sets the disk's protection flags and writes its partition table back.
void SetFlags(Report& r, HANDLE h, int disk, DWORD flags) {
  // The flags are switched first, and a failure returns before the partition table is read or
  // rewritten. Zero flags take the protection settings off again.
  if (!PLAT_FILTER_SetDiskProtect(h, flags)) {
    r.Add("FAILED to set Disk %d to FAKE_MBR_ALL and ENABLE_WRITE_ALL\n", disk);
    return;
  }
  BYTE sector[512];
  if (WinUtils_S_ReadSectorsFromDevice(h, 0, 0, 1, sector)) WinUtils_S_RewriteMBR(h, sector, 0);
  if (flags)
    r.Add("Disk %d Set to FAKE_MBR_ALL and ENABLE_WRITE_ALL\n", disk);
  else
    r.Add("Disk %d Set to Not FAKE_MBR_ALL and Not ENABLE_WRITE_ALL\n", disk);
}

void DiskFilter(Report& r, const char* args) {
  r.Header("DiskFilter");
  int disk = KZCLI_DEBUG_NOT_GIVEN, request = KZCLI_DEBUG_NOT_GIVEN;
  sscanf(args, "%d %d", &disk, &request);
  // Both numbers are required. "DiskFilter 2" leaves request at KZCLI_DEBUG_NOT_GIVEN and ends
  // here, before the device is opened.
  if (disk == KZCLI_DEBUG_NOT_GIVEN || request == KZCLI_DEBUG_NOT_GIVEN) return;
  char path[64];
  snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%d", disk);
  // A negative disk gets INVALID_HANDLE_VALUE without an open, so it shares the failure report
  // below. Read and write sharing is granted because Windows refuses an open whose share mode
  // conflicts with handles already open on the disk.
  HANDLE h = disk >= 0 ? ml_CreateFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr)
                       : INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) {
    r.Add("Cant ml_CreateFile for Disk %d\n", disk);
    return;
  }
  if (request == 0) {
    SetFlags(r, h, disk, 0);
  } else if (request == 1) {
    SetFlags(r, h, disk, PLAT_FILTER_FLAGS_REPOSITORY);
  } else if (request == 2) {
    DWORD flags = 0;
    if (PLAT_FILTER_GetDiskProtect(h, &flags)) {
      r.Add("Disk %d Status is :\n", disk);
      // The two bits are reported independently: flags 3 gives both lines, flags 0 leaves the
      // status line alone.
      if (flags & 1) r.Add("\tFAKE_MBR_ALL\n");
      if (flags & 2) r.Add("\tENABLE_WRITE_ALL\n");
    }
  } else {
    r.Add("Error Request for Disk %d\n", disk);
  }
  // No branch after the successful open returns early, so this one call closes the handle for each
  // request, including an unknown one. Keep that when adding a request.
  CloseHandle(h);
}

// Names are never resolved to addresses: a client could otherwise read,
// write or call anything in the server's memory.
void SymbolOperation(Report& r, const char* args) {
  r.Header("SymbolOperation");
  char name[KZCLI_DEBUG_SYMBOL_NAME_SIZE] = "";
  // The width 1023 leaves one byte of the 1024 for the terminator. Scanning stops at white space,
  // so just the first word is echoed, and an empty argument gives "[]".
  sscanf(args, "%1023s", name);
  r.Add("Unknown symbol [%s] !\n", name);
}

// Pairs a name with its handler. The handler receives the text right after the name, including any
// leading blank, which the number and word scans skip.
struct SubCommand {
  const char* pszName;
  void (*pfn)(Report&, const char*);
};

// The first entry whose name begins the command wins. A new name that starts with an existing one
// must therefore stand before it, or the shorter entry would take its commands.
const SubCommand kSubCommands[] = {
    {"help", Help},
    {"DumpMemoryPools", DumpMemoryPools},
    {"ReadRepositorySectors", ReadRepositorySectors},
    {"DumpVolumeMappingInformation", DumpVolumeMappingInformation},
    {"RemoveRepository", RemoveRepository},
    {"MigrateRepository", MigrateRepository},
    {"CreateRepository", CreateRepository},
    {"DebugStopExecutionContinueStatus", DebugStopExecutionContinueStatus},
    {"DiskFilter", DiskFilter},
    {"DumpMegaBlockLUT", DumpMegaBlockLUT},
    {"SymbolOperation", SymbolOperation},
};

}  // namespace

// Finds the handler by name and lets it fill the report. An unknown or null command is also
// answered with a text and the result 1, so the caller learns of a failure from the report and not
// from the result.
int KZCLI_DebugDispatch(char* pszOut, const char* pszCommand, DWORD* pdwLength) {
  // The length is read before it is overwritten with the report's length at the end. Without it
  // the size is 0 and the whole report is dropped, though the sub-command still runs.
  const DWORD size = pdwLength ? *pdwLength : 0;
  Report r(pszOut, size);
  const char* command = pszCommand ? pszCommand : "";
  bool known = false;
  for (const SubCommand& s : kSubCommands) {
    const size_t n = strlen(s.pszName);
    // Just the name's own length is compared, and leading blanks are not skipped. "diskfilter 1 2"
    // runs DiskFilter with " 1 2", while " help" is unknown.
    if (ml_strnicmp(command, s.pszName, n) == 0) {
      s.pfn(r, command + n);
      known = true;
      break;
    }
  }
  if (!known) r.Add("BriskoServer: Unknown Command: [%s]\n", command);
  if (pdwLength) *pdwLength = r.Length();
  return 1;
}
