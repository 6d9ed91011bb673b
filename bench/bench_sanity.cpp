// The repository sanity check and the save of the location list (save, sign,
// spread to every location, then a check) over 20 folder locations.
#include "BenchRepositoryRoot.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/Root.h"
#include "repository/FsiRedundant.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/RepLibSpread.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibSanity.h"
#include "repository/Repository.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {


std::string g_root;

// The location list in a temporary root with 20 folder locations that pass
// the check; false when it cannot start.
bool Started() {
  static bool ok = [] {
    g_root = BENCH_StartRepositoryRoot("bench_sanity_");
    if (g_root.empty()) return false;
    EVENT_LOG_iTraceLevel = 17;  // errors only: the check's trace lines are not measured
    std::string data = g_root + "/ProgramData/Corvat/QRM/Quorvane/server";
    std::filesystem::create_directories(data);
    snprintf(szGeneralConfQuelmConf, sizeof szGeneralConfQuelmConf, "%s/quelm_conf.txt", data.c_str());
    std::ofstream(szGeneralConfQuelmConf) << "[General]\n";
    FSI_REDUNDENT_SignatureFile(szGeneralConfQuelmConf, 0, 1);
    REP_S_SetVolumeSpaceSource(BENCH_HugeVolume);
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
    if (!REPLIB_LISTMGR_S_Init() || !REP_FSI_S_Init()) return false;
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    for (int i = 0; i < 20; ++i) {
      std::string path = "D:\\loc" + std::to_string(i);
      char mapped[1024];
      PLAT_MapPath(path.c_str(), mapped, sizeof mapped);
      std::filesystem::create_directories(mapped);
      if (!REPLIB_LISTMGR_S_AddRepositoryPath(path.c_str(), nullptr, 1u << 30, 0, "", 0, 0, 0)) return false;
    }
    REPLIB_LISTMGR_S_SanityCheck();
    return REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_OK;
  }();
  return ok;
}

void BM_SanityCheck(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the location list did not start");
  for (auto _ : state) benchmark::DoNotOptimize(REPLIB_LISTMGR_S_SanityCheck());
  if (REPLIB_MGR_eRepositoryStatus != REPLIB_MGR_STATUS_OK) state.SkipWithError("the check failed");
}
BENCHMARK(BM_SanityCheck)->Unit(benchmark::kMillisecond);

void BM_SaveDB(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the location list did not start");
  for (auto _ : state)
    if (!RepLib_Utils_S_SaveDB()) return state.SkipWithError("the save failed");
}
BENCHMARK(BM_SaveDB)->Unit(benchmark::kMillisecond);

}  // namespace
