// The configuration editing session and the commands on its open file: one
// session in the whole server, held by one client for reading or writing;
// a writing session edits the working copy "conf.txt.tmp" in "TmpFiles"
// under the backup-definitions lock and commits it over "conf.txt" when it
// closes. The string and list commands act only for the client that holds
// the session, and the changing ones only in a writing session while the
// repository is usable. Beside the session: whole configuration files in
// chunks, a file's size, and the compound removal, pause and defaults
// commands.
#include "admin/KzCliConf.h"

#include "admin/KzCli.h"
#include "admin/KzCliText.h"
#include "foundation/CrashDump.h"
#include "foundation/DirSearch.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrAdminLocks.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrDeleted.h"
#include "platform/mlFileFunctions.h"
#include "foundation/RepFSI.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// The collections of "conf.txt" the compound commands walk (type 1-3).
struct KZCLI_COLLECTION_def {
  // Title and subject under which the list of the collection's element titles is stored; each
  // entry of that list is itself the title of an element's own record.
  const char* pszInfoTitle;
  const char* pszListSubject;
  // Subject of the display name in an element's record. KZCLI_CheckIsItemUnique also uses it to
  // recognise which writes are renames.
  const char* pszNameSubject;
  // Subject of the element's ID, the value that policies list and that running jobs are matched
  // against.
  const char* pszIdSubject;
  const char* pszPauseSubject;       // null: no pause value
  const char* pszPolicyListSubject;  // null: no policy refers to it
};
// The order is part of the interface: row 0 is type 1, row 1 type 2 and row 2 type 3. Row 2 is
// also taken directly as the policy list when references to a job or class are removed.
static const KZCLI_COLLECTION_def s_asCollections[3] = {
    {"Jobs information", "Jobs list", "Job Name", "Job ID", "Job paused", "Action Item Jobs"},
    {"Classes information", "Classes list", "Class Name", "Class ID", nullptr, "Action Item Classes"},
    {"Action Items information", "Action Items list", "Action Item Name", "Action Item ID", "Action Item paused",
     nullptr},
};
// Null for a number outside 1 to 3, which callers use as the test for a bad type sent by the
// client.
static const KZCLI_COLLECTION_def* KZCLI_Collection(int iType) {
  return iType >= 1 && iType <= 3 ? &s_asCollections[iType - 1] : nullptr;
}

// The data folder, where "conf.txt" and the transferred files live.
static std::string KZCLI_DataFolder(void) {
  // When the lookup fails, the global szFilesPath serves as the folder, so callers get a path
  // either way.
  char data[MAX_PATH * 3] = "";
  if (!EVENT_LOG_S_GetFilesPath(data, sizeof data)) return szFilesPath;
  return data;
}

static char* Ip(DWORD dwAddress, char* pszOut) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&dwAddress);
  snprintf(pszOut, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return pszOut;
}

// Whether the client holds the session, and in which mode.
static void KZCLI_SessionOf(DWORD dwAddress, WORD wPort, int* piHeld, int* piWriting) {
  *piHeld = 0;
  *piWriting = 0;
  // Before the semaphore exists no client is reported as a holder; both answers stay 0, as they do
  // for an unknown client.
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return;
  M_SemaphoreTake(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
  JavaClientInfo* s = GetJavaClientInfo(dwAddress, wPort, 0);
  // The flags are copied while the semaphore is held, because the client record may not be used
  // after it is given back. Writing is reported only together with holding, so a leftover writing
  // flag alone counts for nothing.
  if (s) {
    *piHeld = s->flConfSessionHeld ? 1 : 0;
    *piWriting = s->flConfSessionHeld && s->flWritingSession ? 1 : 0;
  }
  M_SemaphoreGive(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
}

// Closes the session's file when one is open.
static void KZCLI_CloseSessionFile(void) {
  // The exchange takes the id and leaves -1 in one step, so of two callers only one closes the
  // file and a second call does nothing.
  const int id = KZCLI_dwCfgFileId.exchange(-1);
  if (id != -1) CONF_S_CloseFile(id);
}

int KZCLI_DeleteFile(const char* pszPath) {
  // A file that is not there counts as deleted, so the commit does not fail when no earlier
  // temporary copy was left behind.
  if (unlink(pszPath) == 0 || errno == ENOENT) return 1;
  EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_DeleteFile: Failed deleting [%s]\n", pszPath);
  return 0;
}

int KZCLI_OpenTmpConfFile(void) {
  // The working copy is made from the live file at each opening, so a writing session starts from
  // the current configuration. Edits go to the copy, and "conf.txt" stays as it is until
  // KZCLI_CloseConfFile commits.
  if (!ml_CopyFile(szKZCLIConf, szKZCLIConfTmpInTmpPath, FALSE)) {
    EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_OpenTmpConfFile: Failed copying conf file\n");
    return -1;
  }
  const int id = CONF_S_OpenFile(szKZCLIConfTmpInTmpPath, CONF_OPEN_ALWAYS, 1);
  if (id == -1) EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_OpenTmpConfFile: Failed opening conf temp file\n");
  return id;
}

// Takes the session first and opens the file second; a failure of either ends in the same clean-up
// and returns 0. Mode 1 means writing, and any other value opens for reading.
int KZCLI_OpenConfFile(int iMode, DWORD dwClientIp, WORD wClientPort) {
  const int writing = iMode == 1 ? 1 : 0;
  int heldBefore = 0, unused = 0;
  // Asked before the attempt, because the clean-up must know whether the open file belonged to
  // this client.
  KZCLI_SessionOf(dwClientIp, wClientPort, &heldBefore, &unused);
  int ok = TakeConfSession(dwClientIp, wClientPort, writing);
  if (ok) {
    // A reading session sees the live file but cannot change it.
    const int id = writing ? KZCLI_OpenTmpConfFile() : CONF_S_OpenFile(szKZCLIConf, CONF_OPEN_READ_ONLY, 1);
    // Stored even when it is -1, the value that stands for no open file, so the clean-up has
    // nothing to close in that case.
    KZCLI_dwCfgFileId = id;
    ok = id != -1;
  }
  if (ok) return 1;
  char ip[16];
  if (writing) {
    EVENT_LOG_TRACE(12, KZ_CLI, "Java 0x%x:%d failed to open file %s for writing. Sending configuration update message\n",
                    static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort), szKZCLIConf);
    MGR_S_UpdateConfigurationData(0);
  }
  // The holder's own second open ends its session and discards its edits.
  int heldNow = 0;
  KZCLI_SessionOf(dwClientIp, wClientPort, &heldNow, &unused);
  // Closed only if this client held the session before or holds it now. When another client is the
  // holder, the id in KZCLI_dwCfgFileId is that client's file, and closing it here would break its
  // session.
  if (heldNow || heldBefore) KZCLI_CloseSessionFile();
  ReturnConfSession(dwClientIp, wClientPort);
  EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_OpenConfFile: open refused for [%s] port [%d]\n", Ip(dwClientIp, ip),
                  static_cast<int>(wClientPort));
  return 0;
}

