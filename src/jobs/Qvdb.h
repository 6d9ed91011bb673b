// The job history record database: one fixed-size text record per job in the
// file "history.txt" of the data folder, addressed by the 32-bit job ID.
//
// File layout: a 1,024-byte header ("VERSION=<version text>", blanks, line
// feeds), then 2,048-byte slots. A slot holds either a record:
//   "[JOB<id>]\n" then property lines "<key>\t=\t<value>\n", then filler
// or a free slot "[EMPTY<id>]\n\n" then filler. The filler is blanks with a
// line feed at every slot offset that is a multiple of 520 where no text
// covers it, and a line feed as the slot's last byte.
//
// Layers: CDBAccess (the facade, one database lock) over CRecordsCache (an
// object cache of CRecord objects) over CRecordsStorage / CRecordsDB (slots in
// the file, CDBIndex from job ID to slot) over an IFileIO (CServerFileIO for
// the server's file). Every CDBAccess operation runs under the database lock;
// the record lock (CRecord's locked mark) is the callers' to take before they
// change a record. Record keys and values are views (CQVString) into the
// record's own slot image.
#pragma once

#include "foundation/CacheManager.h"
#include "foundation/Infrastructure.h"
#include "platform/WinTypes.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <new>

// Constants
#define QVDB_HEADER_SIZE 1024u
#define QVDB_RECORD_SIZE 2048u
// A line feed is kept at every multiple of this inside the header and a slot.
#define QVDB_LINE_BLOCK 520u
// The longest property line, line feed included.
#define QVDB_MAX_LINE 519u
#define QVDB_NO_ID 0xFFFFFFFFu
// The record lock's poll.
#define QVDB_LOCK_POLL_MS 100
// The file's open attempts and the wait after each failed one.
#define QVDB_OPEN_ATTEMPTS 3
#define QVDB_OPEN_RETRY_MS 2000
// Chunk size of the string pool (the property map's nodes).
#define QVDB_STRING_CHUNK 96u

// Records
// A counted byte string that does not own its bytes.
struct CQVString {
  char* m_pData = nullptr;
  uint32_t m_dwLength = 0;

  CQVString() = default;
  CQVString(char* p, uint32_t n) : m_pData(p), m_dwLength(n) {}
  // Copies other's bytes into the bytes this view points at and takes its
  // length; 0 when other is longer.
  int Copy(const CQVString& other);
};

// Byte order of keys: the common prefix as unsigned bytes, then the shorter first.
struct CStringCompare {
  bool operator()(const CQVString& a, const CQVString& b) const;
};

// The allocator of the property maps' nodes: chunks of the string pool (tag
// 222) when one was given, else the heap. The first pool given wins.
struct QvdbStringPool {
  static inline KZ_INFRASTRUCTURE::IMemoryMgrObject* sm_piPool = nullptr;
  static bool init(KZ_INFRASTRUCTURE::IMemoryMgrObject* piPool);
};

template <class T>
struct QvdbStringAllocator {
  using value_type = T;
  QvdbStringAllocator() = default;
  template <class U>
  QvdbStringAllocator(const QvdbStringAllocator<U>&) {}
  static bool pooled(size_t n) { return QvdbStringPool::sm_piPool && n == 1 && sizeof(T) <= QVDB_STRING_CHUNK; }
  T* allocate(size_t n) {
    void* p = pooled(n) ? QvdbStringPool::sm_piPool->alloc() : ::operator new(n * sizeof(T), std::nothrow);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (pooled(n))
      QvdbStringPool::sm_piPool->free(p);
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const QvdbStringAllocator<U>&) const { return true; }
};

// One record: its slot image and the properties read from it.
class CRecord : public KZ_INFRASTRUCTURE::MemoryBase<CRecord, CACHE_TAG_QVDB_RECORD> {
 public:
  typedef std::map<CQVString, CQVString, CStringCompare, QvdbStringAllocator<std::pair<const CQVString, CQVString>>>
      PropertyMap;

  // A blank record: filler and the title (an ID of -1 writes no title).
  explicit CRecord(uint32_t dwID);
  CRecord(const CRecord&) = delete;
  CRecord& operator=(const CRecord&) = delete;

  // Reads the slot at the offset and parses it; 1 or 0.
  int Load(KZ_INFRASTRUCTURE::IFileIO* piFile, unsigned long ulOffset);
  // Writes the slot (a free slot when deleted); 1 when all 2,048 bytes went.
  int Save(KZ_INFRASTRUCTURE::IFileIO* piFile, unsigned long ulOffset);
  // Takes a zero-terminated slot text (at most 2,048 bytes) and parses it.
  int Init(const char* pszText);
  // Reads title and properties from the slot image; 1 or 0.
  int Parse();

  int GetProperty(const CQVString& key, CQVString* pValue) const;
  // Sets a property: in place when the value keeps its length, else the
  // record is compacted and the line appended. 0 when it does not fit, or the
  // key is empty or holds a tab, CR or LF, or the value holds a CR or LF, or
  // the line would pass 519 bytes.
  int SetProperty(const CQVString& key, const CQVString& value);
  int EraseProperty(const CQVString& key);
  // The slot image with the properties in key order into a buffer of at
  // least 2,048 bytes; 1 or 0.
  int Dump(char* pBuffer, uint32_t dwLength) const;

