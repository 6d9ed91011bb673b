// Point-in-time restores run by "tDM" onto a partition of a server image
// disk: a hand-made full snapshot of a FAT16 volume (mkfs.fat) and the
// continuous pairs of its job (and of the next job) replayed up to a point,
// compared with cmp; and the read-back cursor of the replay, given back
// when the replay ends, fails or the job is aborted between two runs.
#include "datamover/RestoreFixture.h"
#include "foundation/RelaxedCounter.h"
#include "RestoreEnds.h"

#include "cow/Scs.h"
#include "cow/ScsReadBack.h"
#include "datamover/DmRestore.h"
#include "foundation/HandleMgr.h"
#include "jobs/JobControl.h"

#include "platform/mlFileFunctions.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace datamover_test;

namespace {

constexpr DWORD kSource = 5, kNext = 6;
constexpr QWORD kStart = 2048;
constexpr QWORD kSectors = 32768;  // 16 MiB

using namespace cow_test;
std::atomic<DWORD> g_abortAtSecondRun{0};  // a job aborted once its first run is out
std::atomic<int> g_continuousCalls{0};

// The replay's step; the job named is aborted once its first run is out.
int ContinuousStep(DM_MESSAGE_def* m) {
  if (++g_continuousCalls == 2 && m->psJob->Id == g_abortAtSecondRun)
    JOB_S_AbortEx(m->psJob->Id, DM_RESTORE_EVENT_CONT_WRITE, m->psJob->Id);
  return DM_RESTORE_JOB_ReadWriteNextContinuousBlock(m);
}

// One recorded write: its time value (two per millisecond), the first
// logical sector and its sectors' bytes.
struct Write {
  DWORD dwTime;
  QWORD qwSector;
  std::string data;
};

class PointInTimeRestoreTest : public RestoreTest {
 public:
  void SetUp() override {
    RestoreTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(1, SCS_S_InitReadBackPools());
    std::lock_guard<std::mutex> g(g_lock);
    g_finished.clear();
    g_abortAtSecondRun = 0;
    g_continuousCalls = 0;
  }
  // Pair n of a job's continuous data: one control entry and one sector of
  // data per sector written, in the order given.
  static void Pair(DWORD dwJob, INT n, const std::vector<Write>& writes, const std::string& dataInstead = "") {
    std::string control, data;
    for (const Write& w : writes)
      for (size_t s = 0; s < w.data.size() / 512; ++s) {
        CONT_SNAP_CTL_ENTRY_def c{w.dwTime, w.qwSector + s};
        control.append(reinterpret_cast<const char*>(&c), sizeof c);
        data.append(w.data, s * 512, 512);
      }
    Put(dwJob, n, true, control);
    Put(dwJob, n, false, dataInstead.empty() ? data : dataInstead);
  }
  static void Put(DWORD dwJob, INT n, bool flControl, const std::string& bytes) {
    char name[MAX_PATH];
    SCS_S_DataFileName(name, sizeof name, dwJob, n, flControl);
    int f = HANDLE_MGR_OpenFileInRepository(name, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0, 0);
    ASSERT_GE(f, 0) << name;
    if (!bytes.empty()) { ASSERT_EQ(static_cast<int>(bytes.size()), HANDLE_MGR_write(f, bytes.data(), bytes.size())); }
    HANDLE_MGR_CloseAndFlush(f);
  }
  // The image with the writes applied.
  static std::string Apply(std::string image, const std::vector<Write>& writes) {
    for (const Write& w : writes) image.replace(w.qwSector * 512, w.data.size(), w.data);
    return image;
  }
  static std::string Bytes(size_t sectors, char seed) {
    std::string s;
    for (size_t i = 0; i < sectors; ++i) s.append(512, static_cast<char>(seed + i));
    return s;
  }
  // A point-in-time restore of the source's snapshot: its own data up to
  // dwSeconds, then (dwNext) the next job's up to dwNextSeconds; run to its
  // finish.
  JOB_RECORD_def* Restore(DWORD dwJob, FS_VOLUME_INFO_def* psDestination, DWORD dwSeconds, DWORD dwNext = 0,
                          DWORD dwNextSeconds = 0, DWORD dwReplayed = kSource) {
    JOB_RECORD_def* j = RestoreJob(dwJob, kSource, psDestination);
    j->flContinuousSnapshot = 1;
    j->sMount.dwContPoint = 1700000000;
    j->sMount.dwContSnapshotJob = dwReplayed;
    j->sMount.dwContOffsetSeconds = dwSeconds;
    j->sMount.adwContValues[0] = dwNext;
    j->sMount.adwContValues[1] = dwNextSeconds;
    Activate(j);
    EXPECT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, Unmount);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_RESTORE_READWRITE_NEXT_CONTINUOUS_BLOCK, ContinuousStep);
    EXPECT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0));
    return j;
  }
  static bool Done(DWORD dwJob) {
    return WaitFor(
        [dwJob] {
          std::lock_guard<std::mutex> g(g_lock);
          for (DWORD d : g_finished)
            if (d == dwJob) return true;
          return false;
        },
        60000);
  }
  std::string Partition() {
    const std::string out = root / "partition.img";
    WriteWholeFile(out, Slice(kStart, kSectors));
    return out;
  }
  static int HeaderListsInUse() { return static_cast<int>(Ld(SCS_sReadContDataHeaderMemPool.iInUse)); }
  // The T0 image, its full snapshot in job kSource, and the destination.
  FS_VOLUME_INFO_def* Prepare(std::string* pImage) {
    const std::string source = Fat16(kSectors, 3);
    Snapshot(kSource, source, kSectors);
    *pImage = ReadWholeFile(source);
    return Destination(kSectors);
  }
  using DataMoverTest::Run;
};

