// A test agent serving disk images to the server over loop-back for the
// benchmarks: the server's agent interface started (the agent link, the
// disk data channel, the agents' records and their volume layer), the
// agent's link and disk channel bound to its own address, and its connection
// waited for until the server has discovered it.
#pragma once

#include "BenchAgentLink.h"
#include "TestAgent.h"
#include "TestAgentDiscovery.h"
#include "TestAgentDiskChannel.h"
#include "agents/AGI.h"
#include "agents/Vab.h"
#include "jobs/JOB.h"
#include "manager/MgrCyclic.h"
#include "service/Versions.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

// Starts the agent interface on 127.0.0.1 with free ports; false when a
// part did not start. Its ports through *pwLinkPort and *pwDasPort.
inline bool BENCH_StartAgentInterface(WORD* pwLinkPort, WORD* pwDasPort) {
  if (VERSION_S_Init() != 1) return false;
  MGR_flConfigurationInitialized = 1;
  DAS_sSettings.dwListenAddress = BenchAddress("127.0.0.1");
  DAS_sSettings.wListenPort = 0;
  VOK_AGENT_sAgentLinkSettings.dwListenAddress = BenchAddress("127.0.0.1");
  VOK_AGENT_sAgentLinkSettings.wListenPort = 0;
  VOK_AGENT_sAgentLinkSettings.wInternalPort = 0;
  if (DAS_S_Init() != 1 || AGI_S_Init() != 1 || VAB_S_Init() != 1 || VOK_AGENT_S_Init() != 1) return false;
  *pwLinkPort = VOK_AGENT_S_GetListenPort(&VOK_AGENT_sVokAgentInfo, 5000);
  *pwDasPort = DAS_S_GetListenPort(5000);
  return *pwLinkPort && *pwDasPort;
}

// Stops the agent link, the data channel and the agents' records.
inline void BENCH_StopAgentInterface() {
  VAI_S_Stop(&VOK_AGENT_sVokAgentInfo);
  DAS_S_Stop();
  AGI_S_Stop();
}

// Adds the agent to the job's agents (a record from the job module's pool);
// false when the pool has none.
inline bool BENCH_AddJobAgent(JOB_RECORD_def* j, DWORD dwAgentId) {
  auto* a = static_cast<JOB_AGENT_INFO_def*>(MEM_S_GetChunk(&JOB_sAgentsInfoMemoryPool));
  if (!a) return false;
  memset(a, 0, sizeof *a);
  a->dwAgentID = dwAgentId;
  InsertTailList(&j->sAgentsList, &a->sListEntry);
  return true;
}

// The discovery the test agent at address reports: the machine name and one
// disk ("/dev/sdq", 255 heads and 63 sectors a track) of the given
// signature and size.
inline qvpeer::DiscoveryProfile BENCH_OneDiskProfile(const char* name, const char* address, DWORD dwDisk,
                                                    QWORD qwSectors) {
  qvpeer::DiscoveryProfile profile;
  profile.name = name;
  profile.disks.push_back({dwDisk, qwSectors, qwSectors / (255 * 63), 255, 63, 0, "/dev/sdq"});
  profile.address = ntohl(BenchAddress(address));
  return profile;
}

// The agent's disk channel bound to its address.
inline std::unique_ptr<qvpeer::DiskChannelAgent> BENCH_TestAgentDisks(const char* address) {
  qvpeer::DiskChannelOptions options;
  options.bindAddress = address;
  return std::make_unique<qvpeer::DiskChannelAgent>(options);
}

// The agent's link bound to its address, keeping no frames or commands.
inline std::unique_ptr<qvpeer::TestAgent> BENCH_TestAgentLink(const char* address) {
  qvpeer::TestAgentOptions options;
  options.bindAddress = address;
  options.keepFrames = false;
  options.keepCommands = false;
  return std::make_unique<qvpeer::TestAgent>(options);
}

// Serves the agent's disks over its link (its responders in place), connects
// the link and then the disks, and waits until the server holds the agent's
// whole discovery and sees it connected; false, reported, when it did not
// come. The agent's id through *pdwAgentId.
inline bool BENCH_ConnectTestAgent(qvpeer::TestAgent& link, qvpeer::DiskChannelAgent& disks, const char* address,
                                   WORD wLinkPort, WORD wDasPort, DWORD* pdwAgentId) {
  qvpeer::ServeDisksOverLink(link, disks);
  if (!link.Connect(wLinkPort) || !link.WaitServerHello(5000)) return false;
  AGI_AGENT_INFORMATION_def* info = nullptr;
  for (int t = 0; t < 10000 && !info; ++t) {
    *pdwAgentId = AGI_S_GetAgentIDByAddress(BenchAddress(address));
    if (*pdwAgentId) info = AGI_GetAgentInformationByID(*pdwAgentId);
    if (!info) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool discovered = false;
  for (int t = 0; t < 10000 && info && !discovered; ++t) {
    M_SemaphoreTake(AGI_hProtectionSemaphore);
    discovered = info->sValidInformationFlags.flAllInformationValid == 1;
    M_SemaphoreGive(AGI_hProtectionSemaphore);
    if (!discovered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!discovered || !disks.Connect(wDasPort)) {
    fprintf(stderr, "the test agent was not discovered or did not connect its disk\n");
    return false;
  }
  for (int t = 0; t < 10000 && AGI_S_IsAgentConnected(*pdwAgentId) != 1; ++t)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}
