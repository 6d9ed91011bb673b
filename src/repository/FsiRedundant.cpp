// Signature files, moving aside and the deletion of old versions; the
// location walks are in FsiRedundantSync.cpp.
#include "repository/FsiRedundant.h"

#include "foundation/Crc32.h"
#include "foundation/Date.h"
#include "foundation/HandleMgr.h"
#include "foundation/WinUtilsVolumes.h"
#include "foundation/CrashDump.h"
#include "platform/mlFileFunctions.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "foundation/mlCat.h"
#include "service/CLog.h"
#include "service/Init.h"

#include <atomic>
#include <chrono>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

// The name after the last backslash or, when there is none, the last '/'.
const char* FileNameOf(const char* pszPath) {
  const char* s = strrchr(pszPath, '\\');
  if (!s) s = strrchr(pszPath, '/');
  return s ? s + 1 : nullptr;
}

long long SigningStamp() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<long long>(__rdtsc());
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
#endif
}

// A path of the data folder's tree, outside the Mirror folder, is signed
// over a staging copy.
bool NeedsStagingCopy(const char* pszPath) {
  char common[4096];
  if (ml_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common) != S_OK) {
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: ml_SHGetFolderPath fail to get common path\n");
    return false;
  }
  for (char* p = common; *p; ++p)
    if (*p == '\\') *p = '/';
  return strncasecmp(pszPath, common, strlen(common)) == 0 && !strstr(pszPath, "mirror");
}

int CloseSig(int h, const char* pszSig, const char* pszWhich) {
  if (CONF_S_CloseFile(h) != 1) {
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Sorry, can't CONF_S_CloseFile %s[%s] \n", pszWhich, pszSig);
    return 0;
  }
  return 1;
}

// Held across one signing, from the staging copy to the ".sig" written:
// every signer of a file stages it in the same "<file>.tmp", and a value
// computed before another thread's write of the file must not land after
// that thread's own signature of it. Signings are short and take no other
// lock of this module before this one (recursive: the checked opens of a
// signing may reach a signing of their own).
std::recursive_timed_mutex g_signLock;

// Held shared by each spread of a signed file to the locations, from its
// first copy to its last; the end of the process takes it whole, so that
// the process never ends between a copy and its ".sig".
std::shared_timed_mutex g_spreadGate;

std::atomic<unsigned> g_pairCounter{0};

uint64_t Sign(const char* pszPath, const char* pszName, const std::string& sig, int iCheckedOpen) {
  std::lock_guard<std::recursive_timed_mutex> signing(g_signLock);
  const std::string tmp = std::string(pszPath) + FSI_REDUNDENT_TMP_SUFFIX;
  bool staged = false;
  if (NeedsStagingCopy(pszPath)) {
    // Through a temporary name: a signing cut short never leaves part of a
    // file as the staging copy.
    if (ml_SafeCopyFile(pszPath, tmp.c_str(), FALSE)) {
      staged = true;
    } else {
      EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: CopyFile to (tmp file) [%s] fail\n", tmp.c_str());
      if (!ml_DeleteFile(tmp.c_str()) && ml_GetFileAttributes(tmp.c_str()) != INVALID_FILE_ATTRIBUTES)
        EVENT_LOG_TRACE(14, FSI, "Also unlink of (tmp file)  [%s] fail\n", tmp.c_str());
    }
  }
  uint64_t value = FSI_REDUNDENT_ComputeSignature(staged ? tmp.c_str() : pszPath, iCheckedOpen);
  if (!value) return 0;
  int h = CONF_S_OpenFile(sig.c_str(), CONF_OPEN_ALWAYS, iCheckedOpen);
  if (h == -1) {
    WinUtils_S_MakeFileNormal(sig.c_str());
    h = CONF_S_OpenFile(sig.c_str(), CONF_OPEN_ALWAYS, iCheckedOpen);
  }
  if (h == -1) {
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Sorry, can't CONF_S_OpenFile [%s] \n", sig.c_str());
    return 0;
  }
  char sigText[32];
  char onText[32];
  snprintf(sigText, sizeof sigText, "0x%x", static_cast<unsigned>(value));
  snprintf(onText, sizeof onText, "%lld", SigningStamp());
  const char* subjects[] = {"File name", "Siganture", "On"};
  const char* values[] = {pszName, sigText, onText};
  // The three values replace the ".sig" in one step.
  CONF_S_BeginChanges(h);
  for (int i = 0; i < 3; ++i)
    if (CONF_S_WriteString(h, FSI_REDUNDENT_SIG_TITLE, subjects[i], values[i]) != 1) {
      CONF_S_CloseFile(h);
      EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Sorry, can't CONF_S_WriteString (%d) [%s] \n", i + 1,
                      sig.c_str());
      return 0;
    }
  if (CONF_S_EndChanges(h) != 1) {
    CONF_S_CloseFile(h);
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Sorry, can't write [%s] \n", sig.c_str());
    return 0;
  }
  if (!CloseSig(h, sig.c_str(), "")) return 0;
  struct stat a{}, b{};
  if (staged && HANDLE_MGR_stat(tmp.c_str(), &a) == 0 && HANDLE_MGR_stat(pszPath, &b) == 0 && a.st_size != b.st_size)
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: *** MISMATCH SIZES BETWEEN FILE [%s] AND [%s] \n",
                    pszPath, tmp.c_str());
  return value;
}

