// VxFS inodes: the inode cache, inodes into file descriptors, sectors lists
// of the three organisations, and file reads.
#include "filesystems/VxFS.h"

#include "datamover/FSI.h"
#include "filesystems/VxFSInternal.h"
#include "foundation/EventLog.h"
#include "volumes/FSIO.h"
#include "volumes/FSTree.h"

#include <algorithm>
#include <vector>

using namespace vxfs;

namespace {

// An indirect block is 8,192 bytes, so it takes 16 sectors and holds 2,048 four-byte addresses.
constexpr DWORD kIndirectSectors = VXFS_INDIRECT_BYTES / 512;
constexpr DWORD kIndirectAddresses = VXFS_INDIRECT_BYTES / 4;
// Depth and budget together bound the work on a damaged inode whose indirect extents point back at
// themselves: the depth ends a loop, the budget ends a wide fan-out.
constexpr int kTypedDepth = 8;                    // nested typed indirect extents
constexpr QWORD kTypedBudget = QWORD(1) << 22;    // descriptors looked at per inode
// The low 56 bits of a typed descriptor's first eight bytes are its offset; the top byte is its
// type.
constexpr QWORD kOffsetMask = (QWORD(1) << 56) - 1;
const char kStopFile[] = "Server/FileSystem/VxFS";

// A typed data extent collected from an inode.
struct TypedEntry {
  // Absolute offset: the offsets of all enclosing indirect extents are already added in, so
  // entries from different depths can be sorted together.
  QWORD qwOffset;  // blocks into the file
  DWORD dwBlock;
  DWORD dwLength;
};

// The sectors list of one file, appended extent by extent in file order:
// an extent outside the volume, and a hole (a zero address or a gap in the
// offsets) inside the file's size, fail the list.
struct ListBuilder {
  FS_FILE_INFO_ENTRY_def* psFile;
  const VXFS_VOLUME_INFO_def* x;
  // Tail of the list, handed back to InsertEntryToSectorsList on each call. It starts null, so a
  // builder must begin with an empty sectors list.
  FS_SECTORS_BLOCK_def* psLast = nullptr;
  QWORD qwCovered = 0;  // blocks of the file appended so far
  // Stays null unless Fail was called; VxFSGetInodeSectorList marks the descriptor incomplete only
  // when it is set.
  const char* pszFault = nullptr;

