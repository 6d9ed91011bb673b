// Test support for the security module: the users fixture with the security
// module started, a folder-backed repository, share-list records and access
// lists built byte by byte, and a host-account context of this process's user.
#pragma once

#include "UsersFixture.h"
#include "platform/Accounts.h"
#include "platform/Ldap.h"
#include "security/Rights.h"
#include "security/Security.h"
#include "security/Shares.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace security_test {

using Bytes = std::string;

inline Bytes Le16(uint16_t v) { return Bytes{static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline Bytes Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16)); }

inline Bytes Sid(uint64_t authority, std::vector<uint32_t> subs) {
  BYTE b[68];
  const DWORD len = ACC_S_BuildSid(authority, subs.data(), static_cast<BYTE>(subs.size()), b, sizeof b);
  return Bytes(reinterpret_cast<const char*>(b), len);
}
inline Bytes UserSid(uint32_t uid) { return Sid(ACC_UNIX_AUTHORITY, {ACC_UNIX_USER_RID, uid}); }
inline Bytes GroupSid(uint32_t gid) { return Sid(ACC_UNIX_AUTHORITY, {ACC_UNIX_GROUP_RID, gid}); }
inline Bytes Everyone() { return Sid(1, {0}); }

struct Ace {
  uint8_t type;   // 0 allow, 1 deny
  uint8_t flags;  // 0x08 inherit only, 0x10 inherited
  uint32_t mask;
  Bytes sid;
};

inline Bytes AceBytes(const Ace& a) {
  return Bytes{static_cast<char>(a.type), static_cast<char>(a.flags)} +
         Le16(static_cast<uint16_t>(8 + a.sid.size())) + Le32(a.mask) + a.sid;
}

inline Bytes Acl(const std::vector<Ace>& aces) {
  Bytes body;
  for (const Ace& a : aces) body += AceBytes(a);
  return Bytes{2, 0} + Le16(static_cast<uint16_t>(8 + body.size())) + Le16(static_cast<uint16_t>(aces.size())) +
         Le16(0) + body;
}

// One SHARE.DAT record.
inline Bytes Record(const Bytes& name, const Bytes& path, uint32_t kind, const Bytes& acl = Bytes(),
                    uint32_t permissions = 0) {
  return Le32(static_cast<uint32_t>(name.size())) + Le32(static_cast<uint32_t>(path.size())) +
         Le32(static_cast<uint32_t>(acl.size())) + Le32(kind) + Le32(permissions) + name + path + acl;
}

class SecurityTest : public users_test::UsersTest {
 protected:
  void SetUp() override {
    users_test::UsersTest::SetUp();
    FolderRepository::Get().Register(root / "repository");
    // No directory answers: host accounts get no administrative rights.
    LDAP_S_SetServer("ldap://127.0.0.1:1", "", "");
    ASSERT_EQ(1, SECURITY_S_Init());
    struct passwd* pw = getpwuid(getuid());
    ASSERT_TRUE(pw);
    me = pw->pw_name;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    host = ACC_S_ComputerName();
  }
  void TearDown() override {
    SECURITY_S_Stop();
    LDAP_S_SetServer("", "", "");
    users_test::UsersTest::TearDown();
  }

  // Writes "JOB<id>\SHARE.DAT" in the repository.
  void WriteShares(int job, const Bytes& data) {
    const std::string folder = root / ("repository/JOB" + std::to_string(job));
    mkdir(folder.c_str(), 0777);
    WriteWholeFile(folder + "/SHARE.DAT", data);
  }

  // The host-account context of this process's user, logged in from peer.
  SECURITY_SID_def* HostContext(const char* peer = "192.0.2.1") {
    return SECURITY_S_GetGetSID(me.c_str(), host.c_str(), "declared-host", peer);
  }

  std::string me, host;
  uid_t uid = 0;
  gid_t gid = 0;
};

}  // namespace security_test
