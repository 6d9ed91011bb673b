// The block-map library: the manager of the volume and look-up-table caches
// and the VCMLIB_S_ functions, each run whole under the library's one lock.
#include "repository/VcmLib.h"

#include "repository/VcmLibClasses.h"

#include <atomic>
#include <new>

using namespace KZ_INFRASTRUCTURE;
using VCMLIB::LUT;
using VCMLIB::VolumeControl;
using VCMLIB::VolumeControlID;
using VCMLIB::VolumeControlManager;

namespace VCMLIB {

// ---------------------------------------------------------------------------
// VolumeControlManager

VolumeControlManager::VolumeControlManager() : m_piRepositoryIO(nullptr), m_flLastReadMissing(false) {}

// Stores the repository and sets up both caches. The manager passes itself to the volume cache,
// which calls back into read_object, write_object, create_instance and free_instance; the
// look-up-table cache is given the repository directly. Returns false on a null repository or when
// either cache fails, and the caller must then discard the manager, as VCMLIB_S_Init does.
bool VolumeControlManager::init(DWORD dwVolumeCapacity, DWORD dwVolumeBuckets, DWORD dwLUTCapacity, DWORD dwLUTBuckets,
                                IRepositoryIO* piRepositoryIO) {
  if (!piRepositoryIO) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::init: NULL input\n");
    return false;
  }
  // Set before the caches because read_object and write_object hand this pointer to the bitmap
  // calls on the volume cache's behalf.
  m_piRepositoryIO = piRepositoryIO;
  // The volume cache comes first, and the look-up-table cache is not tried if it fails.
  if (!m_sVolumeCache.init(this, dwVolumeCapacity, 1, dwVolumeBuckets, this, &VCMLIB_LoggerAdapter) ||
      !m_sLUTCache.init(dwLUTCapacity, dwLUTBuckets, piRepositoryIO)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::init: VolumeControl Cache init failed\n");
    return false;
  }
  return true;
}

// Fills a volume object from its bitmap file. The return value alone can't tell an absent file
// from one that failed to read, so the reason is left in m_flLastReadMissing for load_volume to
// pick up.
bool VolumeControlManager::read_object(IDHandler*, void* pObject) {
  VolumeControl* volume = static_cast<VolumeControl*>(pObject);
  if (volume->read_bitmap(m_piRepositoryIO)) return true;
  // Assigned only on a failed read, so a successful read leaves the earlier value standing.
  // load_volume clears the flag before each lookup for that reason.
  m_flLastReadMissing = volume->was_bitmap_file_missing();
  return false;
}

// The cache hands over the volume it evicts, flushes or removes.
bool VolumeControlManager::write_object(IDHandler* piId, void* pObject) {
  // Only the bitmap is written here. The look-up tables live in their own cache and are flushed
  // separately, as flush_volume does.
  VolumeControl* volume = static_cast<VolumeControl*>(pObject);
  if (!volume) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::write_object: Couldn't get Volume Control from cache: id '%s'\n",
                 piId ? piId->get_as_string() : "");
    return false;
  }
  if (!volume->write_bitmap(m_piRepositoryIO)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::write_object: write_bitmap() failed (id='%s')\n",
                 volume->get_id()->get_as_string());
    return false;
  }
  return true;
}

// Makes the empty object for an identity; its bitmap is filled in separately by read_object. The
// identity must really be a VolumeControlID, because the cast is unchecked.
void* VolumeControlManager::create_instance(IDHandler* piId) {
  if (!piId) return nullptr;
  return new VolumeControl(*static_cast<VolumeControlID*>(piId));
}

// Counterpart of create_instance. The manager also calls it directly on objects it has taken out
// of the cache with remove_element, where freeing them becomes its own duty.
bool VolumeControlManager::free_instance(void* pObject) {
  delete static_cast<VolumeControl*>(pObject);
  return true;
}

// Looks a volume up in the cache, with a read from the repository behind it, and reports why a
// lookup failed. *pflMissing becomes true only if no volume came back and the read found no bitmap
// file; a damaged file gives a null volume with false. The two callers that may start a new volume
// depend on this difference.
VolumeControl* VolumeControlManager::load_volume(VolumeControlID* piId, bool* pflMissing) {
  // Without this reset, a lookup that fails before reaching read_object would report the answer
  // left by an earlier volume.
  m_flLastReadMissing = false;
  VolumeControl* volume = static_cast<VolumeControl*>(m_sVolumeCache.get_element(piId, nullptr));
  if (pflMissing) *pflMissing = !volume && m_flLastReadMissing;
  return volume;
}

// The form for callers that need an existing volume and don't care why it is absent. The result
// belongs to the cache and may be evicted by the next lookup of another volume, so it must not be
// kept across one.
VolumeControl* VolumeControlManager::get_volume(VolumeControlID* piId) {
  if (!piId) return nullptr;
  return load_volume(piId, nullptr);
}

// Adds a volume without reading the repository. Call it only after load_volume has reported the
// file missing, as both callers do; otherwise the empty bitmap could later be written over an
// existing one.
VolumeControl* VolumeControlManager::add_new_volume(VolumeControlID* piId) {
  return static_cast<VolumeControl*>(m_sVolumeCache.add_element(piId, nullptr, false));
}

