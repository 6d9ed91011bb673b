// The volume control: the megablock bitmap of one volume of one job, its file
// "BITMAP.DAT" and every block reached through the look-up tables.
#include "repository/VcmLibClasses.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

using namespace KZ_INFRASTRUCTURE;

// Block numbers stop at 2^40 - 1, so no bitmap needs more records than this;
// a longer file is read up to here.
#define VCMLIB_MAX_BITMAP_RECORDS \
  ((VCMLIB_MAX_BLOCK_NUMBER / FSI_BLOCKS_IN_MEGABLOCK) / FSI_MEGABLOCKS_IN_BITMAP_RECORD + 1)
// The part of the version text before the numbers.
#define VCMLIB_BITMAP_VERSION_PREFIX_SIZE 8

namespace VCMLIB {

// With B standing for FSI_BLOCKS_IN_MEGABLOCK, block 2 * B + 5 lies in megablock 2 at index 5. The
// quotient must fit a DWORD, which the limit on block numbers provides for.
static inline DWORD MegablockOf(QWORD qwBlock) { return static_cast<DWORD>(qwBlock / FSI_BLOCKS_IN_MEGABLOCK); }
static inline DWORD IndexOf(QWORD qwBlock) { return static_cast<DWORD>(qwBlock % FSI_BLOCKS_IN_MEGABLOCK); }

// The bitmap starts empty; read_bitmap fills it from the file, or set_mega_block_exist_in_bitmap
// grows it. The bitmap names the job that owns each megablock, and that job's number is part of
// the key under which the LUTCache finds the megablock's table.
VolumeControl::VolumeControl() : m_flFileMissing(false) {}

VolumeControl::VolumeControl(const VolumeControlHandle_def* psHandle) : m_sId(psHandle), m_flFileMissing(false) {}

VolumeControl::VolumeControl(const VolumeControlID& id) : m_sId(id), m_flFileMissing(false) {}

VolumeControl::~VolumeControl() { remove_bitmap(); }

// The records come from BitmapRecordPool, so they must go back to the same pool. The list holds
// bare pointers and doesn't free them itself.
void VolumeControl::remove_bitmap() {
  FSI_MEGABLOCK_BITMAP* record;
  while (m_sBitmap.pop_head(&record)) BitmapRecordPool::operator delete(record);
}

// Given a source, the record is copied whole, its first megablock included, and dwFirstMegablock
// is ignored; that is why clone_bitmap can pass 0. Without a source the new record has no owners.
bool VolumeControl::add_record(const FSI_MEGABLOCK_BITMAP* psSource, DWORD dwFirstMegablock) {
  auto* record = static_cast<FSI_MEGABLOCK_BITMAP*>(BitmapRecordPool::operator new(sizeof(FSI_MEGABLOCK_BITMAP)));
  if (!record) return false;
  if (psSource) {
    memcpy(record, psSource, sizeof *record);
  } else {
    memset(record, 0, sizeof *record);
    record->dwFirstMegablock = dwFirstMegablock;
  }
  if (!m_sBitmap.add_tail(record)) {
    // The list didn't take the record, so it still belongs to this method and must go back to the
    // pool.
    BitmapRecordPool::operator delete(record);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The bitmap file

bool VolumeControl::read_bitmap(IRepositoryIO* piIO) {
  // The old records go first, so that a read that fails leaves an empty bitmap rather than that of
  // an earlier read.
  remove_bitmap();
  m_flFileMissing = false;
  if (!piIO) return false;
  const char* path = m_sId.get_path();
  DWORD length = m_sId.get_path_length(), job = m_sId.get_job_id();
  unsigned long handle = piIO->open_file(path, length, job, VCMLIB_BITMAP_FILE_NAME, IRepositoryIO::eRead);
  if (!handle) {
    // Lets a caller tell a file that couldn't be opened from one that was opened and then refused;
    // both return false.
    m_flFileMissing = true;
    return false;
  }
  // One byte longer than the version text and zeroed, so the text is terminated for sscanf and for
  // the warning.
  char text[VCMLIB_BITMAP_VERSION_SIZE + 1] = {};
  int n = piIO->read(handle, text, VCMLIB_BITMAP_VERSION_SIZE);
  // A file that begins with the version text must carry version 1.1; any
  // other beginning is the older form, records from offset 0.
  bool older = n != VCMLIB_BITMAP_VERSION_SIZE ||
               strncasecmp(text, VCMLIB_BITMAP_VERSION_TEXT, VCMLIB_BITMAP_VERSION_PREFIX_SIZE) != 0;
  if (!older) {
    int major = 0, minor = 0;
    char rest = 0;
    // Exactly two conversions must succeed. "1.1" gives 2 and passes; "1.1x" gives 3 because %c
    // catches the rest, and "1.10" gives a minor number of 10, so both are refused.
    if (sscanf(text + VCMLIB_BITMAP_VERSION_PREFIX_SIZE, "%d.%d%c", &major, &minor, &rest) != 2 || major != 1 ||
        minor != 1) {
      VCMLIB_Trace(eLogWarning, "VolumeControl::read_bitmap: Unsupported version: %s", text);
      piIO->close_file(handle);
      return false;
    }
  } else {
    // Opening the file again puts the read position back at offset 0, since the version check has
    // already consumed the first bytes of the first record.
    piIO->close_file(handle);
    handle = piIO->open_file(path, length, job, VCMLIB_BITMAP_FILE_NAME, IRepositoryIO::eRead);
    if (!handle) {
      VCMLIB_Trace(eLogWarning, "VolumeControl::read_bitmap: failed to re-open bitmap file");
      return false;
    }
  }
  // Reads until a record comes back incomplete, which is the normal end of the file, or until the
  // limit is reached. The order in the file becomes the order in the list, and get_record depends
  // on it.
  while (m_sBitmap.get_count() < VCMLIB_MAX_BITMAP_RECORDS) {
    auto* record = static_cast<FSI_MEGABLOCK_BITMAP*>(BitmapRecordPool::operator new(sizeof(FSI_MEGABLOCK_BITMAP)));
    if (!record) {
      VCMLIB_Trace(eLogError, "VolumeControl::read_bitmap: no memory for a bitmap record (id='%s')\n",
                   m_sId.get_as_string());
      remove_bitmap();
      piIO->close_file(handle);
      return false;
    }
    memset(record, 0, sizeof *record);
    // An incomplete last record is dropped.
    if (piIO->read(handle, record, sizeof *record) != static_cast<int>(sizeof *record)) {
      BitmapRecordPool::operator delete(record);
      break;
    }
    // In the older form a non-zero entry only tells that the megablock is stored, so it is given
    // this volume's job. For job 12 the entries 0, 1, 1 become 0, 12, 12.
    if (older)
      for (FSI_MEGABLOCK_BITMAP_ENTRY_def& e : record->asEntries)
        if (e.dwJobId) e.dwJobId = job;
    if (!m_sBitmap.add_tail(record)) {
      // A record the list refuses is freed here on its own; remove_bitmap then frees those already
      // in the list.
      BitmapRecordPool::operator delete(record);
      remove_bitmap();
      piIO->close_file(handle);
      return false;
    }
  }
  // The records are already in memory at this point, so a failing close is only worth a warning.
  if (!piIO->close_file(handle))
    VCMLIB_Trace(eLogWarning, "VolumeControl::read_bitmap: error closing file (file handle=%d, id='%s')\n",
                 static_cast<int>(handle), m_sId.get_as_string());
  return true;
}

// The version text is always written, so a bitmap read in the older form is stored in the newer
// one. The records follow in list order, because read_bitmap finds their place by position alone.
// The tables aren't written here; flush_all_luts_of_volume does that.
bool VolumeControl::write_bitmap(IRepositoryIO* piIO) {
  if (!piIO) return false;
  unsigned long handle = piIO->open_file(m_sId.get_path(), m_sId.get_path_length(), m_sId.get_job_id(),
                                         VCMLIB_BITMAP_FILE_NAME, IRepositoryIO::eCreate);
  if (!handle) {
    VCMLIB_Trace(eLogError, "VolumeControl::write_bitmap: can't open bitmap file in path '%s' for writing\n",
                 m_sId.get_path());
    return false;
  }
  if (piIO->write(handle, VCMLIB_BITMAP_VERSION_TEXT, VCMLIB_BITMAP_VERSION_SIZE) != VCMLIB_BITMAP_VERSION_SIZE) {
    piIO->close_file(handle);
    return false;
  }
  for (BitmapList::ListNode* n = m_sBitmap.get_first(); n; n = m_sBitmap.get_next(n)) {
    if (piIO->write(handle, n->get_value(), sizeof(FSI_MEGABLOCK_BITMAP)) !=
        static_cast<int>(sizeof(FSI_MEGABLOCK_BITMAP))) {
      VCMLIB_Trace(eLogError, "VolumeControl::write_bitmap: file consistency problem (id='%s')\n",
                   m_sId.get_as_string());
      piIO->close_file(handle);
      return false;
    }
  }
  if (!piIO->close_file(handle))
    VCMLIB_Trace(eLogWarning, "VolumeControl::write_bitmap: Can't close file (handle=%d, id='%s')\n",
                 static_cast<int>(handle), m_sId.get_as_string());
  return true;
}

// Copies the owners but not the identity: the destination keeps its own path and job. It must be a
// different object, since its records are dropped before the copying starts. After a failure it
// holds just the records copied so far.
bool VolumeControl::clone_bitmap(VolumeControl* pDestination) {
  if (!pDestination) return false;
  pDestination->remove_bitmap();
  for (BitmapList::ListNode* n = m_sBitmap.get_first(); n; n = m_sBitmap.get_next(n))
    if (!pDestination->add_record(n->get_value(), 0)) return false;
  return true;
}

// Hands the megablocks of jobs 1 to dwUpToJob over to dwNewJob. With dwUpToJob 5 and dwNewJob 5,
// the owners 0, 3, 5, 7 become 0, 5, 5, 7. Unowned megablocks stay unowned, and the change is in
// memory until write_bitmap is called.
bool VolumeControl::update_bitmap(DWORD dwUpToJob, DWORD dwNewJob) {
  for (BitmapList::ListNode* n = m_sBitmap.get_first(); n; n = m_sBitmap.get_next(n))
    for (FSI_MEGABLOCK_BITMAP_ENTRY_def& e : n->get_value()->asEntries)
      if (e.dwJobId && e.dwJobId <= dwUpToJob) e.dwJobId = dwNewJob;
  return true;
}

// ---------------------------------------------------------------------------
// Megablock owners

bool VolumeControl::get_record(DWORD dwRecord, FSI_MEGABLOCK_BITMAP** ppRecord, DWORD dwMegablock) {
  *ppRecord = nullptr;
  BitmapList::ListNode* n = m_sBitmap.get_first();
  for (DWORD i = 0; n && i < dwRecord; ++i) n = m_sBitmap.get_next(n);
  // A record beyond the end of the list isn't an error: the result is true with a null record,
  // which get_job_id_for_mega_block turns into owner 0.
  if (!n) return true;
  QWORD first = static_cast<QWORD>(dwRecord) * FSI_MEGABLOCKS_IN_BITMAP_RECORD;
  QWORD have = n->get_value()->dwFirstMegablock;
  // The stored first megablock needn't be the exact start but must lie within the record's range:
  // with R megablocks in a record, record 2 must name one from 2 * R to 3 * R - 1. The QWORD
  // arithmetic keeps the upper bound from wrapping.
  if (have < first || have > first + FSI_MEGABLOCKS_IN_BITMAP_RECORD - 1) {
    VCMLIB_Trace(eLogError,
                 "VolumeControl::does_mega_block_exist_in_bitmap: inconsistency in bitmap (MB=%d, id='%s')\n",
                 static_cast<int>(dwMegablock), m_sId.get_as_string());
    return false;
  }
  *ppRecord = n->get_value();
  return true;
}

// Divides the megablock number into a record and an entry. With R entries in a record, megablock 3
// * R + 4 is entry 4 of record 3. Owner 0 means that no job has stored this megablock, and it is
// returned with true; false is left for null input and an inconsistent record.
bool VolumeControl::get_job_id_for_mega_block(DWORD dwMegablock, DWORD* pdwOwner) {
  if (!pdwOwner) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_job_id_for_mega_block: NULL input\n");
    return false;
  }
  FSI_MEGABLOCK_BITMAP* record;
  if (!get_record(dwMegablock / FSI_MEGABLOCKS_IN_BITMAP_RECORD, &record, dwMegablock)) return false;
  *pdwOwner = record ? record->asEntries[dwMegablock % FSI_MEGABLOCKS_IN_BITMAP_RECORD].dwJobId : 0;
  return true;
}

bool VolumeControl::does_mega_block_exist_in_bitmap(DWORD dwMegablock, bool* pflExists) {
  DWORD owner;
  if (!pflExists) {
    VCMLIB_Trace(eLogError, "VolumeControl::does_mega_block_exist_in_bitmap: NULL input\n");
    return false;
  }
  if (!get_job_id_for_mega_block(dwMegablock, &owner)) return false;
  *pflExists = owner != 0;
  return true;
}

// The current job is the one in this volume's identity. False in *pflBelongs covers both an
// unowned megablock and one that still belongs to an earlier job.
bool VolumeControl::does_mega_block_belong_to_current_job(DWORD dwMegablock, bool* pflBelongs) {
  DWORD owner;
  if (!pflBelongs) {
    VCMLIB_Trace(eLogError, "VolumeControl::does_mega_block_belong_to_current_job: NULL input\n");
    return false;
  }
  if (!get_job_id_for_mega_block(dwMegablock, &owner)) return false;
  *pflBelongs = owner == m_sId.get_job_id();
  return true;
}

// A megablock counts as modified in a job when that job owns it, since get_writable_lut makes the
// writing job the owner.
bool VolumeControl::is_mega_block_modified_in_job(DWORD dwMegablock, DWORD dwJobId, bool* pflModified) {
  DWORD owner;
  if (!pflModified) {
    VCMLIB_Trace(eLogError, "VolumeControl::is_mega_block_modified_in_job: NULL input\n");
    return false;
  }
  if (!get_job_id_for_mega_block(dwMegablock, &owner)) return false;
  *pflModified = owner == dwJobId;
  return true;
}

// Returns the upper end of the last record's range, whether or not that megablock has an owner. 0
// stands for an empty bitmap, and callers treat it as a failure.
DWORD VolumeControl::get_last_possible_mega_block_in_bitmap() {
  BitmapList::ListNode* last = nullptr;
  for (BitmapList::ListNode* n = m_sBitmap.get_first(); n; n = m_sBitmap.get_next(n)) last = n;
  if (!last) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_last_possible_mega_block_in_bitmap: bitmap list empty! (id='%s')\n",
                 m_sId.get_as_string());
    return 0;
  }
  return last->get_value()->dwFirstMegablock + FSI_MEGABLOCKS_IN_BITMAP_RECORD - 1;
}

