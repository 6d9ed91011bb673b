// Browse information read by request masks, the chain searches, the indexed
// job table's values and updates, and the history record files.
#include "jobs/JobFixture.h"

#include "jobs/QvdbAccess.h"
#include "security/Security.h"
#include "service/State.h"

#include <cstdio>
#include <filesystem>

// Stores job records as key and value texts in a test history database, then checks what the
// browse readers, the chain searches, the job index and the record files make of them. JOB_S_Init
// fills the index from the records present at that moment, so tests that use the index store their
// records first. A job recorded later stays out of it until JOB_S_UpdateJobInIndex is called.
// Expected values come from a second source where there is one: ColumnValue walks the index table,
// ZlibRaw asks Python for a checksum, and the record file is compared with a dump of the same job.
int SECURITY_IsFATSnapshot(DWORD dwJobId);

namespace jobs_test {
namespace {

// A completed snapshot of policy 5 in the history.
void Completed(TestHistoryDb& h, DWORD id, const std::string& volume, const std::string& start,
               const std::string& volumeType = "7", const std::string& state = "67") {
  // "Volume ID" is hexadecimal text without a prefix, so "1a2b" is what the searches below ask for
  // as 0x1a2b. The class name carries 0x1a2b whatever volume is passed. A failed assertion leaves
  // just this helper, and the calling test runs on.
  ASSERT_EQ(1, h.Record(id, {{"Type", "1"},
                             {"Sub-Type", "1"},
                             {"State", state},
                             {"Start time", start},
                             {"Volume ID", volume},
                             {"MGR Action Item ID", "5"},
                             {"Action ITEM", "5"},
                             {"Volume Type", volumeType},
                             {"Size", "1600"},
                             {"Class user friendly name", "Signature 0x1a2b on host7 VolLetter C:"}}));
}

TEST_F(JobTest, AMaskReadsOnlyWhatItAsksWithTheDefaultsOfMissingKeys) {
  ASSERT_EQ(1, history.Record(60, {{"Type", "1"}, {"Sub-Type", "2"}, {"Job name", "kept"}}));
  JOB_BROWSE_INFO_def info;
  // The structure is both request and answer: a nonzero field asks for its key, a zero field is
  // left alone. It has to be cleared before the marks are set, or stray bytes would count as
  // requests. The type comes back without being asked for.
  memset(&info, 0, sizeof info);
  ASSERT_EQ(1, JOB_S_GetJOBBrowseInfoFromFileByID(60, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1));
  EXPECT_EQ(1u, info.dwType);
  EXPECT_EQ(0u, info.dwSubType);  // not asked
  EXPECT_EQ(0, info.szJobName[0]);

  // Clears the answers of the first read, which would otherwise act as marks in the second.
  memset(&info, 0, sizeof info);
  info.dwSubType = info.dwContentAware = info.dwState = 1;
  info.iRepairJob = info.iCheckPointJob = info.iPolicy = 1;
  // A text field is asked for by a nonzero first character, which the answer then overwrites.
  info.szJobName[0] = 1;
  ASSERT_EQ(1, JOB_S_GetJOBBrowseInfoFromFileByID(60, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1));
  EXPECT_EQ(2u, info.dwSubType);
  EXPECT_EQ(1u, info.dwContentAware);
  // Record 60 lacks these keys, so the mark 1 must give way to the default -1; a field still
  // holding 1 would mean the key was passed over.
  EXPECT_EQ(-1, info.iRepairJob);
  EXPECT_EQ(-1, info.iCheckPointJob);
  EXPECT_EQ(-1, info.iPolicy);
  EXPECT_EQ(static_cast<DWORD>(JOB_NO_STATE), info.dwState);
  EXPECT_STREQ("kept", info.szJobName);

  // A job without a type, and one that is not there.
  ASSERT_EQ(1, history.Record(61, {{"State", "67"}}));
  // Without "Type" the read fails, yet it still sets the state, and to JOB_NO_STATE rather than
  // the stored 67.
  memset(&info, 0, sizeof info);
  EXPECT_EQ(0, JOB_S_GetJOBBrowseInfoFromFileByID(61, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1));
  EXPECT_EQ(static_cast<DWORD>(JOB_NO_STATE), info.dwState);
  EXPECT_EQ(0, JOB_S_GetJOBBrowseInfoFromFileByID(62, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1));
}

TEST_F(JobTest, TheInProgressFileIsReadByTheSameMask) {
  ASSERT_EQ(1, JOB_S_Init());
  JOB_RECORD_def* j = Snapshot(63, JOB_STATE_RUNNING);
  // The job is made active and written in the in-progress mode before the read, because this read
  // takes its values from the in-progress file and not from the history.
  Activate(j);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  ASSERT_EQ(1, JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  JOB_BROWSE_INFO_def info;
  memset(&info, 0, sizeof info);
  info.dwState = info.dwVolumeID = info.dwShowUntil = info.dwLastValidMegaBlock = 1;
  info.szClassUserFriendlyName[0] = 1;
  ASSERT_EQ(1, JOB_S_GetJOBBrowseInfoFromFileByID(63, JOB_BROWSE_INFO_FROM_INPROGRESS, &info, 1, 0));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_RUNNING), info.dwState);
  EXPECT_EQ(0x1a2bu, info.dwVolumeID);
  EXPECT_EQ(static_cast<DWORD>(JOB_SHOW_UNTIL_NEVER), info.dwShowUntil);
  // The mark was 1, so the 0 here is a value that was read and not a field left untouched.
  EXPECT_EQ(0u, info.dwLastValidMegaBlock);
  EXPECT_STREQ("Signature 0x1a2b on host7 VolLetter C:", info.szClassUserFriendlyName);
  Release(j);
}

TEST_F(JobTest, AFatSnapshotIsKnownByItsVolumeType) {
  Completed(history, 70, "1a2b", "100", "5");
  Completed(history, 71, "1a2b", "100", "10");
  Completed(history, 72, "1a2b", "100", "7");
  // Has volume type 5 like job 70 but is of type 2, so the answer must depend on the job type as
  // well as the volume type.
  ASSERT_EQ(1, history.Record(73, {{"Type", "2"}, {"Volume Type", "5"}}));
  EXPECT_EQ(1, SECURITY_IsFATSnapshot(70));
  EXPECT_EQ(1, SECURITY_IsFATSnapshot(71));
  EXPECT_EQ(0, SECURITY_IsFATSnapshot(72));
  EXPECT_EQ(0, SECURITY_IsFATSnapshot(73));  // a restore
  EXPECT_EQ(0, SECURITY_IsFATSnapshot(74));  // no such job
}

TEST_F(JobTest, ChainSearchesFallBackToTheIndexAndTheLatestStartWins) {
  Completed(history, 80, "1a2b", "1000");
  Completed(history, 81, "1a2b", "3000");
  Completed(history, 82, "1a2b", "5000", "7", "69");  // failed
  Completed(history, 83, "9999", "6000");             // another volume
  // The catalog record has no volume of its own; what ties it to volume 0x1a2b is its "Snapshot
  // Job", 81.
  ASSERT_EQ(1, history.Record(84, {{"Type", "3"},
                                   {"Sub-Type", "1"},
                                   {"State", "67"},
                                   {"MGR Action Item ID", "5"},
                                   {"Snapshot Job", "81"}}));
  // Comes after the records, since the searches below fall back to the index that this call fills.
  ASSERT_EQ(1, JOB_S_Init());
  // The state file names a job that is no longer in the history.
  ASSERT_EQ(1, STATE_S_SetChainStatus(5, 0x1a2b, JOB_LAST_SUCCESSFUL_SNAPSHOT_STATUS, "JOB79"));
  // JOB79 has no record, so the index decides. Job 82 failed and job 83 is on another volume,
  // though both started later; of 80 (start 1000) and 81 (start 3000) the later one wins.
  EXPECT_EQ(81u, JOB_S_GetLastHistoryValidSnapShot(5, 0x1a2b));
  EXPECT_TRUE(TraceHas("JOB_S_GetLastHistoryValidSnapShot: Starting the search in history file"));
  ASSERT_EQ(1, STATE_S_SetChainStatus(5, 0x1a2b, JOB_LAST_SUCCESSFUL_SNAPSHOT_STATUS, "JOB80"));
  EXPECT_EQ(80u, JOB_S_GetLastHistoryValidSnapShot(5, 0x1a2b));  // the mark wins while it is readable
  EXPECT_EQ(0u, JOB_S_GetLastHistoryValidSnapShot(6, 0x1a2b));
  EXPECT_EQ(84u, JOB_S_GetLastHistoryValidFullCatalog(5, 0x1a2b));
  EXPECT_EQ(0u, JOB_S_GetLastHistoryValidFullCatalog(5, 0x9998));
  // The outputs that should end as 0 start as 1, so the checks prove that the call wrote them.
  DWORD snapshot = 0, restore = 1, restored = 1;
  // The chain mark still names JOB80 here, but this search returns 81: it goes by the latest start
  // and not by the mark.
  ASSERT_EQ(1, JOB_S_GetLastHistoryValidSnapShotAndRestore(5, 0x1a2b, 0x77, &snapshot, &restore, &restored));
  EXPECT_EQ(81u, snapshot);
  EXPECT_EQ(0u, restore);
  EXPECT_EQ(0u, restored);
}

TEST_F(JobTest, ProgressFollowsTheJobKind) {
  JOB_RECORD_def j{};
  FSI_VOLUME_MAP_def map{};
  // With 99 valid blocks the full snapshot's divisor is 99 + 1 = 100, so the percentage equals the
  // blocks counted. The differential's divisor is 10 + 1 = 11, and 500 / 11 is cut down to 45.
  map.dwNumberOfValidBlocks = 99;
  map.dwInitialNumberOfValidBlocks = 10;
  j.psVolumeMap = &map;
  j.eType = JOB_TYPE_SNAPSHOT;
  j.dwTotalNumberOfBlocksRead = 49;
  EXPECT_EQ(50u, JOB_S_CalculateJobProgress(&j));  // (49 + 1) * 100 / 100
  j.eSubType = JOB_SUB_TYPE_DIFFERENTIAL;
  j.dwTotalNumberOfBlocksRead = 94;
  EXPECT_EQ(45u, JOB_S_CalculateJobProgress(&j));  // (10 + 94 - 99) * 100 / 11
  j.eType = JOB_TYPE_RESTORE;
  j.eSubType = JOB_SUB_TYPE_FULL;
  // A restore counts its restored blocks and ignores the blocks read, still 94 from the step
  // above. Nothing is added to the count: 25 + 1 would have given 26.
  j.sMount.dwRestoredBlocks = 25;
  EXPECT_EQ(25u, JOB_S_CalculateJobProgress(&j));
  // With this flag set the restore is measured by blocks read again, (49 + 1) * 100 / 100 = 50,
  // while the restored count is still 25.
  j.flContinuousSnapshot = 1;  // no continuous data yet
  j.dwTotalNumberOfBlocksRead = 49;
  EXPECT_EQ(50u, JOB_S_CalculateJobProgress(&j));
}

// The CRC-32 of Python's zlib of a text, as this server keeps it (start
// value all ones, no final inversion: the complement of zlib's).
DWORD ZlibRaw(const std::string& text) {
  // Python's complement is a negative number, and the mask turns it into the unsigned 32-bit
  // value. The single quotes keep a text with blanks, such as "disk3 part2", in one argument, so
  // the text must not contain a single quote itself.
  FILE* p = popen(("python3 -c 'import zlib,sys; print((~zlib.crc32(sys.argv[1].encode())) & 0xffffffff)' '" + text +
                   "'")
                      .c_str(),
                  "r");
  // Stays 0 if Python cannot be run or prints no number, which then shows as a failed comparison
  // in the caller.
  unsigned long v = 0;
  if (p) {
    if (fscanf(p, "%lu", &v) != 1) v = 0;
    pclose(p);
  }
  return static_cast<DWORD>(v);
}

TEST_F(JobTest, IndexValuesMatchZlib) {
  int malformed = 0;
  // The drive letter fills the top byte and the low 24 bits of the host name's checksum fill the
  // rest, so 'C' gives 0x43 at the top.
  EXPECT_EQ((static_cast<DWORD>('C') << 24) + (ZlibRaw("host7") & 0xFFFFFF),
            JOB_CalculateVolumeIndexValue("Signature 0x1a2b on host7 VolLetter C:", &malformed));
  EXPECT_EQ(0, malformed);
  // A SAN volume has no drive letter: the top byte is 'S' (0x53), and the checksum covers just the
  // text after "SAN_Layout ".
  const DWORD san = JOB_CalculateVolumeIndexValue("Signature 0x11 on SAN_Layout disk3 part2", &malformed);
  EXPECT_EQ(0x53u, san >> 24);
  EXPECT_EQ(ZlibRaw("disk3 part2") & 0xFFFFFF, san & 0xFFFFFF);
  EXPECT_EQ(0u, JOB_CalculateVolumeIndexValue("plain text", &malformed));
  // The drive letter stands before the host here, the reverse of the expected order, and that is
  // reported through the flag.
  JOB_CalculateVolumeIndexValue("VolLetter C: on host7", &malformed);
  EXPECT_EQ(1, malformed);
  // Texts: one byte, two, three (the checksum's low 16 bits), a high second byte.
  EXPECT_EQ(static_cast<DWORD>('a') << 24, JOB_CalculateIndexValueFromString("a"));
  EXPECT_EQ((static_cast<DWORD>('a') << 24) + (static_cast<DWORD>('b') << 16), JOB_CalculateIndexValueFromString("ab"));
  // The checksum covers the whole text "abc", not just the part after the first two bytes.
  EXPECT_EQ(JOB_CalculateIndexValueFromString("ab") + (ZlibRaw("abc") & 0xFFFF), JOB_CalculateIndexValueFromString("abc"));
  // The second byte counts as a signed char: 0xff is -1, and -1 * 65536 is 0xFFFF0000. Adding it
  // to 0x61000000 wraps to 0x60FF0000, so a high second byte lowers the top byte by one. Stored
  // index values depend on this.
  EXPECT_EQ(0x61000000u + 0xFFFF0000u, JOB_CalculateIndexValueFromString("a\xff"));
  EXPECT_EQ(0u, JOB_CalculateIndexValueFromString(""));
  char os[JOB_CLIENT_OS_SIZE];
  // Goes in as the buffer size and comes back as the length of the text found, 7 for "Linux 6". It
  // is therefore set again before the next call, which would otherwise see a buffer of 7 bytes.
  DWORD length = sizeof os;
  EXPECT_EQ(1, JOB_ExtractValueFromOSInformation("Build=7#Agent OS=Linux 6#More", JOB_OS_INFORMATION_KEY, os, &length));
  EXPECT_STREQ("Linux 6", os);
  EXPECT_EQ(7u, length);
  length = sizeof os;
  EXPECT_EQ(0, JOB_ExtractValueFromOSInformation("Build=7", JOB_OS_INFORMATION_KEY, os, &length));
}

// The node values of a job: one walk of the table per column.
DWORD ColumnValue(DWORD job, int column) {
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  // 0xDEAD is returned when no node belongs to the job, which keeps "not indexed" apart from a
  // stored 0 such as a failed job's size.
  DWORD value = 0, found = 0xDEADu;
  // Goes through the whole column without stopping at a match, so the call that ends the walk is
  // reached whatever was found.
  for (int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, column, &data, &value, &cursor, 0); cursor && more;
       more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, column, &data, &value, &cursor))
    if (static_cast<JOB_INDEX_INFO_def*>(data)->dwJobID == job) found = value;
  TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  return found;
}

