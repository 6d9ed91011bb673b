// An incremental catalog on the road a user has, end to end: a test agent
// serves a disk whose NTFS partition was made by mkntfs, ntfscp and the
// libntfs-3g helper (some hundreds of files, a hard-linked one among them).
// A policy's due full schedule snapshots it and its due catalog schedule
// catalogues that snapshot in full; the agent then writes generation 2 (a
// file rewritten with another size, one added, one deleted, a few dozen
// more added to a large directory) and notes the blocks it wrote; the due
// incremental schedule snapshots it and the due catalog schedule merges
// that snapshot into the chain's catalog as its second version. The
// catalog then lists generation 2 as sleuthkit does, and the views show
// both versions.
#include "ScheduledNtfsAgent.h"

#include <set>

using namespace datamover_test;

namespace {

constexpr QWORD kSectors = 65536;  // 32 MiB

class ScheduledIncrementalCatalogTest : public scheduled_test::ScheduledNtfsAgentTest {};

// Generation 1: /docs with report.txt, gone.txt and keep.txt (keep.txt
// linked as /docs/deep/keep-link.txt too), /docs/deep with 300 files and
// /many with 3 directories of 5 files. Generation 2: report.txt rewritten
// with another size, gone.txt deleted, new.txt added and 40 more files in
// /docs/deep. The second catalog job merges (1048, 1049) into the chain's
// catalog, which then counts two versions and lists generation 2 as fls
// does (the deleted file marked, every other path unmarked); the history
// view gives both versions of report.txt, each reading as icat read it from
// its generation, the differences at date 2 the deleted file, and the
// hard-linked file stays under both of its names.
TEST_F(ScheduledIncrementalCatalogTest, ADueIncrementalIsCataloguedAsTheSecondVersionOfTheChainsCatalog) {
  ASSERT_NO_FATAL_FAILURE(MakePartition(kSectors));
  for (const char* c : {"mkdir /docs", "mkdir /docs/deep", "mkdir /many", "files /docs/deep f 300"}) ASSERT_EQ(0, Helper(c)) << c;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, Helper("mkdir /many/d" + std::to_string(i)));
    ASSERT_EQ(0, Helper("files /many/d" + std::to_string(i) + " g 5"));
  }
  ASSERT_NO_FATAL_FAILURE(Put("docs/report.txt", 5000, 1));
  ASSERT_NO_FATAL_FAILURE(Put("docs/gone.txt", 700, 2));
  ASSERT_NO_FATAL_FAILURE(Put("docs/keep.txt", 300, 3));
  ASSERT_EQ(0, Helper("link /docs/keep.txt /docs/deep keep-link.txt"));
  std::vector<std::string> report{Icat("docs/report.txt")};
  const std::string keep = Icat("docs/keep.txt");
  MGR_JOB* catalog = StartAgentWithPolicy("E:", "Nightly");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(nullptr, catalog);

  const DWORD full = RunScheduled(plan.schedules[0]);
  ASSERT_FALSE(HasFailure());
  const DWORD first = RunScheduled(catalog);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(std::to_string(first), history.Get(full, "Catalog JOB"));

  ASSERT_NO_FATAL_FAILURE(Put("docs/report.txt", 9000, 5));
  ASSERT_NO_FATAL_FAILURE(Put("docs/new.txt", 200, 6));
  ASSERT_EQ(0, Helper("delete /docs/gone.txt"));
  ASSERT_EQ(0, Helper("files /docs/deep n 40"));
  report.push_back(Icat("docs/report.txt"));
  ASSERT_EQ(9000u, report[1].size());
  const size_t written = WriteChangedBlocks(full);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, static_cast<size_t>(kSectors / 32 / 4));
  const DWORD inc = RunScheduled(plan.schedules[1]);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(std::to_string(JOB_SUB_TYPE_INCREMENTAL), history.Get(inc, "Sub-Type"));
  const DWORD second = RunScheduled(catalog);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(std::to_string(second), history.Get(inc, "Catalog JOB"));
  EXPECT_EQ((std::vector<int>{1048, 1049}), CatalogJobEvents(second));
  EXPECT_EQ(std::to_string(JOB_SUB_TYPE_INCREMENTAL), history.Get(second, "Sub-Type"));

  // The chain's catalog, in the full catalog's folder: two versions, and
  // generation 2 as fls lists it.
  const std::string folder = CatalogFolder(first);
  EXPECT_EQ("2", Setting(folder, "IncCount"));
  int status = -1;
  const std::string tree = CatalogReaderTree(folder, &status);
  ASSERT_EQ(0, status) << tree;
  std::set<std::string> live, marked;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    const std::string path = line.substr(2, line.find('|') - 2);
    if (path.empty()) continue;
    (line.substr(line.rfind('|') + 1) == "0" ? live : marked).insert(path);
  }
  std::set<std::string> listed;
  for (const auto& p : ntfs_test::Fls(Partition(), {}).paths) listed.insert(p.first);
  EXPECT_EQ(listed, live);
  EXPECT_EQ((std::set<std::string>{"docs/gone.txt"}), marked);
  EXPECT_GT(live.size(), 350u);

  ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
  const std::string d1 = Date(full), d2 = Date(inc);
  ASSERT_NE(d1, d2);
  const std::string top = "\\agent2\\Nightly\\E_\\";
  EXPECT_EQ((std::vector<std::string>{"report(" + d1 + ").txt", "report(" + d2 + ").txt"}),
            Names(top + "file_history\\docs\\report.txt"))
      << ::testing::PrintToString(Names("\\")) << ::testing::PrintToString(Names("\\agent2"));
  for (size_t v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(Read(top + "all_snapshots\\" + (v ? d2 : d1) + "\\docs\\report.txt") == report[v]);
  }
  const std::vector<std::string> changed = Names(top + "differences\\" + d2 + "\\docs");
  EXPECT_NE(changed.end(), std::find(changed.begin(), changed.end(), "gone(deleted).txt"))
      << ::testing::PrintToString(changed);
  EXPECT_NE(changed.end(), std::find(changed.begin(), changed.end(), "new.txt")) << ::testing::PrintToString(changed);
  EXPECT_TRUE(Read(top + "all_snapshots\\" + d2 + "\\docs\\keep.txt") == keep);
  // /docs/deep holds more files at date 2 than the whole catalog did when the
  // views first opened it: both versions list it whole, and the link's name
  // in it reads as the file.
  EXPECT_EQ(301u, Names(top + "all_snapshots\\" + d1 + "\\docs\\deep").size());
  EXPECT_EQ(341u, Names(top + "all_snapshots\\" + d2 + "\\docs\\deep").size());
  for (const std::string& d : {d1, d2}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(Read(top + "all_snapshots\\" + d + "\\docs\\deep\\keep-link.txt") == keep);
  }
}

}  // namespace
