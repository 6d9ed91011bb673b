// Indexed search: the index location check and its 1 GiB boundary, the
// status the start-up publishes (location problem, no CIFS adapter), the
// indexer threads, the de-index answers through the administrative link and the computer names
// read from volume names (a real start-up: test_advanced_search_startup.cpp).
#include "AdminFixture.h"
#include "admin/AdvancedSearch.h"
#include "admin/SearchStatus.h"
#include "platform/mlWin.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/WinUtilsCards.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <sys/statvfs.h>

namespace {

using namespace admin_test;

// The two fakes below take no context argument, so tests steer them through these globals.
// TearDown clears both flags but leaves g_free as it was, so a test that depends on a size sets it
// first.
std::atomic<ULONGLONG> g_free{0};
std::atomic<bool> g_freeFails{false};
std::atomic<bool> g_loopback{false};

// Ignores the path, so a location such as "E:\index" can be checked without a folder behind it. On
// failure it returns 0 and leaves the output untouched.
int FakeFreeSpace(const char*, ULONGLONG* pqwFree) {
  if (g_freeFails) return 0;
  *pqwFree = g_free;
  return 1;
}

// One adapter "eth7" at 10.0.0.7 (or loop-back at 127.0.0.1).
int OneAdapter(WIN_UTILS_ADAPTER_INFO_def* psList, DWORD, DWORD* pdwCount) {
  WIN_UTILS_ADAPTER_INFO_def a = {};
  snprintf(a.szAdapterName, sizeof a.szAdapterName, "eth7");
  inet_pton(AF_INET, g_loopback ? "127.0.0.1" : "10.0.0.7", &a.dwIPAddress);
  a.flUp = 1;
  a.flLoopback = g_loopback ? 1 : 0;
  // Entry 0 is written without looking at the capacity argument, so the caller must pass room for
  // at least one adapter.
  psList[0] = a;
  *pdwCount = 1;
  return 1;
}

// Creating a key that exists just opens it, so a loop can call this again to overwrite the value.
// A failed ASSERT returns from this helper only; the calling test runs on.
void SetNetbiosOption(const char* pszAdapter, DWORD dwOption) {
  char key[512];
  snprintf(key, sizeof key, WIN_UTILS_NETBT_KEY_FORMAT, pszAdapter);
  HKEY h = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition));
  ASSERT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(h, WIN_UTILS_NETBIOS_VALUE, 0, REG_DWORD,
                                            reinterpret_cast<BYTE*>(&dwOption), sizeof dwOption));
  ml_RegCloseKey(h);
}

std::string StatusText() { return ptrSearchIndexStatus.load(); }

// Installs both fakes once the base fixture is up and removes them before it goes down. The
// install path, location and index status are process-wide, so TearDown puts them back or clears
// them for the next test.
class AdvancedSearch : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    ADVANCED_SEARCH_S_SetFreeSpaceSource(FakeFreeSpace);
    WinUtils_S_SetAdapterSource(OneAdapter);
    snprintf(savedInstall, sizeof savedInstall, "%s", INIT_szInstallPath);
    snprintf(INIT_szInstallPath, sizeof INIT_szInstallPath, "%s", root.Path().c_str());
  }
  void TearDown() override {
    ADVANCED_SEARCH_S_SetFreeSpaceSource(nullptr);
    WinUtils_S_SetAdapterSource(nullptr);
    snprintf(INIT_szInstallPath, sizeof INIT_szInstallPath, "%s", savedInstall);
    GEN_CONF_S_GetSearchDatabaseLocation()[0] = 0;
    g_freeFails = g_loopback = false;
    SEARCH_S_SetIndexStatus(0, "");
    AdminTest::TearDown();
  }
  // Writes straight into the loaded configuration. The bound comes from the structure's field,
  // because the getter's result is used only as a pointer.
  static void Location(const char* pszPath) {
    snprintf(GEN_CONF_S_GetSearchDatabaseLocation(), sizeof VOK_CONF_sStaticConfiguration.szSearchDatabaseLocation,
             "%s", pszPath);
  }
  char savedInstall[INIT_INSTALL_PATH_SIZE] = "";
};

