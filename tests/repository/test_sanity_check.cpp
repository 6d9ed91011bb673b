// The repository sanity check over real folder locations: ownership files,
// the locations' copies of "Locations.ini", the hold, the repository status
// with its customer-log entries and the restart; the save and spread of the
// list, the record counter, the disaster-recovery folder, the shares of the
// locations (read back by a real smbclient where an smbd can run), the
// reconnection of a share location, the address form of UNC paths and the
// FAT32 dirty marks.
#include "common/QuietShell.h"
#include "repository/ReplibSanity.h"

#include "RepositoryFixture.h"
#include "common/LocalSmbd.h"
#include "service/WinUtilsCards.h"
#include "foundation/WinUtilsVolumes.h"
#include "manager/MGR.h"
#include "platform/Accounts.h"
#include "platform/Acl.h"
#include "platform/Samba.h"
#include "repository/FsiRedundant.h"
#include "repository/RepLibSpread.h"
#include "repository/ReplibMgr.h"
#include "security/AccountsPolicy.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "service/CLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/mount.h>
#include <utime.h>

namespace fs = std::filesystem;
using namespace repository_test;

namespace {

std::mutex g_clogLock;
std::vector<std::string> g_clog;

int Notify(int, const char* line, const char*, void*, int) {
  std::lock_guard<std::mutex> g(g_clogLock);
  g_clog.push_back(line ? line : "");
  return 1;
}

// Whether the account "nobody" has an entry in a folder's access list.
bool NobodyListed(const std::string& folder) {
  struct passwd* pw = getpwnam("nobody");
  if (!pw) return false;
  ACL_ACCOUNT_def user = {ACL_KIND_USER, pw->pw_uid};
  unsigned int perms = 0;
  return ACL_S_GetEntry(folder.c_str(), &user, false, &perms) == 1;
}

class SanityTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    ASSERT_EQ(1, CLOG_S_Init());
    CLOG_flEnabled = 1;
    CLOG_pfnExternalNotification = Notify;
    ClearClog();
    MGR_flResetAppliance = 0;
    GEN_flInitializationStageCompleted = 0;
    REPLIB_MGR_eLimitedModeReason = 0;
    REPLIB_LISTMGR_flUNCPathUpdated = 0;
  }
  void TearDown() override {
    CLOG_pfnExternalNotification = nullptr;
    GEN_flInitializationStageCompleted = 0;
    MGR_flResetAppliance = 0;
    RepositoryTest::TearDown();
  }
  static void ClearClog() {
    std::lock_guard<std::mutex> g(g_clogLock);
    g_clog.clear();
  }
  // Customer-log entries with this number whose text holds the fragment.
  static int Clog(int number, const std::string& fragment = "") {
    char id[16];
    snprintf(id, sizeof id, "QVS%d", number);
    std::lock_guard<std::mutex> g(g_clogLock);
    int n = 0;
    for (const std::string& l : g_clog)
      if (l.find(id) != std::string::npos && l.find(fragment) != std::string::npos) ++n;
    return n;
  }
  // Three folder locations in use.
  void ThreeFolders() {
    for (const char* p : {"D:\\a", "E:\\b", "F:\\c"}) {
      DWORD id = AddFolder(p);
      ASSERT_NE(0u, id) << p;
      ids.push_back(id);
    }
    ASSERT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());
    ASSERT_EQ(REPLIB_MGR_STATUS_OK, REPLIB_MGR_eRepositoryStatus);
    for (DWORD id : ids) ASSERT_EQ(DWORD{REPLIB_SANITY_OK}, Record(id)->SanityStatus);
    ClearClog();
  }
  static std::string Server() { return Linux(std::string(REPLIB_LISTMGR_szCommonFilesPath) + "Locations.ini"); }
  static std::string CopyAt(DWORD id) { return OnLocation(id, "Locations.ini"); }
  static void SetTime(const std::string& path, time_t t) {
    struct utimbuf times = {t, t};
    ASSERT_EQ(0, utime(path.c_str(), &times)) << path;
  }
  std::vector<DWORD> ids;
};

