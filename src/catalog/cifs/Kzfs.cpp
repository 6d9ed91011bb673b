// The CIFS file system over the logical views (see Kzfs.h).
#include "catalog/cifs/Kzfs.h"

#include "catalog/cifs/UsrCifs.h"
#include "foundation/Date.h"
#include "volumes/FSTree.h"

#include <algorithm>
#include <cstring>

// checkDevices compares these byte for byte, so they must stay equal to the paths of shares 2 and
// 3 in CIFS_asShares. The index into this array is also the index into pszDevicesU and
// KZFS_adwPathTypes.
const char* const pszDevices[KZFS_DEVICES] = {"\\simple", "\\advanced"};
// Empty until KZFS_Init fills it; before that sysGetBasicType matches no path, and so KZFS_Open
// fails.
char16_t pszDevicesU[KZFS_DEVICES][KZFS_DEVICE_UNITS] = {};

// Same order as pszDevices: a device found at index i opens with the path type at index i.
static const DWORD KZFS_adwPathTypes[KZFS_DEVICES] = {FLR_PATH_SHARE_SIMPLE, FLR_PATH_SHARE_ADVANCED};

// ---------------------------------------------------------------- helpers

static FS_FILE_INFO_ENTRY_def* KZFS_Descriptor(intptr_t hFile) {
  // A handle is the descriptor's address itself, with no table to look it up in. Apart from the
  // two "none" values nothing can be checked here, so callers must pass a handle that is still
  // open.
  if (hFile == 0 || hFile == KZFS_NO_HANDLE) return nullptr;
  return reinterpret_cast<FS_FILE_INFO_ENTRY_def*>(hFile);
}

// The reverse of KZFS_Descriptor. A null descriptor becomes -1, the value callers test for a
// failed open.
static intptr_t KZFS_Handle(FS_FILE_INFO_ENTRY_def* psFile) {
  return psFile ? reinterpret_cast<intptr_t>(psFile) : KZFS_NO_HANDLE;
}

// The session's login context: 0 refused (false), -1 no user check (null).
static bool KZFS_Login(void* pLogin, SECURITY_SID_def** ppsLogin) {
  // The null test comes first because null means opposite things on the two sides: a null pLogin
  // is refused, while a null *ppsLogin lets the open go ahead without a user check. On refusal
  // *ppsLogin is left as it was.
  if (!pLogin) return false;
  *ppsLogin = pLogin == KZFS_NO_USER_CHECK ? nullptr : static_cast<SECURITY_SID_def*>(pLogin);
  return true;
}

// The end of the path's first component (the next backslash or the end).
static size_t KZFS_FirstComponentEnd(const std::u16string& sPath) {
  // The search starts at 1 to step over the leading backslash. Both "\simple\docs" and "\simple"
  // give 7, so the result is also the length to compare with a device name.
  size_t end = sPath.find(u'\\', 1);
  return end == std::u16string::npos ? sPath.size() : end;
}

// Folds ASCII letters and leaves other characters alone, which is enough for the device names.
static char16_t KZFS_Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// A name field (UTF-16 little-endian, or 8-bit) as UTF-16, at most
// KZFS_NAME_MAX_BYTES.
static std::u16string KZFS_NameOf(const BYTE* p, size_t dwSize, DWORD flUnicode) {
  std::u16string name;
  if (flUnicode) {
    // The bound i + 1 < dwSize keeps the two-byte read inside the field and drops an odd last
    // byte. The name stops at a zero unit, at the end of the field or at 512 units (1024 bytes),
    // so the field needs no terminator.
    for (size_t i = 0; i + 1 < dwSize && name.size() * 2 < KZFS_NAME_MAX_BYTES; i += 2) {
      char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
      if (!c) break;
      name.push_back(c);
    }
  } else {
    // The limit counts the bytes of the UTF-16 result, so an 8-bit name is also cut at 512
    // characters. Each byte becomes one unit of the same value.
    for (size_t i = 0; i < dwSize && p[i] && name.size() * 2 < KZFS_NAME_MAX_BYTES; ++i) name.push_back(p[i]);
  }
  return name;
}

