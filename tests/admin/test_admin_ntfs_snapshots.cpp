// The administrative links over catalogued snapshots of real NTFS images.
// Browsing: a client of the command-line link that logged on steps from the
// volume's all_snapshots folder down to a file of 50 MiB by the handles the
// listing gives, reads it in chunks of at most 1,048,576 bytes and gets the
// bytes sleuthkit's icat gives from the image. Searching: over a chain of
// five snapshots catalogued by catalog jobs, a graphical client's search
// finds the .txt files fls lists in the images, with and without time
// ranges, and the second phase lists the snapshots holding each hit with its
// sizes and the changed marks of its versions; a snapshot of a second agent
// shows each hit with its own agent, and a user who may restore files of one
// agent only finds that agent's.
#include "../catalog/NtfsSnapshotFixture.h"
#include "AdminFixture.h"
#include "LogonFixture.h"
#include "SearchClient.h"

#include "admin/BasicSearch.h"
#include "admin/KzCliBrowse.h"
#include "security/Users.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace {

using namespace ntfs_snapshot_test;

// The snapshot fixture with the logon users ("user" may restore files of
// every agent, "srv1" of none until a test grants it) and both
// administrative links on loop-back.
class NtfsLinks : public NtfsSnapshotTest {
 protected:
  void SetUp() override {
    NtfsSnapshotTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(1, KZ_CLI_S_Init());
    ASSERT_NO_FATAL_FAILURE(admin_test::StartLogonUsers({{"user", true}, {"srv1", false}}));
    ASSERT_NO_FATAL_FAILURE(admin_test::StartAgentLink(DataFolder(), linked, key));
    cliPort = KZ_CLI_S_GetListenPort(5000);
    ASSERT_NE(0, cliPort);
    guiPort = KZ_AGENT_S_GetListenPort();
    ASSERT_NE(0, guiPort);
  }
  void TearDown() override {
    if (linked) KZ_AGENT_S_Stop();
    flUsersFileLoaded = 0;
    CRYPTO_S_Destroy();
    LDAP_S_SetServer("", "", "");
    NtfsSnapshotTest::TearDown();
  }

  bool linked = false;
  uint8_t key[24] = {};
  WORD cliPort = 0, guiPort = 0;
};

class BrowseNtfs : public NtfsLinks {
 protected:
  bool LogOn(qvpeer::CliClient& c) {
    qvpeer::AdminRecord r;
    return c.Connect(cliPort) &&
           c.Command(0x1100, &r, qvpeer::LogonBlock(key, "user\npw-user\n\n"), "host", "", 0, 30000) &&
           r.integer == 1;
  }
  static std::string Qword(QWORD v) {
    char text[32];
    Put_Qword_To_String(text, sizeof text, static_cast<DWORD>(v), static_cast<DWORD>(v >> 32));
    return text;
  }
  // A directory listed as the client lists it: opened by its path ("-la"),
  // then stepped child by child with its handle. Each child's text and handle.
  static std::map<std::string, int32_t> List(qvpeer::CliClient& c, const std::string& path) {
    std::map<std::string, int32_t> out;
    qvpeer::AdminRecord r;
    if (!c.Command(0x700, &r, path, "-la") || !r.integer || r.s[2].rfind("d ", 0) != 0) return out;
    const int32_t dir = r.integer;
    for (int i = 0; i < 100 && c.Command(0x700, &r, "", "-la", "", dir) && r.integer; ++i) out[r.s[2]] = r.integer;
    return out;
  }
};

TEST_F(BrowseNtfs, AFileOfFiftyMegabytesReadsInChunksAsIcatReadsIt) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer a chunk takes seconds on a loaded machine, and a
  // client that slow is rightly dropped by the link's keep-alive rule before
  // fifty of them are through: the same read over a smaller file.
  constexpr QWORD kSize = (8ull << 20) + 12345, kChunk = 1048576;
#else
  constexpr QWORD kSize = (50ull << 20) + 12345, kChunk = 1048576;
