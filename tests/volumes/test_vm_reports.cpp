// The volume database's reports: "vminfo.txt" and "vminfo.htm" written by a
// rebuild over an image disk with a folder location and a repository disk
// location whose disk is absent, the pieces of hand-built disks, the
// lifecycle line, and the storage layout text of the graphical client.
#include "common/QuietShell.h"
#include "agents/DAS.h"
#include "foundation/Date.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "manager/MgrShow.h"
#include "repository/RepositoryFixture.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VMReport.h"
#include "volumes/VMUpdate.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using repository_test::RepositoryTest;

// Thu, 02 Jun 2011 10:05:03 GMT
LONGLONG FixedNow() { return 1307009103000LL; }

// Partition query for a file system's operation table that accepts whatever volume it is given and
// leaves the info record untouched, so the layout test needs no real file system.
int AnyPartitionInfo(FS_VOLUME_INFO_def*) { return 1; }

// Fixture that adds the agent, volume and file system services to RepositoryTest and empties the
// volume database before and after each test, so a test can describe its disks by hand or rebuild
// from an image file. The clock is fixed and the zone offset is 0, because the expected texts
// contain dates.
class ReportsTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    DATE_S_SetNowSource(FixedNow);
    DATE_ulLocalTimeZoneInSec = 0;
    ASSERT_EQ(1, CLOG_S_Init());
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, SEM_POOL_S_Init());
    // The address and port must be set before DAS_S_Init. Loopback keeps the listener off the
    // network, and port 0 conventionally asks the system for a free port, so the test claims no
    // fixed one.
    DAS_sSettings.dwListenAddress = htonl(INADDR_LOOPBACK);
    DAS_sSettings.wListenPort = 0;
    ASSERT_EQ(1, DAS_S_Init());
    ASSERT_EQ(1, VM_S_Init());
    ASSERT_EQ(1, FSWINDOWS_S_Init());
    ASSERT_EQ(1, DC_S_Init());
    ASSERT_EQ(1, FSInitialize());
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
    // Reached only if the ASSERTs above passed, since a failed ASSERT returns from SetUp at once.
    // TearDown reads it to decide whether the services are to be stopped.
    started = true;
    GEN_flInitializationStageCompleted = 1;
  }
  void TearDown() override {
    if (started) {
      FS_S_Stop();
      DC_S_Stop();
      DAS_S_Stop();
      FSWINDOWS_S_Stop();
      vmdb_build::Reset();
    }
    // Outside the condition, because the fixed clock is set before the first ASSERT of SetUp and
    // must be dropped even when the start-up failed.
    DATE_S_SetNowSource(nullptr);
    RepositoryTest::TearDown();
  }
  std::string Image(DWORD disk = 0) { return root / ("disks/PHYSICALDRIVE" + std::to_string(disk)); }
  // Runs one dump into a buffer with 16 guard bytes of 0x7f behind it. The length goes in as the
  // room and comes back as the text's length; a failed dump yields an empty string, and the return
  // code goes to result when the caller passes one.
  static std::string Dump(DWORD format, DWORD size = VM_DUMP_BUFFER_SIZE, int* result = nullptr) {
    std::vector<char> buffer(size + 16, '\x7f');
    DWORD length = size;
    const int r = VM_S_DumpDataBaseToBuffer(buffer.data(), &length, format);
    if (result) *result = r;
    EXPECT_EQ('\x7f', buffer[size]);  // nothing past the buffer
    return r ? std::string(buffer.data(), length) : std::string();
  }
  // A location of this repository on a disk of that signature.
  static void AddDiskLocation(DWORD id, DWORD diskSignature, DWORD type = REPOSITORY_LOCATION_TYPE_DISK) {
    _REPOSITORY_LOCATION_PARAMATERS_def r{};
    r.Signature = id;
    r.PhysicalSignature = diskSignature;
    r.Type = type;
    r.Size = 123456;
    r.Status = REP_LOCATION_STATUS_IS_REPOSITORY;
    // The owner is this server's own repository name, which is why the reports show
    // IsOwnRepository as 1. The precision cuts a long name to leave room for the terminating zero.
    snprintf(r.Owner, sizeof r.Owner, "%.*s", static_cast<int>(sizeof r.Owner - 1), REPLIB_LISTMGR_szRepositoryName);
    snprintf(r.Notes, sizeof r.Notes, "rack 4");
    ASSERT_EQ(1, REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &r, nullptr, nullptr, nullptr, nullptr));
  }
  // The text without what depends on the machine: this server's name and the
  // time of the sanity check's failure (taken from the system clock).
  static std::string Machineless(std::string text) {
    const std::string owner = REPLIB_LISTMGR_szRepositoryName;
    // The check for an empty owner matters: an empty string is found at every position, so the
    // loop would insert the replacement without end.
    for (size_t at = text.find(owner); !owner.empty() && at != std::string::npos; at = text.find(owner, at))
      text.replace(at, owner.size(), "OWNER@GROUP");
    // The search goes on one character further because the replacement itself begins with "Date:"
    // and would otherwise be found again forever. The text from "|Source:" on is kept, and a date
    // with no source after it stays as it is.
    for (size_t at = text.find("Date:"); at != std::string::npos; at = text.find("Date:", at + 1)) {
      const size_t end = text.find("|Source:", at);
      if (end != std::string::npos) text.replace(at, end - at, "Date:<date>|Time:<time>");
    }
    return text;
  }
  bool started = false;
};

