// Adapter settings in a network namespace of the test's own, on dummy
// adapters (veth pairs where the kernel has no dummy type), read back with ip
// and through the adapter-reading half.
#include "service/WinUtilsCardsSet.h"

#include "platform/NetConfig.h"
#include "platform/Root.h"
#include "platform/mlWin.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Looks in four fixed directories and not in PATH, and returns the first executable match. An
// empty result makes SetUp skip the test.
std::string Program(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Stores the bytes of data exactly as given. A caller that writes a string must add the closing
// zero itself, and a number is passed as its four raw bytes.
void SetRegistry(const char* key, const char* value, DWORD type, const std::string& data) {
  HKEY h = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                             &disposition));
  ASSERT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(h, value, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                            static_cast<DWORD>(data.size())));
  ml_RegCloseKey(h);
}

// Builds a registry list of strings: each item ends with a zero and one more zero ends the list,
// so {"qv0", "qv1"} takes 4 + 4 + 1 = 9 bytes.
std::string MultiSz(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += i + '\0';
  return s + '\0';
}

DWORD Addr(const char* text) { return inet_addr(text); }

// Gives each test its own network namespace with three adapters, so real address and route changes
// cannot reach the machine's network. SetUp moves the test thread there, builds qv0 to qv2 and
// names the first two as changeable. Tests change settings through the WinUtils calls and read the
// outcome with ip or through the reading half. TearDown also runs after a skip, so it goes by what
// SetUp had reached.
class CardsTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ip = Program("ip");
    if (ip.empty()) GTEST_SKIP() << "ip (iproute2) is not installed";
    // Opened before unshare, because afterwards the same path leads to the new namespace and there
    // would be no way back.
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "network namespaces are not allowed here: " << strerror(errno);
    inNamespace = true;
    // The order of creation gives the positions 0, 1 and 2 that the tests use as adapter numbers.
    for (const char* name : {"qv0", "qv1", "qv2"}) AddAdapter(name);
    Ip({"addr", "add", "10.10.0.2/24", "dev", "qv0"});
    Ip({"addr", "add", "10.20.0.2/24", "dev", "qv1"});
    Ip({"addr", "add", "10.30.0.2/24", "dev", "qv2"});
    Ip({"route", "add", "default", "via", "10.10.0.1", "dev", "qv0", "metric", "5"});
    // The server may change qv0 and qv1; qv2 is the machine's own.
    SetRegistry(NETCFG_SETTINGS_KEY, NETCFG_MANAGED_VALUE, REG_MULTI_SZ, MultiSz({"qv0", "qv1"}));
    WinUtils_iPrimaryAdapterIndex = -1;
    WinUtils_iCifsAdapterIndex = -1;
  }
  void TearDown() override {
    // The thread goes back first, as later tests run on it too, and only then is the descriptor
    // closed. A skipped test may have neither, hence the two conditions.
    if (inNamespace) setns(home, CLONE_NEWNET);
    if (home >= 0) close(home);
    WinUtils_iCifsAdapterIndex = -1;
    LoggingTest::TearDown();
  }

  // Runs ip in the test's namespace: its output.
  std::string Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ip};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = root / "ip.out";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Normal output and error messages go to the same file, so a failing ip command shows its
    // message in the returned text.
    int fds[3] = {-1, fd, fd};
    HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, fds, false, nullptr);
    close(fd);
    EXPECT_NE(nullptr, h);
    if (!h) return "";
    WaitForSingleObject(h, 30000);
    // Starts as a failure, so a code that cannot be read is not taken for success.
    DWORD code = 1;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    lastCode = static_cast<int>(code);
    return ReadWholeFile(out);
  }
  // Tries the dummy type first and falls back to a veth pair. The far end of the pair must be up
  // as well, or the near one has no carrier. lastCode then holds the result of the last command,
  // which fails too if the pair could not be made.
  void AddAdapter(const std::string& name) {
    Ip({"link", "add", name, "type", "dummy"});
    if (lastCode != 0) {
      Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
      Ip({"link", "set", name + "p", "up"});
    }
    ASSERT_EQ(0, lastCode) << "cannot make adapter " << name;
    Ip({"link", "set", name, "up"});
  }
  std::string Addresses(const char* dev) { return Ip({"-4", "-o", "addr", "show", "dev", dev}); }
  std::string Routes(const char* dev) { return Ip({"-4", "route", "show", "default", "dev", dev}); }
  // The adapter's place in the reading half's list.
  int Position(const char* name) {
    for (int i = 0; i < WinUtils_S_GetNumberOfAdaptors(); ++i) {
      char text[WIN_UTILS_ADAPTER_NAME_SIZE];
      DWORD len = sizeof text;
      if (WinUtils_S_GetAdapterFriendlyName(i, text, &len) && strcmp(text, name) == 0) return i;
    }
    return -1;
  }
  // Starts at 99, which is no NetBIOS option, so a call that leaves the value alone is noticed.
  int Option(int adapter) {
    INT option = 99;
    EXPECT_EQ(1, WinUtils_S_GetNetbiosOption(adapter, &option));
    return option;
  }

  std::string ip;
  int home = -1;
  bool inNamespace = false;
  int lastCode = -1;
};

