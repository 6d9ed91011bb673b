// The object cache: a bounded number of objects held in memory, each under an
// identity, loaded from a backing store on a miss, written back when modified
// and evicted least recently used first when the cache is full. A pinned
// object is never evicted. The cache knows nothing of its objects: the user
// supplies an IObjectFactory that makes and frees them, an IDataStorage that
// reads and writes them, IDHandler identities and an ILogger.
//
// Users: the block-map library's volume-control and look-up-table caches and
// the job history database's record cache. The cache has no lock; each user
// serialises its calls.
//
// Invariants: every element is in the hash table; an element that is not
// pinned is in the LRU list exactly once, least recently used at the head; the
// element count counts pinned and unpinned elements and never exceeds the
// capacity.
//
// Failures answer null or false with an error line (severity 2) through the
// cache's logger; the few warnings (severity 1) are noted at their operation.
#pragma once

#include "foundation/Infrastructure.h"
#include "foundation/List.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <new>

// Constants
// Pool tags of the classes that allocate through MemoryBase.
#define CACHE_TAG_CACHE_ELEMENT 1
#define CACHE_TAG_LUT 3
#define CACHE_TAG_MEGABLOCK_BITMAP 4
#define CACHE_TAG_VOLUME_CONTROL 5
#define CACHE_TAG_VOLUME_CONTROL_ID 11
#define CACHE_TAG_LUT_ENTRY_ID 12
#define CACHE_TAG_MEGABLOCK_BITMAP_LIST 20
#define CACHE_TAG_LRU_LIST 21
#define CACHE_TAG_HASH_LIST 22
#define CACHE_TAG_QVDB_STRING 222
#define CACHE_TAG_QVDB_RECORD 223

// Records
namespace KZ_INFRASTRUCTURE {

// Class-wide allocation of T from one pool (never instantiated as an object;
// T derives from it). The first successful init wins; without a pool, objects
// come from the heap. A pool must be set before the first object is made,
// since an object is given back to wherever init last pointed.
template <class T, int TAG>
class MemoryBase {
 public:
  static inline IMemoryMgrObject* sm_piMemoryObject = nullptr;

  // True when a pool is already set (nothing changes); false for a null pool;
  // else the pool's init(sizeof(T), TAG), kept on success.
  static bool init(IMemoryMgrObject* piPool) {
    if (sm_piMemoryObject) return true;
    if (!piPool) return false;
    if (!piPool->init(static_cast<unsigned int>(sizeof(T)), TAG)) return false;
    sm_piMemoryObject = piPool;
    return true;
  }
  // One chunk (the size is the pool's), or null: a failed new gives null.
  static void* operator new(size_t size) noexcept {
    return sm_piMemoryObject ? sm_piMemoryObject->alloc() : ::operator new(size, std::nothrow);
  }
  static void operator delete(void* p) noexcept {
    if (!p) return;
    if (sm_piMemoryObject)
      sm_piMemoryObject->free(p);
    else
      ::operator delete(p);
  }
};

// A doubly linked list of values in nodes of its own; a node's place is the
// address of its link, which turns back into the node in constant time.
template <class T, int TAG>
class List {
 public:
  struct ListNode : public MemoryBase<ListNode, TAG> {
    LIST_ENTRY m_sLink;
    T m_value;
    explicit ListNode(const T& value) : m_sLink{nullptr, nullptr}, m_value(value) {}
    LIST_ENTRY* get_list_position() { return &m_sLink; }
    T& get_value() { return m_value; }
  };

