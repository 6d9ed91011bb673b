// Reading back the environment dumps that test scripts write.
#pragma once

#include <map>
#include <sstream>
#include <string>

// The NAME=value lines of a text (an env dump); lines without "=" are
// passed over, a later name wins.
inline std::map<std::string, std::string> NameValueLines(const std::string& text) {
  std::map<std::string, std::string> vars;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}
