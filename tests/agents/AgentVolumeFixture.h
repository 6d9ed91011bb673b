// A test agent whose disk image holds the volumes of one partition,
// discovered through the server's agent interface with its data connection
// made, answering copy-on-write control and marks: the common ground of the
// end-to-end tests of snapshots and restores of an agent's volume.
#pragma once

#include "AgentDiskFixture.h"
#include "AgiFixture.h"
#include "TestAgentCowControl.h"
#include "TestAgentMarks.h"
#include "datamover/RestoreFixture.h"

#include "agents/DAS.h"
#include "cow/CowSync.h"
#include "foundation/Bitmap.h"
#include "foundation/SignatureList.h"
#include "manager/MgrScheduler.h"
#include "service/CLog.h"

#include <memory>
#include <string>
#include <vector>

class AgentVolumeTest : public datamover_test::RestoreTest {
 protected:
  void SetUp() override {
    datamover_test::RestoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
    MGR_S_Stop();  // the scheduler's thread would read the agent interface's locks while they are made
    ASSERT_EQ(1, BITMAP_S_Init());
    StartAgentInterface(&m_port);
    m_agentInterface = true;
    m_dasPort = DAS_S_GetListenPort(5000);
    ASSERT_NE(0, m_dasPort);
    ASSERT_EQ(1, SignaturesList_S_Init());
    ASSERT_EQ(1, COW_SYNC_S_Init());
    m_cowSync = true;
  }
  void TearDown() override {
    DM_S_Stop();
    StopServices();
    if (m_cowSync) COW_SYNC_S_Stop();
    // The link first (its reader thread calls the responders).
    m_link.reset();
    ResetResponders();
    m_cow.reset();
    m_marks.reset();
    m_discovery.reset();
    m_disks.reset();
    if (job) Release(job);
    if (m_agentInterface) StopAgentInterface();
    if (m_cowSync) COW_SYNC_S_ClearPostedMessages();
    datamover_test::RestoreTest::TearDown();
  }
  // What a test started beside the data mover, stopped before the
  // copy-on-write synchronisation.
  virtual void StopServices() {}
  // The responders a test added, once the link is gone.
  virtual void ResetResponders() {}
  // Responders a test adds before the agent connects.
  virtual void AddResponders() {}

  // The agent "agent2" at the address with the disk image of n sectors, its
  // partition at qwFirst of qwSectors holding the named volumes.
  void StartTestAgent(const std::string& address, QWORD qwDiskSectors, QWORD qwFirst, QWORD qwSectors,
                      const std::vector<std::string>& volumeNames) {
    qvpeer::DiscoveryProfile profile;
    profile.name = "agent2";
    profile.disks.push_back({0, qwDiskSectors, qwDiskSectors / (255 * 63), 255, 63, 0, "/dev/sdq", m_image, false});
    m_signature = qvpeer::ReportedSignature(profile.disks.back(), profile.name);
    for (const std::string& name : volumeNames) profile.volumes.push_back({name, m_signature, qwFirst, qwSectors});
    m_disks = TestAgentDisksAt(address);
    m_disks->AddDisk(m_signature, m_image);
    m_link = TestAgentLinkAt(address, false);
    profile.address = ntohl(AddressWord(address));
    m_discovery = std::make_unique<qvpeer::DiscoveryResponder>(*m_link, profile);
    m_cow = std::make_unique<qvpeer::CowControlResponder>(*m_link);
    m_marks = std::make_unique<qvpeer::MarksPeer>(*m_link);
    m_marks->SetChangeDisk(m_signature, qwDiskSectors);
    AddResponders();
    ConnectTestAgent(*m_link, *m_disks, address, m_port, m_dasPort, &m_agentId, kAgentWaitMs);
  }

  static constexpr int kAgentWaitMs = 10000;
  WORD m_port = 0, m_dasPort = 0;
  bool m_agentInterface = false, m_cowSync = false;
  DWORD m_agentId = 0, m_signature = 0;
  std::string m_image;
  std::unique_ptr<qvpeer::DiskChannelAgent> m_disks;
  std::unique_ptr<qvpeer::DiscoveryResponder> m_discovery;
  std::unique_ptr<qvpeer::CowControlResponder> m_cow;
  std::unique_ptr<qvpeer::MarksPeer> m_marks;
  std::unique_ptr<qvpeer::TestAgent> m_link;
  JOB_RECORD_def* job = nullptr;
};
