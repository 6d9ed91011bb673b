// The history database's slot index, file of slots, record cache, facade,
// server file and lock factory.
#include "jobs/Qvdb.h"
#include "jobs/QvdbLog.h"
#include "manager/MGR.h"
#include "platform/mlFileFunctions.h"
#include "repository/FsiRedundant.h"
#include "foundation/EventLog.h"
#include "service/Init.h"

#include <cerrno>
#include <cstring>

using namespace KZ_INFRASTRUCTURE;

// Serves job records out of one file cut into fixed-size slots. After Init, facade calls take one
// semaphore and go through CRecordsCache to CRecordsStorage, whose CDBIndex maps a record ID to
// its slot number. Open must come before the records are used, since it scans the slots to build
// that index. Property changes are made in the cached record and reach the file when its element
// is flushed. A record has to be locked before it is changed or deleted, and that lock is separate
// from the semaphore, which is held just for the length of a call.
CServerFileIO serverFileIO;
LoggerObj QVDB_Logger;
SemaphoreFactoryObj serverSemaphoreFactory;

// ---------------------------------------------------------------------------
// Slot index

int CDBIndex::AddRecord(uint32_t dwID, uint32_t dwSlot) {
  // An ID keeps its slot for as long as it is in the index, so a second entry is refused instead
  // of moved. During Load this exposes a file that holds the same ID twice and makes the whole
  // load fail.
  if (IsExist(dwID)) {
    QVDB_LOG(eLogError, "CDBIndex::AddRecord: attempting to update an existing record with a different index %d\n",
             static_cast<int>(dwSlot));
    return 0;
  }
  if (dwSlot == QVDB_NO_ID) dwSlot = GetAvailableIndex();
  m_mapSlots[dwID] = dwSlot;
  // The mark does not fall when a record goes. With slots 0 to 4 in use and slot 2 freed it stays
  // 4, so the next new record takes slot 2 from the free list and the one after it slot 5.
  if (m_dwHighest == QVDB_NO_ID || m_dwHighest < dwSlot) m_dwHighest = dwSlot;
  return 1;
}

void CDBIndex::AddAvailableIndex(uint32_t dwSlot) {
  m_dqFree.push_back(dwSlot);
  // An unset mark is left unset: the free list hands these slots out first, and AddRecord raises
  // the mark as they are taken.
  if (m_dwHighest != QVDB_NO_ID && dwSlot > m_dwHighest) m_dwHighest = dwSlot;
}

// Takes the slot off the free list, oldest first, so the caller must use it. With the list empty
// the file grows by one slot: a mark of 4 gives 5, an unset mark gives 0.
uint32_t CDBIndex::GetAvailableIndex() {
  if (!m_dqFree.empty()) {
    uint32_t slot = m_dqFree.front();
    m_dqFree.pop_front();
    return slot;
  }
  return m_dwHighest == QVDB_NO_ID ? 0 : m_dwHighest + 1;
}

int CDBIndex::RemoveRecord(uint32_t dwID) {
  auto it = m_mapSlots.find(dwID);
  if (it == m_mapSlots.end()) {
    QVDB_LOG(eLogError, "CDBIndex::RemoveRecord: attempting to remove a non existing record %d\n",
             static_cast<int>(dwID));
    return 0;
  }
  m_dqFree.push_back(it->second);
  m_mapSlots.erase(it);
  return 1;
}

uint32_t CDBIndex::GetFirstID() const { return m_mapSlots.empty() ? QVDB_NO_ID : m_mapSlots.begin()->first; }

uint32_t CDBIndex::GetLastID() const { return m_mapSlots.empty() ? QVDB_NO_ID : m_mapSlots.rbegin()->first; }

uint32_t CDBIndex::GetNextID(uint32_t dwID) const {
  auto it = m_mapSlots.find(dwID);
  if (it == m_mapSlots.end() || ++it == m_mapSlots.end()) return QVDB_NO_ID;
  return it->first;
}

uint32_t CDBIndex::GetRecordIndex(uint32_t dwID) const {
  auto it = m_mapSlots.find(dwID);
  return it == m_mapSlots.end() ? QVDB_NO_ID : it->second;
}

void CDBIndex::Clear() {
  m_mapSlots.clear();
  m_dqFree.clear();
  m_dwHighest = QVDB_NO_ID;
}