// Scope 4 discards the edits; other scopes commit a writing session and are passed on to
// MGR_S_UpdateConfigurationData. A failed step is remembered in failed rather than returned at
// once, so that the session is still given back.
int KZCLI_CloseConfFile(int iScope, DWORD dwClientIp, WORD wClientPort) {
  int held = 0, writing = 0;
  KZCLI_SessionOf(dwClientIp, wClientPort, &held, &writing);
  int failed = 0;
  if (!held) {
    EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_CloseConfFile: Failed GetJavaClientInfo on KZCLI_COMMAND_TYPE_CLOSE_FILE\n");
    return 0;
  }
  // Closed before the commit, which moves and copies the very file that was being edited.
  KZCLI_CloseSessionFile();
  const bool commit = writing && iScope != 4;
  if (commit) {
    // The commit goes in three steps, each run only if the one before worked: clear the old
    // temporary copy in the data folder, move the content of the temporary folder there, then copy
    // the temporary file over "conf.txt". The live file is touched only by the last step.
    if (!KZCLI_DeleteFile(szKZCLIConfTmpInFilesPath)) {
      EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_CloseConfFile: Failed deleting [%s] on KZCLI_COMMAND_TYPE_CLOSE_FILE\n",
                      szKZCLIConfTmpInFilesPath);
      failed = 1;
    } else if (DIR_SEARCH_S_MoveSubDirectories((KZCLI_DataFolder() + "\\").c_str(),
                                               (std::string(szTmpFilesDir) + "\\").c_str()) != 2) {
      EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_CloseConfFile: Couldn't update the conf.txt file on KZCLI_COMMAND_TYPE_CLOSE_FILE\n");
      failed = 1;
    } else if (!ml_SafeCopyFile(szKZCLIConfTmpInFilesPath, szKZCLIConf, FALSE)) {
      EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_CloseConfFile: ml_SafeCopyFile [%s]-->[%s] on KZCLI_COMMAND_TYPE_CLOSE_FILE\n",
                      szKZCLIConfTmpInFilesPath, szKZCLIConf);
      failed = 1;
    }
    // The redundant copy is made only from a configuration that was committed in full, and not
    // while an appliance reset is flagged.
    if (!failed && !MGR_flResetAppliance.load()) MGR_S_RedundantConfigurationFile(szKZCLIConf, 1);
  }
  // Skipped only for a reading session closed with scope 4. A discarded writing session still
  // reports, with scope 4.
  if (iScope != 4 || writing) MGR_S_UpdateConfigurationData(iScope);
  // A session that cannot be returned gives 0 even when the commit itself worked.
  if (!ReturnConfSession(dwClientIp, wClientPort)) return 0;
  return failed ? 0 : 1;
}

// ---------------------------------------------------------------- names

int KZCLI_CheckIsItemUnique(const char* pszTitle, const char* pszSubject, const char* pszValue) {
  // Applies only when the subject is the name subject of one of the collections; a write to any
  // other subject is accepted without a search. Names are compared without regard to case, so
  // "daily" is refused while another job is called "Daily".
  const KZCLI_COLLECTION_def* c = nullptr;
  for (const KZCLI_COLLECTION_def& k : s_asCollections)
    if (strcmp(pszSubject, k.pszNameSubject) == 0) c = &k;
  if (!c) return 1;
  const int id = KZCLI_dwCfgFileId.load();
  char current[KZCLI_S3_CAPACITY];
  DWORD len = sizeof current;
  // Writing the name an element already has, or the same name in other case, is accepted without
  // looking at the other elements.
  if (CONF_S_ReadString(id, pszTitle, pszSubject, current, &len) == 1 && strcasecmp(current, pszValue) == 0) return 1;
  char entry[KZCLI_S3_CAPACITY];
  len = sizeof entry;
  int32_t cursor = CONF_S_ReadFirstInList(id, c->pszInfoTitle, c->pszListSubject, entry, &len);
  while (cursor) {
    char name[KZCLI_S3_CAPACITY];
    DWORD n = sizeof name;
    // The element's own entry is passed over. An entry whose name cannot be read is passed over
    // too and does not block the write.
    if (strcmp(entry, pszTitle) != 0 && CONF_S_ReadString(id, entry, pszSubject, name, &n) == 1 &&
        strcasecmp(name, pszValue) == 0) {
      EVENT_LOG_TRACE(12, KZ_CLI,
                      "KZCLI_CheckIsItemUnique: Failed updating record %s,%s = %s - a different existing record has a "
                      "similar name\n",
                      pszTitle, pszSubject, pszValue);
      return 0;
    }
    len = sizeof entry;
    cursor = CONF_S_ReadNextInList(id, cursor, entry, &len);
  }
  return 1;
}

