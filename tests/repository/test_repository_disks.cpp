// Repository disks: sector 0, the protection pass, and whole disks made
// repository disks and removed again on loop devices over sparse images made
// and read by the real tools (sfdisk, blkid, mkfs.fat through the server).
#include "RepositoryFixture.h"

#include "service/WinUtilsCards.h"
#include "manager/MGR.h"
#include "platform/DiskVolumes.h"
#include "platform/FilterDriver.h"
#include "platform/Registry.h"
#include "repository/RepLibUtils.h"
#include "repository/ReplibMgr.h"
#include "service/Versions.h"
#include "verify/DdlmRelocation.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using namespace repository_test;
namespace fs = std::filesystem;

namespace {

// Runs the command through popen and returns what it prints on standard output. The exit status is
// dropped, so a failed command looks like one that printed nothing; callers test for empty text or
// add "&& echo ok". The appended redirection binds to the last command of a pipeline or list, so
// errors of earlier ones still reach the test's output.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  // An output line longer than the buffer arrives in pieces of up to 511 characters, which are
  // joined again, so nothing is cut.
  char line[512];
  while (fgets(line, sizeof line, p)) out += line;
  pclose(p);
  return out;
}

// The fully qualified name of this machine, which the tests expect as the owner text in sector 0
// of the server's own disks. The length passes in the buffer's capacity.
std::string OwnName() {
  char name[520] = "";
  DWORD length = sizeof name;
  WinUtils_S_GetDnsFullyQualifiedName(name, &length);
  return name;
}

// Builds a sector 0 by hand: the marker at byte 3 (up to 35 bytes), the owner at 38 (up to 288),
// the disk signature at 440 in little-endian order and the closing pair at 510. Signature 0x1234
// is stored as 34 12 00 00. The marked disks here carry 0x33 at 510, the others the usual boot
// signature byte 0x55.
std::vector<BYTE> Sector0(const std::string& marker, const std::string& owner, DWORD signature, BYTE mark) {
  std::vector<BYTE> s(512, 0);
  // The marker ends at byte 38, just where the owner starts, so the clamp keeps a long marker out
  // of the owner's field. The zero fill ends a shorter owner; one of 288 bytes or more has no
  // terminator within its field.
  memcpy(s.data() + 3, marker.data(), std::min<size_t>(marker.size(), 35));
  memcpy(s.data() + 38, owner.data(), std::min<size_t>(owner.size(), 288));
  for (int i = 0; i < 4; ++i) s[440 + i] = static_cast<BYTE>(signature >> (8 * i));
  s[510] = mark;
  s[511] = 0xAA;
  return s;
}

// Built with an explicit size, so the marker's length comes from the constant and not from a
// terminator.
const std::string kMarker(REPLIB_REPOSITORY_MARKER, REPLIB_REPOSITORY_MARKER_SIZE);

}  // namespace

// Adds disks to the repository fixture: plain sparse files where reading and writing sectors is
// enough, loop devices where partitions and file systems are needed. Both appear as
// disks/PHYSICALDRIVE<n> under the test's root, and a folder named by a letter stands for that
// drive.
class RepositoryDisksTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    ASSERT_EQ(1, DDLM_S_Init());
  }
  void TearDown() override {
    // Mounts are dropped before the loop devices they may keep busy. Letters without a mount just
    // make the call fail, which is ignored, and the lazy detach also works on a volume still in
    // use.
    for (char c = 'A'; c <= 'Z'; ++c) umount2((root / std::string(1, c)).c_str(), MNT_DETACH);
    for (const std::string& d : loops) Shell("losetup -d " + d);
    RepositoryTest::TearDown();
  }
  // An image file of the size as disk n (sparse).
  std::string Image(DWORD disk, const std::string& size, const std::vector<BYTE>* sector0 = nullptr) {
    fs::create_directories(root / "disks");
    std::string path = root / ("disks/PHYSICALDRIVE" + std::to_string(disk));
    // Setting the size allocates no blocks, so a 70G disk costs almost no space. On an existing
    // image of the same size this changes nothing, so a second call can replace sector 0 and keep
    // the rest.
    Shell("truncate -s " + size + " " + path);
    if (sector0) {
      int fd = open(path.c_str(), O_WRONLY);
      EXPECT_EQ(512, pwrite(fd, sector0->data(), 512, 0));
      close(fd);
    }
    return path;
  }
  // A loop device over a sparse image, linked as disk n; "" when none.
  std::string LoopDisk(DWORD disk, const std::string& size) {
    // Attaching needs root. The empty result lets the caller skip the test instead of failing it.
    if (geteuid() != 0) return "";
    std::string image = root / ("image" + std::to_string(disk) + ".img");
    Shell("truncate -s " + size + " " + image);
    // The -P option makes the kernel scan the device for partitions, and --show prints the chosen
    // device's path, whose newline is stripped below.
    std::string device = Shell("losetup -f --show -P " + image);
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.empty()) return "";
    // Recorded before the link is made, so TearDown detaches the device even if a later step
    // throws.
    loops.push_back(device);
    fs::create_directories(root / "disks");
    // The link gives the device its disk number. It throws if the name exists, so a number can be
    // used once in a test. The image's path is returned rather than the device's, which lets a
    // test read the bytes behind the device.
    fs::create_symlink(device, root / ("disks/PHYSICALDRIVE" + std::to_string(disk)));
    return image;
  }
  // Holds a letter with a mount of its own.
  bool UseLetter(char c) {
    std::string folder = root / std::string(1, c);
    fs::create_directories(folder);
    // A mounted tmpfs makes the letter count as in use without any disk. It returns false where
    // mounting is not permitted, and callers then skip or fail.
    return mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  std::vector<std::string> loops;
};

