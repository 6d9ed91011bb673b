// File-level access end to end over an NTFS snapshot: an image made by
// mkntfs and ntfscp is stored as a finished snapshot's megablock files and
// block map, catalogued by the NTFS reader, and placed in the logical views
// as SRV1 \ Daily \ C_. Every file opened through its all_snapshots path and
// read whole and in pieces gives the bytes sleuthkit's icat gives from the
// image, also across the boundary of two megablock files; each file's security descriptor comes from the snapshot's "$Secure"
// read on the requester's scan thread, also while every other scan thread
// is busy; a host account's rights are checked; and the current_image view
// of a chain of three snapshots catalogued by catalog jobs reads the newest.
#include "NtfsSnapshotFixture.h"

#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/CatalogViews.h"
#include "catalog/Flr.h"
#include "datamover/ScanThread.h"
#include "foundation/Date.h"
#include "platform/Accounts.h"
#include "platform/Ldap.h"
#include "security/Security.h"
#include "security/Shares.h"
#include "common/QuietShell.h"
#include "filesystems/NtfsCatalogChecks.h"
#include "filesystems/NtfsScan.h"
#include "foundation/DataList.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SkipList.h"
#include "jobs/JobControl.h"
#include "jobs/JobLocationAssignment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <chrono>
#include <thread>
#include <tuple>

namespace {

using namespace datamover_test;
using namespace ntfs_snapshot_test;

class FlrNtfs : public NtfsSnapshotTest {};

TEST_F(FlrNtfs, EveryFileReadsAsIcatReadsItWholeAndInPieces) {
  const std::vector<std::pair<std::string, size_t>> files = {
      {"tiny.txt", 1},        {"docs/small.bin", 700},   {"docs/sector.bin", 512},
      {"page.bin", 16384},    {"odd.bin", 70001},        {"docs/large.bin", 1200000},
  };
  ASSERT_NO_FATAL_FAILURE(MakeImage(files));
  ASSERT_NO_FATAL_FAILURE(StoreAndCatalogue());
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    std::string inside = name;
    std::replace(inside.begin(), inside.end(), '/', '\\');
    FS_FILE_INFO_ENTRY_def* fd = Get(Path(inside));
    ASSERT_NE(nullptr, fd);
    ASSERT_EQ(size, fd->qwFileRealSize);
    const std::string want = Icat(name);
    ASSERT_EQ(size, want.size());
    int result = 0;
    EXPECT_TRUE(Read(fd, 0, static_cast<DWORD>(size), &result) == want);
    EXPECT_EQ(static_cast<int>(size), result);
    const struct {
      QWORD at;
      DWORD length;
    } pieces[] = {{511, 1}, {100, 1000}, {16383, 2}, {16000, 70000}, {65535, 600}, {size - 1, 1}, {size - 3, 100}};
    for (const auto& p : pieces) {
      if (p.at >= size) continue;
      const size_t expect = std::min<size_t>(p.length, size - p.at);
      const std::string got = Read(fd, p.at, p.length, &result);
      EXPECT_EQ(static_cast<int>(expect), result) << p.at;
      EXPECT_TRUE(got == want.substr(p.at, expect)) << p.at << "+" << p.length;
    }
    Read(fd, size, 10, &result);
    EXPECT_EQ(-1, result);
  }
  FS_FILE_INFO_ENTRY_def* docs = Get(Path("docs"));
  ASSERT_NE(nullptr, docs);
  int result = 0;
  Read(docs, 0, 10, &result);
  EXPECT_EQ(-1, result);
}