// Reads the entries of a run of blocks through the volume and the look-up-table cache. A volume
// that can't be loaded is an error here and is not created, unlike in set_blocks.
bool VolumeControlManager::get_blocks(VolumeControlID* piId, QWORD qwFirst, DWORD dwCount,
                                      FSI_MEGABLOCK_LUT_ENTRY_def* psEntries) {
  if (qwFirst > VCMLIB_MAX_BLOCK_NUMBER) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::get_blocks: Block number out of bounds %llX\n",
                 static_cast<unsigned long long>(qwFirst));
    return false;
  }
  VolumeControl* volume = get_volume(piId);
  if (!volume) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::get_blocks: get_element from VolCtl Cache failed, id = '%s'\n",
                 piId->get_as_string());
    return false;
  }
  // A count of zero succeeds once the volume has been loaded and leaves psEntries untouched.
  // VCMLIB_S_OpenVolumeControlData uses this to test and load a volume with a null entry pointer.
  if (!dwCount) return true;
  if (!volume->get_blocks(qwFirst, dwCount, psEntries, &m_sLUTCache)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::get_block: VolumeControl::get_block failed, id = '%s'\n",
                 piId->get_as_string());
    return false;
  }
  return true;
}

// Writes a run of entries and starts the volume if it has no bitmap file yet, so a first write
// needs no prior create call. flUniform is passed down to tell an array of entries from a single
// entry meant for the whole run.
bool VolumeControlManager::set_blocks(VolumeControlID* piId, QWORD qwFirst, DWORD dwCount,
                                      const FSI_MEGABLOCK_LUT_ENTRY_def* psEntries, bool flUniform) {
  if (qwFirst > VCMLIB_MAX_BLOCK_NUMBER) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::set_blocks: Block number out of bounds %llX\n",
                 static_cast<unsigned long long>(qwFirst));
    return false;
  }
  bool missing = false;
  VolumeControl* volume = load_volume(piId, &missing);
  // Only a volume without a bitmap file starts anew: a damaged file is kept.
  if (!volume && missing) volume = add_new_volume(piId);
  if (!volume) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::set_block: failed creating new VolumeControl (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  // The result is held back until the volume is marked modified. A run that fails partway may
  // already have changed the bitmap, and those changes must still reach the repository.
  bool ok = volume->set_blocks(qwFirst, dwCount, psEntries, &m_sLUTCache, flUniform);
  m_sVolumeCache.set_element_modified(piId, true);
  if (!ok) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::set_block: VolumeControl::set_block failed (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  return true;
}

// Starts an empty volume only when the identity is neither cached nor on file. The volume given
// back through ppVolume stays owned by the cache, and ppVolume is written only on success and may
// be null.
bool VolumeControlManager::create_new_volume(VolumeControlID* piId, VolumeControl** ppVolume) {
  if (!piId) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::create_new_volume: NULL input\n");
    return false;
  }
  bool missing = false;
  // The memory test comes first because a volume created earlier may not have been written yet and
  // so has no file to find. If it is not cached, a successful load also proves that the volume
  // exists.
  if (m_sVolumeCache.is_in_memory(piId) || load_volume(piId, &missing)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::copy_volume: The Destination volume '%s' already exists \n",
                 piId->get_as_string());
    return false;
  }
  // Not loaded and not missing means there is a bitmap file that failed to read. Creating an empty
  // volume now would let a later flush replace that file, so the call fails instead.
  if (!missing) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::create_new_volume: the bitmap file of '%s' can't be read\n",
                 piId->get_as_string());
    return false;
  }
  VolumeControl* volume = add_new_volume(piId);
  if (!volume) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::create_new_volume: get_elemnt fro  VolCtl Cache failed (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  if (ppVolume) *ppVolume = volume;
  return true;
}

// Clones the bitmap of an existing volume into a newly created one. The destination must not exist
// yet, and the cache has to hold both volumes at once for the clone. The copy is only marked
// modified here; it reaches the repository on a later flush or eviction.
bool VolumeControlManager::copy_volume(VolumeControlID* piSource, VolumeControlID* piDestination) {
  VolumeControl* source = get_volume(piSource);
  if (!source) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::copy_volume: get_elemnt of source from cache failed (id='%s')\n",
                 piSource ? piSource->get_as_string() : "");
    return false;
  }
  VolumeControl* destination;
  if (!create_new_volume(piDestination, &destination)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::copy_volume: Failed to create destination volume '%s'\n",
                 piDestination ? piDestination->get_as_string() : "");
    return false;
  }
  // Making room for the destination may have evicted the source: take it
  // again, and make sure that did not evict the destination in turn.
  source = get_volume(piSource);
  // The destination pointer was obtained before the second lookup of the source, and it is usable
  // only while its element is still cached. This test therefore has to stand between that lookup
  // and clone_bitmap.
  if (!source || !m_sVolumeCache.is_in_memory(piDestination)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::copy_volume: volume cache too small to hold both volumes\n");
    return false;
  }
  if (!source->clone_bitmap(destination)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::copy_volume: Failed to clone bitmap\n");
    return false;
  }
  if (!m_sVolumeCache.set_element_modified(piDestination, true))
    VCMLIB_Trace(eLogError,
                 "VolumeControlManager::copy_volume: VolumeControlCache::set_element_modified failed (id='%s')\n",
                 piDestination->get_as_string());
  return true;
}