// Why a path that exists cannot be used as a signed file or ".sig" (a
// folder, or a file that does not open); empty when it can, or is missing.
std::string UnusableReason(const char* pszPath) {
  struct stat st{};
  if (HANDLE_MGR_stat(pszPath, &st) != 0) {
    // Missing (or a path that cannot name a file) is not unusable.
    const int err = errno;
    return err == EACCES || err == EIO || err == ELOOP || err == EOVERFLOW ? strerror(err) : "";
  }
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  int h = HANDLE_MGR_OpenNoCheck(pszPath, _O_RDONLY | _O_BINARY, 0);
  if (h == -1) return std::string("it cannot be opened (") + strerror(errno) + ")";
  HANDLE_MGR_Close(h);
  return "";
}

// The file's signature checked against its ".sig"; *pFound says what was
// found (FSI_FOUND_*).
uint64_t Verify(const char* pszPath, const char* pszName, const std::string& sig, int iCheckedOpen, int* pFound) {
  *pFound = FSI_FOUND_UNUSABLE;
  uint64_t value = FSI_REDUNDENT_ComputeSignature(pszPath, iCheckedOpen);
  if (!value) return 0;
  // A missing ".sig" fails at once, without the engine's retry; so does one
  // that is a folder.
  struct stat st{};
  const bool present = HANDLE_MGR_stat(sig.c_str(), &st) == 0;
  if (present && !S_ISREG(st.st_mode)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Failed CONF_S_OpenFile [%s] \n", sig.c_str());
    return 0;
  }
  int h = present ? CONF_S_OpenFile(sig.c_str(), CONF_OPEN_EXISTING, iCheckedOpen) : -1;
  if (h == -1) {
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Failed CONF_S_OpenFile [%s] \n", sig.c_str());
    *pFound = present ? (UnusableReason(sig.c_str()).empty() ? FSI_FOUND_SIG_DAMAGED : FSI_FOUND_UNUSABLE)
                      : FSI_FOUND_NO_SIG;
    return 0;
  }
  // Each failure closes the ".sig" (its close traced with the step's number).
  auto fail = [&](const char* pszLine, const char* pszStep, int iFound) -> uint64_t {
    EVENT_LOG_TRACE(14, FSI, "%s [%s] \n", pszLine, sig.c_str());
    CloseSig(h, sig.c_str(), pszStep);
    *pFound = iFound;
    return 0;
  };
  // A subject that is present and not empty.
  char text[520];
  auto read = [&](const char* pszSubject) {
    DWORD len = sizeof text;
    return CONF_S_ReadString(h, FSI_REDUNDENT_SIG_TITLE, pszSubject, text, &len) == 1 && text[0];
  };
  if (!read("File name"))
    return fail("FSI_REDUNDENT_SignatureFile: Failed CONF_S_ReadString \"Parameters\",\"File name\"", "(1) ",
                FSI_FOUND_SIG_DAMAGED);
  if (strcasecmp(text, pszName) != 0)
    return fail("FSI_REDUNDENT_SignatureFile: Failed File name comparison", "(2) ", FSI_FOUND_NAME_MISMATCH);
  if (!read("Siganture"))
    return fail("FSI_REDUNDENT_SignatureFile: Failed CONF_S_ReadString \"Parameters\",\"Siganture\"", "(3) ",
                FSI_FOUND_SIG_DAMAGED);
  unsigned stored = 0;
  if (sscanf(text, "0x%x", &stored) != 1)
    return fail("FSI_REDUNDENT_SignatureFile: Failed signature comparison", "(4) ", FSI_FOUND_SIG_DAMAGED);
  if (stored != static_cast<unsigned>(value))
    return fail("FSI_REDUNDENT_SignatureFile: Failed signature comparison", "(4) ", FSI_FOUND_MISMATCH);
  if (!read("On"))
    return fail("FSI_REDUNDENT_SignatureFile: Failed CONF_S_ReadString \"Parameters\",\"On\"", "(5) ",
                FSI_FOUND_SIG_DAMAGED);
  if (!CloseSig(h, sig.c_str(), "")) return 0;
  *pFound = FSI_FOUND_GOOD;
  return value;
}

