// Creating, opening, refreshing and closing a catalog folder, and the two
// settings the job manager and the views reach through the cache.
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"

#include "foundation/EventLog.h"
#include "foundation/FileHeaders.h"
#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "foundation/MemPool.h"
#include "jobs/JOB.h"
#include "service/Conf.h"
#include "volumes/FSTree.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Manages the life of a catalog folder around one CatalogInfo record: creation or opening fills
// the record, writers and readers use its handles, and a close releases them. Creation writes the
// settings, the headers and a first version entry; opening reads the settings first, because the
// later steps depend on them. Either one, when it fails half-way, releases through the error close
// what it had gathered, so the record then holds no handle, index or tree. The normal close also
// saves the inode index and, on request, the settings. The two operations at the end reach a
// catalog through the cache and hold its entry lock while they use it.
MEM_POOL_def CATALOG_sInfoPool;
MEM_POOL_def CATALOG_sEntryPool;
MEM_POOL_def CATALOG_sInodePool;
int (*CATALOG_pfnPingJob)(DWORD dwCatalogJobID, DWORD dwDirectories) = nullptr;

namespace {

// Serialises pool creation, so two threads starting together cannot both create the pools.
std::mutex g_initLock;
bool g_initialised = false;  // guarded by g_initLock

// The inode index's order: unsigned 64-bit keys.
int InodeCompare(DWORD nodeLow, DWORD nodeHigh, DWORD keyLow, DWORD keyHigh) {
  // The list hands over each key as two 32-bit halves. Widening before the shift matters, since
  // shifting a 32-bit value by 32 is undefined. With high 1 and low 0 the node is 0x100000000 and
  // sorts above a key of high 0 and low 0xFFFFFFFF.
  const QWORD node = static_cast<QWORD>(nodeHigh) << 32 | nodeLow;
  const QWORD key = static_cast<QWORD>(keyHigh) << 32 | keyLow;
  return node < key ? SKIP_LIST_BELOW : node == key ? SKIP_LIST_EQUAL : SKIP_LIST_ABOVE;
}

// Given to the skip list as its free callback; nodes must therefore come from the inode pool, as
// those of InodeLoad do.
void InodeFree(void* data) {
  if (data) MEM_S_FreeChunk(&CATALOG_sInodePool, data);
}

// Load callback of the skip list: copies the stored bytes into a chunk of its own, so the node
// does not depend on the buffer it was read from. When the pool has no chunk it answers 0 and
// leaves the output untouched.
int InodeLoad(const void* bytes, void** out) {
  void* inode = MEM_S_GetChunk(&CATALOG_sInodePool);
  if (!inode) return 0;
  memcpy(inode, bytes, sizeof(CatalogInode));
  *out = inode;
  return 1;
}

void FreeDelayed(CatalogInfo* c) {
  while (CatalogInode* i = c->psDelayedInodes) {
    // The link is a raw pointer kept in the bytes of adwListLink. It is copied out with memcpy
    // because the packed record has no alignment, and before the chunk is freed because it lies
    // inside that chunk.
    CatalogInode* next = nullptr;
    memcpy(&next, i->adwListLink, sizeof next);
    MEM_S_FreeChunk(&CATALOG_sInodePool, i);
    c->psDelayedInodes = next;
  }
}

// Brings the record to a state in which every close function can run on it. Whatever the record
// held is overwritten, not released, so it must own nothing when it comes here.
void ClearRecord(CatalogInfo* c, DWORD job) {
  memset(c, 0, sizeof *c);
  // Zero would pass for an open handle in the tests for -1, so each handle these functions close
  // is set apart from the memset.
  c->iDirTreeHandle = c->iFilesHandle = c->iLookupHandle = c->iInodeHandle = c->iIncrementsHandle = -1;
  c->iConfigHandle = -1;
  c->sDirNamespace.iHandle = c->sFileNamespace.iHandle = -1;
  // Job 26 gives "JOB26\CATALOG".
  snprintf(c->szPath, sizeof c->szPath, CATALOG_FOLDER_FORMAT, static_cast<int>(job), '\\');
}

// Needs flIsUnicode to be set already, since it selects the header kind of the name files. No name
// file is opened here; both handles stay -1 until a name is read or written.
void SetNamespaces(CatalogInfo* c) {
  c->sDirNamespace = {-1, FILE_HEADER_LENGTH, CATALOG_NONE, 'D',
                      c->flIsUnicode ? FILE_HEADER_UNICODE_DIR_NAMESPACE : FILE_HEADER_ASCII_DIR_NAMESPACE};
  c->sFileNamespace = {-1, FILE_HEADER_LENGTH, CATALOG_NONE, 'F',
                       c->flIsUnicode ? FILE_HEADER_UNICODE_FILE_NAMESPACE : FILE_HEADER_ASCII_FILE_NAMESPACE};
}

// Closes a file by handle and by name; false when the handle's close failed.
bool CloseFile(const CatalogInfo* c, int* handle, const char* name) {
  if (*handle == -1) return true;
  char path[CATALOG_PATH_SIZE + 32];
  CATALOG_FilePath(c, name, path, sizeof path);
  // The file is let go twice, by handle and by path. The handle becomes -1 even when the close
  // fails, so a later close of the same record skips it.
  const bool ok = File_CloseFileInRepository(*handle, 0) == 1;
  HANDLE_MGR_CloseByName(path);
  *handle = -1;
  return ok;
}

// The record keeps no path for the open name file; it is rebuilt from dwLastObjectID, which must
// therefore still belong to the file behind iHandle.
bool CloseNamespace(const CatalogInfo* c, CatalogNamespace* ns) {
  if (ns->iHandle == -1) return true;
  char path[CATALOG_PATH_SIZE + 32];
  CATALOG_NameFilePath(c, ns, ns->dwLastObjectID, path, sizeof path);
  const bool ok = File_CloseFileInRepository(ns->iHandle, 0) == 1;
  HANDLE_MGR_CloseByName(path);
  ns->iHandle = -1;
  return ok;
}

// Frees the three trees a record can own, each a chain of sibling directories, and empties their
// heads so that a second call does nothing.
void FreeTrees(CatalogInfo* c) {
  for (FS_FILE_INFO_ENTRY_def** tree : {&c->psRoot, &c->psViewRoot, &c->psVersionRoot}) {
    FS_FILE_INFO_ENTRY_def* d = *tree;
    while (d) {
      // The sibling is read first, because the node is gone after the two calls below: the first
      // clears what hangs under it, the second frees the node itself.
      FS_FILE_INFO_ENTRY_def* next = d->psNextDir;
      CATALOG_S_ClearBranch(d, 1, 0);
      CATALOG_S_FreeFileInfoEntry(d, 1, 1, 0);
      d = next;
    }
    *tree = nullptr;
  }
  // Cleared with the trees, so that it cannot point into a freed one.
  c->psCurrentDir = nullptr;
}

void FreeLookups(CatalogInfo* c) {
  if (c->psDirLookup) SKIP_LIST_S_FreeList(c->psDirLookup);
  if (c->psFileLookup) SKIP_LIST_S_FreeList(c->psFileLookup);
  c->psDirLookup = c->psFileLookup = nullptr;
}

// Closes the files of the record, messages as the close gives them.
void CloseFiles(CatalogInfo* c, int closeMode) {
  // Failures are traced and the closing goes on, so one bad file does not keep the others open.
  // The inode file is left to the caller, because a normal close must first save the index into
  // it.
  const int job = static_cast<int>(c->dwJobID);
  if (c->iConfigHandle != -1 && !CATALOG_S_CloseConfigFile(c, closeMode))
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in close config file\n", job);
  if (!CloseNamespace(c, &c->sDirNamespace))
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in close Dir namespace\n", job);
  if (!CloseNamespace(c, &c->sFileNamespace))
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in close File namespace\n", job);
  if (!CloseFile(c, &c->iDirTreeHandle, CATALOG_DIR_TREE_NAME))
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in close Dir-Tree file\n", job);
  if (!CloseFile(c, &c->iFilesHandle, CATALOG_FILES_NAME))
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in close File-Array file\n", job);
  if (!CloseFile(c, &c->iIncrementsHandle, CATALOG_INCREMENTS_NAME))
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in close incremental job list file\n", job);
  if (c->iLookupHandle != -1) {
    File_CloseFileInRepository(c->iLookupHandle, 0);
    c->iLookupHandle = -1;
  }
}

bool WriteKey(CatalogInfo* c, const char* key, DWORD value) {
  char text[16];
  // Written as signed, so CATALOG_NONE is stored as "-1", which ReadKey turns back into all bits
  // set. The longest text, "-2147483648", fits with its terminator.
  snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return CONF_S_WriteString(c->iConfigHandle, CATALOG_CFG_TITLE, key, text) == 1;
}

// A key read as a decimal integer (-1 reads as all bits set); false when it
// is missing or not a number.
bool ReadKey(CatalogInfo* c, const char* key, DWORD* value) {
  char text[32];
  DWORD len = sizeof text;
  if (CONF_S_ReadString(c->iConfigHandle, CATALOG_CFG_TITLE, key, text, &len) != 1) return false;
  text[sizeof text - 1] = 0;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not reset it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  // Refuses an empty text (no digit consumed), trailing characters as in "12x", and values that
  // fit neither a signed nor an unsigned 32-bit integer. Both "-1" and "4294967295" pass and give
  // 0xFFFFFFFF. On refusal the caller's value is untouched.
  if (end == text || *end || errno || v < -0x80000000LL || v > 0xFFFFFFFFLL) return false;
  *value = static_cast<DWORD>(v);
  return true;
}

}  // namespace