// Writes a volume out in a fixed order: look-up tables, then the bitmap, then the optional unlock.
// Each step runs only if the one before succeeded, so a failed table flush keeps this method from
// writing the bitmap. A volume that is not cached is loaded first.
bool VolumeControlManager::flush_volume(VolumeControlID* piId, bool flUnlock) {
  VolumeControl* volume = get_volume(piId);
  if (!volume) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::flush_volume: get_elemnt from cache failed (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  if (!volume->flush_all_luts_of_volume(&m_sLUTCache, false)) {
    VCMLIB_Trace(eLogError,
                 "VolumeControlManager::flush_volume: VolumeControl::flush_all_luts_of_volume failed (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  if (!m_sVolumeCache.flush_element(piId)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::flush_volume: Flush of the volume failed (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  // The lock is released last, so a volume whose flush failed stays locked and its unwritten state
  // is still held under that lock.
  if (flUnlock && !m_sVolumeCache.unlock_element(piId)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::flush_volume: unlocking of the volume failed (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  return true;
}

// Applies the job change to the bitmap as stored in the repository, not to the cached one. It
// drops the cached copy, reads the file again, updates it, writes it back and drops it once more,
// so the next access starts from the file. Unsaved changes are lost on the way; a caller who wants
// them must flush first.
bool VolumeControlManager::update_bitmap_for_volume(VolumeControlID* piId, DWORD dwUpToJob, DWORD dwNewJob) {
  // The first false means that nothing is saved, the second that the removal is not for all jobs.
  // An uncached volume is fine: then only its cached look-up tables are dropped.
  if (!remove_volume_from_cache(piId, false, false)) {
    VCMLIB_Trace(eLogError,
                 "VolumeControlManager::update_bitmap_for_volume: failed to remove volume from cache(id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  VolumeControl* volume = get_volume(piId);
  if (!volume) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::update_bitmap_for_volume: get_elemnt from cache failed (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  volume->update_bitmap(dwUpToJob, dwNewJob);
  if (!m_sVolumeCache.set_element_modified(piId, true)) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::update_bitmap_for_volume: Can't set as modified (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  // The result is kept and tested only after the removal, so the updated copy leaves the cache
  // whether or not it could be written. Returning early here would leave a bitmap in memory that
  // differs from the file.
  bool written = m_sVolumeCache.flush_element(piId);
  void* object = m_sVolumeCache.remove_element(piId, false);
  // remove_element hands back the object or null, and after the removal the manager must free it.
  if (object) free_instance(object);
  if (!written) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::update_bitmap_for_volume: Flush of the volume failed (id='%s')\n",
                 piId->get_as_string());
    return false;
  }
  return true;
}

// Drops a volume and its look-up tables from the caches, writing them first if flSave is set.
// Without flSave, unwritten changes are discarded. Having nothing cached counts as success, so the
// call may be repeated.
bool VolumeControlManager::remove_volume_from_cache(VolumeControlID* piId, bool flSave, bool flAllJobs) {
  if (!piId) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::remove_volume_from_cache: NULL input\n");
    return false;
  }
  // Avoids reading a bitmap just to throw it away: tables can outlive their volume in the cache,
  // and they are removed by identity. With flAllJobs the volume is loaded even if uncached,
  // because that removal goes through the volume object.
  if (!flAllJobs && !m_sVolumeCache.is_in_memory(piId)) {
    if (!m_sLUTCache.remove_all_luts_of_volume(piId, flSave)) {
      VCMLIB_Trace(eLogError,
                   "VolumeControlManager::remove_volume_from_cache: remove_all_luts_of_volume failed for vol %s\n",
                   piId->get_as_string());
      return false;
    }
    return true;
  }
  VolumeControl* volume = get_volume(piId);
  // Reached when the volume could not be loaded. No volume object is left to drop, so this is
  // traced as information and returned as success.
  if (!volume) {
    VCMLIB_Trace(eLogInformation,
                 "VolumeControlManager::remove_volume_from_cache: Volume not in cache, nothing to remove (id='%s')\n",
                 piId->get_as_string());
    return true;
  }
  // The tables go before the bitmap, the same order as in flush_volume, and while the volume
  // object needed to find them still exists.
  volume->remove_all_luts_of_volume(&m_sLUTCache, flSave, flAllJobs);
  // A bitmap that cannot be written stays cached rather than being lost.
  if (flSave && !m_sVolumeCache.flush_element(piId)) return false;
  // The object is detached first and freed afterwards, so the cache never holds a pointer to a
  // deleted volume.
  void* object = m_sVolumeCache.remove_element(piId, false);
  if (!object) return false;
  free_instance(object);
  return true;
}

// Locks the volume's element in the cache. This is separate from the library lock, which lasts for
// a single VCMLIB_S_ call: an element lock stays until unlock_volume or a flush_volume with
// flUnlock.
bool VolumeControlManager::lock_volume(VolumeControlID* piId) { return m_sVolumeCache.lock_element(piId); }

bool VolumeControlManager::unlock_volume(VolumeControlID* piId) { return m_sVolumeCache.unlock_element(piId); }

// The scans and counters: the volume from the cache, then its operation.
#define VCMLIB_TAKE_VOLUME(text)                                      \
  VolumeControl* volume = get_volume(piId);                           \
  if (!volume) {                                                      \
    VCMLIB_Trace(eLogError, text, piId ? piId->get_as_string() : ""); \
    return false;                                                     \
  }
// Shared by several scans and counters below, so this text in a log names the failed step, the
// volume lookup, but not which of those methods was called.
#define VCMLIB_NEXT_FAILED \
  "VolumeControlManager::get_next_valid_megablock_in_volume: get_elemnt from cache failed (id='%s')\n"

// VCMLIB_TAKE_VOLUME declares the local volume and returns false from the method when the lookup
// fails, so the line after it can use the pointer unchecked. The megablock scans take no
// look-up-table cache, because they are answered from the volume object alone.
bool VolumeControlManager::get_first_valid_megablock_in_volume(VolumeControlID* piId, DWORD* pdwMegablock) {
  VCMLIB_TAKE_VOLUME(
      "VolumeControlManager::get_first_valid_megablock_in_volume: get_elemnt from cache failed (id='%s')\n");
  return volume->get_first_valid_megablock_in_volume(pdwMegablock);
}

bool VolumeControlManager::get_next_valid_megablock_in_volume(VolumeControlID* piId, DWORD dwAfter,
                                                              DWORD* pdwMegablock) {
  VCMLIB_TAKE_VOLUME(VCMLIB_NEXT_FAILED);
  return volume->get_next_valid_megablock_in_volume(dwAfter, pdwMegablock);
}

bool VolumeControlManager::get_last_valid_megablock_in_volume(VolumeControlID* piId, DWORD* pdwMegablock) {
  VCMLIB_TAKE_VOLUME(VCMLIB_NEXT_FAILED);
  return volume->get_last_valid_megablock_in_volume(pdwMegablock);
}

bool VolumeControlManager::get_first_megablock_modified_in_job(VolumeControlID* piId, DWORD dwJobId,
                                                               DWORD* pdwMegablock) {
  VCMLIB_TAKE_VOLUME(VCMLIB_NEXT_FAILED);
  return volume->get_first_megablock_modified_in_job(dwJobId, pdwMegablock);
}

bool VolumeControlManager::get_next_megablock_modified_in_job(VolumeControlID* piId, DWORD dwJobId, DWORD dwAfter,
                                                              DWORD* pdwMegablock) {
  VCMLIB_TAKE_VOLUME(VCMLIB_NEXT_FAILED);
  return volume->get_next_megablock_modified_in_job(dwJobId, dwAfter, pdwMegablock);
}

// Block-level questions also need the look-up tables, so from here on the table cache is passed
// along. Such a call may load tables as well as the bitmap.
bool VolumeControlManager::get_last_valid_block_in_volume(VolumeControlID* piId, QWORD* pqwBlock) {
  VCMLIB_TAKE_VOLUME(VCMLIB_NEXT_FAILED);
  return volume->get_last_valid_block_in_volume(&m_sLUTCache, pqwBlock);
}

bool VolumeControlManager::count_valid_blocks_in_volume(VolumeControlID* piId, QWORD* pqwCount) {
  VCMLIB_TAKE_VOLUME(VCMLIB_NEXT_FAILED);
  return volume->count_valid_blocks_in_volume(&m_sLUTCache, pqwCount);
}

bool VolumeControlManager::get_next_valid_block_for_job(VolumeControlID* piId, DWORD dwJobId, QWORD qwAfter,
                                                        QWORD* pqwFound, FSI_MEGABLOCK_LUT_ENTRY_def* psEntry,
                                                        bool flInvert) {
  VCMLIB_TAKE_VOLUME("VolumeControlManager::get_next_valid_block_for_job: get_elemnt from cache failed (id='%s')\n");
  return volume->get_next_valid_block_for_job(dwJobId, qwAfter, pqwFound, psEntry, &m_sLUTCache, flInvert);
}

bool VolumeControlManager::get_block_signature(VolumeControlID* piId, DWORD dwMegablock, DWORD dwIndex,
                                               DWORD* pdwSignature) {
  VCMLIB_TAKE_VOLUME("VolumeControlManager::get_block_signature: get_element from VOlCtl Cache failed (id='%s')\n");
  return volume->get_block_signature(dwMegablock, dwIndex, pdwSignature, &m_sLUTCache);
}

bool VolumeControlManager::get_number_of_valid_blocks(VolumeControlID* piId, DWORD dwMegablock, DWORD* pdwCount) {
  VCMLIB_TAKE_VOLUME(
      "VolumeControlManager::get_number_of_valid_blocks: get_element from VOlCtl Cache failed (id='%s')\n");
  return volume->get_number_of_valid_blocks(dwMegablock, pdwCount, &m_sLUTCache);
}

bool VolumeControlManager::get_total_number_of_valid_blocks(VolumeControlID* piId, QWORD* pqwTotal) {
  VCMLIB_TAKE_VOLUME(
      "VolumeControlManager::get_total_number_of_valid_blocks: get_element from VOlCtl Cache failed (id='%s')\n");
  return volume->get_total_number_of_valid_blocks(pqwTotal, &m_sLUTCache);
}

// Treats a volume without bitmap records like one that doesn't exist. *pflBitmapNotEmpty is
// therefore only ever set to true; an empty bitmap shows up as a false return with the outputs
// unset by this method.
bool VolumeControlManager::does_mega_block_exist_in_bitmap(VolumeControlID* piId, DWORD dwMegablock, bool* pflExists,
                                                           bool* pflBitmapNotEmpty) {
  VolumeControl* volume = get_volume(piId);
  if (!volume || !volume->get_number_of_records()) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::does_mega_block_exist_in_bitmap: The volume '%s' doesn't exists \n",
                 piId ? piId->get_as_string() : "");
    return false;
  }
  if (!volume->does_mega_block_exist_in_bitmap(dwMegablock, pflExists)) return false;
  if (pflBitmapNotEmpty) *pflBitmapNotEmpty = true;
  return true;
}

// False means that the question could not be answered, not that the megablock is unmodified; the
// answer itself is in *pflModified. A null identity also ends here, since get_volume turns it into
// a null volume.
bool VolumeControlManager::is_mega_block_modified_in_job(VolumeControlID* piId, DWORD dwMegablock, DWORD dwJobId,
                                                         bool* pflModified) {
  VolumeControl* volume = get_volume(piId);
  return volume && volume->is_mega_block_modified_in_job(dwMegablock, dwJobId, pflModified);
}

// A failed volume lookup returns false without a message from this method; only null input is
// traced here.
bool VolumeControlManager::get_megablock_number_of_written_blocks(VolumeControlID* piId, DWORD dwMegablock,
                                                                  DWORD* pdwCount) {
  if (!piId) {
    VCMLIB_Trace(eLogError, "VolumeControlManager::get_megablock_number_of_written_blocks: NULL input\n");
    return false;
  }
  VolumeControl* volume = get_volume(piId);
  return volume && volume->get_megablock_number_of_written_blocks(dwMegablock, &m_sLUTCache, pdwCount);
}

// The changes: the volume's operation, then the volume marked modified.
#define VCMLIB_CHANGE_VOLUME(name, call, ...)                                                                     \
  if (!piId) {                                                                                                    \
    VCMLIB_Trace(eLogError, "VolumeControlManager::" name ": NULL input\n");                                      \
    return false;                                                                                                 \
  }                                                                                                               \
  VolumeControl* volume = get_volume(piId);                                                                       \
  if (!volume) {                                                                                                  \
    VCMLIB_Trace(eLogError, "VolumeControlManager::" name ": Couldn't get volume control from cache (id='%s')\n", \
                 piId->get_as_string());                                                                          \
    return false;                                                                                                 \
  }                                                                                                               \
  bool ok = volume->call(__VA_ARGS__);                                                                            \
  m_sVolumeCache.set_element_modified(piId, true);                                                                \
  if (!ok)                                                                                                        \
    VCMLIB_Trace(eLogError, "VolumeControlManager::" name ": VolumeControl::" name " failed (MB=%d,id='%s')\n",   \
                 static_cast<int>(dwMegablock), piId->get_as_string());                                           \
  return ok;

// VCMLIB_CHANGE_VOLUME is the whole body, including the return, and it expects parameters named
// piId and dwMegablock. It marks the volume modified before looking at the result, so a change
// that fails partway is still written later. Unlike set_blocks, it never creates a missing volume.
bool VolumeControlManager::set_block_signature(VolumeControlID* piId, DWORD dwMegablock, DWORD dwIndex,
                                               DWORD dwSignature) {
  VCMLIB_CHANGE_VOLUME("set_block_signature", set_block_signature, dwMegablock, dwIndex, dwSignature, &m_sLUTCache);
}

bool VolumeControlManager::increment_megablock_number_of_written_blocks(VolumeControlID* piId, DWORD dwMegablock) {
  VCMLIB_CHANGE_VOLUME("increment_megablock_number_of_written_blocks", increment_megablock_number_of_written_blocks,
                       dwMegablock, &m_sLUTCache);
}

// The delta is signed, so the same call can raise or lower the count: 3 adds three blocks and -1
// takes one away.
bool VolumeControlManager::increment_megablock_number_of_valid_blocks(VolumeControlID* piId, DWORD dwMegablock,
                                                                      int iDelta) {
  VCMLIB_CHANGE_VOLUME("increment_megablock_number_of_valid_blocks", increment_megablock_number_of_valid_blocks,
                       dwMegablock, iDelta, &m_sLUTCache);
}

bool VolumeControlManager::reset_lut_metadata(VolumeControlID* piId, DWORD dwMegablock) {
  VCMLIB_CHANGE_VOLUME("reset_lut_metadata", reset_lut_metadata, dwMegablock, &m_sLUTCache);
}

}  // namespace VCMLIB

// ---------------------------------------------------------------------------
// The function interface

static std::atomic<bool> VCMLIB_flInitialized{false};
// This pointer and the manager below are plain variables. They are written before the release
// store of VCMLIB_flInitialized and read only after an acquire load has returned true, which makes
// them visible to other threads without a lock.
static ISemaphore* VCMLIB_piSemaphore = nullptr;
static VolumeControlManager* VCMLIB_pManager = nullptr;

// Sets up the pools, the caches and the manager, then opens the interface. Returns 1 only for the
// call that did the work; a call on a library already initialized returns 0 and changes nothing.
// Until this has succeeded, the functions below return 0.
int VCMLIB_S_Init(DWORD dwVolumeCacheCapacity, DWORD dwVolumeCacheBuckets, DWORD dwLUTCacheCapacity,
                  DWORD dwLUTCacheBuckets, IRepositoryIO* piRepositoryIO, ISemaphore* piSemaphore,
                  IMemoryMgrObject* piBitmapPool, IMemoryMgrObject* piVolumeControlPool,
                  IMemoryMgrObject* piCacheElementPool, IMemoryMgrObject* piCacheListPool, IMemoryMgrObject* piLUTPool,
                  IMemoryMgrObject* piVolumeControlIdPool, IMemoryMgrObject* piLUTEntryIdPool,
                  IMemoryMgrObject* piBitmapListNodePool, ILogger* piLogger) {
  if (VCMLIB_flInitialized.load(std::memory_order_acquire)) return 0;
  VolumeControlManager* manager = new (std::nothrow) VolumeControlManager;
  if (!manager) return 0;
  // Checked ahead of the other arguments because later failures are reported through the logger.
  if (!piLogger) {
    delete manager;
    return 0;
  }
  // Installed before the chain below because manager->init already traces through VCMLIB_Trace.
  VCMLIB_SetLogger(piLogger);
  const char* failure = nullptr;
  // Each step runs only if those before it succeeded, and failure keeps the text of the first one
  // that did not. The memory pools come before manager->init, so the caches are built on pools
  // that are ready. One list pool serves for both list arguments of the cache memory setup.
  if (!VCMLIB::BitmapRecordPool::init(piBitmapPool))
    failure = "VCMLIB_S_Init: FSI_MEGABLOCK_BITMAP::init failed\n";
  else if (!VolumeControl::init(piVolumeControlPool))
    failure = "VCMLIB_S_Init: VCMLIB::VolumeControl::init failed\n";
  else if (!VCMLIB::LUTEntryID::init(piLUTEntryIdPool))
    failure = "VCMLIB_S_Init: VCMLIB::LUTEntryID::init failed\n";
  else if (!VolumeControlID::init(piVolumeControlIdPool))
    failure = "VCMLIB_S_Init: VCMLIB::VolumeControlID::init failed\n";
  else if (!CacheManager::init_cache_memory_management(piCacheElementPool, piCacheListPool, piCacheListPool, piLogger))
    failure = "VCMLIB_S_Init: VCMLIB_S_InitializeCacheMemoryManagement failed\n";
  else if (!VolumeControl::BitmapList::init(piBitmapListNodePool))
    failure = "VCMLIB_S_Init: VCMLIB::VolumeControl::BitmapList::init failed\n";
  else if (!LUT::init(piLUTPool))
    failure = "VCMLIB_S_Init: VCMLIB::LUT::init failed\n";
  else if (!manager->init(dwVolumeCacheCapacity, dwVolumeCacheBuckets, dwLUTCacheCapacity, dwLUTCacheBuckets,
                          piRepositoryIO))
    failure = "VCMLIB_S_Init: init of Volume Control Manager failed\n";
  else if (!piSemaphore)
    failure = "VCMLIB_S_Init: Got NULL for semaphore\n";
  // The flag is still false here, so the manager can be deleted without any other function having
  // seen it, and VCMLIB_S_Init may be called again.
  if (failure) {
    piLogger->trace(eLogError, "%s", failure);
    delete manager;
    return 0;
  }
  VCMLIB_piSemaphore = piSemaphore;
  VCMLIB_pManager = manager;
  // Must stay the last step: once a thread sees true, it uses the semaphore and the manager at
  // once.
  VCMLIB_flInitialized.store(true, std::memory_order_release);
  return 1;
}

// Runs one manager operation under the lock on the handle's identity (the
// read-only form unless the handle is writable).
template <class Handle, class Operation>
static int VCMLIB_Run(Handle* psHandle, Operation operation) {
  // Tested before the guard because the semaphore pointer is null until initialization is
  // complete. Nothing is traced in this case.
  if (!VCMLIB_flInitialized.load(std::memory_order_acquire)) return 0;
  // Held until the function returns, so the lookup, the operation and the writing of the caller's
  // outputs form one step for other threads. An operation must not call another VCMLIB_S_
  // function, which would take the lock again.
  Guard guard(VCMLIB_piSemaphore, true);
  if (!psHandle) {
    VCMLIB_Trace(eLogError, "VCMLIB_S_: NULL handle\n");
    return 0;
  }
  // Lives on the stack for this one call, and operations get only its address. The handle's
  // constness picks the constructor, and with it the read-only or writable form.
  VolumeControlID id(psHandle);
  return operation(*VCMLIB_pManager, &id) ? 1 : 0;
}

// The functions below take this const form and so run with a read-only identity. Open and create
// name the struct itself, because they need the writable one.
typedef const VolumeControlHandle_def Handle;

// Repeats the flag test and the guard by hand because it concerns the whole cache and has no
// handle to give VCMLIB_Run.
int VCMLIB_S_GetLUTCacheState(VCMLIB_LUTCacheState_def* psState) {
  if (!VCMLIB_flInitialized.load(std::memory_order_acquire)) return 0;
  Guard guard(VCMLIB_piSemaphore, true);
  return VCMLIB_pManager->get_lut_cache_state(psState) ? 1 : 0;
}

// Asks for zero blocks from block 0, which loads the volume and stops before the null entry
// pointer is used. Returns 0 if the volume can't be loaded; it does not create one.
int VCMLIB_S_OpenVolumeControlData(VolumeControlHandle_def* psHandle) {
  return VCMLIB_Run(psHandle,
                    [](VolumeControlManager& m, VolumeControlID* id) { return m.get_blocks(id, 0, 0, nullptr); });
}

// The lock is tried only after the volume has been created, and the result is 1 only if both steps
// worked. Creation and locking share one hold of the library lock, so no other call can evict or
// remove the volume in between.
int VCMLIB_S_CreateVolumeControlData(VolumeControlHandle_def* psHandle, int flLock) {
  return VCMLIB_Run(psHandle, [flLock](VolumeControlManager& m, VolumeControlID* id) {
    return m.create_new_volume(id, nullptr) && (!flLock || m.lock_volume(id));
  });
}

// VCMLIB_Run checks only the source handle, so the destination is tested here. Its identity is
// built inside the operation and thus under the lock, like that of the source.
int VCMLIB_S_CopyVolumeControlData(Handle* psSource, Handle* psDestination) {
  if (!psDestination) return 0;
  return VCMLIB_Run(psSource, [psDestination](VolumeControlManager& m, VolumeControlID* id) {
    VolumeControlID destination(psDestination);
    return m.copy_volume(id, &destination);
  });
}

int VCMLIB_S_FlushVolumeControlData(Handle* psHandle, int flUnlock) {
  return VCMLIB_Run(
      psHandle, [flUnlock](VolumeControlManager& m, VolumeControlID* id) { return m.flush_volume(id, flUnlock != 0); });
}

// Works on the stored bitmap and drops unsaved cached changes, so flush the volume first if they
// matter.
int VCMLIB_S_UpdateVolumeBitmap(Handle* psHandle, DWORD dwUpToJob, DWORD dwNewJob) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.update_bitmap_for_volume(id, dwUpToJob, dwNewJob);
  });
}

