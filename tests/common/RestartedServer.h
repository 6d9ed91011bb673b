// For tests that kill and start the server executable again on one root: a
// start that finds a configuration file damaged ends itself for a restart
// through its restart script, and the server that script starts is no child
// of the test; it is found through the root's lock file. The crash-loop
// guard is reset before each deliberate start.
#pragma once

#include "common/TestRoot.h"
#include "platform/mlWin.h"
#include "service/Init.h"
#include "service/ServerProcess.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/types.h>

// The server that holds the root's lock file, when one runs; 0 otherwise.
inline pid_t ServerHoldingLock(const std::string& root) {
  const pid_t pid = atoi(ReadWholeFile(root + "/QUELM APPLIANCE.lock").c_str());
  if (pid <= 1 || kill(pid, 0) != 0) return 0;
  const std::string cmdline = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find("quorvane-server") != std::string::npos && cmdline.find(root) != std::string::npos ? pid : 0;
}

// Sends the signal to a process that is no child of the test and waits
// until it is gone; false after the time-out.
inline bool SignalAndAwaitEnd(pid_t pid, int signal, int timeoutMs) {
  kill(pid, signal);
  return WaitFor([&] { return kill(pid, 0) != 0; }, timeoutMs);
}

// The crash-loop guard refuses a fourth start within 900 seconds of the
// server's clock (45 s at a clock scale of 20); a test that restarts on purpose empties the record of the
// starts before each start.
inline void ForgetServerStartTimes() {
  HKEY key = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, INIT_SERVER_KEY, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  ml_RegSetValueEx(key, INIT_START_TIME_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
  ml_RegCloseKey(key);
}
