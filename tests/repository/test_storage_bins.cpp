// Storage bins of a server that builds no pairs: the bin dimensions of the
// server's own disks (sparse image disks of whole 1 MiB cylinders, a loop
// device of 4,096-byte sectors), the reply text and its room, and the record
// queries of folder locations, which carry no bin record: the active bin and
// its lock flag, bin labels, recoveries that change nothing.
#include "RepositoryFixture.h"

#include "common/QuietShell.h"
#include "platform/Registry.h"
#include "repository/StorageBins.h"
#include "service/Init.h"
#include "volumes/VM.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace repository_test;
namespace fs = std::filesystem;

namespace {

// Runs the storage bin functions against disks that the tests make themselves. A disk needs two
// halves: a file or link named PHYSICALDRIVE<n> in the "disks" folder, and an entry in the volume
// database that ties n to a signature. Callers ask by signature, so leaving out one half gives a
// different failure. Tests judge a call by its return value, by what it did to preset output
// variables, and by the lines it added to the trace.
class StorageBinsTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    ASSERT_EQ(VM_S_Init(), 1);
    vmdb_build::Reset();
    fs::create_directories(root / "disks");
  }
  // Loop devices belong to the kernel and would outlive the process. They are detached here
  // because TearDown also runs when a fatal assertion has ended the test early.
  void TearDown() override {
    vmdb_build::Reset();
    for (const std::string& d : loops) Sh("losetup -d " + d);
    RepositoryTest::TearDown();
  }
  // Sets the geometry used to size image disks, so call it before asking for dimensions. With
  // 512-byte sectors, 64 heads and 32 sectors make a cylinder of exactly 1 MiB, and whole
  // gigabytes survive the rounding to cylinders. 255 heads and 63 sectors make 8,225,280 bytes,
  // which loses the tail of most images.
  static void Geometry(DWORD heads, DWORD sectors) {
    HKEY key;
    ASSERT_EQ(REG_S_OpenKey(HKEY_LOCAL_MACHINE, INIT_SERVER_KEY, TRUE, &key, nullptr), ERROR_SUCCESS);
    REG_S_SetValue(key, "Image Disk Heads", REG_DWORD, reinterpret_cast<BYTE*>(&heads), 4);
    REG_S_SetValue(key, "Image Disk Sectors Per Track", REG_DWORD, reinterpret_cast<BYTE*>(&sectors), 4);
    REG_S_CloseKey(key);
  }
  // A sparse image as the server's disk n, known to the volume database.
  void ImageDisk(DWORD n, DWORD signature, const std::string& size) {
    const std::string path = root / ("disks/PHYSICALDRIVE" + std::to_string(n));
    // truncate would only resize an existing file and keep its contents, so the old image is
    // removed first.
    fs::remove(path);
    ASSERT_EQ(0, Sh("truncate -s " + size + " " + path));
    ASSERT_NE(nullptr, vmdb_build::Disk(n, signature));
  }
  // Counts trace lines that contain the text, not occurrences within a line. Earlier calls of the
  // same test count too, so an expected number covers everything the test has done so far.
  static int Count(const std::string& text) {
    int n = 0;
    for (const std::string& l : TraceLines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Asks for the dimensions as the manager does and returns the reply text. The room is passed
  // apart from the real buffer so that a test can claim less; it must not exceed 64. The '#'
  // filler makes a wrong length visible. When the length comes back as 0, the text is read up to
  // its zero, and the zero set in the last byte keeps that read inside the buffer.
  static std::string Reply(DWORD signature, DWORD room, int* result) {
    char out[64];
    memset(out, '#', sizeof out);
    out[sizeof out - 1] = 0;
    DWORD length = 77;
    *result = StorageBins_MGR_S_CalculateBinNumbersAndSizes(signature, out, room, &length);
    return length ? std::string(out, length) : std::string(out);
  }
  std::vector<std::string> loops;
};

// The rows sit at the edges of four ranges, in whole gigabytes. Up to 40 there are g bins of 1 GB;
// then 40 bins of g/40, so 399 gives 9; from 400 on, bins of 10 GB, so 1000 gives 100. The count
// stops at 200: 2010 would make 201 bins of 10 GB but stays at 200, and beyond that the size grows
// instead, 5000/200 = 25.
TEST(StorageBinsSizes, BinsOfEveryRange) {
  struct {
    DWORD g, size, bins;
  } cases[] = {{1, 1, 1},     {40, 1, 40},   {41, 1, 40},    {100, 2, 40},   {399, 9, 40},
               {400, 10, 40}, {1000, 10, 100}, {2009, 10, 200}, {2010, 10, 200}, {5000, 25, 200}};
  for (const auto& c : cases) {
    DWORD size = 0, bins = 0;
    StorageBins_BinsOfSize(c.g, &size, &bins);
    EXPECT_EQ(c.size, size) << c.g;
    EXPECT_EQ(c.bins, bins) << c.g;
  }
}

TEST_F(StorageBinsTest, DimensionsOfImageDisks) {
  Geometry(64, 32);
  struct {
    const char* size;
    const char* reply;
    int result;
  } cases[] = {
      {"100G", "2|40", 1},
      {"399G", "9|40", 1},
      {"1000G", "10|100", 1},
      {"2009G", "10|200", 1},
      {"5000G", "25|200", 1},
      // Under one gigabyte.
      {"1023M", "err: Couldn't get disk infomation for disk 0x5eed0001", 0},
  };
  for (const auto& c : cases) {
    ImageDisk(1, 0x5eed0001, c.size);
    int result = -1;
    EXPECT_EQ(c.reply, Reply(0x5eed0001, 64, &result)) << c.size;
    EXPECT_EQ(c.result, result) << c.size;
    // The next round registers disk 1 with the same signature again, so the old entry has to go
    // first.
    vmdb_build::Reset();
  }
  // Only the 1023M image leaves this line, as 1023 MiB holds no whole gigabyte.
  EXPECT_EQ(1, Count("StorageBins_S_CalculateBinNumbersAndSizes:Disk size 0 (or under 1 gb)"));
  // The default geometry of 255 heads and 63 sectors leaves 99 whole GB of 100 GiB.
  Geometry(255, 63);
  // 100 GiB holds 13,054 whole cylinders of 8,225,280 bytes, just short of 100 GB. 99/40 rounds
  // down to bins of 2 GB.
  ImageDisk(2, 0x5eed0002, "100G");
  DWORD size = 0, bins = 0;
  ASSERT_EQ(1, StorageBins_S_CalculateBinNumbersAndSizes(0x5eed0002, &size, &bins));
  EXPECT_EQ(2u, size);
  EXPECT_EQ(40u, bins);
  // A reply of four characters does not fit four bytes with its zero.
  int result = -1;
  char out[8] = "ZZZZZZZ";
  DWORD length = 9;
  Geometry(64, 32);
  ImageDisk(1, 0x5eed0001, "100G");
  EXPECT_EQ(0, StorageBins_MGR_S_CalculateBinNumbersAndSizes(0x5eed0001, out, 4, &length));
  // A refused call sets the length to 0 but leaves the buffer as it was.
  EXPECT_EQ(0u, length);
  EXPECT_STREQ("ZZZZZZZ", out);
  // Five bytes are the smallest room that works: four characters and the zero.
  EXPECT_EQ("2|40", Reply(0x5eed0001, 5, &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ(0, StorageBins_MGR_S_CalculateBinNumbersAndSizes(0x5eed0001, nullptr, 4, &length));
  EXPECT_EQ(0, StorageBins_S_CalculateBinNumbersAndSizes(0x5eed0001, nullptr, &bins));
}

TEST_F(StorageBinsTest, DisksThatAreNotTheServersOwnFail) {
  // An agent's disk is in the volume database under an agent's disk number.
  ASSERT_NE(nullptr, vmdb_build::Disk(VMDB_FIRST_AGENT_DISK_NUMBER + 3, 0xa9e47));
  // Preset to 7 to show that a failed query does not write its outputs.
  DWORD size = 7, bins = 7;
  EXPECT_EQ(0, StorageBins_S_CalculateBinNumbersAndSizes(0xa9e47, &size, &bins));
  EXPECT_EQ(7u, size);
  EXPECT_EQ(7u, bins);
  EXPECT_EQ(1, Count("StorageBins_GetDiskNumberByDiskSignature failed for disk [0xa9e47]"));
  // A signature of no disk (looked for again for five seconds).
  int result = -1;
  EXPECT_EQ("err: Couldn't get disk infomation for disk 0xdead", Reply(0xdead, 64, &result));
  EXPECT_EQ(0, result);
  // A disk of the database without its device.
  ASSERT_NE(nullptr, vmdb_build::Disk(9, 0x9999));
  EXPECT_EQ(0, StorageBins_S_CalculateBinNumbersAndSizes(0x9999, &size, &bins));
  // The signature is found here, so the failure comes later, at opening the device, and the trace
  // names the disk number instead of the signature.
  EXPECT_EQ(1, Count("StorageBins_S_CalculateBinNumbersAndSizes:Can't open handle for disk 9"));
}

TEST_F(StorageBinsTest, ALoopDeviceOf4096ByteSectorsIsSizedWith512) {
  if (geteuid() != 0 || !HaveTool("losetup")) GTEST_SKIP() << "loop devices are not available";
  const std::string image = root / "big.img";
  ASSERT_EQ(0, Sh("truncate -s 45G " + image));
  std::string device = ShOutput("losetup -b 4096 -f --show " + image);
  if (device.empty()) GTEST_SKIP() << "no loop device could be set up";
  while (!device.empty() && device.back() == '\n') device.pop_back();
  // Recorded before the first assertion that could end the test, so that TearDown always finds the
  // device.
  loops.push_back(device);
  fs::create_symlink(device, root / "disks/PHYSICALDRIVE4");
  ASSERT_NE(nullptr, vmdb_build::Disk(4, 0x4096));
  DWORD size = 0, bins = 0;
  // 45 GiB holds 5,874 whole cylinders, a little under 45 GB, and 44/40 gives 1. The same
  // cylinders counted with 4,096-byte sectors would come to about 359 GB and bins of 8 GB.
  ASSERT_EQ(1, StorageBins_S_CalculateBinNumbersAndSizes(0x4096, &size, &bins));
  // 44 whole GB of 255 x 63 cylinders of 512-byte sectors: 40 bins of 1 GB.
  EXPECT_EQ(1u, size);
  EXPECT_EQ(40u, bins);
}

TEST_F(StorageBinsTest, ActiveBinQueriesAndTheLockFlag) {
  const DWORD id = AddFolder("D:\\bins");
  ASSERT_NE(0u, id);
  DWORD active = 9;
  EXPECT_EQ(0, StorageBins_S_GetActiveBinForPrimary(id, &active));
  // Unlike the manager's query further down, this one clears the active bin when it fails.
  EXPECT_EQ(0u, active);
  // The query locks the location before it looks for the record, so its failure path has to
  // release the flag again.
  EXPECT_EQ(0u, REP_DB_IsLocationLocked(Location(id)));
  EXPECT_EQ(1, Count("StorageBins_S_GetActiveBinForPrimary: Failed to SB data"));
  // Already locked: the query fails and leaves the flag set.
  ASSERT_EQ(1, REP_DB_LockLocation(Location(id), 1));
  EXPECT_EQ(0, StorageBins_S_GetActiveBinForPrimary(id, &active));
  EXPECT_NE(0u, REP_DB_IsLocationLocked(Location(id)));
  EXPECT_EQ(1, Count("StorageBins_S_GetActiveBinForPrimary: Failed to lock location [" + std::to_string(id) + "]"));
  EXPECT_EQ(1, StorageBins_S_UnLockLocation(id));
  EXPECT_EQ(0u, REP_DB_IsLocationLocked(Location(id)));
  // Unlocking a location that is already unlocked still succeeds.
  EXPECT_EQ(1, StorageBins_S_UnLockLocation(id));
  // No location 0.
  EXPECT_EQ(0, StorageBins_S_GetActiveBinForPrimary(0, &active));
  EXPECT_EQ(1, Count("StorageBins_S_LockLocation: Failed to get [0]."));
  EXPECT_EQ(1, Count("StorageBins_S_GetActiveBinForPrimary: Failed to lock location [0]."));
  EXPECT_EQ(0, StorageBins_S_UnLockLocation(0));
  // The manager's query, the state changes and the record queries find nothing.
  QWORD free = 5;
  active = 5;
  EXPECT_EQ(0, StorageBins_MGR_S_GetActiveBin(id, &active, &free, nullptr, nullptr));
  EXPECT_EQ(5u, active);
  EXPECT_EQ(5u, free);
  EXPECT_EQ(0, StorageBins_S_SetPrimaryState(id, PrimaryStateReadWrite, 1));
  EXPECT_EQ(0, StorageBins_MGR_S_SetBinState(id, BinStateWrite, 0));
  EXPECT_EQ(0, StorageBins_S_SetPairState(id, PairStateOnline));
  EXPECT_EQ(0u, StorageBins_S_GetPrimaryState(id));
  EXPECT_EQ(0u, StorageBins_MGR_S_GetBinState(id));
  EXPECT_EQ(0u, StorageBins_S_GetNextBinForPrimary(id, 0));
  EXPECT_EQ(0, StorageBins_MGR_S_ReplaceActiveBin(id, 1, 0, &active, &free, nullptr, nullptr));
  EXPECT_EQ(0, StorageBins_MGR_S_MountBin(id, 1, nullptr, nullptr));
  EXPECT_EQ(0, StorageBins_MGR_S_LockBinForUnmount(id));
  EXPECT_EQ(1, Count("StorageBins_S_LockBinForUnmount: Can't get SB parameters for cur bin"));
  EXPECT_EQ(0, StorageBins_MGR_S_UnlockBinForUnmount(0x4444));
  EXPECT_EQ(1, Count("StorageBins_S_UnlockBinForUnmount: Bad location for cur bin"));
  EXPECT_EQ(0, StorageBins_MGR_S_GetStorageBinDiskLocationFromPrimaryID(0, nullptr));
  // None of the failed calls above may leave the location locked.
  EXPECT_EQ(0u, REP_DB_IsLocationLocked(Location(id)));
  EXPECT_STREQ("PrimaryStateRecoveryInProcess", StorageBins_PrimaryStateName(4));
  EXPECT_STREQ("BinStateUnrecognized", StorageBins_BinStateName(12));
  EXPECT_STREQ("PairStateOnline", StorageBins_PairStateName(2));
}

// The rows follow the order of the checks: first the place of the index, then the drive letter,
// which must be an upper-case letter, then the location on that drive. "BIN_D_" gets as far as the
// last check with an empty index. The C row fails even though a folder location on C: exists. The
// id keeps its preset value throughout.
TEST_F(StorageBinsTest, BinLabels) {
  ASSERT_NE(0u, AddFolder("C:\\bins"));
  struct {
    const char* label;
    const char* line;
  } cases[] = {
      {"BIN7", "Couldn't find bin index in label 'BIN7'"},
      {"_C7", "Couldn't find bin index in label '_C7'"},
      {"BIN_c_1", "invalid primary drive letter c in label 'BIN_c_1'"},
      {"BIN_9_1", "invalid primary drive letter 9 in label 'BIN_9_1'"},
      {"BIN_C_1", "Couldn't primary location with drive letter C"},
      {"BIN_D_", "Couldn't primary location with drive letter D"},
  };
  for (const auto& c : cases) {
    DWORD id = 0x77;
    EXPECT_EQ(0, StorageBins_MGR_S_GetBinLocationIDFromBinLabel(c.label, &id)) << c.label;
    EXPECT_EQ(0x77u, id);
    EXPECT_EQ(1, Count(std::string("StorageBins_MGR_S_GetBinLocationIDFromBinLabel: ") + c.line)) << c.label;
  }
  EXPECT_EQ(0, StorageBins_MGR_S_GetBinLocationIDFromBinLabel(nullptr, nullptr));
}

TEST_F(StorageBinsTest, RecoveriesChangeNothing) {
  const DWORD id = AddFolder("D:\\primary"), other = AddFolder("D:\\other");
  ASSERT_NE(0u, id);
  WriteWholeFile(OnLocation(id, "JOBDATA"), "kept");
  // A copy, because Record returns a pointer and the later comparison needs the earlier bytes.
  const _REPOSITORY_LOCATION_PARAMATERS_def before = *Record(id);
  DWORD healthy = 0;
  EXPECT_EQ(0, StorageBins_MGR_S_FastRecoverPrimary(id, 1, nullptr, nullptr, &healthy));
  // The primary is reported healthy even though the recovery itself returns 0.
  EXPECT_EQ(1u, healthy);
  healthy = 0;
  EXPECT_EQ(0, StorageBins_MGR_S_FullRecoverPrimary(id, 1, nullptr, nullptr, &healthy));
  EXPECT_EQ(1u, healthy);
  EXPECT_EQ(0, memcmp(&before, Record(id), sizeof before));
  EXPECT_EQ("kept", ReadWholeFile(OnLocation(id, "JOBDATA")));
  // One line from the fast and one from the full recovery. These counts stand before the further
  // recoveries below, which could add lines of their own.
  EXPECT_EQ(2, Count("StorageBins_S_SetPrimaryState: Failed to get SB data"));
  EXPECT_EQ(1, Count("StorageBins_MGR_FastRecoverPrimary: Couldn't change primary status to recovery state"));
  EXPECT_EQ(1, Count("StorageBins_MGR_FullRecoverPrimary: Couldn't change primary status to recovery state"));
  EXPECT_EQ(2, Count("StorageBins_MGR_UpdateRecoveryDataInLocationDB: Can't get SB parameters for cur bin"));
  // A location that is not there, and one whose path has no drive letter.
  EXPECT_EQ(0, StorageBins_MGR_S_FullRecoverPrimary(0x5151, 0, nullptr, nullptr, &healthy));
  EXPECT_EQ(1, Count("StorageBins_MGR_FullRecoverPrimary: Bad location"));
  EXPECT_EQ(0, StorageBins_MGR_S_FastRecoverPrimary(id, 0, nullptr, nullptr, nullptr));
  const DWORD layout[6] = {};
  EXPECT_EQ(0, StorageBins_MGR_S_RebuildSecondary(other, 0x1234, layout, 3, nullptr, nullptr));
  EXPECT_EQ(1, Count("StorageBins_MGR_RebuildSecondary: couldn't get SB params for location"));
  // The file opening by path does real work.
  const int h = StorageBins_MGR_S_OpenFile((std::string(Record(id)->PhysicalPath) + "JOBDATA").c_str(), _O_RDONLY, 0, 0);
  EXPECT_NE(-1, h);
  // EXPECT_NE does not stop the test, so the handle is checked again before it is closed.
  if (h != -1) HANDLE_MGR_Close(h);
  EXPECT_EQ(-1, StorageBins_MGR_S_OpenFile((std::string(Record(id)->PhysicalPath) + "missing").c_str(), _O_RDONLY, 0, 0));
}

}  // namespace
