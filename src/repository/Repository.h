// The repository in memory: CRepositoryManager keeps the repositories by
// owner name (this server has one, owned by its fully qualified name);
// CRepository keeps the ordered list of its locations, loads and saves them
// through "Locations.ini" (LocationDB.h); a CLocation (CDiskLocation for
// repository disks and volume roots, CFolderLocation for folders, shares and
// the server's data folder) holds one location's records, its used and free
// space, size limit, lock flag and long-operation state. The list's order is
// the order in which the file store tries locations for a new file.
//
// Locking: the C interface (RepDb.h) takes a repository's lock around every
// repository-level operation; location operations run without it, and the
// location-list lock of the list manager keeps locations from being removed
// while callers hold CLocation pointers. The space figures, lock flag and
// state of a location are atomics, so that the file store may change them
// from any thread.
#pragma once

#include "platform/WinTypes.h"
#include "repository/LocationParams.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

// Copies a location's record. Its Status word changes in atomic steps
// without the repository's lock (CLocation::CheckAvailability): it is read
// and written as one atomic word, the rest of the record as bytes.
void REP_CopyLocationRecord(_REPOSITORY_LOCATION_PARAMATERS_def* psTo, const _REPOSITORY_LOCATION_PARAMATERS_def* psFrom);

// Constants
#define REP_REPOSITORY_OWNER_SIZE 255
#define REP_REPOSITORY_PATH_SIZE 520
#define REP_AVAILABILITY_PROBE_FILE "%sKZTemp.tst"
#define REP_AVAILABILITY_PROBE_STAMPED_FILE "%sKZTemp_%s.tst"
#define REP_AVAILABILITY_PROBE_NO_STAMP "00-00-00_00-00-00.000"

// Records
// Where the free and total bytes of the volume holding a path come from:
// 1 with both, 0 when they cannot be read.
typedef int (*REP_VOLUME_SPACE_SOURCE_def)(const char* pszPath, ULONGLONG* pqwFree, ULONGLONG* pqwTotal);

// Operations
// Sets the source (null restores the system's: the volume's statvfs).
void REP_S_SetVolumeSpaceSource(REP_VOLUME_SPACE_SOURCE_def pfnSource);

class CLocation {
 public:
  CLocation() {}
  virtual ~CLocation() {}
  CLocation(const CLocation&) = delete;
  CLocation& operator=(const CLocation&) = delete;
  virtual int CheckMedia() { return 0; }
  virtual int CalculateUsedSpace() { return 0; }
  virtual int Clean() { return 0; }
  // The record's size (sectors); 0 without record.
  virtual LONGLONG GetSizeLimitInSectors();

  // Each replaces the owned copy by a copy of the record; 1, 0 for null.
  int SetLocationParams(const _REPOSITORY_LOCATION_PARAMATERS_def* ps);
  int SetDDLMParams(const _DDLM_PARAMATERS_def* ps);
  int SetLoginParams(const _LOGIN_PARAMATERS_def* ps);
  int SetPerformanceParams(const _PERFORMANCE_PARAMATERS_def* ps);
  int SetStorageBinParams(const _SB_PARAMATERS_def* ps);
  _REPOSITORY_LOCATION_PARAMATERS_def* GetLocationParams() { return m_pLocation.get(); }
  const _REPOSITORY_LOCATION_PARAMATERS_def* GetConstLocationParams() const { return m_pLocation.get(); }
  _DDLM_PARAMATERS_def* GetDDLMParams() { return m_pDDLM.get(); }
  _LOGIN_PARAMATERS_def* GetLoginParams() { return m_pLogin.get(); }
  _PERFORMANCE_PARAMATERS_def* GetPerformanceParams() { return m_pPerformance.get(); }
  _SB_PARAMATERS_def* GetStorageBinParams() { return m_pStorageBin.get(); }

  // Writes and removes a probe file at the root; sets or clears status bit 0.
  int CheckAvailability();
  // Adds (bytes + 511) / 512 sectors (truncated toward zero); the new used space.
  LONGLONG AddToUsedSpace(LONGLONG llBytes);
  LONGLONG GetUsedSpaceInSectors() const { return m_llUsed.load(std::memory_order_relaxed); }
  LONGLONG GetFreeSpaceInSectors() const { return m_llFree.load(std::memory_order_relaxed); }
  void SetUsedSpaceInSectors(LONGLONG ll) { m_llUsed.store(ll, std::memory_order_relaxed); }
  void SetFreeSpaceInSectors(LONGLONG ll) { m_llFree.store(ll, std::memory_order_relaxed); }
  // 0 when locking a location that is locked already; else stores the flag, 1.
  int SetDiskLock(DWORD flLock);
  DWORD IsDiskLocked() const { return m_flLock.load(std::memory_order_acquire); }
  DWORD SetLongOperationState(DWORD dwState);
  DWORD GetLongOperationState() const { return m_dwLongOperation.load(std::memory_order_relaxed); }
  void SetUpdateStatus(int fl) { m_flUpdate = fl; }
  int GetUpdateStatus() const { return m_flUpdate; }
  DWORD GetID() const { return m_pLocation ? m_pLocation->Signature : 0; }
  DWORD GetType() const { return m_pLocation ? m_pLocation->Type : 0; }
  // True when this one has at least as much free space as the other.
  bool operator<(const CLocation& other) const { return GetFreeSpaceInSectors() >= other.GetFreeSpaceInSectors(); }

