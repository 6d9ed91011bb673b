// Disaster recovery and the heart-beat in a server started by its
// executable, driven only through the graphical administrative link: a fresh
// root with a folder location and an administrator, the two outside
// disaster-recovery programs played by one recording shell script in the
// install folder the registry names, and a real SMTP server on loop-back.
// The server's clock runs 60 times faster: a minute of its schedules takes
// a second.
#include "AdminClient.h"
#include "common/LoopbackPorts.h"
#include "common/SmtpSink.h"
#include "common/TestRoot.h"
#include "platform/mlWin.h"
#include "service/ServerProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kScale = 60;

// Both programs: every call appends "CALL <name>" and one "ARG[...]" line per
// argument to calls.log; the first phase waits for the file "release" (so
// that the test sees the run in progress), every call then ends with 0.
const char kPrograms[] = R"SH(#!/bin/sh
root=@ROOT@
{ echo "CALL $(basename "$0")"; for a in "$@"; do echo "ARG[$a]"; done; } >> "$root/calls.log"
case "$(basename "$0")" in
  *Ph1*) n=0; while [ ! -e "$root/release" ] && [ $n -lt 6000 ]; do sleep 0.1; n=$((n + 1)); done;;
esac
exit 0
)SH";

class DrHeartBeatExecutable : public RootedTest {
 protected:
  void SetUp() override {
    // The location first: it forks, and nothing of the test runs a thread yet.
    ASSERT_TRUE(AddFolderLocationBeforeStart());
    WriteWholeFile(root / "admin.txt", "Admin pass 1\n");
    {
      ServerProcess set;
      ASSERT_TRUE(set.Start(root.Path(), {"--set-admin-password", root / "admin.txt"}, Console()));
      ASSERT_EQ(0, set.Wait(60000)) << ReadWholeFile(Console());
    }
    // The install folder, as a setup records it, with the two programs.
    const std::string install = root / "install";
    mkdir(install.c_str(), 0755);
    mkdir((install + "/Dr").c_str(), 0755);
    HKEY key = nullptr;
    ASSERT_EQ(0, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hadrel\\Quorvane", 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr));
    ASSERT_EQ(0, ml_RegSetValueEx(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(install.c_str()),
                                  static_cast<DWORD>(install.size() + 1)));
    ml_RegCloseKey(key);
    std::string script = kPrograms;
    script.replace(script.find("@ROOT@"), 6, root.Path());
    for (const char* name : {"QuorvaneDRPh1.exe", "QuorvaneDRPh2.exe"}) {
      const std::string path = install + "/Dr/" + name;
      WriteWholeFile(path, script);
      chmod(path.c_str(), 0755);
    }
    ASSERT_TRUE(sink.Start(root.Path()));

    port = FreePort();
    ASSERT_NE(0, port);
    const std::vector<std::string> args = {"--listen", "127.0.0.1", "--agent-port", "0", "--disk-channel-port", "0",
                                           "--clock-scale", std::to_string(kScale), "--admin-port",
                                           std::to_string(port), "--cli-port", "0", "--status-port", "0"};
    ASSERT_TRUE(server.Start(root.Path(), args, Console()));
    ASSERT_TRUE(WaitFor([&] { return Clogged("QVS1501I") > 0 || server.Wait(0) != -1; }, 120000) &&
                Clogged("QVS1501I") > 0)
        << ReadWholeFile(Console());
    uint8_t k[24];
    qvpeer::AdminRecord r;
    ASSERT_TRUE(qvpeer::ReadCryptoKey(DataFolderOf(root.Path()) + "/crypto.key", k));
    ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
    ASSERT_TRUE(client.Logon(k, "admin", "Admin pass 1", "", &r));
    ASSERT_EQ(1, r.integer) << r.s[2];
    client.KeepAlive(2000);
  }
  void TearDown() override {
    WriteWholeFile(root / "release", "");
    client.KeepAlive(0);
    client.Close();
    server.Signal(SIGTERM);
    if (server.Wait(120000) == -1) ADD_FAILURE() << "the server did not stop";
    sink.Stop();
  }
  std::string Console() const { return root / "console.txt"; }
  size_t Clogged(const std::string& code) const {
    size_t n = 0;
    for (const std::string& l : ServerClog(root.Path())) n += l.find(code) != std::string::npos;
    return n;
  }
  // The programs' calls, each as its name and its arguments.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(ReadWholeFile(root / "calls.log"));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("CALL ", 0) == 0) calls.push_back({l.substr(5)});
      else if (!calls.empty() && l.rfind("ARG[", 0) == 0) calls.back().push_back(l.substr(4, l.size() - 5));
    }
    return calls;
  }
  int Answer(uint32_t code, const std::string& s1 = "", int32_t integer = 0, std::string* text = nullptr) {
    qvpeer::AdminRecord r;
    if (!client.Command(code, &r, s1, "", "", integer)) return -1;
    if (text) *text = r.s[2];
    return r.integer;
  }
  // One writing session of the configuration with the elements; true when committed.
  bool Configure(const std::vector<qvpeer::ConfElement>& elements, std::vector<int>* ids) {
    qvpeer::AdminRecord r;
    if (!client.Command(0x100, &r, "", "", "", 1) || r.integer != 1) return false;
    bool ok = true;
    for (qvpeer::ConfElement e : elements) {
      // A list entry "#n" names the nth element made before.
      for (auto& [subject, entries] : e.lists)
        for (std::string& entry : entries)
          if (entry[0] == '#') entry = std::to_string(ids->at(static_cast<size_t>(std::stoi(entry.substr(1)))));
      const int id = qvpeer::AddConfElement(client, e);
      ok = ok && id > 0;
      ids->push_back(id);
    }
    return client.Command(0x101, &r, "", "", "", ok ? 0 : 4) && r.integer == 1 && ok;
  }
  // One writing session: the extra elements, then a policy with disaster
  // recovery enabled whose only schedule is paused, over one volume of an
  // agent "hostx"; true when committed. A disaster-recovery start needs the
  // policies loaded; the policy's chains come from its completed backups,
  // of which a new server has none.
  bool ConfigurePolicy(const std::vector<qvpeer::ConfElement>& extra = {}) {
    std::vector<qvpeer::ConfElement> all = extra;
    const size_t first = all.size();
    all.push_back({"Jobs information", "Jobs counter", "Jobs list", "JOB-", "Job ID",
                   {{"Job Name", "nightly"}, {"Job Type", "1"}, {"Job paused", "1"}},
                   {{"Job Scheduling", {"Daily Every DAY,Window START 3600,Window DURATION 7200"}}}});
    all.push_back({"Classes information", "Classes counter", "Classes list", "CLASS-", "Class ID",
                   {{"Class Name", "hostx volumes"}},
                   {{"Class Volumes", {"Signature 0x1a2b on hostx VolLetter E:"}}}});
    all.push_back({"Action Items information", "Action Items counter", "Action Items list", "ACTION ITEM-",
                   "Action Item ID",
                   {{"Action Item Name", "hostx nightly"}, {"Enable DR", "1"}},
                   {{"Action Item Jobs", {"#" + std::to_string(first)}},
                    {"Action Item Classes", {"#" + std::to_string(first + 1)}}}});
    ids.clear();
    return Configure(all, &ids);
  }

  std::vector<int> ids;  // of the elements made by ConfigurePolicy
  SmtpSink sink;
  ServerProcess server;
  qvpeer::GuiClient client;
  int port = 0;
};