void CATALOG_FilePath(const CatalogInfo* c, const char* name, char* out, size_t size) {
  snprintf(out, size, "%s%c%s", c->szPath, '\\', name);
}

void CATALOG_NameFilePath(const CatalogInfo* c, const CatalogNamespace* ns, DWORD objectID, char* out, size_t size) {
  // The upper 7 bits of the object ID number the file, so one file serves 33554432 IDs. For job 26
  // (0x1A), directory 33554437 (0x2000005) shifted by 25 gives 1, and the name is "D000001.01A".
  snprintf(out, size, "%s%c%c%.6X.%.3X", c->szPath, '\\', ns->cKind, objectID >> CATALOG_NAME_FILE_SHIFT,
           static_cast<unsigned>(c->dwJobID));
}

int CATALOG_LeaveOtherNameFile(const CatalogInfo* c, CatalogNamespace* ns, DWORD objectID, const char* pszCaller) {
  // IDs 5 and 33554431 both give 0 after the shift and share a file; 33554432 gives 1 and makes
  // the open file the wrong one. Only the close happens here: dwLastObjectID stays as it is, and
  // the caller opens the next file.
  if (ns->iHandle == -1 || (objectID >> CATALOG_NAME_FILE_SHIFT) == (ns->dwLastObjectID >> CATALOG_NAME_FILE_SHIFT))
    return 1;
  char path[CATALOG_PATH_SIZE + 32];
  CATALOG_NameFilePath(c, ns, ns->dwLastObjectID, path, sizeof path);
  const int closed = File_CloseFileInRepository(ns->iHandle, 0);
  HANDLE_MGR_CloseByName(path);
  ns->iHandle = -1;
  if (closed == 1) return 1;
  EVENT_LOG_TRACE(14, CATALOG, "%s: error in close file\n", pszCaller);
  return 0;
}