bool VolumeControl::set_mega_block_exist_in_bitmap(DWORD dwMegablock) {
  DWORD record = dwMegablock / FSI_MEGABLOCKS_IN_BITMAP_RECORD;
  // The list has to be without gaps, as a record is found by its position. With only record 0
  // present and record 3 needed, records 1, 2 and 3 are appended with no owners, each starting at
  // its position times the record size.
  while (m_sBitmap.get_count() <= record)
    if (!add_record(nullptr, m_sBitmap.get_count() * FSI_MEGABLOCKS_IN_BITMAP_RECORD)) return false;
  FSI_MEGABLOCK_BITMAP* r;
  if (!get_record(record, &r, dwMegablock) || !r) return false;
  // The new owner is always this volume's own job. A previous owner is overwritten, so a table
  // needed from that job must be fetched before this call, as get_writable_lut does.
  r->asEntries[dwMegablock % FSI_MEGABLOCKS_IN_BITMAP_RECORD].dwJobId = m_sId.get_job_id();
  return true;
}

// The first megablock from dwFrom to dwTo whose owner is not 0 (flAnyOwner)
// or is dwJobId; VCMLIB_NO_MEGABLOCK when none. Records are walked once, in
// order; megablocks beyond the last record have no owner.
bool VolumeControl::find_megablock(DWORD dwFrom, DWORD dwTo, DWORD dwJobId, bool flAnyOwner, DWORD* pdwFound,
                                   const char* pszCaller) {
  *pdwFound = VCMLIB_NO_MEGABLOCK;
  // An empty range is a normal "none found". Callers reach it by asking for what follows the last
  // megablock.
  if (dwFrom > dwTo) return true;
  DWORD index = 0;
  for (BitmapList::ListNode* n = m_sBitmap.get_first(); n; n = m_sBitmap.get_next(n), ++index) {
    QWORD first = static_cast<QWORD>(index) * FSI_MEGABLOCKS_IN_BITMAP_RECORD;
    QWORD last = first + FSI_MEGABLOCKS_IN_BITMAP_RECORD - 1;
    // Records wholly before the range are skipped without a consistency check, and the walk ends
    // at the first one wholly behind it.
    if (last < dwFrom) continue;
    if (first > dwTo) break;
    FSI_MEGABLOCK_BITMAP* record = n->get_value();
    if (record->dwFirstMegablock < first || record->dwFirstMegablock > last) {
      VCMLIB_Trace(eLogError,
                   "VolumeControl::does_mega_block_exist_in_bitmap: inconsistency in bitmap (MB=%d, id='%s')\n",
                   static_cast<int>(std::max<QWORD>(first, dwFrom)), m_sId.get_as_string());
      VCMLIB_Trace(eLogError, "%s failed (id='%s')\n", pszCaller, m_sId.get_as_string());
      return false;
    }
    // Cuts the range to this record. With R entries in a record, a search from R + 3 to 2 * R + 1
    // looks at R + 3 to 2 * R - 1 in record 1 and then at 2 * R and 2 * R + 1 in record 2.
    QWORD from = std::max<QWORD>(first, dwFrom), to = std::min<QWORD>(last, dwTo);
    for (QWORD m = from; m <= to; ++m) {
      DWORD owner = record->asEntries[m - first].dwJobId;
      if (flAnyOwner ? owner != 0 : owner == dwJobId) {
        *pdwFound = static_cast<DWORD>(m);
        return true;
      }
    }
  }
  return true;
}

