// Buffer transactions and bitmap transfer with a test agent on loop-back: the
// server sends bitmaps, the agent sends them back, the rebuilt bitmap equals
// the original; transactions leave one after the other and move on after 30
// seconds without an acknowledgement, and a buffer given back meanwhile is
// never read for the wire; bad pieces are refused.
#include "AgiFixture.h"
#include "TestAgentBitmaps.h"

#include "agents/Vab.h"
#include "cow/AgiMonitor.h"
#include "cow/COW.h"
#include "foundation/Bitmap.h"
#include "foundation/Date.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::atomic<LONGLONG> g_now{0};
LONGLONG FakeNow() { return g_now.load(); }

std::vector<std::string> Only(const std::vector<std::string>& order, bool transactions) {
  std::vector<std::string> out;
  for (const std::string& s : order)
    if ((s.rfind("20528/", 0) == 0) == transactions) out.push_back(s);
  return out;
}

class VabTest : public AgiTest {
 protected:
  void SetUp() override {
    AgiTest::SetUp();
    g_now = 1700000000000LL;
    DATE_S_SetNowSource(FakeNow);
  }
  void TearDown() override {
    for (BITMAP_def* b : m_bitmaps) BITMAP_S_Delete(b);
    // The agents' reader threads call into the peers: they stop first.
    m_agents.clear();
    m_peers.clear();
    AgiTest::TearDown();
    DATE_S_SetNowSource(nullptr);
  }

  qvpeer::BitmapPeer& StartPeer(DWORD* agentID, qvpeer::TestAgentOptions options = {}) {
    Agent& a = Connect(qvpeer::DiscoveryProfile{});
    EXPECT_NE(nullptr, Discovered(a.address));
    *agentID = AgentIdOf(a.address);
    if (!options.acknowledgeData) {
      options.bindAddress = a.address;
      a.link->SetOptions(options);
    }
    m_peers.push_back(std::make_unique<qvpeer::BitmapPeer>(*a.link));
    return *m_peers.back();
  }

  BITMAP_def* NewBitmap(QWORD size) {
    BITMAP_def* b = BITMAP_S_Create(0, size, 0);
    m_bitmaps.push_back(b);
    return b;
  }
  static BYTE* Bits(BYTE seed) {
    BYTE* p = BITMAP_S_GetNewBitBlock();
    for (DWORD i = 0; i < BITMAP_BLOCK_BYTES; ++i) p[i] = static_cast<BYTE>(seed + i * 13);
    return p;
  }

  // A start that awaits the agent and one more, so that the agent's arrived
  // bitmaps stay with its multi-message.
  static void OpenStart(DWORD id, DWORD agent) {
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    AGI_MULTI_MESSAGE_def* m = AGI_S_GetMultiMessage();
    ASSERT_NE(nullptr, m);
    m->dwID = id;
    m->dwMode = 0x1001;
    AGI_S_AddAgentToMultiMessage(m, agent);
    AGI_S_AddAgentToMultiMessage(m, 0xFFFF);
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  }
  // The bitmap holder the start collected, or null; with close the start goes.
  static void* StartHolder(DWORD id, bool close = false) {
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    AGI_MULTI_MESSAGE_def* m = AGI_S_FindMultiMessageByID(id);
    void* h = m ? m->pUserInformation : nullptr;
    if (m && close) AGI_S_FreeMultiMessage(m);
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return h;
  }

  std::vector<BITMAP_def*> m_bitmaps;
  std::vector<std::unique_ptr<qvpeer::BitmapPeer>> m_peers;
};