TEST_F(CardsTest, TheCifsAdapterGetsTheAddressTheServerSets) {
  ASSERT_EQ(1, Position("qv1"));
  ASSERT_EQ(1, WinUtils_S_SetCifsCard(1));
  EXPECT_EQ(1, WinUtils_iCifsAdapterIndex);
  EXPECT_EQ(1, WinUtils_S_IsCifsAdapterExist());
  // Making qv1 the CIFS adapter turns its NetBIOS off. That stored option is how
  // WinUtils_S_InitCards finds the adapter again, without help from the index in memory.
  EXPECT_EQ(WIN_UTILS_NETBIOS_DISABLED, Option(WIN_UTILS_CIFS_ADAPTER));
  EXPECT_EQ(WIN_UTILS_NETBIOS_DEFAULT, Option(0));
  // At the next start the reading half finds the same CIFS adapter.
  ASSERT_EQ(1, WinUtils_S_InitCards());
  EXPECT_EQ(1, WinUtils_iCifsAdapterIndex);
  EXPECT_EQ(0, WinUtils_iPrimaryAdapterIndex);

  ASSERT_EQ(1, WinUtils_S_SetIPAddr(WIN_UTILS_CIFS_ADAPTER, Addr("10.20.0.9")));
  std::string a = Addresses("qv1");
  EXPECT_NE(std::string::npos, a.find("inet 10.20.0.9/24 ")) << a;
  EXPECT_EQ(std::string::npos, a.find("inet 10.20.0.2/")) << a;
  EXPECT_NE(std::string::npos, a.find("valid_lft forever")) << a;

  ASSERT_EQ(1, WinUtils_S_SetSubnetMask(WIN_UTILS_CIFS_ADAPTER, Addr("255.255.0.0")));
  EXPECT_NE(std::string::npos, Addresses("qv1").find("inet 10.20.0.9/16 "));
  ASSERT_EQ(1, WinUtils_S_SetDefaultGateway(WIN_UTILS_CIFS_ADAPTER, Addr("10.20.0.1")));
  EXPECT_EQ("default via 10.20.0.1 proto static metric 1 \n", Routes("qv1"));
  // A new address keeps the mask and the gateway.
  ASSERT_EQ(1, WinUtils_S_SetIPAddr(WIN_UTILS_CIFS_ADAPTER, Addr("10.20.5.5")));
  EXPECT_NE(std::string::npos, Addresses("qv1").find("inet 10.20.5.5/16 "));
  EXPECT_EQ("default via 10.20.0.1 proto static metric 1 \n", Routes("qv1"));
  // A gateway of 0 removes the default route of this adapter.
  ASSERT_EQ(1, WinUtils_S_SetDefaultGateway(WIN_UTILS_CIFS_ADAPTER, 0));
  EXPECT_EQ("", Routes("qv1"));
  // The other adapters are untouched.
  EXPECT_NE(std::string::npos, Addresses("qv0").find("inet 10.10.0.2/24 "));
  EXPECT_NE(std::string::npos, Routes("qv0").find("via 10.10.0.1"));

  ASSERT_EQ(1, WinUtils_S_RemoveCifsCard());
  EXPECT_EQ(0, WinUtils_S_IsCifsAdapterExist());
  // Removal turns NetBIOS on explicitly and does not return to the default qv1 had at the
  // beginning.
  EXPECT_EQ(WIN_UTILS_NETBIOS_ENABLED, Option(1));
  EXPECT_EQ(1, WinUtils_S_RemoveCifsCard());  // none any more
}

