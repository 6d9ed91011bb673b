// The NTFS used-block map: the $Bitmap file (one bit per cluster) read
// through the copy-on-write synchroniser, megablock by megablock, into the
// megablock look-up tables of a snapshot's volume map.
#include "filesystems/NtfsInternal.h"

#include "cow/CowBitmapReads.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "repository/BlockMapRecords.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

// Statistics of the whole run of the server (not guarded: they only count).
Relaxed<DWORD> uiStaticNumberOfSynchronizations{0};
Relaxed<QWORD> qwTotalBitsSend{0};

constexpr DWORD kPieceSectors = 32;
constexpr QWORD kClustersPerBitmapSector = 4096;

// The head of the bitmap scan buffer; the sectors follow at NTFS_SCAN_CHUNK_HEAD.
struct BitmapBufferHead {
  QWORD qwFirstSector;
  DWORD dwSectors;
};

void Fail(const char* console, const char* log) {
  PrintToTrace("%s", console);
  EVENT_LOG_TRACE(18, NTFS, "%s", log);
}

// Marks blocks [first, first + count) below the block count; the number newly marked.
QWORD MarkBlocks(FSI_MEGABLOCK_LUT* lut, QWORD first, QWORD count, QWORD blocks, DWORD job) {
  QWORD changed = 0;
  for (QWORD l = first; l < first + count && l < blocks; ++l) {
    FSI_MEGABLOCK_LUT_ENTRY_def& e = lut->asEntries[l];
    if (e.dwOffset == FSI_LUT_OFFSET_NOT_READ && e.dwJobId == job) continue;
    e.dwOffset = FSI_LUT_OFFSET_NOT_READ;
    e.dwJobId = job;
    ++changed;
  }
  return changed;
}

// The volume sector of bitmap sector k of the file and the sectors left in
// its extent from there; false beyond the list.
bool FindBitmapSector(const FS_FILE_INFO_ENTRY_def* f, QWORD k, QWORD* pqwSector, QWORD* pqwLeft) {
  for (const FS_SECTORS_BLOCK_def* node = f->sSectorsList.psFirst; node; node = node->psNext)
    for (int i = 0; i < node->bCount && i < 2; ++i) {
      const QWORD length = node->asExtents[i].dwLength;
      if (k < length) {
        *pqwSector = QWORD(node->asExtents[i].dwStart) + k;
        *pqwLeft = length - k;
        return true;
      }
      k -= length;
    }
  return false;
}

}  // namespace

int ReadBitMapFile(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (!n || !NTFSAllocateResourcesForScan(v)) return 0;
  const DWORD sw = v->flBigEndian;
  int result = 0;
  if (NtfsReadSectors(v, n->qwMFTStartSector + 12, NTFS_MFT_RECORD_SECTORS, n->abMFTRecord) != 0) {
    Fail("$Bitmap Fail:Read Sectors Fails (1)\n", "ReadBitMapFile:$Bitmap Fail:Read Sectors Fails\n");
  } else if (!NtfsIsFileRecord(n->abMFTRecord)) {
    Fail("$Bitmap Fail:Can not find magic id FILE\n", "ReadBitMapFile:$Bitmap Fail:Can not find magic id FILE\n");
  } else if (!ExchFILESequenceNo(n->abMFTRecord, NTFS_MFT_RECORD_SECTORS, sw)) {
    Fail("$Bitmap Fail:Exchange sequence fail\n", "ReadBitMapFile:$Bitmap Fail:Exchange sequence fail\n");
  } else {
    NtfsSetBaseRecord(n, n->abMFTRecord, 6);
    int index = 0;
    NTFS_ATTR_VIEW_def name;
    if (!BuildFileAttrList(v)) {
      Fail("$Bitmap Fail:internal error\n", "ReadBitMapFile:$Bitmap Fail:internal error\n");
    } else if (!NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &index, &name) || !NtfsFileNameIs(name, "$bitmap", sw)) {
      Fail("$Bitmap Fail:the name at File name attribute is not correct\n",
           "ReadBitMapFile:$Bitmap Fail:the name at File name attribute is not correct\n");
    } else if (FS_FILE_INFO_ENTRY_def* f = GetFreeFileInfoEntry()) {
      memcpy(f->abName, "$bitmap", 8);
      f->qwFileRefIndex = 6;
      f->psVolume = v;
      int ordinal = 0;
      FS_SECTORS_BLOCK_def* append = nullptr;
      NTFS_ATTR_VIEW_def data;
      for (int i = 0; NtfsFirstOfType(v, NTFS_FA_DATA, &i, &data); ++i)
        FADataHandler(n->sFAsList[i].pdwAttrAddress, 6, f, ++ordinal, sw, &append, v->bSectorsPerCluster, 1);
      // The list must reach every cluster of the volume: a short one would
      // leave the rest of the volume out of every snapshot.
      const QWORD spc = v->bSectorsPerCluster ? v->bSectorsPerCluster : 1;
      const QWORD clusters = v->qwSize / spc;
      const QWORD listed = GetTotalSectorsInList(&f->sSectorsList) * kClustersPerBitmapSector;
      if (!ordinal || (f->wFlags & FS_FD_RESIDENT_DATA) || listed < clusters) {
        EVENT_LOG_TRACE(18, NTFS,
                        "ReadBitMapFile:$Bitmap Fail:its data lists %llu clusters of the volume's %llu\n",
                        static_cast<unsigned long long>(listed), static_cast<unsigned long long>(clusters));
        FreeFileInfoEntry(f);
      } else {
        n->psBitmapFile = f;
        result = 1;
      }
    }
  }
  NTFSFreeScanChunks(n);
  return result;
}