TEST_F(SanityTest, OwnershipFilesDecideTheStatusAndARestartFollowsAChange) {
  ASSERT_NO_FATAL_FAILURE(ThreeFolders());
  GEN_flInitializationStageCompleted = 1;
  std::string sig = OnLocation(ids[0], "KZSignature.txt");
  std::string good = ReadWholeFile(sig);

  // Deleted, another owner, an edited signature.
  struct Case {
    std::string text;  // empty: the file is deleted
    DWORD sanity;
    int message;
  } cases[] = {
      {"", REPLIB_SANITY_OWNER, 7520},
      {"[Repository]\nSignature\t=\t" + good.substr(good.find("0x"), 10) + "\nOwner\t=\tother@WORKGROUP\n",
       REPLIB_SANITY_OWNER, 7520},
      {"[Repository]\nSignature\t=\t0x12345678\nOwner\t=\t" + std::string(REPLIB_LISTMGR_szRepositoryName) + "\n",
       REPLIB_SANITY_LOCATIONS_FILE, 7524},
  };
  for (const Case& c : cases) {
    if (c.text.empty())
      fs::remove(sig);
    else
      WriteWholeFile(sig, c.text);
    MGR_flResetAppliance = 0;
    ClearClog();
    EXPECT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());
    EXPECT_EQ(c.sanity, Record(ids[0])->SanityStatus) << c.text;
    EXPECT_EQ(DWORD{REPLIB_SANITY_OK}, Record(ids[1])->SanityStatus);
    EXPECT_EQ(1, Clog(c.message, Record(ids[0])->PhysicalPath)) << c.text;
    EXPECT_EQ(1, Clog(7519));
    EXPECT_EQ(REPLIB_MGR_STATUS_MISMATCH, REPLIB_MGR_eRepositoryStatus);
    EXPECT_EQ(DWORD{REPLIB_MGR_LIMITED_NONE}, REPLIB_MGR_eLimitedModeReason);
    EXPECT_NE(0u, GEN_CONF_S_GetTimeRepositorySanityFailed());
    EXPECT_EQ(1u, MGR_flResetAppliance) << c.text;
    EXPECT_TRUE(TraceHas("We will reset because of the Repository sanity FAILED"));
    // The same status at the next check raises nothing.
    MGR_flResetAppliance = 0;
    EXPECT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());
    EXPECT_EQ(0u, MGR_flResetAppliance);
    // Mended: back to 1, with a restart again.
    WriteWholeFile(sig, good);
    EXPECT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());
    EXPECT_EQ(REPLIB_MGR_STATUS_OK, REPLIB_MGR_eRepositoryStatus);
    EXPECT_EQ(1u, MGR_flResetAppliance);
    EXPECT_EQ(0u, GEN_CONF_S_GetTimeRepositorySanityFailed());
  }
  EXPECT_TRUE(TraceHas("REPLIB_LISTMGR_S_SanityCheck is ok now reset and back to normal mode"));
  EXPECT_EQ(1u, REPLIB_LISTMGR_uiRepSanityCheckCyclicCounter.load());

  // A location that is no longer a repository fails with 5 and 7521.
  Record(ids[2])->Status = REP_LOCATION_STATUS_AVAILABLE;
  ClearClog();
  EXPECT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());
  EXPECT_EQ(DWORD{REPLIB_SANITY_NOT_ACCESSIBLE}, Record(ids[2])->SanityStatus);
  EXPECT_EQ(1, Clog(7521, "F:\\c\\"));
}

