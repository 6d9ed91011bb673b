// Real histories in the views: a chain of an NTFS volume made by mkntfs and
// the libntfs-3g helper, a full snapshot, an incremental one of the changed
// volume and a second full one, each catalogued by the job manager's catalog
// job (an incremental catalog merged as a new version, the second full one
// compared with the first). The history view names each version of a changed
// file by its snapshot's date, also across both full catalogs; the
// differences view shows a deleted file as "(deleted)"; and every version
// reads back byte for byte as icat reads it from its own image through its
// dated view: through file-level access, and through the CIFS share with
// smbclient.
#include "catalog/CifsFixture.h"
#include "datamover/CatalogJobChain.h"
#include "datamover/CatalogTreeChecks.h"

#include "catalog/CLCache.h"
#include "catalog/CatalogViews.h"
#include "catalog/Flr.h"
#include "catalog/cifs/Kzfs.h"
#include "foundation/DataList.h"
#include "foundation/Date.h"
#include "foundation/MsgQPriority.h"
#include "security/Security.h"
#include "volumes/FSTree.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using namespace datamover_test;

constexpr DWORD kFull = 5, kIncremental = 6, kSecondFull = 7;

int AnyLogon(const SMB_LOGON_CONTEXT_def* c, const SMB_LOGON_def* l, void** login) {
  const int rc = memfs::TestLogon(c, l, login);
  if (rc == 1) *login = KZFS_NO_USER_CHECK;  // no user to check behind the test logon
  return rc;
}

class IncrementalViews : public CatalogJobChainTest {
 public:
  void SetUp() override {
    CatalogJobChainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"ntfscp", "icat"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  void StartMore() override {
    ASSERT_EQ(1, DATA_LIST_S_Init());
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, SECURITY_S_Init());
    ASSERT_EQ(1, FLR_S_Init());
    ASSERT_EQ(1, CLCACHE_S_Init());
  }
  void StopMore() override { CLCACHE_S_FreeLogicView(); }
  void TearDown() override {
    for (FS_FILE_INFO_ENTRY_def* fd : open) FLR_S_CloseFD(fd);
    open.clear();
    if (started) CIFS_S_Stop();
    CatalogJobChainTest::TearDown();
  }

  // Copies bytes drawn from the seed to that path of the image.
  void Put(const std::string& path, size_t size, unsigned seed) {
    std::mt19937 draw(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(draw());
    const std::string host = root / "src.bin";
    std::ofstream(host, std::ios::binary) << bytes;
    ASSERT_EQ(0, Sh("ntfscp -f " + Image() + " " + host + " " + path)) << path;
  }
  // The snapshot with the history values the logical views read.
  void Store(DWORD dwJob, INT iSubType, DWORD dwBase) {
    StoreSnapshot(dwJob, iSubType, dwBase,
                  {{"Action ITEM name", "Daily"}, {"Class user friendly name", "Signature 0x11 on SRV1 VolLetter C:"}});
  }
  // icat's bytes of the file at that path of the image as it is now.
  std::string Icat(const std::string& name) {
    std::istringstream in(ShOutput("fls -r -p " + Image()));
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.substr(tab + 1) != name) continue;
      std::string address = line.substr(4, line.find(':') - 4);
      address.erase(0, address.find_first_not_of(' '));
      return ShOutput("icat " + Image() + " " + address);
    }
    return "<not listed>";
  }
  static std::string Date(DWORD dwSnapshot) {
    char date[CATALOG_DATE_TEXT_SIZE] = "";
    DATE_CreateDateRestore(kChainStart + dwSnapshot, date);
    return date;
  }
  static std::string C(const std::string& rest) { return "\\SRV1\\Daily\\C_\\" + rest; }
  FS_FILE_INFO_ENTRY_def* Get(const std::string& path) {
    FS_FILE_INFO_ENTRY_def* fd =
        FLR_S_GetNext(reinterpret_cast<const BYTE*>(path.c_str()), nullptr, FLR_PATH_INTERNAL_ADVANCED, 0, 0, nullptr);
    if (fd) open.push_back(fd);
    return fd;
  }
  // The names stepping the directory at that path gives.
  std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> out;
    FS_FILE_INFO_ENTRY_def* dir = Get(path);
    if (!dir) return {"<no " + path + ">"};
    for (FS_FILE_INFO_ENTRY_def* c; out.size() < 100 &&
                                    (c = FLR_S_GetNext(nullptr, dir, FLR_PATH_INTERNAL_ADVANCED, 0, 0, nullptr));) {
      open.push_back(c);
      out.emplace_back(reinterpret_cast<const char*>(c->abName), strnlen(reinterpret_cast<const char*>(c->abName), sizeof c->abName));
    }
    return out;
  }
  // The whole file at that path read through file-level access.
  std::string Read(const std::string& path) {
    FS_FILE_INFO_ENTRY_def* fd = Get(path);
    if (!fd) return "<no " + path + ">";
    std::string out(static_cast<size_t>(fd->qwFileRealSize), '\0');
    const int got = FLR_S_Read(reinterpret_cast<BYTE*>(out.data()), fd, 0, 0, static_cast<DWORD>(out.size()));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }

  std::vector<FS_FILE_INFO_ENTRY_def*> open;
};

