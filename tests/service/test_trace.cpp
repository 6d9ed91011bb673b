// The trace log: line format, splitting, the call-site filter, the module
// mask, many writers and numbering across a restart.
#include "foundation/EventLog.h"

#include "foundation/Date.h"
#include "platform/KernelObjects.h"
#include "common/LogFixture.h"

#include <cstdlib>
#include <map>
#include <thread>

// Checks trace lines by writing them and reading them back, either whole or as the text that
// RecordText takes out of them. The clock source, the trace level and the module mask are
// process-wide, so TearDown puts them back before the base class cleans up; otherwise a level or
// mask set by one test would hide lines of the next. The last test also looks at the files
// themselves, at their record size and at the running line number.
class TraceTest : public LoggingTest {
 protected:
  void TearDown() override {
    DATE_S_SetNowSource(nullptr);
    EVENT_LOG_iTraceLevel = 1;
    EVENT_LOG_dwModuleMasking = 0xFFFFFFFFu;
    LoggingTest::TearDown();
  }
  // Has to use the same format as the log: lower-case hex, padded with blanks to at least four
  // places, so thread 255 reads as "  ff".
  static std::string Tid() {
    char b[16];
    snprintf(b, sizeof b, "%4x", GetCurrentThreadId());
    return b;
  }
};

TEST_F(TraceTest, LinesShowDateThreadLevelAndModule) {
  // The zone is set before the log reads its time zone parameters, because the expected stamp is
  // the UTC reading of the fixed clock.
  setenv("TZ", "UTC", 1);
  tzset();
  DATE_S_SetNowSource([]() -> LONGLONG { return 1307009103127LL; });  // Thu 2 Jun 2011 10:05:03.127 UTC
  EVENT_LOG_SetTimeZoneParameters();
  EXPECT_EQ(1, EventLog(4, GENERAL, "info %d\n", 1));
  EventLog(8, MGR, "warning");
  EventLog(14, REP, "error");
  EventLog(50, INI, "banner");
  EventLog(0, LIB, "low");
  EventLog(30, DM, "high");
  std::string stamp = "[Jun 2 10:05:03:127](" + Tid() + ")";
  std::vector<std::string> lines = MyTraceLines();
  ASSERT_EQ(6u, lines.size());
  // The number chooses the letter and the arrow: 0 and 4 give I, 8 gives W with a longer arrow, 14
  // and 30 give E with the longest. Level 50 prints Always without its number and has no tab
  // before the colon. Module names are padded to nine characters, and the newline that ended the
  // format is gone.
  EXPECT_EQ(stamp + "->I4.GENERAL  \t:\tinfo 1", lines[0]);
  EXPECT_EQ(stamp + "-->W8.MGR      \t:\twarning", lines[1]);
  EXPECT_EQ(stamp + "--->E14.REP      \t:\terror", lines[2]);
  EXPECT_EQ(stamp + "->Always.INI      :\tbanner", lines[3]);
  EXPECT_EQ(stamp + "->I0.LIB      \t:\tlow", lines[4]);
  EXPECT_EQ(stamp + "--->E30.DM       \t:\thigh", lines[5]);
}

TEST_F(TraceTest, LongMessagesSplitInto196CharacterPiecesJoinedByDots) {
  std::string message;
  // 500 characters make pieces of 196, 196 and 108. The alphabet repeats every 26, so the pieces
  // start with A, O and C, and a cut in the wrong place shows up in the comparison.
  for (int i = 0; i < 500; ++i) message += static_cast<char>('A' + i % 26);
  EventLog(4, GENERAL, "%s", message.c_str());
  std::vector<std::string> lines = MyTraceLines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(message.substr(0, 196) + "..", RecordText(lines[0]));
  EXPECT_EQ(".." + message.substr(196, 196) + "..", RecordText(lines[1]));
  EXPECT_EQ(".." + message.substr(392), RecordText(lines[2]));
  // Exactly 196 characters stay one record.
  EventLog(4, GENERAL, "%s", message.substr(0, 196).c_str());
  EXPECT_EQ(message.substr(0, 196), RecordText(MyTraceLines().back()));
}

