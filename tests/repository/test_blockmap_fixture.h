// The block-map library over the real file access (RepositoryAccessObj and
// the handle manager, without the trace log and its threads) in a plain
// repository folder of the test's own root.
// The library starts once per process (ctest runs every case in a process of
// its own); its pools come from the heap and its log lines are kept here.
#pragma once

#include "common/TestRoot.h"
#include "foundation/CacheManager.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/Infrastructure.h"
#include "foundation/MemPool.h"
#include "foundation/RepFSI.h"
#include "repository/VcmLib.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Chunks from the heap, of the size the first init asks.
class HeapPool : public KZ_INFRASTRUCTURE::IMemoryMgrObject {
 public:
  bool init(unsigned int uiChunkSize, int) override {
    if (!m_uiSize) m_uiSize = uiChunkSize;
    return true;
  }
  void* alloc() override { return malloc(m_uiSize); }
  void* alloc_multiple(unsigned int) override { return nullptr; }
  bool free(void* p) override {
    ::free(p);
    return true;
  }
  bool free_multiple(void*) override { return false; }

 private:
  unsigned int m_uiSize = 0;
};

class MutexSemaphore : public KZ_INFRASTRUCTURE::ISemaphore {
 public:
  bool lock() override {
    m_mutex.lock();
    return true;
  }
  bool unlock() override {
    m_mutex.unlock();
    return true;
  }

 private:
  std::mutex m_mutex;
};

// Keeps every line with its severity.
class CaptureLogger : public KZ_INFRASTRUCTURE::ILogger {
 public:
  bool trace(KZ_INFRASTRUCTURE::eLogSeverity eSeverity, const char* pszFormat, ...) override {
    if (!pszFormat) return true;
    char text[2000];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(text, sizeof text, pszFormat, args);
    va_end(args);
    std::lock_guard<std::mutex> g(m_mutex);
    m_lines.push_back(std::to_string(int(eSeverity)) + " " + text);
    return true;
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> g(m_mutex);
    for (const std::string& l : m_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

inline CaptureLogger BlockMapLog;

// Starts the library (once per process) with the real file access.
inline int StartBlockMaps(DWORD dwLUTCapacity = 1000, DWORD dwVolumeCapacity = 100) {
  static HeapPool pools[8];
  static MutexSemaphore semaphore;
  static RepositoryAccessObj access;
  return VCMLIB_S_Init(dwVolumeCapacity, 2001, dwLUTCapacity, 2001, &access, &semaphore, &pools[0], &pools[1],
                       &pools[2], &pools[3], &pools[4], &pools[5], &pools[6], &pools[7], &BlockMapLog);
}

class BlockMapTest : public RootedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, MEM_S_Init());
    ASSERT_EQ(1, HASH_InitializeHashModule());
    ASSERT_EQ(1, HANDLE_MGR_S_Init());
    REP_FSI_S_RegisterStore(nullptr);
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    folder = root / "rep";
    mkdir(folder.c_str(), 0777);
    BlockMapLog.Clear();
  }
  // Starts the library unless a case before this one in the process did.
  void Start(DWORD dwLUTCapacity = 1000) {
    static bool started = false;
    if (started) return;
    ASSERT_EQ(1, StartBlockMaps(dwLUTCapacity));
    started = true;
  }
  // The handle of a job's volume in the test's folder; the job folder is made.
  VolumeControlHandle_def Handle(DWORD dwJobId) {
    VolumeControlHandle_def h;
    VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(&h, folder.c_str());
    h.dwJobId = dwJobId;
    mkdir(JobFile(dwJobId, "").c_str(), 0777);
    return h;
  }
  std::string JobFile(DWORD dwJobId, const std::string& name) {
    return folder + "/JOB" + std::to_string(dwJobId) + "/" + name;
  }
  static FSI_MEGABLOCK_LUT_ENTRY_def Entry(DWORD dwOffset, DWORD dwJobId, BYTE bState = 0xFF) {
    return FSI_MEGABLOCK_LUT_ENTRY_def{dwOffset, dwJobId, bState};
  }
  static bool Same(const FSI_MEGABLOCK_LUT_ENTRY_def& a, const FSI_MEGABLOCK_LUT_ENTRY_def& b) {
    return memcmp(&a, &b, sizeof a) == 0;
  }
  static bool Empty(const FSI_MEGABLOCK_LUT_ENTRY_def& e) { return Same(e, Entry(~0u, ~0u, 0xFF)); }

  std::string folder;
};
