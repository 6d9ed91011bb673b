// Repository disks: sector 0, protection, rescans, drive letters, format and
// check (see RepLibUtils.h).
#include "repository/RepLibUtils.h"

#include "foundation/KeeperThreads.h"
#include "service/WinUtilsCards.h"
#include "foundation/WinUtilsVolumes.h"
#include "platform/DiskVolumes.h"
#include "platform/FileObjects.h"
#include "platform/FilterDriver.h"
#include "platform/LastError.h"
#include "platform/RawDisk.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "foundation/RepFSI.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "foundation/EventLog.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Indexed by disk number. Zero marks a disk that isn't this server's repository.
// RepLib_Utils_SetDisksProtect refills the table, and RepLib_Utils_S_RemountRepositoryOnDisk
// searches it to turn a signature back into a disk number.
Relaxed<DWORD> RepLib_Utils_S_RepDiskSignatures[REPLIB_UTILS_MAX_DISKS];
// 1 for a disk whose signature stood in the filter driver's protect list at the last
// RepLib_Utils_UnmountSanVolumes. A disk that could not be opened or read then has 0.
Relaxed<DWORD> aflIsInProtectedString[REPLIB_UTILS_MAX_DISKS];
// Entries taken from the protect list, at most REPLIB_UTILS_MAX_DISKS. Entries that are not valid
// hex are counted too.
Relaxed<DWORD> dwNumberOfProtectedDisks = 0;
// Indexed by letter minus 'A'. Set only after a letter was really removed. The removal pass starts
// at C, so the entries of A and B stay 0.
Relaxed<DWORD> RepLib_Utils_S_flaIsDriveLetterRemoved[26];
// Reads the other way round from its name: 0 until ForceWindowsXPToReadMBR has started once, 1
// from then on.
Relaxed<DWORD> flFirstRun = 0;
// Outcome of the latest format attempt only, since it is cleared before each one.
Relaxed<DWORD> flFormatError = 0;
Relaxed<DWORD> flChkdskError = 0;

namespace {

std::mutex g_protectTextLock;  // guards g_protectText
// One byte longer than the longest value read from the registry, so the terminator has room.
char g_protectText[REPLIB_UTILS_PROTECT_STRING_SIZE + 1] = "";

// Built byte by byte, so neither alignment nor the host's byte order matters: 78 56 34 12 gives
// 0x12345678. The cast keeps the top byte from being shifted into an int's sign bit.
DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }

// Empty when the name can't be had. An equality test against it must rule out the empty name
// first, or a sector whose owner field starts with a zero byte would match.
std::string OwnName() {
  char name[REPLIB_LISTMGR_REPOSITORY_NAME_SIZE] = "";
  DWORD length = sizeof name;
  if (!WinUtils_S_GetDnsFullyQualifiedName(name, &length)) name[0] = 0;
  return name;
}

bool ReadSector0(HANDLE h, BYTE* s) { return PLAT_ReadAt(h, 0, s, PLAT_SECTOR_SIZE) != FALSE; }

// The owner text at 38 of a sector (never past its field).
std::string OwnerOf(const BYTE* s) {
  const char* owner = reinterpret_cast<const char*>(s + REPLIB_REPOSITORY_OWNER_OFFSET);
  return std::string(owner, strnlen(owner, REPLIB_REPOSITORY_OWNER_SIZE));
}

// Says only that the sector belongs to some repository. Whose it is takes OwnerOf as well.
bool HasMarker(const BYTE* s) {
  return memcmp(s + REPLIB_REPOSITORY_MARKER_OFFSET, REPLIB_REPOSITORY_MARKER, REPLIB_REPOSITORY_MARKER_SIZE) == 0;
}

// The cast matters: toupper is undefined for negative values, which a plain char above 127 may be.
char Upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }

bool LetterOnDisk(char letter, DWORD disk) {
  // Starts from a number no real disk has, so a letter whose disk isn't filled in matches none.
  DWORD onDisk = ~0u;
  return PLAT_GetLetterVolume(letter, nullptr, 0, &onDisk, nullptr) && onDisk == disk;
}

// The letter of a volume path "X:\" or "X:" (0 for anything else).
char LetterOfPath(const char* path) {
  // Only the first two characters are examined, so "d:\folder" also gives 'D'.
  if (!path || !isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':') return 0;
  return Upper(path[0]);
}

}  // namespace

// ---- sector 0 -----------------------------------------------------------------