// Generation 1 (docs/report.txt, docs/gone.txt, docs/keep.txt, old/a.txt)
// catalogued in full; generation 2 (report.txt rewritten with another size,
// gone.txt deleted, new.txt added) catalogued as an increment; then the
// same generation with report.txt rewritten again and old/ deleted,
// catalogued as a second full catalog compared with the first.
TEST_F(IncrementalViews, HistoryAndDifferencesShowTheVersionsAndEachReadsAsIcatGaveIt) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /docs", "mkdir /old"}));
  ASSERT_NO_FATAL_FAILURE(Put("docs/report.txt", 5000, 1));
  ASSERT_NO_FATAL_FAILURE(Put("docs/gone.txt", 700, 2));
  ASSERT_NO_FATAL_FAILURE(Put("docs/keep.txt", 300, 3));
  ASSERT_NO_FATAL_FAILURE(Put("old/a.txt", 100, 4));
  std::vector<std::string> report{Icat("docs/report.txt")};
  const std::string keep = Icat("docs/keep.txt");
  ASSERT_EQ(5000u, report[0].size());
  ASSERT_NO_FATAL_FAILURE(Store(kFull, JOB_SUB_TYPE_FULL, 0));
  const DWORD first = Catalogue(kFull);
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(first, "State"));

  ASSERT_NO_FATAL_FAILURE(Put("docs/report.txt", 9000, 5));
  ASSERT_NO_FATAL_FAILURE(Put("docs/new.txt", 200, 6));
  ASSERT_EQ(0, Helper("delete /docs/gone.txt"));
  report.push_back(Icat("docs/report.txt"));
  ASSERT_EQ(9000u, report[1].size());
  ASSERT_NO_FATAL_FAILURE(Store(kIncremental, JOB_SUB_TYPE_INCREMENTAL, kFull));
  const DWORD inc = Catalogue(kIncremental);
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(inc, "State"));
  EXPECT_EQ(std::to_string(JOB_SUB_TYPE_INCREMENTAL), history.Get(inc, "Sub-Type"));
  EXPECT_NE(first, inc);
  ASSERT_EQ(1, CLCACHE_S_FreeLogicView());

  const std::string d1 = Date(kFull), d2 = Date(kIncremental), d3 = Date(kSecondFull);
  EXPECT_EQ((std::vector<std::string>{"report(" + d2 + ").txt", "report(" + d1 + ").txt"}),
            Names(C("file_history\\docs\\report.txt")));
  std::vector<std::string> changed = Names(C("differences\\" + d2 + "\\docs"));
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ((std::vector<std::string>{"gone(deleted).txt", "new.txt", "report.txt"}), changed);
  // keep.txt did not change: one version.
  EXPECT_EQ((std::vector<std::string>{"keep(" + d1 + ").txt"}), Names(C("file_history\\docs\\keep.txt")));
  for (size_t v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(Read(C("all_snapshots\\" + (v ? d2 : d1) + "\\docs\\report.txt")) == report[v]);
  }
  EXPECT_TRUE(Read(C("all_snapshots\\" + d2 + "\\docs\\keep.txt")) == keep);

  // Both versions through the share, as a client reads them.
  if (!Program("smbclient").empty()) {
    UseLoopbackAsCifsAdapter();
    SMB_sPorts = {0, 0, 0};
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(1, KZFS_Init());
    const SMB_FS_CALLBACKS_def fs = KZFS_S_Callbacks();
    CIFS_S_SetServiceHooks(&fs, nullptr, AnyLogon);
    WriteWholeFile(root / "smb.conf", "[global]\n  client min protocol = NT1\n");
    ASSERT_EQ(1, usrCifsInit());
    ASSERT_TRUE(WaitFor([] { return CIFS_S_SmbThreadState() == 2; }));
    const int port = nb_GetSockPortFromDB(MTM_sock_fd);
    const std::string dir = "SRV1\\Daily\\C_\\all_snapshots\\";
    const std::string commands = "get " + dir + d1 + "\\docs\\report.txt " + (root / "v1.txt") + "; get " + dir + d2 +
                                 "\\docs\\report.txt " + (root / "v2.txt");
    const std::vector<std::string> argv = {
        Program("smbclient"), "//127.0.0.1/advanced", "-p", std::to_string(port), "-m", "NT1",
        "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no", "--option=client ipc signing=no", "-U",
        "test%pw", "-s", root / "smb.conf", "-c", commands};
    ::Run(argv, root / "client.out");
    const std::string said = ReadWholeFile(root / "client.out");
    EXPECT_TRUE(ReadWholeFile(root / "v1.txt") == report[0]) << said;
    EXPECT_TRUE(ReadWholeFile(root / "v2.txt") == report[1]) << said;
    CIFS_S_Stop();
  }

  // A second full catalog, compared with the first: the history runs across
  // both full catalogs, a deleted directory shows in its differences.
  ASSERT_NO_FATAL_FAILURE(Put("docs/report.txt", 3000, 7));
  ASSERT_EQ(0, Helper("delete /old/a.txt"));
  ASSERT_EQ(0, Helper("delete /old"));
  report.push_back(Icat("docs/report.txt"));
  ASSERT_NO_FATAL_FAILURE(Store(kSecondFull, JOB_SUB_TYPE_FULL, 0));
  const DWORD second = Catalogue(kSecondFull);
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(second, "State"));
  EXPECT_NE(inc, second);
  ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
  EXPECT_EQ((std::vector<std::string>{"report(" + d3 + ").txt", "report(" + d2 + ").txt", "report(" + d1 + ").txt"}),
            Names(C("file_history\\docs\\report.txt")));
  for (size_t v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    const std::string d = v == 2 ? d3 : v ? d2 : d1;
    EXPECT_TRUE(Read(C("all_snapshots\\" + d + "\\docs\\report.txt")) == report[v]);
  }
  // The deleted directory is among the differences of the second full catalog.
  std::vector<std::string> top = Names(C("differences\\" + d3));
  EXPECT_NE(top.end(), std::find(top.begin(), top.end(), "old")) << ::testing::PrintToString(top);
  EXPECT_TRUE(Read(C("current_image\\docs\\keep.txt")) == keep);
}