int CATALOG_S_Init(void) {
  std::lock_guard<std::mutex> g(g_initLock);
  if (g_initialised) return 1;
  if (MEM_S_CreateMEMPool(&CATALOG_sInfoPool, sizeof(CatalogInfo), 4, 4, CATALOG_INFO_POOL_NAME) != 1 ||
      MEM_S_CreateMEMPool(&CATALOG_sEntryPool, sizeof(CatalogEntry), 4, 4, CATALOG_ENTRY_POOL_NAME) != 1 ||
      MEM_S_CreateMEMPool(&CATALOG_sInodePool, sizeof(CatalogInode), 10000, 100, CATALOG_INODE_POOL_NAME) != 1) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_Init: failed to create mem pool\n");
    return 0;
  }
  // Set only after all three pools exist, so a failed call is not taken for a finished one.
  g_initialised = true;
  return 1;
}

int CATALOG_S_OpenConfigFile(CatalogInfo* c) {
  // An open file is kept, so callers may ask for it before each use without tracking its state.
  if (c->iConfigHandle != -1) return 1;
  char path[CATALOG_PATH_SIZE + 32];
  CATALOG_FilePath(c, CATALOG_CFG_NAME, path, sizeof path);
  // This mode creates a missing file, which suits a new catalog; CATALOG_S_Open therefore checks
  // that the file exists before it calls here.
  c->iConfigHandle = CONF_S_OpenFileInRepository(path, CONF_OPEN_ALWAYS);
  if (c->iConfigHandle == -1) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog: error in opening config file [%s]\n", path);
    return 0;
  }
  return 1;
}

int CATALOG_S_CloseConfigFile(CatalogInfo* c, int closeMode) {
  if (c->iConfigHandle == -1) return 1;
  char path[CATALOG_PATH_SIZE + 32];
  CATALOG_FilePath(c, CATALOG_CFG_NAME, path, sizeof path);
  const int closed = CONF_S_CloseFileInRepository(c->iConfigHandle, 0);
  c->iConfigHandle = -1;
  // Only mode 0 also closes the file by its path; the other modes stop at the handle.
  if (closeMode == 0) HANDLE_MGR_CloseByName(path);
  if (closed != 1) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog: error in closing config file\n");
    return 0;
  }
  return 1;
}