// Asks for the megablock after VCMLIB_NO_MEGABLOCK, so it shares the results of
// get_next_valid_megablock_in_volume, including false for an empty bitmap.
bool VolumeControl::get_first_valid_megablock_in_volume(DWORD* pdwMegablock) {
  if (!pdwMegablock) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_first_valid_megablock_in_volume: NULL input (id='%s')\n",
                 m_sId.get_as_string());
    return false;
  }
  return get_next_valid_megablock_in_volume(VCMLIB_NO_MEGABLOCK, pdwMegablock);
}

// True with VCMLIB_NO_MEGABLOCK means that no owned megablock follows; false means null input, an
// empty bitmap or an inconsistent record. A loop must therefore test the number as well as the
// result.
bool VolumeControl::get_next_valid_megablock_in_volume(DWORD dwAfter, DWORD* pdwMegablock) {
  if (!pdwMegablock) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_next_valid_megablock_in_volume: NULL input (id='%s')\n",
                 m_sId.get_as_string());
    return false;
  }
  *pdwMegablock = VCMLIB_NO_MEGABLOCK;
  DWORD last = get_last_possible_mega_block_in_bitmap();
  if (!last) return false;
  // VCMLIB_NO_MEGABLOCK as "after" starts at megablock 0.
  return find_megablock(dwAfter + 1, last, 0, true, pdwMegablock,
                        "VolumeControl::get_first_valid_megablock_in_volume: does_mega_block_exist_in_bitmap");
}