TEST_F(RepositoryDisksTest, Sector0OwnerAndProtectList) {
  std::string owner = "server7@example.org";
  auto s = Sector0(kMarker, owner, 0x1234, 0x33);
  // The odd start value 9 shows that the flag is really written. The owner has 19 characters, so
  // it needs 20 bytes and a length of 4 is too short.
  DWORD isRep = 9, length = 4;
  char buffer[400];
  // A short buffer: 0 and the text's length.
  EXPECT_EQ(0, RepLib_Utils_S_IsRepDiskBySector0(s.data(), &isRep, buffer, &length));
  // The marker's answer is given even when the owner does not fit, so a return of 0 does not mean
  // that the disk is no repository disk.
  EXPECT_EQ(1u, isRep);
  EXPECT_EQ(owner.size(), length);
  length = owner.size();  // no room for the terminator
  // This is the exact boundary: 19 bytes fail where 20 would do. The flag's pointer may be null.
  EXPECT_EQ(0, RepLib_Utils_S_IsRepDiskBySector0(s.data(), nullptr, buffer, &length));
  length = sizeof buffer;
  EXPECT_EQ(1, RepLib_Utils_S_IsRepDiskBySector0(s.data(), &isRep, buffer, &length));
  EXPECT_EQ(owner, buffer);
  // An owner filling its whole field is read only to the field's end.
  auto full = Sector0(kMarker, std::string(300, 'x'), 1, 0x33);
  length = sizeof buffer;
  EXPECT_EQ(1, RepLib_Utils_S_IsRepDiskBySector0(full.data(), &isRep, buffer, &length));
  // The 300 characters were cut to 288 when the sector was built, and the reported length leaves
  // out the terminator.
  EXPECT_EQ(288u, length);
  auto plain = Sector0("Torvil Inc. KZ Repository,    XXX ", owner, 1, 0x55);
  // The return value tells that the owner text was read; whether the marker matched is told by the
  // flag alone. The length is set again inside the call because the call before overwrote it.
  EXPECT_EQ(1, RepLib_Utils_S_IsRepDiskBySector0(plain.data(), &isRep, buffer, &(length = sizeof buffer)));
  EXPECT_EQ(0u, isRep);

  // The list is hexadecimal without a prefix, and blanks around an entry are ignored. An entry
  // that is no number, or has nine digits and so exceeds 32 bits, keeps its place as 0xFFFFFFFF.
  // Empty entries are dropped: "12,," gives one signature, not three.
  struct Case {
    const char* text;
    std::vector<DWORD> signatures;
  } cases[] = {
      {"1a2b,FFFF0000", {0x1a2b, 0xFFFF0000}},
      {"", {}},
      {"zz,12", {0xFFFFFFFF, 0x12}},
      {"12,,", {0x12}},
      {" 7 , 8", {7, 8}},
      {"123456789", {0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    DWORD out[8] = {};
    DWORD n = RepLib_Utils_S_SplitProtectString(c.text, strlen(c.text), out, 8);
    // Stops the test on a wrong count, since the loop below uses it to index the expected
    // signatures.
    ASSERT_EQ(c.signatures.size(), n) << c.text;
    for (DWORD i = 0; i < n; ++i) EXPECT_EQ(c.signatures[i], out[i]) << c.text;
  }
}

TEST_F(RepositoryDisksTest, ProtectionPassComparesTheOwnerOnly) {
  auto ours = Sector0(kMarker, OwnName(), 0x1111, 0x33);
  // This disk has the server's name but no marker, and the pass still protects it. The third has
  // the marker but another name and stays unprotected, so the owner text alone decides.
  auto nameOnly = Sector0("", OwnName(), 0x2222, 0x55);
  auto foreign = Sector0(kMarker, "other@example.org", 0x3333, 0x33);
  Image(1, "8M", &ours);
  Image(2, "8M", &nameOnly);
  Image(3, "8M", &foreign);
  Image(4, "8M");
  EXPECT_EQ(1, RepLib_Utils_SetDisksProtect());
  EXPECT_EQ(3u, PLAT_FILTER_GetFlagsOfSignature(0x1111));
  EXPECT_EQ(3u, PLAT_FILTER_GetFlagsOfSignature(0x2222));
  EXPECT_EQ(0u, PLAT_FILTER_GetFlagsOfSignature(0x3333));
  // The table is indexed by disk number and holds the signature of each disk recognised as the
  // server's own; the foreign disk's entry stays 0.
  EXPECT_EQ(0x1111u, RepLib_Utils_S_RepDiskSignatures[1]);
  EXPECT_EQ(0u, RepLib_Utils_S_RepDiskSignatures[3]);

  // The "Protect" value lists the foreign disk.
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, REG_S_OpenKey(HKEY_LOCAL_MACHINE, PLAT_FILTER_SERVICE_KEY, TRUE, &key, nullptr));
  const char text[] = "3333,beef";
  // The size includes the terminator, as a REG_SZ value expects. The value must be written before
  // the next call, which reads it.
  REG_S_SetValue(key, PLAT_FILTER_PROTECT_VALUE, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
  REG_S_CloseKey(key);
  EXPECT_EQ(1, RepLib_Utils_UnmountSanVolumes());
  // The count is of entries in the list, not of disks found: no disk here has the signature beef.
  // The flags below are indexed by disk number.
  EXPECT_EQ(2u, dwNumberOfProtectedDisks);
  EXPECT_EQ(1u, aflIsInProtectedString[3]);
  EXPECT_EQ(0u, aflIsInProtectedString[1]);
  RepLib_Utils_S_PrintProtectStringAndUnmountedToLogs();
  EXPECT_TRUE(TraceHas("Protect string is [3333,beef]"));

  DWORD owner = 3;
  char buffer[8];
  EXPECT_EQ(0, RepLib_Utils_S_GetRepositoryDiskOwner(1, buffer, &owner));
  // The length reported for a short buffer includes the terminator here, unlike that of
  // RepLib_Utils_S_IsRepDiskBySector0, which reports the bare text length.
  EXPECT_EQ(OwnName().size() + 1, owner);
}

TEST_F(RepositoryDisksTest, DriveLetterLimits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the mounts that hold letters";
  // C to T are 18 letters, which with A and B makes 20 in use and leaves U to Z.
  for (char c = 'C'; c <= 'T'; ++c)
    if (!UseLetter(c)) GTEST_SKIP() << "tmpfs cannot be mounted here";
  // 20 letters in use (A and B count): a FAT32 disk of three volumes is refused.
  Image(1, "70G");
  EXPECT_EQ(REPLIB_MGR_ERR_NTFS_NEEDED, REPLIB_MGR_AddLUNKZRepository(1, 0, 0, "", 0, 0));
  // A disk asked for with deduplication is refused before it is touched.
  auto before = Sector0("", "", 0xCAFE, 0x55);
  // Same image and size as above, so just sector 0 changes. Its known content lets the comparison
  // below show that the refused call wrote nothing there.
  Image(1, "70G", &before);
  EXPECT_EQ(REPLIB_MGR_ERR_DEDUPE_DISK, REPLIB_MGR_S_AddToRepository(1, 1, 0, 0, nullptr, nullptr, 0, "", 0, 0, 1, 0, nullptr));
  std::vector<BYTE> after(512);
  int fd = open((root / "disks/PHYSICALDRIVE1").c_str(), O_RDONLY);
  ASSERT_EQ(512, pread(fd, after.data(), 512, 0));
  close(fd);
  EXPECT_EQ(before, after);
  // With U to Z taken as well, no letter is left. The search then returns 0, and letters cannot be
  // given to the disk's volumes.
  for (char c = 'U'; c <= 'Z'; ++c) ASSERT_TRUE(UseLetter(c));
  EXPECT_EQ(0, RepLib_Utils_GetFreeDriveLetter());
  EXPECT_EQ(0, RepLib_Utils_AddDriveLettersByPhysicalInformation(1));
}

TEST_F(RepositoryDisksTest, ALongOperationWaitsForIdle) {
  DWORD id = AddFolder("D:\\rep"), other = AddFolder("D:\\other");
  ASSERT_NE(0u, id);
  ASSERT_NE(0u, other);
  WriteWholeFile(OnLocation(id, "users_enc.txt"), "x");
  {
    // The job counts as running until this block ends, so the same removal is refused inside it
    // and accepted after it.
    RunningJob running;
    EXPECT_EQ(REPLIB_MGR_ERR_NOT_IDLE, REPLIB_MGR_RemoveLUNFromKZRepository(id, 1, 1));
    // A refusal must leave neither the location's lock nor the progress flag behind, or the
    // location would stay blocked for later operations.
    EXPECT_EQ(0u, REP_DB_IsLocationLocked(Location(id)));
    EXPECT_EQ(0u, flInProgress.load());
  }
  // Its data kept: its files move to the other location first.
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_RemoveLUNFromKZRepository(id, 1, 1));
  EXPECT_EQ("x", ReadWholeFile(OnLocation(other, "users_enc.txt")));
  EXPECT_EQ(nullptr, Location(id));
}

TEST_F(RepositoryDisksTest, SizesAndTheirWait) {
  // Starting at 1 makes the zeros of an empty repository visible as written results.
  QWORD total = 1, free = 1;
  REPLIB_MGR_S_GetRepositorySizes(&total, &free);
  EXPECT_EQ(0u, total);
  EXPECT_EQ(0u, free);
  ASSERT_NE(0u, AddFolder("D:\\rep"));
  REPLIB_MGR_S_GetRepositorySizes(&total, &free);
  EXPECT_NE(~0ull, total);
  EXPECT_LE(free, total);
  // With the list's semaphore held, the variant that does not wait gives all ones for both sizes.
  // That value means "not known now" and differs from the 0 of an empty repository.
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  REPLIB_MGR_S_GetRepositorySizesNoWait(&total, &free);
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  EXPECT_EQ(~0ull, total);
  EXPECT_EQ(~0ull, free);
}

TEST_F(RepositoryDisksTest, FolderAdministration) {
  ASSERT_EQ(1, VNTLInit());
  std::filesystem::create_directories(Linux("D:\\dd"));
  std::filesystem::create_directories(Linux("D:\\second"));
  std::filesystem::create_directories(Linux("D:\\plain"));
  // The order matters: this folder is added with deduplication and sets the repository's type to
  // 2. After that a second such folder is refused with 12 and a plain one with 11.
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_S_AddToRepository(4, 0, 0, 0, "D:\\dd\\", nullptr, 10ull << 30, "d", 0, 0, 1, 0, nullptr));
  EXPECT_EQ(2u, REPLIB_MGR_S_GetRepositoryType());
  EXPECT_EQ(12, REPLIB_MGR_S_AddToRepository(4, 0, 0, 0, "D:\\second\\", nullptr, 10ull << 30, "", 0, 0, 1, 0, nullptr));
  EXPECT_EQ(11, REPLIB_MGR_S_AddToRepository(4, 0, 0, 0, "D:\\plain\\", nullptr, 10ull << 30, "", 0, 0, 0, 0, nullptr));
  VNTLReleaseResources();
}

