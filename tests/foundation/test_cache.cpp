// The object cache against a reference model of its LRU order, pinning and
// write-back, and its documented edge cases, with real memory pools.
#include "foundation/CacheManager.h"

#include "common/TestRoot.h"
#include "foundation/MemPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace KZ_INFRASTRUCTURE;

// Runs the object cache against fake identities, storage, factory and logger, and checks what it
// holds, evicts, writes, frees and logs. A random test sends the same operations to the cache and
// to a simple model and compares them after every step; the other tests pin down single rules with
// small, hand-traced sequences. The two counters here track live ids and objects, so a leak or
// double delete shows up as a wrong count. The fixture records these counts and the pools' usage
// in SetUp, and TearDown empties the cache and expects the same numbers again.
int g_liveIds = 0;
int g_liveObjs = 0;

// Identity "id<n>"; the hash is the number itself, so the bucket of n is n
// modulo the bucket count.
class IntId : public IDHandler {
 public:
  explicit IntId(int v) : m_v(v) {
    snprintf(m_text, sizeof m_text, "id%d", v);
    ++g_liveIds;
  }
  ~IntId() override { --g_liveIds; }
  // The cast is unchecked, so a cache under test must be given IntId keys and no other kind of
  // identity.
  bool is_equal(IDHandler* o) override { return static_cast<IntId*>(o)->m_v == m_v; }
  DWORD hash() override { return DWORD(m_v); }
  const char* get_as_string() override { return m_text; }
  // A clone goes through the counting constructor, so a key copied with it is included in
  // g_liveIds until it is deleted.
  IDHandler* clone() override { return new IntId(m_v); }
  int value() const { return m_v; }

 private:
  int m_v;
  char m_text[16];
};

// Carries its own id because free_instance receives just the object pointer and still has to
// record whose object came back.
struct Obj {
  Obj(int i, int v) : id(i), value(v) { ++g_liveObjs; }
  ~Obj() { --g_liveObjs; }
  int id;
  int value;
};

// Makes objects with value 0 and logs the ids of those handed back through free_instance. Objects
// that a test deletes itself don't appear in freed, which is how the tests tell the two ways out
// of the cache apart.
class Factory : public IObjectFactory {
 public:
  void* create_instance(IDHandler* id) override {
    if (failCreate) return nullptr;
    return new Obj(static_cast<IntId*>(id)->value(), 0);
  }
  bool free_instance(void* o) override {
    freed.push_back(static_cast<Obj*>(o)->id);
    delete static_cast<Obj*>(o);
    return true;
  }
  bool failCreate = false;
  std::vector<int> freed;
};

class Storage : public IDataStorage {
 public:
  bool read_object(IDHandler* id, void* o) override {
    int n = static_cast<IntId*>(id)->value();
    if (failRead.count(n)) return false;
    // An id without a stored value reads as 0 and still succeeds. The count check keeps operator[]
    // from inserting an entry, which would make disk differ from the model's copy.
    static_cast<Obj*>(o)->value = disk.count(n) ? disk[n] : 0;
    return true;
  }
  bool write_object(IDHandler* id, void* o) override {
    int n = static_cast<IntId*>(id)->value();
    writes.push_back(n);
    if (failWrite.count(n)) return false;
    disk[n] = static_cast<Obj*>(o)->value;
    return true;
  }
  std::map<int, int> disk;
  std::set<int> failRead, failWrite;
  std::vector<int> writes;  // every attempt, failed ones too
};

// Stores each message as the severity number, a space and the formatted text, for example "2
// CacheManager::remove_element: Failed to save element: id1". Has compares whole lines, so the
// severity is checked along with the words.
class RecordingLogger : public ILogger {
 public:
  bool trace(eLogSeverity s, const char* f, ...) override {
    char text[1000];
    va_list a;
    va_start(a, f);
    vsnprintf(text, sizeof text, f, a);
    va_end(a);
    lines.push_back(std::to_string(int(s)) + " " + text);
    return true;
  }
  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::vector<std::string> lines;
};

