/*
 * Gives each open file an integer handle, whether it is an operating-system file or one in the
 * repository, and sends calls on that handle to the WIN_ or REP_FSI_S_ function for its kind. An
 * open fills an object with the lower handle, kind and path, enters it in a table by handle and
 * counts its path in a second table by hash. Handle calls find the object and use it under one
 * lock; a close removes the entries and frees the object. HANDLE_MGR_S_Init has to run first:
 * without the tables an open closes the file again and returns -1.
 */
#include "foundation/HandleMgr.h"

#include "foundation/Crc32.h"
#include "foundation/FileWrappers.h"
#include "foundation/HashTable.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/RepFSI.h"
#include "foundation/EventLog.h"

#include <cstdlib>
#include <cstring>

MEM_POOL_def HANDLE_MGR_ObjetcsPool;
// Held while a handle's object is in use, so a close on another thread cannot free it halfway
// through a read.
M_SEMAPHORE_HANDLE_def* HANDLE_MGR_hObjectListProtectionSemaphore = nullptr;
// Set last by HANDLE_MGR_S_Init; until then objects come from the heap instead of the pool.
Published<DWORD> flInitPassed = 0;
// Keyed by handle, one entry per open; its node count also bounds the search for a free number.
HASH_TABLE_def* HANDLE_MGR_DB_pIncHashTable = nullptr;
// Keyed by path hash, one entry for all handles open on a path, with their count.
HASH_TABLE_def* HANDLE_MGR_DB_pCRCHashTable = nullptr;
M_SEMAPHORE_HANDLE_def* HANDLE_MGR_DB_CRCHashTableSemaphore = nullptr;
MEM_POOL_def HANDLE_MGR_DB_ObjetcsPool;
M_SEMAPHORE_HANDLE_def* HANDLE_MGR_DB_hHashValueSemaphore = nullptr;

// The last handle issued; the next one is the one after it.
static DWORD dwStatHashVal = HANDLE_MGR_FIRST_HANDLE - 1;

static const size_t HANDLE_MGR_PREFIX_LENGTH = sizeof(HANDLE_MGR_REPOSITORY_PREFIX) - 1;

// ---------------------------------------------------------------------------
// The handle database

static int HANDLE_MGR_DB_S_Init(void) {
  HANDLE_MGR_DB_hHashValueSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!HANDLE_MGR_DB_hHashValueSemaphore) {
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_DB_S_Init: Can't create HANDLE_MGR_hHashValueSemaphore");
    return 0;
  }
  HANDLE_MGR_DB_CRCHashTableSemaphore = WIN_DebugSemaphoreCreate(1);
  // The steps below stop at the first failure and leave its message here, so one clean-up serves
  // them all.
  const char* failure = nullptr;
  if (!HANDLE_MGR_DB_CRCHashTableSemaphore) {
    failure = "HANDLE_MGR_DB_S_Init: Can't create HANDLE_MGR_DB_CRCHashTableSemaphore";
  } else if (!MEM_S_CreateMEMPool(&HANDLE_MGR_DB_ObjetcsPool, sizeof(HANDLE_MGR_DB_NAME_def),
                                  HANDLE_MGR_DB_OBJECTS_POOL_INITIAL, HANDLE_MGR_DB_OBJECTS_POOL_GROWTH,
                                  HANDLE_MGR_DB_OBJECTS_POOL_NAME)) {
    failure = "HANDLE_MGR_DB_S_Init:Can't create memory for the HANDLE_MGR_DB_ObjetcsPool. ";
  } else if (!(HANDLE_MGR_DB_pIncHashTable = HASH_CreateNewHash(HANDLE_MGR_HASH_BUCKETS,
                                                                 HANDLE_MGR_DB_FILE_TABLE_NAME, 0, 1, 0, nullptr)) ||
             !(HANDLE_MGR_DB_pCRCHashTable = HASH_CreateNewHash(HANDLE_MGR_HASH_BUCKETS,
                                                                HANDLE_MGR_DB_CRC_TABLE_NAME, 0, 0, 0, nullptr))) {
    failure = "HANDLE_MGR_DB_S_Init: Can't create HANDLE_MGR_DB_pIncHashTable";
  }
  if (!failure) return 1;
  EVENT_LOG_TRACE(18, LIB, "%s", failure);
  WIN_DebugSemaphoreDelete(HANDLE_MGR_DB_hHashValueSemaphore);
  HANDLE_MGR_DB_hHashValueSemaphore = nullptr;
  if (HANDLE_MGR_DB_CRCHashTableSemaphore) WIN_DebugSemaphoreDelete(HANDLE_MGR_DB_CRCHashTableSemaphore);
  HANDLE_MGR_DB_CRCHashTableSemaphore = nullptr;
  return 0;
}