namespace {

// Removes a file of the folder; a store that cannot delete it has it cut to
// nothing, so that nothing of it survives into the new catalog.
void RemoveFile(const char* path) {
  HANDLE_MGR_CloseByName(path);
  HANDLE_MGR_DeleteFileInRepository(path);
  // If the file is gone the work is done; otherwise the delete did not take effect and the file is
  // emptied below.
  if (!File_CheckIfFileInRepository(path)) return;
  const int h = HANDLE_MGR_OpenFileInRepository(path, _O_RDWR | _O_BINARY, 0, 0);
  if (h == -1) return;
  HANDLE_MGR_chsize(h, 0);
  HANDLE_MGR_Close(h);
  HANDLE_MGR_CloseByName(path);
}

}  // namespace

int CATALOG_S_DeleteFiles(CatalogInfo* c) {
  // A creation that failed half-way leaves files behind; since files are
  // opened without truncation, its records and versions entries would
  // survive into the new catalog. Every file of the folder goes first.
  static const char* const kFiles[] = {CATALOG_CFG_NAME, CATALOG_DIR_TREE_NAME, CATALOG_FILES_NAME,
                                       CATALOG_INODE_NAME, CATALOG_INCREMENTS_NAME};
  char path[CATALOG_PATH_SIZE + 32];
  for (const char* name : kFiles) {
    CATALOG_FilePath(c, name, path, sizeof path);
    RemoveFile(path);
  }
  for (char kind : {'D', 'F'}) {
    // Only the kind matters here, since CATALOG_NameFilePath takes the folder and job number from
    // the catalog.
    CatalogNamespace ns{};
    ns.cKind = kind;
    // The 7 bits left above the shift of 25 allow file numbers 0 to 127.
    for (DWORD upper = 0; upper < 128; ++upper) {
      CATALOG_NameFilePath(c, &ns, upper << CATALOG_NAME_FILE_SHIFT, path, sizeof path);
      if (!File_CheckIfFileInRepository(path)) break;  // name files are used from the first on
      RemoveFile(path);
    }
  }
  return 1;
}