TEST_F(SanityTest, AHoldKeepsTheCheckOffAndTheStartUpStepReportsAMismatch) {
  ASSERT_NO_FATAL_FAILURE(ThreeFolders());
  fs::remove(OnLocation(ids[1], "KZSignature.txt"));
  DWORD checks = REPLIB_LISTMGR_dwSanityCheckCount;
  ASSERT_EQ(1, REPLIB_LISTMGR_S_LockSanity());
  EXPECT_EQ(0, REPLIB_LISTMGR_S_SanityCheck());
  EXPECT_EQ(REPLIB_MGR_STATUS_OK, REPLIB_MGR_eRepositoryStatus);
  EXPECT_EQ(checks, REPLIB_LISTMGR_dwSanityCheckCount.load());
  EXPECT_TRUE(TraceHas("REPLIB_LISTMGR_S_SanityCheck because of sanity check locking"));
  EXPECT_EQ(1, REPLIB_LISTMGR_S_UnLockSanity());
  EXPECT_EQ(1, REPLIB_LISTMGR_S_UnLockSanity());
  EXPECT_EQ(0u, dwSanityLockCounter.load());
  EXPECT_TRUE(TraceHas("REPLIB_LISTMGR_S_UnLockSanity:Warnning dwSanityLockCounter allready zero"));

  // The start-up step: status 3 adds 7542.
  EXPECT_EQ(1, REPLIB_LISTMGR_S_StartUpSanityCheck());
  EXPECT_EQ(REPLIB_MGR_STATUS_MISMATCH, REPLIB_MGR_eRepositoryStatus);
  EXPECT_EQ(1, Clog(7542));
  EXPECT_EQ(0u, MGR_flResetAppliance);  // start-up is not complete
}

TEST_F(SanityTest, OnlyTheDataFolderRecordsMeanNoRepository) {
  EXPECT_EQ(REPLIB_MGR_STATUS_NO_REPOSITORY, REPLIB_MGR_eRepositoryStatus);
  ClearClog();
  EXPECT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());
  EXPECT_EQ(REPLIB_MGR_STATUS_NO_REPOSITORY, REPLIB_MGR_eRepositoryStatus);
  EXPECT_EQ(1, Clog(5510));
  EXPECT_EQ(0, Clog(7519));
  EXPECT_EQ(1, REPLIB_LISTMGR_S_StartUpSanityCheck());
  EXPECT_EQ(0, Clog(7542));
}

TEST_F(SanityTest, TheLocationsFileCopiesAreReconciled) {
  ASSERT_NO_FATAL_FAILURE(ThreeFolders());
  std::string server = ReadWholeFile(Server());
  for (DWORD id : ids) EXPECT_EQ(server, ReadWholeFile(CopyAt(id)));
  EXPECT_EQ(ReadWholeFile(Server() + ".sig").substr(0, 40), ReadWholeFile(CopyAt(ids[0]) + ".sig").substr(0, 40));

  // Status 1: an older, validly signed copy gives way to this server's list.
  std::string other = server;
  other.replace(other.find("test location"), 13, "edited place!");
  std::string a = CopyAt(ids[0]);
  WriteWholeFile(a, other);
  ASSERT_NE(0u, FSI_REDUNDENT_SignatureFile(a.c_str(), 0, 0));
  SetTime(a, time(nullptr) - 1000);
  DWORD saves = REPLIB_LISTMGR_dwSaveCount;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());
  EXPECT_EQ(server, ReadWholeFile(a));
  EXPECT_EQ(REPLIB_MGR_STATUS_OK, REPLIB_MGR_eRepositoryStatus);
  EXPECT_EQ(saves, REPLIB_LISTMGR_dwSaveCount.load());  // saved by the reconciliation itself

  // Another status: the newest valid copy wins and the list is reloaded.
  WriteWholeFile(a, other);
  ASSERT_NE(0u, FSI_REDUNDENT_SignatureFile(a.c_str(), 0, 0));
  SetTime(a, time(nullptr) + 1000);
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_MISMATCH;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());
  for (DWORD id : ids) EXPECT_EQ(other, ReadWholeFile(CopyAt(id)));
  EXPECT_EQ(other, ReadWholeFile(Server()));
  EXPECT_STREQ("edited place!", Record(ids[0])->Notes);
  EXPECT_EQ(REPLIB_MGR_STATUS_OK, REPLIB_MGR_eRepositoryStatus);

  // An unsigned copy marks its location.
  fs::remove(CopyAt(ids[2]) + ".sig");
  int differs = 0;
  EXPECT_EQ(1, REPLIB_LISTMGR_CheckLocationsFiles(0, 0, &differs));
  EXPECT_EQ(1, differs);
  EXPECT_EQ(DWORD{REPLIB_SANITY_LOCATIONS_FILE}, Record(ids[2])->SanityStatus);
  EXPECT_EQ(DWORD{REPLIB_SANITY_OK}, Record(ids[1])->SanityStatus);
  EXPECT_TRUE(TraceHas("has signature problem (0)"));

  // Equal times: the data folder's copy is the newest.
  ASSERT_EQ(1, RepLib_Utils_S_SaveDB());
  std::string mine = ReadWholeFile(Server());
  WriteWholeFile(CopyAt(ids[1]), mine + "\n[Extra]\n");
  ASSERT_NE(0u, FSI_REDUNDENT_SignatureFile(CopyAt(ids[1]).c_str(), 0, 0));
  time_t t = time(nullptr) + 5000;
  for (DWORD id : ids) SetTime(CopyAt(id), t);
  SetTime(Server(), t);
  SetTime(Linux(std::string(REPLIB_LISTMGR_szCommonFilesPath) + "Mirror/Locations.ini"), t);
  EXPECT_EQ(1, REPLIB_LISTMGR_CheckLocationsFiles(0, 1, &differs));
  EXPECT_EQ(1, differs);
  EXPECT_EQ(mine, ReadWholeFile(CopyAt(ids[1])));
}