// A whole FAT32 disk on a loop device over a sparse 100 GiB image.
TEST_F(RepositoryDisksTest, AWholeDiskBecomesARepositoryDiskAndLeavesAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  std::string image = LoopDisk(1, "100G");
  if (image.empty()) GTEST_SKIP() << "no loop device could be attached";
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  int r = REPLIB_MGR_AddLUNKZRepository(1, 0, 0, "disk notes", 0, 0);
  // The test is skipped only when the error comes with the trace of a failed mount; the same error
  // for another reason still fails below.
  if (r == REPLIB_MGR_ERR_DISK && TraceHas("Can't create drive letter")) {
    for (const std::string& l : TraceLines()) printf("%s\n", l.c_str());
    GTEST_SKIP() << "FAT volumes cannot be mounted here (no vfat, no fusefat)";
  }
  ASSERT_EQ(REPLIB_MGR_OK, r);

  // What the server wrote through the loop device reaches the image.
  Shell("sync");
  // Read from the image, not the device, to see what was really stored. The -v option stops od
  // from folding repeated lines into an asterisk, so 512 bytes give exactly 1024 hex digits.
  std::string s0 = Shell("dd if=" + image + " bs=512 count=1 status=none | od -An -tx1 -v | tr -d ' \\n'");
  ASSERT_EQ(1024u, s0.size());
  std::vector<BYTE> s(512);
  for (int i = 0; i < 512; ++i) s[i] = static_cast<BYTE>(strtoul(s0.substr(2 * i, 2).c_str(), nullptr, 16));
  EXPECT_EQ(0, memcmp(s.data() + 3, kMarker.data(), 35));
  // The string ends at the first zero byte, so this also checks that the name is terminated.
  EXPECT_EQ(OwnName(), std::string(reinterpret_cast<char*>(s.data() + 38)));
  EXPECT_EQ(0x33, s[510]);
  EXPECT_EQ(0xAA, s[511]);
  // The top byte is widened before its shift, since shifting it as a signed int could reach the
  // sign bit.
  DWORD signature = s[440] | s[441] << 8 | s[442] << 16 | static_cast<DWORD>(s[443]) << 24;
  EXPECT_NE(0u, signature);
  EXPECT_EQ(3u, PLAT_FILTER_GetFlagsOfSignature(signature));

  // ⌈U/M⌉ volumes: U and M in whole cylinders of 255 x 63 sectors.
  const QWORD C = 255 * 63, T = (100ull << 30) / 512 / C * C, M = 0x4000000 / C * C;
  // For 100 GiB, T is 13054 whole cylinders. The 63 and 0x3800 sectors taken off cost one more, so
  // U is 13053. M is 4177 cylinders, just under 32 GiB, and 13053 / 4177 rounded up gives 4
  // volumes.
  const QWORD U = (T - 63 - 0x3800) / C * C, n = (U + M - 1) / M;
  std::string copy = root / "copy.img";
  Shell("cp --sparse=always " + image + " " + copy);
  // Octal 125 is 0x55. The server's 0x33 at byte 510 is not the boot signature by which sfdisk
  // knows a partition table, so it is replaced, in a copy to leave the real disk alone. Without
  // notrunc, dd would cut the copy off after this byte.
  Shell("printf '\\125' | dd of=" + copy + " bs=1 seek=510 conv=notrunc status=none");
  std::string dump = Shell("sfdisk -d " + copy);
  size_t parts = 0, extended = 0;
  // Each partition's line in the dump has one "start=". Four volumes and the container make 5, and
  // type f is the extended container.
  for (size_t at = dump.find("start="); at != std::string::npos; at = dump.find("start=", at + 1)) ++parts;
  for (size_t at = dump.find("type=f"); at != std::string::npos; at = dump.find("type=f", at + 1)) ++extended;
  EXPECT_EQ(n + 1, parts) << dump;  // the volumes and the first container
  EXPECT_EQ(1u, extended) << dump;

  size_t locations = 0;
  for (char c = 'A'; c <= 'Z'; ++c) {
    char device[256];
    DWORD disk = ~0u;
    // Letters without a volume or on another disk are passed over, so the count below covers this
    // disk's volumes alone.
    if (!PLAT_GetLetterVolume(c, device, sizeof device, &disk, nullptr) || disk != 1) continue;
    EXPECT_EQ("vfat", Shell("blkid -o value -s TYPE " + std::string(device)).substr(0, 4));
    EXPECT_EQ("REP_" + std::string(1, c), Shell("blkid -o value -s LABEL " + std::string(device)).substr(0, 5));
    std::string rootPath = std::string(1, c) + ":\\";
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = Record(REPLIB_LISTMGR_S_LocationIDOfPath(rootPath.c_str()));
    ASSERT_NE(nullptr, rec) << rootPath;
    EXPECT_EQ(1u, rec->Type);
    // The location record must carry the signature read from the image, which ties the list to the
    // disk.
    EXPECT_EQ(signature, rec->PhysicalSignature);
    ++locations;
  }
  EXPECT_EQ(n, locations);

  // Removal: a plain sector 0, flags 0, no location left.
  ASSERT_EQ(REPLIB_MGR_OK, REPLIB_MGR_RemoveLUNFromKZRepository(1, 0, 1));
  Shell("sync");
  // Skipping 510 of the 512 bytes leaves the closing pair. 55aa shows that the 0x33 mark is gone.
  s0 = Shell("dd if=" + image + " bs=512 count=1 skip=0 status=none | od -An -tx1 -j510 | tr -d ' \\n'");
  EXPECT_EQ("55aa", s0);
  EXPECT_EQ(0u, PLAT_FILTER_GetFlagsOfSignature(signature));
  EXPECT_EQ(0u, RepLib_Utils_S_LettersOnDisk(1));
  EXPECT_FALSE(REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(signature));
}

