// The classes behind the block-map library's function interface (VcmLib.h):
// the identities that key its two caches, one megablock's look-up and
// signature tables with their cache, the volume control (the megablock bitmap
// of one volume of one job) and the manager that owns both caches.
//
// Nothing here takes a lock: every call arrives under the library's one lock
// (VcmLib.cpp), which also guards the shared text buffers of get_as_string.
// Every operation answers a bool and logs its failures through the library's
// logger (VCMLIB_Trace). Objects come from the class-wide pools set by
// VCMLIB_S_Init (KZ_INFRASTRUCTURE::MemoryBase).
#pragma once

#include "foundation/CacheManager.h"
#include "foundation/Infrastructure.h"
#include "repository/BlockMapRecords.h"
#include "repository/VcmLib.h"

// Constants
// The start value of a volume identity's hash and the job's factor in it.
#define VCMLIB_ID_HASH_START 0xDADDADDAu
#define VCMLIB_ID_JOB_FACTOR 5877u
// Block numbers above this are refused.
#define VCMLIB_MAX_BLOCK_NUMBER 0xFFFFFFFFFFull
#define VCMLIB_NO_MEGABLOCK 0xFFFFFFFFu
#define VCMLIB_NO_BLOCK 0xFFFFFFFFFFFFFFFFull
#define VCMLIB_BITMAP_FILE_NAME "BITMAP.DAT"
#define VCMLIB_BITMAP_VERSION_TEXT "VESRION 1.1"
#define VCMLIB_BITMAP_VERSION_SIZE 11
#define VCMLIB_FILE_NAME_SIZE 32

// Operations
// Writes one line through the library's logger; nothing without one.
__attribute__((format(printf, 2, 3))) void VCMLIB_Trace(KZ_INFRASTRUCTURE::eLogSeverity eSeverity,
                                                        const char* pszFormat, ...);
// The logger VCMLIB_Trace writes through (set by VCMLIB_S_Init; tests of the
// classes may set it themselves).
void VCMLIB_SetLogger(KZ_INFRASTRUCTURE::ILogger* piLogger);

// Globals
// The logger handed to the object caches: forwards to VCMLIB_Trace.
extern KZ_INFRASTRUCTURE::ILogger& VCMLIB_LoggerAdapter;

namespace VCMLIB {

// The key of one volume of one job: path (only path-length bytes count),
// path length, job and the identity hash. Equal when hash, job and path
// length are equal; the path bytes are not compared.
class VolumeControlID : public KZ_INFRASTRUCTURE::IDHandler,
                        public KZ_INFRASTRUCTURE::MemoryBase<VolumeControlID, CACHE_TAG_VOLUME_CONTROL_ID> {
 public:
  VolumeControlID();
  // Takes the handle's hash when it is not 0, else computes it and stores it
  // back into the handle.
  explicit VolumeControlID(VolumeControlHandle_def* psHandle);
  // The same without the write-back.
  explicit VolumeControlID(const VolumeControlHandle_def* psHandle);
  // A length of 0 is the text's length plus one; the hash is computed.
  VolumeControlID(const char* pszPath, DWORD dwPathLength, DWORD dwJobId);
  VolumeControlID(const VolumeControlID& other);
  VolumeControlID& operator=(const VolumeControlID& other);

  bool is_equal(KZ_INFRASTRUCTURE::IDHandler* piOther) override;
  // The case-folding CRC of the path-length bytes from VCMLIB_ID_HASH_START,
  // plus job * 5877; stored and returned.
  DWORD hash() override;
  // "Path: '...' Job: n" in one buffer shared by every volume identity.
  const char* get_as_string() override;
  KZ_INFRASTRUCTURE::IDHandler* clone() override;

  DWORD get_CRC() const { return m_dwHash; }
  const char* get_path() const { return m_szPath; }
  DWORD get_path_length() const { return m_dwPathLength; }
  DWORD get_job_id() const { return m_dwJobId; }
  // The stored hash stays as it was until the next hash().
  void set_job_id(DWORD dwJobId) { m_dwJobId = dwJobId; }

 private:
  void set_path(const char* pszPath, DWORD dwPathLength);
  char m_szPath[VCMLIB_PATH_SIZE];
  DWORD m_dwPathLength;
  DWORD m_dwJobId;
  DWORD m_dwHash;
};

// The key of one look-up table: the volume part names the job that holds the
// table, plus the megablock number.
class LUTEntryID : public KZ_INFRASTRUCTURE::IDHandler,
                   public KZ_INFRASTRUCTURE::MemoryBase<LUTEntryID, CACHE_TAG_LUT_ENTRY_ID> {
 public:
  LUTEntryID(const char* pszPath, DWORD dwPathLength, DWORD dwJobId, DWORD dwMegablock);
  LUTEntryID(const VolumeControlID& volume, DWORD dwMegablock);
  LUTEntryID(const VolumeControlHandle_def* psHandle, DWORD dwMegablock);
  LUTEntryID(const LUTEntryID& other);
  LUTEntryID& operator=(const LUTEntryID& other) = default;

  bool is_equal(KZ_INFRASTRUCTURE::IDHandler* piOther) override;
  bool is_volume_part_equal(VolumeControlID* piVolume) { return m_sVolume.is_equal(piVolume); }
  // The volume part's hash, recomputed, plus the megablock number.
  DWORD hash() override;
  // "<volume text>\tMB Number: n" in a second shared buffer.
  const char* get_as_string() override;
  KZ_INFRASTRUCTURE::IDHandler* clone() override;

  DWORD get_mb_number() const { return m_dwMegablock; }
  void set_mb_number(DWORD dwMegablock) { m_dwMegablock = dwMegablock; }
  const char* get_path() const { return m_sVolume.get_path(); }
  DWORD get_path_length() const { return m_sVolume.get_path_length(); }
  DWORD get_job_id() const { return m_sVolume.get_job_id(); }
  // Callers then call hash().
  void set_job_id(DWORD dwJobId) { m_sVolume.set_job_id(dwJobId); }
  VolumeControlID* get_volume_part() { return &m_sVolume; }

 private:
  VolumeControlID m_sVolume;
  DWORD m_dwMegablock;
};

// One megablock's look-up table and signature table in memory. The table
// comes first, so that the control file is exactly it.
class LUT : public KZ_INFRASTRUCTURE::MemoryBase<LUT, CACHE_TAG_LUT> {
 public:
  // A new table: counters 0, every entry 0xFF; zero signatures with the end
  // mark, the signature table naming this job and megablock.
  LUT(DWORD dwJobId, DWORD dwMegablock);