 private:
  std::unique_ptr<_REPOSITORY_LOCATION_PARAMATERS_def> m_pLocation;
  std::unique_ptr<_DDLM_PARAMATERS_def> m_pDDLM;
  std::unique_ptr<_LOGIN_PARAMATERS_def> m_pLogin;
  std::unique_ptr<_PERFORMANCE_PARAMATERS_def> m_pPerformance;
  std::unique_ptr<_SB_PARAMATERS_def> m_pStorageBin;
  int m_flUpdate = 0;
  std::atomic<DWORD> m_flLock{0};
  std::atomic<LONGLONG> m_llUsed{0};
  std::atomic<LONGLONG> m_llFree{0};
  std::atomic<DWORD> m_dwLongOperation{0};
};

// A repository disk or a folder at a volume root: space from the volume.
class CDiskLocation : public CLocation {
 public:
  int CheckMedia() override { return 0; }
  int CalculateUsedSpace() override;
};

// A folder, share or the data folder: used space from the job history.
class CFolderLocation : public CLocation {
 public:
  int CalculateUsedSpace() override;
  LONGLONG GetSizeLimitInSectors() override { return m_llSizeLimit.load(std::memory_order_relaxed); }
  void SetSizeFromHistory(ULONGLONG qwBytes) { m_qwSizeFromHistory.store(qwBytes, std::memory_order_relaxed); }
  ULONGLONG GetSizeFromHistory() const { return m_qwSizeFromHistory.load(std::memory_order_relaxed); }

 private:
  std::atomic<LONGLONG> m_llSizeLimit{0};
  std::atomic<ULONGLONG> m_qwSizeFromHistory{0};
};

class CRepository {
 public:
  explicit CRepository(const char* pszOwner);
  // Saves when changed, then destroys the locations.
  virtual ~CRepository();
  CRepository(const CRepository&) = delete;
  CRepository& operator=(const CRepository&) = delete;

  int TakeSemaphore();
  int GiveSemaphore();
  const char* GetOwner() const { return m_szOwner; }
  int ChangeOwner(const char* pszOwner);
  DWORD GetDedupeType() const { return m_dwDedupeType.load(std::memory_order_relaxed); }
  void SetDedupeType(DWORD dw) { m_dwDedupeType.store(dw, std::memory_order_relaxed); }
  void SetUpdateStatus(int fl) { m_flUpdate = fl; }

  int Load(const char* pszFolder, const char* pszFile, int iReserved, int flCreate);
  int Save();
  // Adds the location or replaces its records; the location, or null.
  CLocation* UpdateLocation(const _REPOSITORY_LOCATION_PARAMATERS_def* psLocation, const _DDLM_PARAMATERS_def* psDDLM,
                            const _LOGIN_PARAMATERS_def* psLogin, const _PERFORMANCE_PARAMATERS_def* psPerformance,
                            const _SB_PARAMATERS_def* psStorageBin);
  int RemoveLocation(DWORD dwLocationId);
  int SortLocations();
  int MoveLocationToEndOfLocationList(DWORD dwLocationId, char* pszPath, LONGLONG* pllSizeLimit, LONGLONG* pllFree);
  int RecalculateUsedSpace();
  int GetSizeInSectors(LONGLONG* pllTotal, LONGLONG* pllUsed, ULONGLONG qwReserved);
  CLocation* FindLocationByID(DWORD dwLocationId);
  CLocation* GetNextLocation(CLocation* pLocation);
  DWORD GetNumberOfLocations() const { return static_cast<DWORD>(m_locations.size()); }
  DWORD GetNumberOfRepositoryDataLocations() const;
  int GetRepositoryMainUNCPath(char* pszOut);
  int IsAvailable();
  int CheckMedia();
  int Clean();

 private:
  bool HasChanges() const;

  // The repository's lock (TakeSemaphore/GiveSemaphore): held by the repository
  // database around every load, save and change of its locations and settings.
  std::mutex m_lock;
  int m_flUpdate = 0;
  std::atomic<DWORD> m_dwDedupeType{REPOSITORY_DEDUPE_TYPE_NONE};
  char m_szOwner[REP_REPOSITORY_OWNER_SIZE] = {};
  char m_szFolder[REP_REPOSITORY_PATH_SIZE] = {};
  char m_szFile[REP_REPOSITORY_PATH_SIZE] = {};
  std::vector<CLocation*> m_locations;  // owned
};

class CRepositoryManager {
 public:
  CRepositoryManager() {}
  virtual ~CRepositoryManager();
  int AddRepository(const char* pszOwner);
  int AddRepository(CRepository* pRepository);
  CRepository* FindRepositoryByName(const char* pszOwner);
  int RemoveRepository(const char* pszOwner);
  DWORD GetNumberOfRepositories();
  CRepository* GetNextRepository(CRepository* pRepository);

 private:
  std::mutex m_lock;  // guards the list itself, not the repositories in it
  std::list<CRepository*> m_repositories;  // owned, newest first
};