TEST_F(TraceTest, TextIsNeverFormattedTwice) {
  EventLog(4, GENERAL, "%s", "100% sure %d %s");
  EXPECT_EQ("100% sure %d %s", RecordText(MyTraceLines().back()));
  // The text is 195 + 8 + 100 = 303 characters, so the cut at 196 falls between the first "%" and
  // its "s". If a piece were used as a format again, its conversions would look for arguments that
  // do not exist.
  std::string message = std::string(195, '-') + "%s%n%s%n" + std::string(100, '%');
  EventLog(4, GENERAL, "%s", message.c_str());
  std::vector<std::string> lines = MyTraceLines();
  EXPECT_EQ(message.substr(0, 196) + "..", RecordText(lines[lines.size() - 2]));
  EXPECT_EQ(".." + message.substr(196), RecordText(lines.back()));
}

TEST_F(TraceTest, TheCallSiteFilterFormatsNothingAtOrBelowTheLevel) {
  EVENT_LOG_iTraceLevel = 14;
  int formatted = 0;
  // Counts how often the arguments are evaluated. It stays at 3 only if EVENT_LOG_TRACE tests the
  // level first; of the eight levels 16, 18 and 50 are above 14, and 14 itself is dropped.
  auto count = [&formatted] { return ++formatted; };
  for (int level : {4, 6, 8, 12, 14, 16, 18, 50}) EVENT_LOG_TRACE(level, GENERAL, "level %d %d", level, count());
  EXPECT_EQ(3, formatted);
  std::vector<std::string> lines = MyTraceLines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("level 16 1", RecordText(lines[0]));
  EXPECT_EQ("level 18 2", RecordText(lines[1]));
  EXPECT_EQ("level 50 3", RecordText(lines[2]));
}

TEST_F(TraceTest, MaskEnabledFlagAndInitialisationGateEveryLine) {
  EVENT_LOG_dwModuleMasking = ~(1u << GENERAL);
  EXPECT_EQ(0, EventLog(18, GENERAL, "masked"));
  // The mask has 32 bits and the module number wraps around in it, so GENERAL + 32 shares the bit
  // of GENERAL and is masked as well.
  EXPECT_EQ(0, EventLog(18, GENERAL + 32, "masked too"));
  EXPECT_EQ(1, EventLog(18, MGR, "not masked"));
  EVENT_LOG_dwModuleMasking = 0xFFFFFFFFu;
  EVENT_LOG_flIsInitialized = 0;
  EXPECT_EQ(0, EventLog(18, MGR, "before start-up"));
  EVENT_LOG_flIsInitialized = 1;
  EXPECT_EQ(1, EventLog(18, 99, "unknown module"));
  // The first call ends the log and the second finds nothing to end. From then on even level 50 is
  // refused with 0.
  EXPECT_EQ(1, EVENT_LOG_S_Terminate());
  EXPECT_EQ(0, EVENT_LOG_S_Terminate());
  EXPECT_EQ(0, EventLog(50, MGR, "after the end"));
  std::vector<std::string> lines = MyTraceLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("not masked", RecordText(lines[0]));
  // A module number without a name is still written, with nothing between the dot and the tab.
  EXPECT_NE(std::string::npos, lines[1].find("->E18.\t:\tunknown module"));
}

// Rebuilds each thread's messages from its records.
static std::map<std::string, std::vector<std::string>> Messages(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> out;
  // Holds the text of an unfinished message for each thread. Records of several threads may lie
  // between two pieces of one message, so the pieces are joined by thread id and not by their
  // place in the file.
  std::map<std::string, std::string> pending;
  for (const std::string& line : lines) {
    size_t open = line.find("](");
    std::string tid = line.substr(open + 2, line.find(')', open) - open - 2);
    std::string text = RecordText(line);
    std::string& acc = pending[tid];
    if (!acc.empty()) text = text.substr(2);  // ".." of a continuation
    // Closing dots mean that another record follows. A message that itself ended in ".." would be
    // misread here, so the messages sent must not end that way.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "..") == 0) {
      acc += text.substr(0, text.size() - 2);
    } else {
      out[tid].push_back(acc + text);
      acc.clear();
    }
  }
  return out;
}

