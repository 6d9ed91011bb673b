// Network adapters: which adapters become the primary and the CIFS adapter,
// the periodic address check with its customer-log entries and restart, the
// per-adapter reads, and the host names.
#include "service/WinUtilsCards.h"

#include "manager/MGR.h"
#include "platform/Root.h"
#include "platform/mlWin.h"
#include "service/CLog.h"
#include "common/LogFixture.h"

#include <arpa/inet.h>

namespace {

// What the system is made to report. Tests change this list between calls to let an adapter get
// another address or disappear.
std::vector<WIN_UTILS_ADAPTER_INFO_def> g_adapters;
// Makes the list itself unreadable, which is a different case from a list that reads well but is
// empty.
bool g_listFails = false;

// Stands in for the system's adapter list. On failure it returns 0 and leaves the count alone;
// otherwise it copies no more than dwMax entries, in the order of g_adapters, so positions in that
// list are the indexes the tests expect.
int FakeAdapters(WIN_UTILS_ADAPTER_INFO_def* psList, DWORD dwMax, DWORD* pdwCount) {
  if (g_listFails) return 0;
  *pdwCount = 0;
  for (const auto& a : g_adapters)
    if (*pdwCount < dwMax) psList[(*pdwCount)++] = a;
  return 1;
}

// All fields start at zero, and the addresses are stored in network byte order. Mask and gateway
// are the same for each adapter, so only name, address and the two flags tell them apart.
WIN_UTILS_ADAPTER_INFO_def Adapter(const char* name, const char* address, bool up = true, bool loopback = false) {
  WIN_UTILS_ADAPTER_INFO_def a = {};
  snprintf(a.szAdapterName, sizeof a.szAdapterName, "%s", name);
  inet_pton(AF_INET, address, &a.dwIPAddress);
  inet_pton(AF_INET, "255.255.255.0", &a.dwSubnetMask);
  inet_pton(AF_INET, "10.0.0.1", &a.dwDefaultGateway);
  a.flUp = up;
  a.flLoopback = loopback;
  return a;
}

DWORD Address(const char* text) {
  DWORD a = 0;
  inet_pton(AF_INET, text, &a);
  return a;
}

// Runs the adapter code on the fake list and on registry values the test writes itself. The stop
// flag and the restart request are process-wide and may be left set by an earlier test, so SetUp
// clears both; a stop flag still set would turn the address check off.
class AdaptersTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    WinUtils_S_SetAdapterSource(FakeAdapters);
    g_adapters.clear();
    g_listFails = false;
    WinUtils_flStopCheckCardInfo = 0;
    MGR_flResetAppliance = 0;
  }
  void TearDown() override {
    WinUtils_S_SetAdapterSource(nullptr);
    LoggingTest::TearDown();
  }
  // Writes the option where the adapter code looks for it, under a key that contains the adapter's
  // name. Creating a key that exists just opens it, so a second call replaces the value.
  void SetNetbios(const char* pszAdapter, DWORD dwOption) {
    char key[400];
    snprintf(key, sizeof key, WIN_UTILS_NETBT_KEY_FORMAT, pszAdapter);
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                               nullptr));
    ml_RegSetValueEx(h, WIN_UTILS_NETBIOS_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwOption), 4);
    ml_RegCloseKey(h);
  }
  void SetPrimary(const char* pszAdapter) {
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, &h, nullptr));
    // The length of a registry string includes its closing zero, so "eth0" is stored with 5 bytes.
    ml_RegSetValueEx(h, WIN_UTILS_PRIMARY_ADAPTER_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszAdapter),
                     static_cast<DWORD>(strlen(pszAdapter) + 1));
    ml_RegCloseKey(h);
  }
};

