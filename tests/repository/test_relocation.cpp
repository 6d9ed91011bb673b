// Relocation of a folder location's jobs to the other folder locations of a
// test's root: the removal with its data kept, the job folders that move and
// those that stay, the passes' limits, a second request, a copy failing half
// way, a task that cannot start, and a deduplicated store's manifests and data.
#include "RepositoryFixture.h"

#include "jobs/JobLocationSizes.h"
#include "repository/Vntl.h"
#include "repository/ReplibMgr.h"
#include "verify/DdlmRelocation.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace repository_test;
namespace fs = std::filesystem;

namespace {

// The relocation thread's start, held back until the test lets it go.
std::atomic<bool> g_gateOpen{true};
std::atomic<int> g_gated{0};
struct GatedStart {
  QUELM_THREAD_FUNCTION pfn;
  void* arg;
};
void GatedThread(void* p) {
  auto* s = static_cast<GatedStart*>(p);
  ++g_gated;
  while (!g_gateOpen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s->pfn(s->arg);
  delete s;
}
HANDLE GatedCreate(const char* name, QUELM_THREAD_FUNCTION pfn, DWORD stack, void* arg, int priority) {
  return QUELM_WIN_CreateThread(name, GatedThread, stack, new GatedStart{pfn, arg}, priority);
}
HANDLE NoThread(const char*, QUELM_THREAD_FUNCTION, DWORD, void*, int) { return nullptr; }

class RelocationTest : public RepositoryTest {
 public:
  void SetUp() override {
    RepositoryTest::SetUp();
    ASSERT_EQ(1, DDLM_S_Init());
    a = AddFolder("D:\\a");
    b = AddFolder("D:\\b");
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
  }
  void TearDown() override {
    DDLM_RELOCATION_pfnStartThread = QUELM_WIN_CreateThread;
    g_gateOpen = true;
    RepositoryTest::TearDown();
  }
  // A completed snapshot's folder on a location, listed there, with files
  // of the given sizes (names relative to the folder).
  void Snapshot(DWORD job, DWORD location, const std::vector<std::pair<std::string, size_t>>& files,
                bool listed = true) {
    ASSERT_EQ(1, history.Record(job, {{"Type", "1"}, {"State", std::to_string(static_cast<int>('C'))}}));
    if (listed) {
      ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(job, location, JOB_LOCATION_LIST_ROLE_PRIMARY));
    }
    for (const auto& [name, bytes] : files) {
      const fs::path p = OnLocation(location, "JOB" + std::to_string(job) + "/" + name);
      fs::create_directories(p.parent_path());
      std::string data(bytes, '\0');
      for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 31 + job) & 0xff);
      WriteWholeFile(p, data);
    }
    if (listed) {
      ASSERT_EQ(1, JOB_S_AddOrRemoveJobSizeToJobLocations(job, 1, nullptr, 1));
    }
  }
  static ULONGLONG HistorySize(DWORD location) {
    ULONGLONG size = 0;
    EXPECT_EQ(1, REP_DB_GetFolderSizeCalculatedFromHistory(Location(location), &size));
    return size;
  }
  static int Count(const std::string& text) {
    int n = 0;
    for (const std::string& l : TraceLines()) n += l.find(text) != std::string::npos;
    return n;
  }
  static int Relocate(DWORD id, int alreadyLocked = 1) {
    if (alreadyLocked) {
      EXPECT_EQ(1, REP_DB_LockLocation(Location(id), 1));
    }
    return DDLM_RELOCATION_S_Relocate(id, 0xFFFFFFFF, 0xFFFFFFFF, alreadyLocked, 1);
  }
  // Names of a folder in the order a walk meets them.
  static std::vector<std::string> WalkOrder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    return names;
  }
  std::string Hex(DWORD id) const {
    char t[16];
    snprintf(t, sizeof t, "0x%x", id);
    return t;
  }
  DWORD a = 0, b = 0;
};

