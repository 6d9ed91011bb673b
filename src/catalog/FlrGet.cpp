// Find and stat over the advanced view (see FlrGet.h).
#include "catalog/FlrGet.h"

#include "catalog/FlrInternal.h"
#include "foundation/EventLog.h"
#include "jobs/JOB.h"
#include "volumes/FSTree.h"

#include <cstdio>
#include <cstring>

namespace {

// Opens a path of the advanced view for the caller (UTF-16, from its start).
FS_FILE_INFO_ENTRY_def* OpenPath(const BYTE* pbPath, SECURITY_SID_def* psLogin) {
  // The descriptor returned has to be closed: findfirst hands it on as the find handle, while the
  // other callers close it before they return.
  return FLR_S_GetNext(pbPath, nullptr, FLR_PATH_SHARE_ADVANCED, 1, 0, psLogin);
}

// Overwrites the attributes, where FLR_GET_S_Stat adds to them. The 522 bytes of abName hold 260
// UTF-16 units and the terminator; a longer name is cut.
void FillFromEntry(FLR_FIND_DATA_def* r, const FLR_DIR_ENTRY_def* e) {
  r->wAttributes = e->sStatus.bAttributes;
  r->dwCreated = e->sStatus.dwCreated;
  r->dwAccessed = e->sStatus.dwAccessed;
  r->dwModified = e->sStatus.dwModified;
  r->qwSize = e->sStatus.qwSize;
  FlrCopyText(r->abName, sizeof r->abName, e->abName, 1);
}

// A failed close is only traced and leaves the caller's own result as it was.
void CloseQuietly(FS_FILE_INFO_ENTRY_def* fd, const char* pszCaller) {
  if (!FLR_S_CloseFD(fd)) EVENT_LOG_TRACE(10, CATALOG, "%s: failed to close FD.\n", pszCaller);
}

}  // namespace

// The handle is the open descriptor itself, so a failure after the open closes it before the
// marker is returned.
FS_FILE_INFO_ENTRY_def* FLR_GET_S_findfirst(const BYTE* pbPath, FLR_FIND_DATA_def* psRecord,
                                            SECURITY_SID_def* psLogin) {
  if (!pbPath || !psRecord) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_GET_S_findfirst: invalid input.\n");
    return FLR_FIND_NO_HANDLE;
  }
  FS_FILE_INFO_ENTRY_def* fd = OpenPath(pbPath, psLogin);
  if (!fd) {
    EVENT_LOG_TRACE(8, CATALOG, "FLR_GET_S_findfirst: path not found.\n");
    return FLR_FIND_NO_HANDLE;
  }
  FLR_DIR_DATA_def data;
  memset(&data, 0, sizeof data);
  if (!FLR_S_GetDirectoryData(fd, &data)) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_GET_S_findfirst: failed to get dir data.\n");
    CloseQuietly(fd, "FLR_GET_S_findfirst");
    return FLR_FIND_NO_HANDLE;
  }
  const FLR_DIR_ENTRY_def* first = data.psFirst;
  // A directory without a first entry ends like a failure, with no handle to close.
  if (!first) {
    CloseQuietly(fd, "FLR_GET_S_findfirst");
    return FLR_FIND_NO_HANDLE;
  }
  FillFromEntry(psRecord, first);
  // findnext returns the entry after the one marked here, so the first entry is marked as soon as
  // it is handed out. If marking fails, the record has already been filled although no handle
  // comes back.
  if (!FLR_S_SetDirectoryDataLocation(fd, static_cast<int>(first->dwNumber))) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_GET_S_findfirst: failed to set location in dir.\n");
    CloseQuietly(fd, "FLR_GET_S_findfirst");
    return FLR_FIND_NO_HANDLE;
  }
  return fd;
}

// Keeps no position of its own: the directory data is fetched again on each call and the resume
// entry in it says where to go on. A 0 leaves the handle open, so the caller still owes findclose.
int FLR_GET_S_findnext(FS_FILE_INFO_ENTRY_def* psHandle, FLR_FIND_DATA_def* psRecord) {
  if (!psHandle || psHandle == FLR_FIND_NO_HANDLE || !psRecord) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_GET_S_findnext: invalid input.\n");
    return 0;
  }
  FLR_DIR_DATA_def data;
  memset(&data, 0, sizeof data);
  if (!FLR_S_GetDirectoryData(psHandle, &data)) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_GET_S_findnext: failed to get dir data.\n");
    return 0;
  }
  // The list only grows at its end, so the resume entry stays where it is.
  if (data.psResume == FLR_DIR_RESUME_END) return 0;
  // With entries A, B, C and the resume point on B the next is C; after C psNext is null and the
  // walk ends. Without a resume entry it starts at the head of the list.
  const FLR_DIR_ENTRY_def* next = data.psResume ? data.psResume->psNext : data.psFirst;
  if (!next) return 0;
  FillFromEntry(psRecord, next);
  if (!FLR_S_SetDirectoryDataLocation(psHandle, static_cast<int>(next->dwNumber))) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_GET_S_findnext: failed to set dir data location.\n");
    return 0;
  }
  return 1;
}

