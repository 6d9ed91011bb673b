/*
 * Brings the server's main files into their signed form the first time they are opened. A static
 * object hooks the check into the file wrappers, and each open then passes its path to
 * MIGRATE_S_CheckQuelmSpecificFile, which picks files by name, skips those with a valid signature,
 * and converts or signs the rest. Of the contents only conf.txt is rewritten, through a temporary
 * file that replaces the original once it is complete. The hook works until
 * MIGRATE_flAllFilesWereMigrated is set. The two byte and text conversions at the end stand apart
 * from this path.
 */
#include "service/Migrate.h"

#include "foundation/FileWrappers.h"
#include "platform/mlFileFunctions.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

// The signature files of the redundant-file service come with the repository
// store; until it is linked in, a signature check answers "not valid" and
// signing fails.
__attribute__((weak)) extern uint64_t FSI_REDUNDENT_SignatureFile(const char* pszPath, int iVerify, int iCheckedOpen);

const MIG_QUELM_FILE_INFO_def MIG_psQuelmFileINFO[MIGRATE_FILE_COUNT] = {
    {"history.txt", {0, 0, 0}, MIGRATE_TYPE_HISTORY, MIGRATE_CLASS_CONVERT},
    {"inprogress.txt", {0, 0, 0}, MIGRATE_TYPE_INPROGRESS, MIGRATE_CLASS_CONVERT},
    {"state.txt", {0, 0, 0}, MIGRATE_TYPE_STATE, MIGRATE_CLASS_CONVERT},
    {"conf.txt", {0, 0, 0}, MIGRATE_TYPE_CONF, MIGRATE_CLASS_CONVERT},
    {"quelm_conf.txt", {0, 0, 0}, MIGRATE_TYPE_QUELM_CONF, MIGRATE_CLASS_CONVERT},
    {"disks.res", {0, 0, 0}, MIGRATE_TYPE_DISKS, MIGRATE_CLASS_CONVERT},
    {"users_enc.txt", {0, 0, 0}, MIGRATE_TYPE_USERS, MIGRATE_CLASS_SIGN_ONLY},
};

Relaxed<DWORD> MIGRATE_flAllFilesWereMigrated = 0;
// Raised by MIGRATE_Finish for a file that was merely signed as well, so it does not prove that
// any content changed.
Relaxed<DWORD> MIGRATE_flAFileWasMigratedFromVersion_1_1_15 = 0;

