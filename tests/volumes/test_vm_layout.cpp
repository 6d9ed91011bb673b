// Disk layout creation for restores: layouts written to an image disk and
// read back with sfdisk, the extended chain's link records read raw, the
// alignment and CHS rules, and the layout text reader.
#include "LayoutTest.h"
#include "platform/FilterDriver.h"
#include "volumes/VMLayout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

bool HaveSfdisk() { return std::system("command -v sfdisk >/dev/null 2>&1") == 0; }

std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char b[512];
    while (fgets(b, sizeof b, f)) out += b;
    pclose(f);
  }
  return out;
}

// One line of "sfdisk -d": the partition's start, size and type.
struct Dumped {
  QWORD start = 0, size = 0;
  std::string type;
  bool boot = false;
};

// The partitions by their number, and the label id.
std::map<int, Dumped> Dump(const std::string& image, std::string* labelId = nullptr) {
  std::map<int, Dumped> parts;
  std::istringstream in(Output("sfdisk -d " + image + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    if (labelId && line.rfind("label-id:", 0) == 0) *labelId = line.substr(10);
    const size_t colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(image.size(), colon - image.size());  // "p1" after a name ending in a digit
    const int n = std::atoi(name.c_str() + (name[0] == 'p'));
    Dumped d;
    unsigned long long v;
    if (sscanf(line.c_str() + line.find("start=") + 6, "%llu", &v) == 1) d.start = v;
    if (sscanf(line.c_str() + line.find("size=") + 5, "%llu", &v) == 1) d.size = v;
    const size_t t = line.find("type=");
    d.type = line.substr(t + 5, line.find_first_of(", ", t + 5) - t - 5);
    d.boot = line.find("bootable") != std::string::npos;
    parts[n] = d;
  }
  return parts;
}

class VmLayoutTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    if (HasFatalFailure()) return;
    if (!HaveSfdisk()) GTEST_SKIP() << "sfdisk is not installed";
  }
  // An empty image disk 1 of the given sectors with a signature in sector 0,
  // known to the volume database with 255 heads of 63 sectors.
  VMDB_PHYSICAL_DISK* Disk(QWORD sectors, DWORD signature = 0xD15C0001) {
    const int fd = open(Image(1).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, ftruncate(fd, static_cast<off_t>(sectors * 512)));
    BYTE s[512] = {};
    memcpy(s + 440, &signature, 4);
    EXPECT_EQ(512, pwrite(fd, s, 512, 0));
    close(fd);
    VMDB_DISK* d = vmdb_build::Disk(1, signature, sectors);
    d->pPhysicalDisk->dwTracksPerCylinder = 255;
    d->pPhysicalDisk->dwSectorsPerTrack = 63;
    return d->pPhysicalDisk;
  }
  std::vector<BYTE> Sector(QWORD n) {
    std::vector<BYTE> s(512);
    const int fd = open(Image(1).c_str(), O_RDONLY);
    EXPECT_EQ(512, pread(fd, s.data(), 512, static_cast<off_t>(n * 512)));
    close(fd);
    return s;
  }
  static DWORD U32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }
};

TEST_F(VmLayoutTest, OnePrimaryPartitionEndsOnATrack) {
  Disk(2u << 20);
  DWORD signature = 0;
  ASSERT_EQ(1, VM_S_CreateDiskLayout(0xD15C0001, "B[07][63]1000000", &signature));
  EXPECT_NE(0u, signature);
  std::string label;
  auto p = Dump(Image(1), &label);
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ(63u, p[1].start);
  EXPECT_EQ(1000062u, p[1].size);
  EXPECT_EQ(0u, (p[1].start + p[1].size) % 63);
  EXPECT_EQ("7", p[1].type);
  EXPECT_TRUE(p[1].boot);
  char id[16];
  snprintf(id, sizeof id, "0x%08x", signature);
  EXPECT_EQ(id, label);
  // The restore target is flagged for the writes.
  EXPECT_EQ(PLAT_FILTER_FLAGS_REPOSITORY, PLAT_FILTER_GetFlagsOfSignature(0xD15C0001));
}

