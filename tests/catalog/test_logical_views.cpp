// The logical views built from a job history: names of agents, policies,
// volumes and shares, the "_move" rule, full and incremental catalogs, the
// path grammar of both views with share folders, removals, the UNC path of a
// snapshot, the queued updates and descriptors held across a refresh.
#include "CatalogFixture.h"
#include "foundation/RelaxedCounter.h"
#include "common/HistoryDb.h"

#include "catalog/CLCache.h"
#include "catalog/CatalogViews.h"
#include "catalog/cifs/CifsHostName.h"
#include "datamover/ScanThread.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/Date.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "security/Security.h"
#include "security/Shares.h"

#include <chrono>
#include <thread>

namespace {

using namespace catalog_test;
using Names = std::vector<std::string>;

// Ascending start times. kT2 and kT3 each come 100000 seconds after the one before, a little over
// a day, so every snapshot gets a date folder name of its own.
constexpr DWORD kT0 = 1690000000, kT1 = 1700000000, kT2 = 1700100000, kT3 = 1700200000;

// Expected folder names come from the formatter itself, so no test holds a fixed date text.
std::string DateOf(DWORD t) {
  char text[CATALOG_DATE_TEXT_SIZE] = "";
  DATE_CreateDateRestore(t, text);
  return text;
}

// Adapter with the signature the reopen hook takes. It drops the two extra results of the lookup
// and passes 0 where Look passes 1, and no caller here puts its result into the copies that
// TearDown frees.
FS_FILE_INFO_ENTRY_def* ReopenLogical(const BYTE* path, DWORD pathType, DWORD unicode) {
  int catalogPath = 0, share = 0;
  return CLCACHE_S_GetLogicalPath(path, &catalogPath, static_cast<int>(pathType), static_cast<int>(unicode), 0, -1,
                                  &share);
}

// Each test writes jobs and shares into a history of its own under the temporary root, then asks
// for a path. Nothing builds the views explicitly: the first path operation does it from the
// history, so jobs recorded before that show up by themselves, and later ones need an update or a
// refresh.
class LogicalViews : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // The semaphore is a global that TearDown leaves in place, so only the first test to get here
    // creates it.
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    history.Open(root.Path());
    ASSERT_EQ(1, SECURITY_S_Init());
    ASSERT_EQ(1, CLCACHE_S_Init());
  }
  void TearDown() override {
    // Each copy takes two calls in this order: the first works on the entry while it still exists,
    // the second frees the entry itself.
    for (FS_FILE_INFO_ENTRY_def* c : copies) {
      SHARE_S_FreePersistentFD(c);
      FreeFileInfoEntry(c);
    }
    // The hook is global state set by one test; clearing it keeps the later tests from reopening
    // through ReopenLogical.
    SHARE_S_SetReopenHook(nullptr);
    CLCACHE_S_FreeLogicView();
    CatalogTest::TearDown();
    history.Close();
  }
  // A completed snapshot and its catalog (sub-type 1 full, 2 incremental).
  void Job(DWORD snapshot, DWORD catalog, DWORD start, const std::string& mount, DWORD volume, int subType = 1,
           DWORD base = 0, const std::string& policy = "Daily", DWORD policyID = 5) {
    // The volume ID is stored as bare hex digits, so 0x11 becomes "11", while the other numbers of
    // the record are decimal. The signature inside the mount text is written separately by the
    // caller, who keeps the two in step.
    char hex[16];
    snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(volume));
    // Snapshot and catalog are two records that name each other: this one through "Catalog JOB",
    // the next through "Snapshot Job". "Base Job" holds the ID of a snapshot, not of a catalog,
    // and 0 stands for no base.
    ASSERT_EQ(1, history.Record(snapshot, {{"Type", "1"},
                                           {"State", "67"},
                                           {"Start time", std::to_string(start)},
                                           {"Catalog JOB", std::to_string(catalog)},
                                           {"Base Job", std::to_string(base)},
                                           {"Volume ID", hex},
                                           {"Volume Type", "3"},
                                           {"MGR Action Item ID", std::to_string(policyID)},
                                           {"Action ITEM name", policy},
                                           {"Class user friendly name", mount}}));
    ASSERT_EQ(1, history.Record(catalog, {{"Type", "3"},
                                          {"Sub-Type", std::to_string(subType)},
                                          {"State", "67"},
                                          {"Snapshot Job", std::to_string(snapshot)}}));
  }
  // Shares belong to the snapshot job, not to its catalog, and go one record at a time into
  // SHARE.DAT in that job's folder. Tests call this before the first lookup, because the views are
  // built from what is there by then.
  void Shares(DWORD snapshot, std::vector<std::pair<std::string, std::string>> shares) {
    mkdir(FolderRepository::Get().FullPath("JOB" + std::to_string(snapshot)).c_str(), 0777);
    const std::string file = "JOB" + std::to_string(snapshot) + "\\SHARE.DAT";
    for (const auto& [name, path] : shares) {
      SECURITY_SHARE_INFO_def s{};
      snprintf(s.szNetName, sizeof s.szNetName, "%s", name.c_str());
      snprintf(s.szPath, sizeof s.szPath, "%s", path.c_str());
      ASSERT_EQ(1, SECURITY_S_StreamShareToFile(&s, file.c_str()));
    }
  }
  // The history of most tests: SRV1 with C: twice (another volume ID), its
  // shares, a storage volume and a volume named by a path.
  void Fixture() {
    Job(100, 200, kT1, "Signature 0x11 on SRV1 VolLetter C:", 0x11);
    // Only docs ends up as a node of its own: data$ is an administrative name and C is the root of
    // the volume itself.
    Shares(100, {{"docs", "C:\\data\\docs"}, {"data$", "C:\\data"}, {"C", "C:\\"}});
    // The same letter on the same host with another volume ID: this becomes C__move beside C_
    // instead of a second date below C_.
    Job(101, 201, kT1 + 10, "Signature 0x22 on SRV1 VolLetter C:", 0x22);
    // The text names no host, so the volume goes under Storage and is called 0x33_ after its
    // signature, not after its letter.
    Job(102, 202, kT1 + 20, "Signature 0x33 VolLetter E:", 0x33);
    // Here a path stands in place of a letter, and the node is called d_. The policy name shows
    // that characters such as ':' and '*' turn into underscores: a:b*c is listed as a_b_c.
    Job(103, 203, kT1 + 30, "Signature 0x44 on SRV2 VolLetter /data", 0x44, 1, 0, "a:b*c");
    // Two colons in a row give a single underscore, so a::b is listed as a_b. Vol_7 has no letter
    // and keeps its name.
    Job(104, 204, kT1 + 40, "Signature 0x55 on SRV2 Vol_7", 0x55, 1, 0, "a::b");
  }

  // The names a logical folder lists, through a persistent copy.
  Names List(const std::string& path, int pathType = 4) {
    Names out;
    FS_FILE_INFO_ENTRY_def* dir = Look(path, pathType);
    // A marker rather than an empty list, so that a folder that is not found cannot pass for one
    // without children.
    if (!dir) return {"<none>"};
    // The call gets the same dir each time and no cursor, so the position is kept behind dir. A
    // listing from the start therefore needs a new Look, as this method does.
    for (FS_FILE_INFO_ENTRY_def* c = CLCACHE_S_GetNext(dir, pathType, -1, 0, 1); c; c = CLCACHE_S_GetNext(dir, pathType, -1, 0, 1)) {
      out.push_back(NameOf(c, false));
      copies.push_back(c);
    }
    return out;
  }
  // A null result has two meanings: the path is unknown, or it leads on into a catalog. Only
  // catalogPath tells them apart, so a caller that cares passes its own variable, set to 0 first.
  // The fixture keeps the returned copy and frees it in TearDown.
  FS_FILE_INFO_ENTRY_def* Look(const std::string& path, int pathType = 4, int* catalogPath = nullptr) {
    int cp = 0, share = 0;
    FS_FILE_INFO_ENTRY_def* c = CLCACHE_S_GetLogicalPath(reinterpret_cast<const BYTE*>(path.c_str()), catalogPath ? catalogPath : &cp,
                                                         pathType, 0, 1, -1, &share);
    if (c) copies.push_back(c);
    return c;
  }
  // What one split gives. whole is true when no remainder came back, that is when the path ended
  // inside the logical tree. With ok at 0 the other fields carry no meaning.
  struct Split {
    int ok;
    DWORD job;
    std::string rest, path;
    int shareRoot, share;
    bool whole;
  };
  // Splits a path in a local buffer, because the call edits its input: for a share it inserts the
  // shared folder in place. With listing set to 1 that insertion is left out.
  Split Cut(const std::string& path, int pathType = 4, int listing = 0) {
    BYTE buffer[CLCACHE_PATH_SIZE] = {};
    // The copy stops one byte short of the zeroed buffer, so the text stays terminated however
    // long the path is.
    memcpy(buffer, path.c_str(), std::min(path.size(), sizeof buffer - 1));
    Split s{};
    BYTE* rest = nullptr;
    char agent[CLCACHE_NAME_SIZE], node[CLCACHE_NAME_SIZE];
    s.ok = CLCACHE_S_GetStartOfPhisicalPath(buffer, &s.job, &rest, pathType, 0, 1, agent, &s.shareRoot, node, listing,
                                            &s.share);
    s.whole = rest == nullptr;
    // rest points into the local buffer, so both texts are copied out before the method returns.
    if (rest) s.rest = reinterpret_cast<char*>(rest);
    s.path = reinterpret_cast<char*>(buffer);
    return s;
  }
  // Goes from the copy through psUnderlying to the node in the tree and reads the catalog job of
  // its first child. The result is 0 when the path, the node or the child is missing.
  DWORD JobOfFirstFolder(const std::string& path) {
    FS_FILE_INFO_ENTRY_def* v = Look(path);
    return v && v->psUnderlying && v->psUnderlying->psSubDir ? v->psUnderlying->psSubDir->dwLogicalCatalogJob : 0;
  }

  TestHistoryDb history;
  std::vector<FS_FILE_INFO_ENTRY_def*> copies;
};