// The text block of each folder and share location.
TEST_F(RepositoryDisksTest, TextBlocksOfFolderLocations) {
  // The expected capacities follow (sectors / 63 + 1) * 63 in whole numbers: 63 gives 126, while
  // 62 and 0 both give 63. An exact multiple is therefore raised by a full 63 too.
  struct Case {
    const char* path;
    ULONGLONG sectors;
    const char* capacity;
  } cases[] = {{"D:\\a63", 63, "Capacity\t\t=\t126\n"}, {"D:\\a62", 62, "Capacity\t\t=\t63\n"}, {"D:\\a0", 0, "Capacity\t\t=\t63\n"}};
  std::vector<DWORD> ids;
  for (const Case& c : cases) {
    ids.push_back(AddFolder(c.path, c.sectors));
    ASSERT_NE(0u, ids.back()) << c.path;
  }
  DWORD share = AddFolder("\\\\fileserver\\rep", 1000);
  ASSERT_NE(0u, share);
  // A nonzero sanity status makes this location's block show a dated failure; the second keeps
  // status 0 and prints 0 there.
  Record(ids[0])->SanityStatus = 4;
  std::vector<char> buffer(64 * 1024);
  DWORD length = 0;
  ASSERT_EQ(1, REPLIB_LISTMGR_S_GetAllRepositoriesOnDirectoryAsText(buffer.data(), &length));
  std::string text(buffer.data(), length);
  std::vector<std::string> blocks;
  // Cuts the text at each "[DISK]" tag. Each block runs to the next tag, the last to the end of
  // the text.
  for (size_t at = text.find("[DISK]"); at != std::string::npos;) {
    size_t next = text.find("[DISK]", at + 1);
    blocks.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(4u, blocks.size()) << text;
  // Blocks come in the order in which the locations were added, so the first three are the folders
  // and index 3 is the share, which has no disk number.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(std::string::npos, blocks[i].find(cases[i].capacity)) << blocks[i];
    EXPECT_NE(std::string::npos, blocks[i].find("DiskNumber\t\t=\t50000\n")) << blocks[i];
    EXPECT_NE(std::string::npos, blocks[i].find("Name\t\t\t=\tRepOnDirectory\n"));
  }
  EXPECT_NE(std::string::npos, blocks[0].find("\tFailureDescription\t=\tDate:")) << blocks[0];
  EXPECT_NE(std::string::npos, blocks[1].find("\tFailureDescription\t=\t0\n")) << blocks[1];
  // The block holds a second, indented capacity, which is the size as given: 62 here, beside the
  // rounded 63.
  EXPECT_NE(std::string::npos, blocks[1].find("\tCapacity\t\t=\t62\n"));
  EXPECT_EQ(std::string::npos, blocks[3].find("DiskNumber")) << blocks[3];
  EXPECT_EQ("\t\n", text.substr(text.size() - 2));
  // Another kind of location gets no block.
  length = 0;
  // A copy is changed, so the listed record keeps its kind. The refused call must also leave the
  // length at 0.
  _REPOSITORY_LOCATION_PARAMATERS_def disk = *Record(ids[0]);
  disk.Type = REPOSITORY_LOCATION_TYPE_DISK;
  EXPECT_EQ(0, GetRepositoryOnDirectoryAsText(buffer.data(), &length, nullptr, &disk));
  EXPECT_EQ(0u, length);
}

