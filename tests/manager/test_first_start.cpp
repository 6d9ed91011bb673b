// The server executable on a private root: without a repository location it
// starts in limited mode and creates none of the manager's files; a first
// start with a location creates the
// in-progress, state and policies files with their markers and signatures; a
// recorded file that is gone stops the next start (customer-log 7504); a
// policies file placed before the first start is left as it is; a root
// written before signatures existed is adopted once.
#include "common/TestRoot.h"
#include "service/ServerProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kFast = {"--agent-port", "0", "--clock-scale", "20", "--admin-port", "0", "--cli-port", "0", "--status-port", "0"};
const char* kFiles[] = {"inprogress.txt", "state.txt", "conf.txt", "history.txt", "users_enc.txt", "quelm_conf.txt",
                        "KZVersion.txt"};

class FirstStartTest : public RootedTest {
 protected:
  void SetUp() override { ASSERT_TRUE(AddFolderLocationBeforeStart()); }
  std::string Data() const { return DataFolderOf(root.Path()); }
  std::string File(const std::string& name) const { return Data() + "/" + name; }
  // Removes the copies of those files (and their signatures) that a running
  // server keeps beside its data folder, at its locations and in the mirror:
  // from them the next start would rightly restore the files.
  void RemoveCopies(const std::vector<std::string>& names) const {
    std::vector<fs::path> gone;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root.Path())) {
      if (!e.is_regular_file() || e.path().parent_path() == fs::path(Data())) continue;
      for (const std::string& n : names)
        if (e.path().filename() == n || e.path().filename() == n + ".sig") gone.push_back(e.path());
    }
    for (const fs::path& p : gone) fs::remove(p);
  }
  // Runs the server until it has started (or ended) and stops it; true when
  // it started.
  bool RunOnce() {
    ServerProcess server;
    const std::string console = root / "console.txt";
    if (!server.Start(root.Path(), kFast, console)) return false;
    const size_t before = Starts();
    const size_t stops = EventsWithId(root.Path(), 5008).size();
    bool started = WaitFor(
        [&] { return Starts() > before || EventsWithId(root.Path(), 5008).size() > stops || server.Wait(0) != -1; },
        120000);
    started = started && Starts() > before;
    server.Signal(SIGTERM);
    server.Wait(60000);
    return started;
  }
  size_t Starts() const {
    size_t n = 0;
    for (const std::string& l : ServerClog(root.Path())) n += l.find("QVS1501I") != std::string::npos;
    return n;
  }
  std::map<std::string, std::string> Contents(const std::vector<std::string>& names) const {
    std::map<std::string, std::string> m;
    for (const std::string& n : names) m[n] = ReadWholeFile(File(n));
    return m;
  }
  // The names in the data folder's "OldConfFiles" (empty when none was moved
  // aside), for a failure to show what was.
  std::string OldConfFiles() const {
    std::string names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(Data() + "/OldConfFiles", ec))
      names += e.path().filename().string() + " ";
    return names;
  }
};

TEST_F(FirstStartTest, FirstStartCreatesTheFilesAndAMissingOneStopsTheNext) {
  ASSERT_TRUE(RunOnce()) << ReadWholeFile(root / "console.txt");
  for (const char* name : kFiles) {
    EXPECT_TRUE(FileExists(File(name))) << name;
    EXPECT_TRUE(FileExists(File(std::string(name) + ".sig"))) << name;
  }
  const std::string conf = ReadWholeFile(File("conf.txt"));
  for (const char* line : {"Jobs counter\t=\t0", "Classes counter\t=\t0", "Action Items counter\t=\t0"})
    EXPECT_NE(std::string::npos, conf.find(line)) << line;
  const std::string install = ReadWholeFile(File("install.txt"));
  for (const char* marker : {"created inprogress", "created state", "created conf", "created history"})
    EXPECT_NE(std::string::npos, install.find(marker)) << marker;
  EXPECT_NE(std::string::npos, ReadWholeFile(File("KZVersion.txt")).find("Version String\t=\t6.1.4.00001"));
  EXPECT_EQ(1024u, ReadWholeFile(File("history.txt")).size());
  EXPECT_EQ("", OldConfFiles());

  // The state file and its signature gone: the next start refuses to create
  // it and stops.
  fs::remove(File("state.txt"));
  fs::remove(File("state.txt.sig"));
  RemoveCopies({"state.txt"});
  EXPECT_FALSE(RunOnce());
  EXPECT_FALSE(FileExists(File("state.txt")));
  EXPECT_TRUE(AnyLineHas(ServerClog(root.Path()), "QVS7504E"));
}

