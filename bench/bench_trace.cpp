// Trace lines per second from one and from eight threads. Every line opens,
// sizes, writes and closes the current trace file, so that it is on disk when
// EventLog returns; the files rotate every 10,000 lines.
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/Root.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

static std::string g_root;

static void RemoveRoot() {
  EVENT_LOG_DebugPrint_S_Stop();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

static void StartTrace() {
  static const bool started = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    g_root = tmpl;
    PLAT_S_SetRoot(g_root.c_str());
    MEM_S_Init();
    MSGQ_S_Init();
    EVENT_LOG_S_Init();
    EVENT_LOG_flIsInitialized = 1;
    atexit(RemoveRoot);
    return true;
  }();
  (void)started;
}

// A typical line: 80 characters of text after the prefix.
static void BM_TraceLine(benchmark::State& state) {
  StartTrace();
  int i = 0;
  for (auto _ : state) {
    EVENT_LOG_TRACE(4, GENERAL, "BM_TraceLine: writing line %d of the benchmark, thread %d, some text\n", ++i,
                    state.thread_index());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TraceLine)->Threads(1)->Threads(8)->UseRealTime();

// A call below the configured level: one comparison, nothing formatted.
static void BM_TraceFiltered(benchmark::State& state) {
  StartTrace();
  for (auto _ : state) EVENT_LOG_TRACE(1, GENERAL, "BM_TraceFiltered: %s %d\n", "not written", 1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TraceFiltered);
