// A backup and a restore driven end to end from the administrative test
// client. The server executable runs on a root of the test's own with its
// first folder location and an own user of the configuration right; one
// test agent serves two 16 MiB disk images over its link and its disk data
// connection (a FAT16 volume made by mkfs.fat with OEM name "MSDOS5.0" and a
// blank partition of the same size) and answers copy-on-write control,
// marks, scripts and restore requests as an agent does. The client logs on,
// finds the agent and its volumes, makes a policy over the FAT16 volume,
// starts its full on demand, follows it through the run lists to its end,
// restores it onto the blank partition, follows the restore to its end, and
// the two partitions are compared byte for byte. An incremental schedule
// then joins the policy and the scheduler's incremental is followed to its
// end; a second full on demand is compared with the first by the server, and
// the first full's folder in the advanced share is asked for.
//
// A command-line client, logged on as the same user beside the graphical
// one, asks the listings, the run lists, the run lines and events, the
// snapshots on demand, the comparison and the share path at the same
// moments and gets the same answers. While the first full's read of one
// block is held by the agent, a second full on demand is refused on both
// links since the policy runs.
#include "AdminClient.h"
#include "TestAgent.h"
#include "TestAgentCowControl.h"
#include "TestAgentDiscovery.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentMarks.h"
#include "TestAgentRestore.h"
#include "TestAgentScripts.h"
#include "UserBeforeStart.h"
#include "common/LoopbackPorts.h"
#include "common/QuietShell.h"
#include "common/TestRoot.h"
#include "service/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using qvpeer::AdminRecord;
using qvpeer::Bytes;

constexpr uint64_t kDiskSectors = 32768;  // 16 MiB
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kSectors = 28672;      // the partition: 14 MiB
constexpr uint32_t kSourceDisk = 0x5eed0e01, kBlankDisk = 0x5eed0e02;
// Generous: under the thread sanitizer on a loaded machine a job takes minutes.
constexpr int kJobWaitMs = 300000;

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The fields of a run-information line (41, comma-separated).
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, ',');) out.push_back(f);
  return out;
}

// What the client sees of a run through 0x506.
struct RunView {
  bool found = false;
  int state = 0, type = 0, percentage = 0, icon = -1;
  std::string line;
};

