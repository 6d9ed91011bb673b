/*
 * Forwards repository file operations to the store that has registered its table of functions. The
 * one piece of shared state is an atomic pointer: REP_FSI_S_RegisterStore sets or clears it, and a
 * wrapper loads it once per call, checks what it needs and in general hands back the store's own
 * answer. While no store is registered nothing is forwarded and a fixed value comes back, with a
 * trace line except from the file type query. A store therefore has to register before an open can
 * succeed.
 */
#include "foundation/RepFSI.h"

#include "foundation/EventLog.h"

#include <atomic>
#include <cstring>

Relaxed<DWORD> REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;

// The registered store; it must live for the rest of the process.
static std::atomic<const REP_FSI_STORE_def*> REP_FSI_pStore{nullptr};

int REP_FSI_S_RegisterStore(const REP_FSI_STORE_def* pStore) {
  if (pStore) {
    // pfnOpenSized is left out because it is optional. The wrappers call the others without
    // testing them, so a gap has to be caught here.
    const void* members[] = {
        (const void*)pStore->pfnOpen,         (const void*)pStore->pfnClose,
        (const void*)pStore->pfnClosePhysical, (const void*)pStore->pfnDelete,
        (const void*)pStore->pfnRead,         (const void*)pStore->pfnWrite,
        (const void*)pStore->pfnSeek,         (const void*)pStore->pfnTell,
        (const void*)pStore->pfnFstat,        (const void*)pStore->pfnStat,
        (const void*)pStore->pfnFilelength,   (const void*)pStore->pfnGetOsfHandle,
        (const void*)pStore->pfnChsize,       (const void*)pStore->pfnGetFileNameLocation,
        (const void*)pStore->pfnGetFileType};
    for (const void* m : members)
      if (!m) return 0;
  }
  // Only the pointer is kept, so the table itself must stay valid. A table rejected above leaves
  // the earlier registration in force.
  REP_FSI_pStore.store(pStore);
  return 1;
}

static const REP_FSI_STORE_def* REP_FSI_Store(const char* pszCaller) {
  // Callers work with this one loaded value, so an operation stays with the same table even if
  // another is registered meanwhile.
  const REP_FSI_STORE_def* s = REP_FSI_pStore.load();
  if (!s) EVENT_LOG_TRACE(14, REP, "%s: the repository file store is not started\n", pszCaller);
  return s;
}

// A store that takes the reservation size opens through its sized open.
static int REP_FSI_Open(const char* pszCaller, const char* pszPath, int iFlags, DWORD dwSizeLow, DWORD dwSizeHigh,
                        int iNoCheck) {
  // The look-up comes before the path test, so a missing store is traced even when the path is
  // null too.
  const REP_FSI_STORE_def* s = REP_FSI_Store(pszCaller);
  if (!s || !pszPath) return -1;
  // The plain open below has no size parameters, so the reservation size is dropped there.
  if (s->pfnOpenSized) return s->pfnOpenSized(pszPath, iFlags, dwSizeLow, dwSizeHigh, iNoCheck);
  return s->pfnOpen(pszPath, iFlags, iNoCheck);
}

int REP_FSI_S_OpenFileInRepository(const char* pszPath, int iFlags, DWORD dwSizeLow, DWORD dwSizeHigh) {
  return REP_FSI_Open("REP_FSI_S_OpenFileInRepository", pszPath, iFlags, dwSizeLow, dwSizeHigh, 0);
}

int REP_FSI_S_OpenFileInRepositoryNoCheck(const char* pszPath, int iFlags, DWORD dwSizeLow, DWORD dwSizeHigh) {
  return REP_FSI_Open("REP_FSI_S_OpenFileInRepositoryNoCheck", pszPath, iFlags, dwSizeLow, dwSizeHigh, 1);
}

int REP_FSI_S_CloseFileInRepository(const char* pszPath, int iRelease, int iLock) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_CloseFileInRepository");
  return s && pszPath ? s->pfnClose(pszPath, iRelease, iLock) : -1;
}

int REP_FSI_S_CloseFileInRepositoryPhysical(const char* pszPath) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_CloseFileInRepositoryPhysical");
  return s && pszPath ? s->pfnClosePhysical(pszPath) : -1;
}