TEST_F(LogicalViews, NamesOfAgentsPoliciesVolumesAndShares) {
  Fixture();
  // The agents come in the order in which the history first names them (jobs 100, 102, 103), not
  // by alphabet, which would put SRV2 before Storage.
  EXPECT_EQ((Names{"SRV1", "Storage", "SRV2"}), List("\\"));
  EXPECT_EQ((Names{"C_", "docs", "C__move"}), List("\\SRV1\\Daily"));  // data$ and the drive's own C are not shown
  // The date is the start time of snapshot 100; its catalog record carries no time.
  EXPECT_EQ((Names{DateOf(kT1)}), List("\\SRV1\\Daily\\C_"));
  EXPECT_EQ((Names{"0x33_"}), List("\\Storage\\Daily"));
  EXPECT_EQ((Names{"a_b_c", "a_b"}), List("\\SRV2"));
  EXPECT_EQ((Names{"d_"}), List("\\SRV2\\a_b_c"));
  EXPECT_EQ((Names{"Vol_7"}), List("\\SRV2\\a_b"));
  // The simple view: one node per volume name and share below each agent.
  EXPECT_EQ((Names{"C_", "docs"}), List("\\SRV1", 3));
  EXPECT_EQ((Names{"d_", "Vol_7"}), List("\\SRV2", 1));
  FS_FILE_INFO_ENTRY_def* c = Look("\\SRV1\\Daily\\C_\\" + DateOf(kT1));
  EXPECT_EQ(nullptr, c);  // a job folder goes on into its catalog
  int catalogPath = 0;
  EXPECT_EQ(nullptr, Look("\\SRV1\\C_", 1, &catalogPath));
  // The flag shows that the null above means a path into a catalog, not an unknown name.
  EXPECT_EQ(1, catalogPath);
  EXPECT_EQ(nullptr, Look("\\SRV9"));
  FS_FILE_INFO_ENTRY_def* docs = Look("\\SRV1\\Daily\\docs");
  ASSERT_NE(nullptr, docs);
  // The share flag and the shared folder's path are read from the tree node; the copy only refers
  // to it through psUnderlying.
  EXPECT_EQ(1u, docs->psUnderlying->flShare);
  EXPECT_EQ(nullptr, docs->pbOpenedPath);  // the copy does not own the share folder
  ASSERT_NE(nullptr, docs->psUnderlying->pbOpenedPath);
}