int CATALOG_S_Create(CatalogInfo* c, DWORD jobID, DWORD volumeType, DWORD isUnicode, DWORD isCaseSensitive,
                     DWORD snapshotTime, DWORD snapshotJobID) {
  if (!c) return 0;
  const int job = static_cast<int>(jobID);
  // Must come first: it wipes the record, and it builds the folder path that the deletion and
  // every open below rely on.
  ClearRecord(c, jobID);
  c->dwJobID = c->dwCurrentJobID = jobID;
  c->dwCatalogedJobID = snapshotJobID;
  c->dwIncCount = 1;
  c->dwBaseJobID = c->dwFormerBaseJobID = jobID;
  c->eVolumeType = volumeType;
  c->flIsUnicode = isUnicode;
  c->flIsCaseSensitive = isCaseSensitive;
  if (!CATALOG_S_DeleteFiles(c)) EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Create: can not delete old catalog\n", job);
  // The index starts empty and is filled in memory; its file is created below but receives the
  // nodes only when CATALOG_S_Close saves them.
  c->psInodeIndex = SKIP_LIST_S_InitList(CATALOG_INODE_MAX_LEVEL, InodeCompare, InodeFree, InodeLoad, nullptr,
                                         sizeof(CatalogInode));
  if (!c->psInodeIndex) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Create: can not create inode index\n", job);
    // Nothing else has been acquired yet, so there is nothing to close.
    return 0;
  }
  // Each step that fails sets its message and breaks out, so there is one place that traces and
  // cleans up.
  const char* failure = nullptr;
  char path[CATALOG_PATH_SIZE + 32];
  do {
    if (!CATALOG_S_OpenConfigFile(c)) {
      failure = "Catalog %d Create: error in open config file\n";
      break;
    }
    const struct {
      const char* key;
      DWORD value;
    } keys[] = {{"eVolumeType", volumeType},     {"dwJobID", jobID},
                {"oNextDirID", 0},               {"oNextFileID", 0},
                {"flIsUnicode", isUnicode},      {"flIsCaseSensitive", isCaseSensitive},
                {"IncCount", 1},                 {"dwIncrementCatalog", 0},
                {"dwBaseJobID", jobID},          {"dwFormerBaseJobID", jobID},
                {"dwLastShownCatalogJobID", 0}};
    // The engine puts each new key first in its section, so the keys go in
    // in reverse to stand in this order in the file.
    bool written = true;
    // Counts down from the last key: with 11 keys, i becomes 10 for "dwLastShownCatalogJobID"
    // first and 0 for "eVolumeType" last. The first failed write ends the loop.
    for (size_t i = sizeof keys / sizeof keys[0]; written && i-- > 0;) written = WriteKey(c, keys[i].key, keys[i].value);
    if (!written) {
      failure = "Catalog %d Create: error in write config \n";
      break;
    }
    SetNamespaces(c);
    CATALOG_FilePath(c, CATALOG_DIR_TREE_NAME, path, sizeof path);
    if ((c->iDirTreeHandle = File_CreateRepositoryHeader(path, FILE_HEADER_CATALOG_DIR_TREE, 0)) == -1) {
      failure = "Catalog %d Create: error in create Dir-Tree file\n";
      break;
    }
    CATALOG_FilePath(c, CATALOG_FILES_NAME, path, sizeof path);
    if ((c->iFilesHandle = File_CreateRepositoryHeader(path, FILE_HEADER_CATALOG_FILE_ARRAY, 0)) == -1) {
      failure = "Catalog %d Create: error in create File-Array file\n";
      break;
    }
    c->dwDirTreePosition = c->dwFilesPosition = FILE_HEADER_LENGTH;
    CATALOG_FilePath(c, CATALOG_INODE_NAME, path, sizeof path);
    if ((c->iInodeHandle = File_CreateRepositoryHeader(path, FILE_HEADER_CATALOG_INODE_TABLE, 0)) == -1) {
      failure = "Catalog %d Create: error in open Inode table file\n";
      break;
    }
    CATALOG_FilePath(c, CATALOG_INCREMENTS_NAME, path, sizeof path);
    if ((c->iIncrementsHandle = File_CreateRepositoryHeader(path, FILE_HEADER_CATALOG_INCREMENTAL_JOBS, 0)) == -1) {
      failure = "Catalog %d Create: error in open incremental job list file\n";
      break;
    }
    // A new catalog already has one version, its own full one, which matches the IncCount of 1
    // written above.
    CATALOG_INCREMENT_ENTRY_def first;
    first.dwReserved.set(0);
    first.dwCatalogJobID.set(jobID);
    first.dwSnapshotJobID.set(snapshotJobID);
    first.dwSnapshotTime.set(snapshotTime);
    first.flChanges.set(1);
    first.flFull.set(1);
    const LONGLONG end = HANDLE_MGR_lseek(c->iIncrementsHandle, 0, 2);
    if (end < 0 || HANDLE_MGR_write(c->iIncrementsHandle, &first, sizeof first) != static_cast<int>(sizeof first)) {
      failure = "Catalog %d Create: error in write file\n";
      break;
    }
    // The position after the new entry: behind a 64-byte header the entry ends at 64 + 24 = 88.
    c->dwIncrementsPosition = static_cast<DWORD>(end) + sizeof first;
  } while (false);
  if (failure) {
    EVENT_LOG_TRACE(14, CATALOG, failure, job);
    CATALOG_S_CloseOnError(c);
    return 0;
  }
  c->flOpen = 1;
  return 1;
}

