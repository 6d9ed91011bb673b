// Removing a repository location with its data kept, from the administrative
// test client against the built server: the server protects a 64 MiB disk
// image of its own, a policy's fulls land on the first folder location A,
// a second location B is added through the link, and the removal of A
// (0x902, the repository manager's action 8) moves the job folders to B
// before A goes. The moved folders must hold the same bytes, the snapshots
// must still read as the volume (the independent block-map reader and the
// checker against the image), and the jobs' location lists and sizes must
// name B.
#include "common/TestRoot.h"
#include "common/LoopbackPorts.h"
#include "jobs/JobLocationList.h"
#include "jobs/JobLocationSizes.h"
#include "repository/ReplibListMgr.h"
#include "service/ServerProcess.h"
#include "ShellCommands.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quickstart_test;
namespace fs = std::filesystem;

constexpr int kClockScale = 20;
// The fulls' interval in seconds of the server's clock: longer than a full
// takes, twice as long under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kEvery = 600;
#else
constexpr int kEvery = 300;
#endif

// One value of a job's section of a sectioned text file ("[JOBn]", then
// "subject <TAB>=<TAB> value" lines); empty when missing.
std::string JobValue(const std::string& text, int job, const std::string& key) {
  std::istringstream in(text);
  bool inJob = false;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inJob = line == "[JOB" + std::to_string(job) + "]";
      continue;
    }
    if (inJob && line.rfind(key + "\t=\t", 0) == 0) return line.substr(key.size() + 3);
  }
  return "";
}

class RelocationRemoval : public RootedTest {
 protected:
  void TearDown() override {
    if (server.Pid() > 0) {
      server.Signal(SIGTERM);
      if (server.Wait(120000) == -1) {
        server.Signal(SIGKILL);
        server.Wait(60000);
      }
    }
  }
  std::string Data() const { return DataFolderOf(root.Path()); }
  std::string Image() const { return root / "disks/PHYSICALDRIVE1"; }
  std::string Console() const { return root / "console.txt"; }
  std::string Trace() const {
    std::string text;
    for (const std::string& l : ServerTrace(root.Path())) text += l + "\n";
    return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
  }
  // The test client with the administrator's logon; its exit status.
  int Admin(const std::string& words, std::string* out = nullptr) {
    return Shell(Quote(AdminClient()) + " --server 127.0.0.1:" + std::to_string(adminPort) + " --key " +
                     Quote(Data() + "/crypto.key") + " --user admin --password-file " + Quote(root / "password.txt") +
                     " " + words,
                 out);
  }
  // The jobs of the in-progress file.
  std::vector<int> InProgress() const {
    std::vector<int> ids;
    std::istringstream in(ReadWholeFile(Data() + "/inprogress.txt"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("[JOB", 0) == 0) ids.push_back(atoi(line.c_str() + 4));
    return ids;
  }
  // The completed jobs of the history.
  std::vector<int> Completed() const {
    std::vector<int> ids;
    const std::string history = ReadWholeFile(Data() + "/history.txt");
    std::istringstream in(history);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("[JOB", 0) == 0) {
        const int id = atoi(line.c_str() + 4);
        if (atoi(JobValue(history, id, "State").c_str()) == 'C') ids.push_back(id);
      }
    return ids;
  }
  std::string LastError() {
    std::string out;
    Admin("--code 0x519", &out);
    return out;
  }
  // The block-map reader's dump of a job on a location folder, and the
  // checker's verdict of it against the image's volume; the checker's status.
  int CheckAgainstImage(const std::string& location, int job, std::string* out) {
    const std::string dump = root / ("dump" + std::to_string(job) + ".txt");
    const std::string tests = QV_TESTS_DIR;
    if (Shell("python3 " + Quote(tests + "/repository/blockmap_reader.py") + " dump " + Quote(location) + " " +
                  std::to_string(job) + " > " + Quote(dump),
              out) != 0)
      return -1;
    return Shell("python3 " + Quote(tests + "/datamover/snapshot_check.py") + " " + Quote(dump) + " " +
                     Quote(Image()) + " 2048 129024 " + Quote(location + "/JOB" + std::to_string(job)),
                 out);
  }

  ServerProcess server;
  int adminPort = 0;
};

