// The executor: one command at a time from both links, the activity stamp,
// clients that go while their command runs, data replies on both links.
#include "AdminFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;

std::atomic<int> g_running{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_calls{0};
std::atomic<int> g_sleepMs{0};

int SlowHandler(KZCLI_EXEC_def* e) {
  if (++g_running > 1) ++g_overlaps;
  ++g_calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_sleepMs.load()));
  --g_running;
  e->iInteger = 42;
  return 1;
}

// A data reply of the size asked in the integer, every byte string 1's first.
int FillHandler(KZCLI_EXEC_def* e) {
  const DWORD n = static_cast<DWORD>(e->iInteger);
  memset(e->pbReplyBuffer, e->pszString1[0], n);
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = n;
  return 1;
}

// A data reply of the size asked in the integer, bytes i % 251.
int DataHandler(KZCLI_EXEC_def* e) {
  const DWORD n = static_cast<DWORD>(e->iInteger);
  for (DWORD i = 0; i < n; ++i) e->pbReplyBuffer[i] = static_cast<BYTE>(i % 251);
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = n;
  return 1;
}

class Executor : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    g_running = g_overlaps = g_calls = 0;
    g_sleepMs = 50;
    ASSERT_EQ(1, KZCLI_S_SetCommandHandler(0x500, SlowHandler, KZCLI_CLASS_NONE, 0));
    ASSERT_EQ(1, KZCLI_S_SetCommandHandler(0x501, DataHandler, KZCLI_CLASS_NONE, 1));
  }
};

TEST_F(Executor, PollDoesNotStampActivityAndOtherCommandsDo) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  PERFMON_dwLastBriskoManagerActivityTime = 5;
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1000, &r));
  EXPECT_EQ(5u, PERFMON_dwLastBriskoManagerActivityTime.load());
  ASSERT_TRUE(c.Command(0x500, &r));
  EXPECT_EQ(42, r.integer);
  EXPECT_GE(PERFMON_dwLastBriskoManagerActivityTime.load(), static_cast<DWORD>(time(nullptr)) - 5);
  // The command ring keeps both, newest last.
  UnderSessionLock([&] {
    JavaClientInfo* s = GetJavaClientInfo(Loopback(), WirePort(c), 0);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(2u, s->dwRingIndex);
    EXPECT_EQ(0x1000u, s->adwCommandRing[0]);
    EXPECT_EQ(0x500u, s->adwCommandRing[1]);
  });
}

TEST_F(Executor, GraphicalAndCommandLineClientsAreServedInTurn) {
  qvpeer::GuiClient gui;
  ASSERT_TRUE(Connect(gui));
  qvpeer::CliClient cli(NextCliAddress());
  const WORD cliPort = KZ_CLI_S_GetListenPort(5000);
  ASSERT_NE(0, cliPort);
  ASSERT_TRUE(cli.Connect(cliPort));
  ASSERT_TRUE(WaitFor([] { return KZ_AGENT_dwSessions == 2; }, 5000));
  std::atomic<int> answered{0};
  std::thread t([&] {
    for (int i = 0; i < 5; ++i) {
      AdminRecord r;
      if (gui.Command(0x500, &r) && r.integer == 42) ++answered;
    }
  });
  for (int i = 0; i < 5; ++i) {
    AdminRecord r;
    ASSERT_TRUE(cli.Command(0x500, &r));
    EXPECT_EQ(42, r.integer);
    EXPECT_EQ(0x500u, r.code);
  }
  t.join();
  EXPECT_EQ(5, answered);
  EXPECT_EQ(10, g_calls);
  EXPECT_EQ(0, g_overlaps);
}

TEST_F(Executor, ClientGoneDuringALongCommandGetsNoReplyAndItsBuffersGoBack) {
  g_sleepMs = 600;
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  const INT buffersBefore = InUse(KZCLI_IF_sAgentsCommandsBufferMemoryPool);
  const INT recordsBefore = InUse(KZCLI_IF_sAgentCommandsMemoryPool);
  ASSERT_TRUE(c.SendFrame(qvpeer::AdminRequest(0x500, "with data")));
  ASSERT_TRUE(WaitFor([] { return g_running == 1; }, 5000));
  // The connection ends under the command: shut the client down for good.
  const WORD port = WirePort(c);
  c.Close();
  EXPECT_TRUE(WaitFor([&] { return GetJavaClientInfo(Loopback(), port, 1) == nullptr; }, 10000));
  EXPECT_EQ(1, g_calls);
  EXPECT_EQ(1, Lines("Java disconnected before sending, will abort"));
  EXPECT_TRUE(WaitFor(
      [&] {
        return InUse(KZCLI_IF_sAgentsCommandsBufferMemoryPool) == buffersBefore &&
               InUse(KZCLI_IF_sAgentCommandsMemoryPool) == recordsBefore;
      },
      5000));
}

