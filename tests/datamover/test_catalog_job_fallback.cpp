// Incremental catalog jobs that can't merge their changes: a directory that
// would hold more files than a catalog directory may, and a snapshot whose
// MFT bitmap can't be read. Each snapshot is an mkntfs image changed by the
// libntfs-3g helper, stored as a finished job's megablock files and block
// map; the catalog jobs are made by the job manager and run by the data
// mover's thread and a scan thread.
#include "CatalogJobChain.h"
#include "CatalogTreeChecks.h"

#include <algorithm>
#include <sstream>

using namespace datamover_test;

namespace {

class CatalogFallbackTest : public CatalogJobChainTest {
 public:
  std::string Setting(DWORD dwJob, const std::string& key) {
    std::istringstream in(ReadWholeFile(CatalogFolder(dwJob) + "/CATALOG.CFG"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "\t=\t", 0) == 0) return line.substr(key.size() + 3);
    return "";
  }
  // The paths of the catalog that some job marked deleted.
  std::vector<std::string> MarkedDeleted(DWORD dwCatalog) {
    int status = -1;
    const std::string tree = CatalogReaderTree(CatalogFolder(dwCatalog), &status);
    EXPECT_EQ(0, status) << tree;
    std::vector<std::string> out;
    std::istringstream in(tree);
    for (std::string line; std::getline(in, line);) {
      const size_t last = line.rfind('|');
      if (last != std::string::npos && line.substr(last + 1) != "0") out.push_back(line);
    }
    return out;
  }
};

// Record 0's $BITMAP attribute, in the MFT and in its mirror, renamed to
// another attribute type: the records stay readable, the bitmap is gone.
const char* const kHideMftBitmap = R"(
import struct, sys
f = open(sys.argv[1], 'r+b')
boot = f.read(512)
sector, = struct.unpack_from('<H', boot, 11)
cluster = sector * boot[13]
for at in struct.unpack_from('<qq', boot, 0x30):
    f.seek(at * cluster)
    record = bytearray(f.read(1024))
    a = struct.unpack_from('<H', record, 0x14)[0]
    while a + 8 <= len(record):
        kind, length = struct.unpack_from('<II', record, a)
        if kind == 0xFFFFFFFF or length == 0:
            break
        if kind == 0xB0:
            struct.pack_into('<I', record, a, 0xC0)
        a += length
    f.seek(at * cluster)
    f.write(record)
)";

// An incremental snapshot whose MFT bitmap can't be read: the changes scan
// fails instead of taking every changed record as free, so the job builds a
// full catalog in the same run (1048, 7045, 7048, 1046, 1047). Files were
// only added: no object of either catalog is marked deleted.
TEST_F(CatalogFallbackTest, AnUnreadableMftBitmapFallsBackToAFullCatalog) {
  sectors = 65536;  // 32 MiB
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /a", "files /a f 20", "files / top 3"}));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5, JOB_SUB_TYPE_FULL, 0));
  const DWORD full = Catalogue(5);
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(full, "State"));

  ASSERT_EQ(0, Helper("files /a n 4"));
  WriteWholeFile(root / "hide.py", kHideMftBitmap);
  ASSERT_EQ(0, Sh("python3 " + (root / "hide.py") + " " + Image()));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(6, JOB_SUB_TYPE_INCREMENTAL, 5));
  const DWORD incremental = Catalogue(6);
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(incremental, "State"));
  EXPECT_EQ(std::to_string(JOB_SUB_TYPE_FULL), history.Get(incremental, "Sub-Type"));
  EXPECT_EQ((std::vector<int>{1048, 7045, 7048, 1046, 1047}), CatalogJobEvents(incremental));
  EXPECT_TRUE(TraceHas("Could not read the MFT bitmap"));
  EXPECT_EQ((std::vector<std::string>{}), MarkedDeleted(full));
  EXPECT_EQ((std::vector<std::string>{}), MarkedDeleted(incremental));
  EXPECT_EQ("2", Setting(incremental, "IncCount"));
  int status = -1;
  const std::string tree = CatalogReaderTree(CatalogFolder(incremental), &status);
  ASSERT_EQ(0, status) << tree;
  EXPECT_NE(std::string::npos, tree.find("a/n3|")) << tree;
}

// A directory of 20,480 files, the most a catalog directory holds, gets one
// more: the merge reaches it and fails with the limit flag (7046), the job
// turns to a full catalog, whose scan meets the same directory and fails
// for good. The earlier catalog keeps its single version and every object.
TEST_F(CatalogFallbackTest, ADirectoryPastTheFilesLimitFailsTheMerge) {
  sectors = 131072;  // 64 MiB: 20,481 records and their index
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /big", "files /big f 20480", "mkdir /small", "files /small s 3"}));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5, JOB_SUB_TYPE_FULL, 0));
  const DWORD full = Catalogue(5);
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(full, "State"));

  ASSERT_EQ(0, Helper("files /big x 1"));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(6, JOB_SUB_TYPE_INCREMENTAL, 5));
  const DWORD incremental = Catalogue(6);
  const std::vector<int> events = CatalogJobEvents(incremental);
  ASSERT_GE(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_EQ((std::vector<int>{1048, 7046, 7048, 1046}), std::vector<int>(events.begin(), events.begin() + 4));
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), 7049)) << ::testing::PrintToString(events);
  EXPECT_EQ(std::to_string(JOB_STATE_FAILED), history.Get(incremental, "State"));
  EXPECT_TRUE(TraceHas("CATALOG_MAX_FILES_IN_DIR"));
  EXPECT_EQ("1", Setting(full, "IncCount"));
  EXPECT_EQ((std::vector<std::string>{}), MarkedDeleted(full));
}

}  // namespace