// One message of the catalogue to the event log, the trace and the console
// (or the journal of a service), where the operator looks.
void TellOperator(WORD wType, INT iMessage, ...) {
  char* text = nullptr;
  va_list args;
  va_start(args, iMessage);
  ml_catVsprintf(&text, iMessage, args);
  va_end(args);
  const char* said = text ? text : "";
  OS_STD_EVENT_LOG_I_Report(wType, static_cast<DWORD>(iMessage), "%s", said);
  EVENT_LOG_TRACE(wType == EVENTLOG_ERROR_TYPE ? 18 : 14, FSI, "%s\n", said);
  printf("%s\n", said);
  fflush(stdout);
  ml_catFreeNotNull(text);
}

std::atomic<unsigned long> g_unknownTimeCounter{0};

// "<folder><name>.<time>.OLD"; 1 or 0 (traced).
int MoveAside(const char* pszFrom, const std::string& oldFolder, const char* pszTime, bool isSig,
              std::string* pTo = nullptr) {
  const char* name = strrchr(pszFrom + 1, '/');
  name = name ? name + 1 : nullptr;
  if (!name) {
    if (isSig) EVENT_LOG_TRACE(14, FSI, "RenameConfigurationFiles: Can't find the '//' sign in sig file\n");
    return 0;
  }
  const std::string to = oldFolder + name + "." + pszTime + ".OLD";
  if (!ml_MoveFileEx(pszFrom, to.c_str(), 0)) {
    int err = errno;
    if (isSig)
      EVENT_LOG_TRACE(14, FSI, "RenameConfigurationFiles (sig): FAILED ml_rename: [%s] to [%s] FAILED error (%d).\n",
                      pszFrom, to.c_str(), err);
    else
      EVENT_LOG_TRACE(14, FSI, "RenameConfigurationFiles: FAILED ml_rename: [%s] to [%s] error (%d)\n", pszFrom,
                      to.c_str(), err);
    return 0;
  }
  EVENT_LOG_TRACE(4, FSI, isSig ? "RenameConfigurationFiles (sig): SUCCEED ml_rename: [%s] to [%s]\n"
                                : "RenameConfigurationFiles: SUCCEED ml_rename: [%s] to [%s]\n",
                  pszFrom, to.c_str());
  EVENT_LOG_TRACE(4, FSI, "RenameConfigurationFiles: File [%s] was removed\n", pszFrom);
  if (pTo) *pTo = to;
  return 1;
}