// The cache as its description reads, in plain containers.
class Model {
 public:
  // A batch of 0 counts as 1. From storage and factory the model reads just the failure switches;
  // it keeps its own disk, writes and freed, so that the two sides can be compared.
  Model(DWORD capacity, DWORD batch, Storage& storage, Factory& factory)
      : m_capacity(capacity), m_batch(batch ? batch : 1), m_storage(storage), m_factory(factory) {}
  struct Entry {
    int value;
    bool modified;
  };
  // Holds pinned and unpinned ids alike. Each held id is also in exactly one of lru and pinned,
  // and the methods below must keep it that way.
  std::map<int, Entry> held;
  std::list<int> lru;  // least recently used first
  std::set<int> pinned;
  std::map<int, int> disk;
  std::vector<int> writes, freed;

  // The id must be held, since held[id] would otherwise create an entry. The attempt is logged
  // before the failure test, as Storage does.
  bool Write(int id) {
    writes.push_back(id);
    if (m_storage.failWrite.count(id)) return false;
    disk[id] = held[id].value;
    return true;
  }
  bool SwapOut(DWORD count) {
    // The budget is the list's length at the start, so an element whose write fails and goes to
    // the back isn't tried twice in one call. With 1, 3, 4 all failing and a count of 1, there are
    // three attempts, the order ends as it began, and the result is false.
    DWORD budget = DWORD(lru.size()), evicted = 0;
    while (evicted < count && !lru.empty() && budget) {
      --budget;
      int id = lru.front();
      lru.pop_front();
      if (held[id].modified && !Write(id)) {
        lru.push_back(id);
        continue;
      }
      held.erase(id);
      freed.push_back(id);
      ++evicted;
    }
    // Fails when the pass ran out with elements still listed and too few evicted. An emptied or
    // initially empty list counts as success even if fewer than count left, so success alone
    // doesn't prove that there is room.
    return !(evicted < count && !budget && !lru.empty());
  }
  // The size is checked again because SwapOut succeeds with nothing evicted when everything is
  // pinned. A failed SwapOut refuses the request even if it freed some places: with a batch of 3
  // and a single writable element, one leaves and the caller is still turned away.
  bool MakeRoom() { return held.size() < m_capacity || (SwapOut(m_batch) && held.size() < m_capacity); }
  std::optional<int> Get(int id, bool* inMemory) {
    *inMemory = held.count(id) != 0;
    if (*inMemory) {
      // A pinned id stays out of lru on a hit; putting it back would make it evictable.
      if (!pinned.count(id)) {
        lru.remove(id);
        lru.push_back(id);
      }
      return held[id].value;
    }
    // Room is made before the factory is asked, so a get that then fails to create or read may
    // already have evicted other elements.
    if (!MakeRoom() || m_factory.failCreate) return std::nullopt;
    if (m_storage.failRead.count(id)) {
      // The object had been made before the read failed, so it goes back to the factory and
      // nothing is held.
      freed.push_back(id);
      return std::nullopt;
    }
    held[id] = {disk.count(id) ? disk[id] : 0, false};
    lru.push_back(id);
    return held[id].value;
  }
  // value: the caller's object, or nullopt for one the factory makes (0).
  bool Add(int id, std::optional<int> value, bool pin) {
    // Unlike Get, the object is made before room is sought, so a factory failure here evicts
    // nothing.
    if (!value && m_factory.failCreate) return false;
    // Room comes before the duplicate check, and in a full cache this matters: if id is itself the
    // oldest unpinned element, it is evicted first and the add then succeeds as a new one. Either
    // refusal returns a made object to the factory, while a caller's object isn't recorded as
    // freed.
    if (!MakeRoom() || held.count(id)) {
      if (!value) freed.push_back(id);
      return false;
    }
    // An added object starts as modified, since storage has not seen it; one that was read in
    // starts unmodified.
    held[id] = {value.value_or(0), true};
    if (pin) pinned.insert(id);
    else lru.push_back(id);
    return true;
  }
  std::optional<int> Remove(int id, bool write) {
    if (!held.count(id)) return std::nullopt;
    // The result of the write is ignored: the value is handed over even if saving failed. Nothing
    // goes into freed, because the object passes to the caller.
    if (write && held[id].modified) Write(id);
    int v = held[id].value;
    held.erase(id);
    lru.remove(id);
    pinned.erase(id);
    return v;
  }
  bool Flush(int id) {
    // Having nothing to write counts as success, for an absent id as well as for an unmodified
    // one.
    if (!held.count(id) || !held[id].modified) return true;
    if (!Write(id)) return false;
    held[id].modified = false;
    return true;
  }
  bool Lock(int id) {
    if (!held.count(id)) return false;
    // Pinning is a flag and not a count: a second lock changes nothing, and one unlock undoes any
    // number of locks.
    if (pinned.insert(id).second) lru.remove(id);
    return true;
  }
  bool Unlock(int id) {
    if (!held.count(id)) return false;
    // Only an id that really was pinned moves to the back, so unlocking an unpinned one doesn't
    // refresh its age.
    if (pinned.erase(id)) lru.push_back(id);
    return true;
  }

