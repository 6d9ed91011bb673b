// The CIFS server read by Debian's smbclient and smbcacls over SMB1: the
// share list, listings, reads, refused writes and logons, the security
// descriptor, the share table's names and paths, and the SMB thread's loop
// (slots, one request per pass, parked requests, start-up gate).
#include "catalog/CifsFixture.h"
#include "foundation/QuelmThread.h"

#include <atomic>
#include <cstring>
#include <regex>

namespace {

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(CifsTest, ListsTheSharesOfTheShareTable) {
  Start();
  std::vector<std::string> argv = {Program("smbclient"), "-L", "//127.0.0.1", "-g"};
  std::string out = Tool(argv);
  EXPECT_NE(out.find("IPC|IPC$|IPC Service"), std::string::npos) << out;
  EXPECT_NE(out.find("Disk|simple|simple logic view"), std::string::npos) << out;
  EXPECT_NE(out.find("Disk|advanced|advanced logic view"), std::string::npos) << out;
}

TEST_F(CifsTest, ListsTheTreeWithSizesAndTimes) {
  Start();
  int code = -1;
  std::string out = Client("simple", "ls; ls docs\\deep\\*", &code);
  EXPECT_EQ(0, code) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\s+docs\s+D\s+0\s+Tue Nov 14 2\d:13:20 2023)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\s+big\.bin\s+A\s+5242880\s)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\s+note\.txt\s+A\s+20\s)"))) << out;
  EXPECT_NE(out.find("blocks of size 4096."), std::string::npos) << out;
}

TEST_F(CifsTest, GetsFilesByteForByte) {
  Start();
  int code = -1;
  std::string out = Client("simple", "get big.bin " + (root / "big.bin") + "; get docs\\deep\\note.txt " +
                                         (root / "note.txt"), &code);
  EXPECT_EQ(0, code) << out;
  std::string got = ReadWholeFile(root / "big.bin");
  std::vector<uint8_t> want = memfs::BigContent();
  ASSERT_EQ(want.size(), got.size());
  EXPECT_EQ(0, memcmp(want.data(), got.data(), want.size()));
  EXPECT_EQ("hello from the deep\n", ReadWholeFile(root / "note.txt"));
}

TEST_F(CifsTest, ListsAThreeThousandEntryDirectoryAcrossFindNext) {
  Start();
  std::string out = Client("simple", "ls many\\*");
  EXPECT_EQ(3000, CountLines(out, " file_")) << out.substr(0, 2000);
  EXPECT_NE(out.find("file_0000.txt"), std::string::npos);
  EXPECT_NE(out.find("file_2999.txt"), std::string::npos);
}

TEST_F(CifsTest, RefusesEveryChange) {
  Start();
  WriteWholeFile(root / "local.txt", "data");
  const std::string cases[] = {"put " + (root / "local.txt") + " new.txt", "mkdir newdir", "rm big.bin",
                               "rename big.bin other.bin", "rmdir docs"};
  for (const std::string& c : cases) {
    std::string out = Client("simple", c);
    EXPECT_NE(out.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << c << "\n" << out;
  }
  EXPECT_EQ(5242880, static_cast<int>(memfs::Find(u"\\simple\\big.bin")->size));
}

TEST_F(CifsTest, RefusesAWrongPassword) {
  Start();
  int code = -1;
  std::string out = Client("simple", "ls", &code, "test%wrong");
  EXPECT_NE(0, code) << out;
  EXPECT_NE(out.find("session setup failed: ERRSRV:ERRbadpw"), std::string::npos) << out;
  EXPECT_EQ(std::string::npos, out.find("big.bin"));
}

TEST_F(CifsTest, ShareNamesMatchWithoutCaseAndDevicePathsStayExact) {
  Start();
  int code = -1;
  std::string out = Client("SIMPLE", "ls", &code);
  EXPECT_EQ(0, code) << out;
  EXPECT_NE(out.find("big.bin"), std::string::npos) << out;
  out = Client("Advanced", "ls", &code);
  EXPECT_EQ(0, code) << out;
  EXPECT_NE(out.find("all_snapshots"), std::string::npos) << out;
  bool simple = false, advanced = false;
  for (const std::u16string& p : memfs::SeenPaths()) {
    EXPECT_TRUE(p.rfind(u"\\simple", 0) == 0 || p.rfind(u"\\advanced", 0) == 0);
    simple |= p == u"\\simple";
    advanced |= p == u"\\advanced";
  }
  EXPECT_TRUE(simple && advanced);
}

TEST_F(CifsTest, ASeventeenthConnectionIsClosedAtOnce) {
  Start();
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) held.push_back(Connect(port));
  ASSERT_TRUE(WaitFor([] { return CIFS_dwConnections == 16; })) << CIFS_dwConnections;
  int extra = Connect(port);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(std::vector<uint8_t>{0xEE}, ReadFrame(extra, 5000));
  close(extra);
  // The sixteen are served still.
  auto f = NegotiateFrame({"NT LM 0.12"});
  ASSERT_EQ(static_cast<ssize_t>(f.size()), send(held[15], f.data(), f.size(), 0));
  std::vector<uint8_t> reply = ReadFrame(held[15], 5000);
  ASSERT_GT(reply.size(), 40u);
  EXPECT_EQ(0x72, reply[8]);
  for (int s : held) close(s);
  EXPECT_TRUE(WaitFor([] { return CIFS_dwConnections == 0; }));
}

