// The infrastructure of the object-oriented libraries (the block-map library
// of the repository store and the job history database): the abstract
// interfaces they are written against, in the namespace KZ_INFRASTRUCTURE,
// and the server's adapters that implement them over the trace log, the
// memory pools, the recording locks and the handle manager. Also here: the
// scoped lock Guard, the start-up of the block-map library with the static
// adapters, and the three routines that fill a VolumeControlHandle_def.
//
// The adapters hold no state that needs a lock of their own: a SemaphoreObj
// is itself the lock the libraries take around their operations (through a
// Guard), the pools share the pools' lock and the handle manager serialises
// file access. A Guard belongs to one thread's scope.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

#include <cstdarg>

// Constants
// Formatting buffer of the logger adapters: longer texts are cut to it.
#define INFRA_LOGGER_BUFFER_SIZE 1000
// Trace levels of the three log severities.
#define INFRA_LOGGER_LEVEL_INFORMATION 4
#define INFRA_LOGGER_LEVEL_WARNING 8
#define INFRA_LOGGER_LEVEL_ERROR 18
// Pools made by MemPoolObj: "VCMLIB_MEMPOOL_<tag>", 100 chunks, growing by 50.
#define INFRA_MEMPOOL_NAME_FORMAT "VCMLIB_MEMPOOL_%d"
#define INFRA_MEMPOOL_INITIAL_CHUNKS 100
#define INFRA_MEMPOOL_GROWTH 50
// Repository file names: "<volume path>\JOB<job id>\<file name>".
#define INFRA_REPOSITORY_NAME_FORMAT "%s\\JOB%d\\%s"
#define INFRA_REPOSITORY_NAME_SIZE 4096
// Volume paths of the volume-control handles.
#define VCMLIB_INIT_REPOSITORY_PATH "REP:/"
#define VCMLIB_INIT_TEMPORARY_PREFIX "TMP@"
// Start-up numbers of the block-map library.
#define VCMLIB_INIT_VOLUME_CACHE_CAPACITY 100
#define VCMLIB_INIT_VOLUME_CACHE_BUCKETS 2001
#define VCMLIB_INIT_LUT_CACHE_BUCKETS 2001
// The look-up-table cache's capacity when the configured "Size Of Cache" is
// not a positive number.
#define VCMLIB_INIT_DEFAULT_LUT_CACHE_SIZE 1000
#define VCMLIB_INIT_MEMPOOLS 8

// Records
struct VolumeControlHandle_def;

namespace KZ_INFRASTRUCTURE {

enum eLogSeverity { eLogInformation = 0, eLogWarning = 1, eLogError = 2 };

// A logger: trace(severity, format, arguments) writes one line.
class ILogger {
 public:
  __attribute__((format(printf, 3, 4))) virtual bool trace(eLogSeverity eSeverity, const char* pszFormat, ...) = 0;
  virtual ~ILogger() {}
};

// A source of equal chunks; init(chunk size, tag) prepares it once.
class IMemoryMgrObject {
 public:
  virtual bool init(unsigned int uiChunkSize, int iTag) = 0;
  virtual void* alloc() = 0;
  virtual void* alloc_multiple(unsigned int uiCount) = 0;
  virtual bool free(void* pChunk) = 0;
  virtual bool free_multiple(void* pChunks) = 0;
  virtual ~IMemoryMgrObject() {}
};

// A lock; a timed take is not supported unless an implementation says so.
class ISemaphore {
 public:
  virtual bool lock() = 0;
  virtual bool unlock() = 0;
  virtual bool lockWithTimeout(unsigned long ulMilliseconds) { return false; }
  virtual ~ISemaphore() {}
};

// The job files of a volume: a handle (0 on failure), then reads and writes.
class IRepositoryIO {
 public:
  enum Mode { eRead = 0, eCreate = 1, eReadWrite = 2 };
  virtual unsigned long open_file(const char* pszVolumePath, unsigned long ulPathLength, unsigned long ulJobId,
                                  const char* pszFileName, Mode eMode) = 0;
  virtual bool close_file(unsigned long ulHandle) = 0;
  virtual int read(unsigned long ulHandle, void* pBuffer, unsigned int uiLength) = 0;
  virtual int write(unsigned long ulHandle, const void* pBuffer, unsigned int uiLength) = 0;
  virtual ~IRepositoryIO() {}
};

// The identity of a cached object. Equal identities must have equal hashes;
// clone gives a new identity owned by the caller (null when memory runs out).
class IDHandler {
 public:
  virtual bool is_equal(IDHandler* piOther) = 0;
  virtual DWORD hash() = 0;
  virtual const char* get_as_string() = 0;
  virtual IDHandler* clone() = 0;
  virtual ~IDHandler() {}
};

// Where cached objects live while they are not in memory.
class IDataStorage {
 public:
  virtual bool read_object(IDHandler* piId, void* pObject) = 0;
  virtual bool write_object(IDHandler* piId, void* pObject) = 0;
  virtual ~IDataStorage() {}
};

// Maker of cached objects: a new empty object for an identity, or null.
class IObjectFactory {
 public:
  virtual void* create_instance(IDHandler* piId) = 0;
  virtual bool free_instance(void* pObject) = 0;
  virtual ~IObjectFactory() {}
};

// A whole file read and written at offsets (the job history database's file).
class IFileIO {
 public:
  enum OpenMode { eOpenRead = 1, eOpenUpdate = 2 };
  static const unsigned int PATH_SIZE = 1024;
  // Keeps at most 1024 characters of the path; non-zero on success.
  virtual int Init(const char* pszPath);
  virtual int Open(OpenMode eMode) = 0;
  virtual int Close() = 0;
  virtual int Commit() = 0;
  virtual int Read(unsigned long ulOffset, void* pBuffer, unsigned long ulLength) = 0;
  virtual int Write(unsigned long ulOffset, const void* pBuffer, unsigned long ulLength) = 0;
  virtual ~IFileIO() {}

