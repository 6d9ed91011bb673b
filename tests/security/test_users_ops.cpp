// Users and groups operations: the lists sent to the clients, changes kept
// in step between memory and file, look-ups for logins and rights, and the
// inputs that are refused.
#include "UsersFixture.h"

using namespace users_test;

namespace {

// One item of the user list, taken apart.
struct UserItem {
  std::string name;      // deciphered
  std::string password;  // the 40 bytes as sent
  std::string tail;      // "%d#...#$"
};

// Takes apart items of the form 40|name#40|password#tail$. The two binary fields are skipped by
// their fixed width and not searched for separators, because enciphered bytes can hold any value,
// "#", "$" and zero included.
std::vector<UserItem> ParseUsers(const std::string& list) {
  std::vector<UserItem> items;
  size_t pos = 0;
  while (pos < list.size()) {
    UserItem item;
    EXPECT_EQ(list.compare(pos, 3, "40|"), 0);
    BYTE plain[40];
    EXPECT_EQ(CRYPTO_S_DecryptBufferToBuffer(reinterpret_cast<const BYTE*>(list.data() + pos + 3), 40, plain, 40), 1);
    // The name ends at the first zero byte or after 32 bytes, so a name that fills the whole field
    // is read correctly without a terminator.
    item.name = std::string(reinterpret_cast<char*>(plain), strnlen(reinterpret_cast<char*>(plain), 32));
    pos += 43;
    EXPECT_EQ(list.compare(pos, 4, "#40|"), 0);
    item.password = list.substr(pos + 4, 40);
    // One "#", the three bytes "40|" and the 40 password bytes. That leaves pos on the "#" before
    // the tail, and the search for "$" starts behind the binary fields.
    pos += 44;
    EXPECT_EQ(list[pos], '#');
    const size_t end = list.find('$', pos);
    // Without this, end + 1 would wrap to 0 and the loop would start again at the first item. An
    // unfinished item is not returned.
    if (end == std::string::npos) break;
    item.tail = list.substr(pos + 1, end + 1 - (pos + 1));
    pos = end + 1;
    items.push_back(item);
  }
  return items;
}

std::string UsersList() {
  std::vector<char> out(65536);
  DWORD len = static_cast<DWORD>(out.size());
  EXPECT_EQ(USER_S_GetUsersInfo(out.data(), &len), 1);
  // Built with its length, because the list contains binary fields and zero bytes at which a C
  // string would end.
  return std::string(out.data(), len);
}

std::string GroupsList() {
  std::vector<char> out(65536);
  DWORD len = static_cast<DWORD>(out.size());
  EXPECT_EQ(USER_S_GetUsersGroupsInfo(out.data(), &len), 1);
  return std::string(out.data(), len);
}

// What the list carries in the password field: "-1" filled up with zero bytes to 40, not
// enciphered. The length is given explicitly because the zeros count.
const std::string kNoPassword = std::string("-1") + std::string(38, '\0');

}  // namespace

// Adds a check that a change reached the file as well as the memory. ListsInStep reads both lists,
// has the module load the file again and reads them once more, so a change that was not written
// back shows as a difference. Afterwards the module works on the newly loaded text, and the later
// steps of a test build on what the file held.
class UsersOpsTest : public UsersTest {
 protected:
  // Both lists now, checked to come back the same from the file alone.
  std::pair<std::string, std::string> ListsInStep() {
    const std::string users = UsersList(), groups = GroupsList();
    Reload();
    EXPECT_EQ(UsersList(), users);
    EXPECT_EQ(GroupsList(), groups);
    return {users, groups};
  }
};