TEST_F(RelocationTest, RemovingALocationWithItsDataKeptMovesItsJobs) {
  Snapshot(7, a, {{"MBLK0000.DAT", 70000}, {"CATALOG/FILES.DAT", 3000}});
  Snapshot(9, a, {{"MBLK0000.DAT", 9000}});
  Snapshot(3, b, {{"MBLK0000.DAT", 300}});
  WriteWholeFile(OnLocation(a, "users_enc.txt"), "users");
  const std::string signature = ReadWholeFile(OnLocation(a, "KZSignature.txt"));
  const std::string job7 = ReadWholeFile(OnLocation(a, "JOB7/MBLK0000.DAT"));
  const ULONGLONG sizeA = HistorySize(a), sizeB = HistorySize(b);
  EXPECT_EQ(82000u, sizeA);

  // While a job runs the removal is refused and nothing moves.
  {
    RunningJob running;
    EXPECT_EQ(REPLIB_MGR_ERR_NOT_IDLE, REPLIB_MGR_RemoveLUNFromKZRepository(a, 1, 1));
    EXPECT_TRUE(fs::exists(OnLocation(a, "JOB7/MBLK0000.DAT")));
  }
  const std::string root = OnLocation(a, "");
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_RemoveLUNFromKZRepository(a, 1, 1));
  EXPECT_EQ(nullptr, Location(a));
  EXPECT_EQ(job7, ReadWholeFile(OnLocation(b, "JOB7/MBLK0000.DAT")));
  EXPECT_EQ(3000u, ReadWholeFile(OnLocation(b, "JOB7/CATALOG/FILES.DAT")).size());
  EXPECT_EQ(9000u, ReadWholeFile(OnLocation(b, "JOB9/MBLK0000.DAT")).size());
  EXPECT_EQ("users", ReadWholeFile(OnLocation(b, "users_enc.txt")));
  EXPECT_FALSE(fs::exists(OnLocation(b, "KZSignature.txt")) &&
               ReadWholeFile(OnLocation(b, "KZSignature.txt")) == signature);
  // The signature file stays with the removed location's folder.
  EXPECT_EQ(signature, ReadWholeFile(root + "/KZSignature.txt"));
  EXPECT_FALSE(fs::exists(root + "/JOB7"));
  EXPECT_EQ(Item(b), JobList(7));
  EXPECT_EQ(Item(b), JobList(9));
  EXPECT_EQ(Hex(b) + "=73000,", history.Get(7, JOB_LOCATION_SIZES_KEY));
  EXPECT_EQ(sizeB + sizeA, HistorySize(b));
  EXPECT_EQ(1, Count("DDLM_RELOCATION_ST_RelocateLocation: Starting relocation of repository"));
  EXPECT_EQ(0u, DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening.load());
}

TEST_F(RelocationTest, TheCallersLockStaysAndAnUnlockedRequestUnlocks) {
  Snapshot(7, a, {{"MBLK0000.DAT", 100}});
  EXPECT_EQ(1, Relocate(a, 1));
  EXPECT_NE(0u, REP_DB_IsLocationLocked(Location(a)));
  EXPECT_EQ(1, REP_DB_LockLocation(Location(a), 0));
  Snapshot(9, a, {{"MBLK0000.DAT", 100}});
  ASSERT_EQ(1, REP_DB_LockLocation(Location(a), 1));
  EXPECT_EQ(1, Relocate(a, 0));
  EXPECT_EQ(0u, REP_DB_IsLocationLocked(Location(a)));
  EXPECT_EQ(Item(b), JobList(9));
}