// ---------------------------------------------------------------- string and list commands

// The commands on the open file run only for the holder; the changing ones
// only in a writing session (0 otherwise), and write nothing unless the
// repository is usable (1).
enum { KZCLI_READS = 0, KZCLI_WRITES = 1 };
// When this returns false the answer is already in e->iInteger, so the handlers just return 1. The
// answer is 0 for a client without the needed session, and 1 for a change while the repository
// status is not 1: that client is told of success although nothing was written.
static bool KZCLI_MayRun(KZCLI_EXEC_def* e, int iKind) {
  int held = 0, writing = 0;
  KZCLI_SessionOf(e->dwIPAddress, e->wPort, &held, &writing);
  if (!held || (iKind == KZCLI_WRITES && !writing)) {
    char ip[16];
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI: command 0x%x of [%s] port [%d] refused: %s\n", static_cast<unsigned>(e->dwCommand),
                    Ip(e->dwIPAddress, ip), static_cast<int>(e->wPort),
                    held ? "the session is open for reading" : "the client does not hold the configuration session");
    e->iInteger = 0;
    return false;
  }
  if (iKind == KZCLI_WRITES && REPLIB_MGR_eRepositoryStatus.load() != 1) {
    e->iInteger = 1;
    return false;
  }
  return true;
}

static int KZCLI_OpenFileCommand(KZCLI_EXEC_def* e) {
  // A writing session needs the configuration right; reading any logon.
  if (e->iInteger == 1 && !e->psSession->flMayConfigure) {
    e->iInteger = 0;
    return 1;
  }
  e->iInteger = KZCLI_OpenConfFile(e->iInteger, e->dwIPAddress, e->wPort);
  return 1;
}

static int KZCLI_CloseFileCommand(KZCLI_EXEC_def* e) {
  // The integer carries the scope in and the result out. Whether the client holds the session is
  // checked inside the call.
  e->iInteger = KZCLI_CloseConfFile(e->iInteger, e->dwIPAddress, e->wPort);
  return 1;
}

static int KZCLI_ReadStringCommand(KZCLI_EXEC_def* e) {
  // Emptied before the permission check, so that a refused command does not send back whatever the
  // buffer held before.
  e->pszString3[0] = 0;
  if (!KZCLI_MayRun(e, KZCLI_READS)) return 1;
  DWORD len = e->dwString3Capacity;
  // The integer becomes 1 or 0; on 0 the text is emptied again, in case the read left something in
  // it.
  e->iInteger = CONF_S_ReadString(KZCLI_dwCfgFileId.load(), e->pszString1, e->pszString2, e->pszString3, &len) == 1;
  if (!e->iInteger) e->pszString3[0] = 0;
  return 1;
}

static int KZCLI_WriteStringCommand(KZCLI_EXEC_def* e) {
  if (!KZCLI_MayRun(e, KZCLI_WRITES)) return 1;
  // The name check answers -2, which lets the client tell a duplicate name from the 0 of a failed
  // write or a missing session.
  if (!KZCLI_CheckIsItemUnique(e->pszString1, e->pszString2, e->pszString3)) {
    e->iInteger = -2;
    return 1;
  }
  e->iInteger = CONF_S_WriteString(KZCLI_dwCfgFileId.load(), e->pszString1, e->pszString2, e->pszString3) == 1;
  return 1;
}

static int KZCLI_RemoveSubjectCommand(KZCLI_EXEC_def* e) {
  if (!KZCLI_MayRun(e, KZCLI_WRITES)) return 1;
  // Changes only the working copy, like the other writing commands here; closing the session with
  // scope 4 still drops it.
  e->iInteger = CONF_S_RemoveSubject(KZCLI_dwCfgFileId.load(), e->pszString1, e->pszString2) == 1;
  return 1;
}

static int KZCLI_RemoveTitleCommand(KZCLI_EXEC_def* e) {
  if (!KZCLI_MayRun(e, KZCLI_WRITES)) return 1;
  e->iInteger = CONF_S_RemoveTitle(KZCLI_dwCfgFileId.load(), e->pszString1) == 1;
  // Runs only after the title was removed. A failure here is logged, but the client still gets 1,
  // because the removal itself worked.
  if (e->iInteger && !MGR_S_CheckIfTitleIsActionItemAndAddToStateFile(e->pszString1))
    EVENT_LOG_TRACE(14, KZ_CLI,
                    "KZCLI_COMMAND_TYPE_REMOVE_TITLE: MGR_S_CheckIfTitleIsActionItemAndAddtoStateFile failed for title "
                    "'%s'\n",
                    e->pszString1);
  return 1;
}

static int KZCLI_RemoveListCommand(KZCLI_EXEC_def* e) {
  if (!KZCLI_MayRun(e, KZCLI_WRITES)) return 1;
  e->iInteger = CONF_S_RemoveList(KZCLI_dwCfgFileId.load(), e->pszString1, e->pszString2) == 1;
  return 1;
}

static int KZCLI_ListWriteCommand(KZCLI_EXEC_def* e) {
  if (!KZCLI_MayRun(e, KZCLI_WRITES)) return 1;
  // The new entry travels in the third string. Unlike a written string, it does not pass the name
  // check.
  e->iInteger = CONF_S_WriteToList(KZCLI_dwCfgFileId.load(), e->pszString1, e->pszString2, e->pszString3) == 1;
  return 1;
}

static int KZCLI_ListReadFirstCommand(KZCLI_EXEC_def* e) {
  e->pszString3[0] = 0;
  if (!KZCLI_MayRun(e, KZCLI_READS)) return 1;
  DWORD len = e->dwString3Capacity;
  // The integer returned is the list cursor, not a plain yes or no. The client sends it back with
  // 0x402 to get the next entry, and 0 means that the list is empty or cannot be read.
  e->iInteger = CONF_S_ReadFirstInList(KZCLI_dwCfgFileId.load(), e->pszString1, e->pszString2, e->pszString3, &len);
  if (!e->iInteger) e->pszString3[0] = 0;
  return 1;
}

