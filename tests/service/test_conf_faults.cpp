// The configuration engine under faults: a full disk, lines longer than the
// reader, and kills in the middle of changes.
#include "service/Conf.h"

#include "common/TestRoot.h"
#include "service/ConfFixture.h"
#include "common/LogFixture.h"
#include "service/Migrate.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Names in the folder that begin with the prefix.
std::vector<std::string> Entries(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

class ConfFaultsTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(CONF_S_Init(), 1);
    MIGRATE_flAllFilesWereMigrated = 1;  // as at start-up: opening migrates nothing
    path = root / "conf.txt";
  }
  void TearDown() override {
    if (h != -1) CONF_S_CloseFile(h);
    LoggingTest::TearDown();
  }
  void OpenWith(const std::string& text) {
    WriteWholeFile(path, text);
    h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
    ASSERT_NE(h, -1);
  }
  std::string Read(const char* title, const char* subject) {
    char out[CONF_LINE_BUFFER_SIZE];
    DWORD len = sizeof out;
    return CONF_S_ReadString(h, title, subject, out, &len) == 1 ? std::string(out) : std::string("<missing>");
  }
  std::string path;
  int h = -1;
};

// A change that cannot be written (the file-size limit stands for a full
// disk) fails, leaves the file as it was and says so in the trace.
TEST_F(ConfFaultsTest, FullDiskLeavesTheFileAsItWasAndLogsTheFailure) {
  std::string text = "[Manager]\nA\t=\t1\nB\t=\t2\n";
  for (int i = 0; i < 200; ++i) text += "[Debug " + std::to_string(i) + "]\nKey\t=\tsome value\n";
  OpenWith(text);
  EXPECT_EQ(Read("Manager", "B"), "2");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = text.size() / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int moved = CONF_S_WriteString(h, "Manager", "B", "a longer value");
  int added = CONF_S_WriteString(h, "Debug 7", "New", "1");
  int inPlace = CONF_S_WriteString(h, "Manager", "A", "9");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(inPlace, 0);
  EXPECT_EQ(ReadWholeFile(path), text);
  EXPECT_EQ(Read("Manager", "A"), "1");
  EXPECT_EQ(Read("Manager", "B"), "2");
  EXPECT_TRUE(TraceHas("Can't write the changed file")) << "no trace line";
  EXPECT_EQ(Entries(root.Path(), "conf.txt."), std::vector<std::string>{});
  // With room again the change goes through.
  EXPECT_EQ(CONF_S_WriteString(h, "Manager", "B", "a longer value"), 1);
  EXPECT_EQ(Read("Manager", "B"), "a longer value");
}