TEST_F(TraceTest, ManyWritersFixedSizeFilesAndNumberingAcrossARestart) {
  const int threads = 8, perThread = 3125;  // 25,000 messages
  std::vector<std::string> tids(threads);
  std::vector<std::vector<std::string>> sent(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // The id is taken inside the worker because it belongs to the running thread. Each worker
      // writes only to its own slot of tids and sent, which were sized beforehand, so no lock is
      // needed.
      char b[16];
      snprintf(b, sizeof b, "%4x", GetCurrentThreadId());
      tids[t] = b;
      for (int i = 0; i < perThread; ++i) {
        std::string m = "writer " + std::to_string(t) + " message " + std::to_string(i);
        // Pads every seventh message to exactly 500 characters, which takes three records instead
        // of one.
        if (i % 7 == 0) m += " " + std::string(500 - m.size() - 1, static_cast<char>('a' + t));
        sent[t].push_back(m);
        EVENT_LOG_TRACE(4, static_cast<int>(GENERAL), "%s", m.c_str());
      }
    });
  for (auto& w : workers) w.join();

  const std::string base = DataFolder() + "/" + EVENT_LOG_FILE_BASE;
  DWORD records = 0;
  for (int f = 1; f <= EVENT_LOG_NUMBER_OF_FILES; ++f) {
    std::string data = ReadWholeFile(SetFileName(base, f));
    if (data.empty()) continue;
    // A file is a three-byte UTF-8 mark followed by records of 256 bytes, so two records make 515
    // bytes. The remainder is 3, and the division below drops the mark from the count.
    EXPECT_EQ(3u, data.size() % 256) << f;
    EXPECT_EQ("\xEF\xBB\xBF", data.substr(0, 3));
    records += static_cast<DWORD>(data.size() / 256);
  }
  EXPECT_EQ(records, EventLOG_sSFILE.dwNextLine);
  EXPECT_TRUE(FileExists(SetFileName(base, 38)));

  // Every message is there, in its writer's order, long ones in three records.
  std::vector<std::string> lines = TraceLines();
  std::map<std::string, std::vector<std::string>> got = Messages(lines);
  size_t writerRecords = 0;
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(sent[t], got[tids[t]]) << "writer " << t;
    for (const std::string& l : lines) writerRecords += l.find("](" + tids[t] + ")") != std::string::npos;
  }
  // Rounds up, since message 0 is long too: (3125 + 6) / 7 = 447 for a writer and 3576 for all
  // eight. With two extra records for each, 25000 + 7152 = 32152 records are expected.
  const size_t longOnes = threads * ((perThread + 6) / 7);
  EXPECT_EQ(threads * perThread + 2 * longOnes, writerRecords);

  // A restart counts the lines on disk and numbering goes on from there.
  M_SEMAPHORE_HANDLE_def* before = EventLOG_sSFILE.hLock;
  ASSERT_EQ(1, EVENT_LOG_S_Init());
  WIN_DebugSemaphoreDelete(before);  // one process here plays both runs
  EXPECT_EQ(records, EventLOG_sSFILE.dwNextLine);
  EXPECT_EQ(0u, EventLOG_sSFILE.dwFirstLine);
  EventLog(4, GENERAL, "after the restart");
  // (Another thread may have traced meanwhile.)
  DWORD added = EventLOG_sSFILE.dwNextLine - records;
  // At least the record just written, and no more than the four that fit into block. The text is
  // searched for in the whole block because another thread's record may come first.
  ASSERT_GE(added, 1u);
  ASSERT_LE(added, 4u);
  char block[4 * 256];
  ASSERT_EQ(added * 256, SFILE_ReadBlock(records, block, added, &EventLOG_sSFILE));
  EXPECT_NE(std::string::npos, std::string(block, added * 256).find("\t:\tafter the restart"));
}