HANDLE RepLib_Utils_S_OpenDisk(DWORD dwDiskNumber, int flWrite) {
  // The path is checked with stat first, so an absent disk returns without an open attempt. Absent
  // disk and failed open both come back as null, which lets the loops over disk numbers test one
  // value. The caller closes the handle.
  char path[PLAT_PATH_SIZE];
  struct stat st;
  if (!PLAT_GetPhysicalDrivePath(dwDiskNumber, path, sizeof path) || stat(path, &st) != 0) return nullptr;
  HANDLE h = PLAT_CreateFile(path, GENERIC_READ | (flWrite ? GENERIC_WRITE : 0), FILE_SHARE_READ | FILE_SHARE_WRITE,
                             OPEN_EXISTING, 0);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Takes both the handle and the disk number, so that a stale or mixed-up handle can't overwrite
// another disk's boot sector. The last error is ERROR_INVALID_PARAMETER when either can't be
// resolved or the sector is null, and ERROR_INVALID_HANDLE when they name different disks.
int RepLib_Utils_S_WriteSector0(HANDLE hDisk, DWORD dwDiskNumber, const BYTE* pSector0) {
  char path[PLAT_PATH_SIZE];
  struct stat disk, open;
  int fd = PLAT_FdFromHandle(hDisk);
  if (!pSector0 || fd < 0 || !PLAT_GetPhysicalDrivePath(dwDiskNumber, path, sizeof path) || stat(path, &disk) != 0 ||
      fstat(fd, &open) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The handle must be the disk the operation was given, never another one.
  bool same = S_ISBLK(disk.st_mode) ? S_ISBLK(open.st_mode) && disk.st_rdev == open.st_rdev
                                    : disk.st_dev == open.st_dev && disk.st_ino == open.st_ino;
  // Block devices are compared by device number, so two nodes of one disk still match. A disk
  // backed by a plain file is compared by file system and inode.
  if (!same) {
    EVENT_LOG_TRACE(18, REP, "RepLib_Utils_S_WriteSector0: handle is not disk %u\n", dwDiskNumber);
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!PLAT_WriteAt(hDisk, 0, pSector0, PLAT_SECTOR_SIZE)) return 0;
  // Asks the kernel to push the sector out of the page cache now instead of at some later
  // writeback.
  fdatasync(fd);
  return 1;
}

int RepLib_Utils_S_IsOurRepositorySector0(const BYTE* pSector0) {
  if (!pSector0 || !HasMarker(pSector0)) return 0;
  std::string own = OwnName();
  // Without the test for empty, a marked sector with a blank owner would count as ours whenever
  // the server's name is unknown.
  return !own.empty() && OwnerOf(pSector0) == own;
}

int RepLib_Utils_IsRepDiskByDiskNumber(DWORD dwDiskNumber, DWORD* pflIsRepository, char* pszOwner, DWORD* pdwLength,
                                       DWORD* pdwSignature) {
  // Opened with write access though only read, so a disk that refuses writers gives 0 here.
  HANDLE h = RepLib_Utils_S_OpenDisk(dwDiskNumber, 1);
  if (!h) return 0;
  BYTE s[PLAT_SECTOR_SIZE];
  bool read = ReadSector0(h, s);
  CloseHandle(h);
  if (!read) return 0;
  // Stored before the sector is judged, so the caller gets the signature whatever the verdict.
  if (pdwSignature) *pdwSignature = Le32(s + PLAT_MBR_SIGNATURE_OFFSET);
  return RepLib_Utils_S_IsRepDiskBySector0(s, pflIsRepository, pszOwner, pdwLength);
}

// The length is the buffer size on entry. When it is too small it receives the size needed,
// terminator included: an owner of 10 characters needs 11. On success it is left as it was. The
// marker isn't tested, so on a disk without one the text is whatever lies in the owner field.
int RepLib_Utils_S_GetRepositoryDiskOwner(DWORD dwDiskNumber, char* pszOwner, DWORD* pdwLength) {
  if (dwDiskNumber >= REPLIB_UTILS_MAX_DISKS) {
    EVENT_LOG_TRACE(12, REP, "RepLib_Utils_S_GetRepositoryDiskOwner: Error ,Invalid disk number (%d)\n",
                    static_cast<int>(dwDiskNumber));
    return 0;
  }
  if (!pszOwner || !pdwLength) {
    EVENT_LOG_TRACE(12, REP, "RepLib_Utils_S_GetRepositoryDiskOwner: Error in output parameters\n");
    return 0;
  }
  HANDLE h = RepLib_Utils_S_OpenDisk(dwDiskNumber, 0);
  if (!h) {
    EVENT_LOG_TRACE(12, REP, "RepLib_Utils_S_GetRepositoryDiskOwner: Error ,failed to open disk (%d) for read\n",
                    static_cast<int>(dwDiskNumber));
    return 0;
  }
  BYTE s[PLAT_SECTOR_SIZE];
  bool read = ReadSector0(h, s);
  CloseHandle(h);
  if (!read) {
    EVENT_LOG_TRACE(12, REP, "RepLib_Utils_S_GetRepositoryDiskOwner: Error ,failed to read from disk number (%d)\n",
                    static_cast<int>(dwDiskNumber));
    return 0;
  }
  std::string owner = OwnerOf(s);
  if (*pdwLength < owner.size() + 1) {
    EVENT_LOG_TRACE(12, REP,
                    "RepLib_Utils_S_GetRepositoryDiskOwner: Error ,Buffer is too small,(we need at least %d bytes)\n",
                    static_cast<int>(owner.size() + 1));
    *pdwLength = static_cast<DWORD>(owner.size() + 1);
    return 0;
  }
  memcpy(pszOwner, owner.c_str(), owner.size() + 1);
  return 1;
}

// Works on the caller's handle and leaves it open. The output is written only after a successful
// read.
int RepLib_Utils_GetDiskSignatureByDiskHandle(HANDLE hDisk, DWORD* pdwSignature) {
  if (!hDisk || hDisk == INVALID_HANDLE_VALUE || !pdwSignature) return 0;
  BYTE s[PLAT_SECTOR_SIZE];
  if (!ReadSector0(hDisk, s)) return 0;
  *pdwSignature = Le32(s + PLAT_MBR_SIGNATURE_OFFSET);
  return 1;
}

int RepLib_Utils_GetDiskSignatureByDiskNumber(DWORD dwDiskNumber, DWORD* pdwSignature) {
  if (dwDiskNumber >= REPLIB_UTILS_MAX_DISKS || !pdwSignature) return 0;
  HANDLE h = RepLib_Utils_S_OpenDisk(dwDiskNumber, 1);
  if (!h) return 0;
  int r = RepLib_Utils_GetDiskSignatureByDiskHandle(h, pdwSignature);
  CloseHandle(h);
  return r;
}

// Splits a comma-separated list of hex signatures. Blank pieces are skipped, and a piece that
// isn't a 32-bit hex number is kept as 0xFFFFFFFF. "1A2B, ,zz" stores 0x1A2B and 0xFFFFFFFF and
// returns 2. The result counts pieces beyond dwMax as well, so a caller must clamp it before
// walking its array.
DWORD RepLib_Utils_S_SplitProtectString(const char* pszText, size_t dwLength, DWORD* pdwSignatures, DWORD dwMax) {
  if (!pszText) return 0;
  DWORD count = 0;
  size_t i = 0;
  // The index may equal the length after a trailing comma. For "1A," it becomes 3, the piece is
  // empty, and the test at the foot ends the loop without reading past the text.
  while (i <= dwLength) {
    size_t end = i;
    while (end < dwLength && pszText[end] && pszText[end] != ',') ++end;
    std::string piece(pszText + i, end - i);
    while (!piece.empty() && isspace(static_cast<unsigned char>(piece.front()))) piece.erase(0, 1);
    while (!piece.empty() && isspace(static_cast<unsigned char>(piece.back()))) piece.pop_back();
    DWORD value = 0xFFFFFFFFu;
    if (!piece.empty()) {
      char* stop = nullptr;
      unsigned long long v = strtoull(piece.c_str(), &stop, 16);
      // The whole piece must be consumed, so "12x" is refused, as is a value wider than 32 bits.
      if (stop && !*stop && v <= 0xFFFFFFFFull) value = static_cast<DWORD>(v);
    }
    if (!piece.empty()) {
      // Storing stops at dwMax but counting goes on. Null output with any limit therefore just
      // counts.
      if (count < dwMax && pdwSignatures) pdwSignatures[count] = value;
      ++count;
    }
    if (end >= dwLength || !pszText[end]) break;
    i = end + 1;
  }
  return count;
}

// ---- start-up passes ----------------------------------------------------------------

int RepLib_Utils_UnmountSanVolumes(void) {
  // Works in two passes: the first reads sector 0 of each disk and marks the foreign ones, the
  // second takes the drive letters off those. The count, the removed-letter flags and the saved
  // text are cleared before anything can fail, so an early return doesn't leave those of a
  // previous run.
  dwNumberOfProtectedDisks = 0;
  for (auto& f : RepLib_Utils_S_flaIsDriveLetterRemoved) f = 0;
  {
    std::lock_guard<std::mutex> g(g_protectTextLock);
    g_protectText[0] = 0;
  }
  std::string own = OwnName();
  HKEY key;
  if (REG_S_OpenKey(HKEY_LOCAL_MACHINE, PLAT_FILTER_SERVICE_KEY, FALSE, &key, nullptr) != ERROR_SUCCESS) return 0;
  char text[REPLIB_UTILS_PROTECT_STRING_SIZE + 1] = "";
  // One less than the buffer, which leaves a byte for the terminator set after the query.
  DWORD type = 0, size = REPLIB_UTILS_PROTECT_STRING_SIZE;
  LONG rc = REG_S_QueryValue(key, PLAT_FILTER_PROTECT_VALUE, &type, reinterpret_cast<BYTE*>(text), &size);
  REG_S_CloseKey(key);
  if (rc != ERROR_SUCCESS) return 0;
  // A registry value need not end in a zero byte, so the text is ended at the size returned.
  text[std::min<DWORD>(size, REPLIB_UTILS_PROTECT_STRING_SIZE)] = 0;
  {
    std::lock_guard<std::mutex> g(g_protectTextLock);
    memcpy(g_protectText, text, sizeof text);
  }
  DWORD list[REPLIB_UTILS_MAX_DISKS];
  DWORD n = RepLib_Utils_S_SplitProtectString(text, strlen(text), list, REPLIB_UTILS_MAX_DISKS);
  // The split may report more entries than the array holds. Unclamped, the signature search below
  // would read beyond it.
  n = std::min<DWORD>(n, REPLIB_UTILS_MAX_DISKS);
  dwNumberOfProtectedDisks = n;
  bool foreign[REPLIB_UTILS_MAX_DISKS] = {};
  for (DWORD disk = 0; disk < REPLIB_UTILS_MAX_DISKS; ++disk) {
    aflIsInProtectedString[disk] = 0;
    HANDLE h = RepLib_Utils_S_OpenDisk(disk, 1);
    if (!h) continue;
    BYTE s[PLAT_SECTOR_SIZE];
    bool read = ReadSector0(h, s);
    CloseHandle(h);
    if (!read) continue;
    DWORD signature = Le32(s + PLAT_MBR_SIGNATURE_OFFSET);
    // A match here exempts the disk from the foreign test that follows: another server's disk that
    // is in the protect list keeps its letters.
    for (DWORD i = 0; i < n; ++i)
      if (list[i] == signature) aflIsInProtectedString[disk] = 1;
    // Foreign: the repository marker with another server's name. A disk
    // without the marker is never touched.
    foreign[disk] = HasMarker(s) && OwnerOf(s) != own && !aflIsInProtectedString[disk];
  }
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if (!PLAT_IsLetterInUse(letter)) continue;
    char volume[8];
    snprintf(volume, sizeof volume, "%c:\\", letter);
    DWORD disk = ~0u;
    WIN_KEEP_UTILS_DISK_NUMBER_def query = {volume, &disk, nullptr};
    // The lookup runs under a time limit. When it fails, or finds nothing, the platform is asked
    // directly. If that gives no disk either, the letter is skipped and stays mounted.
    int found = 0;
    if (!KEEP_S_Keep(WinUtils_S_ForKeepGetDiskNumberOfBasicVolume, &query, REPLIB_UTILS_KEEP_LIMIT_MS, &found) ||
        !found) {
      DWORD onDisk = ~0u;
      if (!PLAT_GetLetterVolume(letter, nullptr, 0, &onDisk, nullptr) || onDisk == ~0u) {
        PrintToTrace("Error getting extents for drive %C:\n", letter);
        continue;
      }
      disk = onDisk;
    }
    // The range test must come first, because the disk number indexes an array of
    // REPLIB_UTILS_MAX_DISKS entries.
    if (disk < REPLIB_UTILS_MAX_DISKS && foreign[disk] && PLAT_RemoveLetter(letter))
      RepLib_Utils_S_flaIsDriveLetterRemoved[letter - 'A'] = 1;
  }
  return 1;
}

int RepLib_Utils_SetDisksProtect(void) {
  // With such a driver version nothing is done, and the signature table keeps its old contents
  // too.
  if (REPLIB_MGR_dwFilterDriverVersion <= 103) return 1;
  std::string own = OwnName();
  for (auto& s : RepLib_Utils_S_RepDiskSignatures) s = 0;
  bool rescan = false;
  for (DWORD disk = 0; disk < REPLIB_UTILS_MAX_DISKS; ++disk) {
    HANDLE h = RepLib_Utils_S_OpenDisk(disk, 0);
    if (!h) continue;
    BYTE s[PLAT_SECTOR_SIZE];
    // The disk is chosen by its owner text alone. Disks that fail this keep signature 0.
    if (!ReadSector0(h, s) || own.empty() || OwnerOf(s) != own) {
      CloseHandle(h);
      continue;
    }
    RepLib_Utils_S_RepDiskSignatures[disk] = Le32(s + PLAT_MBR_SIGNATURE_OFFSET);
    PrintToTrace(
        "RepLib_Utils_SetDisksProtect:Disk %d We call to IOCTL_KZBRVVREP_SET_DISK_PROTECT with  FAKE_MBR_ALL | "
        "ENABLE_WRITE_ALL\n",
        static_cast<int>(disk));
    // The first refusal ends the whole pass: later disks are not handled and the rescan is not
    // reached, though disks already set stay so.
    if (!PLAT_FILTER_SetDiskProtect(h, PLAT_FILTER_FLAGS_REPOSITORY)) {
      CloseHandle(h);
      PrintToTrace("Failed setting repository handling\n");
      EVENT_LOG_TRACE(18, REP, "Failed setting repository handling\n");
      return 0;
    }
    RepLib_Utils_S_SetDiskUpdateProperties(h);
    CloseHandle(h);
    // The sector was read before protection was set, so this tests the closing mark as it stood
    // then. One such disk is enough for a single rescan of all disks after the loop, rather than
    // one per disk.
    if (s[510] == PLAT_REPOSITORY_MARK_0) rescan = true;
    // One disk set up is enough to leave limited mode. When none belongs to this server, the
    // status isn't touched.
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    REPLIB_MGR_eLimitedModeReason = 0;
  }
  if (rescan) {
    PrintToTrace("Rescanning ...\n");
    RepLib_Utils_RescanDisks();
    PrintToTrace("Done.\n");
  }
  return 1;
}

void RepLib_Utils_S_PrintProtectStringAndUnmountedToLogs(void) {
  {
    // Held for the text only, not for the letter flags printed after it.
    std::lock_guard<std::mutex> g(g_protectTextLock);
    PrintToTrace("RepLib_Utils_S_PrintProtectStringAndUnmountedToLogs: Protect string is [%s]\n", g_protectText);
  }
  for (int i = 0; i < 26; ++i)
    if (RepLib_Utils_S_flaIsDriveLetterRemoved[i])
      PrintToTrace("RepLib_Utils_S_PrintProtectStringAndUnmountedToLogs: Volume %C: unmounted\n", 'A' + i);
}

// The print routine in a form with an int result, 1 in any case.
int RepLib_Utils_S_PrintProtectStringStep(void) {
  RepLib_Utils_S_PrintProtectStringAndUnmountedToLogs();
  return 1;
}

// ---- rescans ----------------------------------------------------------------------

int RepLib_Utils_S_SetDiskUpdateProperties(HANDLE hDisk) {
  BYTE s[PLAT_SECTOR_SIZE];
  // Stays 0 when the sector or the layout can't be read, which leads to the error trace at the
  // end.
  int r = 0;
  auto layout = std::make_unique<PLAT_DRIVE_LAYOUT_def>();
  if (ReadSector0(hDisk, s) && PLAT_GetDriveLayout(hDisk, layout.get())) {
    // The kernel does not read a table closing with the repository's mark:
    // the server registers it. An ordinary table is read again by the
    // kernel, and registered when the kernel still lacks one of its
    // partitions (a kernel without that partition reader, a loop device
    // without partition scanning).
    // An ordinary disk whose partitions are in use is left as the kernel has it.
    bool repository = s[510] == PLAT_REPOSITORY_MARK_0 && s[511] == PLAT_MBR_MARK_1;
    r = repository ? 0 : PLAT_RereadPartitionTable(hDisk);
    // The last error must be looked at straight after the re-read, before another call can replace
    // it. Outcomes: a repository table is registered, as is an ordinary one whose re-read failed
    // for a reason other than busy, or succeeded with partitions lacking. A busy disk is not
    // registered and ends in the 0 return.
    if (repository || (r == 0 && GetLastError() != ERROR_BUSY) ||
        (r == 1 && !PLAT_KernelHasPartitions(hDisk, layout.get())))
      r = PLAT_RegisterPartitions(hDisk, layout.get());
  }
  if (r == 0) {
    EVENT_LOG_TRACE(8, REP,
                    "RepLib_Utils_S_SetDiskUpdateProperties: IOCTL IOCTL_DISK_UPDATE_PROPERTIES return with error\n");
    return 0;
  }
  return 1;
}

void ForceWindowsXPToReadMBR(void) {
  // Set before the loop, so the pass isn't repeated by later rescans even if no disk could be
  // opened.
  flFirstRun = 1;
  for (DWORD disk = 0; disk < REPLIB_UTILS_MAX_DISKS; ++disk) {
    HANDLE h = RepLib_Utils_S_OpenDisk(disk, 1);
    if (!h) continue;
    BYTE s[PLAT_SECTOR_SIZE];
    // Both marker and owner must match before anything is written. The sector handed over is the
    // one just read.
    if (ReadSector0(h, s) && RepLib_Utils_S_IsOurRepositorySector0(s)) WinUtils_S_RewriteMBR(h, s, 1);
    CloseHandle(h);
  }
}

// The one-time MBR rewrite comes before the tables are read again. A disk that fails its update
// doesn't stop the others, and the result is 1 regardless.
int RepLib_Utils_RescanDisks(void) {
  if (!flFirstRun) ForceWindowsXPToReadMBR();
  for (DWORD disk = 0; disk < REPLIB_UTILS_MAX_DISKS; ++disk) {
    HANDLE h = RepLib_Utils_S_OpenDisk(disk, 0);
    if (!h) continue;
    RepLib_Utils_S_SetDiskUpdateProperties(h);
    CloseHandle(h);
  }
  return 1;
}

int RepLib_Utils_S_SendUpdateLayoutEvent(void) {
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_VM_UPDATE, -1);
  return 1;
}