static void KZFS_Time(DWORD dwSeconds, DWORD flFileTimes, KZFS_TIME_def* psTime) {
  *psTime = KZFS_TIME_def{};
  // The record was cleared first, so the form that is not chosen reads as zero rather than as
  // leftover data.
  if (flFileTimes)
    psTime->qwFileTime = SMB_S_FileTime(dwSeconds);
  else
    SMB_S_DosTime(dwSeconds, &psTime->wDate, &psTime->wTime);
}

static void KZFS_FillFileInfo(const FLR_STATUS_def& sStat, KZFS_FILE_INFO_def* psInfo) {
  // The time form is an input that travels in the output record: the caller must set flFileTimes
  // before asking for file information.
  const DWORD form = psInfo->flFileTimes;
  KZFS_Time(sStat.dwCreated, form, &psInfo->sCreation);
  KZFS_Time(sStat.dwAccessed, form, &psInfo->sLastAccess);
  KZFS_Time(sStat.dwModified, form, &psInfo->sLastWrite);
  psInfo->qwEndOfFile = sStat.qwSize;
  // The allocation is reported as the plain size, not rounded up to whole blocks.
  psInfo->qwAllocation = sStat.qwSize;
  psInfo->wAttributes = sStat.bAttributes;
}

// ---------------------------------------------------------------- start-up

static int KZFS_StatForComponent(const std::u16string& sPath, SMB_STAT_def* psStat);
static int KZFS_StatHandleForComponent(intptr_t hFile, SMB_STAT_def* psStat);

// The two stat slots take the ForComponent adapters, because the component has its own stat record
// and expects 0 on failure. The other slots point straight at the sys functions, so changing one
// of those signatures changes the contract with the component.
SMB_FS_CALLBACKS_def KZFS_S_Callbacks(void) {
  SMB_FS_CALLBACKS_def fs{};
  fs.sysOpenFile = sysOpenFile;
  fs.sysCloseFile = sysCloseFile;
  fs.sysReadFileData = sysReadFileData;
  fs.sysLseek = sysLseek;
  fs.sysStat = KZFS_StatForComponent;
  fs.sysStatHandle = KZFS_StatHandleForComponent;
  fs.sysOpenDir = sysOpenDir;
  fs.sysFindNext = sysFindNext;
  fs.sysFindClose = sysFindClose;
  fs.sysGetSecurityData = sysGetSecurityData;
  fs.sysGetVolInfo = sysGetVolInfo;
  fs.sysCreateFile = sysCreateFile;
  fs.sysUnlink = sysUnlink;
  fs.sysRename = sysRename;
  fs.sysMkdir = sysMkdir;
  fs.sysRmdir = sysRmdir;
  fs.sysWriteFileData = sysWriteFileData;
  fs.sysSetFileInfo = sysSetFileInfo;
  return fs;
}

// Must run before the servers' hooks are registered for a start, since usrCifsInit and the SMB
// thread pass on whatever CIFS_S_SetServiceHooks last stored.
int KZFS_Init(void) {
  for (int i = 0; i < KZFS_DEVICES; ++i) {
    size_t n = 0;
    // The test on n + 1 keeps one unit free for the terminator written after the loop, so a longer
    // name would be cut at 31 units.
    for (const char* p = pszDevices[i]; *p && n + 1 < KZFS_DEVICE_UNITS; ++p)
      pszDevicesU[i][n++] = static_cast<unsigned char>(*p);
    pszDevicesU[i][n] = 0;
  }
  // The logons register their hooks later in the start-up.
  SMB_FS_CALLBACKS_def fs = KZFS_S_Callbacks();
  // This call replaces all three stored hooks. Run after the logons have registered theirs, it
  // would wipe the negotiate and session hooks with null.
  CIFS_S_SetServiceHooks(&fs, nullptr, nullptr);
  return 1;
}

// ---------------------------------------------------------------- paths

int checkDevices(const std::u16string& sPath) {
  // Gate for the entry points that take a path. A relative or empty path is no device and fails
  // here.
  if (sPath.empty() || sPath[0] != u'\\') return -1;
  const size_t end = KZFS_FirstComponentEnd(sPath);
  for (int i = 0; i < KZFS_DEVICES; ++i) {
    const char* device = pszDevices[i];
    const size_t length = strlen(device);
    // Comparing lengths first makes the match cover the whole component: "\simplex\a" has its end
    // at 8, which is neither 7 nor 9, so it is refused instead of passing as "\simple".
    if (end != length) continue;
    size_t k = 0;
    while (k < length && static_cast<unsigned char>(sPath[k] & 0xFF) == static_cast<unsigned char>(device[k])) ++k;
    if (k == length) return i;
  }
  return -1;
}

