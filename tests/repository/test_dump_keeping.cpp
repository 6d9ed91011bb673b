// Crash dumps of the data folder moved into a folder-backed repository, in
// rotating slots of the state file.
#include "repository/DumpKeeping.h"

#include "foundation/DebugSemaphore.h"
#include "manager/MGR.h"
#include "repository/RepDb.h"
#include "service/Conf.h"
#include "common/LogFixture.h"
#include "service/Migrate.h"

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

class DumpKeepingTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(1, CONF_S_Init());
    MIGRATE_flAllFilesWereMigrated = 1;
    if (!MGR_hConfigurationFilesProtectionSemaphore)
      MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    data = DataFolder();
    snprintf(szMGRState, sizeof szMGRState, "%s/state.txt", data.c_str());
    // An empty install record lets the guarded open create the state file.
    WriteWholeFile(data + "/install.txt", "");
    snprintf(REPLIB_LISTMGR_szRepositoryName, sizeof REPLIB_LISTMGR_szRepositoryName, "%s", "server@WORKGROUP");
    // A folder location with ID 7 in the location database.
    REP_DB_Init();
    REP_DB_AddRepository(REPLIB_LISTMGR_szRepositoryName);
    _REPOSITORY_LOCATION_PARAMATERS_def record = {};
    record.Signature = 7;
    record.Type = REPOSITORY_LOCATION_TYPE_FOLDER;
    snprintf(record.Owner, sizeof record.Owner, "%.254s", REPLIB_LISTMGR_szRepositoryName);
    ASSERT_EQ(1, REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &record, nullptr, nullptr, nullptr, nullptr));
    location = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, 7);
    ASSERT_NE(nullptr, location);
    repository = root / "repository";
    FolderRepository::Get().Register(repository);
  }
  void TearDown() override {
    szMGRState[0] = 0;
    REP_DB_RemoveLocation(REPLIB_LISTMGR_szRepositoryName, 7);
    LoggingTest::TearDown();
  }
  void Dump(const std::string& name, size_t size) { WriteWholeFile(data + "/" + name, std::string(size, 'd')); }
  // One start: the location's size as the job history gives it, then the move.
  void Start(ULONGLONG historySize = 1000) {
    ASSERT_EQ(1, REP_DB_SetFolderSizeCalculatedFromHistory(location, historySize));
    EXPECT_EQ(1, DIR_SEARCH_S_CopyDumpsToRepository());
  }
  ULONGLONG LocationSize() {
    ULONGLONG size = 0;
    REP_DB_GetFolderSizeCalculatedFromHistory(location, &size);
    return size;
  }
  std::string Value(const std::string& subject) {
    if (!FileExists(szMGRState)) return "";
    int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_READ_ONLY, 1);
    if (h < 0) return "<unreadable>";
    char value[CONF_LINE_BUFFER_SIZE];
    DWORD len = sizeof value;
    std::string out = CONF_S_ReadString(h, DIR_SEARCH_DUMP_TITLE, subject.c_str(), value, &len) == 1 ? value : "";
    CONF_S_CloseFile(h);
    return out;
  }
  // Slots "1" to "5" and "NextDeleted", absent ones empty.
  std::vector<std::string> Slots() {
    std::vector<std::string> v;
    for (const char* s : {"1", "2", "3", "4", "5", DIR_SEARCH_DUMP_NEXT_DELETED}) v.push_back(Value(s));
    return v;
  }
  std::set<std::string> Files(const std::string& folder, const std::string& prefix = "memory_dump") {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.insert(e.path().filename().string());
    return out;
  }
  std::string data, repository;
  CLocation* location = nullptr;
};

}  // namespace

TEST_F(DumpKeepingTest, FiveSlotsRotate) {
  // No "NextDeleted" yet: the first dump takes slot 1 and "NextDeleted" is 1.
  Dump("memory_dump_a.dmp", 10);
  Start();
  EXPECT_EQ((std::vector<std::string>{"7,10,memory_dump_a.dmp", "", "", "", "", "1"}), Slots());
  EXPECT_EQ((std::set<std::string>{"memory_dump_a.dmp"}), Files(repository));
  EXPECT_TRUE(Files(data).empty());
  EXPECT_EQ(1010u, LocationSize());
  EXPECT_EQ(std::string(10, 'd'), ReadWholeFile(repository + "/memory_dump_a.dmp"));

  // The next one replaces it in slot 1, and "NextDeleted" moves on to 2.
  Dump("memory_dump_b.dmp", 20);
  Start();
  EXPECT_EQ((std::vector<std::string>{"7,20,memory_dump_b.dmp", "", "", "", "", "2"}), Slots());
  EXPECT_EQ((std::set<std::string>{"memory_dump_b.dmp"}), Files(repository));
  EXPECT_EQ(1020u, LocationSize());  // the history's size, a's taken away again, b's added

  // Several at one start fill the following slots, then wrap to slot 1.
  for (const char* n : {"c", "d", "e"}) Dump(std::string("memory_dump_") + n + ".dmp", 1);
  Dump("other.dmp", 1);
  Start();
  EXPECT_EQ("5", Value(DIR_SEARCH_DUMP_NEXT_DELETED));
  Dump("memory_dump_f.dmp", 2);
  Dump("memory_dump_g.dmp", 3);
  Start();
  std::vector<std::string> slots = Slots();
  EXPECT_EQ("2", slots[5]);
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) names.insert(slots[i].substr(slots[i].rfind(',') + 1));
  EXPECT_EQ(Files(repository), names);
  EXPECT_EQ(5u, names.size());
  EXPECT_EQ(0u, names.count("memory_dump_b.dmp"));  // b was the oldest, in slot 1
  EXPECT_EQ(std::string("7,") + (slots[0].find("_f.") != std::string::npos ? "2" : "3"), slots[0].substr(0, 3));
  EXPECT_EQ((std::set<std::string>{"other.dmp"}), Files(data, "other"));  // not a dump of ours
  EXPECT_TRUE(Files(data).empty());
  // 1000, the three kept besides b (which was replaced), the two new.
  EXPECT_EQ(1000u + 1 + 1 + 1 + 2 + 3, LocationSize());
}