  // Whether the next block to append still belongs to the file. The size is rounded up to blocks:
  // 10,000 bytes in 4,096-byte blocks need 3, so with 2 covered this is true and with 3 it is
  // false. The block size must not be 0.
  bool InsideFile() const {
    const QWORD size = psFile->qwFileRealSize;
    return qwCovered < size / x->dwBlockSize + (size % x->dwBlockSize ? 1 : 0);
  }
  // Keeps the first reason only, since callers further up may fail again, and returns false so
  // that it can end a function directly.
  bool Fail(const char* why) {
    if (!pszFault) pszFault = why;
    return false;
  }
  // A zero address: a hole when the file reaches past it.
  bool Zero() { return InsideFile() ? Fail("a hole") : true; }
  // Adds one extent at the current end of the file, so callers must come in file order. An empty
  // slot (block and length 0) is accepted and covers nothing; a zero block with a length goes
  // through Zero.
  bool Append(QWORD block, QWORD length) {
    if (!block) return length ? Zero() : true;
    if (!length) return true;
    // The block is tested first so that the subtraction cannot wrap; a length equal to the
    // remaining blocks still fits.
    if (block >= x->dwBlocks || length > x->dwBlocks - block) return Fail("an extent outside the volume");
    const QWORD sector = x->qwStartSector + block * x->dwSectorsPerBlock;
    const QWORD sectors = length * x->dwSectorsPerBlock;
    // The end may equal 2^32 sectors but not pass it, so every sector number in the list fits 32
    // bits.
    if (sector + sectors > 0x100000000ull) return Fail("an extent beyond 32-bit sectors");
    InsertEntryToSectorsList(sector, sectors, &psFile->sSectorsList, &psLast);
    qwCovered += length;
    return true;
  }
  // Whether the extents reach the file's size.
  bool Finish() { return InsideFile() ? Fail("a hole at the end") : true; }
};

// One indirect block's addresses; merged into as few extents as they allow.
bool SingleIndirect(QWORD block, QWORD extentSize, ListBuilder& b, FS_VOLUME_INFO_def* v, BYTE* buffer) {
  const VXFS_VOLUME_INFO_def* x = b.x;
  if (block >= x->dwBlocks) return b.Fail("an indirect block outside the volume");
  const QWORD sector = x->qwStartSector + block * x->dwSectorsPerBlock;
  if (FS_IO_S_ReadLogicalBlock(sector, kIndirectSectors, buffer, v, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(16, UFS, "GetVxFSSingleIndirectBlockInfo: could not read single indirect Block at 0x%llx, aborting.\n",
                    static_cast<unsigned long long>(sector));
    return b.Fail("an unreadable indirect block");
  }
  QWORD runStart = 0, runCount = 0;
  for (DWORD i = 0; i < kIndirectAddresses; ++i) {
    const QWORD a = Get32(buffer + 4 * i, x->flSwap);
    if (runCount && a && a == runStart + runCount * extentSize) {
      ++runCount;
      continue;
    }
    // The pending run goes in before a zero address is judged: Zero compares qwCovered with the
    // file's size, and blocks not yet appended would make the end of the file look like a hole.
    if (runCount && !b.Append(runStart, runCount * extentSize)) return false;
    runCount = 0;
    if (!a) {
      if (!b.Zero()) return false;
      continue;
    }
    runStart = a;
    runCount = 1;
  }
  // The last run has no following address to push it out, so it is appended here.
  return !runCount || b.Append(runStart, runCount * extentSize);
}

// Walks a block of single-indirect addresses in order. It needs two buffers because each
// SingleIndirect call overwrites its own while the outer block is still being read.
bool DoubleIndirect(QWORD block, QWORD extentSize, ListBuilder& b, FS_VOLUME_INFO_def* v) {
  const VXFS_VOLUME_INFO_def* x = b.x;
  ScanBuffer outer, inner;
  if (!outer || !inner) {
    EVENT_LOG_TRACE(14, UFS,
                    "GetVxFSDoubleIndirectBlockInfo: could not allocate memory for scan buffer ( for single indirect "
                    "block ), aborting.\n.\n");
    return b.Fail("no scan buffer");
  }
  if (block >= x->dwBlocks) return b.Fail("an indirect block outside the volume");
  const QWORD sector = x->qwStartSector + block * x->dwSectorsPerBlock;
  if (FS_IO_S_ReadLogicalBlock(sector, kIndirectSectors, outer.Data(), v, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(16, UFS, "GetVxFSDoubleIndirectBlockInfo: could not read double indirect Block at 0x%llx.\n",
                    static_cast<unsigned long long>(sector));
    return b.Fail("an unreadable indirect block");
  }
  for (DWORD i = 0; i < kIndirectAddresses; ++i) {
    const QWORD a = Get32(outer.Data() + 4 * i, x->flSwap);
    // A zero entry stands for a whole missing single-indirect block: harmless past the end of the
    // file, a hole before it.
    if (!a ? !b.Zero() : !SingleIndirect(a, extentSize, b, v, inner.Data())) return false;
  }
  return true;
}

// Direct extents, then the single and the double indirect block: this is file order, which
// ListBuilder relies on to count what is covered.
bool ExtentsOrganisation(const BYTE* inode, ListBuilder& b, FS_VOLUME_INFO_def* v) {
  const VXFS_VOLUME_INFO_def* x = b.x;
  for (DWORD i = 0; i < x->dwDirectExtents; ++i) {
    const BYTE* e = inode + VXFS_INODE_DIRECT + 8 * i;
    if (!b.Append(Get32(e, x->flSwap), Get32(e + 4, x->flSwap))) return false;
  }
  const QWORD extentSize = Get32(inode + VXFS_INODE_INDIRECT_SIZE, x->flSwap);
  const QWORD single = Get32(inode + VXFS_INODE_SINGLE_INDIRECT, x->flSwap);
  const QWORD twice = Get32(inode + VXFS_INODE_DOUBLE_INDIRECT, x->flSwap);
  // With a size of 0 the indirect addresses would add no blocks, so the inode is refused before
  // anything is read.
  if ((single || twice) && !extentSize) return b.Fail("an indirect extent size of 0");
  if (single) {
    ScanBuffer buffer;
    if (!buffer) {
      EVENT_LOG_TRACE(14, UFS,
                      "GetVxFSSingleIndirectBlockInfo: could not allocate memory for scan buffer ( for single "
                      "indirect block ), aborting.\n.\n");
      return b.Fail("no scan buffer");
    }
    if (!SingleIndirect(single, extentSize, b, v, buffer.Data())) return false;
  } else if (!b.Zero()) {
    return false;
  }
  // Without a double indirect block nothing is tested here; Finish then catches a file that
  // reaches further than its extents.
  if (twice && !DoubleIndirect(twice, extentSize, b, v)) return false;
  return b.Finish();
}

// Typed descriptors of one area into the collection; nested indirect
// extents are read down to a bounded depth and descriptor count.
bool CollectTyped(const BYTE* area, QWORD count, QWORD parent, int depth, const VXFS_VOLUME_INFO_def* x,
                  FS_VOLUME_INFO_def* v, std::vector<TypedEntry>& out, QWORD& budget);

// Reads an indirect extent's descriptors and passes them to CollectTyped one level deeper. The
// inode's own area is depth 0, so at most 8 indirect levels are followed. Each level holds its own
// scan buffer because its caller is still walking the one above.
bool TypedIndirect(QWORD parent, QWORD block, QWORD length, int depth, const VXFS_VOLUME_INFO_def* x,
                   FS_VOLUME_INFO_def* v, std::vector<TypedEntry>& out, QWORD& budget) {
  if (depth >= kTypedDepth || !length || block >= x->dwBlocks || length > x->dwBlocks - block) {
    EVENT_LOG_TRACE(16, UFS, "VxFSGetIndirectTypedBlockInfo: could not get indirect Block, aborting.\n");
    return false;
  }
  ScanBuffer scan;
  if (!scan) {
    EVENT_LOG_TRACE(14, UFS,
                    "VxFSGetIndirectTypedBlockInfo: could not allocate memory for scan buffer ( for single indirect "
                    "block ), aborting.\n.\n");
    return false;
  }
  const QWORD first = x->qwStartSector + block * x->dwSectorsPerBlock;
  const QWORD sectors = length * x->dwSectorsPerBlock;
  for (QWORD done = 0; done < sectors;) {
    // At most 32 sectors at a time, which is 16 KB or 1,024 descriptors. A descriptor is 16 bytes,
    // so none straddles two reads.
    const QWORD take = sectors - done < 32 ? sectors - done : 32;
    if (FS_IO_S_ReadLogicalBlock(first + done, take, scan.Data(), v, nullptr, nullptr) != 0) {
      EVENT_LOG_TRACE(16, UFS, "VxFSGetIndirectTypedBlockInfo: could not read indirect Block, aborting.\n");
      return false;
    }
    if (!CollectTyped(scan.Data(), take * 512 / VXFS_TYPED_DESCRIPTOR_SIZE, parent, depth + 1, x, v, out, budget))
      return false;
    done += take;
  }
  return true;
}

bool CollectTyped(const BYTE* area, QWORD count, QWORD parent, int depth, const VXFS_VOLUME_INFO_def* x,
                  FS_VOLUME_INFO_def* v, std::vector<TypedEntry>& out, QWORD& budget) {
  for (QWORD i = 0; i < count; ++i) {
    // The budget is shared by reference across all levels of one inode. It wraps when it is found
    // at 0, so the failure must be passed up and the budget not used again.
    if (!budget--) {
      EVENT_LOG_TRACE(16, UFS, "VxFSGetIndirectTypedBlockInfo: too many typed extent descriptors, aborting.\n");
      return false;
    }
    const BYTE* d = area + i * VXFS_TYPED_DESCRIPTOR_SIZE;
    const QWORD header = Get64(d, x->flSwap);
    const DWORD type = static_cast<DWORD>(header >> 56);
    // Offsets inside an indirect extent count from that extent's own offset: a parent at 100 and a
    // descriptor at 20 give block 120 of the file. The sum is kept to 56 bits.
    const QWORD offset = (parent + (header & kOffsetMask)) & kOffsetMask;
    const DWORD block = Get32(d + 8, x->flSwap), length = Get32(d + 12, x->flSwap);
    // Other types are skipped. If one stood for a needed part of the file, TypedOrganisation later
    // sees the gap as a hole.
    if (type == VXFS_TYPED_DATA) {
      out.push_back({offset, block, length});
    } else if (type == VXFS_TYPED_INDIRECT) {
      if (!TypedIndirect(offset, block, length, depth, x, v, out, budget)) return false;
    }
  }
  return true;
}

// Collects all data extents first, then sorts and appends them, since descriptors need not come in
// file order. The inode's area holds 96 / 16 = 6 of them.
bool TypedOrganisation(const BYTE* inode, ListBuilder& b, FS_VOLUME_INFO_def* v) {
  std::vector<TypedEntry> entries;
  QWORD budget = kTypedBudget;
  if (!CollectTyped(inode + VXFS_INODE_AREA, VXFS_INODE_AREA_SIZE / VXFS_TYPED_DESCRIPTOR_SIZE, 0, 0, b.x, v, entries,
                    budget))
    return b.Fail("an unreadable typed extent");
  if (entries.empty()) {
    // Called only to record a fault: a file with a size but no data extent is marked incomplete,
    // while an empty file returns false with no fault.
    b.Finish();
    return false;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TypedEntry& l, const TypedEntry& r) { return l.qwOffset < r.qwOffset; });
  for (const TypedEntry& e : entries) {
    // A gap between extents is a hole; an overlap a damaged inode.
    if (e.qwOffset != b.qwCovered) {
      // With 8 blocks covered, an extent at 6 overlaps. One at 10 leaves a gap, which is a hole
      // only if the file has more than 8 blocks.
      if (e.qwOffset < b.qwCovered) return b.Fail("overlapping typed extents");
      if (b.InsideFile()) return b.Fail("a hole");
      b.qwCovered = e.qwOffset;  // past the file's end: nothing of it is read
    }
    // Tested here because Append would accept a zero block whose length is 0 or which lies past
    // the end of the file.
    if (!e.dwBlock) return b.Fail("a typed extent at block 0");
    if (!b.Append(e.dwBlock, e.dwLength)) return false;
  }
  return b.Finish();
}

}  // namespace

// ---- inodes

const BYTE* VxFSReadInodeByInodeNumber(QWORD n, FS_VOLUME_INFO_def* v) {
  // Answers from the cache when it can; otherwise finds the inode's AU, refills the cache from a
  // sector boundary at or before the inode, and returns a pointer into it. The next refill
  // overwrites those bytes, so a caller that reads on must copy them first.
  VXFS_VOLUME_INFO_def* x = v ? VxFSOf(v) : nullptr;
  if (!x || !x->dwInodeSize) return nullptr;
  const DWORD isz = x->dwInodeSize;
  if (x->pbInodeCache && x->wCacheInodes && n >= x->qwCacheFirstInode && n < x->qwCacheFirstInode + x->wCacheInodes)
    return ScanData(x->pbInodeCache) + (n - x->qwCacheFirstInode) * isz;
  // The inode's AU.
  QWORD before = 0;
  DWORD au = 0;
  // Adds up the inodes of the AUs until n falls inside one; an AU with 0 inodes is passed over.
  // Afterwards "before" is the number of the AU's first inode.
  for (; au < x->dwInodeAUs; ++au) {
    if (n < before + x->psInodeAUs[au].dwInodes) break;
    before += x->psInodeAUs[au].dwInodes;
  }
  if (au >= x->dwInodeAUs) return nullptr;
  if (!x->pbInodeCache && !(x->pbInodeCache = static_cast<BYTE*>(AllocateScanBuffer()))) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadInodeFromTable: could not allocate memory for scan buffer, aborting.\n");
    return nullptr;
  }
  // Emptied before the buffer is overwritten, so that a failed read cannot leave the old inode
  // range pointing at new bytes.
  x->wCacheInodes = 0;
  BYTE* data = ScanData(x->pbInodeCache);
  // Reads start on a sector: with two inodes a sector an odd inode comes
  // after its even neighbour.
  const QWORD perSector = 512 / isz;
  QWORD first = n - n % perSector, count = 0;
  if (x->dwVersion == 1) {
    // Alignment counts from the AU's first inode, since its table starts on a sector there. With
    // 256-byte inodes, before = 101 and n = 106: r is 5, rFirst 4, first 105, and the read starts
    // 2 sectors into the table.
    const QWORD r = n - before, rFirst = r - r % perSector;
    first = n - (r - rFirst);
    count = x->psInodeAUs[au].dwInodes - rFirst;
    if (count > kScanBytes / isz) count = kScanBytes / isz;
    const QWORD sector = x->psInodeAUs[au].qwStartSector +
                         static_cast<QWORD>(x->dwInodeListOffset) * x->dwSectorsPerBlock + rFirst * isz / 512;
    if (FS_IO_S_ReadLogicalBlock(sector, (count * isz + 511) / 512, data, v, nullptr, nullptr) != 0) {
      EVENT_LOG_TRACE(14, UFS, "VxFSReadInodeFromTable: could not read the inode list at 0x%llx.\n",
                      static_cast<unsigned long long>(sector));
      return nullptr;
    }
  } else {
    FS_FILE_INFO_ENTRY_def* list = x->psPrimaryInodeList;
    if (!list) return nullptr;
    // The offset is a multiple of 512 because first is aligned; VxFSReadFile starts at a sector
    // boundary and would otherwise shift every inode in the cache.
    const QWORD offset = first * isz, size = list->qwFileRealSize;
    if (offset >= size) return nullptr;
    const DWORD want = static_cast<DWORD>(size - offset < kScanBytes ? size - offset : kScanBytes);
    const DWORD got = VxFSReadFile(offset, want, list, data);
    // VxFSReadFile returns whole sectors and can exceed what was asked, so the smaller figure
    // counts; a partial inode at the end is dropped.
    count = (got < want ? got : want) / isz;
  }
  // A short read may end before the inode asked for. The cache then stays empty.
  if (n - first >= count) return nullptr;
  x->qwCacheFirstInode = first;
  x->wCacheInodes = static_cast<WORD>(count);
  return data + (n - first) * isz;
}