  // 0 when already locked; the holder's thread is kept for the trace.
  int Lock();
  int UnLock();
  bool IsLocked() const { return m_flLocked; }
  DWORD GetLockHolder() const { return m_dwLockHolder; }
  void MarkDeleted(bool flDeleted = true) { m_flDeleted = flDeleted; }
  bool IsDeleted() const { return m_flDeleted; }
  uint32_t GetID() const { return m_dwID; }
  uint32_t GetUsedLength() const { return m_dwUsed; }
  const char* GetImage() const { return m_acBuffer; }
  const PropertyMap& GetProperties() const { return m_mapProperties; }

  // Writes the slot filler into a buffer of dwLength bytes.
  static void FillSlot(char* pBuffer, uint32_t dwLength);
  // Scans "[JOB<id>" at the start of a zero-terminated text; 1 or 0.
  static int ScanTitle(const char* pszText, uint32_t* pdwID);

 private:
  int ParseHeader();
  int Rebuild();
  // Writes one line at the offset when it fits below dwEnd; its length or 0.
  static uint32_t DumpProperty(char* pBuffer, uint32_t dwAt, uint32_t dwEnd, const CQVString& key,
                               const CQVString& value);

  PropertyMap m_mapProperties;
  uint32_t m_dwID;
  bool m_flDeleted = false;
  // The slot image and a terminating zero that is never overwritten.
  char m_acBuffer[QVDB_RECORD_SIZE + 1];
  uint32_t m_dwUsed = 0;
  bool m_flLocked = false;
  DWORD m_dwLockHolder = 0;
};

// The cache's identity of a record.
class CRecordID : public KZ_INFRASTRUCTURE::IDHandler {
 public:
  explicit CRecordID(uint32_t dwID);
  bool is_equal(KZ_INFRASTRUCTURE::IDHandler* piOther) override;
  DWORD hash() override { return m_dwID; }
  const char* get_as_string() override { return m_szID; }
  KZ_INFRASTRUCTURE::IDHandler* clone() override;
  uint32_t GetID() const { return m_dwID; }

 private:
  uint32_t m_dwID;
  char m_szID[16];
};

class CRecordFactory : public KZ_INFRASTRUCTURE::IObjectFactory {
 public:
  void* create_instance(KZ_INFRASTRUCTURE::IDHandler* piId) override;
  bool free_instance(void* pObject) override;
};

// Job ID to slot, the free slots first in first out and the highest slot.
class CDBIndex {
 public:
  int AddRecord(uint32_t dwID, uint32_t dwSlot);
  void AddAvailableIndex(uint32_t dwSlot);
  int RemoveRecord(uint32_t dwID);
  uint32_t GetAvailableIndex();
  uint32_t GetFirstID() const;
  uint32_t GetLastID() const;
  uint32_t GetNextID(uint32_t dwID) const;
  bool IsExist(uint32_t dwID) const { return m_mapSlots.count(dwID) != 0; }
  uint32_t GetRecordIndex(uint32_t dwID) const;
  void Clear();
  void Dump() const;

 private:
  std::map<uint32_t, uint32_t> m_mapSlots;
  std::deque<uint32_t> m_dqFree;
  uint32_t m_dwHighest = QVDB_NO_ID;
};

class CRecordsDB {
 public:
  virtual ~CRecordsDB() {}
  int Init(KZ_INFRASTRUCTURE::IFileIO* piFile);
  // Reads every slot's title and rebuilds the index; 1 or 0.
  int Load(const char* pszPath);
  int AddRecord(uint32_t dwID);
  int LoadRecord(uint32_t dwID, CRecord* pRecord);
  int WriteRecord(uint32_t dwID, CRecord* pRecord);
  int DeleteRecord(uint32_t dwID, CRecord* pRecord);
  int Commit();
  bool IsRecordExist(uint32_t dwID) const { return m_Index.IsExist(dwID); }
  uint32_t GetFirstID() const { return m_Index.GetFirstID(); }
  uint32_t GetLastID() const { return m_Index.GetLastID(); }
  uint32_t GetNextID(uint32_t dwID) const { return m_Index.GetNextID(dwID); }
  void Dump() const { m_Index.Dump(); }
  static unsigned long GetRecordOffsetInFile(uint32_t dwSlot) {
    return QVDB_HEADER_SIZE + static_cast<unsigned long>(QVDB_RECORD_SIZE) * dwSlot;
  }

 protected:
  KZ_INFRASTRUCTURE::IFileIO* m_piFile = nullptr;
  CDBIndex m_Index;
};

class CRecordsStorage : public KZ_INFRASTRUCTURE::IDataStorage, public CRecordsDB {
 public:
  bool read_object(KZ_INFRASTRUCTURE::IDHandler* piId, void* pObject) override;
  bool write_object(KZ_INFRASTRUCTURE::IDHandler* piId, void* pObject) override;
};