void DeleteOlderThanLimit(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  std::error_code ec;
  const time_t now = time(nullptr);
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() < prefix.size() + suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    struct stat st{};
    const std::string path = it->path().string();
    if (HANDLE_MGR_stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A Linux file keeps no settable creation time: its last change decides.
    if (st.st_mtime + FSI_REDUNDENT_OLD_FILE_AGE_SECONDS < now) ml_DeleteFile(path.c_str());
  }
}

}  // namespace

uint64_t FSI_REDUNDENT_ComputeSignature(const char* pszPath, int iCheckedOpen) {
  int h = iCheckedOpen ? HANDLE_MGR_Open(pszPath, _O_RDONLY | _O_BINARY, 0)
                       : HANDLE_MGR_OpenNoCheck(pszPath, _O_RDONLY | _O_BINARY, 0);
  if (h == -1) {
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Sorry, can't CONF_S_OpenFile [%s] \n", pszPath);
    return 0;
  }
  DWORD crc = 0xFFFFFFFFu;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    int n = HANDLE_MGR_read(h, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      HANDLE_MGR_Close(h);
      EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Failed reading from file [%s] \n", pszPath);
      return 0;
    }
    if (n == 0) break;
    crc = CalcHashValueWithLength(buffer.data(), crc, static_cast<size_t>(n));
  }
  if (HANDLE_MGR_Close(h) != 1) {
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Sorry, can't CONF_S_CloseFile [%s] \n", pszPath);
    return 0;
  }
  return crc;
}

uint64_t FSI_REDUNDENT_SignatureFile(const char* pszPath, int iVerify, int iCheckedOpen) {
  if (!pszPath) return 0;
  const char* name = FileNameOf(pszPath);
  if (!name) {
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_SignatureFile: Sorry, can't get file name without path [%s] \n", pszPath);
    return 0;
  }
  const std::string sig = std::string(pszPath) + FSI_REDUNDENT_SIG_SUFFIX;
  int found = FSI_FOUND_GOOD;
  return iVerify ? Verify(pszPath, name, sig, iCheckedOpen, &found) : Sign(pszPath, name, sig, iCheckedOpen);
}

int FSI_REDUNDENT_S_CheckFile(const char* pszPath, int iCheckedOpen, uint64_t* pqwSignature) {
  if (pqwSignature) *pqwSignature = 0;
  if (!pszPath) return FSI_FOUND_ABSENT;
  if (!UnusableReason(pszPath).empty()) return FSI_FOUND_UNUSABLE;
  if (ml_GetFileAttributes(pszPath) == INVALID_FILE_ATTRIBUTES) return FSI_FOUND_ABSENT;
  const char* name = FileNameOf(pszPath);
  if (!name) return FSI_FOUND_UNUSABLE;
  int found = FSI_FOUND_GOOD;
  uint64_t value = Verify(pszPath, name, std::string(pszPath) + FSI_REDUNDENT_SIG_SUFFIX, iCheckedOpen, &found);
  if (pqwSignature) *pqwSignature = value;
  return found;
}

const char* FSI_REDUNDENT_S_FoundText(int iFound) {
  switch (iFound) {
    case FSI_FOUND_GOOD: return "valid signature";
    case FSI_FOUND_ABSENT: return "missing file";
    case FSI_FOUND_NO_SIG: return "missing .sig";
    case FSI_FOUND_SIG_DAMAGED: return "unreadable .sig";
    case FSI_FOUND_MISMATCH: return "signature mismatch";
    case FSI_FOUND_NAME_MISMATCH: return "name mismatch in its .sig";
    default: return "unusable file or .sig";
  }
}