// Sorts the inode by type and organisation and fills a new descriptor. A return of 1 does not
// promise one: *out stays null for inodes 0 and 1 unless forced, and when no entry can be
// allocated.
int VxFSGetInodeInfo(const BYTE* inode, QWORD n, FS_VOLUME_INFO_def* v, int flForced, FS_FILE_INFO_ENTRY_def** out) {
  *out = nullptr;
  VXFS_VOLUME_INFO_def* x = v ? VxFSOf(v) : nullptr;
  if (!x || !inode) return 0;
  if (n < 2 && !flForced) return 1;
  const DWORD swap = x->flSwap;
  const DWORD type = Get32(inode + VXFS_INODE_MODE, swap) & VXFS_TYPE_MASK;
  WORD flags;
  bool list = true;
  if (type == VXFS_TYPE_DIRECTORY) {
    flags = FS_FD_DIRECTORY;
  } else if (type == VXFS_TYPE_REGULAR) {
    flags = VXFS_FD_REGULAR;
  } else if (type == VXFS_TYPE_SYMLINK) {
    flags = VXFS_FD_SYMLINK;
    list = false;
  } else if (!(type & 0xFF000000u)) {
    return 0;  // fifos, devices and sockets hold no data
  } else {
    // Symlinks and structural files get a descriptor either way, but a sectors list only when
    // forced.
    flags = VXFS_FD_REGULAR;  // a structural file
    list = false;
  }
  FS_FILE_INFO_ENTRY_def* f = GetFreeFileInfoEntry();
  if (!f) {
    EVENT_LOG_TRACE(16, UFS, "GetVxFSInodeInfo: could not allocate memory for inode %d.\n", static_cast<int>(n));
    return 1;
  }
  f->psVolume = v;
  f->qwFileRefIndex = n;
  f->sdwLastModified = static_cast<INT>(Get32(inode + VXFS_INODE_MTIME, swap));
  f->qwFileRealSize = Get64(inode + VXFS_INODE_SIZE, swap);
  const BYTE org = inode[VXFS_INODE_ORG];
  if (org == VXFS_ORG_IMMEDIATE) {
    flags |= FS_FD_RESIDENT_DATA;
    list = false;
  } else if (org != VXFS_ORG_EXTENTS && org != VXFS_ORG_TYPED) {
    // Assigned rather than added: the type flags go, so the hard-link test below does not apply
    // either.
    flags = VXFS_FD_UNREADABLE;
    list = false;
  }
  if ((flags & VXFS_FD_REGULAR) && Get32(inode + VXFS_INODE_LINKS, swap) > 1) flags |= VXFS_FD_HARD_LINK;
  f->wFlags = flags;
  // The result is not needed: when the list fails, the descriptor is still handed out, without a
  // list and usually with VXFS_FD_INCOMPLETE set.
  if (list || (flForced && org != VXFS_ORG_IMMEDIATE)) VxFSGetInodeSectorList(inode, f, v);
  *out = f;
  return 1;
}

