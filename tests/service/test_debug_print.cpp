// Debug print files switched by flag files, the writer thread and the sector dump.
#include "foundation/DebugPrint.h"

#include "common/LogFixture.h"

#include <chrono>
#include <functional>
#include <thread>

// Tests the debug print from the flag file down to the bytes in the print file. In the first test
// a poll on another thread finds a flag file, fills sCowPrintFile from it and raises the switch,
// after which EVENT_LOG_PrintCow text reaches the file named in the flag; removing the flag file
// ends with a stop line and a closed file. The other tests call the check, the parser, the
// buffering and the sector dump directly, so they need no waiting. Switches and print records are
// global, which is why tests have to undo what they turn on.
class DebugPrintTest : public LoggingTest {
 protected:
  void TearDown() override {
    LoggingTest::TearDown();
    // A failed ASSERT leaves a test midway with this switch still at 1; clearing it here keeps the
    // next test from starting with the print on.
    GEN_flDebugPrintInconsistence = 0;
  }
  // Asks up to 500 times with 10 ms between, about five seconds, and once more after the last
  // sleep so that a late change still counts. False means the time ran out.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

TEST_F(DebugPrintTest, AFlagFileSwitchesItsPrintOnWithinOnePollAndOffWhenRemoved) {
  const std::string flag = DataFolder() + "/PrintCOW.txt";
  const std::string print = root / "cow.log";
  // Started before the flag file exists, so the file can only be noticed by a running poll.
  ASSERT_EQ(1, INI_S_StartDebugFlagPoll(100));
  // The first line is the path of the print file; its carriage return must not become part of the
  // name. The values after the key show that a comma with a blank separates them and that hex
  // digits may be in either case.
  WriteWholeFile(flag, print + "\r\nVolumeSigsInHex=0x1a2b, 0x3C4D\n");
  ASSERT_TRUE(WaitFor([] { return GEN_flDebugPrintInconsistence == 1; }));
  EXPECT_EQ(2u, sCowPrintFile.dwNumberOfVolumeSignatures);
  EXPECT_EQ(0x1a2bu, sCowPrintFile.adwVolumeSignatures[0]);
  EXPECT_EQ(0x3c4du, sCowPrintFile.adwVolumeSignatures[1]);
  EXPECT_EQ(0u, sCowPrintFile.dwNumberOfDiskSignatures);
  // The flag file has no BufferSizeInMB line, so the default stays: 100 * 1048576 = 104857600.
  EXPECT_EQ(104857600u, sCowPrintFile.dwBufferSize);
  EXPECT_EQ(1, EVENT_LOG_PrintCOWForThisVolume(0x3c4d));
  EXPECT_EQ(0, EVENT_LOG_PrintCOWForThisVolume(0x9999));
  // No disk signatures were listed, and an empty list lets every disk through; the same number
  // fails for volumes because they do have a list.
  EXPECT_EQ(1, EVENT_LOG_PrintCOWForThisDisk(0x9999));
  EXPECT_TRUE(TraceHas("INI_S_CheckDebugPrintInconsistenceFile: DebugPrint COW Inconsistence to file " + print));

  EVENT_LOG_PrintCow("block %d of volume 0x%x\n", 5, 0x1a2b);
  // There is no PrintCDP.txt, so this text must not turn up in the cow log read below.
  EVENT_LOG_PrintCDP("not switched on\n");
  ASSERT_EQ(0, unlink(flag.c_str()));
  ASSERT_TRUE(WaitFor([] { return GEN_flDebugPrintInconsistence == 0; }));
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(print).find("stopping cow log") != std::string::npos; }));
  // The switch drops before the file is finished. Another thread clears pFile, hence the acquire
  // load; once it is null the text read below is final.
  ASSERT_TRUE(WaitFor([] { return __atomic_load_n(&sCowPrintFile.pFile, __ATOMIC_ACQUIRE) == nullptr; }));

  // The start lines in their order (a writer's line may come between them),
  // the writer's line before the stop line.
  std::string text = ReadWholeFile(print);
  const char* expected[] = {"] Print COW Recognized, starting cow log " /* path */, "] Buffer size is 100 Mb\n",
                            "] Filtering by 0x1a2b volume\n", "] Filtering by 0x3c4d volume\n",
                            "] Print COW is removed, stopping cow log\n"};
  size_t at = 0;
  for (const char* e : expected) {
    size_t found = text.find(e, at);
    EXPECT_NE(std::string::npos, found) << e;
    // Each search starts at the last match, which enforces the order. A missing line leaves the
    // position alone, so one failure does not spoil the later searches. After the loop it points
    // at the stop line.
    if (found != std::string::npos) at = found;
  }
  size_t block = text.find("] block 5 of volume 0x1a2b\n");
  EXPECT_NE(std::string::npos, block);
  EXPECT_LT(block, at);
  EXPECT_EQ(std::string::npos, text.find("Close file"));
  EXPECT_EQ(std::string::npos, text.find("not switched on"));
  EXPECT_EQ('[', text[0]);  // the stamp, as "[Sun Jun 12 10:05:03:127 2011] "
  EXPECT_EQ(1, INI_S_StopDebugFlagPoll());
}

