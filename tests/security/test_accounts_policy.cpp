// Accounts policy and its enforcement at login, the directory groups list
// and the repository share entries.
#include "UsersFixture.h"

#include "platform/Accounts.h"

using namespace users_test;

// Unset values read as USER_POLICY_MISSING, which lets a caller tell "not set" from 0. That
// matters because the later tests give 0 a meaning of its own, while a missing value falls back to
// a default.
TEST_F(UsersTest, PolicyValuesAreMissingUntilSetAndZeroIsAValue) {
  EXPECT_EQ(USER_S_GetAccountsPolicyRetries(), USER_POLICY_MISSING);
  EXPECT_EQ(USER_S_GetAccountsPolicyLockPeriod(), USER_POLICY_MISSING);
  EXPECT_EQ(USER_S_GetAccountsPolicyExpirePeriod(), USER_POLICY_MISSING);
  EXPECT_TRUE(TraceHas("Users Account Policy Update: Unable to read Login Retries of user Accounts Policy"));

  ASSERT_EQ(USER_S_SetAccountsPolicyRetries(3), 1);
  ASSERT_EQ(USER_S_SetAccountsPolicyLockPeriod(0), 1);
  ASSERT_EQ(USER_S_SetAccountsPolicyExpirePeriod(-7), 1);
  Reload();
  // The three values come back after Reload() exactly as set: 0 is not taken for a missing value
  // and -7 is not clamped or refused.
  EXPECT_EQ(USER_S_GetAccountsPolicyRetries(), 3);
  EXPECT_EQ(USER_S_GetAccountsPolicyLockPeriod(), 0);
  EXPECT_EQ(USER_S_GetAccountsPolicyExpirePeriod(), -7);
  EXPECT_EQ(Value(USER_POLICY_TITLE, USER_POLICY_LOCK_PERIOD), "0");
}