// Not forced, so inodes 0 and 1 give 1 with a null descriptor; callers must test *out as well as
// the result.
int VxFSReadInodeInfo(FS_VOLUME_INFO_def* v, QWORD n, FS_FILE_INFO_ENTRY_def** out) {
  *out = nullptr;
  const BYTE* cached = VxFSReadInodeByInodeNumber(n, v);
  if (!cached) return 0;
  // A copy: the sectors list may read through the same cache.
  BYTE inode[512];
  // The local copy holds 512 bytes, so the record's inode size must not be larger.
  memcpy(inode, cached, VxFSOf(v)->dwInodeSize);
  return VxFSGetInodeInfo(inode, n, v, 0, out);
}

int VxFSGetInodeSectorList(const BYTE* inode, FS_FILE_INFO_ENTRY_def* f, FS_VOLUME_INFO_def* v) {
  VXFS_VOLUME_INFO_def* x = v ? VxFSOf(v) : nullptr;
  if (!x || !f || !inode) return 0;
  // Drops an earlier list first, so the function can be called again on the same descriptor.
  FreeSectorsBlock(&f->sSectorsList);
  ListBuilder b{f, x};
  const BYTE org = inode[VXFS_INODE_ORG];
  bool ok;
  if (org == VXFS_ORG_EXTENTS)
    ok = ExtentsOrganisation(inode, b, v);
  else if (org == VXFS_ORG_TYPED)
    ok = TypedOrganisation(inode, b, v);
  else
    return 0;
  if (ok) return 1;
  // A list with a hole or a missing part would read other bytes in place of
  // the file's: it is dropped and the descriptor says so.
  FreeSectorsBlock(&f->sSectorsList);
  if (b.pszFault) {
    f->wFlags |= VXFS_FD_INCOMPLETE;
    EVENT_LOG_TRACE(14, UFS, "VxFSGetInodeSectorList: inode %llu has %s, its sectors list is dropped.\n",
                    static_cast<unsigned long long>(f->qwFileRefIndex), b.pszFault);
  }
  return 0;
}

