// The operator's quick start: the administrator's password set before the
// first start, and the README's "Quick start" blocks (a disk image, the
// password, the start, the first location, a policy and its first full)
// run as written on a fresh root (only the root, the build folder, the ports and the clock come
// from the variables the README itself reads), so that the README and the
// programs cannot drift apart.
#include "common/TestRoot.h"
#include "common/LoopbackPorts.h"
#include "service/ServerProcess.h"
#include "ShellCommands.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quickstart_test;

// The fenced blocks of the README's "## Quick start" section, in order.
std::vector<std::string> QuickStartBlocks() {
  std::ifstream in(std::string(QV_TESTS_DIR) + "/../README.md");
  std::vector<std::string> blocks;
  bool inSection = false, inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      if (inSection) break;
      inSection = line == "## Quick start";
      continue;
    }
    if (!inSection) continue;
    if (line.rfind("```", 0) == 0) {
      if (inBlock) inBlock = false;
      else {
        inBlock = true;
        blocks.emplace_back();
      }
      continue;
    }
    if (inBlock) blocks.back() += line + "\n";
  }
  return blocks;
}

class QuickStart : public RootedTest {
 protected:
  void TearDown() override {
    // A server the restart script or the README's blocks started is no
    // child of the test: a failed run leaves it to the lock file's id.
    for (const std::string& folder : {root.Path(), root / "server"}) {
      const int n = atoi(ReadWholeFile(folder + "/QUELM APPLIANCE.lock").c_str());
      if (n > 1 && n != getpid() && kill(n, 0) == 0 &&
          ReadWholeFile("/proc/" + std::to_string(n) + "/cmdline").find("quorvane-server") != std::string::npos) {
        kill(n, SIGTERM);
        WaitFor([&] { return kill(n, 0) != 0; }, 60000);
      }
    }
  }
  std::string Key() const { return DataFolderOf(root.Path()) + "/crypto.key"; }
  // The test client's logon with the password of the file; its exit status.
  int Logon(int port, const std::string& passwordFile, std::string* output = nullptr) {
    return Shell(Quote(AdminClient()) + " --server 127.0.0.1:" + std::to_string(port) + " --key " + Quote(Key()) +
                     " --user admin --password-file " + Quote(passwordFile) + " logon",
                 output);
  }
  int SetPassword(const std::string& source, std::string* output = nullptr, const std::string& input = "") {
    const std::string feed = input.empty() ? " < /dev/null" : " <<< " + Quote(input);
    return Shell("bash -c " + Quote(Quote(ServerExecutable()) + " --root " + Quote(root.Path()) +
                                    " --set-admin-password " + Quote(source) + feed),
                 output);
  }
};

TEST_F(QuickStart, AdministratorPasswordSetBeforeTheFirstStart) {
  std::string out;
  // Refused: an empty file, a missing one, "-1"; nothing is asked on the command line.
  WriteWholeFile(root / "empty.txt", "");
  EXPECT_EQ(1, SetPassword(root / "empty.txt", &out)) << out;
  EXPECT_EQ(1, SetPassword(root / "missing.txt", &out)) << out;
  EXPECT_EQ(1, SetPassword("-", &out, "-1")) << out;
  EXPECT_NE(std::string::npos, out.find("refused the password")) << out;
  // From standard input.
  ASSERT_EQ(0, SetPassword("-", &out, "First pass 1")) << out;
  EXPECT_NE(std::string::npos, out.find("\"admin\" is set")) << out;

  const int port = FreePort();
  ASSERT_NE(0, port);
  ServerProcess server;
  ASSERT_TRUE(server.Start(root.Path(),
                           {"--listen", "127.0.0.1", "--agent-port", "0", "--disk-channel-port", "0", "--admin-port",
                            std::to_string(port), "--cli-port", "0", "--status-port", "0"},
                           root / "console.txt"));
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(root / "console.txt").find("Start-up complete") != std::string::npos ||
                                   server.Wait(0) != -1; },
                      120000));
  ASSERT_NE(std::string::npos, ReadWholeFile(root / "console.txt").find("Start-up complete"))
      << ReadWholeFile(root / "console.txt");
  WriteWholeFile(root / "right.txt", "First pass 1\n");
  WriteWholeFile(root / "wrong.txt", "first pass 1\n");
  EXPECT_EQ(0, Logon(port, root / "right.txt", &out)) << out;
  EXPECT_EQ(1, Logon(port, root / "wrong.txt", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("logon refused")) << out;
  // While the server runs the step is refused: the server would write its own users over it.
  EXPECT_EQ(1, SetPassword("-", &out, "Second pass 2")) << out;
  EXPECT_NE(std::string::npos, out.find("a server runs on the root")) << out;
  EXPECT_EQ(0, Logon(port, root / "right.txt", &out)) << out;
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(120000));
  // Stopped, the password changes (the same user, not a second one).
  WriteWholeFile(root / "second.txt", "Second pass 2\n");
  ASSERT_EQ(0, SetPassword(root / "second.txt", &out)) << out;
}

