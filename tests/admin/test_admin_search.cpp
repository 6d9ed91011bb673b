// The basic search and its second phase from the graphical test client over
// the views' catalog of three versions: hits of patterns and time ranges,
// the fixed-width results and detailed lines read page by page, the
// fifth search refused, a cancel, a clear, a client gone mid-search, a deep
// chain of folders; and the text rules and time lists on their own.
#include "../catalog/FlrFixture.h"
#include "AdminFixture.h"
#include "LogonFixture.h"
#include "SearchClient.h"

#include "admin/BasicSearch.h"
#include "platform/Ldap.h"
#include "security/UsersOps.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

namespace {

using namespace catalog_test;
using qvpeer::AdminRecord;
using admin_test::Fields;
using admin_test::Finished;
using admin_test::Page;
using admin_test::Updates;

// The gate tests put before every directory a scan opens.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool closed = false;
  int opened = 0;  // directories asked for
  int waiting = 0;
};
Gate g_gate;

void GateHook(const char*) {
  std::unique_lock<std::mutex> l(g_gate.lock);
  ++g_gate.opened;
  ++g_gate.waiting;
  g_gate.changed.notify_all();
  g_gate.changed.wait(l, [] { return !g_gate.closed; });
  --g_gate.waiting;
}

void SetGate(bool closed) {
  std::lock_guard<std::mutex> l(g_gate.lock);
  g_gate.closed = closed;
  g_gate.changed.notify_all();
}

int Opened() {
  std::lock_guard<std::mutex> l(g_gate.lock);
  return g_gate.opened;
}

bool WaitWaiting(int n) {
  std::unique_lock<std::mutex> l(g_gate.lock);
  return g_gate.changed.wait_for(l, std::chrono::seconds(20), [&] { return g_gate.waiting >= n; });
}

class Search : public FlrTest {
 protected:
  void SetUp() override {
    FlrTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, KZ_CLI_S_Init());
    ASSERT_NO_FATAL_FAILURE(admin_test::StartLogonUsers({{"user", true}, {"none", false}}));
    ASSERT_NO_FATAL_FAILURE(admin_test::StartAgentLink(DataFolder(), linked, key));
    port = KZ_AGENT_S_GetListenPort();
    ASSERT_NE(0, port);
    ASSERT_EQ(1, BASIC_SEARCH_S_Init());
  }
  void TearDown() override {
    SetGate(false);
    clients.clear();
    // Every scan ends before the views go.
    EXPECT_TRUE(WaitFor([] { return BASIC_SEARCH_S_GetRunningCount() == 0; }, 20000));
    BASIC_SEARCH_pfnOpenHook = nullptr;
    if (linked) KZ_AGENT_S_Stop();
    flUsersFileLoaded = 0;
    CRYPTO_S_Destroy();
    LDAP_S_SetServer("", "", "");
    FlrTest::TearDown();
  }

  qvpeer::GuiClient& Client(const std::string& name = "user") {
    clients.push_back(std::make_unique<qvpeer::GuiClient>());
    qvpeer::GuiClient& c = *clients.back();
    AdminRecord r;
    EXPECT_TRUE(c.Connect(port));
    EXPECT_TRUE(c.Logon(key, name, "pw-" + name, "", &r));
    return c;
  }
  // The search client's commands and hits (the bases' Run runs the test,
  // their Names lists a directory).
  static AdminRecord Run(qvpeer::GuiClient& c, uint32_t code, const std::string& s1 = "", const std::string& s2 = "",
                         int32_t integer = 0) {
    return admin_test::Run(c, code, s1, s2, integer);
  }
  static std::vector<std::string> Names(qvpeer::GuiClient& c) { return admin_test::Names(c); }
  std::string Folder(qvpeer::GuiClient& c) {
    char name[64];
    snprintf(name, sizeof name, "%d_%X", static_cast<int>(htons(c.LocalPort())), static_cast<unsigned>(admin_test::Loopback()));
    return DataFolder() + "/SearchResults/" + name;
  }
  // A second volume D_ (job 40, snapshot 41) with the folder "wide" of n
  // files, or a chain of n folders "d" ending in a file.
  void SecondVolume(int n, bool chain) {
    CatalogInfo c{};
    CreateSecondCatalog(&c);
    if (HasFatalFailure()) return;
    FS_FILE_INFO_ENTRY_def* r = Fd("", true, 5);
    FS_FILE_INFO_ENTRY_def* at = Fd(chain ? "d" : "wide", true, 50);
    AddDir(r, at);
    for (int i = 0; i < n; ++i) {
      if (chain) {
        FS_FILE_INFO_ENTRY_def* d = Fd("d", true, 100 + i);
        AddDir(at, d);
        at = d;
      } else {
        AddFile(at, Fd("f" + std::to_string(i) + ".dat", false, 100 + i));
      }
    }
    if (chain) AddFile(at, Fd("end.txt", false, 99));
    ASSERT_EQ(1, Walk(&c, r));
    ASSERT_EQ(1, CATALOG_S_Close(&c, 1, 1, 1));
    ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
  }

  static std::string History() { return "\\" + C("\\file_history\\"); }

  bool linked = false;
  uint8_t key[24] = {};
  WORD port = 0;
  std::vector<std::unique_ptr<qvpeer::GuiClient>> clients;
};