TEST_F(JobTest, TheIndexIsFilledUpdatedAndEmptied) {
  Completed(history, 90, "1a2b", "1000");
  Completed(history, 91, "1a2b", "2000", "7", "69");  // failed: size 0
  ASSERT_EQ(1, history.Record(92, {{"Type", "1"}, {"Sub-Type", "3"}, {"State", "67"}}));  // consolidation
  ASSERT_EQ(1, JOB_S_Init());
  // The same "Size" of 1600 is stored for jobs 90 and 91; just the completed one keeps it in the
  // index.
  EXPECT_EQ(1600u, ColumnValue(90, JOB_INDEX_COLUMN_SIZE));
  EXPECT_EQ(0u, ColumnValue(91, JOB_INDEX_COLUMN_SIZE));
  EXPECT_EQ(0xDEADu, ColumnValue(92, JOB_INDEX_COLUMN_JOB_ID));  // not indexed
  EXPECT_EQ(257u, ColumnValue(90, JOB_INDEX_COLUMN_TYPE));
  EXPECT_EQ((static_cast<DWORD>('C') << 24) + (ZlibRaw("host7") & 0xFFFFFF), ColumnValue(90, JOB_INDEX_COLUMN_VOLUME));
  // A job without a node gets one.
  Completed(history, 93, "1a2b", "3000");
  // The record was written after JOB_S_Init, and storing a record does not touch the index.
  EXPECT_EQ(0xDEADu, ColumnValue(93, JOB_INDEX_COLUMN_JOB_ID));
  ASSERT_EQ(1, JOB_S_UpdateJobInIndex(93, JOB_BROWSE_INFO_FROM_HISTORY, 0, 1));
  EXPECT_EQ(3000u, ColumnValue(93, JOB_INDEX_COLUMN_START_TIME));
  // Adds one key to the existing record and keeps the others. The start time of 3000 remains, so
  // the update gives a duration of 3600 - 3000 = 600.
  ASSERT_EQ(1, history.Record(93, {{"Completion time", "3600"}}));
  ASSERT_EQ(1, JOB_S_UpdateJobInIndex(93, JOB_BROWSE_INFO_FROM_HISTORY, 0, 1));
  EXPECT_EQ(600u, ColumnValue(93, JOB_INDEX_COLUMN_DURATION));
  JOB_INDEX_INFO_def node{};
  ASSERT_EQ(1, JOB_S_GetJobInfoFromTBLIndx(93, &node));
  EXPECT_EQ(5u, node.dwPolicyID);
  EXPECT_EQ(1, JOB_S_RemoveJobFromIndex(93, 0));
  // The node is gone after the first removal, and removing it again reports 0.
  EXPECT_EQ(0, JOB_S_RemoveJobFromIndex(93, 0));
}