  FSI_MEGABLOCK_LUT* get_lut() { return &m_sLUT; }
  AVER_MEGABLOCK_SIGNATURES_INFORMATION_def* get_sig_info() { return &m_sSignatures; }
  // Zero signatures with the end mark, naming the job and megablock.
  void clear_signatures(DWORD dwJobId, DWORD dwMegablock);

  bool get_lut_at_index(DWORD dwIndex, FSI_MEGABLOCK_LUT_ENTRY_def* psEntry);
  bool set_lut_at_index(DWORD dwIndex, const FSI_MEGABLOCK_LUT_ENTRY_def* psEntry);
  bool is_block_valid(DWORD dwIndex);
  bool get_lut_job_id_at_index(DWORD dwIndex, DWORD* pdwJobId);
  bool get_aver_signature_at_index(DWORD dwIndex, DWORD* pdwSignature);
  // Also marks the table as having a signature file.
  bool set_aver_signature_at_index(DWORD dwIndex, DWORD dwSignature);
  void increment_number_of_blocks_written_to_file() { ++m_sLUT.dwNumberOfBlocksWritten; }
  void increment_number_of_valid_blocks(int iDelta) {
    m_sLUT.dwNumberOfValidBlocks += static_cast<DWORD>(iDelta);
  }
  DWORD get_number_of_blocks_written_to_file() const { return m_sLUT.dwNumberOfBlocksWritten; }
  DWORD get_number_of_valid_blocks() const { return m_sLUT.dwNumberOfValidBlocks; }
  // The first reserved word and both counters become 0.
  void reset_lut_metadata();
  void set_we_have_signature_file(bool fl) { m_flHasSignatureFile = fl; }
  bool do_we_have_signature_file() const { return m_flHasSignatureFile; }

 private:
  FSI_MEGABLOCK_LUT m_sLUT;
  AVER_MEGABLOCK_SIGNATURES_INFORMATION_def m_sSignatures;
  bool m_flHasSignatureFile;
};

// The look-up tables in memory: a bounded object cache over the control and
// signature files of the repository, with six traffic counters.
class LUTCache : public KZ_INFRASTRUCTURE::IDataStorage, public KZ_INFRASTRUCTURE::IObjectFactory {
 public:
  LUTCache();
  bool init(DWORD dwCapacity, DWORD dwBuckets, KZ_INFRASTRUCTURE::IRepositoryIO* piRepositoryIO);

