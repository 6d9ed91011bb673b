// Browse commands of the command-line client over file-level access: listing
// with and without the options, path checks, the newest child, sizes and
// chunks as 64-bit number texts (a 4 GiB file from a synthetic reader),
// security-descriptor blocks, and handles that belong to their session.
#include "../catalog/FlrFixture.h"
#include "AdminFixture.h"
#include "LogonFixture.h"
#include "CliRun.h"

#include "admin/KzCliBrowse.h"
#include "catalog/CatCache.h"
#include "foundation/DataList.h"
#include "volumes/FSTree.h"

#include <memory>
#include <thread>

namespace {

using namespace catalog_test;
using admin_test::CliReply;
using admin_test::CliRunner;

constexpr QWORD kBig = 4294967296ull + 5000;  // a file larger than 4 GiB
constexpr QWORD kFourGiB = 4294967296ull;

BYTE Pattern(QWORD at) { return static_cast<BYTE>(at * 7 + (at >> 9) + (at >> 32)); }

std::vector<QWORD> g_asked;  // offsets the reader was asked for (written on the scan thread while the test waits)

DWORD PatternReader(DWORD, FS_FILE_INFO_ENTRY_def*, BYTE* to, QWORD at, DWORD length) {
  g_asked.push_back(at);
  for (DWORD i = 0; i < length; ++i) to[i] = Pattern(at + i);
  return length;
}

class Browse : public FlrTest {
 protected:
  void SetUp() override {
    FlrTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, KZ_CLI_S_Init());
    ASSERT_NE(nullptr, Catalog());
    Catalog()->pfnReadFile = PatternReader;
    g_asked.clear();
  }
  void TearDown() override {
    for (auto& s : sessions) KZCLI_S_BrowseSessionEnded(s.get());
    FlrTest::TearDown();
  }
  JavaClientInfo* Session() {
    sessions.push_back(std::make_unique<JavaClientInfo>());
    return sessions.back().get();
  }
  CliReply Run(JavaClientInfo* s, DWORD code, const std::string& s1, INT integer, const std::string& s2 = "") {
    KZCLI_EXEC_def e{};
    e.psSession = s;
    return runner.Run(code, s1, integer, s2, "", e);
  }
  // The texts of a whole listing: the path's own entry, then its children.
  std::vector<std::string> Listing(JavaClientInfo* s, const std::string& path, const std::string& option) {
    std::vector<std::string> out;
    const CliReply first = Run(s, 0x700, path, 0, option);
    if (!first.integer) return out;
    out.push_back(first.s3);
    for (CliReply r = Run(s, 0x700, "", first.integer, option); r.integer && out.size() < 50;
         r = Run(s, 0x700, "", first.integer, option))
      out.push_back(r.s3);
    return out;
  }
  DWORD References() {
    CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetCacheCatalog(20, 0, 1);
    return e ? e->dwReferences.load() : 0;
  }
  // A catalog of its own (job 40, snapshot 41, D: of SRV1) holding "big"
  // (just over 4 GiB), "four" (exactly 4 GiB), read through the pattern
  // reader, and "wide" with 70 small files.
  void BigFiles() {
    CatalogInfo c{};
    CreateSecondCatalog(&c);
    if (HasFatalFailure()) return;
    FS_FILE_INFO_ENTRY_def* r = Fd("", true, 5);
    FS_FILE_INFO_ENTRY_def* big = Fd("big", false, 40);
    big->qwFileRealSize = kBig;
    AddFile(r, big);
    FS_FILE_INFO_ENTRY_def* four = Fd("four", false, 41);
    four->qwFileRealSize = kFourGiB;
    AddFile(r, four);
    FS_FILE_INFO_ENTRY_def* wide = Fd("wide", true, 50);
    AddDir(r, wide);
    for (QWORD i = 0; i < 70; ++i) AddFile(wide, Fd("f" + std::to_string(i), false, 100 + i));
    ASSERT_EQ(1, Walk(&c, r));
    ASSERT_EQ(1, CATALOG_S_Close(&c, 1, 1, 1));
    ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
    CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetCacheCatalog(40, 1, 1);
    ASSERT_TRUE(e && e != CAT_CACHE_UNUSABLE);
    e->psCatalog->pfnReadFile = PatternReader;
  }