// A change replaces the file by a new one with the old one's mode and
// extended attributes, and handles opened before see the new text; a file
// someone holds a lock on (shared with another program under that lock) is
// changed in place.
TEST_F(ConfFaultsTest, ReplacedFileKeepsModeAndAttributesALockedOneIsChangedInPlace) {
  OpenWith("[S]\nK\t=\t1\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const bool attributes = setxattr(path.c_str(), "user.origin", "kept", 4, 0) == 0;
  int other = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
  ASSERT_NE(other, -1);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(CONF_S_WriteString(h, "S", "K", "22"), 1);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  if (attributes) {
    char value[16] = "";
    EXPECT_EQ(getxattr(path.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  char out[16];
  DWORD len = sizeof out;
  ASSERT_EQ(CONF_S_ReadString(other, "S", "K", out, &len), 1);
  EXPECT_STREQ(out, "22");
  CONF_S_CloseFile(other);

  int lockFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(flock(lockFd, LOCK_EX), 0);
  ASSERT_EQ(CONF_S_WriteString(h, "S", "K", "333"), 1);
  struct stat locked;
  ASSERT_EQ(stat(path.c_str(), &locked), 0);
  EXPECT_EQ(locked.st_ino, after.st_ino);
  EXPECT_EQ(ReadWholeFile(path), "[S]\nK\t=\t333\n");
  close(lockFd);

  // A second name (a hard link) sees the change too.
  const std::string second = root / "second.txt";
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
  ASSERT_EQ(CONF_S_WriteString(h, "S", "K", "4444"), 1);
  EXPECT_EQ(ReadWholeFile(second), "[S]\nK\t=\t4444\n");
}

// A line too long for the reader is passed over with a warning naming its
// line number; every setting after it is still read and written.
TEST_F(ConfFaultsTest, LongLineIsPassedOverWithItsLineNumber) {
  for (size_t length : {size_t{2599}, size_t{2600}, size_t{70000}}) {
    SCOPED_TRACE(length);
    if (h != -1) CONF_S_CloseFile(h);
    const std::string longLine = "Long\t=\t" + std::string(length - 7, 'x');
    const std::string text = "[Manager]\nA\t=\t1\n" + longLine + "\nB\t=\t2\n[Other]\nC\t=\t3\n\tentry\n";
    OpenWith(text);
    EXPECT_EQ(Read("Manager", "B"), "2");
    EXPECT_EQ(Read("Other", "C"), "3");
    EXPECT_EQ(CONF_S_WriteString(h, "Other", "C", "44"), 1);
    EXPECT_EQ(CONF_S_WriteString(h, "Manager", "B", "5"), 1);
    EXPECT_EQ(Read("Manager", "B"), "5");
    EXPECT_NE(ReadWholeFile(path).find("\n" + longLine + "\n"), std::string::npos);
    // The same text in memory.
    std::vector<char> mem(text.begin(), text.end());
    CONF_BUFFER_def b{mem.data(), static_cast<DWORD>(mem.size()), 0, static_cast<DWORD>(mem.size())};
    char out[64];
    DWORD len = sizeof out;
    EXPECT_EQ(CONF_S_ReadStringBuffer(&b, "Other", "C", out, &len), 1);
    EXPECT_STREQ(out, "3");
  }
  EXPECT_TRUE(TraceHas("CONF_S_ReadString: line 3 of ")) << "no warning for the file";
  EXPECT_TRUE(TraceHas("line 3 of a text in memory is longer than 2599 bytes")) << "no warning for the text";
}

// The subject of a line too long to read is neither read nor written: a
// writer (a default put in for a value that reads as missing) is refused, and
// the file keeps the line as it stands with no second line of the subject.
TEST_F(ConfFaultsTest, ASubjectWhoseLineIsTooLongIsKeptAsItStands) {
  const std::string longLine = "Long\t=\t" + std::string(5000, 'x');
  const std::string text = "[Manager]\nA\t=\t1\n" + longLine + "\nB\t=\t2\n";
  OpenWith(text);
  EXPECT_EQ(Read("Manager", "Long"), "<missing>");
  EXPECT_EQ(CONF_S_WriteString(h, "Manager", "Long", "default"), 0);
  EXPECT_EQ(CONF_S_RemoveSubject(h, "Manager", "Long"), 0);
  EXPECT_EQ(CONF_S_WriteString(h, "Manager", "B", "3"), 1);  // the other subjects still change
  EXPECT_EQ(ReadWholeFile(path), "[Manager]\nA\t=\t1\n" + longLine + "\nB\t=\t3\n");
  EXPECT_TRUE(TraceHas("the line of Long is too long to read; it is kept as it stands"));
}

// ---------------------------------------------------------------------------
// Kills at random moments of changes on a 300 KB file: after each, a clean
// reader finds every value at its old or its new setting and every other
// line as it was.

constexpr int kKeys = 6;
const char* const kOld = "1";
const char* const kNew = "a new and longer setting";

std::string KeyTitle(int k) { return k % 2 ? "Manager" : "Section " + std::to_string(k * 37); }
std::string KeyName(int k) { return "Changed " + std::to_string(k); }

class ConfKillTest : public ConfFileTest {
 protected:
  // As at start-up: opening migrates (and so signs) nothing.
  void SetUp() override { MIGRATE_flAllFilesWereMigrated = 1; }
};

// The lines of a text other than the changed keys' own, sorted.
std::vector<std::string> OtherLines(const std::string& text, std::map<std::string, std::vector<std::string>>* values) {
  std::vector<std::string> rest;
  size_t at = 0;
  std::string title;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() > 2 && line[0] == '[' && line.back() == ']') title = line.substr(1, line.size() - 2);
    bool changed = false;
    for (int k = 0; k < kKeys && !changed; ++k) {
      std::string prefix = KeyName(k) + "\t=\t";
      if (title == KeyTitle(k) && line.rfind(prefix, 0) == 0) {
        (*values)[KeyName(k)].push_back(line.substr(prefix.size()));
        changed = true;
      }
    }
    if (!changed) rest.push_back(line);
  }
  std::sort(rest.begin(), rest.end());
  return rest;
}

TEST_F(ConfKillTest, KillsDuringChangesLeaveEveryValueOldOrNew) {
  const std::string path = root / "quelm_conf.txt";
  int h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_ALWAYS, 1);
  ASSERT_NE(h, -1);
  CONF_S_CloseFile(h);
  std::string text = ReadWholeFile(path);
  for (int s = 0; text.size() < 300 * 1024; ++s) {
    text += "\n[Section " + std::to_string(s) + "]\n";
    for (int k = 0; k < 8; ++k) text += "Key " + std::to_string(k) + "\t=\tvalue of section " + std::to_string(s) + "\n";
    if (s == 40) text += "\n[Manager]\nPort\t=\t4000\n";
  }
  for (int k = 0; k < kKeys; ++k) {
    std::string title = "[" + KeyTitle(k) + "]\n";
    size_t at = text.find(title);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + title.size(), KeyName(k) + "\t=\t" + kOld + "\n");
  }
  WriteWholeFile(path, text);
  std::map<std::string, std::vector<std::string>> unused;
  const std::vector<std::string> others = OtherLines(text, &unused);

  const char* env = getenv("QV_CONF_KILLS");
  const int kills = env && atoi(env) > 0 ? atoi(env) : 20;
  std::mt19937 random(12345);
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      int ch = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
      if (ch == -1) _exit(2);
      if (write(ready[1], "r", 1) != 1) _exit(3);
      for (unsigned n = 0;; ++n) {
        int k = static_cast<int>(n % kKeys);
        bool toNew = (n / kKeys) % 2 == 0;
        if (CONF_S_WriteString(ch, KeyTitle(k).c_str(), KeyName(k).c_str(), toNew ? kNew : kOld) != 1) _exit(4);
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(std::uniform_int_distribution<unsigned>(0, 30000)(random));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

    const std::string now = ReadWholeFile(path);
    std::map<std::string, std::vector<std::string>> values;
    ASSERT_EQ(OtherLines(now, &values), others);
    int handle = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
    ASSERT_NE(handle, -1);
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_EQ(values[KeyName(k)].size(), 1u) << KeyName(k);
      char out[CONF_LINE_BUFFER_SIZE];
      DWORD len = sizeof out;
      ASSERT_EQ(CONF_S_ReadString(handle, KeyTitle(k).c_str(), KeyName(k).c_str(), out, &len), 1);
      EXPECT_TRUE(std::string(out) == kOld || std::string(out) == kNew) << KeyName(k) << " = " << out;
    }
    char port[16];
    DWORD len = sizeof port;
    ASSERT_EQ(CONF_S_ReadString(handle, "Manager", "Port", port, &len), 1);
    EXPECT_STREQ(port, "4000");
    CONF_S_CloseFile(handle);
  }
  // A writer killed before its rename leaves its unfinished copy, never
  // read; the first change in a process removes those older than a minute,
  // and leaves a recent one (a writer at work) alone.
  WriteWholeFile(root / "quelm_conf.txt.Old123", "left by a killed writer");
  WriteWholeFile(root / "quelm_conf.txt.New456", "a writer at work");
  struct timespec aged[2] = {{0, UTIME_OMIT}, {time(nullptr) - 120, 0}};
  for (const std::string& name : Entries(root.Path(), "quelm_conf.txt."))
    if (name != "quelm_conf.txt.New456") { ASSERT_EQ(utimensat(AT_FDCWD, (root / name).c_str(), aged, 0), 0); }
  h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
  ASSERT_NE(h, -1);
  ASSERT_EQ(CONF_S_WriteString(h, "Manager", "Port", "4001"), 1);
  CONF_S_CloseFile(h);
  EXPECT_EQ(Entries(root.Path(), "quelm_conf.txt."), std::vector<std::string>{"quelm_conf.txt.New456"});
}

}  // namespace