 private:
  DWORD m_capacity, m_batch;
  Storage& m_storage;
  Factory& m_factory;
};

}  // namespace

// The object caches' pools, as the server's history database hands them over.
static MemPoolObj CacheElementPool;
// Static, because the element and node classes keep the pool they were given across tests; a pool
// owned by one fixture would be gone for the next.
static MemPoolObj CacheNodePool;

class CacheTest : public RootedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, MEM_S_Init());
    // One pool for elements, one for both kinds of node, as the server's.
    ASSERT_TRUE(CacheManager::init_cache_memory_management(&CacheElementPool, &CacheNodePool, &CacheNodePool, &log));
    // Baselines are taken after the pools are set up, so TearDown checks the difference made by
    // one test, whatever earlier ones left in use.
    idsAlive = g_liveIds;
    objsAlive = g_liveObjs;
    elementsInUse = CacheElementPool.get_pool()->iInUse;
    nodesInUse = CacheNodePool.get_pool()->iInUse;
  }
  void TearDown() override {
    // Empty the cache so that its destructor, which keeps elements, leaks nothing.
    while (CacheElement* e = cache.get_next_element_in_memory(nullptr)) {
      // The key is a separate copy, because the element and its own id go away during the removal.
      // For the same reason the walk restarts from null each time.
      IntId id(static_cast<IntId*>(e->get_id())->value());
      delete static_cast<Obj*>(cache.remove_element(&id, false));
    }
    EXPECT_EQ(0u, cache.get_number_of_elements());
    EXPECT_EQ(idsAlive, g_liveIds);
    EXPECT_EQ(objsAlive, g_liveObjs);
    EXPECT_EQ(elementsInUse, CacheElementPool.get_pool()->iInUse);
    EXPECT_EQ(nodesInUse, CacheNodePool.get_pool()->iInUse);
  }
  bool Make(DWORD capacity, DWORD batch, DWORD buckets = 7) {
    return cache.init(&storage, capacity, batch, buckets, &factory, &log);
  }
  // The key lives on the stack for this one call, so the cache can't rely on the pointer after
  // returning.
  Obj* Get(int n, bool* inMemory = nullptr) {
    IntId id(n);
    return static_cast<Obj*>(cache.get_element(&id, inMemory));
  }
  Obj* Add(int n, Obj* o = nullptr, bool pin = false) {
    IntId id(n);
    return static_cast<Obj*>(cache.add_element(&id, o, pin));
  }
  Obj* Remove(int n, bool write) {
    IntId id(n);
    return static_cast<Obj*>(cache.remove_element(&id, write));
  }
  bool Has(int n) {
    IntId id(n);
    return cache.is_in_memory(&id);
  }
  // The call is expected to succeed for absent ids too; they simply read as unmodified.
  bool Modified(int n) {
    IntId id(n);
    bool m = false;
    EXPECT_TRUE(cache.is_element_modified(&id, &m));
    return m;
  }
  bool Call(bool (CacheManager::*op)(IDHandler*), int n) {
    IntId id(n);
    return (cache.*op)(&id);
  }
  // Getting the object first loads it if needed and also makes it the most recently used, which
  // the eviction traces below rely on. The get must succeed, as its result is used unchecked.
  void Touch(int n, int value) {
    Get(n)->value = value;
    IntId id(n);
    cache.set_element_modified(&id, true);
  }
  // Held ids in the order of the in-memory walk.
  std::vector<int> Held() {
    std::vector<int> ids;
    for (CacheElement* e = cache.get_next_element_in_memory(nullptr); e; e = cache.get_next_element_in_memory(e))
      ids.push_back(static_cast<IntId*>(e->get_id())->value());
    return ids;
  }
  std::vector<int> HeldSorted() {
    std::vector<int> ids = Held();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The logger, storage and factory are declared before the cache that receives their pointers, so
  // they are destroyed after it.
  RecordingLogger log;
  Storage storage;
  Factory factory;
  CacheManager cache;
  INT elementsInUse = 0, nodesInUse = 0;
  int idsAlive = 0, objsAlive = 0;
};

