// Job events in their two files, and job location lists kept where the job
// lives (the in-progress file, then the history record).
#include "jobs/JobFixture.h"

#include "foundation/Date.h"
#include "foundation/mlCat.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace jobs_test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The text of an event line after its date.
std::string Text(const std::string& line) {
  size_t at = line.find(" EV");
  return at == std::string::npos ? line : line.substr(at + 1);
}

TEST_F(JobTest, EventsLandNewestFirstInBothCopies) {
  ASSERT_EQ(1, JOB_S_Init());
  JOB_RECORD_def* j = Snapshot(1234, JOB_STATE_RUNNING);
  Activate(j);
  ASSERT_EQ(1, JOB_S_AddEvent(j, "EV1 first", "EV1"));
  ASSERT_EQ(1, JOB_S_WriteEventsToFile(1234, &j->sEventsList, 1, 1));
  JOB_FreeEventsList(&j->sEventsList);
  ASSERT_EQ(1, JOB_S_AddEvent(j, "EV2 second", "EV2"));
  ASSERT_EQ(1, JOB_S_WriteEventsToFile(1234, &j->sEventsList, 1, 1));
  const std::string folderCopy = data + "/events/1/2/3/EventsOfJob1234.txt";
  std::vector<std::string> lines = Lines(ReadWholeFile(folderCopy));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("EV2 second", Text(lines[0]));
  EXPECT_EQ("EV1 first", Text(lines[1]));
  lines = Lines(ReadWholeFile(OnLocation(location, "JOB1234/Events.txt")));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("EV2 second", Text(lines[0]));
  // The job finishes; an event added afterwards becomes the first line of both.
  Release(j);
  ASSERT_EQ(1, JOB_S_writeEventToCompletedJob(1234, "EV3 after the end", "EV3"));
  EXPECT_EQ("EV3 after the end", Text(Lines(ReadWholeFile(folderCopy))[0]));
  EXPECT_EQ("EV3 after the end", Text(Lines(ReadWholeFile(OnLocation(location, "JOB1234/Events.txt")))[0]));
  // A one-digit job keeps its file in the events folder itself.
  JOB_RECORD_def* seven = Snapshot(7, JOB_STATE_RUNNING);
  ASSERT_EQ(1, JOB_S_AddEvent(seven, std::string(400, 'L').c_str(), "L"));
  ASSERT_EQ(1, JOB_S_WriteEventsToFile(7, &seven->sEventsList, 0, 1));
  lines = Lines(ReadWholeFile(data + "/events/EventsOfJob7.txt"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(254u, lines[0].size());  // a long event is cut
  JOB_S_FreeJOBMemory(seven);
}

// The server's clock, far from the machine's: 1 January 2031 00:00:00 UTC.
constexpr LONGLONG kServerClockMs = 1924992000000LL;
LONGLONG ServerClock() { return kServerClockMs; }

// The dates of a job's events and its record's "Last Updated time" come
// from the server's clock (the one of the start and completion times), not
// from the machine's.
TEST_F(JobTest, EventDatesAndTheLastUpdateFollowTheServersClock) {
  ASSERT_EQ(1, JOB_S_Init());
  DATE_S_SetNowSource(ServerClock);
  const DWORD seconds = static_cast<DWORD>(kServerClockMs / 1000);
  char date[ML_CAT_DATE_SIZE];
  ml_catDateFormatToString(&seconds, date);
  JOB_RECORD_def* j = Snapshot(4321, JOB_STATE_RUNNING);
  Activate(j);
  const int added = JOB_S_AddEvent(j, "EV1 running", "EV1");
  const int written = JOB_S_WriteEventsToFile(4321, &j->sEventsList, 1, 1) &&
                      JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS) &&
                      JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS);
  JOB_FreeEventsList(&j->sEventsList);
  Release(j);
  const int completed = JOB_S_writeEventToCompletedJob(4321, "EV2 after the end", "EV2");
  DATE_S_SetNowSource(nullptr);
  ASSERT_EQ(1, added);
  ASSERT_EQ(1, written);
  ASSERT_EQ(1, completed);
  const std::vector<std::string> lines = Lines(ReadWholeFile(data + "/events/4/3/2/EventsOfJob4321.txt"));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(std::string(date) + " EV2 after the end", lines[0]);
  EXPECT_EQ(std::string(date) + " EV1 running", lines[1]);
  const std::string local = std::to_string(seconds + static_cast<DWORD>(DATE_ulLocalTimeZoneInSec.load()));
  EXPECT_NE(std::string::npos, Section(InProgress(), "JOB4321").find("Last Updated time\t=\t" + local + "\n"))
      << Section(InProgress(), "JOB4321");
}