TEST_F(UsersOpsTest, ChangesKeepMemoryAndFileInStep) {
  ASSERT_EQ(USER_S_AddUsersGroup("", "ops", "operators"), 0);
  ASSERT_EQ(USER_S_AddUsersGroup("", "audit", ""), 1);
  ASSERT_EQ(AddPlain("alice", "a-pass", 0, "first@1@2@0@1700000000@1"), 0);
  ASSERT_EQ(AddUser("", Enciphered("bob", "b-pass"), "", 1), 1);
  auto [users, groups] = ListsInStep();

  std::vector<UserItem> items = ParseUsers(users);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "bob");  // newest first
  // The fields are ID, description, group ID, section, entered system, failed logins, lock start,
  // password start and expiry. He was added without account values, so the empty description shows
  // as "-1" and the empty numbers as 0.
  EXPECT_EQ(items[0].tail, "1#-1#1#USER-001#0#0#0#0#0#$");
  EXPECT_EQ(items[1].name, "alice");
  EXPECT_EQ(items[1].tail, "0#first#0#USER-000#1#2#0#1700000000#1#$");
  for (const UserItem& i : items) EXPECT_EQ(i.password, kNoPassword);  // never a password
  // A group item holds name, ID, description, section, permissions, the user IDs and the two
  // agents lists. The permissions are empty here, which leaves "##", and an empty list shows as
  // "-1&".
  EXPECT_EQ(groups, "audit#1#-1#GROUP-001##1&#-1&#-1&#$ops#0#operators#GROUP-000##0&#-1&#-1&#$");

  // Moving bob to ops moves his ID between the groups' lists.
  ASSERT_EQ(AddPlain("bob", "-1", 0, "new desc@0@0@0@5@0", "USER-001"), 1);
  std::tie(users, groups) = ListsInStep();
  EXPECT_EQ(ParseUsers(users)[0].tail, "1#new desc#0#USER-001#0#0#0#5#0#$");
  // His ID goes in at the front of the new group's list, before alice's 0, and the list he left
  // falls back to "-1&".
  EXPECT_EQ(groups, "audit#1#-1#GROUP-001##-1&#-1&#-1&#$ops#0#operators#GROUP-000##1&0&#-1&#-1&#$");
  EXPECT_EQ(USER_S_CheckUserPassword("bob", "b-pass"), 1);

  // The same group again leaves both lists alone.
  ASSERT_EQ(AddPlain("bob", "-1", 0, "", "USER-001"), 1);
  // Putting the ID in without looking for it first would list him twice.
  EXPECT_EQ(List("GROUP-000", USER_USERS_LIST), (std::vector<std::string>{"1", "0"}));

  // Deleting alice takes her out of the users list, ops' list and the text.
  ASSERT_EQ(USER_S_DeleteUser("USER-000", "GROUP-000"), 1);
  std::tie(users, groups) = ListsInStep();
  ASSERT_EQ(ParseUsers(users).size(), 1u);
  EXPECT_EQ(List("GROUP-000", USER_USERS_LIST), (std::vector<std::string>{"1"}));
  EXPECT_EQ(MemoryText().find("[USER-000]"), std::string::npos);
  EXPECT_EQ(USER_S_CheckUserPassword("alice", "a-pass"), 0);

  // Deleting ops leaves bob with its ID and without rights.
  ASSERT_EQ(USER_S_UpdateGroupAgentsList("GROUP-000", "^All#", USER_AGENTS_VOLUMES), 1);
  EXPECT_EQ(USER_S_Authenticate("bob", "srv", USER_KIND_VOLUMES), 1);
  ASSERT_EQ(USER_S_DeleteUsersGroup("GROUP-000"), 1);
  std::tie(users, groups) = ListsInStep();
  EXPECT_EQ(groups, "audit#1#-1#GROUP-001##-1&#-1&#-1&#$");
  // The ID stays in his section but no longer leads to a group, so the rights check below has to
  // fail on a group that is gone.
  EXPECT_EQ(Value("USER-001", USER_GROUP_ID_KEY), "0");
  EXPECT_EQ(USER_S_Authenticate("bob", "srv", USER_KIND_VOLUMES), 0);

  // The list refuses a buffer it does not fit.
  std::vector<char> small(users.size() - 1);
  DWORD len = static_cast<DWORD>(small.size());
  EXPECT_EQ(USER_S_GetUsersInfo(small.data(), &len), 0);
  // The length is set to 0 on failure, so a caller that goes by it finds no part of a list.
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(LockFree());
}