void CDBIndex::Dump() const {
  QVDB_LOG(eLogInformation, "**************** CDBIndex::Dump QVDB contents ****************\n");
  for (const auto& [id, slot] : m_mapSlots)
    QVDB_LOG(eLogInformation, "record %d at index %d\n", static_cast<int>(id), static_cast<int>(slot));
  for (uint32_t slot : m_dqFree) QVDB_LOG(eLogInformation, "Deleted record at index %d\n", static_cast<int>(slot));
  QVDB_LOG(eLogInformation, "Last used index is %d\n", static_cast<int>(m_dwHighest));
}

// ---------------------------------------------------------------------------
// Slots in the file

int CRecordsDB::Init(IFileIO* piFile) {
  m_piFile = piFile;
  return piFile != nullptr;
}

// Reads slot after slot until a read returns nothing. Contents are not kept here; records are
// loaded later by ID. One damaged slot fails the whole load.
int CRecordsDB::Load(const char* pszPath) {
  if (!m_piFile || !m_piFile->Init(pszPath) || !m_piFile->Open(IFileIO::eOpenRead)) {
    QVDB_LOG(eLogError, "CRecordsDB::Load: Failed opening storage file\n");
    return 0;
  }
  // Cleared after the open has succeeded, so a file that can't be opened leaves the earlier index
  // as it was.
  m_Index.Clear();
  char slot[QVDB_RECORD_SIZE + 1];
  uint32_t lastID = 0;
  for (uint32_t n = 0;; ++n) {
    int got = m_piFile->Read(GetRecordOffsetInFile(n), slot, QVDB_RECORD_SIZE);
    if (got <= 0) break;
    slot[got] = 0;
    uint32_t id = 0;
    if (CRecord::ScanTitle(slot, &id)) {
      if (!m_Index.AddRecord(id, n)) {
        QVDB_LOG(eLogError, "CRecordsStorage::Load: Failed in adding record %d to index\n", static_cast<int>(id));
        m_piFile->Close();
        return 0;
      }
      lastID = id;
    } else if (strncmp(slot, "[EMPTY", 6) == 0) {
      m_Index.AddAvailableIndex(n);
    } else {
      QVDB_LOG(eLogError, "CRecordsStorage::Load: File corruption. The record which follows [%d] is corrupted\n",
               static_cast<int>(lastID));
      m_piFile->Close();
      return 0;
    }
  }
  m_piFile->Close();
  m_Index.Dump();
  return 1;
}

// Reserves a slot in the index and writes nothing; the file gets the record with the first
// WriteRecord.
int CRecordsDB::AddRecord(uint32_t dwID) { return m_Index.AddRecord(dwID, QVDB_NO_ID); }

int CRecordsDB::LoadRecord(uint32_t dwID, CRecord* pRecord) {
  if (!m_Index.IsExist(dwID)) {
    QVDB_LOG(eLogWarning, "CRecordsDB::LoadRecord: Record %d not found - NOT creating a new record",
             static_cast<int>(dwID));
    return 0;
  }
  return pRecord->Load(m_piFile, GetRecordOffsetInFile(m_Index.GetRecordIndex(dwID)));
}

int CRecordsDB::WriteRecord(uint32_t dwID, CRecord* pRecord) {
  if (!m_Index.IsExist(dwID)) {
    QVDB_LOG(eLogError, "CRecordsDB::WriteRecord: attempting to write a non-exsisting Record %d",
             static_cast<int>(dwID));
    return 0;
  }
  return pRecord->Save(m_piFile, GetRecordOffsetInFile(m_Index.GetRecordIndex(dwID)));
}

// Writes the free-slot text first and frees the slot in the index second. The other way round, a
// failed write would leave the old text in the file while a new record could be given the slot.
int CRecordsDB::DeleteRecord(uint32_t dwID, CRecord* pRecord) {
  pRecord->MarkDeleted();
  if (!WriteRecord(dwID, pRecord)) {
    // The record stays as it was: a later flush must not free its slot.
    pRecord->MarkDeleted(false);
    QVDB_LOG(eLogError, "CRecordsDB::DeleteRecord: WriteRecord failed for  Record %d", static_cast<int>(dwID));
    return 0;
  }
  return m_Index.RemoveRecord(dwID);
}

int CRecordsDB::Commit() { return m_piFile ? m_piFile->Commit() : 0; }