#endif
  sectors = (96ull << 20) / 512;
  ASSERT_NO_FATAL_FAILURE(MakeImage({{"docs/big.bin", kSize}, {"docs/small.txt", 100}}));
  ASSERT_NO_FATAL_FAILURE(StoreAndCatalogue());
  const std::string want = Icat("docs/big.bin");
  ASSERT_EQ(kSize, want.size());

  // The data replies' bytes, in order, as the client's handler gets them
  // (the client is gone before these).
  std::mutex lock;
  std::condition_variable grown;
  std::string got;
  auto client = std::make_unique<qvpeer::CliClient>(admin_test::NextCliAddress());
  client->Agent().AddChunkHandler([&](uint32_t, uint32_t, const qvpeer::Bytes& data) {
    std::lock_guard<std::mutex> g(lock);
    got.append(data.begin(), data.end());
    grown.notify_all();
  });
  // Asks for a chunk; true once n more bytes came.
  auto chunk = [&](QWORD at, QWORD length, int32_t handle, size_t n) {
    std::unique_lock<std::mutex> l(lock);
    const size_t before = got.size();
    l.unlock();
    if (!client->Agent().SendCommand(qvpeer::AdminRequest(0x704, Qword(at), Qword(length), "", handle))) return false;
    l.lock();
    return grown.wait_for(l, std::chrono::seconds(30), [&] { return got.size() >= before + n; });
  };
  ASSERT_TRUE(LogOn(*client));

  // Down from the volume's all_snapshots folder, each folder opened by the
  // path its listing gave.
  const std::string volume = "\\SRV1\\Daily\\C_\\all_snapshots";
  const std::map<std::string, int32_t> snapshots = List(*client, volume);
  ASSERT_EQ(1u, snapshots.size());
  EXPECT_EQ("d " + SnapshotDate(), snapshots.begin()->first);
  const std::map<std::string, int32_t> top = List(*client, volume + "\\" + SnapshotDate());
  ASSERT_TRUE(top.count("d docs")) << ::testing::PrintToString(top);
  const std::map<std::string, int32_t> docs = List(*client, volume + "\\" + SnapshotDate() + "\\docs");
  const std::string bigText = "  big.bin " + std::to_string(kSize);
  ASSERT_EQ(2u, docs.size()) << ::testing::PrintToString(docs);
  ASSERT_TRUE(docs.count(bigText)) << ::testing::PrintToString(docs);
  EXPECT_TRUE(docs.count("  small.txt 100"));
  const int32_t big = docs.at(bigText);
  qvpeer::AdminRecord r;
  ASSERT_TRUE(client->Command(0x703, &r, Path("docs\\big.bin")));
  EXPECT_EQ(Qword(kSize), r.s[2]);
  const int32_t details = r.integer;
  ASSERT_NE(0, details);

  // The whole file in chunks of 1,048,576 bytes asked for at 64-bit offsets,
  // the last one short.
  for (QWORD at = 0; at < kSize; at += kChunk)
    ASSERT_TRUE(chunk(at, kChunk, big, static_cast<size_t>(std::min(kChunk, kSize - at)))) << at;
  {
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(kSize, got.size());
    EXPECT_TRUE(got == want);
    got.clear();
  }
  // A chunk across clusters at an odd offset (through the handle 0x703
  // gave), and one asking past the end.
  const struct {
    QWORD at, length;
    int32_t handle;
  } pieces[] = {{4095, 1000000, details}, {kSize - 100, kChunk, big}};
  for (const auto& p : pieces) {
    const size_t n = static_cast<size_t>(std::min(p.length, kSize - p.at));
    ASSERT_TRUE(chunk(p.at, p.length, p.handle, n)) << p.at;
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(n, got.size());
    EXPECT_TRUE(got == want.substr(p.at, n)) << p.at;
    got.clear();
  }
  client.reset();
}