// The refused paths come with 1 TiB free, so only the path can be the cause. The E: rows straddle
// the limit of 2^30 bytes: 1073741824 passes, and 1073741823, one byte less, gives the space
// reason.
TEST_F(AdvancedSearch, LocationCheckNeedsADrivePathWithOneGibFree) {
  const std::string invalid = ADVANCED_SEARCH_REASON_INVALID, space = ADVANCED_SEARCH_REASON_SPACE;
  struct {
    const char* path;
    ULONGLONG free;
    int result;
    std::string reason;
  } cases[] = {
      {"", 1ULL << 40, 0, invalid},
      {"\\\\host\\share\\index", 1ULL << 40, 0, invalid},  // a network path
      {"/var/index", 1ULL << 40, 0, invalid},
      {"1:\\index", 1ULL << 40, 0, invalid},
      {"E:\\index", 1073741824ULL, 1, ""},
      {"e:\\index", 1073741825ULL, 1, ""},
      {"E:\\index", 1073741823ULL, 0, space},
      {"E:\\index", 0, 0, space},
  };
  for (const auto& c : cases) {
    g_free = c.free;
    // Starts as "x" so that the accepted rows, which expect an empty reason, show that the check
    // clears the buffer.
    char reason[ADVANCED_SEARCH_REASON_SIZE] = "x";
    EXPECT_EQ(c.result, checkIndexDBLocation(c.path, reason)) << c.path << " " << c.free;
    EXPECT_EQ(c.reason, reason) << c.path << " " << c.free;
  }
  // Free space that cannot be read fails with its reason.
  g_freeFails = true;
  char reason[ADVANCED_SEARCH_REASON_SIZE] = "";
  EXPECT_EQ(0, checkIndexDBLocation("E:\\index", reason));
  EXPECT_NE(std::string::npos, std::string(reason).find("cannot read the free space")) << reason;

  // The file system's own count: drive E is the folder ROOT/E.
  ADVANCED_SEARCH_S_SetFreeSpaceSource(nullptr);
  EXPECT_EQ(0, checkIndexDBLocation("E:\\missing", reason));
  EXPECT_NE(std::string::npos, std::string(reason).find("cannot read the free space")) << reason;
  ASSERT_TRUE(std::filesystem::create_directories(root / "E/index"));
  struct statvfs fs = {};
  ASSERT_EQ(0, statvfs((root / "E/index").c_str(), &fs));
  // The expected answer is worked out from the machine's real free space, so the test also holds
  // on a nearly full disk. For example, 262144 available blocks of 4096 bytes make exactly 1 GiB,
  // which is enough.
  const bool enough = static_cast<ULONGLONG>(fs.f_bavail) * fs.f_frsize >= ADVANCED_SEARCH_MIN_FREE_BYTES;
  EXPECT_EQ(enough ? 1 : 0, checkIndexDBLocation("E:\\index", reason)) << reason;
}

// Each row sets location, free space and adapter, then runs the start-up step. The adapter counts
// for CIFS with option 2 and not with 0 or 1, and a missing CIFS adapter outranks a bad location:
// the empty path gives 13 with option 2 but 6 with option 1.
TEST_F(AdvancedSearch, StartUpStatusFromTheLocationAndTheCifsAdapter) {
  const std::string problem = ADVANCED_SEARCH_LOCATION_PROBLEM_TEXT;
  struct {
    const char* location;
    ULONGLONG free;
    DWORD netbios;  // of the one adapter
    bool loopback;
    DWORD code;
    std::string text;
  } cases[] = {
      {"", 1ULL << 40, 2, false, 13, problem + ADVANCED_SEARCH_REASON_INVALID},
      {"F:\\index", 1073741824ULL, 2, false, 0, ""},
      {"F:\\index", 1073741823ULL, 2, false, 13, problem + ADVANCED_SEARCH_REASON_SPACE},
      // No CIFS adapter: 6 whatever the location gave.
      {"F:\\index", 1ULL << 40, 0, false, 6, ADVANCED_SEARCH_NO_CIFS_TEXT},
      {"", 1ULL << 40, 1, false, 6, ADVANCED_SEARCH_NO_CIFS_TEXT},
      {"", 1ULL << 40, 2, true, 6, ADVANCED_SEARCH_NO_CIFS_TEXT},  // loop-back is never the CIFS adapter
  };
  for (const auto& c : cases) {
    Location(c.location);
    g_free = c.free;
    g_loopback = c.loopback;
    SetNetbiosOption("eth7", c.netbios);
    // A leftover status makes the row expecting 0 and an empty text prove that the step overwrites
    // what was there.
    SEARCH_S_SetIndexStatus(4, "stale");
    // A location or adapter problem is only published; the step itself still returns 1.
    EXPECT_EQ(1, ADVANCED_SEARCH_S_Init()) << c.location;
    EXPECT_EQ(c.code, indexProcessStatus.load()) << c.location << " " << c.free << " " << c.netbios;
    EXPECT_EQ(c.text, StatusText()) << c.location << " " << c.free << " " << c.netbios;
  }
  // The adapters are only looked at: nothing is recorded before their own step.
  EXPECT_EQ(-1, WinUtils_iCifsAdapterIndex.load());
  // Without an install folder the start-up fails, the status still set.
  INIT_szInstallPath[0] = 0;
  EXPECT_EQ(0, ADVANCED_SEARCH_S_Init());
  // This 6 follows from the last table row, whose loop-back adapter is still in force. A different
  // last row would change the expected code.
  EXPECT_EQ(6u, indexProcessStatus.load());
  EXPECT_EQ(1, Lines("Can't init pathes to scripts in advancedSearch_S_Init"));
}

