// A cleanup killed in its persisted states. The server executable takes a
// chain of a full and three incrementals of the test agent's FAT16 volume on
// demand, under a policy that keeps two snapshots: the first two
// incrementals find nothing changed and the third finds rewritten blocks
// (the agent reports them as changed), so that the kept base job (the
// second incremental) takes every block of its only megablock from the
// full, which the cleanup then moves into the consolidation job whole (the
// rename stage has a data file to move). The root with the chain is kept.
//
// For each state, the root is put back as it was, the server starts with
// the cleanup held when it would leave that state (its work in the state
// done and the state written), the administrator starts the cleanup, the
// server is killed (SIGKILL) in the hold and started again. Its recovery
// must end the cleanup as the table of rollbacks says: the chain
// consolidated (the full's folder gone, the consolidation job under the
// first incremental's ID, no temporary or old control file left) or, after
// a kill in stage 3, a repair job scheduled; either way both kept snapshots
// read as the volume was when they were taken, under the independent
// block-map reader and checker.
//
// CTest runs one state of each stage: 5 (the temporary files written),
// 8 (the control files swapped), 18 (the megablock file moved and the
// consolidation job's files swapped), 11 (the consolidation job switched
// into the removed job's place) and 14 (the removed jobs deleted).
// QV_CLEANUP_KILL_STATES names the states to run instead (9 and 19, the
// points between stages, too: "5,8,9,18,19,11,14"; about 12 s a state).
#include "EndToEndFixture.h"
#include "common/RestartedServer.h"
#include "datamover/DmCleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<int> StatesToKill() {
  const char* env = getenv("QV_CLEANUP_KILL_STATES");
  std::stringstream in(env && *env ? env : "5,8,18,11,14");
  std::vector<int> states;
  for (std::string s; std::getline(in, s, ',');)
    if (!s.empty()) states.push_back(atoi(s.c_str()));
  return states;
}

bool IsLeftover(const std::string& name) {
  for (const char* s : {".OLD", ".TMP", ".STP", ".DTP", ".ODD"})
    if (name.find(s) != std::string::npos) return true;
  return false;
}

// The index of the first line at or after from that holds the text; -1
// without one.
long FirstLineWith(const std::vector<std::string>& lines, size_t from, const std::string& text) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

class CleanupKill : public EndToEndFixture {
 protected:
  void TearDown() override {
    EndToEndFixture::TearDown();
    KillRestarted();
  }

  // The root with its location and user, the server started on free ports
  // and its start-up complete.
  void StartServer() {
    // The user may restore the volumes of every agent.
    ASSERT_TRUE(WriteUserBeforeStart("ops", "Ops pass 1", "^All#"));
    // 4,000 MiB: the space check keeps 1 GiB of a location in reserve.
    ASSERT_TRUE(AddFolderLocationBeforeStart("D:\\repository", 8192000));
    ASSERT_NO_FATAL_FAILURE(StartServerAgain());
  }
  // The server started again on the prepared root, on fresh ports and with
  // a console of its own, with the environment's extra variables; with
  // waitStartUp false, without waiting for its start-up (a start that finds
  // a damaged file ends itself for a restart through its restart script).
  void StartServerAgain(const std::vector<std::string>& extraEnv = {}, bool waitStartUp = true) {
    std::remove((root / "console.txt").c_str());
    adminPort = FreePort();
    dasPort = FreePort();
    ASSERT_NE(0, adminPort);
    ASSERT_NE(0, dasPort);
    ASSERT_TRUE(server.Start(root.Path(),
                             {"--listen", "127.0.0.1", "--agent-port", "0", "--disk-channel-port",
                              std::to_string(dasPort), "--admin-port", std::to_string(adminPort), "--cli-port", "0",
                              "--status-port", "0", "--clock-scale", "20"},
                             root / "console.txt", extraEnv));
    if (!waitStartUp) return;
    ASSERT_TRUE(WaitFor([&] { return Console().find("Start-up complete") != std::string::npos || server.Wait(0) != -1; },
                        120000));
    ASSERT_NE(std::string::npos, Console().find("Start-up complete")) << Console();
    const std::string agentLink = SummaryValue(Console(), "agent link");
    agentPort = atoi(agentLink.substr(agentLink.rfind(':') + 1).c_str());
    ASSERT_NE(0, agentPort) << Console();
  }