// Follows one account through counting, locking, the end of the lock and a manual unlock. Time is
// whatever g_llNowSeconds holds, so the test moves the clock by assigning to it.
TEST_F(UsersTest, AccountLocksAfterTheRetriesForTheLockPeriod) {
  ASSERT_EQ(USER_S_SetAccountsPolicyRetries(3), 1);
  ASSERT_EQ(USER_S_SetAccountsPolicyLockPeriod(30), 1);
  ASSERT_EQ(AddPlain("alice", "pw", 0), 0);
  // Later moments are computed from this base, so the expected lock start and end are exact
  // seconds.
  const LONGLONG t0 = g_llNowSeconds;

  // Two failures and a success: the count starts again.
  EXPECT_EQ(USER_S_RecordLoginFailure("alice"), 1);
  // Upper case reaches the same account, so this is the second failure of alice and still one
  // short of the limit of 3.
  EXPECT_EQ(USER_S_RecordLoginFailure("ALICE"), 1);
  EXPECT_EQ(USER_S_IsUserLocked("alice"), 0);
  EXPECT_EQ(USER_S_RecordLoginSuccess("alice"), 1);
  EXPECT_EQ(Value("USER-000", USER_FAILED_LOGINS_KEY), "0");

  // Had the success not cleared the count, these two failures would make four and the account
  // would already be locked.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(USER_S_RecordLoginFailure("alice"), 1);
  EXPECT_EQ(USER_S_IsUserLocked("alice"), 0);
  // The clock moves before the third failure to show that the lock starts at the failure that
  // reaches the limit, t0 + 10, not at the first one.
  g_llNowSeconds = t0 + 10;
  EXPECT_EQ(USER_S_RecordLoginFailure("alice"), 1);  // the third
  EXPECT_EQ(USER_S_IsUserLocked("alice"), 1);
  EXPECT_TRUE(TraceHas("USER-000 is locked after 3 failed logins"));

  // The lock is in the file, and failures while locked do not lengthen it.
  Reload();
  EXPECT_EQ(Value("USER-000", USER_LOCK_START_KEY), std::to_string(t0 + 10));
  // The last locked second: the period is in minutes, so 30 gives 1800 seconds and the lock ends
  // at t0 + 1810. This is t0 + 1809.
  g_llNowSeconds = t0 + 10 + 30 * 60 - 1;
  EXPECT_EQ(USER_S_RecordLoginFailure("alice"), 1);
  EXPECT_EQ(USER_S_IsUserLocked("alice"), 1);
  // At exactly t0 + 1810 the lock is over. If the failure recorded one second earlier had moved
  // the lock start, the account would still be locked here.
  g_llNowSeconds = t0 + 10 + 30 * 60;
  EXPECT_EQ(USER_S_IsUserLocked("alice"), 0);

  // After the lock a failure starts a new count.
  EXPECT_EQ(USER_S_RecordLoginFailure("alice"), 1);
  EXPECT_EQ(USER_S_IsUserLocked("alice"), 0);
  // The count is 1 and not 4 or 5: the failures that led to the expired lock are dropped together
  // with its start time.
  EXPECT_EQ(Value("USER-000", USER_FAILED_LOGINS_KEY), "1");
  EXPECT_EQ(Value("USER-000", USER_LOCK_START_KEY), "0");

  // The user list shows the count and the lock to the clients.
  EXPECT_EQ(USER_S_RecordLoginFailure("alice"), 1);
  // The third failure of the new count, so the account is locked again, this time from the current
  // clock.
  EXPECT_EQ(USER_S_RecordLoginFailure("alice"), 1);
  std::vector<char> out(4096);
  // The length goes in as the buffer's capacity and comes back as the number of bytes of the list.
  DWORD len = static_cast<DWORD>(out.size());
  ASSERT_EQ(USER_S_GetUsersInfo(out.data(), &len), 1);
  const std::string list(out.data(), len);
  // The count 3 and the lock start stand next to each other in the user's record, the start as
  // plain seconds.
  EXPECT_NE(list.find("#USER-000#0#3#" + std::to_string(g_llNowSeconds) + "#"), std::string::npos);

  // A client that saves the user with a zero count and lock unlocks it.
  ASSERT_EQ(AddPlain("alice", "-1", 0, ("@0@0@0@" + std::to_string(t0) + "@0").c_str(), "USER-000"), 0);
  // The clock has not moved since the account was locked again, so only the saved zeros can have
  // lifted the lock.
  EXPECT_EQ(USER_S_IsUserLocked("alice"), 0);

  // An unknown name makes both recording calls return 0, and it counts as not locked.
  EXPECT_EQ(USER_S_RecordLoginFailure("nobody"), 0);
  EXPECT_EQ(USER_S_RecordLoginSuccess("nobody"), 0);
  EXPECT_EQ(USER_S_IsUserLocked("nobody"), 0);
  EXPECT_TRUE(LockFree());
}

