// Test support for the logging modules and their users: a rooted fixture with
// the pools, queues, hash tables, handle manager and trace log running, the
// trace read back from its files, and a folder-backed repository file store.
#pragma once

#include "common/FolderRepository.h"
#include "common/TestRoot.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/KernelObjects.h"
#include "platform/mlFileFunctions.h"
#include "foundation/RepFSI.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "foundation/SFile.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

// The data folder of the current root.
inline std::string DataFolder() {
  char folder[SFILE_NAME_SIZE];
  EVENT_LOG_S_GetFilesPath(folder, sizeof folder);
  return folder;
}

// "<base>NNN.sf"
inline std::string SetFileName(const std::string& base, int n) {
  char name[16];
  snprintf(name, sizeof name, "%03d.sf", n);
  return base + name;
}

// The texts of all records of a set, oldest file first, each without its
// padding and line feed.
inline std::vector<std::string> SetLines(const std::string& base, int files) {
  std::vector<std::string> lines;
  for (int f = 1; f <= files; ++f) {
    std::string data = ReadWholeFile(SetFileName(base, f));
    if (data.size() < 3) continue;
    for (size_t o = 3; o + SFILE_LINE_SIZE <= data.size(); o += SFILE_LINE_SIZE) {
      std::string line = data.substr(o, SFILE_LINE_SIZE - 1);
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
    }
  }
  return lines;
}

inline std::vector<std::string> TraceLines() {
  return SetLines(DataFolder() + "/" + EVENT_LOG_FILE_BASE, EVENT_LOG_NUMBER_OF_FILES);
}

// The trace records written by the calling thread (other threads, such as a
// writer thread announcing its start, may write at any time).
inline std::vector<std::string> MyTraceLines() {
  char tid[24];
  snprintf(tid, sizeof tid, "](%4x)", GetCurrentThreadId());
  std::vector<std::string> mine;
  for (const std::string& l : TraceLines())
    if (l.find(tid) != std::string::npos) mine.push_back(l);
  return mine;
}

// The text of a trace record after its prefix ("...\t:\t" or "Always.NAME:\t").
inline std::string RecordText(const std::string& line) {
  size_t p = line.find("\t:\t");
  if (p != std::string::npos) return line.substr(p + 3);
  p = line.find(":\t");
  return p == std::string::npos ? line : line.substr(p + 2);
}

inline bool TraceHas(const std::string& text) {
  for (const std::string& l : TraceLines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

inline int TraceCount(const std::string& text) {
  int n = 0;
  for (const std::string& l : TraceLines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}


// Pools, queues, hash tables, handle manager and the trace log, started in
// the current root; false when one of them fails.
inline bool StartTraceLog() {
  if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1)
    return false;
  SFILE_S_Init();
  EVENT_LOG_flEnabled = 1;
  EVENT_LOG_iTraceLevel = 1;
  if (EVENT_LOG_S_Init() != 1) return false;
  EVENT_LOG_flIsInitialized = 1;
  return true;
}

// Stops the threads the trace log runs (the debug-flag poll, the debug-print
// writer, the queue delay thread) and waits for them; the trace itself is
// still written by whoever logs.
inline void StopTraceThreads() {
  INI_S_StopDebugFlagPoll();
  EVENT_LOG_DebugPrint_S_Stop();
  MSGQ_S_Stop();
}

inline void StopTraceLog() {
  StopTraceThreads();
  EVENT_LOG_flIsInitialized = 0;
}

// The trace log and what it needs, running in a private root; every test of
// the logging modules starts from here.
class LoggingTest : public RootedTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartTraceLog());
    REP_FSI_S_RegisterStore(nullptr);
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  }
  void TearDown() override {
    StopTraceLog();
    REP_FSI_S_RegisterStore(nullptr);
  }
  // Called before a death test whose child is a fork of this process (so
  // that it writes into this root). Every thread started with the trace log
  // writes its start line into the trace at once: a fork at that moment gave
  // the child a trace lock taken for good, and the child's first trace line
  // waited for ever. The threads are stopped and must all be gone.
  void StopThreadsBeforeFork() {
    StopTraceThreads();
    ASSERT_TRUE(OnlyStartingThreadsRemain()) << "a thread still runs: a forked child could inherit its locks";
  }
};
