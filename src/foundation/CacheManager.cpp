/*
 * Holds a bounded set of objects by pairing a hash table, which finds an element by identity, with
 * a list in order of use, which picks what to evict. A miss in get_element runs through swap_out
 * for room, the factory for an empty object, the storage for its content, and then both
 * structures. Each element remembers its node in the use list, so a hit, a pin or a removal
 * reaches that node without a search, and a null place there means pinned. swap_out and
 * remove_element take elements out through discard, which keeps table, list and count in step.
 * init must succeed first: until then the operations answer null or false.
 */
#include "foundation/CacheManager.h"

namespace KZ_INFRASTRUCTURE {

// One pool serves the nodes of both lists of a cache, so they must be alike.
static_assert(sizeof(CacheManager::LRUList::ListNode) == sizeof(HashTable::BucketList::ListNode));

// ---------------------------------------------------------------------------
// HashTable

HashTable::~HashTable() { delete[] m_pBuckets; }

// The members are set only once the bucket array exists, so a failed call leaves the table unmade
// and init can be tried again. A bucket count of 0 is refused because every lookup takes the hash
// modulo that count.
bool HashTable::init(DWORD dwBuckets, ILogger* piLogger) {
  if (m_pBuckets || dwBuckets == 0 || !piLogger) return false;
  m_pBuckets = new (std::nothrow) BucketList[dwBuckets];
  if (!m_pBuckets) return false;
  m_dwBuckets = dwBuckets;
  m_piLogger = piLogger;
  return true;
}

// Walks the whole chain of the identity's bucket before appending, which is what keeps identities
// unique. With 16 buckets a hash of 37 lands in bucket 5, and only that chain is compared. Before
// init the refusal is silent, since there is no logger yet.
bool HashTable::add_data_element(DataElement* pElement) {
  if (!m_pBuckets) return false;
  if (!pElement || !pElement->get_id()) {
    m_piLogger->trace(eLogError, "HashTable::add_data_element: NULL input");
    return false;
  }
  IDHandler* id = pElement->get_id();
  BucketList& bucket = m_pBuckets[id->hash() % m_dwBuckets];
  for (BucketList::ListNode* n = bucket.get_first(); n; n = bucket.get_next(n)) {
    if (n->get_value()->get_id()->is_equal(id)) {
      m_piLogger->trace(eLogError, "HashTable::add_data_element: The element '%s' is already in the list",
                        id->get_as_string());
      return false;
    }
  }
  return bucket.add_tail(pElement) != nullptr;
}

// Shared by lookup and removal, so both find an element by the same rule. A null identity is
// logged here, which is why the cache methods that get null back from find log only for a non-null
// identity.
DataElement* HashTable::find_or_remove_element(IDHandler* piId, bool flRemove) {
  if (!m_pBuckets) return nullptr;
  if (!piId) {
    m_piLogger->trace(eLogError, "HashTable::find_or_remove_element: NULL input");
    return nullptr;
  }
  BucketList& bucket = m_pBuckets[piId->hash() % m_dwBuckets];
  for (BucketList::ListNode* n = bucket.get_first(); n; n = bucket.get_next(n)) {
    DataElement* e = n->get_value();
    if (e->get_id()->is_equal(piId)) {
      // remove frees the node, so the element was read from it beforehand and the loop is left at
      // once.
      if (flRemove) bucket.remove(n);
      return e;
    }
  }
  return nullptr;
}

DataElement* HashTable::get_data_element(IDHandler* piId) { return find_or_remove_element(piId, false); }

DataElement* HashTable::remove_data_element(IDHandler* piId) { return find_or_remove_element(piId, true); }

// A start equal to the bucket count is valid and gives null; get_next_element relies on this when
// it steps past the last bucket.
DataElement* HashTable::first_from_bucket(DWORD dwBucket) {
  for (DWORD b = dwBucket; b < m_dwBuckets; ++b) {
    BucketList::ListNode* n = m_pBuckets[b].get_first();
    if (n) return n->get_value();
  }
  return nullptr;
}

// The element itself is the cursor: its identity is hashed again to find the bucket, then the
// chain is searched for the same pointer. The element must therefore still be alive; a caller that
// removes while walking has to fetch the next element before it lets the current one go.
DataElement* HashTable::get_next_element(DataElement* pElement) {
  if (!m_pBuckets) return nullptr;
  if (!pElement) return first_from_bucket(0);
  if (!pElement->get_id()) return nullptr;
  DWORD b = pElement->get_id()->hash() % m_dwBuckets;
  BucketList& bucket = m_pBuckets[b];
  for (BucketList::ListNode* n = bucket.get_first(); n; n = bucket.get_next(n)) {
    if (n->get_value() != pElement) continue;
    BucketList::ListNode* next = bucket.get_next(n);
    return next ? next->get_value() : first_from_bucket(b + 1);
  }
  return nullptr;
}

// Each call searches from bucket 0 again, so no position is kept between calls.
DataElement* HashTable::pop_element() {
  if (!m_pBuckets) return nullptr;
  for (DWORD b = 0; b < m_dwBuckets; ++b) {
    DataElement* e;
    if (m_pBuckets[b].pop_head(&e)) return e;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// CacheManager

CacheManager::CacheManager()
    : m_piStorage(nullptr),
      m_dwCapacity(0),
      m_dwNumberOfElements(0),
      m_dwSwapOutBatch(0),
      m_piFactory(nullptr),
      m_piLogger(nullptr) {}

CacheManager::~CacheManager() {}

// Stops at the first pool that is refused, and the pools accepted before it stay set. A repeated
// call passes over those, because MemoryBase::init answers true once a pool is in place.
bool CacheManager::init_cache_memory_management(IMemoryMgrObject* piElementPool, IMemoryMgrObject* piLRUNodePool,
                                                IMemoryMgrObject* piHashNodePool, ILogger* piLogger) {
  const char* failure = nullptr;
  if (!MemoryBase<CacheElement, CACHE_TAG_CACHE_ELEMENT>::init(piElementPool))
    failure = "CacheManager::init_cache_memory_management: CacheElement::init failed";
  else if (!LRUList::init(piLRUNodePool))
    failure = "CacheManager::init_cache_memory_management: CacheElementList::init failed";
  else if (!HashTable::BucketList::init(piHashNodePool))
    failure = "CacheManager::init_cache_memory_management: DataElementList::init failed";
  if (!failure) return true;
  if (piLogger) piLogger->trace(eLogError, "%s", failure);
  return false;
}

bool CacheManager::init(IDataStorage* piStorage, DWORD dwCapacity, DWORD dwSwapOutBatch, DWORD dwBuckets,
                        IObjectFactory* piFactory, ILogger* piLogger) {
  // A non-zero capacity doubles as the mark of an initialised cache, and the other operations test
  // it too.
  if (m_dwCapacity) return false;
  // A cache without any of these would fail at its first miss or eviction,
  // so nothing is kept and the cache stays uninitialised.
  if (!dwCapacity || !piStorage || !piFactory || !piLogger) return false;
  // Made before any member is set, so a failure here leaves the capacity 0 and init may be called
  // again.
  if (!m_sHashTable.init(dwBuckets, piLogger)) return false;
  m_piStorage = piStorage;
  m_dwNumberOfElements = 0;
  m_dwCapacity = dwCapacity;
  // With a batch of 0, swap_out would evict nothing and still answer true, so a full cache could
  // never take another element.
  m_dwSwapOutBatch = dwSwapOutBatch ? dwSwapOutBatch : 1;
  m_piFactory = piFactory;
  m_piLogger = piLogger;
  return true;
}

// The downcast holds because the cache puts nothing but CacheElement objects into its table.
CacheElement* CacheManager::find(IDHandler* piId) {
  return static_cast<CacheElement*>(m_sHashTable.get_data_element(piId));
}

// Deleting the element destroys its identity but not the object, so callers read the data pointer
// first and decide what becomes of it. The identity is needed for the table removal, hence the
// delete comes last.
void CacheManager::discard(CacheElement* pElement) {
  m_sHashTable.remove_data_element(pElement->get_id());
  if (LIST_ENTRY* place = pElement->get_place_in_LRU_list()) m_sLRUList.remove(LRUList::get_node_by_position(place));
  --m_dwNumberOfElements;
  delete pElement;
}

// The returned object still belongs to the cache. A later get_element or add_element may evict and
// free it, so a caller that keeps the pointer across such calls must pin it with lock_element.
void* CacheManager::get_element(IDHandler* piId, bool* pInMemory) {
  if (!m_dwCapacity) return nullptr;
  CacheElement* element = find(piId);
  // Written before the load is tried, so it is also set when the miss then fails.
  if (pInMemory) *pInMemory = element != nullptr;
  if (element) {
    // A pinned element has no place and must stay out of the list, so a hit leaves it alone.
    if (LIST_ENTRY* place = element->get_place_in_LRU_list())
      element->set_place_in_LRU_list(m_sLRUList.move_to_back(LRUList::get_node_by_position(place)));
  } else {
    if (!piId) return nullptr;
    // Room is made before anything is created. With capacity 100, batch 10 and 100 elements held,
    // eviction leaves 90 and the new one makes 91. The count is tested again because swap_out also
    // answers true when the list is empty: if everything is pinned, nothing was freed.
    if (m_dwNumberOfElements >= m_dwCapacity) {
      if (!swap_out(m_dwSwapOutBatch) || m_dwNumberOfElements >= m_dwCapacity) {
        m_piLogger->trace(eLogError, "CacheManager::get_element: swap_out method failed (id='%s')",
                          piId->get_as_string());
        return nullptr;
      }
    }
    void* object = m_piFactory->create_instance(piId);
    if (!object) {
      m_piLogger->trace(eLogError, "CacheManager::get_element: can't allocated element (id='%s')",
                        piId->get_as_string());
      return nullptr;
    }
    if (!m_piStorage->read_object(piId, object)) {
      m_piFactory->free_instance(object);
      return nullptr;
    }
    IDHandler* clone = piId->clone();
    // The class's operator new gives null instead of throwing, and then no constructor has run.
    // The clone has no owner in that case and is deleted by hand; once the element exists, its
    // destructor does that.
    element = clone ? new CacheElement(clone, object) : nullptr;
    if (!element) {
      delete clone;
      m_piFactory->free_instance(object);
      return nullptr;
    }
    m_sHashTable.add_data_element(element);
    LIST_ENTRY* place = m_sLRUList.add_tail(element);
    if (!place) {
      // An element outside the LRU list and not pinned could never leave.
      m_sHashTable.remove_data_element(element->get_id());
      // discard is not used here because it would lower a count that has not been raised yet.
      delete element;
      m_piFactory->free_instance(object);
      return nullptr;
    }
    element->set_place_in_LRU_list(place);
    ++m_dwNumberOfElements;
  }
  if (!element->get_data())
    m_piLogger->trace(eLogWarning, "CacheManager::get_element: data inside CacheElement is NULL, id= '%s'",
                      piId->get_as_string());
  return element->get_data();
}

// On success the cache takes the object over and later frees it through the factory, so a caller's
// object must be one that free_instance accepts. On failure a caller's object stays with the
// caller, and only one made here is given back.
void* CacheManager::add_element(IDHandler* piId, void* pObject, bool flPin) {
  if (!m_dwCapacity) return nullptr;
  if (!piId) {
    m_piLogger->trace(eLogError, "CacheManager::add_element: CacheManager::add_element: NULL input");
    return nullptr;
  }
  bool made = false;
  if (!pObject) {
    pObject = m_piFactory->create_instance(piId);
    if (!pObject) {
      m_piLogger->trace(eLogError, "CacheManager::add_element: can't allocated element (id='%s')",
                        piId->get_as_string());
      return nullptr;
    }
    made = true;
  }
  if (m_dwNumberOfElements >= m_dwCapacity) {
    if (!swap_out(m_dwSwapOutBatch) || m_dwNumberOfElements >= m_dwCapacity) {
      m_piLogger->trace(eLogError, "CacheManager::add_element: swap_out method failed (id='%s')",
                        piId->get_as_string());
      if (made) m_piFactory->free_instance(pObject);
      return nullptr;
    }
  }
  IDHandler* clone = piId->clone();
  CacheElement* element = clone ? new CacheElement(clone, pObject) : nullptr;
  if (!element) {
    delete clone;
    if (made) m_piFactory->free_instance(pObject);
    return nullptr;
  }
  // The object has not been written by this cache, and swap_out frees unmodified objects without
  // writing them, so without this flag its content would be lost at eviction.
  element->set_modified(true);
  // This is where an identity already held is refused. Deleting the element also deletes the
  // clone, so the log line uses the caller's identity.
  if (!m_sHashTable.add_data_element(element)) {
    delete element;
    if (made) m_piFactory->free_instance(pObject);
    m_piLogger->trace(eLogError, "CacheManager::add_element: Can't add to hash table element %s",
                      piId->get_as_string());
    return nullptr;
  }
  if (!flPin) {
    LIST_ENTRY* place = m_sLRUList.add_tail(element);
    if (!place) {
      m_sHashTable.remove_data_element(element->get_id());
      delete element;
      if (made) m_piFactory->free_instance(pObject);
      return nullptr;
    }
    element->set_place_in_LRU_list(place);
  }
  // Raised last, so none of the failure returns above has to undo it.
  ++m_dwNumberOfElements;
  return pObject;
}

// Takes elements from the head, and moves one whose write fails to the tail, still modified. The
// budget, the list length at the start, lets each element be tried once, so failing writes cannot
// keep the loop turning. With A, B, C held, a count of 3 and A failing, B and C are evicted, A
// remains and the answer is false.
bool CacheManager::swap_out(DWORD dwCount) {
  if (!m_dwCapacity) return false;
  DWORD budget = m_sLRUList.get_count();
  DWORD evicted = 0;
  while (evicted < dwCount && !m_sLRUList.is_empty() && budget) {
    --budget;
    LRUList::ListNode* head = m_sLRUList.get_first();
    CacheElement* element = head->get_value();
    if (element->is_modified()) {
      if (!m_piStorage->write_object(element->get_id(), element->get_data())) {
        m_piLogger->trace(eLogError, "CacheManager::swap_out: Can't write object (id='%s')",
                          element->get_id()->get_as_string());
        element->set_place_in_LRU_list(m_sLRUList.move_to_back(head));
        continue;
      }
      element->set_modified(false);
    }
    // Read out first, because discard deletes the element that holds the pointer.
    void* object = element->get_data();
    discard(element);
    m_piFactory->free_instance(object);
    ++evicted;
  }
  // Reached only when failed writes left elements behind. A list emptied before the count was met
  // is a success: 5 unpinned elements and a count of 10 evict 5 and answer true.
  if (evicted < dwCount && !budget && !m_sLRUList.is_empty()) {
    m_piLogger->trace(eLogError,
                      "CacheManager::swap_out: Pass over all the list and can't swap out reqwusted amount of "
                      "objects(%d)",
                      static_cast<int>(dwCount));
    return false;
  }
  return true;
}

// Works on pinned elements too. A failed write is only logged: the element still leaves the cache,
// and the object goes to the caller with its unsaved changes. With flWrite false, changes are not
// written at all.
void* CacheManager::remove_element(IDHandler* piId, bool flWrite) {
  if (!m_dwCapacity) return nullptr;
  CacheElement* element = find(piId);
  if (!element) return nullptr;
  void* object = element->get_data();
  if (flWrite && element->is_modified() && !m_piStorage->write_object(element->get_id(), object))
    m_piLogger->trace(eLogError, "CacheManager::remove_element: Failed to save element: %s",
                      element->get_id()->get_as_string());
  discard(element);
  return object;
}

// The element stays in the cache, and its pin and its place in the eviction order do not change.
// The flag is cleared only after a successful write, so a failed flush can be repeated.
bool CacheManager::flush_element(IDHandler* piId) {
  if (!m_dwCapacity) return false;
  CacheElement* element = find(piId);
  if (!element) {
    if (piId)
      m_piLogger->trace(eLogWarning, "CacheManager::flush_element: Element '%s' is notin memory",
                        piId->get_as_string());
    return true;
  }
  if (element->is_modified()) {
    if (!m_piStorage->write_object(element->get_id(), element->get_data())) {
      m_piLogger->trace(eLogError, "CacheManager::flush_element: Couldn't write object with id '%s'",
                        element->get_id()->get_as_string());
      return false;
    }
    element->set_modified(false);
  }
  return true;
}

// Asking does not count as a use: the eviction order stays as it is.
bool CacheManager::is_in_memory(IDHandler* piId) { return m_dwCapacity && find(piId) != nullptr; }

// A pin is a state and not a count, so one unlock_element undoes any number of locks. Pinned
// elements still count against the capacity, and a cache full of them refuses new ones.
bool CacheManager::lock_element(IDHandler* piId) {
  if (!m_dwCapacity) return false;
  CacheElement* element = find(piId);
  if (!element) {
    if (piId)
      m_piLogger->trace(eLogError, "CacheManager::lock_element: element '%s' not in memory", piId->get_as_string());
    return false;
  }
  if (LIST_ENTRY* place = element->get_place_in_LRU_list()) {
    m_sLRUList.remove(LRUList::get_node_by_position(place));
    // remove has freed the node, so the old place must not be left for a later hit or unlock to
    // follow.
    element->set_place_in_LRU_list(nullptr);
  }
  return true;
}

bool CacheManager::unlock_element(IDHandler* piId) {
  if (!m_dwCapacity) return false;
  CacheElement* element = find(piId);
  if (!element) {
    if (piId)
      m_piLogger->trace(eLogError, "CacheManager::unlock_element: element '%s' not in memory",
                        piId->get_as_string());
    return false;
  }
  // The test keeps an unpinned element from getting a second node, which would put it in the list
  // twice.
  if (!element->get_place_in_LRU_list()) {
    LIST_ENTRY* place = m_sLRUList.add_tail(element);
    if (!place) return false;  // still pinned
    element->set_place_in_LRU_list(place);
  }
  return true;
}

// An absent element and an unmodified one give the same answer; is_in_memory tells them apart.
bool CacheManager::is_element_modified(IDHandler* piId, bool* pflModified) {
  if (!m_dwCapacity) return false;
  if (!pflModified) {
    m_piLogger->trace(eLogError, "CacheManager::is_element_modified: NULL input");
    return false;
  }
  CacheElement* element = find(piId);
  *pflModified = element && element->is_modified();
  return true;
}

// A caller that changes an object through its pointer must set the flag here, or eviction frees
// the object without writing it. Clearing the flag drops that write in the same way.
bool CacheManager::set_element_modified(IDHandler* piId, bool flModified) {
  if (!m_dwCapacity) return false;
  CacheElement* element = find(piId);
  if (!element) {
    if (piId)
      m_piLogger->trace(eLogWarning, "CacheManager::set_element_modified: element '%s' not in memory",
                        piId->get_as_string());
    return true;
  }
  element->set_modified(flModified);
  return true;
}

// Walks in bucket order, not in order of use, and includes pinned elements. The cursor must still
// be held, so a call that may evict it must not come between two steps.
CacheElement* CacheManager::get_next_element_in_memory(CacheElement* pElement) {
  return static_cast<CacheElement*>(m_sHashTable.get_next_element(pElement));
}

}  // namespace KZ_INFRASTRUCTURE