// A chain of five snapshots (jobs 5 to 9, one second apart) of one image of
// agent SRV1, each catalogued by the job manager's catalog job:
//   1: docs\old.txt, docs\gone.txt, docs\back.txt
//   2: docs\report.txt made (modified at kFirstChange), docs\back.txt deleted
//   3: no change
//   4: docs\report.txt changed (modified at kSecondChange, another size),
//      docs\gone.txt deleted, docs\back.txt made again (kSecondChange)
//   5: no change
// and one snapshot (job 10) of another image, of agent SRV2, whose volume is
// C: as well and holds a docs\old.txt of its own. The logon user "user" may
// restore files of every agent, "srv1" of SRV1 only.
class SearchNtfsHistory : public NtfsLinks {
 protected:
  void SetUp() override {
    NtfsLinks::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char section[USER_SECTION_NAME_SIZE];
    ASSERT_EQ(1, USER_MakeGroupSection(USER_S_GetUsersGroupByName("group-srv1"), section, sizeof section));
    ASSERT_EQ(1, USER_S_UpdateGroupAgentsList(section, "SRV1#", USER_AGENTS_FILES));
    ASSERT_NO_FATAL_FAILURE(StartCatalogJobs());
    ASSERT_EQ(1, BASIC_SEARCH_S_Init());
  }
  void TearDown() override {
    EXPECT_TRUE(WaitFor([] { return BASIC_SEARCH_S_GetRunningCount() <= 0; }, 20000));
    NtfsLinks::TearDown();
  }
  // Copies size bytes of ch into the image as name (made or replaced).
  void Put(const std::string& name, size_t size, char ch) {
    const std::string host = root / "put.bin";
    std::ofstream(host, std::ios::binary) << std::string(size, ch);
    ASSERT_EQ(0, Sh("ntfscp -f " + Image() + " " + host + " " + name)) << name;
  }
  void Helper(const std::string& command) { ASSERT_EQ(0, Sh(std::string(kFixture) + " " + Image() + " " + command)); }
  // Sets the modification and record-change times in the file's
  // $STANDARD_INFORMATION (in its MFT record; the catalog keeps the later of
  // the two), which overwriting a file with ntfscp leaves alone.
  void SetModified(const std::string& name, DWORD when) {
    const std::string address = Address(name);
    ASSERT_FALSE(address.empty()) << name;
    const QWORD inode = std::stoull(address.substr(0, address.find('-')));
    auto le = [](const BYTE* p, int n) {
      QWORD v = 0;
      for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
      return v;
    };
    std::fstream f(Image(), std::ios::in | std::ios::out | std::ios::binary);
    BYTE boot[512];
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(boot), sizeof boot));
    const QWORD cluster = le(boot + 0x0B, 2) * boot[0x0D];
    const int per = static_cast<int8_t>(boot[0x40]);  // clusters a record, or -log2 of its bytes
    const QWORD size = per > 0 ? per * cluster : 1ull << -per;
    const QWORD at = le(boot + 0x30, 8) * cluster + inode * size;  // the MFT's first run holds it
    std::vector<BYTE> record(size);
    f.seekg(static_cast<std::streamoff>(at));
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(size)));
    ASSERT_EQ(0, memcmp(record.data(), "FILE", 4));
    QWORD attribute = le(&record[0x14], 2);
    while (attribute + 0x18 <= size && le(&record[attribute], 4) != 0x10 && le(&record[attribute + 4], 4))
      attribute += le(&record[attribute + 4], 4);
    ASSERT_TRUE(attribute + 0x18 <= size && le(&record[attribute], 4) == 0x10);
    const QWORD nt = (when + 11644473600ull) * 10000000ull;
    BYTE times[16];
    for (int i = 0; i < 8; ++i) times[i] = times[8 + i] = static_cast<BYTE>(nt >> (8 * i));
    f.seekp(static_cast<std::streamoff>(at + attribute + le(&record[attribute + 0x14], 2) + 8));
    ASSERT_TRUE(f.write(reinterpret_cast<const char*>(times), sizeof times));
  }
  // The image as snapshot job (incremental on base, full without), its
  // catalog job run to its end; the .txt files fls lists in it go to the
  // agent's txt.
  void Snapshot(DWORD job, DWORD base) {
    std::istringstream listing(ShOutput("fls -r -p " + Image()));
    for (std::string line; std::getline(listing, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.find('*') < tab) continue;  // "*": a deleted entry
      const std::string path = line.substr(tab + 1);
      const std::string name = path.substr(path.find_last_of('/') + 1);
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) txt[agent].insert(name);
    }
    ASSERT_NO_FATAL_FAILURE(Store(job, base ? JOB_SUB_TYPE_INCREMENTAL : JOB_SUB_TYPE_FULL, base));
    ASSERT_NO_FATAL_FAILURE(Catalogue(job));
  }
  void MakeChain() {
    ASSERT_NO_FATAL_FAILURE(MakeImage({{"docs/old.txt", 100}, {"docs/gone.txt", 200}, {"docs/back.txt", 300}}));
    ASSERT_NO_FATAL_FAILURE(Snapshot(5, 0));
    ASSERT_NO_FATAL_FAILURE(Put("docs/report.txt", 5000, 'a'));
    ASSERT_NO_FATAL_FAILURE(SetModified("docs/report.txt", kFirstChange));
    ASSERT_NO_FATAL_FAILURE(Helper("delete /docs/back.txt"));
    ASSERT_NO_FATAL_FAILURE(Snapshot(6, 5));
    ASSERT_NO_FATAL_FAILURE(Snapshot(7, 6));
    ASSERT_NO_FATAL_FAILURE(Put("docs/report.txt", 6000, 'c'));
    ASSERT_NO_FATAL_FAILURE(SetModified("docs/report.txt", kSecondChange));
    ASSERT_NO_FATAL_FAILURE(Helper("delete /docs/gone.txt"));
    ASSERT_NO_FATAL_FAILURE(Put("docs/back.txt", 400, 'd'));
    ASSERT_NO_FATAL_FAILURE(SetModified("docs/back.txt", kSecondChange));
    ASSERT_NO_FATAL_FAILURE(Snapshot(8, 7));
    ASSERT_NO_FATAL_FAILURE(Snapshot(9, 8));
    agent = "SRV2";
    volumeId = "22";
    ASSERT_NO_FATAL_FAILURE(
        MakeImage({{"docs/old.txt", 700}, {"notes/plan.txt", 800}, {"notes/photo.jpg", 900}, {"notes/deep/todo.txt", 50}}));
    ASSERT_NO_FATAL_FAILURE(Snapshot(10, 0));
    ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
  }
  qvpeer::GuiClient& Client(const std::string& name = "user") {
    clients.push_back(std::make_unique<qvpeer::GuiClient>());
    qvpeer::GuiClient& c = *clients.back();
    qvpeer::AdminRecord r;
    EXPECT_TRUE(c.Connect(guiPort));
    EXPECT_TRUE(c.Logon(key, name, "pw-" + name, "", &r));
    return c;
  }
  static std::string History(const std::string& agent) { return "\\\\" + agent + "\\Daily\\C_\\file_history\\"; }
  static std::string T(DWORD job) { return std::to_string(kStart + job); }

  static constexpr DWORD kFirstChange = kStart + 100, kSecondChange = kStart + 200;

  std::map<std::string, std::set<std::string>> txt;  // agent -> .txt names fls listed in any of its snapshots
  std::vector<std::unique_ptr<qvpeer::GuiClient>> clients;
};

