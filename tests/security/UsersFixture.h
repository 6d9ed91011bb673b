// Test support for the users file: a rooted fixture with the trace, the
// handle manager, the cipher and the configuration engine running and the
// users module started over a fresh data folder; an independent reader of the
// enciphered file through "openssl enc"; a settable clock.
#pragma once

#include "security/AccountsPolicy.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "security/UsersOps.h"
#include "service/Conf.h"
#include "common/LogFixture.h"
#include "foundation/Date.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace users_test {

// The clock the module reads, in seconds since 1970 (the queues' delay
// thread reads it too).
inline std::atomic<LONGLONG> g_llNowSeconds{1700000000};
inline LONGLONG NowMs() { return g_llNowSeconds * 1000; }

class UsersTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(CRYPTO_S_Init(), 1);
    ASSERT_EQ(CONF_S_Init(), 1);
    g_llNowSeconds = 1700000000;
    DATE_S_SetNowSource(NowMs);
    szUSERUsers_Enc[0] = 0;
    szUSERUsers[0] = 0;
    flUsersFileLoaded = 0;
    ASSERT_EQ(USER_S_Init(), 1);
  }
  void TearDown() override {
    DATE_S_SetNowSource(nullptr);
    flUsersFileLoaded = 0;
    CRYPTO_S_Destroy();
    LoggingTest::TearDown();
  }

  std::string UsersPath() const { return szUSERUsers_Enc; }
  std::string Folder() const { return DataFolder(); }

  // Forgets the text in memory: the next operation reads the file again.
  static void Reload() { flUsersFileLoaded = 0; }

  // Replaces the text in memory by the given one (the file is not written).
  static void LoadText(const std::string& text) {
    ASSERT_TRUE(USR_hUsersProtectionSemaphore);
    M_SemaphoreTake(USR_hUsersProtectionSemaphore);
    CONF_BUFFER_def* file = USER_OpenUsersFile();
    if (file) {
      memcpy(file->pData, text.data(), text.size());
      file->dwUsed = static_cast<DWORD>(text.size());
      file->iPosition = 0;
    }
    M_SemaphoreGive(USR_hUsersProtectionSemaphore);
    ASSERT_TRUE(file);
  }

  // The text in memory.
  static std::string MemoryText() {
    M_SemaphoreTake(USR_hUsersProtectionSemaphore);
    CONF_BUFFER_def* file = USER_OpenUsersFile();
    std::string text = file ? std::string(file->pData, file->dwUsed) : std::string("<unreadable>");
    M_SemaphoreGive(USR_hUsersProtectionSemaphore);
    return text;
  }

  // Writes the text in memory back to the file.
  static int WriteBack() {
    M_SemaphoreTake(USR_hUsersProtectionSemaphore);
    CONF_BUFFER_def* file = USER_OpenUsersFile();
    int r = file ? USER_CloseUpdateUsersFile(file) : 0;
    M_SemaphoreGive(USR_hUsersProtectionSemaphore);
    return r;
  }

  // A value of the text in memory, "<missing>" when it cannot be read.
  static std::string Value(const char* title, const char* subject) {
    M_SemaphoreTake(USR_hUsersProtectionSemaphore);
    CONF_BUFFER_def* file = USER_OpenUsersFile();
    char out[USER_TEXT_SIZE];
    DWORD len = sizeof out;
    int r = file ? CONF_S_ReadStringBuffer(file, title, subject, out, &len) : 0;
    M_SemaphoreGive(USR_hUsersProtectionSemaphore);
    return r == 1 ? std::string(out) : std::string("<missing>");
  }

  // The entries of a list in the text in memory.
  static std::vector<std::string> List(const char* title, const char* subject) {
    std::vector<std::string> v;
    M_SemaphoreTake(USR_hUsersProtectionSemaphore);
    CONF_BUFFER_def* file = USER_OpenUsersFile();
    char out[USER_TEXT_SIZE];
    DWORD len = sizeof out;
    for (int32_t c = file ? CONF_S_ReadFirstInListBuffer(file, title, subject, out, &len) : 0; c;
         len = sizeof out, c = CONF_S_ReadNextInListBuffer(file, c, out, &len))
      v.emplace_back(out);
    M_SemaphoreGive(USR_hUsersProtectionSemaphore);
    return v;
  }

  // The key of the key file as 48 hexadecimal digits.
  std::string Key() {
    std::string k = ReadWholeFile(root / "ProgramData/Corvat/QRM/Quorvane/server/crypto.key");
    while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
    return k;
  }

  // Runs a shell command; its standard output, and whether it ended with 0.
  std::string Run(const std::string& cmd, bool* ok = nullptr) {
    const std::string out = root / "cmd.out";
    const int rc = system((cmd + " >'" + out + "' 2>/dev/null").c_str());
    const bool good = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    if (ok) *ok = good;
    return ReadWholeFile(out);
  }

  // "openssl enc" of bytes with the module's key, CBC from a zero vector.
  std::string Openssl(const std::string& args, const std::string& input, bool* ok = nullptr) {
    const std::string in = root / "ossl.in";
    WriteWholeFile(in, input);
    return Run("openssl enc " + args + " -des-ede3-cbc -K " + Key() + " -iv 0000000000000000 -in '" + in + "'", ok);
  }

  // Deciphers the users file without the module: every 64-byte block on its
  // own; the last block's zero fill is left out and its padding removed by
  // openssl itself.
  std::string DecipherFile(const std::string& path) {
    const std::string data = ReadWholeFile(path);
    EXPECT_EQ(data.size() % 64, 0u);
    std::string text;
    for (size_t off = 0; off < data.size(); off += 64) {
      std::string block = data.substr(off, 64);
      if (off + 64 < data.size()) {
        text += Openssl("-d -nopad", block);
        continue;
      }
      while (block.size() > 8 && block.compare(block.size() - 8, 8, std::string(8, '\0')) == 0) block.resize(block.size() - 8);
      bool ok = false;
      std::string plain = Openssl("-d", block, &ok);
      if (!ok) plain = Openssl("-d -nopad", block);  // a full last chunk carries no padding
      text += plain;
    }
    return text;
  }

  // Enciphers a text in the file format without the module.
  std::string EncipherText(const std::string& text) {
    std::string file;
    for (size_t off = 0; off < text.size(); off += 64) {
      const std::string chunk = text.substr(off, 64);
      std::string block = Openssl("-e", chunk).substr(0, 64);
      block.resize(64, '\0');
      file += block;
    }
    return file;
  }

  // PBKDF2-HMAC-SHA512 through "openssl kdf", as lower-case hexadecimal.
  std::string Pbkdf2(const std::string& password, const std::string& saltHex, int iterations) {
    std::string out = Run("openssl kdf -keylen 64 -kdfopt digest:SHA512 -kdfopt 'pass:" + password +
                          "' -kdfopt hexsalt:" + saltHex + " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2");
    std::string hex;
    for (char c : out)
      if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
    return hex;
  }

  // The name and password as a client sends them enciphered.
  static std::string Enciphered(const std::string& name, const std::string& password) {
    BYTE n[40], p[40];
    EXPECT_EQ(CRYPTO_S_EncryptBufferToBuffer(name.c_str(), 40, n, 40), 1);
    EXPECT_EQ(CRYPTO_S_EncryptBufferToBuffer(password.c_str(), 40, p, 40), 1);
    return "40|" + std::string(reinterpret_cast<char*>(n), 40) + "#40|" + std::string(reinterpret_cast<char*>(p), 40);
  }

  static int AddUser(const char* section, const std::string& data, const char* policy, int group) {
    return USER_S_AddUser(section, data.data(), static_cast<DWORD>(data.size()), policy, group);
  }
  static int AddPlain(const std::string& name, const std::string& password, int group,
                      const char* policy = "", const char* section = "") {
    return AddUser(section, name + "@" + password, policy, group);
  }

  // Whether the lock is free (taken and given back at once).
  static bool LockFree() {
    if (!M_SemaphoreTakeWithTimeout(USR_hUsersProtectionSemaphore, 0)) return false;
    M_SemaphoreGive(USR_hUsersProtectionSemaphore);
    return true;
  }
};

}  // namespace users_test