TEST_F(RelocationRemoval, RemovingALocationWithItsDataKeptMovesItsJobsToTheOther) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer a full outruns any interval that keeps the test
  // short; the relocation's own threads run under it in the repository tests.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  ASSERT_EQ("", MakeFat16Image(Image()));
  const std::string a = root / "D/a", b = root / "D/b";
  ASSERT_TRUE(AddFolderLocationBeforeStart("D:\\a", 16u << 20));
  WriteWholeFile(root / "password.txt", "relocation passphrase 1\n");
  ASSERT_EQ("", SetAdminPasswordBeforeStart(root.Path(), root / "password.txt"));
  std::string out;
  WriteWholeFile(Data() + "/DontDelaySchedule.txt", "");
  adminPort = FreePort();
  ASSERT_NE(0, adminPort);
  ASSERT_TRUE(server.Start(root.Path(),
                           {"--listen", "127.0.0.1", "--agent-port", "0", "--disk-channel-port", "0", "--admin-port",
                            std::to_string(adminPort), "--cli-port", "0", "--status-port", "0", "--clock-scale",
                            std::to_string(kClockScale)},
                           Console()));
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Console()).find("Start-up complete") != std::string::npos ||
                                   server.Wait(0) != -1; },
                      180000));
  ASSERT_NE(std::string::npos, ReadWholeFile(Console()).find("Start-up complete")) << ReadWholeFile(Console());
  const std::string signature = OwnVolumeSignature(root.Path());
  ASSERT_FALSE(signature.empty()) << Trace();

  // Fulls at every multiple of the interval until a little more than two
  // intervals from now: two or three jobs, all on A, then an idle server.
  ASSERT_EQ(0, Admin("time", &out)) << out;
  const long long end = atoll(out.c_str()) + 2 * kEvery + 50;
  ASSERT_EQ(0, Admin("create-policy moving --volume " +
                         Quote("Signature " + signature + " on SAN_Layout VolLetter (DATA)") +
                         " --full 'Daily Every DAY,Window START 0,Window DURATION 86399,Range EVERY " + std::to_string(kEvery) +
                         ",Range END_BY " + std::to_string(end) + "'",
                     &out))
      << out;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string now;
        return Admin("time", &now) == 0 && atoll(now.c_str()) > end + 60 && InProgress().empty() &&
               !Completed().empty();
      },
      300000))
      << Trace();
  const std::vector<int> jobs = Completed();
  ASSERT_GE(jobs.size(), 2u) << Trace();
  fs::create_directories(root / "before");
  for (int job : jobs) {
    const std::string folder = a + "/JOB" + std::to_string(job);
    ASSERT_TRUE(fs::exists(folder + "/MBLK0000.DAT")) << job;
    ASSERT_EQ(0, Shell("cp -a " + Quote(folder) + " " + Quote(root / "before"), &out)) << out;
  }

  // The second location, through the link: the server keeps running.
  fs::create_directories(b);
  ASSERT_EQ(0, Admin("add-location 'D:\\b\\' --size-mib 4000 --name b", &out)) << out;
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Data() + "/Locations.ini").find("D:\\b\\") != std::string::npos; },
                      30000));
  EXPECT_EQ(-1, server.Wait(0)) << "the second location restarted the server";
  const std::string errorBefore = LastError();

  // The removal of A with its data kept.
  char request[80];
  snprintf(request, sizeof request, "ManageRep: Action=8, DiskID=%x",
           static_cast<unsigned>(REPLIB_LISTMGR_S_LocationIDOfPath("d:\\a\\")));
  ASSERT_EQ(0, Admin("--code 0x902 --s1 " + Quote(request), &out)) << out;
  EXPECT_NE(std::string::npos, out.find("integer 1")) << out;
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Data() + "/Locations.ini").find("D:\\a\\") == std::string::npos; },
                      120000))
      << Trace();
  EXPECT_EQ(errorBefore, LastError());

  // The job folders moved byte for byte; A keeps only what is not data.
  const std::string history = ReadWholeFile(Data() + "/history.txt");
  char itemB[32];
  snprintf(itemB, sizeof itemB, "0x%08x|1,", static_cast<unsigned>(REPLIB_LISTMGR_S_LocationIDOfPath("d:\\b\\")));
  char sizeB[32];
  snprintf(sizeB, sizeof sizeB, "0x%x=", static_cast<unsigned>(REPLIB_LISTMGR_S_LocationIDOfPath("d:\\b\\")));
  for (int job : jobs) {
    SCOPED_TRACE("job " + std::to_string(job));
    const std::string name = "JOB" + std::to_string(job);
    EXPECT_FALSE(fs::exists(a + "/" + name));
    EXPECT_EQ(0, Shell("diff -r --exclude=history_record.txt " + Quote(root / ("before/" + name)) + " " +
                           Quote(b + "/" + name),
                       &out))
        << out;
    // The first job's snapshot still reads as the volume (the checker is slow).
    if (job == jobs[0]) {
      EXPECT_EQ(0, CheckAgainstImage(b, job, &out)) << out;
    }
    EXPECT_EQ(itemB, JobValue(history, job, JOB_LOCATION_LIST_KEY));
    EXPECT_EQ(0u, JobValue(history, job, JOB_LOCATION_SIZES_KEY).rfind(sizeB, 0))
        << JobValue(history, job, JOB_LOCATION_SIZES_KEY);
  }
  EXPECT_TRUE(fs::exists(a + "/KZSignature.txt"));
  EXPECT_FALSE(fs::exists(b + "/KZSignature.txt") &&
               ReadWholeFile(b + "/KZSignature.txt") == ReadWholeFile(a + "/KZSignature.txt"));
  // The server goes on with B alone.
  EXPECT_EQ(0, Admin("jobs", &out)) << out;
  EXPECT_EQ(-1, server.Wait(0));
}

}  // namespace
