// What the bitmap module tells the trace when it refuses a request.
#include "foundation/Bitmap.h"
#include "common/LogFixture.h"

#include <functional>

// Provokes refusals from the bitmap functions and checks both the returned value and the text left
// in the trace. The fixture sets up logging first and then starts the bitmap module. The test
// builds its bitmaps before the table, because the table's lambdas capture them by reference and
// run later, inside the loop. The cases depend on their order: the last two change the state of
// the same control before trying to delete its bitmap.
class BitmapTraceTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(BITMAP_S_Init(), 1);
  }
};

TEST_F(BitmapTraceTest, RefusalsAreTracedWithTheirTexts) {
  BITMAP_def* b = BITMAP_S_Create(100, 1ULL << 40, 0);
  BITMAP_def* shifted = BITMAP_S_Create(100, 1ULL << 40, 3);
  BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_CreateControlListHolder(3, 1, 0, 1, 1);
  BITMAP_def* received = BITMAP_S_Create(0, 100, 0);
  BITMAP_CONTROL_def* c = BITMAP_S_CreateControl(received);
  c->psHolder = h;
  // The control is tied to the holder both ways, by its pointer and by its link in the holder's
  // list.
  InsertTailList(&h->sControls, &c->sHolderLink);
  const struct {
    std::function<int()> call;
    int result;
    const char* text;
  } cases[] = {
      {[&] { return BITMAP_S_UpdateBit(b, 100 + (1ULL << 40), 1, 0, nullptr); }, 0,
       "E16.BITMAP   \t:\tBITMAP_S_UpdateBit: set a bit outside bitmap ends"},
      {[&] { return BITMAP_S_UpdateBit(b, 100 + (1ULL << 39), 1, 0, nullptr); }, 0,
       "BITMAP_GetBitBlockP: Error - bit number is above max"},
      {[&] { return BITMAP_S_UpdateBit(nullptr, 0, 1, 0, nullptr); }, 0, "BITMAP_S_UpdateBit: Null bitmap"},
      {[&] { return BITMAP_S_Merge(b, shifted, 1); }, 0,
       "BITMAP_S_Merge: source and dest BMPs don't have same parameters"},
      {[&] { return BITMAP_S_Merge(b, nullptr, 1); }, 1,
       "W8.BITMAP   \t:\tBITMAP_S_Merge: source bitmap is null, we will continue without merging"},
      {[&] { return BITMAP_S_log2(24); }, -1, "BITMAP_S_log2: invalid block-size = 24"},
      {[&] { return BITMAP_S_FreeBitBlock(BITMAP_ALL_SET_BLOCK); }, 0,
       "W12.BITMAP   \t:\tBITMAP_S_FreeBitBlock: free a non-allocated block"},
      {[&] {
         c->dwBlocksExpected = 2;
         return BITMAP_S_Delete(received);
       },
       0, "BITMAP_S_Delete: Someone is trying to get rid of the bitmap, attach to see who it is"},
      {[&] {
         // Clearing the expected blocks gets past the previous refusal, so the state check is the
         // one that answers.
         c->dwBlocksExpected = 0;
         c->dwState = BITMAP_CONTROL_STATE_RECEIVING;
         return BITMAP_S_Delete(received);
       },
       0, "BITMAP_S_Delete: the bitmap is not stable, can't delete it"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    // EXPECT lets the remaining cases run after a mismatch, and SCOPED_TRACE names the failing
    // one.
    EXPECT_EQ(k.call(), k.result);
    EXPECT_TRUE(TraceHas(k.text));
  }
  EXPECT_EQ(BITMAP_S_DeleteBitmapInTransitionByJobID(3), 1);
  BITMAP_S_Delete(b);
  BITMAP_S_Delete(shifted);
}
