// Taking over another server's repository: three folder locations written
// as another server's (its signed list and "KZSignature.txt" files) become
// this server's; a claim that fails on the way puts every owner and the old
// list back; an unsigned list changes nothing.
#include "RepositoryFixture.h"
#include "manager/MGR.h"
#include "platform/DedupeStore.h"
#include "platform/mlWin.h"
#include "repository/RepClaim.h"
#include "repository/RepLibSpread.h"
#include "repository/RepMgr.h"
#include "service/Init.h"
#include "volumes/VmdbBuild.h"

#include <filesystem>
#include <functional>
#include <regex>

namespace {

using namespace repository_test;
namespace fs = std::filesystem;

const char* const kOther = "other@WORKGROUP";
const char* const kOtherList = "G:\\other\\Locations.ini";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

class ClaimTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(VM_S_Init(), 1);
    vmdb_build::Reset();
    ASSERT_EQ(1, REP_CLAIM_S_Init());
    MGR_flResetAppliance = 0;
    for (const char* p : {"D:\\a", "E:\\b", "F:\\c"}) {
      const DWORD id = AddFolder(p);
      ASSERT_NE(0u, id) << p;
      ids.push_back(id);
    }
    ASSERT_EQ(1, RepLib_Utils_S_SaveDB());
    ours = REPLIB_LISTMGR_szRepositoryName;
    original = ReadWholeFile(Server());
  }
  void TearDown() override {
    if (REP_MGR_flRunningClaim) {  // a claim that succeeded keeps its holds until the restart
      REP_MGR_flRunningClaim = 0;
      VM_S_ResumeUpdate();
      REPLIB_LISTMGR_S_UnLockSanity();
    }
    MGR_flResetAppliance = 0;
    vmdb_build::Reset();
    RepositoryTest::TearDown();
  }
  static std::string Server() { return Linux(std::string(REPLIB_LISTMGR_szCommonFilesPath) + "Locations.ini"); }
  std::string Signature(DWORD id) { return OnLocation(id, "KZSignature.txt"); }
  // The locations as another server's: its name in the list and the
  // signature files, the list signed where the administrator put it.
  void AsOtherServers(const std::function<void()>& edit = {}) {
    fs::create_directories(Linux("G:\\other"));
    WriteWholeFile(Linux(kOtherList), Replace(original, ours, kOther));
    for (DWORD id : ids) WriteWholeFile(Signature(id), Replace(ReadWholeFile(Signature(id)), ours, kOther));
    if (edit) edit();
    ASSERT_NE(0u, FSI_REDUNDENT_SignatureFile(kOtherList, FSI_REDUNDENT_SIGN, 1));
  }
  static std::string Value(const std::string& file, const std::string& section, const char* key) {
    char out[600];
    ml_GetPrivateProfileString(section.c_str(), key, "", out, sizeof out, file.c_str());
    return out;
  }
  static std::string ServerPath() { return std::string(REPLIB_LISTMGR_szCommonFilesPath) + "Locations.ini"; }
  std::vector<DWORD> ids;
  std::string ours, original;
};

