// Changes of one configuration file made together: written in one
// replacement, seen by reads on the handle before they are written, taken
// back whole when they cannot be written, and never left half written by a
// kill.
#include "service/Conf.h"

#include "common/TestRoot.h"
#include "service/ConfFixture.h"
#include "service/ConfIo.h"
#include "service/Migrate.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kChanges = 1000;
constexpr int kKeys = 100;

std::string Key(int step) { return "Key " + std::to_string(step % kKeys); }

// Step n (from 1) sets one key to n.
int Step(int h, int n) { return CONF_S_WriteString(h, "Settings", Key(n).c_str(), std::to_string(n).c_str()); }

class ConfBatchTest : public ConfFileTest {
 protected:
  void SetUp() override {
    MIGRATE_flAllFilesWereMigrated = 1;  // as at start-up: opening migrates nothing
    path = root / "settings.txt";
    int h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_ALWAYS, 1);
    ASSERT_NE(h, -1);
    ASSERT_EQ(CONF_S_WriteString(h, "Manager", "Port", "4000"), 1);
    ASSERT_EQ(CONF_S_CloseFile(h), 1);
    initial = ReadWholeFile(path);
  }
  int Open() { return CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1); }
  static std::string Value(int h, const char* title, const char* subject) {
    char out[CONF_LINE_BUFFER_SIZE];
    DWORD len = sizeof out;
    return CONF_S_ReadString(h, title, subject, out, &len) == 1 ? std::string(out) : std::string("<missing>");
  }
  // The text the file holds after steps 1..n, made in memory from the
  // initial text.
  std::string Expected(int n) {
    std::vector<char> data(initial.size() + 64 * 1024);
    memcpy(data.data(), initial.data(), initial.size());
    CONF_BUFFER_def b = {data.data(), static_cast<DWORD>(initial.size()), 0, static_cast<DWORD>(data.size())};
    for (int i = 1; i <= n; ++i)
      EXPECT_EQ(CONF_S_WriteStringBuffer(&b, "Settings", Key(i).c_str(), std::to_string(i).c_str()), 1);
    return std::string(b.pData, b.dwUsed);
  }
  std::string path;
  std::string initial;
};

TEST_F(ConfBatchTest, AThousandChangesOneByOneReplaceTheFileAThousandTimesTogetherOnce) {
  int h = Open();
  ASSERT_NE(h, -1);
  uint64_t before = CONF_IO_ReplaceCount();
  for (int n = 1; n <= kChanges; ++n) ASSERT_EQ(Step(h, n), 1);
  EXPECT_EQ(CONF_IO_ReplaceCount() - before, static_cast<uint64_t>(kChanges));
  ASSERT_EQ(CONF_S_CloseFile(h), 1);
  const std::string oneByOne = ReadWholeFile(path);
  EXPECT_EQ(oneByOne, Expected(kChanges));

  WriteWholeFile(path, initial);
  h = Open();
  ASSERT_NE(h, -1);
  before = CONF_IO_ReplaceCount();
  ASSERT_EQ(CONF_S_BeginChanges(h), 1);
  for (int n = 1; n <= kChanges; ++n) ASSERT_EQ(Step(h, n), 1);
  // Reads on the handle see the changes; the file does not have them yet.
  EXPECT_EQ(Value(h, "Settings", "Key 7"), "907");
  EXPECT_EQ(Value(h, "Manager", "Port"), "4000");
  EXPECT_EQ(ReadWholeFile(path), initial);
  EXPECT_EQ(CONF_IO_ReplaceCount(), before);
  ASSERT_EQ(CONF_S_EndChanges(h), 1);
  EXPECT_EQ(CONF_IO_ReplaceCount() - before, 1u);
  EXPECT_EQ(ReadWholeFile(path), oneByOne);
  // Reading, and a batch that changes nothing, never write.
  before = CONF_IO_ReplaceCount();
  ASSERT_EQ(CONF_S_BeginChanges(h), 1);
  EXPECT_EQ(Value(h, "Settings", "Key 99"), "999");
  ASSERT_EQ(CONF_S_EndChanges(h), 1);
  EXPECT_EQ(Value(h, "Settings", "Key 0"), "1000");
  ASSERT_EQ(CONF_S_CloseFile(h), 1);
  EXPECT_EQ(CONF_IO_ReplaceCount(), before);
}