// Insert, removal and look-up must agree on this key, seed included, so they all take it from
// here.
static DWORD HANDLE_MGR_DB_CalcCRCHashValue(const char* pszPath) {
  return CalcHashValueUpperWithLength(pszPath, 0xFFFFFFFFu, strlen(pszPath));
}

// The next free handle: counting wraps within 101 ... 0x7FFFFFFF and skips
// handles still open.
static DWORD HANDLE_MGR_DB_CalcIncHashValue(void) {
  M_SemaphoreTake(HANDLE_MGR_DB_hHashValueSemaphore);
  // Among (open handles + 1) consecutive numbers one is free.
  DWORD tries = Ld(HANDLE_MGR_DB_pIncHashTable->dwNodes) + 1;
  DWORD h = 0;
  // With 101 and 102 open and the counter at 100, three numbers may be tried: two are taken and
  // 103 is returned. After 0x7FFFFFFF the sum is 0x80000000, above the last handle, and the count
  // restarts at 101.
  for (DWORD i = 0; i < tries; ++i) {
    h = dwStatHashVal + 1;
    if (h > HANDLE_MGR_LAST_HANDLE || h < HANDLE_MGR_FIRST_HANDLE) h = HANDLE_MGR_FIRST_HANDLE;
    dwStatHashVal = h;
    if (!HASH_GetDataFromHash(h, HANDLE_MGR_DB_pIncHashTable)) break;
  }
  // The number is not in the table yet, but the counter has passed it, so the next caller is given
  // another one.
  M_SemaphoreGive(HANDLE_MGR_DB_hHashValueSemaphore);
  return h;
}

// The search for the next handle starts at dwLast + 1, or at 101 where that falls outside the
// range; 0, for example, leads to 101. The null tests allow a call before the database exists.
void HANDLE_MGR_DB_S_SetHandleCounter(DWORD dwLast) {
  if (HANDLE_MGR_DB_hHashValueSemaphore) M_SemaphoreTake(HANDLE_MGR_DB_hHashValueSemaphore);
  dwStatHashVal = dwLast;
  if (HANDLE_MGR_DB_hHashValueSemaphore) M_SemaphoreGive(HANDLE_MGR_DB_hHashValueSemaphore);
}

// Registers an object under the next handle and counts its path; the handle, or -1.
static int HANDLE_MGR_DB_S_InsertFileObjectByName(const char* pszPath, HANDLE_MGR_FILE_OBJECT_def* psObject) {
  if (!pszPath || !psObject || !HANDLE_MGR_DB_pIncHashTable || !HANDLE_MGR_DB_pCRCHashTable) {
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_DB_S_InsertFileObjectByName: input validity error ");
    return -1;
  }
  // The handle entry is made first and taken back if the path cannot be counted, so no handle is
  // left without a path record.
  DWORD h = HANDLE_MGR_DB_CalcIncHashValue();
  if (!HASH_InsertGenericNodeIntoHash(h, psObject, HANDLE_MGR_DB_pIncHashTable)) {
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_DB_S_InsertFileObjectByName: HASH_InsertGenericNodeIntoHash could not inser handle %d",
                    (int)h);
    return -1;
  }
  DWORD crc = HANDLE_MGR_DB_CalcCRCHashValue(pszPath);
  // Held from the look-up to the count: a close of the same path in between could otherwise bring
  // the count to 0 and free the record found here.
  M_SemaphoreTake(HANDLE_MGR_DB_CRCHashTableSemaphore);
  auto* rec = static_cast<HANDLE_MGR_DB_NAME_def*>(HASH_GetDataFromHash(crc, HANDLE_MGR_DB_pCRCHashTable));
  if (!rec) {
    rec = static_cast<HANDLE_MGR_DB_NAME_def*>(MEM_S_GetChunk(&HANDLE_MGR_DB_ObjetcsPool));
    const char* failure = nullptr;
    if (!rec) {
      failure = "HANDLE_MGR_DB_S_InsertFileObjectByName: MEM_S_GetChunk(&HANDLE_MGR_DB_ObjetcsPool) failed";
    } else {
      memset(rec, 0, sizeof *rec);
      strncpy(rec->szPath, pszPath, sizeof rec->szPath - 1);
      if (!HASH_InsertGenericNodeIntoHash(crc, rec, HANDLE_MGR_DB_pCRCHashTable)) {
        failure = "HANDLE_MGR_DB_S_InsertFileObjectByName: HASH_InsertGenericNodeIntoHash (CRC) could not insert handle %d";
        // The record is not in the table, so no later close would find it and return the chunk.
        MEM_S_FreeChunk(&HANDLE_MGR_DB_ObjetcsPool, rec);
      }
    }
    if (failure) {
      M_SemaphoreGive(HANDLE_MGR_DB_CRCHashTableSemaphore);
      EVENT_LOG_TRACE(18, LIB, failure, (int)h);
      HASH_RemoveSpecificDataFromHash(h, psObject, HANDLE_MGR_DB_pIncHashTable, 1);
      return -1;
    }
  }
  // A new record starts at 0 from the memset, so the first open makes it 1 and a second handle on
  // the same path makes it 2.
  ++rec->dwOpenCount;
  M_SemaphoreGive(HANDLE_MGR_DB_CRCHashTableSemaphore);
  return static_cast<int>(h);
}