// 24 ids compete for 8 places in 5 buckets, which forces evictions and bucket collisions. The
// generator is seeded with the batch size, so a failing step can be repeated.
TEST_F(CacheTest, RandomOperationsFollowTheReferenceModelStepByStep) {
  for (DWORD batch : {1u, 3u}) {
    SCOPED_TRACE(batch);
    // Both are reset because the model starts with an empty disk and empty lists. The log isn't
    // reset and collects lines over both rounds.
    storage = Storage();
    factory = Factory();
    CacheManager c;
    ASSERT_TRUE(c.init(&storage, 8, batch, 5, &factory, &log));
    // Sharing storage and factory lets one flipped switch make both sides fail alike.
    Model model(8, batch, storage, factory);
    std::mt19937 rng(batch);
    int pinnedSteps = 0;
    for (int step = 0; step < 30000; ++step) {
      const int n = int(rng() % 24);
      IntId id(n);
      const unsigned op = rng() % 100;
      SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " id " + std::to_string(n));
      if (op < 30) {  // get, sometimes changing the object
        bool in = false, modelIn = false;
        Obj* o = static_cast<Obj*>(c.get_element(&id, &in));
        std::optional<int> want = model.Get(n, &modelIn);
        ASSERT_EQ(want.has_value(), o != nullptr);
        ASSERT_EQ(modelIn, in);
        if (o) {
          ASSERT_EQ(*want, o->value);
          if (rng() % 2) {
            o->value = int(rng() % 1000);
            // The change has to be made and flagged on both sides, or the comparison at the end of
            // the step would fail.
            model.held[n].value = o->value;
            ASSERT_TRUE(c.set_element_modified(&id, true));
            model.held[n].modified = true;
          }
        }
      } else if (op < 42) {  // add, the caller's object or a made one, maybe pinned
        bool pin = rng() % 3 == 0;
        std::optional<int> value;
        Obj* given = nullptr;
        if (rng() % 2) {
          value = int(rng() % 1000);
          given = new Obj(n, *value);
        }
        Obj* o = static_cast<Obj*>(c.add_element(&id, given, pin));
        ASSERT_EQ(model.Add(n, value, pin), o != nullptr);
        // A refused object still belongs to the test; left undeleted, it would upset the live
        // count below.
        if (given && !o) delete given;
        if (o && given) {
          ASSERT_EQ(given, o);
        }
      } else if (op < 52) {  // remove, maybe writing
        bool write = rng() % 2;
        Obj* o = static_cast<Obj*>(c.remove_element(&id, write));
        std::optional<int> want = model.Remove(n, write);
        ASSERT_EQ(want.has_value(), o != nullptr);
        if (o) {
          ASSERT_EQ(*want, o->value);
        }
        delete o;
      } else if (op < 62) {
        ASSERT_EQ(model.Lock(n), c.lock_element(&id));
      } else if (op < 72) {
        ASSERT_EQ(model.Unlock(n), c.unlock_element(&id));
      } else if (op < 80) {
        ASSERT_EQ(model.Flush(n), c.flush_element(&id));
      } else if (op < 85) {
        DWORD count = rng() % 4;
        ASSERT_EQ(model.SwapOut(count), c.swap_out(count));
      } else if (op < 90) {
        bool m = rng() % 2;
        ASSERT_TRUE(c.set_element_modified(&id, m));
        // The guard keeps held[n] from creating an entry for an absent id. The cache itself
        // accepts the call either way.
        if (model.held.count(n)) model.held[n].modified = m;
      } else if (op < 96) {  // writes of an id start or stop failing
        // erase returns 0 when the id wasn't there, so this pair of calls toggles the failure.
        if (!storage.failWrite.erase(n)) storage.failWrite.insert(n);
      } else if (op < 98) {
        if (!storage.failRead.erase(n)) storage.failRead.insert(n);
      } else {
        factory.failCreate = !factory.failCreate;
      }

      // The whole observable state agrees.
      ASSERT_EQ(model.held.size(), c.get_number_of_elements());
      std::set<int> seen;
      for (CacheElement* e = c.get_next_element_in_memory(nullptr); e; e = c.get_next_element_in_memory(e)) {
        int k = static_cast<IntId*>(e->get_id())->value();
        ASSERT_TRUE(seen.insert(k).second) << "visited twice: " << k;
        ASSERT_TRUE(model.held.count(k)) << k;
        ASSERT_EQ(model.held[k].value, static_cast<Obj*>(e->get_data())->value) << k;
        ASSERT_EQ(model.held[k].modified, e->is_modified()) << k;
        // An element without a place in the LRU list is exactly a pinned one.
        ASSERT_EQ(model.pinned.count(k) != 0, e->get_place_in_LRU_list() == nullptr) << k;
      }
      // Together with the checks for repeats and for unknown ids, equal sizes prove that the walk
      // saw the same set the model holds.
      ASSERT_EQ(model.held.size(), seen.size());
      ASSERT_EQ(model.disk, storage.disk);
      // Writes and freed are compared in order, so a wrong LRU order shows up here although the
      // list itself isn't read.
      ASSERT_EQ(model.writes, storage.writes);
      ASSERT_EQ(model.freed, factory.freed);
      ASSERT_EQ(objsAlive + int(model.held.size()), g_liveObjs);
      ASSERT_EQ(idsAlive + int(model.held.size()) + 1, g_liveIds);  // + the step's own id
      // Counts steps that ended with something pinned, so the check after the loop can show that
      // pinning was really exercised.
      if (!model.pinned.empty()) ++pinnedSteps;
    }
    // The run went through evictions, failed write-backs and pinned elements.
    EXPECT_GT(model.freed.size(), 1000u);
    EXPECT_GT(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const std::string& l) { return l.find("swap_out: Can't write object") != l.npos; }),
              100);
    EXPECT_GT(pinnedSteps, 1000);
    // This cache is local to the round, so the fixture's TearDown doesn't empty it.
    while (CacheElement* e = c.get_next_element_in_memory(nullptr)) {
      IntId k(static_cast<IntId*>(e->get_id())->value());
      delete static_cast<Obj*>(c.remove_element(&k, false));
    }
  }
}