// The client's command line: each command's help, and refusals (exit status
// 2) before anything is sent; a password is never taken from the command line.
TEST_F(QuickStart, ClientCommandLine) {
  struct Case {
    std::string words;
    int status;
    std::string shows;
  } const cases[] = {
      {"--help", 0, "create-policy NAME"},
      {"jobs --help", 0, "history"},
      {"add-location --help", 0, "ROOT/D/backups"},
      {"create-policy --help", 0, "SAN_Layout"},
      {"--user admin --password secret logon", 2, "never given on the command line"},
      {"frobnicate", 2, "unknown command frobnicate"},
      {"", 2, "no command"},
      {"create-policy p", 2, "at least one --volume"},
      {"create-policy p --volume v", 2, "--full or --incremental"},
      {"add-location", 2, "one PATH"},
      {"add-location D: --size-mib lots", 2, "whole number"},
      {"job x", 2, "one job number"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.status, Shell(Quote(AdminClient()) + " --server 127.0.0.1:1 " + c.words, &out)) << c.words;
    EXPECT_NE(std::string::npos, out.find(c.shows)) << c.words << ": " << out;
  }
  std::string out;
  EXPECT_EQ(1, Shell(Quote(AdminClient()) + " --server 127.0.0.1:1 version", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("cannot connect")) << out;
}

TEST_F(QuickStart, ReadmeBlocksRunAsWritten) {
  const std::vector<std::string> blocks = QuickStartBlocks();
  ASSERT_GE(blocks.size(), 7u) << "the README's Quick start section lost its command blocks";
  std::string script = "set -eu\n";
  for (const std::string& b : blocks) script += b;
  WriteWholeFile(root / "quickstart.sh", script);
  std::string env;
  for (const char* name : {"QV_AGENT_PORT", "QV_DISK_PORT", "QV_ADMIN_PORT", "QV_CLI_PORT", "QV_STATUS_PORT"}) {
    const int port = FreePort();
    ASSERT_NE(0, port);
    env += std::string(" ") + name + "=" + std::to_string(port);
  }
  // The clock 20 times faster: the restart for the first location waits 3 s.
  env += " QV_ROOT=" + Quote(root / "server") + " QV_BUILD=" + Quote(BuildFolder()) + " QV_CLOCK_SCALE=20";
  std::string out;
  const int status = Shell("cd " + Quote(root.Path()) + " && env" + env + " timeout 300 bash " +
                               Quote(root / "quickstart.sh") + " < /dev/null",
                           &out);
  const std::string serverRoot = root / "server";
  ASSERT_EQ(0, status) << out << ReadWholeFile(serverRoot + "/console.txt");
  EXPECT_NE(std::string::npos, out.find("logged on as admin")) << out;
  EXPECT_TRUE(FileExists(serverRoot + "/D/backups/KZSignature.txt")) << out;
  EXPECT_NE(std::string::npos, ReadWholeFile(DataFolderOf(serverRoot) + "/Locations.ini").find("D:\\backups\\"));
  // The first full of the image's volume completed, listed and shown.
  EXPECT_NE(std::string::npos, out.find("policy 1 \"image\" created")) << out;
  EXPECT_NE(std::string::npos, out.find("kind: full\nstate: completed\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Percentage completed: 100")) << out;
}

}  // namespace
