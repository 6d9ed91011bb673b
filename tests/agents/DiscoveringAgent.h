// A test agent on a loop-back address of its own that answers the server's
// discovery with a profile: what tests of the agent interface's users
// connect to have agents, volumes and disks known to the server.
#pragma once

#include "LinkFixture.h"
#include "TestAgentDiscovery.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>

// The link is destroyed first (declared last): its reader thread calls the
// responder.
struct DiscoveringAgent {
  std::string address;
  std::unique_ptr<qvpeer::DiscoveryResponder> responder;
  std::unique_ptr<qvpeer::TestAgent> link;
};

// Connects a new agent to the agent link's port and waits for the server's
// hello; the profile's address becomes the agent's own.
inline std::unique_ptr<DiscoveringAgent> ConnectDiscoveringAgent(WORD wPort, qvpeer::DiscoveryProfile profile) {
  auto a = std::make_unique<DiscoveringAgent>();
  a->address = NextAgentAddress();
  qvpeer::TestAgentOptions options;
  options.bindAddress = a->address;
  a->link = std::make_unique<qvpeer::TestAgent>(options);
  profile.address = ntohl(AddressWord(a->address));
  a->responder = std::make_unique<qvpeer::DiscoveryResponder>(*a->link, profile);
  EXPECT_TRUE(a->link->Connect(wPort));
  EXPECT_TRUE(a->link->WaitServerHello(5000));
  return a;
}
