// The service host's switches and modes: "-Service" and "-UnregServer" on a
// root, the AppID registration, service mode under the stand-in service
// manager and its notices to systemd, the command line's options and
// refusals, what the console shows, and the small helpers of the entry.
#include "service/WinUtilsCards.h"
#include "platform/Registry.h"
#include "platform/mlWin.h"
#include "service/ServerProcess.h"
#include "service/ServiceHost.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

// Runs the server program as a child process on a root of its own and judges it from outside: by
// exit status, console text, event log, registry store, unit file and real socket connections.
// Registration switches run to their end, while servers are started, awaited through a line or
// event that marks their progress, and then stopped by a signal or by unregistering. Helpers in
// between speak just enough of the administrative and status protocols to see that a link answers,
// and a local datagram socket takes the place of systemd's. Most servers get the arguments below,
// where port 0 lets the system pick free ports so that they don't collide with others on the
// machine.
const std::vector<std::string> kFast = {"--agent-port", "0", "--disk-channel-port", "0", "--clock-scale", "20", "--admin-port", "0", "--cli-port", "0", "--status-port", "0"};

// Console, unit file and registry store all lie below the fixture's root, so the test and the
// child processes meet only through files there.
class ServiceHostTest : public RootedTest {
 protected:
  std::string Root() const { return root.Path(); }
  std::string Console() const { return root / "console.txt"; }
  std::string Unit() const { return root / "systemd/quorvane-server.service"; }
  // Runs a switch to its end; the exit status.
  int RunSwitch(const std::string& sw) {
    // The switch runs in a separate process, as it would from a shell. A result of -1 means that
    // the process could not be started at all, as opposed to an exit status of its own.
    ServerProcess p;
    if (!p.Start(Root(), {sw}, Console())) return -1;
    return p.Wait(60000);
  }
  // The registry store's entries, without its comment lines.
  std::vector<std::string> RegistryEntries() {
    std::vector<std::string> out;
    std::istringstream in(ReadWholeFile(root / REG_STORE_FILE_NAME));
    // Comment and blank lines are left out, so two readings can be compared entry by entry before
    // and after a registration.
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
  }
  // Reads in this process what a child process has registered. A missing key and a missing value
  // give different texts, so a failed comparison tells which of the two was absent.
  std::string AppIdValue(const char* pszName) {
    HKEY key = nullptr;
    if (ml_RegOpenKeyEx(HKEY_CLASSES_ROOT, "AppID\\" SVCHOST_APPID_GUID, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return "<no key>";
    char text[260] = "";
    // The size goes in as the room in the buffer, in bytes; the call puts the length of the data
    // in its place.
    DWORD type = 0, size = sizeof text;
    LONG rc = ml_RegQueryValueEx(key, pszName, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    ml_RegCloseKey(key);
    return rc == ERROR_SUCCESS ? text : "<no value>";
  }
};

TEST_F(ServiceHostTest, ServiceThenUnregServerLeaveTheRootAsItWas) {
  // Something else already in the registry stays untouched.
  HKEY other = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &other, nullptr));
  // The size of a text value counts its terminator: one character and the zero make 2.
  ASSERT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(other, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2));
  ml_RegCloseKey(other);
  // Taken after the foreign key is written and before the registration, so the final comparison
  // shows both that the foreign key survived and that the registration left nothing.
  const std::vector<std::string> before = RegistryEntries();