TEST_F(ReportsTest, ARebuildWritesTheTextDumpOfTheGoldenFile) {
  if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
  // Three partitions: the first two 65 sectors apart, the last two 64 apart.
  ASSERT_EQ(Sh("truncate -s 10M " + Image()), 0);
  // The first partition ends at 2048 + 4096 = 6144 and the second starts at 6209, 65 sectors on.
  // The second ends at 10305 and the third starts at 10369, 64 on. These are the two sides of the
  // limit above which a gap is listed as a piece.
  ASSERT_EQ(Sh("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=4096, type=83\\n"
               "start=6209, size=4096, type=83\\nstart=10369, size=8192, type=83\\n' | sfdisk -q " + Image()),
            0);
  // Random data fills sectors 2048 to 18560, exactly up to the third partition's end at 10369 +
  // 8192 = 18561. The partition table in sector 0 stays, and notrunc keeps the image at its 10
  // MiB.
  ASSERT_EQ(Sh("dd if=/dev/urandom of=" + Image() + " bs=512 seek=2048 count=16513 conv=notrunc"), 0);
  ASSERT_NE(0u, AddFolder("D:\\repo"));
  AddDiskLocation(0x5150, 0xfeedf00d);  // its disk is absent
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  const std::string text = ReadWholeFile(DataFolder() + "/vminfo.txt");
  const std::string golden = ReadWholeFile(std::string(QV_TESTS_DIR) + "/fixtures/volumes/vminfo.txt");
  // With QV_WRITE_GOLDEN set the golden file is rewritten, but the old one has already been read
  // above. A run that changes it therefore still fails, and the next run compares with the new
  // text.
  if (getenv("QV_WRITE_GOLDEN")) WriteWholeFile(std::string(QV_TESTS_DIR) + "/fixtures/volumes/vminfo.txt", Machineless(text));
  EXPECT_EQ(golden, Machineless(text));
  // The same text is what a client asks for.
  EXPECT_EQ(text, Dump(VM_DUMP_FORMAT_TEXT));
  const std::string map = ReadWholeFile(DataFolder() + "/vminfo.htm");
  EXPECT_NE(std::string::npos, map.find("\t<title>Disk Map - Torvil</title>"));
  EXPECT_NE(std::string::npos, map.find("#40FF40"));
  EXPECT_NE(std::string::npos, map.find("Unallocated space"));
  EXPECT_NE(std::string::npos, map.find("</html>"));
}

