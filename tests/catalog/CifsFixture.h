// Test support for the CIFS server: the server's SMB thread and NetBIOS
// services started on free loopback ports over the in-memory file system,
// smbclient and smbcacls run against it, and raw NetBIOS/SMB1 frames.
#pragma once

#include "catalog/cifs/Ccmain.h"
#include "catalog/cifs/Kzfs.h"
#include "catalog/cifs/UsrCifs.h"
#include "common/LocalSmbd.h"
#include "common/MemSmbFs.h"
#include "common/TestRoot.h"
#include "common/WaitFor.h"
#include "service/WinUtilsCards.h"
#include "platform/SmbServer.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "service/Init.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The users module over an empty users file of the test's root.
inline void StartEmptyUsersFile() {
  ASSERT_EQ(1, CRYPTO_S_Init());
  szUSERUsers_Enc[0] = 0;
  szUSERUsers[0] = 0;
  flUsersFileLoaded = 0;
  ASSERT_EQ(1, USER_S_Init());
}

// Makes the loop-back interface the CIFS adapter.
inline void UseLoopbackAsCifsAdapter() {
  WinUtils_sCifsAdapter.dwIPAddress = htonl(INADDR_LOOPBACK);
  WinUtils_sCifsAdapter.dwSubnetMask = htonl(0xFF000000u);
  WinUtils_iCifsAdapterIndex = 0;
}

class CifsTest : public RootedTest {
 protected:
  void SetUp() override {
    memfs::Build(root.Path());
    UseLoopbackAsCifsAdapter();
    SMB_sPorts = {0, 0, 0};
    GEN_flInitializationStageCompleted = 1;
    auto fs = memfs::Callbacks();
    CIFS_S_SetServiceHooks(&fs, Negotiate(), memfs::TestLogon);
    WriteWholeFile(root / "smb.conf", "[global]\n  client min protocol = NT1\n");
  }
  void TearDown() override { CIFS_S_Stop(); }
  virtual SMB_NEGOTIATE_HOOK_def Negotiate() { return nullptr; }

  // Starts the server and waits until it listens; the session port.
  int Start() {
    EXPECT_EQ(1, usrCifsInit());
    EXPECT_TRUE(WaitFor([] { return CIFS_S_SmbThreadState() == 2; })) << "the SMB thread never listened";
    port = nb_GetSockPortFromDB(MTM_sock_fd);
    return port;
  }

  std::vector<std::string> Common(const std::string& user = "test%pw") {
    return {"-p", std::to_string(port), "-m", "NT1", "--option=client min protocol=NT1",
            "--option=client ntlmv2 auth=no", "--option=client ipc signing=no", "-U", user, "-s", root / "smb.conf"};
  }

  // smbclient on a share with one command line; its output (and *code).
  std::string Client(const std::string& share, const std::string& commands, int* code = nullptr,
                     const std::string& user = "test%pw") {
    std::vector<std::string> argv = {Program("smbclient"), "//127.0.0.1/" + share};
    for (auto& a : Common(user)) argv.push_back(a);
    argv.push_back("-c");
    argv.push_back(commands);
    std::string out = root / ("client" + std::to_string(++runs) + ".out");
    int rc = ::Run(argv, out);
    if (code) *code = rc;
    return ReadWholeFile(out);
  }

  std::string Tool(std::vector<std::string> argv) {
    std::vector<std::string> common = Common();
    if (argv[0].find("smbcacls") != std::string::npos) {  // no -p: the port through the options
      common.erase(common.begin(), common.begin() + 2);
      common.push_back("--option=smb ports=" + std::to_string(port));
    }
    for (auto& a : common) argv.push_back(a);
    std::string out = root / ("tool" + std::to_string(++runs) + ".out");
    ::Run(argv, out);
    return ReadWholeFile(out);
  }

  int port = 0;
  std::atomic<int> runs{0};  // clients may run from several threads at once
};

// A TCP connection to the server's session port.
inline int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A NEGOTIATE request offering the given dialects, as a session message.
inline std::vector<uint8_t> NegotiateFrame(const std::vector<std::string>& dialects, uint16_t mid = 1) {
  std::vector<uint8_t> m = {0xFF, 'S', 'M', 'B', 0x72};
  m.resize(32, 0);
  m[10] = 0x01;  // flags2: long names
  m[30] = static_cast<uint8_t>(mid);
  m.push_back(0);  // word count
  std::vector<uint8_t> bytes;
  for (auto& d : dialects) {
    bytes.push_back(0x02);
    bytes.insert(bytes.end(), d.begin(), d.end());
    bytes.push_back(0);
  }
  m.push_back(static_cast<uint8_t>(bytes.size()));
  m.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  m.insert(m.end(), bytes.begin(), bytes.end());
  std::vector<uint8_t> f = {0, 0, static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  f.insert(f.end(), m.begin(), m.end());
  return f;
}

// Reads one NetBIOS frame within ms; empty on a timeout, {0xEE} when closed.
inline std::vector<uint8_t> ReadFrame(int s, int ms) {
  std::vector<uint8_t> f;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t want = 4;
  while (f.size() < want) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return {};
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return {};
    uint8_t b[65536];
    ssize_t n = recv(s, b, std::min(sizeof b, want - f.size()), 0);
    if (n <= 0) return {0xEE};
    f.insert(f.end(), b, b + n);
    if (f.size() == 4) want = 4 + ((f[1] & 1) << 16 | f[2] << 8 | f[3]);
  }
  return f;
}

// A passdb user of the local smbd (a host account: this process's user).
inline bool AddSmbdUser(const LocalSmbd& smbd, const std::string& dir, const std::string& user,
                        const std::string& password) {
  const std::string input = dir + "/password.in", out = dir + "/pdbedit.out";
  WriteWholeFile(input, password + "\n" + password + "\n");
  int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int fds[3] = {in, o, o};
  HANDLE h = PROC_S_Spawn({Program("pdbedit"), "-s", smbd.Conf(), "-a", "-t", "-u", user}, nullptr, nullptr, fds,
                          false, nullptr);
  close(in);
  close(o);
  if (!h) return false;
  DWORD code = 99;
  if (WaitForSingleObject(h, 30000) != WAIT_OBJECT_0) TerminateProcess(h, 9);
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return code == 0;
}

// Starts the server over the views' file system (or the one given) with the
// server's logons (own users checked locally, others through the relay when
// it runs) on the session port given (0: any free one) and a client
// configuration for NT1 at conf; the session port, 0 when the SMB thread
// never listened.
inline int StartViewsServerWithLogons(const std::string& conf, const SMB_FS_CALLBACKS_def* psFs = nullptr,
                                      WORD wSessionPort = 0) {
  UseLoopbackAsCifsAdapter();
  SMB_sPorts = {0, 0, wSessionPort};
  GEN_flInitializationStageCompleted = 1;
  const SMB_FS_CALLBACKS_def fs = psFs ? *psFs : KZFS_S_Callbacks();
  CIFS_S_SetServiceHooks(&fs, CCMAIN_Negotiate, CCMAIN_SessionSetup);
  SMB_S_SetLoginRelease(CCMAIN_ReleaseLogin);
  WriteWholeFile(conf, "[global]\n  client min protocol = NT1\n");
  if (usrCifsInit() != 1 || !WaitFor([] { return CIFS_S_SmbThreadState() == 2; })) return 0;
  return nb_GetSockPortFromDB(MTM_sock_fd);
}