TEST_F(DrHeartBeatExecutable, ADisasterRecoveryStartFromTheLinkRunsTheStaticChainThroughItsStages) {
  ASSERT_TRUE(ConfigurePolicy());
  // Not running yet.
  EXPECT_EQ(0, Answer(0x1374));
  // The scheduler's next pass loads the committed policy; until then a
  // start is refused.
  // (Generous: a sanitizer build's server passes slowly.)
  ASSERT_TRUE(WaitFor([&] { return Answer(0x1372, "", 1) == 1; }, 240000)) << "the start was refused";
  EXPECT_EQ(1u, Clogged("QVS1063I"));
  // The first phase runs and waits: the run is in progress, a second start
  // is refused, and the state file holds the chain's stage.
  ASSERT_TRUE(WaitFor([&] { return Calls().size() >= 1; }, 60000)) << ReadWholeFile(Console());
  EXPECT_EQ(1, Answer(0x1374));
  EXPECT_EQ(0, Answer(0x1372, "", 1));
  const std::string state = ReadWholeFile(DataFolderOf(root.Path()) + "/state.txt");
  EXPECT_NE(std::string::npos, state.find("VOLUME_0x0_ACTION_ITEM_0x0,")) << state;
  EXPECT_NE(std::string::npos, state.find("State=1")) << state;
  EXPECT_EQ(1u, Clogged("QVS1065I"));

  WriteWholeFile(root / "release", "");
  ASSERT_TRUE(WaitFor([&] { return Clogged("QVS1064I") > 0; }, 120000)) << ReadWholeFile(Console());
  ASSERT_TRUE(WaitFor([&] { return Answer(0x1374) == 0; }, 30000));

  // The static chain (policy 0, volume 0), the only one without backups,
  // went through the first phase, the second (forced on its first run) and
  // the insert stage, on this server's address; the chain's success and the
  // run's end are in the customer log.
  const std::vector<std::vector<std::string>> calls = Calls();
  ASSERT_EQ(3u, calls.size());
  const auto has = [](const std::vector<std::string>& call, const std::string& a, const std::string& b) {
    for (size_t i = 0; i + 1 < call.size(); ++i)
      if (call[i] == a && call[i + 1] == b) return true;
    return false;
  };
  EXPECT_EQ("QuorvaneDRPh1.exe", calls[0][0]);
  EXPECT_EQ("QuorvaneDRPh2.exe", calls[1][0]);
  EXPECT_EQ("-force", calls[1][1]);
  EXPECT_EQ("QuorvaneDRPh2.exe", calls[2][0]);
  EXPECT_EQ("-InsertStage", calls[2][1]);
  for (const auto& call : calls) {
    EXPECT_TRUE(has(call, "-ActionItemId", "0x0") && has(call, "-VolumeId", "0x0")) << call.size();
    EXPECT_TRUE(has(call, "-ServerIP", "127.0.0.1"));
  }
  EXPECT_TRUE(has(calls[2], "-BaseJobID", "0"));
  EXPECT_EQ(1u, Clogged("QVS1066I"));
  EXPECT_EQ(1u, Clogged("QVS1064I"));
  EXPECT_EQ(0u, Clogged("QVS7545E"));
  // The chain's entry left the state file with its end.
  EXPECT_EQ(std::string::npos, ReadWholeFile(DataFolderOf(root.Path()) + "/state.txt").find("DR State"));
}

