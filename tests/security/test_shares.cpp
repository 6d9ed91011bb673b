// Share lists: the SHARE.DAT file and the source check of host accounts over it.
#include "SecurityFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace security_test;

// A host account needs kRead from the volume's own list and kShareRead from a share. The two are
// not interchangeable: the row "no share read" grants Everyone kRead on the share and is still
// refused for the share side.
constexpr uint32_t kRead = SECURITY_FILE_READ_MASK;
constexpr uint32_t kShareRead = SECURITY_SHARE_READ_MASK;

// Tests write a job's SHARE.DAT and reach it by job number or by its JOB path. Job numbers repeat
// between tests: one writes job 6 and another needs job 6 to have no list, so files must not
// survive from one test to the next.
class Shares : public SecurityTest {};

TEST_F(Shares, SourceCheckOfHostAccountsOverShareLists) {
  const Bytes shareRead = Record("C$", "C:\\", SECURITY_SHARE_DISK, Acl({{0, 0, kShareRead, Everyone()}}));
  auto volume = [](std::vector<Ace> aces) { return Record("", "C:\\", SECURITY_SHARE_VOLUME, Acl(aces)); };
  // Most rows put the same readable share before a volume record, so that only the volume's list
  // decides. The volume record is the one with an empty name. The whole read mask is required: in
  // "explicit deny over every allow" Everyone gets kRead, but losing bit 0x1 is enough for a
  // refusal.
  const struct {
    const char* what;
    Bytes file;
    int allowed;
    const char* refusal;  // text of the refusal trace, or null
  } cases[] = {
      {"share read and file read", shareRead + volume({{0, 0, kRead, UserSid(uid)}}), 1, nullptr},
      {"file read through the user's group", shareRead + volume({{0, 0, kRead, GroupSid(gid)}}), 1, nullptr},
      {"explicit allow over inherited deny",
       shareRead + volume({{1, 0x10, kRead, UserSid(uid)}, {0, 0, kRead, Everyone()}}), 1, nullptr},
      {"inherited allow under inherited deny",
       shareRead + volume({{1, 0x10, 0x1, UserSid(uid)}, {0, 0x10, kRead, Everyone()}}), 0, "ACMM_L "},
      {"explicit deny over every allow", shareRead + volume({{0, 0, kRead, Everyone()}, {1, 0, 0x1, UserSid(uid)}}), 0,
       "ACMM_L "},
      {"inherit-only entries do not count", shareRead + volume({{0, 0x08, kRead, UserSid(uid)}}), 0, "ACMM_L "},
      {"entries of others do not count", shareRead + volume({{0, 0, kRead, UserSid(uid + 1)}}), 0, "ACMM_L "},
      {"no share read", Record("C$", "C:\\", SECURITY_SHARE_DISK, Acl({{0, 0, kRead, Everyone()}})) +
                            volume({{0, 0, kRead, Everyone()}}),
       0, " Share"},
      {"a share without security descriptor is open",
       Record("C", "C:\\", SECURITY_SHARE_NO_DESCRIPTOR) + volume({{0, 0, kRead, Everyone()}}), 1, nullptr},
      {"a special share needs a built-in group",
       Record("ADMIN$", "C:\\", SECURITY_SHARE_SPECIAL) + volume({{0, 0, kRead, Everyone()}}), 0, " Share"},
      {"neither", volume({{1, 0, kRead, Everyone()}}), 0, "ACMM_L Share"},
  };
  SECURITY_SID_def* c = HostContext();
  ASSERT_TRUE(c);
  int job = 100;
  for (const auto& t : cases) {
    WriteShares(++job, t.file);
    EXPECT_EQ(t.allowed, SECURITY_S_CheckSource(c, host.c_str(), job, SECURITY_RESTORE_VOLUMES)) << t.what;
    if (t.refusal) {
      // The blanks in the refusal texts matter. The trace names the file side, one blank, then the
      // share side, and a side that was granted is left empty. "ACMM_L " therefore ends up with
      // two blanks before "permissions", and " Share" with two after "requeted".
      EXPECT_TRUE(TraceHas(std::string("The user does not have the requeted ") + t.refusal + " permissions")) << t.what;
    }
  }
  SECURITY_S_FreeSID(c);
}