TEST_F(AdaptersTest, PrimaryAndCifsAdapters) {
  struct {
    const char* what;
    std::vector<WIN_UTILS_ADAPTER_INFO_def> adapters;
    std::vector<std::pair<const char*, DWORD>> netbios;
    const char* configured;
    // Positions in the full adapter list, -1 for none. Adapters that are passed over still count,
    // so eth2 behind three unusable ones is 3. Only a missing primary makes the result 0; a
    // missing CIFS adapter does not.
    int result, primary, cifs;
  } cases[] = {
      {"one adapter", {Adapter("eth0", "10.0.0.5")}, {}, nullptr, 1, 0, -1},
      {"NetBIOS off everywhere",
       {Adapter("eth0", "10.0.0.5"), Adapter("eth1", "10.0.1.5")},
       {{"eth0", 2}, {"eth1", 2}},
       nullptr,
       0,
       -1,
       0},
      {"a CIFS adapter", {Adapter("eth0", "10.0.0.5"), Adapter("eth1", "10.0.1.5")}, {{"eth1", 2}}, nullptr, 1, 0, 1},
      {"NetBIOS on counts as default", {Adapter("eth0", "10.0.0.5")}, {{"eth0", 1}}, nullptr, 1, 0, -1},
      {"loop-back, down and unaddressed adapters are passed over",
       {Adapter("lo", "127.0.0.1", true, true), Adapter("eth0", "10.0.0.5", false), Adapter("eth1", "0.0.0.0"),
        Adapter("eth2", "10.0.2.5")},
       {},
       nullptr,
       1,
       3,
       -1},
      {"the configured primary", {Adapter("lo", "127.0.0.1", true, true), Adapter("eth0", "10.0.0.5")}, {}, "lo", 1, 0, -1},
      {"a configured adapter that is missing", {Adapter("eth0", "10.0.0.5")}, {}, "eth9", 0, -1, -1},
      {"no adapters", {}, {}, nullptr, 0, -1, -1},
  };
  for (const auto& c : cases) {
    // Registry values outlive a case, so the options of the two adapters that the cases change are
    // deleted before the next one sets its own.
    ml_RegDeleteKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_eth0");
    ml_RegDeleteKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_eth1");
    // An empty name counts as none configured, and the first fitting adapter is taken. A name that
    // is configured binds: eth9 is missing, and eth0 is not used in its place, while a named
    // loop-back adapter is accepted.
    SetPrimary(c.configured ? c.configured : "");
    g_adapters = c.adapters;
    for (auto& [name, option] : c.netbios) SetNetbios(name, option);
    EXPECT_EQ(c.result, WinUtils_S_InitCards()) << c.what;
    EXPECT_EQ(c.primary, WinUtils_iPrimaryAdapterIndex) << c.what;
    EXPECT_EQ(c.cifs, WinUtils_iCifsAdapterIndex) << c.what;
    EXPECT_EQ(c.cifs >= 0 ? 1 : 0, WinUtils_S_IsCifsAdapterExist()) << c.what;
  }
  EXPECT_TRUE(TraceHas("WinUtils_S_InitCards: Can't find valid primary card, exit"));
  EXPECT_TRUE(TraceHas("WinUtils_S_InitCards: Can't find any valid 'file level restore' CIFS card"));
}

