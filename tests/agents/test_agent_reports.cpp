// The reports for the administrative clients over a test agent's disk: a
// rebuild after the agent's discovery writes "vminfo.txt" with the agent's
// disk, its partitions and its agent's name (equal to a golden file), and the
// storage layout text names the disk "DAS" with its agent.
#include "AgiFixture.h"
#include "TestAgentDiskChannel.h"
#include "foundation/Date.h"
#include "manager/MgrShow.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VMReport.h"
#include "volumes/VMUpdate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr DWORD kAgentDisk = 0x7E57D15C;
constexpr DWORD kSectors = 8192;

LONGLONG FixedNow() { return 1307009103000LL; }  // Thu, 02 Jun 2011 10:05:03 GMT

class AgentReportsTest : public AgiTest {
 protected:
  void SetUp() override {
    AgiTest::SetUp();
    if (HasFatalFailure()) return;
    if (std::system("command -v sfdisk >/dev/null 2>&1") != 0) GTEST_SKIP() << "sfdisk is not installed";
    DATE_S_SetNowSource(FixedNow);
    ASSERT_EQ(1, VM_S_Init());
    ASSERT_EQ(1, FSWINDOWS_S_Init());
    ASSERT_EQ(1, DC_S_Init());
    ASSERT_EQ(1, FSInitialize());
    m_started = true;
  }
  void TearDown() override {
    m_agents.clear();
    m_disks.reset();
    if (m_started) {
      FS_S_Stop();
      DC_S_Stop();
      FSWINDOWS_S_Stop();
    }
    DATE_S_SetNowSource(nullptr);
    AgiTest::TearDown();
  }
  // A test agent "reporter" whose disk holds an MBR of two partitions 100
  // sectors apart; discovered, and its disk served over the agent link.
  void StartAgent() {
    const std::string image = root / "agentdisk";
    ASSERT_EQ(0, std::system(("truncate -s " + std::to_string(kSectors * 512) + " " + image +
                              " && printf 'label: dos\\nstart=2048, size=2048, type=83\\nstart=4196, size=2048, type=7\\n'"
                              " | sfdisk -q " + image + " >/dev/null 2>&1").c_str()));
    qvpeer::DiscoveryProfile profile;
    profile.name = "reporter";
    profile.disks.push_back({kAgentDisk, kSectors, 1, 255, 63, 0, "/dev/sdz"});
    qvpeer::DiskChannelOptions options;
    options.bindAddress = NextAgentAddress();
    m_disks = std::make_unique<qvpeer::DiskChannelAgent>(options);
    m_disks->AddDisk(kAgentDisk, image);
    const DWORD rebuilds = VM_dwRebuilds.load();
    Agent& a = Connect(profile, options.bindAddress);
    qvpeer::ServeDisksOverLink(*a.link, *m_disks);
    ASSERT_NE(nullptr, Discovered(a.address));
    // The end of discovery posts an update of the agent's volumes; it must
    // not run across the test's own update.
    WaitFor([&] { return VM_dwRebuilds.load() != rebuilds; }, 5000);
  }
  bool m_started = false;
  std::unique_ptr<qvpeer::DiskChannelAgent> m_disks;
};

TEST_F(AgentReportsTest, TheDumpAndTheLayoutShowTheAgentsDisk) {
  StartAgent();
  if (HasFatalFailure()) return;
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  const std::string text = ReadWholeFile(DataFolder() + "/vminfo.txt");
  const std::string path = std::string(QV_TESTS_DIR) + "/fixtures/volumes/vminfo_agent.txt";
  if (getenv("QV_WRITE_GOLDEN")) WriteWholeFile(path, text);
  EXPECT_EQ(ReadWholeFile(path), text);
  EXPECT_NE(std::string::npos, text.find("DiskNumber\t\t=\t10000\nPhysicalName\t=\t/dev/sdz\nDASServer\t\t=\treporter\n"));

  char layout[4096];
  DWORD length = sizeof layout;
  ASSERT_EQ(1, MGR_Build_SANLayout(layout, &length, 0));
  // The file-system layer numbers unformatted volumes 10, a type without a
  // name in the layout's table: shown by its number.
  EXPECT_EQ(
      "!@#!@#Disk0$10000$DAS$reporter$/dev/sdz$Basic$4.000 MB$$$16$1$0$0"
      "$!@#!@#Vol0$Basic$10$becae3f3$$1.000 MB$!@#!@#Vol1$Basic$10$bf0e03f3$$1.000 MB",
      std::string(layout, length));
}

}  // namespace