// ---- drive letters ------------------------------------------------------------------

int RepLib_Utils_IsVolumeOnDiskNumber(DWORD dwDiskNumber, const char* pszVolumePath) {
  char letter = LetterOfPath(pszVolumePath);
  return letter && LetterOnDisk(letter, dwDiskNumber) ? 1 : 0;
}

// Gives the lowest free letter from C on, or 0 when C to Z are taken. With C and D in use (mask
// 0x0C) it gives 'E'. Nothing is reserved: until the caller mounts something there, a second call
// gives the same letter.
char RepLib_Utils_GetFreeDriveLetter(void) {
  DWORD inUse = PLAT_GetLettersInUse();
  for (char c = 'C'; c <= 'Z'; ++c)
    if (!(inUse & (1u << (c - 'A')))) return c;
  return 0;
}

// The return value says whether the question could be answered. The answer is in pflInUse, where 1
// means taken, opposite to the sense of the name.
int RepLib_Utils_S_IsLetterFreeForDriveLetter(char cLetter, DWORD* pflInUse) {
  if (!pflInUse || !isalpha(static_cast<unsigned char>(cLetter))) return 0;
  *pflInUse = PLAT_IsLetterInUse(Upper(cLetter)) ? 1 : 0;
  return 1;
}

// Searches backwards from device to letter by asking for each letter's device. The comparison
// ignores case, and 0 means that no letter holds it.
char RepLib_Utils_GetVolumeDriveLetter(const char* pszDevice) {
  if (!pszDevice) return 0;
  for (char c = 'A'; c <= 'Z'; ++c) {
    char device[PLAT_VOLUME_DEVICE_SIZE];
    if (PLAT_GetLetterVolume(c, device, sizeof device, nullptr, nullptr) && strcasecmp(device, pszDevice) == 0)
      return c;
  }
  return 0;
}