  // The agent "host1" on an address of its own with two disks, each
  // reported as one volume ("E:" the FAT16 one, "F:" the blank one).
  void StartAgent() {
    ASSERT_NO_FATAL_FAILURE(ServeAgent(agent, "host1", "127.0.5." + std::to_string(1 + getpid() % 250),
                                       {{root / "source.img", kSourceDisk, true, "E:"},
                                        {root / "blank.img", kBlankDisk, false, "F:"}}));
    sourceDisk = agent.signatures[0];
    ASSERT_TRUE(agent.disks->Connect(static_cast<uint16_t>(dasPort)));
  }

  // The signatures of the agent's two volumes (hexadecimal text), once the
  // server has placed them in its volume layout (a volume it does not know
  // yet is marked "* ").
  void WaitVolumes(std::string* sourceSignature, std::string* blankSignature) {
    AdminRecord r;
    std::string sourceVolume, blankVolume;
    ASSERT_TRUE(WaitFor(
        [&] {
          if (!client.Command(0x500, &r) || r.integer != 1) return false;
          if (!client.Command(0x600, &r, "", "", "", 0) || r.integer != 1 || r.s[2] != "host1") return false;
          if (!client.Command(0x501, &r, "", "", "", 0) || r.integer != 2) return false;
          std::string names[2];
          for (int v = 0; v < 2; ++v) {
            if (!client.Command(0x601, &r, "0", std::to_string(v)) || r.integer != 1 || r.s[2].rfind("* ", 0) == 0)
              return false;
            names[v] = r.s[2];
          }
          sourceVolume = names[0].rfind("E:,", 0) == 0 ? names[0] : names[1];
          blankVolume = names[0].rfind("F:,", 0) == 0 ? names[0] : names[1];
          return true;
        },
        60000))
        << r.s[2] << Trail();
    ASSERT_EQ(0u, sourceVolume.rfind("E:,", 0)) << sourceVolume;
    ASSERT_EQ(0u, blankVolume.rfind("F:,", 0)) << blankVolume;
    *sourceSignature = sourceVolume.substr(3);
    *blankSignature = blankVolume.substr(3);
  }

  std::string Location() const { return root / "D/repository"; }
  std::string Folder(int job) const { return Location() + "/JOB" + std::to_string(job); }
  std::string Work(const std::string& name) const { return root / ("work/" + name); }
  std::string State() const { return ReadWholeFile(Data() + "/state.txt"); }