// Writes at 1 s (T1) and 4 s (T2) of the snapshot's own continuous data, and
// at 1 s of the next job's: restoring to each point gives the image of that
// moment, byte for byte; every read-back list is given back.
TEST_F(PointInTimeRestoreTest, RestoresToEachPointEqualTheImagesOfThatMoment) {
  std::string t0;
  FS_VOLUME_INFO_def* dest = Prepare(&t0);
  ASSERT_NE(nullptr, dest);
  // Time values are two per millisecond: 2,000 is 1 s.
  const std::vector<Write> first = {{2000, 100, Bytes(3, 'a')}, {2002, 40, Bytes(1, 'k')}},
                           second = {{8000, 101, Bytes(40, 'p')}, {8100, 32767, Bytes(1, 'z')}},
                           next = {{2000, 0, Bytes(1, 'q')}, {2004, 9000, Bytes(2, 'r')}};
  std::vector<Write> own = first;
  own.insert(own.end(), second.begin(), second.end());
  Pair(kSource, 0, first);
  Pair(kSource, 1, second);
  Pair(kNext, 0, next);
  const std::string t1 = Apply(t0, first), t2 = Apply(t1, second), t3 = Apply(t2, next);
  const int lists = HeaderListsInUse();
  struct Case {
    DWORD seconds, next, nextSeconds;
    const std::string* image;
  } cases[] = {{0, 0, 0, &t0}, {2, 0, 0, &t1}, {5, 0, 0, &t2}, {60, kNext, 0, &t2}, {60, kNext, 2, &t3}};
  DWORD id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s, next job " << c.next << " at " << c.nextSeconds << " s");
    JOB_RECORD_def* j = Restore(++id, dest, c.seconds, c.next, c.nextSeconds);
    ASSERT_TRUE(Done(id));
    DM_S_Stop();  // "tDM" is done with the job before it is looked at
    EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
    EXPECT_EQ(nullptr, j->sDataMoverA.pvContReplayCursor);
    EXPECT_EQ(lists, HeaderListsInUse());
    const std::string expected = root / "expected.img";
    WriteWholeFile(expected, *c.image);
    int status = -1;
    EXPECT_EQ("", Run("cmp " + expected + " " + Partition() + " 2>&1", &status));
    EXPECT_EQ(0, status);
    DM_S_ClearPostedMessages();
  }
}

// A replay that stops early gives its cursor back: aborted between two runs,
// or failing to write a run past the destination's end (after a run it
// wrote), or failing to read a sector its control file names. Each case
// replays the data of a job of its own.
TEST_F(PointInTimeRestoreTest, AReplayAbortedOrFailedGivesItsReadBackCursorBack) {
  std::string t0;
  FS_VOLUME_INFO_def* dest = Prepare(&t0);
  ASSERT_NE(nullptr, dest);
  const int lists = HeaderListsInUse();
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::string dataInstead;  // the data file when not empty
    bool abort;
  } cases[] = {
      {"aborted", {{2000, 100, Bytes(3, 'a')}, {2002, 300, Bytes(2, 'b')}, {2004, 500, Bytes(1, 'c')}}, "", true},
      {"past the end", {{2000, 100, Bytes(3, 'a')}, {2002, kSectors + 10, Bytes(2, 'b')}}, "", false},
      {"short data", {{2000, 100, Bytes(3, 'a')}, {2002, 300, Bytes(2, 'b')}}, Bytes(3, 'a'), false},
  };
  DWORD id = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const DWORD replayed = id - 390;
    Pair(replayed, 0, c.writes, c.dataInstead);
    g_continuousCalls = 0;
    g_abortAtSecondRun = c.abort ? id : 0;
    JOB_RECORD_def* j = Restore(id, dest, 60, 0, 0, replayed);
    ASSERT_TRUE(Done(id));
    DM_S_Stop();  // "tDM" is done with the job before it is looked at
    EXPECT_EQ(static_cast<DWORD>(JOB_STATE_FAILED), j->eState);
    EXPECT_EQ(nullptr, j->sDataMoverA.pvContReplayCursor);
    EXPECT_EQ(lists, HeaderListsInUse());
    EXPECT_EQ(std::string(2048 * 512, '\0'), Slice(kStart + kSectors, 2048)) << "written past the destination";
    DM_S_ClearPostedMessages();
  }
}

}  // namespace
