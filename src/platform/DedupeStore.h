// The deduplicating storage library: a content-addressed store of our own in
// one folder (a repository location's root). Files are cut into 16 KB
// chunks, each kept once under the store's data folder "sn_data", named by
// its SHA-256 and compared byte for byte on a match; every chunk carries a
// reference count. A file of the store is a manifest (its size and the list
// of its chunks) kept as the regular file at the file's own path, so that
// tree walks find it where a plain file would be and delete it through the
// store. "sn_access_test" at the root is the store's access-verification
// file. Neither is ever touched by the repository's tree walks.
//
// Durability: written chunks stay unsynced until "I/O done" (or the close of
// the file), which syncs the file's new chunks, then writes its manifest
// beside it and renames it into place, then records the changed reference
// counts in the journal "sn_data/counts". A crash can leave unreferenced
// chunks (removed at the next connect), never a manifest naming a missing
// chunk.
//
// Locking: the store's lock guards its chunk table and its table of open
// files; each open file has a lock of its own, so calls on different files
// run side by side and appends to one file are serialised.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Constants
#define DEDUPE_CHUNK_SIZE 16384u
#define DEDUPE_DATA_FOLDER_NAME "sn_data"
#define DEDUPE_ACCESS_TEST_FILE_NAME "sn_access_test"
#define DEDUPE_COUNTS_FILE_NAME "counts"
// Writes and appends start at a multiple of this.
#define DEDUPE_WRITE_ALIGNMENT 512u
// The largest file: writes beyond it are refused (its chunk list stays
// bounded in memory).
#define DEDUPE_MAX_FILE_SIZE (16ull << 30)
#define DEDUPE_MANIFEST_MAGIC "QVDDMAN1"
#define DEDUPE_MANIFEST_HEADER_SIZE 24u
#define DEDUPE_MANIFEST_ENTRY_SIZE 36u

namespace KZ_INFRASTRUCTURE {
class ILogger;
class IMemoryMgrObject;
}  // namespace KZ_INFRASTRUCTURE

// Records
// The store's statistics.
struct DEDUPE_STATISTICS_def {
  QWORD qwStoredBytes;   // bytes of the chunks kept
  QWORD qwLogicalBytes;  // bytes of all files of the store
  double dRatio;         // logical / stored (1 for an empty store)
  QWORD qwChunks;
  QWORD qwReferences;
};

// One chunk's name: its hash and a number that tells apart different
// contents of one hash.
struct DEDUPE_CHUNK_ID_def {
  uint8_t abHash[32];
  uint32_t dwIndex;
  bool operator<(const DEDUPE_CHUNK_ID_def& o) const;
  bool operator==(const DEDUPE_CHUNK_ID_def& o) const;
};

// A manifest as read from its bytes.
struct DEDUPE_MANIFEST_def {
  QWORD qwSize;
  std::vector<DEDUPE_CHUNK_ID_def> asChunks;
};

// A file of the store, as open.
class IDedupedFile {
 public:
  virtual bool read(QWORD qwOffset, void* pBuffer, DWORD dwLength, bool flCopy, int iReserved) = 0;
  virtual bool write(QWORD qwOffset, const void* pBuffer, DWORD dwLength, int iReserved, bool flCopy) = 0;
  // Appends at the end; *pqwOffset gets where the data went.
  virtual bool append(QWORD* pqwOffset, const void* pBuffer, DWORD dwLength, int iReserved, bool flCopy) = 0;
  // The last I/O was issued: the file is made durable.
  virtual bool io_done() = 0;
  // A slot the adapter never calls: true.
  virtual bool unused_slot() = 0;
  virtual QWORD size() = 0;

 protected:
  virtual ~IDedupedFile() {}
};

class IDedupedRepository {
 public:
  virtual ~IDedupedRepository() {}
  // Makes the store's folders and files in a folder (an existing store is
  // kept as it is).
  virtual bool create(const char* pszPath, int iReserved) = 0;
  // Opens the store of a folder; false when there is none.
  virtual bool connect(const char* pszPath, int iReserved) = 0;
  // Opens (for writing: opens or creates) a file; null on failure. A path
  // that is not absolute is taken below the store's folder.
  virtual IDedupedFile* open(const char* pszPath, bool flWrite) = 0;
  // Makes the file durable when it changed, then releases it.
  virtual void close(IDedupedFile* pFile) = 0;
  virtual bool statistics(DEDUPE_STATISTICS_def* psStatistics) = 0;
  // The store's folder is reachable and writable.
  virtual bool verify() = 0;
  // Removes the file and drops its chunks' references.
  virtual void delete_file(const char* pszPath) = 0;
  // Removes the store's folder and file from the connected folder.
  virtual void delete_store() = 0;
};

// Operations
IDedupedRepository* DedupeRepositoryCreate(KZ_INFRASTRUCTURE::ILogger* piLogger,
                                           KZ_INFRASTRUCTURE::IMemoryMgrObject* piMemory);
void DedupeRepositoryDelete(IDedupedRepository* pRepository);
// Reads a manifest's bytes; false (nothing filled) when they are not one.
bool DEDUPE_S_ParseManifest(const uint8_t* pData, size_t dwSize, DEDUPE_MANIFEST_def* psOut);