int FSI_REDUNDENT_S_CheckUsable(const char* pszPath) {
  if (!pszPath) return 1;
  const std::string sig = std::string(pszPath) + FSI_REDUNDENT_SIG_SUFFIX;
  for (const std::string& path : {std::string(pszPath), sig}) {
    const std::string why = UnusableReason(path.c_str());
    if (why.empty()) continue;
    TellOperator(EVENTLOG_ERROR_TYPE, FSI_REDUNDENT_MSG_UNUSABLE, path.c_str(), why.c_str());
    return 0;
  }
  return 1;
}

namespace {

// The data folder's "OldConfFiles/" (created) and the time text of a move.
std::string OldFolderAndTime(char (&when)[64]) {
  const std::string oldFolder = std::string(szFilesPath) + "/" + FSI_REDUNDENT_OLD_FOLDER + "/";
  ml_mkdir(oldFolder.c_str());
  if (!DATE_S_GetTimeAsStringForFileName(when, sizeof when))
    snprintf(when, sizeof when, "UNKNOWN_TIME_%lu", g_unknownTimeCounter.fetch_add(1, std::memory_order_relaxed));
  return oldFolder;
}

}  // namespace

int FSI_REDUNDENT_S_KeepEditedCopy(const char* pszPath, int iFound) {
  if (!pszPath || !szFilesPath[0]) return 0;
  const char* name = strrchr(pszPath, '/');
  name = name ? name + 1 : pszPath;
  char when[64];
  const std::string oldFolder = OldFolderAndTime(when);
  const std::string to = oldFolder + name + "." + when + ".OLD";
  if (!ml_SafeCopyFile(pszPath, to.c_str(), TRUE)) {
    TellOperator(EVENTLOG_ERROR_TYPE, FSI_REDUNDENT_MSG_NOT_MOVED, pszPath, FSI_REDUNDENT_S_FoundText(iFound));
    return 0;
  }
  const std::string sig = std::string(pszPath) + FSI_REDUNDENT_SIG_SUFFIX;
  if (ml_GetFileAttributes(sig.c_str()) != INVALID_FILE_ATTRIBUTES)
    ml_SafeCopyFile(sig.c_str(), (oldFolder + name + FSI_REDUNDENT_SIG_SUFFIX + "." + when + ".OLD").c_str(), TRUE);
  TellOperator(EVENTLOG_WARNING_TYPE, FSI_REDUNDENT_MSG_KEPT_EDITED, pszPath, FSI_REDUNDENT_S_FoundText(iFound),
               to.c_str());
  return 1;
}

int FSI_REDUNDENT_S_MoveDamagedAside(const char* pszPath, int iFound) {
  // Without a data folder there is no "OldConfFiles" to move into.
  if (!pszPath || !szFilesPath[0]) return 0;
  const std::string sig = std::string(pszPath) + FSI_REDUNDENT_SIG_SUFFIX;
  char when[64];
  const std::string oldFolder = OldFolderAndTime(when);
  // Two files of one name (the location list and its mirror copy) moved in
  // the same millisecond keep apart: a move never replaces a file.
  const char* slash = strrchr(pszPath, '/');
  const std::string name = slash ? slash + 1 : pszPath;
  const size_t stem = strnlen(when, sizeof when);
  for (int n = 1; n < 100 && ml_GetFileAttributes((oldFolder + name + "." + when + ".OLD").c_str()) !=
                                 INVALID_FILE_ATTRIBUTES;
       ++n)
    snprintf(when + stem, sizeof when - stem, "_%d", n);
  std::string to;
  if (!MoveAside(pszPath, oldFolder, when, false, &to)) {
    TellOperator(EVENTLOG_ERROR_TYPE, FSI_REDUNDENT_MSG_NOT_MOVED, pszPath, FSI_REDUNDENT_S_FoundText(iFound));
    return 0;
  }
  // The ".sig" goes with it; a file without one moves alone.
  if (ml_GetFileAttributes(sig.c_str()) != INVALID_FILE_ATTRIBUTES) MoveAside(sig.c_str(), oldFolder, when, true);
  TellOperator(EVENTLOG_WARNING_TYPE, FSI_REDUNDENT_MSG_MOVED_ASIDE, pszPath, FSI_REDUNDENT_S_FoundText(iFound),
               to.c_str());
  return 1;
}

