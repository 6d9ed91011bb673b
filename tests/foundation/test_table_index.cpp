/*
 * Exercises the table index, which keeps rows of one opaque pointer and one DWORD per column and
 * can walk them in the order of any column, forwards or backwards. Rows added with AddNode go to
 * the head unsorted; SortIndexes then puts every column in order, and UpdateNode inserts or moves
 * a row to its sorted place, so the tests sort before they rely on order. A walk starts with
 * GetFirst or GetLast, steps with GetNext or GetPrevious, and must finish with EndGetting, which
 * gives back the lock taken at the start. The Walk helper does that whole cycle and returns the
 * values for comparison.
 */
#include "foundation/TableIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

class TableIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both init calls run before each test, so they must also return 1 when the process has
    // already made them for an earlier test.
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(TBLINDX_S_Init(), 1);
  }
  // Tables live as long as the process: every test makes its own.
  static TBLINDX_TABLE_def* NewTable(int columns) {
    // Static, so the number goes on counting across tests and no two tables made here share a
    // name.
    static int serial = 0;
    std::string name = "test table " + std::to_string(++serial);
    switch (columns) {
      case 1:
        return TBLINDX_S_Create(name.c_str(), 1, "A");
      case 2:
        return TBLINDX_S_Create(name.c_str(), 2, "A", "B");
      default:
        return nullptr;
    }
  }
};

// Makes a row's pointer out of a plain number. The tests never dereference it; it only marks the
// row, so Data(4) found in a walk can be read back as 4.
void* Data(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Values of a column walked forwards (or backwards) in one complete walk.
std::vector<DWORD> Walk(TBLINDX_TABLE_def* t, int column, bool backwards = false) {
  std::vector<DWORD> out;
  void* data = nullptr;
  DWORD value = 0;
  // The cursor starts as "not set" because a first call that returns 0 leaves it so for an empty
  // column, but sets it to null on a time-out.
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  int ok = backwards ? TBLINDX_S_GetLast(t, column, &data, &value, &cursor, 0)
                     : TBLINDX_S_GetFirst(t, column, &data, &value, &cursor, 0);
  while (ok) {
    out.push_back(value);
    ok = backwards ? TBLINDX_S_GetPrevious(t, column, &data, &value, &cursor)
                   : TBLINDX_S_GetNext(t, column, &data, &value, &cursor);
  }
  // The end call is made even if the loop never ran: a first call that finds no row still returns
  // with the lock held.
  EXPECT_EQ(TBLINDX_S_EndGetting(t), 1);
  return out;
}

// Match function for UpdateNode: a stored row counts as the same item when its pointer is equal,
// whatever its column values. A match makes the update move that row instead of adding one.
int SameItem(void* stored, void* data) { return stored == data; }

TEST_F(TableIndexTest, AddKeepsHeadOrderUntilSortAndUpdateInsertsAfterEquals) {
  TBLINDX_TABLE_def* t = NewTable(2);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->iColumns, 2);
  EXPECT_STREQ(t->pIndexesHeades[1].szName, "B");
  ASSERT_EQ(TBLINDX_S_AddNode(t, Data(1), 3u, 30u), 1);
  ASSERT_EQ(TBLINDX_S_AddNode(t, Data(2), 1u, 10u), 1);
  ASSERT_EQ(TBLINDX_S_AddNode(t, Data(3), 2u, 20u), 1);
  // Each add goes to the head, so adding 3, 1, 2 walks as 2, 1, 3 until the sort.
  EXPECT_EQ(Walk(t, 0), (std::vector<DWORD>{2, 1, 3}));
  EXPECT_EQ(TBLINDX_S_SortIndexes(t), 1);
  EXPECT_EQ(Walk(t, 0), (std::vector<DWORD>{1, 2, 3}));
  EXPECT_EQ(Walk(t, 1, true), (std::vector<DWORD>{30, 20, 10}));

  // A new item of value 2 goes after the existing 2.
  ASSERT_EQ(TBLINDX_S_UpdateNode(t, SameItem, Data(4), 2u, 25u), 1);
  // The pointers are collected here instead of the values, since the values alone could not tell
  // the two rows of value 2 apart.
  std::vector<uintptr_t> order;
  void* data;
  DWORD value;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  for (int ok = TBLINDX_S_GetFirst(t, 0, &data, &value, &cursor, 0); ok;
       ok = TBLINDX_S_GetNext(t, 0, &data, &value, &cursor))
    order.push_back(reinterpret_cast<uintptr_t>(data));
  TBLINDX_S_EndGetting(t);
  // The values 1, 2, 2, 3 belong to the items 2, 3, 4, 1: new item 4 stands behind item 3, which
  // had the value first.
  EXPECT_EQ(order, (std::vector<uintptr_t>{2, 3, 4, 1}));

  // An existing item moves to its new place in every column.
  ASSERT_EQ(TBLINDX_S_UpdateNode(t, SameItem, Data(1), 0u, 5u), 1);
  // Still four rows: item 1 was matched and went from 3 / 30 to 0 / 5, which puts it first in both
  // columns.
  EXPECT_EQ(t->iRows, 4);
  EXPECT_EQ(Walk(t, 0), (std::vector<DWORD>{0, 1, 2, 2}));
  EXPECT_EQ(Walk(t, 1), (std::vector<DWORD>{5, 10, 20, 25}));
}