// Checks how a disk is cut into pieces: one per partition, one per gap of more than 64 sectors,
// and one for the room after the last partition.
TEST_F(ReportsTest, PiecesGapsAndDisksWithoutAPhysicalDisk) {
  using namespace vmdb_build;
  VMDB_DISK* d = Disk(3, 0xabc, 20000);
  VMDB_COMPONENT* c1 = Component(Volume(0x11, 1000, VMDB_VOLUME_TYPE_NTFS), VMDB_COMPONENT_TYPE_BASIC);
  VMDB_COMPONENT* c2 = Component(Volume(0x22, 1000, VMDB_VOLUME_TYPE_FAT32), VMDB_COMPONENT_TYPE_BASIC);
  VMDB_COMPONENT* c3 = Component(Volume(0x33, 1000, VMDB_VOLUME_TYPE_UNFORMATTED), VMDB_COMPONENT_TYPE_BASIC);
  Partition(c1, d, 0, 1000);
  Partition(c2, d, 1064, 1000);  // 64 sectors after the first: no piece between
  Partition(c3, d, 2129, 1000);  // 65 after the second: a piece of 65
  // An agent's disk: its agent (none known here) and its long-operation state.
  Disk(10000, 0xdd, 4096);
  // A disk record without a physical disk.
  VMDB_DISK* bare = VMDB_AddDisk();
  // With no physical disk record attached, the name is set on the disk record itself.
  snprintf(bare->szName, sizeof bare->szName, "Orphan");
  Partition(Component(Volume(0x44, 500, VMDB_VOLUME_TYPE_NTFS), VMDB_COMPONENT_TYPE_BASIC), bare, 0, 500);

  const std::string text = Dump(VM_DUMP_FORMAT_TEXT);
  ASSERT_FALSE(text.empty());
  const size_t first = text.find("\t[PARTITION]");
  // Only the text up to the next disk is kept, so the capacities below belong to disk 3 alone.
  const std::string pieces = text.substr(first, text.find("[DISK]", first) - first);
  std::vector<std::string> capacities;
  // 13 is the length of the searched label with its tabs, so each entry is the bare number up to
  // the line's end.
  for (size_t at = pieces.find("\tCapacity\t\t=\t"); at != std::string::npos; at = pieces.find("\tCapacity\t\t=\t", at + 1))
    capacities.push_back(pieces.substr(at + 13, pieces.find('\n', at) - at - 13));
  // The 65 is 2129 - 2064, the gap before the third partition. The last piece is 20000 - 3129 =
  // 16871 sectors, the rest of the disk. The 64 sectors between the first two partitions appear
  // nowhere.
  EXPECT_EQ((std::vector<std::string>{"1000", "1000", "65", "1000", "16871"}), capacities);
  EXPECT_NE(std::string::npos, pieces.find("\tPercentage\t\t=\t5\n\tOnLVM"));  // 1000 of 20000
  EXPECT_NE(std::string::npos, text.find("DiskNumber\t\t=\t3\n"));
  EXPECT_NE(std::string::npos, text.find("DiskNumber\t\t=\t10000\nPhysicalName\t=\t\nDASServer\t\t=\t\n"
                                         "AsyncEvent\t\t=\t0\nClustered\t\t=\t0\n\n"));
  EXPECT_NE(std::string::npos, text.find("\tFileSystem\t\t=\tFAT32\n\tVolumeType\t\t=\tBASIC\n"));
  // The orphan: its name line only, and pieces of 100 percent.
  const std::string orphan = text.substr(text.find("[DISK]\n\nName\t\t\t=\tOrphan"));
  // Position 0 pins the partition directly after the name, so a disk number or other physical line
  // between them would fail the test.
  EXPECT_EQ(0u, orphan.find("[DISK]\n\nName\t\t\t=\tOrphan\n\n\t[PARTITION]\n\t\n\tCapacity\t\t=\t500\n"
                            "\tPercentage\t\t=\t100\n\tOnLVM"));
  const std::string map = Dump(VM_DUMP_FORMAT_HTML);
  EXPECT_NE(std::string::npos, map.find("\tNo Physical disk <br>\n"));
  EXPECT_NE(std::string::npos, map.find("bgcolor=\"#0000DD\""));  // FAT32
  EXPECT_NE(std::string::npos, map.find("bgcolor=\"#FFBBFF\""));  // unformatted
}