int VCMLIB_S_RemoveVolumeControlData(Handle* psHandle, int flSave, int flAllJobs) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.remove_volume_from_cache(id, flSave != 0, flAllJobs != 0);
  });
}

int VCMLIB_S_LockControlData(Handle* psHandle) {
  return VCMLIB_Run(psHandle, [](VolumeControlManager& m, VolumeControlID* id) { return m.lock_volume(id); });
}

int VCMLIB_S_UnlockControlData(Handle* psHandle) {
  return VCMLIB_Run(psHandle, [](VolumeControlManager& m, VolumeControlID* id) { return m.unlock_volume(id); });
}

// Forwards before any lock is taken, so the library lock is acquired once, in the call for several
// blocks.
int VCMLIB_S_GetBlockControlData(Handle* psHandle, QWORD qwBlock, FSI_MEGABLOCK_LUT_ENTRY_def* psEntry) {
  return VCMLIB_S_GetBlocksControlData(psHandle, qwBlock, 1, psEntry);
}

int VCMLIB_S_GetBlocksControlData(Handle* psHandle, QWORD qwFirst, DWORD dwCount,
                                  FSI_MEGABLOCK_LUT_ENTRY_def* psEntries) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_blocks(id, qwFirst, dwCount, psEntries);
  });
}