TEST_F(Shares, RecordsTheMemoryRecordCannotHoldAreRefused) {
  const Bytes good = Record("C$", "C:\\", SECURITY_SHARE_NO_DESCRIPTOR) +
                     Record("", "C:\\", SECURITY_SHARE_VOLUME, Acl({{0, 0, kRead, Everyone()}}));
  // The list is 28 bytes: an 8-byte header and one 20-byte entry, whose size field starts at byte
  // 10. Writing 0x40 there makes the entry claim 64 bytes where 20 are left.
  Bytes badAce = Acl({{0, 0, kRead, Everyone()}});
  badAce[10] = static_cast<char>(0x40);  // the entry claims more bytes than the list holds
  // The SID starts at byte 16 and its sub-authority count is byte 17. Nine of them would need 8 +
  // 9 * 4 = 44 bytes, but the entry has room for 12.
  Bytes shortSid = Acl({{0, 0, kRead, Everyone()}});
  shortSid[17] = 9;                      // nine sub-authorities in a 12-byte SID
  // In each row one record is bad and any others are usable, so a refusal shows that a single bad
  // record spoils the whole file instead of being skipped. The oversized list is 8 + 16,392 =
  // 16,400 bytes, and the one with the false size field claims 200 bytes but has 8.
  const struct {
    const char* what;
    Bytes file;
  } cases[] = {
      {"a name of 520 bytes", Record(Bytes(520, 'n'), "C:\\", SECURITY_SHARE_DISK) + good},
      {"a path of 520 bytes", Record("C$", Bytes(520, 'p'), SECURITY_SHARE_DISK) + good},
      {"a list over 16,392 bytes", Record("C$", "C:\\", SECURITY_SHARE_DISK, Acl({}) + Bytes(16392, 0)) + good},
      {"a list shorter than its header", Record("C$", "C:\\", SECURITY_SHARE_DISK, Bytes(4, 2)) + good},
      {"a list whose size field exceeds its bytes",
       Record("", "C:\\", SECURITY_SHARE_VOLUME, Bytes{2, 0} + Le16(200) + Le16(0) + Le16(0))},
      {"an entry larger than its list", Record("C", "C:\\", SECURITY_SHARE_NO_DESCRIPTOR) +
                                            Record("", "C:\\", SECURITY_SHARE_VOLUME, badAce)},
      {"a SID larger than its entry", Record("C", "C:\\", SECURITY_SHARE_NO_DESCRIPTOR) +
                                          Record("", "C:\\", SECURITY_SHARE_VOLUME, shortSid)},
  };
  SECURITY_SID_def* c = HostContext();
  ASSERT_TRUE(c);
  // The usable records are accepted on their own first; without this, the refusals below could
  // come from them.
  WriteShares(1, good);
  ASSERT_EQ(1, SECURITY_S_CheckSource(c, host.c_str(), 1, SECURITY_RESTORE_FILES));
  int job = 1;
  for (const auto& t : cases) {
    WriteShares(++job, t.file);
    EXPECT_EQ(0, SECURITY_S_CheckSource(c, host.c_str(), job, SECURITY_RESTORE_FILES)) << t.what;
  }
  EXPECT_EQ(nullptr, SECURITY_S_GetShareListFromFile("JOB2\\SHARE.DAT"));
  EXPECT_TRUE(TraceHas("does not fit a share record"));
  SECURITY_S_FreeSID(c);
}

TEST_F(Shares, FullShareRightsOnlyForTheMachineTheConnectionCameFrom) {
  // Only the volume's own list: no share gives share read.
  WriteShares(5, Record("", "C:\\", SECURITY_SHARE_VOLUME, Acl({{0, 0, kRead, Everyone()}})));
  // The two contexts differ only in their peer address, so that alone must explain the different
  // answers for "localhost".
  SECURITY_SID_def* far = HostContext("192.0.2.1");
  SECURITY_SID_def* near = HostContext("127.0.0.1");
  ASSERT_TRUE(far && near);
  // The client declares the same host name either way; only the peer counts.
  EXPECT_EQ(0, SECURITY_S_CheckSource(far, "localhost", 5, SECURITY_RESTORE_VOLUMES));
  EXPECT_EQ(1, SECURITY_S_CheckSource(near, "localhost", 5, SECURITY_RESTORE_VOLUMES));
  // SAN_Layout is never a source of a host account, in any case of letters.
  EXPECT_EQ(0, SECURITY_S_CheckSource(near, "san_LAYOUT", 5, SECURITY_RESTORE_VOLUMES));
  // A snapshot without a share list, or of a machine of another domain.
  EXPECT_EQ(0, SECURITY_S_CheckSource(near, "localhost", 6, SECURITY_RESTORE_VOLUMES));
  EXPECT_EQ(0, SECURITY_S_CheckSource(near, "elsewhere.invalid", 5, SECURITY_RESTORE_VOLUMES));
  SECURITY_S_FreeSID(far);
  SECURITY_S_FreeSID(near);
}