// Undoes the insert in the same order, the handle first and then the path count. It reads the path
// from the object, so it has to run before the object is freed.
static int HANDLE_MGR_DB_S_RemoveFileObjectByHandle(int iHandle, HANDLE_MGR_FILE_OBJECT_def* psObject) {
  DWORD h = static_cast<DWORD>(iHandle);
  if (!HASH_RemoveSpecificDataFromHash(h, psObject, HANDLE_MGR_DB_pIncHashTable, 1)) {
    EVENT_LOG_TRACE(18, LIB,
                    "HANDLE_MGR_DB_S_RemoveFileObjectByHandle: HASH_RemoveSpecificDataFromHash could not find handle %d",
                    iHandle);
    return 0;
  }
  DWORD crc = HANDLE_MGR_DB_CalcCRCHashValue(psObject->szPath);
  M_SemaphoreTake(HANDLE_MGR_DB_CRCHashTableSemaphore);
  auto* rec = static_cast<HANDLE_MGR_DB_NAME_def*>(HASH_GetDataFromHash(crc, HANDLE_MGR_DB_pCRCHashTable));
  if (!rec) {
    M_SemaphoreGive(HANDLE_MGR_DB_CRCHashTableSemaphore);
    EVENT_LOG_TRACE(18, LIB,
                    "HANDLE_MGR_DB_S_RemoveFileObjectByHandle: HASH_GetDataFromHash (CRC) could not find handle %d",
                    iHandle);
    return 0;
  }
  if (rec->dwOpenCount) --rec->dwOpenCount;
  // With two handles on a path the first close goes from 2 to 1 and keeps the record; the second
  // reaches 0 and drops it.
  if (rec->dwOpenCount == 0) {
    if (!HASH_RemoveSpecificDataFromHash(crc, rec, HANDLE_MGR_DB_pCRCHashTable, 1)) {
      M_SemaphoreGive(HANDLE_MGR_DB_CRCHashTableSemaphore);
      EVENT_LOG_TRACE(18, LIB,
                      "HANDLE_MGR_DB_S_RemoveFileObjectByHandle: HASH_RemoveSpecificDataFromHash (CRC) could not find "
                      "handle %d",
                      iHandle);
      return 0;
    }
    MEM_S_FreeChunk(&HANDLE_MGR_DB_ObjetcsPool, rec);
  }
  M_SemaphoreGive(HANDLE_MGR_DB_CRCHashTableSemaphore);
  return 1;
}

// Expects the path without the repository prefix, as the objects store it. The answer holds for
// the moment of the look-up only; an open or close can change it once the lock is given back.
static int HANDLE_MGR_DB_S_IsFileNameInDB(const char* pszPath) {
  if (!pszPath || !HANDLE_MGR_DB_pCRCHashTable) return 0;
  DWORD crc = HANDLE_MGR_DB_CalcCRCHashValue(pszPath);
  M_SemaphoreTake(HANDLE_MGR_DB_CRCHashTableSemaphore);
  int found = HASH_GetDataFromHash(crc, HANDLE_MGR_DB_pCRCHashTable) != nullptr;
  M_SemaphoreGive(HANDLE_MGR_DB_CRCHashTableSemaphore);
  return found;
}