int VCMLIB_S_SetBlockControlData(Handle* psHandle, QWORD qwBlock, const FSI_MEGABLOCK_LUT_ENTRY_def* psEntry) {
  return VCMLIB_S_SetBlocksControlData(psHandle, qwBlock, 1, psEntry);
}

// Creates the volume if its bitmap file is missing, whereas the matching read call fails in that
// case.
int VCMLIB_S_SetBlocksControlData(Handle* psHandle, QWORD qwFirst, DWORD dwCount,
                                  const FSI_MEGABLOCK_LUT_ENTRY_def* psEntries) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.set_blocks(id, qwFirst, dwCount, psEntries, false);
  });
}

// The true flag tells the volume that psEntry is one entry to be used for the whole run, so the
// caller need not build an array of dwCount copies.
int VCMLIB_S_SetBlocksControlDataUniform(Handle* psHandle, QWORD qwFirst, DWORD dwCount,
                                         const FSI_MEGABLOCK_LUT_ENTRY_def* psEntry) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.set_blocks(id, qwFirst, dwCount, psEntry, true);
  });
}

int VCMLIB_S_GetFirstValidMegablockInVolume(Handle* psHandle, DWORD* pdwMegablock) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_first_valid_megablock_in_volume(id, pdwMegablock);
  });
}

