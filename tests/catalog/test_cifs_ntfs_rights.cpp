// A user of another domain over SMB, judged by a local smbd through the
// pass-through relay, reading a catalogued snapshot of an mkntfs volume: a
// host account (this process's user) gets the files whose own security
// descriptor lets it read, byte for byte as icat reads them from the image,
// and is refused the file whose descriptor denies it.
#include "NtfsSnapshotFixture.h"

#include "CifsFixture.h"
#include "catalog/cifs/Ccmain.h"
#include "catalog/cifs/Kzfs.h"
#include "catalog/cifs/UsrCifs.h"
#include "platform/Accounts.h"
#include "platform/Ldap.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "service/Conf.h"
#include "service/Init.h"

#include <pwd.h>
#include <unistd.h>

namespace {

using namespace ntfs_snapshot_test;

const char kPassword[] = "Judged by smbd 2";

class CifsNtfsRights : public NtfsSnapshotTest {
 protected:
  void SetUp() override {
    NtfsSnapshotTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"smbclient", "smbd", "pdbedit"})
      if (Program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    ASSERT_EQ(1, CONF_S_Init());
    StartEmptyUsersFile();
    if (HasFatalFailure()) return;
    users = true;
    LDAP_S_SetServer("ldap://127.0.0.1:1", "", "");  // no directory: no administrators
  }
  void TearDown() override {
    CIFS_S_Stop();
    CCMAIN_S_StopRelay();
    smbd.Stop();
    if (users) {
      LDAP_S_SetServer("", "", "");
      flUsersFileLoaded = 0;
      CRYPTO_S_Destroy();
    }
    NtfsSnapshotTest::TearDown();
  }

  LocalSmbd smbd;
  bool users = false;
};

TEST_F(CifsNtfsRights, APassThroughUserReadsWhatItsDescriptorAllowsAndIsRefusedWhatItDenies) {
  agent = ACC_S_ComputerName();
  const std::string allow = "02001c0001000000" "00001400ff011f00010100000000000100000000";
  const std::string deny = "02001c0001000000" "01001400ff011f00010100000000000100000000";
  const std::string owner = "0102000000000005" "2000000020020000", group = "010100000000000512000000";
  auto sd = [&](const std::string& dacl) { return "01000480" "30000000" "40000000" "00000000" "14000000" + dacl + owner + group; };
  ASSERT_NO_FATAL_FAILURE(MakeImage({{"open.txt", 70000}, {"closed.txt", 3000}},
                                    {"setacl /open.txt " + sd(allow), "setacl /closed.txt " + sd(deny)}));
  ASSERT_NO_FATAL_FAILURE(StoreAndCatalogue());

  // smbd judges this process's user (a host account) for the relay.
  const std::string dir = root / "smbd";
  mkdir(dir.c_str(), 0755);
  WriteWholeFile(root / "shares.conf", "");
  std::string why;
  if (!smbd.Start(dir, root / "shares.conf", &why, "  server min protocol = NT1\n  ntlm auth = ntlmv1-permitted\n"))
    GTEST_SKIP() << why;
  struct passwd* pw = getpwuid(getuid());
  ASSERT_TRUE(pw);
  const std::string me = pw->pw_name;
  ASSERT_TRUE(AddSmbdUser(smbd, dir, me, kPassword)) << ReadWholeFile(dir + "/pdbedit.out");
  SetRegistryText(INIT_SERVER_KEY, CCMAIN_PASS_THROUGH_SERVER_VALUE, "127.0.0.1");
  SetRegistryText(INIT_SERVER_KEY, CCMAIN_PASS_THROUGH_PORT_VALUE, std::to_string(smbd.Port()));
  ASSERT_EQ(1, CCMAIN_S_StartRelay());

  ASSERT_EQ(1, KZFS_Init());
  const int port = StartViewsServerWithLogons(root / "smb.conf");
  ASSERT_NE(0, port) << "the SMB thread never listened";

  const std::string folder = Path("").substr(1);
  const std::string openCopy = root / "open.copy", closedCopy = root / "closed.copy";
  const std::string commands =
      "get \"" + folder + "\\open.txt\" " + openCopy + "; get \"" + folder + "\\closed.txt\" " + closedCopy;
  const std::string out = root / "client.out";
  ::Run({Program("smbclient"), "//127.0.0.1/advanced", "-p", std::to_string(port), "-m", "NT1",
         "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no", "--option=client ipc signing=no", "-W",
         agent, "-U", me + "%" + kPassword, "-s", root / "smb.conf", "-c", commands},
        out);
  const std::string text = ReadWholeFile(out);
  EXPECT_TRUE(TraceHas("create session success user - " + me)) << text;
  const std::string icat = Icat("open.txt");
  ASSERT_EQ(70000u, icat.size());
  EXPECT_TRUE(ReadWholeFile(openCopy) == icat) << text;
  EXPECT_FALSE(std::filesystem::exists(closedCopy)) << text;
  EXPECT_NE(std::string::npos, text.find("NT_STATUS_ACCESS_DENIED opening remote file")) << text;
}

}  // namespace