TEST_F(AdvancedSearch, IndexerThreadsLeaveCodeFourAndOtherCallsAnswerAtOnce) {
  for (int i = 0; i < 2; ++i) {
    // Cleared in each round, so the wait below cannot be met by the 4 of the round before. The
    // second round shows that activation works again after the first has ended.
    SEARCH_S_SetIndexStatus(0, "");
    EXPECT_EQ(1, ADVANCED_SEARCH_S_IndexSnapshotsActivation());
    ASSERT_TRUE(WaitFor([] { return indexProcessStatus.load() == 4; }, 5000)) << i;
    // Read as soon as code 4 is seen, so the text must be in place no later than the code.
    EXPECT_EQ(ADVANCED_SEARCH_UNAVAILABLE_TEXT, StatusText());
  }
  EXPECT_EQ(0, ADVANCED_SEARCH_S_Activate(nullptr));
  EXPECT_EQ(0, ADVANCED_SEARCH_Query(nullptr));
  // The list may already hold jobs from earlier tests in the same process, so growth is compared
  // instead of the total.
  const size_t before = ADVANCED_SEARCH_S_GetDeindexedJobs().size();
  // Each job is answered 0 yet still recorded, in call order, including the extremes 0 and
  // 0xFFFFFFFF.
  for (DWORD job : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(0, ADVANCED_SEARCH_S_deindexJob(job)) << job;
  const std::vector<DWORD> after = ADVANCED_SEARCH_S_GetDeindexedJobs();
  ASSERT_EQ(before + 3, after.size());
  EXPECT_EQ(0xFFFFFFFFu, after.back());
}

TEST_F(AdvancedSearch, ReindexCommandsPassTheAnswerOnAndIndexNowLeavesCodeFour) {
  User("root", "root-pw", 8);
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  qvpeer::AdminRecord r;
  ASSERT_TRUE(Logon(c, "root", "root-pw", "", &r));
  // The command's integer is the job number: 17 here, while 0x1254 below sends none and is
  // recorded as job 0. Hence the list must end in 17, 0.
  ASSERT_TRUE(c.Command(0x1252, &r, "", "", "", 17));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(c.Command(0x1254, &r));
  EXPECT_EQ(0, r.integer);
  const std::vector<DWORD> asked = ADVANCED_SEARCH_S_GetDeindexedJobs();
  // Guards the end() - 2 below, which would step before the start of a shorter list.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ((std::vector<DWORD>{17, 0}), std::vector<DWORD>(asked.end() - 2, asked.end()));
  for (int i = 0; i < 2; ++i) {
    SEARCH_S_SetIndexStatus(0, "");
    ASSERT_TRUE(c.Command(0x1255, &r));
    EXPECT_EQ(1, r.integer);
    EXPECT_TRUE(WaitFor([] { return indexProcessStatus.load() == 4; }, 5000)) << i;
  }
}

// The host is the word after " on " and needs a space behind it, so a name ending in SRV1 is
// refused, as is an empty word from a double space. With "share", all before the last backslash
// counts: NAS\FILER\C: gives NAS\FILER. With "vault", it is the part between the last two:
// a\b\HOST9\D: gives HOST9.
TEST(AdvancedSearchNames, ComputerNameFromFriendlyNames) {
  struct {
    const char* name;
    int result;
    const char* computer;
  } cases[] = {
      {"Signature 1a2b on SRV1 VolLetter C:", 1, "SRV1"},
      {"Signature 1a2b on SRV1", 0, ""},  // nothing after the host name
      {"Signature 1a2b on  SRV1 x", 0, ""},
      {"no host in this name", 0, ""},
      {"Signature 0x0 on share VolLetter FILER\\C:", 1, "FILER"},
      {"Signature 0x0 on share VolLetter NAS\\FILER\\C:", 1, "NAS\\FILER"},
      {"Signature 0x0 on vault VolLetter store\\HOST9\\D:", 1, "HOST9"},
      {"Signature 0x0 on vault VolLetter a\\b\\HOST9\\D:", 1, "HOST9"},
      // Fewer than two backslashes: the general form, whose word is "vault".
      {"Signature 0x0 on vault VolLetter HOST9\\D:", 1, "vault"},
      {"Signature 0x0 on vault VolLetter D:", 1, "vault"},
      {"Signature 1a on SAN_Layout VolLetter C:", 1, "SAN_Layout"},
  };
  for (const auto& c : cases) {
    const std::string before = c.name;
    char out[256] = "junk";
    EXPECT_EQ(c.result, parseComputerNameFromUserFriendlyName(c.name, out, sizeof out)) << c.name;
    // The output is compared only on success; for refused names its content is left open.
    if (c.result) {
      EXPECT_STREQ(c.computer, out) << c.name;
    }
    EXPECT_EQ(before, c.name);
  }
  // A name that does not fit the buffer is refused, never cut or overrun.
  char small[5];
  // LONGHOST needs 9 bytes with its terminator and is refused; HOST needs exactly the 5 available
  // and is accepted.
  EXPECT_EQ(0, parseComputerNameFromUserFriendlyName("X on LONGHOST y", small, sizeof small));
  EXPECT_EQ(1, parseComputerNameFromUserFriendlyName("X on HOST y", small, sizeof small));
  EXPECT_STREQ("HOST", small);
}

}  // namespace