  ASSERT_EQ(0, RunSwitch("-Service")) << ReadWholeFile(Console());
  EXPECT_EQ(SVCHOST_SERVICE_NAME, AppIdValue("LocalService"));
  EXPECT_EQ("-Service", AppIdValue("ServiceParameters"));
  std::string unit = ReadWholeFile(Unit());
  EXPECT_NE(std::string::npos, unit.find("ExecStart=" + ServerExecutable() + " --root " + Root() + "\n")) << unit;
  for (const char* line : {"Type=notify\n", "KillMode=process\n", "Restart=on-failure\n", "StartType=demand\n", "Dependencies=RPCSS\n",
                           "ServiceName=QuorvaneServer\n"})
    EXPECT_NE(std::string::npos, unit.find(line)) << line;
  // The console names the unit, what it runs and the command that enables it.
  const std::string said = ReadWholeFile(Console());
  EXPECT_NE(std::string::npos, said.find("Wrote the unit " + Unit() + ": it runs " + ServerExecutable() + " --root " +
                                         Root() + " as root.\n"))
      << said;
  EXPECT_NE(std::string::npos, said.find("install it first (cmake --install ")) << said;
  EXPECT_NE(std::string::npos, said.find("Enable and start it with: systemctl enable --now " + Unit() + "\n")) << said;
  // systemd itself accepts the unit where its checker is installed.
  if (system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    const std::string verify = "systemd-analyze verify '" + Unit() + "' > '" + (root / "verify.txt") + "' 2>&1";
    EXPECT_EQ(0, system(verify.c_str())) << ReadWholeFile(root / "verify.txt");
    const std::string complaints = ReadWholeFile(root / "verify.txt");
    // An exit status of 0 doesn't rule out warnings, so the output must not mention this unit
    // either. Complaints about other units are of no interest and pass.
    EXPECT_EQ(std::string::npos, complaints.find(Unit())) << complaints;
  }

  // Switches are taken with a slash as well as a dash; the next test also shows that upper and
  // lower case don't matter.
  ASSERT_EQ(0, RunSwitch("/UnregServer"));
  EXPECT_EQ(before, RegistryEntries());
  struct stat st;
  // The folder that held the unit has to go too, not just the unit inside it.
  EXPECT_NE(0, stat((root / "systemd").c_str(), &st));
}

// Registering without a service writes the AppID key and its default value but neither the
// LocalService value nor a unit. That absence is what distinguishes it from "-Service".
TEST_F(ServiceHostTest, RegServerRegistersWithoutAService) {
  ASSERT_EQ(0, RunSwitch("-regserver"));
  EXPECT_EQ("<no value>", AppIdValue("LocalService"));
  EXPECT_EQ("quelm", AppIdValue(""));
  EXPECT_FALSE(FileExists(Unit()));
  // "-Service" followed by more text is no switch: the server just runs.
  ServerProcess server;
  ASSERT_TRUE(server.Start(Root(), {"--agent-port", "0", "--disk-channel-port", "0", "--clock-scale", "20", "--admin-port", "0", "-Service", "extra"}, Console()));
  // Event 1531 is the sign that the server is up; a registration switch would have ended without
  // running a server. Waiting for it also keeps the signal below from arriving during early
  // start-up.
  ASSERT_TRUE(WaitFor([&] { return !EventsWithId(Root(), 1531).empty(); }, 30000)) << ReadWholeFile(Console());
  EXPECT_FALSE(FileExists(Unit()));
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(10000));
}

TEST_F(ServiceHostTest, ServiceModeStopsOnTheManagersStopControl) {
  ASSERT_EQ(0, RunSwitch("-Service"));
  // Started the way systemd starts a unit.
  ServerProcess service;
  // systemd sets INVOCATION_ID for the processes it starts, so giving it here puts the server into
  // service mode without a real systemd.
  ASSERT_TRUE(service.Start(Root(), kFast, Console(), {"INVOCATION_ID=0123456789abcdef"}));
  ASSERT_TRUE(WaitFor([&] { return !EventsWithId(Root(), 1531).empty(); }, 30000)) << ReadWholeFile(Console());
  const std::string pidFile = root / "systemd/quorvane-server.pid";
  // The file holds the process number and a line end, and has to name the server itself.
  EXPECT_EQ(std::to_string(service.Pid()) + "\n", ReadWholeFile(pidFile));
  // Unregistering stops the running service, then removes its unit.
  ASSERT_EQ(0, RunSwitch("-UnregServer"));
  EXPECT_EQ(0, service.Wait(10000));
  // One stop event and an exit status of 0 together show an orderly stop, not a process that was
  // killed.
  EXPECT_EQ(1u, EventsWithId(Root(), 5008).size());
  EXPECT_FALSE(FileExists(Unit()));
}