// Takes no lock. The object stays valid only while the caller holds
// HANDLE_MGR_hObjectListProtectionSemaphore, because a close frees it under that lock.
HANDLE_MGR_FILE_OBJECT_def* HANDLE_MGR_DB_S_GetFileObjectByHandle(const int* piHandle) {
  if (!piHandle || !HANDLE_MGR_DB_pIncHashTable) return nullptr;
  return static_cast<HANDLE_MGR_FILE_OBJECT_def*>(
      HASH_GetDataFromHash(static_cast<DWORD>(*piHandle), HANDLE_MGR_DB_pIncHashTable));
}

// ---------------------------------------------------------------------------
// Initialisation and opening

int HANDLE_MGR_S_Init(void) {
  if (flInitPassed) return 1;
  if (!MEM_S_CreateMEMPool(&HANDLE_MGR_ObjetcsPool, sizeof(HANDLE_MGR_FILE_OBJECT_def),
                           HANDLE_MGR_OBJECTS_POOL_INITIAL, HANDLE_MGR_OBJECTS_POOL_GROWTH,
                           HANDLE_MGR_OBJECTS_POOL_NAME)) {
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_S_Init:Can't create memory for the HANDLE_MGR_ObjetcsPool. ");
    return 0;
  }
  HANDLE_MGR_hObjectListProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!HANDLE_MGR_hObjectListProtectionSemaphore) {
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_S_Init: Can't create HANDLE_MGR_hObjectListProtectionSemaphore ");
    return 0;
  }
  if (!HANDLE_MGR_DB_S_Init()) {
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_S_Init: Failed on HANDLE_MGR_InitDB() ");
    return 0;
  }
  // Set after everything else exists, because from now on HANDLE_MGR_NewObject draws on the pool.
  flInitPassed = 1;
  return 1;
}

enum HANDLE_MGR_OPEN_KIND { HM_OPEN, HM_OPEN_NO_CHECK, HM_SOPEN };

static HANDLE_MGR_FILE_OBJECT_def* HANDLE_MGR_NewObject(void) {
  HANDLE_MGR_FILE_OBJECT_def* o;
  // Read once, so that the choice of source and the mark stored below agree even if initialisation
  // ends in between.
  bool heap = !flInitPassed;
  o = heap ? static_cast<HANDLE_MGR_FILE_OBJECT_def*>(malloc(sizeof *o))
           : static_cast<HANDLE_MGR_FILE_OBJECT_def*>(MEM_S_GetChunk(&HANDLE_MGR_ObjetcsPool));
  if (!o) return nullptr;
  memset(o, 0, sizeof *o);
  // Comes after the memset, which would wipe it. HANDLE_MGR_FreeObject and the closes go by this
  // mark, not by the state of flInitPassed at that moment.
  o->flHeapAlloc = heap ? 1 : 0;
  return o;
}

static void HANDLE_MGR_FreeObject(HANDLE_MGR_FILE_OBJECT_def* o) {
  if (o->flHeapAlloc)
    free(o);
  else
    MEM_S_FreeChunk(&HANDLE_MGR_ObjetcsPool, o);
}