// Finds the last owned megablock by searching forward again and again, keeping the latest hit.
// With owners at 2, 5 and 9 the searches start at 0, 3, 6 and 10, and the last one finds nothing.
// Unlike the search for the first, having no owned megablock returns false here.
bool VolumeControl::get_last_valid_megablock_in_volume(DWORD* pdwMegablock) {
  if (!pdwMegablock) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_last_valid_megablock_in_volume: NULL input (id='%s')\n",
                 m_sId.get_as_string());
    return false;
  }
  DWORD last = get_last_possible_mega_block_in_bitmap();
  if (!last) return false;
  DWORD found = VCMLIB_NO_MEGABLOCK, m = 0;
  for (;;) {
    DWORD next;
    if (!find_megablock(m, last, 0, true, &next,
                        "VolumeControl::get_last_valid_megablock_in_volume: does_mega_block_exist_in_bitmap"))
      return false;
    if (next == VCMLIB_NO_MEGABLOCK) break;
    found = next;
    // Nothing can follow the last possible megablock, so the loop ends before stepping beyond it.
    if (next == last) break;
    m = next + 1;
  }
  if (found == VCMLIB_NO_MEGABLOCK) return false;
  *pdwMegablock = found;
  return true;
}

// A job that owns nothing gives true with VCMLIB_NO_MEGABLOCK; only null input, an empty bitmap or
// an inconsistent record gives false.
bool VolumeControl::get_first_megablock_modified_in_job(DWORD dwJobId, DWORD* pdwMegablock) {
  if (!pdwMegablock) return false;
  *pdwMegablock = VCMLIB_NO_MEGABLOCK;
  DWORD last = get_last_possible_mega_block_in_bitmap();
  if (!last) return false;
  return find_megablock(0, last, dwJobId, false, pdwMegablock,
                        "VolumeControl::get_first_megablock_modified_in_job: get_job_id_for_mega_block");
}

bool VolumeControl::get_next_megablock_modified_in_job(DWORD dwJobId, DWORD dwAfter, DWORD* pdwMegablock) {
  if (!pdwMegablock) return false;
  *pdwMegablock = VCMLIB_NO_MEGABLOCK;
  DWORD last = get_last_possible_mega_block_in_bitmap();
  if (!last) return false;
  // Here the "none" value stays at the end and doesn't start over at 0, so passing the last result
  // back in can't restart a finished walk. get_next_valid_megablock_in_volume treats the same
  // value as a start.
  if (dwAfter == VCMLIB_NO_MEGABLOCK) return true;
  return find_megablock(dwAfter + 1, last, dwJobId, false, pdwMegablock,
                        "VolumeControl::get_next_megablock_modified_in_job: get_job_id_for_mega_block");
}

// ---------------------------------------------------------------------------
// Tables