TEST_F(Shares, FileFormat) {
  // Missing: null; empty: an empty list.
  EXPECT_EQ(nullptr, SECURITY_S_GetShareListFromFile("JOB9\\SHARE.DAT"));
  WriteShares(9, "");
  LIST_ENTRY* list = SECURITY_S_GetShareListFromFile("JOB9\\SHARE.DAT");
  ASSERT_TRUE(list);
  EXPECT_TRUE(IsListEmpty(list));
  SECURITY_S_FreeShareInfo(list);

  // Appended records come back last first, with their fields.
  const Bytes acl = Acl({{0, 0, kRead, Everyone()}});
  const Bytes first = Record("data", "D:\\data", SECURITY_SHARE_DISK, acl, 7);
  const Bytes second = Record("E$", "E:\\", SECURITY_SHARE_SPECIAL);
  ASSERT_EQ(1, SECURITY_S_StreamShareToFileFromBuffer("JOB9\\SHARE.DAT", reinterpret_cast<const BYTE*>(first.data()),
                                                      static_cast<DWORD>(first.size())));
  ASSERT_EQ(1, SECURITY_S_StreamShareToFileFromBuffer("JOB9\\SHARE.DAT", reinterpret_cast<const BYTE*>(second.data()),
                                                      static_cast<DWORD>(second.size())));
  list = SECURITY_S_GetShareListFromFile("JOB9\\SHARE.DAT");
  ASSERT_TRUE(list);
  ASSERT_EQ(2u, GetListEntriesCount(list));
  // CONTAINING_RECORD only subtracts an offset and checks nothing. The count of 2 asserted above
  // is what keeps both links from being the list head, which is not inside a record.
  auto* a = CONTAINING_RECORD(list->Flink, SECURITY_SHARE_INFO_def, sLink);
  auto* b = CONTAINING_RECORD(list->Flink->Flink, SECURITY_SHARE_INFO_def, sLink);
  EXPECT_STREQ("E$", a->szNetName);
  EXPECT_EQ(SECURITY_SHARE_SPECIAL, a->dwType);
  EXPECT_EQ(nullptr, a->pAcl);
  EXPECT_STREQ("data", b->szNetName);
  EXPECT_STREQ("D:\\data", b->szPath);
  EXPECT_EQ(7u, b->dwPermissions);
  ASSERT_EQ(acl.size(), b->dwAclLength);
  EXPECT_EQ(acl, Bytes(reinterpret_cast<const char*>(b->pAcl), b->dwAclLength));

  // A record written back into a buffer is the record read; a buffer one
  // byte short is left alone.
  std::vector<BYTE> buffer(first.size());
  // The length is the buffer's capacity on the way in and the bytes written on the way out; a
  // refused call leaves it unchanged.
  DWORD length = static_cast<DWORD>(first.size() - 1);
  EXPECT_EQ(0, SECURITY_S_StreamShareToBuffer(b, buffer.data(), &length));
  EXPECT_EQ(first.size() - 1, length);
  length = static_cast<DWORD>(buffer.size());
  ASSERT_EQ(1, SECURITY_S_StreamShareToBuffer(b, buffer.data(), &length));
  EXPECT_EQ(first, Bytes(reinterpret_cast<const char*>(buffer.data()), length));

  // Share names: drive shares and the volume record are not "in" the list.
  EXPECT_EQ(1, SECURITY_S_CheckIfIsInShareList(list, "DATA"));
  EXPECT_EQ(0, SECURITY_S_CheckIfIsInShareList(list, "E$"));
  SECURITY_S_FreeShareInfo(list);

  // A file whose last record is cut short is unreadable.
  WriteShares(10, first + second.substr(0, second.size() - 1));
  // The last record's 20-byte head is complete here and announces one byte more than the file has,
  // so the whole list is given up, including the intact first record.
  EXPECT_EQ(nullptr, SECURITY_S_GetShareListFromFile("JOB10\\SHARE.DAT"));
  // A head shorter than 20 bytes ends the list where it stands.
  WriteShares(11, first + second.substr(0, 12));
  list = SECURITY_S_GetShareListFromFile("JOB11\\SHARE.DAT");
  ASSERT_TRUE(list);
  // Only 12 bytes follow the first record, too few for a head, so that record is kept.
  EXPECT_EQ(1u, GetListEntriesCount(list));
  SECURITY_S_FreeShareInfo(list);
}

TEST_F(Shares, NamedSharesAreMatchedByTheirCleanedNames) {
  WriteShares(12, Record("da:ta", "D:\\data", SECURITY_SHARE_NO_DESCRIPTOR) +
                      Record("D$", "D:\\", SECURITY_SHARE_DISK, Acl({{0, 0, kShareRead, Everyone()}})));
  SECURITY_SID_def* c = HostContext();
  LIST_ENTRY* list = SECURITY_S_GetShareListFromFile("JOB12\\SHARE.DAT");
  ASSERT_TRUE(c && list);
  DWORD rights = 0;
  // The stored name "da:ta" is cleaned to "da_ta" and compared without regard to case, so "DA_TA"
  // finds it. Having no descriptor, the share gives full rights.
  ASSERT_EQ(1, SECURITY_S_GetEffectiveRightsByShareList(c, list, host.c_str(), &rights, SECURITY_SHARE_MODE_NAMED, "DA_TA"));
  EXPECT_EQ(SECURITY_FULL_RIGHTS, rights);
  ASSERT_EQ(1, SECURITY_S_GetEffectiveRightsByShareList(c, list, host.c_str(), &rights, SECURITY_SHARE_MODE_NAMED, "other"));
  EXPECT_EQ(0u, rights);
  // Mode 0 counts the drive share and passes shares below the root.
  ASSERT_EQ(1, SECURITY_S_GetEffectiveRightsByShareList(c, list, host.c_str(), &rights, SECURITY_SHARE_MODE_ROOT, "x"));
  // The name "x" matches no share and plays no part in this mode. The rights come from D$ alone;
  // had the open share at D:\data counted, they would be full.
  EXPECT_EQ(kShareRead, rights);
  SECURITY_S_FreeShareInfo(list);
  SECURITY_S_FreeSID(c);
}

}  // namespace