// Nested begins write at the outermost end; a close ends an open batch and
// writes it; list changes and removals go with the values.
TEST_F(ConfBatchTest, NestedBatchesWriteAtTheOutermostEndAndACloseWritesAnOpenOne) {
  int h = Open();
  ASSERT_NE(h, -1);
  const uint64_t before = CONF_IO_ReplaceCount();
  ASSERT_EQ(CONF_S_BeginChanges(h), 1);
  ASSERT_EQ(CONF_S_BeginChanges(h), 1);
  ASSERT_EQ(CONF_S_WriteToList(h, "Jobs", "In progress", "JOB1"), 1);
  ASSERT_EQ(CONF_S_WriteToList(h, "Jobs", "In progress", "JOB2"), 1);
  ASSERT_EQ(CONF_S_EndChanges(h), 1);
  EXPECT_EQ(ReadWholeFile(path), initial);
  ASSERT_EQ(CONF_S_RemoveFromList(h, "Jobs", "In progress", "JOB1"), 1);
  ASSERT_EQ(CONF_S_RemoveSubject(h, "Manager", "Port"), 1);
  char entry[64];
  DWORD len = sizeof entry;
  ASSERT_NE(CONF_S_ReadFirstInList(h, "Jobs", "In progress", entry, &len), 0);
  EXPECT_STREQ(entry, "JOB2");
  EXPECT_EQ(CONF_IO_ReplaceCount(), before);
  ASSERT_EQ(CONF_S_CloseFile(h), 1);
  EXPECT_EQ(CONF_IO_ReplaceCount() - before, 1u);
  const std::string text = ReadWholeFile(path);
  EXPECT_NE(text.find("[Jobs]\nIn progress\t@\n\tJOB2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Port"), std::string::npos) << text;
  // The handle number may be given again: no batch is left behind on it.
  h = Open();
  ASSERT_NE(h, -1);
  ASSERT_EQ(CONF_S_WriteString(h, "Manager", "Port", "4001"), 1);
  EXPECT_EQ(CONF_IO_ReplaceCount() - before, 2u);
  ASSERT_EQ(CONF_S_CloseFile(h), 1);
}

// A batch that cannot be written (the file-size limit stands for a full
// disk) leaves the file, and what reads give afterwards, as before it.
TEST_F(ConfBatchTest, ABatchThatCannotBeWrittenLeavesTheFileAndTheReadsAsBefore) {
  int h = Open();
  ASSERT_NE(h, -1);
  EXPECT_EQ(Value(h, "Manager", "Port"), "4000");  // now in the value cache
  ASSERT_EQ(CONF_S_BeginChanges(h), 1);
  ASSERT_EQ(CONF_S_WriteString(h, "Manager", "Port", "5000"), 1);
  for (int n = 1; n <= 50; ++n) ASSERT_EQ(Step(h, n), 1);
  EXPECT_EQ(Value(h, "Manager", "Port"), "5000");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = initial.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int ended = CONF_S_EndChanges(h);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(ReadWholeFile(path), initial);
  EXPECT_EQ(Value(h, "Manager", "Port"), "4000");
  EXPECT_EQ(Value(h, "Settings", "Key 7"), "<missing>");
  // Without a batch the handle changes the file at once again.
  ASSERT_EQ(CONF_S_WriteString(h, "Manager", "Port", "6000"), 1);
  ASSERT_EQ(CONF_S_CloseFile(h), 1);
  EXPECT_NE(ReadWholeFile(path).find("Port\t=\t6000\n"), std::string::npos);
}

// A writer killed at random moments, changing the file one step at a time
// or a thousand steps at once, leaves the text of some whole number of
// steps (a multiple of a thousand for the batches): never a mix.
TEST_F(ConfBatchTest, KillsDuringChangesLeaveTheTextOfWholeSteps) {
  const char* env = getenv("QV_CONF_KILLS");
  const int kills = env && atoi(env) > 0 ? atoi(env) : 6;
  std::mt19937 random(4242);
  for (bool together : {false, true}) {
    for (int round = 0; round < kills; ++round) {
      SCOPED_TRACE(std::string(together ? "batches" : "single steps") + ", kill " + std::to_string(round));
      WriteWholeFile(path, initial);
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(ready[0]);
        const int ch = Open();
        if (ch == -1) _exit(2);
        if (write(ready[1], "r", 1) != 1) _exit(3);
        for (int n = 1;; ++n) {
          if (together && n % kChanges == 1 && CONF_S_BeginChanges(ch) != 1) _exit(4);
          if (Step(ch, n) != 1) _exit(5);
          if (together && n % kChanges == 0 && CONF_S_EndChanges(ch) != 1) _exit(6);
        }
      }
      close(ready[1]);
      char c;
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      close(ready[0]);
      usleep(std::uniform_int_distribution<unsigned>(0, together ? 120000 : 60000)(random));
      kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

      // The steps the file holds: the largest value written.
      const int h = Open();
      ASSERT_NE(h, -1);
      int steps = 0;
      for (int k = 0; k < kKeys; ++k) {
        const std::string v = Value(h, "Settings", Key(k).c_str());
        if (v != "<missing>") steps = std::max(steps, atoi(v.c_str()));
      }
      ASSERT_EQ(CONF_S_CloseFile(h), 1);
      if (together) {
        EXPECT_EQ(steps % kChanges, 0) << steps;
      }
      EXPECT_EQ(ReadWholeFile(path), Expected(steps)) << steps << " steps";
    }
  }
}

}  // namespace