TEST_F(SearchNtfsHistory, RangesQualifyHitsAndTheSecondPhaseMarksTheChangedVersions) {
  ASSERT_NO_FATAL_FAILURE(MakeChain());
  ASSERT_EQ((std::set<std::string>{"old.txt", "gone.txt", "back.txt", "report.txt"}), txt["SRV1"]);
  ASSERT_EQ((std::set<std::string>{"old.txt", "plan.txt", "todo.txt"}), txt["SRV2"]);
  const std::string both = History("SRV1") + "\t" + History("SRV2");
  // Each hit's second phase: the snapshot jobs listed, their sizes and changed marks.
  struct Detail {
    std::vector<DWORD> jobs;
    std::vector<std::string> sizes, changed;
  };
  auto join = [](std::map<std::string, Detail> a, const std::map<std::string, Detail>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // Every SRV1 hit without a range, and the SRV2 hits, with its only snapshot.
  const std::map<std::string, Detail> srv1 = {
      {"report.txt|SRV1", {{6, 7, 8, 9}, {"5000", "5000", "6000", "6000"}, {"1", "0", "1", "0"}}},
      {"old.txt|SRV1", {{5, 6, 7, 8, 9}, {"100", "100", "100", "100", "100"}, {"1", "0", "0", "0", "0"}}},
      {"gone.txt|SRV1", {{5, 6, 7}, {"200", "200", "200"}, {"1", "0", "0"}}},
      {"back.txt|SRV1", {{5, 8, 9}, {"300", "400", "400"}, {"1", "1", "0"}}}};
  const std::map<std::string, Detail> srv2 = {{"old.txt|SRV2", {{10}, {"700"}, {"1"}}},
                                              {"plan.txt|SRV2", {{10}, {"800"}, {"1"}}},
                                              {"todo.txt|SRV2", {{10}, {"50"}, {"1"}}}};
  const struct {
    std::string what, criteria;
    std::map<std::string, Detail> hits;  // name|agent -> details
    std::string locations = "";          // SRV1's history view when empty
    std::string user = "user";
    int status = 4;
  } cases[] = {
      {"no range", "1\t*.txt", srv1},
      // report.txt changed and gone.txt deleted inside the range, gone.txt
      // still held by snapshot 3; back.txt made again inside it.
      {"snapshots 3 and 4",
       "1\t*.txt\t2\t" + T(7) + "-" + T(8),
       {{"report.txt|SRV1", {{7, 8}, {"5000", "6000"}, {"1", "1"}}},
        {"old.txt|SRV1", {{7, 8}, {"100", "100"}, {"1", "0"}}},
        {"gone.txt|SRV1", {{7}, {"200"}, {"1"}}},
        {"back.txt|SRV1", {{8}, {"400"}, {"1"}}}}},
      // No change inside: the files that existed then; back.txt was deleted before.
      {"snapshot 3",
       "1\t*.txt\t2\t" + T(7) + "-" + T(7),
       {{"report.txt|SRV1", {{7}, {"5000"}, {"1"}}},
        {"old.txt|SRV1", {{7}, {"100"}, {"1"}}},
        {"gone.txt|SRV1", {{7}, {"200"}, {"1"}}}}},
      // Deleted in the range's only snapshot: back.txt is not in snapshot 2.
      {"snapshot 2",
       "1\t*.txt\t2\t" + T(6) + "-" + T(6),
       {{"report.txt|SRV1", {{6}, {"5000"}, {"1"}}},
        {"old.txt|SRV1", {{6}, {"100"}, {"1"}}},
        {"gone.txt|SRV1", {{6}, {"200"}, {"1"}}}}},
      {"snapshot 5",
       "1\t*.txt\t2\t" + T(9) + "-" + T(9),
       {{"report.txt|SRV1", {{9}, {"6000"}, {"1"}}},
        {"old.txt|SRV1", {{9}, {"100"}, {"1"}}},
        {"back.txt|SRV1", {{9}, {"400"}, {"1"}}}}},
      {"before report.txt",
       "1\t*.txt\t2\t" + T(5) + "-" + T(5),
       {{"old.txt|SRV1", {{5}, {"100"}, {"1"}}},
        {"gone.txt|SRV1", {{5}, {"200"}, {"1"}}},
        {"back.txt|SRV1", {{5}, {"300"}, {"1"}}}}},
      // Both agents' volumes at once: each hit with its own agent, and its
      // second phase over the snapshots of its own volume only.
      {"both agents", "1\t*.txt", join(srv1, srv2), both},
      // A range holding only SRV2's snapshot: no SRV1 file qualifies.
      {"SRV2's snapshot", "1\t*.txt\t2\t" + T(10) + "-" + T(10), srv2, both},
      // A user who may restore files of SRV1 only: SRV2's view does not
      // open for it; the status is that of the last location.
      {"SRV1's user, SRV2 last", "1\t*.txt", srv1, both, "srv1", 3},
      {"SRV1's user, SRV1 last", "1\t*.txt", srv1, History("SRV2") + "\t" + History("SRV1"), "srv1"},
      {"SRV1's user, SRV2 only", "1\t*.txt", {}, History("SRV2"), "srv1", 3},
  };
  std::map<std::string, qvpeer::GuiClient*> clients;  // user -> its client
  std::map<std::string, std::string> modified;  // name|agent and snapshot job -> modification time
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (!clients.count(k.user)) clients[k.user] = &Client(k.user);
    qvpeer::GuiClient& c = *clients[k.user];
    const std::map<std::string, Detail>& hits = k.hits;  // name|agent -> details
    ASSERT_EQ(1, admin_test::Run(c, 0x1240, k.locations.empty() ? History("SRV1") : k.locations, k.criteria).integer);
    EXPECT_EQ(std::to_string(k.status) + "\t" + std::to_string(hits.size()), admin_test::Finished(c));
    const std::vector<std::string> names = admin_test::Names(c, true);  // name|volume|agent
    std::set<std::string> want;
    for (const auto& [name, detail] : hits) want.insert(std::string(name).insert(name.find('|'), "|C_"));
    EXPECT_EQ(want, std::set<std::string>(names.begin(), names.end()));
    for (size_t line = 0; line < names.size(); ++line) {
      const std::string name = names[line].substr(0, names[line].find('|')) + names[line].substr(names[line].rfind('|'));
      if (!hits.count(name)) continue;
      SCOPED_TRACE(name);
      const Detail& d = hits.at(name);
      const qvpeer::AdminRecord r = admin_test::Run(c, 0x1245, "", "", static_cast<int32_t>(line));
      EXPECT_EQ(1, r.integer);
      EXPECT_EQ("0," + std::to_string(d.jobs.size()), r.s[2]);
      const std::string page = admin_test::Page(c, 0x1246, 0, 10);
      ASSERT_EQ(200 * d.jobs.size(), page.size());
      for (size_t n = 0; n < d.jobs.size(); ++n) {
        // modification time, size, snapshot time, integrity, changed, job
        const std::vector<std::string> f = admin_test::Fields(page.substr(n * 200, 200));
        ASSERT_EQ(6u, f.size());
        EXPECT_EQ(T(d.jobs[n]), f[2]);
        EXPECT_EQ(d.sizes[n], f[1]);
        EXPECT_EQ(d.changed[n], f[4]) << n;
        EXPECT_EQ(std::to_string(d.jobs[n]), f[5]);
        // A version's modification time is the same whatever the range.
        const std::string at = name + " " + std::to_string(d.jobs[n]);
        if (modified.count(at)) {
          EXPECT_EQ(modified[at], f[0]) << at;
        }
        modified[at] = f[0];
      }
    }
  }
  // The modification times of report.txt's versions (local time).
  const LONG zone = DATE_ulLocalTimeZoneInSec.load();
  EXPECT_EQ(std::to_string(kFirstChange + zone), modified["report.txt|SRV1 6"]);
  EXPECT_EQ(std::to_string(kSecondChange + zone), modified["report.txt|SRV1 8"]);
  EXPECT_EQ(std::to_string(kSecondChange + zone), modified["back.txt|SRV1 8"]);
}

}  // namespace
