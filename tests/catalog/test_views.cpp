// Views of a catalog of three versions: the root of views, the dated views,
// the masking limit, the differences view and its change lists, the history
// view and its entry names, the version count check and the change test of
// search.
#include "ViewsFixture.h"

namespace {

using namespace catalog_test;
using Names = std::vector<std::string>;

class CatalogViews : public ViewsTest {};

// The second argument of List is the path type: types 2 and 4 see all four views, while 1 and 3
// see just the current image and the file history.
TEST_F(CatalogViews, TheRootOfViewsAndWhatEachPathTypeSees) {
  FS_FILE_INFO_ENTRY_def* top = Open("\\");
  ASSERT_NE(nullptr, top);
  // The root is named after the oldest version's date. The empty path must lead to the very same
  // node, which is why the next check compares pointers.
  EXPECT_EQ(d1, NameOf(top));
  EXPECT_EQ(top, Open(""));
  EXPECT_EQ((Names{"current_image", "file_history", "differences", "all_snapshots"}), List(top, 2));
  EXPECT_EQ((Names{"current_image", "file_history", "differences", "all_snapshots"}), List(top, 4));
  EXPECT_EQ((Names{"current_image", "file_history"}), List(top, 1));
  EXPECT_EQ((Names{"current_image", "file_history"}), List(top, 3));
  EXPECT_EQ(nullptr, Open("\\snapshots"));
  EXPECT_EQ(nullptr, Open("all_snapshots"));  // no leading backslash
  const BYTE* rest = nullptr;
  // The view name matches whatever its case, and rest is left on the backslash after it, so "\x"
  // remains to be resolved inside the view. The path sits in a local because rest is read after
  // the call.
  const std::vector<BYTE> path = U16("\\DIFFERENCES\\x");
  EXPECT_EQ(CATALOG_VIEW_DIFFERENCES, CATALOG_GetViewType(entry->psCatalog, path.data(), &rest));
  ASSERT_NE(nullptr, rest);
  EXPECT_EQ('\\', rest[0]);
}

TEST_F(CatalogViews, DatedViewsCurrentImageAndHiddenNames) {
  FS_FILE_INFO_ENTRY_def* all = Open("\\all_snapshots");
  ASSERT_NE(nullptr, all);
  EXPECT_EQ("all_snapshots", NameOf(all));
  EXPECT_EQ((Names{d3, d2, d1}), List(all));
  EXPECT_EQ(22u, CATALOG_GetLastVersion(entry->psCatalog));

  // The three versions in order: 20 holds everything, 21 has lost README and report.txt, 22 has
  // report.txt again but no gone.txt. The root of 21 still lists docs, so its empty docs list
  // means an emptied folder and not a missing one.
  struct Case {
    std::string date;
    Names root, docs;
  } cases[] = {
      {d1, {"docs", "README", "gone.txt"}, {"report.txt"}},
      {d2, {"docs", "gone.txt"}, {}},
      {d3, {"docs"}, {"report.txt"}},
  };
  for (const Case& c : cases) {
    FS_FILE_INFO_ENTRY_def* root = Open("\\all_snapshots\\" + c.date);
    ASSERT_NE(nullptr, root) << c.date;
    EXPECT_EQ(c.date, NameOf(root));
    EXPECT_EQ(c.root, List(root)) << c.date;  // RECYCLER, System Volume Information, $Extend hidden
    EXPECT_EQ(c.docs, List(Open("\\all_snapshots\\" + c.date + "\\docs"))) << c.date;
  }
  // The same path under two dates gives two different nodes: under d1 the file comes from catalog
  // job 20 and snapshot job 10, under d3 from job 22. Between them, under d2, it does not open at
  // all.
  FS_FILE_INFO_ENTRY_def* report = Open("\\all_snapshots\\" + d1 + "\\docs\\report.txt");
  ASSERT_NE(nullptr, report);
  EXPECT_EQ(20u, report->dwCatalogJobID);
  EXPECT_EQ(10u, report->dwVersionSnapshotJob);
  EXPECT_EQ(nullptr, Open("\\all_snapshots\\" + d2 + "\\docs\\report.txt"));
  EXPECT_EQ(22u, Open("\\all_snapshots\\" + d3 + "\\DOCS\\Report.TXT")->dwCatalogJobID);
  EXPECT_EQ(nullptr, Open("\\all_snapshots\\" + d1 + "\\README\\x"));  // a file on the way
  EXPECT_EQ(nullptr, Open("\\all_snapshots\\" + d1 + "\\nothing"));
  // This date is well formed but belongs to no version; the next path has text that is no date.
  // Both must give null.
  EXPECT_EQ(nullptr, Open("\\all_snapshots\\Sun_Nov-06-1994_08-49-37"));
  EXPECT_EQ(nullptr, Open("\\all_snapshots\\not a date\\docs"));

  // The current image is the newest version under a fixed name, so it carries d3, and README,
  // deleted in 21, cannot be reached through it.
  FS_FILE_INFO_ENTRY_def* current = Open("\\current_image");
  ASSERT_NE(nullptr, current);
  EXPECT_EQ(d3, NameOf(current));
  EXPECT_EQ((Names{"docs"}), List(current));
  EXPECT_EQ(22u, Open("\\current_image\\docs\\report.txt")->dwVersion);
  EXPECT_EQ(nullptr, Open("\\current_image\\README"));
  // The security file is looked up in the version like any path.
  EXPECT_EQ(nullptr, CATALOG_S_OpenSecurityFile(entry, 20));
}

TEST_F(CatalogViews, TheMaskingLimitRefusesOlderDates) {
  for (DWORD limit : {21u, CATALOG_NONE}) {
    // The limit is stored in the catalog itself and not passed with a path, so it governs each
    // opening that follows until the field is written again.
    entry->psCatalog->dwLastShownCatalogJobID = limit;
    const bool newest = limit == CATALOG_NONE;
    EXPECT_EQ(nullptr, Open("\\all_snapshots\\" + d1)) << limit;
    // Only d2 depends on the limit. With 21, versions 21 and 22 open and 20 is refused; with
    // CATALOG_NONE only the newest, 22, is left. The comparison therefore expects null exactly
    // when newest is true.
    EXPECT_EQ(newest, Open("\\all_snapshots\\" + d2) == nullptr) << limit;
    EXPECT_NE(nullptr, Open("\\all_snapshots\\" + d3)) << limit;
  }
  // Under a limit the history starts at the limit's version.
  entry->psCatalog->dwLastShownCatalogJobID = 21;
  // The version the limit shows is listed under its date, without the
  // deletion the limit itself made.
  EXPECT_EQ((Names{"report(" + d3 + ").txt", "report(" + d2 + ").txt"}),
            List(Open("\\file_history\\docs\\report.txt")));
  // Unmasked, README has a deletion entry for 21 and a plain one for 20. With the limit at 21 the
  // entry for 20 drops out, and the one for 21 loses both the word "deleted" and the mark.
  EXPECT_EQ((Names{"README(" + d2 + ")"}), List(Open("\\file_history\\README")));
  entry->psCatalog->dwLastShownCatalogJobID = 0;
}

TEST_F(CatalogViews, DifferencesShowWhatChangedAndDeletedNames) {
  FS_FILE_INFO_ENTRY_def* diff = Open("\\differences");
  ASSERT_NE(nullptr, diff);
  EXPECT_EQ(static_cast<DWORD>(CATALOG_VIEW_FOLDER_DIFF), diff->dwViewKind);
  EXPECT_EQ((Names{d2, d1}), List(diff));  // 22 has no change list
  EXPECT_EQ(nullptr, Open("\\differences\\" + d3));
  FS_FILE_INFO_ENTRY_def* v2 = Open("\\differences\\" + d2);
  ASSERT_NE(nullptr, v2);
  // The star stands for the deleted mark and is not part of the name. README went in 21, and
  // gone.txt is absent because that version left it alone.
  EXPECT_EQ((Names{"docs", "README*"}), List(v2));
  EXPECT_EQ((Names{"report.txt*"}), List(Open("\\differences\\" + d2 + "\\docs")));
  // A deleted object is listed under its plain name but opened with "(deleted)" put before the
  // extension.
  FS_FILE_INFO_ENTRY_def* deleted = Open("\\differences\\" + d2 + "\\docs\\report(deleted).txt");
  ASSERT_NE(nullptr, deleted);
  EXPECT_EQ(1u, deleted->flDeletedMark);
  EXPECT_EQ(0u, deleted->dwVersionSnapshotJob);  // read from its own snapshot
  // The node is the object that version 20 wrote, not the later report.txt of 22, which has the
  // same name.
  EXPECT_EQ(oldReportID, deleted->dwObjectID);
  EXPECT_EQ(nullptr, Open("\\differences\\" + d2 + "\\gone.txt"));  // not changed in 21
  // In the full version everything it wrote changed.
  EXPECT_EQ((Names{"docs", "README", "gone.txt"}), List(Open("\\differences\\" + d1)));
  // The base of 22 is the full version 20, not 21, the version just before it.
  EXPECT_EQ(20u, CATALOG_GetBaseJobForJobID(entry->psCatalog, 22));
}

TEST_F(CatalogViews, HistoryEntriesNewestFirstAndTheirNames) {
  int history = 0;
  FS_FILE_INFO_ENTRY_def* top = Open("\\file_history", &history);
  ASSERT_NE(nullptr, top);
  EXPECT_EQ(1, history);
  EXPECT_EQ("file_history", NameOf(top));
  EXPECT_EQ((Names{"docs", "README", "gone.txt"}), List(top));  // every object, as last catalogued
  // An entry name is the base name, the date in brackets, "deleted" for a deletion, then the
  // extension. README has no extension, so there the word ends the name.
  const Names report{"report(" + d3 + ").txt", "report(" + d2 + ")deleted.txt", "report(" + d1 + ").txt"};
  // Deletion entries carry the deleted mark.
  EXPECT_EQ((Names{report[0], report[1] + "*", report[2]}), List(Open("\\file_history\\docs\\report.txt")));
  const Names readme{"README(" + d2 + ")deleted", "README(" + d1 + ")"};
  EXPECT_EQ((Names{readme[0] + "*", readme[1]}), List(Open("\\file_history\\README")));
  for (const std::string& name : report) {
    int found = 0;
    DWORD time = 0;
    FS_FILE_INFO_ENTRY_def* h = Open("\\file_history\\docs\\report.txt\\" + name, nullptr, &found, &time);
    ASSERT_NE(nullptr, h) << name;
    EXPECT_EQ(1, found);
    // The time is that of the version the entry stands for. The deletion entry gives kT2, the time
    // of version 21, in which the file was gone.
    EXPECT_EQ(name == report[0] ? kT3 : name == report[2] ? kT1 : kT2, time) << name;
  }
  for (const std::string& name : readme) EXPECT_NE(nullptr, Open("\\file_history\\README\\" + name)) << name;
  // In turn: a bracket never closed, brackets in the wrong order, a date of no version, no date,
  // another base name, a word other than "deleted", another extension, no brackets, and an
  // extension alone.
  const char* bad[] = {"report(.txt", "report)x(.txt", "report(Sun_Nov-06-1994_08-49-37).txt", "report().txt",
                       "rapport(x).txt", "report(x)gone.txt", "report(x).doc", "report", ".txt"};
  for (const char* name : bad) EXPECT_EQ(nullptr, Open(std::string("\\file_history\\docs\\report.txt\\") + name)) << name;
  EXPECT_EQ(nullptr, Open("\\file_history\\README\\README(" + d1));
  // report[0] opens by itself, as shown above, but a history entry has nothing below it.
  EXPECT_EQ(nullptr, Open("\\file_history\\docs\\report.txt\\" + report[0] + "\\more"));
}

TEST_F(CatalogViews, AVersionCountThatDisagreesRefusesTheOpeningsUntilItAgrees) {
  ASSERT_NE(nullptr, Open("\\all_snapshots\\" + d1));
  CatalogInfo* c = entry->psCatalog;
  // The catalog now holds four versions while IncCount has not been changed. The mismatch refuses
  // even the date that opened a moment ago, and the history view with it.
  AppendVersion(c, 23, 13, kT3 + 100, 1);
  EXPECT_EQ(nullptr, Open("\\all_snapshots\\" + d1));
  EXPECT_EQ(nullptr, Open("\\file_history\\docs"));
  // The configuration has to be open first, since the write below goes through the catalog's
  // iConfigHandle.
  ASSERT_EQ(1, CATALOG_S_OpenConfigFile(c));
  ASSERT_EQ(1, CONF_S_WriteString(c->iConfigHandle, CATALOG_CFG_TITLE, "IncCount", "4"));
  // Here history is the fixture's job database. Job 23 names 13 as its snapshot job, and 13 has
  // the start time the version was appended with, which then heads the list as the newest date.
  ASSERT_EQ(1, history.Record(13, {{"Type", "1"}, {"Start time", std::to_string(kT3 + 100)}}));
  ASSERT_EQ(1, history.Record(23, {{"Type", "3"}, {"Snapshot Job", "13"}}));
  EXPECT_NE(nullptr, Open("\\all_snapshots\\" + d1));
  EXPECT_EQ((Names{DateOf(kT3 + 100), d3, d2, d1}), List(Open("\\all_snapshots")));
}

TEST_F(CatalogViews, TheChangeTestOfSearch) {
  FS_FILE_INFO_ENTRY_def* report = Open("\\current_image\\docs\\report.txt");
  ASSERT_NE(nullptr, report);
  struct Case {
    // The intervals lie around kT3, between kT2 and kT3, around kT2, and before the first version.
    // The one around kT2 counts as a change although version 21 holds no report.txt.
    DWORD from, to, want;
  } cases[] = {{kT3 - 10, kT3 + 10, 1}, {kT2 + 10, kT3 - 10, 0}, {kT2 - 10, kT2 + 10, 1},
               {0, kT1 - 1, 0}};
  for (const Case& c : cases) {
    // Starting from 7 proves that the call wrote the answer, even when the answer is 0.
    DWORD updated = 7;
    ASSERT_EQ(1, CATALOG_S_WasFileUpdatedInInterval(report, c.from, c.to, &updated));
    EXPECT_EQ(c.want, updated) << c.from << ".." << c.to;
  }
  // A version whose catalog job is not in the history.
  report->dwCatalogJobID = 999;
  DWORD updated = 0;
  EXPECT_EQ(0, CATALOG_S_WasFileUpdatedInInterval(report, 0, kT3, &updated));
  // The node belongs to the catalog and not to the test, so its real job number is put back.
  report->dwCatalogJobID = 22;
}

}  // namespace

