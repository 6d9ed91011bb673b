// A scheduled full killed with SIGKILL at random moments, the server started
// again on the same root each time: the built server protects a 64 MiB disk
// image of its own (ROOT/disks/PHYSICALDRIVE1, one FAT16 partition) under a
// policy whose full repeats; after a first full has completed, each round
// waits for the next full to run, kills the server a random time into it
// and starts it again. The killed job must leave the in-progress file at
// start-up, entered in the history as failed (or as completed when it had
// ended), with no folder of a failed job left in the repository. After the
// rounds the first full's files are unchanged, a verification of the chain
// signs every completed full as valid, and a full made after the last
// restart holds the volume's bytes, read back from its megablock files by
// the independent block-map reader.
//
// The rounds are seeded (the seed is printed; QV_KILL_SEED repeats a run),
// three by default, QV_KILL_ROUNDS=20 for the longer run.
#include "common/TestRoot.h"
#include "common/LoopbackPorts.h"
#include "common/RestartedServer.h"
#include "service/ServerProcess.h"
#include "ShellCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quickstart_test;

int EnvNumber(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

// The job sections "[JOBn]" of a sectioned text file, each with its
// "subject <TAB>=<TAB> value" lines.
std::map<int, std::map<std::string, std::string>> JobSections(const std::string& text) {
  std::map<int, std::map<std::string, std::string>> jobs;
  std::istringstream in(text);
  int current = -1;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.rfind("[JOB", 0) == 0 && !line.empty() && line.back() == ']') {
      current = atoi(line.c_str() + 4);
      jobs[current];
      continue;
    }
    const size_t eq = line.find("\t=\t");
    if (current < 0 || eq == std::string::npos) continue;
    jobs[current][line.substr(0, eq)] = line.substr(eq + 3);
  }
  return jobs;
}

// Every file of a job's folder with a checksum of its bytes, but its
// history-record copy, which later jobs of the chain rewrite (their
// show-until ordering); the history's own record is compared by its values.
std::map<std::string, std::string> FolderSums(const std::string& folder) {
  std::map<std::string, std::string> sums;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == "history_record.txt") continue;
    std::string out;
    Shell("sha256sum " + Quote(it->path().string()), &out);
    sums[it->path().filename().string()] = out.substr(0, out.find(' '));
  }
  return sums;
}

class KillRecovery : public RootedTest {
 protected:
  static constexpr int kClockScale = 20;

  void TearDown() override { KillServer(); }

  std::string Data() const { return DataFolderOf(root.Path()); }
  std::string Location() const { return root / "D/repository"; }
  std::string Image() const { return root / "disks/PHYSICALDRIVE1"; }
  std::string Console() const { return root / ("console" + std::to_string(starts_) + ".txt"); }

  void MakeDisk() { ASSERT_EQ("", MakeFat16Image(Image())); }