TEST_F(SanityTest, SavingSpreadsTheListAndAFailureReleasesTheHold) {
  ASSERT_NO_FATAL_FAILURE(ThreeFolders());
  ASSERT_EQ(1, RepLib_Utils_S_SaveDB());
  std::string server = ReadWholeFile(Server()), sig = ReadWholeFile(Server() + ".sig");
  for (DWORD id : ids) {
    EXPECT_EQ(server, ReadWholeFile(CopyAt(id)));
    EXPECT_EQ(sig, ReadWholeFile(CopyAt(id) + ".sig"));
  }
  EXPECT_EQ(0u, dwSanityLockCounter.load());

  // A list that cannot be written: the hold is released and the flag kept.
  fs::remove(Server());
  fs::create_directories(Server() + "/x");
  for (DWORD flag : {0u, 1u}) {
    GEN_flForceRedundentConfigurationFiles = flag;
    DWORD checks = REPLIB_LISTMGR_dwSanityCheckCount;
    EXPECT_EQ(0, RepLib_Utils_S_SaveDB());
    EXPECT_EQ(flag, GEN_flForceRedundentConfigurationFiles);
    EXPECT_EQ(0u, dwSanityLockCounter.load());
    EXPECT_EQ(checks, REPLIB_LISTMGR_dwSanityCheckCount.load());
  }
  GEN_flForceRedundentConfigurationFiles = 0;
  EXPECT_TRUE(TraceHas("RepLib_Utils_S_SaveDB: REP_DB_Save FAILED"));
  fs::remove_all(Server());
  EXPECT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());  // the next check runs
}

TEST_F(SanityTest, TheHighestRecordNumberIsReadWhole) {
  std::string file = Linux(std::string(REPLIB_LISTMGR_szCommonFilesPath) + "records.ini");
  struct Case {
    std::string text;
    DWORD count;
  } cases[] = {
      {"[Record1]\na=1\n[Record7]\nb=2\n[Record3]\n", 7},
      {std::string(505, ' ') + "[Record12]\nx=1\n", 12},   // the title straddles offset 512
      {std::string(509, ' ') + "[Record12]\n", 12},        // so do its letters
      {std::string(511, ' ') + "[Record9", 9},             // a title at the very end
      {"[General]\nRecord5 = 1\n[Records]\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    WriteWholeFile(file, c.text);
    DWORD count = 99;
    EXPECT_EQ(1, RepLib_Utils_GetNumberOfRecordsInFile(file.c_str(), &count));
    EXPECT_EQ(c.count, count) << c.text.substr(c.text.find_first_not_of(' ') == std::string::npos ? 0 : c.text.find_first_not_of(' '));
  }
  ASSERT_NE(0u, AddFolder("D:\\a"));
  ASSERT_NE(0u, AddFolder("E:\\b"));
  DWORD count = 0;
  EXPECT_EQ(1, RepLib_Utils_S_GetNumberOfRecordsInFile(&count));
  EXPECT_GE(count, 3u);
  EXPECT_EQ(0, RepLib_Utils_S_GetNumberOfRecordsInFile(nullptr));
  EXPECT_EQ(0, RepLib_Utils_GetNumberOfRecordsInFile((file + ".none").c_str(), &count));
  EXPECT_TRUE(TraceHas("RepLib_Utils_S_GetNumberOfRecordsInFile: Can't open file"));
  DWORD t = 0;
  EXPECT_EQ(1, RepLib_Utils_S_GetLastTimeModificationOfFile(file.c_str(), &t));
  EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(t), 60.0);
  EXPECT_EQ(0, RepLib_Utils_S_GetLastTimeModificationOfFile((file + ".none").c_str(), &t));
}