TEST_F(AdaptersTest, ReadsByPositionPrimaryOrCifs) {
  g_adapters = {Adapter("eth0", "10.0.0.5"), Adapter("eth1", "10.0.1.5")};
  SetNetbios("eth1", 2);
  SetNetbios("eth0", 7);  // a value the system never writes reads as -1 ...
  EXPECT_EQ(0, WinUtils_S_InitCards());  // ... and such an adapter cannot be primary
  SetNetbios("eth0", 1);
  ASSERT_EQ(1, WinUtils_S_InitCards());
  EXPECT_STREQ("eth0", WinUtils_sPrimaryAdapter.szAdapterName);
  EXPECT_EQ(Address("10.0.0.5"), WinUtils_sPrimaryAdapter.dwIPAddress);
  EXPECT_EQ(1, WinUtils_sPrimaryAdapter.iNetbiosOption);
  EXPECT_EQ(2, WinUtils_sCifsAdapter.iNetbiosOption);
  EXPECT_EQ(2, WinUtils_S_GetNumberOfAdaptors());
  DWORD value = 0;
  // The adapter argument is either a position or one of the special numbers for the primary and
  // the CIFS adapter, which lead to the positions found by WinUtils_S_InitCards.
  struct {
    int adapter;
    const char* address;
  } reads[] = {{WIN_UTILS_PRIMARY_ADAPTER, "10.0.0.5"}, {WIN_UTILS_CIFS_ADAPTER, "10.0.1.5"}, {1, "10.0.1.5"}};
  for (const auto& r : reads) {
    ASSERT_EQ(1, WinUtils_S_GetIPAddr(r.adapter, &value)) << r.adapter;
    EXPECT_EQ(Address(r.address), value) << r.adapter;
  }
  EXPECT_EQ(0, WinUtils_S_GetIPAddr(WIN_UTILS_NO_ADAPTER, &value));
  // With two adapters the valid positions are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(0, WinUtils_S_GetIPAddr(2, &value));
  ASSERT_EQ(1, WinUtils_S_GetSubnetMask(0, &value));
  EXPECT_EQ(Address("255.255.255.0"), value);
  ASSERT_EQ(1, WinUtils_S_GetDefaultGateway(WIN_UTILS_PRIMARY_ADAPTER, &value));
  EXPECT_EQ(Address("10.0.0.1"), value);
  INT option = 0;
  ASSERT_EQ(1, WinUtils_S_GetNetbiosOption(1, &option));
  EXPECT_EQ(2, option);
  char name[8];
  DWORD length = sizeof name;
  ASSERT_EQ(1, WinUtils_S_GetAdapterFriendlyName(0, name, &length));
  EXPECT_STREQ("eth0", name);
  // "eth0" needs five bytes with its closing zero, so a size of 4 is one too small and the call
  // fails.
  length = 4;
  EXPECT_EQ(0, WinUtils_S_GetAdapterFriendlyName(0, name, &length));
}