// ---- file data

DWORD VxFSReadFile(QWORD qwOffset, DWORD dwLength, FS_FILE_INFO_ENTRY_def* f, BYTE* pbBuffer) {
  if (!f || !pbBuffer || !f->psVolume) return 0;
  if (dwLength < 513) dwLength = 512;
  const QWORD want = (static_cast<QWORD>(dwLength) + 511) / 512;
  bool failed = false;
  // Each run is a stretch of sectors on the volume; "before" is how many sectors earlier runs have
  // placed, which gives the position in the buffer. Runs are read in pieces of at most 32 sectors.
  const QWORD done = VxFS_ForEachRun(f, qwOffset / 512, want, [&](QWORD at, QWORD take, QWORD before) {
    for (QWORD d = 0; d < take;) {
      const QWORD piece = take - d < 32 ? take - d : 32;
      if (FS_IO_S_ReadLogicalBlock(at + d, piece, pbBuffer + (before + d) * 512, f->psVolume, nullptr, nullptr) != 0) {
        EVENT_LOG_TRACE(18, Internal, "\n*** Can not Read file %d*** \n", static_cast<int>(f->qwFileRefIndex));
        failed = true;
        return false;
      }
      d += piece;
    }
    return true;
  });
  // One failed piece makes the whole result 0, although earlier sectors may already be in the
  // buffer.
  if (failed) return 0;
  return static_cast<DWORD>(done * 512);
}