TEST_F(SanityTest, TheMountToolFolderReachesEveryRoot) {
  ASSERT_NO_FATAL_FAILURE(ThreeFolders());
  std::string install = root / "install";
  for (const char* sub : {"mount", "NLS", "Common"}) {
    fs::create_directories(install + "/" + sub + "/inner");
    WriteWholeFile(install + "/" + sub + "/inner/" + sub + ".txt", sub);
  }
  // The install folder start-up settled, whatever the registry says.
  char saved[INIT_INSTALL_PATH_SIZE];
  snprintf(saved, sizeof saved, "%s", INIT_szInstallPath);
  snprintf(INIT_szInstallPath, sizeof INIT_szInstallPath, "%s", install.c_str());
  EXPECT_EQ(1, RepLib_Utils_S_SpreadBriskMount(0));
  for (DWORD id : ids)
    for (const char* sub : {"mount", "NLS", "Common"})
      EXPECT_EQ(sub, ReadWholeFile(OnLocation(id, std::string("QuorvaneBMR/") + sub + "/inner/" + sub + ".txt")));
  EXPECT_TRUE(TraceHas("Could be because QRM API is not installed on this machine"));
  // A missing folder fails the spread.
  fs::remove_all(install + "/NLS");
  EXPECT_EQ(0, RepLib_Utils_S_SpreadBriskMount(0));
  snprintf(INIT_szInstallPath, sizeof INIT_szInstallPath, "%s", saved);
  // Nothing of the API folder is left behind.
  const char* temp = getenv("TMPDIR");
  for (const auto& e : fs::directory_iterator(temp && *temp ? temp : "/tmp"))
    EXPECT_EQ(std::string::npos, e.path().string().find("TempFolderForQuorvaneQrmBmrDll" + std::to_string(getpid())));
}

TEST_F(SanityTest, AvailabilityDetectionBitsAndTheShareProblemList) {
  ASSERT_NO_FATAL_FAILURE(ThreeFolders());
  // A folder gone: its available bit is cleared, the others keep 3.
  fs::remove_all(Linux("F:\\c"));
  EXPECT_EQ(1, REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(1));
  EXPECT_EQ(REP_LOCATION_STATUS_IS_REPOSITORY, Record(ids[2])->Status);
  EXPECT_EQ(3u, Record(ids[0])->Status);
  EXPECT_TRUE(TraceHas("UpdateRepositoryMountPointsList: [F:\\c\\] is not available"));
  EXPECT_EQ(DWORD{REPLIB_MGR_EVENT_RESUME_VM}, REPLIB_MGR_dwLastEvent.load());
  // While a disk is being added nothing is refreshed.
  fs::create_directories(Linux("F:\\c"));
  REPLIB_LISTMGR_flAddingNewRepositoryInProgress = 1;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(0));
  EXPECT_EQ(REP_LOCATION_STATUS_IS_REPOSITORY, Record(ids[2])->Status);
  REPLIB_LISTMGR_flAddingNewRepositoryInProgress = 0;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(0));
  EXPECT_EQ(3u, Record(ids[2])->Status);

  // The detection bit follows the volume signature of the locations.
  DWORD volume = Record(ids[0])->PhysicalSignature;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_UpdateFSDetectBitOfLocationOfDiks(volume, 1));
  EXPECT_EQ(1u, Record(ids[0])->DetectFSCorruption);
  EXPECT_EQ(0u, Record(ids[1])->DetectFSCorruption);

  // Folders whose share is missing, one a line while they fit.
  REPLIB_LISTMGR_flNetShareUNCPathProblem = 1;
  REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 1;
  char text[64];
  DWORD size = sizeof text;
  int problem = 0;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_GetNetShareUserStatus(&problem, text, &size));
  EXPECT_EQ(1, problem);
  EXPECT_STREQ("D:\\a\\\nE:\\b\\\nF:\\c\\\n", text);
  EXPECT_EQ(strlen(text), size);
  size = 10;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_GetNetShareUserStatus(&problem, text, &size));
  EXPECT_STREQ("D:\\a\\\n", text);
  EXPECT_EQ(6u, size);
  REPLIB_LISTMGR_flNetShareUNCPathProblem = 0;
  REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;
  size = sizeof text;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_GetNetShareUserStatus(&problem, text, &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(0, problem);
}