TEST_F(CacheTest, TheLeastRecentlyUsedUnpinnedObjectIsEvicted) {
  ASSERT_TRUE(Make(2, 1));
  storage.disk = {{1, 10}, {2, 20}, {3, 30}};
  // Starts as true so that the false expected below must have been written by the cache.
  bool in = true;
  EXPECT_EQ(10, Get(1, &in)->value);
  EXPECT_FALSE(in);
  EXPECT_EQ(20, Get(2)->value);
  EXPECT_EQ(10, Get(1, &in)->value);
  EXPECT_TRUE(in);
  // Getting 1 again made 2 the least recently used.
  EXPECT_EQ(30, Get(3)->value);
  EXPECT_EQ((std::vector<int>{1, 3}), HeldSorted());
  EXPECT_EQ((std::vector<int>{2}), factory.freed);
  // Then 1 is the oldest.
  Get(2);
  EXPECT_EQ((std::vector<int>{2, 3}), HeldSorted());
  EXPECT_TRUE(storage.writes.empty());
  // A modified victim is written back first.
  Touch(3, 33);
  // Touch made 3 the newest, so this get evicts the unmodified 2 without a write. The order is
  // then 3, 1, and the next get reaches 3 and saves it.
  Get(1);
  Get(4);
  EXPECT_EQ((std::vector<int>{1, 4}), HeldSorted());
  EXPECT_EQ((std::vector<int>{3}), storage.writes);
  EXPECT_EQ(33, storage.disk[3]);
}

TEST_F(CacheTest, EvictionComesInBatchesAndZeroMeansOne) {
  for (DWORD batch : {0u, 1u, 3u}) {
    SCOPED_TRACE(batch);
    CacheManager c;
    ASSERT_TRUE(c.init(&storage, 5, batch, 7, &factory, &log));
    for (int n = 0; n < 5; ++n) {
      IntId id(n);
      ASSERT_NE(nullptr, c.get_element(&id, nullptr));
    }
    IntId more(9);
    ASSERT_NE(nullptr, c.get_element(&more, nullptr));
    // A full cache of 5 with a batch of 3 drops to 2 and takes the new one, giving 3. With a batch
    // of 0 or 1 it drops to 4 and ends at 5.
    EXPECT_EQ(batch == 3 ? 3u : 5u, c.get_number_of_elements());
    while (CacheElement* e = c.get_next_element_in_memory(nullptr)) {
      IntId k(static_cast<IntId*>(e->get_id())->value());
      delete static_cast<Obj*>(c.remove_element(&k, false));
    }
  }
}