void FSI_REDUNDENT_S_ReportRestored(const char* pszPath, const char* pszCopy) {
  if (pszPath && pszCopy) TellOperator(EVENTLOG_WARNING_TYPE, FSI_REDUNDENT_MSG_RESTORED, pszPath, pszCopy);
}

int RenameConfigurationFiles(const char* pszPath, const char* pszSigPath) {
  if (!pszPath || !pszSigPath) return 0;
  const char sep = pszPath[0] == '\\' ? '\\' : '/';
  if (!strchr(pszPath + 1, sep)) {
    EVENT_LOG_TRACE(14, FSI, "RenameConfigurationFiles: Can't find the separator '%c' on file path [%s]\n", sep,
                    pszPath);
    return 0;
  }
  const std::string oldFolder = std::string(szFilesPath) + "/" + FSI_REDUNDENT_OLD_FOLDER + "/";
  ml_mkdir(oldFolder.c_str());
  char when[64];
  if (!DATE_S_GetTimeAsStringForFileName(when, sizeof when))
    snprintf(when, sizeof when, "UNKNOWN_TIME_%lu", g_unknownTimeCounter.fetch_add(1, std::memory_order_relaxed));
  if (!MoveAside(pszPath, oldFolder, when, false)) {
    EVENT_LOG_TRACE(14, FSI, "RenameConfigurationFiles: Sig file [%s] was not renamed\n", pszSigPath);
    return 0;
  }
  return MoveAside(pszSigPath, oldFolder, when, true);
}

int FSI_REDUNDENT_S_DeleteOldConfAndDumpFiles(void) {
  DeleteOlderThanLimit(std::string(szFilesPath) + "/" + FSI_REDUNDENT_OLD_FOLDER, "", "");
  // The crash path's own dump names.
  DeleteOlderThanLimit(szFilesPath, std::string("memory_dump_") + CRASH_PROGRAM_NAME, ".dmp");
  return 1;
}

FsiSpreadHold::FsiSpreadHold() { g_spreadGate.lock_shared(); }
FsiSpreadHold::~FsiSpreadHold() { g_spreadGate.unlock_shared(); }

int FSI_REDUNDENT_S_TakeSignedPair(const char* pszPath, std::string* pCopy) {
  if (!pszPath || !pCopy) return 0;
  const std::string staging = std::string(pszPath) + FSI_REDUNDENT_TMP_SUFFIX;
  const std::string copy = std::string(pszPath) + ".pair" + std::to_string(getpid()) + "_" +
                           std::to_string(g_pairCounter.fetch_add(1, std::memory_order_relaxed));
  std::lock_guard<std::recursive_timed_mutex> signing(g_signLock);
  const bool hasStaging = ml_GetFileAttributes(staging.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!ml_CopyFile(hasStaging ? staging.c_str() : pszPath, copy.c_str(), FALSE) ||
      !ml_CopyFile((std::string(pszPath) + FSI_REDUNDENT_SIG_SUFFIX).c_str(), (copy + FSI_REDUNDENT_SIG_SUFFIX).c_str(),
                   FALSE)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_S_TakeSignedPair: can't copy [%s] and its signature\n", pszPath);
    FSI_REDUNDENT_S_DropSignedPair(pszPath, copy.c_str(), 0);
    return 0;
  }
  *pCopy = copy;
  return 1;
}

void FSI_REDUNDENT_S_DropSignedPair(const char* pszPath, const char* pszCopy, int flSpread) {
  if (!pszPath || !pszCopy) return;
  const std::string sig = std::string(pszCopy) + FSI_REDUNDENT_SIG_SUFFIX;
  std::lock_guard<std::recursive_timed_mutex> signing(g_signLock);
  // The staging copy has served once the ".sig" is still the one spread: a
  // signing since then left a staging copy of its own for its own spread.
  if (flSpread && FSI_REDUNDENT_ComputeSignature(sig.c_str(), 0) ==
                      FSI_REDUNDENT_ComputeSignature((std::string(pszPath) + FSI_REDUNDENT_SIG_SUFFIX).c_str(), 0))
    ml_DeleteFile((std::string(pszPath) + FSI_REDUNDENT_TMP_SUFFIX).c_str());
  ml_DeleteFile(pszCopy);
  ml_DeleteFile(sig.c_str());
}

