// VxFS volumes of layouts 1, 2 and 4, in host order and byte-reversed, made
// by the generator in tests/fixtures: the volume layer enters them with the
// super block's geometry; the used-block map marks exactly the 16 KB blocks
// the generator allocated; every file's extents and contents read back as
// written; sparse files, damaged super blocks, OLTs and inodes are refused
// without a crash.
#include "ImageVolumeFixture.h"

#include "filesystems/VxFS.h"
#include "fixtures/vxfs_image.h"
#include "volumes/FSTree.h"

#include <memory>

namespace {

using namespace image_volume;
using vxfs_image::Extent;
using vxfs_image::Generator;
using vxfs_image::Options;

struct Layout {
  const char* pszName;
  uint32_t dwVersion;
  bool bReversed;
  uint32_t dwBlockSize;
  uint32_t dwInodeSize;
  bool bFullAU;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.pszName; }

Options OptionsOf(const Layout& l) {
  Options o;
  o.version = l.dwVersion;
  o.reversed = l.bReversed;
  o.blockSize = l.dwBlockSize;
  o.inodeSize = l.dwInodeSize;
  o.blocks = (160ull << 20) / l.dwBlockSize;
  o.auLength = l.dwBlockSize >= 16384 ? 2048 : l.dwBlockSize >= 4096 ? 4096 : 8192;
  o.fullAU = l.bFullAU;
  return o;
}

// A descriptor's sectors list in blocks, adjacent extents merged.
std::vector<Extent> ExtentsOf(const FS_FILE_INFO_ENTRY_def* f, uint64_t spb) {
  std::vector<Extent> out;
  for (const FS_SECTORS_BLOCK_def* n = f->sSectorsList.psFirst; n; n = n->psNext)
    for (int i = 0; i < n->bCount && i < 2; ++i) {
      const Extent e{n->asExtents[i].dwStart / spb, n->asExtents[i].dwLength / spb};
      if (!out.empty() && out.back().block + out.back().length == e.block)
        out.back().length += e.length;
      else
        out.push_back(e);
    }
  return out;
}

std::string Show(const std::vector<Extent>& extents) {
  std::string s;
  for (const Extent& e : extents) s += "(" + std::to_string(e.block) + "," + std::to_string(e.length) + ")";
  return s;
}

class VxfsImageTest : public ImageVolumeTest {
 protected:
  bool Make(const Options& o, DWORD disk = 0) {
    gen = std::make_unique<Generator>(o);
    return gen->Write(Image(disk));
  }
  FS_VOLUME_INFO_def* Enter(DWORD disk = 0) { return ImageVolumeTest::Enter(VMDB_VOLUME_TYPE_SOLARIS_VXFS, disk); }
  // A u32 in the volume's order written into a disk's image.
  bool Put32(DWORD disk, uint64_t offset, uint32_t value) {
    uint8_t b[4];
    gen->Put32(b, value);
    return Patch(Image(disk), static_cast<long>(offset), b, 4);
  }
  uint32_t Get32(DWORD disk, uint64_t offset) {
    uint32_t raw = 0, value = 0;
    Read(Image(disk), static_cast<long>(offset), &raw, 4);
    gen->Put32(reinterpret_cast<uint8_t*>(&value), raw);  // reversing is its own inverse
    return value;
  }
  // The used-block map of every megablock against the generator's allocation.
  void ExpectMapsEqualAllocation(FS_VOLUME_INFO_def* v, DWORD disk = 0) {
    const std::set<uint64_t> used = gen->UsedEntries();
    const QWORD megablocks = (ImageSectors(disk) + FSI_BLOCKS_IN_MEGABLOCK * 32 - 1) / (FSI_BLOCKS_IN_MEGABLOCK * 32);
    for (QWORD m = 0; m < megablocks; ++m) {
      SCOPED_TRACE("megablock " + std::to_string(m));
      std::set<QWORD> want;
      for (uint64_t e : used)
        if (e / FSI_BLOCKS_IN_MEGABLOCK == m) want.insert(e % FSI_BLOCKS_IN_MEGABLOCK);
      const MegablockMarks got = Map(v, m, disk);
      EXPECT_EQ(want, got.entries);
      EXPECT_EQ(got.entries.size(), got.qwReturned);
    }
  }
  std::unique_ptr<Generator> gen;
};

class VxfsLayoutTest : public VxfsImageTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(VxfsLayoutTest, GeometryMapExtentsAndContentsAreThoseTheGeneratorWrote) {
  const Layout l = GetParam();
  ASSERT_TRUE(Make(OptionsOf(l)));
  BYTE magic[4];
  ASSERT_TRUE(Read(Image(), 8192, magic, 4));
  const BYTE reversed[4] = {0xA5, 0x01, 0xFC, 0xF5};
  EXPECT_EQ(l.bReversed, memcmp(magic, reversed, 4) == 0);