// A file of a sparse image of 136 MiB that holds the first cluster of the
// second megablock (128 MiB into the volume) reads across the two megablock
// files: pieces around that cluster give the bytes copied in.
TEST_F(FlrNtfs, AReadAcrossAMegablockBoundaryJoinsBothMegablockFiles) {
  constexpr QWORD kSize = 120ull << 20, kBoundaryCluster = (128ull << 20) / 4096;
  sectors = (136ull << 20) / 512;
  const std::string host = root / "src.bin";
  ASSERT_EQ(0, Sh("truncate -s " + std::to_string(sectors * 512) + " " + Image() + " && mkntfs -F -f -q -c 4096 " +
                  Image() + " && head -c " + std::to_string(kSize) + " /dev/urandom > " + host + " && ntfscp -f " +
                  Image() + " " + host + " big.bin"));
  const std::string address = Address("big.bin");
  ASSERT_FALSE(address.empty());
  const std::string inode = address.substr(0, address.find('-'));
  ASSERT_EQ(inode, ShOutput("ifind -d " + std::to_string(kBoundaryCluster) + " " + Image()).substr(0, inode.size()));
  // The file's offset of that cluster, from the clusters istat lists in file order.
  const std::string stat = ShOutput("istat " + Image() + " " + address);
  const size_t runs = stat.rfind("Type: $DATA");
  ASSERT_NE(std::string::npos, runs);
  std::istringstream clusters(stat.substr(stat.find('\n', runs)));
  QWORD boundary = 0;
  bool found = false;
  for (QWORD cluster = 0, index = 0; !found && clusters >> cluster; ++index)
    if (cluster == kBoundaryCluster) boundary = index * 4096, found = true;
  ASSERT_TRUE(found);
  ASSERT_NO_FATAL_FAILURE(StoreAndCatalogue());
  // The source's bytes around that offset.
  constexpr QWORD kAround = 1 << 20;
  ASSERT_GE(boundary, kAround);
  ASSERT_LE(boundary + kAround, kSize);
  std::string want(2 * kAround, '\0');
  std::ifstream source(host, std::ios::binary);
  ASSERT_TRUE(source.seekg(static_cast<std::streamoff>(boundary - kAround)).read(want.data(), 2 * kAround));
  FS_FILE_INFO_ENTRY_def* fd = Get(Path("big.bin"));
  ASSERT_NE(nullptr, fd);
  ASSERT_EQ(kSize, fd->qwFileRealSize);
  const struct {
    QWORD at;
    DWORD length;
  } pieces[] = {{boundary - 1, 2},          {boundary - 500, 1000},    {boundary - 70001, 140001},
                {boundary - 16384, 16384},  {boundary, 16384},         {boundary - kAround, 2 * kAround}};
  for (const auto& p : pieces) {
    int result = 0;
    EXPECT_TRUE(Read(fd, p.at, p.length, &result) == want.substr(p.at - (boundary - kAround), p.length))
        << p.at << "+" << p.length;
    EXPECT_EQ(static_cast<int>(p.length), result);
  }
}

// The security descriptor of each file comes from the snapshot's "$Secure",
// read on the requester's own scan thread under the entry lock it holds:
// also while the four other scan threads are held busy. "$Secure" itself
// gives none.
TEST_F(FlrNtfs, SecurityDescriptorsAreReadFromTheSnapshotsSecureFile) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({{"tiny.txt", 1}, {"docs/small.bin", 700}}));
  ASSERT_NO_FATAL_FAILURE(StoreAndCatalogue());
  FS_FILE_INFO_ENTRY_def* file = Get(Path("docs\\small.bin"));
  ASSERT_NE(nullptr, file);
  // Four blocking actions occupy the other scan threads until released.
  std::atomic<int> busy{0};
  std::atomic<bool> release{false};
  ASSERT_EQ(1, SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_GET_BMP, [](void* p) {
              auto* flags = static_cast<std::pair<std::atomic<int>*, std::atomic<bool>*>*>(p);
              ++*flags->first;
              while (!flags->second->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return 1;
            }));
  std::pair<std::atomic<int>*, std::atomic<bool>*> flags{&busy, &release};
  std::vector<std::thread> holders;
  for (int i = 0; i < SCAN_THREAD_Number - 1; ++i)
    holders.emplace_back([&flags] { SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_GET_BMP, &flags, nullptr, nullptr); });
  for (int i = 0; i < 5000 && busy.load() < SCAN_THREAD_Number - 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(SCAN_THREAD_Number - 1, busy.load());
  DWORD size = 0, count = 0;
  std::vector<BYTE> sd(FLR_ACL_BUFFER_SIZE);
  const int got = FLR_S_GetAclForFD(file, 0, static_cast<DWORD>(sd.size()), sd.data(), &count, &size);
  release = true;
  for (std::thread& t : holders) t.join();
  SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_GET_BMP, nullptr);
  ASSERT_EQ(1, got);
  ASSERT_GE(size, 20u);
  EXPECT_EQ(size, count);
  EXPECT_EQ(1, sd[0]);  // a self-relative descriptor's revision
  // The descriptor libntfs-3g gives, in the agent layout (owner first).
  const std::vector<BYTE> theirs =
      ntfs_test::FromHex(ShOutput(std::string(kFixture) + " " + Image() + " getacl /docs/small.bin"));
  ASSERT_GE(theirs.size(), 20u);
  EXPECT_EQ(ntfs_test::DescriptorParts(theirs), ntfs_test::DescriptorParts(std::vector<BYTE>(sd.begin(), sd.begin() + size)));
  // Pieces by offset and length; length 0 gives the size alone.
  std::vector<BYTE> part(16);
  DWORD partCount = 99, partSize = 0;
  ASSERT_EQ(1, FLR_S_GetAclForFD(file, 4, 8, part.data(), &partCount, &partSize));
  EXPECT_EQ(8u, partCount);
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 8, sd.begin() + 4));
  ASSERT_EQ(1, FLR_S_GetAclForFD(file, 0, 0, part.data(), &partCount, &partSize));
  EXPECT_EQ(0u, partCount);
  EXPECT_EQ(size, partSize);
  FS_FILE_INFO_ENTRY_def* secure = Get(Path("$Secure"));
  ASSERT_NE(nullptr, secure);
  EXPECT_EQ(0, FLR_S_GetAclForFD(secure, 0, 0, part.data(), &partCount, &partSize));
}

