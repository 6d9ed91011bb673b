// A backup and a restore driven end to end from the administrative test
// client. The server executable runs as a service (its systemctl a stand-in)
// on a root of the test's own, set up as an administrator sets one up: an own
// user of the configuration right written before the first start, the first
// folder location added by the client, and the server restarted for it. Two
// test agents serve a 16 MiB disk image each over their links and disk data
// connections, the first a FAT16 volume made by mkfs.fat with OEM name
// "MSDOS5.0", the second a blank partition of the same size, and answer
// copy-on-write control, marks, scripts and restore requests as agents do.
//
// The client logs on, finds both agents and their volumes, and makes a
// policy over the FAT16 volume whose full and incremental schedules are due
// every minute and run once each: the scheduler runs the full and then the
// incremental after its reload. A full on demand is followed through the run
// lists to its end, restored onto the second agent's volume, and the two
// partitions are compared byte for byte; the server compares the full on
// demand with the scheduler's full of the unchanged volume, and the full's
// folder in the advanced share is asked for.
//
// A command-line client, logged on as the same user beside the graphical
// one, asks the listings, the run lists, the run lines and events, the
// snapshots on demand, the comparison and the share path at the same
// moments and gets the same answers. While the full's read of one block is
// held by the agent, a second full on demand is refused on both links since
// the policy runs.
#include "EndToEndFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

class AdminEndToEnd : public EndToEndFixture {
 protected:
  void TearDown() override {
    cli.reset();
    EndToEndFixture::TearDown();
  }

  // Start-ups completed on the root so far (message 1501 in the customer log).
  size_t Starts() const {
    size_t n = 0;
    for (const std::string& l : ServerClog(root.Path())) n += l.find("QVS1501I") != std::string::npos;
    return n;
  }
  // Starts the server as systemd starts the service, on the test's ports;
  // true once its start-up is complete.
  bool Start() {
    const size_t before = Starts();
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    if (!server.Start(root.Path(),
                      {"--listen", "127.0.0.1", "--agent-port", std::to_string(agentPort), "--disk-channel-port",
                       std::to_string(dasPort), "--admin-port", std::to_string(adminPort), "--cli-port",
                       std::to_string(cliPort), "--status-port", "0", "--clock-scale", "20"},
                      root / "console.txt", {"PATH=" + root / "bin" + ":" + path, "INVOCATION_ID=0123456789abcdef"}))
      return false;
    return WaitFor([&] { return Starts() > before || server.Wait(0) != -1; }, 120000) && Starts() > before;
  }