  CliRunner runner;
  std::vector<std::unique_ptr<JavaClientInfo>> sessions;
};

TEST_F(Browse, ListingWithAndWithoutTheOptions) {
  JavaClientInfo* s = Session();
  const struct {
    std::string path, option;
    std::vector<std::string> texts;
  } cases[] = {
      {C("\\current_image\\docs"), "", {"[docs]", "report.txt"}},
      {C("\\current_image\\docs"), "-l", {"d docs", "  report.txt 40000"}},
      {C("\\current_image\\docs"), "-la", {"d docs", "  report.txt 40000"}},
      {C("\\current_image"), "-la", {"d " + d3, "d docs"}},  // the newest version's root
      {"\\SRV1\\Daily", "", {"[Daily]", "[C_]"}},
      {C("\\current_image\\nothere"), "-la", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.option);
    EXPECT_EQ(c.texts, Listing(s, c.path, c.option));
  }
  // Neither a handle nor a path.
  EXPECT_EQ(0, Run(s, 0x700, "", 0).integer);
}

TEST_F(Browse, PathChecksSizesAndTheNewestChild) {
  JavaClientInfo* s = Session();
  const struct {
    std::string path;
    INT opens;
    std::string size;
  } cases[] = {
      {C("\\current_image\\docs\\report.txt"), 1, "0 40000"},
      {C("\\current_image\\docs"), 1, "0 0"},
      {"\\", 1, "0 0"},
      {C("\\current_image\\nothere"), 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DWORD before = References();
    EXPECT_EQ(c.opens, Run(s, 0x701, c.path, 0).integer);
    EXPECT_EQ(before, References());  // a check leaves nothing open
    const CliReply d = Run(s, 0x703, c.path, 0);
    EXPECT_EQ(c.opens, d.integer != 0);
    EXPECT_EQ(c.size, d.s3);
  }
  // The newest snapshot's folder of all_snapshots; none below a file.
  CliReply r = Run(s, 0x702, C("\\all_snapshots"), 0);
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ(C("\\all_snapshots\\" + d3), r.s3);
  EXPECT_EQ(0, Run(s, 0x702, C("\\current_image\\docs\\report.txt"), 0).integer);
  EXPECT_EQ(0, Run(s, 0x702, C("\\current_image\\nothere"), 0).integer);
  // Only the 0x703 opens stay, as handles of the session.
  EXPECT_EQ(3u, KZCLI_S_BrowseOpenHandles(s));
}

// The date folder of a catalogued snapshot: its version's time in the
// catalog (local time) and the incrementing catalog's ID + 10000.
TEST_F(Browse, DateFolderOfACataloguedSnapshot) {
  JavaClientInfo* s = Session();
  // The incremental versions name the catalog they were appended to.
  for (DWORD i = 1; i < 3; ++i)
    ASSERT_EQ(1, history.Record(20 + i, {{"Type", "3"},
                                         {"Sub-Type", "2"},
                                         {"State", "67"},
                                         {"Snapshot Job", std::to_string(10 + i)},
                                         {"Incrementing Catalog", "20"}}));
  const LONG zone = DATE_ulLocalTimeZoneInSec.load();
  const struct {
    INT snapshot;
    INT integer;
    std::string date;
  } cases[] = {
      {10, 10020, DateOf(kT1 + zone)},
      {11, 10020, DateOf(kT2 + zone)},
      {12, 10020, DateOf(kT3 + zone)},
      {20, 0, ""},  // a catalog job, not a snapshot
      {99, 0, ""},
  };
  for (const auto& c : cases) {
    const CliReply r = Run(s, 0x705, "", c.snapshot);
    EXPECT_EQ(c.integer, r.integer) << c.snapshot;
    EXPECT_EQ(c.date, r.s3) << c.snapshot;
  }
}

// Chunks at 64-bit offsets, at most 1,048,576 bytes, of a file larger than
// 4 GiB made by a synthetic reader; sizes above 4 GiB as two halves.
TEST_F(Browse, ChunksAtSixtyFourBitOffsets) {
  ASSERT_NO_FATAL_FAILURE(BigFiles());
  JavaClientInfo* s = Session();
  const std::string d = "\\SRV1\\Daily\\D_\\current_image\\";
  EXPECT_EQ("1 0", Run(s, 0x703, d + "four", 0).s3);
  const CliReply big = Run(s, 0x703, d + "big", 0);
  ASSERT_NE(0, big.integer);
  EXPECT_EQ("1 5000", big.s3);
  const struct {
    std::string offset, length;
    QWORD at;
    size_t bytes;
  } cases[] = {
      {"1 16", "0 100", kFourGiB + 16, 100},
      {"0 0", "0 4096", 0, 4096},
      {"0 512", "0 2000000", 512, 1048576},  // cut to the chunk limit
      {"1 0", "1 100", kFourGiB, 100},       // the low half of the length
      {"1 4900", "0 1000", kFourGiB + 4900, 100},
      {"1 5000", "0 10", 0, 0},  // at the end
      {"x", "0 10", 0, 0},
      {"1 16", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset + " / " + c.length);
    g_asked.clear();
    const CliReply r = Run(s, 0x704, c.offset, big.integer, c.length);
    ASSERT_TRUE(r.isData);
    ASSERT_EQ(c.bytes, r.data.size());
    for (size_t i = 0; i < r.data.size(); ++i)
      ASSERT_EQ(Pattern(c.at + i), static_cast<BYTE>(r.data[i])) << i;
    if (c.bytes) {
      ASSERT_FALSE(g_asked.empty());
      EXPECT_EQ(c.at / 512 * 512, g_asked.front());  // the reader gets the whole 64-bit offset
    }
  }
}

// A handle is good only for the session it was issued to, and only until
// its slot is reused; an ended session's descriptors are closed.
TEST_F(Browse, HandlesBelongToTheirSession) {
  JavaClientInfo* a = Session();
  JavaClientInfo* b = Session();
  const DWORD before = References();
  const CliReply docs = Run(a, 0x700, C("\\current_image\\docs"), 0);
  ASSERT_NE(0, docs.integer);
  const CliReply report = Run(a, 0x703, C("\\current_image\\docs\\report.txt"), 0);
  ASSERT_NE(0, report.integer);
  for (INT h : {docs.integer, report.integer, docs.integer + 1, docs.integer + (1 << 8), 0x7FFFFFFF, -1, 1234}) {
    SCOPED_TRACE(h);
    JavaClientInfo* who = h == docs.integer || h == report.integer ? b : a;
    EXPECT_EQ(0, Run(who, 0x700, "", h).integer);
    EXPECT_EQ(0u, Run(who, 0x704, "0 0", h, "0 10").data.size());
    EXPECT_EQ(0, Run(who, 0x706, "", h).integer);
    EXPECT_EQ(0u, Run(who, 0x707, "0 0", h).data.size());
  }
  EXPECT_EQ(10u, Run(a, 0x704, "0 0", report.integer, "0 10").data.size());
  EXPECT_EQ(2u, KZCLI_S_BrowseOpenHandles(a));
  EXPECT_EQ(0u, KZCLI_S_BrowseOpenHandles(b));

  // A full table gives the slot used longest ago to the next descriptor.
  std::vector<INT> handles;
  // Children of a wide directory are distinct nodes; stepping it keeps the
  // directory's own handle in use.
  ASSERT_NO_FATAL_FAILURE(BigFiles());
  const CliReply wide = Run(a, 0x700, "\\SRV1\\Daily\\D_\\current_image\\wide", 0);
  ASSERT_NE(0, wide.integer);
  for (int i = 0; i < KZCLI_BROWSE_HANDLES + 6; ++i) {
    handles.push_back(Run(a, 0x700, "", wide.integer).integer);
    ASSERT_NE(0, handles.back()) << i;
  }
  EXPECT_EQ(static_cast<DWORD>(KZCLI_BROWSE_HANDLES), KZCLI_S_BrowseOpenHandles(a));
  EXPECT_EQ(0u, Run(a, 0x704, "0 0", report.integer, "0 10").data.size());  // reused
  EXPECT_EQ(0, Run(a, 0x700, "", handles[0]).integer);
  EXPECT_EQ(0, Run(a, 0x700, "", wide.integer).integer);  // no more children
  EXPECT_EQ("d docs", Run(a, 0x700, C("\\current_image\\docs"), 0, "-la").s3);

  KZCLI_S_BrowseSessionEnded(a);
  EXPECT_EQ(0u, KZCLI_S_BrowseOpenHandles(a));
  EXPECT_EQ(before, References());
  EXPECT_EQ(0, Run(a, 0x706, "", handles.back()).integer);
}

// Blocks of 524 bytes from the descriptor's chain: a link word 0, a zero
// word, the count and 512 data bytes; 1,000 bytes give two blocks, the
// second counting 488.
int ChainReader(FS_FILE_INFO_ENTRY_def* fd, DWORD offset, DWORD length, BYTE* to, DWORD* count, DWORD* size) {
  *count = FLR_GetAclData(fd, offset, length, to);
  *size = 0;
  return 1;
}

TEST_F(Browse, SecurityDescriptorBlocks) {
  ASSERT_EQ(1, DATA_LIST_S_Init());
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  ASSERT_NE(nullptr, fd);
  std::vector<BYTE> whole;
  DATA_LIST_CHUNK_def** tail = &fd->psSecurityDescriptor;
  for (DWORD length : {300u, 500u, 200u}) {  // pieces that do not line up with the blocks
    auto* piece = static_cast<DATA_LIST_CHUNK_def*>(MEM_S_GetChunk(&DATA_LIST_sDataListPool));
    ASSERT_NE(nullptr, piece);
    piece->pNext = nullptr;
    piece->dwOffset = 7;
    piece->dwLength = length;
    for (DWORD i = 0; i < length; ++i) {
      piece->abData[7 + i] = static_cast<BYTE>(whole.size() * 5 + 3);
      whole.push_back(piece->abData[7 + i]);
    }
    *tail = piece;
    tail = &piece->pNext;
  }
  ASSERT_EQ(1000u, whole.size());
  EXPECT_EQ(2u, KZCLI_BrowseAclBlocks(1000));
  EXPECT_EQ(0u, KZCLI_BrowseAclBlocks(0));
  EXPECT_EQ(1u, KZCLI_BrowseAclBlocks(512));
  const DWORD counts[] = {512, 488};
  for (DWORD i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    BYTE block[KZCLI_BROWSE_ACL_BLOCK];
    memset(block, 0xEE, sizeof block);
    ASSERT_EQ(1, KZCLI_BrowseAclBlock(fd, ChainReader, 1000, i, block));
    DWORD words[3];
    memcpy(words, block, sizeof words);
    EXPECT_EQ(0u, words[0]);
    EXPECT_EQ(0u, words[1]);
    EXPECT_EQ(counts[i], words[2]);
    EXPECT_TRUE(std::equal(block + 12, block + 12 + counts[i], whole.begin() + i * 512));
    if (counts[i] < 512) {
      EXPECT_EQ(0, block[12 + counts[i]]);  // the rest of a short block is cleared
    }
  }
  BYTE block[KZCLI_BROWSE_ACL_BLOCK];
  EXPECT_EQ(0, KZCLI_BrowseAclBlock(fd, ChainReader, 1000, 2, block));
  EXPECT_EQ(0, KZCLI_BrowseAclBlock(fd, ChainReader, 1000, 1ull << 32, block));
  DATA_LIST_S_FreeChunkList(fd->psSecurityDescriptor);
  fd->psSecurityDescriptor = nullptr;
  FreeFileInfoEntry(fd);

  // A node of the logical views has no security data: no blocks, nothing sent.
  JavaClientInfo* s = Session();
  const CliReply root = Run(s, 0x700, "\\", 0);
  ASSERT_NE(0, root.integer);
  const CliReply check = Run(s, 0x706, "", root.integer);
  EXPECT_EQ(0, check.integer);
  EXPECT_EQ("0 0", check.s3);
  const CliReply get = Run(s, 0x707, "0 0", root.integer);
  EXPECT_TRUE(get.isData);
  EXPECT_EQ(0u, get.data.size());
}

// The command-line link itself: the commands need a logon, and a client that
// goes away leaves no descriptor open.
class BrowseLink : public Browse {
 protected:
  void SetUp() override {
    Browse::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(admin_test::StartLogonUsers({{"user", false}}));
    ASSERT_NO_FATAL_FAILURE(admin_test::StartAgentLink(DataFolder(), linked, key));
    cliPort = KZ_CLI_S_GetListenPort(5000);
    ASSERT_NE(0, cliPort);
  }
  void TearDown() override {
    if (linked) KZ_AGENT_S_Stop();
    flUsersFileLoaded = 0;
    CRYPTO_S_Destroy();
    LDAP_S_SetServer("", "", "");
    Browse::TearDown();
  }
  bool LogOn(qvpeer::CliClient& c) {
    qvpeer::AdminRecord r;
    return c.Connect(cliPort) &&
           c.Command(0x1100, &r, qvpeer::LogonBlock(key, "user\npw-user\n\n"), "host", "", 0, 30000) &&
           r.integer == 1;
  }

  bool linked = false;
  uint8_t key[24] = {};
  WORD cliPort = 0;
};

TEST_F(BrowseLink, CommandsNeedALogonAndADisconnectClosesTheDescriptors) {
  const DWORD before = References();
  const std::string report = C("\\current_image\\docs\\report.txt");
  qvpeer::AdminRecord r;
  {
    qvpeer::CliClient stranger(admin_test::NextCliAddress());
    ASSERT_TRUE(stranger.Connect(cliPort));
    ASSERT_TRUE(stranger.Command(0x701, &r, report));
    EXPECT_EQ(0, r.integer);
    ASSERT_TRUE(stranger.Command(0x703, &r, report));
    EXPECT_EQ(0, r.integer);
    EXPECT_EQ(before, References());
  }
  auto client = std::make_unique<qvpeer::CliClient>(admin_test::NextCliAddress());
  ASSERT_TRUE(LogOn(*client));
  ASSERT_TRUE(client->Command(0x701, &r, report));
  EXPECT_EQ(1, r.integer);
  ASSERT_TRUE(client->Command(0x700, &r, C("\\current_image\\docs"), "-la"));
  EXPECT_EQ("d docs", r.s[2]);
  const int32_t docs = r.integer;
  ASSERT_NE(0, docs);
  ASSERT_TRUE(client->Command(0x700, &r, "", "-la", "", docs));
  EXPECT_EQ("  report.txt 40000", r.s[2]);
  ASSERT_TRUE(client->Command(0x703, &r, report));
  EXPECT_EQ("0 40000", r.s[2]);
  const int32_t file = r.integer;
  ASSERT_NE(0, file);
  // A chunk as a data reply.
  ASSERT_TRUE(client->Agent().SendCommand(qvpeer::AdminRequest(0x704, "0 30000", "0 20000", "", file)));
  ASSERT_TRUE(client->Agent().WaitChunkBytes(10000, 10000));
  EXPECT_LT(before, References());
  // Another session's handle is refused.
  qvpeer::CliClient other(admin_test::NextCliAddress());
  ASSERT_TRUE(LogOn(other));
  ASSERT_TRUE(other.Command(0x700, &r, "", "", "", docs));
  EXPECT_EQ(0, r.integer);

  client.reset();  // the client goes away with its descriptors open
  EXPECT_TRUE(WaitFor([&] { return References() == before; }, 10000)) << References();
}

TEST(BrowseNumbers, SixtyFourBitNumberTexts) {
  const struct {
    const char* text;
    int ok;
    QWORD value;
  } cases[] = {
      {"1 0", 1, 4294967296ull}, {"0 5", 1, 5}, {" 1  16 ", 1, 4294967312ull},
      {"4294967295 4294967295", 1, ~0ull}, {"4294967296 0", 0, 0}, {"5", 0, 0}, {"", 0, 0},
      {"1 2 3", 0, 0}, {"-1 0", 0, 0}, {"1x 2", 0, 0}, {"99999999999999999999999 1", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    QWORD v = 77;
    EXPECT_EQ(c.ok, KZCLI_ParseQword(c.text, &v));
    if (c.ok) {
      EXPECT_EQ(c.value, v);
    }
    EXPECT_EQ(c.value, Get_Qword_From_String(c.text));
  }
  char text[32];
  Put_Qword_To_String(text, sizeof text, 0, 1);
  EXPECT_EQ("1 0", std::string(text));
  Put_Qword_To_String(text, sizeof text, 0xFFFFFFFFu, 7);
  EXPECT_EQ("7 4294967295", std::string(text));
}

}  // namespace