// Does the real split of a path for KZFS_Open. Unlike checkDevices it ignores the case of ASCII
// letters, so sysOpenFileL and sysOpenDirL accept "\SIMPLE" while the entry points that call
// checkDevices first do not.
DWORD sysGetBasicType(const std::u16string& sPath, std::u16string* psRest) {
  if (sPath.empty() || sPath[0] != u'\\') return 0;
  const size_t end = KZFS_FirstComponentEnd(sPath);
  for (int i = 0; i < KZFS_DEVICES; ++i) {
    const char16_t* device = pszDevicesU[i];
    size_t k = 0;
    while (k < end && device[k] && KZFS_Upper(sPath[k]) == KZFS_Upper(device[k])) ++k;
    // Both sides must run out together; a component that is only the beginning of a device name,
    // or longer than it, moves on to the next device.
    if (k != end || device[k]) continue;
    // The rest keeps its leading backslash: "\simple\docs\a.txt" leaves "\docs\a.txt". *psRest is
    // written on a match and left alone otherwise.
    if (psRest) *psRest = sPath.substr(end);
    return KZFS_adwPathTypes[i];
  }
  return 0;
}

// Opens the rest of a classified path through file-level access; null on failure.
static FS_FILE_INFO_ENTRY_def* KZFS_Open(const std::u16string& sPath, SECURITY_SID_def* psLogin) {
  std::u16string rest;
  const DWORD type = sysGetBasicType(sPath, &rest);
  // The limit is in bytes, so the path after the device may have up to 512 UTF-16 units. A longer
  // one is refused rather than cut, since a cut path could name another file.
  if (!type || rest.size() * 2 > KZFS_REST_MAX_BYTES) return nullptr;
  // The path goes down as raw UTF-16 bytes ended by the string's own terminator. The local string
  // owns those bytes, so they last for this call and no longer.
  return FLR_S_GetNext(reinterpret_cast<const BYTE*>(rest.c_str()), nullptr, type, 1, 0, psLogin);
}

// ---------------------------------------------------------------- files

intptr_t sysOpenFile(const std::u16string& sPath, void* pLogin) {
  // Checks the login before the path, so a session without a user gets the same answer for any
  // path. sysOpenFileL makes neither check and is for callers that already hold a resolved login.
  SECURITY_SID_def* login = nullptr;
  if (!KZFS_Login(pLogin, &login)) return KZFS_NO_HANDLE;
  if (checkDevices(sPath) < 0) return KZFS_NO_HANDLE;
  return sysOpenFileL(sPath, login);
}

intptr_t sysOpenFileL(const std::u16string& sPath, SECURITY_SID_def* psLogin) {
  FS_FILE_INFO_ENTRY_def* fd = KZFS_Open(sPath, psLogin);
  // Reading starts at the beginning after an open, whatever position the descriptor held before.
  if (fd) fd->qwReadPosition = 0;
  return KZFS_Handle(fd);
}

// The "none" handles become a null descriptor, which sysCloseFileL answers with -1.
int sysCloseFile(intptr_t hFile) { return sysCloseFileL(KZFS_Descriptor(hFile)); }

int sysCloseFileL(FS_FILE_INFO_ENTRY_def* psFile) {
  if (!psFile) return -1;
  // File-level access reports success as 1, the component's callbacks as 0; the same translation
  // is made in the directory functions below.
  return FLR_S_CloseFD(psFile) == 1 ? 0 : -1;
}