  // A value of the cleanup's state line ("Name=value"), -1 without one.
  int StateValue(const std::string& name) const {
    const std::string text = State();
    const size_t line = text.find("ConsolidationJobID=");
    if (line == std::string::npos) return -1;
    const size_t at = text.find(name + "=", line);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + name.size() + 1);
  }
  bool CleanupRecorded() const {
    const std::string s = State();
    return s.find("ConsolidationJobID=") != std::string::npos || s.find("Cleanup Process") != std::string::npos;
  }

  // A snapshot of the policy on demand (kind 1 full, 2 incremental), run to
  // its end; its id. The image as the job saw it is kept.
  int TakeSnapshot(int schedule, int policy, int kind) {
    AdminRecord r;
    const std::set<int> before = KnownJobs();
    const std::string request = "JobID:" + std::to_string(schedule) + ",PolicyID:" + std::to_string(policy) +
                                ",Type:" + std::to_string(kind);
    // The policy takes its next job once the previous one has ended for it.
    EXPECT_TRUE(WaitFor([&] { return client.Command(0x1320, &r, request, "", "", 0, 120000) && r.integer == 1; },
                        kJobWaitMs))
        << r.integer << Trail();
    const int job = NewJob(1, before);
    EXPECT_NE(0, job) << Trail();
    if (!job) return 0;
    std::vector<RunView> running;
    const RunView end = FollowToEnd(job, &running);
    EXPECT_EQ('C', end.state) << end.line << "\n" << Text(0x507, "RunId: " + std::to_string(job)) << Trail();
    EXPECT_EQ(std::to_string(kind), Fields(end.line).size() > 5 ? Fields(end.line)[5] : "") << end.line;
    EXPECT_EQ(0, Sh("cp " + (root / "source.img") + " " + Work("at" + std::to_string(job) + ".img")));
    return job;
  }

  // The agent rewrites the blocks of the volume (random bytes) and reports
  // them as written after the job.
  void Rewrite(int after, const std::set<uint64_t>& blocks, unsigned seed) {
    agent.marks->EndJob(static_cast<uint32_t>(after));
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(16384);
    for (uint64_t b : blocks) {
      for (uint8_t& x : data) x = static_cast<uint8_t>(rng());
      ASSERT_TRUE(agent.disks->WriteImage(sourceDisk, kFirst + b * 32, data.data(), 32));
      agent.marks->NoteWrite((kFirst + b * 32) / 32);
    }
  }

  // The server's files of the root put back as they were with the chain.
  void PutBackChain() {
    ASSERT_EQ(0, Sh("cd " + root.Path() +
                    " && find . -mindepth 1 -maxdepth 1 ! -name work ! -name source.img ! -name blank.img -exec rm -rf "
                    "{} + && tar -xf work/chain.tar"));
  }

  // The kept snapshot jobs read as the volume was when each was taken: the
  // reader's dump of every job folder of the location, the job's own first,
  // checked against the image kept of it. Both scripts run in one
  // interpreter (a start of python3 can cost more than the checks).
  void ExpectSnapshotsAsTaken(const std::vector<int>& kept) {
    static const char* const kDriver = R"(import contextlib, importlib.util, io, os, sys
def load(path):
    found = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
reader, check = load(sys.argv[1]), load(sys.argv[2])
location, work, first, sectors = sys.argv[3:7]
folders = [int(name[3:]) for name in os.listdir(location) if name.startswith("JOB")]
dumps = {}
for j in folders:
    dumps[j] = f"{work}/dump{j}.txt"
    with open(dumps[j], "w") as out, contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        status = reader.main(["", "dump", location, str(j)])
    if status:
        del dumps[j]
for job in map(int, sys.argv[7].split(",")):
    if job not in dumps:
        print(f"job {job}: the reader cannot read its maps")
        continue
    listed = ",".join([dumps[job]] + [d for j, d in dumps.items() if j != job])
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        status = check.main(["", listed, f"{work}/at{job}.img", first, sectors, f"{location}/JOB{job}"])
    print(f"job {job} status {status}: {text.getvalue()}")
)";
    WriteWholeFile(Work("kept_check.py"), kDriver);
    std::string jobs;
    for (int job : kept) jobs += (jobs.empty() ? "" : ",") + std::to_string(job);
    const std::string out =
        ShOutput("python3 " + Work("kept_check.py") + " " + QV_TESTS_DIR + "/repository/blockmap_reader.py " +
                 QV_TESTS_DIR + "/datamover/snapshot_check.py " + Location() + " " + Work("") + " " +
                 std::to_string(kFirst) + " " + std::to_string(kSectors) + " " + jobs + " 2>&1");
    for (int job : kept)
      EXPECT_NE(std::string::npos, out.find("job " + std::to_string(job) + " status 0:")) << out;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Location(), ec))
      if (e.is_regular_file() && IsLeftover(e.path().filename().string())) out.push_back(e.path().string());
    return out;
  }

  // A server that the restart script started (no child of the test).
  pid_t Restarted() const {
    const pid_t held = ServerHoldingLock(root.Path());
    return held != server.Pid() ? held : 0;
  }
  void KillRestarted() {
    if (const pid_t held = Restarted()) SignalAndAwaitEnd(held, SIGKILL, 60000);
  }

  // The server started on the root with the extra environment. A start that
  // finds a configuration file damaged (a kill between a file and its
  // signature) restores it from its copy and ends itself for a restart
  // through its restart script: the server that script starts (on the same
  // ports, with the same environment) is followed through the root's lock
  // file. With waitLogon, until the administrator can log on.
  void Start(const std::vector<std::string>& extraEnv, bool waitLogon) {
    ForgetServerStartTimes();
    ASSERT_NO_FATAL_FAILURE(StartServerAgain(extraEnv, false));
    if (!waitLogon) return;
    ASSERT_TRUE(WaitFor([&] { return Console().find("Start-up complete") != std::string::npos || server.Wait(0) != -1; },
                        120000))
        << Console();
    if (Console().find("Start-up complete") == std::string::npos) {
      ASSERT_NE(std::string::npos, Console().find("a restart was asked for")) << Console();
      ++restarts;
      ASSERT_TRUE(WaitFor([&] { return Restarted() != 0; }, 120000)) << "no server after the restart script\n"
                                                                     << Console();
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          uint8_t key[24];
          AdminRecord r;
          qvpeer::GuiClient probe;
          return qvpeer::ReadCryptoKey(Data() + "/crypto.key", key) && probe.Connect(static_cast<uint16_t>(adminPort)) &&
                 probe.Logon(key, "ops", "Ops pass 1", "", &r) && r.integer == 1;
        },
        180000))
        << Trail();
  }

  // Every server of the root ended: the test's child by the signal, one the
  // restart script started by the same signal; the child's exit status.
  int StopAll(int signal) {
    client.KeepAlive(0);
    client.Close();
    server.Signal(signal);
    const int status = server.Wait(120000);
    if (const pid_t held = Restarted()) {
      ++restarts;
      EXPECT_TRUE(SignalAndAwaitEnd(held, signal, 120000));
    }
    return status;
  }

  DriveAgent& agent = agents[0];
  uint32_t sourceDisk = 0;  // the signature of the disk of the FAT16 volume
  int restarts = 0;
};