// Adds the customer log and a known starting point: eth0 is the primary adapter and eth1, with
// NetBIOS off, the CIFS adapter. WinUtils_S_InitCards runs last because it needs the list and the
// registry value, and later checks compare against the addresses it found. Tests then change
// g_adapters and run the check.
class AddressCheckTest : public AdaptersTest {
 protected:
  void SetUp() override {
    AdaptersTest::SetUp();
    ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
    ASSERT_EQ(1, CLOG_S_Init());
    CLOG_flEnabled = 1;
    g_adapters = {Adapter("eth0", "10.0.0.5"), Adapter("eth1", "10.0.1.5")};
    SetNetbios("eth1", 2);
    ASSERT_EQ(1, WinUtils_S_InitCards());
  }
  std::vector<std::string> Clog() { return SetLines(DataFolder() + "/clog", CLOG_NUMBER_OF_FILES); }
  bool ClogHas(const std::string& text) {
    for (const std::string& l : Clog())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(AddressCheckTest, UnchangedAddressesAskForNothing) {
  EXPECT_EQ(1, WinUtils_S_CheckCurrentCardInfo());
  EXPECT_EQ(0u, MGR_flResetAppliance);
  EXPECT_TRUE(Clog().empty());
}

TEST_F(AddressCheckTest, ChangedPrimaryAddressRestartsTheServer) {
  // Only the address differs. Name and position stay the same, so the check sees the same adapter
  // with a new address.
  g_adapters[0] = Adapter("eth0", "10.0.0.6");
  WinUtils_S_CheckCurrentCardInfo();
  EXPECT_EQ(1u, MGR_flResetAppliance);
  EXPECT_TRUE(ClogHas("QVS1504I The address of the primary network adapter changed from 10.0.0.5 to 10.0.0.6"));
  EXPECT_TRUE(TraceHas("CheckCurrentCardInfo: The Ip address of the primary adapter was change need to restart "
                       "BriskoServer."));
}

TEST_F(AddressCheckTest, VanishedCifsAdapterCountsAsAddressZero) {
  // Removes eth1, the CIFS adapter. The primary is unchanged, so the restart request comes from
  // the missing adapter alone.
  g_adapters.pop_back();
  WinUtils_S_CheckCurrentCardInfo();
  EXPECT_EQ(1u, MGR_flResetAppliance);
  EXPECT_TRUE(ClogHas("QVS1505I The address of the file-level restore network adapter changed from 10.0.1.5 to 0.0.0.0"));
  EXPECT_TRUE(TraceHas("CheckCurrentCardInfo: GetAdapterInfoByIndex Failed FOR cifs."));
}

TEST_F(AddressCheckTest, UnreadableAdapterListIsLoggedAndCheckedAgainNeverTakenForAChange) {
  g_listFails = true;
  // The fake source fails without setting errno, so a reason for the failure is put there
  // beforehand.
  errno = EMFILE;
  for (int i = 0; i < 3; ++i) WinUtils_S_CheckCurrentCardInfo();
  EXPECT_EQ(0u, MGR_flResetAppliance);
  EXPECT_TRUE(Clog().empty());
  int lines = 0;
  for (const std::string& l : TraceLines()) lines += l.find("can't read the network adapters") != std::string::npos;
  // Three failing checks in a row leave a single line, so a lasting failure does not fill the
  // trace.
  EXPECT_EQ(1, lines);
  // Once the list reads again, a real change is still seen.
  g_listFails = false;
  g_adapters[0] = Adapter("eth0", "10.0.0.6");
  WinUtils_S_CheckCurrentCardInfo();
  EXPECT_EQ(1u, MGR_flResetAppliance);
  // Three calls count as six failed checks, two for each call. The count is reported once the list
  // can be read again.
  EXPECT_TRUE(TraceHas("the network adapters were read after 6 failed checks"));
}

TEST_F(AddressCheckTest, StoppedCheckDoesNothing) {
  EXPECT_EQ(1, WinUtils_S_StopCheckCurrentCardInfo());
  // A change that would ask for a restart in a running check, as the test of the primary address
  // shows. After the stop it leaves neither a request nor a log entry.
  g_adapters[0] = Adapter("eth0", "10.0.0.6");
  WinUtils_S_CheckCurrentCardInfo();
  EXPECT_EQ(0u, MGR_flResetAppliance);
  EXPECT_TRUE(Clog().empty());
}

TEST(HostNames, NamesOfThisMachine) {
  TestRoot root;
  char host[256], system[256] = "";
  gethostname(system, sizeof system - 1);
  DWORD size = sizeof host;
  ASSERT_EQ(1, WinUtils_S_GetHostName(host, &size));
  EXPECT_STREQ(system, host);
  // On success the size comes back as the length without the closing zero. When the buffer is too
  // small it is the size needed with it, so a name of five letters gives 5 here and 6 below.
  EXPECT_EQ(strlen(system), size);
  size = 2;
  EXPECT_EQ(0, WinUtils_S_GetHostName(host, &size));
  EXPECT_EQ(strlen(system) + 1, size);

  char full[512];
  DWORD length = 1;
  EXPECT_EQ(0, WinUtils_S_GetDnsFullyQualifiedName(full, &length));
  const DWORD needed = length;
  length = sizeof full;
  ASSERT_EQ(1, WinUtils_S_GetDnsFullyQualifiedName(full, &length));
  // The first call only asked for the size, which includes the closing zero; the successful call
  // reports one less.
  EXPECT_EQ(needed - 1, length);
  // The host name may already contain a domain. Without a dot, find returns npos and substr keeps
  // the whole name.
  const std::string shortName = std::string(system).substr(0, std::string(system).find('.'));
  EXPECT_EQ(0u, std::string(full).find(shortName + "@"));

  // Starts as a value that is neither result, so both the loop-back address and the 0 after the
  // failed lookup must have been written by the calls.
  DWORD address = 1;
  ASSERT_EQ(1, WinUtils_S_GetIPAddrByHostName("localhost", &address));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), address);
  EXPECT_EQ(0, WinUtils_S_GetIPAddrByHostName("", &address));
  EXPECT_EQ(0u, address);
  // This machine already holds the loop-back address, and the answer for it is 0.
  EXPECT_EQ(0, WinUtils_S_CheckIPAddrAvailability("127.0.0.1"));
}

}  // namespace