TEST_F(CacheTest, ACacheFullOfPinnedElementsRefusesNewOnes) {
  ASSERT_TRUE(Make(2, 1));
  ASSERT_NE(nullptr, Add(1, nullptr, true));
  ASSERT_NE(nullptr, Get(2));
  ASSERT_TRUE(Call(&CacheManager::lock_element, 2));
  ASSERT_TRUE(Call(&CacheManager::lock_element, 2));  // already pinned
  EXPECT_EQ(nullptr, Get(3));
  EXPECT_TRUE(log.Has("2 CacheManager::get_element: swap_out method failed (id='id3')"));
  // The get above was refused before an object was made, whereas add makes its object first, so
  // this call alone puts a 3 into freed.
  EXPECT_EQ(nullptr, Add(3));
  EXPECT_TRUE(log.Has("2 CacheManager::add_element: swap_out method failed (id='id3')"));
  // The object made for the refused add went back to the factory.
  EXPECT_EQ((std::vector<int>{3}), factory.freed);
  // Nothing to evict is no failure of swap_out itself; pinned objects are never written.
  EXPECT_TRUE(cache.swap_out(1));
  EXPECT_EQ((std::vector<int>{1, 2}), HeldSorted());
  EXPECT_TRUE(storage.writes.empty());

  // Unpinned, an element counts as just used: 2 then 1 leave in that order.
  ASSERT_TRUE(Call(&CacheManager::unlock_element, 2));
  ASSERT_TRUE(Call(&CacheManager::unlock_element, 1));
  // The order is 2, 1 after the unlocks. This get evicts 2, which was read and not changed, so it
  // leaves without a write.
  Get(3);
  EXPECT_EQ((std::vector<int>{1, 3}), HeldSorted());
  Get(4);
  EXPECT_EQ((std::vector<int>{3, 4}), HeldSorted());
  // Added as modified, 1 was written when it left.
  EXPECT_EQ((std::vector<int>{1}), storage.writes);
}

TEST_F(CacheTest, AFailedWriteBackKeepsTheObjectAndEvictsTheNextOne) {
  ASSERT_TRUE(Make(3, 1));
  Touch(1, 11);
  Touch(2, 22);
  Get(3);
  storage.failWrite = {1};
  // The order is 1, 2, 3. The write of 1 fails and moves it to the back, then 2 is written and
  // evicted, leaving 3, 1, 4.
  Get(4);
  EXPECT_TRUE(log.Has("2 CacheManager::swap_out: Can't write object (id='id1')"));
  EXPECT_EQ((std::vector<int>{1, 3, 4}), HeldSorted());
  EXPECT_TRUE(Modified(1));
  EXPECT_EQ(11, Get(1)->value);
  EXPECT_EQ((std::vector<int>{1, 2}), storage.writes);
  EXPECT_EQ(22, storage.disk[2]);
  EXPECT_EQ(0u, storage.disk.count(1));

  // When no element can be written, a whole pass fails and the get too.
  Touch(3, 33);
  // The get of 1 and the two touches leave the order 1, 3, 4, which is the order of the attempts
  // expected below.
  Touch(4, 44);
  storage.failWrite = {1, 3, 4};
  storage.writes.clear();
  EXPECT_FALSE(cache.swap_out(1));
  EXPECT_TRUE(log.Has(
      "2 CacheManager::swap_out: Pass over all the list and can't swap out reqwusted amount of objects(1)"));
  EXPECT_EQ((std::vector<int>{1, 3, 4}), storage.writes);  // each tried once
  EXPECT_EQ(nullptr, Get(5));
  EXPECT_TRUE(log.Has("2 CacheManager::get_element: swap_out method failed (id='id5')"));
  EXPECT_EQ((std::vector<int>{1, 3, 4}), HeldSorted());

  // flush reports the failure and keeps the flag; success clears it.
  EXPECT_FALSE(Call(&CacheManager::flush_element, 3));
  EXPECT_TRUE(log.Has("2 CacheManager::flush_element: Couldn't write object with id 'id3'"));
  EXPECT_TRUE(Modified(3));
  storage.failWrite.clear();
  EXPECT_TRUE(Call(&CacheManager::flush_element, 3));
  EXPECT_FALSE(Modified(3));
  EXPECT_EQ(33, storage.disk[3]);
  // Flushing an absent element succeeds, and its line has severity 1 instead of 2.
  EXPECT_TRUE(Call(&CacheManager::flush_element, 9));
  EXPECT_TRUE(log.Has("1 CacheManager::flush_element: Element 'id9' is notin memory"));
}