TEST_F(CardsTest, SettingsAreRefusedOnAnAdapterTheConfigurationDoesNotName) {
  ASSERT_EQ(2, Position("qv2"));
  struct Case {
    // Puts each setter behind the same signature, so one loop can try them all. The values differ
    // from what qv2 has, so a change that got through would be seen in the checks after the loop.
    const char* what;
    int (*change)(int);
  } cases[] = {
      {"address", [](int a) { return WinUtils_S_SetIPAddr(a, Addr("10.30.0.9")); }},
      {"mask", [](int a) { return WinUtils_S_SetSubnetMask(a, Addr("255.255.0.0")); }},
      {"gateway", [](int a) { return WinUtils_S_SetDefaultGateway(a, Addr("10.30.0.1")); }},
      {"dhcp", [](int a) { return WinUtils_S_SetAutoObtainIPAddress(a, 1); }},
      {"static", [](int a) { return WinUtils_S_SetAutoObtainIPAddress(a, 0); }},
      {"netbios", [](int a) { return WinUtils_S_SetNetbiosOption(a, 2); }},
      {"dns", [](int a) { return WinUtils_S_SetDNSRegistration(a, 0); }},
      {"cifs", [](int a) { return WinUtils_S_SetCifsCard(a); }},
      {"apply", [](int a) { return WinUtils_S_ApplyChanges(a); }},
      {"netsh", [](int a) { return WinUtils_S_SendANetshInterfaceAddressCommand(a, "source=static 10.30.0.7 255.0.0.0"); }},
  };
  for (const Case& c : cases) {
    // Three kinds of refusal: position 2 exists but is not in the managed list, the second number
    // means no adapter, and 40 is past the end of the list.
    EXPECT_EQ(0, c.change(2)) << c.what;
    EXPECT_EQ(0, c.change(WIN_UTILS_NO_ADAPTER)) << c.what;
    EXPECT_EQ(0, c.change(40)) << c.what;
  }
  EXPECT_TRUE(TraceHas("WinUtils_S_SetIPAddr: adapter qv2 is not one the server may change, refused"));
  std::string a = Addresses("qv2");
  EXPECT_NE(std::string::npos, a.find("inet 10.30.0.2/24 ")) << a;
  EXPECT_EQ("", Routes("qv2"));
  EXPECT_EQ(WIN_UTILS_NETBIOS_DEFAULT, Option(2));
  EXPECT_EQ(0, WinUtils_S_IsCifsAdapterExist());
}

TEST_F(CardsTest, TheFirstAdapterMadeTheCifsAdapterIsRecordedWhereItIs) {
  ASSERT_EQ(0, Position("qv0"));
  ASSERT_EQ(1, WinUtils_S_SetCifsCard(0));
  // Position 0 is a real CIFS adapter. Code that tests the index must compare with -1 and must not
  // treat 0 as none.
  EXPECT_EQ(0, WinUtils_iCifsAdapterIndex);
  DWORD address = 0;
  ASSERT_EQ(1, WinUtils_S_GetIPAddr(WIN_UTILS_CIFS_ADAPTER, &address));
  EXPECT_EQ(Addr("10.10.0.2"), address);
  // The primary adapter is then another one.
  ASSERT_EQ(1, WinUtils_S_InitCards());
  EXPECT_EQ(0, WinUtils_iCifsAdapterIndex);
  // qv0 now has NetBIOS off and cannot be the primary, so the choice passes to qv1 at position 1.
  EXPECT_EQ(1, WinUtils_iPrimaryAdapterIndex);
}

TEST_F(CardsTest, NetbiosOptionsAndDnsRegistration) {
  // Options run from 0 to 2. The values just outside are refused and the stored option stays as it
  // was.
  EXPECT_EQ(0, WinUtils_S_SetNetbiosOption(0, 3));
  EXPECT_EQ(0, WinUtils_S_SetNetbiosOption(0, -1));
  EXPECT_EQ(WIN_UTILS_NETBIOS_DEFAULT, Option(0));
  ASSERT_EQ(1, WinUtils_S_SetNetbiosOption(0, WIN_UTILS_NETBIOS_ENABLED));
  EXPECT_EQ(WIN_UTILS_NETBIOS_ENABLED, Option(0));
  // Written straight to the registry, since the setter refuses such a value. Reading succeeds and
  // reports -1.
  DWORD odd = 7;
  SetRegistry("SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_qv0", WIN_UTILS_NETBIOS_VALUE,
              REG_DWORD, std::string(reinterpret_cast<const char*>(&odd), sizeof odd));
  EXPECT_EQ(-1, Option(0));  // a value no option has

  const char* tcpip = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\qv0";
  std::string servers = "10.0.0.53,10.0.0.54";
  SetRegistry(tcpip, WIN_UTILS_NAME_SERVER_VALUE, REG_SZ, servers + '\0');
  auto read = [&](const char* value, DWORD* type, char* buf, DWORD size) {
    HKEY h = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, tcpip, 0, KEY_READ, &h));
    EXPECT_EQ(ERROR_SUCCESS, ml_RegQueryValueEx(h, value, nullptr, type, reinterpret_cast<BYTE*>(buf), &size));
    ml_RegCloseKey(h);
  };
  for (int flag : {0, 1}) {
    ASSERT_EQ(1, WinUtils_S_SetDNSRegistration(0, flag));
    DWORD type = 0, disable = 99;
    read(WIN_UTILS_DISABLE_DYNAMIC_UPDATE_VALUE, &type, reinterpret_cast<char*>(&disable), sizeof disable);
    // The registry value says "disable", so it is the opposite of the flag: 0 is stored as 1 and 1
    // as 0.
    EXPECT_EQ(static_cast<DWORD>(1 - flag), disable);
    // Filled with zeros and read with one byte less than its size, so the text is terminated
    // whatever the registry holds.
    char text[128] = {};
    read(WIN_UTILS_NAME_SERVER_VALUE, &type, text, sizeof text - 1);
    EXPECT_EQ(servers, text);  // the servers stay as they were
  }
  // Command number 3 is refused, and so is an add whose address cannot be read, while show works
  // without parameters.
  EXPECT_EQ(0, WinUtils_S_SendANetshInterfaceDNSCommand(3, 0, "addr=10.0.0.1"));
  EXPECT_EQ(0, WinUtils_S_SendANetshInterfaceDNSCommand(WIN_UTILS_DNS_COMMAND_ADD, 0, "addr=not-an-address"));
  EXPECT_EQ(1, WinUtils_S_SendANetshInterfaceDNSCommand(WIN_UTILS_DNS_COMMAND_SHOW, 0, ""));
}