TEST_F(JobTest, HistoryRecordFilesAreTheSlotImageAndTheRebuildSkipsFailedJobs) {
  Completed(history, 7, "1a2b", "1000");
  Completed(history, 8, "1a2b", "2000", "7", "69");  // failed
  Completed(history, 9, "1a2b", "3000", "7", "34");  // running
  // The empty file asks for the rebuild by its mere presence, and must be there before JOB_S_Init
  // looks for it.
  WriteWholeFile(data + "/" JOB_REBUILD_HISTORY_RECORDS_FLAG, "");
  ASSERT_EQ(1, JOB_S_Init());
  ASSERT_EQ(2048u, ReadWholeFile(OnLocation(location, "JOB7/history_record.txt")).size());
  EXPECT_TRUE(TraceHas("JOB_RecreateAllJobHistoryRecordFiles: Finished! gone through 1 jobs"));
  // Writing the file listed its location in the record: the next write holds it.
  ASSERT_EQ(1, JOB_S_WriteJobHistoryRecordFile(7));
  const std::string file = ReadWholeFile(OnLocation(location, "JOB7/history_record.txt"));
  ASSERT_EQ(2048u, file.size());
  char image[2048] = {};
  // Dumped after the second write, when record and file both hold the location. A dump compared
  // with the first file would differ by that entry.
  ASSERT_EQ(1, QVDB_ACCESS_S_DumpJob(history.Handle(), 7, image, sizeof image));
  // The length is given so that zero bytes inside the image are compared too, over all 2048 bytes.
  EXPECT_EQ(std::string(image, sizeof image), file);
  EXPECT_FALSE(std::filesystem::exists(OnLocation(location, "JOB8/history_record.txt")));
  EXPECT_FALSE(std::filesystem::exists(OnLocation(location, "JOB9/history_record.txt")));
  EXPECT_TRUE(std::filesystem::exists(data + "/" JOB_REBUILD_HISTORY_RECORDS_FLAG));  // left in place
}