// The library lock is released between the calls of a scan, so other threads may change the volume
// from one step to the next. Only a single step is consistent in itself.
int VCMLIB_S_GetNextValidMegablockInVolume(Handle* psHandle, DWORD dwAfter, DWORD* pdwMegablock) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_next_valid_megablock_in_volume(id, dwAfter, pdwMegablock);
  });
}

int VCMLIB_S_GetLastValidBlockInVolume(Handle* psHandle, QWORD* pqwBlock) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_last_valid_block_in_volume(id, pqwBlock);
  });
}

int VCMLIB_S_GetFirstMegablockModifiedInJob(Handle* psHandle, DWORD dwJobId, DWORD* pdwMegablock) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_first_megablock_modified_in_job(id, dwJobId, pdwMegablock);
  });
}

int VCMLIB_S_GetNextMegablockModifiedInJob(Handle* psHandle, DWORD dwJobId, DWORD dwAfter, DWORD* pdwMegablock) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_next_megablock_modified_in_job(id, dwJobId, dwAfter, pdwMegablock);
  });
}

int VCMLIB_S_CountValidBlocksInVolume(Handle* psHandle, QWORD* pqwCount) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.count_valid_blocks_in_volume(id, pqwCount);
  });
}

int VCMLIB_S_GetNextValidBlockForJob(Handle* psHandle, DWORD dwJobId, QWORD qwAfter, QWORD* pqwFound,
                                     FSI_MEGABLOCK_LUT_ENTRY_def* psEntry, int flInvert) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_next_valid_block_for_job(id, dwJobId, qwAfter, pqwFound, psEntry, flInvert != 0);
  });
}