int CATALOG_S_Open(CatalogInfo* c, DWORD jobID, int withInodeIndex) {
  if (!c) return 0;
  const int job = static_cast<int>(jobID);
  ClearRecord(c, jobID);
  c->dwJobID = jobID;
  // Failures count as retryable unless a step below finds contents that another attempt would not
  // change.
  int kind = CATALOG_FAILURE_RETRY;
  const char* failure = nullptr;
  char path[CATALOG_PATH_SIZE + 32];
  do {
    // An open never creates the settings of a catalog that is not there.
    CATALOG_FilePath(c, CATALOG_CFG_NAME, path, sizeof path);
    if (!File_CheckIfFileInRepository(path) || !CATALOG_S_OpenConfigFile(c)) {
      failure = "Catalog %d Open: error in open config file\n";
      break;
    }
    if (!ReadKey(c, "eVolumeType", &c->eVolumeType)) {
      failure = "Catalog %d Open: error in read config eVolumeType\n";
      break;
    }
    DWORD own = 0;
    if (!ReadKey(c, "dwJobID", &own) || own != jobID) {
      // Separates the two ways to get here: a key that cannot be read keeps the retry kind, while
      // one that reads well but names another job means the folder belongs to a different catalog.
      if (ReadKey(c, "dwJobID", &own)) kind = CATALOG_FAILURE_UNUSABLE;
      failure = "Catalog %d Open: error in read config dwJobID\n";
      break;
    }
    const struct {
      const char* key;
      DWORD* value;
      const char* failure;
    } keys[] = {
        {"oNextDirID", &c->oNextDirID, "Catalog %d Open: error in read config oNextDirID\n"},
        {"oNextFileID", &c->oNextFileID, "Catalog %d Open: error in read config oNextFileID\n"},
        {"flIsUnicode", &c->flIsUnicode, "Catalog %d Open: error in read config flIsUnicode\n"},
        {"flIsCaseSensitive", &c->flIsCaseSensitive, "Catalog %d Open: error in read config flIsCaseSensitive\n"},
        {"IncCount", &c->dwIncCount, "Catalog %d Open: error in read config IncCount\n"},
        {"dwIncrementCatalog", &c->dwIncrementCatalog, "Catalog %d Open: error in read config incrementing catalog\n"},
        {"dwBaseJobID", &c->dwBaseJobID, "Catalog %d Open: error in read config base catalog\n"},
        {"dwFormerBaseJobID", &c->dwFormerBaseJobID, "Catalog %d Open: error in read config base catalog\n"},
    };
    for (const auto& k : keys)
      if (!ReadKey(c, k.key, k.value)) {
        failure = k.failure;
        break;
      }
    // The break above leaves only the loop over the keys; this one leaves the whole open.
    if (failure) break;
    if (!ReadKey(c, "dwLastShownCatalogJobID", &c->dwLastShownCatalogJobID)) {
      EVENT_LOG_TRACE(8, CATALOG, "Catalog %d Open: error in read config base catalog\n", job);
      // This key is optional: without it the open goes on with 0, the value a new catalog starts
      // with.
      c->dwLastShownCatalogJobID = 0;
    }
    // Placed after the settings, because the name file kinds depend on the flIsUnicode just read.
    SetNamespaces(c);
    CATALOG_FilePath(c, CATALOG_DIR_TREE_NAME, path, sizeof path);
    if ((c->iDirTreeHandle = File_CheckRepositoryHeader(path, FILE_HEADER_CATALOG_DIR_TREE, 1)) == -1) {
      failure = "Catalog %d Open: error in open Dir-Tree file\n";
      break;
    }
    CATALOG_FilePath(c, CATALOG_FILES_NAME, path, sizeof path);
    if ((c->iFilesHandle = File_CheckRepositoryHeader(path, FILE_HEADER_CATALOG_FILE_ARRAY, 1)) == -1) {
      failure = "Catalog %d Open: error in open File-Array file\n";
      break;
    }
    c->dwDirTreePosition = c->dwFilesPosition = FILE_HEADER_LENGTH;
    // Without the index iInodeHandle stays -1, and CATALOG_S_Close then leaves "INODE.DAT" as it
    // is.
    if (withInodeIndex) {
      CATALOG_FilePath(c, CATALOG_INODE_NAME, path, sizeof path);
      if ((c->iInodeHandle = File_CheckRepositoryHeader(path, FILE_HEADER_CATALOG_INODE_TABLE, 1)) == -1) {
        failure = "Catalog %d Open: error in open Inode table file\n";
        break;
      }
      c->psInodeIndex = SKIP_LIST_S_LoadList(InodeCompare, InodeFree, InodeLoad, nullptr, c->iInodeHandle);
      // InodeLoad copies sizeof(CatalogInode) bytes for each node, so a list stored with another
      // node size cannot be used. The rejected list stays in the record, and the error close frees
      // it.
      if (!c->psInodeIndex || c->psInodeIndex->dwDataSize != sizeof(CatalogInode)) {
        kind = CATALOG_FAILURE_UNUSABLE;
        failure = "Catalog %d Open: error in create and load Inode table\n";
        break;
      }
    }
    CATALOG_FilePath(c, CATALOG_INCREMENTS_NAME, path, sizeof path);
    if ((c->iIncrementsHandle = File_CheckRepositoryHeader(path, FILE_HEADER_CATALOG_INCREMENTAL_JOBS, 1)) == -1) {
      failure = "Catalog %d Open: error in open incremental job list file\n";
      break;
    }
    c->dwIncrementsPosition = FILE_HEADER_LENGTH;
    FS_FILE_INFO_ENTRY_def* root = nullptr;
    // A null directory asks for the top-level directories, here without files and deleted objects.
    // A catalog with no directory yet has no record to read and opens with a null root.
    if (c->oNextDirID && !CATALOG_S_ReadChildren(c, nullptr, &root, 0, 0)) {
      kind = CATALOG_FAILURE_UNUSABLE;
      failure = "Catalog %d Open: error in reading root dir\n";
      break;
    }
    c->psRoot = root;
  } while (false);
  if (failure) {
    EVENT_LOG_TRACE(14, CATALOG, failure, job);
    CATALOG_S_CloseOnError(c);
    // The error close leaves the record without resources but still readable, so the caller finds
    // the failure kind in it.
    c->iFailureMark = kind;
    return 0;
  }
  c->flOpen = 1;
  return 1;
}