TEST_F(JobTest, ASmallReplyEndsWithWholeLinesAndTheCutMark) {
  ASSERT_EQ(1, JOB_S_Init());
  for (const char* e : {"EVA one", "EVB two", "EVC three"}) ASSERT_EQ(1, JOB_S_writeEventToCompletedJob(1234, e, "EV"));
  char reply[4096];
  DWORD length = sizeof reply;
  ASSERT_EQ(1, JOB_S_GetJOBRunEventsFromFileByID(1234, 0, reply, &length));
  std::string all(reply, length);
  EXPECT_EQ(3, std::count(all.begin(), all.end(), '$'));
  EXPECT_NE(std::string::npos, all.find("EVC three$"));
  const size_t line = all.find('$') + 1;  // one whole line
  length = static_cast<DWORD>(line + 20);  // room for the first line and not the second
  ASSERT_EQ(1, JOB_S_GetJOBRunEventsFromFileByID(1234, 0, reply, &length));
  std::string cut(reply, length);
  EXPECT_EQ(all.substr(0, line) + "\n...\n$", cut);
  // Without the events folder copy the repository copy answers.
  std::filesystem::remove(data + "/events/1/2/3/EventsOfJob1234.txt");
  length = sizeof reply;
  ASSERT_EQ(1, JOB_S_GetJOBRunEventsFromFileByID(1234, 0, reply, &length));
  EXPECT_EQ(3, std::count(reply, reply + length, '$'));
  length = sizeof reply;
  EXPECT_EQ(0, JOB_S_GetJOBRunEventsFromFileByID(4321, 0, reply, &length));
  EXPECT_EQ(0u, length);
}

// A reader of the events never meets a file being written: while one thread
// rewrites a job's events and then adds events to its top, every read
// answers the whole list written before it or after it.
TEST_F(JobTest, AReaderSeesTheEventsWholeWhileTheyAreRewritten) {
  ASSERT_EQ(1, JOB_S_Init());
  JOB_RECORD_def* j = Snapshot(1234, JOB_STATE_RUNNING);
  Activate(j);
  for (const char* e : {"EV1 started", "EV2 halfway", "EV3 completed"}) ASSERT_EQ(1, JOB_S_AddEvent(j, e, "EV"));
  ASSERT_EQ(1, JOB_S_WriteEventsToFile(1234, &j->sEventsList, 0, 1));
  // An event added to the top, as to a finished job (without its notification).
  JOB_EVENT_def later{};
  snprintf(later.szText, sizeof later.szText, "17 Dec 2026 01:53:32 EV4 later");
  LIST_ENTRY one;
  InitializeHeadList(&one);
  InsertTailList(&one, &later.sListEntry);
  constexpr int kRewrites = 40, kAdded = 10;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kRewrites; ++i) EXPECT_EQ(1, JOB_S_WriteEventsToFile(1234, &j->sEventsList, 0, 1));
    for (int i = 0; i < kAdded; ++i) EXPECT_EQ(1, JOB_S_WriteEventsToFile(1234, &one, 1, 1));
    writing = false;
  });
  int reads = 0, added = 0;
  std::string torn;
  while (writing && torn.empty()) {
    char reply[8192];
    DWORD length = sizeof reply;
    const int r = JOB_S_GetJOBRunEventsFromFileByID(1234, 0, reply, &length);
    const std::string text(reply, r ? length : 0);
    ++reads;
    // Newest first: the added events, then the three of the list.
    const size_t list = text.find(" EV3 completed$");
    const int now = static_cast<int>(std::count(text.begin(), text.end(), '$')) - 3;
    if (!r || list == std::string::npos || text.find(" EV2 halfway$", list) == std::string::npos ||
        text.find(" EV1 started$", list) == std::string::npos || now < added ||
        static_cast<size_t>(std::count(text.begin(), text.begin() + list, '$')) != static_cast<size_t>(now))
      torn = "read " + std::to_string(reads) + ": [" + text + "]";
    added = now;
  }
  writer.join();
  EXPECT_EQ("", torn);
  char reply[8192];
  DWORD length = sizeof reply;
  ASSERT_EQ(1, JOB_S_GetJOBRunEventsFromFileByID(1234, 0, reply, &length));
  EXPECT_EQ(kAdded + 3, std::count(reply, reply + length, '$'));
  Release(j);
}

