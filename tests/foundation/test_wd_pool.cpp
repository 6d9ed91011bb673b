/*
 * Takes entries from a pool, gives them back and deletes the pool, checking its counts, its
 * printed summary and the calls that must fail.
 */
#include "foundation/WdPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class WdPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(WD_POOL_S_Init(), 1);
  }
};

}  // namespace

TEST_F(WdPoolTest, EntriesComeWithValueOneAndThePoolGrows) {
  auto* pool = new WD_POOL_def{};  // lives as long as the process
  ASSERT_EQ(WD_POOL_S_Create(pool, 2, 1, "WD_TEST_Pool"), 1);
  std::vector<WD_POOL_ENTRY_def*> got;
  for (int i = 0; i < 3; ++i) {
    WD_POOL_ENTRY_def* e = WD_S_Get(pool);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dwValue, 1u);
    got.push_back(e);
  }
  EXPECT_EQ(pool->iUsed, 3);
  // The pool was created with 2 and 1, so the third Get made it grow by a single entry and nothing
  // is left free.
  EXPECT_EQ(pool->iFree, 0);
  got[0]->dwValue = 7;  // values are the user's; a returned entry keeps its value
  EXPECT_EQ(WD_S_Free(pool, got[0]), 1);
  // The returned entry was the only free one, so this Get hands it out again, its 7 intact. It is
  // still in "got" and is freed with the others below.
  EXPECT_EQ(WD_S_Get(pool)->dwValue, 7u);
  for (WD_POOL_ENTRY_def* e : got) WD_S_Free(pool, e);

  testing::internal::CaptureStdout();
  WD_POOL_S_Show(pool);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nWd pool WD_TEST_Pool\n-----------------\n   Number Of Free Nodes = 3, Number of Used= 0, Total =3\n");

  EXPECT_EQ(WD_S_DeletePool(pool), 1);
  EXPECT_EQ(pool->sChunks.iInUse, 0);
  // A deleted pool refuses a second deletion and gives out no entries, and the list of pools no
  // longer holds it.
  EXPECT_EQ(WD_S_DeletePool(pool), 0);
  EXPECT_EQ(WD_S_Get(pool), nullptr);
  EXPECT_TRUE(IsListEmpty(&WD_POOL_sPoolsList));

  auto* empty = new WD_POOL_def{};
  ASSERT_EQ(WD_POOL_S_Create(empty, 0, 0, "WD_TEST_Empty"), 1);
  EXPECT_EQ(WD_S_Get(empty), nullptr);
}