static int KZCLI_ListReadNextCommand(KZCLI_EXEC_def* e) {
  e->pszString3[0] = 0;
  if (!KZCLI_MayRun(e, KZCLI_READS)) return 1;
  DWORD len = e->dwString3Capacity;
  // The cursor comes from the client, so 0 and negative values end the walk here and never reach
  // the list reader.
  e->iInteger = e->iInteger > 0 ? CONF_S_ReadNextInList(KZCLI_dwCfgFileId.load(), e->iInteger, e->pszString3, &len) : 0;
  if (!e->iInteger) e->pszString3[0] = 0;
  return 1;
}

static int KZCLI_ListEraseCommand(KZCLI_EXEC_def* e) {
  if (!KZCLI_MayRun(e, KZCLI_WRITES)) return 1;
  // The entry to remove is given by its text in the third string, not by a cursor.
  e->iInteger = CONF_S_RemoveFromList(KZCLI_dwCfgFileId.load(), e->pszString1, e->pszString2, e->pszString3) == 1;
  return 1;
}

// ---------------------------------------------------------------- files of the data folder

int KZCLI_ConfinedPath(const char* pszBase, const char* pszName, std::string* psOut) {
  // Checks the name as text first, then resolves it on disk and checks the result again, since a
  // link can lead elsewhere even when the text looks plain. Returns 1 and sets *psOut only when
  // each check passes; on 0 *psOut is left alone.
  if (!pszName || !pszName[0] || strlen(pszName) >= MAX_PATH) return 0;
  std::string name(pszName);
  for (char& ch : name) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || strchr("\"&|<>*?:", ch)) return 0;
    // Backslashes become slashes before the splitting, so both kinds separate components in the
    // checks that follow.
    if (ch == '\\') ch = '/';
  }
  // An absolute name is refused here; otherwise base / name would drop the base and yield the name
  // alone.
  if (name[0] == '/') return 0;
  // Every component is a plain name: no "..", "." or empty one.
  size_t start = 0;
  std::string last;
  // The test is <= so that a name ending in a slash still gives its last, empty component and is
  // refused: for "a/" the second round starts at 2, which equals the size.
  while (start <= name.size()) {
    const size_t end = name.find('/', start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return 0;
    last = part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (strcasecmp(last.c_str(), "crypto.key") == 0) return 0;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(pszBase), ec);
  if (ec) return 0;
  // weakly_canonical resolves the links in the part of the path that exists and accepts a rest
  // that does not, so a file about to be created can be checked as well.
  const fs::path full = fs::weakly_canonical(base / name, ec);
  if (ec) return 0;
  // The slash after the base matters: without it, base "/data" would also match "/data2/x".
  const std::string b = base.string() + "/", f = full.string();
  if (f.compare(0, b.size(), b) != 0) return 0;
  // A link may not lead to the key file either.
  if (strcasecmp(full.filename().c_str(), "crypto.key") == 0) return 0;
  *psOut = f;
  return 1;
}

static int KZCLI_GetConfFileSizeCommand(KZCLI_EXEC_def* e) {
  char name[MAX_PATH] = "";
  long long size = 0;
  std::string path;
  // The width 259 leaves room for the terminator in a buffer of MAX_PATH bytes.
  if (sscanf(e->pszString1, "File: %259s", name) == 1 && KZCLI_ConfinedPath(KZCLI_DataFolder().c_str(), name, &path)) {
    struct stat st {};
    // A file that does not exist, or is not a regular one, is answered with size 0 and without a
    // log line; the log is kept for refused names.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<long long>(st.st_size);
  } else {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_GET_CONF_FILE_SIZE: refused name [%s]\n", e->pszString1);
  }
  snprintf(e->pszString3, e->dwString3Capacity, "%lld", size);
  e->iInteger = 1;
  return 1;
}

// Each location is 0 for the first, 1 for a middle, 2 for the last and 3 for the only one, as
// these two tests use them. With two files of two chunks, (chunk 0, file 0) takes the session, (2,
// 0) and (0, 2) do neither, and (2, 2) returns it.
int KZCLI_TakeSessionConditionsExist(int iChunkLoc, int iFileLoc) {
  return (iChunkLoc == 0 || iChunkLoc == 3) && (iFileLoc == 0 || iFileLoc == 3);
}
// A single chunk of a single file is (3, 3), which meets both conditions, so one command takes and
// returns the session.
int KZCLI_ReturnSessionConditionsExist(int iChunkLoc, int iFileLoc) {
  return (iChunkLoc == 2 || iChunkLoc == 3) && (iFileLoc == 2 || iFileLoc == 3);
}

// Checks the form of the text and the two locations only. The byte range is left to the callers,
// since reading and writing allow different ones: an empty range is refused for reading but
// accepted for writing.
int KZCLI_ParseChunkRange(const char* pszText, KZCLI_CHUNK_RANGE_def* psRange) {
  if (!pszText || !psRange) return 0;
  memset(psRange, 0, sizeof *psRange);
  int n = 0;
  // The %n at the end does not count as a conversion, so five is a full match. A name with a blank
  // in it fails, because "From:" must follow the first word.
  if (sscanf(pszText, "File: %259s From: %d To: %d ChunkLoc: %d FileLoc: %d%n", psRange->szFile, &psRange->iFrom,
             &psRange->iTo, &psRange->iChunkLoc, &psRange->iFileLoc, &n) != 5)
    return 0;
  return psRange->iChunkLoc >= 0 && psRange->iChunkLoc <= 3 && psRange->iFileLoc >= 0 && psRange->iFileLoc <= 3;
}