TEST_F(VabTest, BitmapGoesToTheAgentInSlotOrderAndComesBackEqual) {
  DWORD agent = 0;
  qvpeer::BitmapPeer& peer = StartPeer(&agent);
  BITMAP_def* b = NewBitmap(QWORD(3) << 33);
  b->apsPages[2] = BITMAP_ALL_SET_PAGE;
  b->apsPages[0] = BITMAP_S_GetNewLutPage();
  b->apsPages[0]->apbyBlocks[5] = BITMAP_ALL_SET_BLOCK;
  for (DWORD block : {1u, 7u, 9u}) b->apsPages[0]->apbyBlocks[block] = Bits(static_cast<BYTE>(block));

  ASSERT_EQ(1, VAB_SendBitmap(agent, 0x77, 0x99, b, 12, 3));
  ASSERT_TRUE(peer.WaitComplete(1, 10000));
  std::vector<qvpeer::PeerBitmap> got = peer.Bitmaps();
  ASSERT_EQ(got.size(), 1u);
  qvpeer::PeerBitmap r = got[0];
  EXPECT_EQ(r.announced, 16384u + 4);
  EXPECT_EQ(r.id, 4120u);
  EXPECT_EQ(r.job, 12u);
  EXPECT_EQ(r.disk, 0x77u);
  EXPECT_EQ(r.size, QWORD(3) << 33);
  EXPECT_EQ(Only(peer.Order(), false), (std::vector<std::string>{"5020", "5030/2", "5030/1"}));
  EXPECT_EQ(Only(peer.Order(), true), (std::vector<std::string>{"20528/1", "20528/7", "20528/9"}));
  ASSERT_EQ(r.bitBlocks.size(), 3u);
  EXPECT_EQ(0, memcmp(r.bitBlocks[7].data(), b->apsPages[0]->apbyBlocks[7], BITMAP_BLOCK_BYTES));

  // Back to the server, which rebuilds it and hands it to the start that
  // asked for it (the reference).
  OpenStart(0x99, agent);
  r.id = 555;
  ASSERT_TRUE(peer.Send(r));
  ASSERT_TRUE(WaitFor([&] { return StartHolder(0x99) != nullptr; }, 10000));
  BITMAP_CONTROL_def* c = BITMAP_S_FindControlByIDJobIDAndSource(555, 12, agent);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(StartHolder(0x99, true), c->psHolder);
  EXPECT_EQ(c->dwState, static_cast<DWORD>(BITMAP_CONTROL_STATE_STABLE));
  BITMAP_def* back = c->psBitmap;
  EXPECT_EQ(back->qwSize, b->qwSize);
  EXPECT_EQ(back->apsPages[2], BITMAP_ALL_SET_PAGE);
  EXPECT_EQ(back->apsPages[1], nullptr);
  ASSERT_NE(back->apsPages[0], nullptr);
  for (DWORD block = 0; block < BITMAP_LUT_ENTRIES; ++block) {
    BYTE* want = b->apsPages[0]->apbyBlocks[block];
    BYTE* have = back->apsPages[0]->apbyBlocks[block];
    if (!want || want == BITMAP_ALL_SET_BLOCK) {
      EXPECT_EQ(have, want) << block;
    } else {
      ASSERT_NE(have, nullptr) << block;
      EXPECT_EQ(0, memcmp(have, want, BITMAP_BLOCK_BYTES)) << block;
    }
  }
  BITMAP_S_DeleteControlListHolder(c->psHolder);
}

