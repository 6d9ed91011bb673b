// The class-wide allocation of the object cache: the first pool that works
// wins, a refused pool is named, and objects come from the pool once it is set.
// These tests set class-wide state, so they run in a program of their own.
#include "foundation/CacheManager.h"

#include "common/TestRoot.h"
#include "foundation/MemPool.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

using namespace KZ_INFRASTRUCTURE;

namespace {

class Lines : public ILogger {
 public:
  bool trace(eLogSeverity s, const char* f, ...) override {
    char t[512];
    va_list a;
    va_start(a, f);
    vsnprintf(t, sizeof t, f, a);
    va_end(a);
    lines.push_back(std::to_string(int(s)) + " " + t);
    return true;
  }
  std::vector<std::string> lines;
};

// A pool that refuses to start, or that starts and then gives nothing.
class BadPool : public IMemoryMgrObject {
 public:
  explicit BadPool(bool startable) : m_startable(startable) {}
  bool init(unsigned int, int) override {
    ++inits;
    return m_startable;
  }
  void* alloc() override { return nullptr; }
  void* alloc_multiple(unsigned int) override { return nullptr; }
  bool free(void*) override { return false; }
  bool free_multiple(void*) override { return false; }
  int inits = 0;

 private:
  bool m_startable;
};

struct Thing : public MemoryBase<Thing, 99> {
  char bytes[40];
};
struct Empty : public MemoryBase<Empty, 98> {
  Empty() { ++made; }
  static inline int made = 0;
};

typedef MemoryBase<Thing, 99> ThingBase;
typedef MemoryBase<Empty, 98> EmptyBase;

}  // namespace

TEST(CachePoolsTest, MemoryBaseKeepsTheFirstPoolThatStarts) {
  TestRoot root;
  ASSERT_EQ(1, MEM_S_Init());
  // Without a pool, objects come from the heap.
  Thing* early = new Thing;
  ASSERT_NE(nullptr, early);
  delete early;

  BadPool refusing(false);
  EXPECT_FALSE(ThingBase::init(nullptr));
  EXPECT_FALSE(ThingBase::init(&refusing));
  EXPECT_EQ(nullptr, ThingBase::sm_piMemoryObject);
  static MemPoolObj pool, other;
  EXPECT_TRUE(ThingBase::init(&pool));
  EXPECT_STREQ("VCMLIB_MEMPOOL_99", pool.get_pool()->szName);
  EXPECT_EQ(sizeof(Thing), pool.get_pool()->dwDataSize);
  EXPECT_TRUE(ThingBase::init(&other));
  EXPECT_TRUE(ThingBase::init(nullptr));
  EXPECT_FALSE(other.is_initialized());

  Thing* t = new Thing;
  EXPECT_EQ(1, pool.get_pool()->iInUse);
  delete t;
  EXPECT_EQ(0, pool.get_pool()->iInUse);

  // A pool that gives nothing makes new give null, with no object built.
  BadPool empty(true);
  ASSERT_TRUE(EmptyBase::init(&empty));
  EXPECT_EQ(nullptr, new Empty);
  EXPECT_EQ(0, Empty::made);
}

TEST(CachePoolsTest, TheCacheNamesTheClassWhosePoolWasRefused) {
  TestRoot root;
  ASSERT_EQ(1, MEM_S_Init());
  Lines log;
  BadPool refusing(false);
  static MemPoolObj elements, nodes;
  EXPECT_FALSE(CacheManager::init_cache_memory_management(&refusing, &nodes, &nodes, &log));
  EXPECT_FALSE(CacheManager::init_cache_memory_management(nullptr, &nodes, &nodes, &log));
  EXPECT_FALSE(CacheManager::init_cache_memory_management(&elements, nullptr, &nodes, &log));
  EXPECT_FALSE(CacheManager::init_cache_memory_management(&elements, &nodes, &refusing, &log));
  EXPECT_EQ((std::vector<std::string>{
                "2 CacheManager::init_cache_memory_management: CacheElement::init failed",
                "2 CacheManager::init_cache_memory_management: CacheElement::init failed",
                "2 CacheManager::init_cache_memory_management: CacheElementList::init failed",
                "2 CacheManager::init_cache_memory_management: DataElementList::init failed",
            }),
            log.lines);
  EXPECT_TRUE(CacheManager::init_cache_memory_management(&elements, &nodes, &nodes, &log));
  // Set once, later callers with no pools of their own (the block-map
  // library) are served by the same ones.
  EXPECT_TRUE(CacheManager::init_cache_memory_management(nullptr, nullptr, nullptr, &log));
  EXPECT_EQ(4u, log.lines.size());
  EXPECT_STREQ("VCMLIB_MEMPOOL_1", elements.get_pool()->szName);
  EXPECT_STREQ("VCMLIB_MEMPOOL_21", nodes.get_pool()->szName);
}
