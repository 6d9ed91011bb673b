// The indexed job table: nine columns, filled at start-up, updated per job
// change, paged through by the administrative clients.
#include "foundation/TableIndex.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

static TBLINDX_TABLE_def* NewJobTable() {
  // The static runs both initialisers once, memory first; if the first fails, the second is not
  // called.
  static bool done = MEM_S_Init() && TBLINDX_S_Init();
  if (!done) abort();
  // The library may call a benchmark function several times, so the counter gives each table its
  // own name: "bench jobs 1", then "bench jobs 2".
  static int serial = 0;
  std::string name = "bench jobs " + std::to_string(++serial);
  return TBLINDX_S_Create(name.c_str(), 9, "JOBID", "TYPE", "STATE", "START TIME", "VOLUME", "SCHEDULER",
                          "DURATION", "SIZE", "AGENT OS");
}

// One job's values in the order of NewJobTable's column names: v[0] is JOBID, v[2] STATE, v[6]
// DURATION.
struct Row {
  DWORD v[9];
};

static DWORD R(std::mt19937& rng, DWORD n) { return static_cast<DWORD>(rng() % n); }

static std::vector<Row> Rows(size_t n) {
  std::mt19937 rng(1);
  std::vector<Row> rows(n);
  // Job numbers and start times rise with i: row 10 gets job 11 and 1700000600. Braced
  // initialisers are evaluated left to right, so the fixed seed yields the same rows each time.
  for (size_t i = 0; i < n; ++i)
    rows[i] = {{static_cast<DWORD>(i + 1), R(rng, 3) + 1, R(rng, 7), static_cast<DWORD>(1700000000 + i * 60),
                R(rng, 64), R(rng, 50), R(rng, 100000), R(rng, 1u << 30), R(rng, 4)}};
  return rows;
}

// The item pointer is only a tag, the index plus one, so row 0 is stored as 1 and not as null.
static int Add(TBLINDX_TABLE_def* t, size_t i, const Row& r) {
  return TBLINDX_S_AddNode(t, reinterpret_cast<void*>(i + 1), r.v[0], r.v[1], r.v[2], r.v[3], r.v[4], r.v[5], r.v[6],
                           r.v[7], r.v[8]);
}

// Compares the tags themselves and never dereferences them, as they point to no object.
static int SameItem(void* stored, void* data) { return stored == data; }

// Filling the table at start-up: add every row, then sort once.
static void BM_InsertAndSort(benchmark::State& state) {
  TBLINDX_TABLE_def* t = NewJobTable();
  std::vector<Row> rows = Rows(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (size_t i = 0; i < rows.size(); ++i) Add(t, i, rows[i]);
    TBLINDX_S_SortIndexes(t);
    state.PauseTiming();
    // Emptied off the clock, so that each pass fills an empty table.
    TBLINDX_S_RemoveAllNodes(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_InsertAndSort)->Arg(10000)->Unit(benchmark::kMillisecond);

// One job changes: its row moves to its sorted place in all nine columns.
static void BM_UpdateNode(benchmark::State& state) {
  TBLINDX_TABLE_def* t = NewJobTable();
  std::vector<Row> rows = Rows(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < rows.size(); ++i) Add(t, i, rows[i]);
  TBLINDX_S_SortIndexes(t);
  std::mt19937 rng(2);
  for (auto _ : state) {
    size_t i = rng() % rows.size();
    // A reference, so the new values stay in rows and later updates of the same job start from
    // them.
    Row& r = rows[i];
    // Only the state and duration change, but the update is passed all nine values.
    r.v[2] = R(rng, 7);
    r.v[6] = R(rng, 100000);
    // The tag must be formed as in Add, index plus one, for SameItem to find the row.
    TBLINDX_S_UpdateNode(t, SameItem, reinterpret_cast<void*>(i + 1), r.v[0], r.v[1], r.v[2], r.v[3], r.v[4], r.v[5],
                         r.v[6], r.v[7], r.v[8]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  TBLINDX_S_RemoveAllNodes(t);
}
BENCHMARK(BM_UpdateNode)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A whole walk of one column under the lock: the rows a client pages through.
static void BM_WalkColumn(benchmark::State& state) {
  TBLINDX_TABLE_def* t = NewJobTable();
  std::vector<Row> rows = Rows(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < rows.size(); ++i) Add(t, i, rows[i]);
  TBLINDX_S_SortIndexes(t);
  for (auto _ : state) {
    void* data;
    // The sum only keeps the reads from being optimised away; it may wrap, as its value is not
    // used.
    DWORD value, sum = 0;
    // Each walk starts from an unset cursor, which GetFirst and GetNext receive by address.
    void* cursor = TBLINDX_CURSOR_NOT_SET;
    for (int ok = TBLINDX_S_GetFirst(t, 7, &data, &value, &cursor, 0); ok;
         ok = TBLINDX_S_GetNext(t, 7, &data, &value, &cursor))
      sum += value;
    // Ends each walk before the next GetFirst, and before the table is emptied below.
    TBLINDX_S_EndGetting(t);
    benchmark::DoNotOptimize(sum);
  }
  // One pass counts as rows.size() items, so the rate is in rows, not walks.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
  TBLINDX_S_RemoveAllNodes(t);
}
BENCHMARK(BM_WalkColumn)->Arg(10000)->Unit(benchmark::kMicrosecond);
