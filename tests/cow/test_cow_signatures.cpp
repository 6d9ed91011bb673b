// Per-sector signatures of a copy-on-write read: the rules, table-driven.
#include "cow/CowSignatures.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

// A and B are agent IDs, and R and W are the two signature types. They are kept to one letter so
// that a row of the case table fits on one line.
constexpr DWORD A = 0xA1, B = 0xB2;
constexpr DWORD R = READ_SIGNATURE, W = WRITE_SIGNATURE;

// One call of SignaturesManagment_S_Add and the result expected from it. The fields are not in the
// order of the call's parameters: the call takes the table between the COW ID and the agent.
struct Add {
  QWORD offset;
  DWORD signature, type, cow, agent;
  int result;
};
// signature, COW ID, agent
using Entry = std::tuple<DWORD, DWORD, DWORD>;

// The adds are made in order on a fresh table, and then slot 3 alone is compared. An add to
// another offset is therefore judged only by its result.
struct Case {
  const char* name;
  std::vector<Add> adds;
  std::vector<Entry> read, write;  // slot 3 afterwards
  const char* traced;              // a line the rules log, or null
};

// Walks the circular list from its head until it comes back to the head, so an empty list gives an
// empty vector. The list's order is kept, which makes the comparisons check the sorting as well as
// the contents.
std::vector<Entry> Entries(LIST_ENTRY* list, DWORD type) {
  std::vector<Entry> out;
  for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) {
    const auto* s = CONTAINING_RECORD(e, COW_SINGLE_SIGNATURE_def, sListEntry);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // vector.
    EXPECT_EQ(type, s->dwType);
    out.emplace_back(s->dwSignature, s->dwCOWID, s->dwAgent);
  }
  return out;
}

class SignaturesTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(1, SignaturesManagment_S_Init());
    table = SignaturesManagment_S_GetNew();
    ASSERT_NE(nullptr, table);
  }
  void TearDown() override {
    // The table has to go back before the counts are read, since its entries are still in use
    // until then.
    SignaturesManagment_S_ReleaseBlock(table);
    // Every entry went back with the table.
    EXPECT_EQ(0, msSingleCOWSignature.iInUse);
    EXPECT_EQ(0, msReadBlockSignaturesList.iInUse);
    LoggingTest::TearDown();
  }
  COW_READ_BLOCK_SIGNATURES_def* table = nullptr;
};