// pszName is the public caller's name for the log. Steps that can fail without an open file to
// undo come first, namely the path checks and the object; then the file is opened, the object
// filled and at last registered.
static int HANDLE_MGR_OpenAny(const char* pszName, const char* pszPath, int iFlags, int iNoCheck, int iShare,
                              int iPermission, HANDLE_MGR_OPEN_KIND eKind) {
  if (!pszPath) {
    EVENT_LOG_TRACE(12, LIB, "%s: input validity error ", pszName);
    return -1;
  }
  // The comparison is exact, letter case included; a path shorter than the prefix stops it at its
  // zero.
  bool repository = strncmp(pszPath, HANDLE_MGR_REPOSITORY_PREFIX, HANDLE_MGR_PREFIX_LENGTH) == 0;
  if (repository && eKind == HM_SOPEN) return -1;
  const char* stored = repository ? pszPath + HANDLE_MGR_PREFIX_LENGTH : pszPath;
  // A path the object cannot hold whole would be closed and counted under
  // another name: it is refused.
  if (strlen(stored) >= HANDLE_MGR_PATH_SIZE) {
    EVENT_LOG_TRACE(12, LIB, "%s: path too long (%d bytes) ", pszName, (int)strlen(stored));
    return -1;
  }
  HANDLE_MGR_FILE_OBJECT_def* o = HANDLE_MGR_NewObject();
  if (!o) return -1;
  int fs;
  if (repository) {
    o->dwKind = HANDLE_MGR_FS_TYPE_REPOSITORY;
    fs = eKind == HM_OPEN_NO_CHECK ? REP_FSI_S_OpenFileInRepositoryNoCheck(stored, iFlags, 0, 0)
                                   : REP_FSI_S_OpenFileInRepository(stored, iFlags, 0, 0);
  } else {
    o->dwKind = HANDLE_MGR_FS_TYPE_OS;
    fs = eKind == HM_SOPEN           ? WIN_SOpen(stored, iFlags, iShare, iPermission)
         : eKind == HM_OPEN_NO_CHECK ? WIN_Open_WithoutCheck(stored, iFlags, iNoCheck)
                                     : WIN_Open(stored, iFlags, iNoCheck);
  }
  if (fs == -1) {
    HANDLE_MGR_FreeObject(o);
    return -1;
  }
  memcpy(o->szPath, stored, strlen(stored) + 1);
  o->iFsHandle = fs;
  o->dwIdentifier = HANDLE_MGR_OBJECT_IDENTIFIER;
  o->dwFileType = static_cast<DWORD>(REP_FSI_S_GetFileType(o->szPath));
  // Other threads can reach the object by its handle from here on, so every field is filled in
  // before.
  int h = HANDLE_MGR_DB_S_InsertFileObjectByName(o->szPath, o);
  if (h == -1) {
    EVENT_LOG_TRACE(18, LIB, "%s: Failed inserting File Object into HANDLE Mgr DB", pszName);
    // The file is open but has no handle, so no caller could close it later. The repository closes
    // by path, the operating system by descriptor.
    if (repository)
      REP_FSI_S_CloseFileInRepository(o->szPath, 1, 1);
    else if (o->flHeapAlloc)
      WIN_CloseNoSem(fs);
    else
      WIN_Close(fs);
    HANDLE_MGR_FreeObject(o);
    return -1;
  }
  return h;
}

int HANDLE_MGR_Open(const char* pszPath, int iFlags, int iNoCheck) {
  return HANDLE_MGR_OpenAny("HANDLE_MGR_Open", pszPath, iFlags, iNoCheck, 0, 0, HM_OPEN);
}

// Two separate checks are involved for an operating-system file: this leaves out the migration
// check of WIN_Open, while iNoCheck still decides whether the file must exist when no repository
// is defined.
int HANDLE_MGR_OpenNoCheck(const char* pszPath, int iFlags, int iNoCheck) {
  return HANDLE_MGR_OpenAny("HANDLE_MGR_OpenNoCheck", pszPath, iFlags, iNoCheck, 0, 0, HM_OPEN_NO_CHECK);
}

int HANDLE_MGR_SOpen(const char* pszPath, int iFlags, int iShare, int iPermission) {
  return HANDLE_MGR_OpenAny("HANDLE_MGR_SOpen", pszPath, iFlags, 0, iShare, iPermission, HM_SOPEN);
}

int HANDLE_MGR_Create(const char* pszPath, int iFlags, int iNoCheck) {
  int h = HANDLE_MGR_OpenAny("HANDLE_MGR_Create", pszPath, iFlags | _O_CREAT | _O_TRUNC, iNoCheck, 0, 0, HM_OPEN);
  if (h == -1) EVENT_LOG_TRACE(12, LIB, "HANDLE_MGR_Create: failed to create file ");
  return h;
}

// Puts the prefix in front so that HANDLE_MGR_OpenAny takes the repository branch and strips it
// again. The two DWORDs are ignored.
int HANDLE_MGR_OpenFileInRepository(const char* pszPath, int iFlags, DWORD, DWORD) {
  if (!pszPath) {
    EVENT_LOG_TRACE(12, LIB, "HANDLE_MGR_OpenFileInRepository: input validity error ");
    return -1;
  }
  char path[HANDLE_MGR_PATH_SIZE + sizeof(HANDLE_MGR_REPOSITORY_PREFIX)];
  // snprintf returns the length the whole text needs, so a value of at least the buffer size means
  // it was cut, and a cut path would name another file.
  if (snprintf(path, sizeof path, "%s%s", HANDLE_MGR_REPOSITORY_PREFIX, pszPath) >= static_cast<int>(sizeof path)) {
    EVENT_LOG_TRACE(12, LIB, "HANDLE_MGR_OpenFileInRepository: path too long (%d bytes) ", (int)strlen(pszPath));
    return -1;
  }
  return HANDLE_MGR_Open(path, iFlags, 0);
}