TEST_F(LogicalViews, ThePathGrammarOfBothViews) {
  Fixture();
  const std::string d = DateOf(kT1);
  // One path and the split it must give. rest begins with the backslash after the volume or share.
  // For docs, shared from C:\data\docs, the drive is dropped and \data\docs is inserted:
  // \current_image\x becomes \current_image\data\docs\x, and below all_snapshots it goes in after
  // the date. An empty changed means the edited buffer is not compared. shareRoot is 1 where the
  // path stops exactly at the shared folder. Repeated or mixed separators and another letter case
  // are accepted, while a missing leading separator fails.
  struct Case {
    std::string path;
    int pathType, listing;
    int ok;
    bool whole;
    DWORD job;
    std::string rest, changed;
    int shareRoot, share;
  } cases[] = {
      {"", 4, 0, 1, true, 0, "", "", 0, 0},
      {"\\SRV1\\Daily\\C_", 4, 0, 1, true, 0, "", "", 0, 0},
      {"\\SRV1\\Daily\\C_\\", 4, 0, 1, false, 200, "\\", "", 0, 0},
      {"//SRV1\\\\Daily/C_\\all_snapshots\\" + d, 2, 0, 1, false, 200, "\\all_snapshots\\" + d, "", 0, 0},
      {"\\srv1\\DAILY\\c_\\current_image\\x", 4, 0, 1, false, 200, "\\current_image\\x", "", 0, 0},
      {"\\SRV1\\Daily\\C__move\\current_image", 4, 0, 1, false, 201, "\\current_image", "", 0, 0},
      {"\\SRV1\\Daily\\nothing\\x", 4, 0, 0, false, 0, "", "", 0, 0},
      {"\\SRV1\\Weekly", 4, 0, 0, false, 0, "", "", 0, 0},
      {"SRV1\\Daily", 4, 0, 0, false, 0, "", "", 0, 0},
      {"\\SRV1\\Daily", 5, 0, 0, false, 0, "", "", 0, 0},
      {"\\SRV1", 3, 0, 1, true, 0, "", "", 0, 0},
      // Both volumes named C_ are one simple node, with the later catalog.
      {"\\SRV1\\C_", 3, 0, 1, false, 201, "", "", 0, 0},
      {"\\SRV1\\C_\\file_history\\a", 1, 0, 1, false, 201, "\\file_history\\a", "", 0, 0},
      {"\\SRV1\\nothing\\x", 1, 0, 1, true, 0, "", "", 0, 0},  // no catalog: the open fails
      // Share folders, inserted after the view name or the date.
      {"\\SRV1\\Daily\\docs\\current_image\\x", 4, 0, 1, false, 200, "\\current_image\\data\\docs\\x",
       "\\SRV1\\Daily\\docs\\current_image\\data\\docs\\x", 0, 1},
      {"\\SRV1\\Daily\\docs\\current_image\\x", 4, 1, 1, false, 200, "\\current_image\\x", "", 0, 1},
      {"\\SRV1\\Daily\\docs\\file_history", 4, 0, 1, false, 200, "\\file_history\\data\\docs", "", 1, 1},
      {"\\SRV1\\Daily\\docs\\all_snapshots\\" + d + "\\y", 4, 0, 1, false, 200,
       "\\all_snapshots\\" + d + "\\data\\docs\\y", "", 0, 1},
      {"\\SRV1\\Daily\\docs\\all_snapshots\\" + d, 4, 0, 1, false, 200, "\\all_snapshots\\" + d + "\\data\\docs", "", 1,
       1},
      {"\\SRV1\\Daily\\docs\\differences", 4, 0, 1, false, 200, "\\differences", "", 0, 1},
      {"\\SRV1\\Daily\\docs\\other\\x", 4, 0, 1, false, 200, "\\other\\x", "", 0, 1},
      {"\\SRV1\\docs\\current_image\\x", 3, 0, 1, false, 200, "\\current_image\\data\\docs\\x", "", 0, 1},
  };
  for (const Case& c : cases) {
    const Split s = Cut(c.path, c.pathType, c.listing);
    EXPECT_EQ(c.ok, s.ok) << c.path;
    // A failed split gives no results worth comparing.
    if (!s.ok) continue;
    EXPECT_EQ(c.whole, s.whole) << c.path;
    EXPECT_EQ(c.job, s.job) << c.path;
    EXPECT_EQ(c.rest, s.rest) << c.path;
    if (!c.changed.empty()) {
      EXPECT_EQ(c.changed, s.path) << c.path;
    }
    EXPECT_EQ(c.shareRoot, s.shareRoot) << c.path;
    EXPECT_EQ(c.share, s.share) << c.path;
  }
  // A share folder that would not fit the path buffer fails the split.
  const std::string longName(CLCACHE_PATH_SIZE - 40, 'x');
  EXPECT_EQ(0, Cut("\\SRV1\\Daily\\docs\\current_image\\" + longName).ok);
  EXPECT_EQ(1, Cut("\\SRV1\\Daily\\C_\\current_image\\" + longName).ok);
}