// Rights of a host account (this process's user) through the share path
// type: an agent named by this machine's name is seen; a file whose own
// descriptor denies reading is refused; a version in the history view is
// refused when a directory above it denied reading in that version although
// its own descriptor allows it; the volume's root needs the share rights of
// the snapshot's share list, which this snapshot has none of; a restore
// administrator passes; an account of another type is refused at the agent.
TEST_F(FlrNtfs, AHostAccountIsCheckedOnTheAgentTheObjectAndTheDirectoriesAboveAVersion) {
  agent = ACC_S_ComputerName();
  const std::string allow = "02001c0001000000" "00001400ff011f00010100000000000100000000";
  const std::string deny = "02001c0001000000" "01001400ff011f00010100000000000100000000";
  const std::string owner = "0102000000000005" "2000000020020000", group = "010100000000000512000000";
  auto sd = [&](const std::string& dacl) { return "01000480" "30000000" "40000000" "00000000" "14000000" + dacl + owner + group; };
  ASSERT_NO_FATAL_FAILURE(MakeImage({{"open.txt", 10}, {"closed.txt", 10}, {"a/b/file.txt", 10}},
                                    {"setacl /open.txt " + sd(allow), "setacl /closed.txt " + sd(deny),
                                     "setacl /a/b/file.txt " + sd(allow), "setacl /a/b " + sd(deny)}));
  ASSERT_NO_FATAL_FAILURE(StoreAndCatalogue());
  LDAP_S_SetServer("ldap://127.0.0.1:1", "", "");  // no directory: no administrators
  struct passwd* pw = getpwuid(getuid());
  ASSERT_TRUE(pw);
  SECURITY_SID_def* login = SECURITY_S_GetGetSID(pw->pw_name, agent.c_str(), "declared-host", "192.0.2.1");
  ASSERT_NE(nullptr, login);
  ASSERT_EQ(SECURITY_ACCOUNT_WINDOWS, login->iAccountType);
  const DWORD share = FLR_PATH_SHARE_ADVANCED;
  EXPECT_NE(nullptr, Get(Path("open.txt"), share, login));
  EXPECT_EQ(nullptr, Get(Path("closed.txt"), share, login));
  EXPECT_TRUE(TraceHas("FLR_GetPhisicalPath: user access denied."));
  EXPECT_NE(nullptr, Get(Path("closed.txt"), share, nullptr));  // no login, no check
  EXPECT_NE(nullptr, Get(Path("closed.txt"), FLR_PATH_INTERNAL_ADVANCED, login));  // internal: no user check
  EXPECT_NE(nullptr, Get(Path("a\\b\\file.txt"), share, login));  // only its own descriptor
  char date[CATALOG_DATE_TEXT_SIZE] = "";
  DATE_CreateDateRestore(kStart + kSnapshot, date);
  const std::string history = "\\" + agent + "\\Daily\\C_\\file_history\\a\\b\\file.txt";
  EXPECT_NE(nullptr, Get(history, FLR_PATH_INTERNAL_ADVANCED, login));
  EXPECT_EQ(nullptr, Get(history + "\\file(" + date + ").txt", share, login));
  EXPECT_TRUE(TraceHas("FLR_GetPhisicalPath: user access denied in history view path auth failed."));
  EXPECT_EQ(nullptr, Get(Path(""), share, login));  // the volume's root: no share list
  EXPECT_TRUE(TraceHas("FLR_GetPhisicalPath: failed to get shares for vol."));
  // A restore administrator (its privileges fresh in the context) passes the
  // object checks, and the volume's root needs no share rights.
  login->dwPrivilegesTime = SECURITY_Now();
  login->iFileRestore = 1;
  EXPECT_NE(nullptr, Get(Path("closed.txt"), share, login));
  EXPECT_NE(nullptr, Get(history + "\\file(" + date + ").txt", share, login));
  EXPECT_NE(nullptr, Get(Path(""), share, login));
  login->iFileRestore = 0;
  login->iAccountType = 5;
  EXPECT_EQ(nullptr, Get(Path("open.txt"), FLR_PATH_SHARE_SIMPLE, login));
  EXPECT_EQ(nullptr, Get(Path("open.txt"), share, login));
  login->iAccountType = SECURITY_ACCOUNT_WINDOWS;
  SECURITY_S_FreeSID(login);
  LDAP_S_SetServer("", "", "");
}