TEST_F(JobTest, RemovingTheLastEventsFileRemovesTheEmptyFolders) {
  ASSERT_EQ(1, JOB_S_Init());
  ASSERT_EQ(1, JOB_S_writeEventToCompletedJob(1234, "EV one", "EV"));
  ASSERT_EQ(1, JOB_S_writeEventToCompletedJob(1567, "EV two", "EV"));
  ASSERT_EQ(1, JOB_S_RemoveEventsFile(1234));
  EXPECT_FALSE(std::filesystem::exists(data + "/events/1/2"));
  EXPECT_TRUE(std::filesystem::exists(data + "/events/1/5/6/EventsOfJob1567.txt"));
  ASSERT_EQ(1, JOB_S_RemoveEventsFile(1567));
  EXPECT_FALSE(std::filesystem::exists(data + "/events"));
  EXPECT_TRUE(std::filesystem::exists(data));
}

TEST_F(JobTest, AListMovesFromTheInProgressFileToTheHistory) {
  ASSERT_EQ(1, JOB_S_Init());
  JOB_RECORD_def* j = Snapshot(100, JOB_STATE_RUNNING);
  Activate(j);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(100, 0xa1b2, 1));
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(100, 0xc3d4, 2));
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(100, 0xa1b2, 1));  // listed already
  EXPECT_NE(std::string::npos, Section(InProgress(), "JOB100").find("Repository Locations\t=\t0x0000a1b2|1,0x0000c3d4|2,\n"));
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_HISTORY));
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_MoveLocationListToHistory(100));
  Release(j);
  EXPECT_EQ("0x0000a1b2|1,0x0000c3d4|2,", history.Get(100, "Repository Locations"));
  // From now on the list lives in the history record.
  EXPECT_EQ(0, JOB_LOCATION_LIST_S_RemoveJobLocation(100, 0xc3d4, 1));  // listed with another kind
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_RemoveMirrorLocations(100));
  EXPECT_EQ("0x0000a1b2|1,", history.Get(100, "Repository Locations"));
  char text[JOB_LOCATION_LIST_TEXT_SIZE];
  DWORD job = 0;
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_GetJobLocationsString("JOB100\\MBLK0000.DAT", text, sizeof text, &job));
  EXPECT_EQ(100u, job);
  EXPECT_STREQ("0x0000a1b2|1,", text);
  EXPECT_EQ(12u, JOB_LOCATION_LIST_S_JobIDFromName("JOB12\\x"));
  EXPECT_EQ(12u, JOB_LOCATION_LIST_S_JobIDFromName("D:\\repo\\JOB12/history_record.txt"));
}

TEST_F(JobTest, ListsKeepNineteenItemsAndParseUpToABadItem) {
  ASSERT_EQ(1, history.Record(101));
  for (DWORD l = 1; l <= 20; ++l) ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(101, l, 1));
  const std::string stored = history.Get(101, "Repository Locations");
  EXPECT_EQ(19u * 13u, stored.size());
  DWORD loc = 0, kind = 0;
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_GetNextLocation(101, 19, &loc, &kind, nullptr));
  EXPECT_EQ(0u, loc);
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_GetNextLocation(101, 5, &loc, &kind, nullptr));
  EXPECT_EQ(6u, loc);
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_GetNextLocation(0, 77, &loc, &kind, "0x0000a1b2|1,"));
  EXPECT_EQ(0u, loc);  // a previous ID not listed
  EXPECT_EQ(0u, kind);
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_GetNextLocation(0, 0xa1b2, &loc, &kind, "0x0000a1b2|1,0xZZ,0x0000c3d4|2,"));
  EXPECT_EQ(0u, loc);  // the bad item ended the list
  // A job that no record documents has no list to write.
  EXPECT_EQ(0, JOB_LOCATION_LIST_S_AddJobLocation(555, 1, 1));
}

TEST_F(JobTest, ConcurrentAddsToOneListAllLand) {
  ASSERT_EQ(1, history.Record(102));
  std::vector<std::thread> threads;
  for (DWORD t = 1; t <= 8; ++t)
    threads.emplace_back([t] { EXPECT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(102, 0x100 + t, 1)); });
  for (auto& t : threads) t.join();
  const std::string stored = history.Get(102, "Repository Locations");
  EXPECT_EQ(8u * 13u, stored.size());
  for (DWORD t = 1; t <= 8; ++t) {
    char item[16];
    snprintf(item, sizeof item, "0x%08x|1,", 0x100 + t);
    EXPECT_NE(std::string::npos, stored.find(item)) << item;
  }
}

}  // namespace
}  // namespace jobs_test
