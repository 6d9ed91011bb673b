// Rights of own accounts: privileges and restore checks from their groups.
#include "SecurityFixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace security_test;

// Each test gets an account context, from a password login for own users or from HostContext for
// host accounts, and asks it for rights. Own users draw theirs from the names, agent lists and
// permission value of groups in the user file; host accounts from directory groups, folder
// ownership and access lists. Group and Login must agree on the password, "pw-" and the user's
// name.
class Rights : public SecurityTest {
 protected:
  // A group with its agents and permissions, and one user in it; the group's ID.
  int Group(const char* name, const char* files, const char* volumes, int permissions, const char* user) {
    const int id = USER_S_AddUsersGroup("", name, "");
    EXPECT_GE(id, 0);
    char section[USER_SECTION_NAME_SIZE];
    USER_MakeGroupSection(id, section, sizeof section);
    // Null skips the call, so the group keeps the list it was created with. An empty string is
    // different: it writes an empty list, as the caching test does to take agents away.
    if (files) {
      EXPECT_EQ(1, USER_S_UpdateGroupAgentsList(section, files, USER_AGENTS_FILES));
    }
    if (volumes) {
      EXPECT_EQ(1, USER_S_UpdateGroupAgentsList(section, volumes, USER_AGENTS_VOLUMES));
    }
    // Name and password go in as one string split at '@', and the length leaves out the
    // terminator: user "vol" gives "vol@pw-vol" and 10.
    const std::string data = std::string(user) + "@pw-" + user;
    const int uid = USER_S_AddUser("", data.c_str(), static_cast<DWORD>(data.size()), "", id);
    EXPECT_GE(uid, 0);
    const std::string users = std::to_string(uid) + "#";
    EXPECT_EQ(1, USER_S_UpdateGroupUsersList(section, users.c_str(), permissions));
    return id;
  }

  // The caller owns the returned context and frees it. The domain must be a writable buffer, since
  // an empty one is filled in with the own domain.
  SECURITY_SID_def* Login(const char* user, const char* peer = "192.0.2.1") {
    char domain[SECURITY_TEXT_SIZE] = "";
    const std::string password = std::string("pw-") + user;
    return SECURITY_S_GetSecurityByAcount(user, domain, password.c_str(), "declared-host", peer);
  }
};

TEST_F(Rights, OwnUsersOverSourcesAndDestinations) {
  Group("SuperAdminGroup", nullptr, nullptr, 0, "super");
  // The name merely begins like that of the super group. The row for notsuper expects super 0, so
  // a match on the prefix would fail here.
  Group("SuperAdminGroup2", "^All#", nullptr, 0, "notsuper");
  // A list naming one agent gives the right on that agent but not the general one: vol has volume
  // admin 0, yet source 1 for agentA and 0 for agentA2.
  Group("VolumeGroup", nullptr, "agentA#", 0, "vol");
  Group("FileGroup", "^All#", nullptr, 0, "file");
  Group("ConfigGroup", nullptr, nullptr, 8, "conf");
  const struct {
    const char* user;
    int super, volumeAdmin, fileAdmin, config;
    int sourceVolumes, sourceFiles, sourceOtherAgent, destination, combined;
  } rows[] = {
      // user        super vol file conf  srcV srcF srcA2 dest comb
      {"super",      1,    1,  1,   1,    1,   1,   1,    1,   1},
      {"notsuper",   0,    0,  1,   0,    0,   1,   0,    0,   0},
      {"vol",        0,    0,  0,   0,    1,   0,   0,    1,   1},
      {"file",       0,    0,  1,   0,    0,   1,   0,    0,   0},
      {"conf",       0,    0,  0,   1,    0,   0,   0,    0,   0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user);
    SECURITY_SID_def* c = Login(r.user);
    ASSERT_TRUE(c);
    INT answer = -1;
    ASSERT_EQ(1, SECURITY_S_IsSuperAdmin(c, &answer));
    EXPECT_EQ(r.super, answer);
    ASSERT_EQ(1, SECURITY_S_IsRestoreAdmin(c, SECURITY_RESTORE_VOLUMES, &answer));
    EXPECT_EQ(r.volumeAdmin, answer);
    ASSERT_EQ(1, SECURITY_S_IsRestoreAdmin(c, SECURITY_RESTORE_FILES, &answer));
    EXPECT_EQ(r.fileAdmin, answer);
    ASSERT_EQ(1, SECURITY_S_IsConfigEnable(c, &answer));
    EXPECT_EQ(r.config, answer);
    EXPECT_EQ(r.sourceVolumes, SECURITY_S_CheckSource(c, "agentA", 3, SECURITY_RESTORE_VOLUMES));
    EXPECT_EQ(r.sourceFiles, SECURITY_S_CheckSource(c, "agentA", 3, SECURITY_RESTORE_FILES));
    // Agent lists match whole names: agentA does not stand for agentA2.
    EXPECT_EQ(r.sourceOtherAgent, SECURITY_S_CheckSource(c, "agentA2", 3, SECURITY_RESTORE_VOLUMES));
    EXPECT_EQ(r.destination, SECURITY_S_CheckDestination(c, "agentA", 0, SECURITY_RESTORE_VOLUMES));
    INT left = -1;
    // The combined check passes where the source and destination checks both do: 1 and 1 give 1
    // for vol, 0 and 0 give 0 for file.
    EXPECT_EQ(r.combined,
              SECURITY_S_CheckPermissionsOnQuelmServer(c, "agentA", "agentA", 3, SECURITY_RESTORE_VOLUMES, &left));
    EXPECT_EQ(0, left);
    SECURITY_S_FreeSID(c);
  }
}