#define KZCLI_CHUNK_FAILED "Failed Getting chunk"
#define KZCLI_CHUNK_EMPTY "Chunk size 0 - artificially closing the conf session"

// Sends the text without its terminator; the length alone tells where it ends. Failures of a read
// chunk reach the client this way, as text in a data reply.
static void KZCLI_DataText(KZCLI_EXEC_def* e, const char* pszText) {
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = static_cast<DWORD>(strlen(pszText));
  memcpy(e->pbReplyBuffer, pszText, e->dwDataLength);
}

int KZCLI_GetConfFileChunk(KZCLI_EXEC_def* e) {
  KZCLI_CHUNK_RANGE_def c;
  e->dwReplyKind = KZCLI_REPLY_DATA;
  if (!KZCLI_ParseChunkRange(e->pszString1, &c)) {
    KZCLI_DataText(e, KZCLI_CHUNK_FAILED);
    return 0;
  }
  // Only the first chunk of the first file takes the session, for reading. The && order means that
  // later chunks do not try to take it again.
  if (KZCLI_TakeSessionConditionsExist(c.iChunkLoc, c.iFileLoc) && !TakeConfSession(e->dwIPAddress, e->wPort, 0)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetConfFileChunk: Failed taking session on KZCLI_COMMAND_GET_CONF_FILE_CHUNK\n");
    KZCLI_DataText(e, KZCLI_CHUNK_FAILED);
    return 0;
  }
  int held = 0, writing = 0;
  KZCLI_SessionOf(e->dwIPAddress, e->wPort, &held, &writing);
  // A later chunk is served only if this client still holds the session from the first one. After
  // a failed chunk has returned it, the rest of the transfer is refused here.
  if (!held) {
    KZCLI_DataText(e, KZCLI_CHUNK_FAILED);
    return 0;
  }
  // A range ending at 0 opens no file and answers with a fixed text. The session is returned below
  // only if the two locations mark the end of the transfer, so the client can use such a request
  // to finish one.
  if (c.iTo == 0) {
    KZCLI_DataText(e, KZCLI_CHUNK_EMPTY);
  } else {
    std::string path;
    const long long count = static_cast<long long>(c.iTo) - c.iFrom;
    int fd = -1;
    // The range is checked before the path, and the open comes last, so no descriptor is left to
    // close when this branch is taken. The count may not exceed the reply buffer, into which the
    // file is read directly.
    if (c.iFrom < 0 || count <= 0 || count > static_cast<long long>(KZ_AGENT_REPLY_BUFFER_SIZE) ||
        !KZCLI_ConfinedPath(KZCLI_DataFolder().c_str(), c.szFile, &path) || (fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetConfFileChunk: Java 0x%x:%d is returning conf semaphore - couldn't open file [%s]\n",
                      static_cast<unsigned>(e->dwIPAddress), static_cast<int>(e->wPort), c.szFile);
      ReturnConfSession(e->dwIPAddress, e->wPort);
      KZCLI_DataText(e, KZCLI_CHUNK_FAILED);
      return 0;
    }
    DWORD got = 0;
    while (got < count) {
      // pread may deliver less than asked, so the loop goes on from what it has. An interrupted
      // call is repeated; end of file or an error stops the loop, and what was read up to then is
      // sent as a shorter chunk.
      const ssize_t r = pread(fd, e->pbReplyBuffer + got, static_cast<size_t>(count - got), c.iFrom + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<DWORD>(r);
    }
    close(fd);
    // Reached when the range starts at or after the end of the file, or when the first read fails.
    // The transfer is given up and the session returned.
    if (got == 0) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetConfFileChunk: Java 0x%x:%d is returning conf semaphore - couldn't read file [%s]\n",
                      static_cast<unsigned>(e->dwIPAddress), static_cast<int>(e->wPort), c.szFile);
      ReturnConfSession(e->dwIPAddress, e->wPort);
      KZCLI_DataText(e, KZCLI_CHUNK_FAILED);
      return 0;
    }
    e->dwDataLength = got;
  }
  if (KZCLI_ReturnSessionConditionsExist(c.iChunkLoc, c.iFileLoc)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetConfFileChunk: Java 0x%x:%d is returning conf semaphore - session ended [%s]\n",
                    static_cast<unsigned>(e->dwIPAddress), static_cast<int>(e->wPort), c.szFile);
    ReturnConfSession(e->dwIPAddress, e->wPort);
  }
  return 1;
}

