// The server executable as a child process of a test: started on a private
// root with its console in a file, signalled, waited for, killed if a test
// leaves it running. Also the readers of what it leaves in its root.
#pragma once

#include "platform/Root.h"
#include "repository/ReplibListMgr.h"
#include "service/Conf.h"
#include "common/LogFixture.h"
#include "common/TestRoot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// The executable of the same build: src/server/quorvane-server in the first
// folder above the test program that has one.
inline std::string ServerExecutable() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "quorvane-server";
  self[n] = 0;
  std::string dir(self);
  while (dir.rfind('/') != std::string::npos) {
    dir.resize(dir.rfind('/'));
    std::string candidate = dir + "/src/server/quorvane-server";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "quorvane-server";
}

// Polls until the condition holds; false after the time-out.
inline bool WaitFor(const std::function<bool()>& condition, int iTimeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline std::string DataFolderOf(const std::string& root) { return root + "/ProgramData/Corvat/QRM/Quorvane/server"; }

inline std::vector<std::string> ServerTrace(const std::string& root) {
  return SetLines(DataFolderOf(root) + "/" + EVENT_LOG_FILE_BASE, EVENT_LOG_NUMBER_OF_FILES);
}

inline std::vector<std::string> ServerClog(const std::string& root) {
  return SetLines(DataFolderOf(root) + "/clog", 10);
}

inline bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The lines of the event sink ("date <TAB> source <TAB> type <TAB> id <TAB> text").
inline std::vector<std::string> ServerEvents(const std::string& root) {
  std::vector<std::string> out;
  std::istringstream in(ReadWholeFile(root + "/eventlog.txt"));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Events with this id (the fourth column).
inline std::vector<std::string> EventsWithId(const std::string& root, int iId) {
  std::vector<std::string> out;
  const std::string key = "\t" + std::to_string(iId) + "\t";
  for (const std::string& l : ServerEvents(root))
    if (l.find(key) != std::string::npos) out.push_back(l);
  return out;
}

// The value after a label of the console's summary ("  label:  value"; ""
// when missing).
inline std::string SummaryValue(const std::string& console, const std::string& label) {
  size_t at = console.find("  " + label + ":");
  if (at == std::string::npos) return "";
  at = console.find_first_not_of(' ', at + label.size() + 3);
  return console.substr(at, console.find('\n', at) - at);
}

// True when a TCP connection to "a.b.c.d:port" is taken.
inline bool Connects(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (m_pid > 0 && !m_ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  // Starts the server on the root with the arguments after "--root ROOT";
  // its standard output and error go to the file console.
  bool Start(const std::string& root, const std::vector<std::string>& args, const std::string& console,
             const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> all = {"--root", root};
    all.insert(all.end(), args.begin(), args.end());
    return StartIn("", all, console, extraEnv);
  }

  // Starts the server with exactly these arguments in the folder cwd (the
  // test's own when empty).
  bool StartIn(const std::string& cwd, const std::vector<std::string>& args, const std::string& console,
               const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv = {ServerExecutable()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& e : extraEnv) {
      std::string name = e.substr(0, e.find('='));
      for (auto it = env.begin(); it != env.end();)
        it = it->rfind(name + "=", 0) == 0 ? env.erase(it) : it + 1;
      env.push_back(e);
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int rc = posix_spawn(&m_pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    m_ended = false;
    return rc == 0;
  }

  // The exit status once the process ended within the time, else -1.
  int Wait(int iTimeoutMs) {
    if (m_ended) return m_status;
    int status = 0;
    bool done = WaitFor(
        [&] {
          pid_t r = waitpid(m_pid, &status, WNOHANG);
          return r == m_pid;
        },
        iTimeoutMs);
    if (!done) return -1;
    m_ended = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

  void Signal(int iSignal) {
    if (m_pid > 0 && !m_ended) kill(m_pid, iSignal);
  }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  bool m_ended = true;
  int m_status = -1;
};

// Gives the server of the test's root one folder location, as an administrator
// adding it would: "Locations.ini" in the data folder names the folder and
// the folder gets its ownership file. Without a location the server starts in
// limited mode and creates none of its policy and history files. Runs in a
// child process, so that nothing of the repository modules stays started in
// the test; call it while the test runs no thread of its own (the child
// starts threads, which ThreadSanitizer refuses after a multi-threaded fork).
// The size is in sectors. True when the location was added.
inline bool AddFolderLocationBeforeStart(const std::string& path = "D:\\repository", DWORD dwSectors = 1000000) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    char linux_path[1024];
    if (!StartTraceLog() || CONF_S_Init() != 1 || !PLAT_MapPath(path.c_str(), linux_path, sizeof linux_path)) _exit(2);
    std::error_code ec;
    std::filesystem::create_directories(linux_path, ec);
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
    if (REPLIB_LISTMGR_S_Init() != 1) _exit(3);
    _exit(REPLIB_LISTMGR_S_AddRepositoryPath(path.c_str(), nullptr, dwSectors, 0, "test location", 0, 0, 0) == 1 ? 0 : 4);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Registers the server of the root as a service (-Service, listening on
// 127.0.0.1) with a stand-in systemctl in ROOT/bin that records its calls:
// the path of that record, or "" when the registration did not end with 0.
inline std::string RegisterWithStandInSystemctl(const std::string& root) {
  const std::string calls = root + "/systemctl.txt";
  std::filesystem::create_directories(root + "/bin");
  WriteWholeFile(root + "/bin/systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\nexit 0\n");
  chmod((root + "/bin/systemctl").c_str(), 0755);
  ServerProcess reg;
  if (!reg.Start(root, {"--listen", "127.0.0.1", "-Service"}, root + "/console.txt") || reg.Wait(60000) != 0)
    return "";
  return calls;
}