  // The table, loaded on a miss; a hit or a miss is counted.
  bool get_lut(LUTEntryID* piKey, LUT** ppLUT, bool* pflInMemory);
  // The table when it is in memory and modified, else null (no hit counted).
  bool get_lut_only_if_modified(LUTEntryID* piKey, LUT** ppLUT);
  // A new table, modified from the start; not read from any file.
  bool create_lut(LUTEntryID* piKey, LUT** ppLUT, bool flPinned);
  bool flush_lut(LUTEntryID* piKey);
  bool set_lut_modified(LUTEntryID* piKey);
  bool lock_lut(LUTEntryID* piKey);
  bool unlock_lut(LUTEntryID* piKey);
  // Written first when modified and flSave; a table whose write fails stays
  // cached and the removal fails. True when it was not in memory.
  bool remove_lut_from_cache(LUTEntryID* piKey, bool flSave);
  // Every cached table held by the volume's job under its path.
  bool remove_all_luts_of_volume(VolumeControlID* piVolume, bool flSave);
  // Copies the counters, the element count and the capacity, then zeroes the counters.
  bool get_lut_cache_state(VCMLIB_LUTCacheState_def* psState);

  bool read_object(KZ_INFRASTRUCTURE::IDHandler* piId, void* pObject) override;
  bool write_object(KZ_INFRASTRUCTURE::IDHandler* piId, void* pObject) override;
  void* create_instance(KZ_INFRASTRUCTURE::IDHandler* piId) override;
  bool free_instance(void* pObject) override;

 private:
  static void format_lut_file_name(DWORD dwMegablock, char* pszName);
  static void format_signature_file_name(DWORD dwMegablock, char* pszName);
  // The whole control (or signature) record from or to the start of its file;
  // false unless all of it moved, else the matching counter goes up.
  bool transfer(LUTEntryID* piKey, LUT* pLUT, bool flSignatures, bool flWrite);
  bool read_ctl_file(LUTEntryID* piKey, LUT* pLUT);
  bool write_ctl_file(LUTEntryID* piKey, LUT* pLUT);
  bool read_signature_file(LUTEntryID* piKey, LUT* pLUT);
  bool write_signature_file(LUTEntryID* piKey, LUT* pLUT);

  KZ_INFRASTRUCTURE::CacheManager m_sCache;
  KZ_INFRASTRUCTURE::IRepositoryIO* m_piRepositoryIO;
  DWORD m_dwCTLFilesRead;
  DWORD m_dwCTLFilesWritten;
  DWORD m_dwSIGFilesRead;
  DWORD m_dwSIGFilesWritten;
  DWORD m_dwHits;
  DWORD m_dwMisses;
};

// The bitmap records' class-wide pool.
typedef KZ_INFRASTRUCTURE::MemoryBase<FSI_MEGABLOCK_BITMAP, CACHE_TAG_MEGABLOCK_BITMAP> BitmapRecordPool;

// The block map of one volume of one job: the megablock bitmap (owner of
// every megablock) and, through the look-up-table cache, every block.
class VolumeControl : public KZ_INFRASTRUCTURE::MemoryBase<VolumeControl, CACHE_TAG_VOLUME_CONTROL> {
 public:
  typedef KZ_INFRASTRUCTURE::List<FSI_MEGABLOCK_BITMAP*, CACHE_TAG_MEGABLOCK_BITMAP_LIST> BitmapList;

  VolumeControl();
  explicit VolumeControl(const VolumeControlHandle_def* psHandle);
  explicit VolumeControl(const VolumeControlID& id);
  virtual ~VolumeControl();
  VolumeControl(const VolumeControl&) = delete;
  VolumeControl& operator=(const VolumeControl&) = delete;

  VolumeControlID* get_id() { return &m_sId; }
  DWORD get_number_of_records() const { return m_sBitmap.get_count(); }
  // Whether the last read_bitmap failed because the file could not be opened.
  bool was_bitmap_file_missing() const { return m_flFileMissing; }

  bool read_bitmap(KZ_INFRASTRUCTURE::IRepositoryIO* piIO);
  bool write_bitmap(KZ_INFRASTRUCTURE::IRepositoryIO* piIO);
  bool clone_bitmap(VolumeControl* pDestination);
  // Every owner from 1 to dwUpToJob becomes dwNewJob.
  bool update_bitmap(DWORD dwUpToJob, DWORD dwNewJob);

