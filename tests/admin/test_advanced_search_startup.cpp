// Indexed search after a real start-up of the server: with no adapter
// dedicated to CIFS the search-index indicator its status datagram answers
// shows status 6's text, and the start-up step ran.
#include "admin/AdvancedSearch.h"
#include "service/PerfMon.h"
#include "service/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

namespace {

// The search-index indicator of a real server, through its status datagram:
// "state|text|" per indicator, then "|" and the time.
std::string SearchIndicator(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1) return "";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const unsigned char request[16] = {0xAA, 0xBB, 0xAA, 0xBB, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 5};
  sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p = {fd, POLLIN, 0};
  char reply[2048];
  const ssize_t n = poll(&p, 1, 5000) > 0 ? recv(fd, reply, sizeof reply, 0) : 0;
  close(fd);
  if (n <= 16) return "";
  std::string text(reply + 16, static_cast<size_t>(n - 16));
  size_t at = 0;
  for (int i = 0; i < 2 * PERFMON_SEARCH_INDEX; ++i) {
    at = text.find('|', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return text.substr(at, text.find('|', text.find('|', at) + 1) - at);
}

TEST(AdvancedSearchStartUp, ARealStartWithoutACifsAdapterShowsStatusSix) {
  TestRoot root;
  const std::vector<std::string> args = {"--listen", "127.0.0.1", "--agent-port", "0", "--disk-channel-port", "0",
                                         "--clock-scale", "20", "--admin-port", "0", "--cli-port", "0",
                                         "--status-port", "0"};
  ServerProcess server;
  const std::string console = root / "console.txt";
  ASSERT_TRUE(server.Start(root.Path(), args, console));
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(console).find("Start-up complete") != std::string::npos; }, 60000))
      << ReadWholeFile(console);
  const std::string status = SummaryValue(ReadWholeFile(console), "status port");
  // The indicators are computed once a second after the start-up.
  std::string indicator;
  EXPECT_TRUE(WaitFor(
      [&] {
        indicator = SearchIndicator(status);
        return indicator.find("No CIFS card is installed.") != std::string::npos;
      },
      10000))
      << status << " [" << indicator << "]";
  EXPECT_EQ(std::string("3|") + ADVANCED_SEARCH_NO_CIFS_TEXT, indicator);
  EXPECT_TRUE(AnyLineHas(ServerTrace(root.Path()), "step 15 [ADVANCED_SEARCH_S_Init] done"));
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(15000));
}

}  // namespace
