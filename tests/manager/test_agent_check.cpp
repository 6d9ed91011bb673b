// The volume groups against the volumes a real test agent reports: a volume
// the agent knows under another name is a mismatch (its text and update
// category 10), and a mount-point volume takes the signature the agent gives.
#include "ManagerFixture.h"
#include "agents/AgiFixture.h"
#include "manager/MgrClasses.h"

#include <cstdio>
#include <string>

namespace {

class AgentCheck : public AgiTest {
 protected:
  static void SetUpTestSuite() {
    StartManagerForSuite();
    MGR_S_Stop();  // pools and locks stay; the threads must not see start-up end
  }
  void SetUp() override {
    AgiTest::SetUp();
    PlaceManagerFiles(root);
    OpenTestSession();
  }
  void TearDown() override {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    MGR_CleanClassesList();
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    AgiTest::TearDown();
  }
  // The sample "conf.txt" with the first volume group's volumes replaced.
  void WriteVolumes(const std::string& volumes) {
    std::string text = ReadWholeFile(ManagerFixture("conf.txt"));
    const std::string from = "\tSignature 1a2b on alpha VolLetter C:\n\tSignature 0 on vault VolLetter V:\n";
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), volumes);
    WriteWholeFile(szMGRConf, text);
  }
  static std::string Hex(DWORD v) {
    char s[16];
    snprintf(s, sizeof s, "%x", v);
    return s;
  }
  static std::string Mismatch() {
    char text[MGR_CONFIG_MISMATCH_SIZE];
    EXPECT_EQ(MGR_S_GetMGRConfigMismatchString(text), 1);
    return text;
  }
  static bool Category10() { return (TakeUpdateMask() & (1u << MGR_UPDATE_CATEGORY_CONFIG_MISMATCH)) != 0; }
};

TEST_F(AgentCheck, VolumeUnderAnotherNameIsAMismatch) {
  qvpeer::DiscoveryProfile profile;
  profile.name = "linuxbox";
  profile.disks = {{0x1234ABCD, 4194304, 261, 255, 63, 0, "/dev/sda"}};
  profile.volumes = {{"/home", 0x1234ABCD, 2048, 1000000}, {"/data", 0x1234ABCD, 1002048, 2000000}};
  Agent& agent = Connect(profile);
  ASSERT_NE(nullptr, Discovered(agent.address));
  const DWORD home = qvpeer::SimpleVolumeSignature(0x1234ABCD, 2048, 1000000);
  const DWORD data = qvpeer::SimpleVolumeSignature(0x1234ABCD, 1002048, 2000000);

  // "/home" as the agent reports it, "/data" by its mount point, then the
  // home volume's signature under the name "/srv".
  WriteVolumes("\tSignature " + Hex(home) + " on linuxbox VolLetter /home\n" +
               "\tMount point /data LINUXBOX\n" +
               "\tSignature " + Hex(home) + " on linuxbox VolLetter /srv\n");
  ASSERT_EQ(MGR_UpdateClassList(), 1);
  EXPECT_NE(MGR_S_GetVolumeByClassIDAndSignature(1, data), nullptr);
  TakeUpdateMask();
  EXPECT_EQ(MGR_S_CheckClassesListWithAgentVolumes(), 0);
  EXPECT_EQ(Mismatch(), "linuxbox|/srv|" + Hex(home));
  EXPECT_TRUE(Category10());

  // The group mended: no mismatch, the category cleared.
  WriteVolumes("\tSignature " + Hex(home) + " on linuxbox VolLetter /home\n" +
               "\tSignature " + Hex(data) + " on LinuxBox VolLetter /data\n" +
               "\tSignature 77 on SAN_Layout VolLetter /srv\n");
  ASSERT_EQ(MGR_UpdateClassList(), 1);
  SetUpdateStatus(MGR_UPDATE_CATEGORY_CONFIG_MISMATCH, 1);
  EXPECT_EQ(MGR_S_CheckClassesListWithAgentVolumes(), 1);
  EXPECT_EQ(Mismatch(), "");
  EXPECT_FALSE(Category10());

  // A lock held elsewhere past the wait: 0 with nothing changed.
  SetUpdateStatus(MGR_UPDATE_CATEGORY_CONFIG_MISMATCH, 1);
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  EXPECT_EQ(MGR_S_CheckClassesListWithAgentVolumes(), 0);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  EXPECT_TRUE(Category10());
}

}  // namespace