// The digits after the point are not a decimal fraction but the remainder in the next smaller
// unit. 3145728 sectors are 1 GB and 512 MB, written "1.512 Gb"; 3 sectors are 1 KB and 512 bytes,
// "1.512 Kb". A remainder of zero is written "00".
TEST_F(ReportsTest, MapLabelsAndRoom) {
  char label[40];
  struct Case {
    QWORD sectors;
    const char* want;
  } cases[] = {{1572864, "768.00 Mb"}, {3145728, "1.512 Gb"}, {2, "1.00 Kb"}, {2097152, "1.00 Gb"}, {3, "1.512 Kb"}};
  for (const Case& c : cases) {
    VM_FormatMapSize(c.sectors, label, sizeof label);
    EXPECT_STREQ(c.want, label) << c.sectors;
  }
  using namespace vmdb_build;
  for (int i = 0; i < 3; ++i) {
    VMDB_DISK* d = Disk(i, 0x100 + i, 3145728);
    // Names of 254 characters on three disks make both dumps outgrow the small buffers tried
    // below, while the text still fits in 20,000 bytes.
    snprintf(d->pPhysicalDisk->szName, sizeof d->pPhysicalDisk->szName, "%s", std::string(254, 'n').c_str());
    Partition(Component(Volume(0x200 + i, 1572864, VMDB_VOLUME_TYPE_NTFS), VMDB_COMPONENT_TYPE_BASIC), d, 2048, 1572864);
  }
  const std::string map = Dump(VM_DUMP_FORMAT_HTML);
  EXPECT_NE(std::string::npos, map.find("768.00 Mb"));
  EXPECT_NE(std::string::npos, map.find(" [1.512] Gb<br>\n"));
  // Under 2,000 bytes nothing is made; a buffer that runs out ends with 0
  // and writes nothing past its end.
  int result = 1;
  Dump(VM_DUMP_FORMAT_TEXT, 1999, &result);
  EXPECT_EQ(0, result);
  // These sizes pass the 2,000 byte minimum, so the failure has to come from running out of room
  // while the text is being written. Dump checks the guard byte each time.
  for (DWORD size : {2000u, 4000u, 4500u}) {
    Dump(VM_DUMP_FORMAT_TEXT, size, &result);
    EXPECT_EQ(0, result) << size;
    Dump(VM_DUMP_FORMAT_HTML, size, &result);
    EXPECT_EQ(0, result) << size;
  }
  Dump(VM_DUMP_FORMAT_TEXT, 20000, &result);
  EXPECT_EQ(1, result);
  // A held suspension of rebuilds by another thread is no obstacle; the
  // update lock held by a rebuild is.
  M_SemaphoreTake(VM_hInVMUpdateProtectionSemaphore);
  // The dump runs on a second thread because the lock is held by this one. It has to give up and
  // return 0; if it waited for the lock without limit, join would never return. The result was 1
  // before, so the 0 comes from this call.
  std::thread([&] { Dump(VM_DUMP_FORMAT_TEXT, 20000, &result); }).join();
  M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
  EXPECT_EQ(0, result);
}

// The lifecycle line has three outcomes: 1 with text for a known state, 0 for a missing record, an
// unknown state or too little room, and 1 with length 0 for a folder location.
TEST_F(ReportsTest, LifecycleLinesAndFailureDescriptions) {
  AddDiskLocation(0x77, 0x1234);
  CLocation* l = Location(0x77);
  ASSERT_NE(nullptr, l);
  char line[600];
  DWORD n = 0;
  EXPECT_EQ(0, CreateDDLMStringForManager(line, sizeof line, l, &n));  // no lifecycle record
  _DDLM_PARAMATERS_def ddlm{};
  ddlm.LocationID = 0x77;
  // The same second as FixedNow, which gives 2 June 2011 at zone offset 0. The day is padded to
  // two places, hence the double space in the expected lines.
  ddlm.UserDefinedExpirationDate = 1307009103;
  struct Case {
    int state;
    const char* want;
  } cases[] = {{1, "DDLMState\t=\tNormal|0|0\n"},
               {2, "DDLMState\t=\tAlert|Repository will expire at  2 Jun 2011 (It still has content of 1048576 MBs)|1\n"},
               {3, "DDLMState\t=\tExpired|Repository expired at  2 Jun 2011 (It still has content of 1048576 MBs)|1\n"},
               {4, "DDLMState\t=\tRetired|Repository retired at  2 Jun 2011 |1\n"},
               {9, ""}};
  for (const Case& c : cases) {
    ddlm.State = c.state;
    ASSERT_EQ(1, REP_DB_SetLocationDDLMParams(l, ddlm));
    n = 0;
    EXPECT_EQ(c.want[0] ? 1 : 0, CreateDDLMStringForManager(line, sizeof line, l, &n)) << c.state;
    // The text is taken by its returned length, so a wrong count fails as well as a wrong
    // character.
    if (c.want[0]) { EXPECT_EQ(c.want, std::string(line, n)); }
  }
  ddlm.State = 1;
  REP_DB_SetLocationDDLMParams(l, ddlm);
  EXPECT_EQ(0, CreateDDLMStringForManager(line, 10, l, &n));  // no room
  // A folder location has no lifecycle line.
  const DWORD folder = AddFolder("D:\\f");
  // A nonzero start value shows that the call itself sets the length to 0.
  n = 5;
  EXPECT_EQ(1, CreateDDLMStringForManager(line, sizeof line, Location(folder), &n));
  EXPECT_EQ(0u, n);
  // The missing disk: listed with status 5 and capacity 0, and its failure line.
  Record(0x77)->SanityStatus = 8;
  char text[4000];
  ASSERT_EQ(1, VM_DumpMissingLocationsToBuffer(text, sizeof text, &n));
  const std::string s(text, n);
  // The capacity is 0 although the location record holds a size of 123456, and the status further
  // down is 5 although the record was just set to 8. The report of an absent disk takes neither
  // from the record.
  EXPECT_EQ(0u, s.find("[DISK]\n\nSignature\t\t=\t0x1234\nIsRepository\t=\t1\nIsDedupeRepository\t=\t0\n"
                       "Capacity\t\t=\t0\nIsOwnRepository\t=\t1\n"));
  EXPECT_NE(std::string::npos, s.find("SanityStatus\t=\t5\n\n\t[PARTITION]\n\t\n\tCapacity\t\t=\t0\n\tPercentage\t\t=\t0\n\n"
                                      "\tFailureDescription\t=\tDate:"));
  EXPECT_NE(std::string::npos, s.find("Source:Check Disk|"));
  EXPECT_EQ(0, VM_DumpMissingLocationsToBuffer(text, 100, &n));
  EXPECT_EQ(0, VM_DumpMissingLocationsToBuffer(nullptr, 100, &n));
}

