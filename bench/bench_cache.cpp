// The object cache on the data path: the cost of a hit (look-up and LRU move)
// and of a miss (eviction of the least recently used object, a new element,
// a read from the store) in a cache of 1,000 objects, as the block-map
// library's table cache is configured. Elements, nodes and identities come
// from pools, as in the server.
#include "foundation/CacheManager.h"
#include "foundation/MemPool.h"
#include "jobs/QvdbCachePools.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

using namespace KZ_INFRASTRUCTURE;

namespace {

class QuietLogger : public ILogger {
 public:
  bool trace(eLogSeverity, const char*, ...) override { return true; }
};

// A table identity: job and megablock, hashed like the library's keys.
class TableId : public IDHandler, public MemoryBase<TableId, CACHE_TAG_LUT_ENTRY_ID> {
 public:
  TableId(DWORD job, DWORD block) : m_job(job), m_block(block) {}
  bool is_equal(IDHandler* o) override {
    TableId* t = static_cast<TableId*>(o);
    return t->m_job == m_job && t->m_block == m_block;
  }
  DWORD hash() override { return m_job * 2654435761u ^ m_block; }
  const char* get_as_string() override { return "table"; }
  IDHandler* clone() override { return new TableId(m_job, m_block); }

 private:
  DWORD m_job, m_block;
};

struct Table {
  DWORD words[16];
};

// Objects are recycled so that the figures are the cache's own.
class RecyclingFactory : public IObjectFactory {
 public:
  void* create_instance(IDHandler*) override {
    if (m_free.empty()) return new Table();
    Table* t = m_free.back();
    m_free.pop_back();
    return t;
  }
  bool free_instance(void* o) override {
    m_free.push_back(static_cast<Table*>(o));
    return true;
  }

 private:
  std::vector<Table*> m_free;
};

class CheapStorage : public IDataStorage {
 public:
  bool read_object(IDHandler*, void* o) override {
    static_cast<Table*>(o)->words[0] = 1;
    return true;
  }
  bool write_object(IDHandler*, void*) override { return true; }
};

QuietLogger g_log;
RecyclingFactory g_factory;
CheapStorage g_storage;
MemPoolObj g_idPool;

void InitOnce() {
  static const bool done = [] {
    MEM_S_Init();
    CacheManager::init_cache_memory_management(&CacheManagerElementMemPool, &CacheManagerElementListMemPool,
                                               &CacheManagerElementListMemPool, &g_log);
    MemoryBase<TableId, CACHE_TAG_LUT_ENTRY_ID>::init(&g_idPool);
    return true;
  }();
  (void)done;
}

const DWORD kCapacity = 1000;

std::vector<TableId*> Ids(DWORD n) {
  std::vector<TableId*> ids;
  for (DWORD i = 0; i < n; ++i) ids.push_back(new TableId(7, i));
  return ids;
}

void Empty(CacheManager& cache, std::vector<TableId*>& ids) {
  for (TableId* id : ids) {
    if (void* o = cache.remove_element(id, false)) g_factory.free_instance(o);
    delete id;
  }
}

}  // namespace

// Every get finds its object: a hash look-up and a move to the LRU tail.
static void BM_CacheHit(benchmark::State& state) {
  InitOnce();
  CacheManager cache;
  cache.init(&g_storage, kCapacity, 1, 2001, &g_factory, &g_log);
  std::vector<TableId*> ids = Ids(kCapacity);
  for (TableId* id : ids) cache.get_element(id, nullptr);
  DWORD k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get_element(ids[k], nullptr));
    k = (k + 7) % kCapacity;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  Empty(cache, ids);
}
BENCHMARK(BM_CacheHit);

// Every get misses: twice as many identities as places, taken in a cycle, so
// each get evicts the least recently used object (written back first when
// the argument is 1) and loads a new one.
static void BM_CacheMiss(benchmark::State& state) {
  InitOnce();
  const bool modified = state.range(0) != 0;
  CacheManager cache;
  cache.init(&g_storage, kCapacity, 1, 2001, &g_factory, &g_log);
  std::vector<TableId*> ids = Ids(2 * kCapacity);
  DWORD k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get_element(ids[k], nullptr));
    if (modified) cache.set_element_modified(ids[k], true);
    if (++k == ids.size()) k = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  Empty(cache, ids);
}
BENCHMARK(BM_CacheMiss)->Arg(0)->Arg(1);