TEST_F(Rights, PrivilegesAreCachedForThirtySeconds) {
  const int files = Group("FileGroup", "^All#", nullptr, 0, "file");
  Group("Other", nullptr, nullptr, 0, "other");
  SECURITY_SID_def* c = Login("file");
  ASSERT_TRUE(c);
  INT answer = 0;
  ASSERT_EQ(1, SECURITY_S_IsRestoreAdmin(c, SECURITY_RESTORE_FILES, &answer));
  EXPECT_EQ(1, answer);
  // The group loses its agents; the cached answer holds until it is 30 s old.
  char section[USER_SECTION_NAME_SIZE];
  USER_MakeGroupSection(files, section, sizeof section);
  ASSERT_EQ(1, USER_S_UpdateGroupAgentsList(section, "", USER_AGENTS_FILES));
  ASSERT_EQ(1, SECURITY_S_IsRestoreAdmin(c, SECURITY_RESTORE_FILES, &answer));
  EXPECT_EQ(1, answer);
  // Moving the stamp back by a whole lifetime replaces the wait, so the next call reads the groups
  // again.
  c->dwPrivilegesTime -= SECURITY_PRIVILEGES_LIFETIME_BRISKO;
  ASSERT_EQ(1, SECURITY_S_IsRestoreAdmin(c, SECURITY_RESTORE_FILES, &answer));
  EXPECT_EQ(0, answer);
  // A user who is no longer in the file has no privileges at all.
  strcpy(c->szUserName, "gone");
  // A stamp of 0 forces a new lookup. When that fails, the earlier file right is wiped and the
  // stamp stays 0, so the failure is not kept as a cached answer.
  c->dwPrivilegesTime = 0;
  EXPECT_EQ(0, SECURITY_S_IsRestoreAdmin(c, SECURITY_RESTORE_FILES, &answer));
  EXPECT_EQ(0, c->iFileRestore);
  EXPECT_EQ(0u, c->dwPrivilegesTime);
  EXPECT_EQ(0, SECURITY_S_IsSuperAdmin(nullptr, &answer));
  EXPECT_EQ(0, SECURITY_S_IsConfigEnable(c, nullptr));
  SECURITY_S_FreeSID(c);
}