TEST_F(ClaimTest, AnotherServersFoldersBecomeOurs) {
  AsOtherServers([&] {
    ml_WritePrivateProfileString("Record3", "DedupeType", "1", kOtherList);
    // The server's own data folder: the new owner in the list only.
    ml_WritePrivateProfileString("Record9", "Owner", kOther, kOtherList);
    ml_WritePrivateProfileString("Record9", "Type", "7", kOtherList);
    ml_WritePrivateProfileString("Record9", "PhysicalPath", "Q:\\nowhere\\", kOtherList);
    // An emptied section is left as it is.
    ml_WritePrivateProfileString("Record10", "Owner", REP_CLAIM_EMPTY, kOtherList);
    ml_WritePrivateProfileString("Record10", "Type", "x", kOtherList);
  });
  ASSERT_EQ(1, REP_DISPATCHER_S_ClaimRepository(kOtherList, ours.c_str()));
  for (DWORD id : ids) {
    EXPECT_NE(std::string::npos, ReadWholeFile(Signature(id)).find(ours)) << id;
    EXPECT_EQ(std::string::npos, ReadWholeFile(Signature(id)).find(kOther)) << id;
  }
  const std::string list = ReadWholeFile(Server());
  EXPECT_EQ(std::string::npos, list.find(kOther));
  EXPECT_EQ(ours, Value(ServerPath(), "Record9", "Owner"));
  EXPECT_EQ(REP_CLAIM_EMPTY, Value(ServerPath(), "Record10", "Owner"));
  EXPECT_NE(0u, FSI_REDUNDENT_SignatureFile(ServerPath().c_str(), FSI_REDUNDENT_VERIFY, 1));
  // Spread to the mirror and to every root.
  EXPECT_EQ(list, ReadWholeFile(Linux(std::string(REPLIB_LISTMGR_szCommonFilesPath) + "Mirror/Locations.ini")));
  for (DWORD id : ids) EXPECT_EQ(list, ReadWholeFile(OnLocation(id, "Locations.ini"))) << id;
  for (DWORD id : ids) EXPECT_TRUE(FileExists(OnLocation(id, "Locations.ini.sig"))) << id;
  // The deduplicated location's store is attached again at its root.
  EXPECT_FALSE(Value(ServerPath(), "Record3", "StorageNetIPAddress").empty());
  const std::string root3 = Value(ServerPath(), "Record3", "PhysicalPath");
  EXPECT_TRUE(fs::is_directory(Linux(root3 + DEDUPE_DATA_FOLDER_NAME))) << root3;
  EXPECT_FALSE(FileExists(Server() + ".old"));
  EXPECT_EQ(1u, MGR_flResetAppliance.load());
  EXPECT_EQ(1u, REP_MGR_flRunningClaim.load());  // until the restart
}

// The third location is a repository disk whose root lies on another disk's
// volume: the claim fails, the first two owners and the old list come back.
TEST_F(ClaimTest, AFailedClaimPutsEverythingBack) {
  vmdb_build::Disk(1, 0x00ABCDEF);
  AsOtherServers([&] {
    ml_WritePrivateProfileString("Record3", "Type", "1", kOtherList);
    ml_WritePrivateProfileString("Record3", "PhysicalSignature", std::to_string(0x00ABCDEF).c_str(), kOtherList);
  });
  const std::string before1 = ReadWholeFile(Signature(ids[0]));
  EXPECT_EQ(0, REP_DISPATCHER_S_ClaimRepository(kOtherList, ours.c_str()));
  EXPECT_TRUE(TraceHas("is not in disk Id (1)")) << "the third location's check";
  EXPECT_FALSE(TraceHas("Claim Repository Disk"));
  EXPECT_NE(std::string::npos, ReadWholeFile(Signature(ids[1])).find(kOther));
  EXPECT_EQ(original, ReadWholeFile(Server()));
  EXPECT_NE(0u, FSI_REDUNDENT_SignatureFile(ServerPath().c_str(), FSI_REDUNDENT_VERIFY, 1));
  EXPECT_FALSE(FileExists(Server() + ".old"));
  EXPECT_FALSE(FileExists(Server() + ".sig.old"));
  EXPECT_EQ(0u, MGR_flResetAppliance.load());
  EXPECT_EQ(0u, REP_MGR_flRunningClaim.load());
  EXPECT_EQ(0u, dwSanityLockCounter.load());
}

TEST_F(ClaimTest, AnUnsignedListChangesNothing) {
  AsOtherServers();
  ASSERT_TRUE(fs::remove(Linux(std::string(kOtherList) + ".sig")));
  const std::string before = ReadWholeFile(Signature(ids[0]));
  EXPECT_EQ(0, REP_DISPATCHER_S_ClaimRepository(kOtherList, ours.c_str()));
  EXPECT_EQ(original, ReadWholeFile(Server()));
  EXPECT_EQ(before, ReadWholeFile(Signature(ids[0])));
  EXPECT_EQ(0u, dwSanityLockCounter.load());
  EXPECT_EQ(0, REP_DISPATCHER_S_ClaimRepository(kOtherList, nullptr));
}

// An empty path re-claims the locations of the current list.
TEST_F(ClaimTest, AnEmptyPathReclaimsTheCurrentList) {
  for (DWORD id : ids) WriteWholeFile(Signature(id), Replace(ReadWholeFile(Signature(id)), ours, kOther));
  ASSERT_EQ(1, REP_DISPATCHER_S_ClaimRepository("", ours.c_str()));
  for (DWORD id : ids) EXPECT_EQ(std::string::npos, ReadWholeFile(Signature(id)).find(kOther)) << id;
}

}  // namespace
