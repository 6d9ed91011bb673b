// Test support for CIFS logons: the server's SMB thread with the logon
// hooks over the in-memory file system and a users file holding alice,
// smbclient logging on as a domain's user, and SMB1 frames (a session setup
// with given responses and names, the NTLM response of a password).
#pragma once

#include "CifsFixture.h"
#include "../security/SecurityFixture.h"
#include "catalog/cifs/Ccmain.h"
#include "platform/SmbServer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ccmain_test {

// Prepends the 4-byte NetBIOS session header: two zero bytes, then the message length high byte
// first. A message of 300 bytes gets 0, 0, 1, 0x2C. Only the low 16 bits of the length are kept,
// so msg must stay below 65536 bytes.
inline std::vector<uint8_t> Frame(const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> f = {0, 0, static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  f.insert(f.end(), msg.begin(), msg.end());
  return f;
}

// Appends low byte first, the order of SMB1 fields, unlike the length in Frame: 0x1234 becomes
// 0x34, 0x12.
inline void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// A Unicode session setup (NTLMv1) with the given responses and names.
inline std::vector<uint8_t> SessionSetupFrame(const std::vector<uint8_t>& lm, const std::vector<uint8_t>& nt,
                                              const std::u16string& user, const std::u16string& domain,
                                              uint16_t uid = 0) {
  std::vector<uint8_t> m = {0xFF, 'S', 'M', 'B', 0x73};
  m.resize(32, 0);
  m[10] = 0x01;  // long names
  m[11] = 0x80;  // Unicode strings, DOS error codes
  m[28] = static_cast<uint8_t>(uid);
  m[29] = static_cast<uint8_t>(uid >> 8);
  m.push_back(13);
  // The two response lengths are what lets the server split the byte block, where the LM and NT
  // responses stand back to back with no separator.
  const uint16_t words[13] = {0x00FF, 0, 0xFFFF, 1, 0, 1, 0, static_cast<uint16_t>(lm.size()),
                              static_cast<uint16_t>(nt.size()), 0, 0, 0x14, 0};
  for (uint16_t w : words) Put16(m, w);
  std::vector<uint8_t> b(lm);
  b.insert(b.end(), nt.begin(), nt.end());
  // Unicode strings start at an even offset from the SMB header. Here m holds 32 + 1 + 26 = 59
  // bytes and the byte count adds 2, so two 24-byte responses end at 109 and one pad byte is
  // needed.
  if ((m.size() + 2 + b.size()) & 1) b.push_back(0);
  for (const std::u16string& s : {user, domain, std::u16string(u"Unix"), std::u16string(u"test")}) {
    for (char16_t c : s) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
  }
  // Written only now because the count also covers the pad byte and the terminated strings.
  Put16(m, static_cast<uint16_t>(b.size()));
  m.insert(m.end(), b.begin(), b.end());
  return Frame(m);
}

// The password is hashed first and the hash then keys the 24-byte answer to the challenge, so the
// result fits only the 8 challenge bytes passed in.
inline std::vector<uint8_t> NtResponse(const std::u16string& password, const uint8_t challenge[8]) {
  uint8_t hash[16];
  std::vector<uint8_t> r(24);
  SMB_S_NtHash(password, hash);
  SMB_S_DesResponse(hash, challenge, r.data());
  return r;
}

// Widens char by char without decoding UTF-8, so it suits ASCII names only.
inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const char kAlicePassword[] = "Wonder land, 20 char";  // 20 characters

class LogonTest : public security_test::SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    memfs::Build();
    UseLoopbackAsCifsAdapter();
    SMB_sPorts = {0, 0, 0};
    GEN_flInitializationStageCompleted = 1;
    fs = memfs::Callbacks();
    CIFS_S_SetServiceHooks(&fs, CCMAIN_Negotiate, CCMAIN_SessionSetup);
    SMB_S_SetLoginRelease(CCMAIN_ReleaseLogin);
    WriteWholeFile(root / "smb.conf", "[global]\n  client min protocol = NT1\n");
    ASSERT_EQ(AddPlain("alice", kAlicePassword, 0), 0);
  }
  void TearDown() override {
    // The server stops before the base class tears down, since the logon hooks work on state the
    // base set up.
    CIFS_S_Stop();
    SecurityTest::TearDown();
  }

  // With the ports set to 0 the real one is known only once the thread listens, hence the wait
  // before the port is read.
  int Start() {
    EXPECT_EQ(1, usrCifsInit());
    EXPECT_TRUE(WaitFor([] { return CIFS_S_SmbThreadState() == 2; }));
    return port = nb_GetSockPortFromDB(MTM_sock_fd);
  }
  // Needs Start first, for the port. The options hold smbclient to NT1 without NTLMv2, and code
  // must not be null as the exit code is stored unconditionally. Each run writes an output file of
  // its own.
  std::string Client(const std::string& domain, const std::string& user, int* code) {
    std::vector<std::string> argv = {Program("smbclient"), "//127.0.0.1/simple", "-p", std::to_string(port), "-m",
                                     "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no",
                                     "--option=client ipc signing=no", "-W", domain, "-U", user, "-s",
                                     root / "smb.conf", "-c", "ls docs\\deep\\*"};
    std::string out = root / ("client" + std::to_string(++runs) + ".out");
    *code = ::Run(argv, out);
    return ReadWholeFile(out);
  }

  SMB_FS_CALLBACKS_def fs{};
  int port = 0, runs = 0;
};

}  // namespace ccmain_test
