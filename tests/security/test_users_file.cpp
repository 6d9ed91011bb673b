// The users file: its enciphered form read back without the module, hashed
// passwords, loading, write-back, item numbers and the readers.
#include "UsersFixture.h"

#include <filesystem>
#include <regex>

using namespace users_test;

namespace {

// Salt and hash of one stored password, as hex digits. MaskHashes takes them out of the text so
// that the rest can be compared with a fixed string, and the pair is then checked by deriving the
// hash again.
struct StoredHash {
  std::string salt, hash;
};

// Replaces every stored hash by "<hash>" and collects them in order.
std::string MaskHashes(const std::string& text, std::vector<StoredHash>* hashes) {
  // Matches 32 digits of salt and 128 of hash, that is 16 and 64 bytes; 64 bytes is the output
  // size of SHA-512. A hash with another iteration count, upper-case digits or a shorter field
  // stays in the text and makes the comparison with the expected text fail.
  static const std::regex kHash(R"(\$pbkdf2-sha512\$210000\$([0-9a-f]{32})\$([0-9a-f]{128}))");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), kHash);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    // Copies what lies between the previous match and this one, then the mark. `last` starts at 0
    // and moves past each match, so the return statement has only the tail to add, or the whole
    // text if nothing matched.
    out += text.substr(last, static_cast<size_t>(it->position()) - last) + "<hash>";
    last = static_cast<size_t>(it->position() + it->length());
    hashes->push_back({(*it)[1], (*it)[2]});
  }
  return out + text.substr(last);
}

// Names in one folder, without their path and without descending. directory_iterator promises no
// order, hence the sort.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Expected text after the five calls of the first test. List entries go in at the front, so they
// stand newest first, while the item sections follow in order of creation. The counters hold the
// last number given and not a count: 2 for three users. USER-001 was added without account values,
// so those keys are present but empty.
const char kThreeAdmins[] =
    "\n[Groups Information]\n"
    "Groups list\t@\n"
    "\tGROUP-000\n"
    "Groups counter\t=\t0\n"
    "\n[GROUP-000]\n"
    "Permissions\t=\t15\n"
    "Users list\t@\n"
    "\t2\n"
    "\t1\n"
    "\t0\n"
    "Group Description\t=\tAdministrators\n"
    "Group Name\t=\tSuperAdminGroup\n"
    "Group ID\t=\t0\n"
    "\n[Users Information]\n"
    "Users list\t@\n"
    "\tUSER-002\n"
    "\tUSER-001\n"
    "\tUSER-000\n"
    "Users counter\t=\t2\n"
    "\n[USER-000]\n"
    "Group ID\t=\t0\n"
    "Passwd Exp\t=\t1\n"
    "Passwd Start\t=\t1700000000\n"
    "Lock Start\t=\t0\n"
    "Failed Logins\t=\t0\n"
    "User Entered System\t=\t1\n"
    "User Description\t=\tfirst admin\n"
    "User NT Hash\t=\t3c9fd5907c3e14b516c299f70c7a1c51\n"
    "User Password\t=\t<hash>\n"
    "User Name\t=\talice\n"
    "User ID\t=\t0\n"
    "\n[USER-001]\n"
    "Group ID\t=\t0\n"
    "Passwd Exp\t=\t\n"
    "Passwd Start\t=\t\n"
    "Lock Start\t=\t\n"
    "Failed Logins\t=\t\n"
    "User Entered System\t=\t\n"
    "User Description\t=\t\n"
    "User NT Hash\t=\t71cfb26ec8a1ab611aff369c2db8c7c5\n"
    "User Password\t=\t<hash>\n"
    "User Name\t=\tbob\n"
    "User ID\t=\t1\n"
    "\n[USER-002]\n"
    "Group ID\t=\t0\n"
    "Passwd Exp\t=\t0\n"
    "Passwd Start\t=\t1700000000\n"
    "Lock Start\t=\t0\n"
    "Failed Logins\t=\t0\n"
    "User Entered System\t=\t0\n"
    "User Description\t=\t\n"
    "User NT Hash\t=\t31d6cfe0d16ae931b73c59d7e0c089c0\n"
    "User Password\t=\t<hash>\n"
    "User Name\t=\tcarol\n"
    "User ID\t=\t2\n";

}  // namespace