bool VolumeControl::get_lut_from_cache(LUTCache* pCache, DWORD dwMegablock, LUT** ppLUT) {
  *ppLUT = nullptr;
  DWORD owner;
  if (!get_job_id_for_mega_block(dwMegablock, &owner)) {
    VCMLIB_Trace(eLogError,
                 "VolumeControl::get_lut_from_cache: get_job_id_for_mega_block failed for mega block %d, job %d\n",
                 static_cast<int>(dwMegablock), static_cast<int>(m_sId.get_job_id()));
    return false;
  }
  // Callers are expected to rule out unowned megablocks beforehand, as get_blocks does; here they
  // are an error.
  if (!owner) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_lut_from_cache: mega block %d not valid in job %d\n",
                 static_cast<int>(dwMegablock), static_cast<int>(m_sId.get_job_id()));
    return false;
  }
  // The key carries the owner's job, not this volume's. If job 7 reads a megablock last written in
  // job 4, the table comes from job 4's files under the same path.
  LUTEntryID key(m_sId.get_path(), m_sId.get_path_length(), owner, dwMegablock);
  if (!pCache->get_lut(&key, ppLUT, nullptr)) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_lut_from_cache: LUTCache::get_lut failed for mega block %d (job %d)\n",
                 static_cast<int>(dwMegablock), static_cast<int>(owner));
    return false;
  }
  return true;
}

// Gives a table that this job may change. A table the job already owns is returned directly; an
// earlier job's table is copied under this job's number, and the original stays as it was. An
// unowned megablock gets a new table only with flCreate. The table remains the property of the
// cache, so the callers here use it before they ask the cache for another.
bool VolumeControl::get_writable_lut(LUTCache* pCache, DWORD dwMegablock, LUT** ppLUT, bool flCreate) {
  *ppLUT = nullptr;
  DWORD owner, job = m_sId.get_job_id();
  if (!get_job_id_for_mega_block(dwMegablock, &owner)) {
    VCMLIB_Trace(eLogError,
                 "VolumeControl::get_writable_lut: get_job_id_for_mega_block failed for megablock %d, job %d\n",
                 static_cast<int>(dwMegablock), static_cast<int>(job));
    return false;
  }
  if (!owner && !flCreate) {
    VCMLIB_Trace(eLogWarning,
                 "VolumeControl::get_writable_lut: mega block %d is not valid in job %d, and flCreate = false\n",
                 static_cast<int>(dwMegablock), static_cast<int>(owner));
    return false;
  }
  LUT* source = nullptr;
  LUTEntryID sourceKey(m_sId.get_path(), m_sId.get_path_length(), owner, dwMegablock);
  if (owner) {
    if (!pCache->get_lut(&sourceKey, &source, nullptr)) {
      VCMLIB_Trace(eLogError,
                   "VolumeControl::get_writable_lut: poLUTCache->get_lut failed for mega block %d in job %d\n",
                   static_cast<int>(dwMegablock), static_cast<int>(owner));
      return false;
    }
    if (owner == job) {
      // Marked before the caller changes anything, because the cache can't notice writes made
      // through the returned pointer, and flush_all_luts_of_volume writes modified tables only.
      pCache->set_lut_modified(&sourceKey);
      *ppLUT = source;
      return true;
    }
    // The earlier job's table must stay in memory while the copy is made: a
    // cache too small to hold both refuses the new table instead.
    pCache->lock_lut(&sourceKey);
  }
  LUTEntryID key(m_sId.get_path(), m_sId.get_path_length(), job, dwMegablock);
  LUT* lut;
  bool made = pCache->create_lut(&key, &lut, false);
  // The lock is released whether or not the new table could be made; otherwise the earlier table
  // would stay locked.
  if (source) pCache->unlock_lut(&sourceKey);
  if (!made) {
    VCMLIB_Trace(eLogError,
                 "VolumeControl::get_writable_lut: LUTCache::create_lut failed for mega block %d (id = '%s')\n",
                 static_cast<int>(dwMegablock), m_sId.get_as_string());
    return false;
  }
  // Only the look-up record is copied. Its counters belong to the earlier job and are cleared
  // right after, while the copied entries keep pointing to the jobs that hold the blocks.
  if (source) memcpy(lut->get_lut(), source->get_lut(), sizeof(FSI_MEGABLOCK_LUT));
  lut->reset_lut_metadata();
  // The bitmap changes only once the table is complete. If that fails, the new table is dropped
  // unsaved, so no cached table remains for a megablock the job doesn't own.
  if (!set_mega_block_exist_in_bitmap(dwMegablock)) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_writable_lut: can't take mega block %d over (id = '%s')\n",
                 static_cast<int>(dwMegablock), m_sId.get_as_string());
    pCache->remove_lut_from_cache(&key, false);
    return false;
  }
  *ppLUT = lut;
  return true;
}

// ---------------------------------------------------------------------------
// Blocks

bool VolumeControl::get_blocks(QWORD qwFirst, DWORD dwCount, FSI_MEGABLOCK_LUT_ENTRY_def* psEntries, LUTCache* pCache) {
  if (!psEntries || !pCache) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_blocks: NULL input \n");
    return false;
  }
  QWORD block = qwFirst;
  DWORD done = 0;
  // Works in runs that stay within one megablock, since each has a table of its own. A count of 0
  // returns true without looking at the bitmap.
  while (done < dwCount) {
    DWORD m = MegablockOf(block), index = IndexOf(block);
    // If 10 blocks start 3 blocks before the end of a megablock, the first run is 3 and the rest
    // goes on at index 0 of the next one.
    DWORD run = std::min<DWORD>(dwCount - done, FSI_BLOCKS_IN_MEGABLOCK - index);
    DWORD last = get_last_possible_mega_block_in_bitmap();
    if (!last) return false;
    // No megablock beyond the bitmap can be stored, so all the remaining entries are filled with
    // ones in one step.
    if (m > last) {
      memset(psEntries + done, 0xFF, static_cast<size_t>(dwCount - done) * sizeof *psEntries);
      return true;
    }
    bool stored;
    if (!does_mega_block_exist_in_bitmap(m, &stored)) {
      VCMLIB_Trace(eLogError, "VolumeControl::get_blocks: does_mega_block_exist_in_bitmap failed (id=%s)\n",
                   m_sId.get_as_string());
      return false;
    }
    // An unowned megablock isn't an error: its blocks are reported with all ones, and no table is
    // loaded for them.
    if (!stored) {
      memset(psEntries + done, 0xFF, static_cast<size_t>(run) * sizeof *psEntries);
    } else {
      LUT* lut;
      if (!get_lut_from_cache(pCache, m, &lut)) {
        VCMLIB_Trace(eLogError, "VolumeControl::get_blocks: get_lut_from_cache failed for mega block %d (job %d)\n",
                     static_cast<int>(m), static_cast<int>(m_sId.get_job_id()));
        return false;
      }
      memcpy(psEntries + done, lut->get_lut()->asEntries + index, static_cast<size_t>(run) * sizeof *psEntries);
    }
    done += run;
    block += run;
  }
  return true;
}