TEST_F(CacheTest, AddingAHeldIdentityFailsAndGivesBackTheMadeObject) {
  ASSERT_TRUE(Make(4, 1));
  Obj* first = Add(1);
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(Modified(1));
  EXPECT_EQ(nullptr, Add(1));
  EXPECT_TRUE(log.Has("2 HashTable::add_data_element: The element 'id1' is already in the list"));
  EXPECT_TRUE(log.Has("2 CacheManager::add_element: Can't add to hash table element id1"));
  EXPECT_EQ((std::vector<int>{1}), factory.freed);
  // A caller's object stays the caller's.
  Obj mine(1, 5);
  // mine is on the stack, so the factory must not get to delete it; the unchanged freed list shows
  // that it didn't.
  EXPECT_EQ(nullptr, Add(1, &mine));
  EXPECT_EQ((std::vector<int>{1}), factory.freed);
  EXPECT_EQ(first, Get(1));

  EXPECT_EQ(nullptr, cache.add_element(nullptr, nullptr, false));
  EXPECT_TRUE(log.Has("2 CacheManager::add_element: CacheManager::add_element: NULL input"));
  factory.failCreate = true;
  EXPECT_EQ(nullptr, Add(2));
  EXPECT_TRUE(log.Has("2 CacheManager::add_element: can't allocated element (id='id2')"));
  EXPECT_EQ(nullptr, Get(2));
  EXPECT_TRUE(log.Has("2 CacheManager::get_element: can't allocated element (id='id2')"));
  factory.failCreate = false;
  // A failed read leaves the cache as it was, without a line.
  size_t lines = log.lines.size();
  storage.failRead = {2};
  EXPECT_EQ(nullptr, Get(2));
  EXPECT_EQ(lines, log.lines.size());
  // The 2 comes from the failed read, whose object had already been made. The creation failures
  // before it had nothing to give back.
  EXPECT_EQ((std::vector<int>{1, 2}), factory.freed);
  EXPECT_EQ((std::vector<int>{1}), HeldSorted());
}

TEST_F(CacheTest, RemovalHandsTheObjectOverEvenWhenItsWriteFails) {
  ASSERT_TRUE(Make(4, 1));
  Touch(1, 11);
  Touch(2, 22);
  Get(3);
  ASSERT_TRUE(Call(&CacheManager::lock_element, 3));
  storage.failWrite = {1};
  Obj* o = Remove(1, true);
  ASSERT_NE(nullptr, o);
  EXPECT_EQ(11, o->value);
  delete o;
  EXPECT_TRUE(log.Has("2 CacheManager::remove_element: Failed to save element: id1"));
  // Without the write flag nothing is written.
  o = Remove(2, false);
  ASSERT_NE(nullptr, o);
  delete o;
  // The one entry is the failed attempt for 1; 2 was modified but removed without the write flag.
  EXPECT_EQ((std::vector<int>{1}), storage.writes);
  // A pinned element leaves as well.
  delete Remove(3, true);
  EXPECT_EQ(nullptr, Remove(3, true));
  EXPECT_TRUE(Held().empty());
  // Removed objects went to the test and not through the factory.
  EXPECT_TRUE(factory.freed.empty());
  EXPECT_EQ(0u, cache.get_number_of_elements());
}

TEST_F(CacheTest, UnlockingAnUnpinnedElementChangesNothing) {
  ASSERT_TRUE(Make(2, 1));
  Get(1);
  Get(2);
  EXPECT_TRUE(Call(&CacheManager::unlock_element, 1));
  // 1 is still the least recently used.
  Get(3);
  // Had the unlock refreshed 1, then 2 would have been evicted instead.
  EXPECT_EQ((std::vector<int>{2, 3}), HeldSorted());
  EXPECT_FALSE(Call(&CacheManager::unlock_element, 1));
  EXPECT_TRUE(log.Has("2 CacheManager::unlock_element: element 'id1' not in memory"));
  EXPECT_FALSE(Call(&CacheManager::lock_element, 1));
  EXPECT_TRUE(log.Has("2 CacheManager::lock_element: element 'id1' not in memory"));
}

