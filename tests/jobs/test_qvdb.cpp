// The job history database: file layout, slot reuse, property changes,
// record locks, the C interface's guards and the conversion of an older
// sectioned history file.
#include "common/TestRoot.h"
#include "service/ConfFixture.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "jobs/QvdbCachePools.h"
#include "manager/MGR.h"
#include "foundation/RepFSI.h"
#include "service/Conf.h"
#include "service/Init.h"
#include "service/Versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The database's lines, kept for the checks.
class CaptureLogger : public KZ_INFRASTRUCTURE::ILogger {
 public:
  // Formats into a fixed buffer of 2,048 bytes, so a longer message is cut, and appends it to the
  // earlier ones. The lock is needed because the record lock test logs from two threads at once.
  bool trace(KZ_INFRASTRUCTURE::eLogSeverity, const char* pszFormat, ...) override {
    char text[2048];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(text, sizeof text, pszFormat, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(m_lock);
    m_text += text;
    return true;
  }
  // Searches all the text gathered since the logger was made, so a hit says that the message came
  // at some time, not that the last call wrote it. Each QvdbTest has a logger of its own and
  // starts with no text.
  bool Saw(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_text.find(s) != std::string::npos;
  }

 private:
  std::mutex m_lock;
  std::string m_text;
};

MemPoolObj g_recordPool;
MemPoolObj g_stringPool;

// Runs one test of this same executable in a new process. The path holds this process's ID, as
// "/proc/self" would be resolved in the child. A skipped test also ends with 0, so the variable
// set in env must be the one which that test reads.
int RunChild(const std::string& test, const std::string& env) {
  std::string cmd = env + " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + test + " >/dev/null 2>&1";
  int status = system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects the script's whole output before pclose waits for its end and yields the status. If
// popen fails, *pExit is left as it was, so the caller presets it to a value that means failure.
std::string RunPython(const std::string& script, const std::string& arg, int* pExit) {
  FILE* p = popen(("python3 '" + script + "' '" + arg + "'").c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  *pExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Slots are counted from 0 and follow the header without gaps: slot 0 starts at QVDB_HEADER_SIZE,
// slot 1 one record size further on.
std::string Slot(const std::string& file, uint32_t n) {
  return file.substr(QVDB_HEADER_SIZE + static_cast<size_t>(n) * QVDB_RECORD_SIZE, QVDB_RECORD_SIZE);
}

std::string HeaderOnly() {
  char h[QVDB_HEADER_SIZE];
  QVDB_FillVersionHeader(h, "6.1.4.000001");
  return std::string(h, sizeof h);
}

// Gives each test a root directory, a file object and a logger of its own. The database works
// through pointers to the last two, so it has to be destroyed in TearDown, while these members
// still exist.
class QvdbTest : public RootedTest {
 protected:
  static void SetUpTestSuite() { InitConfModules(); }
  void SetUp() override {
    path = root / "history.txt";
    snprintf(szFilesPath, sizeof szFilesPath, "%s", root.Path().c_str());
    snprintf(szMGRHistory, sizeof szMGRHistory, "%s", path.c_str());
    // Set before each test because FreshInstallationCreatesTheFileOnceOnly leaves the status at
    // "no repository", and the conversion does nothing in that state.
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  }
  void TearDown() override { QVDB_S_Destroy(db); }
  // A database over root/history.txt; loaded (made header-only unless it
  // exists) when asked.
  void Open(bool load = true) {
    // An existing file is left alone, so a second Open in the same test drops the database and
    // loads what the first one wrote. Tests use this to read values back from the file.
    if (load && !FileExists(path)) WriteWholeFile(path, HeaderOnly());
    QVDB_S_Destroy(db);
    db = QVDB_S_Init(QVDB_CACHE_CAPACITY, QVDB_CACHE_BUCKETS, 1, &file, &logger, &serverSemaphoreFactory,
                     &CacheManagerElementMemPool, &CacheManagerElementListMemPool, &CacheManagerElementListMemPool,
                     &g_recordPool, &g_stringPool);
    // A failed ASSERT here ends Open only. The calling test goes on and reports its own failures
    // after it.
    ASSERT_NE(nullptr, db);
    if (load) {
      ASSERT_EQ(1, QVDB_ACCESS_S_FileLoad(db, path.c_str()));
    }
  }
  CDBAccess* Db() { return static_cast<CDBAccess*>(db); }
  std::string Get(DWORD id, const char* key) {
    char buf[QVDB_RECORD_SIZE] = {};
    DWORD len = sizeof buf;
    if (!QVDB_ACCESS_S_GetRecordProperty(db, id, key, buf, &len)) return "<none>";
    return std::string(buf, len);
  }
  // Gives 1 when the property was taken. It gives 0 when the property is refused and also when the
  // caller does not hold the record's lock.
  int Set(DWORD id, const char* key, const std::string& value) {
    return QVDB_ACCESS_S_SetRecordProperty(db, id, key, value.c_str());
  }
  std::string Image(DWORD id) {
    char buf[QVDB_RECORD_SIZE];
    if (!QVDB_ACCESS_S_DumpJob(db, id, buf, sizeof buf)) return "";
    return std::string(buf, sizeof buf);
  }

  std::string path;
  CServerFileIO file;
  CaptureLogger logger;
  void* db = nullptr;
};

// A record text of the slot format with n properties.
std::string RecordText(DWORD id, int n) {
  // The values are derived from the ID, so a record read from the wrong slot shows up: record 1
  // holds 7, 8 and 9, record 2 holds 14, 15 and 16. The ranges stay apart for up to seven
  // properties. The child test computes the same formula and must change with this one.
  std::string t = "[JOB" + std::to_string(id) + "]\n";
  for (int k = 0; k < n; ++k) t += "Key" + std::to_string(k) + "\t=\tvalue " + std::to_string(id * 7 + k) + "\n";
  return t;
}

TEST(QvdbFormat, HeaderHasItsLineFeedsAndSlotFillerItsOwn) {
  char h[QVDB_HEADER_SIZE];
  QVDB_FillVersionHeader(h, "6.1.4.000001");
  std::string header(h, sizeof h);
  EXPECT_EQ(0u, header.find("VERSION=6.1.4.000001\n"));
  std::vector<size_t> feeds;
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i] == '\n') feeds.push_back(i);
  // "VERSION=" and the 12 characters of the version take bytes 0 to 19, which puts the first line
  // feed at 20. The 519 spaces after it end at 539, and the next line feed follows at 540.
  EXPECT_EQ((std::vector<size_t>{20, 540, 1023}), feeds);
  EXPECT_EQ(std::string(519, ' '), header.substr(21, 519));

  char slot[QVDB_RECORD_SIZE];
  CRecord::FillSlot(slot, sizeof slot);
  feeds.clear();
  for (size_t i = 0; i < sizeof slot; ++i)
    if (slot[i] == '\n') feeds.push_back(i);
  // Line feeds stand at every multiple of 520 from 0 on. The next would be 2080, past the slot's
  // end, so the last one is placed on the final byte, 2047.
  EXPECT_EQ((std::vector<size_t>{0, 520, 1040, 1560, 2047}), feeds);
}

// QVDB_NO_ID as the argument asks for the first record, and as the result it means that there is
// no further one. Getting it at once shows an empty index.
TEST_F(QvdbTest, FreshFileIsAnEmptyDatabase) {
  Open();
  EXPECT_EQ(QVDB_NO_ID, QVDB_ACCESS_S_GetNextJobID(db, QVDB_NO_ID));
  EXPECT_EQ(QVDB_HEADER_SIZE, ReadWholeFile(path).size());
}

// 10,000 records, 3,000 deleted, 3,000 added: the new ones take the freed
// slots in the order they were freed, and a new process reads them all back.
TEST_F(QvdbTest, FreedSlotsAreReusedInOrderAndEverythingReadsBack) {
  Open();
  // The IDs are added in ascending order to an empty file, so record id lands in slot id - 1. The
  // slot checks below depend on this.
  for (DWORD id = 1; id <= 10000; ++id) ASSERT_EQ(1, QVDB_ACCESS_S_AddJob(db, id, RecordText(id, 3).c_str()));
  ASSERT_EQ(1, QVDB_ACCESS_S_Commit(db, 0));
  ASSERT_EQ(QVDB_HEADER_SIZE + 10000u * QVDB_RECORD_SIZE, ReadWholeFile(path).size());

  std::vector<DWORD> victims;
  for (DWORD id = 1; id <= 10000; ++id) victims.push_back(id);
  // The shuffle makes the order of deletion differ from the order of the slots. Without it, reuse
  // in freed order would look the same as reuse of the lowest free slot. The fixed seed repeats
  // the same order on each run with the same library.
  std::shuffle(victims.begin(), victims.end(), std::mt19937(7));
  victims.resize(3000);
  for (DWORD id : victims) {
    ASSERT_EQ(1, QVDB_ACCESS_S_LockJob(db, id));
    ASSERT_EQ(1, QVDB_ACCESS_S_RemoveJob(db, id));
  }
  // Read without a commit after the removals: RemoveJob itself has to put the "[EMPTY" mark into
  // the file.
  std::string after = ReadWholeFile(path);
  // A freed slot reads "[EMPTY" and the deleted ID; its slot number was id - 1.
  EXPECT_EQ(0u, Slot(after, victims[0] - 1).find("[EMPTY" + std::to_string(victims[0]) + "]\n\n"));
  EXPECT_EQ('\n', Slot(after, victims[0] - 1).back());

  for (DWORD k = 0; k < 3000; ++k) ASSERT_EQ(1, QVDB_ACCESS_S_AddJob(db, 20001 + k, RecordText(20001 + k, 2).c_str()));
  ASSERT_EQ(1, QVDB_ACCESS_S_Commit(db, 0));
  after = ReadWholeFile(path);
  // The 3,000 new records fit exactly into the 3,000 freed slots, so the file must not have grown.
  ASSERT_EQ(QVDB_HEADER_SIZE + 10000u * QVDB_RECORD_SIZE, after.size());
  for (DWORD k = 0; k < 3000; ++k)
    ASSERT_EQ(0u, Slot(after, victims[k] - 1).find("[JOB" + std::to_string(20001 + k) + "]\n")) << k;

  // The child shares none of this process's cached records, so what it checks can come only from
  // the file. The commit above therefore has to precede it.
  EXPECT_EQ(0, RunChild("QvdbChild.ReadsEveryRecordBack", "QV_QVDB_FILE='" + path + "'"));

  // An independent parser of the slot format agrees on every record.
  int exit = -1;
  std::string lines = RunPython(std::string(QV_TESTS_DIR) + "/jobs/qvdb_parse.py", path, &exit);
  ASSERT_EQ(0, exit);
  size_t count = 0;
  for (size_t at = 0; at < lines.size(); ++count) {
    size_t end = lines.find('\n', at);
    std::string line = lines.substr(at, end - at);
    at = end + 1;
    // A line of the script's output is ID, key and value, parted by tabs. Only the first two tabs
    // are looked for, so the rest of the line is the value, whatever it contains.
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    DWORD id = static_cast<DWORD>(std::stoul(line.substr(0, t1)));
    ASSERT_EQ(line.substr(t2 + 1), Get(id, line.substr(t1 + 1, t2 - t1 - 1).c_str())) << line;
  }
  // One line for each property: 21,000 from the 7,000 old records left and 6,000 from the new
  // ones, 27,000 together. The count catches records that the script did not list, which the loop
  // alone would miss.
  EXPECT_EQ(7000u * 3 + 3000u * 2, count);
}

// The child of the test above: a new process loads the file and reads it.
TEST(QvdbChild, ReadsEveryRecordBack) {
  const char* file = getenv("QV_QVDB_FILE");
  if (!file) GTEST_SKIP() << "run by FreedSlotsAreReusedInOrderAndEverythingReadsBack";
  // This test has no fixture, so InitConfModules is not run for it in the child and it calls
  // MEM_S_Init itself.
  ASSERT_EQ(MEM_S_Init(), 1);
  CServerFileIO io;
  CaptureLogger logger;
  void* db = QVDB_S_Init(QVDB_CACHE_CAPACITY, QVDB_CACHE_BUCKETS, 1, &io, &logger, &serverSemaphoreFactory,
                         &CacheManagerElementMemPool, &CacheManagerElementListMemPool, &CacheManagerElementListMemPool,
                         &g_recordPool, &g_stringPool);
  ASSERT_EQ(1, QVDB_ACCESS_S_FileLoad(db, file));
  DWORD n = 0;
  for (DWORD id = QVDB_ACCESS_S_GetNextJobID(db, QVDB_NO_ID); id != QVDB_NO_ID; id = QVDB_ACCESS_S_GetNextJobID(db, id)) {
    ++n;
    // IDs above 20000 are the records added into freed slots, which were written with two
    // properties instead of three.
    int props = id > 20000 ? 2 : 3;
    for (int k = 0; k < props; ++k) {
      char buf[64] = {};
      DWORD len = sizeof buf;
      std::string key = "Key" + std::to_string(k);
      ASSERT_EQ(1, QVDB_ACCESS_S_GetRecordProperty(db, id, key.c_str(), buf, &len));
      ASSERT_EQ("value " + std::to_string(id * 7 + k), std::string(buf, len));
    }
  }
  EXPECT_EQ(10000u, n);
  QVDB_S_Destroy(db);
}

TEST_F(QvdbTest, PropertyChangesKeepTheSlotFormat) {
  Open();
  // CreateJob leaves the new record locked by the caller. That is why Set works without a LockJob
  // before it and why the test ends with an unlock.
  ASSERT_EQ(1, QVDB_ACCESS_S_CreateJob(db, 5));
  ASSERT_EQ(1, Set(5, "Gamma", "3"));
  ASSERT_EQ(1, Set(5, "Alpha", "1"));
  ASSERT_EQ(1, Set(5, "Beta", "2"));
  ASSERT_EQ(1, Set(5, "Empty", ""));
  ASSERT_EQ(1, QVDB_ACCESS_S_CommitJob(db, 5));
  std::string slot = Slot(ReadWholeFile(path), 0);
  // New properties stay in the order in which they were set. The space at the end of the expected
  // text is the slot's filler, so nothing may follow the last property.
  EXPECT_EQ(0u, slot.find("[JOB5]\nGamma\t=\t3\nAlpha\t=\t1\nBeta\t=\t2\nEmpty\t=\t\n "));

  // The same length: only those bytes change.
  ASSERT_EQ(1, Set(5, "Alpha", "9"));
  ASSERT_EQ(1, QVDB_ACCESS_S_CommitJob(db, 5));
  std::string same = Slot(ReadWholeFile(path), 0);
  size_t diffs = 0;
  for (size_t i = 0; i < slot.size(); ++i) diffs += slot[i] != same[i];
  EXPECT_EQ(1u, diffs);

  // Another length: after the others, which are now in key order.
  ASSERT_EQ(1, Set(5, "Alpha", "longer"));
  ASSERT_EQ(1, QVDB_ACCESS_S_CommitJob(db, 5));
  EXPECT_EQ(0u, Slot(ReadWholeFile(path), 0).find("[JOB5]\nBeta\t=\t2\nEmpty\t=\t\nGamma\t=\t3\nAlpha\t=\tlonger\n "));
  EXPECT_EQ("", Get(5, "Empty"));

  ASSERT_EQ(1, QVDB_ACCESS_S_RemoveProperty(db, 5, "Beta"));
  EXPECT_EQ(0, QVDB_ACCESS_S_RemoveProperty(db, 5, "Beta"));
  EXPECT_TRUE(logger.Saw("CRecord::EraseProperty: property \"Beta\" not found"));
  ASSERT_EQ(1, QVDB_ACCESS_S_UnLockJob(db, 5));
  // Alpha was the last line before the removal and is now the first: removing a property writes
  // the remaining ones in key order.
  EXPECT_EQ(0u, Image(5).find("[JOB5]\nAlpha\t=\tlonger\nEmpty\t=\t\nGamma\t=\t3\n "));
}

// Keys and values that would break the slot's lines are refused, and the
// record is unchanged.
TEST_F(QvdbTest, LineBreakingOrOversizedPropertiesAreRefused) {
  Open();
  ASSERT_EQ(1, QVDB_ACCESS_S_CreateJob(db, 9));
  ASSERT_EQ(1, Set(9, "Name", "job"));
  const std::string before = Image(9);
  // A line feed inside a value would end its line early. The first case would then leave a line
  // "State" that reads as a property of its own. A tab or line end in a key would spoil the line
  // in the same way, and an empty key leaves nothing to find the value by.
  const struct {
    const char* key;
    std::string value;
  } refused[] = {{"Name", "evil\nState\t=\t67"}, {"Name", "cr\r"}, {"Ke\ty", "v"}, {"Ke\ny", "v"},
                 {"Ke\ry", "v"},                 {"", "v"},        {"Long", std::string(512, 'x')}};
  for (const auto& r : refused) EXPECT_EQ(0, Set(9, r.key, r.value)) << r.key;
  EXPECT_EQ(before, Image(9));
  EXPECT_EQ(1, Set(9, "Long", std::string(511, 'x')));  // a line of 519 bytes
  ASSERT_EQ(1, QVDB_ACCESS_S_UnLockJob(db, 9));
}

// A record filled to its last byte is accepted and reloads whole; one byte
// more is refused.
TEST_F(QvdbTest, ARecordThatExactlyFillsItsSlotReloads) {
  Open();
  ASSERT_EQ(1, QVDB_ACCESS_S_CreateJob(db, 3));
  // Title 7 bytes; four lines of 500 bytes and one of 41 fill 2,048.
  for (int k = 0; k < 4; ++k) ASSERT_EQ(1, Set(3, ("K" + std::to_string(k)).c_str(), std::string(494, 'a' + k)));
  // The title and four lines take 7 + 4 * 500 = 2,007 bytes and leave 41. A line is the key, three
  // separator bytes, the value and a line feed, so this one needs 2 + 3 + 36 + 1 = 42. With a
  // value of 35 it needs exactly 41.
  EXPECT_EQ(0, Set(3, "K4", std::string(36, 'z')));
  EXPECT_TRUE(logger.Saw("not enough space (required space 42, available space 41)"));
  ASSERT_EQ(1, Set(3, "K4", std::string(35, 'z')));
  ASSERT_EQ(1, QVDB_ACCESS_S_CommitJob(db, 3));
  ASSERT_EQ(1, QVDB_ACCESS_S_UnLockJob(db, 3));
  // Reopened so that the values come from the file. This slot has no filler left, so the parser
  // must find the end of the text at the slot's end.
  Open();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(std::string(494, 'a' + k), Get(3, ("K" + std::to_string(k)).c_str()));
  EXPECT_EQ(std::string(35, 'z'), Get(3, "K4"));
}

TEST_F(QvdbTest, CorruptSlotsAreRefused) {
  Open();
  ASSERT_EQ(1, QVDB_ACCESS_S_AddJob(db, 5, RecordText(5, 1).c_str()));
  ASSERT_EQ(1, QVDB_ACCESS_S_AddJob(db, 6, RecordText(6, 1).c_str()));
  ASSERT_EQ(1, QVDB_ACCESS_S_Commit(db, 0));
  Open();
  // The slot of record 5 now names record 7: reading 5 is a mismatch.
  std::string data = ReadWholeFile(path);
  // Both titles are 6 bytes long, so the rest of the slot keeps its place. The index was built by
  // the load above and still expects record 5 here.
  data.replace(QVDB_HEADER_SIZE, 6, "[JOB7]");
  WriteWholeFile(path, data);
  EXPECT_EQ("<none>", Get(5, "Key0"));
  EXPECT_TRUE(logger.Saw("CRecord::ParseHeader: Record ID mismatch. Parsed [7], In record: [5]"));
  // A slot that begins neither "[JOB" nor "[EMPTY" fails the whole load.
  data.replace(QVDB_HEADER_SIZE + QVDB_RECORD_SIZE, 4, "[FOO");
  // The first slot still says record 7 from the step before, which is why the message names 7 as
  // the record before the damaged one.
  WriteWholeFile(path, data);
  EXPECT_EQ(0, QVDB_ACCESS_S_FileLoad(db, path.c_str()));
  EXPECT_TRUE(logger.Saw("CRecordsStorage::Load: File corruption. The record which follows [7] is corrupted"));
}

TEST_F(QvdbTest, RecordLocksWaitForTheHolder) {
  Open();
  ASSERT_EQ(1, QVDB_ACCESS_S_AddJob(db, 4, RecordText(4, 1).c_str()));
  EXPECT_EQ(0, QVDB_ACCESS_S_LockJob(db, 99));  // not indexed: at once
  EXPECT_EQ(0, Set(4, "Key0", "x"));            // not locked
  EXPECT_TRUE(logger.Saw("Attempting record 4 update, when it is not locked"));
  // Unlocking a record that is not locked counts as success and is only logged.
  EXPECT_EQ(1, QVDB_ACCESS_S_UnLockJob(db, 4));
  EXPECT_TRUE(logger.Saw("CRecord::UnLock: Attempting to unlock an unlocked record ID [4]"));

  ASSERT_EQ(1, QVDB_ACCESS_S_LockJob(db, 4));
  std::atomic<int> second{0};
  std::thread t([&] {
    // Stores 1 or -1, so that 0 can only mean that LockJob has not returned yet.
    second = QVDB_ACCESS_S_LockJob(db, 4) ? 1 : -1;
    Set(4, "Key0", "from the second");
    QVDB_ACCESS_S_UnLockJob(db, 4);
  });
  // Gives the thread time to reach the lock. If it is slower than that, second is still 0, so a
  // slow machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, second.load());
  QVDB_S_Dump(db);
  EXPECT_TRUE(logger.Saw("record 4 is locked by thread"));
  // Written while the other thread waits. The second value can be stored only after the unlock, so
  // it must be the one that remains.
  ASSERT_EQ(1, Set(4, "Key0", "from the first"));
  ASSERT_EQ(1, QVDB_ACCESS_S_UnLockJob(db, 4));
  t.join();
  EXPECT_EQ(1, second.load());
  EXPECT_EQ("from the second", Get(4, "Key0"));
}

TEST_F(QvdbTest, JobZeroAndAMissingDatabaseAreRefused) {
  Open();
  char buf[16];
  DWORD len = sizeof buf;
  // The names are those found in the log, which can differ from the function called: RemoveJob
  // reports as "QVDB_S_DeleteJob". All the calls run while the array is being filled, before the
  // first check.
  const struct {
    const char* name;
    int result;
  } calls[] = {
      {"QVDB_S_AddJob", QVDB_ACCESS_S_AddJob(db, 0, "[JOB0]\n")},
      {"QVDB_S_CreateJob", QVDB_ACCESS_S_CreateJob(db, 0)},
      {"QVDB_S_DeleteJob", QVDB_ACCESS_S_RemoveJob(db, 0)},
      {"QVDB_S_CommitJob", QVDB_ACCESS_S_CommitJob(db, 0)},
      {"QVDB_S_LockJob", QVDB_ACCESS_S_LockJob(db, 0)},
      {"QVDB_S_UnLockJob", QVDB_ACCESS_S_UnLockJob(db, 0)},
      {"QVDB_S_IsJobExist", QVDB_ACCESS_S_IsJobExist(db, 0)},
      {"QVDB_S_SetString", QVDB_ACCESS_S_SetRecordProperty(db, 0, "k", "v")},
      {"QVDB_S_GetString", QVDB_ACCESS_S_GetRecordProperty(db, 0, "k", buf, &len)},
      {"QVDB_S_RemoveProperty", QVDB_ACCESS_S_RemoveProperty(db, 0, "k")},
      {"QVDB_S_DumpJob", QVDB_ACCESS_S_DumpJob(db, 0, buf, sizeof buf)},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(0, c.result) << c.name;
    EXPECT_TRUE(logger.Saw(std::string("\n\n") + c.name + ": Usage in job ID 0 is forbidden\n")) << c.name;
  }
  EXPECT_EQ(QVDB_NO_ID, QVDB_ACCESS_S_GetNextJobID(db, 0));
  EXPECT_TRUE(logger.Saw("\n\nQVDB_S_GetNextJobID: Job ID 0 does not exist\n"));
  EXPECT_EQ(0, QVDB_ACCESS_S_LockJob(nullptr, 5));
  EXPECT_TRUE(logger.Saw("\n\nQVDB_S_LockJob: QVDB_S_ NULL\n\n"));
}

// ---------------------------------------------------------------------------
// Conversion of an older sectioned file

class QvdbConvertTest : public QvdbTest {
 protected:
  std::string Fixture(const char* name) { return ReadWholeFile(std::string(QV_TESTS_DIR) + "/fixtures/jobs/" + name); }
};

TEST_F(QvdbConvertTest, OlderFileConvertsToTheGoldenFileAndIsKept) {
  const std::string old = Fixture("history_sectioned.txt");
  ASSERT_FALSE(old.empty());
  WriteWholeFile(path, old);
  WriteWholeFile(path + ".sig", "old signature");
  WriteWholeFile(root / "install.txt", "created inprogress");
  // Opened without a load, as the older file is not in the slot format yet. The conversion has to
  // come first and the load after it.
  Open(false);
  int created = -1;
  ASSERT_EQ(1, QVDB_Convert(db, path.c_str(), &created));
  EXPECT_EQ(0, created);
  const std::string converted = ReadWholeFile(path);
  std::string golden = Fixture("history_converted.txt");
  // The golden file's header carries this build's version.
  char header[QVDB_HEADER_SIZE];
  QVDB_FillVersionHeader(header, VERSION_SERVER_TEXT);
  // Both headers have the same length, so the replacement leaves the golden file's slots where
  // they are.
  golden.replace(0, QVDB_HEADER_SIZE, header, QVDB_HEADER_SIZE);
  EXPECT_EQ(golden, converted);
  EXPECT_EQ(old, ReadWholeFile(path + ".saved"));
  EXPECT_EQ("old signature", ReadWholeFile(path + ".sig.saved"));
  EXPECT_TRUE(FileExists(path + ".sig"));  // signed afresh
  // The conversion appends its note to install.txt without a separator, so the two texts run
  // together.
  EXPECT_EQ("created inprogresscreated history", ReadWholeFile(root / "install.txt"));

  // Loaded, it reads as records; a second run finds the new style.
  ASSERT_EQ(1, QVDB_ACCESS_S_FileLoad(db, path.c_str()));
  EXPECT_EQ("Full", Get(12, "Type"));
  EXPECT_EQ("<none>", Get(12, "Databases list"));
  ASSERT_EQ(1, QVDB_Convert(db, path.c_str(), &created));
  EXPECT_EQ(golden, ReadWholeFile(path));
}

TEST_F(QvdbConvertTest, BadOlderFilesStopTheConversionUntouched) {
  // The title and the two lines come to 7 + 1,008 + 1,108 = 2,123 bytes, more than the 2,048 of a
  // slot.
  const std::string big = "[JOB3]\nName\t=\t" + std::string(1000, 'a') + "\nMore\t=\t" + std::string(1100, 'b') + "\n";
  // The other cases are a section that is no job, and job 0 both as the first record and after a
  // good one. The last shows that a good start must not leave a half-converted file.
  const std::string cases[] = {big, "[JOB3]\nA\t=\tb\n[Other]\nx\t=\ty\n", "[JOB0]\nA\t=\tb\n",
                               "[JOB3]\nA\t=\tb\n[JOB0]\nA\t=\tb\n"};
  for (const std::string& text : cases) {
    WriteWholeFile(path, text);
    Open(false);
    int created = -1;
    EXPECT_EQ(0, QVDB_Convert(db, path.c_str(), &created)) << text.substr(0, 20);
    EXPECT_EQ(text, ReadWholeFile(path));
    EXPECT_FALSE(FileExists(path + ".saved"));
  }
}

TEST_F(QvdbConvertTest, FreshInstallationCreatesTheFileOnceOnly) {
  WriteWholeFile(root / "install.txt", "");
  Open(false);
  int created = 0;
  ASSERT_EQ(1, QVDB_Convert(db, path.c_str(), &created));
  EXPECT_EQ(1, created);
  EXPECT_EQ(QVDB_HEADER_SIZE, ReadWholeFile(path).size());
  EXPECT_EQ("created history", ReadWholeFile(root / "install.txt"));
  EXPECT_EQ(QVDB_NO_ID, QVDB_ACCESS_S_GetNextJobID(db, QVDB_NO_ID));

  // Recorded as created, a missing file is an error, not a new file.
  unlink(path.c_str());
  Open(false);
  EXPECT_EQ(0, QVDB_Convert(db, path.c_str(), &created));
  EXPECT_FALSE(FileExists(path));

  // While no repository is defined nothing is converted.
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_NO_REPOSITORY;
  // The call below takes no arguments, so the database is handed over through this global. It is
  // set back to null before TearDown destroys the database it points to.
  QVDB_ACCESS_pvHistoryDB = db;
  EXPECT_EQ(1, QVDB_S_ConvertFilesToQVDBStyle());
  QVDB_ACCESS_pvHistoryDB = nullptr;
  EXPECT_FALSE(FileExists(path));
}

}  // namespace
