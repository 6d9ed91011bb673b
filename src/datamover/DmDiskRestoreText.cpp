// The request and layout texts of a whole-disk restore.
#include "datamover/DmDiskRestoreText.h"

#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

const char kSeparators[] = ", \t\r\n";

// Runs of separators count as one, so "17,, 18" gives the two tokens "17" and "18", and a text of
// separators alone gives none.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    at = text.find_first_not_of(kSeparators, at);
    if (at == std::string::npos) break;
    size_t end = text.find_first_of(kSeparators, at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

bool SameWord(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

int MGR_DiskRestoreParse(const char* pszRequest, MGR_DISK_RESTORE_REQUEST_def* psRequest) {
  if (!pszRequest || !psRequest) return 0;
  *psRequest = {};
  const size_t length = strnlen(pszRequest, MGR_DISK_RESTORE_TEXT_SIZE);
  // The longest text accepted is 1,023 characters: strnlen answers 1,024 when the field holds no
  // terminator, and such a text must not reach the string functions below.
  if (length >= MGR_DISK_RESTORE_TEXT_SIZE) {
    EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: the request is longer than its field \n");
    return 0;
  }
  if (strncasecmp(pszRequest, "restore ", 8) != 0) {
    EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: Invalid string (can't parse header)  \n");
    return 0;
  }
  const std::vector<std::string> tokens = Tokens(std::string(pszRequest + 8, length - 8));
  size_t to = 0;
  while (to < tokens.size() && !SameWord(tokens[to], "to")) ++to;
  unsigned signature = 0;
  char tail = 0;
  // sscanf must convert exactly one item: "2a40" gives 1, while "2a40z" also fills tail, gives 2
  // and is refused. When "to" was not found, to equals tokens.size() and the first test catches
  // it.
  if (to + 1 >= tokens.size() || sscanf(tokens[to + 1].c_str(), "%x%c", &signature, &tail) != 1) {
    EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: can't find destination disk \n");
    return 0;
  }
  psRequest->vJobs.assign(tokens.begin(), tokens.begin() + static_cast<long>(to));
  psRequest->dwSignature = signature;
  // Words after the signature other than "boot" are skipped, and the first "boot" ends the search.
  for (size_t i = to + 2; i < tokens.size(); ++i) {
    if (!SameWord(tokens[i], "boot")) continue;
    DWORD boot = 0;
    if (i + 1 >= tokens.size() || !MGR_DiskRestoreJobNumber(tokens[i + 1], &boot) || boot == 0) {
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: can't find valid boot job ID \n");
      return 0;
    }
    psRequest->dwBootJob = boot;
    break;
  }
  return 1;
}

int MGR_DiskRestoreJobNumber(const std::string& sToken, DWORD* pdwJob) {
  // Nine digits at most keep the value at 999999999 or below, which fits a DWORD, so the
  // conversion can't overflow.
  if (sToken.empty() || sToken.size() > 9 || sToken.find_first_not_of("0123456789") != std::string::npos) return 0;
  *pdwJob = static_cast<DWORD>(strtoul(sToken.c_str(), nullptr, 10));
  return 1;
}

int MGR_DiskRestoreLayoutEntry(BYTE bType, const BYTE* pbSector0, QWORD qwSectors, QWORD qwDefaultStart,
                               int flBootStyle, char* pszLayout, DWORD dwRoom, int* pflNextBoot) {
  if (!pszLayout || !dwRoom) return 0;
  // Type 0x17 has the bit and gives an "E" entry; type 0x07 gives a "B" entry.
  const bool extended = flBootStyle && (bType & 0x10);
  QWORD start = qwDefaultStart;
  // A boot partition starts where its boot sector says it was: the hidden
  // sectors of a boot sector these systems write.
  DWORD hidden = 0;
  if (pbSector0) memcpy(&hidden, pbSector0 + 0x1C, sizeof hidden);
  if (extended) {
    start = hidden;
  } else if (flBootStyle && pbSector0 &&
             (!memcmp(pbSector0 + 3, "NTFS", 4) || !memcmp(pbSector0 + 3, "MSWIN", 5) ||
              !memcmp(pbSector0 + 3, "MSDOS", 5))) {
    start = hidden;
  }
  char entry[96];
  // A boot job of type 0x07 starting at sector 63 with 1000 sectors gives "B[07][63]1000,". For
  // other jobs type 0x8E is written as 83.
  if (flBootStyle)
    snprintf(entry, sizeof entry, "%c[%02X][%llu]%llu,", extended ? 'E' : 'B', bType,
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(qwSectors));
  else
    snprintf(entry, sizeof entry, "[%02X][%llu]%llu,", bType == 0x8E ? 0x83 : bType,
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(qwSectors));
  const size_t used = strnlen(pszLayout, dwRoom);
  const size_t n = strlen(entry);
  // The terminator needs a byte too: with 1,024 bytes of room and 1,010 used, an entry of 13
  // characters fits and one of 14 does not.
  if (used + n >= dwRoom) return 0;
  memcpy(pszLayout + used, entry, n + 1);
  if (pflNextBoot) *pflNextBoot = extended ? 1 : 0;
  return 1;
}
