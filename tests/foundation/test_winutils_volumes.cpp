// Volume and disk utilities on disk images made by the real partitioning
// tools, on a modelled set of kernel disks and mounts, and (when this runs
// as root with loop devices) on a real mounted volume.
#include "foundation/WinUtilsVolumes.h"

#include "foundation/KeeperThreads.h"
#include "platform/FileObjects.h"
#include "platform/LastError.h"
#include "platform/RawDisk.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"
#include "common/LogFixture.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;

namespace {

// Output is discarded, so the raw system() status is the result: 0 means success. That makes it
// true on failure when used as a condition, as the loop fixture does.
int Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

// Gives an empty string when the file ends before the asked sector does: lba 1 needs at least 1024
// bytes. Callers then apply substr(510) to the result, which throws on an empty string instead of
// comparing wrong bytes.
std::string Sector(const std::string& path, uint64_t lba = 0) {
  std::string data = ReadWholeFile(path);
  return data.size() >= (lba + 1) * 512 ? data.substr(lba * 512, 512) : std::string();
}

// Opening for both in and out keeps the rest of the file and needs it to exist already. The stream
// closes on return, so the bytes are on the file before the next call reads it.
void PatchFile(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class WinUtilsTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    fs::create_directories(root / "disks");
  }
  // Undoes the system root that WinUtilsVolumesTest::SetUp installs, so a modelled tree does not
  // outlive its test.
  void TearDown() override {
    PLAT_S_SetSystemRoot(nullptr);
    LoggingTest::TearDown();
  }
  // ROOT/disks/PHYSICALDRIVEn of the given size, partitioned by a shell
  // command run on it (its path is $IMG).
  std::string MakeDisk(unsigned n, const std::string& size, const std::string& script = "") {
    std::string path = root / ("disks/PHYSICALDRIVE" + std::to_string(n));
    // The file is extended with zeros, which is what makes a disk without a script blank. "8M"
    // gives 8 * 2048 = 16384 sectors, while a plain "300" is 300 bytes.
    EXPECT_EQ(0, Shell("truncate -s " + size + " " + path));
    if (!script.empty()) {
      // Assignment and script run in one shell so that $IMG is visible to the script. For a
      // pipeline only the last command's status counts, here that of sfdisk.
      EXPECT_EQ(0, Shell("IMG=" + path + "; " + script)) << script;
    }
    return path;
  }
  // The caller closes the handle. Sharing both read and write lets Partitions() query the same
  // disk while a test still holds it open.
  HANDLE OpenDisk(unsigned n) {
    std::string name = "\\\\.\\PHYSICALDRIVE" + std::to_string(n);
    return ml_CreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  }
  // Folds result and count into one number. The preset 99 exposes a count that was never set: a
  // failure that leaves it alone gives 9900, not one of the expected -100 or -200.
  int Partitions(unsigned n) {
    int count = 99;
    int r = WinUtils_S_GetNumberOfPartitionsOnDisk(n, &count);
    return r ? count : count * 100;  // failures as -100 / -200
  }
};

// Four primary partitions, the first one active, with a fixed disk signature. The doubled
// backslashes leave \n for the shell's printf to turn into line breaks.
const char* kFourPrimaries =
    "printf 'label: dos\\nlabel-id: 0x1234abcd\\n,1M,83,*\\n,1M,7\\n,1M,c\\n,,83\\n' | sfdisk -q $IMG";

}  // namespace

