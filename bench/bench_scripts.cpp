// The script launcher: time from a run request to its callback, for one
// trivial script, one trivial program and fifty scripts at once.
#include "BenchTemp.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/ScriptLauncher.h"
#include "platform/Root.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
int g_done = 0;

int OnEnd(DWORD, const BYTE*, DWORD, DWORD, const char*) {
  std::lock_guard<std::mutex> g(g_lock);
  ++g_done;
  g_cv.notify_all();
  return 1;
}

// The launcher running in a private root, with a script that does nothing.
struct Launcher {
  std::string root;
  std::string script;
  Launcher() {
    root = BENCH_MakeTempFolder("qvbench-");
    if (root.empty()) abort();
    PLAT_S_SetRoot(root.c_str());
    script = root + "/trivial.sh";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    chmod(script.c_str(), 0755);
    if (MEM_S_Init() != 1 || MSGQ_S_Init() != 1 || SCRIPT_LAUNCHER_S_Init() != 1) abort();
    SCRIPT_LAUNCHER_SetFilesPath((root + "/data").c_str());
  }
  ~Launcher() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Launcher& Get() {
  static Launcher launcher;
  return launcher;
}

// Runs n copies of the command and waits for all n callbacks.
void RunAndWait(const std::string& command, int n) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_done = 0;
  }
  for (int i = 0; i < n; ++i) {
    DWORD key;
    SCRIPT_LAUNCHER_S_RunScript(command.c_str(), nullptr, 0, OnEnd, 0, SCRIPT_LAUNCHER_NO_TIMEOUT, 0, &key, "BENCH");
  }
  std::unique_lock<std::mutex> g(g_lock);
  g_cv.wait(g, [&] { return g_done == n; });
}

void BM_RunTrivialScript(benchmark::State& state) {
  const std::string& script = Get().script;
  for (auto _ : state) RunAndWait(script, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunTrivialScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

void BM_RunTrivialProgram(benchmark::State& state) {
  Get();
  for (auto _ : state) RunAndWait("/bin/true", 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunTrivialProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

void BM_RunFiftyScriptsAtOnce(benchmark::State& state) {
  const std::string& script = Get().script;
  for (auto _ : state) RunAndWait(script, 50);
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_RunFiftyScriptsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