// Bit 0 is A, so a disk with C and E gives 0x14. It is a snapshot: callers that remove letters
// walk the mask taken beforehand.
DWORD RepLib_Utils_S_LettersOnDisk(DWORD dwDiskNumber) {
  DWORD mask = 0;
  for (char c = 'A'; c <= 'Z'; ++c)
    if (LetterOnDisk(c, dwDiskNumber)) mask |= 1u << (c - 'A');
  return mask;
}

// The letter that a volume of the disk holds (0 when none).
static char RepLib_LetterOfVolume(const PLAT_DISK_VOLUME_def& v) {
  // Disk number and start offset together identify the volume. The disk alone would not tell apart
  // two volumes on it.
  for (char c = 'A'; c <= 'Z'; ++c) {
    DWORD disk = ~0u;
    QWORD start = 0;
    if (PLAT_GetLetterVolume(c, nullptr, 0, &disk, &start) && disk == v.dwDiskNumber && start == v.qwStartOffset)
      return c;
  }
  return 0;
}

// Returns 1 when at least one volume has a letter at the end, whether it had one before or got it
// now. Failures on other volumes show only in the trace. RepLib_Utils_RemountDiskVolumes is
// stricter.
int RepLib_Utils_AddDriveLettersByPhysicalInformation(DWORD dwDiskNumber) {
  auto volumes = std::make_unique<PLAT_DISK_VOLUME_def[]>(PLAT_DISK_MAX_VOLUMES);
  DWORD count = 0;
  if (!PLAT_GetDiskVolumes(dwDiskNumber, volumes.get(), PLAT_DISK_MAX_VOLUMES, &count)) return 0;
  int result = 0;
  for (DWORD i = 0; i < count; ++i) {
    const PLAT_DISK_VOLUME_def& v = volumes[i];
    char name[64];
    snprintf(name, sizeof name, "Volume{%u-%u}", dwDiskNumber, v.dwNumber);
    if (char letter = RepLib_LetterOfVolume(v)) {
      char root[8];
      snprintf(root, sizeof root, "%c:\\", letter);
      PrintToTrace(
          "RepLib_Utils_AddDriveLettersByPhysicalInformation: volume [%s] [%s] is in our disk but already has Volume "
          "letter\n",
          name, root);
      result = 1;
      continue;
    }
    char letter = RepLib_Utils_GetFreeDriveLetter();
    // Goes on instead of stopping, because a later volume may already have a letter and still make
    // the result 1.
    if (!letter) {
      PrintToTrace("RepLib_Utils_AddDriveLettersByPhysicalInformation: Founded volume [%s] Out of drive letters\n", name);
      continue;
    }
    char root[8];
    snprintf(root, sizeof root, "%c:\\", letter);
    if (PLAT_MountVolumeOnLetter(&v, letter)) {
      PrintToTrace("RepLib_Utils_AddDriveLettersByPhysicalInformation: Founded volume [%s] Drive letter [%s] added\n",
                   name, root);
      result = 1;
    } else {
      PrintToTrace(
          "RepLib_Utils_AddDriveLettersByPhysicalInformation: Founded volume [%s] Can't create drive letter [%s]\n",
          name, root);
    }
  }
  return result;
}