TEST_F(VabTest, BitmapWithoutBlocksSendsOnlyItsStart) {
  DWORD agent = 0;
  qvpeer::BitmapPeer& peer = StartPeer(&agent);
  ASSERT_EQ(1, VAB_SendBitmap(agent, 1, 2, NewBitmap(1000), 3, 4));
  ASSERT_TRUE(peer.WaitComplete(1, 5000));
  EXPECT_EQ(peer.Bitmaps()[0].announced, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(peer.Order(), std::vector<std::string>{"5020"});
  EXPECT_EQ(0, VAB_SendBitmap(agent, 1, 2, nullptr, 3, 4));
  EXPECT_EQ(0, VAB_SendBitmap(9999, 1, 2, NewBitmap(1000), 3, 4));
}

TEST_F(VabTest, RequestCarriesTheCurrentJobLittleEndianAtFortyFour) {
  DWORD agent = 0;
  qvpeer::BitmapPeer& peer = StartPeer(&agent);
  ASSERT_EQ(1, VAB_S_RequestBitmap(agent, 0, 21, 0xABC, 3, 0x01020304));
  ASSERT_TRUE(WaitFor([&] { return !peer.Requests().empty(); }, 5000));
  const qvpeer::Bytes r = peer.Requests()[0];
  EXPECT_EQ(qvpeer::GetBe32(&r[12]), 21u);
  EXPECT_EQ(qvpeer::GetBe32(&r[16]), 3u);
  EXPECT_EQ(qvpeer::GetBe32(&r[12 + 16]), 0xABCu);
  EXPECT_EQ(qvpeer::GetLe32(&r[12 + 44]), 0x01020304u);
  EXPECT_EQ(0, VAB_S_RequestBitmap(9999, 0, 21, 0, 3, 0));
}

TEST_F(VabTest, SecondTransactionWaitsForTheFirstsLastAcknowledgementAndAStalledBufferMovesOnAfterThirtySeconds) {
  DWORD agent = 0;
  qvpeer::TestAgentOptions silent;
  silent.acknowledgeData = false;
  StartPeer(&agent, silent);
  qvpeer::TestAgent& link = *m_agents.back()->link;
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(agent);
  ASSERT_NE(nullptr, a);
  static BYTE first[100], second[200];
  auto sending = [&] {
    M_SemaphoreTake(a->hTransactionListSemaphore);
    const DWORD id = a->dwSendingTransactionID;
    M_SemaphoreGive(a->hTransactionListSemaphore);
    return id;
  };
  const DWORD next = a->dwNextTransactionID;
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(1, VAB_StartBufferTransaction(a, VAB_APPLICATION_BITMAP, nullptr));
    ASSERT_EQ(1, VAB_SendBuffer(a, sizeof first, first, nullptr));
    ASSERT_EQ(1, VAB_SendBuffer(a, sizeof second, second, nullptr));
    ASSERT_EQ(1, VAB_EndBufferTransaction(a));
  }
  EXPECT_EQ(sending(), next);
  EXPECT_TRUE(TraceHas("Tried to send transaction # " + std::to_string(next + 1)));
  // The acknowledgements below stand for the agent's, which come only for
  // what it got: first the agent has the first one's code text. Written and
  // never acknowledged, that fragment stays the link's pending packet and
  // holds back every later chunk to this agent, so the link never writes the
  // second one and the stamps below are the only ones. (Acknowledged before
  // the link wrote it, the first one would be gone, its chunks dropped, and
  // the link would write the second one's code text whenever it came round,
  // stamping it on the clock moved on.)
  ASSERT_TRUE(link.WaitChunkBytes(5, 5000));
  // Acknowledgements of the first one's code text and first buffer.
  ASSERT_EQ(1, VAB_PostNextBuffer(agent, next));
  ASSERT_EQ(1, VAB_PostNextBuffer(agent, next));
  EXPECT_EQ(sending(), next);
  // An acknowledgement for the waiting one changes nothing.
  ASSERT_EQ(1, VAB_PostNextBuffer(agent, next + 1));
  EXPECT_EQ(sending(), next);
  // The first one's last buffer: the second starts.
  ASSERT_EQ(1, VAB_PostNextBuffer(agent, next));
  EXPECT_EQ(sending(), next + 1);

  // Its first fragment was written and never acknowledged.
  ASSERT_EQ(1, VAB_S_OnBufferSent(agent, next + 1));
  g_now += 29 * 1000;
  VAB_S_HandleZombieTransactions();
  EXPECT_FALSE(TraceHas("Stalled"));
  g_now += 1000;
  ASSERT_TRUE(WaitFor([&] { return TraceHas("Transaction=" + std::to_string(next + 1) + " Stalled"); }, 5000));
  // Moved on through its buffers and gone once they ran out.
  for (int i = 0; i < 3 && sending() != 0xFFFFFFFFu; ++i) {
    ASSERT_EQ(1, VAB_S_OnBufferSent(agent, next + 1));
    g_now += 30 * 1000;
    VAB_S_HandleZombieTransactions();
  }
  EXPECT_EQ(sending(), 0xFFFFFFFFu);
  // The link wrote nothing after the first one's code text.
  EXPECT_EQ(link.Fragments(), 1u);
}

