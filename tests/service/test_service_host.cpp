// The service host's switches and modes: "-Service" and "-UnregServer" on a
// root, the AppID registration, service mode under the stand-in service
// manager, and the small helpers of the entry.
#include "platform/Registry.h"
#include "platform/mlWin.h"
#include "service/ServerProcess.h"
#include "service/ServiceHost.h"

#include <sys/stat.h>

namespace {

const std::vector<std::string> kFast = {"--agent-port", "0", "--disk-channel-port", "0", "--clock-scale", "20"};

class ServiceHostTest : public RootedTest {
 protected:
  std::string Root() const { return root.Path(); }
  std::string Console() const { return root / "console.txt"; }
  std::string Unit() const { return root / "systemd/quorvane-server.service"; }
  // Runs a switch to its end; the exit status.
  int RunSwitch(const std::string& sw) {
    ServerProcess p;
    if (!p.Start(Root(), {sw}, Console())) return -1;
    return p.Wait(10000);
  }
  // The registry store's entries, without its comment lines.
  std::vector<std::string> RegistryEntries() {
    std::vector<std::string> out;
    std::istringstream in(ReadWholeFile(root / REG_STORE_FILE_NAME));
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
  }
  std::string AppIdValue(const char* pszName) {
    HKEY key = nullptr;
    if (ml_RegOpenKeyEx(HKEY_CLASSES_ROOT, "AppID\\" SVCHOST_APPID_GUID, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return "<no key>";
    char text[260] = "";
    DWORD type = 0, size = sizeof text;
    LONG rc = ml_RegQueryValueEx(key, pszName, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    ml_RegCloseKey(key);
    return rc == ERROR_SUCCESS ? text : "<no value>";
  }
};

TEST_F(ServiceHostTest, ServiceThenUnregServerLeaveTheRootAsItWas) {
  // Something else already in the registry stays untouched.
  HKEY other = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &other, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(other, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2));
  ml_RegCloseKey(other);
  const std::vector<std::string> before = RegistryEntries();

  ASSERT_EQ(0, RunSwitch("-Service")) << ReadWholeFile(Console());
  EXPECT_EQ(SVCHOST_SERVICE_NAME, AppIdValue("LocalService"));
  EXPECT_EQ("-Service", AppIdValue("ServiceParameters"));
  std::string unit = ReadWholeFile(Unit());
  EXPECT_NE(std::string::npos, unit.find("ExecStart=" + ServerExecutable() + " --root " + Root() + "\n")) << unit;
  for (const char* line : {"Type=simple\n", "KillMode=process\n", "StartType=demand\n", "Dependencies=RPCSS\n",
                           "ServiceName=QuorvaneServer\n"})
    EXPECT_NE(std::string::npos, unit.find(line)) << line;

  ASSERT_EQ(0, RunSwitch("/UnregServer"));
  EXPECT_EQ(before, RegistryEntries());
  struct stat st;
  EXPECT_NE(0, stat((root / "systemd").c_str(), &st));
}

TEST_F(ServiceHostTest, RegServerRegistersWithoutAService) {
  ASSERT_EQ(0, RunSwitch("-regserver"));
  EXPECT_EQ("<no value>", AppIdValue("LocalService"));
  EXPECT_EQ("quelm", AppIdValue(""));
  EXPECT_FALSE(FileExists(Unit()));
  // "-Service" followed by more text is no switch: the server just runs.
  ServerProcess server;
  ASSERT_TRUE(server.Start(Root(), {"--agent-port", "0", "--disk-channel-port", "0", "--clock-scale", "20", "-Service", "extra"}, Console()));
  ASSERT_TRUE(WaitFor([&] { return !EventsWithId(Root(), 1531).empty(); }, 30000)) << ReadWholeFile(Console());
  EXPECT_FALSE(FileExists(Unit()));
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(10000));
}

TEST_F(ServiceHostTest, ServiceModeStopsOnTheManagersStopControl) {
  ASSERT_EQ(0, RunSwitch("-Service"));
  // Started the way systemd starts a unit.
  ServerProcess service;
  ASSERT_TRUE(service.Start(Root(), kFast, Console(), {"INVOCATION_ID=0123456789abcdef"}));
  ASSERT_TRUE(WaitFor([&] { return !EventsWithId(Root(), 1531).empty(); }, 30000)) << ReadWholeFile(Console());
  const std::string pidFile = root / "systemd/quorvane-server.pid";
  EXPECT_EQ(std::to_string(service.Pid()) + "\n", ReadWholeFile(pidFile));
  // Unregistering stops the running service, then removes its unit.
  ASSERT_EQ(0, RunSwitch("-UnregServer"));
  EXPECT_EQ(0, service.Wait(10000));
  EXPECT_EQ(1u, EventsWithId(Root(), 5008).size());
  EXPECT_FALSE(FileExists(Unit()));
}

TEST(ServiceHostHelpers, FindOneOfStepsPastTheFirstCharacterOfTheSet) {
  const char* text = "ab-c/d";
  EXPECT_EQ(text + 3, FindOneOf(text, "-/"));
  EXPECT_EQ(text + 5, FindOneOf(text + 3, "-/"));
  EXPECT_EQ(nullptr, FindOneOf(text + 5, "-/"));
  EXPECT_EQ(nullptr, FindOneOf("", "-/"));
  EXPECT_EQ(nullptr, FindOneOf(nullptr, "-/"));
}

TEST_F(ServiceHostTest, ClipboardTakesLinesUpTo255BytesWithWindowsEndings) {
  const std::string clipboard = root / SVCHOST_CLIPBOARD_FILE;
  EXPECT_EQ(1, INI_S_AddToClipboard("one\n"));
  EXPECT_EQ(1, INI_S_AddToClipboard("two\r\n"));
  EXPECT_EQ(1, INI_S_AddToClipboard("\n"));
  EXPECT_EQ(0, INI_S_AddToClipboard(std::string(256, 'x').c_str()));
  EXPECT_EQ(1, INI_S_AddToClipboard(std::string(255, 'y').c_str()));
  EXPECT_EQ("one\r\ntwo\r\n\n" + std::string(255, 'y'), ReadWholeFile(clipboard));
  EXPECT_EQ(1, INI_S_AddToClipboard(""));
  EXPECT_EQ("", ReadWholeFile(clipboard));
}

}  // namespace