// ---------------------------------------------------------------------------
// Handle operations

// Runs fn(object) under the manager's lock for a live handle; the failure
// value otherwise. With pszName a missing object is logged.
template <class R, class F>
static R HANDLE_MGR_WithObject(int iHandle, const char* pszName, R failure, F fn) {
  // 0 and -1 are never issued as handles, and without the lock and table there is nothing to look
  // up; both cases give the failure value without a log line.
  if (iHandle == 0 || iHandle == -1 || !HANDLE_MGR_hObjectListProtectionSemaphore || !HANDLE_MGR_DB_pIncHashTable)
    return failure;
  M_SemaphoreTake(HANDLE_MGR_hObjectListProtectionSemaphore);
  HANDLE_MGR_FILE_OBJECT_def* o = HANDLE_MGR_DB_S_GetFileObjectByHandle(&iHandle);
  if (!o || o->dwIdentifier != HANDLE_MGR_OBJECT_IDENTIFIER) {
    M_SemaphoreGive(HANDLE_MGR_hObjectListProtectionSemaphore);
    if (!o && pszName) EVENT_LOG_TRACE(18, LIB, "%s: Got NULL file Object from handle %d", pszName, iHandle);
    return failure;
  }
  R r = fn(o);
  M_SemaphoreGive(HANDLE_MGR_hObjectListProtectionSemaphore);
  return r;
}

static bool HM_IsRepository(const HANDLE_MGR_FILE_OBJECT_def* o) { return o->dwKind == HANDLE_MGR_FS_TYPE_REPOSITORY; }

// The result depends on the kind: 1 or 0 for an operating-system file, the repository's own value
// otherwise, and -1 for a dead handle. The handle is used up even when the file's close fails.
int HANDLE_MGR_Close(int iHandle) {
  return HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_Close", -1, [iHandle](HANDLE_MGR_FILE_OBJECT_def* o) {
    int r;
    if (HM_IsRepository(o))
      r = REP_FSI_S_CloseFileInRepository(o->szPath, 1, 1);
    else
      r = o->flHeapAlloc ? WIN_CloseNoSem(o->iFsHandle) : WIN_Close(o->iFsHandle);
    o->dwIdentifier = 0;
    if (!HANDLE_MGR_DB_S_RemoveFileObjectByHandle(iHandle, o))
      EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_Close: handle %d already been deleted from hash table", iHandle);
    HANDLE_MGR_FreeObject(o);
    return r;
  });
}

// Takes a repository path without its prefix and works regardless of handles: ones still open are
// logged but do not stop the physical close.
int HANDLE_MGR_CloseByName(const char* pszPath) {
  if (!pszPath) return -1;
  if (HANDLE_MGR_DB_S_IsFileNameInDB(pszPath))
    EVENT_LOG_TRACE(18, LIB,
                    "HANDLE_MGR_CloseByName: File %s is being Physical closed , although its still in HANDLE_MGR DB",
                    pszPath);
  return REP_FSI_S_CloseFileInRepositoryPhysical(pszPath);
}

int HANDLE_MGR_CloseAndFlush(int iHandle) {
  char path[HANDLE_MGR_PATH_SIZE];
  DWORD kind = 0;
  int ok = HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_CloseAndFlush", 0, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
    // Copied out because HANDLE_MGR_Close frees the object before the path is needed again.
    memcpy(path, o->szPath, sizeof path);
    kind = o->dwKind;
    return 1;
  });
  if (!ok) return -1;
  int r = HANDLE_MGR_Close(iHandle);
  // A repository file takes two steps, the close of its handle and then the physical close by
  // path; a -1 from the first leaves the second out.
  if (kind == HANDLE_MGR_FS_TYPE_REPOSITORY) return r == -1 ? -1 : HANDLE_MGR_CloseByName(path);
  // An operating-system file has nothing more to close once its descriptor is.
  return r == 1 ? 0 : -1;
}

int HANDLE_MGR_read(int iHandle, void* pBuffer, unsigned int uCount) {
  return HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_read", -1, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
    return HM_IsRepository(o) ? REP_FSI_S_read(o->iFsHandle, pBuffer, uCount) : WIN_Read(o->iFsHandle, pBuffer, uCount);
  });
}