  FS_VOLUME_INFO_def* v = Enter();
  ASSERT_NE(nullptr, v);
  const VXFS_VOLUME_INFO_def* x = VxFSOf(v);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(l.dwVersion, x->dwVersion);
  EXPECT_EQ(l.bReversed ? 1u : 0u, x->flSwap);
  EXPECT_EQ(l.dwBlockSize, x->dwBlockSize);
  // Layout 1 reads 256-byte inodes whatever its super block says (512).
  EXPECT_EQ(l.dwVersion == 1 ? 256u : l.dwInodeSize, x->dwInodeSize);
  EXPECT_EQ(l.dwBlockSize / 512, v->bSectorsPerCluster);
  EXPECT_EQ(ImageSectors(), v->qwSize);

  // The map of every megablock, on private copies as the map builder makes
  // them (the volume's own record is not built yet).
  EXPECT_EQ(0u, x->flBuilt);
  ExpectMapsEqualAllocation(v);

  ASSERT_EQ(1, VxFSGetVolumeStructure(v));
  x = VxFSOf(v);
  if (l.dwVersion == 4) {
    EXPECT_NE(nullptr, x->apsStructuralFiles[VXFS_AU_STATE_FILE]);
    EXPECT_NE(nullptr, x->apsStructuralFiles[VXFS_AU_SUMMARY_FILE]);
    EXPECT_NE(nullptr, x->apsStructuralFiles[VXFS_EXTENT_BITMAP_FILE]);
    EXPECT_EQ(vxfs_image::kAUStateInode, x->adwStructuralFound[VXFS_AU_STATE_FILE]);
  }
  if (l.dwVersion != 1) {
    EXPECT_EQ(vxfs_image::kPrimaryListInode, x->dwPrimaryInodeListInode);
    EXPECT_EQ(vxfs_image::kPrimaryAUInode, x->dwPrimaryInodeAUInode);
  }
  const DWORD live = dwAllocatedFDNumber.load();
  const uint64_t spb = l.dwBlockSize / 512;
  int checked = 0;
  for (const vxfs_image::File& file : gen->Files()) {
    SCOPED_TRACE(file.name);
    FS_FILE_INFO_ENTRY_def* f = nullptr;
    ASSERT_EQ(1, VxFSReadInodeInfo(v, file.inode, &f));
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(file.data.size(), f->qwFileRealSize);
    EXPECT_EQ(file.inode, f->qwFileRefIndex);
    std::string data((file.data.size() + 511) / 512 * 512 + 512, '\0');
    BYTE* buffer = reinterpret_cast<BYTE*>(&data[0]);
    if (file.sparse) {
      // A hole would read other bytes in its place: the read fails.
      EXPECT_TRUE(f->wFlags & VXFS_FD_INCOMPLETE);
      EXPECT_EQ(nullptr, f->sSectorsList.psFirst);
      EXPECT_EQ(0u, VxFSReadFile(0, static_cast<DWORD>(file.data.size()), f, buffer));
    } else if (file.org == 2) {
      EXPECT_EQ(FS_FD_RESIDENT_DATA | VXFS_FD_REGULAR, f->wFlags);
      EXPECT_EQ(40u, VxFSReadResidentFile(0, 512, f, buffer, v));
      EXPECT_EQ(file.data, data.substr(0, 40));
      EXPECT_EQ(0u, VxFSReadResidentFile(0, 16, f, buffer, v));
      EXPECT_EQ(30u, VxFSReadResidentFile(10, 30, f, buffer, v));
      EXPECT_EQ(file.data.substr(10), data.substr(0, 30));
    } else {
      EXPECT_EQ(file.mode == 0x41ED ? FS_FD_DIRECTORY : VXFS_FD_REGULAR | (file.links > 1 ? VXFS_FD_HARD_LINK : 0),
                f->wFlags);
      EXPECT_EQ(Show(file.extents), Show(ExtentsOf(f, spb)));
      const DWORD length = static_cast<DWORD>((file.data.size() + 511) / 512 * 512);
      EXPECT_EQ(length < 512 ? 512 : length, VxFSReadFile(0, length, f, buffer));
      EXPECT_TRUE(data.compare(0, file.data.size(), file.data) == 0);
      // A read from the middle starts at the offset's sector.
      if (file.data.size() > 9000) {
        EXPECT_EQ(1024u, VxFSReadFile(8192 + 100, 1000, f, buffer));
        EXPECT_TRUE(data.compare(0, 1024, file.data, 8192, 1024) == 0);
      }
    }
    FreeFileInfoEntry(f);
    ++checked;
  }
  EXPECT_GE(checked, 11);
  // A fifo and a device give no descriptor and 0; inodes 0 and 1 none and 1.
  for (const QWORD inode : {10u, 11u, 0u, 1u}) {
    FS_FILE_INFO_ENTRY_def* f = reinterpret_cast<FS_FILE_INFO_ENTRY_def*>(1);
    EXPECT_EQ(inode < 2 ? 1 : 0, VxFSReadInodeInfo(v, inode, &f)) << inode;
    EXPECT_EQ(nullptr, f);
  }
  // Beyond the last inode there is none.
  FS_FILE_INFO_ENTRY_def* none = nullptr;
  EXPECT_EQ(0, VxFSReadInodeInfo(v, 1u << 30, &none));
  EXPECT_EQ(live, dwAllocatedFDNumber.load());