// Three results: 1 when something was mounted and nothing failed, -1 when a mount failed, 0 when
// there are no volumes or all have letters already. A failure sticks: mounted, failed, mounted
// runs 1, -1, -1.
int RepLib_Utils_RemountDiskVolumes(DWORD dwDiskNumber) {
  auto volumes = std::make_unique<PLAT_DISK_VOLUME_def[]>(PLAT_DISK_MAX_VOLUMES);
  DWORD count = 0;
  if (!PLAT_GetDiskVolumes(dwDiskNumber, volumes.get(), PLAT_DISK_MAX_VOLUMES, &count) || !count) {
    printf("No volumes found!\n");
    return 0;
  }
  int result = 0;
  for (DWORD i = 0; i < count; ++i) {
    const PLAT_DISK_VOLUME_def& v = volumes[i];
    if (RepLib_LetterOfVolume(v)) continue;
    char letter = RepLib_Utils_GetFreeDriveLetter();
    char name[64], root[8];
    snprintf(name, sizeof name, "Volume{%u-%u}", dwDiskNumber, v.dwNumber);
    // The question mark appears only in the traces. Without a free letter the test below fails
    // before any mount is tried.
    snprintf(root, sizeof root, "%c:\\", letter ? letter : '?');
    PrintToTrace("Found %s %s\n", name, root);
    if (!letter || !PLAT_MountVolumeOnLetter(&v, letter)) {
      PrintToTrace("Failed To mount %s as %s\n", name, root);
      result = -1;
    } else if (result != -1) {
      result = 1;
    }
  }
  return result;
}