TEST_F(UsersTest, SuperAdminGroupWithThreeUsersIsStoredEncipheredWithHashedPasswords) {
  // Adding returns the number of the new item, so 0 means the first group here and is not a
  // failure.
  ASSERT_EQ(USER_S_AddUsersGroup("", "SuperAdminGroup", "Administrators"), 0);
  // The last argument is the description and five values: entered system, failed logins, lock
  // start, password start, password expiry. "first admin@1@0@0@1700000000@1" thus becomes the
  // lines of USER-000 in kThreeAdmins.
  ASSERT_EQ(AddPlain("alice", "Wonder land", 0, "first admin@1@0@0@1700000000@1"), 0);
  ASSERT_EQ(AddUser("", Enciphered("bob", "b0b-pass"), "", 0), 1);
  ASSERT_EQ(AddPlain("carol", "", 0, "@0@0@0@1700000000@0"), 2);
  // The IDs are put in one after another at the front, so "0#1#2#" is stored as 2, 1, 0. The 15 is
  // written as the group's permissions.
  ASSERT_EQ(USER_S_UpdateGroupUsersList("GROUP-000", "0#1#2#", 15), 1);

  // The file read with openssl and the key of the key file.
  const std::string raw = ReadWholeFile(UsersPath());
  std::vector<StoredHash> hashes;
  EXPECT_EQ(MaskHashes(DecipherFile(UsersPath()), &hashes), kThreeAdmins);
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(raw.find("Wonder"), std::string::npos);
  // Each hash is PBKDF2-HMAC-SHA512 of the password with its own salt.
  const char* passwords[] = {"Wonder land", "b0b-pass", ""};
  // The hashes were collected in section order, so index i is the user's number. The empty
  // password of carol is hashed like the others.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Pbkdf2(passwords[i], hashes[i].salt, 210000), hashes[i].hash) << i;
  // With a shared salt, two users with the same password would store the same hash.
  EXPECT_NE(hashes[0].salt, hashes[1].salt);

  // Right password accepted, wrong refused, the name in any case.
  EXPECT_EQ(USER_S_CheckUserPassword("alice", "Wonder land"), 1);
  EXPECT_EQ(USER_S_CheckUserPassword("ALICE", "Wonder land"), 1);
  EXPECT_EQ(USER_S_CheckUserPassword("alice", "wonder land"), 0);
  EXPECT_EQ(USER_S_CheckUserPassword("Bob", "b0b-pass"), 1);
  EXPECT_EQ(USER_S_CheckUserPassword("carol", ""), 1);
  // Her stored hash is that of the empty string, so the text "-1", which the readers return for a
  // password that is not there, must not match it.
  EXPECT_EQ(USER_S_CheckUserPassword("carol", "-1"), 0);
  EXPECT_EQ(USER_S_CheckUserPassword("dave", ""), 0);
  EXPECT_EQ(USER_S_CheckUserPassword("alic", "Wonder land"), 0);

  // The same from the file alone.
  Reload();
  EXPECT_EQ(USER_S_CheckUserPassword("bob", "b0b-pass"), 1);
  EXPECT_EQ(USER_S_GetUsersGroupByName("SuperAdminGroup"), 0);
  // Both start at -1 because the expected group is 0: a zero start would hide a call that does not
  // write it.
  int16_t uid = -1, gid = -1;
  char stored[USER_TEXT_SIZE];
  ASSERT_EQ(USER_S_GetUserPassword("CAROL", stored, sizeof stored, &uid, &gid), 1);
  EXPECT_EQ(uid, 2);
  EXPECT_EQ(gid, 0);
  EXPECT_TRUE(USER_IsPasswordHash(stored));
  EXPECT_TRUE(LockFree());
}