TEST_F(CardsTest, DhcpOnAndBackToTheSameStaticSettings) {
  std::string client = root / "dhclient.sh";
  // Takes the place of the DHCP client and appends its arguments to a log, one line for each run,
  // so the test can see how it was called. It needs the execute permission set below.
  WriteWholeFile(client, "#!/bin/sh\necho \"$@\" >> \"" + root / "dhcp.log" + "\"\n");
  chmod(client.c_str(), 0755);
  SetRegistry(NETCFG_SETTINGS_KEY, NETCFG_DHCP_CLIENT_VALUE, REG_SZ, client + '\0');

  ASSERT_EQ(1, WinUtils_S_SetAutoObtainIPAddress(0, 1));
  std::string run = std::string(PLAT_S_GetRoot()) + "/run/dhclient.qv0.";
  // The process and lease files carry the adapter's name. The pid file matters later, because the
  // run with -x that stops the client names the same file.
  EXPECT_EQ("-nw -pf " + run + "pid -lf " + run + "leases qv0\n", ReadWholeFile(root / "dhcp.log"));
  // The client got a lease.
  Ip({"addr", "replace", "10.10.0.2/24", "dev", "qv0", "valid_lft", "300", "preferred_lft", "300"});
  NETCFG_ADAPTER_def adapter;
  ASSERT_EQ(1, NETCFG_S_GetAdapter("qv0", &adapter));
  EXPECT_EQ(1, adapter.flDhcp);

  ASSERT_EQ(1, WinUtils_S_SetAutoObtainIPAddress(0, 0));
  EXPECT_NE(std::string::npos, ReadWholeFile(root / "dhcp.log").find("-x -pf " + run + "pid qv0\n"));
  ASSERT_EQ(1, NETCFG_S_GetAdapter("qv0", &adapter));
  EXPECT_EQ(0, adapter.flDhcp);
  // The leased address is kept but loses its time limit, which makes it static. The gateway is
  // kept too, now on a single route with metric 1 in place of the one with metric 5 from SetUp.
  std::string a = Addresses("qv0");
  EXPECT_NE(std::string::npos, a.find("inet 10.10.0.2/24 ")) << a;
  EXPECT_NE(std::string::npos, a.find("valid_lft forever")) << a;
  EXPECT_EQ("default via 10.10.0.1 proto static metric 1 \n", Routes("qv0"));
}

TEST_F(CardsTest, AddressCommandsThatCannotBeCarriedOutChangeNothing) {
  const char* bad[] = {
      "source=static 10.10.0.3 255.0.255.0 none 1",  // a mask with a hole
      "source=static 0.0.0.0 255.255.255.0",
      "source=static 10.10.0.300 255.255.255.0",
      "source=static 10.10.0.3 255.255.255.0 10.10.0.1 0",
      "source=static 10.10.0.3 255.255.255.0 10.99.0.1 1",  // a gateway out of reach
      "source=bogus",
      "",
  };
  for (const char* params : bad) EXPECT_EQ(0, WinUtils_S_SendANetshInterfaceAddressCommand(0, params)) << params;
  // The separate mask call refuses a mask with a hole as well: its one bits must be contiguous to
  // have a prefix length.
  EXPECT_EQ(0, WinUtils_S_SetSubnetMask(0, Addr("255.0.255.0")));
  std::string a = Addresses("qv0");
  EXPECT_NE(std::string::npos, a.find("inet 10.10.0.")) << a;
  EXPECT_EQ(std::string::npos, a.find("10.10.0.300")) << a;
  // Blanks around the equals sign are the command's own.
  EXPECT_EQ(1, WinUtils_S_SendANetshInterfaceAddressCommand(0, "source = static 10.10.0.4 255.255.255.0 10.10.0.1 1"));
  EXPECT_NE(std::string::npos, Addresses("qv0").find("inet 10.10.0.4/24 "));
}

}  // namespace