int VCMLIB_S_GetBlockSignature(Handle* psHandle, DWORD dwMegablock, DWORD dwIndex, DWORD* pdwSignature) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_block_signature(id, dwMegablock, dwIndex, pdwSignature);
  });
}

int VCMLIB_S_SetBlockSignature(Handle* psHandle, DWORD dwMegablock, DWORD dwIndex, DWORD dwSignature) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.set_block_signature(id, dwMegablock, dwIndex, dwSignature);
  });
}

int VCMLIB_S_GetNumberOfValidBlocks(Handle* psHandle, DWORD dwMegablock, DWORD* pdwCount) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_number_of_valid_blocks(id, dwMegablock, pdwCount);
  });
}

int VCMLIB_S_GetTotalNumberOfValidBlocks(Handle* psHandle, QWORD* pqwTotal) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_total_number_of_valid_blocks(id, pqwTotal);
  });
}

// The return value says whether the question could be answered, and *piExists holds the answer.
// For a volume that has records but none for megablock 7, the call returns 1 with *piExists 0 and
// *piBitmapNotEmpty 1. For an empty or unloadable volume it returns 0.
int VCMLIB_S_DoesLUTExistInVolume(Handle* psHandle, DWORD dwMegablock, int* piExists, int* piBitmapNotEmpty) {
  if (!piExists) return 0;
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    bool exists = false, notEmpty = false;
    // Returning here leaves the caller's variables as they were; they are written only after
    // success.
    if (!m.does_mega_block_exist_in_bitmap(id, dwMegablock, &exists, &notEmpty)) return false;
    *piExists = exists ? 1 : 0;
    if (piBitmapNotEmpty) *piBitmapNotEmpty = notEmpty ? 1 : 0;
    return true;
  });
}