TEST_F(Search, PatternsAndRangesFindTheirHitsInFixedWidthLines) {
  const struct {
    std::string criteria;
    std::set<std::string> names;  // name|volume
  } cases[] = {
      {"1\t*.txt", {"report.txt|C_", "gone.txt|C_"}},
      {"1\t*", {"docs\\|C_", "report.txt|C_", "README|C_", "gone.txt|C_"}},
      {"", {"docs\\|C_", "report.txt|C_", "README|C_", "gone.txt|C_"}},  // every folder and file folder
      {"1\tREP?RT.TXT:readme", {"report.txt|C_", "README|C_"}},
      {"1\t?.txt", {}},
  };
  qvpeer::GuiClient& c = Client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.criteria);
    EXPECT_EQ(1, Run(c, 0x1240, History(), k.criteria).integer);
    EXPECT_EQ("4\t" + std::to_string(k.names.size()), Finished(c));
    const std::vector<std::string> names = Names(c);
    EXPECT_EQ(k.names, std::set<std::string>(names.begin(), names.end()));
  }
  // Line n begins at n × 1,001 in the file; a page gives lines of 999
  // characters and a line feed; past the end gives the empty mark.
  EXPECT_EQ(1, Run(c, 0x1240, History(), "1\t*").integer);
  EXPECT_EQ("4\t4", Finished(c));
  std::ifstream in(Folder(c) + "/results.txt", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(4u * 1001, file.size());
  const std::string all = Page(c, 0x1242, 0, 4);
  ASSERT_EQ(4000u, all.size());
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ("\r\n", file.substr(n * 1001 + 999, 2));
    EXPECT_EQ(file.substr(n * 1001, 999) + "\n", Page(c, 0x1242, n, 1));
  }
  // Each folder is judged once its walk is over: report.txt comes first.
  const std::vector<std::string> first = Fields(all.substr(0, 1000));
  ASSERT_EQ(5u, first.size());
  EXPECT_EQ(0u, first[0].rfind("report.txt", 0));
  EXPECT_EQ((std::vector<std::string>{"C_", "file_history\\docs\\", "SRV1", "Daily"}),
            std::vector<std::string>(first.begin() + 1, first.end()));
  EXPECT_EQ("$", Page(c, 0x1242, 4, 1));
  EXPECT_EQ("0,4", Run(c, 0x1241).s[2]);
  // A request that names no place, or too much, is refused.
  EXPECT_EQ(0, Run(c, 0x1240, "", "1\t*").integer);
  std::string many;
  for (int i = 0; i < 1001; ++i) many += "x\t";
  EXPECT_EQ(0, Run(c, 0x1240, many, "1\t*").integer);
  EXPECT_EQ("3\t0", Updates(c));
  EXPECT_EQ(0, Run(c, 0x1240, History(), "4\t" + std::string(800, 'q')).integer);
  EXPECT_EQ(0, Run(c, 0x1240, History(), "4\tindexed").integer);  // indexed search starts nothing
  // A user who may restore no agent's files finds nothing there.
  qvpeer::GuiClient& none = Client("none");
  EXPECT_EQ(1, Run(none, 0x1240, History(), "1\t*").integer);
  EXPECT_EQ("3\t0", Finished(none));
  // Clearing removes the client's folder.
  EXPECT_EQ(1, Run(c, 0x1248).integer);
  EXPECT_EQ("5\t0", Updates(c));
  EXPECT_FALSE(std::filesystem::exists(Folder(c)));
}