  // Starts the server on the root with fresh ports and waits for the end of
  // its start-up. A start that finds a configuration file damaged (a kill
  // between a file and its signature) restores it from its copy and ends
  // itself for a restart through its restart script: the server that script
  // starts (no child of the test, its console discarded) is followed through
  // the root's lock file until the administrator can log on.
  void Start() {
    ForgetServerStartTimes();
    ++starts_;
    adminPort_ = FreePort();
    ASSERT_NE(0, adminPort_);
    child_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(child_->Start(root.Path(),
                              {"--listen", "127.0.0.1", "--agent-port", "0", "--disk-channel-port", "0", "--admin-port",
                               std::to_string(adminPort_), "--cli-port", "0", "--status-port", "0", "--clock-scale",
                               std::to_string(kClockScale)},
                              Console()));
    pid_ = child_->Pid();
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Console()).find("Start-up complete") != std::string::npos ||
                                     child_->Wait(0) != -1; },
                        180000));
    const std::string console = ReadWholeFile(Console());
    if (console.find("Start-up complete") != std::string::npos) return;
    ASSERT_NE(std::string::npos, console.find("a restart was asked for")) << "start " << starts_ << ":\n" << console;
    ++restarts_;
    pid_ = 0;
    ASSERT_TRUE(WaitFor([&] { return (pid_ = ServerHoldingLock(root.Path())) != 0 && pid_ != child_->Pid(); }, 120000))
        << "no server after the restart script\n" << console;
    ASSERT_TRUE(WaitFor([&] { return Admin("logon") == 0; }, 180000)) << "the restarted server takes no logon";
  }

  void KillServer() {
    if (child_) {
      child_->Signal(SIGKILL);
      child_->Wait(60000);
      child_.reset();
    }
    if (const pid_t held = ServerHoldingLock(root.Path()))  // one the restart script started
      SignalAndAwaitEnd(held, SIGKILL, 60000);
    pid_ = 0;
  }

  // Ends the server with SIGTERM, as an operator would; SIGKILL after a minute.
  void StopServer() {
    if (pid_) kill(pid_, SIGTERM);
    if (child_ && child_->Pid() == pid_) child_->Wait(60000);
    const pid_t pid = pid_;
    if (pid) WaitFor([&] { return kill(pid, 0) != 0; }, 60000);
    KillServer();
  }

  // The test client with the administrator's logon; its exit status.
  int Admin(const std::string& words, std::string* out = nullptr) {
    return Shell(Quote(AdminClient()) + " --server 127.0.0.1:" +
                     std::to_string(adminPort_) + " --key " + Quote(Data() + "/crypto.key") +
                     " --user admin --password-file " + Quote(root / "password.txt") + " " + words,
                 out);
  }

  // The root with its disk, a location of 8 GiB (the fulls of a test stay
  // far below it) and the administrator's passphrase; the server started,
  // and the policy of the name over the disk's volume with a full every 200
  // seconds of the server's clock (10 s at this scale), all day.
  void StartWithRepeatingFull(const std::string& policy, const std::string& passphrase) {
    ASSERT_NO_FATAL_FAILURE(MakeDisk());
    ASSERT_TRUE(AddFolderLocationBeforeStart("D:\\repository", 16u << 20));
    WriteWholeFile(root / "password.txt", passphrase + "\n");
    ASSERT_EQ("", SetAdminPasswordBeforeStart(root.Path(), root / "password.txt"));
    WriteWholeFile(Data() + "/DontDelaySchedule.txt", "");
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string signature = OwnVolumeSignature(root.Path());
    ASSERT_FALSE(signature.empty()) << ReadWholeFile(Data() + "/vminfo.txt");
    std::string out;
    ASSERT_EQ(0, Admin("create-policy " + policy + " --volume " +
                           Quote("Signature " + signature + " on SAN_Layout VolLetter (DATA)") +
                           " --full 'Daily Every DAY,Window START 0,Window DURATION 86399,Range EVERY 200'",
                       &out))
        << out;
  }

  // The history's jobs as the client reads them: job number to its state
  // ("completed", "failed", ...).
  std::map<int, std::string> HistoryStates() {
    std::map<int, std::string> states;
    std::string out;
    if (Admin("jobs", &out) != 0) return states;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // the head
    while (std::getline(in, line)) {
      std::istringstream words(line);
      int id = 0;
      std::string kind, state;
      if (words >> id >> kind >> state) states[id] = state;
    }
    return states;
  }

  std::map<int, std::map<std::string, std::string>> InProgress() const {
    return JobSections(ReadWholeFile(Data() + "/inprogress.txt"));
  }
  // The jobs of the in-progress file in the running state.
  std::vector<int> RunningJobs() const {
    std::vector<int> ids;
    for (const auto& [id, v] : InProgress()) {
      auto state = v.find("State");
      if (state != v.end() && atoi(state->second.c_str()) == '"') ids.push_back(id);
    }
    return ids;
  }

  // Waits for a running full that is not among the known jobs; its number,
  // 0 after the time.
  int WaitForNewRunningJob(const std::map<int, std::string>& known, int timeoutMs) {
    int found = 0;
    WaitFor(
        [&] {
          for (int id : RunningJobs())
            if (!known.count(id)) found = id;
          return found != 0;
        },
        timeoutMs);
    return found;
  }

  // Waits until the job is in the history in a final state; that state.
  std::string WaitForHistory(int id, int timeoutMs) {
    std::string state;
    WaitFor(
        [&] {
          auto states = HistoryStates();
          auto it = states.find(id);
          if (it == states.end()) return false;
          state = it->second;
          return state == "completed" || state == "failed";
        },
        timeoutMs);
    return state;
  }

  std::string Trace() const {
    std::string text;
    for (const std::string& l : ServerTrace(root.Path())) text += l + "\n";
    return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
  }

  std::unique_ptr<ServerProcess> child_;
  pid_t pid_ = 0;
  int adminPort_ = 0;
  int starts_ = 0;
  int restarts_ = 0;
};

