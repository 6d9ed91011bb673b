// The NTFS catalog reader on a test agent's volume, end to end: the agent
// serves a disk whose partition was made by mkntfs and the libntfs-3g helper
// (nested directories, a hard link, a named stream, descriptors of several
// layouts), a full snapshot of it is taken, and the catalog's full scan of
// that snapshot records the tree sleuthkit lists, builds the security look-up
// file, and gives every file's security descriptor through it and the
// snapshot's security file read through file-level access. The agent's volume also carries a mount
// database whose entries name volumes on the agent's own disk.
#include "AgentCowFixture.h"
#include "AgentJobFixture.h"
#include "TestAgentDiscovery.h"
#include "filesystems/NtfsCatalogChecks.h"

#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/Flr.h"
#include "datamover/ScanThread.h"
#include "foundation/SkipList.h"
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsMountTable.h"
#include "filesystems/NtfsScan.h"
#include "filesystems/NtfsSecurity.h"
#include "foundation/DataList.h"
#include "foundation/FileHeaders.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JobFinish.h"
#include "volumes/FSTree.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace datamover_test;
using namespace ntfs_test;

namespace {

#ifdef NTFS_FIXTURE_PROGRAM
const char* const kFixture = NTFS_FIXTURE_PROGRAM;
#else
const char* const kFixture = nullptr;
#endif

constexpr QWORD kSectors = 65536;  // 32 MiB
constexpr DWORD kJob = 1;

std::vector<BYTE> Bytes(DATA_LIST_CHUNK_def* chain) {
  std::vector<BYTE> out(70000);
  out.resize(chain ? DATA_LIST_S_CopySection(chain, out.data(), 0, static_cast<DWORD>(out.size())) : 0);
  return out;
}

// A mount database entry naming a basic-disk volume: flags 1, the UTF-16
// name, the unique id {signature, byte offset on the disk}.
std::string BasicMountEntry(const std::string& name, DWORD signature, QWORD offset) {
  std::string nameBytes;
  for (char c : name) nameBytes += std::string{c, '\0'};
  std::string e(16, '\0');
  auto put = [&](size_t at, QWORD v, int bytes) {
    for (int i = 0; i < bytes; ++i) e[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, 16 + nameBytes.size() + 12, 4);
  put(4, 1, 4);
  put(8, 16, 2);
  put(10, nameBytes.size(), 2);
  put(14, 12, 2);
  std::string id(12, '\0');
  for (int i = 0; i < 4; ++i) id[i] = static_cast<char>(signature >> (8 * i));
  for (int i = 0; i < 8; ++i) id[4 + i] = static_cast<char>(offset >> (8 * i));
  return e + nameBytes + id;
}

class AgentNtfsCatalogTest : public AgentCowTest {
 public:
  AgentNtfsCatalogTest() { m_tools = {"mkntfs", "ntfscp", "sfdisk", "fls", "istat", "icat"}; }
  void SetUp() override {
    AgentCowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
    ASSERT_EQ(1, DATA_LIST_S_Init());
    m_partition = root / "partition.img";
    m_image = root / "agentdisk.img";
  }
  void TearDown() override {
    if (m_flScanThreads) {
      SCAN_THREAD_S_Stop();
      CAT_CACHE_S_Flush();
    }
    AgentCowTest::TearDown();
  }
  std::string Helper() { return std::string(kFixture) + " " + m_partition; }
  // The partition made by mkntfs and then the commands, and the agent's disk
  // holding it at kFirst.
  void MakeDisk(const std::string& commands) {
    ASSERT_EQ(0, Sh("truncate -s " + std::to_string(kSectors * 512) + " " + m_partition +
                    " && mkntfs -F -f -q -c 4096 " + m_partition));
    if (!commands.empty()) { ASSERT_EQ(0, Sh(commands)); }
    const QWORD disk = kFirst + kSectors + 2048;
    ASSERT_EQ(0, Sh("truncate -s " + std::to_string(disk * 512) + " " + m_image +
                    " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=" + std::to_string(kFirst) +
                    ", size=" + std::to_string(kSectors) + ", type=7\\n' | sfdisk -q " + m_image + " && dd if=" +
                    m_partition + " of=" + m_image + " bs=512 seek=" + std::to_string(kFirst) + " conv=notrunc"));
    ASSERT_NO_FATAL_FAILURE(StartAgent(kFirst + kSectors + 2048, false));
    ASSERT_EQ(FS_TYPE_NTFS, m_volume->bFileSystemType);
  }
  // A full snapshot of the agent's volume as job kJob, finished.
  void FullSnapshot() {
    s_postScripts = 0;
    JOB_RECORD_def* j = SnapshotOfVolume(kJob, m_volume, kSectors);
    j->dwContentAware = 1;
    ASSERT_NE(nullptr, AddTestJobAgent(j, m_agentId));
    Activate(j);
    ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
    const bool done = WaitFor([] { return s_postScripts.load() > 0; }, 300000);
    ASSERT_TRUE(done) << "state " << Ld(j->eState);
    ASSERT_EQ(JOB_STATE_COMPLETED, Ld(j->eState));
    ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  }
  std::string m_partition;
  bool m_flScanThreads = false;
};

// Descriptors given to files: owner and group last with a DACL only, with a
// SACL and a DACL, owner first, and one of 1,004 bytes (its descriptor-stream
// entry exactly 1,024 bytes with the entry's head).
const std::string kDacl = "02001c0001000000" "00001400ff011f00010100000000000100000000";
const std::string kSacl = "02001c0001000000" "02401400ff011f00010100000000000100000000";
const std::string kOwner = "0102000000000005" "2000000020020000", kGroup = "010100000000000512000000";

std::string LargeDescriptor() {
  std::string dacl = "0200bc032d000000";  // 956 bytes, 45 entries
  for (int i = 0; i < 42; ++i) dacl += "00001400ff011f00010100000000000100000000";
  for (int i = 0; i < 3; ++i)
    dacl += "00002400a9001200" "0105000000000005" "1500000001000000" "0200000003000000" "e9030000";
  return "01000480" "d0030000" "e0030000" "00000000" "14000000" + dacl + kOwner + kGroup;
}

// One snapshot, scanned once: the tree equals fls's with istat's fields and
// no record event; then each catalogued file's descriptor through the look-up
// file and the snapshot's security file (or, without a security id, the file's own
// attribute) equals libntfs-3g's and, for the look-up path, the stream entry
// icat gives in the agent layout.
TEST_F(AgentNtfsCatalogTest, AFullScanOfTheSnapshotRecordsSleuthkitsTreeAndGivesEveryDescriptor) {
  const std::string h = Helper();
  const std::string large = LargeDescriptor();
  ASSERT_EQ(1004u, large.size() / 2);
  const std::string top = root / "top.txt";
  WriteWholeFile(top, "top\n");
  std::string commands;
  for (const std::string& c : {
           h + " mkdir /docs",
           h + " mkdir /docs/2024",
           h + " mkdir /docs/2024/deep",
           h + " mkdir /empty",
           h + " files /docs/2024/deep f 5",
           h + " files /docs a 3",
           h + " link /docs/a0 /docs/2024 a0link",
           h + " setacl /docs/2024/deep/f0 01000480300000004000000000000000" "14000000" + kDacl + kOwner + kGroup,
           h + " setacl /docs/2024/deep/f1 010014804c0000005c00000014000000" "30000000" + kSacl + kDacl + kOwner +
               kGroup,
           h + " setacl /docs/2024/deep/f2 01000480140000002400000000000000" "30000000" + kOwner + kGroup + kDacl,
           h + " setacl /docs/2024/deep/f3 " + large,
           "ntfscp -f " + m_partition + " " + top + " top.txt",
           "ntfscp -f -N extra " + m_partition + " " + top + " top.txt",
       })
    commands += (commands.empty() ? "" : " && ") + c;
  ASSERT_NO_FATAL_FAILURE(MakeDisk(commands));
  ASSERT_NO_FATAL_FAILURE(FullSnapshot());

  // The catalog of the snapshot in its job's folder, where the catalog cache
  // opens it for the security file; file-level reads run on the scan threads.
  ASSERT_EQ(1, SKIP_LIST_S_Init());
  ASSERT_EQ(1, CATALOG_S_Init());
  ASSERT_EQ(1, CAT_CACHE_S_Init());
  ASSERT_EQ(1, SCAN_THREAD_S_Init());
  m_flScanThreads = true;
  mkdir(OnLocation(location, "JOB1/CATALOG").c_str(), 0755);
  CatalogInfo cat{};
  ASSERT_EQ(1, CATALOG_S_Create(&cat, kJob, CATALOG_VOLUME_NTFS, 1, 0, 1700000000, kJob));
  Recorder recorder;
  cat.psObserver = &recorder.observer;
  ASSERT_EQ(1, NTFSScanPath(nullptr, kJob, &cat));
  ASSERT_EQ(1, CATALOG_S_Close(&cat, 1, 1, 1));
  EXPECT_EQ(0, cat.iErrorMark);
  EXPECT_EQ(0u, cat.dwRecordEvents);
  EXPECT_EQ(0, TraceCount("ParseMftDirectory failed"));
  CheckAgainstSleuthkit(m_partition, recorder, {});
  EXPECT_TRUE(recorder.entries.count("empty"));
  EXPECT_EQ(recorder.entries["docs/a0"].qwRecord, recorder.entries["docs/2024/a0link"].qwRecord);
  EXPECT_EQ(std::vector<std::string>{"extra"}, recorder.entries["top.txt"].asStreams);

  // The descriptor stream as sleuthkit reads it from the partition.
  const std::string listing = ShOutput("fls " + m_partition);
  const size_t sdsAt = listing.find("$Secure:$SDS");
  ASSERT_NE(sdsAt, std::string::npos);
  const size_t lineStart = listing.rfind('\n', sdsAt) + 1;
  const std::string sdsAddress = listing.substr(lineStart + 4, listing.find(':', lineStart + 4) - lineStart - 4);
  const std::string sds = ShOutput("icat " + m_partition + " " + sdsAddress);
  ASSERT_FALSE(sds.empty());

  struct Case {
    const char* path;
    bool flOwnDescriptor;  // no security id: the file's own attribute
    DWORD dwEntryLength;   // of the stream entry, 0 unchecked
  } cases[] = {
      {"docs/2024/deep/f0", false, 20 + 76},  {"docs/2024/deep/f1", false, 20 + 104},
      {"docs/2024/deep/f2", false, 20 + 76},  {"docs/2024/deep/f3", false, 1024},
      {"docs/2024/deep/f4", true, 0},         {"docs/a0", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(recorder.entries.count(c.path));
    const Seen& s = recorder.entries.at(c.path);
    EXPECT_EQ(c.flOwnDescriptor, s.dwSecurityId == 0);
    FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
    ASSERT_NE(nullptr, fd);
    fd->qwFileRefIndex = s.qwRecord;
    fd->dwSecurityId = s.dwSecurityId;
    FS_VOLUME_INFO_def* snapshot = nullptr;
    if (c.flOwnDescriptor) {
      // The file's own attribute is read from the snapshot's volume.
      snapshot = FSI_S_GetCacheVolumeMapping(kJob);
      ASSERT_NE(nullptr, snapshot);
      fd->psVolume = snapshot;
    }
    const std::vector<BYTE> ours = Bytes(NTFS_ACLGetAcl(&cat, fd));
    FreeFileInfoEntry(fd);  // with its descriptor
    if (snapshot) { EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(kJob)); }
    ASSERT_GE(ours.size(), 20u);
    EXPECT_EQ(20u, ours[4] | ours[5] << 8);  // the owner first
    const std::vector<BYTE> theirs = FromHex(ShOutput(h + " getacl /" + c.path));
    ASSERT_GE(theirs.size(), 20u);
    EXPECT_EQ(DescriptorParts(theirs), DescriptorParts(ours));
    if (c.flOwnDescriptor) continue;

    // The look-up file's entry frames the stream entry of the same id; read
    // through the snapshot's security file in 512-byte chunks, it is icat's bytes,
    // and in the agent layout the descriptor the look-up gave.
    char lutPath[CATALOG_PATH_SIZE + 64];
    NTFS_ACLLutPath(&cat, kJob, lutPath, sizeof lutPath);
    const int lut = File_CheckRepositoryHeader(lutPath, FILE_HEADER_NTFS_SECURITY_LUT, 0);
    ASSERT_GE(lut, 0);
    NTFS_SECURITY_LUT_ENTRY_def e{};
    EXPECT_EQ(1, NTFS_GetAclCatalogSIDData(lut, s.dwSecurityId, &e));
    File_CloseFileInRepository(lut, 0);
    HANDLE_MGR_CloseByName(lutPath);
    ASSERT_LE(e.qwOffset + e.dwLength, sds.size());
    if (c.dwEntryLength) { EXPECT_EQ(c.dwEntryLength, e.dwLength); }
    // The stream entry's head: hash, security id, offset, length.
    auto word = [&](QWORD at) {
      DWORD w = 0;
      for (int i = 3; i >= 0; --i) w = w << 8 | static_cast<BYTE>(sds[at + i]);
      return w;
    };
    EXPECT_EQ(s.dwSecurityId, word(e.qwOffset + 4));
    EXPECT_EQ(QWORD{e.qwOffset}, word(e.qwOffset + 8));  // a copy: the packed field is not aligned
    EXPECT_EQ(e.dwLength, word(e.qwOffset + 16));
    FS_FILE_INFO_ENTRY_def* secure = FLR_S_OpenSecurityFileByJobID(kJob, kJob);  // a node of the cached catalog
    ASSERT_NE(nullptr, secure);
    DATA_LIST_CHUNK_def* raw = NTFS_ACLReadACLData(secure, &e);
    ASSERT_NE(nullptr, raw);
    std::vector<DWORD> chunks;
    for (DATA_LIST_CHUNK_def* ch = raw; ch; ch = ch->pNext) chunks.push_back(ch->dwLength);
    if (c.dwEntryLength == 1024) { EXPECT_EQ((std::vector<DWORD>{512, 512}), chunks); }
    const std::vector<BYTE> rawBytes = Bytes(raw);
    EXPECT_TRUE(std::string(rawBytes.begin(), rawBytes.end()) == sds.substr(e.qwOffset, e.dwLength));
    DATA_LIST_CHUNK_def* image =
        NTFS_ACLChangeFormat(NTFS_S_ChainFromBytes(reinterpret_cast<const BYTE*>(sds.data()) + e.qwOffset, e.dwLength));
    EXPECT_EQ(Bytes(image), ours);
    DATA_LIST_S_FreeChunkList(image);
    DATA_LIST_S_FreeChunkList(raw);
  }
}

// The root record's mount database on the agent's volume names volumes of
// the agent's disk (number 10000 and above) by the signature the agent's
// disk has less its name's hash, found by adding the hash the agent's link
// gives, and by the plain signature, found by the fall-back; an entry naming
// no disk ends the table.
TEST_F(AgentNtfsCatalogTest, MountEntriesOnAnAgentsDiskAreFoundByTheNameHashAndThePlainSignature) {
  const DWORD hashed = kAgentDisk - qvpeer::NameHash("localhost");
  const std::string database = BasicMountEntry("H", hashed, kFirst * 512) +
                               BasicMountEntry("P", kAgentDisk, kFirst * 512) +
                               BasicMountEntry("X", 0x0badf00d, kFirst * 512) +
                               BasicMountEntry("Y", kAgentDisk, kFirst * 512);
  ASSERT_NO_FATAL_FAILURE(MakeDisk(Helper() + " mountdb " + Hex(database)));
  char agent[VMDB_NAME_SIZE + 1] = "";
  VM_PHYSICAL_PARTITION_def* place = nullptr;
  ASSERT_TRUE(VM_S_GetPhysicalSectorsFromLogicalSectors(m_volume->psVMDBVolume, 0, 1, &place) && place);
  const DWORD disk = place->dwDiskNumber;
  VM_S_FreeExtents(place);
  ASSERT_TRUE(VMDB_IS_AGENT_DISK_NUMBER(disk));
  ASSERT_TRUE(DAS_S_GetDiskAgentName(disk, agent));
  EXPECT_STREQ("localhost", agent);
  // "H" is found only through the agent's name, "P" only by the fall-back.
  ASSERT_EQ(nullptr, VMDB_GetDiskByDiskIdAndStart(hashed));
  ASSERT_EQ(nullptr, VMDB_GetDiskByDiskIdAndStart(kAgentDisk + qvpeer::NameHash("localhost")));

  ASSERT_EQ(1, NTFSInitVolumeInfo(m_volume));
  FS_FILE_INFO_ENTRY_def* rootRecord = GetFreeFileInfoEntry();
  ASSERT_NE(nullptr, rootRecord);
  rootRecord->qwFileRefIndex = NTFS_ROOT_RECORD;
  rootRecord->dwCRC = 0;  // no index locator: the mount-table use of the root
  EXPECT_EQ(0, ReadParseMFT(m_volume, rootRecord, 0, 0, nullptr, nullptr));
  FreeFileInfoEntry(rootRecord);
  std::vector<std::string> names;
  for (auto* e = static_cast<NTFS_MOUNT_TABLE_ENTRY_def*>(NtfsOf(m_volume)->pvMountTable); e; e = e->psNext) {
    names.emplace_back(1, static_cast<char>(e->abName[0]));
    SCOPED_TRACE(names.back());
    EXPECT_EQ(static_cast<DWORD>(NTFS_MOUNT_KIND_BASIC), e->dwKind);
    DWORD signature;
    QWORD sector;
    memcpy(&signature, e->abIdentifier, 4);
    memcpy(&sector, e->abIdentifier + 4, 8);
    EXPECT_EQ(names.back() == "H" ? hashed : kAgentDisk, signature);
    EXPECT_EQ(kFirst, sector);
    EXPECT_EQ(m_volume, e->psMountedVolume);
  }
  EXPECT_EQ((std::vector<std::string>{"P", "H"}), names);
  NtfsFreeMountTable(NtfsOf(m_volume));
}

}  // namespace