TEST_F(Search, SecondPhaseListsTheSnapshotsHoldingTheHit) {
  qvpeer::GuiClient& c = Client();
  EXPECT_EQ(1, Run(c, 0x1240, History(), "1\t*.txt:README").integer);
  EXPECT_EQ("4\t3", Finished(c));
  const std::vector<std::string> names = Names(c);
  const std::string d[] = {std::to_string(kT1), std::to_string(kT2), std::to_string(kT3)};
  const struct {
    std::string name;
    std::vector<std::string> snapshots;
  } cases[] = {
      {"report.txt|C_", {d[0], d[2]}},  // deleted in the second, made again in the third
      {"README|C_", {d[0]}},            // deleted in the second
      {"gone.txt|C_", {d[0], d[1]}},    // deleted in the third
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int line = static_cast<int>(std::find(names.begin(), names.end(), k.name) - names.begin());
    ASSERT_LT(line, static_cast<int>(names.size()));
    const AdminRecord r = Run(c, 0x1245, "", "", line);
    EXPECT_EQ(1, r.integer);
    EXPECT_EQ("0," + std::to_string(k.snapshots.size()), r.s[2]);
    const std::string page = Page(c, 0x1246, 0, 10);
    ASSERT_EQ(200 * k.snapshots.size(), page.size());
    for (size_t n = 0; n < k.snapshots.size(); ++n) {
      const std::string l = page.substr(n * 200, 200);
      EXPECT_EQ('\n', l.back());
      // modification time, size, snapshot time, integrity, changed, job
      const std::vector<std::string> f = Fields(l);
      ASSERT_EQ(6u, f.size()) << l;
      EXPECT_EQ(k.snapshots[n], f[2]);
      EXPECT_EQ(n == 0 ? "1" : "0", f[4]);  // no version changed the time
      EXPECT_EQ(l, Page(c, 0x1246, static_cast<int>(n), 1));
    }
  }
  // A hit found in the current image is looked up in the history.
  EXPECT_EQ(1, Run(c, 0x1240, "\\" + C("\\current_image\\"), "1\tdocs").integer);
  EXPECT_EQ("4\t1", Finished(c));
  EXPECT_EQ(1, Run(c, 0x1245, "", "", 0).integer);
  // A line past the hits has no details.
  EXPECT_EQ(0, Run(c, 0x1245, "", "", 7).integer);
}

TEST_F(Search, AFifthSearchIsRefusedAndACancelStopsTheScan) {
  SecondVolume(400, false);
  if (HasFatalFailure()) return;
  const std::string wide = "\\\\SRV1\\Daily\\D_\\file_history\\";
  SetGate(true);
  BASIC_SEARCH_pfnOpenHook = GateHook;
  std::vector<qvpeer::GuiClient*> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(&Client());
    EXPECT_EQ(1, Run(*four.back(), 0x1240, wide, "1\t*").integer);
  }
  ASSERT_TRUE(WaitWaiting(4));
  EXPECT_EQ(4, BASIC_SEARCH_S_GetRunningCount());
  EXPECT_EQ("1\t" + wide + "\t0", Updates(*four[0]));
  qvpeer::GuiClient& fifth = Client();
  EXPECT_EQ(0, Run(fifth, 0x1240, wide, "1\t*").integer);
  EXPECT_EQ("3\t0", Updates(fifth));
  EXPECT_EQ(4, BASIC_SEARCH_S_GetRunningCount());
  // Three are cancelled while they wait; the walk stops within a hundred checks.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(1, Run(*four[i], 0x1244).integer);
  const int before = Opened();
  SetGate(false);
  EXPECT_EQ("4\t401", Finished(*four[0]));  // "wide" and its 400 file folders
  for (int i = 1; i < 4; ++i) EXPECT_EQ('2', Finished(*four[i])[0]);
  EXPECT_LT(Opened() - before, 401 + 3 * 100);
  EXPECT_TRUE(WaitFor([] { return BASIC_SEARCH_S_GetRunningCount() == 0; }, 20000));
}

TEST_F(Search, AClientGoneMidSearchLeavesNothingBehind) {
  SetGate(true);
  BASIC_SEARCH_pfnOpenHook = GateHook;
  qvpeer::GuiClient& c = Client();
  const std::string folder = Folder(c);
  const WORD wire = htons(c.LocalPort());
  EXPECT_EQ(1, Run(c, 0x1240, History(), "1\t*").integer);
  ASSERT_TRUE(WaitWaiting(1));
  EXPECT_TRUE(std::filesystem::exists(folder));
  clients.clear();  // the client goes while its scan waits; its session's end cancels the scan
  SetGate(false);
  EXPECT_TRUE(WaitFor([&] { return GetJavaClientInfo(admin_test::Loopback(), wire, 1) == nullptr; }, 10000));
  EXPECT_TRUE(WaitFor([] { return BASIC_SEARCH_S_GetRunningCount() == 0; }, 20000));
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(folder); }, 5000));
}

