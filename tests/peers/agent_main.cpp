// quorvane-test-agent: the test agent as a small program. It connects to a
// server's agent link from its own address, says hello, answers as an agent
// does (discovery too: its name, versions, priority, disks and volumes),
// prints every command record it receives, and can send command records of
// its own. With --disk-port it also opens the disk data connection to that
// port of the server and serves the image files named by --image, over that
// connection and over the link.
//
//   quorvane-test-agent --server 127.0.0.1:11406 [--bind 127.0.0.2]
//                       [--send CODE] [--count N] [--seconds S] [--name NAME]
//                       [--disk SIGNATURE:SECTORS:NAME]...
//                       [--volume NAME:DISKSIGNATURE:START:SECTORS]...
//                       [--disk-port PORT] [--image SIGNATURE=PATH]...
#include "TestAgent.h"
#include "TestAgentDiscovery.h"
#include "TestAgentDiskChannel.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

static void Usage() {
  fprintf(stderr,
          "usage: quorvane-test-agent --server HOST:PORT [--bind ADDRESS] [--send CODE] [--count N] [--seconds S]\n"
          "       [--name NAME] [--disk SIGNATURE:SECTORS:NAME]... [--volume NAME:DISKSIGNATURE:START:SECTORS]...\n"
          "       [--disk-port PORT] [--image SIGNATURE=PATH]...\n");
}

int main(int argc, char** argv) {
  std::string server, bind = "127.0.0.2";
  unsigned long code = 0, count = 0, seconds = 10, diskPort = 0;
  qvpeer::DiscoveryProfile profile;
  std::vector<std::pair<uint32_t, std::string>> images;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      Usage();
      return 2;
    }
    if (a == "--server") server = v;
    else if (a == "--bind") bind = v;
    else if (a == "--send") code = strtoul(v, nullptr, 0);
    else if (a == "--count") count = strtoul(v, nullptr, 0);
    else if (a == "--seconds") seconds = strtoul(v, nullptr, 0);
    else if (a == "--name") profile.name = v;
    else if (a == "--disk-port") diskPort = strtoul(v, nullptr, 0);
    else if (a == "--image" && strchr(v, '='))
      images.emplace_back(static_cast<uint32_t>(strtoul(v, nullptr, 0)), std::string(strchr(v, '=') + 1));
    else if (a == "--disk") {
      qvpeer::DiscoveryDisk d;
      char name[256] = "";
      long long signature = 0;
      unsigned long long sectors = 0;
      if (sscanf(v, "%lli:%llu:%255s", &signature, &sectors, name) != 3) {
        Usage();
        return 2;
      }
      d.signature = static_cast<uint32_t>(signature);
      d.sectors = sectors;
      d.cylinders = sectors / (255 * 63);
      d.name = name;
      profile.disks.push_back(d);
    } else if (a == "--volume") {
      qvpeer::DiscoveryVolume vol;
      char name[256] = "";
      long long signature = 0;
      unsigned long long start = 0, sectors = 0;
      if (sscanf(v, "%255[^:]:%lli:%llu:%llu", name, &signature, &start, &sectors) != 4) {
        Usage();
        return 2;
      }
      vol.name = name;
      vol.diskSignature = static_cast<uint32_t>(signature);
      vol.startSector = start;
      vol.sectors = sectors;
      profile.volumes.push_back(vol);
    } else {
      Usage();
      return 2;
    }
    ++i;
  }
  size_t colon = server.rfind(':');
  if (server.empty() || colon == std::string::npos) {
    Usage();
    return 2;
  }
  const std::string host = server.substr(0, colon);
  const unsigned long port = strtoul(server.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) {
    Usage();
    return 2;
  }
  if (diskPort > 65535) {
    Usage();
    return 2;
  }
  // The images outlive the link agent, which serves them too.
  qvpeer::DiskChannelOptions diskOptions;
  diskOptions.bindAddress = bind;
  qvpeer::DiskChannelAgent diskAgent(diskOptions);
  for (const auto& image : images) diskAgent.AddDisk(image.first, image.second);
  qvpeer::TestAgentOptions options;
  options.bindAddress = bind;
  qvpeer::TestAgent agent(options);
  qvpeer::ServeDisksOverLink(agent, diskAgent);
  in_addr own{};
  inet_pton(AF_INET, bind.c_str(), &own);
  profile.address = ntohl(own.s_addr);
  qvpeer::DiscoveryResponder responder(agent, profile);
  if (!agent.Connect(static_cast<uint16_t>(port), host)) {
    fprintf(stderr, "cannot connect from %s to %s\n", bind.c_str(), server.c_str());
    return 1;
  }
  if (!agent.WaitServerHello(5000)) {
    fprintf(stderr, "no hello from the server\n");
    return 1;
  }
  printf("connected to %s from %s\n", server.c_str(), bind.c_str());
  if (diskPort && !diskAgent.Connect(static_cast<uint16_t>(diskPort), host)) {
    fprintf(stderr, "cannot open the disk data connection to %s:%lu\n", host.c_str(), diskPort);
    return 1;
  }
  for (unsigned long i = 0; i < count; ++i)
    agent.SendCommand(qvpeer::CommandRecord(static_cast<uint32_t>(i), 0, static_cast<uint32_t>(code)));
  size_t shown = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && agent.Connected()) {
    agent.WaitCommands(shown + 1, 200);
    auto commands = agent.Commands();
    for (; shown < commands.size(); ++shown) {
      const auto& c = commands[shown];
      if (c.size() >= 12)
        printf("command %u code 0x%04x, %zu bytes\n", qvpeer::GetBe32(c.data()), qvpeer::GetBe32(c.data() + 8),
               c.size());
      else
        printf("command data of %zu bytes\n", c.size());
    }
  }
  printf("%zu commands received, %s\n", shown, agent.Connected() ? "still connected" : "disconnected");
  return 0;
}