TEST_F(CifsTest, TwoBusyClientsGetOneRequestPerPass) {
  Start();
  std::atomic<int> done{0};
  std::string a = root / "a.bin", b = root / "b.bin";
  std::thread t1([&] {
    Client("simple", "get big.bin " + a);
    ++done;
  });
  std::thread t2([&] {
    Client("simple", "get big.bin " + b);
    ++done;
  });
  t1.join();
  t2.join();
  EXPECT_EQ(5242880u, ReadWholeFile(a).size());
  EXPECT_EQ(5242880u, ReadWholeFile(b).size());
  EXPECT_EQ(1u, CIFS_dwMostServedInPass.load());
}

TEST_F(CifsTest, NothingListensBeforeTheStartUpIsComplete) {
  GEN_flInitializationStageCompleted = 0;
  ASSERT_EQ(1, usrCifsInit());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(1, CIFS_S_SmbThreadState());
  EXPECT_EQ(-1, MTM_sock_fd.load());
  EXPECT_EQ(0, nb_GetNamePort());
  GEN_flInitializationStageCompleted = 1;
  EXPECT_TRUE(WaitFor([] { return CIFS_S_SmbThreadState() == 2; }));
  EXPECT_TRUE(WaitFor([] { return nb_GetNamePort() != 0; }));
}

TEST_F(CifsTest, ASecondStartChangesNothing) {
  Start();
  auto count = [] {
    int n = 0;
    for (DWORD i = 0; i < OS_S_GetThreadCount(); ++i)
      for (const char* name : {"smb", "nbnd_main", "nbdd_main"})
        n += strcmp(OS_S_GetThreadEntry(i)->szName, name) == 0;
    return n;
  };
  EXPECT_EQ(3, count());
  int listener = MTM_sock_fd;
  EXPECT_EQ(1, usrCifsInit());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(3, count());
  EXPECT_EQ(listener, MTM_sock_fd.load());
  EXPECT_EQ(port, nb_GetSockPortFromDB(MTM_sock_fd));
}

TEST_F(CifsTest, WithTheSessionPortHeldTheSmbThreadEnds) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(holder, 5));
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  SMB_sPorts.wSessionPort = ntohs(a.sin_port);
  ASSERT_EQ(1, usrCifsInit());
  EXPECT_TRUE(WaitFor([] { return CIFS_S_SmbThreadState() == 0; }));
  EXPECT_EQ(-1, MTM_sock_fd.load());
  close(holder);
}

// A negotiate hook that parks the first pass and answers the resumed one.
std::atomic<int> g_negotiatePasses{0};
int ParkingNegotiate(const SMB_LOGON_CONTEXT_def* c, uint8_t challenge[8]) {
  ++g_negotiatePasses;
  if (!c->flResumed) return SMB_PARKED;
  memset(challenge, 0x5A, 8);
  return 1;
}

