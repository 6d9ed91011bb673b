// Test support for network shares: an smbd of the test's own on a free
// loopback port with its own configuration and folders (including the
// server's shares file), read back with smbclient -L, and the small helpers
// it needs (a registry text, a program run with its output into a file; the
// program paths and ports come from LoopbackPorts.h).
#pragma once

#include "common/LoopbackPorts.h"
#include "common/TestRoot.h"
#include "platform/Process.h"
#include "platform/mlWin.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

inline void SetRegistryText(const char* key, const char* value, const std::string& text) {
  HKEY h = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                             &disposition));
  ASSERT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                            static_cast<DWORD>(text.size() + 1)));
  ml_RegCloseKey(h);
}

// Runs a program with its output into a file; the exit code, or -1.
inline int Run(const std::vector<std::string>& argv, const std::string& output) {
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int fds[3] = {-1, fd, fd};
  HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, fds, false, nullptr);
  close(fd);
  if (!h) return -1;
  DWORD code = 99;
  if (WaitForSingleObject(h, 60000) != WAIT_OBJECT_0) TerminateProcess(h, 9);
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return static_cast<int>(code);
}

// An smbd of the test's own: its own configuration, folders and loopback
// port, including the server's shares file.
class LocalSmbd {
 public:
  ~LocalSmbd() { Stop(); }

  // extraGlobal: more lines of the [global] section.
  bool Start(const std::string& dir, const std::string& sharesFile, std::string* why,
             const std::string& extraGlobal = "") {
    std::string smbd = Program("smbd");
    if (smbd.empty()) return *why = "smbd is not installed", false;
    m_dir = dir;
    m_port = FreePort();
    for (const char* sub : {"", "/lock", "/state", "/cache", "/pid", "/private", "/ncalrpc"})
      mkdir((dir + sub).c_str(), 0755);
    m_conf = dir + "/smb.conf";
    WriteWholeFile(m_conf, "[global]\n"
                           "  server role = standalone server\n"
                           "  smb ports = " + std::to_string(m_port) + "\n"
                           "  bind interfaces only = yes\n"
                           "  interfaces = lo\n"
                           "  disable netbios = yes\n"
                           "  lock directory = " + dir + "/lock\n"
                           "  state directory = " + dir + "/state\n"
                           "  cache directory = " + dir + "/cache\n"
                           "  pid directory = " + dir + "/pid\n"
                           "  private dir = " + dir + "/private\n"
                           "  ncalrpc dir = " + dir + "/ncalrpc\n"
                           "  log file = " + dir + "/log.%m\n"
                           "  passdb backend = tdbsam:" + dir + "/private/passdb.tdb\n"
                           "  load printers = no\n"
                           "  printcap name = /dev/null\n"
                           "  disable spoolss = yes\n"
                           + extraGlobal + "  include = " + sharesFile + "\n");
    int fd = open((dir + "/smbd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int fds[3] = {-1, fd, fd};
    m_smbd = PROC_S_Spawn({smbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", m_conf}, nullptr,
                          nullptr, fds, true, nullptr);
    close(fd);
    if (!m_smbd) return *why = "smbd cannot be started", false;
    for (int i = 0; i < 200; ++i) {
      if (Listening(m_port)) return true;
      if (WaitForSingleObject(m_smbd, 50) == WAIT_OBJECT_0) break;
    }
    *why = "smbd did not come up: " + ReadWholeFile(dir + "/smbd.out");
    Stop();
    return false;
  }

  // The share list smbclient reads from the server.
  std::string List() {
    std::string out = m_dir + "/list.out";
    Run({Program("smbclient"), "-L", "//127.0.0.1", "-p", std::to_string(m_port), "-N", "-s", m_conf}, out);
    return ReadWholeFile(out);
  }

  const std::string& Conf() const { return m_conf; }
  int Port() const { return m_port; }

  void Stop() {
    // The helper smbd started for its RPC services, then smbd's own group.
    std::string helper = ReadWholeFile(m_dir + "/pid/samba-dcerpcd.pid");
    if (!m_smbd) return;
    if (int pid = atoi(helper.c_str()); pid > 0) kill(pid, SIGTERM);
    pid_t group = static_cast<pid_t>(GetProcessId(m_smbd));
    kill(-group, SIGTERM);
    if (WaitForSingleObject(m_smbd, 10000) != WAIT_OBJECT_0) kill(-group, SIGKILL);
    CloseHandle(m_smbd);
    m_smbd = nullptr;
  }

 private:
  std::string m_dir, m_conf;
  int m_port = -1;
  HANDLE m_smbd = nullptr;
};