 protected:
  char m_szPath[PATH_SIZE + 1] = {};
};

}  // namespace KZ_INFRASTRUCTURE

// The trace log under module LIB: severity 0, 1, 2 at levels 4, 8, 18, each
// subject to the configured trace level; the formatted text (at most 1,000
// bytes) is written as it is. Any other severity writes nothing. Always true.
class LoggerObj : public KZ_INFRASTRUCTURE::ILogger {
 public:
  __attribute__((format(printf, 3, 4))) bool trace(KZ_INFRASTRUCTURE::eLogSeverity eSeverity, const char* pszFormat,
                                                   ...) override;
};

// The same under module REP.
class RepLoggerObj : public KZ_INFRASTRUCTURE::ILogger {
 public:
  __attribute__((format(printf, 3, 4))) bool trace(KZ_INFRASTRUCTURE::eLogSeverity eSeverity, const char* pszFormat,
                                                   ...) override;
};

// A named memory pool made on the first init and never destroyed: the pool
// stays linked in the list of all pools, so an initialised adapter must live
// as long as the process (the server's adapters are static).
class MemPoolObj : public KZ_INFRASTRUCTURE::IMemoryMgrObject {
 public:
  bool init(unsigned int uiChunkSize, int iTag) override;
  void* alloc() override;
  // Not supported: null and false.
  void* alloc_multiple(unsigned int uiCount) override;
  bool free(void* pChunk) override;
  bool free_multiple(void* pChunks) override;
  bool is_initialized() const { return m_flInitialized; }
  MEM_POOL_def* get_pool() { return &m_sPool; }

 private:
  bool m_flInitialized = false;
  MEM_POOL_def m_sPool = {};
};

// The server's recording lock, created taken or free. Should the lock not be
// made, the failure is traced and lock and unlock answer false.
class SemaphoreObj : public KZ_INFRASTRUCTURE::ISemaphore {
 public:
  explicit SemaphoreObj(bool flTaken);
  ~SemaphoreObj() override;
  SemaphoreObj(const SemaphoreObj&) = delete;
  SemaphoreObj& operator=(const SemaphoreObj&) = delete;
  bool lock() override;
  bool unlock() override;
  M_SEMAPHORE_HANDLE_def* get_handle() { return m_hSemaphore; }

 private:
  M_SEMAPHORE_HANDLE_def* m_hSemaphore;  // taken by lock(), given by unlock(); guards what its user says
};

// Job files through the handle manager; a "TMP@" volume path opens the
// temporary counterpart of a control, signature or bitmap file.
class RepositoryAccessObj : public KZ_INFRASTRUCTURE::IRepositoryIO {
 public:
  unsigned long open_file(const char* pszVolumePath, unsigned long ulPathLength, unsigned long ulJobId,
                          const char* pszFileName, Mode eMode) override;
  bool close_file(unsigned long ulHandle) override;
  int read(unsigned long ulHandle, void* pBuffer, unsigned int uiLength) override;
  int write(unsigned long ulHandle, const void* pBuffer, unsigned int uiLength) override;
};

// A scoped lock: held from lock (or construction with flLockNow) to unlock or
// the end of the scope. A null semaphore makes every call do nothing.
class Guard {
 public:
  Guard(KZ_INFRASTRUCTURE::ISemaphore* piSemaphore, bool flLockNow);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  void lock();
  void unlock();
  bool is_held() const { return m_flHeld; }

 private:
  KZ_INFRASTRUCTURE::ISemaphore* m_piSemaphore;
  bool m_flHeld;
};

// Globals
extern RepLoggerObj REP_Logger;
extern LoggerObj VCMLIB_INIT_Logger;
extern RepositoryAccessObj VCMLIB_INIT_RepositoryAccess;
extern SemaphoreObj VCMLIB_INIT_Semaphore;
// Elements 0, 1, 4, 5, 6 and 7 go to the block-map library; 2 and 3 to nobody.
extern MemPoolObj VCMLIB_INIT_MemPools[VCMLIB_INIT_MEMPOOLS];

// Operations
// Starts the block-map library with the static adapters; 1, or 0 (traced).
int VCMLIB_INIT_S_Init(void);
// Zeroes the handle, then sets the path "REP:/" and the job id.
void VCMLIB_INIT_S_InitializeVolumeControlHandle(VolumeControlHandle_def* psHandle, DWORD dwJobId);
// The same with the path "TMP@REP:/": the job's control files under temporary names.
void VCMLIB_INIT_S_InitializeTemporaryVolumeControlHandle(VolumeControlHandle_def* psHandle, DWORD dwJobId);
// Zeroes the handle and copies the folder path into it (cut to the path field).
void VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(VolumeControlHandle_def* psHandle,
                                                              const char* pszFolder);
// Writes the state of the look-up-table cache to the trace.
void VCMLIB_INIT_S_PrintLUTCacheState(void);
// Hands REP_Logger to the repository location database; its answer.
int REB_Logger_SetLoggerFunction(void);