TEST_F(DebugPrintTest, AnEmptyFirstLineIsReportedOnEveryPoll) {
  // Without a name in the first line the print cannot start. The switch stays 0, so the second
  // check meets the same state and reports it again, which makes two traces.
  WriteWholeFile(DataFolder() + "/PrintCDP.txt", "\nBufferSizeInMB=5\n");
  INI_S_CheckDebugPrintInconsistenceFile();
  INI_S_CheckDebugPrintInconsistenceFile();
  EXPECT_EQ(2, TraceCount("INI_S_CheckDebugPrintInconsistenceFile: Format of file " + DataFolder() +
                          "/PrintCDP.txt is not correct."));
  EXPECT_EQ(0u, GEN_flDebugPrintCDP);
}

TEST_F(DebugPrintTest, PlainFlagsFollowTheirFiles) {
  const std::string old = DataFolder() + "/OldCOW.txt", cancel = DataFolder() + "/CancelBugFix2008.txt";
  // For these flags the existence of the file is enough; both are empty.
  WriteWholeFile(old, "");
  WriteWholeFile(cancel, "");
  INI_S_CheckDebugPrintInconsistenceFile();
  EXPECT_EQ(1u, GEN_flDebugOldCOW);
  EXPECT_EQ(1u, GEN_flCancelBugFix2008);
  EXPECT_EQ(0u, GEN_flDebugPrintJobState);
  EXPECT_TRUE(TraceHas("Cancelling bug fix 2008, due to existance of file [" + cancel + "]"));
  unlink(old.c_str());
  unlink(cancel.c_str());
  INI_S_CheckDebugPrintInconsistenceFile();
  EXPECT_EQ(0u, GEN_flDebugOldCOW);
  EXPECT_EQ(0u, GEN_flCancelBugFix2008);
  EXPECT_TRUE(TraceHas("Activating bug fix 2008, the flag file was removed"));
}

TEST_F(DebugPrintTest, FlagFileParameters) {
  std::string flag = root / "flag.txt";
  // Semicolon and blank both separate values here, so the disk line gives three signatures, the
  // last being 0x30.
  WriteWholeFile(flag, "/var/log/x.log\nBufferSizeInMB=3\nDiskSigsInHex=0x10;0x20 0x30\nVolumeSigsInHex=0xff\n");
  EVENT_LOG_PRINT_FILE_def record = {};
  record.dwBufferSize = EVENT_LOG_PRINT_DEFAULT_BUFFER_SIZE;
  int h = HANDLE_MGR_Open(flag.c_str(), _O_RDONLY, 0);
  EXPECT_EQ(1, EVENT_LOG_S_ReadEventLogPrintFileDate(h, &record));
  HANDLE_MGR_Close(h);
  EXPECT_STREQ("/var/log/x.log", record.szFileName);
  // The size preset by the caller is replaced by the one in the file.
  EXPECT_EQ(3u * 1048576, record.dwBufferSize);
  EXPECT_EQ(1u, record.dwNumberOfVolumeSignatures);
  EXPECT_EQ(0xffu, record.adwVolumeSignatures[0]);
  ASSERT_EQ(3u, record.dwNumberOfDiskSignatures);
  EXPECT_EQ(0x30u, record.adwDiskSignatures[2]);

  // More than a hundred values: the first hundred count.
  std::string many = "p\nVolumeSigsInHex=";
  for (int i = 0; i < 150; ++i) many += "0x" + std::to_string(i + 1) + " ";
  WriteWholeFile(flag, many);
  h = HANDLE_MGR_Open(flag.c_str(), _O_RDONLY, 0);
  EXPECT_EQ(1, EVENT_LOG_S_ReadEventLogPrintFileDate(h, &record));
  HANDLE_MGR_Close(h);
  EXPECT_EQ(100u, record.dwNumberOfVolumeSignatures);
}

