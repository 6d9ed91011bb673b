// The disaster-recovery settings commands (the settings file written, the
// password enciphered and never read back) and the clients' copy of the job
// history, whose destination must stay inside the data folder.
#include "AdminFixture.h"
#include "admin/KzCliFamilies.h"
#include "admin/KzcliHistory.h"
#include "manager/DrConf.h"
#include "manager/MGR.h"
#include "platform/mlWin.h"
#include "repository/LocationParams.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "service/Init.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;

// Stores disaster-recovery settings with command 0x1371, reads them back with 0x1370 and has the
// job history copied with 0x1410, all over one graphical client. The fixture points the install
// path into the test's root, prepares the repository and its location list, and only then logs the
// client on. Tests look at the settings file and the copied files on disk as well as at the
// replies, so a right answer with a wrong effect still fails. Much of the state is global to the
// process, which is why it is reset before and after each test.
class AdminDrHistory : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    install = root / "install";
    mkdir(install.c_str(), 0755);
    snprintf(INIT_szInstallPath, sizeof INIT_szInstallPath, "%s", install.c_str());
    sConfigData_Global = {};
    // The semaphore and the repository manager outlive a single test in the process, so each is
    // created only if it does not exist yet.
    if (!MGR_hConfigurationFilesProtectionSemaphore)
      MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    snprintf(REPLIB_LISTMGR_szRepositoryName, sizeof REPLIB_LISTMGR_szRepositoryName, "admintest");
    if (!pRepManager.load()) { ASSERT_EQ(1, REP_DB_Init()); }
    REP_DB_AddRepository(REPLIB_LISTMGR_szRepositoryName);
    ASSERT_NE(nullptr, REP_DB_LoadAndCreateIfMissing(REPLIB_LISTMGR_szRepositoryName, (root.Path() + "/").c_str(),
                                                     "Locations.ini", 1));
    User("root", "root-pw", 8);
    ASSERT_TRUE(Connect(c));
    AdminRecord r;
    ASSERT_TRUE(Logon(c, "root", "root-pw", "", &r));
    ASSERT_EQ("Config", r.s[2]);
  }
  void TearDown() override {
    INIT_szInstallPath[0] = 0;
    sConfigData_Global = {};
    AdminTest::TearDown();
  }
  // Each location gets a signature of its own, 101 for the first in a test and 102 for the second.
  // The result of mkdir is not checked, so a folder that already exists, such as the data folder,
  // can be added too.
  void AddLocation(DWORD type, const std::string& folder) {
    mkdir(folder.c_str(), 0755);
    _REPOSITORY_LOCATION_PARAMATERS_def p = {};
    p.Signature = ++signature;
    p.Type = type;
    snprintf(p.Owner, sizeof p.Owner, "%.*s", static_cast<int>(sizeof p.Owner - 1), REPLIB_LISTMGR_szRepositoryName);
    snprintf(p.PhysicalPath, sizeof p.PhysicalPath, "%s/", folder.c_str());
    ASSERT_EQ(1, REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &p, nullptr, nullptr, nullptr, nullptr));
  }
  std::string Ini(const char* section, const char* key) {
    char v[DR_TEXT_SIZE];
    char ini[MAX_PATH * 2];
    EXPECT_EQ(1, DR_GetDRIniFilePath(ini, sizeof ini));
    ml_GetPrivateProfileString(section, key, "<none>", v, sizeof v, ini);
    return v;
  }
  qvpeer::GuiClient c;
  std::string install;
  DWORD signature = 100;
};

TEST_F(AdminDrHistory, FtpSettingsRoundTripWithTheirPasswordEnciphered) {
  AdminRecord r;
  // Nothing stored yet: FTP settings without a password build nothing.
  ASSERT_TRUE(c.Command(0x1370, &r, "Type|FTP\t"));
  EXPECT_EQ(0, r.integer);
  // The '%', blanks and '|' in the password come through only if a value runs up to the tab and is
  // never used as a format string.
  const std::string password = "p%s |x 100%";
  const std::string settings = "Type|ftp\tServer|ftp.example.org\tBranch|north\tUser|dr-user\tPassword|" + password +
                               "\tCompression|true\tEncryption|false\tEnable|true\tSelected|true\t";
  ASSERT_TRUE(c.Command(0x1371, &r, settings));
  EXPECT_EQ(1, r.integer);
  // The stored password is the one sent, enciphered under the server's key.
  const std::string stored = Ini("repository_target", "FTPPass");
  // The 80 hexadecimal digits stand for 40 bytes, although the password has 11 characters.
  ASSERT_EQ(80u, stored.size()) << stored;
  EXPECT_STREQ(password.c_str(), qvpeer::DecipherHex(key, stored).c_str());
  EXPECT_EQ("ftp.example.org", Ini("repository_target", "FTPHost"));

  // The read shows the mask; "fTp" selects FTP.
  ASSERT_TRUE(c.Command(0x1370, &r, "Type|fTp\t"));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("Type|FTP\tPassword|" KZCLI_SECRET_MASK
            "\tCompression|true\tEnable|true\tEncryption|false\tServer|ftp.example.org\tBranch|north\tUser|dr-user\t"
            "Selected|true\t",
            r.s[2]);
  // The mask sent back keeps the stored password.
  std::string again = r.s[2];
  // The 15 is the length of "ftp.example.org". The rest of the reply goes back as it was read,
  // with its fields in another order than in the first request, so they must be found by name.
  again.replace(again.find("ftp.example.org"), 15, "ftp2.example.org");
  ASSERT_TRUE(c.Command(0x1371, &r, again));
  EXPECT_EQ(1, r.integer);
  // Compares the enciphered text, so the mask must not have been stored as a new password.
  EXPECT_EQ(stored, Ini("repository_target", "FTPPass"));
  EXPECT_EQ("ftp2.example.org", Ini("repository_target", "FTPHost"));

  // A text without "Type" is refused on writing and changes nothing.
  char ini[MAX_PATH * 2];
  ASSERT_EQ(1, DR_GetDRIniFilePath(ini, sizeof ini));
  const std::string before = ReadWholeFile(ini);
  ASSERT_TRUE(c.Command(0x1371, &r, "Server|elsewhere\tPassword|x\t"));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(before, ReadWholeFile(ini));
}