TEST_F(ReportsTest, DynamicVolumesAndTheSignatureTables) {
  using namespace vmdb_build;
  VMDB_DISK* basic = Disk(0, 0xa0);
  VMDB_DISK* dynamic = Disk(1, 0xa1);
  // Only the second disk is dynamic. The spanned volume has a partition on each disk, and one
  // dynamic disk is enough to make it dynamic.
  dynamic->pPhysicalDisk->flDynamic = 1;
  VMDB_VOLUME* spanned = Volume(0x51, 2000, VMDB_VOLUME_TYPE_NTFS);
  VMDB_COMPONENT* c = Component(spanned, VMDB_COMPONENT_TYPE_BASIC);
  Partition(c, basic, 100, 1000);
  Partition(c, dynamic, 100, 1000, 1000);
  VMDB_VOLUME* plain = Volume(0x52, 1000, VMDB_VOLUME_TYPE_NTFS);
  Partition(Component(plain, VMDB_COMPONENT_TYPE_BASIC), basic, 2000, 1000);
  // The return value says whether the question could be answered; the answer is in the flag. The 7
  // shows that the call writes it.
  DWORD flag = 7;
  EXPECT_EQ(1, IsDynamicVolume(spanned, &flag));
  EXPECT_EQ(1u, flag);
  EXPECT_EQ(1, IsDynamicVolume(plain, &flag));
  EXPECT_EQ(0u, flag);
  EXPECT_EQ(0, IsDynamicVolume(nullptr, &flag));
  // Earlier trace lines are counted first, so the search covers only what the signature tables
  // print.
  const size_t before = TraceLines().size();
  VM_S_PrintPhysicalSignatures(1);
  std::string trace;
  const std::vector<std::string> lines = TraceLines();
  for (size_t i = before; i < lines.size(); ++i) trace += lines[i] + "\n";
  // The disk table shows the signature in hexadecimal, while the partition row below gives start
  // 100 and length 1000 in decimal.
  EXPECT_NE(std::string::npos, trace.find("| 00001 | 000000a1 |")) << trace;
  EXPECT_NE(std::string::npos, trace.find("| 00000 | 0000000100 | 00001000 |")) << trace;
}

// ---------------------------------------------------------------- storage layout

class LayoutTest : public ReportsTest {
 protected:
  // Like Dump, but a failed build returns whatever text the buffer holds up to its first zero. An
  // empty string therefore shows that the buffer was terminated at its start, since an untouched
  // one would give the 0x7f filling. strnlen keeps the scan inside the buffer.
  static std::string Build(DWORD size = 65536, int* result = nullptr) {
    std::vector<char> buffer(size + 16, '\x7f');
    DWORD length = size;
    const int r = MGR_Build_SANLayout(buffer.data(), &length, 0);
    if (result) *result = r;
    EXPECT_EQ('\x7f', buffer[size]);
    return r ? std::string(buffer.data(), length) : std::string(buffer.data(), strnlen(buffer.data(), size));
  }
};