TEST_F(Executor, DataRepliesOnBothLinks) {
  qvpeer::GuiClient gui;
  ASSERT_TRUE(Connect(gui));
  qvpeer::SetDataReply(0x501, true);
  qvpeer::AdminReply reply;
  ASSERT_TRUE(gui.Exchange(0x501, &reply, "", "", "", 70000));
  ASSERT_TRUE(reply.isData);
  ASSERT_EQ(70000u, reply.data.size());
  for (size_t i = 0; i < reply.data.size(); i += 997) EXPECT_EQ(i % 251, reply.data[i]);
  qvpeer::CliClient cli(NextCliAddress());
  ASSERT_TRUE(cli.Connect(KZ_CLI_S_GetListenPort(5000)));
  ASSERT_TRUE(cli.DataCommand(0x501, 70000, "", 70000));
  // Fragments of at most 17,408 bytes.
  EXPECT_EQ(5u, cli.Agent().Fragments());
  // A data command refused before a logon answers with an empty data reply.
  ASSERT_EQ(1, KZCLI_S_SetCommandHandler(0x502, DataHandler, KZCLI_CLASS_CONFIG, 1));
  qvpeer::SetDataReply(0x502, true);
  ASSERT_TRUE(gui.Exchange(0x502, &reply, "", "", "", 100));
  EXPECT_TRUE(reply.data.empty());
  // A record reply on the command-line link comes as a command.
  AdminRecord r;
  ASSERT_TRUE(cli.Command(0x1000, &r, "x"));
  EXPECT_EQ("x", r.s[0]);
}

// The data replies a command-line client gets, by chunk ID in the order their
// first fragments came, and the count of last fragments.
struct CliReplies {
  std::mutex lock;
  std::vector<uint32_t> order;              // under lock
  std::map<uint32_t, qvpeer::Bytes> bytes;  // under lock
  size_t ended = 0;                         // under lock
  explicit CliReplies(qvpeer::CliClient& cli) {
    cli.Agent().AddChunkHandler([this](uint32_t id, uint32_t last, const qvpeer::Bytes& data) {
      std::lock_guard<std::mutex> g(lock);
      if (!bytes.count(id)) order.push_back(id);
      bytes[id].insert(bytes[id].end(), data.begin(), data.end());
      ended += last != 0;
    });
  }
  size_t Ended() {
    std::lock_guard<std::mutex> g(lock);
    return ended;
  }
};

TEST_F(Executor, CommandLineDataReplyKeepsItsBytesWhenTheClientAsksAgainBeforeTakingThem) {
  ASSERT_EQ(1, KZCLI_S_SetCommandHandler(0x503, FillHandler, KZCLI_CLASS_NONE, 1));
  const std::string address = NextCliAddress();
  qvpeer::CliClient cli(address);
  CliReplies replies(cli);
  ASSERT_TRUE(cli.Connect(KZ_CLI_S_GetListenPort(5000)));
  // The first fragment of a reply of five stays unacknowledged, so the rest
  // waits; the next request (which acknowledges it) comes first and its
  // command fills the session's reply buffer again.
  qvpeer::TestAgentOptions options;
  options.bindAddress = address;
  options.acknowledgeData = false;
  cli.Agent().SetOptions(options);
  ASSERT_TRUE(cli.Agent().SendCommand(qvpeer::AdminRequest(0x503, "A", "", "", 70000)));
  ASSERT_TRUE(WaitFor([&] { return cli.Agent().Fragments() == 1; }, 10000));
  options.acknowledgeData = true;
  cli.Agent().SetOptions(options);
  ASSERT_TRUE(cli.Agent().SendCommand(qvpeer::AdminRequest(0x503, "B", "", "", 30000)));
  ASSERT_TRUE(WaitFor([&] { return replies.Ended() == 2; }, 20000));
  std::lock_guard<std::mutex> g(replies.lock);
  ASSERT_EQ(2u, replies.order.size());
  const qvpeer::Bytes& first = replies.bytes[replies.order[0]];
  const qvpeer::Bytes& second = replies.bytes[replies.order[1]];
  EXPECT_EQ(70000u, first.size());
  EXPECT_EQ(70000, std::count(first.begin(), first.end(), 'A'));
  EXPECT_EQ(30000u, second.size());
  EXPECT_EQ(30000, std::count(second.begin(), second.end(), 'B'));
  EXPECT_EQ(7u, cli.Agent().Fragments());
  // The copies went with their last fragments.
  EXPECT_EQ(0u, KZCLI_IF_S_ReplyCopyBytes());
}