// A server started in the background of a terminal (`./run.sh &`, `timeout
// 20 ./run.sh`) neither touches the terminal (the kernel would stop it) nor
// changes its mode; it completes start-up and stops on SIGTERM.
TEST_F(ServiceHostTest, InTheBackgroundOfATerminalTheServerLeavesItAloneAndStops) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test itself;
  // the child below has to be the one to take it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other end can't be opened until access has been granted and the lock removed, in this
  // order.
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
  const std::string slaveName = ptsname(master);
  std::vector<std::string> args = {ServerExecutable(), "--root", Root()};
  args.insert(args.end(), kFast.begin(), kFast.end());
  // The pointers lead into the strings of args, which must not change from here on. Everything the
  // child needs is built before the fork, so that it doesn't have to allocate memory afterwards.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string console = Console();
  // The server will be a grandchild, whose process number fork doesn't report here; the pipe
  // brings it back.
  int pids[2];
  ASSERT_EQ(0, pipe(pids));
  // A fork copies only the calling thread. A lock held by another thread at that moment would stay
  // locked in the child for ever, hence this check first.
  ASSERT_TRUE(OnlyStartingThreadsRemain());
  // The child leads a session whose terminal is the pseudo-terminal; the
  // server runs in a process group of its own, not the foreground one.
  const pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    // Only a session leader without a terminal can take one with TIOCSCTTY, so the new session has
    // to come before the open. The exit codes from 90 up tell which step of the child failed.
    setsid();
    const int slave = open(slaveName.c_str(), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(90);
    const pid_t server = fork();
    if (server == 0) {
      // The group is set here and again by the parent after the fork. Whichever runs first, the
      // server is already out of the foreground group when it starts and when its number is
      // reported.
      setpgid(0, 0);
      const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Input comes from the terminal, so the server has one it could poll for keys, while both
      // outputs go to the file the test reads.
      dup2(slave, 0);
      dup2(out, 1);
      dup2(out, 2);
      execv(argv[0], argv.data());
      // Reached only when execv fails, since on success it doesn't return.
      _exit(91);
    }
    setpgid(server, server);
    if (write(pids[1], &server, sizeof server) != sizeof server) _exit(92);
    int status = 0;
    // A signal can interrupt the wait; that is no end of the server, so the wait is taken up
    // again.
    while (waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
    // The server's exit status is passed on as the leader's own, which is the only one the test
    // can collect. A server ended by a signal is reported as 93.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 93);
  }
  // With the test's own write end closed, the read below ends with 0 bytes if the leader gives up
  // before it starts a server; otherwise it would block for ever.
  close(pids[1]);
  pid_t server = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof server), read(pids[0], &server, sizeof server));
  close(pids[0]);
  const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // The mode is noted here and compared after the server has been running for a while.
  termios before{};
  ASSERT_EQ(0, tcgetattr(slave, &before));
  const bool complete = WaitFor([&] { return ReadWholeFile(console).find("Start-up complete") != std::string::npos; },
                                60000);
  EXPECT_TRUE(complete) << ReadWholeFile(console);
  // Key polls run every 100 ms: give them time to have touched the terminal.
  usleep(500000);
  termios after{};
  ASSERT_EQ(0, tcgetattr(slave, &after));
  // These flags hold line mode and echo, the ones a program clears to read single keys.
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  // The signal goes to the server alone; the leader then ends by itself with the server's status.
  kill(server, SIGTERM);
  int status = -1;
  // At most 200 waits of 50 ms, so the server has about 10 seconds to stop.
  for (int i = 0; i < 200 && waitpid(leader, &status, WNOHANG) == 0; ++i) usleep(50000);
  // The starting value of -1 doesn't read as a normal exit, so this also catches a leader that is
  // still running.
  if (!WIFEXITED(status)) {
    // Killing the server releases the leader from its own wait, so the blocking wait for the
    // leader comes to an end.
    kill(server, SIGKILL);
    waitpid(leader, &status, 0);
    ADD_FAILURE() << "the server did not stop on SIGTERM: " << ReadWholeFile(console);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadWholeFile(console);
  EXPECT_NE(std::string::npos, ReadWholeFile(console).find("Quorvane Server stopped: asked to stop (SIGTERM)"));
  close(slave);
  close(master);
}