  // A copy reads the same files without reading the structures again.
  FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(v);
  ASSERT_NE(nullptr, copy);
  ASSERT_NE(nullptr, VxFSOf(copy));
  EXPECT_EQ(1u, VxFSOf(copy)->flBuilt);
  FS_FILE_INFO_ENTRY_def* f = nullptr;
  ASSERT_EQ(1, VxFSReadInodeInfo(copy, 4, &f));
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(Show(gen->FileOf(4)->extents), Show(ExtentsOf(f, spb)));
  FreeFileInfoEntry(f);
  FreeVolumeInfo(copy);
  VxFSFreeAllocatedResourcesForScan(v);
}

INSTANTIATE_TEST_SUITE_P(Layouts, VxfsLayoutTest,
                         ::testing::Values(Layout{"v1_host_1k", 1, false, 1024, 256, false},
                                           Layout{"v1_reversed_8k", 1, true, 8192, 256, false},
                                           Layout{"v2_host_2k", 2, false, 2048, 256, false},
                                           Layout{"v2_reversed_4k_512", 2, true, 4096, 512, false},
                                           Layout{"v4_host_1k", 4, false, 1024, 256, true},
                                           Layout{"v4_reversed_8k_512", 4, true, 8192, 512, true},
                                           Layout{"v4_host_16k", 4, false, 16384, 256, false}),
                         [](const ::testing::TestParamInfo<Layout>& l) { return std::string(l.param.pszName); });

TEST_F(VxfsImageTest, InodesAreCachedFromTheFirstInodeOfTheirSector) {
  struct Case {
    uint32_t dwVersion;
    uint32_t dwInodeSize;
    QWORD qwFirst;  // the first inode cached with inode 7
  };
  const Case cases[] = {{4, 256, 6}, {4, 512, 7}, {2, 256, 6}, {1, 256, 6}};
  DWORD disk = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dwVersion) + "/" + std::to_string(c.dwInodeSize));
    Options o = OptionsOf(Layout{"", c.dwVersion, false, 1024, c.dwInodeSize, false});
    o.files = false;
    o.blocks = 4096;
    o.auLength = 2048;
    ASSERT_TRUE(Make(o, disk));
    FS_VOLUME_INFO_def* v = Enter(disk++);
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(1, VxFSGetVolumeStructure(v));
    const BYTE* inode = VxFSReadInodeByInodeNumber(7, v);
    ASSERT_NE(nullptr, inode);
    const VXFS_VOLUME_INFO_def* x = VxFSOf(v);
    EXPECT_EQ(c.qwFirst, x->qwCacheFirstInode);
    EXPECT_GT(x->wCacheInodes, 1u);
    EXPECT_EQ(x->pbInodeCache + 32 + (7 - c.qwFirst) * c.dwInodeSize, inode);
    // The neighbour comes from the cache: no read, the same place.
    EXPECT_EQ(inode + c.dwInodeSize, VxFSReadInodeByInodeNumber(8, v));
  }
}