// Writes one chunk of an uploaded file into the temporary folder. The data folder is not touched
// until the last chunk of the last file, when everything uploaded is moved there together.
int KZCLI_SetConfFileChunk(KZCLI_EXEC_def* e) {
  KZCLI_CHUNK_RANGE_def c;
  e->iInteger = 0;
  if (!KZCLI_ParseChunkRange(e->pszString1, &c)) return 0;
  if (KZCLI_TakeSessionConditionsExist(c.iChunkLoc, c.iFileLoc) && !TakeConfSession(e->dwIPAddress, e->wPort, 1))
    return 0;
  int held = 0, writing = 0;
  KZCLI_SessionOf(e->dwIPAddress, e->wPort, &held, &writing);
  // A reading session is not enough here, even for its holder.
  if (!held || !writing) return 0;
  std::string path, inData;
  const long long count = static_cast<long long>(c.iTo) - c.iFrom;
  int fd = -1;
  // The count may not exceed the length recorded for the third string, from which the bytes are
  // taken. The name is checked against both folders: the file is written in the temporary one now
  // and ends up in the data folder after the move. inData serves only for that check.
  bool ok = c.iFrom >= 0 && count >= 0 && count <= static_cast<long long>(e->adwLength[2]) &&
            KZCLI_ConfinedPath(KZCLI_DataFolder().c_str(), c.szFile, &inData) && KZCLI_ConfinedPath(szTmpFilesDir, c.szFile, &path);
  if (ok) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // Opened without O_TRUNC, because each chunk comes in its own command and truncating would
    // drop the chunks written before it.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ok = fd >= 0;
  }
  // A short write counts as a failure. An empty range writes nothing, but the file has been
  // created by then, which is how an empty file is uploaded.
  if (ok && count > 0) ok = pwrite(fd, e->pszString3, static_cast<size_t>(count), c.iFrom) == count;
  if (fd >= 0) close(fd);
  if (!ok) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_SetConfFileChunk: KZCLI_SetConfFileChunk: Can't write chunk to file\n");
    // Giving the session back ends the whole transfer: the chunks still to come fail the holder
    // check above.
    ReturnConfSession(e->dwIPAddress, e->wPort);
    return 0;
  }
  if (KZCLI_ReturnSessionConditionsExist(c.iChunkLoc, c.iFileLoc)) {
    if (DIR_SEARCH_S_MoveSubDirectories((KZCLI_DataFolder() + "\\").c_str(),
                                        (std::string(szTmpFilesDir) + "\\").c_str()) != 2) {
      EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_SetConfFileChunk: moving the uploaded files failed\n");
      ok = false;
    }
    MGR_S_RedundentConfigurationFiles(0);
    // Returned also when the move failed; the client then sees 0 in the integer.
    ReturnConfSession(e->dwIPAddress, e->wPort);
  }
  e->iInteger = ok ? 1 : 0;
  return 1;
}

static int KZCLI_GetChunkCommand(KZCLI_EXEC_def* e) {
  // The result is dropped because the client learns of a failure from the text in the data reply.
  KZCLI_GetConfFileChunk(e);
  return 1;
}
static int KZCLI_SetChunkCommand(KZCLI_EXEC_def* e) {
  // The result is dropped because the answer is already in e->iInteger.
  KZCLI_SetConfFileChunk(e);
  return 1;
}

// ---------------------------------------------------------------- compound commands

int KZCLI_RemoveBackupElementFromDefinition(const char* pszElementTitle, const char* pszPolicyListSubject,
                                            const char* pszIdSubject, DWORD dwClientIp, WORD wClientPort) {
  if (REPLIB_MGR_eRepositoryStatus.load() != 1) return 1;
  const int id = KZCLI_dwCfgFileId.load();
  char elementId[KZCLI_S3_CAPACITY];
  DWORD len = sizeof elementId;
  if (CONF_S_ReadString(id, pszElementTitle, pszIdSubject, elementId, &len) != 1) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_RemoveBackupElementFromDefinition: Java 0x%x:%d couldn't read element ID [%s]\n",
                    static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort), pszElementTitle);
    return 0;
  }
  const KZCLI_COLLECTION_def& p = s_asCollections[2];
  char policy[KZCLI_S3_CAPACITY];
  len = sizeof policy;
  for (int32_t pc = CONF_S_ReadFirstInList(id, p.pszInfoTitle, p.pszListSubject, policy, &len); pc;) {
    // Remove every entry equal to the ID, starting the policy's list again after each.
    for (bool again = true; again;) {
      again = false;
      char entry[KZCLI_S3_CAPACITY];
      DWORD n = sizeof entry;
      for (int32_t ec = CONF_S_ReadFirstInList(id, policy, pszPolicyListSubject, entry, &n); ec;) {
        if (strcmp(entry, elementId) == 0) {
          // A failed removal leaves again false, so an entry that cannot be removed does not keep
          // the loop running forever.
          again = CONF_S_RemoveFromList(id, policy, pszPolicyListSubject, entry) == 1;
          break;
        }
        n = sizeof entry;
        ec = CONF_S_ReadNextInList(id, ec, entry, &n);
      }
    }
    // The policy list is walked again up to the policy just done.
    char next[KZCLI_S3_CAPACITY];
    DWORD n = sizeof next;
    // The outer cursor was taken before the removals, so a fresh one is found by searching for the
    // policy's title, and the walk steps on from there.
    int32_t c = CONF_S_ReadFirstInList(id, p.pszInfoTitle, p.pszListSubject, next, &n);
    while (c && strcmp(next, policy) != 0) {
      n = sizeof next;
      c = CONF_S_ReadNextInList(id, c, next, &n);
    }
    // The policy is no longer in the list, so there is no place to go on from and the walk ends.
    if (!c) break;
    len = sizeof policy;
    pc = CONF_S_ReadNextInList(id, c, policy, &len);
  }
  return 1;
}

int KZCLI_KeepListHolds(const char* pszKeep, const char* pszName) {
  if (!pszKeep || !pszName) return 0;
  // The list must begin and end with a tab and have one between names. In "\tA\tBC\t" the names
  // "A" and "BC" are found, while "B" is not, because "\tB\t" does not occur. The comparison
  // respects case.
  const std::string marked = "\t" + std::string(pszName) + "\t";
  return strstr(pszKeep, marked.c_str()) ? 1 : 0;
}