TEST_F(UsersOpsTest, FirstUserGetsIdZeroAndNamesAreUniqueWithoutRegardToCase) {
  ASSERT_EQ(AddPlain("alice", "x", 4), 0);
  EXPECT_EQ(Value(USER_USERS_INFO_TITLE, USER_USERS_COUNTER), "0");
  EXPECT_EQ(Value("USER-000", USER_ID_KEY), "0");
  // Group 4 was not added before, yet the ID is put into a list under its section.
  EXPECT_EQ(List("GROUP-004", USER_USERS_LIST), (std::vector<std::string>{"0"}));

  const std::string before = MemoryText();
  EXPECT_EQ(AddPlain("ALICE", "y", 4), USER_RESULT_NAME_TAKEN);
  // Comparing the whole text shows that the name is checked before anything is written, counter
  // and lists included.
  EXPECT_EQ(MemoryText(), before);

  // Renaming onto another user's name is refused too; onto its own is not.
  ASSERT_EQ(AddPlain("bob", "z", 4), 1);
  const std::string withBob = MemoryText();
  EXPECT_EQ(AddPlain("Alice", "-1", 4, "", "USER-001"), USER_RESULT_NAME_TAKEN);
  EXPECT_EQ(MemoryText(), withBob);
  // The search for a taken name has to leave out the user being changed, or nobody could change
  // the case of their own name. The new spelling is stored as given.
  EXPECT_EQ(AddPlain("BOB", "-1", 4, "", "USER-001"), 1);
  EXPECT_EQ(Value("USER-001", USER_NAME_KEY), "BOB");

  // Groups alike.
  ASSERT_EQ(USER_S_AddUsersGroup("", "ops", ""), 0);
  ASSERT_EQ(USER_S_AddUsersGroup("", "dev", ""), 1);
  EXPECT_EQ(USER_S_AddUsersGroup("", "OPS", ""), USER_RESULT_NAME_TAKEN);
  EXPECT_EQ(USER_S_AddUsersGroup("GROUP-001", "Ops", ""), USER_RESULT_NAME_TAKEN);
  EXPECT_EQ(USER_S_AddUsersGroup("GROUP-001", "devs", "d"), 1);
  EXPECT_EQ(Value("GROUP-001", USER_GROUP_NAME_KEY), "devs");
}

TEST_F(UsersOpsTest, AChangeKeepsThePasswordUnlessItBringsANewOne) {
  ASSERT_EQ(AddPlain("alice", "first", 0), 0);
  // Three ways to bring no new password: "-1" in plain form, nothing after the "@", and "-1" in
  // the enciphered form. A new user differs here, since an empty password is then hashed and
  // stored.
  for (const std::string& data : {std::string("alice@-1"), std::string("alice@"), Enciphered("alice", "-1")}) {
    ASSERT_EQ(AddUser("USER-000", data, "", 0), 0);
    EXPECT_EQ(USER_S_CheckUserPassword("alice", "first"), 1);
  }
  ASSERT_EQ(AddUser("USER-000", Enciphered("alice", "second"), "", 0), 0);
  EXPECT_EQ(USER_S_CheckUserPassword("alice", "first"), 0);
  EXPECT_EQ(USER_S_CheckUserPassword("alice", "second"), 1);
}

TEST_F(UsersOpsTest, ASectionTheFileDoesNotHoldMakesANewUser) {
  ASSERT_EQ(AddPlain("alice", "x", 0), 0);
  // The number comes from the counter and not from the section asked for: the user becomes
  // USER-001, and USER-042 is not created.
  EXPECT_EQ(AddPlain("bob", "y", 0, "", "USER-042"), 1);
  EXPECT_TRUE(TraceHas("User edit: User ID exists in Java and missing in users.txt"));
  EXPECT_EQ(Value("USER-001", USER_NAME_KEY), "bob");
  EXPECT_EQ(Value("USER-042", USER_NAME_KEY), "<missing>");
  // Groups behave alike: the first group gets number 0 although GROUP-009 was asked for.
  EXPECT_EQ(USER_S_AddUsersGroup("GROUP-009", "ops", ""), 0);
  EXPECT_TRUE(TraceHas("Group edit: Group ID exists in Java and missing in users.txt"));
}