// The buffers a test transaction gave back, in order; each is spoilt before
// it is freed, so that bytes read from it afterwards would show.
constexpr DWORD kGivenBackBytes = 300;
std::mutex g_givenBackLock;
// Addresses only: the buffers are freed once recorded.
std::vector<uintptr_t> g_givenBack;  // under g_givenBackLock
void GiveBack(void* pData, MEM_POOL_def*, DWORD) {
  {
    std::lock_guard<std::mutex> g(g_givenBackLock);
    g_givenBack.push_back(reinterpret_cast<uintptr_t>(pData));
  }
  memset(pData, 0xDD, kGivenBackBytes);
  free(pData);
}
std::vector<uintptr_t> GivenBack() {
  std::lock_guard<std::mutex> g(g_givenBackLock);
  return g_givenBack;
}

TEST_F(VabTest, ABufferGivenBackWhileItsChunkWaitsInTheSendQueueIsNeverSent) {
  Agent& peer = Connect(qvpeer::DiscoveryProfile{});
  ASSERT_NE(nullptr, Discovered(peer.address));
  const DWORD agent = AgentIdOf(peer.address);
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(agent);
  ASSERT_NE(nullptr, a);
  {
    std::lock_guard<std::mutex> g(g_givenBackLock);
    g_givenBack.clear();
  }
  struct Fragments {
    std::mutex lock;
    std::vector<std::pair<uint32_t, qvpeer::Bytes>> got;  // under lock
    size_t Count() {
      std::lock_guard<std::mutex> g(lock);
      return got.size();
    }
  };
  auto fragments = std::make_shared<Fragments>();
  peer.link->AddChunkHandler([fragments](uint32_t id, uint32_t, const qvpeer::Bytes& data) {
    std::lock_guard<std::mutex> g(fragments->lock);
    fragments->got.emplace_back(id, data);
  });
  // The agent acknowledges nothing until told: the fragment written first
  // stays pending, and every chunk queued after it waits in the send queue.
  qvpeer::TestAgentOptions silent;
  silent.bindAddress = peer.address;
  silent.acknowledgeData = false;
  silent.answerPolls = false;
  peer.link->SetOptions(silent);
  auto sending = [&] {
    M_SemaphoreTake(a->hTransactionListSemaphore);
    const DWORD id = a->dwSendingTransactionID;
    M_SemaphoreGive(a->hTransactionListSemaphore);
    return id;
  };

  const DWORD first = a->dwNextTransactionID;
  BYTE* buffer = static_cast<BYTE*>(malloc(kGivenBackBytes));
  memset(buffer, 0x5A, kGivenBackBytes);
  ASSERT_EQ(1, VAB_StartBufferTransaction(a, VAB_APPLICATION_BITMAP, GiveBack));
  ASSERT_EQ(1, VAB_SendBuffer(a, kGivenBackBytes, buffer, nullptr));
  ASSERT_EQ(1, VAB_EndBufferTransaction(a));
  // A second transaction, its code text alone, waits for the first.
  ASSERT_EQ(1, VAB_StartBufferTransaction(a, VAB_APPLICATION_BITMAP, GiveBack));
  ASSERT_EQ(1, VAB_EndBufferTransaction(a));
  ASSERT_TRUE(WaitFor([&] { return fragments->Count() == 1; }, 5000));

  // Stalled twice: the first moves on to its buffer, whose chunk is queued
  // behind the unacknowledged code text, then runs out and is removed, the
  // buffer given back while its chunk still waits. (The link's own zombie
  // check may take a step too.)
  for (int i = 0; i < 3 && sending() == first; ++i) {
    VAB_S_OnBufferSent(agent, first);
    g_now += 30 * 1000;
    VAB_S_HandleZombieTransactions();
  }
  ASSERT_EQ(sending(), first + 1);
  EXPECT_EQ(GivenBack(), std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(buffer)});

  // The acknowledgement lets the sender go: the chunk of the buffer given
  // back is dropped, and the second transaction's code text goes out.
  ASSERT_TRUE(peer.link->SendControl(qvpeer::kAck));
  ASSERT_TRUE(WaitFor([&] { return fragments->Count() == 2; }, 5000));
  {
    std::lock_guard<std::mutex> g(fragments->lock);
    const qvpeer::Bytes code = {'2', '0', '5', '2', '8'};
    EXPECT_EQ(fragments->got, (std::vector<std::pair<uint32_t, qvpeer::Bytes>>{{first, code}, {first + 1, code}}));
  }
  EXPECT_TRUE(TraceHas("send cancelled due to invalid pointer"));
  // The second one ends with its acknowledgement; nothing was given back twice.
  ASSERT_TRUE(peer.link->SendControl(qvpeer::kAck));
  ASSERT_TRUE(WaitFor([&] { return sending() == 0xFFFFFFFFu; }, 5000));
  EXPECT_EQ(GivenBack(), std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(buffer)});
}