// The names in a folder.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> out;
  // A folder that can't be opened gives an empty list, the same as one without entries.
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST_F(ServiceHostTest, HelpAndRefusedCommandLinesCreateNothing) {
  // Run in an empty folder without --root: the default root ./var would be made there.
  const std::string cwd = root / "cwd";
  ASSERT_EQ(0, mkdir(cwd.c_str(), 0755));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Requests for information end with 0 and refusals with 2. A misspelt switch such as "-Servic"
  // is refused as an unknown option, and a valid "-Service" doesn't save a line that also holds an
  // unknown one. Port numbers are tried above 65535 and as a word, in both ways of writing an
  // option.
  const Case cases[] = {
      {{"--help"}, 0, "--listen ADDRESS"},
      {{"-h"}, 0, "UnregServer"},
      {{"--version"}, 0, "quorvane-server 6.1.4.00001"},
      {{"--bogus"}, 2, "unknown option --bogus (see quorvane-server --help)"},
      {{"--roots", "/srv/q"}, 2, "unknown option --roots"},
      {{"--root"}, 2, "--root needs a folder"},
      {{"stray"}, 2, "unexpected word stray"},
      {{"-Servic"}, 2, "unknown option -Servic"},
      {{"-Service", "--bogus"}, 2, "unknown option --bogus"},
      {{"--listen", "10.0.0"}, 2, "--listen needs an IPv4 address"},
      {{"--agent-port", "70000"}, 2, "--agent-port needs a port number"},
      {{"--cli-port", "70000"}, 2, "--cli-port needs a port number"},
      {{"--status-port=x"}, 2, "--status-port needs a port number"},
      {{"--set-admin-password"}, 2, "--set-admin-password needs a file, or - for standard input"},
  };
  for (const Case& c : cases) {
    const std::string console = root / "console.txt";
    // Each case must find its text in its own output, not in what an earlier run left in the file.
    unlink(console.c_str());
    ServerProcess p;
    ASSERT_TRUE(p.StartIn(cwd, c.args, console));
    EXPECT_EQ(c.status, p.Wait(15000)) << c.args[0];
    EXPECT_NE(std::string::npos, ReadWholeFile(console).find(c.says)) << c.args[0] << ": " << ReadWholeFile(console);
    // An empty folder shows that the line was refused before a default root was made.
    EXPECT_TRUE(FolderEntries(cwd).empty()) << c.args[0];
  }
  // The help names every option with its default and where the logs are.
  const std::string help = SVCHOST_S_Usage();
  for (const char* text : {"--root DIR", "(default: ./var)", "--agent-port PORT", "(default: 11406)", "--clock-scale N",
                           "(default: 1)", "--admin-port PORT", "(default: 11460)", "--cli-port PORT", "(default: 11506)",
                           "--status-port PORT", "(default: 11461)", "\"Primary Adapter\"", "RegServer", "Service", "QUOR_VANE_SERVER040.sf",
                           "eventlog.txt"})
    EXPECT_NE(std::string::npos, help.find(text)) << text;
}

// An address "a.b.c.d:port" as a socket address.
sockaddr_in SocketAddress(const std::string& address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  inet_pton(AF_INET, address.substr(0, address.rfind(':')).c_str(), &a.sin_addr);
  return a;
}