int RepLib_Utils_MountVolumeOnDiskToLetter(DWORD dwDiskNumber, char cLetter) {
  // Moves the first volume that has a letter over to the wanted one, and falls back to the first
  // volume when none has a letter. If volume 1 has none and volume 2 is E:, asking for R turns E:
  // into R: and leaves volume 1 alone.
  cLetter = Upper(cLetter);
  auto volumes = std::make_unique<PLAT_DISK_VOLUME_def[]>(PLAT_DISK_MAX_VOLUMES);
  DWORD count = 0;
  if (!PLAT_GetDiskVolumes(dwDiskNumber, volumes.get(), PLAT_DISK_MAX_VOLUMES, &count) || !count) return 0;
  char root[8];
  snprintf(root, sizeof root, "%c:\\", cLetter);
  for (DWORD i = 0; i < count; ++i) {
    char letter = RepLib_LetterOfVolume(volumes[i]);
    if (!letter) continue;
    if (letter == cLetter) return 1;
    char old[8];
    snprintf(old, sizeof old, "%c:\\", letter);
    // The old letter goes before the new one is set, so a volume whose mount then fails is left
    // with neither.
    if (!PLAT_RemoveLetter(letter)) {
      PrintToTrace("FAILED TO unmount %s\n", old);
      return 0;
    }
    if (!PLAT_MountVolumeOnLetter(&volumes[i], cLetter)) {
      PrintToTrace("Failed To mount %s as %s\n", old, root);
      return 0;
    }
    return 1;
  }
  char name[64];
  // Reached only when no volume had a letter. Index 0 is valid because a count of zero returned
  // earlier.
  snprintf(name, sizeof name, "Volume{%u-%u}", dwDiskNumber, volumes[0].dwNumber);
  if (!PLAT_MountVolumeOnLetter(&volumes[0], cLetter)) {
    PrintToTrace("Failed To mount %s as %s\n", name, root);
    return 0;
  }
  PrintToTrace("Found %s %s\n", name, root);
  return 1;
}