int64_t sysReadFileData(intptr_t hFile, void* pBuffer, uint32_t dwLength) {
  FS_FILE_INFO_ENTRY_def* fd = KZFS_Descriptor(hFile);
  if (!fd || !pBuffer) return -1;
  const QWORD size = fd->qwFileRealSize;
  const QWORD position = fd->qwReadPosition;
  // A position at or past the end is the one case, besides a zero length, that returns 0; the
  // client reads 0 as the end of the file.
  if (position >= size) return 0;
  // Clips the request to what is left: with size 100, position 90 and a length of 64, 10 bytes are
  // asked for. The minimum is taken in 64 bits, so the result cannot exceed dwLength and the cast
  // loses nothing.
  const DWORD length = static_cast<DWORD>(std::min<QWORD>(dwLength, size - position));
  if (!length) return 0;
  // The 64-bit position is passed as its low and high halves, which lets files beyond 4 GB be
  // read.
  const int n = FLR_S_Read(static_cast<BYTE*>(pBuffer), fd, static_cast<DWORD>(position),
                           static_cast<DWORD>(position >> 32), length);
  // Nothing delivered before the end (a refused read) is a failure, never
  // the end of the file: the client would take a cut copy for a whole one.
  if (n <= 0) return -1;
  // Moves on by the bytes delivered, not by those asked for, so a short read continues at the
  // right place.
  fd->qwReadPosition = position + static_cast<QWORD>(n);
  return n;
}

int64_t sysLseek(intptr_t hFile, int64_t qwOffset, int iOrigin) {
  FS_FILE_INFO_ENTRY_def* fd = KZFS_Descriptor(hFile);
  if (!fd) return -1;
  const QWORD size = fd->qwFileRealSize;
  // A negative offset becomes a very large unsigned number. From position 100, -10 gives 90; from
  // position 5 it wraps to nearly 2^64 and the size check below rejects it.
  const QWORD offset = static_cast<QWORD>(qwOffset);
  QWORD target = 0;
  switch (iOrigin) {
    case 0:
      target = offset;
      break;
    case 1:
      target = fd->qwReadPosition + offset;  // modulo 2^64: a negative offset steps back
      break;
    case 2:
      target = size;
      break;
    default:
      return -1;
  }
  // The end itself is a valid target, anything beyond is not. The position is stored after this
  // check, so a refused seek leaves it unchanged.
  if (target > size) return -1;
  fd->qwReadPosition = target;
  return static_cast<int64_t>(target);
}

// Opens the path without a user check, takes the record and closes the descriptor again. The
// psDescriptor in the record therefore no longer stands for an open file once this returns.
int sysStat(const std::u16string& sPath, FLR_STATUS_def* psStat) {
  if (!psStat || checkDevices(sPath) < 0) return 0;
  FS_FILE_INFO_ENTRY_def* fd = KZFS_Open(sPath, nullptr);
  if (!fd) return 0;
  sysStatL(KZFS_Handle(fd), psStat);
  sysCloseFileL(fd);
  return 1;
}

int sysStatL(intptr_t hFile, FLR_STATUS_def* psStat) {
  FS_FILE_INFO_ENTRY_def* fd = KZFS_Descriptor(hFile);
  if (!fd || !psStat) return -1;
  memset(psStat, 0, sizeof *psStat);
  const bool dir = (fd->wFlags & FS_FD_DIRECTORY) != 0;
  psStat->psDescriptor = fd;
  // Keeps the low 32 bits of the file reference, so two files whose references differ only above
  // them show the same number.
  psStat->dwInode = static_cast<DWORD>(fd->qwFileRefIndex);
  psStat->wMode = static_cast<WORD>(KZFS_MODE_ALL | (dir ? KZFS_MODE_DIRECTORY : KZFS_MODE_FILE));
  psStat->wLinks = 1;
  // Directories report a fixed size and a single block; their real size is not looked at.
  psStat->qwSize = dir ? KZFS_DIRECTORY_SIZE : fd->qwFileRealSize;
  // This value marks an entry without a modification time of its own. It reports the current time,
  // in seconds, so its access and modification times change from one call to the next.
  if (fd->sdwLastModified == FLR_VIEW_FOLDER_TIME) {
    psStat->dwAccessed = psStat->dwModified = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);
    psStat->dwCreated = 1;
  } else {
    psStat->dwAccessed = static_cast<DWORD>(fd->sdwLastAccessed);
    psStat->dwModified = static_cast<DWORD>(fd->sdwLastModified);
    psStat->dwCreated = static_cast<DWORD>(fd->sdwCreated);
  }
  psStat->dwBlockSize = dir ? KZFS_DIRECTORY_BLOCK_SIZE : KZFS_FILE_BLOCK_SIZE;
  // A whole block is added before the division, so an empty file counts 1 block and one of 20000
  // bytes counts 36384 / 16384 = 2.
  psStat->dwBlocks = dir ? 1 : (static_cast<DWORD>(fd->qwFileRealSize) + KZFS_FILE_BLOCK_SIZE) / KZFS_FILE_BLOCK_SIZE;
  // The mask 0x27 has no 0x10 in it, so the directory bit comes from the descriptor's flag alone.
  // Stored attributes of 0x31 give 0x21 for a file and 0x31 for a directory.
  psStat->bAttributes =
      static_cast<BYTE>((dir ? KZFS_ATTRIBUTE_DIRECTORY : 0) | (fd->wAttributes & KZFS_ATTRIBUTE_MASK));
  return 1;
}