// Null and the no-handle marker are turned away before the close, so a caller can pass on whatever
// findfirst gave it.
int FLR_GET_S_findclose(FS_FILE_INFO_ENTRY_def* psHandle) {
  if (!psHandle || psHandle == FLR_FIND_NO_HANDLE) return 0;
  return FLR_S_CloseFD(psHandle);
}

int FLR_GET_S_Stat(const BYTE* pbPath, FLR_FIND_DATA_def* psRecord, SECURITY_SID_def* psLogin) {
  if (!pbPath || !psRecord) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_GET_S_Stat: invalid input.\n");
    return 0;
  }
  FS_FILE_INFO_ENTRY_def* fd = OpenPath(pbPath, psLogin);
  if (!fd) {
    EVENT_LOG_TRACE(8, CATALOG, "FLR_GET_S_Stat: path not found.\n");
    return 0;
  }
  // The directory bit 0x10 lies outside the mask 0x27 used below, so it has to be added here from
  // the descriptor's flag.
  if (fd->wFlags & FS_FD_DIRECTORY) {
    psRecord->qwSize = FLR_FIND_DIRECTORY_SIZE;
    psRecord->wAttributes |= FLR_FIND_ATTRIBUTE_DIRECTORY;
  } else {
    psRecord->qwSize = fd->qwFileRealSize;
  }
  // Bits outside the mask are dropped: 0xA1 becomes 0x21.
  psRecord->wAttributes |= fd->wAttributes & FLR_FIND_ATTRIBUTE_MASK;
  psRecord->dwCreated = static_cast<DWORD>(fd->sdwCreated);
  psRecord->dwAccessed = static_cast<DWORD>(fd->sdwLastAccessed);
  psRecord->dwModified = static_cast<DWORD>(fd->sdwLastModified);
  FlrCopyText(psRecord->abName, sizeof psRecord->abName, fd->abName, 1);
  CloseQuietly(fd, "FLR_GET_S_Stat");
  return 1;
}

int FLR_GET_S_GetJobDataForPath(const BYTE* pbPath, DWORD* pdwSnapshotJob, DWORD dwTextLength, char* pszText,
                                SECURITY_SID_def* psLogin, DWORD* pflShare) {
  if (!pbPath || !pdwSnapshotJob || !pszText || !dwTextLength) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_GET_S_GetJobDataForPath: invalid input.\n");
    return 0;
  }
  // Cleared before the open, so the text is empty when the path is not found; the job number is
  // then left untouched.
  pszText[0] = 0;
  FS_FILE_INFO_ENTRY_def* fd = OpenPath(pbPath, psLogin);
  if (!fd) {
    EVENT_LOG_TRACE(8, CATALOG, "FLR_GET_S_GetJobDataForPath: path not found.\n");
    return 0;
  }
  *pdwSnapshotJob = fd->dwVersionSnapshotJob;
  if (pflShare) *pflShare = fd->flShare;
  // The job record is read by number alone, so the descriptor can go first.
  CloseQuietly(fd, "FLR_GET_S_GetJobDataForPath");
  JOB_BROWSE_INFO_def info;
  memset(&info, 0, sizeof info);
  info.szBackupIntegrityLevel[0] = 1;
  // Job 0 skips the read. The text then stays empty and the call still returns 1, as it does when
  // the read fails; a text longer than the buffer is cut.
  if (*pdwSnapshotJob &&
      JOB_S_GetJOBBrowseInfoFromFileByID(*pdwSnapshotJob, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0) == 1)
    snprintf(pszText, dwTextLength, "%s", info.szBackupIntegrityLevel);
  return 1;
}

int FLR_GET_S_WasFileUpdatedInInterval(const BYTE* pbPath, DWORD dwFrom, DWORD dwTo, DWORD* pflUpdated) {
  // Opens without a login context. A null argument takes the same way out as a path that does not
  // open.
  FS_FILE_INFO_ENTRY_def* fd = pbPath && pflUpdated ? OpenPath(pbPath, nullptr) : nullptr;
  if (!fd) {
    EVENT_LOG_TRACE(8, CATALOG, "FLR_GET_S_WasFileUpdatedInInterval: path not found.\n");
    return 0;
  }
  // The result is kept so that the descriptor is closed whether or not the check succeeded.
  const int checked = FLR_S_WasFileUpdatedInInterval(fd, dwFrom, dwTo, pflUpdated);
  CloseQuietly(fd, "FLR_GET_S_WasFileUpdatedInInterval");
  if (!checked) {
    EVENT_LOG_TRACE(8, CATALOG, "FLR_GET_S_WasFileUpdatedInInterval: check in FLR failed.\n");
    return 0;
  }
  return 1;
}