// A poll (0x1000) on the graphical administrative link: a frame of one bare
// 48-byte command record, answered by a frame holding the record and its strings.
bool AdminPollAnswered(const std::string& address) {
  sockaddr_in a = SocketAddress(address);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The flag ok carries the result from step to step: once one fails, the later ones are skipped
  // and the function still reaches the close.
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Four bytes of length, high byte first, then 48 bytes of record make 52. The rest of the record
  // stays zero.
  unsigned char frame[52] = {0, 0, 0, 48};
  frame[4 + 12] = 0x00;
  frame[4 + 13] = 0x10;  // code 0x1000, little-endian
  // With MSG_NOSIGNAL a connection already closed by the server gives an error here and doesn't
  // end the test program with SIGPIPE.
  ok = ok && send(fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
  unsigned char reply[64] = {};
  size_t got = 0;
  // TCP may deliver the reply in pieces, so reading goes on until the smallest full reply is
  // there: 4 bytes of length, 48 of record and one for each of three strings, 55 in all.
  while (ok && got < 4 + 48 + 3) {
    pollfd p = {fd, POLLIN, 0};
    ok = poll(&p, 1, 5000) > 0;
    // A result of 0 means that the server closed the connection, which counts as no answer, just
    // like a wait of 5 seconds without data.
    const ssize_t n = ok ? recv(fd, reply + got, sizeof reply - got, 0) : 0;
    ok = n > 0;
    if (ok) got += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  // A record and its three strings (0x1000 puts the local time in string 3).
  const unsigned length = (unsigned{reply[0]} << 24) | (unsigned{reply[1]} << 16) | (unsigned{reply[2]} << 8) | reply[3];
  // The length doesn't count its own four bytes, so 48 + 3 = 51 is the least. The code of the
  // request must come back in the same place of the record.
  return ok && length >= 51 && length <= 64 && reply[4 + 12] == 0x00 && reply[4 + 13] == 0x10;
}

// A status datagram answered with code 513.
bool StatusAnswered(const std::string& address) {
  sockaddr_in a = SocketAddress(address);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const unsigned char request[16] = {0xAA, 0xBB, 0xAA, 0xBB, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 5};
  sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p = {fd, POLLIN, 0};
  unsigned char reply[2048];
  // A lost datagram is not reported to the sender, so only the time limit ends the wait; n is then
  // 0 and the result false.
  const ssize_t n = poll(&p, 1, 5000) > 0 ? recv(fd, reply, sizeof reply, 0) : 0;
  close(fd);
  // Bytes 10 and 11 hold the code with the high byte first: 2 * 256 + 1 = 513. Byte 15 must repeat
  // the 5 sent at the end of the request, which ties the answer to it.
  return n > 16 && reply[10] == 2 && reply[11] == 1 && reply[15] == 5;
}

// Dedicates the first adapter that is not loop-back to the CIFS server (its
// NetBIOS option 2) and makes loop-back the primary adapter; that adapter's
// name and address, or "" when the machine has none.
std::pair<std::string, std::string> DedicateAnAdapterToCifs() {
  std::pair<std::string, std::string> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i && found.first.empty(); i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    // Name and address are copied into strings here, because the list they come from is freed
    // right after the loop.
    found = {i->ifa_name, text};
  }
  freeifaddrs(list);
  // Without a suitable adapter nothing is written to the registry, and the calling test skips
  // itself.
  if (found.first.empty()) return found;
  char key[512];
  snprintf(key, sizeof key, WIN_UTILS_NETBT_KEY_FORMAT, found.first.c_str());
  HKEY h = nullptr;
  DWORD disposition = 0;
  // The settings have to be in the registry before the server starts, so callers run this function
  // first.
  EXPECT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                             &disposition));
  DWORD two = 2;
  EXPECT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(h, WIN_UTILS_NETBIOS_VALUE, 0, REG_DWORD, reinterpret_cast<BYTE*>(&two),
                                            sizeof two));
  ml_RegCloseKey(h);
  EXPECT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &h, &disposition));
  // The size of 3 is "lo" with its terminator.
  EXPECT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(h, WIN_UTILS_PRIMARY_ADAPTER_VALUE, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>("lo"), 3));
  ml_RegCloseKey(h);
  return found;
}

// Adds the CIFS ports to a copy of the common arguments. The session port is left to the caller,
// since one test wants a free port and the other a port already taken.
std::vector<std::string> WithCifsPorts(const std::string& session) {
  std::vector<std::string> args = kFast;
  args.insert(args.end(), {"--cifs-name-port", "0", "--cifs-datagram-port", "0", "--cifs-session-port", session});
  return args;
}