  bool get_job_id_for_mega_block(DWORD dwMegablock, DWORD* pdwOwner);
  bool does_mega_block_exist_in_bitmap(DWORD dwMegablock, bool* pflExists);
  bool does_mega_block_belong_to_current_job(DWORD dwMegablock, bool* pflBelongs);
  bool is_mega_block_modified_in_job(DWORD dwMegablock, DWORD dwJobId, bool* pflModified);
  // The last record's first megablock + 1023; 0 (logged) for an empty bitmap.
  DWORD get_last_possible_mega_block_in_bitmap();
  bool get_first_valid_megablock_in_volume(DWORD* pdwMegablock);
  bool get_next_valid_megablock_in_volume(DWORD dwAfter, DWORD* pdwMegablock);
  bool get_last_valid_megablock_in_volume(DWORD* pdwMegablock);
  bool get_first_megablock_modified_in_job(DWORD dwJobId, DWORD* pdwMegablock);
  bool get_next_megablock_modified_in_job(DWORD dwJobId, DWORD dwAfter, DWORD* pdwMegablock);

  bool get_lut_from_cache(LUTCache* pCache, DWORD dwMegablock, LUT** ppLUT);
  // A table of this volume's own job for the megablock (copy-on-write).
  bool get_writable_lut(LUTCache* pCache, DWORD dwMegablock, LUT** ppLUT, bool flCreate);
  bool get_blocks(QWORD qwFirst, DWORD dwCount, FSI_MEGABLOCK_LUT_ENTRY_def* psEntries, LUTCache* pCache);
  bool set_blocks(QWORD qwFirst, DWORD dwCount, const FSI_MEGABLOCK_LUT_ENTRY_def* psEntries, LUTCache* pCache,
                  bool flUniform);
  bool get_next_valid_block_for_job(DWORD dwJobId, QWORD qwAfter, QWORD* pqwFound,
                                    FSI_MEGABLOCK_LUT_ENTRY_def* psEntry, LUTCache* pCache, bool flInvert);
  bool get_block_signature(DWORD dwMegablock, DWORD dwIndex, DWORD* pdwSignature, LUTCache* pCache);
  bool set_block_signature(DWORD dwMegablock, DWORD dwIndex, DWORD dwSignature, LUTCache* pCache);
  bool get_number_of_valid_blocks(DWORD dwMegablock, DWORD* pdwCount, LUTCache* pCache);
  bool get_total_number_of_valid_blocks(QWORD* pqwTotal, LUTCache* pCache);
  bool get_megablock_number_of_written_blocks(DWORD dwMegablock, LUTCache* pCache, DWORD* pdwCount);
  bool increment_megablock_number_of_written_blocks(DWORD dwMegablock, LUTCache* pCache);
  bool increment_megablock_number_of_valid_blocks(DWORD dwMegablock, int iDelta, LUTCache* pCache);
  bool reset_lut_metadata(DWORD dwMegablock, LUTCache* pCache);
  bool get_last_valid_block_in_volume(LUTCache* pCache, QWORD* pqwBlock);
  bool count_valid_blocks_in_volume(LUTCache* pCache, QWORD* pqwCount);
  // Writes back every modified table of the own job (the flag has no effect).
  bool flush_all_luts_of_volume(LUTCache* pCache, bool flUnused);
  bool remove_all_luts_of_volume(LUTCache* pCache, bool flSave, bool flAllJobs);

 private:
  // Record n of the bitmap, or null when the list is shorter; false (logged)
  // when a record reached does not cover its place.
  bool get_record(DWORD dwRecord, FSI_MEGABLOCK_BITMAP** ppRecord, DWORD dwMegablock);
  bool set_mega_block_exist_in_bitmap(DWORD dwMegablock);
  // Calls f(megablock, owner) for every megablock owned by the volume's own
  // job (by any job with flAnyOwner), in bitmap order; false as soon as f is.
  template <class F>
  bool for_each_owned_megablock(bool flAnyOwner, F f);
  bool find_megablock(DWORD dwFrom, DWORD dwTo, DWORD dwJobId, bool flAnyOwner, DWORD* pdwFound,
                      const char* pszCaller);
  void remove_bitmap();
  bool add_record(const FSI_MEGABLOCK_BITMAP* psSource, DWORD dwFirstMegablock);

  VolumeControlID m_sId;
  BitmapList m_sBitmap;
  bool m_flFileMissing;
};

// The owner of both caches: the volume controls (100 by default) and the
// look-up tables; storage and factory of the volume cache.
class VolumeControlManager : public KZ_INFRASTRUCTURE::IDataStorage, public KZ_INFRASTRUCTURE::IObjectFactory {
 public:
  VolumeControlManager();
  bool init(DWORD dwVolumeCapacity, DWORD dwVolumeBuckets, DWORD dwLUTCapacity, DWORD dwLUTBuckets,
            KZ_INFRASTRUCTURE::IRepositoryIO* piRepositoryIO);