QWORD NTFSCreateMegaBlockLut(FS_VOLUME_INFO_def* v, FSI_MEGABLOCK_LUT* psLut, QWORD qwBlockSize, QWORD qwBlocks,
                             QWORD qwMegaBlockStart, DWORD dwJobID) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!n || !psLut || qwBlockSize < 512 || qwBlockSize % 512 || !v->bSectorsPerCluster) return ~0ull;
  if (!n->psBitmapFile && !ReadBitMapFile(v)) {
    EVENT_LOG_TRACE(16, NTFS, "NTFSCreateMegaBlockLut:ReadBitMapFile for job %d \n", static_cast<int>(dwJobID));
    return ~0ull;
  }
  if (qwBlocks > FSI_BLOCKS_IN_MEGABLOCK) qwBlocks = FSI_BLOCKS_IN_MEGABLOCK;
  const QWORD spc = v->bSectorsPerCluster, C = spc * 512, bs = qwBlockSize / 512;
  const QWORD total = v->qwSize;
  const QWORD first = qwMegaBlockStart / 512;
  QWORD end = first + qwBlocks * bs;
  bool trimmed = false;
  if (end >= total) {
    end = total ? total - 1 : 0;
    trimmed = true;
  }
  if (!n->pvBitmapScanBuffer) {
    if (!(n->pvBitmapScanBuffer = AllocateScanBuffer())) {
      EVENT_LOG_TRACE(16, NTFS, "NTFSCreateMegaBlockLut:AllocateScanBuffer return NULL for job %d \n",
                      static_cast<int>(dwJobID));
      return ~0ull;
    }
    memset(n->pvBitmapScanBuffer, 0, NTFS_SCAN_CHUNK_HEAD);  // holds nothing yet
  }
  auto* head = static_cast<BitmapBufferHead*>(n->pvBitmapScanBuffer);
  BYTE* data = static_cast<BYTE*>(n->pvBitmapScanBuffer) + NTFS_SCAN_CHUNK_HEAD;
  const bool debugFile = GEN_flDebugCreateBitMapFile.load() != 0;
  std::vector<BYTE> debug(debugFile ? FSI_BLOCKS_IN_MEGABLOCK * 32 / 8 : 0);
  QWORD count = 0, last = ~0ull;
  // The bitmap sectors of the megablock's clusters, [wanted, stop).
  QWORD wanted = first / spc / kClustersPerBitmapSector;
  const QWORD stop = end > first ? ((end + spc - 1) / spc + kClustersPerBitmapSector - 1) / kClustersPerBitmapSector
                                 : wanted;
  while (wanted < stop) {
    // The extent that holds the wanted bitmap sector.
    QWORD sector = 0, leftInExtent = 0;
    if (!FindBitmapSector(n->psBitmapFile, wanted, &sector, &leftInExtent)) {
      EVENT_LOG_TRACE(16, NTFS, "NTFSCreateMegaBlockLut:$Bitmap Fail: bitmap sector %llu is beyond its data\n",
                      static_cast<unsigned long long>(wanted));
      return ~0ull;
    }
    QWORD take = stop - wanted;
    if (take > leftInExtent) take = leftInExtent;
    if (take > kPieceSectors) take = kPieceSectors;
    if (!(head->dwSectors && sector >= head->qwFirstSector &&
          sector + take <= head->qwFirstSector + head->dwSectors)) {
      // Read ahead to the end of the extent, at most one piece.
      const QWORD m = leftInExtent < kPieceSectors ? leftInExtent : kPieceSectors;
      head->qwFirstSector = sector;
      head->dwSectors = 0;
      if (m < kPieceSectors) memset(data, 0, kPieceSectors * 512);
      if (GEN_flDebugPrintCOWBitmapSyncronizer.load())
        EVENT_LOG_PrintBitMap(
            "NTFSCreateMegaBlockLut:COW_SYNC_S_ReadBitMapBlock combined sectors, strating with logical sector %d, "
            "len %d\n",
            static_cast<int>(sector), static_cast<int>(m));
      uiStaticNumberOfSynchronizations.store(uiStaticNumberOfSynchronizations.load() + 1);
      if (COW_SYNC_S_ReadBitMapBlock(sector, m, v, dwJobID, data) != 1) {
        EVENT_LOG_TRACE(16, NTFS, "NTFSCreateMegaBlockLut:$Bitmap Fail:Read Sectors Fails for sector %d, len %d\n",
                        static_cast<int>(sector), static_cast<int>(m));
        PrintToTrace("$Bitmap Fail:Read Sectors Fails (2)\n");
        return ~0ull;
      }
      head->dwSectors = static_cast<DWORD>(m);
    }
    const BYTE* bits = data + (sector - head->qwFirstSector) * 512;
    // Bits past the volume's last cluster (set as padding) describe no cluster.
    QWORD b = take * kClustersPerBitmapSector;
    const QWORD clusters = total / spc, from = wanted * kClustersPerBitmapSector;
    if (from + b > clusters) b = clusters > from ? clusters - from : 0;
    qwTotalBitsSend.store(qwTotalBitsSend.load() + b);
    count += SetMegaBlockLutByBitMap(psLut, qwMegaBlockStart, qwBlockSize, qwBlocks,
                                     wanted * kClustersPerBitmapSector * C, bits, b, C, dwJobID, &last, v,
                                     debugFile ? debug.data() : nullptr);
    wanted += take;
  }
  // The backup boot sector follows the sectors the boot sector counts and
  // lies in no cluster.
  if (trimmed && total >= first) {
    const QWORD block = (total - first) / bs;
    count += MarkBlocks(psLut, block, C > qwBlockSize ? C / qwBlockSize : 1, qwBlocks, dwJobID);
  }
  if (debugFile) PrintBitMapToFile(dwJobID, debug.data(), static_cast<DWORD>((end - first + 7) / 8));
  return count;
}