// A record passed in saves the open and close that sysStat would need. Success is 0 here, while
// sysStat uses 1.
int sysGetFileInfoByName(const std::u16string& sPath, KZFS_FILE_INFO_def* psInfo, const FLR_STATUS_def* psStat) {
  if (!psInfo || checkDevices(sPath) < 0) return -1;
  FLR_STATUS_def stat;
  if (psStat)
    stat = *psStat;
  else if (sysStat(sPath, &stat) != 1)
    return -1;
  KZFS_FillFileInfo(stat, psInfo);
  return 0;
}

int sysGetFileInfoByHandle(intptr_t hFile, const std::u16string& sPath, KZFS_FILE_INFO_def* psInfo) {
  if (!psInfo) return -1;
  // Only handle 0 falls back to the path. Handle -1 goes on to sysStatL and fails there.
  if (hFile == 0) return sysGetFileInfoByName(sPath, psInfo, nullptr);
  FLR_STATUS_def stat;
  if (sysStatL(hFile, &stat) != 1) return -1;
  KZFS_FillFileInfo(stat, psInfo);
  return 0;
}

// The component's stat record from the status record.
static void KZFS_ToComponent(const FLR_STATUS_def& sStat, SMB_STAT_def* psStat) {
  // Times stay in seconds; the component's record gets no descriptor, mode or block figures.
  psStat->qwSize = sStat.qwSize;
  psStat->dwCreationTime = sStat.dwCreated;
  psStat->dwAccessTime = sStat.dwAccessed;
  psStat->dwModifyTime = sStat.dwModified;
  psStat->wAttributes = sStat.bAttributes;
}

// Adapter for the component's stat by path, which opens and closes the file on each call.
static int KZFS_StatForComponent(const std::u16string& sPath, SMB_STAT_def* psStat) {
  FLR_STATUS_def stat;
  if (!psStat || sysStat(sPath, &stat) != 1) return 0;
  KZFS_ToComponent(stat, psStat);
  return 1;
}

// Adapter for the component's stat by handle: it turns the -1 of sysStatL into the 0 the component
// takes as failure, and leaves the handle open.
static int KZFS_StatHandleForComponent(intptr_t hFile, SMB_STAT_def* psStat) {
  FLR_STATUS_def stat;
  if (!psStat || sysStatL(hFile, &stat) != 1) return 0;
  KZFS_ToComponent(stat, psStat);
  return 1;
}

// ---------------------------------------------------------------- directory search

// A search steps through the directory data of file-level access: its
// entries carry their status, so no child is opened or stat'ed by path, and
// the scan thread makes the entries in batches (one request per batch, not
// per child). The resume point is the entry last returned; "." and ".." are
// the component's own.

void sysOpenDir(const std::u16string& sPath, SMB_SEARCH_def* psSearch, void* pLogin) {
  if (!psSearch) return;
  SECURITY_SID_def* login = nullptr;
  // There is no return value, so a refusal is told through hDir. sysFindNext and sysFindClose both
  // accept such a record and do nothing with it.
  if (!KZFS_Login(pLogin, &login) || checkDevices(sPath) < 0) {
    psSearch->hDir = KZFS_NO_HANDLE;
    return;
  }
  sysOpenDirL(sPath, psSearch, login);
}