TEST_F(RelocationTest, PassesByWhatTheLocationHolds) {
  struct {
    const char* name;
    std::function<void(RelocationTest*)> setUp;
    int result;
    int passes;
    const char* stays;  // a name left on the source
  } cases[] = {
      {"only the signature file", [](RelocationTest*) {}, 1, 1, "KZSignature.txt"},
      // A job that does not list the source keeps its folder there: five
      // complete passes and the relocation ends complete.
      {"a job of another location",
       [](RelocationTest* t) { t->Snapshot(7, t->a, {{"MBLK0000.DAT", 10}}, false); }, 1, 5, "JOB7/MBLK0000.DAT"},
      {"a folder without a number", [](RelocationTest* t) {
         fs::create_directories(t->OnLocation(t->a, "JOBS"));
         WriteWholeFile(t->OnLocation(t->a, "JOBS/x"), "x");
       }, 1, 5, "JOBS/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Count("Starting relocation of repository");
    c.setUp(this);
    EXPECT_EQ(c.result, Relocate(a));
    EXPECT_EQ(c.passes, Count("Starting relocation of repository") - before);
    EXPECT_TRUE(fs::exists(OnLocation(a, c.stays)));
    ASSERT_EQ(1, REP_DB_LockLocation(Location(a), 0));
  }
  EXPECT_EQ(2, Count("DDLM_RELOCATION_ST_RelocateLocation: Finish relocation but still have"));
}

TEST_F(RelocationTest, AFolderLargerThanTheTargetsRoomIsPassedOver) {
  const DWORD small = AddFolder("D:\\small", 4);  // 2,048 bytes
  ASSERT_NE(0u, small);
  ASSERT_EQ(1, REP_DB_LockLocation(Location(b), 1));  // only the small one can receive
  Snapshot(7, a, {{"MBLK0000.DAT", 5000}});
  EXPECT_EQ(0, Relocate(a));
  EXPECT_TRUE(fs::exists(OnLocation(a, "JOB7/MBLK0000.DAT")));
  EXPECT_FALSE(fs::exists(OnLocation(small, "JOB7")));
  EXPECT_EQ(Item(a), JobList(7));
  // The partial pass into the last location of the sorted list ends the
  // relocation: no location follows it.
  EXPECT_EQ(1, Count("Target of relocation is repository [D:\\small\\]"));
  // With no location that can receive at all, nothing is tried.
  ASSERT_EQ(1, REP_DB_LockLocation(Location(small), 1));
  ASSERT_EQ(1, REP_DB_LockLocation(Location(a), 0));
  EXPECT_EQ(0, Relocate(a));
  EXPECT_EQ(1, Count("Target of relocation is repository"));
}

TEST(RelocationNames, JobAndMirrorFolders) {
  struct {
    const char* path;
    int ok;
    DWORD number, mirror;
  } cases[] = {
      {"D:\\a\\job12", 1, 12, 0},  {"D:\\a\\JOB12", 1, 12, 0},   {"D:\\a\\JOB12\\", 1, 12, 0},
      {"D:\\a\\Mirror3", 1, 3, 1}, {"D:/a/MIRROR40", 1, 40, 1},  {"D:\\a\\JOBS", 0, 0, 0},
      {"D:\\a\\Mirror", 0, 0, 0},  {"D:\\a\\JO", 0, 0, 0},       {"job7x", 1, 7, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    DWORD n = 0, m = 0;
    EXPECT_EQ(c.ok, GetJobOrMirrorNumberFromPath(c.path, &n, &m)) << c.path;
    EXPECT_EQ(c.number, n) << c.path;
    EXPECT_EQ(c.mirror, m) << c.path;
  }
}

TEST_F(RelocationTest, ASecondRequestForALocationBeingRelocatedAnswers0) {
  Snapshot(7, a, {{"MBLK0000.DAT", 100}});
  g_gateOpen = false;
  g_gated = 0;
  DDLM_RELOCATION_pfnStartThread = GatedCreate;
  ASSERT_EQ(1, REP_DB_LockLocation(Location(a), 1));
  std::atomic<int> first{-1};
  std::thread t([&] { first = DDLM_RELOCATION_S_Relocate(a, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1); });
  while (!g_gated) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(0, DDLM_RELOCATION_S_Relocate(a, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1));
  EXPECT_EQ(1, Count("relocation allready in progress"));
  g_gateOpen = true;
  t.join();
  EXPECT_EQ(1, first.load());
  EXPECT_EQ(Item(b), JobList(7));
}

TEST_F(RelocationTest, ACopyFailingHalfWayLeavesTheJobOnBothLocations) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "a file of the job folder" : "a file of a sub-folder");
    const DWORD job = direct ? 7 : 9;
    const std::string folder = "JOB" + std::to_string(job);
    Snapshot(job, a, {{"f1", 100}, {"f2", 200}});
    if (!direct) Snapshot(job, a, {{"sub/f3", 300}});
    // The walk's second entry cannot be written at the target.
    const std::vector<std::string> order = WalkOrder(OnLocation(a, folder));
    ASSERT_GE(order.size(), 2u);
    // The sub-folder, made last, is walked after a file of the job folder
    // moved.
    if (!direct) {
      ASSERT_NE("sub", order[0]);
    }
    const std::string blocked = direct ? order[1] : "sub/f3";
    fs::create_directories(OnLocation(b, folder + "/" + blocked + "/keep"));
    const std::string before = history.Get(job, JOB_LOCATION_SIZES_KEY);
    const int passes = Count("Target of relocation is repository [D:\\b\\]");
    EXPECT_EQ(0, Relocate(a));
    // b, first after every sort (a holds more), is tried again until
    // twenty-one passes in a row failed.
    EXPECT_EQ(21, Count("Target of relocation is repository [D:\\b\\]") - passes);
    ASSERT_EQ(1, REP_DB_LockLocation(Location(a), 0));
    EXPECT_EQ(Item(a) + Item(b), JobList(job));
    const std::string after = history.Get(job, JOB_LOCATION_SIZES_KEY);
    if (direct)
      EXPECT_NE(std::string::npos, after.find(Hex(b) + "=")) << after;
    else
      EXPECT_EQ(before, after);
    EXPECT_TRUE(fs::exists(OnLocation(a, folder + "/" + blocked)));
    fs::remove_all(OnLocation(b, folder));
  }
}