TEST_F(Executor, EmptyDataReplyOnTheCommandLineLinkIsOneEmptyLastFragment) {
  qvpeer::CliClient cli(NextCliAddress());
  ASSERT_TRUE(cli.Connect(KZ_CLI_S_GetListenPort(5000)));
  qvpeer::Bytes reply = {1};
  ASSERT_TRUE(cli.DataCommand(0x501, &reply, "", 0, 10000));
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(1u, cli.Agent().Fragments());
  // A data command refused before a logon answers the same way.
  ASSERT_EQ(1, KZCLI_S_SetCommandHandler(0x502, DataHandler, KZCLI_CLASS_CONFIG, 1));
  reply = {1};
  ASSERT_TRUE(cli.DataCommand(0x502, &reply, "", 100, 10000));
  EXPECT_TRUE(reply.empty());
  // The link goes on with the next reply.
  ASSERT_TRUE(cli.DataCommand(0x501, &reply, "", 20000, 10000));
  ASSERT_EQ(20000u, reply.size());
  EXPECT_EQ(19999 % 251, reply.back());
  EXPECT_EQ(4u, cli.Agent().Fragments());
}

TEST_F(Executor, ClientThatDoesNotTakeItsDataRepliesGetsNoMoreQueuedAndTheirCopiesGoWithIt) {
  const std::string address = NextCliAddress();
  qvpeer::CliClient cli(address);
  ASSERT_TRUE(cli.Connect(KZ_CLI_S_GetListenPort(5000)));
  qvpeer::TestAgentOptions options;
  options.bindAddress = address;
  options.acknowledgeData = false;
  cli.Agent().SetOptions(options);
  const int n = KZCLI_REPLY_COPY_CLIENT_LIMIT / KZ_AGENT_REPLY_BUFFER_SIZE;
  for (int i = 0; i <= n; ++i)
    ASSERT_TRUE(cli.Agent().SendCommand(qvpeer::AdminRequest(0x501, "", "", "", KZ_AGENT_REPLY_BUFFER_SIZE)));
  ASSERT_TRUE(WaitFor([] { return Lines("bytes of replies waiting unsent; a reply of 1048576 bytes is dropped") == 1; },
                      20000));
  EXPECT_EQ(KZCLI_REPLY_COPY_CLIENT_LIMIT, KZCLI_IF_S_ReplyCopyBytes());
  cli.Agent().Close();
  EXPECT_TRUE(WaitFor([] { return KZCLI_IF_S_ReplyCopyBytes() == 0; }, 10000));
}

TEST_F(Executor, ShortRecordOnTheCommandLineLinkGetsNoReply) {
  qvpeer::CliClient cli(NextCliAddress());
  ASSERT_TRUE(cli.Connect(KZ_CLI_S_GetListenPort(5000)));
  qvpeer::Bytes shortRecord = qvpeer::AdminRequest(0x1000);
  shortRecord.resize(47);
  ASSERT_TRUE(cli.Agent().SendCommand(shortRecord));
  AdminRecord r;
  ASSERT_TRUE(cli.Command(0x1000, &r, "next"));
  EXPECT_EQ("next", r.s[0]);
  EXPECT_EQ(1, Lines("KZCLI_C_ReceiveCommand: Command to long, sorry"));
  EXPECT_EQ(1u, cli.Agent().Commands().size());
}

TEST_F(Executor, CommandLineClientsSessionGoesWithItsConnection) {
  {
    qvpeer::CliClient cli(NextCliAddress());
    ASSERT_TRUE(cli.Connect(KZ_CLI_S_GetListenPort(5000)));
    ASSERT_TRUE(WaitFor([] { return KZ_AGENT_dwSessions == 1; }, 5000));
    cli.Agent().Close();
  }
  EXPECT_TRUE(WaitFor([] { return KZ_AGENT_dwSessions == 0; }, 10000));
}

TEST_F(Executor, InternalRunTakesNoLockAndSendsNothing) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord warm;
  ASSERT_TRUE(c.Command(0x1000, &warm));
  KZCLI_RECORD_CHUNK_def record = {};
  record.sRecord.dwCommand.set(0x500);
  KZCLI_MESSAGE_def message = {0, warm.connection, KZCLI_LINK_GUI, &record};
  M_SemaphoreTake(clientCommandsSemaphore);  // held: an internal run must not wait for it
  EXPECT_EQ(1, KZCLI_QueLM_Exec_Command(&message, 0));
  M_SemaphoreGive(clientCommandsSemaphore);
  EXPECT_EQ(1, g_calls);
  qvpeer::Bytes nothing;
  EXPECT_FALSE(c.ReadFrame(&nothing, 300));
}

}  // namespace