int CATALOG_S_Close(CatalogInfo* c, int freeTrees, int closeMode, int writeBack) {
  if (!c) return 0;
  const int job = static_cast<int>(c->dwJobID);
  // The settings go first, while the config file is still open. IncCount is the last key, so a
  // failure at an earlier one leaves the stored version count unchanged. "dwLastShownCatalogJobID"
  // is not among them; CATALOG_S_SetLastShownSnapshot writes it on its own.
  if (closeMode && writeBack) {
    const struct {
      const char* key;
      DWORD value;
    } keys[] = {{"oNextDirID", c->oNextDirID},         {"oNextFileID", c->oNextFileID},
                {"dwIncrementCatalog", c->dwIncrementCatalog}, {"dwBaseJobID", c->dwBaseJobID},
                {"dwFormerBaseJobID", c->dwFormerBaseJobID}, {"IncCount", c->dwIncCount}};
    for (const auto& k : keys)
      if (!WriteKey(c, k.key, k.value)) {
        EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in write config \n", job);
        CATALOG_S_CloseOnError(c);
        return 0;
      }
  }
  CloseFiles(c, closeMode);
  if (c->iInodeHandle != -1) {
    // The saved index replaces the old one from byte 64 on, behind the header. If the seek fails
    // nothing is dumped, as the nodes would land at an unknown place; the close still goes on.
    if (HANDLE_MGR_lseek(c->iInodeHandle, FILE_HEADER_LENGTH, 0) != FILE_HEADER_LENGTH) {
      EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in seek file Inode table\n", job);
    } else if (c->psInodeIndex) {
      if (!SKIP_LIST_S_DumpList(c->psInodeIndex, c->iInodeHandle))
        EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in dump list\n", job);
    }
    if (!CloseFile(c, &c->iInodeHandle, CATALOG_INODE_NAME))
      EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in close Inode table file\n", job);
  }
  // Has to follow the dump, which reads the nodes freed here.
  if (c->psInodeIndex && !SKIP_LIST_S_FreeList(c->psInodeIndex))
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in free inode table\n", job);
  c->psInodeIndex = nullptr;
  FreeDelayed(c);
  FreeLookups(c);
  // With freeTrees 0 the trees stay in the record and remain the caller's to free.
  if (freeTrees) FreeTrees(c);
  c->flOpen = 0;
  return 1;
}

// Works on a record filled only in part, since each step skips a handle of -1 or a null pointer.
// Unlike the normal close it frees the trees in every case.
void CATALOG_S_CloseOnError(CatalogInfo* c) {
  if (!c) return;
  CloseFiles(c, 1);
  // Closed without a dump, so an index that may be incomplete does not replace the stored one.
  if (c->iInodeHandle != -1) CloseFile(c, &c->iInodeHandle, CATALOG_INODE_NAME);
  FreeLookups(c);
  FreeTrees(c);
  if (c->psInodeIndex && !SKIP_LIST_S_FreeList(c->psInodeIndex))
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Close: error in free inode table\n", static_cast<int>(c->dwJobID));
  c->psInodeIndex = nullptr;
  FreeDelayed(c);
  c->flOpen = 0;
}

int CATALOG_S_Reopen(CatalogInfo* c) {
  if (!c) return 0;
  // Everything read earlier is dropped before the new read, so descriptors taken from the old
  // trees are invalid after this call. If the read fails, the root stays null while the files
  // remain open.
  FreeLookups(c);
  FreeTrees(c);
  FS_FILE_INFO_ENTRY_def* root = nullptr;
  if (c->oNextDirID && !CATALOG_S_ReadChildren(c, nullptr, &root, 0, 0)) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Reopen: error in reading root dir\n", static_cast<int>(c->dwJobID));
    return 0;
  }
  c->psRoot = root;
  return 1;
}