// Writes entries run by run, taking each megablock over for this job as it goes. When a later
// megablock fails, the runs already written stay changed. The counters of valid and written blocks
// aren't updated here; the increment methods do that.
bool VolumeControl::set_blocks(QWORD qwFirst, DWORD dwCount, const FSI_MEGABLOCK_LUT_ENTRY_def* psEntries,
                               LUTCache* pCache, bool flUniform) {
  if (!psEntries || !pCache) {
    VCMLIB_Trace(eLogError, "VolumeControl::set_blocks: NULL input\n");
    return false;
  }
  QWORD block = qwFirst;
  DWORD done = 0;
  while (done < dwCount) {
    DWORD m = MegablockOf(block), index = IndexOf(block);
    DWORD run = std::min<DWORD>(dwCount - done, FSI_BLOCKS_IN_MEGABLOCK - index);
    LUT* lut;
    if (!get_writable_lut(pCache, m, &lut, true)) return false;
    FSI_MEGABLOCK_LUT_ENTRY_def* target = lut->get_lut()->asEntries + index;
    // With flUniform the first entry is used for all blocks, so the caller's array needs to hold
    // just that one.
    if (flUniform)
      std::fill(target, target + run, psEntries[0]);
    else
      memcpy(target, psEntries + done, static_cast<size_t>(run) * sizeof *psEntries);
    done += run;
    block += run;
  }
  return true;
}

// Finds the first block after qwAfter whose entry names dwJobId, or with flInvert the first whose
// entry names another job. When it returns false, *pqwFound tells why: one past the last possible
// block if the search ran to the end, 0 if it began beyond the end, and VCMLIB_NO_BLOCK for an
// error.
bool VolumeControl::get_next_valid_block_for_job(DWORD dwJobId, QWORD qwAfter, QWORD* pqwFound,
                                                 FSI_MEGABLOCK_LUT_ENTRY_def* psEntry, LUTCache* pCache,
                                                 bool flInvert) {
  if (!pCache || !pqwFound) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_next_valid_block_for_job: NULL input (id='%s')\n",
                 m_sId.get_as_string());
    return false;
  }
  *pqwFound = VCMLIB_NO_BLOCK;
  DWORD last = get_last_possible_mega_block_in_bitmap();
  if (!last) return false;
  // The last block of the last possible megablock: with last = 3 and B blocks in a megablock, this
  // is 4 * B - 1.
  QWORD end = static_cast<QWORD>(last) * FSI_BLOCKS_IN_MEGABLOCK + FSI_BLOCKS_IN_MEGABLOCK - 1;
  QWORD block = qwAfter + 1;  // all ones as "after" starts at block 0
  if (block > end) {
    *pqwFound = 0;
    return false;
  }
  while (block <= end) {
    DWORD m;
    if (!find_megablock(MegablockOf(block), last, 0, true, &m,
                        "VolumeControl::get_next_valid_block_for_job: does_mega_block_exist_in_bitmap"))
      return false;
    if (m == VCMLIB_NO_MEGABLOCK) break;
    // The search skipped unowned megablocks, so it goes on at the first block of the one it found.
    // If the block already lies in that megablock, its index must be kept.
    if (m != MegablockOf(block)) block = static_cast<QWORD>(m) * FSI_BLOCKS_IN_MEGABLOCK;
    LUT* lut;
    if (!get_lut_from_cache(pCache, m, &lut)) {
      VCMLIB_Trace(
          eLogError,
          "VolumeControl::get_next_valid_block_for_job: get_lut_from_cache failed for mega block %d (id='%s')\n",
          static_cast<int>(m), m_sId.get_as_string());
      return false;
    }
    const FSI_MEGABLOCK_LUT_ENTRY_def* entries = lut->get_lut()->asEntries;
    // Block and index advance together, so after a megablock without a match the block number is
    // the first of the next megablock and the outer loop continues from there.
    for (DWORD index = IndexOf(block); index < FSI_BLOCKS_IN_MEGABLOCK; ++index, ++block) {
      DWORD job = entries[index].dwJobId;
      // Skips a match when inverted and a mismatch when not. For entries of jobs 4, 4, 7 and
      // dwJobId 4, the plain search stops at the first and the inverted one at the third.
      if ((job == dwJobId) == flInvert) continue;
      *pqwFound = block;
      if (psEntry && !lut->get_lut_at_index(index, psEntry)) {
        *pqwFound = VCMLIB_NO_BLOCK;
        return false;
      }
      return true;
    }
  }
  *pqwFound = end + 1;
  return false;
}