// A return of 0 means failure, not unmodified, so callers must test it before reading *piModified,
// which is then left unchanged.
int VCMLIB_S_IsLUTModifiedInJob(Handle* psHandle, DWORD dwMegablock, DWORD dwJobId, int* piModified) {
  if (!piModified) return 0;
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    bool modified = false;
    if (!m.is_mega_block_modified_in_job(id, dwMegablock, dwJobId, &modified)) return false;
    *piModified = modified ? 1 : 0;
    return true;
  });
}

int VCMLIB_S_GetMegablockNumberOfWrittenBlocks(Handle* psHandle, DWORD dwMegablock, DWORD* pdwCount) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.get_megablock_number_of_written_blocks(id, dwMegablock, pdwCount);
  });
}

// The change is made under one hold of the lock. A caller who read the count and wrote it back in
// two calls could lose another thread's increment.
int VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks(Handle* psHandle, DWORD dwMegablock) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.increment_megablock_number_of_written_blocks(id, dwMegablock);
  });
}

int VCMLIB_S_IncrementMegablockNumberOfValidBlocks(Handle* psHandle, DWORD dwMegablock, int iDelta) {
  return VCMLIB_Run(psHandle, [=](VolumeControlManager& m, VolumeControlID* id) {
    return m.increment_megablock_number_of_valid_blocks(id, dwMegablock, iDelta);
  });
}

int VCMLIB_S_ResetLutMetadata(Handle* psHandle, DWORD dwMegablock) {
  return VCMLIB_Run(
      psHandle, [=](VolumeControlManager& m, VolumeControlID* id) { return m.reset_lut_metadata(id, dwMegablock); });
}