TEST_F(VxfsImageTest, IndirectAddressesMergeIntoRunsAndAZeroInsideTheFileIsAHole) {
  // An indirect block 100, 108, 116, 0, 200 (indirect extents of 8 blocks)
  // gives (100, 24) and (200, 8) when the file ends before its 0, and a
  // dropped list when the file reaches past it.
  struct Case {
    QWORD qwSizeBlocks;
    bool bHole;
  };
  const Case cases[] = {{24, false}, {20, false}, {25, true}};
  DWORD disk = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qwSizeBlocks);
    Options o = OptionsOf(Layout{"", 4, true, 1024, 256, false});
    o.blocks = 8192;
    o.auLength = 2048;
    ASSERT_TRUE(Make(o, disk));
    const uint64_t inode = gen->InodeOffset(3);
    const uint64_t indirect = 3000;  // a block of the volume's free space
    const uint32_t addresses[] = {100, 108, 116, 0, 200};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Put32(disk, indirect * 1024 + 4 * i, addresses[i]));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Put32(disk, inode + 0x60 + 4 * i, 0));  // no direct extents
    ASSERT_TRUE(Put32(disk, inode + 0x54, 8));
    ASSERT_TRUE(Put32(disk, inode + 0x58, indirect));
    ASSERT_TRUE(Put32(disk, inode + 0x5C, 0));
    const uint64_t size = c.qwSizeBlocks * 1024;
    uint8_t bytes[8];
    gen->Put64(bytes, size);
    ASSERT_TRUE(Patch(Image(disk), static_cast<long>(inode + 0x10), bytes, 8));
    FS_VOLUME_INFO_def* v = Enter(disk++);
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(1, VxFSGetVolumeStructure(v));
    FS_FILE_INFO_ENTRY_def* f = nullptr;
    ASSERT_EQ(1, VxFSReadInodeInfo(v, 3, &f));
    ASSERT_NE(nullptr, f);
    if (c.bHole) {
      EXPECT_TRUE(f->wFlags & VXFS_FD_INCOMPLETE);
      EXPECT_EQ("", Show(ExtentsOf(f, 2)));
    } else {
      EXPECT_FALSE(f->wFlags & VXFS_FD_INCOMPLETE);
      EXPECT_EQ("(100,24)(200,8)", Show(ExtentsOf(f, 2)));
    }
    FreeFileInfoEntry(f);
  }
}