TEST_F(Search, ADeepChainOfFoldersTheRepositoryStructureAndTheStartUp) {
  // Every start removes what the clients' searches left.
  std::filesystem::create_directories(DataFolder() + "/SearchResults/80_100007F");
  std::ofstream(DataFolder() + "/SearchResults/80_100007F/results.txt") << "x";
  ASSERT_EQ(1, BASIC_SEARCH_S_Init());
  EXPECT_FALSE(std::filesystem::exists(DataFolder() + "/SearchResults"));
  SecondVolume(300, true);
  if (HasFatalFailure()) return;
  qvpeer::GuiClient& c = Client();
  EXPECT_EQ(1, Run(c, 0x1240, "\\\\SRV1\\Daily\\D_\\file_history\\", "1\t*").integer);
  const std::string u = Finished(c);
  EXPECT_EQ('4', u[0]) << u;
  EXPECT_GT(std::stoi(u.substr(2)), 10);
  EXPECT_EQ(1, Run(c, 0x1247).integer);
  std::ifstream in(DataFolder() + "/RepositoryStructure.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("SRV1\tDaily\tC_\r\nSRV1\tDaily\tD_\r\n", text);
}

TEST(SearchTexts, PatternsPathsAndLines) {
  const struct {
    const char* path;
    const char* pattern;
    int match;
  } patterns[] = {
      {"\\\\A\\P\\V\\file_history\\Report.TXT", "*.txt", 1}, {"\\\\A\\P\\V\\x\\docs\\", "DOCS", 1},
      {"\\\\A\\P\\V\\x\\abc", "a?c", 1},  {"\\\\A\\P\\V\\x\\abc", "a?", 0},
      {"\\\\A\\P\\V\\x\\abc", "*", 1},    {"\\", "*", 0},
  };
  for (const auto& p : patterns) EXPECT_EQ(p.match, BASIC_SEARCH_filterPath(p.path, {p.pattern})) << p.path << " " << p.pattern;

  SEARCH_HIT_def h;
  ASSERT_EQ(1, BASIC_SEARCH_ExtractNamesFromResultPath("\\\\A\\P\\V\\file_history\\d\\f.txt", 1, &h));
  EXPECT_EQ("f.txt", h.sName);
  EXPECT_EQ("file_history\\d\\", h.sMiddle);
  ASSERT_EQ(1, BASIC_SEARCH_ExtractNamesFromResultPath("\\\\A\\P\\V\\file_history", 0, &h));
  EXPECT_EQ("file_history\\", h.sName);
  EXPECT_EQ("", h.sMiddle);
  // An empty middle path survives the split back.
  const std::string line = BASIC_SEARCH_FormatResultLine(h);
  ASSERT_EQ(1001u, line.size());
  SEARCH_HIT_def back;
  ASSERT_EQ(1, BASIC_SEARCH_ExtractNamesFromResultLine(line.c_str(), 1000, &back));
  EXPECT_EQ("file_history\\", back.sName);
  EXPECT_EQ("", back.sMiddle);
  EXPECT_EQ("A", back.sAgent);
  EXPECT_EQ("P", back.sPolicy);
  EXPECT_EQ(0, BASIC_SEARCH_ExtractNamesFromResultPath("\\\\A\\P", 1, &h));
  EXPECT_EQ(0, BASIC_SEARCH_ExtractNamesFromResultPath(("\\\\A\\P\\V\\" + std::string(5200, 'x')).c_str(), 1, &h));
  // A longer line is cut to 999 characters.
  h.sName = std::string(2000, 'n');
  const std::string cut = BASIC_SEARCH_FormatResultLine(h);
  EXPECT_EQ(std::string(999, 'n') + "\r\n", cut);
  const std::string detail = SEARCH_PHASE2_FormatLine(5, 4096, 7, std::string(400, 'i').c_str(), 1, 9);
  EXPECT_EQ(201u, detail.size());
  EXPECT_EQ("5\t4096\t7\t" + std::string(190, 'i'), detail.substr(0, 199));
  EXPECT_EQ("5\t4096\t7\t \t0\t9\t", SEARCH_PHASE2_FormatLine(5, 4096, 7, "", 0, 9).substr(0, 15));

  // Version names: the text between the last brackets, "deleted" right after.
  const std::string d = DateOf(kT2);
  const struct {
    std::string name;
    LONG time;
    DWORD deleted;
  } versions[] = {
      {"report(" + d + ").txt", static_cast<LONG>(kT2), 0}, {"report(" + d + ")deleted.txt", static_cast<LONG>(kT2), 1},
      {"a(b)(" + d + ")", static_cast<LONG>(kT2), 0},      {"plain.txt", -1, 0},
      {"odd)(" + d, -1, 0},                               {"x(" + std::string(520, 'y') + ")", -1, 0},
      {"x(garbage)", 0, 0},
  };
  for (const auto& v : versions) {
    DWORD deleted = 7;
    EXPECT_EQ(v.time, SEARCH_PHASE2_ExtractVersionTimeFromFilename(v.name.c_str(), &deleted)) << v.name;
    EXPECT_EQ(v.deleted, deleted) << v.name;
  }

  // Requests: 99 patterns pass, a 100th does not; ranges; a query of 800 bytes.
  SEARCH_PARAMETERS_def p{};
  std::string list;
  for (int i = 0; i < 99; ++i) list += (i ? ":" : "") + std::to_string(i);
  EXPECT_EQ(1, BASIC_SEARCH_ParseCriteria(("1\t" + list + "\t2\t-5-10").c_str(), &p));
  EXPECT_EQ(99u, p.asPatterns.size());
  EXPECT_EQ(-5, p.iRangeLow);
  EXPECT_EQ(10, p.iRangeHigh);
  EXPECT_EQ(3u, p.dwCriteria);
  SEARCH_PARAMETERS_def q{};
  EXPECT_EQ(0, BASIC_SEARCH_ParseCriteria(("1\t" + list + ":x").c_str(), &q));
  SEARCH_PARAMETERS_def r{};
  EXPECT_EQ(0, BASIC_SEARCH_ParseCriteria("2\t5", &r));
  EXPECT_EQ(1, BASIC_SEARCH_ParseCriteria(("4\t" + std::string(799, 'q')).c_str(), &r));
  EXPECT_EQ(0, BASIC_SEARCH_ParseCriteria(("4\t" + std::string(800, 'q')).c_str(), &r));
  EXPECT_EQ(0, BASIC_SEARCH_ParseLocations(std::string(2080, 'l').c_str(), &r));
}

// The second phase's merge of a volume's snapshots 1 to 5 with an object's
// versions.
TEST(SearchTimeLists, TheSnapshotsHoldingAnObject) {
  SEARCH_TIME_LIST snapshots;
  for (LONG t = 1; t <= 5; ++t) SEARCH_PHASE2_InsertNodeToSortedList(&snapshots, t * 100, 0);
  SEARCH_PARAMETERS_def range{};
  range.dwCriteria = SEARCH_CRITERION_RANGE;
  range.iRangeLow = 150;
  range.iRangeHigh = 350;
  const struct {
    const char* what;
    std::vector<SEARCH_TIME_def> changes;
    const SEARCH_PARAMETERS_def* params;
    std::vector<LONG> listed;
  } cases[] = {
      {"changed in 2 and 4", {{200, 0}, {400, 0}}, nullptr, {200, 300, 400, 500}},
      {"deleted in 4", {{100, 0}, {400, 1}}, nullptr, {100, 200, 300}},
      {"older than every snapshot", {{50, 0}}, nullptr, {100, 200, 300, 400, 500}},
      {"older, changed in 3", {{50, 0}, {300, 0}}, nullptr, {100, 200, 300, 400, 500}},
      {"made in 5 only", {{500, 0}}, nullptr, {500}},
      {"within a range", {{200, 0}, {400, 0}}, &range, {200, 300}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SEARCH_TIME_LIST changes;
    for (const SEARCH_TIME_def& t : k.changes) SEARCH_PHASE2_InsertNodeToSortedList(&changes, t.lTime, t.flDeleted);
    ASSERT_EQ(1, SEARCH_PHASE2_FixList(&changes, snapshots));
    std::vector<LONG> listed;
    for (const SEARCH_TIME_def& t : SEARCH_PHASE2_CreateResultsList(changes, snapshots, k.params)) listed.push_back(t.lTime);
    EXPECT_EQ(k.listed, listed);
  }
  SEARCH_TIME_LIST none, changes{{100, 0}};
  EXPECT_EQ(0, SEARCH_PHASE2_FixList(&changes, none));
  EXPECT_TRUE(SEARCH_PHASE2_CreateResultsList(changes, none, nullptr).empty());
}

}  // namespace