class CRecordsCache : public KZ_INFRASTRUCTURE::CacheManager {
 public:
  // Frees every record still held.
  ~CRecordsCache() override;
  int Init(KZ_INFRASTRUCTURE::IFileIO* piFile, uint32_t dwCapacity, uint32_t dwBuckets, uint32_t dwBatch,
           KZ_INFRASTRUCTURE::ILogger* piLogger);
  int Load(const char* pszPath) { return m_RecordsStorage.Load(pszPath); }
  CRecord* GetRecord(uint32_t dwID, bool flMarkModified);
  int AddRecord(uint32_t dwID, const char* pszText, int iLock);
  int DeleteRecord(uint32_t dwID, CRecord* pRecord);
  int Commit(int iCommit);
  int CommitRecord(uint32_t dwID);
  int HoldRecord(uint32_t dwID);
  int ReleaseRecord(uint32_t dwID);
  uint32_t GetNextRecordID(uint32_t dwID);
  int DumpRecord(uint32_t dwID, char* pBuffer, uint32_t dwLength);
  bool IsRecordExist(uint32_t dwID) const { return m_RecordsStorage.IsRecordExist(dwID); }
  void Dump() const;

 private:
  // Takes a record out of the cache without writing it and destroys it.
  void Drop(uint32_t dwID);

  CRecordsStorage m_RecordsStorage;
  CRecordFactory m_RecordFactory;
  uint32_t m_dwCapacity = 0;
  uint32_t m_dwBuckets = 0;
  uint32_t m_dwBatch = 0;
};

// The facade: every operation under the database lock; 1 success, 0 failure.
class CDBAccess {
 public:
  CDBAccess() = default;
  ~CDBAccess();
  CDBAccess(const CDBAccess&) = delete;
  CDBAccess& operator=(const CDBAccess&) = delete;

  int Init(uint32_t dwCapacity, uint32_t dwBuckets, uint32_t dwBatch, KZ_INFRASTRUCTURE::IFileIO* piFile,
           KZ_INFRASTRUCTURE::ILogger* piLogger, KZ_INFRASTRUCTURE::IObjectFactory* piLockFactory,
           KZ_INFRASTRUCTURE::IMemoryMgrObject* piElementPool, KZ_INFRASTRUCTURE::IMemoryMgrObject* piLRUPool,
           KZ_INFRASTRUCTURE::IMemoryMgrObject* piHashPool, KZ_INFRASTRUCTURE::IMemoryMgrObject* piRecordPool,
           KZ_INFRASTRUCTURE::IMemoryMgrObject* piStringPool);
  int Open(const char* pszPath);
  int Close(int iCommit);
  int AddRecord(uint32_t dwID, const char* pszText, int iLock);
  int DeleteRecord(uint32_t dwID);
  int CommitRecord(uint32_t dwID);
  int GetRecordProperty(uint32_t dwID, const char* pszKey, char* pBuffer, uint32_t* pdwLength);
  int SetRecordProperty(uint32_t dwID, const char* pszKey, const char* pszValue);
  int RemoveRecordProperty(uint32_t dwID, const char* pszKey);
  uint32_t GetNextRecordID(uint32_t dwID);
  int LockRecord(uint32_t dwID);
  int UnLockRecord(uint32_t dwID);
  int DumpRecord(uint32_t dwID, char* pBuffer, uint32_t dwLength);
  int IsRecordExist(uint32_t dwID);
  void Dump();

  // The class-wide logger and lock factory, set by Init.
  static inline KZ_INFRASTRUCTURE::ILogger* QVDB_piLogger = nullptr;
  static inline KZ_INFRASTRUCTURE::IObjectFactory* QVDB_pSemaphoreFactory = nullptr;

 private:
  CRecordsCache m_RecordsCache;
  // Held by the database's operations, so m_RecordsCache is used by one thread at
  // a time; made by Init from the factory below.
  KZ_INFRASTRUCTURE::ISemaphore* m_piLock = nullptr;
  KZ_INFRASTRUCTURE::IObjectFactory* m_piLockFactory = nullptr;
};

// The server's history file: a buffered stream opened for every transfer.
class CServerFileIO : public KZ_INFRASTRUCTURE::IFileIO {
 public:
  ~CServerFileIO() override;
  int Open(OpenMode eMode) override;
  int Close() override;
  // Refreshes the file's signature and redundant copies.
  int Commit() override;
  int Read(unsigned long ulOffset, void* pBuffer, unsigned long ulLength) override;
  int Write(unsigned long ulOffset, const void* pBuffer, unsigned long ulLength) override;
  const char* GetPath() const { return m_szPath; }

 private:
  FILE* m_pStream = nullptr;
};

// Lock objects for the database: a SemaphoreObj created free.
class SemaphoreFactoryObj : public KZ_INFRASTRUCTURE::IObjectFactory {
 public:
  void* create_instance(KZ_INFRASTRUCTURE::IDHandler* piId) override;
  bool free_instance(void* pObject) override;
};

// Globals
extern CServerFileIO serverFileIO;
extern LoggerObj QVDB_Logger;
extern SemaphoreFactoryObj serverSemaphoreFactory;
