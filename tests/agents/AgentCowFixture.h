// A server with the agent interface, "tCOWSync" and the data mover running,
// and one test agent "localhost" that serves one disk image over its data
// connection: discovered and connected, it answers copy-on-write control,
// takes the job's bitmaps and reports every write it makes into its disk
// during a snapshot. The tests post their jobs themselves.
#pragma once

#include "AgentDiskFixture.h"
#include "AgiFixture.h"
#include "TestAgentCowControl.h"
#include "TestAgentCowNotify.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentMarks.h"
#include "common/QuietShell.h"
#include "datamover/RestoreFixture.h"

#include "agents/DAS.h"
#include "cow/CowSync.h"
#include "foundation/Bitmap.h"
#include "foundation/SignatureList.h"
#include "manager/MgrCyclic.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

constexpr DWORD kAgentDisk = 0x1234abcd;  // the disk's label id
constexpr QWORD kFirst = 2048;            // the partition's first sector
constexpr int kWait = 10000;

class AgentCowTest : public datamover_test::RestoreTest {
 public:
  void SetUp() override {
    RestoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : m_tools)
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
    MGR_S_Stop();  // the test posts its jobs itself
    ASSERT_EQ(1, SignaturesList_S_Init());
    ASSERT_EQ(1, BITMAP_S_Init());
    StartAgentInterface(&m_port);
    m_agentInterface = true;
    m_dasPort = DAS_S_GetListenPort(5000);
    ASSERT_NE(0, m_dasPort);
    WriteWholeFile(szMGRState,
                   "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
    // "tCOWSync" runs (the fixture left only its queue).
    ASSERT_EQ(1, COW_SYNC_S_Init());
    // The manager's cyclic thread posts fake check points every 5 s; here
    // every 100 ms, so that reads left after the last refine ripen soon.
    m_ticker = std::thread([this] {
      while (!m_stopTicker.load()) {
        COW_SYNC_S_FakeCheckpoints();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void TearDown() override {
    m_stopTicker = true;
    if (m_ticker.joinable()) m_ticker.join();
    DM_S_Stop();
    if (m_peer) m_peer->Stop();
    m_link.reset();  // its reader calls the responders
    m_cow.reset();
    m_marks.reset();
    m_peer.reset();
    m_discovery.reset();
    m_disks.reset();
    COW_SYNC_S_Stop();
    for (DWORD c = 0; c <= DM_LAST_INDEXED_CODE; ++c)
      if (DM_szCommandsNumberPerIndex[c] >= 0) DM_S_RegisterHandler(c, nullptr);
    if (m_agentInterface) StopAgentInterface();
    RestoreTest::TearDown();
  }

  // The agent with m_image, a disk of qwDiskSectors sectors whose partition
  // starts at kFirst, discovered and connected; the data mover runs with the
  // post-script counted and no databases to quiesce. With
  // flMarksReportPreserved, marking a run the agent reports again what it
  // preserved there.
  void StartAgent(QWORD qwDiskSectors, bool flMarksReportPreserved) {
    qvpeer::DiscoveryProfile profile;
    profile.name = "localhost";
    profile.disks.push_back(
        {kAgentDisk, qwDiskSectors, qwDiskSectors / (255 * 63), 255, 63, 0, "/dev/sdq", m_image, false});
    m_reported = qvpeer::ReportedSignature(profile.disks.back(), profile.name);
    const std::string address = NextAgentAddress();
    m_disks = TestAgentDisksAt(address);
    m_disks->AddDisk(m_reported, m_image);
    m_link = TestAgentLinkAt(address, true);
    profile.address = ntohl(AddressWord(address));
    m_discovery = std::make_unique<qvpeer::DiscoveryResponder>(*m_link, profile);
    // The writer follows the start before the responder answers it.
    m_peer = std::make_unique<qvpeer::CowNotifyPeer>(*m_link, m_reported, 0);
    m_peer->UseDisk(*m_disks, m_reported);
    m_peer->FollowCowControl();
    m_cow = std::make_unique<qvpeer::CowControlResponder>(*m_link);
    m_marks = std::make_unique<qvpeer::MarksPeer>(*m_link);  // takes the job's bitmaps, then activation follows
    if (flMarksReportPreserved) m_marks->ReportPreservedBy(m_peer.get());
    ASSERT_NO_FATAL_FAILURE(ConnectTestAgent(*m_link, *m_disks, address, m_port, m_dasPort, &m_agentId, kWait));
    ASSERT_TRUE(Rebuilt());
    m_volume = AgentVolumeAt(kFirst);
    ASSERT_NE(nullptr, m_volume);
    StartThreads();
    ASSERT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, NoDatabases);
  }

  // The post-scripts the data mover reached.
  static inline std::atomic<int> s_postScripts{0};
  static int PostScript(DM_MESSAGE_def*) {
    ++s_postScripts;
    return 1;
  }
  // The agent runs no application database.
  static int NoDatabases(DM_MESSAGE_def*) { return 1; }

 protected:
  // Programs without which SetUp skips the test; set by a constructor.
  std::vector<const char*> m_tools;

  WORD m_port = 0, m_dasPort = 0;
  bool m_agentInterface = false;
  DWORD m_agentId = 0, m_reported = 0;
  std::string m_image;
  FS_VOLUME_INFO_def* m_volume = nullptr;
  std::unique_ptr<qvpeer::DiskChannelAgent> m_disks;
  std::unique_ptr<qvpeer::TestAgent> m_link;
  std::unique_ptr<qvpeer::DiscoveryResponder> m_discovery;
  std::unique_ptr<qvpeer::CowNotifyPeer> m_peer;
  std::unique_ptr<qvpeer::CowControlResponder> m_cow;
  std::unique_ptr<qvpeer::MarksPeer> m_marks;
  std::atomic<bool> m_stopTicker{false};
  std::thread m_ticker;
};