TEST_F(SanityTest, UNCPathsInAddressForm) {
  char out[64];
  EXPECT_EQ(1, GetIPAddrPathFromUNCPath("\\\\localhost\\a\\b", out, sizeof out));
  EXPECT_STREQ("\\\\127.0.0.1\\a\\b", out);
  EXPECT_EQ(0, GetIPAddrPathFromUNCPath("\\\\no-such-host.invalid\\a", out, sizeof out));
  EXPECT_STREQ("Failed to get ip address of no-such-host.invalid", out);
  EXPECT_EQ(0, GetIPAddrPathFromUNCPath("\\\\localhost\\a\\bbbbbbbbbbbb", out, 20));
  EXPECT_STREQ("Buffer Overflow", out);
  EXPECT_EQ(0, GetIPAddrPathFromUNCPath("\\\\localhost", out, sizeof out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(0, GetIPAddrPathFromUNCPath("\\\\localhost\\a", out, 4));
  EXPECT_STREQ("", out);
}

// Shares of the locations for the repository share user.
class ShareSanityTest : public SanityTest {
 protected:
  void SetUp() override {
    SanityTest::SetUp();
    // A repository in use: the users file may be created.
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    ASSERT_EQ(CRYPTO_S_Init(), 1);
    szUSERUsers_Enc[0] = 0;
    szUSERUsers[0] = 0;
    flUsersFileLoaded = 0;
    ASSERT_EQ(USER_S_Init(), 1);
    sharesFile = root / "samba/shares.conf";
    fs::create_directories(root / "smb");
    SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_SHARES_FILE_VALUE, sharesFile);
    SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_CONFIGURATION_VALUE, root / "smb/smb.conf");
    WriteWholeFile(sharesFile, "");
    savedAddress = WinUtils_sPrimaryAdapter.dwIPAddress;
    WinUtils_sPrimaryAdapter.dwIPAddress = htonl(INADDR_LOOPBACK);
  }
  void TearDown() override {
    WinUtils_sPrimaryAdapter.dwIPAddress = savedAddress;
    flUsersFileLoaded = 0;
    CRYPTO_S_Destroy();
    SanityTest::TearDown();
  }
  std::string sharesFile;
  DWORD savedAddress = 0;
};