TEST_F(VmLayoutTest, FourPartitionsMakeAnExtendedPartitionToTheDisksEnd) {
  const QWORD size = 2u << 20;
  Disk(size);
  DWORD signature = 0x12345678;
  ASSERT_EQ(1, VM_S_CreateDiskLayout(0xD15C0001, "[07][63]100000,[83][0]100000 [83][0]100000\n[0b][0]100000", &signature));
  EXPECT_EQ(0x12345678u, signature);  // a given signature is kept
  auto p = Dump(Image(1));
  ASSERT_EQ(5u, p.size());
  EXPECT_EQ(63u, p[1].start);
  EXPECT_EQ(p[1].start + p[1].size, p[2].start);
  EXPECT_EQ(p[2].start + p[2].size, p[3].start);
  EXPECT_EQ("f", p[4].type);
  EXPECT_EQ(p[3].start + p[3].size, p[4].start);
  EXPECT_EQ(size - p[4].start, p[4].size);
  EXPECT_EQ(p[4].start + 63, p[5].start);  // the first EBR's entry 0, at 63
  EXPECT_EQ("b", p[5].type);
  // Every table carries the MBR's signature.
  EXPECT_EQ(0x12345678u, U32(&Sector(p[4].start)[440]));
}

TEST_F(VmLayoutTest, FivePartitionsLinkTheSecondExtendedBootRecord) {
  Disk(2u << 20);
  ASSERT_EQ(1, VM_S_CreateDiskLayout(0xD15C0001, "[07][63]1000 [07][0]1000 [07][0]1000 [83][0]5000 [83][0]7000",
                                     nullptr));
  auto p = Dump(Image(1));
  ASSERT_EQ(6u, p.size());
  const QWORD base = p[4].start;
  const std::vector<BYTE> ebr = Sector(base);
  const BYTE* link = &ebr[446 + 16];
  EXPECT_EQ(0x05, link[4]);
  EXPECT_EQ(7000u + 63, U32(link + 12));  // the fifth's length plus 63
  EXPECT_EQ(base + U32(link + 8), p[6].start - 63);  // relative to the extended base
  EXPECT_EQ(0u, (p[5].start + p[5].size) % 63);
  const std::vector<BYTE> last = Sector(p[6].start - 63);
  EXPECT_EQ(0, last[446 + 16 + 4]);  // the chain ends
  EXPECT_EQ(0x55, last[510]);
  EXPECT_EQ(0xAA, last[511]);
}

TEST_F(VmLayoutTest, ALayoutLargerThanTheDiskWritesNothing) {
  Disk(1u << 20);
  const std::vector<BYTE> before = Sector(0);
  DWORD signature = 0;
  EXPECT_EQ(-1, VM_S_CreateDiskLayout(0xD15C0001, "[07][63]600000 [07][0]500000", &signature));
  EXPECT_EQ(before, Sector(0));
  EXPECT_EQ(0, VM_S_CreateDiskLayout(0xD15C0099, "[07][63]6000", &signature));  // no such disk
  EXPECT_EQ(0, VM_S_CreateDiskLayout(0xD15C0001, "[7][63]6000", &signature));   // a one-digit type
  EXPECT_EQ(before, Sector(0));
}

TEST_F(VmLayoutTest, NewPartitionsLoseTheirFirstSectors) {
  Disk(1u << 20);
  {
    const int fd = open(Image(1).c_str(), O_RDWR);
    std::vector<BYTE> junk(8 * 512, 0xEE);
    ASSERT_EQ(static_cast<ssize_t>(junk.size()), pwrite(fd, junk.data(), junk.size(), 63 * 512));
    close(fd);
  }
  ASSERT_EQ(1, VM_S_CreateDiskLayout(0xD15C0001, "[83][63]2000", nullptr));
  for (QWORD s = 63; s < 67; ++s) EXPECT_EQ(std::vector<BYTE>(512, 0), Sector(s)) << s;
  EXPECT_EQ(std::vector<BYTE>(512, 0xEE), Sector(67));
}