int REP_FSI_S_DeleteFileInRepository(const char* pszPath) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_DeleteFileInRepository");
  // Failure is 0 here, not -1 as in the neighbouring wrappers: callers read the result as deleted
  // or not deleted.
  return s && pszPath ? s->pfnDelete(pszPath) : 0;
}

int REP_FSI_S_read(int iHandle, void* pBuffer, unsigned int uCount) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_read");
  return s ? s->pfnRead(iHandle, pBuffer, uCount) : -1;
}

int REP_FSI_S_write(int iHandle, const void* pBuffer, unsigned int uCount) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_write");
  return s ? s->pfnWrite(iHandle, pBuffer, uCount) : -1;
}

LONGLONG REP_FSI_S_seek(int iHandle, LONG lOffset, int iOrigin) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_seek");
  // Both a missing store and a failed seek end as -1, so without a store two lines are traced: one
  // from REP_FSI_Store and the one below.
  LONGLONG r = s ? s->pfnSeek(iHandle, lOffset, iOrigin) : -1;
  if (r == -1) EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_seek: seek failed for file object from handle %d\n", iHandle);
  return r;
}

LONGLONG REP_FSI_S_tell(int iHandle) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_tell");
  return s ? s->pfnTell(iHandle) : -1;
}

int REP_FSI_S_fstat(int iHandle, struct stat* pStat) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_fstat");
  return s && pStat ? s->pfnFstat(iHandle, pStat) : -1;
}

int REP_FSI_S_stat(const char* pszPath, struct stat* pStat) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_stat");
  return s && pszPath && pStat ? s->pfnStat(pszPath, pStat) : -1;
}

LONGLONG REP_FSI_S_filelength(int iHandle) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_filelength");
  return s ? s->pfnFilelength(iHandle) : -1;
}

intptr_t REP_FSI_S_get_osfhandle(int iHandle) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_get_osfhandle");
  return s ? s->pfnGetOsfHandle(iHandle) : -1;
}

int REP_FSI_S_chsize(int iHandle, LONGLONG llSize) {
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_chsize");
  return s ? s->pfnChsize(iHandle, llSize) : -1;
}

int REP_FSI_S_GetFileNameLocationInRepository(int iHandle, char* pszPathOut, DWORD dwPathOutSize,
                                              DWORD* pdwLocationId) {
  // Emptied before the store is looked up, because the result is 1 in every case: an empty path is
  // how the caller learns that nothing was found.
  if (pszPathOut && dwPathOutSize) pszPathOut[0] = 0;
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_GetFileNameLocationInRepository");
  if (s && pszPathOut && dwPathOutSize && pdwLocationId)
    s->pfnGetFileNameLocation(iHandle, pszPathOut, dwPathOutSize, pdwLocationId);
  return 1;
}

int REP_FSI_S_GetLocationIDFromFileHandle(int iHandle, DWORD* pdwLocationId) {
  if (!pdwLocationId) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_GetLocationIDFromFileHandle: NULL Input\n");
    return 0;
  }
  const REP_FSI_STORE_def* s = REP_FSI_Store("REP_FSI_S_GetLocationIDFromFileHandle");
  // The store's operation fills path and id together; the path is needed for the call and then
  // dropped.
  char path[520];
  // A local id keeps the caller's variable unchanged when the handle is not found.
  DWORD id = 0;
  if (s && pdwLocationId && s->pfnGetFileNameLocation(iHandle, path, sizeof path, &id)) {
    *pdwLocationId = id;
    return 1;
  }
  EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_GetLocationIDFromFileHandle: Can't find file handle %d in open files cache\n",
                  iHandle);
  return 0;
}

int REP_FSI_S_GetFileType(const char* pszPath) {
  // Loaded directly instead of through REP_FSI_Store, so asking for a type without a store leaves
  // no trace line.
  const REP_FSI_STORE_def* s = REP_FSI_pStore.load();
  if (!s || !pszPath) return REP_FSI_FILE_TYPE_NATIVE;
  // An answer other than REP_FSI_FILE_TYPE_DEDUPED becomes native, so callers see just these two
  // values.
  return s->pfnGetFileType(pszPath) == REP_FSI_FILE_TYPE_DEDUPED ? REP_FSI_FILE_TYPE_DEDUPED
                                                                  : REP_FSI_FILE_TYPE_NATIVE;
}