TEST_F(UsersTest, MissingFileIsCreatedEmptyAndAnEmptyFileLoadsAsAnEmptyText) {
  ASSERT_FALSE(FileExists(UsersPath()));
  char out[64];
  // The length goes in as the capacity of the buffer and comes back as the bytes written, so it
  // has to be set again before the next call.
  DWORD len = sizeof out;
  ASSERT_EQ(USER_S_GetUsersInfo(out, &len), 1);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(FileExists(UsersPath()));
  EXPECT_EQ(ReadWholeFile(UsersPath()), "");

  // The first call created the file, so this load takes the path for an existing empty file
  // instead of the one for a missing file.
  Reload();
  len = sizeof out;
  ASSERT_EQ(USER_S_GetUsersGroupsInfo(out, &len), 1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(USER_S_GetAccountsPolicyRetries(), USER_POLICY_MISSING);

  // A change writes an enciphered file of the new content.
  ASSERT_EQ(USER_S_SetAccountsPolicyRetries(5), 1);
  EXPECT_EQ(DecipherFile(UsersPath()), "\n[Accounts Policy]\nLogin Retries\t=\t5\n");
}

// A failed load must not pass for an empty text. If it did, the next change would write a nearly
// empty file over accounts that are still there.
TEST_F(UsersTest, FileThatDoesNotDecipherFailsEveryOperationAndIsLeftAlone) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string otherKey;
  {
    // A text enciphered with a different key: its last block's padding is wrong.
    const std::string in = root / "other.in";
    WriteWholeFile(in, "\n[Accounts Policy]\nLogin Retries\t=\t5\n");
    otherKey = Run("openssl enc -e -des-ede3-cbc -K 0123456789abcdeffedcba98765432100123456789abcdef -iv "
                   "0000000000000000 -in '" + in + "'");
    // The 37 bytes of text encipher to 40 with openssl's padding. Zero bytes fill them up to 64,
    // the unit in which the users file is written, so the size gives no reason to refuse it.
    otherKey.resize(64, '\0');
  }
  std::string otherKeyFullBlock;
  {
    // A text that fills its last block has no padding to give the key away:
    // only its form does.
    std::string text = "\n[Accounts Policy]\nLogin Retries\t=\t5\nLock Period\t=\t";
    // The text so far has 51 bytes; twelve digits and the line feed bring it to 64, which is eight
    // cipher blocks, so -nopad can encipher it as it is.
    text += std::string(63 - text.size(), '7') + "\n";
    const std::string in = root / "full.in";
    WriteWholeFile(in, text);
    otherKeyFullBlock = Run("openssl enc -e -nopad -des-ede3-cbc -K 0123456789abcdeffedcba98765432100123456789abcdef "
                            "-iv 0000000000000000 -in '" + in + "'");
    // A failed openssl run would leave an empty string, and an empty file loads successfully, so
    // the case would test something else.
    ASSERT_EQ(otherKeyFullBlock.size(), 64u);
  }
  // 100 bytes is no multiple of the 8-byte cipher block. The other two have a whole size of 64 and
  // have to be recognised by what they decipher to.
  const Case cases[] = {
      {"torn", std::string(100, 'x')}, {"other key", otherKey}, {"other key, full block", otherKeyFullBlock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(UsersPath(), c.bytes);
    // Makes the module read the bytes just written instead of going on with the text in memory.
    Reload();
    char out[64];
    DWORD len = sizeof out;
    EXPECT_EQ(USER_S_GetUsersInfo(out, &len), 0);
    // Adding reports failure as -1 because 0 is a valid item number; the setters and list readers
    // use 0.
    EXPECT_EQ(AddPlain("eve", "x", 0), -1);
    EXPECT_EQ(USER_S_SetAccountsPolicyRetries(1), 0);
    // The getter gives the same value for an unreadable file as for a setting that is absent, so
    // its result cannot tell the two apart.
    EXPECT_EQ(USER_S_GetAccountsPolicyRetries(), USER_POLICY_MISSING);
    EXPECT_EQ(ReadWholeFile(UsersPath()), c.bytes);
    EXPECT_TRUE(TraceHas(std::string("Can't open file [") + szUSERUsers + "] for reading"));
    EXPECT_TRUE(LockFree());
    // The start-up's users step fails on it.
    Reload();
    EXPECT_EQ(USER_S_Init(), 0);
    EXPECT_EQ(ReadWholeFile(UsersPath()), c.bytes);
    EXPECT_TRUE(LockFree());
  }
}

TEST_F(UsersTest, TextKeepsItsLengthAcrossLoadsAndWriteBacks) {
  ASSERT_EQ(USER_S_AddUsersGroup("", "operators", "x"), 0);
  // Every length of the last chunk; 56 to 63 bytes pad to a whole block and
  // 64 bytes need no padding at all.
  int checkedIndependently = 0;
  // The description grows by one byte a round, so the 64 rounds meet each remainder of the text
  // size modulo 64 once.
  for (int extra = 0; extra < 64; ++extra) {
    ASSERT_EQ(USER_S_AddUsersGroup("GROUP-000", "operators", std::string(extra, 'd').c_str()), 0);
    const std::string text = MemoryText();
    // The first round loads the file written by the change, the second one written from a loaded
    // text. Bytes gained or lost at a load would therefore show in the second round at the latest.
    for (int round = 0; round < 2; ++round) {
      Reload();
      ASSERT_EQ(MemoryText(), text) << extra << " " << round;
      ASSERT_EQ(WriteBack(), 1);
    }
    // The size is rounded up to a multiple of 64: 63 and 64 bytes of text give 64, and 65 give
    // 128.
    EXPECT_EQ(ReadWholeFile(UsersPath()).size(), (text.size() + 63) / 64 * 64);
    if (text.size() % 64 == 0 || text.size() % 64 >= 55) {
      EXPECT_EQ(DecipherFile(UsersPath()), text) << extra;
      ++checkedIndependently;
    }
  }
  // Remainders 0 and 55 to 63 make ten. The count proves that the check by DecipherFile was really
  // reached for all of them.
  EXPECT_EQ(checkedIndependently, 10);
}

TEST_F(UsersTest, DamageLeftByOlderServersIsDropped) {
  // An older server kept the padding and the decipherment of the zero fill
  // as text at every load, and appended later sections after them.
  const std::string users = "\n[Accounts Policy]\nLogin Retries\t=\t4\n";
  // Three bytes of value 3 are the padding that takes the 37-byte text to the 8-byte boundary at
  // 40. The line feed inside the junk checks that dropping does not stop at the first line end.
  const std::string garbage = std::string("\x03\x03\x03", 3) + "\x9c\x11\n\xfe\x10\x01garbage\x07\xff";
  const std::string later = "\n[AD Groups]\nAD Groups list\t@\n\tCORP\\admins\n";
  WriteWholeFile(UsersPath(), EncipherText(users + garbage + later));
  Reload();
  // The stretch ends with the line that the next title's line feed closes.
  EXPECT_EQ(MemoryText(), users + later.substr(1));
  EXPECT_EQ(USER_S_GetAccountsPolicyRetries(), 4);
  char groups[64];
  DWORD len = sizeof groups;
  ASSERT_EQ(USER_S_GetADGroups(groups, &len), 1);
  EXPECT_STREQ(groups, "CORP\\admins\t");
}

TEST_F(UsersTest, WriteBackGoesThroughTheTemporaryAndLeavesNothingBehind) {
  ASSERT_EQ(AddPlain("alice", "pw", 0), 0);
  for (const std::string& name : FolderEntries(Folder()))
    EXPECT_EQ(name.find(".XXX"), std::string::npos) << name;
  const std::string before = ReadWholeFile(UsersPath());

  // The copy over the users file cannot be made: the change stays in memory,
  // the file stays as it was, the temporary is gone.
  const std::string blocker = UsersPath() + ".XXXXX";
  // A folder blocks the path the copy needs, and the folder inside it keeps a plain remove or
  // rename from clearing it away.
  std::filesystem::create_directories(blocker + "/inside");
  EXPECT_EQ(USER_S_SetAccountsPolicyLockPeriod(9), 0);
  EXPECT_EQ(ReadWholeFile(UsersPath()), before);
  EXPECT_FALSE(FileExists(UsersPath() + ".XXX"));
  // A result of 0 therefore means "not saved" and not "not changed": the new value is already in
  // use.
  EXPECT_EQ(USER_S_GetAccountsPolicyLockPeriod(), 9);
  EXPECT_TRUE(TraceHas("Users Account Policy Update: Can't close file"));

  // The next write-back that succeeds carries both changes.
  std::filesystem::remove_all(blocker);
  ASSERT_EQ(USER_S_SetAccountsPolicyRetries(2), 1);
  // Drops the text in memory, so that both values below must come from the file.
  Reload();
  EXPECT_EQ(USER_S_GetAccountsPolicyLockPeriod(), 9);
  EXPECT_EQ(USER_S_GetAccountsPolicyRetries(), 2);
  for (const std::string& name : FolderEntries(Folder()))
    EXPECT_EQ(name.find(".XXX"), std::string::npos) << name;
}

// Three digits are the least width, not the greatest: "7" becomes "007", while "1000" stays whole.
// The largest number taken is 4294967295, the top of an unsigned 32-bit value. Refused input
// leaves an empty string in the output.
TEST_F(UsersTest, ItemNumbersArePaddedToThreeDigitsAndNeverCut) {
  const struct {
    const char* in;
    int ok;
    const char* out;
  } cases[] = {{"0", 1, "000"},   {"7", 1, "007"},       {"42", 1, "042"},        {"123", 1, "123"},
               {"1000", 1, "1000"}, {"4294967295", 1, "4294967295"}, {"4294967296", 0, ""}, {"", 0, ""},
               {"-1", 0, ""},     {"12a", 0, ""},        {"USER-007", 0, ""}};
  for (const auto& c : cases) {
    char out[USER_ITEM_NUMBER_SIZE];
    EXPECT_EQ(USER_CreatePaddedItemNumber(c.in, out, sizeof out), c.ok) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char small[4];
  // "1000" needs five bytes with its terminator. Cutting it to "100" would name another item, so
  // the call fails.
  EXPECT_EQ(USER_CreatePaddedItemNumber("1000", small, sizeof small), 0);
}

TEST_F(UsersTest, TheThousandthUserGetsASectionOfItsOwn) {
  ASSERT_EQ(AddPlain("first", "a", 0), 0);
  // Pretend 999 more users came and went.
  {
    // The calls below work directly on the shared text, so the test holds the semaphore around
    // them.
    M_SemaphoreTake(USR_hUsersProtectionSemaphore);
    ASSERT_EQ(USER_WriteNumber(USER_OpenUsersFile(), USER_USERS_INFO_TITLE, USER_USERS_COUNTER, 999), 1);
    M_SemaphoreGive(USR_hUsersProtectionSemaphore);
  }
  ASSERT_EQ(AddPlain("thousandth", "b", 0), 1000);
  // A number cut to three digits would give USER-100 or USER-000, and the latter already belongs
  // to the first user.
  EXPECT_EQ(Value("USER-1000", USER_NAME_KEY), "thousandth");
  EXPECT_EQ(Value("USER-000", USER_NAME_KEY), "first");
  Reload();
  EXPECT_EQ(USER_S_CheckUserPassword("first", "a"), 1);
  EXPECT_EQ(USER_S_CheckUserPassword("thousandth", "b"), 1);
  EXPECT_EQ(List(USER_USERS_INFO_TITLE, USER_USERS_LIST), (std::vector<std::string>{"USER-1000", "USER-000"}));
}

TEST_F(UsersTest, ReadersFillDefaultsForWhatTheSectionLacks) {
  // The first user lacks most keys, the second has several with nothing after the "=", which keeps
  // the missing case apart from the empty one. "yes" is no number and is expected to read as 0.
  LoadText(
      "\n[USER-007]\nUser ID\t=\t7\nUser Name\t=\tgus\nUser Entered System\t=\tyes\n"
      "\n[USER-008]\nUser ID\t=\t8\nUser Name\t=\thal\nUser Description\t=\t\nUser Password\t=\t\n"
      "User Entered System\t=\t1\nPasswd Start\t=\t\nGroup ID\t=\t3\n"
      "\n[GROUP-003]\nGroup ID\t=\t3\nGroup Name\t=\tops\nGroup Description\t=\t\nPermissions\t=\t9\n");
  M_SemaphoreTake(USR_hUsersProtectionSemaphore);
  CONF_BUFFER_def* file = USER_OpenUsersFile();
  // Fixes the clock, so that the default for a missing password start can be compared exactly.
  g_llNowSeconds = 1800000000;
  USER_ACCOUNT_def gus{}, hal{};
  EXPECT_EQ(USER_S_GetUserInfoByGivenName("USER-007", &gus, file, USER_FORM_PLAIN), 1);
  EXPECT_EQ(USER_S_GetUserInfoByGivenName("USER-008", &hal, file, USER_FORM_PLAIN), 1);
  USER_GROUP_def ops{};
  EXPECT_EQ(USER_S_GetUsersGroupInfoByGivenName("GROUP-003", &ops, file), 1);
  M_SemaphoreGive(USR_hUsersProtectionSemaphore);

  EXPECT_STREQ(gus.szName, "gus");
  EXPECT_STREQ(gus.szDescription, "");  // missing: left as the caller set it
  EXPECT_STREQ(gus.szPassword, "-1");
  EXPECT_EQ(gus.iEnteredSystem, 0);
  EXPECT_EQ(gus.iFailedLogins, 0);
  EXPECT_EQ(gus.iLockStart, 0);
  EXPECT_EQ(gus.iPasswdStart, 1800000000);  // missing: now
  // Missing failed logins and lock start become 0, but a missing expiry value becomes 1.
  EXPECT_EQ(gus.iPasswdExp, 1);
  EXPECT_EQ(gus.iUserId, 7);
  // A description that is present but empty reads as "-1", unlike a missing one. The password
  // gives "-1" in both cases.
  EXPECT_STREQ(hal.szDescription, "-1");
  EXPECT_STREQ(hal.szPassword, "-1");
  EXPECT_EQ(hal.iEnteredSystem, 1);
  EXPECT_EQ(hal.iPasswdStart, 0);  // present but empty
  EXPECT_EQ(hal.iGroupId, 3);
  EXPECT_TRUE(TraceHas("Can't read user description for user USER-007"));
  EXPECT_TRUE(TraceHas("Can't read user's group ID for user USER-007"));

  EXPECT_STREQ(ops.szName, "ops");
  EXPECT_STREQ(ops.szDescription, "-1");
  EXPECT_EQ(ops.iGroupId, 3);
  EXPECT_STREQ(ops.szPermissions, "9");
  // A list that is absent still gives one entry with its closing "&".
  EXPECT_STREQ(ops.szUsers, "-1&");
  EXPECT_STREQ(ops.szFilesAgents, "-1&");
  EXPECT_STREQ(ops.szVolumesAgents, "-1&");
}

TEST_F(UsersTest, AGroupListThatWouldOverflowItsFieldShowsOnlyWholeEntries) {
  ASSERT_EQ(USER_S_AddUsersGroup("", "ops", ""), 0);
  // 50 agents of 9 characters: "agent-NNN&" is 10 bytes, so 50 entries
  // fill 500 bytes and the 51st does not fit with the terminator.
  std::string agents;
  for (int i = 0; i < 60; ++i) agents += "agent-" + std::to_string(100 + i) + "#";
  ASSERT_EQ(USER_S_UpdateGroupAgentsList("GROUP-000", agents.c_str(), USER_AGENTS_FILES), 1);
  M_SemaphoreTake(USR_hUsersProtectionSemaphore);
  USER_GROUP_def ops{};
  USER_S_GetUsersGroupInfoByGivenName("GROUP-000", &ops, USER_OpenUsersFile());
  M_SemaphoreGive(USR_hUsersProtectionSemaphore);
  const std::string files = ops.szFilesAgents;
  // The ten oldest agents, 100 to 109, are left out as whole entries. Counting down from 159, the
  // fiftieth entry is 110, and it starts at byte 490.
  EXPECT_EQ(files.size(), 500u);
  EXPECT_EQ(files.substr(0, 10), "agent-159&");  // newest first
  EXPECT_EQ(files.substr(490), "agent-110&");
}