// No location at all: the server comes up in limited mode; it refuses to
// create the policy, state, in-progress, history and version files, and the
// next start after a location was added creates them.
class LimitedFirstStartTest : public FirstStartTest {
 protected:
  void SetUp() override {}
};

TEST_F(LimitedFirstStartTest, WithoutALocationNoManagerFileIsCreatedUntilOneIsAdded) {
  ASSERT_TRUE(RunOnce()) << ReadWholeFile(root / "console.txt");
  for (const char* name : {"inprogress.txt", "state.txt", "conf.txt", "history.txt", "KZVersion.txt"})
    EXPECT_FALSE(FileExists(File(name))) << name;

  ASSERT_TRUE(AddFolderLocationBeforeStart());
  ASSERT_TRUE(RunOnce()) << ReadWholeFile(root / "console.txt");
  for (const char* name : {"inprogress.txt", "state.txt", "conf.txt", "history.txt", "KZVersion.txt"})
    EXPECT_TRUE(FileExists(File(name))) << name;
}

TEST_F(FirstStartTest, PolicyFilePlacedBeforeTheFirstStartIsLeftAlone) {
  fs::create_directories(Data());
  const std::string mine = "[Jobs information]\r\nJobs counter\t=\t17\r\n";
  WriteWholeFile(File("conf.txt"), mine);
  ASSERT_TRUE(RunOnce()) << ReadWholeFile(root / "console.txt");
  EXPECT_EQ(mine, ReadWholeFile(File("conf.txt")));
  EXPECT_EQ("", OldConfFiles());
}

// A root as the servers before signatures left it: no ".sig", no install
// record. It starts with every file signed and unchanged, and a second start
// changes nothing.
TEST_F(FirstStartTest, RootWithoutSignaturesIsAdopted) {
  ASSERT_TRUE(RunOnce()) << ReadWholeFile(root / "console.txt");
  for (const char* name : kFiles) fs::remove(File(std::string(name) + ".sig"));
  for (const char* name : {"install.txt", "history.txt", "KZVersion.txt"}) fs::remove(File(name));
  RemoveCopies(std::vector<std::string>(std::begin(kFiles), std::end(kFiles)));
  const std::vector<std::string> kept = {"inprogress.txt", "state.txt", "conf.txt"};
  const auto before = Contents(kept);

  ASSERT_TRUE(RunOnce()) << ReadWholeFile(root / "console.txt");
  EXPECT_EQ(before, Contents(kept));
  for (const char* name : kFiles) EXPECT_TRUE(FileExists(File(std::string(name) + ".sig"))) << name;
  EXPECT_EQ("", OldConfFiles());
  const std::string install = ReadWholeFile(File("install.txt"));
  for (const char* marker : {"created inprogress", "created state", "created conf"})
    EXPECT_NE(std::string::npos, install.find(marker)) << marker;

  const auto all = Contents({"inprogress.txt", "state.txt", "conf.txt", "history.txt", "install.txt"});
  ASSERT_TRUE(RunOnce()) << ReadWholeFile(root / "console.txt");
  EXPECT_EQ(all, Contents({"inprogress.txt", "state.txt", "conf.txt", "history.txt", "install.txt"}));
  EXPECT_EQ("", OldConfFiles());
}

}  // namespace