TEST_F(CacheTest, ModifiedFlagsOfHeldAndAbsentElements) {
  ASSERT_TRUE(Make(3, 1));
  Get(1);
  EXPECT_FALSE(Modified(1));
  IntId one(1), nine(9);
  EXPECT_TRUE(cache.set_element_modified(&one, true));
  EXPECT_TRUE(Modified(1));
  EXPECT_FALSE(Modified(9));
  // Setting the flag of an absent element also succeeds, leaving just a line of severity 1.
  EXPECT_TRUE(cache.set_element_modified(&nine, true));
  EXPECT_TRUE(log.Has("1 CacheManager::set_element_modified: element 'id9' not in memory"));
  EXPECT_FALSE(cache.is_element_modified(&one, nullptr));
  EXPECT_TRUE(log.Has("2 CacheManager::is_element_modified: NULL input"));
  EXPECT_TRUE(Has(1));
  EXPECT_FALSE(Has(9));
}

TEST_F(CacheTest, TheInMemoryWalkVisitsEveryElementOnceBucketByBucket) {
  ASSERT_TRUE(Make(50, 1, 7));
  std::vector<int> ids = {20, 3, 13, 6, 27, 0, 10, 34, 41, 5};
  for (int n : ids) Get(n);
  // The walk follows the buckets and not the LRU list, so the pinned 13 must still appear in its
  // usual place.
  Call(&CacheManager::lock_element, 13);
  // Bucket n % 7, and within a bucket the order of arrival.
  std::vector<int> expected = ids;
  // The sort must be stable to keep arrival order within a bucket. The result is 0, 3, 10, 5, 20,
  // 13, 6, 27, 34, 41; the last six share bucket 6.
  std::stable_sort(expected.begin(), expected.end(), [](int a, int b) { return a % 7 < b % 7; });
  EXPECT_EQ(expected, Held());
  // A walk from an element that is no longer held ends.
  CacheElement* first = cache.get_next_element_in_memory(nullptr);
  ASSERT_NE(nullptr, first);
  // 999 % 7 is 5, a bucket that holds the element 5, so the search meets a real element and still
  // has to find no match.
  CacheElement* stranger = new CacheElement(new IntId(999), nullptr);
  EXPECT_EQ(nullptr, cache.get_next_element_in_memory(stranger));
  delete stranger;
}

TEST_F(CacheTest, InitRefusesASecondCallAndMissingParts) {
  EXPECT_FALSE(cache.init(nullptr, 4, 1, 7, &factory, &log));
  EXPECT_FALSE(cache.init(&storage, 0, 1, 7, &factory, &log));
  EXPECT_FALSE(cache.init(&storage, 4, 1, 7, nullptr, &log));
  EXPECT_FALSE(cache.init(&storage, 4, 1, 7, &factory, nullptr));
  EXPECT_FALSE(cache.init(&storage, 4, 1, 0, &factory, &log));
  // An uninitialised cache answers without touching anything.
  EXPECT_EQ(nullptr, Get(1));
  EXPECT_EQ(nullptr, Add(1));
  EXPECT_FALSE(cache.swap_out(1));
  // The refused calls left the cache uninitialised, so a valid one still works. After it, a
  // further init is refused and the capacity stays 4.
  EXPECT_TRUE(Make(4, 1));
  EXPECT_FALSE(Make(8, 1));
  EXPECT_EQ(4u, cache.get_capacity());
  EXPECT_NE(nullptr, Get(1));
}

TEST_F(CacheTest, ElementsAndNodesComeFromTheSharedPools) {
  ASSERT_TRUE(Make(100, 1));
  // 40 elements stay well below the capacity of 100, so no eviction disturbs the counts.
  for (int n = 0; n < 40; ++n) Get(n);
  EXPECT_EQ(elementsInUse + 40, CacheElementPool.get_pool()->iInUse);
  // One LRU node and one bucket node per element.
  EXPECT_EQ(nodesInUse + 80, CacheNodePool.get_pool()->iInUse);
  // Pinning gives back the LRU node and keeps the bucket node, so ten locks take the nodes from 80
  // to 70.
  for (int n = 0; n < 10; ++n) Call(&CacheManager::lock_element, n);
  EXPECT_EQ(nodesInUse + 70, CacheNodePool.get_pool()->iInUse);
  EXPECT_STREQ("VCMLIB_MEMPOOL_1", CacheElementPool.get_pool()->szName);
  EXPECT_STREQ("VCMLIB_MEMPOOL_21", CacheNodePool.get_pool()->szName);
}
