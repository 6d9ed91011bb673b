// A private root with the portable-layer log opened in it, and helpers that
// read the log back.
#pragma once

#include "common/TestRoot.h"
#include "platform/mlLogger.h"

#include <sstream>
#include <string>
#include <vector>

class MlLogTest : public RootedTest {
 protected:
  void SetUp() override { ASSERT_EQ(ml_LoggerInit(root.Path().c_str()), 1); }
  void TearDown() override { ml_LoggerClose(); }

  std::string LogPath() const { return root / "mlLog.txt"; }
  std::string LogText() const {
    if (g_pFileLogger) fflush(g_pFileLogger);
    return ReadWholeFile(LogPath());
  }
  // The message lines of the log (each entry's second line, without its blank).
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::istringstream in(LogText());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] == ' ') out.push_back(line.substr(1));
    return out;
  }
  size_t LineCount() const {
    std::string t = LogText();
    size_t n = 0;
    for (char c : t) n += c == '\n';
    return n;
  }
};