  List() : m_dwCount(0) { InitializeHeadList(&m_sHead); }
  // Frees every node; the values are not destroyed.
  virtual ~List() {
    T value;
    while (pop_head(&value)) {
    }
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // The node class's allocation (MemoryBase::init).
  static bool init(IMemoryMgrObject* piPool) { return MemoryBase<ListNode, TAG>::init(piPool); }

  bool is_empty() const { return IsListEmpty(&m_sHead); }
  DWORD get_count() const { return m_dwCount; }
  ListNode* get_first() { return is_empty() ? nullptr : node_of(m_sHead.Flink); }
  // The node after the given one; null when it is the last or null.
  ListNode* get_next(ListNode* pNode) {
    if (!pNode || pNode->m_sLink.Flink == &m_sHead) return nullptr;
    return node_of(pNode->m_sLink.Flink);
  }
  static ListNode* get_node_by_position(LIST_ENTRY* pPlace) { return pPlace ? node_of(pPlace) : nullptr; }

  // Appends a new node; its place, or null when no node could be made.
  LIST_ENTRY* add_tail(const T& value) {
    ListNode* node = new ListNode(value);
    if (!node) return nullptr;
    InsertTailList(&m_sHead, &node->m_sLink);
    ++m_dwCount;
    return &node->m_sLink;
  }
  // Unlinks and frees the node; false for null.
  bool remove(ListNode* pNode) {
    if (!pNode) return false;
    RemoveEntryList(&pNode->m_sLink);
    --m_dwCount;
    delete pNode;
    return true;
  }
  // Moves the node to the tail; its place.
  LIST_ENTRY* move_to_back(ListNode* pNode) {
    if (!pNode) return nullptr;
    RemoveEntryList(&pNode->m_sLink);
    InsertTailList(&m_sHead, &pNode->m_sLink);
    return &pNode->m_sLink;
  }
  // The first value, its node removed; false when empty or out is null.
  bool pop_head(T* pOut) {
    if (!pOut || is_empty()) return false;
    ListNode* node = node_of(m_sHead.Flink);
    *pOut = node->m_value;
    remove(node);
    return true;
  }

 private:
  static ListNode* node_of(LIST_ENTRY* pLink) { return CONTAINING_RECORD(pLink, ListNode, m_sLink); }
  LIST_ENTRY m_sHead;
  DWORD m_dwCount;
};

// A held object: the identity (a clone the element owns), the object (not
// owned) and the modified flag.
class DataElement {
 public:
  DataElement(IDHandler* piIdClone, void* pData) : m_piId(piIdClone), m_pData(pData), m_flModified(false) {}
  virtual ~DataElement() { delete m_piId; }
  DataElement(const DataElement&) = delete;
  DataElement& operator=(const DataElement&) = delete;
  IDHandler* get_id() { return m_piId; }
  void* get_data() { return m_pData; }
  bool is_modified() const { return m_flModified; }
  void set_modified(bool flModified) { m_flModified = flModified; }

 private:
  IDHandler* m_piId;
  void* m_pData;
  bool m_flModified;
};

// An element of a cache: adds its place in the LRU list (null while pinned).
class CacheElement : public DataElement, public MemoryBase<CacheElement, CACHE_TAG_CACHE_ELEMENT> {
 public:
  CacheElement(IDHandler* piIdClone, void* pData) : DataElement(piIdClone, pData), m_pPlaceInLRU(nullptr) {}
  LIST_ENTRY* get_place_in_LRU_list() { return m_pPlaceInLRU; }
  void set_place_in_LRU_list(LIST_ENTRY* pPlace) { m_pPlaceInLRU = pPlace; }

 private:
  LIST_ENTRY* m_pPlaceInLRU;
};

// Elements by identity: bucket = hash modulo the bucket count, equality by
// is_equal; an identity occurs at most once.
class HashTable {
 public:
  typedef List<DataElement*, CACHE_TAG_HASH_LIST> BucketList;