TEST_F(ServiceHostTest, TheCifsServerListensOnItsAdapterOnceTheStartUpIsComplete) {
  const auto adapter = DedicateAnAdapterToCifs();
  if (adapter.first.empty()) GTEST_SKIP() << "this machine has no adapter other than loop-back to dedicate to CIFS";
  ServerProcess server;
  ASSERT_TRUE(server.Start(Root(), WithCifsPorts("0"), Console()));
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Console()).find("Start-up complete") != std::string::npos; }, 30000))
      << ReadWholeFile(Console());
  const std::string console = ReadWholeFile(Console());
  std::string cifs = SummaryValue(console, "cifs server");
  // The address has to be that of the dedicated adapter, not loop-back, although loop-back is the
  // primary adapter here.
  ASSERT_EQ(0u, cifs.find(adapter.second + ":")) << console;
  EXPECT_NE(std::string::npos, cifs.find("(name service UDP ")) << cifs;
  // Only the part before the first blank is the address; the name service note follows it. A real
  // connection shows that the port is open and not merely printed.
  EXPECT_TRUE(Connects(cifs.substr(0, cifs.find(' ')))) << cifs;
  EXPECT_TRUE(AnyLineHas(ServerTrace(Root()), "step 90 [usrCifsInit] done"));
}

TEST_F(ServiceHostTest, WithTheCifsSessionPortHeldTheServerRunsWithoutCifs) {
  const auto adapter = DedicateAnAdapterToCifs();
  if (adapter.first.empty()) GTEST_SKIP() << "this machine has no adapter other than loop-back to dedicate to CIFS";
  // Another listener (the machine's Samba, say) holds the session port.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the bind takes any free one on the adapter's address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, adapter.second.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(holder, 5));
  // Asks which port the system picked; the server is then told to use exactly that one and must
  // find it taken.
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  ServerProcess server;
  ASSERT_TRUE(server.Start(Root(), WithCifsPorts(port), Console()));
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Console()).find("Start-up complete") != std::string::npos; }, 30000))
      << ReadWholeFile(Console());
  const std::string console = ReadWholeFile(Console());
  EXPECT_EQ("not listening", SummaryValue(console, "cifs server")) << console;
  // The trace is polled, because the failure may be written only after the console has reported
  // the end of start-up.
  ASSERT_TRUE(WaitFor([&] { return AnyLineHas(ServerTrace(Root()), "SMB_MAIN_FUNCTION: Error, TCP passive sock create failed"); }, 10000));
  EXPECT_TRUE(AnyLineHas(ServerTrace(Root()), "SMB_MAIN_FUNCTION: TCP port " + port + ": Address already in use"));
  // The failure must stay within CIFS: the administrative link has to answer as usual.
  EXPECT_TRUE(AdminPollAnswered(SummaryValue(console, "admin link"))) << console;
  // The port has to stay held until all checks are done, so the socket is closed last.
  close(holder);
}