TEST_F(VabTest, OversizedBlocksAndOutOfRangeIndexesAreRefused) {
  DWORD agent = 0;
  qvpeer::BitmapPeer& peer = StartPeer(&agent);
  OpenStart(7, agent);
  ASSERT_TRUE(peer.SendCommand(0x5010, {{0, 30}, {4, 1}, {8, 3}, {12, 7}}));
  ASSERT_TRUE(peer.SendCommand(0x5020, {{0, 30}, {12, 2}, {32, 0}, {36, 100000}, {40, 600}}));
  ASSERT_TRUE(peer.SendBitBlock(30, 1, 600, qvpeer::Bytes(65536, 0xFF), 65537));
  ASSERT_TRUE(WaitFor([] { return TraceHas("Buffer too big [65537]"); }, 5000));
  ASSERT_TRUE(peer.SendCommand(0x5030, {{0, 30}, {4, 1}, {12, 64}, {16, 600}}));
  ASSERT_TRUE(peer.SendCommand(0x5030, {{0, 30}, {4, 2}, {12, 64 * 16384}, {16, 600}}));
  ASSERT_TRUE(WaitFor([] { return TraceCount("is out of the bitmap") == 2; }, 5000));
  // A range a bitmap cannot hold is refused at the start.
  ASSERT_TRUE(peer.SendCommand(0x5020, {{0, 30}, {12, 1}, {32, 0x100}, {36, 0}, {40, 601}}));
  ASSERT_TRUE(WaitFor([] { return TraceHas("Error in Bitmap Create"); }, 5000));
  // Good pieces still complete the bitmap afterwards.
  ASSERT_TRUE(peer.SendBitBlock(30, 1, 600, qvpeer::Bytes(65536, 0x0F), 65536));
  ASSERT_TRUE(peer.SendCommand(0x5030, {{0, 30}, {4, 2}, {12, 3}, {16, 600}}));
  ASSERT_TRUE(WaitFor([] { return StartHolder(7) != nullptr; }, 5000));
  BITMAP_CONTROL_def* c = BITMAP_S_FindControlByIDJobIDAndSource(600, 30, agent);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(StartHolder(7, true), c->psHolder);
  EXPECT_EQ(c->psBitmap->apsPages[0]->apbyBlocks[1][100], 0x0F);
  BITMAP_S_DeleteControlListHolder(c->psHolder);
}

}  // namespace