int HANDLE_MGR_write(int iHandle, const void* pBuffer, unsigned int uCount) {
  return HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_write", -1, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
    return HM_IsRepository(o) ? REP_FSI_S_write(o->iFsHandle, pBuffer, uCount)
                              : WIN_Write(o->iFsHandle, pBuffer, uCount);
  });
}

// The cast fixes the template's result type. From a plain -1 it would be int, and a position such
// as 3000000000 would not fit.
LONGLONG HANDLE_MGR_lseek(int iHandle, LONG lOffset, int iOrigin) {
  return HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_lseek", (LONGLONG)-1, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
    LONGLONG r;
    if (HM_IsRepository(o)) {
      r = REP_FSI_S_seek(o->iFsHandle, lOffset, iOrigin);
      if (r == -1)
        EVENT_LOG_TRACE(14, LIB,
                        "HANDLE_MGR_lseek: (HANDLE_MGR_FS_TYPE_REPOSITORY) REP_FSI_S_seek on handle %d (%s) return "
                        "failed",
                        o->iFsHandle, o->szPath);
    } else {
      r = WIN_Seek(o->iFsHandle, lOffset, iOrigin);
      if (r == -1)
        EVENT_LOG_TRACE(14, LIB, "HANDLE_MGR_lseek: WIN_Seek on handle %d (%s) return failed", o->iFsHandle,
                        o->szPath);
    }
    return r;
  });
}

LONGLONG HANDLE_MGR_tell(int iHandle) {
  return HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_tell", (LONGLONG)-1, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
    return HM_IsRepository(o) ? REP_FSI_S_tell(o->iFsHandle) : WIN_Tell(o->iFsHandle);
  });
}

int HANDLE_MGR_fstat(int iHandle, struct stat* pStat) {
  return HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_fstat", -1, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
    return HM_IsRepository(o) ? REP_FSI_S_fstat(o->iFsHandle, pStat) : WIN_Fstat(o->iFsHandle, pStat);
  });
}

// Works by path, with no handle and no manager lock, and tells the two kinds apart by the same
// prefix test as an open.
int HANDLE_MGR_stat(const char* pszPath, struct stat* pStat) {
  if (!pszPath) {
    EVENT_LOG_TRACE(12, LIB, "HANDLE_MGR_stat: input validity error ");
    return -1;
  }
  if (strncmp(pszPath, HANDLE_MGR_REPOSITORY_PREFIX, HANDLE_MGR_PREFIX_LENGTH) == 0)
    return REP_FSI_S_stat(pszPath + HANDLE_MGR_PREFIX_LENGTH, pStat);
  return WIN_Stat(pszPath, pStat);
}

LONGLONG HANDLE_MGR_filelength(int iHandle) {
  return HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_filelength", (LONGLONG)-1, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
    return HM_IsRepository(o) ? REP_FSI_S_filelength(o->iFsHandle) : WIN_Filelength(o->iFsHandle);
  });
}

intptr_t HANDLE_MGR_get_osfhandle(int iHandle) {
  return HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_get_osfhandle", (intptr_t)-1, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
    return HM_IsRepository(o) ? REP_FSI_S_get_osfhandle(o->iFsHandle) : WIN_Get_osfhandle(o->iFsHandle);
  });
}

int HANDLE_MGR_chsize(int iHandle, LONGLONG llSize) {
  return HANDLE_MGR_WithObject(iHandle, "HANDLE_MGR_chsize", -1, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
    return HM_IsRepository(o) ? REP_FSI_S_chsize(o->iFsHandle, llSize) : WIN_Chsize(o->iFsHandle, llSize);
  });
}

int HANDLE_MGR_GetFileNameLocationInRepository(int iHandle, char* pszPathOut, DWORD dwPathOutSize,
                                               DWORD* pdwLocationId) {
  return HANDLE_MGR_WithObject(
      iHandle, "HANDLE_MGR_GetFileNameLocationInRepository", -1, [&](HANDLE_MGR_FILE_OBJECT_def* o) {
        if (!HM_IsRepository(o)) return -1;
        return REP_FSI_S_GetFileNameLocationInRepository(o->iFsHandle, pszPathOut, dwPathOutSize, pdwLocationId);
      });
}