TEST_F(Rights, HostAccountsWithoutDirectoryGroupsHaveNoPrivileges) {
  ASSERT_EQ(1, USER_S_addEntryToBuffer(USER_AD_GROUPS_TITLE, USER_AD_GROUPS_LIST, "CORP\\admins"));
  SECURITY_SID_def* c = HostContext();
  ASSERT_TRUE(c);
  INT answer = -1;
  // The return value says whether the rights could be worked out, and answer holds the result. No
  // matching directory group is a valid "no", 1 with answer 0, while the missing own user above
  // made the call itself return 0.
  ASSERT_EQ(1, SECURITY_S_IsSuperAdmin(c, &answer));
  EXPECT_EQ(0, answer);
  EXPECT_EQ(0, c->iConfiguration);
  // The destination: the server's drive root, owned by this process's user.
  ASSERT_EQ(0, mkdir((root / "D").c_str(), 0755));
  EXPECT_EQ(1, SECURITY_S_CheckDestination(c, host.c_str(), 'D', SECURITY_RESTORE_VOLUMES));
  // Another user's root gives no right to change permissions.
  ASSERT_EQ(0, chown((root / "D").c_str(), uid + 1, gid));
  EXPECT_EQ(0, SECURITY_S_CheckDestination(c, host.c_str(), 'D', SECURITY_RESTORE_VOLUMES));
  // A host account's destination is left to the agents after the source check.
  INT left = -1;
  SECURITY_S_CheckPermissionsOnQuelmServer(c, host.c_str(), host.c_str(), 1, SECURITY_RESTORE_VOLUMES, &left);
  EXPECT_EQ(1, left);
  SECURITY_S_FreeSID(c);
}

TEST_F(Rights, AccessListEvaluation) {
  SECURITY_SID_def* c = HostContext();
  ASSERT_TRUE(c);
  // Each entry is type (0 allow, 1 deny), flags (0x10 inherited, 0x08 inherit only), mask and SID.
  // Explicit entries outrank inherited ones, and within one rank a deny wins wherever it stands:
  // allow 0x3 followed by deny 0x1 leaves 0x2, but an inherited deny of 0x1 cannot take 0x1 from
  // an explicit allow.
  const struct {
    const char* what;
    std::vector<Ace> aces;
    DWORD rights;
  } cases[] = {
      {"allow", {{0, 0, 0x3, UserSid(uid)}}, 0x3},
      {"inherited allow", {{0, 0x10, 0x3, Everyone()}}, 0x3},
      {"inherited deny under explicit allow", {{1, 0x10, 0x1, UserSid(uid)}, {0, 0, 0x1, UserSid(uid)}}, 0x1},
      {"inherited deny over inherited allow", {{1, 0x10, 0x1, UserSid(uid)}, {0, 0x10, 0x3, UserSid(uid)}}, 0x2},
      {"explicit deny over explicit allow", {{0, 0, 0x3, Everyone()}, {1, 0, 0x1, GroupSid(gid)}}, 0x2},
      {"inherit only", {{0, 0x08, 0x3, UserSid(uid)}}, 0},
      {"someone else", {{0, 0, 0x3, UserSid(uid + 1)}}, 0},
  };
  for (const auto& t : cases) {
    const Bytes acl = Acl(t.aces);
    std::vector<BYTE> buffer(SECURITY_ACL_BUFFER_SIZE);
    memcpy(buffer.data(), acl.data(), acl.size());
    DWORD rights = 0xDEAD;
    ASSERT_EQ(1, SECURITY_S_GetEffectiveRightsByACL(c, nullptr, buffer.data(), &rights)) << t.what;
    EXPECT_EQ(t.rights, rights) << t.what;
  }
  // Own accounts have no access-list rights.
  c->iAccountType = SECURITY_ACCOUNT_BRISKO;
  // Everyone is allowed 0x3 in this list, so the 0 returned below comes from the account type and
  // not from the entries.
  DWORD rights = 0;
  const Bytes acl = Acl({{0, 0, 0x3, Everyone()}});
  EXPECT_EQ(0, SECURITY_S_GetEffectiveRightsByACL(c, nullptr, reinterpret_cast<const BYTE*>(acl.data()), &rights));
  SECURITY_S_FreeSID(c);
}

}  // namespace