TEST_F(TableIndexTest, TenThousandRowsWalkInEveryColumnsOrderAfterUpdates) {
  // The job table's nine columns.
  TBLINDX_TABLE_def* t = TBLINDX_S_Create("jobs", 9, "JOBID        ", "TYPE         ", "STATE        ",
                                          "START TIME   ", "VOLUME       ", "SCHEDULER    ", "DURATION     ",
                                          "SIZE         ", "AGENT OS     ");
  ASSERT_NE(t, nullptr);
  const int rows = 10000;
  // A fixed seed gives the same rows on every run, so a failure can be repeated.
  std::mt19937 rng(9);
  // Row r: values[r][j]; few distinct values in some columns, many in others.
  const DWORD spread[9] = {1u << 30, 3, 7, 1u << 30, 1u << 20, 50, 100000, 1u << 30, 4};
  std::vector<std::vector<DWORD>> values(rows, std::vector<DWORD>(9));
  auto fill = [&](int r) {
    // The remainder keeps column j below spread[j]. Column 1 holds only 0, 1 and 2, so it has
    // thousands of equal values, while column 0 has hardly any.
    for (int j = 0; j < 9; ++j) values[r][j] = rng() % spread[j];
  };
  // Row r is stored as Data(r + 1), so row 0 does not become a null pointer; the check of data
  // against value further down subtracts the 1 again.
  auto add = [&](int r, bool sorted) {
    const auto& v = values[r];
    return sorted ? TBLINDX_S_UpdateNode(t, SameItem, Data(r + 1), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                                         v[8])
                  : TBLINDX_S_AddNode(t, Data(r + 1), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
  };
  for (int r = 0; r < rows; ++r) {
    fill(r);
    ASSERT_EQ(add(r, false), 1);
  }
  // The rows went in at the head in no order. The sorted insertions that follow need columns that
  // are already in order.
  ASSERT_EQ(TBLINDX_S_SortIndexes(t), 1);
  // Update a third of the rows in place, remove some, add new ones sorted.
  std::vector<bool> gone(rows + 500, false);
  for (int r = 0; r < rows; r += 3) {
    fill(r);
    ASSERT_EQ(add(r, true), 1);
  }
  // Takes out rows 1, 98, 195 and so on up to 9992, which is 104 rows. Some of them were updated
  // above, so removal also meets rows that have moved.
  for (int r = 1; r < rows; r += 97) {
    ASSERT_EQ(TBLINDX_S_RemoveNodeByData(t, Data(r + 1)), 1);
    gone[r] = true;
  }
  // The lambdas hold the vector by reference, so they see the 500 extra rows; it must grow before
  // fill writes to them.
  values.resize(rows + 500, std::vector<DWORD>(9));
  for (int r = rows; r < rows + 500; ++r) {
    fill(r);
    ASSERT_EQ(add(r, true), 1);
  }
  // Counts the rows that should be left: 10000 - 104 + 500 = 10396.
  int live = 0;
  for (size_t r = 0; r < values.size(); ++r) live += !gone[r];
  EXPECT_EQ(t->iRows, live);
  for (int j = 0; j < 9; ++j) {
    // The expected walk is worked out without the index, by sorting the column's values of the
    // remaining rows. Only values are compared, so the order among equal ones does not matter
    // here.
    std::vector<DWORD> want;
    for (size_t r = 0; r < values.size(); ++r)
      if (!gone[r]) want.push_back(values[r][j]);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Walk(t, j), want) << "column " << j;
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(Walk(t, j, true), want) << "column " << j;
  }
  // Each walk gives back rows, not just values: the data and value agree.
  void* data;
  DWORD value;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  for (int ok = TBLINDX_S_GetFirst(t, 4, &data, &value, &cursor, 0); ok;
       ok = TBLINDX_S_GetNext(t, 4, &data, &value, &cursor))
    ASSERT_EQ(value, values[reinterpret_cast<uintptr_t>(data) - 1][4]);
  TBLINDX_S_EndGetting(t);
  EXPECT_EQ(TBLINDX_S_RemoveAllNodes(t), 1);
  EXPECT_EQ(t->iRows, 0);
  // An emptied table can still be walked; its last column simply yields nothing.
  EXPECT_TRUE(Walk(t, 8).empty());
}

