// The basic search seen from the graphical test client: commands, the
// status until the search ends, result and detail pages, and the hits'
// fields.
#pragma once

#include "AdminClient.h"
#include "agents/LinkFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace admin_test {

inline qvpeer::AdminRecord Run(qvpeer::GuiClient& c, uint32_t code, const std::string& s1 = "",
                               const std::string& s2 = "", int32_t integer = 0) {
  qvpeer::AdminRecord r;
  EXPECT_TRUE(c.Command(code, &r, s1, s2, "", integer));
  return r;
}
inline std::string Updates(qvpeer::GuiClient& c) { return Run(c, 0x1243).s[2]; }
// Waits for the search's end; its status and count.
inline std::string Finished(qvpeer::GuiClient& c) {
  std::string u;
  WaitFor([&] { return (u = Updates(c)).rfind("1\t", 0) != 0 && !u.empty() && u[0] != '\t'; }, 20000);
  return u;
}
inline std::string Page(qvpeer::GuiClient& c, uint32_t code, int start, int length) {
  qvpeer::Bytes data;
  EXPECT_TRUE(c.DataCommand(code, &data, "Start: " + std::to_string(start) + " Length: " + std::to_string(length)));
  return std::string(data.begin(), data.end());
}
// The tab-ended fields of a line.
inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  for (size_t at = 0, tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    f.push_back(line.substr(at, tab - at));
  return f;
}
// Every hit as "name|volume", or "name|volume|agent", in order.
inline std::vector<std::string> Names(qvpeer::GuiClient& c, bool withAgent = false) {
  const std::string se = Run(c, 0x1241).s[2];
  const int count = std::stoi(se.substr(se.find(',') + 1));
  std::vector<std::string> out;
  const std::string page = count ? Page(c, 0x1242, 0, count) : std::string();
  for (size_t at = 0; at + 1000 <= page.size(); at += 1000) {
    const std::vector<std::string> f = Fields(page.substr(at, 1000));
    out.push_back(f.size() == 5 ? f[0] + "|" + f[1] + (withAgent ? "|" + f[3] : "") : page.substr(at, 1000));
  }
  return out;
}

}  // namespace admin_test