TEST_F(DrHeartBeatExecutable, AHeartBeatScheduleMailsAFullReportAtEachActivation) {
  // The mail settings: this sink, one recipient (read back to see them taken).
  ASSERT_NE(-1, Answer(0x1380, sink.Server() + "|ops@example.test|30|3"));
  std::string settings;
  ASSERT_EQ(1, Answer(0x1381, "", 0, &settings));
  ASSERT_NE(std::string::npos, settings.find(sink.Server())) << settings;
  // A heart-beat schedule every minute of the whole day.
  ASSERT_TRUE(ConfigurePolicy(
      {{"Jobs information", "Jobs counter", "Jobs list", "JOB-", "Job ID",
        {{"Job Name", "heart beat"}, {"Job Type", "10"}},
        {{"Job Scheduling", {"Daily Every DAY,Window START 0,Window DURATION 86400,Window RECURRENCE 1440"}}}}}));

  // Reports keep coming, one per activation, each with its own creation
  // line; once the server has run its uptime threshold they are full ones:
  // past the job table, down to the agents' policies.
  const std::string paused = "\thostx has only paused policies\n";
  int full = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (full = 0; sink.Has(full + 1);) ++full;
        return full >= 6;
      },
      240000))
      << "mails: " << full << "\n" << ReadWholeFile(Console());
  std::vector<int> times;  // seconds of the day of each report's creation
  int complete = 0;
  for (int n = 1; n <= 6; ++n) {
    const std::string body = sink.Mail(n, "body");
    int h = -1, m = -1, sec = -1;
    const size_t colon = body.find(':');
    ASSERT_NE(std::string::npos, colon) << body;
    ASSERT_EQ(3, sscanf(body.c_str() + colon - 2, "%d:%d:%d", &h, &m, &sec)) << body;
    times.push_back(h * 3600 + m * 60 + sec);
    EXPECT_EQ(std::string::npos, body.find("The job table cannot be read")) << body;
    if (body.find(paused) != std::string::npos) ++complete;
    EXPECT_EQ("ops@example.test", sink.Mail(n, "rcpt"));
  }
  // One report a minute of the server's clock: none twice for an
  // activation (a second one would follow within the same minute), none lost
  // for good. A busy machine may delay a pass, so a late report can be
  // followed closely by the next minute's.
  for (size_t i = 1; i < times.size(); ++i) {
    const int gap = (times[i] - times[i - 1] + 86400) % 86400;
    EXPECT_TRUE(gap >= 30 || times[i] / 60 != times[i - 1] / 60)
        << "reports " << i << " and " << i + 1 << ": " << times[i - 1] << " and " << times[i];
    EXPECT_LE(gap, 300) << "reports " << i << " and " << i + 1;
  }
  EXPECT_GE(complete, 2) << sink.Mail(6, "body");
  EXPECT_NE(std::string::npos, sink.Mail(6, "body").find("Agents without an active policy:\n" + paused))
      << sink.Mail(6, "body");
  EXPECT_EQ("Quorvane Server: alerts", sink.Mail(6, "subject"));
  // The alerts file holds the latest report.
  EXPECT_NE(std::string::npos,
            ReadWholeFile(DataFolderOf(root.Path()) + "/HeartBeatAlerts.txt").find("Heart-beat report of "));
}

}  // namespace