TEST_F(RepositoryDisksTest, ChangingAFolderLocation) {
  DWORD id = AddFolder("D:\\Rep"), other = AddFolder("D:\\Other");
  ASSERT_NE(0u, id);
  ASSERT_NE(0u, other);
  // Its own path without the separator, or in other letter case: properties only.
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_S_EditRepository(4, id, 1, 0, "d:\\rep", nullptr, 20ull << 30, "new notes", 1, 0, 0, nullptr));
  ASSERT_NE(nullptr, Record(id));
  EXPECT_STREQ("new notes", Record(id)->Notes);
  // The limit is given in bytes and stored in 512-byte sectors: 20 GiB becomes 41943040.
  EXPECT_EQ((20ull << 30) / 512, Record(id)->Size);
  EXPECT_EQ(1u, Record(id)->DetectFSCorruption);
  // An unknown location and a known one without a path give different codes.
  EXPECT_EQ(REPLIB_MGR_ERR_UNKNOWN_LOCATION, REPLIB_MGR_S_EditRepository(4, 0x1234, 0, 0, "D:\\x", nullptr, 0, "", 0, 0, 0, nullptr));
  EXPECT_EQ(REPLIB_MGR_ERR_DISK, REPLIB_MGR_S_EditRepository(4, id, 0, 0, nullptr, nullptr, 0, "", 0, 0, 0, nullptr));

  // A failing removal adds nothing.
  fs::create_directories(Linux("D:\\moved"));
  {
    // The running job makes the removal step fail. The old location must then remain and the new
    // one must not appear, so a refused change loses nothing.
    RunningJob running;
    EXPECT_EQ(REPLIB_MGR_ERR_NOT_IDLE, REPLIB_MGR_S_EditRepository(4, id, 0, 0, "D:\\moved", nullptr, 1ull << 30, "", 0, 0, 0, nullptr));
    EXPECT_NE(nullptr, Record(id));
    EXPECT_EQ(nullptr, Record(REPLIB_LISTMGR_S_LocationIDOfPath("D:\\moved\\")));
  }

  // Another path: the jobs move to the other location, the old location
  // goes, the new one comes.
  WriteWholeFile(OnLocation(id, "users_enc.txt"), "x");
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_S_EditRepository(4, id, 0, 0, "D:\\moved", nullptr, 1ull << 30, "", 0, 0, 0, nullptr));
  EXPECT_EQ("x", ReadWholeFile(OnLocation(other, "users_enc.txt")));
  EXPECT_EQ(nullptr, Record(id));
  EXPECT_NE(nullptr, Record(REPLIB_LISTMGR_S_LocationIDOfPath("D:\\moved\\")));
}