// Lets the cache fill a record it doesn't hold. Both pointers are cast unchecked, so this storage
// must be used with CRecordID and CRecordFactory.
bool CRecordsStorage::read_object(IDHandler* piId, void* pObject) {
  return LoadRecord(static_cast<CRecordID*>(piId)->GetID(), static_cast<CRecord*>(pObject)) == 1;
}

bool CRecordsStorage::write_object(IDHandler* piId, void* pObject) {
  return WriteRecord(static_cast<CRecordID*>(piId)->GetID(), static_cast<CRecord*>(pObject)) == 1;
}

// ---------------------------------------------------------------------------
// Record cache

CRecordsCache::~CRecordsCache() {
  // Starts again from nullptr each round, since the element just visited has been removed. The
  // records are freed here because m_RecordFactory is gone by the time the CacheManager base is
  // destroyed.
  while (CacheElement* e = get_next_element_in_memory(nullptr)) {
    void* object = remove_element(e->get_id(), false);
    m_RecordFactory.free_instance(object);
  }
}

int CRecordsCache::Init(IFileIO* piFile, uint32_t dwCapacity, uint32_t dwBuckets, uint32_t dwBatch,
                        ILogger* piLogger) {
  m_dwCapacity = dwCapacity;
  m_dwBuckets = dwBuckets;
  m_dwBatch = dwBatch;
  if (!m_RecordsStorage.Init(piFile)) return 0;
  return init(&m_RecordsStorage, dwCapacity, dwBatch, dwBuckets, &m_RecordFactory, piLogger) ? 1 : 0;
}

// Null can mean an unknown ID, a failed read or a slot that doesn't parse. The pointer belongs to
// the cache, so use it no longer than the semaphore is held unless the record is pinned.
CRecord* CRecordsCache::GetRecord(uint32_t dwID, bool flMarkModified) {
  CRecordID id(dwID);
  CRecord* record = static_cast<CRecord*>(get_element(&id, nullptr));
  if (record && flMarkModified) set_element_modified(&id, true);
  return record;
}

// Frees the record object along with the element, so a CRecord pointer still held for this ID
// dangles afterwards.
void CRecordsCache::Drop(uint32_t dwID) {
  CRecordID id(dwID);
  void* object = remove_element(&id, false);
  if (object) m_RecordFactory.free_instance(object);
}

// Enters the record in the index after its text has parsed, so a bad text takes no slot. A null
// pszText gives a bare title line. With iLock 1 the record comes back locked and pinned, and the
// caller owes an UnLockRecord.
int CRecordsCache::AddRecord(uint32_t dwID, const char* pszText, int iLock) {
  const int id = static_cast<int>(dwID);
  if (dwID == 0) {
    QVDB_LOG(eLogError, "CRecordsCache::AddRecord: Attempting to add a record with ID %d, whichis not allowed\n", id);
    return 0;
  }
  if (m_RecordsStorage.IsRecordExist(dwID)) {
    QVDB_LOG(eLogError, "CRecordsCache::AddRecord: Attempting to add a new record with an already used ID %d\n", id);
    return 0;
  }
  CRecordID rid(dwID);
  // A record of this ID left in memory by an earlier load is stale.
  if (is_in_memory(&rid)) Drop(dwID);
  // The factory builds the record with dwID already set, so the title in pszText has to carry the
  // same ID or Init fails.
  CRecord* record = static_cast<CRecord*>(add_element(&rid, nullptr, false));
  if (!record) {
    QVDB_LOG(eLogError, "CRecordsCache::AddRecord: failed to create record %d\n", id);
    return 0;
  }
  if (pszText && !record->Init(pszText)) {
    QVDB_LOG(eLogError, "CRecordsCache::AddRecord: Failed parsing new record's attributes %d", id);
    Drop(dwID);
    return 0;
  }
  if (!m_RecordsStorage.AddRecord(dwID)) {
    QVDB_LOG(eLogError, "CRecordsCache::AddRecord: Failed to add new record %d to index", id);
    Drop(dwID);
    return 0;
  }
  if (iLock == 1) {
    if (!record->Lock()) {
      QVDB_LOG(eLogError, "CRecordsCache::AddRecord: Failed to lock new record %d", id);
      return 0;
    }
    // The lock is a flag inside the cached object, so the element is pinned too: were it evicted,
    // the flag would go with it.
    if (!HoldRecord(dwID)) {
      QVDB_LOG(eLogError, "CRecordsCache::AddRecord: Failed HoldRecord new record %d", id);
      record->UnLock();
      return 0;
    }
  }
  return 1;
}

