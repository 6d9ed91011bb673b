// Skip lists of random 64-bit keys with 32 data bytes per node (the shape of
// the catalogs' inode index): inserts and finds, and the dump and load of a
// list through the handle manager. Arguments: maximum level and key count.
// A list's top level holds about count / 2^level nodes, which every search
// walks: a million keys call for the highest level, 13; the catalogs' level 8
// is shown at 100,000 keys.
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/SkipList.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

const DWORD kDataSize = 32;

struct Inode {
  BYTE bytes[kDataSize];
};
// One static block stands in for every node's data: Build passes it to each insert, and LoadShared
// hands it out on loading.
Inode g_inode;

// The data is the static g_inode, which must not go to a deallocator, so the list's free callback
// does nothing.
void FreeNothing(void*) {}
// Ignores the stored bytes and yields the shared block, so the load timing includes no allocation
// by this callback. The 1 reports success.
int LoadShared(const void*, void** out) {
  *out = &g_inode;
  return 1;
}

std::string g_folder;

// Each benchmark calls this first. The static's initialiser runs on the first call only, so all of
// them share one root folder and one set-up of the modules.
void InitOnce() {
  static const bool done = [] {
    // mkdtemp overwrites the six X's in place, so it needs the string's writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    g_folder = mkdtemp(tmpl.data());
    PLAT_S_SetRoot(g_folder.c_str());
    MEM_S_Init();
    HASH_InitializeHashModule();
    HANDLE_MGR_S_Init();
    SKIP_LIST_S_Init();
    // g_folder was constructed before main, so it still exists when this handler runs at exit.
    std::atexit([] { std::filesystem::remove_all(g_folder); });
    return true;
  }();
  (void)done;
}

std::vector<uint64_t> RandomKeys(size_t count) {
  // The fixed seed gives the same keys for the same count, so runs are comparable.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> keys(count);
  for (uint64_t& k : keys) k = rng();
  return keys;
}

SKIP_LIST_def* Build(DWORD maxLevel, const std::vector<uint64_t>& keys) {
  SKIP_LIST_def* l = SKIP_LIST_S_InitList(maxLevel, nullptr, FreeNothing, LoadShared, nullptr, kDataSize);
  // Each key goes in as its low and high halves: 0x0000000200000001 is passed as 1, then 2.
  // BM_SkipListFind must split keys the same way.
  for (uint64_t k : keys) SKIP_LIST_S_Insert(l, DWORD(k), DWORD(k >> 32), &g_inode);
  return l;
}

}  // namespace

static void BM_SkipListInsert(benchmark::State& state) {
  InitOnce();
  const DWORD level = DWORD(state.range(0)), count = DWORD(state.range(1));
  std::vector<uint64_t> keys = RandomKeys(count);
  for (auto _ : state) {
    SKIP_LIST_def* l = Build(level, keys);
    state.PauseTiming();
    // Every pass builds a fresh list, so the old one is freed here, with the clock stopped.
    SKIP_LIST_S_FreeList(l);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
// Args gives the level, then the key count. The top level holds about 1,000,000 / 8192 = 122 nodes
// in the first case and 100,000 / 256 = 391 in the second.
BENCHMARK(BM_SkipListInsert)->Args({13, 1000000})->Args({8, 100000})->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_SkipListFind(benchmark::State& state) {
  InitOnce();
  std::vector<uint64_t> keys = RandomKeys(size_t(state.range(1)));
  SKIP_LIST_def* l = Build(DWORD(state.range(0)), keys);
  std::vector<uint64_t> order = keys;
  // A second seed reorders the same keys, so lookups look for inserted keys but don't follow
  // insertion order.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  size_t i = 0;
  for (auto _ : state) {
    void* d;
    uint64_t k = order[i];
    benchmark::DoNotOptimize(SKIP_LIST_S_Find(l, DWORD(k), DWORD(k >> 32), &d));
    // The library chooses the number of passes, which may exceed the key count, so the index
    // wraps.
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  SKIP_LIST_S_FreeList(l);
}
BENCHMARK(BM_SkipListFind)->Args({13, 1000000})->Args({8, 100000});

static void BM_SkipListDump(benchmark::State& state) {
  InitOnce();
  const DWORD count = DWORD(state.range(1));
  SKIP_LIST_def* l = Build(DWORD(state.range(0)), RandomKeys(count));
  const std::string path = g_folder + "/dump.dat";
  int64_t bytes = 0;
  for (auto _ : state) {
    int h = HANDLE_MGR_Create(path.c_str(), _O_RDWR | _O_BINARY, 0);
    if (!SKIP_LIST_S_DumpList(l, h)) state.SkipWithError("dump failed");
    // The position after the dump is taken as this pass's byte count, so it must be read before
    // the handle closes.
    bytes += HANDLE_MGR_tell(h);
    HANDLE_MGR_Close(h);
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(int64_t(state.iterations()) * count);
  SKIP_LIST_S_FreeList(l);
}
BENCHMARK(BM_SkipListDump)->Args({13, 1000000})->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_SkipListLoad(benchmark::State& state) {
  InitOnce();
  const std::string path = g_folder + "/load.dat";
  const DWORD count = DWORD(state.range(1));
  {
    // The source list is freed before timing starts; only its dump file is carried into the loop.
    SKIP_LIST_def* l = Build(DWORD(state.range(0)), RandomKeys(count));
    int h = HANDLE_MGR_Create(path.c_str(), _O_RDWR | _O_BINARY, 0);
    SKIP_LIST_S_DumpList(l, h);
    HANDLE_MGR_Close(h);
    SKIP_LIST_S_FreeList(l);
  }
  // Measured once, after the handle is closed, since every pass reads the same file.
  int64_t bytes = int64_t(std::filesystem::file_size(path));
  for (auto _ : state) {
    int h = HANDLE_MGR_Open(path.c_str(), _O_RDONLY | _O_BINARY, 0);
    // Unlike SKIP_LIST_S_InitList, this call is given neither a level nor a data size.
    SKIP_LIST_def* l = SKIP_LIST_S_LoadList(nullptr, FreeNothing, LoadShared, nullptr, h);
    HANDLE_MGR_Close(h);
    if (!l) state.SkipWithError("load failed");
    state.PauseTiming();
    SKIP_LIST_S_FreeList(l);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_SkipListLoad)->Args({13, 1000000})->Unit(benchmark::kMillisecond)->Iterations(3);
