// The administrative commands' heavier bodies: the users list of 0x550 over
// 1,000 users, and writing "BriskoClients.txt" (0x1120) for 200 agents of 10
// volumes each. Filling the users file hashes every password once, so the
// first run takes a while.
#include "BenchConfRoot.h"
#include "admin/KzCliFamilies.h"
#include "agents/AGI.h"
#include "agents/DAS.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "security/UsersOps.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/Versions.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Whichever benchmark runs first does the start-up, because the static's initialiser runs once and
// later calls return at once. A module that fails ends the program.
void StartOnce() {
  static bool started = [] {
    BENCH_StartConfModules();
    if (CRYPTO_S_Init() != 1 || USER_S_Init() != 1) abort();
    return true;
  }();
  (void)started;
}

// Fills the list on the first call only; later calls return the stored count, so repeated runs of
// the benchmark add no users.
int FillUsers() {
  static int users = [] {
    const int group = USER_S_AddUsersGroup("", "bench-group", "");
    int n = 0;
    for (; n < 1000; ++n) {
      // For n = 7 the string is "user7@pw7"; its length is passed without the terminator.
      const std::string data = "user" + std::to_string(n) + "@pw" + std::to_string(n);
      // A refused user ends the filling, so n stays at the number really added and the "users"
      // counter shows a short list.
      if (USER_S_AddUser("", data.c_str(), static_cast<DWORD>(data.size()), "", group) < 0) break;
    }
    return n;
  }();
  return users;
}

void BM_UsersInfo(benchmark::State& state) {
  StartOnce();
  const int users = FillUsers();
  std::vector<char> out(1 << 20);
  for (auto _ : state) {
    // Set anew for each pass, since the call gets its address and may leave another length in it.
    DWORD n = static_cast<DWORD>(out.size());
    if (!USER_S_GetUsersInfo(out.data(), &n)) state.SkipWithError("the list failed");
    benchmark::DoNotOptimize(n);
  }
  state.counters["users"] = users;
}
BENCHMARK(BM_UsersInfo)->Unit(benchmark::kMillisecond);

// 200 agents of the registry, discovered, with 10 volumes each.
void FillAgents() {
  static bool filled = [] {
    // A braced list is evaluated from left to right, so the modules start in this order, and all
    // seven are tried before the first result is checked.
    const int started[] = {MSGQ_S_Init(), MSGQPRIORITY_S_Init(), SEM_POOL_S_Init(),
                           OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME) != nullptr, CLOG_S_Init(),
                           VERSION_S_Init(), AGI_S_Init()};
    // The bound must match the number of entries above. The step printed counts from 0, so step 3
    // is the event log, whose pointer was turned into 0 or 1.
    for (int i = 0; i < 7; ++i)
      if (started[i] != 1) {
        fprintf(stderr, "start-up step %d failed\n", i);
        abort();
      }
    for (DWORD id = 1; id <= 200; ++id) {
      VAC_C_UpdateAgentState(id, 1);  // the record; no link answers its questions
      // Held from the lookup until the record is complete, so that no other holder of the
      // semaphore sees an agent with half of its volumes.
      M_SemaphoreTake(AGI_hProtectionSemaphore);
      AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
      if (!a) abort();
      snprintf(a->szLogicName, sizeof a->szLogicName, "agent%03u", static_cast<unsigned>(id));
      snprintf(a->szOSName, sizeof a->szOSName, "Linux 5.10");
      for (int v = 0; v < 10; ++v) {
        auto* vol = static_cast<AGI_AGENT_KNOWN_VOLUME*>(MEM_S_GetChunk(&AGI_sKnownVolumesMemoryPool));
        if (!vol) abort();
        // Clears the chunk, so that the fields not filled here are zero.
        memset(vol, 0, sizeof *vol);
        snprintf(vol->szName, sizeof vol->szName, "/volume%d", v);
        InsertTailList(&a->sKnownVolumes, &vol->sListEntry);
      }
      // The count is kept apart from the list and must equal the number of entries the loop above
      // inserted.
      a->dwKnownVolumesCount = 10;
      a->sValidInformationFlags.flAllInformationValid = 1;
      M_SemaphoreGive(AGI_hProtectionSemaphore);
    }
    return true;
  }();
  (void)filled;
}

void BM_AgentsFile(benchmark::State& state) {
  StartOnce();
  FillAgents();
  for (auto _ : state)
    if (!AGI_S_CreateComputersInfoFile()) state.SkipWithError("the file was not written");
  state.counters["agents"] = 200;
}
BENCHMARK(BM_AgentsFile)->Unit(benchmark::kMillisecond);

}  // namespace