int CRecordsCache::DeleteRecord(uint32_t dwID, CRecord* pRecord) {
  const int id = static_cast<int>(dwID);
  if (!m_RecordsStorage.IsRecordExist(dwID)) {
    QVDB_LOG(eLogError, "CRecordsCache::DeleteRecord - attempting to delete a non existent record %d\n", id);
    return 0;
  }
  if (!pRecord) pRecord = GetRecord(dwID, true);
  if (!pRecord) return 0;
  if (!pRecord->IsLocked()) {
    QVDB_LOG(eLogError, "CRecordsCache::DeleteRecord - Attempting record %d update, when it is not locked\n", id);
    return 0;
  }
  if (!m_RecordsStorage.DeleteRecord(dwID, pRecord)) {
    QVDB_LOG(eLogError, "CRecordsCache::DeleteRecord - Failed deleting %d from storage\n", id);
    return 0;
  }
  Drop(dwID);
  return 1;
}

// Stops at the first flush that fails and then skips the storage commit. With iCommit 0 the
// records are flushed but the file is not signed anew.
int CRecordsCache::Commit(int iCommit) {
  for (CacheElement* e = get_next_element_in_memory(nullptr); e; e = get_next_element_in_memory(e)) {
    if (!e->get_place_in_LRU_list()) continue;  // pinned: its holder commits it
    if (!flush_element(e->get_id())) {
      QVDB_LOG(eLogError, "CRecordsCache::Commit: flush_element failed for element ID  %s\n",
               e->get_id()->get_as_string());
      return 0;
    }
  }
  if (iCommit && !m_RecordsStorage.Commit()) {
    QVDB_LOG(eLogError, "CRecordsCache::Commit: m_RecordsStorage.Commit failed\n");
    return 0;
  }
  return 1;
}

// A record that isn't in memory has nothing here to write, so that counts as success. The storage
// itself is not committed.
int CRecordsCache::CommitRecord(uint32_t dwID) {
  CRecordID id(dwID);
  if (!is_in_memory(&id)) return 1;
  return flush_element(&id) ? 1 : 0;
}

int CRecordsCache::HoldRecord(uint32_t dwID) {
  CRecordID id(dwID);
  return lock_element(&id) ? 1 : 0;
}

int CRecordsCache::ReleaseRecord(uint32_t dwID) {
  CRecordID id(dwID);
  return unlock_element(&id) ? 1 : 0;
}

// With records 1, 5 and 9, passing QVDB_NO_ID, 1, 5 and 9 gives 1, 5, 9 and QVDB_NO_ID. An ID that
// is not in the index also gives QVDB_NO_ID, so a caller that deletes while walking must fetch the
// next ID first.
uint32_t CRecordsCache::GetNextRecordID(uint32_t dwID) {
  if (dwID == QVDB_NO_ID) return m_RecordsStorage.GetFirstID();
  if (dwID == m_RecordsStorage.GetLastID()) return QVDB_NO_ID;
  return m_RecordsStorage.GetNextID(dwID);
}

int CRecordsCache::DumpRecord(uint32_t dwID, char* pBuffer, uint32_t dwLength) {
  if (!m_RecordsStorage.IsRecordExist(dwID)) {
    QVDB_LOG(eLogError, "CRecordsCache::DumpRecord: Record ID %d does not exist", static_cast<int>(dwID));
    return 0;
  }
  CRecord* record = GetRecord(dwID, false);
  if (!record) {
    QVDB_LOG(eLogError, "CRecordsCache::DumpRecord: Failed getting a record for ID %d", static_cast<int>(dwID));
    return 0;
  }
  return record->Dump(pBuffer, dwLength);
}

void CRecordsCache::Dump() const {
  m_RecordsStorage.Dump();
  // Records whose lock is held, with the holder's thread: a forgotten unlock
  // shows here.
  CacheManager* self = const_cast<CRecordsCache*>(this);
  for (CacheElement* e = self->get_next_element_in_memory(nullptr); e; e = self->get_next_element_in_memory(e)) {
    const CRecord* r = static_cast<const CRecord*>(e->get_data());
    if (r && r->IsLocked())
      QVDB_LOG(eLogInformation, "record %d is locked by thread %u\n", static_cast<int>(r->GetID()),
               static_cast<unsigned>(r->GetLockHolder()));
  }
}