TEST_F(KillRecovery, AFullKilledAtRandomMomentsIsFailedAtRestartAndTheRepositoryStaysSound) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the server runs many times slower: its policy's
  // fulls pile up faster than the chain's verification can follow them, and
  // the rounds outrun the test's time. The plain and AddressSanitizer suites
  // run it.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  const unsigned seed = static_cast<unsigned>(
      EnvNumber("QV_KILL_SEED", static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() &
                                                 0x7fffffff)));
  const int rounds = EnvNumber("QV_KILL_ROUNDS", 3);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("kill test: seed %u (QV_KILL_SEED), %d rounds (QV_KILL_ROUNDS)\n", seed, rounds);
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 random(seed);

  ASSERT_NO_FATAL_FAILURE(StartWithRepeatingFull("kill", "kill test passphrase 1"));
  std::string out;

  // The first full: its time bounds the random moments of the kills.
  const int first = WaitForNewRunningJob({}, 120000);
  ASSERT_NE(0, first) << Trace();
  const auto firstStart = std::chrono::steady_clock::now();
  ASSERT_EQ("completed", WaitForHistory(first, 300000)) << Trace();
  const long long fullMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - firstStart).count();
  printf("first full: job %d, about %lld ms\n", first, static_cast<long long>(fullMs));
  const std::string firstFolder = Location() + "/JOB" + std::to_string(first);
  const auto firstSums = FolderSums(firstFolder);
  ASSERT_FALSE(firstSums.empty()) << firstFolder;
  auto firstRecord = JobSections(ReadWholeFile(Data() + "/history.txt"))[first];

  std::uniform_int_distribution<long long> moment(0, std::max<long long>(fullMs, 200));
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int job = WaitForNewRunningJob(HistoryStates(), 120000);
    ASSERT_NE(0, job) << Trace();
    const long long after = moment(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    ASSERT_NE(0, pid_);
    ASSERT_NO_FATAL_FAILURE(KillServer());
    const auto left = InProgress();
    printf("round %d: job %d killed %lld ms into its run (%s in the in-progress file)\n", round, job, after,
           left.count(job) ? "still" : "no longer");

    ASSERT_NO_FATAL_FAILURE(Start());
    // Start-up moved every job of the in-progress file into the history.
    EXPECT_TRUE(WaitFor([&] { return InProgress().count(job) == 0; }, 60000))
        << ReadWholeFile(Data() + "/inprogress.txt");
    const std::string state = WaitForHistory(job, 60000);
    // On a slow build the policy's next job may already have removed the
    // failed one with its record and folder, as a retry does.
    const bool removed =
        state.empty() && !std::filesystem::exists(Location() + "/JOB" + std::to_string(job));
    ASSERT_TRUE(state == "completed" || state == "failed" || removed)
        << "job " << job << ": \"" << state << "\"\n" << Trace();
    printf("round %d: job %d %s after the restart\n", round, job, removed ? "failed and retried" : state.c_str());
    if (state == "failed") {
      EXPECT_FALSE(std::filesystem::exists(Location() + "/JOB" + std::to_string(job)))
          << "the failed job's folder was left in the repository";
    }
  }

  // The rounds left the first full as it was.
  EXPECT_EQ(firstSums, FolderSums(firstFolder));
  EXPECT_EQ("completed", HistoryStates()[first]);
  {
    auto record = JobSections(ReadWholeFile(Data() + "/history.txt"))[first];
    for (const char* key : {"State", "Size", "Volume Length", "Last Valid MegaBlock", "Percentage completed"})
      EXPECT_EQ(firstRecord[key], record[key]) << key;
  }

  // A full after the last restart completes.
  const int last = WaitForNewRunningJob(HistoryStates(), 120000);
  ASSERT_NE(0, last) << Trace();
  ASSERT_EQ("completed", WaitForHistory(last, 300000)) << Trace();

  // The chain verifies: every completed full signed and valid.
  ASSERT_EQ(0, Admin("--code 0x1273 --int " + std::to_string(last), &out)) << out;
  EXPECT_NE(std::string::npos, out.find("integer 1")) << out;
  std::vector<int> completed;
  for (const auto& [id, state] : HistoryStates())
    if (state == "completed" && id <= last) completed.push_back(id);
  ASSERT_FALSE(completed.empty());
  auto verified = [&](int id) {
    auto record = JobSections(ReadWholeFile(Data() + "/history.txt"))[id];
    return record["Last Verification time"] != "" && record["Last Verification time"] != "-1" &&
           record["Verification status"] == "1";
  };
  EXPECT_TRUE(WaitFor([&] { return std::all_of(completed.begin(), completed.end(), verified); }, 180000))
      << Trace();
  for (int id : completed) EXPECT_TRUE(verified(id)) << "job " << id;

  // Stopped, the last full's megablock files hold the volume.
  StopServer();
  printf("%d starts, %d of them ended for a restart after restoring a damaged file\n", starts_, restarts_);
  // Every job folder of the location is documented (in the history, or in
  // the in-progress file for a full the stop cut), and every completed job
  // of the history still has its data.
  const auto history = JobSections(ReadWholeFile(Data() + "/history.txt"));
  const auto inProgress = InProgress();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(Location(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_directory() || name.rfind("JOB", 0) != 0) continue;
    const int id = atoi(name.c_str() + 3);
    EXPECT_TRUE(history.count(id) || inProgress.count(id)) << name << " is documented nowhere";
  }
  for (const auto& [id, values] : history) {
    auto state = values.find("State");
    if (state != values.end() && atoi(state->second.c_str()) == 'C') {
      EXPECT_TRUE(std::filesystem::exists(Location() + "/JOB" + std::to_string(id) + "/MBLK0000.DAT")) << "job " << id;
    }
  }

  const std::string dump = root / "dump.txt";
  ASSERT_EQ(0, Shell("python3 " + Quote(std::string(QV_TESTS_DIR) + "/repository/blockmap_reader.py") + " dump " +
                         Quote(Location()) + " " + std::to_string(last) + " > " + Quote(dump),
                     &out))
      << out;
  ASSERT_EQ(0, Shell("python3 " + Quote(std::string(QV_TESTS_DIR) + "/datamover/snapshot_check.py") + " " +
                         Quote(dump) + " " + Quote(Image()) + " 2048 129024 " +
                         Quote(Location() + "/JOB" + std::to_string(last)),
                     &out))
      << out;
}

