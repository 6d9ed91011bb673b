// The whole-disk restore's request and layout texts: what a request names or
// why it is refused, and the layout entry of a job by its partition type,
// its boot sector and whether it is handled as a boot job.
#include "datamover/DmDiskRestoreText.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class DiskRestoreTextTest : public LoggingTest {};

TEST_F(DiskRestoreTextTest, RequestsNameTheirJobsDiskAndBootJob) {
  const struct {
    const char* text;
    std::vector<std::string> jobs;
    DWORD signature, boot;
  } ok[] = {
      {"restore 17,18 to 2a40 boot 17", {"17", "18"}, 0x2a40, 17},
      {"RESTORE 5\t6\r\n7 , 8 TO FFFFFFFF", {"5", "6", "7", "8"}, 0xFFFFFFFF, 0},
      {"restore to 1a", {}, 0x1a, 0},
      {"Restore 3 to 9 Boot 3 ", {"3"}, 9, 3},
      {"restore x,4 to 10", {"x", "4"}, 0x10, 0},  // a job that is no number is the caller's 101
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    MGR_DISK_RESTORE_REQUEST_def r;
    ASSERT_EQ(1, MGR_DiskRestoreParse(c.text, &r));
    EXPECT_EQ(c.jobs, r.vJobs);
    EXPECT_EQ(c.signature, r.dwSignature);
    EXPECT_EQ(c.boot, r.dwBootJob);
  }
  DWORD job = 0;
  EXPECT_EQ(0, MGR_DiskRestoreJobNumber("x", &job));
  EXPECT_EQ(0, MGR_DiskRestoreJobNumber("12a", &job));
  EXPECT_EQ(1, MGR_DiskRestoreJobNumber("123", &job));
  EXPECT_EQ(123u, job);
}

TEST_F(DiskRestoreTextTest, MalformedRequestsAreRefusedWithTheirReason) {
  const std::string tooLong = "restore " + std::string(1100, '1') + " to 5";
  const struct {
    std::string text;
    const char* trace;
  } bad[] = {
      {"rebuild 1 to 5", "can't parse header"},
      {"restore1 to 5", "can't parse header"},
      {"restore 1,2 2a40", "can't find destination disk"},
      {"restore 1 to", "can't find destination disk"},
      {"restore 1 to xyz", "can't find destination disk"},
      {"restore 1 to 5 boot 0", "can't find valid boot job ID"},
      {"restore 1 to 5 boot", "can't find valid boot job ID"},
      {"restore 1 to 5 boot x", "can't find valid boot job ID"},
      {tooLong, "longer than its field"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text.substr(0, 40));
    MGR_DISK_RESTORE_REQUEST_def r;
    EXPECT_EQ(0, MGR_DiskRestoreParse(c.text.c_str(), &r));
    EXPECT_TRUE(TraceHas(c.trace));
  }
}

// A boot sector with the OEM name and the hidden sectors.
std::vector<BYTE> BootSector(const char* oem, DWORD hidden) {
  std::vector<BYTE> s(512, 0);
  memcpy(&s[3], oem, strlen(oem));
  memcpy(&s[0x1C], &hidden, 4);
  return s;
}

TEST_F(DiskRestoreTextTest, LayoutEntriesTakeTheirStartFromTheBootSectorOrTheDisk) {
  const struct {
    BYTE type;
    const char* oem;  // null: sector 0 not read
    int boot;
    const char* entry;
    int next;
  } cases[] = {
      {0x07, "NTFS    ", 1, "B[07][2048]1000,", 0},
      {0x0B, "MSWIN4.1", 1, "B[0B][2048]1000,", 0},
      {0x06, "MSDOS5.0", 1, "B[06][2048]1000,", 0},
      {0x83, "mkfs.fat", 1, "B[83][63]1000,", 0},   // another OEM name: the disk's default
      {0x06, nullptr, 1, "B[06][63]1000,", 0},
      {0x8E, "MSDOS5.0", 0, "[83][63]1000,", 0},     // plain: 0x8E as 0x83, the default start
      {0x8E, "MSDOS5.0", 1, "B[8E][2048]1000,", 0},  // boot-style keeps its type
      {0x1C, "mkfs.fat", 1, "E[1C][2048]1000,", 1},  // bit 0x10: "E", the hidden sectors, the next is boot-style
      {0x07, "NTFS    ", 0, "[07][63]1000,", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::vector<BYTE> s = BootSector(c.oem ? c.oem : "", 2048);
    char layout[MGR_DISK_RESTORE_TEXT_SIZE] = "";
    int next = -1;
    ASSERT_EQ(1, MGR_DiskRestoreLayoutEntry(c.type, c.oem ? s.data() : nullptr, 1000, 63, c.boot, layout,
                                            sizeof layout, &next));
    EXPECT_STREQ(c.entry, layout);
    EXPECT_EQ(c.next, next);
  }
}

// Entries are appended in order; one that no longer fits in the field is
// refused whole.
TEST_F(DiskRestoreTextTest, EntriesAppendUntilTheFieldIsFull) {
  char layout[MGR_DISK_RESTORE_TEXT_SIZE] = "";
  const std::vector<BYTE> s = BootSector("MSDOS5.0", 63);
  ASSERT_EQ(1, MGR_DiskRestoreLayoutEntry(0x06, s.data(), 100, 63, 1, layout, sizeof layout, nullptr));
  ASSERT_EQ(1, MGR_DiskRestoreLayoutEntry(0x06, nullptr, 200, 2048, 0, layout, sizeof layout, nullptr));
  EXPECT_STREQ("B[06][63]100,[06][2048]200,", layout);
  int n = 0;
  while (MGR_DiskRestoreLayoutEntry(0x83, nullptr, 0xFFFFFFFFFFull, 2048, 0, layout, sizeof layout, nullptr)) ++n;
  EXPECT_GT(n, 10);
  EXPECT_LT(strlen(layout), sizeof layout);
  EXPECT_EQ(',', layout[strlen(layout) - 1]);
}

}  // namespace