int sysOpenDirL(const std::u16string& sPath, SMB_SEARCH_def* psSearch, SECURITY_SID_def* psLogin) {
  if (!psSearch) return -1;
  // The record is reset before the open, so a failed open leaves a closed search and not the
  // handle of an earlier one.
  psSearch->hDir = KZFS_NO_HANDLE;
  psSearch->qwPosition = 0;
  psSearch->sName.clear();
  psSearch->flStat = 0;
  FS_FILE_INFO_ENTRY_def* dir = KZFS_Open(sPath, psLogin);
  if (!dir) return -1;
  psSearch->hDir = KZFS_Handle(dir);
  return 0;
}

// The entry after the resume point of the directory's data, null when none
// is made yet or the search reached the end.
static FLR_DIR_ENTRY_def* KZFS_AfterResume(const FS_FILE_INFO_ENTRY_def* psDir) {
  const auto* data = static_cast<const FLR_DIR_DATA_def*>(psDir->pvDirectoryData);
  // The end mark is not a real entry and must be tested before psResume is followed. A null
  // psResume means that nothing was returned yet, so the first entry is next.
  if (!data || data->psResume == FLR_DIR_RESUME_END) return nullptr;
  return data->psResume ? data->psResume->psNext : data->psFirst;
}

// The next entry, asking file-level access for the next batch when the
// entries made so far are used up; null at the end (or when no directory
// data can be made: a file, or a failure file-level access has logged).
static FLR_DIR_ENTRY_def* KZFS_NextEntry(FS_FILE_INFO_ENTRY_def* psDir) {
  if (FLR_DIR_ENTRY_def* next = KZFS_AfterResume(psDir)) return next;
  const auto* data = static_cast<const FLR_DIR_DATA_def*>(psDir->pvDirectoryData);
  // A null from KZFS_AfterResume can mean the end or a used-up batch. This test tells them apart,
  // so that a finished search does not ask for more.
  if (data && data->psResume == FLR_DIR_RESUME_END) return nullptr;
  // The call needs a place for its result, but the entry is looked up through the descriptor's own
  // data, where the resume point is kept.
  FLR_DIR_DATA_def head;
  if (FLR_S_GetDirectoryData(psDir, &head) != 1) return nullptr;
  return KZFS_AfterResume(psDir);
}

SMB_SEARCH_def* sysFindNext(SMB_SEARCH_def* psSearch) { return sysReadDirL(psSearch); }

SMB_SEARCH_def* sysReadDirL(SMB_SEARCH_def* psSearch) {
  if (!psSearch) return nullptr;
  FS_FILE_INFO_ENTRY_def* dir = KZFS_Descriptor(psSearch->hDir);
  if (!dir) return nullptr;
  // Data that file-level access dropped on a failure (it logs why) ends the
  // search rather than starting it again from the first child.
  if (psSearch->qwPosition && !dir->pvDirectoryData) return nullptr;
  for (FLR_DIR_ENTRY_def* e = KZFS_NextEntry(dir); e; e = KZFS_NextEntry(dir)) {
    // The resume point moves before the entry is used, for skipped entries too. Without this
    // KZFS_NextEntry would return the same entry again and the loop would not end.
    if (FLR_S_SetDirectoryDataLocation(dir, static_cast<int>(e->dwNumber)) != 1) return nullptr;
    if (e->dwNumber < 2) continue;  // "." and ".."
    psSearch->sName = KZFS_NameOf(e->abName, sizeof e->abName, dir->flUnicode);
    // Returned entries have number 2 or higher, so a non-zero position means the search has begun.
    // The check for dropped data above depends on that.
    psSearch->qwPosition = e->dwNumber;
    KZFS_ToComponent(e->sStatus, &psSearch->sStat);
    psSearch->flStat = 1;
    return psSearch;
  }
  // At the end: later calls answer at once, without asking again.
  if (dir->pvDirectoryData) FLR_S_SetDirectoryDataLocation(dir, -1);
  return nullptr;
}

// Starts the listing over on the same open handle.
int sysRewindDir(SMB_SEARCH_def* psSearch) {
  FS_FILE_INFO_ENTRY_def* dir = psSearch ? KZFS_Descriptor(psSearch->hDir) : nullptr;
  if (!dir) return -1;
  // The resume point only moves forward: the data is made again from the
  // first child.
  FLR_FreeDirectoryData(dir);
  dir->psListingCursor = nullptr;
  // Back to zero together with the freed data; a position left over would make sysReadDirL take
  // the missing data for a failure and end the search.
  psSearch->qwPosition = 0;
  psSearch->flStat = 0;
  return 0;
}