// The share stage with a share list in the snapshot: the volume's root is
// opened by a host account only when the drive's share grants it 0x20000
// (its own descriptor allowing it); a share's root when the named share
// grants it; a restore administrator opens a share's root only while the
// share is in the snapshot's share list. The list is read at each check.
TEST_F(FlrNtfs, TheShareStageReadsTheSnapshotsShareList) {
  agent = ACC_S_ComputerName();
  const std::string allow = "02001c0001000000" "00001400ff011f00010100000000000100000000";
  const std::string owner = "0102000000000005" "2000000020020000", group = "010100000000000512000000";
  const std::string sd = "01000480" "30000000" "40000000" "00000000" "14000000" + allow + owner + group;
  ASSERT_NO_FATAL_FAILURE(MakeImage({{"docs/a.txt", 10}}, {"setacl / " + sd, "setacl /docs " + sd}));
  ASSERT_NO_FATAL_FAILURE(StoreAndCatalogue());
  // SHARE.DAT of the snapshot: (name, path, rights the list gives everyone).
  const std::string file = "JOB" + std::to_string(kSnapshot) + "\\SHARE.DAT";
  auto shares = [&](const std::vector<std::tuple<std::string, std::string, uint32_t>>& list) {
    std::filesystem::remove(JobFile(kSnapshot, "SHARE.DAT"));
    for (const auto& [name, path, mask] : list) {
      std::vector<BYTE> acl = ntfs_test::FromHex("02001c0001000000" "00001400" "00000000" "010100000000000100000000");
      for (int i = 0; i < 4; ++i) acl[12 + i] = static_cast<BYTE>(mask >> (8 * i));
      SECURITY_SHARE_INFO_def s{};
      snprintf(s.szNetName, sizeof s.szNetName, "%s", name.c_str());
      snprintf(s.szPath, sizeof s.szPath, "%s", path.c_str());
      s.dwType = SECURITY_SHARE_DISK;
      s.pAcl = acl.data();
      s.dwAclLength = static_cast<DWORD>(acl.size());
      ASSERT_EQ(1, SECURITY_S_StreamShareToFile(&s, file.c_str()));
    }
  };
  constexpr uint32_t kRead = 0x1000A9, kShare = 0x20000;  // kRead: reading without READ_CONTROL
  ASSERT_NO_FATAL_FAILURE(shares({{"C", "C:\\", kRead | kShare}, {"docs", "C:\\docs", kRead | kShare}}));
  ASSERT_EQ(1, CLCACHE_S_FreeLogicView());  // the views pick up the share node
  LDAP_S_SetServer("ldap://127.0.0.1:1", "", "");  // no directory: no administrators
  struct passwd* pw = getpwuid(getuid());
  ASSERT_TRUE(pw);
  SECURITY_SID_def* login = SECURITY_S_GetGetSID(pw->pw_name, agent.c_str(), "declared-host", "192.0.2.1");
  ASSERT_NE(nullptr, login);
  char date[CATALOG_DATE_TEXT_SIZE] = "";
  DATE_CreateDateRestore(kStart + kSnapshot, date);
  const std::string shareRoot = "\\" + agent + "\\Daily\\docs\\all_snapshots\\" + date;
  const DWORD share = FLR_PATH_SHARE_ADVANCED;
  const struct {
    const char* what;
    uint32_t drive, named;
    bool root, docs;
  } cases[] = {
      {"both grant 0x20000", kRead | kShare, kRead | kShare, true, true},
      {"the drive's share without 0x20000", kRead, kRead | kShare, false, true},
      {"the named share without 0x20000", kRead | kShare, kRead, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(shares({{"C", "C:\\", c.drive}, {"docs", "C:\\docs", c.named}}));
    EXPECT_EQ(c.root, Get(Path(""), share, login) != nullptr);
    EXPECT_EQ(c.docs, Get(shareRoot, share, login) != nullptr);
  }
  // A restore administrator needs no share rights, but the share must be in
  // the snapshot's list.
  login->dwPrivilegesTime = SECURITY_Now();
  login->iFileRestore = 1;
  ASSERT_NO_FATAL_FAILURE(shares({{"C", "C:\\", 0}, {"docs", "C:\\docs", 0}}));
  EXPECT_NE(nullptr, Get(shareRoot, share, login));
  ASSERT_NO_FATAL_FAILURE(shares({{"C", "C:\\", 0}}));
  EXPECT_EQ(nullptr, Get(shareRoot, share, login));
  EXPECT_TRUE(TraceHas("FLR_GetPhisicalPath: failed to find share in list."));
  EXPECT_NE(nullptr, Get(Path(""), share, login));
  SECURITY_S_FreeSID(login);
  LDAP_S_SetServer("", "", "");
}

// A chain of three snapshots catalogued by catalog jobs (a full catalog and
// two increments): the current_image view reads the newest snapshot's bytes,
// and each dated view its own.
class FlrChain : public FlrNtfs {
 public:
  void SetUp() override {
    FlrNtfs::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartCatalogJobs());
  }
};

