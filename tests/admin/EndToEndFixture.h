// The shared part of the tests that drive the server executable end to end
// from the administrative test client: the server runs on a root of the
// test's own; test agents serve 16 MiB disk images (a FAT16 volume made by
// mkfs.fat with OEM name "MSDOS5.0", or a blank partition of the same size)
// over their links and disk data connections and answer copy-on-write
// control, marks, scripts and restore requests as agents do. The helpers log
// on and follow runs through the run lists; each test starts the server and
// its agents its own way.
#pragma once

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

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qvpeer::AdminRecord;
using qvpeer::Bytes;

constexpr uint64_t kDiskSectors = 32768;  // 16 MiB
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kSectors = 28672;      // the partition: 14 MiB
constexpr uint32_t kSourceDisk = 0x5eed0e01, kBlankDisk = 0x5eed0e02;
// Generous: under the thread sanitizer on a loaded machine a job takes minutes.
constexpr int kJobWaitMs = 300000;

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

// One test agent: its link, its disk data connection and its answers, with
// its disk images, each reported as one volume.
struct DriveAgent {
  std::vector<std::string> images;
  std::vector<uint32_t> signatures;  // the disk signatures it reports, one an image
  std::unique_ptr<qvpeer::DiskChannelAgent> disks;
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
  std::unique_ptr<qvpeer::CowControlResponder> cow;
  std::unique_ptr<qvpeer::MarksPeer> marks;
  std::unique_ptr<qvpeer::ScriptResponder> scripts;
  std::unique_ptr<qvpeer::RestoreResponder> restores;
  void Close() {
    // The link's reader calls the responders: it goes first.
    if (link) link->Close();
    if (disks) disks->Close();
  }
};

// A disk image of an agent: made with a partition (a FAT16 volume with fat)
// and reported as one volume with the letter.
struct AgentDisk {
  std::string image;
  uint32_t labelId = 0;
  bool fat = false;
  std::string letter;
};

class EndToEndFixture : public RootedTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "cmp"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    for (uint32_t code : {0x505u, 0x507u, 0x508u, 0x528u, 0x911u}) qvpeer::SetDataReply(code, true);
  }
  void TearDown() override {
    client.KeepAlive(0);
    client.Close();
    for (DriveAgent& a : agents) a.Close();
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

  // The agent on an address of its own with its disks (the first named
  // /dev/sdq, the next /dev/sdr, ...), its link connected and greeted by the
  // server; its disk data connection is the test's to make.
  void ServeAgent(DriveAgent& a, const std::string& name, const std::string& address,
                  const std::vector<AgentDisk>& disks) {
    for (const AgentDisk& d : disks) ASSERT_NO_FATAL_FAILURE(MakeDisk(d.image, d.labelId, d.fat));
    qvpeer::DiscoveryProfile profile;
    profile.name = name;
    profile.address = ntohl(inet_addr(address.c_str()));
    for (size_t i = 0; i < disks.size(); ++i) {
      const std::string device = std::string("/dev/sd") + static_cast<char>('q' + i);
      profile.disks.push_back({0, kDiskSectors, kDiskSectors / (255 * 63), 255, 63, 0, device, disks[i].image, false});
      a.images.push_back(disks[i].image);
      a.signatures.push_back(qvpeer::ReportedSignature(profile.disks[i], profile.name));
      profile.volumes.push_back({disks[i].letter, a.signatures[i], kFirst, kSectors});
    }
    qvpeer::DiskChannelOptions diskOptions;
    diskOptions.bindAddress = address;
    a.disks = std::make_unique<qvpeer::DiskChannelAgent>(diskOptions);
    for (size_t i = 0; i < disks.size(); ++i) a.disks->AddDisk(a.signatures[i], disks[i].image);
    qvpeer::TestAgentOptions linkOptions;
    linkOptions.bindAddress = address;
    linkOptions.keepFrames = false;
    linkOptions.keepCommands = false;
    a.link = std::make_unique<qvpeer::TestAgent>(linkOptions);
    a.discovery = std::make_unique<qvpeer::DiscoveryResponder>(*a.link, profile);
    a.cow = std::make_unique<qvpeer::CowControlResponder>(*a.link);
    a.marks = std::make_unique<qvpeer::MarksPeer>(*a.link);
    a.scripts = std::make_unique<qvpeer::ScriptResponder>(*a.link);
    // The site has no job scripts.
    a.scripts->SetAnswer("LT_SCRIPT", {5, ""});
    a.restores = std::make_unique<qvpeer::RestoreResponder>(*a.link);
    qvpeer::ServeDisksOverLink(*a.link, *a.disks);
    ASSERT_TRUE(a.link->Connect(static_cast<uint16_t>(agentPort)));
    ASSERT_TRUE(a.link->WaitServerHello(30000));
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

  // A command's data reply as text, on the link (the graphical client's, or
  // a command-line client's).
  template <class Link>
  std::string TextOn(Link& link, uint32_t code, const std::string& s1 = "", int32_t integer = 0) {
    Bytes data;
    if (!link.DataCommand(code, &data, s1, integer)) return "<no reply>";
    return std::string(data.begin(), data.end());
  }
  std::string Text(uint32_t code, const std::string& s1 = "", int32_t integer = 0) {
    return TextOn(client, code, s1, integer);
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
  DriveAgent agents[2];  // the test's agents: one or two
  qvpeer::GuiClient client;
};

}  // namespace