TEST(VmLayoutRules, AlignmentAndCHS) {
  VMDB_PHYSICAL_DISK pd{};
  pd.dwTracksPerCylinder = 255;
  pd.dwSectorsPerTrack = 63;
  EXPECT_EQ(1000062u, CalcRequiredPartitionLength(&pd, 63, 1000000));
  EXPECT_EQ(63u, CalcRequiredPartitionLength(&pd, 0, 63));
  EXPECT_EQ(62u, CalcRequiredPartitionLength(&pd, 1, 60));    // ends on 63
  EXPECT_EQ(125u, CalcRequiredPartitionLength(&pd, 1, 63));   // never shorter
  EXPECT_EQ(0u, CalcRequiredPartitionLength(nullptr, 0, 10));
  snprintf(pd.szName, sizeof pd.szName, "/dev/sdb");  // an agent's Unix disk: whole cylinders
  EXPECT_EQ(255u * 63, CalcRequiredPartitionLength(&pd, 0, 100));
  const struct {
    QWORD sector;
    int start, link;
    BYTE h, s, c;
  } cases[] = {
      {63, 1, 0, 1, 1, 0},
      {16064, 0, 0, 254, 63, 0},
      {16065 * 300 + 63 * 2 + 4, 1, 0, 2, 5 | 0x40, 300 & 0xFF},
      {16065ull * 2000, 1, 0, 1, 1 | 0xC0, 0xFF},   // beyond cylinder 1023: a partition start
      {16065ull * 2000, 1, 1, 0, 1 | 0xC0, 0xFF},   // a link start
      {16065ull * 2000, 0, 0, 254, 63 | 0xC0, 0xFF},  // an end
  };
  for (const auto& c : cases) {
    BYTE h, s, cyl;
    VM_CalculateCHSByDiskAndPhysicalSector(&pd, c.sector, c.start, c.link, &h, &s, &cyl);
    EXPECT_EQ(c.h, h) << c.sector;
    EXPECT_EQ(c.s, s) << c.sector;
    EXPECT_EQ(c.c, cyl) << c.sector;
  }
}

TEST(VmLayoutRules, LayoutTexts) {
  std::vector<VM_LAYOUT_PARTITION_def> v;
  ASSERT_EQ(1, VM_ParseDiskLayoutText("B[07][63]100,E[0f][0]5\t[Ab][12]7\r\n", 40, &v));
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(1, v[0].flBoot);
  EXPECT_EQ(0x07, v[0].bType);
  EXPECT_EQ(63u, v[0].qwGap);
  EXPECT_EQ(100u, v[0].qwLength);
  EXPECT_EQ(0, v[1].flBoot);
  EXPECT_EQ(0xAB, v[2].bType);
  const char* bad[] = {"", " , ", "[07][63]", "[07]63]10", "[0x7][63]10", "X[07][63]10", "[07][63]10x",
                       "[07][-1]10", "[07][63]1234567890123456789", "[07][63]10 junk"};
  for (const char* t : bad) EXPECT_EQ(0, VM_ParseDiskLayoutText(t, static_cast<DWORD>(strlen(t)), &v)) << t;
  const std::string longText(1025, ' ');
  EXPECT_EQ(0, VM_ParseDiskLayoutText(longText.c_str(), 1025, &v));
  // The length bounds the read: the token's length digits past it are not read.
  EXPECT_EQ(1, VM_ParseDiskLayoutText("[07][63]12345", 10, &v));
  EXPECT_EQ(12u, v[0].qwLength);
}

}  // namespace