TEST_F(DumpKeepingTest, ADumpThatCannotBeMovedStays) {
  REP_FSI_S_RegisterStore(nullptr);
  Dump("memory_dump_a.dmp", 10);
  Start();
  EXPECT_TRUE(TraceHas("DIR_SEARCH_MoveFileToRepository:failed to M_OpenRepository"));
  EXPECT_EQ((std::set<std::string>{"memory_dump_a.dmp"}), Files(data));
  EXPECT_EQ((std::vector<std::string>{"", "", "", "", "", ""}), Slots());
  EXPECT_EQ(1000u, LocationSize());

  // Once the repository answers it is moved.
  FolderRepository::Get().Register(repository);
  Start();
  EXPECT_TRUE(Files(data).empty());
  EXPECT_EQ((std::set<std::string>{"memory_dump_a.dmp"}), Files(repository));

  // A name the state file cannot record: the copy is taken back out of the
  // repository and the dump stays.
  Dump("memory_dump_x\n.dmp", 5);
  Start();
  EXPECT_TRUE(TraceHas("DIR_SEARCH_SetLastName:failed to CONF_S_WriteString3"));
  EXPECT_EQ((std::set<std::string>{"memory_dump_x\n.dmp"}), Files(data));
  EXPECT_TRUE(Files(repository).empty());  // a made room in its slot, and the copy was removed
  EXPECT_EQ((std::vector<std::string>{"", "", "", "", "", "1"}), Slots());
}

TEST_F(DumpKeepingTest, TheReplacedDumpMustGoFirst) {
  Dump("memory_dump_a.dmp", 10);
  Start();
  // Slot 1's file cannot be deleted: nothing moves, the new dump stays.
  fs::remove(repository + "/memory_dump_a.dmp");
  fs::create_directories(repository + "/memory_dump_a.dmp");
  Dump("memory_dump_b.dmp", 20);
  Start();
  EXPECT_TRUE(TraceHas("DIR_SEARCH_RemoveLastDump:failed to DIR_SEARCH_DeleteFileRepository"));
  EXPECT_EQ((std::set<std::string>{"memory_dump_b.dmp"}), Files(data));
  EXPECT_EQ("7,10,memory_dump_a.dmp", Value("1"));

  // A slot whose file is gone from the repository counts as made room in.
  fs::remove(repository + "/memory_dump_a.dmp");
  Start();
  EXPECT_TRUE(Files(data).empty());
  EXPECT_EQ((std::vector<std::string>{"7,20,memory_dump_b.dmp", "", "", "", "", "2"}), Slots());
  EXPECT_EQ(1020u, LocationSize());
}

TEST_F(DumpKeepingTest, StateFileProblems) {
  // Sizes of 2 GB and more once written as negative numbers still count.
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(1, CONF_S_WriteString(h, DIR_SEARCH_DUMP_TITLE, "3", "7,-1294967296,memory_dump_big.dmp"));
  ASSERT_EQ(1, CONF_S_WriteString(h, DIR_SEARCH_DUMP_TITLE, "4", "not an entry"));
  ASSERT_EQ(1, CONF_S_WriteString(h, DIR_SEARCH_DUMP_TITLE, "5", "9,5,memory_dump_elsewhere.dmp"));
  CONF_S_CloseFile(h);
  Start();
  EXPECT_EQ(1000u + 3000000000u, LocationSize());

  // A state file that cannot be read: dumps stay.
  fs::remove(szMGRState);
  fs::create_directories(szMGRState);
  Dump("memory_dump_a.dmp", 10);
  Start();
  EXPECT_TRUE(TraceHas("DIR_SEARCH_RemoveLastDump:failed to DIR_SEARCH_GetLastDumpName"));
  EXPECT_EQ((std::set<std::string>{"memory_dump_a.dmp"}), Files(data));
  EXPECT_TRUE(Files(repository).empty());
}