bool VolumeControl::get_block_signature(DWORD dwMegablock, DWORD dwIndex, DWORD* pdwSignature, LUTCache* pCache) {
  if (!pdwSignature || !pCache) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_block_signature: NULL input (id='%s')\n", m_sId.get_as_string());
    return false;
  }
  DWORD owner;
  if (!get_job_id_for_mega_block(dwMegablock, &owner)) {
    VCMLIB_Trace(
        eLogError,
        "VolumeControl::get_block_signature: does_mega_block_exist_in_bitmap failed for mega block %d (id '%s')\n",
        static_cast<int>(dwMegablock), m_sId.get_as_string());
    return false;
  }
  // No table exists for an unowned megablock. This is answered with a plain false, before
  // get_lut_from_cache would log it as an error.
  if (!owner) return false;
  LUT* lut;
  if (!get_lut_from_cache(pCache, dwMegablock, &lut)) {
    VCMLIB_Trace(eLogError,
                 "VolumeControl::get_block_signature: get_lut_from_cache failed for mega block %d (id '%s')\n",
                 static_cast<int>(dwMegablock), m_sId.get_as_string());
    return false;
  }
  // The index is checked by the table. If the owner's signature file was missing or short, the
  // signatures were cleared on loading, and the result is true with a signature of 0.
  return lut->get_aver_signature_at_index(dwIndex, pdwSignature);
}

bool VolumeControl::set_block_signature(DWORD dwMegablock, DWORD dwIndex, DWORD dwSignature, LUTCache* pCache) {
  if (!pCache) {
    VCMLIB_Trace(eLogError, "VolumeControl::set_block_signature: NULL input (id='%s')\n", m_sId.get_as_string());
    return false;
  }
  LUT* lut;
  // Without flCreate the megablock must already have an owner, as a signature belongs to a block
  // that is stored. A megablock of an earlier job is taken over by this one first.
  if (!get_writable_lut(pCache, dwMegablock, &lut, false)) return false;
  if (!lut->set_aver_signature_at_index(dwIndex, dwSignature)) {
    VCMLIB_Trace(eLogError, "VolumeControl::set_block_signature: LUT::set_aver_signature_at_index failed (id='%s')\n",
                 m_sId.get_as_string());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Counters

template <class F>
bool VolumeControl::for_each_owned_megablock(bool flAnyOwner, F f) {
  // Calls f with the number and owner of each megablock this job owns, or of each owned megablock
  // with flAnyOwner, in ascending order. The first false from f ends the walk and becomes the
  // result. As the list is being walked, f must not add or remove records.
  DWORD index = 0, job = m_sId.get_job_id();
  for (BitmapList::ListNode* n = m_sBitmap.get_first(); n; n = m_sBitmap.get_next(n), ++index) {
    for (DWORD i = 0; i < FSI_MEGABLOCKS_IN_BITMAP_RECORD; ++i) {
      DWORD owner = n->get_value()->asEntries[i].dwJobId;
      if (!owner || (!flAnyOwner && owner != job)) continue;
      // The number follows from the position in the list: entry 5 of record 2 is megablock 2 *
      // FSI_MEGABLOCKS_IN_BITMAP_RECORD + 5.
      if (!f(index * FSI_MEGABLOCKS_IN_BITMAP_RECORD + i, owner)) return false;
    }
  }
  return true;
}

bool VolumeControl::get_number_of_valid_blocks(DWORD dwMegablock, DWORD* pdwCount, LUTCache* pCache) {
  if (!pdwCount || !pCache) return false;
  DWORD owner, job = m_sId.get_job_id();
  if (!get_job_id_for_mega_block(dwMegablock, &owner)) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_number_of_valid_blocks: get_job_id_for_mega_block failed (id='%s')\n",
                 m_sId.get_as_string());
    return false;
  }
  // The counter describes this job's own table, so a megablock owned by an earlier job or by none
  // counts as 0 and is still a success. The owner only decides which text is logged.
  if (owner != job) {
    VCMLIB_Trace(eLogInformation,
                 owner ? "VolumeControl::get_number_of_valid_blocks: mega block %d not modified in job %d\n"
                       : "VolumeControl::get_number_of_valid_blocks: mega block %d not valid in job %d\n",
                 static_cast<int>(dwMegablock), static_cast<int>(job));
    *pdwCount = 0;
    return true;
  }
  LUT* lut;
  if (!get_lut_from_cache(pCache, dwMegablock, &lut)) {
    VCMLIB_Trace(eLogError,
                 "VolumeControl::get_number_of_valid_blocks: get_lut_from_cache failed for mega block %d (id '%s') \n",
                 static_cast<int>(dwMegablock), m_sId.get_as_string());
    return false;
  }
  *pdwCount = lut->get_number_of_valid_blocks();
  return true;
}

bool VolumeControl::get_megablock_number_of_written_blocks(DWORD dwMegablock, LUTCache* pCache, DWORD* pdwCount) {
  if (!pdwCount || !pCache) return false;
  DWORD owner, job = m_sId.get_job_id();
  if (!get_job_id_for_mega_block(dwMegablock, &owner)) return false;
  // Stricter than get_number_of_valid_blocks: an unowned megablock is refused here, and only one
  // owned by another job gives 0 with success.
  if (!owner) {
    VCMLIB_Trace(eLogWarning,
                 "VolumeControl::get_megablock_number_of_written_blocks: invalid megablock number [%d] in job %d \n",
                 static_cast<int>(dwMegablock), static_cast<int>(job));
    return false;
  }
  if (owner != job) {
    VCMLIB_Trace(eLogInformation,
                 "VolumeControl::get_megablock_number_of_written_blocks: mega block %d not modified in job %d\n",
                 static_cast<int>(dwMegablock), static_cast<int>(job));
    *pdwCount = 0;
    return true;
  }
  LUT* lut;
  if (!get_lut_from_cache(pCache, dwMegablock, &lut)) return false;
  *pdwCount = lut->get_number_of_blocks_written_to_file();
  return true;
}