TEST_F(VxfsImageTest, DamagedSuperBlocksOltsAndInodesAreRefused) {
  Options base = OptionsOf(Layout{"", 4, false, 1024, 256, false});
  base.blocks = 8192;
  base.auLength = 2048;
  DWORD disk = 0;
  auto fresh = [&](const Options& o) {
    EXPECT_TRUE(Make(o, disk));
    return disk++;
  };
  // Super blocks: a wrong magic, a 32 KB block; a 16 KB block is accepted.
  DWORD d = fresh(base);
  ASSERT_TRUE(Put32(d, 8192, 0x12345678));
  EXPECT_EQ(nullptr, Enter(d));
  EXPECT_TRUE(TraceHas("GetVXFSSuperBlockInfo: unknown Super Block type (magic: 0x12345678)."));
  d = fresh(base);
  ASSERT_TRUE(Put32(d, 8192 + 0x20, 32768));
  EXPECT_EQ(nullptr, Enter(d));
  EXPECT_TRUE(TraceHas("GetVXFSSuperBlockInfo: Block size is bigger then buffer size (32768), buffer size is 16k."));
  // A file system of more blocks than its volume holds.
  d = fresh(base);
  ASSERT_TRUE(Put32(d, 8192 + 0x24, 4 * 8192));
  {
    FS_VOLUME_INFO_def* v = Enter(d);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(0, VxFSGetVolumeStructure(v));
  }
  // Layouts 3 and 5: the super block is accepted, the structure is not.
  for (const uint32_t stored : {3u, 5u}) {
    Options o = base;
    o.storedVersion = stored;
    d = fresh(o);
    FS_VOLUME_INFO_def* v = Enter(d);
    ASSERT_NE(nullptr, v) << stored;
    EXPECT_EQ(0, VxFSGetVolumeStructure(v));
  }
  // An OLT without its initial inode list (the type-4 entry renamed).
  d = fresh(base);
  {
    FS_VOLUME_INFO_def* probe = Enter(d);
    ASSERT_NE(nullptr, probe);
    const uint64_t olt = static_cast<uint64_t>(VxFSOf(probe)->adwOltBlock[0]) * 1024;
    ASSERT_EQ(4u, Get32(d, olt + 48));
    const DWORD changed = fresh(base);
    ASSERT_TRUE(Put32(changed, olt + 48, 5));
    FS_VOLUME_INFO_def* v = Enter(changed);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(0, VxFSGetVolumeStructure(v));
    EXPECT_TRUE(TraceHas("VxFSGetOltInfo: initial ilist or file set headers not found, aborting."));
    // A byte-reversed OLT magic on a host-order volume.
    const DWORD swapped = fresh(base);
    const BYTE reversedMagic[4] = {0xA5, 0x04, 0xFC, 0xF5};
    ASSERT_TRUE(Patch(Image(swapped), static_cast<long>(olt), reversedMagic, 4));
    v = Enter(swapped);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(0, VxFSGetVolumeStructure(v));
    EXPECT_TRUE(TraceHas("VxFSGetOltInfo: olt magic does not match, aborting."));
    // An entry of size 0 ends the walk before the entries it would hide.
    const DWORD stuck = fresh(base);
    ASSERT_TRUE(Put32(stuck, olt + 20, 0));
    v = Enter(stuck);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(0, VxFSGetVolumeStructure(v));
  }
  // Inodes: an unknown organisation, an extent past the volume, a typed
  // indirect extent that holds itself.
  d = fresh(base);
  const uint64_t direct = gen->InodeOffset(3), typed = gen->InodeOffset(7);
  const BYTE org = 7;
  ASSERT_TRUE(Patch(Image(d), static_cast<long>(direct + 0x31), &org, 1));
  ASSERT_TRUE(Put32(d, gen->InodeOffset(4) + 0x60, 9000));  // beyond the 8,192 blocks
  uint8_t descriptor[16];
  FS_VOLUME_INFO_def* v = Enter(d);
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(1, VxFSGetVolumeStructure(v));
  // The typed indirect extent of inode 7 (slot 5) made to name itself.
  ASSERT_TRUE(Read(Image(d), static_cast<long>(typed + 0x50 + 5 * 16), descriptor, 16));
  const uint32_t self = Get32(d, typed + 0x50 + 5 * 16 + 8);
  const DWORD loop = fresh(base);
  gen->Put64(descriptor, (1ull << 56) | 0);
  gen->Put32(descriptor + 8, self);
  gen->Put32(descriptor + 12, 1);
  ASSERT_TRUE(Patch(Image(loop), static_cast<long>(self * 1024ull), descriptor, 16));
  FS_FILE_INFO_ENTRY_def* f = nullptr;
  ASSERT_EQ(1, VxFSReadInodeInfo(v, 3, &f));
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(VXFS_FD_UNREADABLE, f->wFlags);
  FreeFileInfoEntry(f);
  ASSERT_EQ(1, VxFSReadInodeInfo(v, 4, &f));
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(f->wFlags & VXFS_FD_INCOMPLETE);
  EXPECT_EQ(nullptr, f->sSectorsList.psFirst);
  FreeFileInfoEntry(f);
  FS_VOLUME_INFO_def* w = Enter(loop);
  ASSERT_NE(nullptr, w);
  ASSERT_EQ(1, VxFSGetVolumeStructure(w));
  ASSERT_EQ(1, VxFSReadInodeInfo(w, 7, &f));
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(f->wFlags & VXFS_FD_INCOMPLETE);
  FreeFileInfoEntry(f);
}