TEST_F(JobTest, TheDebugStateFileIsWrittenOnlyWhileAsked) {
  // Returns 1 although nothing is written, so a caller cannot tell from the result whether the
  // file is on.
  EXPECT_EQ(1, JOB_S_DebugUpdateJobStatus(1, 5, 30));
  EXPECT_FALSE(std::filesystem::exists(data + "/DebugJobsState.txt"));
  GEN_flDebugPrintJobState = 1;
  EXPECT_EQ(1, JOB_S_DebugUpdateJobStatus(1, 5, 30));
  // The first argument picks the line: 1 writes the state, 2 the type, and 3 is refused with 0
  // even while the file is on.
  EXPECT_EQ(1, JOB_S_DebugUpdateJobStatus(2, 5, 4));
  EXPECT_EQ(0, JOB_S_DebugUpdateJobStatus(3, 5, 4));
  // The switch is a global, so it is turned off again before other tests run.
  GEN_flDebugPrintJobState = 0;
  const std::string text = ReadWholeFile(data + "/DebugJobsState.txt");
  EXPECT_NE(std::string::npos, text.find("Job State 5\t=\t30\n"));
  EXPECT_NE(std::string::npos, text.find("Job Type 5\t=\t4\n"));
  EXPECT_EQ(1, JOB_S_LockAllJobsMirrorLocationsFromUnmount(5));
  EXPECT_EQ(1, JOB_S_UnlockAllJobsMirrorLocationsFromUnmount(5));
}

}  // namespace
}  // namespace jobs_test

