// Disk discovery on image disks made by the real tools: partition tables
// (sfdisk), Solaris labels, whole-disk NTFS, the recognisers against mkntfs,
// mke2fs, mkreiserfs and mkfs.fat (checked with blkid), the signatures of
// image disks (recomputed by a Python check with zlib), classification and
// sizing.
#include "common/QuietShell.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "common/LogFixture.h"
#include "platform/RawDisk.h"
#include "platform/Registry.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Returns at most n bytes from the offset, fewer when the file ends early. An offset at or past
// the end gives an empty string, since substr would throw for one past the end.
std::string Bytes(const std::string& path, size_t offset, size_t n) {
  std::string all = ReadWholeFile(path);
  return offset < all.size() ? all.substr(offset, n) : std::string();
}

// Overwrites bytes in place: "r+b" keeps the rest of the file and its size, and fails on a missing
// file. The assertion only leaves this function, so the calling test goes on after such a failure.
void Patch(const std::string& path, size_t offset, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, static_cast<long>(offset), SEEK_SET);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::atomic<DWORD> g_refuse{0};      // FSWINDOWS_REQUEST_* bits refused (1 << request)
// ~0u is the resting value, a number no test gives to a disk.
std::atomic<DWORD> g_sector0Bad{~0u};  // a disk whose sector 0 cannot be read

// Installed by SetUp as the fault hook. A nonzero result is the error the request fails with, and
// 0 lets it through; a refused request kind fails for all disks before the sector 0 rule is looked
// at.
DWORD Faults(DWORD disk, int request, QWORD sector, QWORD) {
  if (g_refuse & (1u << request)) return 5;
  if (request == FSWINDOWS_REQUEST_READ && sector == 0 && disk == g_sector0Bad) return 23;
  return 0;
}