class CifsParkTest : public CifsTest {
 protected:
  SMB_NEGOTIATE_HOOK_def Negotiate() override { return ParkingNegotiate; }
};

TEST_F(CifsParkTest, AParkedNegotiateIsServedAfterTheWakeUpDatagram) {
  Start();
  int s = Connect(port);
  auto f = NegotiateFrame({"PC NETWORK PROGRAM 1.0", "NT LM 0.12"});
  ASSERT_EQ(static_cast<ssize_t>(f.size()), send(s, f.data(), f.size(), 0));
  EXPECT_TRUE(ReadFrame(s, 600).empty()) << "answered before the wake-up";
  EXPECT_EQ(1, g_negotiatePasses.load());
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(nb_GetSockPortFromDB(MUM_sock_fd));
  ASSERT_NE(0, to.sin_port);
  const char wake[8] = {};
  ASSERT_EQ(8, sendto(u, wake, 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  std::vector<uint8_t> reply = ReadFrame(s, 5000);
  ASSERT_GE(reply.size(), 4u + 32 + 1 + 34 + 2 + 8);
  EXPECT_EQ(17, reply[4 + 32]);                    // word count
  EXPECT_EQ(1, reply[4 + 33]);                     // the dialect's index
  EXPECT_EQ(0x5A, reply[4 + 32 + 1 + 34 + 2]);     // the hook's challenge
  EXPECT_EQ(2, g_negotiatePasses.load());
  close(u);
  close(s);
}

}  // namespace

#include "service/ConfFixture.h"
#include "service/GeneralConf.h"

namespace {

TEST(CifsIdentity, TheServerNameIsKzAndTheHostNameCutAtSixteen) {
  struct {
    const char* host;
    const char* name;
  } cases[] = {{"abcdefghijklmnopqrst", "KZ-ABCDEFGHIJKLM"}, {"backup1", "KZ-BACKUP1"},
               {"Mixed.Case.example", "KZ-MIXED.CASE.EX"}, {nullptr, "KZSRV"}};
  for (auto& c : cases) {
    char name[CIFS_SERVER_NAME_MAX + 1];
    CIFS_S_BuildServerName(c.host, name);
    EXPECT_STREQ(c.name, name) << (c.host ? c.host : "(none)");
  }
  // On the wire: the first 15 characters.
  SMB_S_SetIdentityText(nqgac_host_name, sizeof nqgac_host_name, "KZ-ABCDEFGHIJKLM");
  EXPECT_EQ("KZ-ABCDEFGHIJKL", SMB_S_NetbiosName());
}

class CifsShareTable : public ConfFileTest {};

TEST_F(CifsShareTable, HoldsTheThreeSharesAndTheConfiguredDomain) {
  GEN_CONF_S_SetAndWrite2FileCifsDomain("CORPNET");  // as the domain command sets it
  ASSERT_STREQ("CORPNET", GEN_CONF_S_GetCifsDomain());
  EXPECT_EQ(0, smbnIntShrTbl());
  EXPECT_EQ("CORPNET", SMB_S_Domain());
  struct {
    const char16_t* asked;
    const char16_t* path;
    int index;
  } cases[] = {{u"IPC$", u"\\", 1}, {u"simple", u"\\simple", 2}, {u"SIMPLE", u"\\simple", 2},
               {u"Advanced", u"\\advanced", 3}};
  for (auto& c : cases) {
    std::u16string path;
    int index = 0;
    ASSERT_EQ(1, SMB_S_FindShare(c.asked, &path, &index));
    EXPECT_EQ(std::u16string(c.path), path);
    EXPECT_EQ(c.index, index);
  }
  EXPECT_EQ(0, SMB_S_FindShare(u"other", nullptr, nullptr));
  // The announcement goes to the configured domain's master browser.
  std::vector<uint8_t> d = nb_BuildHostAnnouncement();
  uint8_t dst[34];
  nb_EncodeName("CORPNET", 0x1D, dst);
  ASSERT_GT(d.size(), 82u);
  EXPECT_EQ(0, memcmp(d.data() + 48, dst, 34));
}

}  // namespace