TEST_F(DebugPrintTest, ALineThatDoesNotFitIsDroppedNotOverrun) {
  Published<DWORD> on = 1;
  EVENT_LOG_PRINT_FILE_def record = {};
  record.pflEnable = &on;
  record.dwBufferSize = 1000;
  snprintf(record.szFileName, sizeof record.szFileName, "%s", (root / "small.log").c_str());
  EXPECT_EQ(1, EVENT_LOG_DumpDataToFile(&record, "first\n"));  // written out at once
  EXPECT_EQ(0u, record.dwBytesUsed);
  std::string part(400, 'p');
  // 400 bytes fit into the buffer of 1000 and wait there, unlike the first line.
  EXPECT_EQ(1, EVENT_LOG_DumpDataToFile(&record, part.c_str()));
  EXPECT_EQ(400u, record.dwBytesUsed);
  std::string big(1000, 'b');
  // 400 + 1000 bytes exceed the buffer, so the line is dropped whole while the call still returns
  // 1. The second loss adds no second trace.
  EXPECT_EQ(1, EVENT_LOG_DumpDataToFile(&record, big.c_str()));
  EXPECT_EQ(1, EVENT_LOG_DumpDataToFile(&record, big.c_str()));
  EXPECT_EQ(400u, record.dwBytesUsed);
  EXPECT_EQ(1, TraceCount("EVENT_LOG_DumpDataToFile: Out of log print space, trace lost"));
  on = 0;
  // With the switch off, a call writes out what was waiting and closes the file; its own text is
  // not written.
  EXPECT_EQ(1, EVENT_LOG_DumpDataToFile(&record, "closing\n"));
  EXPECT_EQ(nullptr, record.pFile);
  EXPECT_EQ("first\n" + part, ReadWholeFile(root / "small.log"));
}

TEST_F(DebugPrintTest, SectorDump) {
  BYTE sector[1024];
  for (int i = 0; i < 1024; ++i) sector[i] = static_cast<BYTE>(i);
  std::string path = root / "dump.txt";
  FILE* out = fopen(path.c_str(), "w");
  INI_S_PrintSector(sector, 7, 2, out, 0);
  fclose(out);
  std::string text = ReadWholeFile(path);
  EXPECT_EQ(0u, text.find("INI_S_PrintSector: Print sector number 7\n"
                          "0x000\t00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f   *................*\n"));
  // 0x25 is the percent sign, which is printable but shown as a dot.
  EXPECT_NE(std::string::npos,
            text.find("0x020\t20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f   * !\"#$.&'()*+,-./*\n"));
  EXPECT_NE(std::string::npos, text.find("0x1f0\tf0 f1"));
  EXPECT_NE(std::string::npos, text.find("INI_S_PrintSector: Print sector number 8\n"));
  // Each sector gives one heading and 512 / 16 = 32 rows, so two give 66 line ends.
  EXPECT_EQ(2u * (1 + 32), static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  EXPECT_EQ('.', GetCharOfIntToPrint('%'));
  EXPECT_EQ('~', GetCharOfIntToPrint('~'));
  EXPECT_EQ('.', GetCharOfIntToPrint(0x7F));

  // Without a file the dump goes to the trace.
  INI_S_PrintSector(sector, 9, 1, nullptr, 0);
  EXPECT_TRUE(TraceHas("I6.BITMAP   \t:\tINI_S_PrintSector: Print sector number 9"));
}