// ---------------------------------------------------------------------------
// Facade

CDBAccess::~CDBAccess() {
  // The semaphore goes back to the factory that made it, so the factory must outlive the facade.
  if (m_piLock && m_piLockFactory) m_piLockFactory->free_instance(m_piLock);
}

// Runs once per object: m_piLock doubles as the mark that it has been here. The logger is
// class-wide, so initialising another CDBAccess replaces it for both.
int CDBAccess::Init(uint32_t dwCapacity, uint32_t dwBuckets, uint32_t dwBatch, IFileIO* piFile, ILogger* piLogger,
                    IObjectFactory* piLockFactory, IMemoryMgrObject* piElementPool, IMemoryMgrObject* piLRUPool,
                    IMemoryMgrObject* piHashPool, IMemoryMgrObject* piRecordPool, IMemoryMgrObject* piStringPool) {
  if (!piLogger || !piLockFactory || m_piLock) return 0;
  QVDB_piLogger = piLogger;
  QVDB_pSemaphoreFactory = piLockFactory;
  if (piRecordPool) KZ_INFRASTRUCTURE::MemoryBase<CRecord, CACHE_TAG_QVDB_RECORD>::init(piRecordPool);
  if (piStringPool) QvdbStringPool::init(piStringPool);
  m_piLock = static_cast<ISemaphore*>(piLockFactory->create_instance(nullptr));
  if (!m_piLock) return 0;
  m_piLockFactory = piLockFactory;
  if (!CacheManager::init_cache_memory_management(piElementPool, piLRUPool, piHashPool, piLogger)) return 0;
  return m_RecordsCache.Init(piFile, dwCapacity, dwBuckets, dwBatch, piLogger);
}

int CDBAccess::Open(const char* pszPath) {
  Guard g(m_piLock, true);
  return m_RecordsCache.Load(pszPath);
}

// Closes no file, since the file is opened and closed around each slot access. Pinned records are
// passed over and need CommitRecord.
int CDBAccess::Close(int iCommit) {
  Guard g(m_piLock, true);
  return m_RecordsCache.Commit(iCommit);
}

int CDBAccess::AddRecord(uint32_t dwID, const char* pszText, int iLock) {
  Guard g(m_piLock, true);
  return m_RecordsCache.AddRecord(dwID, pszText, iLock);
}

int CDBAccess::DeleteRecord(uint32_t dwID) {
  Guard g(m_piLock, true);
  return m_RecordsCache.DeleteRecord(dwID, nullptr);
}

int CDBAccess::CommitRecord(uint32_t dwID) {
  Guard g(m_piLock, true);
  return m_RecordsCache.CommitRecord(dwID);
}

// *pdwLength is the buffer's size going in and the value's length coming out. A 5-byte value in an
// 8-byte buffer is followed by three zeros, while an 8-byte value fills it with no zero after it.
// A value that is too long leaves the length as it was.
int CDBAccess::GetRecordProperty(uint32_t dwID, const char* pszKey, char* pBuffer, uint32_t* pdwLength) {
  if (!pszKey || !pBuffer || !pdwLength) return 0;
  Guard g(m_piLock, true);
  memset(pBuffer, 0, *pdwLength);
  CRecord* record = m_RecordsCache.GetRecord(dwID, false);
  if (!record) {
    QVDB_LOG(eLogInformation, "CDBAccess::GetRecordProperty: Failed getting Record %d\n", static_cast<int>(dwID));
    return 0;
  }
  CQVString value;
  if (!record->GetProperty(CQVString(const_cast<char*>(pszKey), static_cast<uint32_t>(strlen(pszKey))), &value))
    return 0;
  if (value.m_dwLength > *pdwLength) {
    QVDB_LOG(eLogInformation, "CDBAccess::GetRecordProperty: value length %d > expected %d for record %d\n",
             static_cast<int>(value.m_dwLength), static_cast<int>(*pdwLength), static_cast<int>(dwID));
    return 0;
  }
  // The value points into the record's own text, so it must be copied before the semaphore is
  // released.
  memcpy(pBuffer, value.m_pData, value.m_dwLength);
  *pdwLength = value.m_dwLength;
  return 1;
}