// Adds up the counters of the megablocks this job owns; those of earlier jobs are left out. The
// caller's total is set only when all the tables could be loaded.
bool VolumeControl::get_total_number_of_valid_blocks(QWORD* pqwTotal, LUTCache* pCache) {
  if (!pqwTotal || !pCache) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_total_number_of_valid_blocks: NULL input (id='%s')\n",
                 m_sId.get_as_string());
    return false;
  }
  QWORD total = 0;
  bool ok = for_each_owned_megablock(false, [&](DWORD m, DWORD) {
    LUT* lut;
    if (!get_lut_from_cache(pCache, m, &lut)) return false;
    total += lut->get_number_of_valid_blocks();
    return true;
  });
  if (!ok) {
    VCMLIB_Trace(eLogError, "VolumeControl::get_total_number_of_valid_blocks: get_lut_from_cache failed fr id '%s'\n",
                 m_sId.get_as_string());
    return false;
  }
  *pqwTotal = total;
  return true;
}

// The megablock is taken over or created if need be, and a table made that way starts with
// counters of 0. The first call in job 4 for a megablock of job 3 therefore leaves 1, not the old
// count plus one.
bool VolumeControl::increment_megablock_number_of_written_blocks(DWORD dwMegablock, LUTCache* pCache) {
  LUT* lut;
  if (!pCache || !get_writable_lut(pCache, dwMegablock, &lut, true)) return false;
  lut->increment_number_of_blocks_written_to_file();
  return true;
}

// The delta is signed, so the same method lowers the count when blocks become invalid. As with the
// written blocks, a table taken over starts from 0.
bool VolumeControl::increment_megablock_number_of_valid_blocks(DWORD dwMegablock, int iDelta, LUTCache* pCache) {
  LUT* lut;
  if (!pCache || !get_writable_lut(pCache, dwMegablock, &lut, true)) return false;
  lut->increment_number_of_valid_blocks(iDelta);
  return true;
}

bool VolumeControl::reset_lut_metadata(DWORD dwMegablock, LUTCache* pCache) {
  LUT* lut;
  // With flCreate false, an unowned megablock is refused instead of getting an empty table just to
  // have its counters cleared.
  if (!pCache || !get_writable_lut(pCache, dwMegablock, &lut, false)) {
    VCMLIB_Trace(eLogWarning, "VolumeControl::reset_lut_metadata: get_writable_lut failed for id '%s'\n",
                 m_sId.get_as_string());
    return false;
  }
  lut->reset_lut_metadata();
  return true;
}

bool VolumeControl::get_last_valid_block_in_volume(LUTCache* pCache, QWORD* pqwBlock) {
  if (!pCache || !pqwBlock) return false;
  DWORD m;
  if (!get_last_valid_megablock_in_volume(&m)) return false;
  LUT* lut;
  if (!get_lut_from_cache(pCache, m, &lut)) return false;
  // The test comes before the decrement, so the unsigned index runs from the last block down to 0
  // and the loop ends without using a wrapped value.
  for (DWORD index = FSI_BLOCKS_IN_MEGABLOCK; index-- > 0;) {
    if (lut->is_block_valid(index)) {
      *pqwBlock = static_cast<QWORD>(m) * FSI_BLOCKS_IN_MEGABLOCK + index;
      return true;
    }
  }
  return false;
}

// Counts by testing the entries of all owned megablocks, whichever job owns them.
// get_total_number_of_valid_blocks instead trusts the stored counters and looks at this job's
// megablocks only, so the two results can differ.
bool VolumeControl::count_valid_blocks_in_volume(LUTCache* pCache, QWORD* pqwCount) {
  if (!pCache || !pqwCount) return false;
  QWORD count = 0;
  DWORD m;
  // For an empty bitmap this is false, the loop doesn't run, and the count is 0 with success.
  bool more = get_first_valid_megablock_in_volume(&m);
  while (more && m != VCMLIB_NO_MEGABLOCK) {
    LUT* lut;
    if (!get_lut_from_cache(pCache, m, &lut)) return false;
    for (DWORD index = 0; index < FSI_BLOCKS_IN_MEGABLOCK; ++index)
      if (lut->is_block_valid(index)) ++count;
    // Passes the current megablock as "after" and receives the next in the same variable;
    // VCMLIB_NO_MEGABLOCK ends the loop.
    more = get_next_valid_megablock_in_volume(m, &m);
  }
  *pqwCount = count;
  return true;
}

// ---------------------------------------------------------------------------
// Flushing and dropping tables

bool VolumeControl::flush_all_luts_of_volume(LUTCache* pCache, bool) {
  if (!pCache) return false;
  // Only megablocks of this job are visited, because get_writable_lut never hands out an earlier
  // job's table for change. The first failure ends the walk, and the tables after it aren't
  // written.
  return for_each_owned_megablock(false, [&](DWORD m, DWORD owner) {
    LUTEntryID key(m_sId.get_path(), m_sId.get_path_length(), owner, m);
    LUT* lut;
    if (!pCache->get_lut_only_if_modified(&key, &lut)) return false;
    // A null table means that there is nothing to write back, so this megablock is passed over.
    if (lut && !pCache->flush_lut(&key)) {
      VCMLIB_Trace(eLogError, "VolumeControl::flush_all_luts_of_volume: LUTCache::flush_lut failed for id '%s'\n",
                   key.get_as_string());
      return false;
    }
    return true;
  });
}

bool VolumeControl::remove_all_luts_of_volume(LUTCache* pCache, bool flSave, bool flAllJobs) {
  if (!pCache) return false;
  // With flAllJobs the tables read from earlier jobs are dropped as well, each under its owner's
  // job number. The callback returns true even after a failed removal, so one table that can't be
  // saved doesn't keep the others in the cache; the failure shows only in the log.
  for_each_owned_megablock(flAllJobs, [&](DWORD m, DWORD owner) {
    LUTEntryID key(m_sId.get_path(), m_sId.get_path_length(), owner, m);
    if (!pCache->remove_lut_from_cache(&key, flSave))
      VCMLIB_Trace(eLogWarning,
                   "VolumeControl::remove_all_luts_of_volume: remove_lut_from_cache failed on LUT: '%s'\n",
                   key.get_as_string());
    return true;
  });
  return true;
}

}  // namespace VCMLIB