TEST_F(LogicalViews, SecondFullAndIncrementalCatalogs) {
  Job(100, 200, kT1, "Signature 0x11 on SRV1 VolLetter C:", 0x11);
  Shares(100, {{"docs", "C:\\data\\docs"}});
  // Sub-type 1 makes this a full catalog even though it names snapshot 100 as its base, so it gets
  // a date folder of its own.
  Job(110, 210, kT2, "Signature 0x11 on SRV1 VolLetter C:", 0x11, 1, 100);
  Shares(110, {{"docs", "C:\\data\\docs"}});
  // An incremental catalog on top of snapshot 110. It adds no date folder, which is why kT3 is
  // absent from the list below, yet its shares are still taken in.
  Job(120, 220, kT3, "Signature 0x11 on SRV1 VolLetter C:", 0x11, 2, 110);
  Shares(120, {{"docs", "C:\\data\\docs"}, {"fresh", "C:\\fresh"}});
  EXPECT_EQ((Names{DateOf(kT2), DateOf(kT1)}), List("\\SRV1\\Daily\\C_"));
  EXPECT_EQ(210u, JobOfFirstFolder("\\SRV1\\Daily\\C_"));
  // Without a date the newest full catalog is chosen. In this view the trailing backslash is
  // needed to get a job at all, while the simple view gives one for the bare node.
  EXPECT_EQ(210u, Cut("\\SRV1\\Daily\\C_\\").job);
  EXPECT_EQ(210u, Cut("\\SRV1\\C_", 3).job);
  // A share first seen with the incremental catalog points at its base full catalog.
  EXPECT_EQ((Names{"C_", "docs", "fresh"}), List("\\SRV1\\Daily"));
  EXPECT_EQ(210u, Cut("\\SRV1\\Daily\\fresh\\").job);
  // The base is found by way of the snapshots: catalog 220 belongs to snapshot 120, whose base job
  // 110 has catalog 210. In the same way 210 leads to 200, and an unknown job gives 0.
  EXPECT_EQ(210u, CLCACHE_GetBaseCatalog(220));
  EXPECT_EQ(200u, CLCACHE_GetBaseCatalog(210));
  EXPECT_EQ(0u, CLCACHE_GetBaseCatalog(999));
  // A full catalog of an older snapshot, added now: first job folder, but
  // the simple node keeps the later catalog.
  Job(90, 190, kT0, "Signature 0x11 on SRV1 VolLetter C:", 0x11);
  // The first value is the action, 0 to add and 1 to remove; then come the catalog job, its type,
  // sub-type and state, and last its snapshot.
  CLCACHE_UPDATE_def add{0, 190, 3, 1, JOB_STATE_COMPLETED, 90};
  EXPECT_EQ(1, CLCACHE_ApplyUpdate(&add));
  EXPECT_EQ(0, CLCACHE_ApplyUpdate(&add));  // already there
  EXPECT_EQ(190u, JobOfFirstFolder("\\SRV1\\Daily\\C_"));
  EXPECT_EQ(210u, Cut("\\SRV1\\C_", 3).job);
  // Not a completed catalog: nothing to do.
  CLCACHE_UPDATE_def snapshot{0, 110, 1, 1, JOB_STATE_COMPLETED, 0};
  EXPECT_EQ(1, CLCACHE_ApplyUpdate(&snapshot));
  CLCACHE_UPDATE_def bad{7, 190, 3, 1, JOB_STATE_COMPLETED, 90};
  EXPECT_EQ(0, CLCACHE_ApplyUpdate(&bad));
  EXPECT_EQ(0, CLCACHE_ApplyUpdate(nullptr));
}