int RepLib_Utils_S_RemountRepositoryOnDisk(char cLetter, DWORD dwDiskSignature) {
  DWORD disk = 0;
  // Signature 0 is refused outright, since unused table entries hold 0 and would match. The lowest
  // disk number wins if two disks share a signature. Nothing can be found until
  // RepLib_Utils_SetDisksProtect has filled the table.
  while (disk < REPLIB_UTILS_MAX_DISKS && (RepLib_Utils_S_RepDiskSignatures[disk] != dwDiskSignature || !dwDiskSignature))
    ++disk;
  if (disk == REPLIB_UTILS_MAX_DISKS) {
    PrintToTrace("RepLib_Utils_S_RemountRepositoryOnDisk: Disk with signature 0x%x didn't exist", dwDiskSignature);
    return 0;
  }
  PrintToTrace("RepLib_Utils_S_RemountRepositoryOnDisk: Try Remount repository volume %C on Disk number %d. \n",
               cLetter, static_cast<int>(disk));
  int r = RepLib_Utils_MountVolumeOnDiskToLetter(disk, cLetter);
  PrintToTrace("RepLib_Utils_S_RemountRepositoryOnDisk: Remount repository volume %C on Disk number %d %s.\n", cLetter,
               static_cast<int>(disk), r ? "Done" : "FAILED");
  return r;
}

// Stops at the first letter that can't be removed, and those already removed stay removed. A disk
// without letters counts as success.
int RepLib_Utils_UnmountAllVolumesInDiskIndex(DWORD dwDiskNumber) {
  PrintToTrace("UnmountAllVolumesInDiskIndex 0x%x\n", dwDiskNumber);
  DWORD mask = RepLib_Utils_S_LettersOnDisk(dwDiskNumber);
  for (char c = 'A'; c <= 'Z'; ++c) {
    if (!(mask & (1u << (c - 'A')))) continue;
    char root[8], device[PLAT_VOLUME_DEVICE_SIZE] = "";
    snprintf(root, sizeof root, "%c:\\", c);
    // Wanted for the trace only. The buffer starts empty, so a failed lookup just gives the
    // shorter message.
    PLAT_GetLetterVolume(c, device, sizeof device, nullptr, nullptr);
    if (*device)
      PrintToTrace("UnmountAllVolumesInDiskIndex : Remove %s (%s)\n", root, device);
    else
      PrintToTrace("UnmountAllVolumesInDiskIndex : Remove %s \n", root);
    if (!PLAT_RemoveLetter(c)) {
      PrintToTrace("FAILED TO unmount %s\n", root);
      return 0;
    }
    PrintToTrace("Volume %c unmount\n", c);
  }
  return 1;
}