class AdminEndToEnd : public RootedTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "cmp"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    for (uint32_t code : {0x505u, 0x507u, 0x508u, 0x528u, 0x911u}) qvpeer::SetDataReply(code, true);
  }
  void TearDown() override {
    client.KeepAlive(0);
    client.Close();
    cli.reset();
    // The link's reader calls the responders: it goes first.
    if (link) link->Close();
    if (disks) disks->Close();
    if (server.Pid() > 0) {
      server.Signal(SIGTERM);
      server.Wait(120000);
    }
  }

  std::string Console() const { return ReadWholeFile(root / "console.txt"); }
  std::string Data() const { return DataFolderOf(root.Path()); }
  // What a failure shows: the end of the console and the last trace lines.
  std::string Trail() const {
    std::string out = Console();
    const std::vector<std::string> trace = ServerTrace(root.Path());
    for (size_t i = trace.size() > 60 ? trace.size() - 60 : 0; i < trace.size(); ++i) out += trace[i] + "\n";
    return out;
  }

  // A disk image with one partition at kFirst of kSectors and the label id;
  // with fat, the partition holds a FAT16 volume (OEM name "MSDOS5.0") whose
  // data area from 1 MiB on is filled with seeded bytes.
  void MakeDisk(const std::string& image, uint32_t labelId, bool fat) {
    char id[16];
    snprintf(id, sizeof id, "0x%08x", labelId);
    ASSERT_EQ(0, Sh("truncate -s " + std::to_string(kDiskSectors * 512) + " " + image + " && printf 'label: dos\\nlabel-id: " +
                    id + "\\nstart=" + std::to_string(kFirst) + ", size=" + std::to_string(kSectors) +
                    ", type=6\\n' | sfdisk -q " + image));
    if (!fat) return;
    ASSERT_EQ(0, Sh("mkfs.fat -F 16 --offset " + std::to_string(kFirst) + " " + image + " " +
                    std::to_string(kSectors / 2) + " && printf 'MSDOS5.0' | dd of=" + image +
                    " bs=1 seek=" + std::to_string(kFirst * 512 + 3) + " conv=notrunc"));
    std::mt19937_64 rng(67);
    std::string bytes((kSectors - 2048) * 512, '\0');
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t x = rng();
      memcpy(&bytes[i], &x, 8);
    }
    FILE* f = fopen(image.c_str(), "r+b");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, fseek(f, static_cast<long>((kFirst + 2048) * 512), SEEK_SET));
    ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
    fclose(f);
  }

  // The root with its location and user, the server started on free ports
  // and its start-up complete.
  void StartServer() {
    // The user may restore the volumes of every agent.
    ASSERT_TRUE(WriteUserBeforeStart("ops", "Ops pass 1", "^All#"));
    // 4,000 MiB: the space check keeps 1 GiB of a location in reserve.
    ASSERT_TRUE(AddFolderLocationBeforeStart("D:\\repository", 8192000));
    adminPort = FreePort();
    dasPort = FreePort();
    ASSERT_NE(0, adminPort);
    ASSERT_NE(0, dasPort);
    ASSERT_TRUE(server.Start(root.Path(),
                             {"--listen", "127.0.0.1", "--agent-port", "0", "--disk-channel-port",
                              std::to_string(dasPort), "--admin-port", std::to_string(adminPort), "--cli-port", "0",
                              "--status-port", "0", "--clock-scale", "20"},
                             root / "console.txt"));
    ASSERT_TRUE(WaitFor([&] { return Console().find("Start-up complete") != std::string::npos || server.Wait(0) != -1; },
                        120000));
    ASSERT_NE(std::string::npos, Console().find("Start-up complete")) << Console();
    const std::string agentLink = SummaryValue(Console(), "agent link");
    agentPort = atoi(agentLink.substr(agentLink.rfind(':') + 1).c_str());
    ASSERT_NE(0, agentPort) << Console();
  }

  // The agent "host1" on an address of its own with both disks, each
  // reported as one volume ("E:" the FAT16 one, "F:" the blank one).
  void StartAgent() {
    const std::string source = root / "source.img", blank = root / "blank.img";
    ASSERT_NO_FATAL_FAILURE(MakeDisk(source, kSourceDisk, true));
    ASSERT_NO_FATAL_FAILURE(MakeDisk(blank, kBlankDisk, false));
    address = "127.0.5." + std::to_string(1 + getpid() % 250);
    qvpeer::DiscoveryProfile profile;
    profile.name = "host1";
    profile.address = ntohl(inet_addr(address.c_str()));
    profile.disks.push_back({0, kDiskSectors, kDiskSectors / (255 * 63), 255, 63, 0, "/dev/sdq", source, false});
    profile.disks.push_back({0, kDiskSectors, kDiskSectors / (255 * 63), 255, 63, 0, "/dev/sdr", blank, false});
    sourceDisk = qvpeer::ReportedSignature(profile.disks[0], profile.name);
    blankDisk = qvpeer::ReportedSignature(profile.disks[1], profile.name);
    profile.volumes.push_back({"E:", sourceDisk, kFirst, kSectors});
    profile.volumes.push_back({"F:", blankDisk, kFirst, kSectors});
    qvpeer::DiskChannelOptions diskOptions;
    diskOptions.bindAddress = address;
    disks = std::make_unique<qvpeer::DiskChannelAgent>(diskOptions);
    disks->AddDisk(sourceDisk, source);
    disks->AddDisk(blankDisk, blank);
    qvpeer::TestAgentOptions linkOptions;
    linkOptions.bindAddress = address;
    linkOptions.keepFrames = false;
    linkOptions.keepCommands = false;
    link = std::make_unique<qvpeer::TestAgent>(linkOptions);
    discovery = std::make_unique<qvpeer::DiscoveryResponder>(*link, profile);
    cow = std::make_unique<qvpeer::CowControlResponder>(*link);
    marks = std::make_unique<qvpeer::MarksPeer>(*link);
    scripts = std::make_unique<qvpeer::ScriptResponder>(*link);
    // The site has no job scripts.
    scripts->SetAnswer("LT_SCRIPT", {5, ""});
    restores = std::make_unique<qvpeer::RestoreResponder>(*link);
    qvpeer::ServeDisksOverLink(*link, *disks);
    ASSERT_TRUE(link->Connect(static_cast<uint16_t>(agentPort)));
    ASSERT_TRUE(link->WaitServerHello(30000));
    ASSERT_TRUE(disks->Connect(static_cast<uint16_t>(dasPort)));
  }

  void LogOn() {
    uint8_t key[24];
    AdminRecord r;
    ASSERT_TRUE(qvpeer::ReadCryptoKey(Data() + "/crypto.key", key));
    ASSERT_TRUE(client.Connect(static_cast<uint16_t>(adminPort)));
    ASSERT_TRUE(client.Logon(key, "ops", "Ops pass 1", "", &r));
    ASSERT_EQ(1, r.integer) << r.s[2];
    ASSERT_EQ("Config", r.s[2]);
    client.KeepAlive(5000);
  }

  // The command-line client, logged on as the same user.
  void LogOnCli() {
    const std::string cliLink = SummaryValue(Console(), "cli link");
    cli = std::make_unique<qvpeer::CliClient>("127.0.6." + std::to_string(1 + getpid() % 250));
    // The link listens once the manager has loaded the configuration.
    const uint16_t port = static_cast<uint16_t>(atoi(cliLink.substr(cliLink.rfind(':') + 1).c_str()));
    ASSERT_TRUE(WaitFor([&] { return cli->Connect(port, 20000); }, 60000)) << Trail();
    uint8_t key[24];
    AdminRecord r;
    ASSERT_TRUE(qvpeer::ReadCryptoKey(Data() + "/crypto.key", key));
    ASSERT_TRUE(cli->Command(0x1100, &r, qvpeer::LogonBlock(key, "ops\nOps pass 1\n\n"), "host", "", 0, 30000));
    ASSERT_EQ(1, r.integer);
  }

  template <class Link>
  std::string TextOn(Link& link, uint32_t code, const std::string& s1 = "", int32_t integer = 0) {
    Bytes data;
    if (!link.DataCommand(code, &data, s1, integer)) return "<no reply>";
    return std::string(data.begin(), data.end());
  }
  std::string Text(uint32_t code, const std::string& s1 = "", int32_t integer = 0) {
    return TextOn(client, code, s1, integer);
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

  // The run as 0x506 shows it (from the in-progress file or the history).
  template <class Link>
  RunView InfoOn(Link& link, int job, int source) {
    RunView out;
    AdminRecord r;
    if (!link.Command(0x506, &r, std::to_string(source), "", "", job) || r.integer != 1) return out;
    const std::vector<std::string> f = Fields(r.s[2]);
    if (f.size() < 41) return out;
    out.found = true;
    out.state = atoi(f[3].c_str());
    out.type = atoi(f[4].c_str());
    out.percentage = atoi(f[6].c_str());
    out.icon = atoi(f.back().c_str());
    out.line = r.s[2];
    return out;
  }
  RunView Info(int job, int source) { return InfoOn(client, job, source); }

  // The changed jobs of one 0x508 poll.
  template <class Link>
  std::vector<int> ChangedOn(Link& link) {
    std::vector<int> out;
    const std::string text = TextOn(link, 0x508);
    if (text.empty() || text[0] != '$') return out;
    std::stringstream in(text.substr(1));
    for (std::string id; std::getline(in, id, '$');)
      if (!id.empty()) out.push_back(atoi(id.c_str()));
    return out;
  }
  std::vector<int> Changed() { return ChangedOn(client); }

  // Follows the changed jobs until a job of the type shows that was not
  // among those seen before; its id (0 after the time-out).
  int NewJob(int type, const std::set<int>& before) {
    int found = 0;
    WaitFor(
        [&] {
          for (int id : Changed())
            if (!before.count(id) && Info(id, 0).type == type) found = id;
          return found != 0;
        },
        kJobWaitMs);
    return found;
  }

  // The jobs 0x503 lists as active now.
  template <class Link>
  std::set<int> ActiveJobsOn(Link& link) {
    std::set<int> ids;
    AdminRecord r;
    for (int previous = 0; link.Command(0x503, &r, "", "", "", previous) && r.integer == 1;) {
      const int next = atoi(r.s[2].c_str() + strlen("Job Id "));
      if (next <= 0 || !ids.insert(next).second) break;
      previous = next;
    }
    return ids;
  }
  std::set<int> ActiveJobs() { return ActiveJobsOn(client); }

  // Follows the job through the 0x508 polls and its 0x506 line until it
  // has left the active jobs and the history lists it; its history line
  // (whole from its first showing), and the lines seen while it ran. A job
  // that has ended and waits for its run's end shows its in-progress line.
  RunView FollowToEnd(int job, std::vector<RunView>* running) {
    RunView last;
    WaitFor(
        [&] {
          Changed();
          if (ActiveJobs().count(job)) {
            const RunView now = Info(job, 0);
            if (now.found && now.state == '"') running->push_back(now);
            return false;
          }
          const bool recorded = InHistory(job);
          last = Info(job, 1);
          return recorded && last.found;
        },
        kJobWaitMs);
    return last;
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

  // The job ids 0x505 lists of the in-progress file (0) or the history (1).
  std::set<int> Listed(int source) {
    std::set<int> ids;
    std::stringstream in(Text(0x505, "", source));
    for (std::string id; std::getline(in, id, ',');)
      if (!id.empty()) ids.insert(atoi(id.c_str()));
    return ids;
  }
  bool InHistory(int job) { return Listed(1).count(job) != 0; }
  // Every job id either list shows now.
  std::set<int> KnownJobs() {
    std::set<int> ids = Listed(0);
    ids.merge(Listed(1));
    return ids;
  }

  ServerProcess server;
  int adminPort = 0, dasPort = 0, agentPort = 0;
  std::string address;
  uint32_t sourceDisk = 0, blankDisk = 0;
  std::unique_ptr<qvpeer::DiskChannelAgent> disks;
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
  std::unique_ptr<qvpeer::CowControlResponder> cow;
  std::unique_ptr<qvpeer::MarksPeer> marks;
  std::unique_ptr<qvpeer::ScriptResponder> scripts;
  std::unique_ptr<qvpeer::RestoreResponder> restores;
  qvpeer::GuiClient client;
  std::unique_ptr<qvpeer::CliClient> cli;
};

TEST_F(AdminEndToEnd, FullOnDemandThenRestoreOntoAnotherVolumeEqualsTheSource) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(LogOn());

  // The agent and its two volumes, once the server has placed them in its
  // volume layout (a volume it does not know yet is marked "* ").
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
  const std::string sourceSignature = sourceVolume.substr(3), blankSignature = blankVolume.substr(3);
  char want[16];
  snprintf(want, sizeof want, "%x", qvpeer::SimpleVolumeSignature(sourceDisk, kFirst, kSectors));
  EXPECT_EQ(want, sourceSignature);

  // A policy over the FAT16 volume with a full schedule that is never due:
  // its full runs only on demand.
  ASSERT_TRUE(client.Command(0x100, &r, "", "", "", 1));
  ASSERT_EQ(1, r.integer);
  const int schedule = qvpeer::AddSchedule(client, "e2e full", 1, {});
  const int group = qvpeer::AddVolumeGroup(client, "e2e volumes", {"Signature " + sourceSignature + " on host1 VolLetter E:"});
  ASSERT_GT(schedule, 0);
  ASSERT_GT(group, 0);
  const int policy = qvpeer::AddPolicy(client, "e2e", {schedule}, {group});
  ASSERT_GT(policy, 0);
  ASSERT_TRUE(client.Command(0x101, &r, "", "", "", 0));
  ASSERT_EQ(1, r.integer);
  // The manager has taken the change once the schedule summary no longer
  // answers "No Update".
  ASSERT_TRUE(WaitFor([&] { return Text(0x528).rfind("No Update", 0) != 0; }, 60000)) << Text(0x528) << Trail();

  // The command-line client, logged on now that its link listens, is shown
  // the same agent and volumes.
  ASSERT_NO_FATAL_FAILURE(LogOnCli());
  EXPECT_EQ(1, Both(0x500).integer);
  EXPECT_EQ("host1", Both(0x600, "", "", 0).s[2]);
  EXPECT_EQ(2, Both(0x501, "", "", 0).integer);
  for (int v = 0; v < 2; ++v) EXPECT_EQ(1, Both(0x601, "0", std::to_string(v)).integer);

  // The full on demand. The agent holds its read of a block in the middle
  // of the volume until both links have seen the job running.
  const uint64_t heldBlock = kFirst + kSectors / 2;
  disks->HoldReads(sourceDisk, heldBlock, 32);
  const std::set<int> before = KnownJobs();
  const std::string request =
      "JobID:" + std::to_string(schedule) + ",PolicyID:" + std::to_string(policy) + ",Type:1";
  ASSERT_TRUE(client.Command(0x1320, &r, request, "", "", 0, 120000)) << Trail();
  ASSERT_EQ(1, r.integer) << Trail();
  const int full = NewJob(1, before);
  ASSERT_NE(0, full) << Trail();
  ASSERT_TRUE(disks->WaitHeld(sourceDisk, heldBlock, 32, kJobWaitMs)) << Trail();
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
                                     ", RestoreType: 0 | Computer: host1 | Cont[0]";
  EXPECT_NE(1, Both(0x901, restoreRequest).integer);
  std::vector<RunView> running = {Info(full, 0), InfoOn(*cli, full, 0)};
  for (const RunView& now : running) {
    EXPECT_EQ('"', now.state) << now.line;
    EXPECT_EQ(1, now.type) << now.line;
  }
  ASSERT_EQ(1u, disks->ReleaseHeld(sourceDisk, heldBlock, 32));
  RunView end = FollowToEnd(full, &running);
  ASSERT_EQ('C', end.state) << end.line << "\n" << Text(0x507, "RunId: " + std::to_string(full)) << Trail();
  // Seen running (icon 1) with its percentage never falling, then completed
  // (icon 4) with every block: a full (type 1, sub-type 1) of the policy's
  // schedule over the volume. While its read was held it had not reached
  // its end.
  for (size_t i = 0; i < running.size(); ++i) {
    EXPECT_EQ(1, running[i].icon) << running[i].line;
    if (i) {
      EXPECT_LE(running[i - 1].percentage, running[i].percentage);
    }
  }
  EXPECT_LT(running[0].percentage, 100) << running[0].line;
  std::vector<std::string> f = Fields(end.line);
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

  // The restore of that snapshot onto the blank volume, followed to its end.
  const std::set<int> beforeRestore = KnownJobs();
  ASSERT_TRUE(client.Command(0x901, &r, restoreRequest));
  ASSERT_EQ(1, r.integer) << r.s[1] << " " << r.s[2] << Trail();
  const int restore = NewJob(2, beforeRestore);
  ASSERT_NE(0, restore) << Trail();
  running.clear();
  end = FollowToEnd(restore, &running);
  ASSERT_EQ('C', end.state) << end.line << "\n" << Text(0x507, "RunId: " + std::to_string(restore)) << Trail();
  // A restore (type 2) of the full's volume onto the blank one of host1.
  f = Fields(end.line);
  EXPECT_EQ("2", f[4]) << end.line;
  EXPECT_EQ(100, end.percentage) << end.line;
  EXPECT_EQ("Signature " + sourceSignature + " on host1 VolLetter E:", f[13]) << end.line;
  EXPECT_EQ(blankSignature, ToLower(f[16])) << end.line;
  EXPECT_EQ("host1", f[17]) << end.line;
  EXPECT_EQ(4, end.icon) << end.line;

  // The destination partition equals the source's byte for byte.
  const std::string cmp = ShOutput("cmp -n " + std::to_string(kSectors * 512) + " -i " +
                                   std::to_string(kFirst * 512) + " " + (root / "source.img") + " " +
                                   (root / "blank.img") + " 2>&1; echo status $?");
  EXPECT_EQ("status 0\n", cmp.substr(cmp.find("status"))) << cmp;

  // The scheduler's incremental: a schedule due every minute of the day
  // joins the policy; its first run continues the full's chain. The
  // schedule leaves again once that run has ended.
  const std::string policyTitle = "ACTION ITEM-" + std::to_string(policy);
  ASSERT_TRUE(client.Command(0x100, &r, "", "", "", 1));
  ASSERT_EQ(1, r.integer);
  const int everyMinute = qvpeer::AddSchedule(
      client, "e2e incremental", 2, {"Daily Every DAY,Window START 0,Window DURATION 86400,Window RECURRENCE 1440"});
  ASSERT_GT(everyMinute, 0);
  ASSERT_TRUE(client.Command(0x400, &r, policyTitle, "Action Item Jobs", std::to_string(everyMinute)));
  ASSERT_EQ(1, r.integer);
  const std::set<int> beforeIncremental = KnownJobs();
  ASSERT_TRUE(client.Command(0x101, &r, "", "", "", 0));
  ASSERT_EQ(1, r.integer);
  const int incremental = NewJob(1, beforeIncremental);
  ASSERT_NE(0, incremental) << Trail();
  running.clear();
  end = FollowToEnd(incremental, &running);
  ASSERT_EQ('C', end.state) << end.line << "\n" << Text(0x507, "RunId: " + std::to_string(incremental)) << Trail();
  f = Fields(end.line);
  EXPECT_EQ("2", f[5]) << end.line;  // sub-type incremental
  EXPECT_EQ(std::to_string(everyMinute), f[2]) << end.line;
  EXPECT_EQ(4, end.icon) << end.line;
  ASSERT_TRUE(client.Command(0x100, &r, "", "", "", 1));
  ASSERT_EQ(1, r.integer);
  ASSERT_TRUE(client.Command(0x403, &r, policyTitle, "Action Item Jobs", std::to_string(everyMinute)));
  ASSERT_EQ(1, r.integer);
  ASSERT_TRUE(client.Command(0x101, &r, "", "", "", 0));
  ASSERT_EQ(1, r.integer);
  // A run the scheduler started meanwhile ends first.
  ASSERT_TRUE(WaitFor([&] { return Text(0x528).rfind("No Update", 0) != 0 && ActiveJobs().empty(); }, kJobWaitMs));

  // A second full on demand, asked by the command-line client, of the
  // unchanged volume holds what the first holds, sector for sector.
  const std::set<int> beforeSecond = KnownJobs();
  ASSERT_TRUE(cli->Command(0x1320, &r, request, "", "", 0, 120000)) << Trail();
  ASSERT_EQ(1, r.integer) << Trail();
  const int second = NewJob(1, beforeSecond);
  ASSERT_NE(0, second) << Trail();
  running.clear();
  end = FollowToEnd(second, &running);
  ASSERT_EQ('C', end.state) << end.line << Trail();
  EXPECT_EQ("1", Fields(end.line)[5]) << end.line;
  r = Both(0x913, "JOB" + std::to_string(full) + ",JOB" + std::to_string(second));
  EXPECT_EQ(1, r.integer) << ReadWholeFile(Data() + "/comparisonJob" + std::to_string(full) + "ToJob" +
                                           std::to_string(second) + ".txt");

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
  // them; every run changed since the command-line client's last poll.
  const std::vector<int> changed = ChangedOn(*cli);
  for (int job : {full, restore, incremental, second}) {
    EXPECT_EQ(1, Both(0x506, "1", "", job).integer) << job;
    EXPECT_NE(changed.end(), std::find(changed.begin(), changed.end(), job)) << job;
  }

  // The server stops cleanly.
  client.KeepAlive(0);
  client.Close();
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(120000)) << Console();
}

}  // namespace