// Does not use HANDLE_MGR_WithObject, which keeps the lock during the lower call; here the lock is
// given back first, and an unknown and an invalid handle are logged apart. Returns 1 or 0, not -1.
int HANDLE_MGR_S_GetLocationIDFromHandle(int iHandle, DWORD* pdwLocationId) {
  if (iHandle == 0 || iHandle == -1 || !pdwLocationId) {
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_S_GetLocationIDFromHandle: NULL Input");
    return 0;
  }
  if (!HANDLE_MGR_hObjectListProtectionSemaphore || !HANDLE_MGR_DB_pIncHashTable) return 0;
  M_SemaphoreTake(HANDLE_MGR_hObjectListProtectionSemaphore);
  HANDLE_MGR_FILE_OBJECT_def* o = HANDLE_MGR_DB_S_GetFileObjectByHandle(&iHandle);
  if (!o) {
    M_SemaphoreGive(HANDLE_MGR_hObjectListProtectionSemaphore);
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_S_GetLocationIDFromHandle: Got NULL file Object from handle %d", iHandle);
    return 0;
  }
  if (o->dwIdentifier != HANDLE_MGR_OBJECT_IDENTIFIER) {
    M_SemaphoreGive(HANDLE_MGR_hObjectListProtectionSemaphore);
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_S_GetLocationIDFromHandle: Got invalid handle %d", iHandle);
    return 0;
  }
  // Copies of what is needed below, since another thread may close the handle as soon as the lock
  // is given back.
  char path[HANDLE_MGR_PATH_SIZE];
  memcpy(path, o->szPath, sizeof path);
  int fs = o->iFsHandle;
  bool repository = HM_IsRepository(o);
  M_SemaphoreGive(HANDLE_MGR_hObjectListProtectionSemaphore);
  if (!repository) {
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_S_GetLocationIDFromHandle: file %s is not a repository file", path);
    return 0;
  }
  if (!REP_FSI_S_GetLocationIDFromFileHandle(fs, pdwLocationId)) {
    EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_S_GetLocationIDFromHandle: REP_FSI_S_GetLocationIDFromFileHandle failed for file %s",
                    path);
    return 0;
  }
  return 1;
}

int HANDLE_MGR_S_GetType(int iHandle) {
  return HANDLE_MGR_WithObject(iHandle, nullptr, 0,
                               [](HANDLE_MGR_FILE_OBJECT_def* o) { return static_cast<int>(o->dwFileType); });
}

// The value is the lower layer's handle: a descriptor for an operating-system file, the
// repository's own number for a repository file.
int HANDLE_MGR_S_GetOSHandle(int iHandle) {
  return HANDLE_MGR_WithObject(iHandle, nullptr, -1, [](HANDLE_MGR_FILE_OBJECT_def* o) { return o->iFsHandle; });
}

// Prints with the lock held, because the path is read straight from the object. A null name keeps
// HANDLE_MGR_WithObject quiet, so a dead handle is logged once, by the line after it.
int HANDLE_MGR_S_PrintHandleInformation(int iHandle) {
  int r = HANDLE_MGR_WithObject(iHandle, nullptr, 0, [iHandle](HANDLE_MGR_FILE_OBJECT_def* o) {
    PrintToTrace("HANDLE_MGR_S_PrintHandleInformation: handle:\t\t%d", iHandle);
    PrintToTrace("HANDLE_MGR_S_PrintHandleInformation: fs Type:\t\t%d(%s)", (int)o->dwKind,
                 o->dwKind == HANDLE_MGR_FS_TYPE_OS ? "local" : "repository");
    PrintToTrace("HANDLE_MGR_S_PrintHandleInformation: fs handle:\t\t%d", o->iFsHandle);
    PrintToTrace("HANDLE_MGR_S_PrintHandleInformation: identifier:\t%u", o->dwIdentifier);
    PrintToTrace("HANDLE_MGR_S_PrintHandleInformation: path:\t\t%s", o->szPath);
    PrintToTrace("HANDLE_MGR_S_PrintHandleInformation: local alloc:\t%s", o->flHeapAlloc ? "true" : "false");
    PrintToTrace("HANDLE_MGR_S_PrintHandleInformation: file type:\t\t%d(%s)", (int)o->dwFileType,
                 o->dwFileType == REP_FSI_FILE_TYPE_NATIVE ? "os" : "dedupe");
    return 1;
  });
  if (!r) EVENT_LOG_TRACE(18, LIB, "HANDLE_MGR_S_PrintHandleInformation: Handle %d returned NULL", iHandle);
  return r;
}

int HANDLE_MGR_DeleteFileInRepository(const char* pszPath) { return REP_FSI_S_DeleteFileInRepository(pszPath); }