// A full completes and the server is stopped with SIGTERM, as an operator
// would: every signed file of the data folder matches its ".sig", the
// history and in-progress files match their copies at the location, and
// the next start finds no file damaged, takes no copy and does not restart.
TEST_F(KillRecovery, AStopAfterAFullLeavesEverySignedFileSigned) {
  ASSERT_NO_FATAL_FAILURE(StartWithRepeatingFull("stop", "stop test passphrase 1"));
  std::string out;
  const int first = WaitForNewRunningJob({}, 120000);
  ASSERT_NE(0, first) << Trace();
  ASSERT_EQ("completed", WaitForHistory(first, 300000)) << Trace();
  StopServer();
  const std::string check = "python3 " + Quote(std::string(QV_TESTS_DIR) + "/quickstart/signed_files_check.py") + " " +
                            Quote(Data()) + " " + Quote(Location()) + " history.txt inprogress.txt";
  EXPECT_EQ(0, Shell(check, &out)) << out;

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(0, restarts_);
  const std::string console = ReadWholeFile(Console());
  EXPECT_EQ(std::string::npos, console.find("QVS7570W")) << console;
  EXPECT_EQ(std::string::npos, console.find("QVS7571W")) << console;
  EXPECT_EQ("completed", HistoryStates()[first]);
  StopServer();
}

}  // namespace
