/*
 * Wraps one deduplicating store object behind plain functions that report through return codes.
 * VNTLInit makes the object, VNTLConnect ties it to one folder, and VNTLShutDown or
 * VNTLReleaseResources closes the open files and deletes it, after which VNTLInit can make a new
 * one. vntl_Lock covers that life cycle, while the file functions only load the atomic store
 * pointer. Open files live in a handle table with a lock of its own, taken for the lookup and not
 * for the I/O itself. The extension helpers at the end work on path text alone.
 */
#include "repository/Vntl.h"

#include "foundation/DirSearch.h"
#include "foundation/Infrastructure.h"
#include "platform/DedupeStore.h"
#include "platform/Root.h"
#include "repository/ReplibMgr.h"
#include "foundation/EventLog.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The adapter's state.
std::atomic<IDedupedRepository*> vntl_pRepository{nullptr};
std::atomic<int> vntl_repositoryInitialized{0};
// Set only after the library's connect succeeded and vntl_connectedFolder was filled, so under
// vntl_Lock a value of 1 means the folder can be compared.
std::atomic<int> vntl_conenctedTorepository{0};
// The library's trace lines (module LIB) and its memory.
static LoggerObj vntl_Logger;
static MemPoolObj vntl_MemPool;
// Serialises the making, connecting and deleting of the store object.
static std::mutex vntl_Lock;
// The folder of the connected store; guarded by vntl_Lock.
static std::string vntl_connectedFolder;
// Open files: handle n is slot n - 1; guarded by vntl_HandlesLock.
static std::mutex vntl_HandlesLock;
static std::vector<IDedupedFile*> vntl_Handles;