TEST_F(AdminDrHistory, QrmIsChosenByItsFirstThreeLetters) {
  AdminRecord r;
  // The "x" after "QRM" is ignored and the plain type name is stored; the read below does the same
  // with "qrmQ" in lower case.
  ASSERT_TRUE(c.Command(0x1371, &r,
                        "Type|QRMx\tServer|central\tPort|1600\tNode|n1\tPassword|qrm pw\tAsNode|as1\tBranch|b\t"
                        "Dedupe|true\t"));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("QRM", Ini("repository_target", "DRLocation"));
  EXPECT_STREQ("qrm pw", qvpeer::DecipherHex(key, Ini("repository_target", "QRMPasswd")).c_str());
  ASSERT_TRUE(c.Command(0x1370, &r, "Type|qrmQ\t"));
  EXPECT_EQ(1, r.integer);
  // Enable and Selected come back as true although the request did not send them.
  EXPECT_EQ("Type|QRM\tServer|central\tPort|1600\tNode|n1\tPassword|" KZCLI_SECRET_MASK
            "\tAsNode|as1\tBranch|b\tDedupe|true\tEnable|true\tSelected|true\t",
            r.s[2]);
  // Not a known type: nothing to read.
  ASSERT_TRUE(c.Command(0x1370, &r, "Type|SMB\t"));
  EXPECT_EQ(0, r.integer);
}

TEST_F(AdminDrHistory, HistoryCopyStaysInsideTheDataFolder) {
  AdminRecord r;
  // Only the data folder as a location: 0 at once.
  AddLocation(REPOSITORY_LOCATION_TYPE_DATA_FOLDER, DataFolder());
  ASSERT_TRUE(c.Command(0x1410, &r, "history_copy.txt"));
  EXPECT_EQ(0, r.integer);
  // A folder location with the history.
  const std::string location = root / "loc1";
  AddLocation(REPOSITORY_LOCATION_TYPE_FOLDER, location);
  // The file is 5,016 bytes long, a first line of 16 and then 5,000 letters, and the copy must
  // match it whole.
  WriteWholeFile(location + "/history.txt", std::string("the job history\n") + std::string(5000, 'h'));
  ASSERT_TRUE(c.Command(0x1410, &r, "history_copy.txt"));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ(ReadWholeFile(location + "/history.txt"), ReadWholeFile(DataFolder() + "/history_copy.txt"));
  // Destinations outside the data folder or over its protected files.
  const std::string key = ReadWholeFile(DataFolder() + "/crypto.key");
  // The names cover climbing out directly and through a subfolder, an absolute path, a drive
  // letter, protected files in either letter case, and an empty name.
  for (const std::string& bad : {std::string("../x"), std::string("sub/../../x"), root / "abs.txt",
                                 std::string("C:\\x"), std::string("crypto.key"), std::string("CRYPTO.KEY"),
                                 std::string("users.txt.sig"), std::string("")}) {
    ASSERT_TRUE(c.Command(0x1410, &r, bad));
    EXPECT_EQ(0, r.integer) << bad;
  }
  // The reply alone does not show that nothing was written, so the places the bad names point to
  // are checked, and the key file is compared with its earlier content.
  EXPECT_FALSE(std::filesystem::exists(root / "x"));
  EXPECT_FALSE(std::filesystem::exists(root / "abs.txt"));
  EXPECT_EQ(key, ReadWholeFile(DataFolder() + "/crypto.key"));
  // Skipping the data folder's length and one separator leaves the users file's name relative to
  // that folder, the form in which a client would send it.
  EXPECT_EQ(0, KZCLI_IsClientHistoryDestination(szUSERUsers_Enc + strlen(DataFolder().c_str()) + 1));
  // The disaster-recovery module's own call names any path.
  EXPECT_EQ(1, KZCLI_S_CopyHistoryFromRepositoryToDisk((root / "dr_copy.txt").c_str()));
  EXPECT_EQ(ReadWholeFile(location + "/history.txt"), ReadWholeFile(root / "dr_copy.txt"));
}

}  // namespace