// How a row reads, taking the one where a value moves to its sorted place: agent A reads 0x10
// under COW 9, agent B reads 0x20 under COW 2, then A reads 0x30 under COW 4. COW 4 is earlier
// than A's COW 9, so A's 0x10 goes out, and 0x30 enters behind 0x20 instead of in the old
// position.
TEST_F(SignaturesTest, RulesKeepThePointInTimeReadSignature) {
  // X = 0x10, Y = 0x20 (and further values) in slot 3.
  const std::vector<Case> cases = {
      {"xy-yx within one agent keeps COW 5's READ Y; COW 7's READ X is not entered",
       {{3, 0x10, W, 5, A, 1}, {3, 0x20, R, 5, A, 1}, {3, 0x20, W, 7, A, 1}, {3, 0x10, R, 7, A, 1}},
       {{0x20, 5, A}},
       {{0x10, 5, A}, {0x20, 7, A}},
       "Caught XY-YX Agent ID 0xa1, COW ID [0x7] and [0x5]"},
      {"xy-yx across two agents removes the READ entry",
       {{3, 0x10, W, 5, A, 1}, {3, 0x20, R, 5, A, 1}, {3, 0x20, W, 7, B, 1}, {3, 0x10, R, 7, B, 1}},
       {},
       {{0x10, 5, A}, {0x20, 7, B}},
       "not inserting this agents data [3] COWID [0x7] Existing in COWID [0x5]"},
      {"a WRITE of the same COW does not match its own READ",
       {{3, 0x20, R, 5, A, 1}, {3, 0x20, W, 5, A, 1}},
       {{0x20, 5, A}},
       {{0x20, 5, A}},
       nullptr},
      {"a second READ of one agent with a smaller COW ID takes the first one's place",
       {{3, 0x50, R, 9, A, 1}, {3, 0x30, R, 4, A, 1}},
       {{0x30, 4, A}},
       {},
       nullptr},
      {"a second READ of one agent with a larger COW ID is dropped",
       {{3, 0x30, R, 4, A, 1}, {3, 0x50, R, 9, A, 1}},
       {{0x30, 4, A}},
       {},
       "READ COWID [0x9] is not added, because there is an earlier one [0x4]"},
      {"the earlier COW's value moves to its sorted place",
       {{3, 0x10, R, 9, A, 1}, {3, 0x20, R, 2, B, 1}, {3, 0x30, R, 4, A, 1}},
       {{0x20, 2, B}, {0x30, 4, A}},
       {},
       "Another read signature is added COWID [0x2] and prev [0x9]"},
      {"a value already in a list is not entered twice, whatever its COW ID",
       {{3, 0x40, R, 5, A, 1}, {3, 0x40, R, 6, B, 1}, {3, 0x40, W, 1, A, 1}, {3, 0x40, W, 2, B, 1}},
       {},
       {{0x40, 1, A}},
       nullptr},
      {"another agent's READ is added in value order",
       {{3, 0x40, R, 5, A, 1}, {3, 0x20, R, 3, B, 1}},
       {{0x20, 3, B}, {0x40, 5, A}},
       {},
       nullptr},
      {"offset 32 and an unknown type are refused; offsets 0 and 31 are taken",
       {{32, 0x10, R, 1, A, 0}, {0, 0x10, R, 1, A, 1}, {31, 0x10, W, 1, A, 1}, {3, 0x10, 3, 1, A, 0}},
       {},
       {},
       "SignaturesManagment_S_Add: invalid offset in block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The member has to name the current table at all times: the first pass releases the one SetUp
    // made, and TearDown releases the one left by the last pass.
    SignaturesManagment_S_ReleaseBlock(table);
    table = SignaturesManagment_S_GetNew();
    ASSERT_NE(nullptr, table);
    for (const Add& a : c.adds)
      EXPECT_EQ(a.result, SignaturesManagment_S_Add(a.offset, a.signature, a.type, a.cow, table, a.agent))
          << "signature 0x" << std::hex << a.signature << " COW " << a.cow;
    // Both lists are compared whole, so an entry left over from a rule that should have removed it
    // fails the case, as does one in the wrong order.
    EXPECT_EQ(c.read, Entries(&table->asSlots[3].sRead, R));
    EXPECT_EQ(c.write, Entries(&table->asSlots[3].sWrite, W));
    // A null here only means that no line is asked for, not that the rules must stay silent.
    if (c.traced) { EXPECT_TRUE(TraceHas(c.traced)) << c.traced; }
  }
}

// COW 5 writes 0x10 and reads 0x20, and COW 7 then writes 0x20. These three adds are enough for
// the log line: COW 7's READ of 0x10 is not needed.
TEST_F(SignaturesTest, TheXyYxCaseIsLoggedBetweenAsteriskLines) {
  ASSERT_EQ(1, SignaturesManagment_S_Add(0, 0x10, W, 5, table, A));
  ASSERT_EQ(1, SignaturesManagment_S_Add(0, 0x20, R, 5, table, A));
  ASSERT_EQ(1, SignaturesManagment_S_Add(0, 0x20, W, 7, table, A));
  const std::vector<std::string> lines = TraceLines();
  // The size of the vector stands for "not found", which the first ASSERT below rejects. If
  // several lines match, the last one is used.
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("Caught XY-YX") != std::string::npos) at = i;
  ASSERT_LT(at, lines.size());
  // The line needs a neighbour on both sides, or there would be no place for the stars.
  ASSERT_GT(at, 0u);
  ASSERT_LT(at + 1, lines.size());
  // Other threads may trace between the three lines: the nearest line of
  // stars on each side counts.
  const std::string stars(60, '*');
  auto starsAt = [&](size_t i) { return lines[i].find(stars) != std::string::npos; };
  bool before = false, after = false;
  for (size_t i = at; i-- > 0 && at - i <= 5 && !before;) before = starsAt(i);
  for (size_t i = at + 1; i < lines.size() && i - at <= 5 && !after; ++i) after = starsAt(i);
  EXPECT_TRUE(before);
  EXPECT_TRUE(after);
}

TEST_F(SignaturesTest, ANewTablePrintsItsCountersAndThePrintListsEveryEntry) {
  EXPECT_EQ(0u, table->dwReadMessages);
  EXPECT_EQ(54u, table->dwDiscardMessages);
  PrintBlockSignatures(table);
  EXPECT_TRUE(TraceHas("Signatures block: 0 Read messages, 54 Discard messages"));
  // The print shows signatures in decimal and COW IDs in hexadecimal, hence 77 but 0x12 in the
  // expected text.
  ASSERT_EQ(1, SignaturesManagment_S_Add(2, 77, R, 0x12, table, A));
  ASSERT_EQ(1, SignaturesManagment_S_Add(5, 88, W, 0x13, table, A));
  PrintBlockSignatures(table);
  EXPECT_TRUE(TraceHas("Sector offset [2]: signature [77] from ID [0x12] , READ"));
  EXPECT_TRUE(TraceHas("Sector offset [5]: signature [88] from ID [0x13] , WRITE"));
}

}  // namespace