  // The root as an administrator sets it up: the user (who may restore the
  // volumes of every agent) written before the first start; the server,
  // registered as a service, started without a location; the first folder
  // location (4,000 MiB: the space check keeps 1 GiB of a location in
  // reserve) added by the client, for which the server ends and asks the
  // service manager to start it again; and the server started again.
  void StartServer() {
    ASSERT_TRUE(WriteUserBeforeStart("ops", "Ops pass 1", "^All#"));
    for (int* port : {&adminPort, &dasPort, &agentPort, &cliPort}) {
      *port = FreePort();
      ASSERT_NE(0, *port);
    }
    fs::create_directories(root / "D/repository");
    const std::string calls = RegisterWithStandInSystemctl(root.Path());
    ASSERT_FALSE(calls.empty()) << Console();
    ASSERT_TRUE(Start()) << Console();
    ASSERT_NO_FATAL_FAILURE(LogOn());
    AdminRecord r;
    ASSERT_TRUE(client.Command(0x1292, &r, "5\t \tD:\\repository\\\t4000\tfirst\t \t1\t0", "", "", 15, 60000));
    ASSERT_EQ(1, r.integer) << r.s[2];
    client.KeepAlive(0);
    client.Close();
    ASSERT_EQ(0, server.Wait(120000)) << Trail();
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(calls).find("start") != std::string::npos; }, 90000)) << Trail();
    ASSERT_TRUE(Start()) << Trail();
    ASSERT_NE(std::string::npos, ReadWholeFile(Data() + "/Locations.ini").find("D:\\repository\\"));
  }

  // An agent on an address of its own with one disk image, reported as one
  // volume with the letter.
  void StartAgent(DriveAgent& a, const std::string& name, const std::string& address, const std::string& image,
                  uint32_t labelId, bool fat, const std::string& letter) {
    ASSERT_NO_FATAL_FAILURE(ServeAgent(a, name, address, {{image, labelId, fat, letter}}));
    // The disk data channel takes agents the server knows: it is connected
    // once the server asks for the agent's disks.
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::vector<uint32_t> asked = a.discovery->Questions();
          return std::find(asked.begin(), asked.end(), 0x500u) != asked.end();
        },
        60000))
        << Trail();
    ASSERT_TRUE(a.disks->Connect(static_cast<uint16_t>(dasPort)));
  }

  // The command-line client, logged on as the same user.
  void LogOnCli() {
    cli = std::make_unique<qvpeer::CliClient>("127.0.6." + std::to_string(1 + getpid() % 250));
    // The link listens once the manager has loaded the configuration.
    ASSERT_TRUE(WaitFor([&] { return cli->Connect(static_cast<uint16_t>(cliPort), 20000); }, 60000)) << Trail();
    uint8_t key[24];
    AdminRecord r;
    ASSERT_TRUE(qvpeer::ReadCryptoKey(Data() + "/crypto.key", key));
    ASSERT_TRUE(cli->Command(0x1100, &r, qvpeer::LogonBlock(key, "ops\nOps pass 1\n\n"), "host", "", 0, 30000));
    ASSERT_EQ(1, r.integer);
  }

  // A command asked over both links one right after the other: the
  // graphical link's record reply, the command-line link's expected equal.
  AdminRecord Both(uint32_t code, const std::string& s1 = "", const std::string& s2 = "", int32_t integer = 0,
                   int timeoutMs = 30000) {
    AdminRecord gui, line;
    EXPECT_TRUE(client.Command(code, &gui, s1, s2, "", integer, timeoutMs)) << std::hex << code;
    EXPECT_TRUE(cli->Command(code, &line, s1, s2, "", integer, timeoutMs)) << std::hex << code;
    EXPECT_EQ(gui.integer, line.integer) << std::hex << code;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(gui.s[k], line.s[k]) << std::hex << code << " string " << k + 1;
    return gui;
  }
  // The same for a command answered with data.
  std::string BothText(uint32_t code, const std::string& s1 = "", int32_t integer = 0) {
    const std::string gui = Text(code, s1, integer);
    EXPECT_EQ(gui, TextOn(*cli, code, s1, integer)) << std::hex << code;
    return gui;
  }

  // A job's events as 0x507 lists them, each without its date ("17 Dec
  // 2026 01:53:32 ").
  std::vector<std::string> EventTexts(int job) {
    std::vector<std::string> out;
    std::stringstream in(Text(0x507, "RunId: " + std::to_string(job)));
    for (std::string line; std::getline(in, line, '$');) {
      size_t at = 0;
      for (int blanks = 0; blanks < 4 && at != std::string::npos; ++blanks) at = line.find(' ', at + (blanks ? 1 : 0));
      out.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    return out;
  }

  int cliPort = 0;
  std::unique_ptr<qvpeer::CliClient> cli;
};