TEST_F(ShareSanityTest, FolderLocationsAreSharedForTheShareUserAndUnsharedWhenItIsSwitchedOff) {
  LocalSmbd smbd;
  std::string why;
  bool running = smbd.Start(root / "smbd", sharesFile, &why);
  if (running) SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_CONFIGURATION_VALUE, smbd.Conf());
  ASSERT_EQ(1, GEN_CONF_S_SetUseRepositoryShareUser(1));
  // A local account: its domain is this machine's name.
  const std::string machine = ACC_S_ComputerName();
  ASSERT_EQ(1, USER_S_AddRepositoryShareUser((machine + "\tnobody").c_str()));
  ASSERT_NO_FATAL_FAILURE(ThreeFolders());

  int changed = 0;
  ASSERT_EQ(1, REPLIB_LISTMGR_S_RestoreUNCShare(&changed));
  char host[256];
  DWORD len = sizeof host;
  ASSERT_EQ(1, WinUtils_S_GetHostName(host, &len));
  std::string list = running ? smbd.List() : "";
  for (DWORD id : ids) {
    char share[32];
    snprintf(share, sizeof share, "QV_REP_OF_%x", static_cast<unsigned>(id));
    const _REPOSITORY_LOCATION_PARAMATERS_def* rec = Record(id);
    EXPECT_EQ(std::string("\\\\") + host + "\\" + share, rec->UNCPath);
    EXPECT_EQ(std::string("\\\\127.0.0.1\\") + share, rec->IPAddrPath);
    EXPECT_EQ(DWORD{REPLIB_LISTMGR_UNC_OK}, rec->UNCPathStatus);
    EXPECT_NE(std::string::npos, ReadWholeFile(sharesFile).find(std::string("[") + share + "]"));
    if (running) { EXPECT_NE(std::string::npos, list.find(share)) << list; }
    // The account's entry in the folder's access list.
    EXPECT_TRUE(NobodyListed(Linux(rec->PhysicalPath)));
  }
  // The data folder is shared as "REP".
  EXPECT_NE(std::string::npos, ReadWholeFile(sharesFile).find("[REP]"));
  EXPECT_EQ(machine + "\\nobody", REPLIB_LISTMGR_szLastRepShareDomainAndUser);
  int problem = 1;
  char text[64];
  DWORD size = sizeof text;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_GetNetShareUserStatus(&problem, text, &size));
  EXPECT_EQ(0, problem);
  EXPECT_EQ(0u, size);

  // Switched off: the shares and the account's entries go at the next restoration.
  ASSERT_EQ(1, GEN_CONF_S_SetUseRepositoryShareUser(0));
  ASSERT_EQ(1, REPLIB_LISTMGR_S_RestoreUNCShare(&changed));
  EXPECT_EQ(1, changed);
  std::string after = ReadWholeFile(sharesFile);
  for (DWORD id : ids) {
    char share[32];
    snprintf(share, sizeof share, "QV_REP_OF_%x", static_cast<unsigned>(id));
    EXPECT_EQ(std::string::npos, after.find(share)) << after;
    EXPECT_EQ(DWORD{REPLIB_LISTMGR_UNC_NOT_CONFIGURED}, Record(id)->UNCPathStatus);
    EXPECT_EQ(0, strncmp(Record(id)->UNCPath, "UNC Path does not exist. Please configure ", 42));
    EXPECT_FALSE(NobodyListed(Linux(Record(id)->PhysicalPath)));
  }
  EXPECT_STREQ("", REPLIB_LISTMGR_szLastRepShareDomainAndUser);
  if (running) { EXPECT_EQ(std::string::npos, smbd.List().find("QV_REP_OF_")) << smbd.List(); }
  if (!running) GTEST_SKIP() << "the share definitions were checked, but no smbd could run here: " << why;
}