TEST_F(CleanupKill, AKillInEachPersistedStateEndsWithTheKeptSnapshotsAsTaken) {
  for (const char* tool : {"python3", "tar"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  std::filesystem::create_directories(Work(""));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  agent.marks->SetChangeDisk(sourceDisk, kDiskSectors);
  ASSERT_NO_FATAL_FAILURE(LogOn());
  std::string sourceSignature, blankSignature;
  ASSERT_NO_FATAL_FAILURE(WaitVolumes(&sourceSignature, &blankSignature));

  // A policy that keeps two snapshots, with a schedule that is never due.
  AdminRecord r;
  ASSERT_TRUE(client.Command(0x100, &r, "", "", "", 1));
  ASSERT_EQ(1, r.integer);
  const int schedule = qvpeer::AddSchedule(client, "kill full", 1, {});
  const int group = qvpeer::AddVolumeGroup(client, "kill volumes", {"Signature " + sourceSignature + " on host1 VolLetter E:"});
  ASSERT_GT(schedule, 0);
  ASSERT_GT(group, 0);
  const int policy = qvpeer::AddConfElement(
      client, {"Action Items information", "Action Items counter", "Action Items list", "ACTION ITEM-",
               "Action Item ID", {{"Action Item Name", "kill"}, {"Erasing time", "2"}},
               {{"Action Item Jobs", {std::to_string(schedule)}}, {"Action Item Classes", {std::to_string(group)}}}});
  ASSERT_GT(policy, 0);
  ASSERT_TRUE(client.Command(0x101, &r, "", "", "", 0));
  ASSERT_EQ(1, r.integer);
  ASSERT_TRUE(WaitFor([&] { return Text(0x528).rfind("No Update", 0) != 0; }, 60000)) << Text(0x528) << Trail();

  // The chain F, I1, I2, I3: I1 and I2 find nothing changed, I3 finds
  // rewritten blocks. Keeping two makes I2 the base job: F and I1 are
  // removed, the consolidation job takes F's megablock whole and then I1's
  // place.
  std::vector<int> jobs;
  jobs.push_back(TakeSnapshot(schedule, policy, 1));
  ASSERT_FALSE(HasFailure());
  for (unsigned k = 1; k <= 3; ++k) {
    std::set<uint64_t> changed;
    if (k == 3)
      for (uint64_t b = 21; b < kSectors / 32 - 1; b += 91) changed.insert(b);
    ASSERT_NO_FATAL_FAILURE(Rewrite(jobs.back(), changed, 50 + k));
    jobs.push_back(TakeSnapshot(schedule, policy, 2));
    ASSERT_FALSE(HasFailure());
  }
  const int F = jobs[0], I1 = jobs[1], I2 = jobs[2], I3 = jobs[3];
  // The stop signs the job files and copies them to the location.
  ASSERT_EQ(0, StopAll(SIGTERM)) << Console();
  ASSERT_EQ(0, Sh("cd " + root.Path() +
                  " && tar -cf work/chain.tar --exclude=./work --exclude=./source.img --exclude=./blank.img ."));

  for (int state : StatesToKill()) {
    SCOPED_TRACE("killed in state " + std::to_string(state));
    ASSERT_NO_FATAL_FAILURE(PutBackChain());
    ASSERT_NO_FATAL_FAILURE(Start({std::string(DM_CLEANUP_HOLD_STATE_VARIABLE) + "=" + std::to_string(state)}, true));
    ASSERT_NO_FATAL_FAILURE(LogOn());
    // The manager has read its policies once the schedule summary answers.
    ASSERT_TRUE(WaitFor([&] { return Text(0x528).rfind("No Update", 0) != 0; }, 60000)) << Trail();
    // The cleanup now (1: start it).
    ASSERT_TRUE(client.Command(0x1322, &r, "", "", "", 1));
    ASSERT_EQ(1, r.integer) << Trail();
    const std::string held = "held in state " + std::to_string(state) + " ";
    ASSERT_TRUE(WaitFor(
        [&] {
          // The trace is read whole: not more than a few times a second.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return AnyLineHas(ServerTrace(root.Path()), held);
        },
        kJobWaitMs))
        << State() << Trail();
    // Killed at once: the held cleanup keeps locks that commands wait for.
    StopAll(SIGKILL);
    ASSERT_EQ(state, StateValue("State")) << State();
    const int C = StateValue("ConsolidationJobID");
    EXPECT_EQ(I2, StateValue("BaseJob")) << State();
    EXPECT_EQ(I1, StateValue("NewIDAfterCleanup")) << State();
    const size_t traceAtKill = ServerTrace(root.Path()).size();
    const size_t clogAtKill = ServerClog(root.Path()).size();

    // Started again: the recovery ends the cleanup.
    ASSERT_NO_FATAL_FAILURE(Start({}, false));
    const bool ended = WaitFor([&] { return !CleanupRecorded(); }, kJobWaitMs);
    const int stopped = StopAll(SIGTERM);
    ASSERT_TRUE(ended) << State() << Trail();
    EXPECT_EQ(0, stopped) << Console();
    const std::vector<std::string> clog = ServerClog(root.Path());
    const std::vector<std::string> trace = ServerTrace(root.Path());
    const long resumed = FirstLineWith(clog, clogAtKill, "QVS1512I");
    EXPECT_NE(-1, resumed);

    const bool repair = State().find("Chains that need repair job") != std::string::npos;
    if (state == 11) {
      // Stage 3 cannot be undone: its rollback schedules a repair job.
      EXPECT_TRUE(repair) << State();
    } else {
      EXPECT_FALSE(repair) << State();
      EXPECT_NE(-1, FirstLineWith(clog, clogAtKill, "QVS1517I")) << State();
      EXPECT_FALSE(std::filesystem::exists(Folder(F)));
      EXPECT_FALSE(std::filesystem::exists(Folder(C)));
      EXPECT_EQ(std::vector<std::string>{}, Leftovers());
      for (int kept : {I1, I2, I3}) EXPECT_TRUE(std::filesystem::exists(Folder(kept))) << kept;
      // F's megablock file moved whole into C, which now bears I1's ID.
      EXPECT_TRUE(std::filesystem::exists(Folder(I1) + "/MBLK0000.DAT"));
    }
    if (state == 5 || state == 8) {
      // Stage 1 or 2 rolled back for a retry (C kept), and stage 1 run again.
      EXPECT_LT(resumed, FirstLineWith(clog, clogAtKill, "QVS1514I"));
      const long rollback =
          FirstLineWith(trace, traceAtKill, state == 5 ? "Starting Rollback Stage 1" : "Starting Rollback Stage 2");
      EXPECT_NE(-1, rollback);
      EXPECT_NE(-1, FirstLineWith(trace, static_cast<size_t>(rollback + 1), "Starting Cleanup Stage 1"));
    }
    ExpectSnapshotsAsTaken({I2, I3});
    if (HasFailure()) {
      for (const std::string& l : trace)
        if (l.find("CLEANUP") != std::string::npos) printf("%s\n", l.c_str());
      for (const std::string& l : clog) printf("%s\n", l.c_str());
      break;
    }
  }
  // A start that restarted itself through its script is no fault here, but
  // shows in the record.
  RecordProperty("restarts", restarts);
}

}  // namespace
