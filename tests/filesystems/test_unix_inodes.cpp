// The Unix volume record's inode routines on a volume of the server's image
// disk: UFS inodes (in either byte order) become descriptors with sectors
// lists through direct and indirect blocks, names are looked up in Solaris
// directory pieces, and the path routines fold separators.
#include "UsedBlocksFixture.h"

#include "filesystems/Unix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace used_blocks;

TEST(UnixPaths, SeparatorRunsBecomeOneSlashOrBackslash) {
  struct Case {
    const char* pszIn;
    const char* pszUnix;
    const char* pszWindows;
  };
  for (const Case& c : {Case{"a\\\\b//c\\", "a/b/c/", "a\\b\\c\\"}, Case{"\\\\server\\share", "/server/share", "\\server\\share"},
                        Case{"plain", "plain", "plain"}, Case{"", "", ""}, Case{"/\\/", "/", "\\"}}) {
    char a[64], b[64];
    snprintf(a, sizeof a, "%s", c.pszIn);
    snprintf(b, sizeof b, "%s", c.pszIn);
    ChangeSlashes(a);
    ChangeSlashesToWindows(b);
    EXPECT_STREQ(c.pszUnix, a) << c.pszIn;
    EXPECT_STREQ(c.pszWindows, b) << c.pszIn;
  }
}

// Fragments of 1 KB, blocks of 1 KB (256 entries in a pointer block), the
// inode table of group 0 two sectors after its cylinder-group block.
constexpr QWORD kCylinderGroupSector = 60000;
constexpr QWORD kInodeTableSector = kCylinderGroupSector + 2;
constexpr DWORD kEntries = 256;

class UnixInodeTest : public UsedBlocksTest {
 protected:
  void SetUp() override {
    UsedBlocksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(0, Sh("truncate -s 0 " + Image() + " && truncate -s 64M " + Image() + " && mke2fs -q -F -t ext2 -b 4096 " +
                    Image()));
  }
  void TearDown() override {
    Leave();
    UsedBlocksTest::TearDown();
  }
  // Gives the volume its own record back and starts a fresh volume table.
  void Leave() {
    if (!v) return;
    UnixReleaseVolumeInfo(UnixOf(v));
    v->pvFSVolumeInfo = ext2;
    v = nullptr;
    FS_S_Stop();
    ASSERT_EQ(1, FSInitialize());
    vmdb_build::Reset();
    DC_S_ClearDiskCache(0);
  }
  // Enters the image and hangs a UFS record of that byte order on it.
  void Enter(DWORD flBig) {
    v = EnterAs(VMDB_VOLUME_TYPE_X86_EXT2, 131072);
    ASSERT_NE(nullptr, v);
    ext2 = v->pvFSVolumeInfo;
    UNIX_VOLUME_INFO_def* u = UnixAllocateVolumeInfo();
    ASSERT_NE(nullptr, u);
    u->dwKind = UNIX_KIND_UFS;
    u->dwBlockSize = 1024;
    u->dwFragmentShift = 1;
    u->dwInodesPerGroup = 128;
    u->qwSectorsPerGroup = 100000;
    u->dwRotationModulus = 1;
    u->qwCylinderGroupOffset = kCylinderGroupSector;
    u->flBigEndian = flBig;
    v->pvFSVolumeInfo = u;
    big = flBig;
    DC_S_ClearDiskCache(0);
  }
  void Put32(BYTE* p, DWORD x) {
    for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = static_cast<BYTE>(x >> (8 * i));
  }
  void Put16(BYTE* p, WORD x) {
    p[big ? 1 : 0] = static_cast<BYTE>(x);
    p[big ? 0 : 1] = static_cast<BYTE>(x >> 8);
  }
  void Put64(BYTE* p, QWORD x) {
    for (int i = 0; i < 8; ++i) p[big ? 7 - i : i] = static_cast<BYTE>(x >> (8 * i));
  }
  void Write(QWORD offset, const void* data, size_t size) {
    const int fd = open(Image().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(size), pwrite(fd, data, size, static_cast<off_t>(offset)));
    close(fd);
    DC_S_ClearDiskCache(0);
  }
  // A pointer block (at a fragment) of consecutive entries from first.
  void PointerBlock(DWORD fragment, DWORD first, DWORD count = kEntries) {
    BYTE b[1024] = {};
    for (DWORD i = 0; i < count; ++i) Put32(b + 4 * i, first + i);
    Write(QWORD(fragment) * 1024, b, sizeof b);
  }
  // A UFS inode: mode, links, size, time, 15 block numbers.
  std::vector<BYTE> Inode(WORD mode, QWORD size, std::initializer_list<DWORD> blocks, WORD links = 1) {
    std::vector<BYTE> i(128, 0);
    Put16(&i[0], mode);
    Put16(&i[2], links);
    Put64(&i[8], size);
    Put32(&i[24], 1700000000);
    int k = 0;
    for (DWORD b : blocks) Put32(&i[40 + 4 * k++], b);
    return i;
  }
  // The extents of a descriptor's list.
  static std::vector<std::pair<QWORD, QWORD>> Extents(const FS_FILE_INFO_ENTRY_def* f) {
    std::vector<std::pair<QWORD, QWORD>> out;
    for (const FS_SECTORS_BLOCK_def* n = f->sSectorsList.psFirst; n; n = n->psNext)
      for (int i = 0; i < n->bCount; ++i) {
        // The node is packed: its fields are copied out, never bound.
        DWORD start, length;
        memcpy(&start, &n->asExtents[i].dwStart, sizeof start);
        memcpy(&length, &n->asExtents[i].dwLength, sizeof length);
        out.emplace_back(start, length);
      }
    return out;
  }
  FS_VOLUME_INFO_def* v = nullptr;
  void* ext2 = nullptr;
  DWORD big = 0;
};