TEST_F(ServiceHostTest, ConsoleShowsTheSummaryTheCompletionAndTheStop) {
  ServerProcess server;
  ASSERT_TRUE(server.Start(Root(), kFast, Console()));
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Console()).find("Start-up complete") != std::string::npos; }, 30000))
      << ReadWholeFile(Console());
  std::string console = ReadWholeFile(Console());
  EXPECT_NE(std::string::npos, console.find("Quorvane Server 6.1.4.00001 (")) << console;
  EXPECT_NE(std::string::npos, console.find("is starting on the root " + Root() + "\n")) << console;
  const std::string data = DataFolderOf(Root());
  EXPECT_EQ(data, SummaryValue(console, "data folder"));
  EXPECT_EQ(data + "/QUOR_VANE_SERVER040.sf", SummaryValue(console, "trace"));
  EXPECT_EQ(data + "/clog010.sf", SummaryValue(console, "customer log"));
  // The port asked for was 0: the summary has the one the link really took.
  const std::string link = SummaryValue(console, "agent link");
  // Tested first, because the next line cuts the text at this colon.
  ASSERT_NE(std::string::npos, link.rfind(':')) << console;
  EXPECT_NE("0", link.substr(link.rfind(':') + 1));
  EXPECT_TRUE(Connects(link)) << link;
  // The administrative links asked for port 0 as well.
  for (const char* name : {"admin link", "cli link", "status port"}) {
    std::string address = SummaryValue(console, name);
    // Some entries carry a note after the address; it is cut off so that the port stands at the
    // end.
    address = address.substr(0, address.find(' '));
    ASSERT_NE(std::string::npos, address.rfind(':')) << name << ": " << console;
    EXPECT_NE("0", address.substr(address.rfind(':') + 1)) << name;
  }
  EXPECT_TRUE(AdminPollAnswered(SummaryValue(console, "admin link"))) << console;
  // No adapter was dedicated in this root, so the CIFS server isn't started at all. This differs
  // from "not listening", shown when its port was taken.
  EXPECT_EQ("not started (no CIFS adapter)", SummaryValue(console, "cifs server"));
  // The command-line link listens once the scheduler has loaded the configuration.
  EXPECT_NE(std::string::npos, SummaryValue(console, "cli link").find(" (after the first configuration load)"));
  EXPECT_TRUE(StatusAnswered(SummaryValue(console, "status port")));
  // The complete line comes after message 1501 and counts the steps.
  EXPECT_TRUE(AnyLineHas(ServerClog(Root()), "QVS1501I"));
  int run = 0, skipped = 0;
  const size_t complete = console.find("Start-up complete (message 1501): ");
  // The result of 2 means that both counts were read. The position is valid because the wait above
  // ended only once the words were in the file.
  ASSERT_EQ(2, sscanf(console.c_str() + complete, "Start-up complete (message 1501): %d steps run, %d skipped", &run,
                      &skipped));
  EXPECT_GT(run, 30);
  // The summary has to come before the completion line, so that a reader sees the addresses first.
  EXPECT_LT(console.find("agent link:"), complete);

  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(10000));
  EXPECT_NE(std::string::npos, ReadWholeFile(Console()).find("Quorvane Server stopped: asked to stop (SIGTERM)\n"));
}