int CATALOG_S_Refresh(CatalogInfo* c) {
  if (!c) return 0;
  // Closing and opening again makes the reads below start from a newly opened file. The result can
  // be ignored, because the handle is -1 afterwards either way and the open really takes place.
  CATALOG_S_CloseConfigFile(c, 1);
  if (!CATALOG_S_OpenConfigFile(c)) return 0;
  if (!ReadKey(c, "IncCount", &c->dwIncCount)) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Open: error in read config IncCount\n", static_cast<int>(c->dwJobID));
    return 0;
  }
  // A merge appends objects through its own record of the catalog: a reader
  // takes the counts with the versions, since they bound the chains, the
  // subtrees and the version lists it reads.
  DWORD dirs = 0, files = 0;
  // Read into locals first, so the record takes both counts or neither.
  if (!ReadKey(c, "oNextDirID", &dirs) || !ReadKey(c, "oNextFileID", &files)) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Open: error in read config object counts\n", static_cast<int>(c->dwJobID));
    return 0;
  }
  c->oNextDirID = dirs;
  c->oNextFileID = files;
  return 1;
}

int CATALOG_S_SetLastShownSnapshot(DWORD catalogJobID, DWORD snapshotJobID, int reset) {
  if (!catalogJobID || !snapshotJobID) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_SetLastShownSnapshot: input error \n");
    return 0;
  }
  // A reset keeps this value, which reaches the settings file as "-1", and needs no look at the
  // snapshot job.
  DWORD value = CATALOG_NONE;
  if (reset != 1) {
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    info.dwState = info.dwCatalogJob = 1;
    if (JOB_S_GetJOBBrowseInfoFromFileByID(snapshotJobID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0) != 1) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_SetLastShownSnapshot: failed to get job data - %d \n",
                      static_cast<int>(snapshotJobID));
      return 0;
    }
    // A snapshot job that is not completed counts as having no catalog job, so 0 is stored.
    value = info.dwState == JOB_STATE_COMPLETED ? info.dwCatalogJob : 0;
  }
  // From here on the entry is locked, and each path below must reach the unlock. The job data was
  // read before, so the lock is not held during that read.
  CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetFromCacheAndLock(catalogJobID);
  if (!e) {
    EVENT_LOG_TRACE(8, CATALOG, "CATALOG_S_SetLastShownSnapshot: Failed to lock catalog in cache [%d].\n",
                    static_cast<int>(catalogJobID));
    return 0;
  }
  CatalogInfo* c = e->psCatalog;
  c->dwLastShownCatalogJobID = value;
  int result = 1;
  // The config file may be closed at this point; it is opened if needed and then stays open with
  // the cached catalog.
  if (!CATALOG_S_OpenConfigFile(c) || !WriteKey(c, "dwLastShownCatalogJobID", value)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_SetLastShownSnapshot: Catalog %d error in write to config file\n",
                    static_cast<int>(catalogJobID));
    result = 0;
  }
  CAT_CACHE_S_UnlockEntry(e);
  return result;
}

int Catalog_S_GetCatalogTime(DWORD* time, DWORD catalogJobID, DWORD versionJobID) {
  if (!time) return 0;
  CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetFromCacheAndLock(catalogJobID);
  if (!e) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog_S_GetCatalogTime: Sorry, can't get cached catalog\n");
    return 0;
  }
  int result = 0;
  // An entry can lack a catalog; that case must still run to the unlock at the end.
  CatalogInfo* c = e->psCatalog;
  if (!c) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog_S_GetCatalogTime: Sorry, not valid catalog cache entry\n");
  } else if (HANDLE_MGR_lseek(c->iIncrementsHandle, FILE_HEADER_LENGTH, 0) != FILE_HEADER_LENGTH) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog_S_GetCatalogTime: Sorry, can not reset inc list\n");
  } else {
    CATALOG_INCREMENT_ENTRY_def entry;
    for (;;) {
      // A short read is also how the end of the list shows, so a version that is not listed leaves
      // here with result 0 and the caller's time untouched.
      if (HANDLE_MGR_read(c->iIncrementsHandle, &entry, sizeof entry) != static_cast<int>(sizeof entry)) {
        EVENT_LOG_TRACE(14, CATALOG, "Catalog_S_GetCatalogTime: Sorry, can't read information\n");
        break;
      }
      // Entries are matched by the catalog job that wrote the version, not by the snapshot job.
      // The scan starts at byte 64 and moves 24 bytes at a time, so the third version is read at
      // 112.
      if (entry.dwCatalogJobID.get() == versionJobID) {
        *time = entry.dwSnapshotTime.get();
        result = 1;
        break;
      }
    }
    // The reads moved the shared handle, so the remembered position is brought in line with it,
    // whether or not the version was found.
    c->dwIncrementsPosition = static_cast<DWORD>(HANDLE_MGR_tell(c->iIncrementsHandle));
  }
  CAT_CACHE_S_UnlockEntry(e);
  return result;
}