namespace {

using namespace catalog_test;

class CatalogViewsMutated : public ViewsTest {};

// Mutated paths of every view (dates that do not parse, history names with
// brackets out of order or missing) end in an object or null, and whatever
// opens lists without fault.
TEST_F(CatalogViewsMutated, MutatedPathsEndInAnObjectOrNull) {
  const std::string seeds[] = {
      "\\file_history\\docs\\report.txt\\report(" + d2 + ")deleted.txt",
      "\\file_history\\README\\README(" + d1 + ")deleted",
      "\\differences\\" + d2 + "\\docs\\report(deleted).txt",
      "\\all_snapshots\\" + d3 + "\\docs\\report.txt",
  };
  // A fixed start and wrapping 32-bit arithmetic give the same paths on each run, so a failure can
  // be repeated.
  uint32_t seed = 777;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (const std::string& base : seeds) {
    for (int round = 0; round < 150; ++round) {
      std::string p = base;
      // One to three edits. Cutting at position 0 empties the path, and the loop must then stop,
      // because the next line takes a remainder by its length.
      for (int e = 0, edits = 1 + static_cast<int>(next() % 3); e < edits && !p.empty(); ++e) {
        const size_t at = next() % p.size();
        switch (next() % 4) {
          case 0: p[at] = "\\()._-dx"[next() % 8]; break;
          case 1: p.erase(at, 1 + next() % 6); break;
          case 2: p.insert(at, std::string(1 + next() % 200, "()\\"[next() % 3])); break;
          default: p.resize(at); break;
        }
      }
      // Three insertions can add up to 600 characters, so the result is cut back to 600; a shorter
      // path keeps its length.
      p.resize(std::min<size_t>(p.size(), 600));
      int history = 0, found = 0;
      DWORD time = 0;
      FS_FILE_INFO_ENTRY_def* o = CATALOG_S_OpenObject(entry, U16(p).data(), &history, &found, &time);
      if (o) List(o, 1 + static_cast<int>(next() % 4));
    }
  }
}

}  // namespace