// A stand-in for systemd's notify socket: a datagram socket of the test's own.
class NotifySocket {
 public:
  // The address field of a Unix socket is short, and a longer path would be cut and bound under
  // another name. The length is therefore tested before the bind, and Bound tells the test whether
  // the socket can be used.
  explicit NotifySocket(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    m_bound = path.size() < sizeof a.sun_path && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() { close(m_fd); }
  bool Bound() const { return m_bound; }
  // The next notice, or "" after the time-out.
  std::string Next(int iTimeoutMs) {
    pollfd p = {m_fd, POLLIN, 0};
    // A time-out and an error are treated alike: in both cases there is no notice to return.
    if (poll(&p, 1, iTimeoutMs) <= 0) return "";
    char buf[4096];
    // One receive takes one whole datagram, so each call returns a single notice and never parts
    // of two.
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Reads notices until one holds the text; the callback sees each one.
  bool WaitFor(const std::string& text, int iTimeoutMs, const std::function<void(const std::string&)>& each) {
    // The steady clock doesn't jump when the time of day is set, so the limit holds.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      // Waiting in slices of 100 ms lets the loop look at its limit even when nothing arrives, and
      // it overruns by about one slice at most.
      std::string notice = Next(100);
      if (notice.empty()) continue;
      // The callback runs before the search, so it also sees the notice that ends the wait; the
      // check on READY=1 depends on that.
      each(notice);
      if (notice.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_bound = false;
};

TEST_F(ServiceHostTest, ServiceTellsSystemdWhenReadyAndWhenStopping) {
  // The unit keeps the link's options given with the switch.
  ServerProcess install;
  // The link's options stand before the switch, which has to come last to count as one; they must
  // turn up in the unit's command line after the root.
  ASSERT_TRUE(install.Start(Root(), {"--agent-port", "0", "--listen", "127.0.0.1", "-Service"}, Console()));
  ASSERT_EQ(0, install.Wait(10000));
  EXPECT_NE(std::string::npos, ReadWholeFile(Unit()).find(" --root " + Root() + " --agent-port 0 --listen 127.0.0.1\n"))
      << ReadWholeFile(Unit());
  // The socket has to be bound before the service starts, since a notice sent to a path nobody
  // holds is lost.
  NotifySocket notify(root / "notify");
  ASSERT_TRUE(notify.Bound()) << root / "notify";
  ServerProcess service;
  ASSERT_TRUE(service.Start(Root(), kFast, Console(),
                            {"INVOCATION_ID=0123456789abcdef", "NOTIFY_SOCKET=" + (root / "notify")}));
  // Start-up reports its steps; readiness comes only once message 1501 is written.
  bool sawStep = false, readyBeforeStarted = false;
  ASSERT_TRUE(notify.WaitFor("READY=1", 30000, [&](const std::string& n) {
    if (n.find("STATUS=Starting: step ") != std::string::npos) sawStep = true;
    // The customer log is read at the moment the notice arrives. If message 1501 isn't in it by
    // then, readiness was announced too early.
    if (n.find("READY=1") != std::string::npos && !AnyLineHas(ServerClog(Root()), "QVS1501I"))
      readyBeforeStarted = true;
  })) << ReadWholeFile(Console());
  EXPECT_TRUE(sawStep);
  EXPECT_FALSE(readyBeforeStarted);
  service.Signal(SIGTERM);
  // Step notices still waiting in the socket are read and passed over until the stop notice comes.
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10000, [](const std::string&) {}));
  EXPECT_EQ(0, service.Wait(10000));
  // Service mode writes none of the console's lines.
  const std::string console = ReadWholeFile(Console());
  EXPECT_EQ(std::string::npos, console.find("Start-up complete")) << console;
  EXPECT_EQ(std::string::npos, console.find("is starting on the root")) << console;
}

// The result points behind the character found. In "ab-c/d" the dash at index 2 gives 3, and going
// on from there the slash at index 4 gives 5; the rest holds neither and gives null. A null text
// is accepted and gives null as well.
TEST(ServiceHostHelpers, FindOneOfStepsPastTheFirstCharacterOfTheSet) {
  const char* text = "ab-c/d";
  EXPECT_EQ(text + 3, FindOneOf(text, "-/"));
  EXPECT_EQ(text + 5, FindOneOf(text + 3, "-/"));
  EXPECT_EQ(nullptr, FindOneOf(text + 5, "-/"));
  EXPECT_EQ(nullptr, FindOneOf("", "-/"));
  EXPECT_EQ(nullptr, FindOneOf(nullptr, "-/"));
}

TEST_F(ServiceHostTest, ClipboardTakesLinesUpTo255BytesWithWindowsEndings) {
  const std::string clipboard = root / SVCHOST_CLIPBOARD_FILE;
  EXPECT_EQ(1, INI_S_AddToClipboard("one\n"));
  // A text that already ends in a carriage return and line feed must not get a second carriage
  // return, whereas "one" above gains one. The lone line feed below stays as it is.
  EXPECT_EQ(1, INI_S_AddToClipboard("two\r\n"));
  EXPECT_EQ(1, INI_S_AddToClipboard("\n"));
  // 256 bytes is one too many: the call returns 0, and the comparison below shows that none of the
  // text reached the file. The 255 bytes after it are taken whole.
  EXPECT_EQ(0, INI_S_AddToClipboard(std::string(256, 'x').c_str()));
  EXPECT_EQ(1, INI_S_AddToClipboard(std::string(255, 'y').c_str()));
  EXPECT_EQ("one\r\ntwo\r\n\n" + std::string(255, 'y'), ReadWholeFile(clipboard));
  EXPECT_EQ(1, INI_S_AddToClipboard(""));
  EXPECT_EQ("", ReadWholeFile(clipboard));
}

}  // namespace