TEST_F(RepositoryDisksTest, ResetsSkipALockedLocation) {
  DWORD open = AddFolder("D:\\open"), locked = AddFolder("D:\\locked");
  ASSERT_NE(0u, open);
  ASSERT_NE(0u, locked);
  // Both locations get the same files, so the lock is the one difference between them.
  for (DWORD id : {open, locked}) {
    WriteWholeFile(OnLocation(id, "users_enc.txt"), "x");
    fs::create_directories(OnLocation(id, "JOB1"));
    WriteWholeFile(OnLocation(id, "JOB1/MBLK0000.DAT"), "data");
  }
  ASSERT_EQ(1, REP_DB_LockLocation(Location(locked), 1));
  static const char names[2][REPLIB_MGR_CONF_NAME_SIZE] = {"users_enc.txt", "users_enc.txt.sig"};
  REPLIB_LISTMGR_S_RemoveConfigurationFilesFromRepository(names, 2);
  EXPECT_FALSE(FileExists(OnLocation(open, "users_enc.txt")));
  EXPECT_TRUE(FileExists(OnLocation(locked, "users_enc.txt")));
  // Skipping the locked location is not an error: the reset still returns 1.
  EXPECT_EQ(1, REPLIB_LISTMGR_S_ResetAllRepositoyData());
  EXPECT_FALSE(FileExists(OnLocation(open, "JOB1/MBLK0000.DAT")));
  EXPECT_TRUE(FileExists(OnLocation(locked, "JOB1/MBLK0000.DAT")));
  // The data folder is not touched; the Mirror folder is made again.
  EXPECT_TRUE(FileExists(std::string(REPLIB_LISTMGR_szCommonFilesPath) + "Locations.ini"));
  EXPECT_TRUE(fs::is_directory(std::string(REPLIB_LISTMGR_szCommonFilesPath) + "Mirror"));
  REP_DB_LockLocation(Location(locked), 0);
}

// The filter driver's start-up: the version registry still accepts it.
TEST_F(RepositoryDisksTest, DriverStartUpKeepsTheAcceptedVersion) {
  // Cleared first, so the accepted version seen below must have been set by this start-up.
  REPLIB_MGR_dwFilterDriverVersion = 0;
  ASSERT_EQ(1, REPLIB_MGR_S_INIT());
  EXPECT_EQ(REPLIB_MGR_ACCEPTED_DRIVER_VERSION, REPLIB_MGR_dwFilterDriverVersion.load());
  EXPECT_EQ(1, VERSION_S_Init());
}