TEST_F(VxfsImageTest, ManyAUsTakeTheirStateFromTheRightByteAndAFailedBitmapReadFailsTheMap) {
  // 2,050 AUs of 2 MiB: AU 2048's state lies in the top bits of byte 512 of
  // the AU-state file (the first byte of its second sector). Set to wholly
  // used, the whole AU is marked; its bitmap says free and is not read.
  Options o = OptionsOf(Layout{"", 4, true, 1024, 256, false});
  o.auLength = 2048;
  o.blocks = 2050ull * 2048;
  o.files = false;
  ASSERT_TRUE(Make(o));
  const long at = static_cast<long>(gen->AUStateBlock() * 1024 + 512);
  BYTE state = 0;
  ASSERT_TRUE(Read(Image(), at, &state, 1));
  EXPECT_EQ(0xA0, state & 0xF0);           // AUs 2048 and 2049 wholly free
  state = static_cast<BYTE>(state & 0x3F) | 0x40;  // AU 2048 in the top two bits: wholly used
  ASSERT_TRUE(Patch(Image(), at, &state, 1));
  FS_VOLUME_INFO_def* v = Enter();
  ASSERT_NE(nullptr, v);
  const QWORD m = 2048ull * 2048 * 1024 / (128ull << 20);  // megablock 32
  const MegablockMarks marks = Map(v, m);
  std::set<QWORD> want;
  for (QWORD e = 0; e < 128; ++e) want.insert(e);
  EXPECT_EQ(want, marks.entries);
  EXPECT_EQ(128u, marks.qwReturned);
  // A job the copy-on-write synchroniser does not know: its bitmap reads
  // fail, and so does the map, for every layout.
  for (const uint32_t version : {1u, 2u, 4u}) {
    SCOPED_TRACE(version);
    Options small = OptionsOf(Layout{"", version, false, 1024, 256, false});
    small.blocks = 8192;
    small.auLength = 2048;
    const DWORD disk = version;
    ASSERT_TRUE(Make(small, disk));
    FS_VOLUME_INFO_def* w = Enter(disk);
    ASSERT_NE(nullptr, w);
    FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(w);
    ASSERT_NE(nullptr, copy);
    auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
    memset(lut.get(), 0xFF, sizeof *lut);
    EXPECT_EQ(~0ull, copy->pfnCreateMegaBlockLut(copy, lut.get(), 16384, 8192 * 1024 / 16384, 0, kCowJob + 1));
    EXPECT_NE(~0ull, copy->pfnCreateMegaBlockLut(copy, lut.get(), 16384, 8192 * 1024 / 16384, 0, kCowJob));
    FreeVolumeInfo(copy);
  }
}

}  // namespace