// Removes each element whose name is not in the keep list. It stops at the first failure, and what
// was removed before then stays removed in the working copy.
int KZCLI_RemoveCollection(int iType, const char* pszKeep, DWORD dwClientIp, WORD wClientPort) {
  const KZCLI_COLLECTION_def* c = KZCLI_Collection(iType);
  if (!c) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_RemoveCollection: Java 0x%x:%d got bad data type [%d]\n",
                    static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort), iType);
    return 0;
  }
  const int id = KZCLI_dwCfgFileId.load();
  char entry[KZCLI_S3_CAPACITY];
  DWORD len = sizeof entry;
  int32_t cursor = CONF_S_ReadFirstInList(id, c->pszInfoTitle, c->pszListSubject, entry, &len);
  while (cursor) {
    char name[KZCLI_S3_CAPACITY];
    DWORD n = sizeof name;
    // Without the name it cannot be decided whether the element is to be kept, so the command
    // stops rather than remove it.
    if (CONF_S_ReadString(id, entry, c->pszNameSubject, name, &n) != 1) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_RemoveCollection: Java 0x%x:%d couldn't read element display name [%s]\n",
                      static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort), entry);
      return 0;
    }
    if (KZCLI_KeepListHolds(pszKeep, name)) {
      len = sizeof entry;
      cursor = CONF_S_ReadNextInList(id, cursor, entry, &len);
      continue;
    }
    // The order matters: the policies' references go first, while the record still has the ID,
    // then the list entry, and the record itself last. Policies have no such list, so type 3 skips
    // the first step.
    if (c->pszPolicyListSubject)
      KZCLI_RemoveBackupElementFromDefinition(entry, c->pszPolicyListSubject, c->pszIdSubject, dwClientIp, wClientPort);
    if (CONF_S_RemoveFromList(id, c->pszInfoTitle, c->pszListSubject, entry) != 1) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_RemoveCollection: Java 0x%x:%d couldn't remove element from pool [%s]\n",
                      static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort), entry);
      return 0;
    }
    if (CONF_S_RemoveTitle(id, entry) != 1) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_RemoveCollection: Java 0x%x:%d couldn't remove element record [%s]\n",
                      static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort), entry);
      return 0;
    }
    len = sizeof entry;
    // Starts from the top, since the cursor belonged to the entry just removed. Kept elements are
    // passed over again in each round; the loop ends because each new start has one element fewer.
    cursor = CONF_S_ReadFirstInList(id, c->pszInfoTitle, c->pszListSubject, entry, &len);
  }
  return 1;
}

static int KZCLI_RemoveCollectionCommand(KZCLI_EXEC_def* e) {
  if (!KZCLI_OpenConfFile(1, e->dwIPAddress, e->wPort)) return 1;
  // Done before the removal, while the action items are still in the configuration.
  if (e->iInteger == 3) MGR_S_AddAllActionItemsToStateFile();
  const int type = e->iInteger;
  const int r = REPLIB_MGR_eRepositoryStatus.load() == 1 ? KZCLI_RemoveCollection(type, e->pszString1, e->dwIPAddress, e->wPort) : 1;
  // A bad type changed nothing: its session is discarded.
  KZCLI_CloseConfFile(KZCLI_Collection(type) ? type : 4, e->dwIPAddress, e->wPort);
  e->iInteger = r;
  return 1;
}

// Takes the IDs as numbers separated by commas, such as "12,7", and aborts the active jobs that
// belong to each. An empty list is a success. One job that cannot be aborted makes the result 0,
// but the others are still tried.
int KZCLI_AbortCurrentRuns(JavaClientInfo* psClient, const char* pszIds, int iKind, DWORD dwClientIp) {
  (void)psClient;
  EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_AbortCurrentRuns : Aborting current snapshots of type [%d] MGR IDs: [%s] \n", iKind,
                  pszIds ? pszIds : "");
  if (!pszIds || !pszIds[0] || !MGR_hJobQueuesProtectionSemaphore) return 1;
  int result = 1;
  const char* p = pszIds;
  while (*p) {
    char* end = nullptr;
    const long mgrId = strtol(p, &end, 10);
    // Text that is not a number ends the parsing; the IDs before it have been handled by then.
    if (end == p) break;
    p = *end == ',' ? end + 1 : end;
    // The matching active jobs are collected under the lock and aborted after it.
    DWORD jobs[256];
    DWORD count = 0;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    DWORD current = 0, next = 0;
    while (JOB_S_GetNextActiveJobId(&current, &next) && next) {
      // A walk that returns the id it was given would never end, so it is broken off here while
      // the semaphore can still be given back.
      if (next == current) {
        EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_AbortCurrentRuns : Sorry, something is wrong with the list of jobs [%d] \n",
                        static_cast<int>(next));
        break;
      }
      JOB_RECORD_def* j = JOB_S_GetActiveJobByID(next);
      if (j && count < sizeof jobs / sizeof jobs[0] &&
          ((iKind == 3 && j->iPolicyID == mgrId) || (iKind == 1 && j->iScheduleID == mgrId))) {
        // The marks of an administrator's abort, set while the queues are held.
        j->iAbortReason = 1;
        j->flAbortedByAdministrator = 1;
        jobs[count++] = next;
      }
      current = next;
    }
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(&dwClientIp);
    for (DWORD i = 0; i < count; ++i)
      if (!JOB_S_AbortEx(jobs[i], 1001, ip[0], ip[1], ip[2], ip[3])) {
        EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_AbortCurrentRuns : Sorry, can't abort job [%d] \n", static_cast<int>(jobs[i]));
        result = 0;
      }
  }
  return result;
}