  bool read_object(KZ_INFRASTRUCTURE::IDHandler* piId, void* pObject) override;
  bool write_object(KZ_INFRASTRUCTURE::IDHandler* piId, void* pObject) override;
  void* create_instance(KZ_INFRASTRUCTURE::IDHandler* piId) override;
  bool free_instance(void* pObject) override;

  bool get_blocks(VolumeControlID* piId, QWORD qwFirst, DWORD dwCount, FSI_MEGABLOCK_LUT_ENTRY_def* psEntries);
  bool set_blocks(VolumeControlID* piId, QWORD qwFirst, DWORD dwCount, const FSI_MEGABLOCK_LUT_ENTRY_def* psEntries,
                  bool flUniform);
  bool flush_volume(VolumeControlID* piId, bool flUnlock);
  bool update_bitmap_for_volume(VolumeControlID* piId, DWORD dwUpToJob, DWORD dwNewJob);
  bool remove_volume_from_cache(VolumeControlID* piId, bool flSave, bool flAllJobs);
  bool copy_volume(VolumeControlID* piSource, VolumeControlID* piDestination);
  bool create_new_volume(VolumeControlID* piId, VolumeControl** ppVolume);
  bool lock_volume(VolumeControlID* piId);
  bool unlock_volume(VolumeControlID* piId);

  bool get_first_valid_megablock_in_volume(VolumeControlID* piId, DWORD* pdwMegablock);
  bool get_next_valid_megablock_in_volume(VolumeControlID* piId, DWORD dwAfter, DWORD* pdwMegablock);
  bool get_last_valid_megablock_in_volume(VolumeControlID* piId, DWORD* pdwMegablock);
  bool get_first_megablock_modified_in_job(VolumeControlID* piId, DWORD dwJobId, DWORD* pdwMegablock);
  bool get_next_megablock_modified_in_job(VolumeControlID* piId, DWORD dwJobId, DWORD dwAfter, DWORD* pdwMegablock);
  bool get_last_valid_block_in_volume(VolumeControlID* piId, QWORD* pqwBlock);
  bool count_valid_blocks_in_volume(VolumeControlID* piId, QWORD* pqwCount);
  bool get_next_valid_block_for_job(VolumeControlID* piId, DWORD dwJobId, QWORD qwAfter, QWORD* pqwFound,
                                    FSI_MEGABLOCK_LUT_ENTRY_def* psEntry, bool flInvert);
  bool get_block_signature(VolumeControlID* piId, DWORD dwMegablock, DWORD dwIndex, DWORD* pdwSignature);
  bool set_block_signature(VolumeControlID* piId, DWORD dwMegablock, DWORD dwIndex, DWORD dwSignature);
  bool get_number_of_valid_blocks(VolumeControlID* piId, DWORD dwMegablock, DWORD* pdwCount);
  bool get_total_number_of_valid_blocks(VolumeControlID* piId, QWORD* pqwTotal);
  bool does_mega_block_exist_in_bitmap(VolumeControlID* piId, DWORD dwMegablock, bool* pflExists,
                                       bool* pflBitmapNotEmpty);
  bool is_mega_block_modified_in_job(VolumeControlID* piId, DWORD dwMegablock, DWORD dwJobId, bool* pflModified);
  bool get_megablock_number_of_written_blocks(VolumeControlID* piId, DWORD dwMegablock, DWORD* pdwCount);
  bool increment_megablock_number_of_written_blocks(VolumeControlID* piId, DWORD dwMegablock);
  bool increment_megablock_number_of_valid_blocks(VolumeControlID* piId, DWORD dwMegablock, int iDelta);
  bool reset_lut_metadata(VolumeControlID* piId, DWORD dwMegablock);
  bool get_lut_cache_state(VCMLIB_LUTCacheState_def* psState) { return m_sLUTCache.get_lut_cache_state(psState); }

 private:
  // The volume from the cache (loaded from its bitmap file on a miss), or null.
  VolumeControl* get_volume(VolumeControlID* piId);
  // Loads the volume; *pflMissing tells a missing bitmap file from a damaged one.
  VolumeControl* load_volume(VolumeControlID* piId, bool* pflMissing);
  VolumeControl* add_new_volume(VolumeControlID* piId);

  LUTCache m_sLUTCache;
  KZ_INFRASTRUCTURE::CacheManager m_sVolumeCache;
  KZ_INFRASTRUCTURE::IRepositoryIO* m_piRepositoryIO;
  bool m_flLastReadMissing;
};

}  // namespace VCMLIB