// A file with three links, two in one directory and one in another, made by
// libntfs-3g's own link call. Generation 2 adds a file to each directory and
// leaves the linked file alone; every record is re-read by the increment, the
// linked one among them. The increment merges (1048, 1049, no fall-back to a
// full catalog), the file stays under each of its names in both versions and
// each name reads as icat reads the file.
TEST_F(IncrementalViews, AReReadHardLinkedFileStaysUnderEveryNameOfItsLinks) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /a", "mkdir /b"}));
  ASSERT_NO_FATAL_FAILURE(Put("a/file.txt", 6000, 11));
  ASSERT_NO_FATAL_FAILURE(Put("a/plain.txt", 100, 12));
  ASSERT_EQ(0, Helper("link /a/file.txt /a twin.txt"));
  ASSERT_EQ(0, Helper("link /a/file.txt /b other.txt"));
  const std::string bytes = Icat("a/file.txt");
  ASSERT_EQ(6000u, bytes.size());
  ASSERT_EQ(bytes, Icat("b/other.txt"));
  ASSERT_NO_FATAL_FAILURE(Store(kFull, JOB_SUB_TYPE_FULL, 0));
  const DWORD first = Catalogue(kFull);
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(first, "State"));

  ASSERT_NO_FATAL_FAILURE(Put("a/new.txt", 300, 13));
  ASSERT_NO_FATAL_FAILURE(Put("b/new.txt", 400, 14));
  ASSERT_NO_FATAL_FAILURE(Store(kIncremental, JOB_SUB_TYPE_INCREMENTAL, kFull));
  const DWORD inc = Catalogue(kIncremental);
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(inc, "State"));
  EXPECT_EQ(std::to_string(JOB_SUB_TYPE_INCREMENTAL), history.Get(inc, "Sub-Type"));
  EXPECT_EQ((std::vector<int>{1048, 1049}), CatalogJobEvents(inc));
  ASSERT_EQ(1, CLCACHE_S_FreeLogicView());

  // The chain's catalog (in the full catalog's folder) holds every name,
  // none marked deleted.
  int status = -1;
  const std::string tree = CatalogReaderTree(CatalogFolder(first), &status);
  ASSERT_EQ(0, status) << tree;
  for (const char* path : {"a/file.txt|6000|", "a/twin.txt|6000|", "b/other.txt|6000|", "a/new.txt|300|",
                           "b/new.txt|400|"})
    EXPECT_NE(std::string::npos, tree.find(path)) << path << "\n" << tree;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ("0", line.substr(line.rfind('|') + 1)) << line;

  const std::string d1 = Date(kFull), d2 = Date(kIncremental);
  std::vector<std::string> a = Names(C("all_snapshots\\" + d2 + "\\a"));
  std::sort(a.begin(), a.end());
  EXPECT_EQ((std::vector<std::string>{"file.txt", "new.txt", "plain.txt", "twin.txt"}), a);
  EXPECT_EQ((std::vector<std::string>{"new.txt", "other.txt"}), [&] {
    std::vector<std::string> b = Names(C("all_snapshots\\" + d2 + "\\b"));
    std::sort(b.begin(), b.end());
    return b;
  }());
  for (const std::string& d : {d1, d2})
    for (const char* name : {"a\\file.txt", "a\\twin.txt", "b\\other.txt"}) {
      SCOPED_TRACE(d + " " + name);
      EXPECT_TRUE(Read(C("all_snapshots\\" + d + "\\" + name)) == bytes);
    }
  // The linked file did not change: one version under each name.
  EXPECT_EQ((std::vector<std::string>{"twin(" + d1 + ").txt"}), Names(C("file_history\\a\\twin.txt")));
  EXPECT_EQ((std::vector<std::string>{"other(" + d1 + ").txt"}), Names(C("file_history\\b\\other.txt")));
}

}  // namespace