TEST_F(LogicalViews, RemovingACatalogJobRemovesItsFoldersUpToTheAgent) {
  Fixture();
  // SRV3 has just this one job, so removing it empties the volume, then the policy, then the
  // agent, and all three go.
  Job(130, 230, kT2, "Signature 0x66 on SRV3 VolLetter F:", 0x66);
  EXPECT_EQ((Names{"SRV1", "Storage", "SRV2", "SRV3"}), List("\\"));
  CLCACHE_UPDATE_def remove{1, 230, 3, 1, JOB_STATE_COMPLETED, 130};
  EXPECT_EQ(1, CLCACHE_ApplyUpdate(&remove));
  EXPECT_EQ((Names{"SRV1", "Storage", "SRV2"}), List("\\"));
  // Removing a job a second time succeeds, unlike adding one twice.
  EXPECT_EQ(1, CLCACHE_ApplyUpdate(&remove));  // nothing left of it
  // Job 200 names C_'s job folder and the share's: both go, C__move stays.
  remove.dwJobID = 200;
  EXPECT_EQ(1, CLCACHE_ApplyUpdate(&remove));
  EXPECT_EQ((Names{"C__move"}), List("\\SRV1\\Daily"));
  // These are the remaining catalogs of the fixture; after them no agent is left.
  for (DWORD job : {201u, 202u, 203u, 204u}) {
    remove.dwJobID = job;
    EXPECT_EQ(1, CLCACHE_ApplyUpdate(&remove));
  }
  // The root stays, without children; the next path operation builds the
  // views again from the history.
  EXPECT_EQ(1, CLCACHE_S_IsLoaded());
  // SRV3 is back as well: a removal update changes only the views, and the history still holds all
  // the jobs.
  EXPECT_EQ((Names{"SRV1", "Storage", "SRV2", "SRV3"}), List("\\"));
}