// With a path, that one volume is labelled, and only if it lies on the given disk. With null, each
// lettered volume of the disk is. The label follows the letter, as in REP_D for D:. The result
// says that a lettered volume was found and doesn't reflect the labelling call.
int RepLib_Utils_CheangeLabelOfVolumesOnRepDisk(DWORD dwDiskNumber, const char* pszVolumePath) {
  if (pszVolumePath) {
    char letter = LetterOfPath(pszVolumePath);
    if (!letter || !LetterOnDisk(letter, dwDiskNumber)) return 0;
    char label[8];
    snprintf(label, sizeof label, "REP_%c", letter);
    PLAT_SetVolumeLabel(letter, label);
    return 1;
  }
  DWORD mask = RepLib_Utils_S_LettersOnDisk(dwDiskNumber);
  for (char c = 'A'; c <= 'Z'; ++c) {
    if (!(mask & (1u << (c - 'A')))) continue;
    char label[8];
    snprintf(label, sizeof label, "REP_%c", c);
    PLAT_SetVolumeLabel(c, label);
  }
  return mask ? 1 : 0;
}

// ---- volume maintenance -----------------------------------------------------------------

int RepLib_Utils_FormatVolume(int iFileSystem, const char* pszLabel, char cLetter, int flRetryFull) {
  cLetter = Upper(cLetter);
  // 0 selects FAT32, any other value NTFS.
  int fs = iFileSystem == 0 ? PLAT_FS_FAT32 : PLAT_FS_NTFS;
  char label[REPLIB_UTILS_LABEL_MAX + 1];
  if (pszLabel)
    snprintf(label, sizeof label, "%s", pszLabel);
  else
    snprintf(label, sizeof label, "REP_%c", cLetter);
  flFormatError = 0;
  PrintToTrace("Format Volume %c:\\ \n", cLetter);
  // The last argument asks for a quick format. The retry further down passes 0 for a full one, and
  // only when the caller allowed it.
  if (!PLAT_FormatVolume(cLetter, fs, label, 1)) flFormatError = 1;
  if (!flFormatError) return 1;
  PrintToTrace("FormatVolume: %c:\\ Format Failed\n", cLetter);
  EVENT_LOG_TRACE(12, REP, "FormatVolume:%c:\\ Format Failed try Again\n", cLetter);
  if (!flRetryFull) return 0;
  // Cleared so that the flag tells the result of the full format and not of the quick one before
  // it.
  flFormatError = 0;
  PrintToTrace("TRY FULL Format Volume %c:\\ \n", cLetter);
  if (!PLAT_FormatVolume(cLetter, fs, label, 0)) flFormatError = 1;
  if (!flFormatError) return 1;
  PrintToTrace("FormatVolume: %c:\\ Full Format Failed\n", cLetter);
  return 0;
}

int RepLib_Utils_ChkVolume(const char* pszVolumePath, const char* pszFileSystem, int flFix) {
  // Tells two kinds of 0 apart: after a bad path or null file system name the flag is still 0,
  // after a failed check it is 1. The file system name is only tested for null.
  flChkdskError = 0;
  char letter = LetterOfPath(pszVolumePath);
  if (!letter || !pszFileSystem) return 0;
  if (!PLAT_CheckVolume(letter, flFix)) {
    PrintToTrace("Chkdsk was unable to complete successfully.\n\n");
    flChkdskError = 1;
  }
  return flChkdskError ? 0 : 1;
}

// Empties the root of files but leaves folders and their contents alone. The first file that can't
// be deleted ends the work with 0, and those deleted before it are gone.
int RepLib_Utils_DeleteAllRootFilesInVolume(char cLetter) {
  char folder[PLAT_PATH_SIZE], drive[8];
  snprintf(drive, sizeof drive, "%c:\\", Upper(cLetter));
  if (!PLAT_MapPath(drive, folder, sizeof folder)) return 0;
  DIR* d = opendir(folder);
  if (!d) return 0;
  int result = 1;
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string path = std::string(folder) + "/" + e->d_name;
    struct stat st;
    // lstat doesn't follow links, so a symbolic link counts as neither folder nor regular file: it
    // is traced and left, and its target isn't touched. An entry that has vanished meanwhile is
    // passed over.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      PrintToTrace("Dir (??]%s\n", path.c_str());
      continue;
    }
    chmod(path.c_str(), st.st_mode | S_IRUSR | S_IWUSR);
    if (unlink(path.c_str()) != 0) {
      PrintToTrace("Failed to delete %s\n", path.c_str());
      result = 0;
      // Leaves the loop rather than the function, so that the directory is still closed.
      break;
    }
  }
  closedir(d);
  if (!result) return 0;
  // Flushes the buffered output streams of the whole process, not only those of this volume.
  fflush(nullptr);
  PrintToTrace("There were %d streams flushed\n", 0);
  return 1;
}

// Reaches volumes through their letters, so one without a letter isn't visited, and a disk with
// none gives 1. The first volume that fails ends the run.
int RepLib_Utils_DeleteAllRootFilesInAllVolumesOfDisk(DWORD dwDiskNumber) {
  DWORD mask = RepLib_Utils_S_LettersOnDisk(dwDiskNumber);
  for (char c = 'A'; c <= 'Z'; ++c)
    if ((mask & (1u << (c - 'A'))) && !RepLib_Utils_DeleteAllRootFilesInVolume(c)) return 0;
  return 1;
}