// The result has two bits: 1 when the pause values were written and the file closed, 2 when the
// aborts worked or were not asked for. So 3 is full success, 1 means that an abort failed and 2
// that a write or the close failed. It is 0 when the type or the opening is refused, or when both
// parts failed.
int KZCLI_ChangePauseStateCollection(JavaClientInfo* psClient, const char* pszPauseValue, int iType, int iAbortRuns,
                                     DWORD dwClientIp, WORD wClientPort) {
  // Classes, type 2, have no pause subject, so they are refused before the session is taken.
  if (iType != 1 && iType != 3) {
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_ChangePauseStateCollection: Java 0x%x:%d sent wrong data type for pause state update [%d]\n",
                    static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort), iType);
    return 0;
  }
  if (!KZCLI_OpenConfFile(1, dwClientIp, wClientPort)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_ChangePauseStateCollection: Java 0x%x:%d couldn't open conf file for update [%d]\n",
                    static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort), iType);
    return 0;
  }
  const KZCLI_COLLECTION_def* c = KZCLI_Collection(iType);
  const int id = KZCLI_dwCfgFileId.load();
  int result = 1;
  std::string ids;
  char entry[KZCLI_S3_CAPACITY];
  DWORD len = sizeof entry;
  for (int32_t cursor = CONF_S_ReadFirstInList(id, c->pszInfoTitle, c->pszListSubject, entry, &len); cursor;) {
    char name[KZCLI_S3_CAPACITY], elementId[KZCLI_S3_CAPACITY];
    DWORD n = sizeof name, m = sizeof elementId;
    const bool named = CONF_S_ReadString(id, entry, c->pszNameSubject, name, &n) == 1;
    // These two jobs are left out by name: their pause value is not written, and their IDs do not
    // enter the abort list.
    const bool kept = named && iType == 1 && (strcmp(name, "DR Scheduler") == 0 || strcmp(name, "Cleanup") == 0);
    if (!named || CONF_S_ReadString(id, entry, c->pszIdSubject, elementId, &m) != 1) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_ChangePauseStateCollection: Java 0x%x:%d couldn't read element [%s]\n",
                      static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort), entry);
    } else if (!kept) {
      // The ID list holds at most 2000 bytes; IDs beyond it are paused but not aborted.
      if (ids.size() + strlen(elementId) + 1 < KZCLI_S3_CAPACITY) ids += (ids.empty() ? "" : ",") + std::string(elementId);
      // Clears only the first bit and goes on, so one failed write does not keep the other
      // elements from being paused.
      if (CONF_S_WriteString(id, entry, c->pszPauseSubject, pszPauseValue) != 1) result &= ~1;
    }
    len = sizeof entry;
    // The walk can go on with its cursor, because only values in the elements' records change and
    // not the list itself.
    cursor = CONF_S_ReadNextInList(id, cursor, entry, &len);
  }
  if (!KZCLI_CloseConfFile(iType, dwClientIp, wClientPort)) {
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_COMMAND_TYPE_CHANGE_PAUSE_STATE_ALL: Java 0x%x:%d couldn't close conf file after updating "
                    "pause state of collection\n",
                    static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort));
    result &= ~1;
  }
  // The runs are aborted after the file is closed, so the configuration session is not held while
  // the jobs are stopped. This happens even if the close failed.
  if (!iAbortRuns || KZCLI_AbortCurrentRuns(psClient, ids.c_str(), iType, dwClientIp)) result |= 2;
  return result;
}

static int KZCLI_ChangePauseStateAllCommand(KZCLI_EXEC_def* e) {
  // The first string is the pause value as it will be written, and the second asks for the aborts
  // when it reads as 1; atoi gives 0 for text that is no number.
  e->iInteger = KZCLI_ChangePauseStateCollection(e->psSession, e->pszString1, e->iInteger, atoi(e->pszString2) == 1,
                                                 e->dwIPAddress, e->wPort);
  return 1;
}

int KZCLI_RestoreDefaults(KZCLI_EXEC_def* e) {
  INT value = 0;
  // The integer names the setting by the code of the command that sets it. Codes other than these
  // two are refused.
  if (e->iInteger == 0x1109)
    value = GEN_CONF_S_GetMaximumParallelFullsDefault();
  else if (e->iInteger == 0x1131)
    value = GEN_CONF_S_GetDROptimizationPercentageDefault();
  else
    return 0;
  // The setting command runs as the executor would run it, on a copy.
  KZCLI_EXEC_def inner = *e;
  inner.dwCommand = static_cast<DWORD>(e->iInteger);
  inner.iInteger = value;
  KZCLI_S_RunHandler(&inner);
  // Only an answer of exactly 1 from the setting command counts as restored.
  return inner.iInteger == 1 ? 1 : 0;
}

static int KZCLI_RestoreDefaultsCommand(KZCLI_EXEC_def* e) {
  e->iInteger = KZCLI_RestoreDefaults(e);
  return 1;
}

void KZCLI_S_RegisterConfCommands(void) {
  // Commands that change the file need the configuration class. Opening is registered for any
  // logon because reading is open to all of them, and its handler checks the right for writing
  // itself. The last column is 1 only for 0x531, which answers with a data reply.
  static const KZCLI_HANDLER_ROW_def rows[] = {
      {0x100, KZCLI_OpenFileCommand, KZCLI_CLASS_LOGON, 0},
      {0x101, KZCLI_CloseFileCommand, KZCLI_CLASS_LOGON, 0},
      {0x200, KZCLI_ReadStringCommand, KZCLI_CLASS_LOGON, 0},
      {0x201, KZCLI_WriteStringCommand, KZCLI_CLASS_CONFIG, 0},
      {0x300, KZCLI_RemoveSubjectCommand, KZCLI_CLASS_CONFIG, 0},
      {0x301, KZCLI_RemoveTitleCommand, KZCLI_CLASS_CONFIG, 0},
      {0x302, KZCLI_RemoveListCommand, KZCLI_CLASS_CONFIG, 0},
      {0x400, KZCLI_ListWriteCommand, KZCLI_CLASS_CONFIG, 0},
      {0x401, KZCLI_ListReadFirstCommand, KZCLI_CLASS_LOGON, 0},
      {0x402, KZCLI_ListReadNextCommand, KZCLI_CLASS_LOGON, 0},
      {0x403, KZCLI_ListEraseCommand, KZCLI_CLASS_CONFIG, 0},
      {0x530, KZCLI_GetConfFileSizeCommand, KZCLI_CLASS_LOGON, 0},
      {0x531, KZCLI_GetChunkCommand, KZCLI_CLASS_LOGON, 1},
      {0x534, KZCLI_SetChunkCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1160, KZCLI_RemoveCollectionCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1360, KZCLI_ChangePauseStateAllCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1999, KZCLI_RestoreDefaultsCommand, KZCLI_CLASS_CONFIG, 0},
  };
  KZCLI_S_SetCommandHandlers(rows);
}