// Letters of another server's repository disk go at start-up; a plain data
// disk and a disk that "Protect" lists keep theirs.
TEST_F(RepositoryDisksTest, ForeignDisksLoseTheirLetters) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
  auto foreign = Sector0(kMarker, "other@example.org", 0x0F0F, 0x33);
  auto listed = Sector0(kMarker, "third@example.org", 0x0E0E, 0x33);
  // One case each: another server's disk, a disk with no marker, and another server's disk that
  // the list will name. Only the first may lose its letter.
  struct Disk {
    DWORD number;
    const std::vector<BYTE>* sector0;
    char letter;
    bool keeps;
  } disks[] = {{2, &foreign, 'E', false}, {3, nullptr, 'F', true}, {4, &listed, 'G', true}};
  for (const Disk& d : disks) {
    std::string image = LoopDisk(d.number, "16M");
    if (image.empty()) GTEST_SKIP() << "no loop device could be attached";
    std::string device = loops.back();
    // ext2 leaves its first kilobyte alone: sector 0 is the disk's.
    if (!Shell("mke2fs -q -F " + device + " && echo ok").size()) GTEST_SKIP() << "mke2fs failed";
    if (d.sector0) {
      // Written after the file system is made and before it is mounted, so the server meets the
      // marked sector on a mounted volume. A disk without a given sector keeps what mke2fs left.
      int fd = open(device.c_str(), O_WRONLY);
      ASSERT_EQ(512, pwrite(fd, d.sector0->data(), 512, 0));
      fsync(fd);
      close(fd);
    }
    std::string folder = root / std::string(1, d.letter);
    fs::create_directories(folder);
    if (mount(device.c_str(), folder.c_str(), "ext2", 0, nullptr) != 0) GTEST_SKIP() << "ext2 cannot be mounted here";
  }
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, REG_S_OpenKey(HKEY_LOCAL_MACHINE, PLAT_FILTER_SERVICE_KEY, TRUE, &key, nullptr));
  // Matches signature 0x0E0E without its leading zero, since entries are compared as numbers.
  const char text[] = "e0e";
  REG_S_SetValue(key, PLAT_FILTER_PROTECT_VALUE, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
  REG_S_CloseKey(key);
  ASSERT_EQ(1, RepLib_Utils_UnmountSanVolumes());
  for (const Disk& d : disks) {
    EXPECT_EQ(d.keeps, PLAT_IsLetterInUse(d.letter) != 0) << d.letter;
    // The removal flags are indexed from A, so E is entry 4. A kept letter must also have no flag.
    EXPECT_EQ(d.keeps ? 0u : 1u, RepLib_Utils_S_flaIsDriveLetterRemoved[d.letter - 'A'].load()) << d.letter;
  }
  RepLib_Utils_S_PrintProtectStringAndUnmountedToLogs();
  EXPECT_TRUE(TraceHas("Volume E: unmounted"));
  EXPECT_FALSE(TraceHas("Volume F: unmounted"));
  EXPECT_EQ(1, RepLib_Utils_SetDisksProtect());
  EXPECT_EQ(0u, PLAT_FILTER_GetFlagsOfSignature(0x0F0F));
}

// An NTFS disk gets one volume whatever count is asked.
TEST_F(RepositoryDisksTest, AnNtfsDiskHasOneVolume) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  std::string image = LoopDisk(1, "2G");
  if (image.empty()) GTEST_SKIP() << "no loop device could be attached";
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  // Asks for three volumes; the letters counted below show that one was made.
  int r = REPLIB_MGR_AddLUNKZRepository(1, 3, 1, "", 0, 0);
  if (r == REPLIB_MGR_ERR_DISK && TraceHas("Can't create drive letter"))
    GTEST_SKIP() << "NTFS volumes cannot be mounted here (no ntfs3, no ntfs-3g)";
  ASSERT_EQ(REPLIB_MGR_OK, r);
  // A bit mask with bit 0 for A, so a volume on C alone gives 4.
  DWORD letters = RepLib_Utils_S_LettersOnDisk(1), count = 0;
  char letter = 0;
  for (char c = 'A'; c <= 'Z'; ++c)
    if (letters & (1u << (c - 'A'))) ++count, letter = c;
  ASSERT_EQ(1u, count);
  char device[256];
  ASSERT_EQ(1, PLAT_GetLetterVolume(letter, device, sizeof device, nullptr, nullptr));
  EXPECT_EQ("ntfs", Shell("blkid -o value -s TYPE " + std::string(device)).substr(0, 4));
  EXPECT_EQ(std::string("REP_") + letter, Shell("blkid -o value -s LABEL " + std::string(device)).substr(0, 5));
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_Chkdsk(1));
  // Its data cannot be kept: no other location could take it.
  EXPECT_EQ(REPLIB_MGR_ERR_RELOCATE, REPLIB_MGR_RemoveLUNFromKZRepository(1, 1, 1));
  // The refused removal must leave the volume mounted under its letter. The next call gives up the
  // data and succeeds.
  EXPECT_EQ(letters, RepLib_Utils_S_LettersOnDisk(1));
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_RemoveLUNFromKZRepository(1, 0, 1));
}