// The sort keeps the unsigned order of the sorted insertion, also for values
// 2^31 or more apart (volume signatures).
TEST_F(TableIndexTest, SortIsAscendingUnsigned) {
  // The values are added in the order of "in"; "out" is the walk after the sort. The far-apart
  // pairs catch a comparison by signed difference: 0x80000001 - 1 is 0x80000000, negative as a
  // signed number, which would put the larger value first.
  struct Case {
    std::vector<DWORD> in, out;
  } cases[] = {
      {{0x80000001u, 1}, {1, 0x80000001u}},
      {{1, 0x80000002u}, {1, 0x80000002u}},
      {{5, 5, 5}, {5, 5, 5}},
      {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{0x7FFFFFFFu, 0x80000000u, 0x10u}, {0x10u, 0x7FFFFFFFu, 0x80000000u}},
  };
  for (const Case& c : cases) {
    TBLINDX_TABLE_def* t = NewTable(1);
    for (size_t i = 0; i < c.in.size(); ++i) TBLINDX_S_AddNode(t, Data(i + 1), c.in[i]);
    EXPECT_EQ(TBLINDX_S_SortIndexes(t), 1);
    EXPECT_EQ(Walk(t, 0), c.out);
  }
  // A random mix sorts ascending, and a sorted insertion afterwards keeps it.
  TBLINDX_TABLE_def* t = NewTable(1);
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) TBLINDX_S_AddNode(t, Data(i + 1), static_cast<DWORD>(rng()));
  EXPECT_EQ(TBLINDX_S_SortIndexes(t), 1);
  // Without a match function the update adds a row, so the 3000 rows become 3001. The value has
  // its top bit set and must still land among the large ones.
  TBLINDX_S_UpdateNode(t, nullptr, Data(5000), 0x90000000u);
  std::vector<DWORD> walked = Walk(t, 0);
  EXPECT_EQ(walked.size(), 3001u);
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
}