TEST_F(UnixInodeTest, InodesBecomeSectorsListsInBothByteOrders) {
  for (DWORD order : {0u, 1u}) {
    SCOPED_TRACE(order);
    Enter(order);
    // A one-block file of 10 bytes: one extent of one sector.
    std::vector<BYTE> i = Inode(0x81A4, 10, {1000});
    FS_FILE_INFO_ENTRY_def* f = UpdateFileDescriptorFromInode(nullptr, i.data(), v, 7);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(UNIX_FD_REGULAR | UNIX_FD_FROM_INODE, f->wFlags);
    EXPECT_EQ(7u, f->qwFileRefIndex);
    EXPECT_EQ(1700000000, f->sdwLastModified);
    EXPECT_EQ((std::vector<std::pair<QWORD, QWORD>>{{2000, 1}}), Extents(f));
    EXPECT_EQ(512u, UnixGetFileLength(f));

    // A hole in the direct blocks: no list, flagged incomplete.
    i = Inode(0x81A4, 3 * 1024, {1000, 0, 1002}, 2);
    ASSERT_EQ(f, UpdateFileDescriptorFromInode(f, i.data(), v, 7));
    EXPECT_EQ(UNIX_FD_REGULAR | UNIX_FD_HARD_LINK | UNIX_FD_INCOMPLETE | UNIX_FD_FROM_INODE, f->wFlags);
    EXPECT_EQ(nullptr, f->sSectorsList.psFirst);

    // A file that uses every entry of its double-indirect block, data in
    // consecutive blocks from 200000: one extent of the whole size.
    const DWORD data = 200000, single = 40000, dbl = 40001, singles = 40002;
    const QWORD blocks = 12 + kEntries + QWORD(kEntries) * kEntries;
    PointerBlock(single, data + 12);
    PointerBlock(dbl, singles);
    for (DWORD k = 0; k < kEntries; ++k) PointerBlock(singles + k, data + 12 + kEntries + k * kEntries);
    i = Inode(0x81A4, blocks * 1024 - 100,
              {data, data + 1, data + 2, data + 3, data + 4, data + 5, data + 6, data + 7, data + 8, data + 9,
               data + 10, data + 11, single, dbl, 0});
    ASSERT_EQ(f, UpdateFileDescriptorFromInode(f, i.data(), v, 7));
    EXPECT_EQ(UNIX_FD_REGULAR | UNIX_FD_FROM_INODE, f->wFlags);
    EXPECT_EQ((std::vector<std::pair<QWORD, QWORD>>{{QWORD(data) * 2, blocks * 2}}), Extents(f));

    // A pointer block past the volume's end cannot be read.
    i = Inode(0x81A4, 20 * 1024, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 5000000});
    ASSERT_EQ(f, UpdateFileDescriptorFromInode(f, i.data(), v, 7));
    EXPECT_TRUE(f->wFlags & UNIX_FD_INCOMPLETE);
    EXPECT_EQ(nullptr, f->sSectorsList.psFirst);
    FreeFileInfoEntry(f);

    // Only directories and regular files become descriptors.
    for (WORD mode : {0xA1FF, 0x1000, 0x2000, 0x6000, 0xC000, 0xE000, 0x0000}) {
      i = Inode(mode, 10, {1000});
      EXPECT_EQ(nullptr, UpdateFileDescriptorFromInode(nullptr, i.data(), v, 7)) << mode;
    }
    Leave();
  }
}

