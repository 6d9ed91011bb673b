// A large directory listed through the CIFS share: a real smbclient lists a
// catalogued directory of 20,000 files, every one in the catalog's order and
// with the size its status record gives.
#include "catalog/CifsFixture.h"
#include "catalog/FlrFixture.h"

#include "catalog/cifs/Kzfs.h"
#include "catalog/cifs/UsrCifs.h"

#include <regex>
#include <sstream>

namespace {

using namespace catalog_test;

constexpr DWORD kFiles = 20000;
constexpr QWORD kFirstInode = 100;

// The share's logon: everyone, with no user to check.
int AcceptAnyone(const SMB_LOGON_CONTEXT_def*, const SMB_LOGON_def*, void** login) {
  *login = KZFS_NO_USER_CHECK;
  return 1;
}

class KzfsListing : public FlrTest {
 protected:
  void SetUp() override {
    FlrTest::SetUp();
    if (HasFatalFailure()) return;
    if (Program("smbclient").empty()) GTEST_SKIP() << "smbclient is not installed";
    // D: of SRV1 with "wide" holding f0 ... f19999 in that order.
    CatalogInfo c{};
    CreateSecondCatalog(&c);
    if (HasFatalFailure()) return;
    FS_FILE_INFO_ENTRY_def* r = Fd("", true, 5);
    FS_FILE_INFO_ENTRY_def* wide = Fd("wide", true, 30);
    AddDir(r, wide);
    FS_FILE_INFO_ENTRY_def* last = nullptr;
    for (DWORD i = 0; i < kFiles; ++i) {
      FS_FILE_INFO_ENTRY_def* f = Fd("f" + std::to_string(i), false, kFirstInode + i);
      f->psParent = wide;
      f->qwParentRefIndex = wide->qwFileRefIndex;
      (last ? last->psNextFile : wide->psNextFile) = f;
      last = f;
    }
    ASSERT_EQ(1, Walk(&c, r));
    ASSERT_EQ(1, CATALOG_S_Close(&c, 1, 1, 1));
    ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
    ASSERT_EQ(1, KZFS_Init());
    UseLoopbackAsCifsAdapter();
    SMB_sPorts = {0, 0, 0};
    GEN_flInitializationStageCompleted = 1;
    const SMB_FS_CALLBACKS_def fs = KZFS_S_Callbacks();
    CIFS_S_SetServiceHooks(&fs, nullptr, AcceptAnyone);
    WriteWholeFile(root / "smb.conf", "[global]\n  client min protocol = NT1\n");
  }
  void TearDown() override {
    CIFS_S_Stop();
    FlrTest::TearDown();
  }
};

TEST_F(KzfsListing, SmbclientListsTwentyThousandCataloguedFilesCompleteAndInOrder) {
  ASSERT_EQ(1, usrCifsInit());
  ASSERT_TRUE(WaitFor([] { return CIFS_S_SmbThreadState() == 2; }));
  const int port = nb_GetSockPortFromDB(MTM_sock_fd);
  const std::string out = root / "ls.out";
  ASSERT_EQ(0, ::Run({Program("smbclient"), "//127.0.0.1/advanced", "-p", std::to_string(port), "-m", "NT1",
                      "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no",
                      "--option=client ipc signing=no", "-U", "test%pw", "-s", root / "smb.conf", "-c",
                      "ls SRV1\\Daily\\D_\\current_image\\wide\\*"},
                     out));
  const std::string text = ReadWholeFile(out);
  // "  f12   A   112000  Sat Jan 17 ..." for each entry, as the server sent them.
  static const std::regex line(R"(^\s+(\S+)\s+([A-Z]*)\s+(\d+)\s+\w{3} \w{3} )");
  std::vector<std::string> names;
  std::vector<QWORD> sizes;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line) || m[1] == "." || m[1] == "..") continue;
    names.push_back(m[1]);
    sizes.push_back(std::stoull(m[3]));
  }
  ASSERT_EQ(kFiles, names.size()) << text.substr(0, 2000);
  for (DWORD i = 0; i < kFiles; ++i) {
    ASSERT_EQ("f" + std::to_string(i), names[i]) << "entry " << i;
    ASSERT_EQ((kFirstInode + i) * 1000, sizes[i]) << "entry " << i;  // the fixture's size of the inode
  }
}

}  // namespace