namespace {

// Run by the file wrappers before every open until the start-up sequence
// declares all files migrated; then it takes itself out.
void MIGRATE_CheckOnOpen(const char* pszPath) {
  if (MIGRATE_flAllFilesWereMigrated) {
    WIN_pfnMigrationCheck = nullptr;
    return;
  }
  MIGRATE_S_CheckQuelmSpecificFile(pszPath);
}

// The constructor runs during static initialisation, so the hook is in place before main.
// WIN_pfnMigrationCheck must not have a run-time initialiser of its own: that could run later and
// drop the hook.
struct MigrationCheckRegistration {
  MigrationCheckRegistration() { WIN_pfnMigrationCheck = MIGRATE_CheckOnOpen; }
} g_registration;

// With iVerify 1 the signature is checked, with 0 it is written; 0 means failure in both cases.
uint64_t MIGRATE_Signature(const char* pszPath, int iVerify) {
  return FSI_REDUNDENT_SignatureFile ? FSI_REDUNDENT_SignatureFile(pszPath, iVerify, 0) : 0;
}

void MIGRATE_CustomerLog(int iMessage, const char* pszPath) { CLOG_Add(iMessage, pszPath); }

// One line of at most MIGRATE_LINE_SIZE bytes with its line feed; the length, 0 at the end.
size_t MIG_ReadLine(FILE* f, char* buffer) {
  // The buffer needs MIGRATE_LINE_SIZE + 1 bytes for the closing zero. A longer line comes back in
  // pieces over several calls. A read error also gives 0, so the caller has to ask ferror.
  size_t n = 0;
  int c;
  while (n < MIGRATE_LINE_SIZE && (c = getc(f)) != EOF) {
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = 0;
  return n;
}

// The file after replacing it through the rename dance; 1/0.
int MIGRATE_CopyMigrateFileToSource(const std::string& tmp, const char* pszPath) {
  // The original waits under this name until the new file is in place, so that it can be put back
  // if the second rename fails. A leftover from an earlier run is removed first. On failure tmp is
  // left for the caller to delete.
  std::string ren = std::string(pszPath) + "_mig_ren.tmp";
  ml_unlink(ren.c_str());
  if (ml_rename(pszPath, ren.c_str()) != 0) {
    EVENT_LOG_TRACE(14, MIGRATE, "MIGRATE_CopyMigrateFileToSource: Couldn't copy %s to file %s!\n", pszPath,
                    ren.c_str());
    return 0;
  }
  if (ml_rename(tmp.c_str(), pszPath) != 0) {
    ml_rename(ren.c_str(), pszPath);
    EVENT_LOG_TRACE(14, MIGRATE, "MIGRATE_CopyMigrateFileToSource: Couldn't copy %s to file %s!\n", tmp.c_str(),
                    pszPath);
    return 0;
  }
  ml_unlink(ren.c_str());
  return 1;
}

int MIGRATE_Finish(const char* pszPath) {
  MIGRATE_flAFileWasMigratedFromVersion_1_1_15 = 1;
  EVENT_LOG_TRACE(6, MIGRATE, "MIGRATE_S_CheckQuelmSpecificFile: Done (file %s)!\n", pszPath);
  MIGRATE_CustomerLog(MIGRATE_CLOG_MIGRATED, pszPath);
  return MIGRATE_DONE;
}

int MIGRATE_Failed(const char* pszPath) {
  MIGRATE_CustomerLog(MIGRATE_CLOG_FAILED, pszPath);
  EVENT_LOG_TRACE(14, MIGRATE, "MIGRATE_S_CheckQuelmSpecificFile: MIGRATE_MigrateFileToNewVersion return false on file %s !\n",
                  pszPath);
  return MIGRATE_FAILED;
}

}  // namespace

int CheckValidityAndFileExtTypeOfQuelmFileName(const char* pszPath, DWORD* pdwType, DWORD* pdwVersionClass) {
  if (!pszPath) return 0;
  const char* name = pszPath;
  // Both separators count, so Windows and Linux paths work. The outputs are untouched when the
  // name is not in the table.
  for (const char* p = pszPath; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  for (const MIG_QUELM_FILE_INFO_def& e : MIG_psQuelmFileINFO)
    if (strcasecmp(name, e.szFileName) == 0) {
      if (pdwType) *pdwType = e.dwFileType;
      if (pdwVersionClass) *pdwVersionClass = e.dwVersionClass;
      return 1;
    }
  return 0;
}

int CheckIfFileExists(const char* pszPath) {
  int fd = ml_open(pszPath, _O_RDONLY | _O_BINARY);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  // Only "no such file" counts as absent. A file that exists but can't be opened, for example for
  // lack of rights, counts as present, so a signature file in that state is not treated as
  // missing.
  return errno == ENOENT ? 0 : 1;
}

int CheckSigFileVersion(const char* pszSignaturePath) {
  int h = CONF_OpenFile(pszSignaturePath, CONF_OPEN_READ_ONLY, 0);
  if (h == -1) return 0;
  char name[CONF_LINE_BUFFER_SIZE];
  DWORD len = sizeof name;
  int r = CONF_S_ReadString(h, "Parameters", "File name", name, &len);
  CONF_S_CloseFile(h);
  if (r != 1) return MIGRATE_SIG_UNREADABLE;
  std::string own = std::string(name) + ".sig";
  // The comparison is exact, folder and case included: "/a/conf.txt" inside matches
  // "/a/conf.txt.sig", while the same pair moved to "/b" counts as the signature of another file.
  return own == pszSignaturePath ? MIGRATE_SIG_OF_THIS_FILE : MIGRATE_SIG_OF_ANOTHER_FILE;
}

int MIGRATE_GetNewDBList(const char* pszLine, char* pszOut, DWORD dwOutSize, int iDatabaseType) {
  if (!pszLine || !pszOut || !dwOutSize) return 0;
  const char* forAt = strstr(pszLine, " for ");
  const char* onAt = nullptr;
  // Finds the last " on ", whereas " for " is the first one. Both must be present whatever the
  // type, or the line is refused.
  for (const char* p = strstr(pszLine, " on "); p; p = strstr(p + 1, " on ")) onAt = p;
  if (!forAt || !onAt) {
    EVENT_LOG_TRACE(18, MIGRATE, "MIGRATE_GetNewDBList: bad database list line [%s]\n", pszLine);
    return 0;
  }
  std::string out;
  // Types 1 and 4 lose the part from " for " up to the last " on ": "Signature 1a for 1 on X"
  // becomes "Signature 1a on X". Type 2 gets a semicolon: "Signature 1a for 2 on X" becomes
  // "Signature 1a for 2; on X". Other types stay as they are.
  if ((iDatabaseType == 1 || iDatabaseType == 4) && forAt < onAt)
    out = std::string(pszLine, forAt) + onAt;
  else if (iDatabaseType == 2)
    out = std::string(pszLine, onAt) + "; " + (onAt + 1);
  else
    out = pszLine;
  if (out.size() >= dwOutSize) return 0;
  memcpy(pszOut, out.c_str(), out.size() + 1);
  return 1;
}

// The original is only read until the temporary file is completely written and closed, so a
// failure before the renames leaves it untouched.
int MIGRATE_MigrateConfFileToNewVersion(const char* pszPath) {
  std::string tmp = std::string(pszPath) + "_mig.tmp";
  FILE* out = ml_fopen(tmp.c_str(), "wb");
  if (!out) {
    EVENT_LOG_TRACE(14, MIGRATE, "MIGRATE_MigrateConfFileToNewVersion: Couldn't open %s!\n", tmp.c_str());
    return 0;
  }
  FILE* in = ml_fopen(pszPath, "rb");
  if (!in) {
    EVENT_LOG_TRACE(14, MIGRATE, "MIGRATE_MigrateConfFileToNewVersion: Couldn't open %s!\n", pszPath);
    fclose(out);
    ml_unlink(tmp.c_str());
    return 0;
  }
  char line[MIGRATE_LINE_SIZE + 1];
  char converted[2 * MIGRATE_LINE_SIZE + 8];
  int ok = 1;
  for (size_t n; ok && (n = MIG_ReadLine(in, line)) > 0;) {
    const char* text = line;
    // The count from the reader, not strlen, so that a line holding zero bytes is copied whole.
    size_t len = n;
    unsigned signature = 0;
    int type = 0;
    // The prefix test is needed because sscanf lets the tab in its format match any white space or
    // none. A signature line without a type number is copied unchanged.
    if (strncmp(line, "\tSignature ", 11) == 0 && sscanf(line, "\tSignature %x for %d", &signature, &type) == 2) {
      if (!MIGRATE_GetNewDBList(line, converted, sizeof converted, type)) {
        EVENT_LOG_TRACE(14, MIGRATE, "MIGRATE_MigrateConfFileToNewVersion: MIGRATE_GetNewDBList failed\n");
        ok = 0;
        break;
      }
      text = converted;
      len = strlen(converted);
    }
    if (fwrite(text, 1, len, out) != len) {
      EVENT_LOG_TRACE(14, MIGRATE, "MIGRATE_MigrateConfFileToNewVersion: Couldn't write to file %s!\n", tmp.c_str());
      ok = 0;
    }
  }
  // The loop ends the same way at a read error as at the end of the file; without this test a
  // cut-off copy would replace the original.
  if (ferror(in)) ok = 0;
  fclose(in);
  // Buffered data may be written only now, so a failure here has to stop the replacement too.
  if (fclose(out) != 0) ok = 0;
  if (ok) ok = MIGRATE_CopyMigrateFileToSource(tmp, pszPath);
  if (!ok) ml_unlink(tmp.c_str());
  return ok;
}

// Types other than conf.txt succeed without a change, which leaves the caller just the signing.
int MIGRATE_MigrateFileToNewVersion(const char* pszPath, DWORD dwType) {
  return dwType == MIGRATE_TYPE_CONF ? MIGRATE_MigrateConfFileToNewVersion(pszPath) : 1;
}

int MIGRATE_S_CheckQuelmSpecificFile(const char* pszPath) {
  if (!pszPath || !CheckIfFileExists(pszPath)) {
    EVENT_LOG_TRACE(14, MIGRATE, "MIGRATE_S_CheckQuelmSpecificFile: file %s Not found!\n", pszPath ? pszPath : "");
    return MIGRATE_FILE_NOT_FOUND;
  }
  DWORD type = 0, versionClass = 0;
  if (!CheckValidityAndFileExtTypeOfQuelmFileName(pszPath, &type, &versionClass)) return MIGRATE_NOTHING_TO_DO;
  // A valid signature ends the check early; this keeps a file from being converted again at every
  // later open.
  if (MIGRATE_Signature(pszPath, 1) != 0) return MIGRATE_NOTHING_TO_DO;

  std::string sig = std::string(pszPath) + ".sig";
  if (CheckIfFileExists(sig.c_str())) {
    int v = CheckSigFileVersion(sig.c_str());
    if (v != MIGRATE_SIG_OF_THIS_FILE)
      return v == MIGRATE_SIG_OF_ANOTHER_FILE || v == MIGRATE_SIG_UNREADABLE ? MIGRATE_LEFT_UNCHANGED : MIGRATE_DONE;
    if (!MIGRATE_MigrateFileToNewVersion(pszPath, type)) return MIGRATE_Failed(pszPath);
    // The old signature describes the content before the conversion, so it goes before the file is
    // signed anew.
    ml_unlink(sig.c_str());
    MIGRATE_Signature(pszPath, 0);
    return MIGRATE_Finish(pszPath);
  }
  if (versionClass == MIGRATE_CLASS_SIGN_ONLY) {
    MIGRATE_Signature(pszPath, 0);
    return MIGRATE_Finish(pszPath);
  }
  // Reached when there is no signature file at all. These three are then neither converted nor
  // signed; what goes on from here is conf.txt, quelm_conf.txt and disks.res.
  if (type == MIGRATE_TYPE_HISTORY || type == MIGRATE_TYPE_INPROGRESS || type == MIGRATE_TYPE_STATE)
    return MIGRATE_LEFT_UNCHANGED;
  if (!MIGRATE_MigrateFileToNewVersion(pszPath, type)) return MIGRATE_Failed(pszPath);
  if (MIGRATE_Signature(pszPath, 0) == 0) {
    MIGRATE_CustomerLog(MIGRATE_CLOG_FAILED, pszPath);
    EVENT_LOG_TRACE(14, MIGRATE, "MIGRATE_S_CheckQuelmSpecificFile: FSI_REDUNDENT_SignatureFile return 0 on file %s !\n",
                    pszPath);
    return MIGRATE_FAILED;
  }
  return MIGRATE_Finish(pszPath);
}

// Each byte becomes three decimal digits, so 7 gives "007" and 200 gives "200". pszText must hold
// 3 * n + 1 characters; with n = 0 just the closing zero is written.
void GEN_CONF_ConvertBinToAscii(const BYTE* pBytes, char* pszText, DWORD n) {
  if (!pBytes || !pszText) return;
  for (DWORD i = 0; i < n; ++i) {
    BYTE b = pBytes[i];
    pszText[3 * i] = static_cast<char>('0' + b / 100);
    pszText[3 * i + 1] = static_cast<char>('0' + (b % 100) / 10);
    pszText[3 * i + 2] = static_cast<char>('0' + b % 10);
  }
  pszText[3 * n] = 0;
}

// Reads groups of three digits back and fills all n bytes: "007200" with n = 3 gives 7, 200, 0. A
// value above 255 keeps its low eight bits, so "300" gives 44.
void GEN_CONF_ConvertAsciiToBin(const char* pszText, BYTE* pBytes, DWORD n) {
  if (!pszText || !pBytes) return;
  bool ended = false;
  for (DWORD i = 0; i < n; ++i) {
    unsigned v = 0;
    bool digits = true;
    for (int k = 0; k < 3; ++k) {
      // Once the closing zero was seen the text is not read any further, so a short text is never
      // overrun.
      char c = ended ? 0 : pszText[3 * i + k];
      if (c == 0) ended = true;
      // The first character that is no digit ends the number but not the group: "1x2" gives 1, and
      // the next group still starts three characters on.
      if (c < '0' || c > '9') digits = false;
      if (digits) v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pBytes[i] = static_cast<BYTE>(v);
  }
}