TEST_F(UsersOpsTest, RestoreRightsMatchWholeAgentNames) {
  ASSERT_EQ(USER_S_AddUsersGroup("", "ops", ""), 0);
  ASSERT_EQ(USER_S_AddUsersGroup("", "none", ""), 1);
  ASSERT_EQ(USER_S_UpdateGroupAgentsList("GROUP-000", "srv2#db1#", USER_AGENTS_VOLUMES), 1);
  ASSERT_EQ(USER_S_UpdateGroupAgentsList("GROUP-000", "^All#", USER_AGENTS_FILES), 1);
  ASSERT_EQ(AddPlain("ulf", "x", 0), 0);
  ASSERT_EQ(AddPlain("una", "x", 1), 1);
  // Kind 0 is looked up in the volumes list and kind 1 in the files list. "srv", "v2" and "srv22"
  // would slip through a search for part of a name, and "srv2&db1" through one over the joined
  // list. Without an agent name the right exists only where the list holds "^All": the user in
  // group 0 has it for kind 1 but not for kind 0. A user in the group without lists and an unknown
  // user get nothing.
  const struct {
    const char* user;
    const char* agent;
    int kind;
    int right;
  } cases[] = {
      {"ulf", "srv2", 0, 1},  {"ULF", "SRV2", 0, 1}, {"ulf", "db1", 0, 1},    {"ulf", "srv", 0, 0},
      {"ulf", "srv22", 0, 0}, {"ulf", "v2", 0, 0},   {"ulf", "srv2&db1", 0, 0}, {"ulf", nullptr, 0, 0},
      {"ulf", "any", 1, 1},   {"ulf", nullptr, 1, 1}, {"una", "srv2", 0, 0},   {"una", nullptr, 1, 0},
      {"nobody", "srv2", 0, 0}, {"nobody", nullptr, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(USER_S_Authenticate(c.user, c.agent, c.kind), c.right)
        << c.user << " " << (c.agent ? c.agent : "(null)") << " " << c.kind;
  EXPECT_EQ(USER_S_AuthenticateGID(0, "Db1", 0), 1);
  EXPECT_EQ(USER_S_AuthenticateGID(0, "db", 0), 0);
  // Here a missing agent name is refused even though the files list holds "^All", whereas
  // USER_S_Authenticate above grants it.
  EXPECT_EQ(USER_S_AuthenticateGID(0, nullptr, 1), 0);
  EXPECT_EQ(USER_S_AuthenticateGID(1, "x", 1), 0);
  EXPECT_TRUE(LockFree());
}

TEST_F(UsersOpsTest, ConfigurationRightIsBitEightOfThePermissions) {
  ASSERT_EQ(USER_S_AddUsersGroup("", "g", ""), 0);
  // 8 is binary 1000: 9 (1001) and 15 (1111) contain that bit, 7 (0111) does not. In two's
  // complement -1 has all bits set and would pass the bit test, so negative permissions have to be
  // refused before it.
  const struct {
    int permissions;
    int right;
  } cases[] = {{8, 1}, {9, 1}, {15, 1}, {7, 0}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) {
    // The empty list takes no users in; the call serves to set the permissions.
    ASSERT_EQ(USER_S_UpdateGroupUsersList("GROUP-000", "", c.permissions), 1);
    EXPECT_EQ(USER_S_IsConfigGID(0), c.right) << c.permissions;
    EXPECT_TRUE(LockFree());
  }
  EXPECT_TRUE(TraceHas("USER_S_IsConfigGID:Invalid user Permissions -1"));
  // A group that does not exist has no right, the same answer as for one whose bit is not set.
  EXPECT_EQ(USER_S_IsConfigGID(5), 0);
}

TEST_F(UsersOpsTest, SuperAdminGroupIsTheGroupNamedExactlySo) {
  // Not found is -1, because 0 is the ID of the first group.
  EXPECT_EQ(USER_S_GetUsersGroupByName("SuperAdminGroup"), -1);
  ASSERT_EQ(USER_S_AddUsersGroup("", "SuperAdminGroup2", ""), 0);
  EXPECT_EQ(USER_S_GetUsersGroupByName("SuperAdminGroup"), -1);
  ASSERT_EQ(USER_S_AddUsersGroup("", "SuperAdminGroup", ""), 1);
  ASSERT_EQ(USER_S_AddUsersGroup("", "SuperAdminGroup3", ""), 2);  // first in list order
  // The newest group stands first in the list and begins with the same letters, so a match on the
  // beginning of the name would return 2. Case counts here, unlike in the check for taken names.
  EXPECT_EQ(USER_S_GetUsersGroupByName("SuperAdminGroup"), 1);
  EXPECT_EQ(USER_S_GetUsersGroupByName("superadmingroup"), -1);
  EXPECT_EQ(USER_S_GetUsersGroupByName("SuperAdmin"), -1);
}

TEST_F(UsersOpsTest, UpdatingAGroupsUsersSetsTheirGroupAndKeepsTheListNewestFirst) {
  ASSERT_EQ(USER_S_AddUsersGroup("", "a", ""), 0);
  ASSERT_EQ(USER_S_AddUsersGroup("", "b", ""), 1);
  // An entry counts once its "#" is reached. "3" is taken, "x1" is no number and is skipped, "007"
  // and "7" both give 7 and are both kept, and "9" has no "#". Put in at the front one by one,
  // they end as 7, 7, 3.
  ASSERT_EQ(USER_S_UpdateGroupUsersList("GROUP-001", "3#x1#007#7#9", 12), 1);
  EXPECT_EQ(List("GROUP-001", USER_USERS_LIST), (std::vector<std::string>{"7", "7", "3"}));
  // No users were added in this test: the group ID is written under the section name made from the
  // number, whether or not such a user is listed.
  EXPECT_EQ(Value("USER-003", USER_GROUP_ID_KEY), "1");
  EXPECT_EQ(Value("USER-007", USER_GROUP_ID_KEY), "1");
  EXPECT_EQ(Value("USER-009", USER_GROUP_ID_KEY), "<missing>");  // after the last "#"
  EXPECT_EQ(Value("GROUP-001", USER_PERMISSIONS_KEY), "12");
  // A new list replaces the old one.
  ASSERT_EQ(USER_S_UpdateGroupUsersList("GROUP-001", "5#", 0), 1);
  EXPECT_EQ(List("GROUP-001", USER_USERS_LIST), (std::vector<std::string>{"5"}));

  // An unknown kind of agents list changes nothing and still succeeds.
  const std::string before = MemoryText();
  EXPECT_EQ(USER_S_UpdateGroupAgentsList("GROUP-001", "srv#", 3), 1);
  EXPECT_EQ(MemoryText(), before);
}

TEST_F(UsersOpsTest, SectionNamesFromClientsMustNameAListedItem) {
  ASSERT_EQ(USER_S_AddUsersGroup("", "ops", ""), 0);
  ASSERT_EQ(AddPlain("alice", "x", 0), 0);
  // Creates the policy section, so that the refusals below cannot come from its being absent.
  ASSERT_EQ(USER_S_SetAccountsPolicyRetries(3), 1);
  const std::string before = MemoryText();
  EXPECT_EQ(USER_S_DeleteUser(USER_USERS_INFO_TITLE, "GROUP-000"), 0);
  EXPECT_EQ(USER_S_DeleteUser("Accounts Policy", "GROUP-000"), 0);
  // The name has to be in the list of the right kind: a listed group is no user, just as USER-000
  // is no group further down.
  EXPECT_EQ(USER_S_DeleteUser("GROUP-000", "GROUP-000"), 0);
  EXPECT_EQ(USER_S_DeleteUser(nullptr, "GROUP-000"), 0);
  EXPECT_EQ(USER_S_UpdateGroupUsersList(USER_USERS_INFO_TITLE, "0#", 8), 0);
  EXPECT_EQ(USER_S_UpdateGroupUsersList("USER-000", "0#", 8), 0);
  EXPECT_EQ(USER_S_UpdateGroupAgentsList(USER_GROUPS_INFO_TITLE, "x#", USER_AGENTS_FILES), 0);
  EXPECT_EQ(USER_S_DeleteUsersGroup(USER_USERS_INFO_TITLE), 0);
  EXPECT_EQ(USER_S_DeleteUsersGroup("Accounts Policy"), 0);
  EXPECT_EQ(MemoryText(), before);
  EXPECT_TRUE(LockFree());
  // A user deleted with a group section that is not a group still goes.
  EXPECT_EQ(USER_S_DeleteUser("USER-000", USER_USERS_INFO_TITLE), 1);
  EXPECT_EQ(List(USER_USERS_INFO_TITLE, USER_USERS_LIST), std::vector<std::string>{});
  // His ID stays in the list of ops, because the call did not name that group and the deletion
  // does not search the others.
  EXPECT_EQ(List("GROUP-000", USER_USERS_LIST), (std::vector<std::string>{"0"}));
}

TEST_F(UsersOpsTest, ALineFeedInANameCannotMoveAUserIntoAnotherGroup) {
  ASSERT_EQ(USER_S_AddUsersGroup("", "ops", ""), 0);
  ASSERT_EQ(USER_S_AddUsersGroup("", "admins", ""), 1);
  // Permissions of 8 carry the configuration right, so a user who ended up in this group would
  // gain it.
  ASSERT_EQ(USER_S_UpdateGroupUsersList("GROUP-001", "", 8), 1);
  ASSERT_EQ(AddPlain("bob", "x", 0), 0);
  const std::string before = MemoryText();
  // The file is made of lines, so this name would add a second "Group ID" line to the user's
  // section, and a line with a title in brackets would open another section.
  EXPECT_EQ(AddPlain("bob\nGroup ID\t=\t1", "x", 0, "", "USER-000"), -1);
  // In this form the line feed shows only after deciphering, so the check has to work on the
  // deciphered name.
  EXPECT_EQ(AddUser("USER-000", Enciphered("bob\n[GROUP-001]", "x"), "", 0), -1);
  // A carriage return alone is refused as well. The lines below apply the same rule to
  // descriptions and to group names.
  EXPECT_EQ(AddPlain("eve\r", "x", 0), -1);
  EXPECT_EQ(AddPlain("bob", "-1", 0, "desc\nGroup ID\t=\t1@0@0@0@0@0", "USER-000"), -1);
  EXPECT_EQ(USER_S_AddUsersGroup("GROUP-000", "ops\n[USER-000]", ""), -1);
  EXPECT_EQ(USER_S_AddUsersGroup("GROUP-000", "ops", "d\r\nPermissions\t=\t8"), -1);
  EXPECT_EQ(MemoryText(), before);
  Reload();
  EXPECT_EQ(Value("USER-000", USER_GROUP_ID_KEY), "0");
  EXPECT_EQ(List("GROUP-001", USER_USERS_LIST), std::vector<std::string>{});

  // An agent name with a line break is refused by the engine; the list keeps
  // what came before it.
  EXPECT_EQ(USER_S_UpdateGroupAgentsList("GROUP-000", "a#b\n[GROUP-001]#c#", USER_AGENTS_FILES), 1);
  EXPECT_EQ(List("GROUP-000", USER_FILES_AGENTS_LIST), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(TraceHas("Group update: Unable to set agents names for files in group's list of agents"));
}

TEST_F(UsersOpsTest, MalformedInputIsRefusedWithoutAChange) {
  ASSERT_EQ(AddPlain("alice", "x", 0), 0);
  const std::string enc = Enciphered("bob", "pw");
  // A name may have 32 bytes, so 33 is one too many. The first 43 bytes of the enciphered data are
  // "40|" and the name, without a password. "50|" announces more bytes than the 40 that follow.
  // Account values are either absent altogether or a description with five whole numbers, so four
  // numbers, an empty one and "x" are refused.
  const struct {
    const char* what;
    std::string data;
    const char* policy;
    int group;
  } cases[] = {
      {"no at sign", "bob", "", 0},
      {"empty name", "@pw", "", 0},
      {"name of 33 bytes", std::string(33, 'n') + "@pw", "", 0},
      {"enciphered name only", enc.substr(0, 43), "", 0},
      {"length beyond the data", "50|" + enc.substr(3, 40), "", 0},
      {"no length", "|" + enc.substr(3), "", 0},
      {"five account values", "bob@pw", "d@1@0@0@5", 0},
      {"an empty count", "bob@pw", "d@1@@0@5@1", 0},
      {"a count that is no number", "bob@pw", "d@1@x@0@5@1", 0},
      {"negative group", "bob@pw", "", -1},
      {"data over 1024 bytes", "bob@" + std::string(1030, 'p'), "", 0},
  };
  const std::string before = MemoryText();
  for (const auto& c : cases) {
    EXPECT_EQ(AddUser("", c.data, c.policy, c.group), -1) << c.what;
    EXPECT_EQ(MemoryText(), before) << c.what;
  }
  EXPECT_EQ(USER_S_AddUser("", nullptr, 0, "", 0), -1);
  EXPECT_EQ(USER_S_AddUsersGroup("", nullptr, ""), -1);
  EXPECT_EQ(USER_S_AddUsersGroup("", "", ""), -1);
  // A description may hold at signs; a name of 32 bytes passes the
  // enciphered form whole.
  ASSERT_EQ(AddPlain("bob", "pw", 0, "a@b@1@-3@0@5@1"), 1);
  EXPECT_EQ(Value("USER-001", USER_DESCRIPTION_KEY), "a@b");
  EXPECT_EQ(Value("USER-001", USER_FAILED_LOGINS_KEY), "-3");
  const std::string name32(32, 'q');
  ASSERT_EQ(AddUser("", Enciphered(name32, "pw"), "", 0), 2);
  EXPECT_EQ(Value("USER-002", USER_NAME_KEY), name32);
  EXPECT_TRUE(LockFree());
}

TEST_F(UsersOpsTest, AnOlderPlainPasswordIsAcceptedOnceAndReplacedByItsHash) {
  LoadText(
      "\n[Users Information]\nUsers list\t@\n\tUSER-001\n\tUSER-000\nUsers counter\t=\t1\n"
      "\n[USER-000]\nUser ID\t=\t0\nUser Name\t=\tbob\nUser Password\t=\tsecret\nGroup ID\t=\t0\n"
      "\n[USER-001]\nUser ID\t=\t1\nUser Name\t=\tcarol\nUser Password\t=\t\nGroup ID\t=\t0\n");
  // Writes the plain passwords to the file and loads them back, so the logins start from the state
  // an older file would give.
  ASSERT_EQ(WriteBack(), 1);
  Reload();
  char stored[USER_TEXT_SIZE];
  int16_t uid = -1, gid = -1;
  ASSERT_EQ(USER_S_GetUserPassword("carol", stored, sizeof stored, &uid, &gid), 1);
  EXPECT_STREQ(stored, "-1");
  EXPECT_EQ(uid, 1);

  EXPECT_EQ(USER_S_CheckUserPassword("bob", "Secret"), 0);
  // A refused login must leave the stored text alone: hashing what was typed would shut out the
  // real password.
  EXPECT_EQ(Value("USER-000", USER_PASSWORD_KEY), "secret");
  EXPECT_EQ(USER_S_CheckUserPassword("BOB", "secret"), 1);
  EXPECT_TRUE(USER_IsPasswordHash(Value("USER-000", USER_PASSWORD_KEY).c_str()));
  // An empty password was compared as "-1", as the login always did.
  EXPECT_EQ(USER_S_CheckUserPassword("carol", ""), 0);
  // This match replaces the empty field by a hash of "-1", which is why no empty password line is
  // left below and the same login still works after loading again.
  EXPECT_EQ(USER_S_CheckUserPassword("carol", "-1"), 1);

  const std::string text = DecipherFile(UsersPath());
  // The hash has to reach the file too, or the clear password would come back with the next load.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("User Password\t=\t\n"), std::string::npos);
  Reload();
  EXPECT_EQ(USER_S_CheckUserPassword("bob", "secret"), 1);
  EXPECT_EQ(USER_S_CheckUserPassword("carol", "-1"), 1);
}

TEST_F(UsersOpsTest, OperationsBeforeStartUpFailCleanly) {
  M_SEMAPHORE_HANDLE_def* lock = USR_hUsersProtectionSemaphore;
  // Without the semaphore each call has to return its own failure value: 0 for the list and the
  // login, -1 where 0 would be a number or an ID. The checks are EXPECT and not ASSERT, because an
  // ASSERT that fails would leave the test before the semaphore is put back.
  USR_hUsersProtectionSemaphore = nullptr;
  char out[16];
  DWORD len = sizeof out;
  EXPECT_EQ(USER_S_GetUsersInfo(out, &len), 0);
  EXPECT_EQ(AddPlain("a", "b", 0), -1);
  EXPECT_EQ(USER_S_CheckUserPassword("a", "b"), 0);
  EXPECT_EQ(USER_S_GetUsersGroupByName("x"), -1);
  USR_hUsersProtectionSemaphore = lock;
}

namespace {

// Returns the 16 bytes as 32 hex digits. `found` gets the result of the call: 0 for an unknown
// user, 1 for a known hash, and 2 for a user whose hash is not known, in which case the digits are
// zeros. After 0 the text is not used.
std::string NtHashOf(const char* user, int* found) {
  BYTE hash[16];
  int16_t uid = -1, gid = -1;
  *found = USER_S_GetUserNtHash(user, hash, &uid, &gid);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // High half first: the byte 0x4a gives "4" and then "a".
  for (BYTE b : hash) hex += {digits[b >> 4], digits[b & 15]};
  return hex;
}

}  // namespace

TEST_F(UsersOpsTest, TheNtHashComesFromClearPasswordsAndProvenLoginsAndIsNeverListed) {
  int found = -1;
  // The NT hash is computed from the password itself and cannot be derived from the salted hash,
  // so it has to be made while the clear password is at hand.
  ASSERT_EQ(AddPlain("alice", "password", 0), 0);
  EXPECT_EQ(NtHashOf("ALICE", &found), "8846f7eaee8fb117ad06bdd830b7586c");
  EXPECT_EQ(found, 1);
  // "-1" keeps the password and its NT hash; a new password replaces both.
  ASSERT_EQ(AddUser("USER-000", Enciphered("alice", "-1"), "", 0), 0);
  EXPECT_EQ(NtHashOf("alice", &found), "8846f7eaee8fb117ad06bdd830b7586c");
  ASSERT_EQ(AddUser("USER-000", Enciphered("alice", "Wonder land"), "", 0), 0);
  EXPECT_EQ(NtHashOf("alice", &found), "3c9fd5907c3e14b516c299f70c7a1c51");
  EXPECT_EQ(UsersList().find("3c9fd5907c3e14b5"), std::string::npos);
  NtHashOf("nobody", &found);
  EXPECT_EQ(found, 0);

  // A file written before the NT hash was kept: unknown until a login with
  // the password proves it (an older plain password or a stored hash).
  ASSERT_EQ(AddPlain("bob", "secret", 0), 1);
  std::string text = MemoryText();
  // Each round cuts one whole line with its line feed, so the search finds the next one and the
  // loop ends when none is left.
  for (size_t at; (at = text.find("User NT Hash")) != std::string::npos;)
    text.erase(at, text.find('\n', at) + 1 - at);
  // Searching from his section title skips alice's password line, which stands earlier and keeps
  // its hash.
  const size_t bob = text.find("User Password", text.find("[USER-001]"));
  ASSERT_NE(bob, std::string::npos);
  text.replace(bob, text.find('\n', bob) - bob, "User Password\t=\tsecret");
  LoadText(text);
  EXPECT_EQ(NtHashOf("alice", &found), std::string(32, '0'));
  EXPECT_EQ(found, 2);
  NtHashOf("bob", &found);
  EXPECT_EQ(found, 2);
  // A refused login proves nothing, so the NT hash must stay unknown.
  EXPECT_EQ(USER_S_CheckUserPassword("alice", "wonder land"), 0);
  NtHashOf("alice", &found);
  EXPECT_EQ(found, 2);
  // Her password is proven against the stored hash, bob's against the plain text. Both logins then
  // store the NT hash, and the load that follows shows that it was written to the file.
  EXPECT_EQ(USER_S_CheckUserPassword("alice", "Wonder land"), 1);
  EXPECT_EQ(USER_S_CheckUserPassword("bob", "secret"), 1);
  Reload();
  EXPECT_EQ(NtHashOf("alice", &found), "3c9fd5907c3e14b516c299f70c7a1c51");
  EXPECT_EQ(NtHashOf("bob", &found), "878d8014606cda29677a44efa1353fc7");
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(LockFree());
}
