// The location database: "Locations.ini" byte for byte, reloading it in a
// new process and reading it with Python, the records it refuses, the
// location objects' space rules, saves that fail, and the interface's lines.
#include "repository/LocationDB.h"
#include "repository/RebDb.h"
#include "repository/RepDb.h"

#include "common/TestRoot.h"
#include "repository/FileSizeLimit.h"

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace KZ_INFRASTRUCTURE;

namespace {

const char kOwner[] = "server@WORKGROUP";

// Keeps every line the location database logs.
class CaptureLogger : public ILogger {
 public:
  // Stores the severity number, a space and the formatted text, for example "2 REP_DB_Save Failed.
  // (Replib didn't init yet)\n". Text beyond 1023 characters is cut off.
  bool trace(eLogSeverity eSeverity, const char* pszFormat, ...) override {
    char line[1024];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(line, sizeof line, pszFormat, args);
    va_end(args);
    std::lock_guard<std::mutex> g(m_lock);
    lines.push_back(std::to_string(eSeverity) + " " + line);
    return true;
  }
  // Matches whole lines, so the expected text needs the severity in front and the line feed at the
  // end.
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> g(m_lock);
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  std::mutex m_lock;
};

// Fills a record with values derived from the ID, so two records differ in several fields and a
// mix-up shows. ID 4096 gives allocation time 1700000096, network display 1 and corruption
// detection 0.
_REPOSITORY_LOCATION_PARAMATERS_def Record(DWORD id, DWORD type, ULONGLONG size, const std::string& path,
                                           const char* owner = kOwner) {
  // Starting from zeroes matters because records are compared with memcmp, where the bytes behind
  // a string's terminator count too.
  _REPOSITORY_LOCATION_PARAMATERS_def r = {};
  r.Signature = id;
  r.PhysicalSignature = 8000;
  r.Status = 3;
  r.AllocationTime = 1700000000 + id % 1000;
  r.Type = type;
  r.SubType = 2;
  r.Size = size;
  r.FSType = 3;
  snprintf(r.Notes, sizeof r.Notes, "notes of %u", static_cast<unsigned>(id));
  snprintf(r.Owner, sizeof r.Owner, "%s", owner);
  snprintf(r.PhysicalPath, sizeof r.PhysicalPath, "%s", path.c_str());
  snprintf(r.UNCPath, sizeof r.UNCPath, "\\\\server\\rep%u", static_cast<unsigned>(id));
  snprintf(r.IPAddrPath, sizeof r.IPAddrPath, "\\\\10.0.0.1\\rep%u", static_cast<unsigned>(id));
  r.UNCPathStatus = 1;
  r.PhysicalPathLength = static_cast<DWORD>(path.size());
  r.NetworkDisplay = id % 3;
  r.DetectFSCorruption = id % 2;
  snprintf(r.StorageNetIPAddress, sizeof r.StorageNetIPAddress, "%s", "10.0.0.1");
  r.LastTimeFSCorruptDetected = id % 5;
  return r;
}

// The eleven locations of the golden file, with the companion records some
// of them carry.
struct Golden {
  std::vector<_REPOSITORY_LOCATION_PARAMATERS_def> locations;
  _DDLM_PARAMATERS_def ddlm = {};
  _LOGIN_PARAMATERS_def login = {};
  _PERFORMANCE_PARAMATERS_def performance = {};
  _SB_PARAMATERS_def sb = {};
};

// Builds the same data on every call. The parent process saves it and the child process compares
// against it, so it must not depend on time, folder or process.
Golden MakeGolden() {
  Golden g;
  const DWORD types[] = {1, 4, 5, 6, 7};
  for (DWORD i = 0; i < 11; ++i) {
    // The sixth location gets values that don't fit in a signed 32-bit integer (the ID) or in 32
    // bits at all (the size). The others get 4096, 4103 and so on in steps of 7.
    DWORD id = i == 5 ? 3000000000u : 0x1000 + i * 7;
    auto r = Record(id, types[i % 5], i == 5 ? 5000000000ull : 1000000ull * (i + 1),
                    "C:\\rep" + std::to_string(i) + "\\");
    // Clears the whole field and not just its first byte, for the comparison with memcmp. The
    // empty text is saved as the word "TorvilEmptyString".
    if (i == 5) memset(r.Notes, 0, sizeof r.Notes);
    g.locations.push_back(r);
  }
  // The first member of a companion record is the ID of the location it belongs to. The same index
  // has to be used where the test passes the companion to REP_DB_UpdateLocation.
  g.ddlm = {g.locations[1].Signature, 2, 1, 3, 1700000100, 1800000000, 1800000001, "script parameter"};
  g.login = {g.locations[2].Signature, "host.example", "C:\\login\\file.txt"};
  g.performance = {g.locations[3].Signature, 7, 8, 100, 6, 4, 200, "50:01:43:80:12:34:56:78"};
  // SBPrimaryID stays 0, which makes this location a storage-bin primary; the child process looks
  // it up as one.
  g.sb.SBLocationID = g.locations[4].Signature;
  g.sb.SBLastRecoveryTime = 1700000200;
  snprintf(g.sb.SBList, sizeof g.sb.SBList, "%s", "0x1001,0x1002,");
  g.sb.SBActiveBinID = 0x1001;
  snprintf(g.sb.SBVolumeGuid, sizeof g.sb.SBVolumeGuid, "%s", "\\\\?\\Volume{0}\\");
  // The low half has its top bit set and the status below is negative, so a sign lost or added on
  // the way through the file would show.
  g.sb.SBStartSectorHigh = 2;
  g.sb.SBStartSectorLow = 0x80000000u;
  g.sb.SBSizeBytesLow = 4096;
  g.sb.SBLastPrimaryCheckDiskStatus = -5;
  return g;
}

std::string Fixture(const std::string& name) { return std::string(QV_TESTS_DIR) + "/fixtures/repository/" + name; }

// Runs this test program again with one test and the environment given; its exit status.
int RunChild(const std::string& test, const std::string& env) {
  // The parent's process ID is put into the path because "/proc/self" would mean the shell here. A
  // skipped test also exits with 0, so the variable that the child test looks for has to be passed
  // in env.
  std::string cmd = env + " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + test + " >/dev/null 2>&1";
  int status = system(cmd.c_str());
  // A child that was ended by a signal has no exit status; -1 keeps it from being taken for a
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LocationDbTest : public RootedTest {
 protected:
  void SetUp() override {
    REB_DB_SetLoggerFunction(&logger);
    REP_S_SetVolumeSpaceSource(nullptr);
    // The trailing slash is needed, since File() and the tests append file names directly.
    folder = root / "data/";
    fs::create_directories(folder);
  }
  // The logger is a member of the fixture and is destroyed with it, so the database must let go of
  // it first.
  void TearDown() override { REB_DB_SetLoggerFunction(nullptr); }
  // The manager made and this server's repository loaded from folder.
  void Start() {
    // REP_DB_Init answers 1 only while the database is not initialised yet. The repository has to
    // be added before the load, which otherwise fails because it can't find the owner.
    ASSERT_EQ(1, REP_DB_Init());
    ASSERT_EQ(1, REP_DB_AddRepository(kOwner));
    ASSERT_NE(nullptr, REP_DB_LoadAndCreateIfMissing(kOwner, folder.c_str(), LOCATION_DB_FILE_NAME, 1));
  }
  std::string File() { return folder + LOCATION_DB_FILE_NAME; }
  CaptureLogger logger;
  std::string folder;
};

// Compares whole records byte by byte. The login pointer and the sanity status are levelled out on
// copies first, so differences in those two are ignored.
void ExpectSameLocation(const _REPOSITORY_LOCATION_PARAMATERS_def& want, const _REPOSITORY_LOCATION_PARAMATERS_def& got) {
  _REPOSITORY_LOCATION_PARAMATERS_def a = want, b = got;
  a.LoginParameters = b.LoginParameters = nullptr;
  a.SanityStatus = b.SanityStatus = 0;
  EXPECT_EQ(0, memcmp(&a, &b, sizeof a)) << "location " << want.Signature;
}

}  // namespace

TEST_F(LocationDbTest, SavedFileMatchesTheGoldenFileAndReloadsWhole) {
  Start();
  Golden g = MakeGolden();
  // Companion records go with the locations at index 1 to 4, one kind for each; the child process
  // checks that the other locations have none.
  for (size_t i = 0; i < g.locations.size(); ++i)
    ASSERT_EQ(1, REP_DB_UpdateLocation(kOwner, &g.locations[i], i == 1 ? &g.ddlm : nullptr,
                                       i == 2 ? &g.login : nullptr, i == 3 ? &g.performance : nullptr,
                                       i == 4 ? &g.sb : nullptr));
  ASSERT_EQ(1, REP_DB_Save(kOwner));
  const std::string written = ReadWholeFile(File());
  EXPECT_EQ(ReadWholeFile(Fixture("Locations.ini")), written);
  // The ID 3000000000 is written as a signed number: 3000000000 - 4294967296 = -1294967296. The
  // size 5000000000 is split into 1 * 4294967296 + 705032704.
  for (const char* line : {"Signature=-1294967296\r\n", "SizeHigh=1\r\n", "SizeLow=705032704\r\n",
                           "Notes=TorvilEmptyString\r\n"})
    EXPECT_NE(std::string::npos, written.find(line)) << line;
  // Sections stand in text order in the file, where "11" comes before "2". The walk in the child
  // process still follows the record numbers.
  EXPECT_LT(written.find("[Record11]"), written.find("[Record2]"));

  // A new process walks the file in record order with every field equal.
  EXPECT_EQ(0, RunChild("LocationDbChild.ReloadsTheGoldenLocations", "QV_LOCATIONS_FOLDER='" + folder + "'"));

  // Python's configparser reads the same sections, keys and values.
  std::string script = "import configparser,sys\n"
                       "c=configparser.RawConfigParser()\n"
                       "c.optionxform=str\n"
                       "c.read(sys.argv[1])\n"
                       "for s in c.sections():\n"
                       "  for k,v in c.items(s): print(s+'|'+k+'|'+v)\n";
  // RawConfigParser leaves percent signs in values alone, and the optionxform setting keeps the
  // case of the keys, which configparser would otherwise turn into lower case.
  WriteWholeFile(root / "read.py", script);
  FILE* p = popen(("python3 " + (root / "read.py") + " '" + File() + "'").c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero status means that Python is missing or the script failed, so the output can't be
  // compared.
  ASSERT_EQ(0, pclose(p));
  // The project's own parser reads the same text and is printed in the same form, so sections,
  // keys, values and their order must all agree.
  std::string mine;
  for (const auto& [section, keys] : CONF_LOADER_Parse(written, 0))
    for (const auto& [key, value] : keys) mine += section + "|" + key + "|" + value + "\n";
  EXPECT_EQ(mine, out);
  EXPECT_NE(std::string::npos, out.find("Record6|Signature|-1294967296\n"));
}

// Run by the test above in a process of its own.
class LocationDbChild : public RootedTest {};
TEST_F(LocationDbChild, ReloadsTheGoldenLocations) {
  const char* folder = getenv("QV_LOCATIONS_FOLDER");
  // In a normal run of the whole program the variable is not set and there is no file to read.
  if (!folder) GTEST_SKIP() << "run by SavedFileMatchesTheGoldenFileAndReloadsWhole";
  Golden g = MakeGolden();
  CLocationDB db(folder, LOCATION_DB_FILE_NAME, 0);
  ASSERT_EQ(1, db.GetStatus());
  _REPOSITORY_LOCATION_PARAMATERS_def r;
  DWORD last = 0;
  for (const auto& want : g.locations) {
    memset(&r, 0, sizeof r);
    // The walk starts with ID 0 and goes on from the ID found last. It returns 0 once the last
    // location has been passed.
    ASSERT_EQ(1, db.GetNextLocation(last, &r));
    ExpectSameLocation(want, r);
    last = r.Signature;
  }
  EXPECT_EQ(0, db.GetNextLocation(last, &r));

  ASSERT_EQ(1, REP_DB_Init());
  // Without an owner, and with no repository added before, the load takes the owner from the file
  // and returns it.
  ASSERT_STREQ(kOwner, REP_DB_Load(nullptr, folder, LOCATION_DB_FILE_NAME, 0));
  EXPECT_EQ(11u, REP_DB_GetNumberOfLocations(kOwner));
  for (size_t i = 0; i < g.locations.size(); ++i) {
    CLocation* l = REP_DB_FindLocationByID(kOwner, g.locations[i].Signature);
    ASSERT_NE(nullptr, l);
    ExpectSameLocation(g.locations[i], *REP_DB_GetLocationParams(l));
    // A companion record must appear at its own location and be null at the other ten.
    EXPECT_EQ(i == 1, REP_DB_GetLocationDDLMParams(l) != nullptr);
    EXPECT_EQ(i == 2, REP_DB_GetLocationLoginParams(l) != nullptr);
    EXPECT_EQ(i == 3, REP_DB_GetLocationPerformanceParams(l) != nullptr);
    EXPECT_EQ(i == 4, REP_DB_GetLocationStorageBinParams(l) != nullptr);
  }
  CLocation* l = REP_DB_FindLocationByID(kOwner, g.locations[1].Signature);
  EXPECT_EQ(0, memcmp(&g.ddlm, REP_DB_GetLocationDDLMParams(l), sizeof g.ddlm));
  l = REP_DB_FindLocationByID(kOwner, g.locations[2].Signature);
  EXPECT_EQ(0, memcmp(&g.login, REP_DB_GetLocationLoginParams(l), sizeof g.login));
  l = REP_DB_FindLocationByID(kOwner, g.locations[3].Signature);
  EXPECT_EQ(0, memcmp(&g.performance, REP_DB_GetLocationPerformanceParams(l), sizeof g.performance));
  l = REP_DB_FindLocationByID(kOwner, g.locations[4].Signature);
  EXPECT_EQ(0, memcmp(&g.sb, REP_DB_GetLocationStorageBinParams(l), sizeof g.sb));
  // A storage-bin primary (SBPrimaryID 0) is found by the primary walk.
  EXPECT_EQ(l, REP_DB_GetNextPrimaryLocation(kOwner, nullptr));
}

TEST_F(LocationDbTest, RecordsThatCannotBeReadAndRecordNumbers) {
  // Records 1, 2 and 7; record 2 lacks "IPAddrPath", record 7 lacks "Owner".
  {
    // The block ends the life of this database object before the file is edited by hand below.
    CLocationDB db(folder.c_str(), LOCATION_DB_FILE_NAME, 1);
    ASSERT_EQ(1, db.GetStatus());
    for (DWORD id : {11u, 12u, 17u}) {
      auto r = Record(id, 5, 100, folder);
      ASSERT_EQ(1, db.UpdateLocation(&r));
    }
    ASSERT_EQ(1, db.Save());
  }
  std::string text = ReadWholeFile(File());
  size_t at = text.find("IPAddrPath=", text.find("[Record2]"));
  // Cuts the whole line, from the key to behind its CR LF; the 2 is the length of that line end.
  text.erase(at, text.find("\r\n", at) + 2 - at);
  at = text.find("Owner=", text.find("[Record3]"));
  text.erase(at, text.find("\r\n", at) + 2 - at);
  size_t r3 = text.find("[Record3]");
  // Both headers are 9 characters long. Renaming record 3 leaves a gap at 3 to 6, which the
  // numbering check further down relies on.
  text.replace(r3, 9, "[Record7]");
  WriteWholeFile(File(), text);

  CLocationDB db(folder.c_str(), LOCATION_DB_FILE_NAME, 0);
  _REPOSITORY_LOCATION_PARAMATERS_def r;
  // The buffer is filled with 0x55 so that the empty IPAddrPath below proves that the missing
  // field was written, and not just left at zero.
  memset(&r, 0x55, sizeof r);
  ASSERT_EQ(1, db.GetLocationParameters(12, &r));
  EXPECT_STREQ("", r.IPAddrPath);
  // A record without "IPAddrPath" can still be read, but one without "Owner" is refused as a
  // whole.
  EXPECT_EQ(0, db.GetLocationParameters(17, &r));
  EXPECT_EQ(0, db.GetLocationParameters(99, &r));
  // Companion records are updated only for locations that have a record.
  _DDLM_PARAMATERS_def ddlm = {};
  ddlm.LocationID = 99;
  EXPECT_EQ(0, db.UpdateDDLMParameters(&ddlm));
  EXPECT_EQ(0, db.GetDDLMParameters(11, &ddlm));  // location 11 has none

  // A new location gets record 8; deleting it gives 8 to the next one again.
  auto added = Record(18, 5, 100, folder);
  // The new number is one above the highest in the file, 7 + 1 = 8. The gap at 3 to 6 is not
  // filled, and record 7 counts although it can't be read.
  ASSERT_EQ(1, db.UpdateLocation(&added));
  ASSERT_EQ(1, db.Save());
  EXPECT_NE(std::string::npos, ReadWholeFile(File()).find("[Record8]\r\nAllocationTime="));
  ASSERT_EQ(1, db.RemoveLocation(18));
  added.Signature = 19;
  ASSERT_EQ(1, db.UpdateLocation(&added));
  ASSERT_EQ(1, db.Save());
  std::string after = ReadWholeFile(File());
  size_t r8 = after.find("[Record8]");
  ASSERT_NE(std::string::npos, r8);
  EXPECT_NE(std::string::npos, after.find("Signature=19\r\n", r8));

  // The walk stops at the unreadable record 7: two locations load.
  ASSERT_EQ(1, REP_DB_Init());
  ASSERT_EQ(1, REP_DB_AddRepository(kOwner));
  EXPECT_STREQ(kOwner, REP_DB_Load(kOwner, folder.c_str(), LOCATION_DB_FILE_NAME, 0));
  // These are locations 11 and 12. Location 19 in record 8 is intact, but the walk doesn't get
  // past record 7. The load still reports that it is done.
  EXPECT_EQ(2u, REP_DB_GetNumberOfLocations(kOwner));
  EXPECT_TRUE(logger.Has("0 REP_DB_Load Done. (Owner server@WORKGROUP)\n"));
}

TEST_F(LocationDbTest, OwnersAndDuplicateLocations) {
  {
    CLocationDB db(folder.c_str(), LOCATION_DB_FILE_NAME, 1);
    auto a = Record(21, 5, 100, folder), b = Record(22, 5, 100, folder, "other@WORKGROUP"),
         c = Record(23, 6, 100, folder, "SERVER@workgroup");
    // No Save follows here, and still the three records are found in the file by the loads below.
    for (auto* r : {&a, &b, &c}) ASSERT_EQ(1, db.UpdateLocation(r));
  }
  ASSERT_EQ(1, REP_DB_Init());
  EXPECT_EQ(0, REP_DB_Init());
  EXPECT_TRUE(logger.Has("2 REP_DB_Init FAILED (already init)\n"));
  // The owner of another server's records is not loaded; owners match ignoring case.
  ASSERT_EQ(1, REP_DB_AddRepository(kOwner));
  EXPECT_STREQ(kOwner, REP_DB_Load(kOwner, folder.c_str(), LOCATION_DB_FILE_NAME, 0));
  // Locations 21 and 23 are loaded, the latter with its owner written as "SERVER@workgroup".
  // Location 22 belongs to another owner and is left out.
  EXPECT_EQ(2u, REP_DB_GetNumberOfLocations(kOwner));
  EXPECT_EQ(nullptr, REP_DB_FindLocationByID(kOwner, 22));
  EXPECT_EQ(nullptr, REP_DB_LoadAndCreateIfMissing("nobody", folder.c_str(), LOCATION_DB_FILE_NAME, 0));
  EXPECT_TRUE(logger.Has("2 REP_DB_LoadAndCreateIfMissing FAILED. (can't find repository with owner nobody)\n"));

  // Two records with one location ID and one owner: the load fails.
  std::string text = ReadWholeFile(File());
  size_t at = text.find("Signature=22");
  // Old and new text have the same length, 12 characters. Together with the owner replaced below,
  // record 2 becomes a second location 21 of this server.
  text.replace(at, 12, "Signature=21");
  at = text.find("Owner=other@WORKGROUP");
  text.replace(at, 21, std::string("Owner=") + kOwner);
  WriteWholeFile(File(), text);
  EXPECT_EQ(nullptr, REP_DB_Reload(kOwner, folder.c_str(), LOCATION_DB_FILE_NAME));
  EXPECT_TRUE(logger.Has("0 REP_DB_Load Done. (Owner server@WORKGROUP)\n"));
  // A reload first removes the repository it replaces, so an unknown owner fails at that step,
  // before the file matters.
  EXPECT_EQ(nullptr, REP_DB_Reload("nobody", folder.c_str(), LOCATION_DB_FILE_NAME));
  EXPECT_TRUE(logger.Has("2 REP_DB_Reload Failed. (Failed to remove old repository)\n"));
}

TEST_F(LocationDbTest, SpaceSizeLimitsOrderAndLocks) {
  // The volume under every location has 100 MB free of 1 GB.
  REP_S_SetVolumeSpaceSource([](const char*, ULONGLONG* free, ULONGLONG* total) {
    *free = 100ull << 20;
    *total = 1ull << 30;
    return 1;
  });
  Start();
  auto folderRecord = Record(31, REPOSITORY_LOCATION_TYPE_FOLDER, 1000000, folder);
  auto shareRecord = Record(32, REPOSITORY_LOCATION_TYPE_NET_SHARE, 1000000, folder);
  auto diskRecord = Record(33, REPOSITORY_LOCATION_TYPE_DISK, 1000000, folder);
  for (auto* r : {&folderRecord, &shareRecord, &diskRecord})
    ASSERT_EQ(1, REP_DB_UpdateLocation(kOwner, r, nullptr, nullptr, nullptr, nullptr));
  CLocation* f = REP_DB_FindLocationByID(kOwner, 31);
  CLocation* s = REP_DB_FindLocationByID(kOwner, 32);
  CLocation* d = REP_DB_FindLocationByID(kOwner, 33);
  // 200 MB are 209715200 bytes, or 409600 sectors. For a folder or a share this figure is the used
  // space, whatever the volume reports.
  ASSERT_EQ(1, REP_DB_SetFolderSizeCalculatedFromHistory(f, 200ull << 20));
  ASSERT_EQ(1, REP_DB_SetFolderSizeCalculatedFromHistory(s, 200ull << 20));
  LONGLONG limit = 0, used = 0;
  ASSERT_EQ(1, REP_DB_GetLocationSizeInSectors(f, &limit, &used));
  EXPECT_EQ(409600, used);
  // Free space is the record's size less the used space: 1000000 - 409600 = 590400 sectors.
  EXPECT_EQ(590400, f->GetFreeSpaceInSectors());
  // The folder's limit is what it uses plus what the volume has left, 409600 + 204800 = 614400,
  // because that is below the 1000000 of its record.
  EXPECT_EQ(614400, limit);
  ASSERT_EQ(1, REP_DB_GetLocationSizeInSectors(s, &limit, &used));
  EXPECT_EQ(1000000, limit);  // a share's limit is its record's size
  ASSERT_EQ(1, REP_DB_GetLocationSizeInSectors(d, &limit, &used));
  EXPECT_EQ(1000000, limit);
  // For a disk the used space comes from the volume, total less free: 2097152 - 204800 = 1892352
  // sectors. That may exceed the size in the record.
  EXPECT_EQ(((1ll << 30) - (100ll << 20)) / 512, used);
  EXPECT_EQ((100ll << 20) / 512, d->GetFreeSpaceInSectors());
  LONGLONG total = 0, allUsed = 0;
  ASSERT_EQ(1, REP_DB_GetSizeInSectors(kOwner, &total, &allUsed, 0));
  EXPECT_EQ(614400 + 1000000 + 1000000, total);
  // A size from the job history is accepted for folders and shares only; the disk location is
  // refused and the reason logged.
  EXPECT_EQ(0, REP_DB_SetFolderSizeCalculatedFromHistory(d, 1));
  EXPECT_TRUE(
      logger.Has("2 REP_DB_SetFolderSizeCalculatedFromHistory Failed. (The Location is not rep on folder or rep on "
                 "network)\n"));

  // Used space moves by whole sectors, rounded up (toward zero below 0).
  const std::pair<LONGLONG, LONGLONG> steps[] = {{1, 1}, {512, 1}, {513, 2}, {-1024, -1}};
  // The results fit (bytes + 511) / 512 in integer division: 513 gives 1024 / 512 = 2. For -1024
  // it is -513 / 512 = -1, so giving back two full sectors lowers the used space by one.
  for (auto [bytes, sectors] : steps) {
    LONGLONG before = s->GetUsedSpaceInSectors();
    EXPECT_EQ(before + sectors, REP_DB_AddToLocationUsedSpace(s, bytes)) << bytes;
  }

  // Locks: a second lock is refused, an unlock always works.
  EXPECT_EQ(1, REP_DB_LockLocation(f, 1));
  EXPECT_EQ(0, REP_DB_LockLocation(f, 1));
  EXPECT_EQ(1u, REP_DB_IsLocationLocked(f));
  // Unlocking twice succeeds both times, so the lock is a flag and not a count. The caller of an
  // unlock can't tell from the result whether the location was locked.
  EXPECT_EQ(1, REP_DB_LockLocation(f, 0));
  EXPECT_EQ(1, REP_DB_LockLocation(f, 0));
  EXPECT_EQ(1, REP_DB_SetLocationLongOperationState(f, 4));
  EXPECT_EQ(4u, REP_DB_GetLocationLongOperationState(f));

  // Free space 10, 30, 20 sorts as 30, 20, 10; moving one to the back.
  ASSERT_EQ(1, REP_DB_RemoveLocation(kOwner, 33));
  ASSERT_EQ(1, REP_DB_RemoveLocation(kOwner, 404));  // not there: nothing to do
  // These shares have no history size, so nothing is used and their free space equals the size of
  // the record.
  for (auto [id, size] : {std::pair{41u, 10ull}, {42u, 30ull}, {43u, 20ull}}) {
    auto r = Record(id, REPOSITORY_LOCATION_TYPE_NET_SHARE, size, folder);
    ASSERT_EQ(1, REP_DB_UpdateLocation(kOwner, &r, nullptr, nullptr, nullptr, nullptr));
  }
  // Only the three new locations may be left for the sort. After these calls f and s point to
  // removed locations and must not be used.
  ASSERT_EQ(1, REP_DB_RemoveLocation(kOwner, 31));
  ASSERT_EQ(1, REP_DB_RemoveLocation(kOwner, 32));
  ASSERT_EQ(1, REP_DB_SortLocations(kOwner));
  std::vector<DWORD> order;
  // A null location starts the walk and a null result ends it.
  for (CLocation* l = REP_DB_GetNextLocation(kOwner, nullptr); l; l = REP_DB_GetNextLocation(kOwner, l))
    order.push_back(REP_DB_GetLocationParams(l)->Signature);
  EXPECT_EQ((std::vector<DWORD>{42, 43, 41}), order);
  char path[REP_LOCATION_PATH_SIZE];
  LONGLONG free = 0;
  // The location that is moved also reports its path, limit and free space. The order is then 43,
  // 41, 42.
  ASSERT_EQ(1, REP_DB_MoveLocationToBackOfList(kOwner, 42, path, &limit, &free));
  EXPECT_EQ(folder, path);
  EXPECT_EQ(30, limit);
  EXPECT_EQ(30, free);
  EXPECT_EQ(43u, REP_DB_GetLocationParams(REP_DB_GetNextLocation(kOwner, nullptr))->Signature);
  // 77 is the 0x4d in the log line. The output pointers may be null in this call.
  EXPECT_EQ(0, REP_DB_MoveLocationToBackOfList(kOwner, 77, nullptr, nullptr, nullptr));
  EXPECT_TRUE(logger.Has("2 CRepository::MoveLocatonToEndOfLocationList: Can't find location 0x4d in list\n"));
  EXPECT_EQ(REPOSITORY_DEDUPE_TYPE_NATIVE, REP_DB_GetRepositoryType(kOwner));
}

TEST_F(LocationDbTest, SavesThatFailKeepTheFile) {
  Start();
  auto r = Record(51, 5, 100, folder);
  ASSERT_EQ(1, REP_DB_UpdateLocation(kOwner, &r, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, REP_DB_Save(kOwner));
  const std::string before = ReadWholeFile(File());

  // Notes with a line feed would add keys of their own: the save is refused.
  CLocation* l = REP_DB_FindLocationByID(kOwner, 51);
  // This changes the record in memory directly, not through REP_DB_UpdateLocation, so the location
  // has to be marked as changed by hand on the next line.
  snprintf(REP_DB_GetLocationParams(l)->Notes, REP_LOCATION_NOTES_SIZE, "%s", "line\nStatus=0");
  l->SetUpdateStatus(1);
  EXPECT_EQ(0, REP_DB_Save(kOwner));
  EXPECT_EQ(before, ReadWholeFile(File()));
  // The name is valid again. The last save of this test writes these notes without another call to
  // SetUpdateStatus.
  snprintf(REP_DB_GetLocationParams(l)->Notes, REP_LOCATION_NOTES_SIZE, "%s", "fine");

  // A file system that fills up half-way through the write.
  for (DWORD id = 100; id < 160; ++id) {
    auto more = Record(id, 5, 100, folder);
    ASSERT_EQ(1, REP_DB_UpdateLocation(kOwner, &more, nullptr, nullptr, nullptr, nullptr));
  }
  // Sixty more records need more than 8192 bytes, so the write stops part way. The file on disk
  // must still be the one from the last good save.
  int saved = WithFileSizeLimit(8192, [] { return REP_DB_Save(kOwner); });
  EXPECT_EQ(0, saved);
  EXPECT_EQ(before, ReadWholeFile(File()));
  // Without the limit the same data is saved, so a failed save keeps the changes in memory for the
  // next attempt.
  EXPECT_EQ(1, REP_DB_Save(kOwner));
  EXPECT_NE(std::string::npos, ReadWholeFile(File()).find("Notes=fine\r\n"));
}

TEST_F(LocationDbTest, AvailabilityProbe) {
  Start();
  auto here = Record(61, 5, 100, folder);
  auto gone = Record(62, 5, 100, root / "missing/");
  // The two locations start with the opposite of what the probe will find, 2 here and 3 for the
  // missing folder. Each status has to change, to 3 for reachable and 2 for not.
  here.Status = 2;
  for (auto* r : {&here, &gone}) ASSERT_EQ(1, REP_DB_UpdateLocation(kOwner, r, nullptr, nullptr, nullptr, nullptr));
  CLocation* a = REP_DB_FindLocationByID(kOwner, 61);
  CLocation* b = REP_DB_FindLocationByID(kOwner, 62);
  EXPECT_EQ(1, REP_DB_CheckLocationAvailability(a));
  EXPECT_EQ(3u, REP_DB_GetLocationParams(a)->Status);
  EXPECT_EQ(0, REP_DB_CheckLocationAvailability(b));
  EXPECT_EQ(2u, REP_DB_GetLocationParams(b)->Status);
  // The probe leaves nothing behind.
  for (auto& e : fs::directory_iterator(folder)) EXPECT_EQ(std::string::npos, e.path().string().find("KZTemp"));
  // An existing probe name does not stop the probe.
  WriteWholeFile(folder + "KZTemp.tst", "left over");
  // The file left over above has the probe's own name; it must be coped with and not be read as a
  // sign that the folder can't be written.
  EXPECT_EQ(1, REP_DB_CheckLocationAvailability(a));
}

// The first half runs before Start and needs a database that is not initialised, so no REP_DB_Init
// may come before it in the same process.
TEST_F(LocationDbTest, EveryOperationWaitsForInit) {
  EXPECT_EQ(0, REP_DB_AddRepository(kOwner));
  EXPECT_EQ(0, REP_DB_Save(kOwner));
  EXPECT_EQ(nullptr, REP_DB_FindLocationByID(kOwner, 1));
  EXPECT_EQ(nullptr, REP_DB_Reload(kOwner, folder.c_str(), LOCATION_DB_FILE_NAME));
  EXPECT_EQ(nullptr, REP_DB_Load(kOwner, folder.c_str(), LOCATION_DB_FILE_NAME, 0));
  EXPECT_EQ(0, REP_DB_RemoveLocation(kOwner, 0x2a));
  // The missing initialisation is reported before the null location is noticed. After Start the
  // same call logs the null parameter instead.
  EXPECT_EQ(0, REP_DB_LockLocation(nullptr, 1));
  EXPECT_EQ(nullptr, REP_DB_GetLocationParams(nullptr));
  ULONGLONG size;
  // Here the order is the other way round: a null output pointer is reported even before
  // initialisation. The next call passes a valid pointer and gets the initialisation message.
  EXPECT_EQ(0, REP_DB_GetFolderSizeCalculatedFromHistory(nullptr, nullptr));
  EXPECT_EQ(0, REP_DB_GetFolderSizeCalculatedFromHistory(nullptr, &size));
  EXPECT_EQ(0u, REP_DB_GetRepositoryType(kOwner));
  for (const char* line : {"0 REP_DB_AddRepository (Owner server@WORKGROUP)\n",
                           "2 REP_DB_Save Failed. (Replib didn't init yet)\n",
                           "2 REP_DB_FindLocationByID Failed. (Replib didn't init yet)\n",
                           "2 REP_DB_Reload Failed. (Replib didn't init yet)\n",
                           "2 REP_DB_RemoveLocation 0x2a Failed. (Replib didn't init yet)\n",
                           "2 REP_DB_LockLocation Failed. (Replib didn't init yet)\n",
                           "2 REP_DB_GetLocationParams Failed. (Replib didn't init yet)\n",
                           "2 REP_DB_GetFolderSizeCalculatedFromHistory Failed. (out Pointer is NULL)\n",
                           "2 REP_DB_GetFolderSizeCalculatedFromHistory Failed. (Replib didn't init yet)\n"})
    EXPECT_TRUE(logger.Has(line)) << line;
  // Nine of the calls above log one line each. Besides REP_DB_Load, REP_DB_GetRepositoryType is
  // silent too, so an added message anywhere changes this count.
  EXPECT_EQ(1u + 9u, logger.lines.size());  // the logger's own line; REP_DB_Load logs nothing before init

  Start();
  EXPECT_EQ(0, REP_DB_Save("nobody"));
  EXPECT_TRUE(logger.Has("2 REP_DB_Save Failed. (can't find repository by Owner nobody)\n"));
  EXPECT_EQ(0, REP_DB_LockLocation(nullptr, 1));
  EXPECT_TRUE(logger.Has("2 REP_DB_LockLocation Failed. (The Input Location parameter is NULL)\n"));
  EXPECT_EQ(nullptr, REP_DB_GetNextPrimaryLocation(kOwner, nullptr));
  EXPECT_EQ(0u, REP_DB_GetRepositoryType(kOwner));  // no data location yet
  auto data = Record(71, REPOSITORY_LOCATION_TYPE_DATA_FOLDER, 0, folder);
  ASSERT_EQ(1, REP_DB_UpdateLocation(kOwner, &data, nullptr, nullptr, nullptr, nullptr));
  // Still 0: a data folder alone doesn't give the repository a type. It does supply the main UNC
  // path checked below.
  EXPECT_EQ(0u, REP_DB_GetRepositoryType(kOwner));
  char unc[REP_LOCATION_PATH_SIZE];
  EXPECT_EQ(1, REP_DB_GetRepositoryMainUNCPath(kOwner, unc));
  EXPECT_STREQ("\\\\server\\rep71", unc);
  // Type 9 is not accepted, so no location is created and the update reports the null it got back.
  auto bad = Record(72, 9, 0, folder);
  EXPECT_EQ(0, REP_DB_UpdateLocation(kOwner, &bad, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(logger.Has("2 REP_DB_UpdateLocation Failed. (Member function return NULL Owner server@WORKGROUP)\n"));
}

TEST_F(LocationDbTest, TheProfileFileTableKeepsTheSameRecords) {
  CKZTableInIniFile table(folder.c_str(), "Table.ini");
  ASSERT_EQ(1, table.GetStatus());
  ASSERT_EQ(1, table.Create());
  ASSERT_EQ(1, table.Load());
  EXPECT_EQ(0, table.GetNextRecord(0));
  // Numbers are given out at once, before either record holds a value.
  const int first = table.CreateNewRecord(), second = table.CreateNewRecord();
  EXPECT_EQ(1, first);
  EXPECT_EQ(2, second);
  INT id = static_cast<INT>(3000000000u);
  ASSERT_EQ(1, table.AddValueToRecord(second, "Signature", &id, FIELD_TYPE_INT));
  ASSERT_EQ(1, table.AddValueToRecord(second, "Notes", "", FIELD_TYPE_STRING));
  ASSERT_EQ(1, table.AddValueToRecord(second, "Owner", "server@WORKGROUP", FIELD_TYPE_STRING));
  // A line feed would break the value into two lines of the file. The refusal leaves the earlier
  // owner in place, as the second table object shows.
  EXPECT_EQ(0, table.AddValueToRecord(second, "Owner", "a\nb", FIELD_TYPE_STRING));
  EXPECT_EQ(1, table.Save());
  // Record 1 got no value, so it has no section: the walk sees record 2 only.
  EXPECT_EQ(second, table.GetNextRecord(0));
  EXPECT_EQ(0, table.GetNextRecord(second));

  CKZTableInIniFile again(folder.c_str(), "Table.ini");
  ASSERT_EQ(1, again.Load());
  EXPECT_EQ(second, again.GetNextRecord(0));
  // Numbering goes on from the highest record in the file. Number 1 was never written, but it is
  // not given out again.
  EXPECT_EQ(3, again.CreateNewRecord());
  INT back = 0;
  DWORD size = sizeof back;
  ASSERT_EQ(1, again.GetFieldForRecord(second, "Signature", &back, &size, FIELD_TYPE_INT));
  EXPECT_EQ(3000000000u, static_cast<DWORD>(back));
  char text[32];
  // On the way in, size is the capacity of the buffer; on the way out, it is the length of the
  // text without its terminator, so 0 for the empty notes.
  size = sizeof text;
  ASSERT_EQ(1, again.GetFieldForRecord(second, "Notes", text, &size, FIELD_TYPE_STRING));
  EXPECT_EQ(0u, size);
  EXPECT_STREQ("", text);
  size = sizeof text;
  ASSERT_EQ(1, again.GetFieldForRecord(second, "Owner", text, &size, FIELD_TYPE_STRING));
  EXPECT_STREQ("server@WORKGROUP", text);
  // "server@WORKGROUP" has 16 characters and would need exactly 17 bytes with its terminator. The
  // table wants at least one byte more and returns 0.
  size = 17;  // the value would fill the buffer
  EXPECT_EQ(0, again.GetFieldForRecord(second, "Owner", text, &size, FIELD_TYPE_STRING));
  size = sizeof text;
  EXPECT_EQ(0, again.GetFieldForRecord(second, "Missing", text, &size, FIELD_TYPE_STRING));
  // The record is gone from the file as well, as the last check shows, without a call to Save.
  ASSERT_EQ(1, again.DeleteRecord(second));
  EXPECT_EQ(0, again.GetNextRecord(0));
  EXPECT_EQ(std::string::npos, ReadWholeFile(folder + "Table.ini").find("Record2"));
}