TEST_F(LogicalViews, TheUncPathOfASnapshot) {
  Fixture();
  char host[CIFS_SERVER_NAME_MAX + 1];
  CIFS_S_GetServerName(host);
  const std::string want = std::string("\\\\") + host + "\\advanced\\SRV1\\Daily\\C_\\all_snapshots\\" + DateOf(kT1);
  char text[600];
  DWORD length = sizeof text;
  ASSERT_EQ(1, CLCACHE_GetPathForSnapshotJob(100, text, &length, 0));
  EXPECT_EQ(want, text);
  // length is both input and output. It goes in as the size of the buffer with room for the
  // terminator and comes back as the length of the text without it, so it is set again before the
  // calls that depend on the size.
  EXPECT_EQ(want.size(), length);
  // The smallest buffer that is enough: the text and its terminator.
  length = static_cast<DWORD>(want.size() + 1);
  EXPECT_EQ(1, CLCACHE_GetPathForSnapshotJob(100, text, &length, 0));
  // One byte too few. The fill shows that a refused call leaves the start of the buffer as it was,
  // rather than writing a cut path.
  memset(text, '#', sizeof text);
  length = static_cast<DWORD>(want.size());
  EXPECT_EQ(0, CLCACHE_GetPathForSnapshotJob(100, text, &length, 0));
  EXPECT_EQ('#', text[0]);
  length = sizeof text;
  // The last argument picks the view folder in the path: 0 gives all_snapshots, 3 gives
  // file_history.
  ASSERT_EQ(1, CLCACHE_GetPathForSnapshotJob(100, text, &length, 3));
  EXPECT_NE(nullptr, strstr(text, "\\file_history\\"));
  length = sizeof text;
  // Job 0 asks for the server alone, without share or folders.
  ASSERT_EQ(1, CLCACHE_GetPathForSnapshotJob(0, text, &length, 0));
  EXPECT_EQ(std::string("\\\\") + host, text);
  EXPECT_EQ(0, CLCACHE_GetPathForSnapshotJob(100, text, &length, 4));
  EXPECT_EQ(0, CLCACHE_GetPathForSnapshotJob(999, text, &length, 0));
  EXPECT_EQ(0, CLCACHE_GetPathForSnapshotJob(100, nullptr, &length, 0));
  // The server's name from a host name.
  char name[CIFS_SERVER_NAME_MAX + 1];
  // The prefix KZ- is followed by the first 13 letters in upper case; the rest of the name is
  // dropped.
  CIFS_S_BuildServerName("abcdefghijklmnopqrst", name);
  EXPECT_STREQ("KZ-ABCDEFGHIJKLM", name);
  CIFS_S_BuildServerName(nullptr, name);
  EXPECT_STREQ("KZSRV", name);
}