// Volumes that cannot all get letters: 25, a plain sector 0, no location.
TEST_F(RepositoryDisksTest, VolumesWithoutLettersLeaveAPlainDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  // C and D are free; every later letter is a folder with files in it, which
  // no volume covers.
  for (char c = 'E'; c <= 'Z'; ++c) {
    // A file in the folder makes the letter unusable for a volume, so mounting must fail there
    // instead of hiding the file.
    fs::create_directories(root / std::string(1, c));
    WriteWholeFile(root / (std::string(1, c) + "/kept.txt"), "kept");
  }
  // This size needs four volumes, but two letters are free, so the shortage shows after some
  // volumes already have theirs.
  std::string image = LoopDisk(1, "100G");
  if (image.empty()) GTEST_SKIP() << "no loop device could be attached";
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  int r = REPLIB_MGR_AddLUNKZRepository(1, 0, 0, "", 0, 0);
  // Failing at C, a free letter, means that FAT cannot be mounted on this machine. A failure at a
  // later letter is the case under test and must not skip it.
  if (r == REPLIB_MGR_ERR_DISK && TraceHas("Can't create drive letter [C:"))
    GTEST_SKIP() << "FAT volumes cannot be mounted here (no vfat, no fusefat)";
  EXPECT_EQ(REPLIB_MGR_ERR_NO_LETTERS_FOR_ALL, r);
  EXPECT_TRUE(TraceHas("REPLIB_MGR_CreateRepDisk: Failed to format volume, retry again"));
  Shell("sync");
  EXPECT_EQ("55aa", Shell("dd if=" + image + " bs=512 count=1 status=none | od -An -tx1 -j510 | tr -d ' \\n'"));
  // Walks all locations of the repository: none of the disk kind may remain, not even for the
  // volumes that did get letters.
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l))
    EXPECT_NE(1u, REP_DB_GetLocationParams(l)->Type);
  EXPECT_EQ(0u, RepLib_Utils_S_LettersOnDisk(1));
  EXPECT_EQ("kept", ReadWholeFile(root / "E/kept.txt"));
}

// A disk written with another server's name ("foreign owner") is adopted.
TEST_F(RepositoryDisksTest, ChangeOfOwnerAdoptsAForeignDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  std::string image = LoopDisk(1, "4G");
  if (image.empty()) GTEST_SKIP() << "no loop device could be attached";
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  int r = REPLIB_MGR_AddLUNKZRepository(1, 0, 0, "", 0, 1);
  if (r == REPLIB_MGR_ERR_DISK && TraceHas("Can't create drive letter"))
    GTEST_SKIP() << "FAT volumes cannot be mounted here (no vfat, no fusefat)";
  ASSERT_EQ(REPLIB_MGR_OK, r);
  char owner[400];
  DWORD length = sizeof owner;
  ASSERT_EQ(1, RepLib_Utils_S_GetRepositoryDiskOwner(1, owner, &length));
  std::string own = OwnName(), wrong = own;
  // The foreign name is this server's own with its first character raised by one, so "server"
  // would become "terver".
  wrong[0] = static_cast<char>(wrong[0] + 1);
  EXPECT_EQ(wrong, owner);
  DWORD isRep = 0;
  EXPECT_EQ(1, RepLib_Utils_IsRepDiskByDiskNumber(1, &isRep, owner, &(length = sizeof owner), nullptr));
  EXPECT_EQ(1u, isRep);

  // Adoption: this server's name, the files at the volumes' roots deleted.
  DWORD letters = RepLib_Utils_S_LettersOnDisk(1);
  // Also guards the search below, which would never end on an empty mask.
  ASSERT_NE(0u, letters);
  char letter = 'A';
  while (!(letters & (1u << (letter - 'A')))) ++letter;
  WriteWholeFile(root / (std::string(1, letter) + "/old.txt"), "old");
  // Run on the mounted disk, so the new owner in sector 0 and the deleted file can both be checked
  // afterwards.
  ASSERT_EQ(REPLIB_MGR_OK, REPLIB_MGR_ChangeOwner(1, 0, nullptr, nullptr));
  length = sizeof owner;
  ASSERT_EQ(1, RepLib_Utils_S_GetRepositoryDiskOwner(1, owner, &length));
  EXPECT_EQ(own, owner);
  EXPECT_FALSE(FileExists(root / (std::string(1, letter) + "/old.txt")));
  EXPECT_EQ(1, RepLib_Utils_S_IsLetterFreeForDriveLetter(letter, &isRep));
  EXPECT_EQ(1u, isRep);
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_Chkdsk(1));
}

// A disk location's change: notes and the corruption flag, the flag on every
// location of the same disk.
TEST_F(RepositoryDisksTest, ChangingADiskLocation) {
  const DWORD signature = 0xD15C;
  DWORD ids[2];
  for (int i = 0; i < 2; ++i) {
    std::string rootPath = std::string(1, static_cast<char>('M' + i)) + ":\\";
    ids[i] = REPLIB_LISTMGR_S_LocationIDOfPath(rootPath.c_str());
    ASSERT_EQ(1, REPLIB_LISTMGR_AddRepositoryToRepDB(REPOSITORY_LOCATION_TYPE_DISK, signature, ids[i], rootPath.c_str(),
                                                     "", 1000, 0, "disk", 0, 0, 0, 0));
  }
  // The path and the size of 5 are passed to show that a disk location ignores them.
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_S_EditRepository(1, ids[0], 1, 0, "ignored", nullptr, 5, "changed", 1, 1, 0, nullptr));
  EXPECT_STREQ("changed", Record(ids[0])->Notes);
  // Notes belong to the one location edited, while the corruption flag below spreads to its
  // neighbour through the shared signature.
  EXPECT_STREQ("disk", Record(ids[1])->Notes);
  EXPECT_EQ(1000u, Record(ids[0])->Size);  // size, display and kind stay
  EXPECT_EQ(0u, Record(ids[0])->DedupeType);
  for (DWORD id : ids) EXPECT_EQ(1u, Record(id)->DetectFSCorruption) << std::hex << id << " " << Record(id)->PhysicalSignature;
  EXPECT_EQ(REPLIB_MGR_ERR_UNKNOWN_LOCATION, REPLIB_MGR_S_EditRepository(2, 0x77, 0, 0, nullptr, nullptr, 0, "", 0, 0, 0, nullptr));
}