TEST_F(AdminEndToEnd, ScheduledFullAndIncrementalThenFullOnDemandRestoredOntoAnotherAgentsVolume) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  DriveAgent& source = agents[0];
  DriveAgent& blank = agents[1];
  const std::string n = std::to_string(1 + getpid() % 250);
  ASSERT_NO_FATAL_FAILURE(StartAgent(source, "host1", "127.0.5." + n, root / "source.img", kSourceDisk, true, "E:"));
  ASSERT_NO_FATAL_FAILURE(StartAgent(blank, "host2", "127.0.7." + n, root / "blank.img", kBlankDisk, false, "F:"));
  ASSERT_NO_FATAL_FAILURE(LogOn());

  // Both agents and their volumes, once the server has placed them in its
  // volume layout (a volume it does not know yet is marked "* ").
  AdminRecord r;
  std::map<std::string, std::string> volumeOf;  // agent name: its volume's "letter,signature"
  ASSERT_TRUE(WaitFor(
      [&] {
        volumeOf.clear();
        if (!client.Command(0x500, &r) || r.integer != 2) return false;
        for (int a = 0; a < 2; ++a) {
          if (!client.Command(0x600, &r, "", "", "", a) || r.integer != 1) return false;
          const std::string name = r.s[2];
          if (!client.Command(0x501, &r, "", "", "", a) || r.integer != 1) return false;
          if (!client.Command(0x601, &r, std::to_string(a), "0") || r.integer != 1 || r.s[2].rfind("* ", 0) == 0)
            return false;
          volumeOf[name] = r.s[2];
        }
        return true;
      },
      60000))
      << r.s[2] << Trail();
  ASSERT_EQ(0u, volumeOf["host1"].rfind("E:,", 0)) << volumeOf["host1"];
  ASSERT_EQ(0u, volumeOf["host2"].rfind("F:,", 0)) << volumeOf["host2"];
  const std::string sourceSignature = volumeOf["host1"].substr(3), blankSignature = volumeOf["host2"].substr(3);
  char want[16];
  snprintf(want, sizeof want, "%x", qvpeer::SimpleVolumeSignature(source.signatures[0], kFirst, kSectors));
  EXPECT_EQ(want, sourceSignature);
  snprintf(want, sizeof want, "%x", qvpeer::SimpleVolumeSignature(blank.signatures[0], kFirst, kSectors));
  EXPECT_EQ(want, blankSignature);

  // The volume labels offered for volume groups name both volumes by
  // their signatures.
  std::set<std::string> labels;
  ASSERT_TRUE(WaitFor([&] { return client.Command(0x502, &r) && r.integer == 2; }, 60000)) << r.integer;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Command(0x602, &r, "", "", "", i));
    EXPECT_EQ(1, r.integer);
    labels.insert(r.s[2].substr(r.s[2].find(',') + 1));
  }
  EXPECT_EQ(std::set<std::string>({sourceSignature, blankSignature}), labels);

  // A policy over the FAT16 volume with a full and an incremental schedule,
  // each due every minute of the day and run once for the policy (its
  // "Job recurrences").
  const std::vector<std::string> everyMinute = {
      "Daily Every DAY,Window START 0,Window DURATION 86400,Window RECURRENCE 1440"};
  const std::set<int> beforeScheduled = KnownJobs();
  ASSERT_TRUE(client.Command(0x100, &r, "", "", "", 1));
  ASSERT_EQ(1, r.integer);
  const int schedule = qvpeer::AddSchedule(client, "e2e full", 1, everyMinute, {{"Job recurrences", "1"}});
  const int incrementalSchedule =
      qvpeer::AddSchedule(client, "e2e incremental", 2, everyMinute, {{"Job recurrences", "1"}});
  const int group = qvpeer::AddVolumeGroup(client, "e2e volumes", {"Signature " + sourceSignature + " on host1 VolLetter E:"});
  ASSERT_GT(schedule, 0);
  ASSERT_GT(incrementalSchedule, 0);
  ASSERT_GT(group, 0);
  const int policy = qvpeer::AddPolicy(client, "e2e", {schedule, incrementalSchedule}, {group});
  ASSERT_GT(policy, 0);
  ASSERT_TRUE(client.Command(0x101, &r, "", "", "", 0));
  ASSERT_EQ(1, r.integer);
  // The manager has taken the change once the schedule summary no longer
  // answers "No Update".
  ASSERT_TRUE(WaitFor([&] { return Text(0x528).rfind("No Update", 0) != 0; }, 60000)) << Text(0x528) << Trail();

  // The command-line client, logged on now that its link listens, is shown
  // the same agents and volumes.
  ASSERT_NO_FATAL_FAILURE(LogOnCli());
  EXPECT_EQ(2, Both(0x500).integer);
  for (int a = 0; a < 2; ++a) {
    EXPECT_EQ(1, Both(0x600, "", "", a).integer);
    EXPECT_EQ(1, Both(0x501, "", "", a).integer);
    EXPECT_EQ(1, Both(0x601, std::to_string(a), "0").integer);
    EXPECT_EQ(1, Both(0x602, "", "", a).integer);
  }
  EXPECT_EQ(2, Both(0x502).integer);

  // The scheduler's full, then its incremental, which continues the full's
  // chain: each runs once, and the policy is idle again after them.
  const int scheduledFull = NewJob(1, beforeScheduled);
  ASSERT_NE(0, scheduledFull) << Trail();
  std::vector<RunView> running;
  RunView end = FollowToEnd(scheduledFull, &running);
  ASSERT_EQ('C', end.state) << end.line << "\n" << Text(0x507, "RunId: " + std::to_string(scheduledFull)) << Trail();
  std::vector<std::string> f = Fields(end.line);
  EXPECT_EQ("1", f[5]) << end.line;  // sub-type full
  EXPECT_EQ(std::to_string(schedule), f[2]) << end.line;
  EXPECT_EQ(4, end.icon) << end.line;
  std::set<int> beforeIncremental = beforeScheduled;
  beforeIncremental.insert(scheduledFull);
  const int incremental = NewJob(1, beforeIncremental);
  ASSERT_NE(0, incremental) << Trail();
  running.clear();
  end = FollowToEnd(incremental, &running);
  ASSERT_EQ('C', end.state) << end.line << "\n" << Text(0x507, "RunId: " + std::to_string(incremental)) << Trail();
  f = Fields(end.line);
  EXPECT_EQ("2", f[5]) << end.line;  // sub-type incremental
  EXPECT_EQ(std::to_string(incrementalSchedule), f[2]) << end.line;
  EXPECT_EQ(4, end.icon) << end.line;

  // The full on demand. The agent holds its read of a block in the middle
  // of the volume until both links have seen the job running.
  const uint64_t heldBlock = kFirst + kSectors / 2;
  source.disks->HoldReads(source.signatures[0], heldBlock, 32);
  const std::set<int> before = KnownJobs();
  const std::string request =
      "JobID:" + std::to_string(schedule) + ",PolicyID:" + std::to_string(policy) + ",Type:1";
  // The policy runs until the manager has finalised the incremental's run:
  // until then the full on demand is refused (4) and asked again.
  ASSERT_TRUE(WaitFor(
      [&] {
        if (!client.Command(0x1320, &r, request, "", "", 0, 120000)) return true;
        if (r.integer != 4) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      kJobWaitMs))
      << Trail();
  ASSERT_EQ(1, r.integer) << Trail();
  const int full = NewJob(1, before);
  ASSERT_NE(0, full) << Trail();
  ASSERT_TRUE(source.disks->WaitHeld(source.signatures[0], heldBlock, 32, kJobWaitMs)) << Trail();
  // The policy runs: a second full on demand is refused (4) and adds no
  // job. Both clients see the one job active and running, and the
  // command-line client's changed jobs name it.
  EXPECT_EQ(4, Both(0x1320, request, "", 0, 120000).integer);
  EXPECT_EQ(std::set<int>{full}, ActiveJobs());
  EXPECT_EQ(std::set<int>{full}, ActiveJobsOn(*cli));
  const std::vector<int> changedWhileHeld = ChangedOn(*cli);
  EXPECT_NE(changedWhileHeld.end(), std::find(changedWhileHeld.begin(), changedWhileHeld.end(), full));
  // A snapshot still running cannot be restored: the same refusal on both.
  const std::string restoreRequest = "RunId: " + std::to_string(full) + ", Signature: 0x" + blankSignature +
                                     ", RestoreType: 0 | Computer: host2 | Cont[0]";
  EXPECT_NE(1, Both(0x901, restoreRequest).integer);
  running = {Info(full, 0), InfoOn(*cli, full, 0)};
  for (const RunView& now : running) {
    EXPECT_EQ('"', now.state) << now.line;
    EXPECT_EQ(1, now.type) << now.line;
  }
  ASSERT_EQ(1u, source.disks->ReleaseHeld(source.signatures[0], heldBlock, 32));
  end = FollowToEnd(full, &running);
  ASSERT_EQ('C', end.state) << end.line << "\n" << Text(0x507, "RunId: " + std::to_string(full)) << Trail();
  // Seen running (icon 1) with its percentage never falling, then completed
  // (icon 4) with every block: a full (type 1, sub-type 1) of the policy's
  // full schedule over the volume. While its read was held it had not
  // reached its end.
  for (size_t i = 0; i < running.size(); ++i) {
    EXPECT_EQ(1, running[i].icon) << running[i].line;
    if (i) {
      EXPECT_LE(running[i - 1].percentage, running[i].percentage);
    }
  }
  EXPECT_LT(running[0].percentage, 100) << running[0].line;
  f = Fields(end.line);
  EXPECT_EQ(std::to_string(policy), f[0]) << end.line;
  EXPECT_EQ(std::to_string(group), f[1]) << end.line;
  EXPECT_EQ(std::to_string(schedule), f[2]) << end.line;
  EXPECT_EQ("1", f[4]) << end.line;
  EXPECT_EQ("1", f[5]) << end.line;
  EXPECT_EQ(100, end.percentage) << end.line;
  EXPECT_EQ(std::to_string(kSectors / 2), f[11]) << end.line;  // KB
  EXPECT_EQ("Signature " + sourceSignature + " on host1 VolLetter E:", f[13]) << end.line;
  EXPECT_EQ("e2e full", f[14]) << end.line;
  EXPECT_EQ(4, end.icon) << end.line;
  EXPECT_NE("0", f[15]) << end.line;  // its completion time
  // Its events, newest first, are all there once its history line is: the
  // data mover's start (1041) and completion (1042), then the job manager's;
  // the command-line client reads the same.
  EXPECT_EQ(std::vector<std::string>({"The snapshot completed", "Job " + std::to_string(full) + " completed.",
                                      "Job " + std::to_string(full) + " started."}),
            EventTexts(full));
  BothText(0x507, "RunId: " + std::to_string(full));

  // The restore of that snapshot onto the second agent's volume, followed
  // to its end.
  const std::set<int> beforeRestore = KnownJobs();
  ASSERT_TRUE(client.Command(0x901, &r, restoreRequest));
  ASSERT_EQ(1, r.integer) << r.s[1] << " " << r.s[2] << Trail();
  const int restore = NewJob(2, beforeRestore);
  ASSERT_NE(0, restore) << Trail();
  running.clear();
  end = FollowToEnd(restore, &running);
  ASSERT_EQ('C', end.state) << end.line << "\n" << Text(0x507, "RunId: " + std::to_string(restore)) << Trail();
  // A restore (type 2) of the full's volume onto the volume of host2.
  f = Fields(end.line);
  EXPECT_EQ("2", f[4]) << end.line;
  EXPECT_EQ(100, end.percentage) << end.line;
  EXPECT_EQ("Signature " + sourceSignature + " on host1 VolLetter E:", f[13]) << end.line;
  EXPECT_EQ(blankSignature, ToLower(f[16])) << end.line;
  EXPECT_EQ("host2", f[17]) << end.line;
  EXPECT_EQ(4, end.icon) << end.line;

  // The destination partition equals the source's byte for byte.
  const std::string cmp = ShOutput("cmp -n " + std::to_string(kSectors * 512) + " -i " +
                                   std::to_string(kFirst * 512) + " " + source.images[0] + " " + blank.images[0] +
                                   " 2>&1; echo status $?");
  EXPECT_EQ("status 0\n", cmp.substr(cmp.find("status"))) << cmp;

  // The full on demand holds what the scheduler's full of the unchanged
  // volume holds, sector for sector.
  r = Both(0x913, "JOB" + std::to_string(scheduledFull) + ",JOB" + std::to_string(full));
  EXPECT_EQ(1, r.integer) << ReadWholeFile(Data() + "/comparisonJob" + std::to_string(scheduledFull) + "ToJob" +
                                           std::to_string(full) + ".txt");

  // The full's files in the advanced share of the server's CIFS name: the
  // policy, the volume and the snapshot's date under the agent's name.
  char host[256] = "";
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  std::string share = BothText(0x911, "RunId: " + std::to_string(full));
  if (!share.empty() && share.back() == '\0') share.pop_back();
  const std::string folder = "\\\\KZ-" + ToUpper(host) + "\\advanced\\host1\\e2e\\E_\\all_snapshots\\";
  EXPECT_EQ(folder, share.substr(0, folder.size())) << share;
  EXPECT_GT(share.size(), folder.size()) << share;

  // Once every run has ended, both clients are shown the same lines of
  // them; the runs since the command-line client's last poll are among its
  // changed jobs.
  const std::vector<int> changed = ChangedOn(*cli);
  for (int job : {scheduledFull, incremental, full, restore}) EXPECT_EQ(1, Both(0x506, "1", "", job).integer) << job;
  for (int job : {full, restore}) EXPECT_NE(changed.end(), std::find(changed.begin(), changed.end(), job)) << job;

  // The server stops cleanly.
  client.KeepAlive(0);
  client.Close();
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(120000)) << Trail();
}

}  // namespace
