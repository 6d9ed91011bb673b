// One megablock's look-up and signature tables, and their cache over the
// control files "MBLK%0.4x.CTL" and signature files "MBLK%0.4x.SIG".
#include "repository/VcmLibClasses.h"

#include <cstdio>
#include <cstring>

using namespace KZ_INFRASTRUCTURE;

namespace VCMLIB {

// ---------------------------------------------------------------------------
// LUT

LUT::LUT(DWORD dwJobId, DWORD dwMegablock) : m_flHasSignatureFile(false) {
  // The order matters: the whole record is cleared first, then the entries are set to all ones,
  // the same filling VolumeControl::get_blocks hands out for blocks that were never stored.
  memset(&m_sLUT, 0, sizeof m_sLUT);
  m_sLUT.dwMegablockNumber = dwMegablock;
  memset(m_sLUT.asEntries, 0xFF, sizeof m_sLUT.asEntries);
  clear_signatures(dwJobId, dwMegablock);
}

// Brings the signature record to its empty state. Job, megablock and end mark must be set again
// after the memset, since the record is written to its file byte for byte.
void LUT::clear_signatures(DWORD dwJobId, DWORD dwMegablock) {
  memset(&m_sSignatures, 0, sizeof m_sSignatures);
  m_sSignatures.dwJobId = dwJobId;
  m_sSignatures.dwMegablockNumber = dwMegablock;
  m_sSignatures.dwEndMark = AVER_SIGNATURES_END_MARK;
}

bool LUT::get_lut_at_index(DWORD dwIndex, FSI_MEGABLOCK_LUT_ENTRY_def* psEntry) {
  if (dwIndex >= FSI_BLOCKS_IN_MEGABLOCK || !psEntry) return false;
  *psEntry = m_sLUT.asEntries[dwIndex];
  return true;
}

// Changes the table in memory only. The caller must have the table marked as modified in the
// cache, as VolumeControl::get_writable_lut does for a table its job already owns.
bool LUT::set_lut_at_index(DWORD dwIndex, const FSI_MEGABLOCK_LUT_ENTRY_def* psEntry) {
  if (dwIndex >= FSI_BLOCKS_IN_MEGABLOCK || !psEntry) return false;
  m_sLUT.asEntries[dwIndex] = *psEntry;
  return true;
}

// A block counts as stored only when both its job and its offset are set; one invalid field is
// enough to make it invalid.
bool LUT::is_block_valid(DWORD dwIndex) {
  if (dwIndex >= FSI_BLOCKS_IN_MEGABLOCK) return false;
  const FSI_MEGABLOCK_LUT_ENTRY_def& e = m_sLUT.asEntries[dwIndex];
  return e.dwJobId != FSI_LUT_INVALID && e.dwOffset != FSI_LUT_INVALID;
}

bool LUT::get_lut_job_id_at_index(DWORD dwIndex, DWORD* pdwJobId) {
  if (dwIndex >= FSI_BLOCKS_IN_MEGABLOCK || !pdwJobId) return false;
  *pdwJobId = m_sLUT.asEntries[dwIndex].dwJobId;
  return true;
}

bool LUT::get_aver_signature_at_index(DWORD dwIndex, DWORD* pdwSignature) {
  if (dwIndex >= FSI_BLOCKS_IN_MEGABLOCK || !pdwSignature) return false;
  *pdwSignature = m_sSignatures.adwSignatures[dwIndex];
  return true;
}

bool LUT::set_aver_signature_at_index(DWORD dwIndex, DWORD dwSignature) {
  if (dwIndex >= FSI_BLOCKS_IN_MEGABLOCK) return false;
  m_sSignatures.adwSignatures[dwIndex] = dwSignature;
  // From the first signature on, LUTCache::write_object writes the signature file along with the
  // control file.
  m_flHasSignatureFile = true;
  return true;
}

// Clears the counters and leaves the entries alone. VolumeControl::get_writable_lut relies on this
// after copying an earlier job's table, whose counts don't apply to the new job.
void LUT::reset_lut_metadata() {
  m_sLUT.dwReserved = 0;
  m_sLUT.dwNumberOfBlocksWritten = 0;
  m_sLUT.dwNumberOfValidBlocks = 0;
}

// ---------------------------------------------------------------------------
// LUTCache

LUTCache::LUTCache()
    : m_piRepositoryIO(nullptr),
      m_dwCTLFilesRead(0),
      m_dwCTLFilesWritten(0),
      m_dwSIGFilesRead(0),
      m_dwSIGFilesWritten(0),
      m_dwHits(0),
      m_dwMisses(0) {}

// Must succeed before any table is loaded or stored, because transfer uses m_piRepositoryIO
// without a check.
bool LUTCache::init(DWORD dwCapacity, DWORD dwBuckets, IRepositoryIO* piRepositoryIO) {
  if (!piRepositoryIO) {
    VCMLIB_Trace(eLogError, "LUTCache::init: NULL input\n");
    return false;
  }
  m_dwCTLFilesRead = m_dwCTLFilesWritten = m_dwSIGFilesRead = m_dwSIGFilesWritten = m_dwHits = m_dwMisses = 0;
  m_piRepositoryIO = piRepositoryIO;
  // This object is passed twice since it plays two parts: it loads and stores tables (read_object,
  // write_object) and it creates and frees them (create_instance, free_instance).
  return m_sCache.init(this, dwCapacity, 1, dwBuckets, this, &VCMLIB_LoggerAdapter);
}

// The returned table belongs to the cache; the caller must not delete it. A lookup that yields no
// table returns false but is still counted in the statistics.
bool LUTCache::get_lut(LUTEntryID* piKey, LUT** ppLUT, bool* pflInMemory) {
  if (!ppLUT || !piKey) {
    VCMLIB_Trace(eLogError, "LUTCache::get_lut: NULL input\n");
    return false;
  }
  bool inMemory = false;
  *ppLUT = static_cast<LUT*>(m_sCache.get_element(piKey, &inMemory));
  if (pflInMemory) *pflInMemory = inMemory;
  if (inMemory)
    ++m_dwHits;
  else
    ++m_dwMisses;
  return *ppLUT != nullptr;
}

// Has three outcomes: false for a failed query, true with a null table when there is nothing to
// write back, and true with the table when it is modified. A caller must therefore check both the
// result and the pointer. Hits and misses aren't counted here.
bool LUTCache::get_lut_only_if_modified(LUTEntryID* piKey, LUT** ppLUT) {
  if (!ppLUT) return false;
  *ppLUT = nullptr;
  bool modified = false;
  if (!m_sCache.is_element_modified(piKey, &modified)) return false;
  if (!modified) return true;
  *ppLUT = static_cast<LUT*>(m_sCache.get_element(piKey, nullptr));
  return *ppLUT != nullptr;
}

// Adds a table under a new key without going through get_lut, so the hit and miss counters stay as
// they are.
bool LUTCache::create_lut(LUTEntryID* piKey, LUT** ppLUT, bool flPinned) {
  if (!ppLUT || !piKey) {
    VCMLIB_Trace(eLogError, "LUTCache::create_lut: NULL input\n");
    return false;
  }
  *ppLUT = static_cast<LUT*>(m_sCache.add_element(piKey, nullptr, flPinned));
  if (!*ppLUT) {
    VCMLIB_Trace(eLogError, "LUTCache::create_lut: couldn't create lut\n");
    return false;
  }
  return true;
}

bool LUTCache::flush_lut(LUTEntryID* piKey) { return m_sCache.flush_element(piKey); }

bool LUTCache::set_lut_modified(LUTEntryID* piKey) { return m_sCache.set_element_modified(piKey, true); }

bool LUTCache::lock_lut(LUTEntryID* piKey) { return m_sCache.lock_element(piKey); }

bool LUTCache::unlock_lut(LUTEntryID* piKey) { return m_sCache.unlock_element(piKey); }

bool LUTCache::remove_lut_from_cache(LUTEntryID* piKey, bool flSave) {
  // A table that isn't cached needs no work, so callers may ask for the removal of any key.
  if (!m_sCache.is_in_memory(piKey)) return true;
  // A table whose write-back fails stays cached rather than being lost.
  if (flSave && !m_sCache.flush_element(piKey)) return false;
  // The element leaves the cache first and its table is freed afterwards, so the cache never
  // refers to a deleted table.
  void* object = m_sCache.remove_element(piKey, false);
  if (object) free_instance(object);
  return true;
}

bool LUTCache::remove_all_luts_of_volume(VolumeControlID* piVolume, bool flSave) {
  if (!piVolume) {
    VCMLIB_Trace(eLogError, "LUTCache::remove_all_luts_of_volume: NULL input\n");
    return false;
  }
  CacheElement* element = m_sCache.get_next_element_in_memory(nullptr);
  while (element) {
    // The next one is found before this one may leave the table.
    CacheElement* next = m_sCache.get_next_element_in_memory(element);
    LUTEntryID* key = static_cast<LUTEntryID*>(element->get_id());
    if (key->is_volume_part_equal(piVolume)) {
      // The key belongs to the element and may vanish with it, while the removal and the warning
      // after it still need the identity.
      LUTEntryID copy(*key);
      // A failed removal is only logged; the walk goes on, and the result is true all the same.
      if (!remove_lut_from_cache(&copy, flSave))
        VCMLIB_Trace(eLogWarning, "LUTCache::remove_all_luts_of_volume: remove_lut_from_cache failed on LUT: '%s'\n",
                     copy.get_as_string());
    }
    element = next;
  }
  return true;
}

bool LUTCache::get_lut_cache_state(VCMLIB_LUTCacheState_def* psState) {
  if (!psState) {
    VCMLIB_Trace(eLogError, "LUTCache::get_lut_cache_state: NULL input\n");
    return false;
  }
  psState->dwNumberOfElements = m_sCache.get_number_of_elements();
  psState->dwCTLFilesRead = m_dwCTLFilesRead;
  psState->dwCTLFilesWritten = m_dwCTLFilesWritten;
  psState->dwSIGFilesRead = m_dwSIGFilesRead;
  psState->dwSIGFilesWritten = m_dwSIGFilesWritten;
  psState->dwCapacity = m_sCache.get_capacity();
  psState->dwHits = m_dwHits;
  psState->dwMisses = m_dwMisses;
  // Reading resets the counters, so each call reports the activity since the previous one. With 5
  // hits, then 2 more after a first call, the second call reports 2. Element count and capacity
  // aren't affected.
  m_dwCTLFilesRead = m_dwCTLFilesWritten = m_dwSIGFilesRead = m_dwSIGFilesWritten = m_dwHits = m_dwMisses = 0;
  return true;
}

bool LUTCache::read_object(IDHandler* piId, void* pObject) {
  LUTEntryID* key = static_cast<LUTEntryID*>(piId);
  LUT* lut = static_cast<LUT*>(pObject);
  // The control file is required: without it there is no table. The signature file is optional,
  // and its absence only clears the flag below.
  if (!key || !lut || !read_ctl_file(key, lut)) return false;
  bool whole = read_signature_file(key, lut);
  // A short signature file may have left part of its bytes: start clean.
  if (!whole) lut->clear_signatures(key->get_job_id(), key->get_mb_number());
  lut->set_we_have_signature_file(whole);
  return true;
}

// The control file is written first, and the signature file only for a table that has signatures.
// When the second write fails the result is false although the control file is already written.
bool LUTCache::write_object(IDHandler* piId, void* pObject) {
  LUTEntryID* key = static_cast<LUTEntryID*>(piId);
  LUT* lut = static_cast<LUT*>(pObject);
  if (!key || !lut || !write_ctl_file(key, lut)) return false;
  if (lut->do_we_have_signature_file() && !write_signature_file(key, lut)) {
    VCMLIB_Trace(eLogError, "LUTCache::write_object: Failed to write signature file for lut [%s]\n",
                 key->get_as_string());
    return false;
  }
  return true;
}

// The new table is empty and carries the key's own job and megablock numbers. It is released
// through free_instance.
void* LUTCache::create_instance(IDHandler* piId) {
  LUTEntryID* key = static_cast<LUTEntryID*>(piId);
  if (!key) return nullptr;
  return new LUT(key->get_job_id(), key->get_mb_number());
}

bool LUTCache::free_instance(void* pObject) {
  delete static_cast<LUT*>(pObject);
  return true;
}

// The number is in hexadecimal with at least four digits: megablock 26 gives "MBLK001a.CTL", and
// 0x12345 gives "MBLK12345.CTL". The buffer must hold VCMLIB_FILE_NAME_SIZE characters.
void LUTCache::format_lut_file_name(DWORD dwMegablock, char* pszName) {
  snprintf(pszName, VCMLIB_FILE_NAME_SIZE, "MBLK%04x.CTL", static_cast<unsigned>(dwMegablock));
}

void LUTCache::format_signature_file_name(DWORD dwMegablock, char* pszName) {
  snprintf(pszName, VCMLIB_FILE_NAME_SIZE, "MBLK%04x.SIG", static_cast<unsigned>(dwMegablock));
}

// Does all four file operations: flSignatures picks the record and the file name, flWrite the
// direction. The file holds the structure's bytes as they lie in memory, so changing a structure's
// layout changes the file format.
bool LUTCache::transfer(LUTEntryID* piKey, LUT* pLUT, bool flSignatures, bool flWrite) {
  char name[VCMLIB_FILE_NAME_SIZE];
  if (flSignatures)
    format_signature_file_name(piKey->get_mb_number(), name);
  else
    format_lut_file_name(piKey->get_mb_number(), name);
  void* record = flSignatures ? static_cast<void*>(pLUT->get_sig_info()) : static_cast<void*>(pLUT->get_lut());
  const int size = flSignatures ? sizeof(AVER_MEGABLOCK_SIGNATURES_INFORMATION_def) : sizeof(FSI_MEGABLOCK_LUT);
  unsigned long handle = m_piRepositoryIO->open_file(piKey->get_path(), piKey->get_path_length(),
                                                      piKey->get_job_id(), name,
                                                      flWrite ? IRepositoryIO::eCreate : IRepositoryIO::eRead);
  // Starts at -1 so that a file that couldn't be opened fails the size comparison below just like
  // a short transfer.
  int n = -1;
  if (handle) {
    n = flWrite ? m_piRepositoryIO->write(handle, record, size) : m_piRepositoryIO->read(handle, record, size);
    m_piRepositoryIO->close_file(handle);
  }
  if (n != size) {
    // Only a missing control file is reported here. A missing signature file is an ordinary case,
    // and write_object reports a failed signature write itself.
    if (!flSignatures && !flWrite)
      VCMLIB_Trace(eLogError, "LUTCache::read_ctl_file: control file '%s' of job %d is missing or short\n", name,
                   static_cast<int>(piKey->get_job_id()));
    return false;
  }
  // Picks the counter for this kind of file and direction; only complete transfers get this far
  // and are counted.
  DWORD& counter = flSignatures ? (flWrite ? m_dwSIGFilesWritten : m_dwSIGFilesRead)
                                : (flWrite ? m_dwCTLFilesWritten : m_dwCTLFilesRead);
  ++counter;
  return true;
}

bool LUTCache::read_ctl_file(LUTEntryID* piKey, LUT* pLUT) { return transfer(piKey, pLUT, false, false); }

bool LUTCache::write_ctl_file(LUTEntryID* piKey, LUT* pLUT) { return transfer(piKey, pLUT, false, true); }

bool LUTCache::read_signature_file(LUTEntryID* piKey, LUT* pLUT) { return transfer(piKey, pLUT, true, false); }

bool LUTCache::write_signature_file(LUTEntryID* piKey, LUT* pLUT) { return transfer(piKey, pLUT, true, true); }

}  // namespace VCMLIB