TEST_F(UnixInodeTest, NamesAreLookedUpExactlyInSolarisDirectoryEntries) {
  for (DWORD order : {0u, 1u}) {
    SCOPED_TRACE(order);
    Enter(order);
    // Root (inode 2): one directory block at fragment 1500; inode 3: a
    // directory whose piece begins with an empty entry.
    std::vector<BYTE> table(4 * 128, 0);
    const std::vector<BYTE> root = Inode(0x41ED, 1024, {1500});
    const std::vector<BYTE> other = Inode(0x41ED, 1024, {1501});
    memcpy(&table[2 * 128], root.data(), 128);
    memcpy(&table[3 * 128], other.data(), 128);
    Write(kInodeTableSector * 512, table.data(), table.size());
    auto entries = [&](std::initializer_list<std::pair<DWORD, const char*>> list) {
      std::vector<BYTE> b(1024, 0);
      DWORD at = 0;
      size_t k = 0;
      for (const auto& e : list) {
        const WORD nl = static_cast<WORD>(strlen(e.second));
        const WORD rec = ++k == list.size() ? static_cast<WORD>(1024 - at) : static_cast<WORD>((nl + 12) & ~3);
        Put32(&b[at], e.first);
        Put16(&b[at + 4], rec);
        Put16(&b[at + 6], nl);
        memcpy(&b[at + 8], e.second, nl);
        at += rec;
      }
      return b;
    };
    std::vector<BYTE> piece = entries({{2, "."}, {2, ".."}, {5, "kz.id"}, {9, "KZ.idx"}, {6, "KZ.id"}});
    Write(1500ull * 1024, piece.data(), piece.size());
    piece = entries({{0, "gone"}, {8, "KZ.id"}});
    Write(1501ull * 1024, piece.data(), piece.size());

    struct Case {
      QWORD qwDirectory;
      const char* pszName;
      QWORD qwInode;
    };
    for (const Case& c : {Case{2, "KZ.id", 6}, Case{2, "kz.id", 5}, Case{2, "KZ.i", 0}, Case{2, "KZ.idx", 9},
                          Case{2, "none", 0}, Case{3, "KZ.id", 0}}) {
      FS_FILE_INFO_ENTRY_def* d = CreateUnixFileDescriptorFromInode(c.qwDirectory, v);
      ASSERT_NE(nullptr, d);
      EXPECT_EQ(FS_FD_DIRECTORY | UNIX_FD_FROM_INODE, d->wFlags);
      EXPECT_EQ(c.qwInode, GetInodeNumberOfFile(d, c.pszName)) << c.pszName;
      EXPECT_EQ(nullptr, d->sSectorsList.psFirst);  // the look-up releases the list
      FreeFileInfoEntry(d);
    }
    // The window serves both inodes from one read.
    const auto* head = reinterpret_cast<const UNIX_INODE_CACHE_HEAD_def*>(UnixOf(v)->pbInodeTableCache);
    EXPECT_EQ(0u, head->qwFirstInode);
    EXPECT_EQ(128u, head->qwInodes);
    EXPECT_EQ(kInodeTableSector, head->qwFirstSector);

    // A copy owns its caches.
    FS_VOLUME_INFO_def target{};
    ASSERT_EQ(1, CopyUNIXVolumeInfo(&target, v));
    EXPECT_NE(UnixOf(v)->pbInodeTableCache, UnixOf(&target)->pbInodeTableCache);
    UnixFreePartitionInfo(&target);
    EXPECT_EQ(nullptr, target.pvFSVolumeInfo);
    UnixFreeAllocatedResourcesForScan(v);
    EXPECT_EQ(nullptr, UnixOf(v)->pbInodeTableCache);
    Leave();
  }
}

// A record whose divisors are 0 never reaches the inode routines.
TEST_F(UnixInodeTest, ARecordWithAZeroDivisorIsRefused) {
  Enter(0);
  UNIX_VOLUME_INFO_def* u = UnixOf(v);
  for (int field = 0; field < 3; ++field) {
    SCOPED_TRACE(field);
    const UNIX_VOLUME_INFO_def saved = *u;
    if (field == 0) u->dwInodesPerGroup = 0;
    if (field == 1) u->qwSectorsPerGroup = 0;
    if (field == 2) u->dwRotationModulus = 0;
    EXPECT_FALSE(UnixRecordIsUsable(u));
    EXPECT_EQ(~0ull, GetStartSectorForUnixInode(5, u));
    EXPECT_EQ(nullptr, CreateUnixFileDescriptorFromInode(5, v));
    *u = saved;
  }
  EXPECT_TRUE(UnixRecordIsUsable(u));
}

}  // namespace