TEST_F(FlrChain, TheCurrentImageOfAChainReadsTheNewestSnapshot) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({{"docs/report.bin", 5000}}));
  std::vector<std::string> contents{Icat("docs/report.bin")};
  ASSERT_NO_FATAL_FAILURE(Store(5));
  ASSERT_NO_FATAL_FAILURE(Catalogue(5));
  for (DWORD job : {6u, 7u}) {
    const std::string host = root / "next.bin";
    std::ofstream(host, std::ios::binary) << std::string(4000 + job, static_cast<char>('a' + job));
    ASSERT_EQ(0, Sh("ntfscp -f " + Image() + " " + host + " docs/report.bin"));
    contents.push_back(Icat("docs/report.bin"));
    ASSERT_NO_FATAL_FAILURE(Store(job, JOB_SUB_TYPE_INCREMENTAL, job - 1));
    ASSERT_NO_FATAL_FAILURE(Catalogue(job));
  }
  ASSERT_EQ(4007u, contents.back().size());
  ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
  FS_FILE_INFO_ENTRY_def* current = Get("\\" + agent + "\\Daily\\C_\\current_image\\docs\\report.bin");
  ASSERT_NE(nullptr, current);
  int result = 0;
  EXPECT_TRUE(Read(current, 0, 8192, &result) == contents.back());
  EXPECT_EQ(4007, result);
  for (DWORD job = 5; job <= 7; ++job) {
    char date[CATALOG_DATE_TEXT_SIZE] = "";
    DATE_CreateDateRestore(kStart + job, date);
    FS_FILE_INFO_ENTRY_def* dated =
        Get("\\" + agent + "\\Daily\\C_\\all_snapshots\\" + date + "\\docs\\report.bin");
    ASSERT_NE(nullptr, dated) << job;
    EXPECT_TRUE(Read(dated, 0, 8192, &result) == contents[job - 5]) << job;
  }
}

}  // namespace