TEST_F(LogicalViews, QueuedUpdatesGiveTheirChunksBackAndWaitForTheBuild) {
  ASSERT_EQ(1, MSGQPRIORITY_S_Init());
  ASSERT_EQ(1, SEM_POOL_S_Init());
  ASSERT_EQ(1, SCAN_THREAD_S_Init());
  Fixture();
  Job(130, 230, kT2, "Signature 0x66 on SRV3 VolLetter F:", 0x66);
  // Each queued update holds a chunk of this pool until it has been handled, so the count shows
  // when the queue has been worked off.
  auto inUse = [] { return static_cast<int>(Ld(SCAN_THREAD_sActionDataMemPool.iInUse)); };
  // Not built: an update changes nothing, and the build shows the job.
  JOB_BROWSE_INFO_def info{};
  info.dwJobID = 230;
  info.dwType = 3;
  info.dwSubType = 1;
  info.dwState = JOB_STATE_COMPLETED;
  info.dwSnapshotJob = 130;
  // The count is compared with this starting value, not with 0, so chunks taken elsewhere do not
  // disturb the test.
  const int before = inUse();
  ASSERT_EQ(1, CLCACHE_S_UpdateLogicView(0, &info));
  // The update is handled on another thread, so the test polls, for at most about five seconds.
  for (int i = 0; i < 500 && inUse() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, CLCACHE_S_IsLoaded());
  EXPECT_EQ((Names{"SRV1", "Storage", "SRV2", "SRV3"}), List("\\"));
  // Adds and removals of the same job take turns, an add for even i and a removal for odd i.
  for (int i = 0; i < 1000; ++i) {
    if (!CLCACHE_S_UpdateLogicView(i % 2, &info)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the queue is full: let it drain
      // Undoes the step of the loop, so the refused update is tried again with the same action and
      // all 1000 get queued.
      --i;
    }
  }
  for (int i = 0; i < 1000 && inUse() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(before, inUse());
  // The thread is stopped before TearDown frees the views that its updates work on.
  SCAN_THREAD_S_Stop();
}

TEST_F(LogicalViews, ADirectoryHeldAcrossARefreshReconnectsByItsPath) {
  Fixture();
  // Reconnecting finds the directory again through this hook, from the path and path type that the
  // descriptor carries.
  SHARE_S_SetReopenHook(ReopenLogical);
  const std::string path = "\\SRV1\\Daily";
  FS_FILE_INFO_ENTRY_def* dir = Look(path);
  ASSERT_NE(nullptr, dir);
  BYTE opened[CLCACHE_PATH_SIZE] = {};
  // The terminator is not copied; it comes from the zeroed array.
  memcpy(opened, path.c_str(), path.size());
  dir->pbOpenedPath = opened;
  dir->dwPathType = 4;
  // Moves the listing on by one entry, so that the full list after the reconnect shows it starting
  // over at C_.
  FS_FILE_INFO_ENTRY_def* first = CLCACHE_S_GetNext(dir, 4, -1, 0, 0);
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(1, CLCACHE_S_RefreshLogicView());
  // The refresh replaces the tree, so it clears the link of a descriptor that is still held
  // instead of leaving it on a freed node.
  EXPECT_EQ(nullptr, dir->psUnderlying);
  EXPECT_EQ(nullptr, CLCACHE_S_GetNext(dir, 4, -1, 0, 0));  // cut: nothing is reached
  // The same descriptor comes back, joined to the new tree, so pointers to it that a caller holds
  // stay valid.
  ASSERT_EQ(dir, SHARE_S_ReconnectPersistentFD(dir));
  Names names;
  for (FS_FILE_INFO_ENTRY_def* c = CLCACHE_S_GetNext(dir, 4, -1, 0, 0); c; c = CLCACHE_S_GetNext(dir, 4, -1, 0, 0))
    names.push_back(NameOf(c, false));
  EXPECT_EQ((Names{"C_", "docs", "C__move"}), names);
  ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
  // The path lies in a local array that is gone by the time TearDown frees this copy, so the
  // pointer must not stay in it.
  dir->pbOpenedPath = nullptr;  // closing the copy never frees a share folder
}

}  // namespace