// An existing record must already be locked, while a missing one is created locked. Either way the
// caller has a lock to give back with UnLockRecord.
int CDBAccess::SetRecordProperty(uint32_t dwID, const char* pszKey, const char* pszValue) {
  if (!pszKey || !pszValue) return 0;
  Guard g(m_piLock, true);
  if (!m_RecordsCache.IsRecordExist(dwID)) {
    QVDB_LOG(eLogWarning, "CDBAccess::SetRecordProperty: Record %d not found. Creating", static_cast<int>(dwID));
    if (!m_RecordsCache.AddRecord(dwID, nullptr, 1)) {
      QVDB_LOG(eLogError, "CDBAccess::SetRecordProperty: AddRecord failed for Record %d", static_cast<int>(dwID));
      return 0;
    }
  }
  CRecord* record = m_RecordsCache.GetRecord(dwID, true);
  if (!record) {
    QVDB_LOG(eLogInformation, "CDBAccess::SetRecordProperty: GetRecord failed for Record %d\n",
             static_cast<int>(dwID));
    return 0;
  }
  if (!record->IsLocked()) {
    QVDB_LOG(eLogError, "CDBAccess::SetRecordProperty - Attempting record %d update, when it is not locked\n",
             static_cast<int>(dwID));
    return 0;
  }
  return record->SetProperty(CQVString(const_cast<char*>(pszKey), static_cast<uint32_t>(strlen(pszKey))),
                             CQVString(const_cast<char*>(pszValue), static_cast<uint32_t>(strlen(pszValue))));
}

int CDBAccess::RemoveRecordProperty(uint32_t dwID, const char* pszKey) {
  if (!pszKey) return 0;
  Guard g(m_piLock, true);
  CRecord* record = m_RecordsCache.GetRecord(dwID, true);
  if (!record) {
    QVDB_LOG(eLogInformation, "CDBAccess::RemoveRecordProperty: Failed getting Record %d\n", static_cast<int>(dwID));
    return 0;
  }
  if (!record->IsLocked()) {
    QVDB_LOG(eLogError, "CDBAccess::RemoveRecordProperty - Attempting record %d update, when it is not locked\n",
             static_cast<int>(dwID));
    return 0;
  }
  return record->EraseProperty(CQVString(const_cast<char*>(pszKey), static_cast<uint32_t>(strlen(pszKey))));
}

uint32_t CDBAccess::GetNextRecordID(uint32_t dwID) {
  Guard g(m_piLock, true);
  return m_RecordsCache.GetNextRecordID(dwID);
}

// Waits without a time limit. The semaphore is released before each sleep, or the holder could not
// get into UnLockRecord. The record is fetched anew each round because it may have been evicted or
// deleted meanwhile. A thread that already holds the lock must not ask again, as it would wait for
// itself.
int CDBAccess::LockRecord(uint32_t dwID) {
  for (;;) {
    {
      Guard g(m_piLock, true);
      CRecord* record = m_RecordsCache.GetRecord(dwID, false);
      if (!record) {
        g.unlock();
        QVDB_LOG(eLogInformation, "CDBAccess::LockRecord: GetRecord failed for Record %d\n", static_cast<int>(dwID));
        return 0;
      }
      if (record->Lock()) {
        m_RecordsCache.HoldRecord(dwID);
        return 1;
      }
    }
    INI_S_Sleep(QVDB_LOCK_POLL_MS);
  }
}

// Undoes both halves of LockRecord, the flag and the pin. No flush is asked for here; CommitRecord
// is a separate call.
int CDBAccess::UnLockRecord(uint32_t dwID) {
  Guard g(m_piLock, true);
  CRecord* record = m_RecordsCache.GetRecord(dwID, false);
  if (!record) {
    QVDB_LOG(eLogInformation, "CDBAccess::UnLockRecord: UnLockRecord failed for Record %d", static_cast<int>(dwID));
    return 0;
  }
  record->UnLock();
  m_RecordsCache.ReleaseRecord(dwID);
  return 1;
}

int CDBAccess::DumpRecord(uint32_t dwID, char* pBuffer, uint32_t dwLength) {
  if (!pBuffer) return 0;
  Guard g(m_piLock, true);
  return m_RecordsCache.DumpRecord(dwID, pBuffer, dwLength);
}