// A location's folder as a Linux path without a trailing separator, so that
// a server path and the folder it names compare equal.
static std::string VNTL_FolderOf(const char* pszPath) {
  // A null path becomes an empty string, so callers can compare the result without a check of
  // their own.
  if (!pszPath) return "";
  char out[VNTL_FILE_NAME_SIZE * 2];
  // When the path cannot be mapped, the text as given is used. The size test below keeps a lone
  // "/" whole, while "/data/loc//" becomes "/data/loc".
  std::string folder = PLAT_MapPath(pszPath, out, sizeof out) ? out : pszPath;
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

// Called with vntl_Lock held.
static void ResetRepositoryState(void) {
  // Clears all four values together, so that a later VNTLInit and VNTLConnect start from the same
  // state as the first ones.
  vntl_connectedFolder.clear();
  vntl_pRepository.store(nullptr);
  vntl_repositoryInitialized.store(0);
  vntl_conenctedTorepository.store(0);
}

#define VNTL_NOT_INITIALIZED(name) \
  EVENT_LOG_TRACE(14, GENERAL, name ": VNTL not initialized. repository is set to null.\n")

// Turns a handle into its file: with two slots, handle 2 reads slot 1 and handle 3 gives null. A
// closed slot gives null too, as do the 0 and -1 that VNTLFileOpen returns on failure. The lock is
// needed because an open may move the vector's storage, and it is gone again before the caller
// starts its I/O.
static IDedupedFile* VNTL_File(int hFile) {
  std::lock_guard<std::mutex> g(vntl_HandlesLock);
  if (hFile < 1 || static_cast<size_t>(hFile) > vntl_Handles.size()) return nullptr;
  return vntl_Handles[static_cast<size_t>(hFile) - 1];
}

// A tree removal keeps the store's folder and test file by these names.
static_assert(std::string_view(VNTL_DATA_FOLDER_NAME) == DIR_SEARCH_STORE_DATA_FOLDER);
static_assert(std::string_view(VNTL_ACCESS_TEST_FILE_NAME) == DIR_SEARCH_STORE_ACCESS_TEST_FILE);

// A tree removal deletes the store's files through the store.
static int VNTL_DeleteTreeFile(const char* pszPath) {
  // 0 means the file is not one of the store's. 1 means it was passed to the store, whatever came
  // of it, since VNTLFileDelete reports no result.
  if (!REP_FSI_S_IsDedupedFile(pszPath)) return 0;
  VNTLFileDelete(pszPath);
  return 1;
}

int VNTLInit(void) {
  DIR_SEARCH_S_RegisterStoreFileDelete(VNTL_DeleteTreeFile);
  std::lock_guard<std::mutex> g(vntl_Lock);
  // A repeated call keeps the existing store, so its open files and its connection stay as they
  // are.
  if (vntl_repositoryInitialized.load()) return 1;
  IDedupedRepository* store = DedupeRepositoryCreate(&vntl_Logger, &vntl_MemPool);
  if (!store) return 0;
  vntl_pRepository.store(store);
  vntl_repositoryInitialized.store(1);
  return 1;
}

int VNTLCreate(const char* pszPath) {
  IDedupedRepository* store = vntl_pRepository.load();
  if (!store) {
    VNTL_NOT_INITIALIZED("VNTLCreate");
    return 0;
  }
  return store->create(pszPath, 0) ? 1 : 0;
}

int VNTLConnect(const char* pszPath) {
  std::lock_guard<std::mutex> g(vntl_Lock);
  IDedupedRepository* store = vntl_pRepository.load();
  if (!store) {
    VNTL_NOT_INITIALIZED("VNTLConnect");
    return 0;
  }
  // Once connected, a further path is not looked at: after a connect to "/a", one to "/b" returns
  // 1 and vntl_connectedFolder stays "/a".
  if (vntl_conenctedTorepository.load()) return 1;
  if (!store->connect(pszPath, 0)) return 0;
  // Recorded only after success, so a failed connect leaves the state unconnected and the next
  // call tries again.
  vntl_connectedFolder = VNTL_FolderOf(pszPath);
  vntl_conenctedTorepository.store(1);
  return 1;
}

// Only the location that holds the store deletes it: the store's chunks are
// named by the manifests of every deduplicated location, so the removal of
// another one leaves them.
int VNTLDelete(const char* pszPath) {
  std::lock_guard<std::mutex> g(vntl_Lock);
  IDedupedRepository* store = vntl_pRepository.load();
  if (!store) {
    VNTL_NOT_INITIALIZED("VNTLDelete");
    return 0;
  }
  // Both sides went through VNTL_FolderOf, so "/a/" still matches a store connected as "/a".
  if (vntl_conenctedTorepository.load() && VNTL_FolderOf(pszPath) != vntl_connectedFolder) {
    EVENT_LOG_TRACE(4, GENERAL, "VNTLDelete: [%s] holds no store (the store is in [%s]), nothing deleted\n",
                    pszPath ? pszPath : "", vntl_connectedFolder.c_str());
    // Having nothing to delete counts as success, so removing such a location does not look like a
    // failure to the caller.
    return 1;
  }
  store->delete_store();
  return 1;
}

int VNTLGetStatistics(VNTL_STATISTICS_def* psStatistics) {
  IDedupedRepository* store = vntl_pRepository.load();
  if (!store) {
    VNTL_NOT_INITIALIZED("VNTLGetStatistics");
    return 0;
  }
  DEDUPE_STATISTICS_def s;
  // The null test comes first, so the store is not asked without a place for the answer. The
  // output is filled only after success and stays untouched otherwise.
  if (!psStatistics || !store->statistics(&s)) return 0;
  psStatistics->qwFirstBytes = s.qwStoredBytes;
  psStatistics->qwSecondBytes = s.qwLogicalBytes;
  psStatistics->dRatio = s.dRatio;
  return 1;
}

int VNTLVerifyAccesability(void) {
  IDedupedRepository* store = vntl_pRepository.load();
  if (!store) {
    VNTL_NOT_INITIALIZED("VNTLVerifyAccesability");
    return 0;
  }
  return store->verify() ? 1 : 0;
}

int VNTLFileOpen(const char* pszPath, int iMode) {
  IDedupedRepository* store = vntl_pRepository.load();
  if (!store) {
    VNTL_NOT_INITIALIZED("VNTLFileOpen");
    return 0;
  }
  // Only VNTL_OPEN_WRITE asks for writing; every other mode value opens for reading.
  IDedupedFile* file = store->open(pszPath, iMode == VNTL_OPEN_WRITE);
  if (!file) {
    EVENT_LOG_TRACE(14, GENERAL, "VNTLFileOpen: Error opening file: %s.\n", pszPath ? pszPath : "(null)");
    return -1;
  }
  std::lock_guard<std::mutex> g(vntl_HandlesLock);
  // The lowest free slot is used again, so a handle number can return for another file: with 1, 2
  // and 3 open, closing 2 makes the next open return 2. A caller must therefore drop its handle
  // once it is closed.
  for (size_t i = 0; i < vntl_Handles.size(); ++i) {
    if (!vntl_Handles[i]) {
      vntl_Handles[i] = file;
      return static_cast<int>(i + 1);
    }
  }
  vntl_Handles.push_back(file);
  return static_cast<int>(vntl_Handles.size());
}

void VNTLFileClose(int hFile) {
  IDedupedRepository* store = vntl_pRepository.load();
  if (!store) {
    VNTL_NOT_INITIALIZED("VNTLFileClose");
    return;
  }
  IDedupedFile* file = nullptr;
  {
    // The slot is emptied in the same locked step that reads it, so a second close of the handle
    // finds null and does nothing. The store's close runs after the lock is released and does not
    // hold up other handles.
    std::lock_guard<std::mutex> g(vntl_HandlesLock);
    if (hFile < 1 || static_cast<size_t>(hFile) > vntl_Handles.size()) return;
    file = vntl_Handles[static_cast<size_t>(hFile) - 1];
    vntl_Handles[static_cast<size_t>(hFile) - 1] = nullptr;
  }
  if (file) store->close(file);
}

void VNTLFileDelete(const char* pszPath) {
  IDedupedRepository* store = vntl_pRepository.load();
  if (!store) {
    VNTL_NOT_INITIALIZED("VNTLFileDelete");
    return;
  }
  if (pszPath) store->delete_file(pszPath);
}

int VNTLFileAppend(int hFile, const void* pBuffer, DWORD dwLength, QWORD* pqwOffset, int flCopy) {
  if (!vntl_pRepository.load()) {
    VNTL_NOT_INITIALIZED("VNTLFileAppend");
    return 0;
  }
  IDedupedFile* file = VNTL_File(hFile);
  return file && file->append(pqwOffset, pBuffer, dwLength, 0, flCopy != 0) ? 1 : 0;
}

int VNTLFileWrite(int hFile, QWORD qwOffset, const void* pBuffer, DWORD dwLength, int flCopy) {
  if (!vntl_pRepository.load()) {
    VNTL_NOT_INITIALIZED("VNTLFileWrite");
    return 0;
  }
  IDedupedFile* file = VNTL_File(hFile);
  return file && file->write(qwOffset, pBuffer, dwLength, 0, flCopy != 0) ? 1 : 0;
}

int VNTLFileRead(int hFile, QWORD qwOffset, void* pBuffer, DWORD dwLength, int flCopy) {
  if (!vntl_pRepository.load()) {
    VNTL_NOT_INITIALIZED("VNTLFileRead");
    return 0;
  }
  IDedupedFile* file = VNTL_File(hFile);
  // The library's read takes the copy flag before the fixed 0, the reverse of its append and
  // write.
  return file && file->read(qwOffset, pBuffer, dwLength, flCopy != 0, 0) ? 1 : 0;
}

LONGLONG VNTLFileSize(int hFile) {
  if (!vntl_pRepository.load()) {
    VNTL_NOT_INITIALIZED("VNTLFileSize");
    return -1;
  }
  IDedupedFile* file = VNTL_File(hFile);
  // An unknown or closed handle gives -1 as well, which keeps it apart from an empty file of size
  // 0.
  return file ? static_cast<LONGLONG>(file->size()) : -1;
}

int VNTLFileIODone(int hFile) {
  if (!vntl_pRepository.load()) {
    VNTL_NOT_INITIALIZED("VNTLFileIODone");
    return 0;
  }
  IDedupedFile* file = VNTL_File(hFile);
  return file && file->io_done() ? 1 : 0;
}

// Closes every open file and deletes the store object.
static void VNTL_Release(IDedupedRepository* store) {
  // Called with vntl_Lock held, as ResetRepositoryState needs. The swap empties the table in one
  // step, so old handles find no file from then on. Files are closed before the store object that
  // opened them is deleted.
  std::vector<IDedupedFile*> open;
  {
    std::lock_guard<std::mutex> g(vntl_HandlesLock);
    open.swap(vntl_Handles);
  }
  for (IDedupedFile* f : open)
    if (f) store->close(f);
  DedupeRepositoryDelete(store);
  ResetRepositoryState();
}

int VNTLShutDown(void) {
  std::lock_guard<std::mutex> g(vntl_Lock);
  IDedupedRepository* store = vntl_pRepository.load();
  if (!store) {
    VNTL_NOT_INITIALIZED("VNTLShutDown");
    return 0;
  }
  VNTL_Release(store);
  // The result is 0 with or without a store, so it tells the caller nothing about the outcome.
  return 0;
}

void VNTLReleaseResources(void) {
  std::lock_guard<std::mutex> g(vntl_Lock);
  // Unlike VNTLShutDown this logs nothing without a store, so a call after a shutdown passes
  // silently.
  if (IDedupedRepository* store = vntl_pRepository.load()) VNTL_Release(store);
}

// The extension of a path's last name (from its last dot), or null.
static const char* VNTL_Extension(const char* pszPath) {
  // The search for the dot starts after the last separator, so a dot in a folder does not count:
  // "a.b/file" has no extension.
  const char* name = pszPath;
  for (const char* p = pszPath; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  return strrchr(name, '.');
}

int VNTLConvertToDedupeFileName(const char* pszPath, char* pszOut) {
  if (!pszPath || !pszOut) return 0;
  const char* ext = VNTL_Extension(pszPath);
  if (!ext || strcmp(ext, VNTL_PLAIN_EXTENSION) != 0) return 0;
  std::string out = std::string(pszPath, static_cast<size_t>(ext - pszPath)) + VNTL_DEDUPE_EXTENSION;
  // The terminator needs a byte as well. The new extension is three characters longer, so a path
  // of 516 characters becomes 519 and fits, while one of 517 is refused.
  if (out.size() >= VNTL_FILE_NAME_SIZE) return 0;
  memcpy(pszOut, out.c_str(), out.size() + 1);
  return 1;
}

int VNTLIsDedupeFile(const char* pszPath) {
  const char* ext = pszPath ? VNTL_Extension(pszPath) : nullptr;
  return ext && strcmp(ext, VNTL_DEDUPE_EXTENSION) == 0 ? 1 : 0;
}