// Rewrites a disk with its own sector zero, so the only expected difference is the mark at byte
// 510, which goes from 55 AA to 33 AA.
TEST_F(WinUtilsTest, RewriteMBRKeepsTheEntriesAndMarksSectorZero) {
  std::string disk = MakeDisk(1, "8M", kFourPrimaries);
  std::string before = Sector(disk);
  ASSERT_EQ(before.substr(510), "\x55\xAA");
  std::array<BYTE, 512> image;
  memcpy(image.data(), before.data(), 512);
  HANDLE h = OpenDisk(1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  // A partitioned disk is left alone without the force flag.
  EXPECT_EQ(0, WinUtils_S_RewriteMBR(h, image.data(), 0));
  // The whole sector is compared, so a refused call must not have changed even one byte.
  EXPECT_EQ(before, Sector(disk));

  EXPECT_EQ(1, WinUtils_S_RewriteMBR(h, image.data(), 1));
  std::string after = Sector(disk);
  EXPECT_EQ(before.substr(0, 510), after.substr(0, 510));  // signature, boot code and all four entries
  EXPECT_EQ(after.substr(510), "\x33\xAA");
  EXPECT_EQ(after, std::string(reinterpret_cast<char*>(image.data()), 512));  // the image holds what was written
  // The repository mark is still read as a partition table.
  EXPECT_EQ(4, Partitions(1));
  // The buffer and the disk now both carry the 33 AA mark, and the disk still counts as
  // partitioned, so a call without force is refused again. A null image is refused even with
  // force.
  EXPECT_EQ(0, WinUtils_S_RewriteMBR(h, image.data(), 0));
  EXPECT_EQ(0, WinUtils_S_RewriteMBR(h, nullptr, 1));
  CloseHandle(h);
  EXPECT_EQ(0, WinUtils_S_RewriteMBR(INVALID_HANDLE_VALUE, image.data(), 1));
}

TEST_F(WinUtilsTest, RewriteMBROntoBlankAndGptDisks) {
  std::string model = MakeDisk(1, "8M", kFourPrimaries);
  std::string table = Sector(model);
  std::array<BYTE, 512> image;

  // A blank disk needs no force; the boot code area of the disk stays its own.
  std::string blank = MakeDisk(2, "8M");
  // Puts recognisable bytes into the boot code area that the supplied image does not have, so the
  // check below can tell which side the area came from.
  PatchFile(blank, 0, "BOOT");
  memcpy(image.data(), table.data(), 512);
  HANDLE h = OpenDisk(2);
  EXPECT_EQ(1, WinUtils_S_RewriteMBR(h, image.data(), 0));
  CloseHandle(h);
  std::string written = Sector(blank);
  EXPECT_EQ("BOOT", written.substr(0, 4));
  // Bytes 440 to 509 are the 4-byte signature, 2 further bytes and four 16-byte entries: 4 + 2 +
  // 64 = 70. The two mark bytes after them are left out because the rewrite changes them.
  EXPECT_EQ(table.substr(440, 70), written.substr(440, 70));
  EXPECT_EQ(4, Partitions(2));

  // A GPT disk turned into an MBR one loses both GPT headers.
  std::string gpt = MakeDisk(3, "8M", "sgdisk -n 1:2048:+1M -n 2:0:+1M $IMG");
  EXPECT_EQ(2, Partitions(3));
  // The buffer has to be filled again because the earlier rewrite stored the sector it wrote, mark
  // included, back into it.
  memcpy(image.data(), table.data(), 512);
  h = OpenDisk(3);
  EXPECT_EQ(0, WinUtils_S_RewriteMBR(h, image.data(), 0));
  EXPECT_EQ(1, WinUtils_S_RewriteMBR(h, image.data(), 1));
  CloseHandle(h);
  // The primary GPT header sits in sector 1 and the backup in the last sector, 8 * 2048 - 1 =
  // 16383. If either survived, a GPT-aware reader could still find the old table.
  EXPECT_NE("EFI PART", Sector(gpt, 1).substr(0, 8));
  EXPECT_NE("EFI PART", Sector(gpt, 8 * 2048 - 1).substr(0, 8));
  // Four entries instead of the former two show that the disk is now read through its MBR.
  EXPECT_EQ(4, Partitions(3));
}

TEST_F(WinUtilsTest, PartitionCounts) {
  // The third line is an extended partition, so the three after it become logical ones inside it.
  // The container itself is not counted: 2 + 3 = 5.
  MakeDisk(0, "16M", "printf 'label: dos\\n,1M,83\\n,1M,83\\n,,5\\n,1M,83\\n,1M,83\\n,,83\\n' | sfdisk -q $IMG");
  MakeDisk(1, "8M", "sgdisk -n 1:0:+1M -n 2:0:+1M -n 3:0:+1M $IMG");
  MakeDisk(2, "1M");
  // GPT with a damaged primary header: read from the backup header.
  MakeDisk(3, "8M", "sgdisk -n 1:0:+1M -n 2:0:+1M -n 3:0:+1M $IMG");
  // Offset 24 in the GPT header is the header's own sector number, 1 in the primary. Changing it
  // to 7 also breaks the header checksum, while the signature stays intact.
  PatchFile(root / "disks/PHYSICALDRIVE3", 512 + 24, "\x07");
  // Both headers damaged.
  MakeDisk(4, "8M", "sgdisk -n 1:0:+1M $IMG");
  // Offset 88 holds the checksum of the entry array and is itself covered by the header checksum.
  // The same patch goes into the last sector, so no valid copy is left to fall back on.
  PatchFile(root / "disks/PHYSICALDRIVE4", 512 + 88, "XXXX");
  PatchFile(root / "disks/PHYSICALDRIVE4", 8 * 1024 * 1024 - 512 + 88, "XXXX");
  // An extended chain whose second link points at itself.
  std::string loop = MakeDisk(5, "8M", "printf 'label: dos\\n,1M,83\\n,,5\\n,1M,83\\n,1M,83\\n' | sfdisk -q $IMG");
  // Shorter than a sector.
  MakeDisk(6, "300");

  EXPECT_EQ(5, Partitions(0));  // two primaries and three logical ones
  EXPECT_EQ(3, Partitions(1));
  EXPECT_EQ(0, Partitions(2));
  EXPECT_EQ(3, Partitions(3));
  // -200 means that the call returned 0 and set the count to -2, as it also does for the looped
  // chain and the short disk below.
  EXPECT_EQ(-200, Partitions(4));
  // Find the second extended record and make its link point at itself.
  std::string data = ReadWholeFile(loop);
  // The link is the second entry of a table, at 446 + 16, and its start sector lies 8 bytes in. In
  // the MBR that start is absolute; in an extended record it is relative to the start of the
  // extended partition. The raw copy expects a little-endian host.
  uint32_t ext = 0, second = 0;
  memcpy(&ext, data.data() + 446 + 16 + 8, 4);
  memcpy(&second, data.data() + ext * 512 + 446 + 16 + 8, 4);
  ASSERT_NE(0u, second);
  // Counting before the patch proves that the chain was sound, so the failure afterwards can only
  // come from the loop.
  EXPECT_EQ(3, Partitions(5));
  // Copies the first record's link, which leads to the second record, into the second record's own
  // link slot. With ext and second both 4096, the record at sector 8192 would then point to 4096 +
  // 4096, itself. A reader without a loop check would never finish.
  PatchFile(loop, (uint64_t)(ext + second) * 512 + 446 + 16, data.substr(ext * 512 + 446 + 16, 16));
  EXPECT_EQ(-200, Partitions(5));
  EXPECT_EQ(-200, Partitions(6));
  // No file exists for disk 9, which gives a count of -1 and so differs from a disk that opens but
  // has an unreadable table.
  EXPECT_EQ(-100, Partitions(9));
  EXPECT_EQ(0, WinUtils_S_GetNumberOfPartitionsOnDisk(0, nullptr));
}

// The entry table is enlarged to 160 because a GPT normally has room for 128. One-sector alignment
// lets 130 partitions of 8 sectors, 1040 in all, fit into the 4096 sectors of the disk.
TEST_F(WinUtilsTest, MorePartitionsThanALayoutHoldsIsReported) {
  std::string script = "sgdisk -a 1 -S 160";
  for (int i = 1; i <= 130; ++i) script += " -n " + std::to_string(i) + ":0:+8";
  MakeDisk(1, "2M", script + " $IMG");
  EXPECT_EQ(-200, Partitions(1));
  EXPECT_TRUE(TraceHas("WinUtils_S_GetNumberOfPartitionsOnDisk: buffer is too small to get the volumes (EX)"));
  // Nor is such a disk rewritten, even when forced.
  std::array<BYTE, 512> image{};
  HANDLE h = OpenDisk(1);
  EXPECT_EQ(0, WinUtils_S_RewriteMBR(h, image.data(), 1));
  CloseHandle(h);
  // The shorter text leaves out the function name, so it matches both the message from the count
  // and the one from the refused rewrite.
  EXPECT_EQ(2, TraceCount("buffer is too small to get the volumes"));
}

// The disk has 4096 / 512 = 8 sectors, numbered 0 to 7. The two numbers after the handle are the
// low and high halves of the start sector, followed by the sector count.
TEST_F(WinUtilsTest, SectorTransfers) {
  std::string disk = MakeDisk(1, "4096");
  HANDLE h = OpenDisk(1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string data(1024, 'q');
  EXPECT_EQ(1, WinUtils_S_WriteSectorsToDevice(h, 3, 0, 2, data.data()));
  std::string back(1024, 0);
  EXPECT_EQ(1, WinUtils_S_ReadSectorsFromDevice(h, 3, 0, 2, back.data()));
  EXPECT_EQ(data, back);
  // Looking at the file itself pins down the offset; a read and a write that were wrong by the
  // same amount would still agree with each other.
  EXPECT_EQ(data, ReadWholeFile(disk).substr(3 * 512, 1024));
  // The device answers fewer bytes than asked past its end.
  EXPECT_EQ(0, WinUtils_S_ReadSectorsFromDevice(h, 7, 0, 2, back.data()));
  EXPECT_EQ(1, WinUtils_S_ReadSectorsFromDevice(h, 7, 0, 1, back.data()));
  EXPECT_EQ(0, WinUtils_S_ReadSectorsFromDevice(h, 0, 1, 1, back.data()));  // 2^32 sectors in
  // A transfer whose length does not fit 32 bits.
  EXPECT_EQ(0, WinUtils_S_ReadSectorsFromDevice(h, 0, 0, 0x800000, back.data()));
  EXPECT_EQ(0, WinUtils_S_ReadSectorsFromDevice(h, 0, 0, 1, nullptr));
  CloseHandle(h);
  for (HANDLE bad : {INVALID_HANDLE_VALUE, HANDLE(nullptr)}) {
    EXPECT_EQ(0, WinUtils_S_ReadSectorsFromDevice(bad, 0, 0, 1, back.data()));
    EXPECT_EQ(0, WinUtils_S_WriteSectorsToDevice(bad, 0, 0, 1, data.data()));
  }
}

// Kernel disks sdb, sdc and sdd, a mapped device over sdb2 and sdc1, and
// their mounts, modelled under ROOT/system; server disks 2 and 3 are sdb and
// sdc (sdd is none of the server's).
class WinUtilsVolumesTest : public WinUtilsTest {
 protected:
  void SetUp() override {
    WinUtilsTest::SetUp();
    // The mount table lists resolved paths, so a temporary folder reached through a symbolic link
    // would otherwise match none of the entries below.
    top = fs::canonical(root.Path()).string();
    sys = top + "/system";
    Disk("sdb", "8:16");
    Partition("sdb", "sdb2", "8:18", 2, 4096);
    Disk("sdc", "8:32");
    Partition("sdc", "sdc1", "8:33", 1, 2048);
    Disk("sdd", "8:48");
    Partition("sdd", "sdd1", "8:49", 1, 2048);
    std::string dm = sys + "/sys/devices/virtual/block/dm-0";
    fs::create_directories(dm + "/slaves");
    WriteWholeFile(dm + "/dev", "253:0\n");
    // Relative links resolve from the slaves folder: four steps up lead to sys/devices, and
    // pci/block goes down from there. The two links are what spreads the mapped device over two
    // disks.
    fs::create_symlink("../../../../pci/block/sdb/sdb2", dm + "/slaves/sdb2");
    fs::create_symlink("../../../../pci/block/sdc/sdc1", dm + "/slaves/sdc1");
    fs::create_symlink("../../devices/virtual/block/dm-0", sys + "/sys/dev/block/253:0");
    fs::create_directories(top + "/kernel");
    // Empty files stand in for the device nodes. A server disk number is tied to a kernel disk
    // only through the PHYSICALDRIVE links below, and sdd gets none.
    for (const char* d : {"sdb", "sdc"}) WriteWholeFile(top + "/kernel/" + d, "");
    fs::create_symlink(top + "/kernel/sdb", top + "/disks/PHYSICALDRIVE2");
    fs::create_symlink(top + "/kernel/sdc", top + "/disks/PHYSICALDRIVE3");
    fs::create_directories(top + "/images");
    ASSERT_EQ(0, Shell("mke2fs -q -F " + top + "/images/e.img 1M"));
    for (const char* d : {"E", "F", "G", "C/mnt/data/sub", "C/My Vol"}) fs::create_directories(top + "/" + d);
    fs::create_directories(sys + "/proc/self");
    // The device number in the third field leads to the disk, while the source after the dash
    // names what can be opened. Drive E thus belongs to sdb2 by number, yet its superblock comes
    // from e.img. The mount table writes a space in a path as \040.
    WriteWholeFile(sys + "/proc/self/mountinfo",
                   "21 1 0:20 / / rw,relatime - ext4 /dev/vda rw\n"
                   "40 21 8:18 / " + top + "/E rw,relatime - ext4 " + top + "/images/e.img rw\n"
                   "41 21 8:18 / " + top + "/C/mnt/data rw,relatime - ext4 " + top + "/images/e.img rw\n"
                   "42 21 253:0 / " + top + "/F rw,relatime - xfs /dev/mapper/vg-lv rw\n"
                   "43 21 8:49 / " + top + "/G rw,relatime - ext4 /dev/sdd1 rw\n"
                   "44 21 8:33 / " + top + "/C/My\\040Vol rw - ext4 /dev/sdc1 rw\n");
    PLAT_S_SetSystemRoot(sys.c_str());
  }
  // Mirrors sysfs: the real folder sits under devices, and a link named by device number leads to
  // it. This also creates sys/dev/block, so a Disk() call must come before the first Partition()
  // and before the dm-0 link.
  void Disk(const std::string& name, const std::string& dev) {
    std::string d = sys + "/sys/devices/pci/block/" + name;
    fs::create_directories(d);
    fs::create_directories(sys + "/sys/dev/block");
    WriteWholeFile(d + "/dev", dev + "\n");
    WriteWholeFile(d + "/size", "100000\n");
    fs::create_symlink("../../devices/pci/block/" + name, sys + "/sys/dev/block/" + dev);
  }
  // The folder is nested inside that of its disk, which is how sysfs shows the parent. The start
  // is in 512-byte sectors, and the volume tests expect it back unconverted.
  void Partition(const std::string& disk, const std::string& name, const std::string& dev, int number,
                 int start) {
    std::string d = sys + "/sys/devices/pci/block/" + disk + "/" + name;
    fs::create_directories(d);
    WriteWholeFile(d + "/dev", dev + "\n");
    WriteWholeFile(d + "/partition", std::to_string(number) + "\n");
    WriteWholeFile(d + "/start", std::to_string(start) + "\n");
    WriteWholeFile(d + "/size", "1000\n");
    fs::create_symlink("../../devices/pci/block/" + disk + "/" + name, sys + "/sys/dev/block/" + dev);
  }
  std::string top, sys;
};

// The names are a drive root, a device name, and a folder mount with and without a trailing
// backslash and with a ".." step. All lead to sdb2: server disk 2, start 4096.
TEST_F(WinUtilsVolumesTest, DiskNumberOfAVolumeByEveryNameForm) {
  for (const char* name : {"E:\\", "\\\\.\\E:", "C:\\mnt\\data\\", "C:\\mnt\\data", "C:\\mnt\\data\\sub\\..\\"}) {
    DWORD disk = 99;
    ULONGLONG start = 0;
    EXPECT_EQ(1, WinUtils_S_GetDiskNumberOfBasicVolume(name, &disk, &start)) << name;
    EXPECT_EQ(2u, disk) << name;
    EXPECT_EQ(4096u, start) << name;
  }
  DWORD disk = 99;
  // The start pointer is optional. The folder name also needs the \040 in the mount table turned
  // back into a space before it can match.
  EXPECT_EQ(1, WinUtils_S_GetDiskNumberOfBasicVolume("C:\\My Vol\\", &disk, nullptr));
  EXPECT_EQ(3u, disk);
  EXPECT_EQ(0, WinUtils_S_GetDiskNumberOfBasicVolume("G:\\", &disk, nullptr));  // sdd is no server disk
  EXPECT_EQ(0, WinUtils_S_GetDiskNumberOfBasicVolume("Q:\\", &disk, nullptr));  // no such folder
  EXPECT_EQ(0, WinUtils_S_GetDiskNumberOfBasicVolume(nullptr, &disk, nullptr));

  // The same query on a keeper thread, as the repository asks it.
  ASSERT_EQ(1, KEEP_S_Init());
  disk = 99;
  ULONGLONG start = 0;
  // The query carries the input name and pointers to this function's locals, so they must stay
  // alive until the keeper thread has finished. The return value of KEEP_S_Keep is separate from
  // the callback's own, which arrives in out.
  WIN_KEEP_UTILS_DISK_NUMBER_def query = {"E:\\", &disk, &start};
  int out = -1;
  EXPECT_EQ(1, KEEP_S_Keep(WinUtils_S_ForKeepGetDiskNumberOfBasicVolume, &query, 10000, &out));
  EXPECT_EQ(1, out);
  EXPECT_EQ(2u, disk);
  EXPECT_EQ(4096u, start);
  EXPECT_EQ(0, WinUtils_S_ForKeepGetDiskNumberOfBasicVolume(nullptr));
}

TEST_F(WinUtilsVolumesTest, DiskNumbersOfAVolumeOnTwoDisks) {
  char text[16];
  DWORD length = sizeof text;
  // The length is the buffer size on entry and the text length without terminator on return, so it
  // has to be set again before each call that relies on it.
  EXPECT_EQ(1, WinUtils_S_GetDiskNumbersOfVolumeAsString("F:\\", text, &length));
  EXPECT_STREQ("2|3", text);
  EXPECT_EQ(3u, length);
  // Two bytes hold one character and the terminator, so the text is cut to "2" while the length
  // still reports the 3 characters needed.
  length = 2;
  EXPECT_EQ(0, WinUtils_S_GetDiskNumbersOfVolumeAsString("F:\\", text, &length));
  EXPECT_EQ(3u, length);
  EXPECT_STREQ("2", text);
  length = 3;  // no room for the terminator
  EXPECT_EQ(0, WinUtils_S_GetDiskNumbersOfVolumeAsString("F:\\", text, &length));
  length = sizeof text;
  EXPECT_EQ(1, WinUtils_S_GetDiskNumbersOfVolumeAsString("E:\\", text, &length));
  EXPECT_STREQ("2", text);
  EXPECT_EQ(0, WinUtils_S_GetDiskNumbersOfVolumeAsString("G:\\", text, &length));
  DWORD disk = 0;
  ULONGLONG start = 0;
  // The call for a single disk does not reject a volume that spans two; it reports the first one,
  // disk 2.
  EXPECT_EQ(1, WinUtils_S_GetDiskNumberOfBasicVolume("F:\\", &disk, &start));
  EXPECT_EQ(2u, disk);
}

TEST_F(WinUtilsVolumesTest, DirtyBitFromTheSuperblock) {
  std::string image = top + "/images/e.img";
  fs::create_directories(top + "/devices");
  // The copy is missing from the mount table, so one state can be checked on both an unmounted and
  // a mounted volume.
  fs::copy_file(image, top + "/devices/vol1");
  // In the ext2 state, bit 1 means cleanly unmounted and bit 2 means errors found. A mounted
  // volume normally has bit 1 cleared, so there only the error bit makes it dirty: state 0 is
  // dirty unmounted but not mounted, and state 3 is dirty in both.
  struct Case {
    uint16_t state;
    DWORD unmounted, mounted;
  } cases[] = {{1, 0, 0}, {0, 1, 0}, {3, 1, 1}, {2, 1, 1}};
  for (const Case& c : cases) {
    std::string s(reinterpret_cast<const char*>(&c.state), 2);
    // The superblock starts at byte 1024 and its 16-bit state is at offset 58. Both images get the
    // same value in each round.
    PatchFile(top + "/devices/vol1", 1024 + 58, s);
    PatchFile(image, 1024 + 58, s);
    DWORD dirty = 7;
    EXPECT_EQ(1, WinUtils_S_GetDirtyBitOfVolume("\\\\.\\vol1", &dirty));
    EXPECT_EQ(c.unmounted, dirty) << "state " << c.state;
    dirty = 7;
    EXPECT_EQ(1, WinUtils_S_GetDirtyBitOfVolume("E:\\", &dirty));  // mounted from the image
    EXPECT_EQ(c.mounted, dirty) << "state " << c.state;
  }
  EXPECT_TRUE(TraceHas("Volume E:\\ is DIRTY!"));
  EXPECT_TRUE(TraceHas("Volume \\\\.\\vol1 is NOT dirty!"));

  DWORD dirty = 7;
  WriteWholeFile(top + "/devices/zeros", std::string(4096, 0));
  EXPECT_EQ(0, WinUtils_S_GetDirtyBitOfVolume("\\\\.\\zeros", &dirty));
  EXPECT_TRUE(TraceHas("Unable to determine state of dirty bit on volume \\\\.\\zeros, error 32."));
  EXPECT_EQ(0, WinUtils_S_GetDirtyBitOfVolume("F:\\", &dirty));  // /dev/mapper/vg-lv is not there
  EXPECT_TRUE(TraceHas("Unable to ml_open drive F:\\ (no admin privileges?)."));
  // Still the preset value, so neither of the two failed calls wrote to the output.
  EXPECT_EQ(7u, dirty);
  EXPECT_EQ(0, WinUtils_S_GetDirtyBitOfVolume(nullptr, &dirty));
  EXPECT_EQ(0, WinUtils_S_GetDirtyBitOfVolume("E:\\", nullptr));
  EXPECT_TRUE(TraceHas("szVolume is NULL!"));
  EXPECT_TRUE(TraceHas("pflIsDirty is NULL!"));
}

// The figures come from the file system that holds the test folder, so only their relation can be
// checked, not exact values.
TEST_F(WinUtilsTest, FreeSpace) {
  fs::create_directories(root / "C");
  ULONGLONG free = 0, total = 0;
  EXPECT_EQ(1, WinUtils_S_GetVolumeFreeSpaceAndTotalSpace("C:\\", &free, &total));
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  EXPECT_EQ(1, WinUtils_S_GetVolumeFreeSpaceAndTotalSpace("C:\\", nullptr, &total));
  EXPECT_GT(WinUtils_S_GetVolumeFreeSpace("C:\\"), 0u);
  EXPECT_EQ(0u, WinUtils_S_GetVolumeFreeSpace(nullptr));
  EXPECT_EQ(0u, WinUtils_S_GetVolumeFreeSpace("Q:\\missing\\"));
  // Either output may be left out, but a call with both null is refused.
  EXPECT_EQ(0, WinUtils_S_GetVolumeFreeSpaceAndTotalSpace("C:\\", nullptr, nullptr));
  EXPECT_EQ(0, WinUtils_S_GetVolumeFreeSpaceAndTotalSpace(nullptr, &free, &total));
}

TEST_F(WinUtilsTest, InstallPath) {
  char path[64];
  // Has to run before the key is created below, since it checks the message for a missing key.
  EXPECT_EQ(0, WinUtils_S_Win_GetInstallPath("\\Common", path, sizeof path));
  EXPECT_TRUE(TraceHas("WinUtils_S_Win_GetInstallPath: key not in registry"));
  HKEY key = nullptr;
  ASSERT_EQ(0, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_INSTALL_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const char* install = "C:\\Quorvane";
  ASSERT_EQ(0, ml_RegSetValueEx(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(install),
                                static_cast<DWORD>(strlen(install) + 1)));
  ml_RegCloseKey(key);
  EXPECT_EQ(1, WinUtils_S_Win_GetInstallPath("\\Common", path, sizeof path));
  EXPECT_STREQ("C:\\Quorvane\\Common", path);
  // The stored path has 11 characters and this suffix 19, so 11 + 19 + 1 for the terminator gives
  // the 31 in the message; 24 is too small. The suffix brings its own leading backslash.
  EXPECT_EQ(0, WinUtils_S_Win_GetInstallPath("\\Common\\Much\\Longer", path, 24));
  EXPECT_TRUE(TraceHas("WinUtils_S_Win_GetInstallPath: dwPathSize too small (we need 31)"));
  EXPECT_EQ(0, WinUtils_S_Win_GetInstallPath(nullptr, path, sizeof path));
  EXPECT_TRUE(TraceHas("WinUtils_S_Win_GetInstallPath: Input parameter is NULL"));
}

TEST_F(WinUtilsTest, TouchAndMakeNormal) {
  std::string file = root / "old.txt";
  WriteWholeFile(file, "x");
  // Both times are set far into the past, so the recent values checked below can only come from
  // the touch. The 60 seconds leave room for a slow run.
  struct utimbuf old = {1000000, 1000000};
  ASSERT_EQ(0, utime(file.c_str(), &old));
  EXPECT_EQ(1, WinUtils_S_TouchFile(file.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_GT(st.st_mtime, time(nullptr) - 60);
  EXPECT_GT(st.st_atime, time(nullptr) - 60);
  EXPECT_EQ(0, WinUtils_S_TouchFile((root / "missing.txt").c_str()));
  EXPECT_TRUE(TraceHas("WinUtils_S_TouchFile: create file for " + root / "missing.txt" + " failed"));

  ASSERT_EQ(0, chmod(file.c_str(), 0444));
  EXPECT_EQ(1, WinUtils_S_MakeFileNormal(file.c_str()));
  ASSERT_EQ(0, stat(file.c_str(), &st));
  // The mode bit is checked rather than a trial write, because root could write to the file even
  // while it is read-only.
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  // That the file is still missing here also shows that the failed touch above did not create it.
  EXPECT_EQ(0, WinUtils_S_MakeFileNormal((root / "missing.txt").c_str()));
  EXPECT_TRUE(TraceHas("WinUtils_S_MakeFileNormal: ml_SetFileAttributes failed on file " + root / "missing.txt"));
}

// A real volume: an ext2 image on a loop device mounted at drive X.
class WinUtilsLoopTest : public WinUtilsTest {
 protected:
  // A skip leaves SetUp at once, but TearDown still runs. The members device and mounted therefore
  // record how far the setup got and what has to be undone.
  void SetUp() override {
    WinUtilsTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
    image = root / "x.img";
    if (Shell("truncate -s 8M " + image) || Shell("mke2fs -q -F " + image)) GTEST_SKIP() << "mke2fs failed";
    // The name of the attached device is printed on standard output, which Shell() throws away, so
    // this command is read through a pipe.
    FILE* p = popen(("losetup -f --show -P " + image + " 2>/dev/null").c_str(), "r");
    char line[256] = "";
    if (p) {
      if (!fgets(line, sizeof line, p)) line[0] = 0;
      pclose(p);
    }
    device = line;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.empty()) GTEST_SKIP() << "no loop device could be attached";
    drive = fs::canonical(root.Path()).string() + "/X";
    fs::create_directories(drive);
    if (mount(device.c_str(), drive.c_str(), "ext2", 0, nullptr) != 0) GTEST_SKIP() << "the loop device cannot be mounted";
    mounted = true;
  }
  // The volume has to go before its loop device. The lazy unmount works even if a failed assertion
  // left a file open on the drive.
  void TearDown() override {
    if (mounted) umount2(drive.c_str(), MNT_DETACH);
    if (!device.empty()) Shell("losetup -d " + device);
    WinUtilsTest::TearDown();
  }
  // The spaces on both sides keep a longer path that merely begins with the drive folder from
  // matching.
  bool IsMounted() { return ReadWholeFile("/proc/self/mountinfo").find(" " + drive + " ") != std::string::npos; }
  std::string image, device, drive;
  bool mounted = false;
};

TEST_F(WinUtilsLoopTest, OfflineAndBack) {
  ASSERT_TRUE(IsMounted());
  WriteWholeFile(drive + "/kept.txt", "kept");
  // While a file is open on it the volume stays.
  int fd = open((drive + "/kept.txt").c_str(), O_RDONLY);
  // The open descriptor makes the volume busy, so the call must refuse it and leave it mounted. It
  // has to be closed before the next attempt can succeed.
  EXPECT_EQ(nullptr, WinUtils_S_UnMountVolumeSafe('X'));
  EXPECT_EQ(ERROR_BUSY, GetLastError());
  close(fd);

  HANDLE h = WinUtils_S_UnMountVolumeSafe('X');
  ASSERT_NE(nullptr, h);
  EXPECT_FALSE(IsMounted());
  // Held: nothing else mounts it meanwhile.
  fs::create_directories(root / "elsewhere");
  // The mount is expected to fail while h is held. Should it succeed, it is undone first so that
  // the remount below is still tested on its own.
  if (mount(device.c_str(), (root / "elsewhere").c_str(), "ext2", 0, nullptr) == 0) {
    umount2((root / "elsewhere").c_str(), 0);
    ADD_FAILURE() << "a detached volume could be mounted elsewhere";
  }
  // Unlike most calls tested here, this one returns an error code, so 0 is success.
  EXPECT_EQ(0u, WinUtils_S_ReMountVolume(h));
  EXPECT_TRUE(IsMounted());
  EXPECT_EQ("kept", ReadWholeFile(drive + "/kept.txt"));
  EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, WinUtils_S_ReMountVolume(nullptr));

  // A drive folder that is no mount point of its own is never detached.
  fs::create_directories(root / "Y");
  EXPECT_EQ(nullptr, WinUtils_S_UnMountVolumeSafe('Y'));
  EXPECT_EQ(nullptr, WinUtils_S_UnMountVolumeSafe('?'));
}

TEST_F(WinUtilsLoopTest, DiskNumberAndDirtyBitOfAMountedVolume) {
  fs::create_symlink(device, root / "disks/PHYSICALDRIVE5");
  DWORD disk = 0;
  // The preset 7 matters because the expected start is 0: an output that was never written would
  // otherwise pass.
  ULONGLONG start = 7;
  EXPECT_EQ(1, WinUtils_S_GetDiskNumberOfBasicVolume("X:\\", &disk, &start));
  EXPECT_EQ(5u, disk);
  EXPECT_EQ(0u, start);  // the whole loop device is the volume
  DWORD dirty = 7;
  EXPECT_EQ(1, WinUtils_S_GetDirtyBitOfVolume("X:\\", &dirty));
  EXPECT_EQ(0u, dirty);
}

TEST_F(WinUtilsLoopTest, RewriteMBROnABlockDevice) {
  // The file system must be off the device before its first sector is overwritten. Clearing the
  // flag keeps TearDown from unmounting again, while the loop device is still detached there.
  ASSERT_EQ(0, umount2(drive.c_str(), 0));
  mounted = false;
  std::string model = MakeDisk(1, "8M", kFourPrimaries);
  fs::create_symlink(device, root / "disks/PHYSICALDRIVE6");
  std::array<BYTE, 512> image;
  memcpy(image.data(), Sector(model).data(), 512);
  HANDLE h = OpenDisk(6);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(1, PLAT_RereadPartitionTable(h));
  EXPECT_EQ(1, WinUtils_S_RewriteMBR(h, image.data(), 1));
  CloseHandle(h);
  // The local array hides the fixture's image path, hence this->. Reading the backing file shows
  // that the write passed through the loop device.
  std::string written = Sector(this->image);
  EXPECT_EQ(Sector(model).substr(440, 70), written.substr(440, 70));
  EXPECT_EQ("\x33\xAA", written.substr(510));
}