int sysFindClose(SMB_SEARCH_def* psSearch) {
  if (!psSearch || !KZFS_Descriptor(psSearch->hDir)) return 0;
  const int rc = sysCloseFile(psSearch->hDir);
  // Marks the search as closed, so a second call returns 0 without closing the descriptor twice.
  psSearch->hDir = KZFS_NO_HANDLE;
  return rc;
}

int sysGetDirData(intptr_t hDir, FLR_DIR_DATA_def* psBuffer) { return sysGetDirDataL(KZFS_Descriptor(hDir), psBuffer); }

// Gives direct access to the directory data. It belongs to the descriptor, as does the resume
// point, so mixing these calls with sysFindNext on one handle moves that search too.
int sysGetDirDataL(FS_FILE_INFO_ENTRY_def* psDir, FLR_DIR_DATA_def* psBuffer) {
  if (!psDir || !psBuffer) return -1;
  return FLR_S_GetDirectoryData(psDir, psBuffer) == 1 ? 0 : -1;
}

int sysSetDirDataLocation(intptr_t hDir, int iLocation) {
  return sysSetDirDataLocationL(KZFS_Descriptor(hDir), iLocation);
}

int sysSetDirDataLocationL(FS_FILE_INFO_ENTRY_def* psDir, int iLocation) {
  if (!psDir) return -1;
  return FLR_S_SetDirectoryDataLocation(psDir, iLocation) == 1 ? 0 : -1;
}

// ---------------------------------------------------------------- security and volume

int sysGetSecurityData(intptr_t hFile, SMB_SECURITY_REQUEST_def* psRequest) {
  return sysGetSecurityDataL(KZFS_Descriptor(hFile), psRequest);
}

int sysGetSecurityDataL(FS_FILE_INFO_ENTRY_def* psFile, SMB_SECURITY_REQUEST_def* psRequest) {
  // The request carries its own offset, length and output pointers, so a long descriptor can be
  // fetched in parts.
  if (!psFile || !psRequest) return -1;
  return FLR_S_GetAclForFD(psFile, psRequest->dwOffset, psRequest->dwLength, psRequest->pBuffer, psRequest->pdwCopied,
                           psRequest->pdwWholeSize)
             ? 0
             : -1;
}

// The figures are constants and the path is not looked at, so both shares report the same. The
// return value is 0 even for a null record.
int sysGetStatFS(const std::u16string&, KZFS_STATFS_def* psStat) {
  if (!psStat) return 0;
  *psStat = KZFS_STATFS_def{0x12345678, 0x1FFFFFFF, 0x1FFFFFFF, 0x10000000, 0x10000000, 0x10000000, 0x10000000, {1, 2}};
  return 0;
}

// Passes on the constants of sysGetStatFS, with one block to a unit, so blocks and units are the
// same number.
int sysGetVolInfo(const std::u16string& sPath, SMB_VOL_INFO_def* psInfo) {
  if (!psInfo) return 0;
  KZFS_STATFS_def stat;
  sysGetStatFS(sPath, &stat);
  psInfo->dwBytesPerBlock = stat.dwBlockSize;
  psInfo->dwBlocksPerUnit = 1;
  psInfo->dwTotalUnits = stat.dwTotalBlocks / 1;
  psInfo->dwFreeUnits = stat.dwFreeBlocks / 1;
  return 0;
}

// ---------------------------------------------------------------- write side

int sysCreateFile(const std::u16string&) { return -1; }
int sysWriteFileData(intptr_t, const void*, uint32_t) { return -1; }
int sysUnlink(const std::u16string&) { return -1; }
int sysRename(const std::u16string&, const std::u16string&) { return -1; }
int sysFlushFileByHandle(intptr_t) { return -1; }
int sysMkdir(const std::u16string&) { return -1; }
int sysRmdir(const std::u16string&) { return -1; }
int sysSetFileInfo(const std::u16string&) { return -1; }
int sysSetFileTime(intptr_t, DWORD, DWORD, DWORD) { return -1; }