void FSI_REDUNDENT_S_StageBeforeWrite(const char* pszPath) {
  if (!pszPath || !NeedsStagingCopy(pszPath)) return;
  const std::string staging = std::string(pszPath) + FSI_REDUNDENT_TMP_SUFFIX;
  std::lock_guard<std::recursive_timed_mutex> signing(g_signLock);
  if (ml_GetFileAttributes(staging.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  if (FSI_REDUNDENT_S_CheckFile(pszPath, 0, nullptr) != FSI_FOUND_GOOD) return;
  if (!ml_SafeCopyFile(pszPath, staging.c_str(), FALSE))
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_S_StageBeforeWrite: can't copy [%s] to [%s]\n", pszPath, staging.c_str());
}

int FSI_REDUNDENT_S_MendCutSigning(const char* pszPath) {
  if (!pszPath || FSI_REDUNDENT_S_CheckFile(pszPath, 0, nullptr) != FSI_FOUND_MISMATCH) return 0;
  const char* name = FileNameOf(pszPath);
  const std::string staging = std::string(pszPath) + FSI_REDUNDENT_TMP_SUFFIX;
  std::lock_guard<std::recursive_timed_mutex> signing(g_signLock);
  if (!name || ml_GetFileAttributes(staging.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  int found = FSI_FOUND_GOOD;
  if (Verify(staging.c_str(), name, std::string(pszPath) + FSI_REDUNDENT_SIG_SUFFIX, 0, &found) &&
      found == FSI_FOUND_GOOD) {
    // The ".sig" is the staging copy's: the file was written after its last
    // signing and the process ended before it was signed. The signed
    // version goes back.
    if (!ml_SafeCopyFile(staging.c_str(), pszPath, FALSE)) {
      EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_S_MendCutSigning: can't copy [%s] back to [%s]\n", staging.c_str(),
                      pszPath);
      return 0;
    }
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_S_MendCutSigning: [%s] was written after its last signing: its signed version was put back\n",
                    pszPath);
    return 1;
  }
  // The staging copy holds the file's bytes: a signing was cut between its
  // staging copy and its ".sig". It is signed again.
  struct stat a{}, b{};
  if (HANDLE_MGR_stat(staging.c_str(), &a) != 0 || HANDLE_MGR_stat(pszPath, &b) != 0 || a.st_size != b.st_size)
    return 0;
  const uint64_t value = FSI_REDUNDENT_ComputeSignature(pszPath, 0);
  if (!value || value != FSI_REDUNDENT_ComputeSignature(staging.c_str(), 0)) return 0;
  if (!FSI_REDUNDENT_SignatureFile(pszPath, FSI_REDUNDENT_SIGN, 0)) return 0;
  EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_S_MendCutSigning: the signing of [%s] was cut short: it was signed again\n",
                  pszPath);
  return 1;
}

int FSI_REDUNDENT_S_QuiesceForExit(unsigned uMilliseconds) {
  const auto wait = std::chrono::milliseconds(uMilliseconds);
  // Neither is given back: nothing spreads or signs after this. The spreads
  // first: one that runs may still take the signing lock to end.
  const bool spreading = g_spreadGate.try_lock_for(wait);
  const bool signing = g_signLock.try_lock_for(wait);
  if (!signing || !spreading)
    EVENT_LOG_TRACE(14, FSI, "FSI_REDUNDENT_S_QuiesceForExit: a %s still runs after %u ms; the process ends anyway\n",
                    signing ? "spread" : "signing", uMilliseconds);
  return signing && spreading;
}
