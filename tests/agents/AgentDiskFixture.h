// A test agent with disks for the agent-facing end-to-end tests: its link
// and disk data channel connected to the server on loop-back and waited for
// until the server has discovered it, and the volume the server's database
// sees on the agent's disk.
#pragma once

#include "LinkFixture.h"
#include "TestAgent.h"
#include "TestAgentDiskChannel.h"
#include "datamover/RestoreFixture.h"

#include "agents/AGI.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The agent's disk channel bound to its address.
inline std::unique_ptr<qvpeer::DiskChannelAgent> TestAgentDisksAt(const std::string& address) {
  qvpeer::DiskChannelOptions options;
  options.bindAddress = address;
  return std::make_unique<qvpeer::DiskChannelAgent>(options);
}

// The agent's link bound to its address, keeping no frames (and its commands
// only when asked).
inline std::unique_ptr<qvpeer::TestAgent> TestAgentLinkAt(const std::string& address, bool flKeepCommands) {
  qvpeer::TestAgentOptions options;
  options.bindAddress = address;
  options.keepFrames = false;
  options.keepCommands = flKeepCommands;
  return std::make_unique<qvpeer::TestAgent>(options);
}

// Serves the agent's disks over its link, connects the link to the agent
// link's port and the disks to the data channel's, and waits (up to ms each)
// until the server holds the agent's whole discovery and sees it connected;
// the agent's id through *pdwAgentId. The agent's responders are in place
// before.
inline void ConnectTestAgent(qvpeer::TestAgent& link, qvpeer::DiskChannelAgent& disks, const std::string& address,
                             WORD wLinkPort, WORD wDasPort, DWORD* pdwAgentId, int ms = 10000) {
  using datamover_test::RestoreTest;
  qvpeer::ServeDisksOverLink(link, disks);
  ASSERT_TRUE(link.Connect(wLinkPort));
  ASSERT_TRUE(link.WaitServerHello(5000));
  ASSERT_TRUE(
      RestoreTest::WaitFor([&] { return (*pdwAgentId = AGI_S_GetAgentIDByAddress(AddressWord(address))) != 0; }, ms));
  AGI_AGENT_INFORMATION_def* info = AGI_GetAgentInformationByID(*pdwAgentId);
  ASSERT_NE(nullptr, info);
  ASSERT_TRUE(RestoreTest::WaitFor(
      [&] {
        M_SemaphoreTake(AGI_hProtectionSemaphore);
        const bool done = info->sValidInformationFlags.flAllInformationValid == 1;
        M_SemaphoreGive(AGI_hProtectionSemaphore);
        return done;
      },
      ms));
  ASSERT_TRUE(disks.Connect(wDasPort));
  ASSERT_TRUE(RestoreTest::WaitFor([&] { return AGI_S_IsAgentConnected(*pdwAgentId) == 1; }, ms));
}

// The volume of the partition at qwFirst of an agent's disk as the volume
// database sees it; null when there is none.
inline FS_VOLUME_INFO_def* AgentVolumeAt(QWORD qwFirst) {
  FS_VOLUME_INFO_def* found = nullptr;
  VM_S_SuspendUpdate();
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList && !found; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    if (p->qwStart == qwFirst && p->psComponent && p->psDisk && p->psDisk->pPhysicalDisk &&
        VMDB_IS_AGENT_DISK_NUMBER(p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber))
      found = FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
  }
  VM_S_ResumeUpdate();
  return found;
}