TEST_F(TableIndexTest, WalkEndsRemovalsAndRefusals) {
  TBLINDX_TABLE_def* t = NewTable(2);
  void* data = nullptr;
  DWORD value = 0;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  // Empty column: 0 with the lock held; the end call gives it.
  EXPECT_EQ(TBLINDX_S_GetFirst(t, 0, &data, &value, &cursor, 0), 0);
  // The untouched cursor is what tells an empty column from a time-out, and so tells the caller
  // that an end call is due.
  EXPECT_EQ(cursor, TBLINDX_CURSOR_NOT_SET);
  EXPECT_EQ(TBLINDX_S_EndGetting(t), 1);
  // An unknown column behaves the same.
  EXPECT_EQ(TBLINDX_S_GetLast(t, 2, &data, &value, &cursor, 0), 0);
  EXPECT_EQ(TBLINDX_S_EndGetting(t), 1);
  // Null arguments leave the lock alone.
  EXPECT_EQ(TBLINDX_S_GetFirst(nullptr, 0, &data, &value, &cursor, 0), 0);
  EXPECT_EQ(TBLINDX_S_GetFirst(t, 0, nullptr, &value, &cursor, 0), 0);
  EXPECT_EQ(TBLINDX_S_EndGetting(nullptr), 0);

  // Makes the rows 10 / 90, 20 / 80 and 30 / 70. The second column runs against the first, so a
  // mix-up of columns would show in the walks.
  for (DWORD v : {10u, 20u, 30u}) TBLINDX_S_UpdateNode(t, nullptr, Data(v), v, 100 - v);
  ASSERT_EQ(TBLINDX_S_GetLast(t, 0, &data, &value, &cursor, 0), 1);
  EXPECT_EQ(value, 30u);
  // Stepping past the end returns 0 but leaves the cursor on 30, so the two steps back reach 20
  // and then 10 within the same walk.
  EXPECT_EQ(TBLINDX_S_GetNext(t, 0, &data, &value, &cursor), 0);  // from the last row
  ASSERT_EQ(TBLINDX_S_GetPrevious(t, 0, &data, &value, &cursor), 1);
  ASSERT_EQ(TBLINDX_S_GetPrevious(t, 0, &data, &value, &cursor), 1);
  EXPECT_EQ(value, 10u);
  EXPECT_EQ(TBLINDX_S_GetPrevious(t, 0, &data, &value, &cursor), 0);  // from the first row
  EXPECT_EQ(TBLINDX_S_EndGetting(t), 1);

  std::vector<void*> released;
  // A lambda may use a static local without capturing it, and only a lambda without captures
  // converts to a plain function pointer.
  static std::vector<void*>* sink;
  sink = &released;
  auto release = [](void* d) { sink->push_back(d); };
  EXPECT_EQ(TBLINDX_S_RemoveNodeByIndex(t, 99, 0, release), 0);  // no row has it: nothing changes
  EXPECT_EQ(t->iRows, 3);
  EXPECT_EQ(TBLINDX_S_RemoveNodeByIndex(t, 80, 1, release), 1);  // the row 20 / 80
  EXPECT_EQ(released, std::vector<void*>{Data(20)});
  // The row was found by its second column but has left both: column 0 is later left with 10
  // alone.
  EXPECT_EQ(Walk(t, 1), (std::vector<DWORD>{70, 90}));
  EXPECT_EQ(TBLINDX_S_RemoveNodeByData(t, Data(20)), 0);
  EXPECT_EQ(TBLINDX_S_RemoveNodeByData(t, Data(30)), 1);
  EXPECT_EQ(Walk(t, 0), std::vector<DWORD>{10});
  EXPECT_EQ(TBLINDX_S_DumpTableIndexs(), 1);  // takes and gives the lock

  // 254 characters is the longest name accepted: the 255 here are refused, and substr(1) drops
  // one.
  std::string longName(255, 'x');
  EXPECT_EQ(TBLINDX_S_Create(longName.c_str(), 1, "A"), nullptr);
  EXPECT_NE(TBLINDX_S_Create(longName.substr(1).c_str(), 1, "A"), nullptr);
  EXPECT_EQ(TBLINDX_S_Create("no columns", 0), nullptr);
  EXPECT_EQ(TBLINDX_S_AddNode(nullptr, Data(1), 1u), 0);
}

// The walker thread takes the lock with GetFirst and holds it until told to end, while the main
// thread asks for the same table with a time limit.
TEST_F(TableIndexTest, TimedGetFirstGivesUpWhileAnotherThreadWalks) {
  TBLINDX_TABLE_def* t = NewTable(1);
  TBLINDX_S_AddNode(t, Data(1), 1u);
  std::atomic<int> walking{0}, release{0};
  std::thread walker([&] {
    void* d;
    DWORD v;
    void* c = TBLINDX_CURSOR_NOT_SET;
    TBLINDX_S_GetFirst(t, 0, &d, &v, &c, 0);
    // Set only after GetFirst has returned, so the main thread cannot ask for the lock before the
    // walker holds it.
    walking = 1;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    TBLINDX_S_EndGetting(t);
  });
  while (!walking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  void* data = nullptr;
  DWORD value = 0;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(TBLINDX_S_GetFirst(t, 0, &data, &value, &cursor, 200), 0);
  // Shows that the call waited instead of failing at once. The bound is 150 for a limit of 200,
  // which leaves room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
  EXPECT_EQ(cursor, nullptr);  // a time-out, not an empty column: no end call
  release = 1;
  // The join makes sure the walker has made its end call before the lock is asked for again.
  walker.join();
  // The lock is free again: a walk with a time-out now succeeds.
  cursor = TBLINDX_CURSOR_NOT_SET;
  EXPECT_EQ(TBLINDX_S_GetFirst(t, 0, &data, &value, &cursor, 1000), 1);
  EXPECT_EQ(data, Data(1));
  EXPECT_EQ(TBLINDX_S_EndGetting(t), 1);
}

}  // namespace