  HashTable() : m_dwBuckets(0), m_pBuckets(nullptr), m_piLogger(nullptr) {}
  // Frees the bucket lists, not the elements.
  virtual ~HashTable();
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // False for 0 buckets, no logger, a table made already or no memory.
  bool init(DWORD dwBuckets, ILogger* piLogger);
  // False for null or an identity already present (logged).
  bool add_data_element(DataElement* pElement);
  DataElement* get_data_element(IDHandler* piId);
  // Unlinks and gives the element (not destroyed); null when absent.
  DataElement* remove_data_element(IDHandler* piId);
  // Null: the first element; else the one after it, bucket by bucket; null at
  // the end or when the element is not in the table.
  DataElement* get_next_element(DataElement* pElement);
  // Unlinks and gives the first element; null when empty.
  DataElement* pop_element();

 private:
  DataElement* find_or_remove_element(IDHandler* piId, bool flRemove);
  DataElement* first_from_bucket(DWORD dwBucket);
  DWORD m_dwBuckets;
  BucketList* m_pBuckets;
  ILogger* m_piLogger;
};

// The cache.
class CacheManager {
 public:
  typedef List<CacheElement*, CACHE_TAG_LRU_LIST> LRUList;

  CacheManager();
  // Frees the LRU nodes and the buckets, neither the elements nor the objects.
  virtual ~CacheManager();
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // Sets the pools of the elements, the LRU nodes and the bucket nodes for
  // every cache of the process; false with a log line when one is refused.
  static bool init_cache_memory_management(IMemoryMgrObject* piElementPool, IMemoryMgrObject* piLRUNodePool,
                                           IMemoryMgrObject* piHashNodePool, ILogger* piLogger);
  // False when already initialised, an argument is missing (capacity 0 or a
  // null storage, factory or logger; nothing is kept) or the table cannot be
  // made. A batch of 0 becomes 1.
  bool init(IDataStorage* piStorage, DWORD dwCapacity, DWORD dwSwapOutBatch, DWORD dwBuckets,
            IObjectFactory* piFactory, ILogger* piLogger);

  // The object, loaded on a miss (moved to the LRU tail on a hit); null on
  // failure. pInMemory (may be null) tells whether it was held.
  void* get_element(IDHandler* piId, bool* pInMemory);
  // Puts a new object in as modified (the factory makes one for a null
  // object); pinned elements stay out of the LRU list. The object, or null.
  void* add_element(IDHandler* piId, void* pObject, bool flPin);
  // Takes the element out (written first when asked and modified) and gives
  // its object to the caller; null when absent.
  void* remove_element(IDHandler* piId, bool flWrite);
  // Evicts up to dwCount unpinned objects, least recently used first; false
  // when a whole pass over the LRU list could not reach the count.
  bool swap_out(DWORD dwCount);
  // Writes a modified object and clears its flag; false when the write failed.
  // An absent element is a warning and true.
  bool flush_element(IDHandler* piId);
  bool is_in_memory(IDHandler* piId);
  // Pins; false when absent.
  bool lock_element(IDHandler* piId);
  // Unpins (back at the LRU tail); false when absent; an unpinned element is unchanged.
  bool unlock_element(IDHandler* piId);
  // True with the flag (false for an absent element); false for a null out pointer.
  bool is_element_modified(IDHandler* piId, bool* pflModified);
  // Sets the flag; true (an absent element is a warning).
  bool set_element_modified(IDHandler* piId, bool flModified);
  // Null: the first held element; else the one after it (bucket by bucket).
  CacheElement* get_next_element_in_memory(CacheElement* pElement);

  DWORD get_number_of_elements() const { return m_dwNumberOfElements; }
  DWORD get_capacity() const { return m_dwCapacity; }

 private:
  CacheElement* find(IDHandler* piId);
  // Drops an element that is in the table and maybe the LRU list.
  void discard(CacheElement* pElement);

  HashTable m_sHashTable;
  LRUList m_sLRUList;
  IDataStorage* m_piStorage;
  DWORD m_dwCapacity;
  DWORD m_dwNumberOfElements;
  DWORD m_dwSwapOutBatch;
  IObjectFactory* m_piFactory;
  ILogger* m_piLogger;
};

}  // namespace KZ_INFRASTRUCTURE