// Runs the same failures under different policy contents, with the clock standing still, so a lock
// can come only from the count and the policy.
TEST_F(UsersTest, LockingFollowsThePolicyValues) {
  ASSERT_EQ(AddPlain("alice", "pw", 0), 0);
  const struct {
    const char* what;
    int retries, period;  // -2: not in the file
    int failures;
    int locked;
  } cases[] = {
      {"defaults lock at the third", -2, -2, 3, 1}, {"defaults not at the second", -2, -2, 2, 0},
      {"one retry", 1, 5, 1, 1},                    {"retries 0 never lock", 0, 5, 10, 0},
      {"period 0 never locks", 2, 0, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A success before each case clears the count and the lock left by the one before. Without it
    // the second case would start with the three failures of the first and be locked from the
    // outset.
    ASSERT_EQ(USER_S_RecordLoginSuccess("alice"), 1);
    // The policy section is edited directly here, so the test holds the users semaphore itself and
    // gives it back before it calls the USER_S_ routines again.
    M_SemaphoreTake(USR_hUsersProtectionSemaphore);
    CONF_BUFFER_def* file = USER_OpenUsersFile();
    // Removing the whole section first makes a value of -2 really absent; otherwise the number
    // written by the previous case would remain and the default would not be tested.
    CONF_S_RemoveTitleBuffer(file, USER_POLICY_TITLE);
    if (c.retries != -2) USER_WriteNumber(file, USER_POLICY_TITLE, USER_POLICY_RETRIES, c.retries);
    if (c.period != -2) USER_WriteNumber(file, USER_POLICY_TITLE, USER_POLICY_LOCK_PERIOD, c.period);
    M_SemaphoreGive(USR_hUsersProtectionSemaphore);
    // Recording succeeds even when the policy never locks: with retries 0 all ten failures return
    // 1.
    for (int i = 0; i < c.failures; ++i) ASSERT_EQ(USER_S_RecordLoginFailure("alice"), 1);
    EXPECT_EQ(USER_S_IsUserLocked("alice"), c.locked);
  }
}

TEST_F(UsersTest, PasswordExpiresThePolicyDaysAfterItsStart) {
  const LONGLONG start = g_llNowSeconds;
  // The last two fields of this text are the password's start time and the flag that lets it
  // expire: 1 for "exp", 0 for "never".
  ASSERT_EQ(AddPlain("exp", "pw", 0, ("@1@0@0@" + std::to_string(start) + "@1").c_str()), 0);
  // AddPlain returns the user's number, so the second user gives 1 here, and saving over USER-000
  // further down gives 0 again.
  ASSERT_EQ(AddPlain("never", "pw", 0, ("@1@0@0@" + std::to_string(start) + "@0").c_str()), 1);
  const LONGLONG day = 86400;

  // Without the policy value, the default of 30 days.
  g_llNowSeconds = start + 30 * day - 1;
  EXPECT_EQ(USER_S_IsPasswordExpired("exp"), 0);
  // The limit is inclusive: one second before 30 * 86400 = 2592000 seconds the password is valid,
  // at that second it has expired.
  g_llNowSeconds = start + 30 * day;
  EXPECT_EQ(USER_S_IsPasswordExpired("EXP"), 1);
  EXPECT_EQ(USER_S_IsPasswordExpired("never"), 0);

  // Expiry is worked out at each check from the start and the current policy. Raising the period
  // to 45 days therefore makes a password valid again that had expired under 30.
  ASSERT_EQ(USER_S_SetAccountsPolicyExpirePeriod(45), 1);
  EXPECT_EQ(USER_S_IsPasswordExpired("exp"), 0);
  g_llNowSeconds = start + 45 * day;
  EXPECT_EQ(USER_S_IsPasswordExpired("exp"), 1);
  // A stored 0 switches expiry off, unlike a missing value, which means 30 days.
  ASSERT_EQ(USER_S_SetAccountsPolicyExpirePeriod(0), 1);
  EXPECT_EQ(USER_S_IsPasswordExpired("exp"), 0);

  // A client that sets a new start renews it.
  ASSERT_EQ(USER_S_SetAccountsPolicyExpirePeriod(45), 1);
  // Naming USER-000 updates the existing user. The new start is the current clock, so the 45 days
  // begin again and the password is valid at the very second the old one expired.
  ASSERT_EQ(AddPlain("exp", "new", 0, ("@1@0@0@" + std::to_string(g_llNowSeconds) + "@1").c_str(), "USER-000"), 0);
  EXPECT_EQ(USER_S_IsPasswordExpired("exp"), 0);
  EXPECT_EQ(USER_S_IsPasswordExpired("nobody"), 0);
}

// Groups are given as bare names and stored as domain\name, the domain being this host's
// ACC_S_ComputerName().
TEST_F(UsersTest, DirectoryGroupsAreQualifiedWithTheHostsDomainAndListedOnce) {
  const std::string domain = ACC_S_ComputerName();
  const std::string admins = domain + "\\admins";
  ASSERT_EQ(USER_S_AddADGroup("backup"), 1);
  ASSERT_EQ(USER_S_AddADGroup("admins"), 1);
  ASSERT_EQ(USER_S_AddADGroup("backup"), 1);  // moves to the head
  Reload();
  char out[USER_PATH_SIZE];
  DWORD len = sizeof out;
  ASSERT_EQ(USER_S_GetADGroups(out, &len), 1);
  // Each name is followed by a tab, the last one too, and the newest comes first. The returned
  // length counts the tabs but not the terminating zero.
  const std::string expected = domain + "\\backup\t" + admins + "\t";
  EXPECT_EQ(std::string(out), expected);
  EXPECT_EQ(len, expected.size());

  // Removal takes the qualified name only; a bare name removes nothing.
  EXPECT_EQ(USER_S_RemoveADGroup("admins"), 1);
  // The return value is 1 although nothing was removed; the trace line is what tells the two
  // outcomes apart.
  EXPECT_TRUE(TraceHas("USER_S_DeleteAdGroup: Unable to delete group name from users list"));
  EXPECT_EQ(USER_S_RemoveADGroup(admins.c_str()), 1);
  // The length must be set to the capacity before each call, because the previous call replaced it
  // with the length of the list.
  len = sizeof out;
  ASSERT_EQ(USER_S_GetADGroups(out, &len), 1);
  EXPECT_EQ(std::string(out), domain + "\\backup\t");

  // A buffer too small for the list is refused.
  len = 4;
  EXPECT_EQ(USER_S_GetADGroups(out, &len), 0);
  EXPECT_EQ(USER_S_RemoveAllADGroups(), 1);
  len = sizeof out;
  ASSERT_EQ(USER_S_GetADGroups(out, &len), 1);
  // An empty list is a success with length 0 and an empty string, not a failure.
  EXPECT_EQ(len, 0u);
  EXPECT_STREQ(out, "");

  EXPECT_EQ(USER_S_AddADGroup(nullptr), 0);
  EXPECT_EQ(USER_S_AddADGroup(""), 0);
  // 256 characters are too many once the domain and the backslash are put in front.
  EXPECT_EQ(USER_S_AddADGroup(std::string(256, 'g').c_str()), 0);
  EXPECT_TRUE(TraceHas("USER_S_AddADGroup : There is not enough space for buffer cNameWithDomain"));
  EXPECT_EQ(USER_S_AddADGroup("a\nb"), 0);
  // Null and empty names fail with 0, whereas the unknown bare name above returned 1.
  EXPECT_EQ(USER_S_RemoveADGroup(nullptr), 0);
  EXPECT_EQ(USER_S_RemoveADGroup(""), 0);
  EXPECT_EQ(USER_S_GetADGroups(nullptr, &len), 0);
  EXPECT_TRUE(LockFree());
}

TEST_F(UsersTest, RepositoryShareUserIsOneEntryOfDomainAndUser) {
  ASSERT_EQ(USER_S_AddRepositoryShareUser("OLD\tsomeone"), 1);
  ASSERT_EQ(USER_S_AddRepositoryShareUser("CORP\tbackup"), 1);
  // The second add replaced the first, so the list never grows beyond one entry.
  EXPECT_EQ(List(USER_REP_SHARE_TITLE, USER_REP_SHARE_LIST), std::vector<std::string>{"CORP\tbackup"});
  Reload();
  char out[USER_ENTRY_SIZE];
  // The length goes in as 0 and the call still succeeds, so here it is output only, unlike in
  // USER_S_GetADGroups.
  DWORD len = 0;
  ASSERT_EQ(USER_S_GetRepShareUser(out, &len), 1);
  EXPECT_STREQ(out, "CORP\tbackup\t");
  // 11 bytes of entry plus the closing tab make 12.
  EXPECT_EQ(len, strlen("CORP\tbackup") + 1);
  char* domain = nullptr;
  char* user = nullptr;
  ASSERT_EQ(USER_S_GetRepShareUserAndDomain(out, &len, &domain, &user), 1);
  EXPECT_STREQ(domain, "CORP");
  EXPECT_STREQ(user, "backup");

  const struct {
    const char* what;
    std::string entry;
    const char* message;
  } refused[] = {
      {"empty", "", "Recieved param of length 0"},
      {"no tab", "CORPbackup", "could not find domain/user delimiter"},
      {"empty domain", "\tbackup", "Domain Name of illegal length =0"},
      {"long domain", std::string(257, 'd') + "\tu", "Domain Name of illegal length =257"},
      {"empty user", "CORP\t", "User Name of illegal length =0"},
      {"long user", "CORP\t" + std::string(257, 'u'), "User Name of illegal length =257"},
  };
  // Each refusal has its own trace message, so checking it proves that the entry failed for the
  // intended reason.
  for (const auto& r : refused) {
    EXPECT_EQ(USER_S_AddRepositoryShareUser(r.entry.c_str()), 0) << r.what;
    EXPECT_TRUE(TraceHas(r.message)) << r.what;
  }
  EXPECT_EQ(USER_S_AddRepositoryShareUser(nullptr), 0);
  // Both parts at their limit of 256 bytes are accepted; 257 in either was refused above.
  ASSERT_EQ(USER_S_AddRepositoryShareUser((std::string(256, 'd') + "\t" + std::string(256, 'u')).c_str()), 1);
  ASSERT_EQ(USER_S_GetRepShareUserAndDomain(out, &len, &domain, &user), 1);
  EXPECT_EQ(std::string(user), std::string(256, 'u'));

  EXPECT_EQ(USER_S_RemoveRepShareUser((std::string(256, 'd') + "\t" + std::string(256, 'u')).c_str()), 1);
  ASSERT_EQ(USER_S_GetRepShareUser(out, &len), 1);
  EXPECT_STREQ(out, "");
  // With no entry left, the plain getter succeeds with an empty string, but the splitting one
  // fails since it has no domain and user to return.
  EXPECT_EQ(USER_S_GetRepShareUserAndDomain(out, &len, &domain, &user), 0);
}

TEST_F(UsersTest, RepositoryCredentialsAreStoredUpTo256BytesAndNeverTraced) {
  // The filler shows that a failing read leaves both of the caller's buffers as they were.
  char user[USER_CREDENTIAL_TEXT_SIZE] = "untouched", password[USER_CREDENTIAL_TEXT_SIZE] = "untouched";
  EXPECT_EQ(USER_S_GetRepositoryCredentials(user, password), 0);
  EXPECT_STREQ(user, "untouched");
  EXPECT_STREQ(password, "untouched");

  EXPECT_EQ(USER_S_AddRepositoryCredentials(nullptr), 0);
  EXPECT_EQ(USER_S_AddRepositoryCredentials(""), 0);
  // "svc" and the tab take 4 bytes, so 253 more make 257, one over the limit; 252 below make
  // exactly 256. The limit covers user, tab and password together.
  const std::string long257 = "svc\t" + std::string(253, 'p');
  EXPECT_EQ(USER_S_AddRepositoryCredentials(long257.c_str()), 0);
  EXPECT_TRUE(TraceHas("credentials of illegal length =257, max length is 256"));
  const std::string fits = "svc\t" + std::string(252, 'p');
  ASSERT_EQ(USER_S_AddRepositoryCredentials(fits.c_str()), 1);
  Reload();
  ASSERT_EQ(USER_S_GetRepositoryCredentials(user, password), 1);
  EXPECT_STREQ(user, "svc");
  EXPECT_EQ(std::string(password), std::string(252, 'p'));

  ASSERT_EQ(USER_S_AddRepositoryCredentials("svc\tTopSecret!"), 1);
  ASSERT_EQ(USER_S_GetRepositoryCredentials(user, password), 1);
  EXPECT_STREQ(password, "TopSecret!");
  // The users file must not contain the password as plain text.
  EXPECT_EQ(ReadWholeFile(UsersPath()).find("TopSecret"), std::string::npos);
  // An entry the engine refuses is reported without its text.
  EXPECT_EQ(USER_S_AddRepositoryCredentials("svc\tTop\nSecret"), 0);
  EXPECT_TRUE(TraceHas("addEntryToBuffer: Unable to add user entry"));
  // The search is for the part after the line break, so it would also catch a message that printed
  // the entry over two lines.
  EXPECT_FALSE(TraceHas("Secret"));

  // A stored entry without a tab holds nothing.
  ASSERT_EQ(USER_S_AddRepositoryCredentials("no-tab"), 1);
  // The successful read above left "svc" in this buffer, so it is filled again before the failing
  // read is checked.
  strcpy(user, "untouched");
  EXPECT_EQ(USER_S_GetRepositoryCredentials(user, password), 0);
  EXPECT_STREQ(user, "untouched");
  EXPECT_TRUE(LockFree());
}