int CDBAccess::IsRecordExist(uint32_t dwID) {
  Guard g(m_piLock, true);
  return m_RecordsCache.IsRecordExist(dwID) ? 1 : 0;
}

void CDBAccess::Dump() {
  Guard g(m_piLock, true);
  m_RecordsCache.Dump();
}

// ---------------------------------------------------------------------------
// Server file

CServerFileIO::~CServerFileIO() {
  if (m_pStream) fclose(m_pStream);
}

// Opens with "rb" or "r+b", neither of which creates a missing file. The retries sleep inside the
// call, so the facade's semaphore can stay held that long.
int CServerFileIO::Open(OpenMode eMode) {
  if (m_pStream) Close();
  char mode[8];
  snprintf(mode, sizeof mode, "r%sb", eMode == eOpenUpdate ? "+" : "");
  for (int attempt = 1; attempt <= QVDB_OPEN_ATTEMPTS; ++attempt) {
    m_pStream = ml_fopen(m_szPath, mode);
    if (m_pStream) return 1;
    // Saved before the trace call, which may change errno.
    int err = errno;
    QVDB_LOG(eLogError, "CServerFileIO::Open: Failed attempt num [%d] opening file \"%s\", due to error: [%d]\n",
             attempt, m_szPath, err);
    INI_S_Sleep(QVDB_OPEN_RETRY_MS);
  }
  return 0;
}

int CServerFileIO::Close() {
  if (!m_pStream) return 1;
  if (fclose(m_pStream) != 0)
    QVDB_LOG(eLogError, "CServerFileIO:: Close: Can't close file \"%s\", due to error: [%d]\n", m_szPath, errno);
  m_pStream = nullptr;
  return 1;
}

// Returns fewer bytes than asked at the end of the file, or 0. CRecordsDB::Load takes 0 as the end
// of the slots, while CRecord::Load treats a short count as failure.
int CServerFileIO::Read(unsigned long ulOffset, void* pBuffer, unsigned long ulLength) {
  if (!m_pStream) return 0;
  if (fseeko(m_pStream, static_cast<off_t>(ulOffset), SEEK_SET) != 0) return 0;
  size_t got = fread(pBuffer, 1, ulLength, m_pStream);
  if (got < ulLength && ferror(m_pStream))
    QVDB_LOG(eLogError, "CServerFileIO::Read: Can't read from file \"%s\", due to error: [%d]\n", m_szPath, errno);
  return static_cast<int>(got);
}

int CServerFileIO::Write(unsigned long ulOffset, const void* pBuffer, unsigned long ulLength) {
  if (!m_pStream) return 0;
  // The signed version stays beside its ".sig" until the commit signs anew.
  FSI_REDUNDENT_S_StageBeforeWrite(m_szPath);
  if (fseeko(m_pStream, static_cast<off_t>(ulOffset), SEEK_SET) != 0) return 0;
  size_t put = fwrite(pBuffer, 1, ulLength, m_pStream);
  if (put < ulLength)
    QVDB_LOG(eLogError, "CServerFileIO::Write: Can't write to file \"%s\", due to error: [%d]\n", m_szPath, errno);
  return static_cast<int>(put);
}

// Works on the path, not the stream, so the file should be closed by then; CRecord::Save closes it
// after its write.
int CServerFileIO::Commit() {
  if (!MGR_S_RedundantConfigurationFile(m_szPath, 1)) {
    EVENT_LOG_TRACE(18, MGR, "CServerFileIO::Commit(): MGR_S_RedundantConfigurationFile failed for file %s\n",
                    m_szPath);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Lock factory

void* SemaphoreFactoryObj::create_instance(IDHandler*) {
  // Cast to ISemaphore before it becomes void*, because CDBAccess::Init casts it back to that
  // type. Out of memory gives null, which Init checks.
  return static_cast<ISemaphore*>(new (std::nothrow) SemaphoreObj(false));
}

bool SemaphoreFactoryObj::free_instance(void* pObject) {
  // Reverses the casts of create_instance; going straight from void* to SemaphoreObj could give a
  // wrong address if ISemaphore is not at the object's start.
  delete static_cast<SemaphoreObj*>(static_cast<ISemaphore*>(pObject));
  return true;
}