DWORD VxFSReadResidentFile(QWORD qwOffset, DWORD dwLength, FS_FILE_INFO_ENTRY_def* f, BYTE* pbBuffer,
                           FS_VOLUME_INFO_def* v) {
  if (!f || !pbBuffer || !v) return 0;
  const QWORD size = f->qwFileRealSize;
  // All of the rest or nothing: a size of 80 and an offset of 20 need a length of at least 60. The
  // offset is tested first so that the subtraction cannot wrap.
  if (qwOffset > size || size - qwOffset > dwLength) return 0;
  // Data in the inode cannot exceed its 96-byte area; a larger size would make the copy run past
  // it.
  if (size > VXFS_INODE_AREA_SIZE) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadResidentFile: inode %llu holds %llu bytes, more than its area.\n",
                    static_cast<unsigned long long>(f->qwFileRefIndex), static_cast<unsigned long long>(size));
    return 0;
  }
  const BYTE* inode = VxFSReadInodeByInodeNumber(f->qwFileRefIndex, v);
  if (!inode) return 0;
  memcpy(pbBuffer, inode + VXFS_INODE_AREA + qwOffset, static_cast<size_t>(size - qwOffset));
  return static_cast<DWORD>(size - qwOffset);
}

// Reads from the job's snapshot volume, not from the volume the descriptor may have been made on.
// Once the mapping is taken, every path reaches its release below.
int VxFSReadFileData(DWORD dwJobID, FS_FILE_INFO_ENTRY_def* f, BYTE* pbBuffer, QWORD qwOffset, DWORD dwLength) {
  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(dwJobID);
  if (!v) return -1;
  int result = -1;
  FS_FILE_INFO_ENTRY_def* temporary = nullptr;
  FS_FILE_INFO_ENTRY_def* use = f;
  // The descriptor's sectors list and inode belong to its own volume, so the inode is read again
  // on the snapshot. If that gives no descriptor, "use" is null and the result stays -1.
  if (f && f->psVolume != v) {
    VxFSReadInodeInfo(v, f->qwFileRefIndex, &temporary);
    use = temporary;
  }
  if (use) {
    if (use->wFlags & FS_FD_RESIDENT_DATA)
      result = static_cast<int>(VxFSReadResidentFile(qwOffset, dwLength, use, pbBuffer, v));
    else
      result = static_cast<int>(VxFSReadFile(qwOffset, dwLength, use, pbBuffer));
  }
  // Freed before the mapping is released, because the temporary descriptor points to the mapped
  // volume.
  FreeFileInfoEntry(temporary);
  // A failed release is only traced; the bytes already read are still reported.
  if (!FSI_S_ReleaseCacheVolumeMapping(dwJobID)) {
    PrintToTrace("VxFSReadFileData: Sorry, can't release volume mapping\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
  }
  return result;
}