namespace jobs_test {
namespace {

LIST_ENTRY* OneEvent(JOB_RECORD_def* holder, const char* text) {
  // The returned list lives inside the holder and is valid as long as the holder is. Events add
  // up, so the caller empties the list before using the holder again.
  JOB_S_AddEvent(holder, text, "EV");
  return &holder->sEventsList;
}

TEST_F(JobTest, PurgeReportsMarkOnlyCompletedDatabaseSnapshots) {
  ASSERT_EQ(1, JOB_S_Init());
  Completed(history, 110, "1a2b", "1000");  // its class name names no database kind
  // Completed, and its class name has the " for 1 on mail" form that job 110 lacks. Job 112 has
  // that form too but is still running (state 34).
  ASSERT_EQ(1, history.Record(111, {{"Type", "1"}, {"State", "67"}, {"Purge Exchange Logs Require", "1"},
                                    {"Class user friendly name", "Signature 0x5 for 1 on mail VolLetter E:"}}));
  ASSERT_EQ(1, history.Record(112, {{"Type", "1"}, {"State", "34"},
                                    {"Class user friendly name", "Signature 0x6 for 1 on mail VolLetter F:"}}));
  JOB_RECORD_def* holder = Snapshot(900);
  // A writable array and not a literal, because the call replaces the carriage return and the line
  // feed in place with one blank each.
  char text[] = "agent\r\nreply";
  // Returns 1 though no mark is written: a snapshot of no database kind is passed over, not
  // treated as an error. Job 112 below, not completed, gets 0.
  EXPECT_EQ(1, JOB_S_UpdatePurgeLogsInConfigurationFile(110, 1, OneEvent(holder, "EV purged"), text));
  EXPECT_EQ("", history.Get(110, "Exchange Logs Purged"));
  EXPECT_STREQ("agent  reply", text);
  JOB_FreeEventsList(&holder->sEventsList);
  EXPECT_EQ(1, JOB_S_UpdatePurgeLogsInConfigurationFile(111, 1, OneEvent(holder, "EV purged"), text));
  EXPECT_EQ("1", history.Get(111, "Exchange Logs Purged"));
  // A reported purge also clears the request, so the two keys change together.
  EXPECT_EQ("0", history.Get(111, "Purge Exchange Logs Require"));
  JOB_FreeEventsList(&holder->sEventsList);
  EXPECT_EQ(0, JOB_S_UpdatePurgeLogsInConfigurationFile(112, 1, OneEvent(holder, "EV purged"), text));
  EXPECT_EQ("", history.Get(112, "Exchange Logs Purged"));
  JOB_S_FreeJOBMemory(holder);
}

}  // namespace
}  // namespace jobs_test