TEST_F(ShareSanityTest, AnUnreachableShareLocationIsConnectedWithTheStoredCredentials) {
  // A stand-in mount.cifs first on PATH (this kernel may have no cifs module)
  // records its arguments and the password it is handed.
  std::string bin = root / "bin", record = root / "mount.cifs.txt";
  fs::create_directories(bin);
  WriteWholeFile(bin + "/mount.cifs",
                 "#!/bin/sh\necho \"args: $*\" > " + record + "\necho \"PASSWD=$PASSWD\" >> " + record + "\nexit 0\n");
  fs::permissions(bin + "/mount.cifs", fs::perms::owner_all);
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  ASSERT_EQ(1, USER_S_AddRepositoryCredentials("svc\tTopSecret!"));
  DWORD id = AddFolder("\\\\filer\\backups");
  ASSERT_NE(0u, id);
  fs::remove_all(Linux("\\\\filer\\backups\\"));

  EXPECT_EQ(1, CheckNetworkLocationAvailability(Location(id), Record(id)));
  setenv("PATH", path.c_str(), 1);
  std::string seen = ReadWholeFile(record);
  EXPECT_NE(std::string::npos, seen.find("args: //filer/backups ")) << seen;
  EXPECT_NE(std::string::npos, seen.find("user=svc")) << seen;
  EXPECT_EQ(std::string::npos, seen.substr(0, seen.find('\n')).find("TopSecret")) << seen;
  EXPECT_NE(std::string::npos, seen.find("PASSWD=TopSecret!")) << seen;
  EXPECT_TRUE(TraceHas("connected to network folder repository (\\\\filer\\backups\\) with user and password."));
  // Not a share location: 0.
  EXPECT_EQ(0, CheckNetworkLocationAvailability(Location(id), nullptr));

  // The restoration gives a share location its UNC and address texts.
  int changed = 0;
  ASSERT_EQ(1, REPLIB_LISTMGR_S_RestoreUNCShare(&changed));
  EXPECT_EQ(1, changed);
  EXPECT_STREQ("\\\\filer\\backups\\", Record(id)->UNCPath);
  EXPECT_STREQ("Failed to get ip address of filer", Record(id)->IPAddrPath);
}

// FAT32 dirty marks: clean after mkfs.fat, dirty with the clean-shutdown bit
// of FAT entry 1 cleared; a folder location on such a mounted volume fails.
// The volume's label is read too.
TEST_F(SanityTest, AFat32VolumeMarkedDirtyFailsItsLocation) {
  if (Sh("command -v mkfs.fat") != 0) GTEST_SKIP() << "mkfs.fat is not installed";
  fs::create_directories(root / "devices");
  std::string image = root / "devices/fat.img";
  ASSERT_EQ(0, Sh("truncate -s 40M " + image + " && mkfs.fat -F 32 -n REP_G " + image));
  DWORD dirty = 7;
  std::string device = "\\\\.\\fat.img";
  ASSERT_EQ(1, WinUtils_S_GetDirtyBitOfVolume(device.c_str(), &dirty));
  EXPECT_EQ(0u, dirty);
  // The label a disk location's volume is checked against.
  char label[32] = "";
  EXPECT_EQ(1, REPLIB_LISTMGR_GetVolumeLabel(device.c_str(), label, sizeof label));
  EXPECT_STREQ("REP_G", label);
  // Entry 1 of the first FAT lies at reserved sectors x bytes per sector + 4.
  std::string bytes = ReadWholeFile(image.c_str());
  size_t entry = static_cast<size_t>(static_cast<uint8_t>(bytes[14]) | (static_cast<uint8_t>(bytes[15]) << 8)) * 512 + 4;
  int fd = open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t top = static_cast<uint8_t>(bytes[entry + 3]) & ~0x08;
  ASSERT_EQ(1, pwrite(fd, &top, 1, static_cast<off_t>(entry + 3)));
  close(fd);
  ASSERT_EQ(1, WinUtils_S_GetDirtyBitOfVolume(device.c_str(), &dirty));
  EXPECT_EQ(1u, dirty);

  // Mounted on drive G through a loop device, where that is allowed.
  std::string drive = Linux("G:\\");
  fs::create_directories(drive);
  if (Sh("mount -o loop " + image + " " + drive) != 0)
    GTEST_SKIP() << "the dirty marks were read, but the FAT32 image cannot be mounted here (no loop device or vfat)";
  DWORD id = AddFolder("G:\\loc");
  EXPECT_NE(0u, id);
  ClearClog();
  if (id) {
    EXPECT_EQ(1, REPLIB_LISTMGR_S_SanityCheck());
    EXPECT_EQ(DWORD{REPLIB_SANITY_DIRTY}, Record(id)->SanityStatus);
    EXPECT_EQ(1, Clog(7523, "G:\\loc\\"));
    EXPECT_NE(0u, Record(id)->LastTimeFSCorruptDetected);
  }
  Sh("umount " + drive);
}

}  // namespace