namespace {

// Mutated browse paths of both forms and every path type, near the buffer's
// end, split and looked up: every one ends in a result or a failure.
TEST_F(LogicalViews, MutatedPathsEndInAResultOrAFailure) {
  Fixture();
  const std::string d = DateOf(kT1);
  const std::string seeds[] = {
      "\\SRV1\\Daily\\docs\\all_snapshots\\" + d + "\\x",
      "\\SRV1\\Daily\\docs\\file_history\\a(b)c).txt",
      "\\SRV1\\docs\\current_image\\" + std::string(500, 'q'),
      "//SRV1//Daily//C__move//differences//" + d,
      "\\SRV1\\Daily\\docs\\all_snapshots\\Xyz_Abc-99-9999_99-99-99\\y",
  };
  // A fixed seed, so that a failing path turns up again in the next run.
  uint32_t seed = 12345;
  // A linear congruential generator; the unsigned product wraps at 32 bits, which the language
  // defines.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (const std::string& base : seeds) {
    for (int round = 0; round < 200; ++round) {
      std::string p = base;
      const int edits = 1 + static_cast<int>(next() % 4);
      // An edit can leave the text empty, and the position below is taken modulo its length, so
      // the loop has to stop then.
      for (int e = 0; e < edits && !p.empty(); ++e) {
        const size_t at = next() % p.size();
        switch (next() % 4) {
          case 0: p[at] = "\\/()$:x"[next() % 7]; break;
          case 1: p.erase(at, 1 + next() % 8); break;
          // Inserts a run of up to 299 equal characters, which brings the path near or past the
          // end of the buffer.
          case 2: p.insert(at, std::string(next() % 300, "\\a("[next() % 3])); break;
          default: p.resize(at); break;
        }
      }
      // The range covers both views and also type 5, which the split refuses.
      for (int type = 0; type <= 5; ++type) {
        for (int unicode = 0; unicode < 2; ++unicode) {
          // Each combination starts from a fresh zeroed buffer, because the split may have edited
          // the last one.
          BYTE buffer[CLCACHE_PATH_SIZE] = {};
          // Room for the terminator is kept in either form: one byte, or two for 16-bit
          // characters.
          const size_t room = unicode ? (sizeof buffer - 2) / 2 : sizeof buffer - 1;
          // In the 16-bit form each character fills the even byte, and the zero after it is
          // already there, which gives little-endian units.
          for (size_t i = 0; i < p.size() && i < room; ++i) buffer[unicode ? 2 * i : i] = static_cast<BYTE>(p[i]);
          DWORD job = 0;
          BYTE* rest = nullptr;
          int shareRoot = 0, share = 0, catalogPath = 0;
          char agent[CLCACHE_NAME_SIZE], node[CLCACHE_NAME_SIZE];
          if (CLCACHE_S_GetStartOfPhisicalPath(buffer, &job, &rest, type, unicode, 1, agent, &shareRoot, node,
                                               round % 2, &share) &&
              rest) {
            // The split moves text about inside the buffer, so the remainder must still point into
            // it.
            ASSERT_GE(rest, buffer);
            ASSERT_LT(rest, buffer + sizeof buffer);
          }
          // The lookup gets the buffer as the split left it, perhaps with a shared folder
          // inserted. Its result does not matter, only that the call returns.
          FS_FILE_INFO_ENTRY_def* n = CLCACHE_S_GetLogicalPath(buffer, &catalogPath, type, unicode, 0, -1, &share);
          (void)n;
        }
      }
    }
  }
}

}  // namespace