// One volume reduced to what a partition table says about it, in sectors. The defaulted comparison
// lets whole vectors be checked with one EXPECT_EQ.
struct Vol {
  uint64_t start, size;
  int partitionType, type, onExtended;
  bool operator==(const Vol&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints mismatches with it. The partition
// type is shown in hex, as the expected tables write it, and std::dec must follow or the remaining
// fields would be hex too.
void PrintTo(const Vol& v, std::ostream* os) {
  *os << "{" << v.start << "," << v.size << ",0x" << std::hex << v.partitionType << std::dec << "," << v.type << ","
      << v.onExtended << "}";
}

// Disks are plain files under root/disks, found by the code under test through their number. The
// record lists, the fault switches and the log state are globals, so SetUp and TearDown must bring
// them back to a known state around each test.
class DiskTest : public LoggingTest {
 protected:
  // Without sfdisk the skip returns before the services start, but GoogleTest still runs TearDown,
  // which therefore also follows a partial SetUp.
  void SetUp() override {
    LoggingTest::SetUp();
    if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
    ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
    ASSERT_EQ(1, CLOG_S_Init());
    CLOG_flEnabled = 1;
    ASSERT_EQ(VM_S_Init(), 1);
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(FSWINDOWS_S_Init(), 1);
    FSWINDOWS_S_SetFaultHook(Faults);
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
  }
  // The fault switches outlive the fixture object, so they are put back here, or a refusal set by
  // one test would carry over into the next. The base class goes last because its SetUp ran first.
  void TearDown() override {
    FSWINDOWS_S_SetFaultHook(nullptr);
    g_refuse = 0;
    g_sector0Bad = ~0u;
    FSWINDOWS_S_Stop();
    vmdb_build::Reset();
    LoggingTest::TearDown();
  }
  std::string Image(DWORD disk) { return root / ("disks/PHYSICALDRIVE" + std::to_string(disk)); }
  // truncate fills only what it adds with zeros: an image that already exists keeps its content up
  // to the new size.
  void Blank(DWORD disk, const char* size) { ASSERT_EQ(Sh("truncate -s " + std::string(size) + " " + Image(disk)), 0); }
  // The script passes through the shell's printf, which turns each \n into a line break. It stands
  // in single quotes and serves as the format, so it must contain neither a single quote nor a
  // stray percent sign.
  void Table(DWORD disk, const std::string& script) {
    ASSERT_EQ(Sh("printf '" + script + "' | sfdisk -q " + Image(disk)), 0) << script;
  }
  // Adds the disk and its basic disk record, as the rebuild does, and parses it.
  VMDB_PHYSICAL_DISK* AddBasic(DWORD disk, int* parsed = nullptr) { return vmdb_build::AddBasic(disk, parsed); }
  // The list is circular with the global as its head, so the walk ends on returning to the head.
  // The cast relies on the list link being the first member of the record.
  static std::vector<VMDB_VOLUME*> Volumes() {
    std::vector<VMDB_VOLUME*> out;
    for (LIST_ENTRY* e = VMDB_sVolumeList.Flink; e != &VMDB_sVolumeList; e = e->Flink)
      out.push_back(reinterpret_cast<VMDB_VOLUME*>(e));
    return out;
  }
  // The partition of a simple volume (through its component's ID).
  static VMDB_PARTITION* PartitionOf(VMDB_VOLUME* v) {
    // Follows IDs from volume to component to partition, because the pointers between these
    // records are not yet set after a disk is merely added; the signature test sets them itself.
    // The first match wins, and a volume without a partition gives nullptr.
    for (LIST_ENTRY* e = VMDB_sComponentList.Flink; e != &VMDB_sComponentList; e = e->Flink) {
      auto* c = reinterpret_cast<VMDB_COMPONENT*>(e);
      if (c->uiOnVolumeID != v->uiVolumeID) continue;
      for (LIST_ENTRY* f = VMDB_sPartitonList.Flink; f != &VMDB_sPartitonList; f = f->Flink)
        if (reinterpret_cast<VMDB_PARTITION*>(f)->dwComponentID == c->ComponentVBLK_ID)
          return reinterpret_cast<VMDB_PARTITION*>(f);
    }
    return nullptr;
  }
  // Takes the start from the partition and the rest from the volume, leaving out volumes without a
  // partition. The result keeps list order, so the expected vectors check the order of discovery
  // as well.
  static std::vector<Vol> Shapes() {
    std::vector<Vol> out;
    for (VMDB_VOLUME* v : Volumes()) {
      VMDB_PARTITION* p = PartitionOf(v);
      if (!p) continue;
      out.push_back({p->qwStart, v->qwSize, v->bPartitionType, static_cast<int>(v->dwType),
                     static_cast<int>(v->flOnExtended)});
    }
    return out;
  }
  // Looks for the text within single lines of the whole log set, so a text that spans two lines is
  // not found.
  bool ClogHas(const std::string& text) {
    for (const std::string& l : SetLines(DataFolder() + "/clog", CLOG_NUMBER_OF_FILES))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Two primary partitions and an extended one at 10240 that holds three logical ones. Each logical
// partition starts 2048 sectors after its extended record, which puts the records at 10240, 16384
// (18432 - 2048) and 22528 (24576 - 2048).
const char kChain[] =
    "label: dos\\nlabel-id: 0x12345678\\n"
    "start=2048, size=4096, type=83\\nstart=6144, size=4096, type=7\\nstart=10240, size=40960, type=5\\n"
    "start=12288, size=4096, type=7\\nstart=18432, size=4096, type=83\\nstart=24576, size=4096, type=c\\n";

TEST_F(DiskTest, X86TableWithItsExtendedChain) {
  Blank(0, "32M");
  Table(0, kChain);
  VMDB_PHYSICAL_DISK* pd = AddBasic(0);
  ASSERT_NE(pd, nullptr);
  // 32 MiB / 512 = 65536 sectors.
  EXPECT_EQ(pd->qwSize, 65536u);
  EXPECT_EQ(pd->dwUniqueDiskSignature, 0x12345678u);
  EXPECT_EQ(pd->dwDiskSignature, 0x12345678u);
  EXPECT_EQ(pd->flGPT + pd->flDynamic + pd->flIsRepository, 0u);
  // Extended partitions are listed as volumes of type 1 beside the data partitions. The inner ones
  // span the gap and the partition, 2048 + 4096 = 6144 sectors, and like the logical partitions
  // carry the last flag; the outer one at 10240 does not.
  const std::vector<Vol> want = {
      {2048, 4096, 0x83, 0, 0},  {6144, 4096, 0x07, 0, 0},  {10240, 40960, 0x05, 1, 0}, {12288, 4096, 0x07, 0, 1},
      {16384, 6144, 0x05, 1, 1}, {18432, 4096, 0x83, 0, 1}, {22528, 6144, 0x05, 1, 1},  {24576, 4096, 0x0C, 0, 1},
  };
  EXPECT_EQ(Shapes(), want);
}

// The same table on a loop device: size from the block device, identity from
// a modelled sysfs.
TEST_F(DiskTest, ABlockDeviceIsSizedByTheKernelAndNamedFromSysfs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  const std::string image = root / "loop.img";
  ASSERT_EQ(Sh("truncate -s 32M " + image), 0);
  ASSERT_EQ(Sh("printf '" + std::string(kChain) + "' | sfdisk -q " + image), 0);
  // --show prints the name of the device that -f picked, which is the only way to learn it here.
  FILE* p = popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
  char line[256] = "";
  if (p) {
    // With no output the line stays empty, which leads to the skip below instead of a failure.
    if (!fgets(line, sizeof line, p)) line[0] = 0;
    pclose(p);
  }
  std::string device = line;
  while (!device.empty() && device.back() == '\n') device.pop_back();
  if (device.empty()) GTEST_SKIP() << "no loop device could be attached";
  struct stat st;
  ASSERT_EQ(stat(device.c_str(), &st), 0);
  // sysfs names block devices by major and minor number, so a device 7:0 gets the directory
  // sys/dev/block/7:0/device below the modelled root.
  const std::string sys = root / ("sysroot/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                  std::to_string(minor(st.st_rdev)) + "/device");
  ASSERT_EQ(Sh("mkdir -p " + sys), 0);
  // The values are padded with blanks as SCSI identity fields are; the name and revision expected
  // below have no padding.
  WriteWholeFile(sys + "/vendor", "QVLOOP  \n");
  WriteWholeFile(sys + "/model", "DISK            \n");
  WriteWholeFile(sys + "/rev", "2.5 \n");
  PLAT_S_SetSystemRoot((root / "sysroot").c_str());
  // The link gives the loop device the name of disk 6, so it is opened like an image while its
  // size and identity come from the device behind it.
  ASSERT_EQ(symlink(device.c_str(), Image(6).c_str()), 0);
  VMDB_PHYSICAL_DISK* pd = AddBasic(6);
  // The real system root is restored before any check that could leave the test early.
  PLAT_S_SetSystemRoot(nullptr);
  FSWINDOWS_S_Stop();  // the loop device's handle goes before it is detached
  Sh("losetup -d " + device);
  // Checked only after the detach, so a disk that was not added does not leave the loop device
  // attached.
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->qwSize, 65536u);
  EXPECT_STREQ(pd->szName, "QVLOOP-DISK");
  EXPECT_STREQ(pd->szSerialNumber, "2.5");
  EXPECT_EQ(pd->dwDiskSignature, 0x12345678u);
  EXPECT_EQ(Shapes().size(), 8u);
}

TEST_F(DiskTest, EntriesAtTheDisksEndBadBootIndicatorsAndLoopingChains) {
  // A partition that ends exactly at the disk's end is taken.
  Blank(1, "8M");
  // 2048 + 14336 = 16384 sectors, exactly the 8 MiB of the image.
  Table(1, "label: dos\\nstart=2048, size=14336, type=83\\n");
  int parsed = 0;
  ASSERT_NE(AddBasic(1, &parsed), nullptr);
  EXPECT_EQ(parsed, 1);
  EXPECT_EQ(Shapes(), (std::vector<Vol>{{2048, 14336, 0x83, 0, 0}}));
  vmdb_build::Reset();

  // Boot indicator 0x01: the disk stays, without volumes, and the customer log says why.
  Blank(2, "8M");
  Table(2, "label: dos\\nlabel-id: 0x0BAD0001\\nstart=2048, size=4096, type=83\\n");
  // Byte 446 is the boot indicator of the first table entry, where 0x00 and 0x80 are the regular
  // values.
  Patch(Image(2), 446, std::string(1, '\x01'));
  VMDB_PHYSICAL_DISK* pd = AddBasic(2, &parsed);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(parsed, 0);
  EXPECT_TRUE(Volumes().empty());
  // The disk of the previous step is gone through Reset, so the one counted is disk 2, kept
  // although its table was rejected.
  EXPECT_EQ(VMDB_uiNumberOfPhysicalDisks, 1u);
  EXPECT_TRUE(ClogHas("QVS7554E"));
  EXPECT_TRUE(ClogHas("0xbad0001"));
  EXPECT_TRUE(TraceHas("(MBR entry 0 bActiveBoot 0x1)"));
  vmdb_build::Reset();

  // A damaged entry whose end passes 2^32 sectors does not wrap into the disk.
  Blank(5, "8M");
  Table(5, "label: dos\\nstart=2048, size=4096, type=83\\n");
  // Bytes 12 to 15 of an entry hold its sector count. 2048 + 0xFFFFFFFF is 0x1000007FF; kept in 32
  // bits it would become 2047, which lies inside the 16384 sectors of the disk and would pass an
  // end check.
  Patch(Image(5), 446 + 12, std::string("\xFF\xFF\xFF\xFF", 4));
  ASSERT_NE(AddBasic(5, &parsed), nullptr);
  EXPECT_EQ(parsed, 0);
  EXPECT_TRUE(Volumes().empty());
  vmdb_build::Reset();

  // The last extended record links back to the first: a failed parse that ends.
  Blank(3, "32M");
  Table(3, kChain);
  // The lengths are given because the literals contain zero bytes, at which a plain conversion
  // would stop. The entry has type 5, relative start 0 and 0x1800 = 6144 sectors.
  const std::string link = std::string("\0\0\0\0\x05\0\0\0", 8) + std::string("\0\0\0\0", 4) + std::string("\0\x18\0\0", 4);
  // The second entry of an extended record links to the next one, relative to the start of the
  // outer extended partition, so 0 leads from sector 22528 back to 10240. Without a stop the walk
  // would go round for good.
  Patch(Image(3), 22528 * 512 + 446 + 16, link);  // start 0: the first extended record again
  ASSERT_NE(AddBasic(3, &parsed), nullptr);
  EXPECT_EQ(parsed, 0);
}

TEST_F(DiskTest, SolarisLabelsOfBothByteOrders) {
  Blank(0, "64M");
  // Five slices with the tags 2, 3, 4, 5 and 7. Those tagged 3 (swap) and 5 (whole disk) yield no
  // volume, and the others keep their slice index in the name, hence 0, 2 and 4 below.
  Table(0, "label: sun\\n,8M,2\\n,8M,3\\n,8M,4\\n,8M,5\\n,8M,7\\n");
  ASSERT_NE(AddBasic(0), nullptr);
  std::vector<std::string> mounts;
  for (VMDB_VOLUME* v : Volumes()) mounts.push_back(v->szMount);
  EXPECT_EQ(mounts, (std::vector<std::string>{"NoName_0", "NoName_2", "NoName_4"}));
  // Slices start on cylinders of 255 * 63 = 16065 sectors. 8 MiB is 16384 sectors and takes two of
  // them, so slice 2 starts at 4 * 16065 = 64260 and slice 4 at 6 * 16065 = 96390.
  const std::vector<Vol> want = {{0, 16384, 0, 0, 0}, {64260, 16384, 0, 0, 0}, {96390, 16384, 0, 0, 0}};
  EXPECT_EQ(Shapes(), want);
  EXPECT_EQ(PartitionOf(Volumes()[1])->szLabelText, std::string("NoName_2"));
  vmdb_build::Reset();

  // A named label; then the same label with every field swapped to little-endian.
  Patch(Image(0), 132, "qvdisk");
  ASSERT_NE(AddBasic(0), nullptr);
  EXPECT_EQ(std::string(Volumes()[1]->szMount), "qvdisk_2");
  vmdb_build::Reset();
  std::string s = Bytes(Image(0), 0, 512);
  auto swap16 = [&](size_t at) { std::swap(s[at], s[at + 1]); };
  auto swap32 = [&](size_t at) {
    std::swap(s[at], s[at + 3]);
    std::swap(s[at + 1], s[at + 2]);
  };
  // For each of the eight slices, the tag and flags from offset 142 are 16-bit fields, and the
  // start cylinder and sector count from offset 444 are 32-bit ones.
  for (int i = 0; i < 8; ++i) {
    swap16(142 + 4 * i);
    swap16(144 + 4 * i);
    swap32(444 + 8 * i);
    swap32(448 + 8 * i);
  }
  // Heads and sectors per track, which turn a start cylinder into a sector, and then the magic
  // number at 508.
  swap16(436);
  swap16(438);
  swap16(508);
  WriteWholeFile(Image(1), s);
  // The file holds only the 512 bytes of the label until it is grown to the size of the first
  // image.
  ASSERT_EQ(Sh("truncate -s 64M " + Image(1)), 0);
  ASSERT_NE(AddBasic(1), nullptr);
  EXPECT_EQ(Shapes(), want);
  // The layout matches the big-endian label, but the mount name does not come from the label
  // although "qvdisk" is still in it.
  EXPECT_EQ(std::string(Volumes()[0]->szMount).rfind("Volume-", 0), 0u);
}

TEST_F(DiskTest, WholeDiskNtfs) {
  if (!HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs is not installed";
  Blank(0, "16M");
  ASSERT_EQ(Sh("mkntfs -F -Q -q " + Image(0)), 0);
  const std::string boot = Bytes(Image(0), 0, 512);
  // Offset 40 of an NTFS boot sector holds the total sector count. It leaves out the backup boot
  // sector at the end of the volume, hence the total + 1 below.
  uint64_t total = 0;
  memcpy(&total, &boot[40], 8);
  DWORD serial = 0;
  // The low half of the 8-byte NTFS serial number at offset 72 is expected to serve as both
  // signatures of a disk that has no partition table.
  memcpy(&serial, &boot[72], 4);
  VMDB_PHYSICAL_DISK* pd = AddBasic(0);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(Shapes(), (std::vector<Vol>{{0, total + 1, 7, 0, 0}}));
  EXPECT_EQ(pd->dwDiskSignature, serial);
  EXPECT_EQ(pd->dwUniqueDiskSignature, serial);
}

// Formats an image with the command and returns its first 66 KB.
std::string FileSystem(const std::string& path, const std::string& command) {
  if (Sh("truncate -s 64M " + path + " && " + command + " " + path) != 0) return "";
  // The furthest superblock tried is that of ReiserFS at 128 * 512 = 65536, so 66 KB leaves 2048
  // bytes for it. A failed command gives an empty string, which the caller checks.
  return Bytes(path, 0, 66 * 1024);
}

std::string Blkid(const std::string& path) {
  std::string out;
  // -p probes the image itself instead of blkid's cache, and -o value prints the bare type. An
  // unrecognised image gives an empty string.
  FILE* p = popen(("blkid -p -o value -s TYPE " + path + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char line[64];
  if (fgets(line, sizeof line, p)) out = line;
  pclose(p);
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

// The recognisers in the order the rebuild tries them, on a volume's first sectors.
DWORD Recognise(const std::string& b, DWORD ownRepository = 0) {
  VMDB_VOLUME v{};
  v.flOwnRepository = ownRepository;
  const BYTE* p = reinterpret_cast<const BYTE*>(b.data());
  // The first recogniser that accepts ends the chain and leaves its type in v. Offsets are those
  // of each format: 1024 for the ext2 superblock, 6 * 512 for the FAT32 backup boot sector, 16 *
  // 512 for UFS and VxFS. The buffer must reach past 65536, since a recogniser looks there when
  // the earlier ones decline.
  if (VM_IsANTFSBootSector(p, &v) || VM_IsAFAT16BootSector(p, &v) || VM_IsAFAT32KZRepBootSector(p, &v) ||
      VM_IsAFAT32KZRepBootSector(p + 6 * 512, &v) || VM_IsAX86EXT2BootSector(p + 1024, &v) ||
      VM_IsAReiserFsBootSector(p + 128 * 512, &v) || VM_IsAX86UFSBootSector(p + 16 * 512, &v) ||
      VM_IsASparcUFSBootSector(p + 16 * 512, &v) || VM_IsASparcVxFSBootSector(p + 16 * 512, &v))
    return v.dwType;
  // Reached when no recogniser accepted; it sets the type to unformatted for this zeroed record.
  VM_AddVirtualUnknownPartitions(&v);
  return v.dwType;
}

TEST_F(DiskTest, RecognisersAgreeWithTheTools) {
  const struct {
    const char* tool;
    const char* command;
    DWORD type;
    const char* blkid;
  } table[] = {
      {"mkntfs", "mkntfs -F -Q -q", VMDB_VOLUME_TYPE_NTFS, "ntfs"},
      {"mke2fs", "mke2fs -q -F -t ext2 -L qvlabel", VMDB_VOLUME_TYPE_X86_EXT2, "ext2"},
      {"mke2fs", "mke2fs -q -F -t ext3", VMDB_VOLUME_TYPE_X86_EXT3, "ext3"},
      {"mkreiserfs", "mkreiserfs -q -f -f", VMDB_VOLUME_TYPE_REISER_FS, "reiserfs"},
      {"mkfs.fat", "mkfs.fat -F 16", VMDB_VOLUME_TYPE_UNFORMATTED, "vfat"},  // OEM name "mkfs.fat": not FAT16
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.command);
    if (!HaveTool(t.tool)) {
      printf("%s is not installed: skipped\n", t.tool);
      // Goes on to the next row, because a skip would drop the tools that are installed.
      continue;
    }
    const std::string path = root / "fs.img";
    const std::string b = FileSystem(path, t.command);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(Recognise(b), t.type);
    // Confirms that the image really holds the file system the row names, so a mismatch above
    // points to the recogniser and not to the tool.
    if (HaveTool("blkid")) { EXPECT_EQ(Blkid(path), t.blkid); }
    if (t.type == VMDB_VOLUME_TYPE_X86_EXT2) {
      VMDB_VOLUME v{};
      VM_IsAX86EXT2BootSector(reinterpret_cast<const BYTE*>(b.data()) + 1024, &v);
      EXPECT_STREQ(v.szMount, "qvlabel");
    }
    if (t.type == VMDB_VOLUME_TYPE_NTFS) {
      std::string damaged = b;
      // Bytes 3 to 10 of the boot sector are the OEM name. Changing its second half is enough for
      // the sector to be declined by all recognisers.
      damaged.replace(3, 8, "NTFSXXXX");
      EXPECT_EQ(Recognise(damaged), VMDB_VOLUME_TYPE_UNFORMATTED);
      EXPECT_EQ(Recognise(b, 1), VMDB_VOLUME_TYPE_NTFS_REPOSITORY);
    }
    if (std::string(t.tool) == "mkfs.fat") {
      std::string patched = b;
      // Only the OEM name changes, and the same FAT16 image is now accepted. With the repository
      // flag it is reported as the FAT32 repository type.
      patched.replace(3, 8, "MSDOS5.0");
      EXPECT_EQ(Recognise(patched), VMDB_VOLUME_TYPE_FAT);
      EXPECT_EQ(Recognise(patched, 1), VMDB_VOLUME_TYPE_FAT32_REPOSITORY);
    }
  }
  VMDB_VOLUME phy{};
  // This state makes the fallback report a whole disk instead of an unformatted volume.
  strcpy(phy.szState, "PHYDISK");
  VM_AddVirtualUnknownPartitions(&phy);
  EXPECT_EQ(phy.dwType, static_cast<DWORD>(VMDB_VOLUME_TYPE_DISK));
}

TEST_F(DiskTest, ClassificationOfGptDynamicAndRepositoryDisks) {
  // A protective MBR: a GPT disk, added without volumes.
  Blank(0, "8M");
  Table(0, "label: gpt\\n,1M\\n");
  VMDB_PHYSICAL_DISK* gpt = VM_AddDisk(0);
  ASSERT_NE(gpt, nullptr);
  EXPECT_EQ(gpt->flGPT, 1u);
  EXPECT_EQ(VMDB_uiNumberOfVolumes, 0u);

  // "PRIVHEAD" in the last sector without a 0x42 entry: basic; with one: dynamic.
  Blank(1, "8M");
  Table(1, "label: dos\\nstart=2048, size=4096, type=7\\n");
  // 8 MiB is 16384 sectors, so 16383 is the last one.
  Patch(Image(1), 16383 * 512, "PRIVHEAD");
  VMDB_PHYSICAL_DISK* basic = VM_AddDisk(1);
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->flDynamic, 0u);
  // Byte 4 of a table entry is its partition type; 0x42 marks a Windows dynamic disk.
  Patch(Image(1), 446 + 4, "\x42");
  VMDB_PHYSICAL_DISK* dynamic = VM_AddDisk(1);
  ASSERT_NE(dynamic, nullptr);
  EXPECT_EQ(dynamic->flDynamic, 1u);

  // The repository marker with 0x33 0xAA: repository, owner kept, not own
  // while the location is unknown, and parsed as an x86 table.
  Blank(2, "8M");
  Table(2, "label: dos\\nstart=2048, size=4096, type=7\\n");
  // The 35 bytes include the closing zero and end at offset 38, right where the owner text begins.
  Patch(Image(2), 3, std::string("Torvil Inc. KZ Repository,    REP \0", 35));
  Patch(Image(2), 38, std::string("otherhost@WORKGROUP\0", 20));
  // Replaces the usual 0x55 0xAA boot signature, yet the partition table before it must still be
  // read.
  Patch(Image(2), 510, "\x33\xAA");
  VMDB_PHYSICAL_DISK* rep = AddBasic(2);
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->flIsRepository, 1u);
  EXPECT_EQ(rep->flKnownLocation, 0u);
  EXPECT_EQ(rep->flOwnRepository, 0u);
  EXPECT_STREQ(rep->szOwner, "otherhost@WORKGROUP");
  EXPECT_EQ(Shapes().back(), (Vol{2048, 4096, 7, 0, 0}));

  // A disk whose sector 0 cannot be read, and one that is not there, are not added.
  Blank(3, "8M");
  g_sector0Bad = 3;
  EXPECT_EQ(VM_AddDisk(3), nullptr);
  EXPECT_EQ(VM_AddDisk(7), nullptr);
  EXPECT_EQ(VM_AddDisk(40000), nullptr);
}

TEST_F(DiskTest, ADiskThatRefusesItsCapacityIsSizedByProbing) {
  g_refuse = 1u << FSWINDOWS_REQUEST_CAPACITY;
  // These are 2000, 8194 and 63488 sectors. The first two are no multiple of the 64-sector
  // cylinder, so probing has to find the exact end and not just the last full cylinder.
  for (const char* size : {"1000K", "4097K", "31M"}) {
    SCOPED_TRACE(size);
    Blank(0, size);
    Table(0, "label: dos\\n");
    struct stat st;
    ASSERT_EQ(stat(Image(0).c_str(), &st), 0);
    const QWORD sectors = static_cast<QWORD>(st.st_size) / 512;
    QWORD cyl = 0;
    DWORD heads = 0, spt = 0;
    // With the image geometry of the registry (here 4 heads of 16 sectors)...
    HKEY key;
    ASSERT_EQ(REG_S_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hadrel\\Quorvane\\server", TRUE, &key, nullptr),
              ERROR_SUCCESS);
    DWORD v = 4;
    REG_S_SetValue(key, "Image Disk Heads", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    v = 16;
    REG_S_SetValue(key, "Image Disk Sectors Per Track", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    REG_S_CloseKey(key);
    EXPECT_EQ(VM_GetDiskSizeInSectors(0, &cyl, &heads, &spt), sectors);
    EXPECT_EQ(heads, 4u);
    EXPECT_EQ(spt, 16u);
    // Cylinders are rounded down while the size stays exact: 2000 / 64 gives 31 cylinders, which
    // cover only 1984 sectors.
    EXPECT_EQ(cyl, sectors / 64);
    // ...and without any geometry.
    g_refuse = 1u << FSWINDOWS_REQUEST_CAPACITY | 1u << FSWINDOWS_REQUEST_GEOMETRY;
    EXPECT_EQ(VM_GetDiskSizeInSectors(0, &cyl, &heads, &spt), sectors);
    // No geometry is made up: the heads read 0 and the size is still exact.
    EXPECT_EQ(heads, 0u);
    // The next size must start with the registry geometry available again.
    g_refuse = 1u << FSWINDOWS_REQUEST_CAPACITY;
  }
}

// Recomputes every signature of the database file from the images alone,
// with zlib's CRC-32 (the register without final inversion is its complement).
const char kCheckSignatures[] = R"PY(
import sys, zlib
M = 0xFFFFFFFF
def reg(data, start):
    return ~zlib.crc32(data, ~start & M) & M
db, disks = sys.argv[1], sys.argv[2]
lines = [l.split() for l in open(db)]
image = lambda n: open('%s/PHYSICALDRIVE%d' % (disks, n), 'rb').read(1024)
def read(path, size=192):
    try:
        return open(path, 'rb').read(size)
    except OSError:
        return None
seen, expect = [], {}
for l in [l for l in lines if l[0] == 'disk']:
    n, got = int(l[1]), int(l[2])
    head = image(n)
    s = int.from_bytes(head[440:444], 'little')
    if s == 0 and head[510:512] == b'\x55\xaa':
        s = reg(head[512 + 56:512 + 72], M)
    if s in seen:
        p = '%s/PHYSICALDRIVE%d.' % (disks, n)
        pg = read(p + 'vpd_pg83')
        if pg:
            pg = bytearray(pg.ljust(192, b'\0'))
            at, end = 4, (pg[3] + 4) % 256
            while at + 4 <= end:
                step = (pg[at + 3] + 4) % 256
                if step == 0: break
                if pg[at + 1] & 0x30 == 0x10: pg[at:at + step] = bytes(step)
                at += step
            L = min((pg[3] + 4) % 256, 192)
            s = (s + reg(bytes(pg[:L]), s)) & M
        pg = read(p + 'vpd_pg80')
        if pg:
            pg = pg.ljust(192, b'\0')
            s = (s + reg(pg[:min((pg[3] + 4) % 256, 192)], s)) & M
        inq = bytearray(b' ' * 192)
        for name, at, size in (('vendor', 8, 8), ('model', 16, 16), ('rev', 32, 4)):
            t = (read(p + name) or b'').rstrip(b'\r\n')[:size]
            inq[at:at + len(t)] = t
        s = (s + reg(bytes(inq[8:8 + 26]), s)) & M
    seen.append(got)
    if got != s: sys.exit('disk %d: signature 0x%x, expected 0x%x' % (n, got, s))
    expect[n] = s
volumes = {}
for l in [l for l in lines if l[0] == 'partition']:
    n, start, size, got, vol = map(int, l[1:])
    v = ((expect[n] + start) * size) & 0xFFFFFFFFFFFFFFFF
    sig = (v & M) ^ (v >> 32)
    if got != sig: sys.exit('partition at %d of disk %d: 0x%x, expected 0x%x' % (start, n, got, sig))
    if vol != (sig + 1) & M: sys.exit('volume at %d of disk %d: 0x%x, expected 0x%x' % (start, n, vol, sig + 1))
print('checked', len(lines), 'records')
)PY";

// Writes the signatures of a database made of image disks, for the Python check.
void WriteDatabase(const std::string& path) {
  // One record per line with its fields separated by blanks, which the script reads by position.
  // Disks are written in list order, which matters because the script treats the later of two
  // equal signatures as the clone.
  std::ofstream out(path);
  for (LIST_ENTRY* e = VMDB_sPhysicalDiskList.Flink; e != &VMDB_sPhysicalDiskList; e = e->Flink) {
    auto* d = reinterpret_cast<VMDB_PHYSICAL_DISK*>(e);
    out << "disk " << d->uiPhysicalDiskNumber << " " << d->dwDiskSignature << "\n";
  }
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    // Follows the pointers to disk, component and volume, so the records must be connected before
    // this is called.
    out << "partition " << p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber << " " << p->qwStart << " " << p->qwSize
        << " " << p->dwPhysicalSignature << " " << p->psComponent->psVolume->physicalSig << "\n";
  }
}

TEST_F(DiskTest, SignaturesOfImageDisksMatchAnIndependentCheck) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  // Two clones with one MBR signature; the second has identity files.
  for (DWORD disk : {0u, 1u}) {
    Blank(disk, "8M");
    // Both disks get the same label-id, so the second must derive another signature from its
    // identity files.
    Table(disk, "label: dos\\nlabel-id: 0x0C0FFEE0\\nstart=63, size=1000, type=83\\nstart=2048, size=4096, type=7\\n");
  }
  const std::string id = Image(1);
  // The length byte 0x18 = 24 plus the 4-byte header makes 28 bytes: two descriptors of 12 bytes
  // each. The second has 0x93 in its second byte, and 0x93 & 0x30 = 0x10 makes the script blank it
  // before the checksum.
  WriteWholeFile(id + ".vpd_pg83", std::string("\x00\x83\x00\x18\x01\x03\x00\x08\x60\x01\x40\x50\xAA\xBB\xCC\xDD"
                                               "\x01\x93\x00\x08\x50\x01\x40\x50\x11\x22\x33\x44", 28));
  WriteWholeFile(id + ".vpd_pg80", std::string("\x00\x80\x00\x08SERIAL01", 12));
  WriteWholeFile(id + ".vendor", "QVTEST\n");
  WriteWholeFile(id + ".model", "IMAGE DISK\n");
  WriteWholeFile(id + ".rev", "1.0\n");
  // A GPT disk whose offset 440 holds 0.
  Blank(2, "8M");
  // With 0 at offset 440 and a regular boot signature, the script takes the checksum of the
  // 16-byte disk GUID at offset 56 of the GPT header.
  Table(2, "label: gpt\\n,1M\\n");

  VMDB_PHYSICAL_DISK* first = AddBasic(0);
  VMDB_PHYSICAL_DISK* second = AddBasic(1);
  VMDB_PHYSICAL_DISK* gpt = VM_AddDisk(2);
  ASSERT_TRUE(first && second && gpt);
  EXPECT_EQ(first->dwDiskSignature, 0x0C0FFEE0u);
  EXPECT_NE(second->dwDiskSignature, 0x0C0FFEE0u);
  // Only the first word of the model "IMAGE DISK" goes into the name.
  EXPECT_STREQ(second->szName, "QVTEST-IMAGE");
  EXPECT_STREQ(second->szSerialNumber, "1.0");
  // The same disk always signs the same way.
  EXPECT_EQ(VM_CreatePhysicalDiskSignature(1), second->dwDiskSignature);

  // Connect the basic volumes as the rebuild does, then sign them.
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    VMDB_COMPONENT* c = VMDB_GetComponentByID(p->dwComponentID);
    VMDB_VOLUME* v = VMDB_GetVolumeByID(c->uiOnVolumeID);
    // A null link means the list head was never set up. Setting it up again would drop components
    // already linked to the volume.
    if (!v->sComponentList.Flink) InitializeHeadList(&v->sComponentList);
    // Done without a check because each basic partition here has a component of its own.
    InitializeHeadList(&c->sPartitionList);
    InsertTailList(&v->sComponentList, &c->sVolumeLink);
    InsertTailList(&c->sPartitionList, &p->sComponentLink);
    c->psVolume = v;
    c->dwPartitionsAdded = 1;
    v->dwComponents = 1;
    p->psComponent = c;
    for (LIST_ENTRY* d = VMDB_sDiskList.Flink; d != &VMDB_sDiskList; d = d->Flink)
      if (reinterpret_cast<VMDB_DISK*>(d)->uiDiskID == p->onDiskID) p->psDisk = reinterpret_cast<VMDB_DISK*>(d);
  }
  // The script expects (disk signature + start) * size with its two 32-bit halves XORed. For the
  // first partition of disk 0, (202374880 + 63) * 1000 = 202374943000 has the halves 47 and
  // 511480088, which give 511480119, and its volume gets one more, 511480120.
  ASSERT_EQ(VM_CreatePhysicalSignatures(static_cast<DWORD>(-1)), 1);
  const std::string db = root / "database.txt";
  WriteDatabase(db);
  const std::string script = root / "check_signatures.py";
  WriteWholeFile(script, kCheckSignatures);
  const std::string cmd = "python3 " + script + " " + db + " " + (root / "disks") + " >" + (root / "check.txt") + " 2>&1";
  // The script exits with a nonzero status at the first mismatch, and the captured output then
  // names the record and both values.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadWholeFile(root / "check.txt");
}

}  // namespace