TEST_F(RelocationTest, ATaskThatCannotStartFailsTheRemoval) {
  Snapshot(7, a, {{"MBLK0000.DAT", 100}});
  DDLM_RELOCATION_pfnStartThread = NoThread;
  EXPECT_EQ(REPLIB_MGR_ERR_RELOCATE, REPLIB_MGR_RemoveLUNFromKZRepository(a, 1, 1));
  ASSERT_NE(nullptr, Location(a));
  EXPECT_EQ(0u, REP_DB_IsLocationLocked(Location(a)));
  EXPECT_TRUE(fs::exists(OnLocation(a, "JOB7/MBLK0000.DAT")));
  EXPECT_EQ(1, Count("Could not create tReolcationTask_"));
  // The next request starts a task again.
  DDLM_RELOCATION_pfnStartThread = QUELM_WIN_CreateThread;
  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_RemoveLUNFromKZRepository(a, 1, 1));
  EXPECT_EQ(Item(b), JobList(7));
}

// A deduplicated repository of two locations: the store's data lies on the
// first. The folder locations of the fixture are locked, so that only the
// deduplicated ones receive.
TEST_F(RelocationTest, TheDeduplicatedStoresManifestsMoveAndItsDataNeverDoes) {
  const DWORD first = AddFolder("D:\\da", kSectorsOf10GiB, 1), second = AddFolder("D:\\db", kSectorsOf10GiB, 1);
  ASSERT_NE(0u, first);
  ASSERT_NE(0u, second);
  for (DWORD plain : {a, b}) ASSERT_EQ(1, REP_DB_LockLocation(Location(plain), 1));
  struct Store {
    ~Store() { VNTLReleaseResources(); }
  } store;
  ASSERT_EQ(1, VNTLInit());
  ASSERT_EQ(1, VNTLCreate(OnLocation(first, "").c_str()));
  ASSERT_EQ(1, VNTLConnect(OnLocation(first, "").c_str()));
  // Job 9 on the second location: a megablock file of repeating blocks,
  // written through the store, and its block map as a plain file.
  std::string data;
  for (int i = 0; i < 40; ++i) data += std::string(16384, static_cast<char>('a' + i % 3));
  Snapshot(9, second, {{"MBLK0000.CTL", 700}});
  const int h = VNTLFileOpen(OnLocation(second, "JOB9/MBLK0000.DDPDAT").c_str(), VNTL_OPEN_WRITE);
  ASSERT_GT(h, 0);
  ASSERT_EQ(1, VNTLFileWrite(h, 0, data.data(), static_cast<DWORD>(data.size()), 1));
  ASSERT_EQ(1, VNTLFileIODone(h));
  VNTLFileClose(h);
  const std::string accessTest = OnLocation(second, "sn_access_test");
  WriteWholeFile(accessTest, "t");
  const auto chunks = [&] {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(OnLocation(first, "sn_data")))
      n += e.is_regular_file() && e.path().filename() != "counts";
    return n;
  };
  VNTL_STATISTICS_def before = {}, after = {};
  ASSERT_EQ(1, VNTLGetStatistics(&before));
  const size_t chunksBefore = chunks();
  EXPECT_EQ(3u, chunksBefore);

  EXPECT_EQ(REPLIB_MGR_OK, REPLIB_MGR_RemoveLUNFromKZRepository(second, 1, 1));
  EXPECT_EQ(Item(first), JobList(9));
  // The manifest moved as it was and still reads the file's bytes; the
  // store kept every chunk once, and the access-test file stayed.
  const int moved = VNTLFileOpen(OnLocation(first, "JOB9/MBLK0000.DDPDAT").c_str(), VNTL_OPEN_READ);
  ASSERT_GT(moved, 0);
  std::string back(data.size(), '\0');
  ASSERT_EQ(static_cast<LONGLONG>(data.size()), VNTLFileSize(moved));
  EXPECT_EQ(1, VNTLFileRead(moved, 0, back.data(), static_cast<DWORD>(back.size()), 1));
  VNTLFileClose(moved);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(700u, ReadWholeFile(OnLocation(first, "JOB9/MBLK0000.CTL")).size());
  ASSERT_EQ(1, VNTLGetStatistics(&after));
  EXPECT_EQ(before.qwFirstBytes, after.qwFirstBytes);
  EXPECT_EQ(before.qwSecondBytes, after.qwSecondBytes);
  EXPECT_EQ(chunksBefore, chunks());
  EXPECT_EQ("t", ReadWholeFile(accessTest));
  EXPECT_NE("t", ReadWholeFile(OnLocation(first, "sn_access_test")));

  // The location holding the store's data is not relocated: nothing moves.
  EXPECT_EQ(REPLIB_MGR_ERR_RELOCATE, REPLIB_MGR_RemoveLUNFromKZRepository(first, 1, 1));
  ASSERT_NE(nullptr, Location(first));
  EXPECT_TRUE(fs::exists(OnLocation(first, "JOB9/MBLK0000.DDPDAT")));
  EXPECT_EQ(chunksBefore, chunks());
  EXPECT_EQ(Item(first), JobList(9));
}

}  // namespace