TEST_F(LayoutTest, TheOnlyDiskOfAServerAndItsVolume) {
  using namespace vmdb_build;
  FS_TYPE_OPERATIONS_def ops{};
  // Registered before the volume is added, so that NTFS has an operation table for this test
  // without a real file system behind the volume.
  ops.pfnGetPartitionInfo = AnyPartitionInfo;
  ASSERT_EQ(1, FS_S_RegisterTypeOperations(FS_TYPE_NTFS, &ops));
  VMDB_DISK* d = Disk(0, 0x1234, 1024000);  // 500 MiB
  VMDB_VOLUME* v = Volume(0x9abc, 1024000, VMDB_VOLUME_TYPE_NTFS);
  Partition(Component(v, VMDB_COMPONENT_TYPE_BASIC), d, 0, 1024000);
  ASSERT_EQ(1, FS_AddPhysicalVolume(v, nullptr));
  snprintf(GetPVolumeInfoByVMVolume(v)->szLogicalName, FS_LOGICAL_NAME_SIZE, "C:");
  const std::string text = Build();
  // The first number is the disk's place in the list and the second its disk number; both are 0
  // here. The volume record found next carries the signature 0x9abc as eight hexadecimal digits.
  EXPECT_EQ(0u, text.find("!@#!@#Disk0$0$WWN$$$Basic$500.000 MB$$$")) << text;
  EXPECT_NE(std::string::npos, text.find("$!@#!@#Vol0$Basic$NTFS$00009abc$C:$500.000 MB")) << text;
  // Too small a buffer gives 0 and no text.
  int result = 1;
  EXPECT_EQ("", Build(299, &result));
  EXPECT_EQ(0, result);
  // A disk whose record does not fit what is left gives 0.
  snprintf(d->pPhysicalDisk->szName, sizeof d->pPhysicalDisk->szName, "%s", std::string(254, 'x').c_str());
  EXPECT_EQ("", Build(400, &result));
  EXPECT_EQ(0, result);
  // The update lock held for 3 s: "Storage busy".
  M_SemaphoreTake(VM_hInVMUpdateProtectionSemaphore);
  std::string busy;
  // Built on another thread because this one holds the lock. Unlike the database dump, a busy
  // layout is a success: it returns 1 and the text itself carries the message.
  std::thread([&] { busy = Build(65536, &result); }).join();
  M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
  EXPECT_EQ(1, result);
  EXPECT_EQ(MGR_SHOW_BUSY_TEXT, busy);
}

TEST_F(LayoutTest, AgentAndRepositoryDisks) {
  using namespace vmdb_build;
  VMDB_DISK* agent = Disk(10000, 0x77, 2097152);  // 1 GiB
  VMDB_DISK* rep = Disk(2, 0x78, 4194304);
  rep->pPhysicalDisk->flIsRepository = 1;
  snprintf(rep->pPhysicalDisk->szOwner, sizeof rep->pPhysicalDisk->szOwner, "other@work");
  // The repository disk gets a volume on purpose, so the missing "Vol" below is not just due to an
  // empty disk. That search covers the whole text and so also the agent disk's volume.
  Partition(Component(Volume(0x9, 1000, VMDB_VOLUME_TYPE_FAT32_REPOSITORY), VMDB_COMPONENT_TYPE_BASIC), rep, 0, 1000);
  Partition(Component(Volume(0xa, 1000, VMDB_VOLUME_TYPE_NTFS), VMDB_COMPONENT_TYPE_BASIC), agent, 0, 1000);
  const std::string text = Build();
  // No agent of that disk is known: its name is empty.
  EXPECT_EQ(0u, text.find("!@#!@#Disk0$10000$DAS$$$Basic$0.000 MB$$$16$1$0$0")) << text;
  // Place 1 in the list is disk number 2, and its 4194304 sectors of 512 bytes make the 2.000 GB.
  // The disk is marked Repository and shows its owner.
  EXPECT_NE(std::string::npos, text.find("$!@#!@#Disk1$2$WWN$$$Repository$2.000 GB$$other@work$")) << text;
  EXPECT_EQ(std::string::npos, text.find("Vol"));  // a repository disk has no volume records
}

}  // namespace
