// What the tests of the built programs share: the build folder (found from
// the server executable's path), shell quoting, and running a command line.
#pragma once

#include "service/ServerProcess.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace quickstart_test {

inline std::string BuildFolder() {
  const std::string server = ServerExecutable();
  const std::string tail = "/src/server/quorvane-server";
  return server.size() > tail.size() ? server.substr(0, server.size() - tail.size()) : ".";
}

inline std::string AdminClient() { return BuildFolder() + "/tests/peers/quorvane-test-admin"; }

inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; its exit status and its output (with errors).
inline int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
  const int status = pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Sets the administrator's password (the file's first line) on a root whose
// server has not started; the command's output when it fails.
inline std::string SetAdminPasswordBeforeStart(const std::string& root, const std::string& passwordFile) {
  std::string out;
  const int status = Shell(Quote(ServerExecutable()) + " --root " + Quote(root) + " --set-admin-password " +
                               Quote(passwordFile) + " < /dev/null",
                           &out);
  return status == 0 ? "" : out.empty() ? "failed" : out;
}

// A 64 MiB image with one FAT16 partition (sectors 2048 to 131071), as the
// README's quick start makes it; the commands' output when they fail.
inline std::string MakeFat16Image(const std::string& image) {
  std::filesystem::create_directories(std::filesystem::path(image).parent_path());
  std::string out;
  const int status = Shell("truncate -s 64M " + Quote(image) +
                               " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=129024, type=6\\n' | "
                               "sfdisk -q " + Quote(image) + " && mkfs.fat -F 16 --offset 2048 " + Quote(image) +
                               " 64512 > /dev/null",
                           &out);
  return status == 0 ? "" : out.empty() ? "failed" : out;
}

// The hexadecimal signature of the one volume of the server's own disks: as
// the volume database's dump names it, or as the start-up's trace does when
// no dump has been written yet; empty after the time.
inline std::string OwnVolumeSignature(const std::string& root, int timeoutMs = 120000) {
  std::string signature;
  WaitFor(
      [&] {
        std::istringstream in(ReadWholeFile(DataFolderOf(root) + "/vminfo.txt"));
        for (std::string line; std::getline(in, line);) {
          std::istringstream w(line);
          std::string key, eq, value;
          if (w >> key >> eq >> value && key == "VolumeSignature" && value.size() > 2) signature = value.substr(2);
        }
        const std::string added = "Adding volume with signature [0x";
        for (const std::string& line : ServerTrace(root))
          if (signature.empty() && line.find(added) != std::string::npos) {
            const size_t at = line.find(added) + added.size();
            signature = line.substr(at, line.find(']', at) - at);
          }
        return !signature.empty();
      },
      timeoutMs);
  return signature;
}

}  // namespace quickstart_test
