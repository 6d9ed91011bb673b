// GUID partition tables on image disks made by sgdisk (each image the tests
// call valid is checked with sgdisk -v): the volumes of known entry types,
// both headers validated and compared, damaged or oversized headers refused,
// and the entry-validity rules on the disk's edge.
#include "common/QuietShell.h"
#include "platform/FileObjects.h"
#include "platform/RawDisk.h"
#include "volumes/EFI.h"
#include "volumes/LayoutTest.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<DWORD> g_reads{0};
DWORD CountReads(DWORD, int request, QWORD, QWORD) {
  if (request == FSWINDOWS_REQUEST_READ) ++g_reads;
  return 0;
}

void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void PutLe64(BYTE* p, QWORD v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }

class EfiTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    if (!HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
  }
  std::string Image(DWORD disk = 0) { return LayoutTest::Image(disk); }
  // A 16 MiB disk partitioned by sgdisk with the given arguments.
  void Make(const std::string& args, DWORD disk = 0) {
    ASSERT_EQ(Sh("truncate -s 16M " + Image(disk) + " && sgdisk -U 11111111-2222-3333-4444-555555555555 " + args +
                 " " + Image(disk)),
              0)
        << args;
  }
  bool SgdiskAccepts(DWORD disk = 0) {
    return std::system(("sgdisk -v " + Image(disk) + " 2>&1 | grep -q 'No problems found'").c_str()) == 0;
  }
  std::vector<BYTE> Sector(QWORD lba, DWORD disk = 0) {
    std::vector<BYTE> s(512);
    FILE* f = fopen(Image(disk).c_str(), "rb");
    fseek(f, static_cast<long>(lba * 512), SEEK_SET);
    EXPECT_EQ(fread(s.data(), 1, 512, f), 512u);
    fclose(f);
    return s;
  }
  void Write(QWORD lba, const std::vector<BYTE>& s, DWORD disk = 0) {
    FILE* f = fopen(Image(disk).c_str(), "r+b");
    fseek(f, static_cast<long>(lba * 512), SEEK_SET);
    fwrite(s.data(), 1, 512, f);
    fclose(f);
  }
  // Changes a header with edit and seals it with a fresh header CRC.
  template <class F>
  void EditHeader(QWORD lba, F edit) {
    std::vector<BYTE> s = Sector(lba);
    edit(s.data());
    const DWORD size = Le32(s.data() + 12) <= 512 ? Le32(s.data() + 12) : 92;
    PutLe32(s.data() + 16, 0);
    PutLe32(s.data() + 16, PLAT_GptCrc32(s.data(), size));
    Write(lba, s);
  }
  static QWORD LastLba() { return (16u << 20) / 512 - 1; }
  // Adds the disk and parses its table as the rebuild does for a GPT disk.
  int Parse(DWORD disk = 0) {
    VMDB_PHYSICAL_DISK* pd = VM_AddDisk(disk);
    if (!pd) return -1;
    EXPECT_EQ(pd->flGPT, 1u);
    return VM_parseGPT(pd);
  }
  struct Vol {
    QWORD start, size;
    std::string name;
    bool operator==(const Vol&) const = default;
  };
  static std::vector<Vol> Volumes() {
    std::vector<Vol> out;
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
      auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
      std::string name = p->sPartitonName;
      // the partition ID varies between runs: keep its prefix
      out.push_back({p->qwStart, p->qwSize, name.substr(0, name.find('-') + (name.empty() ? 0 : 1))});
    }
    return out;
  }
  int LayoutEntries() {
    HANDLE h = ml_CreateFile(Image().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    PLAT_DRIVE_LAYOUT_def layout;
    const int r = PLAT_GetDriveLayout(h, &layout);
    CloseHandle(h);
    return r ? static_cast<int>(layout.dwCount) : -1;
  }
};

const char kThree[] = "-n 1:2048:+1M -t 1:0700 -n 2:0:+1M -t 2:EF00 -n 3:0:+1M -t 3:8300 -n 4:0:+1M -t 4:A501";

TEST_F(EfiTest, KnownEntryTypesBecomeVolumesInTableOrder) {
  Make(kThree);
  ASSERT_TRUE(SgdiskAccepts());
  ASSERT_EQ(Parse(), 1);
  // 0700 (basic data) unnamed, EF00 named "EFI-<id>"; Linux (8300) and an
  // unlisted type (A501) make no volume.
  EXPECT_EQ(Volumes(), (std::vector<Vol>{{2048, 2048, ""}, {4096, 2048, "EFI-"}}));
  ASSERT_FALSE(IsListEmpty(&VMDB_sDiskList));
  auto* d = reinterpret_cast<VMDB_DISK*>(VMDB_sDiskList.Flink);
  EXPECT_EQ(std::string(d->szDiskGUID).rfind("GPTDisk-", 0), 0u);
  EXPECT_EQ(std::string(d->szDiskGroupGUID).rfind("GPTGroup-", 0), 0u);
  EXPECT_STREQ(d->pPhysicalDisk->sGUID, d->szDiskGUID);
  EXPECT_STREQ(d->pPhysicalDisk->sGroupGUID, "GPTDisksGroup");
}

TEST_F(EfiTest, HpUxServiceIsEisaAndLoneLdmMetadataIsBasic) {
  // An LDM metadata entry without an LDM data entry: not dynamic, a basic volume.
  Make("-n 1:2048:+1M -t 1:E2A1E728-32E3-11D6-A682-7B03A0000000 -n 2:0:+1M -t 2:5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  ASSERT_TRUE(SgdiskAccepts());
  ASSERT_EQ(Parse(), 1);
  EXPECT_EQ(Volumes(), (std::vector<Vol>{{2048, 2048, "EISA-"}, {4096, 2048, ""}}));
  EXPECT_EQ(reinterpret_cast<VMDB_PHYSICAL_DISK*>(VMDB_sPhysicalDiskList.Flink)->flDynamic, 0u);
}

TEST_F(EfiTest, EmptyTableIsReadWithoutVolumes) {
  Make("-o");
  ASSERT_TRUE(SgdiskAccepts());
  EXPECT_EQ(Parse(), 1);
  EXPECT_TRUE(Volumes().empty());
}

TEST_F(EfiTest, DamagedAlternateHeaderLeavesTheDiskUnread) {
  Make(kThree);
  ASSERT_EQ(Sh("dd if=/dev/zero of=" + Image() + " bs=512 seek=" + std::to_string(LastLba()) +
               " count=1 conv=notrunc"),
            0);
  EXPECT_EQ(Parse(), 0);
  EXPECT_TRUE(Volumes().empty());
  // The disk utilities need one valid header: they still list the four entries.
  EXPECT_EQ(LayoutEntries(), 4);
}

TEST_F(EfiTest, HeadersDifferingOnlyInArrayCrcDoNotAgree) {
  Make(kThree);
  EditHeader(LastLba(), [](BYTE* h) { PutLe32(h + 88, Le32(h + 88) ^ 1); });
  EXPECT_EQ(Parse(), 0);
  EXPECT_TRUE(Volumes().empty());
}

TEST_F(EfiTest, PrimaryNamingAWrongAlternateDoesNotAgree) {
  Make(kThree);
  // The primary names a wrong place for the alternate; the last LBA holds it,
  // but then the headers no longer name each other and do not agree.
  EditHeader(1, [](BYTE* h) { PutLe64(h + 32, 100); });
  EXPECT_EQ(Parse(), 0);
}

TEST_F(EfiTest, MalformedHeadersAreRefused) {
  struct Case {
    const char* what;
    void (*edit)(BYTE*);
  } cases[] = {
      {"header size 91", [](BYTE* h) { PutLe32(h + 12, 91); }},
      {"header size 513", [](BYTE* h) { PutLe32(h + 12, 513); }},
      {"entry size 130", [](BYTE* h) { PutLe32(h + 84, 130); }},
      {"entry size 0", [](BYTE* h) { PutLe32(h + 84, 0); }},
      {"MyLBA 2", [](BYTE* h) { PutLe64(h + 24, 2); }},
      {"first usable past the disk", [](BYTE* h) { PutLe64(h + 40, LastLba() + 1); }},
      {"last usable past the disk", [](BYTE* h) { PutLe64(h + 48, LastLba() + 1); }},
  };
  Make(kThree);
  const std::vector<BYTE> good = Sector(1);
  for (const Case& c : cases) {
    Write(1, good);
    EditHeader(1, c.edit);
    EXPECT_EQ(EFI_IsGptValidGPT(0, 1), nullptr) << c.what;
  }
  Write(1, good);
  EFI_GPT_HEADER_def* h = EFI_IsGptValidGPT(0, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->sFields.dwEntries, 128u);
  EFI_S_ReleaseGPT(h, nullptr);
}

TEST_F(EfiTest, OversizedEntryArrayIsRefusedAtOnce) {
  Make(kThree);
  EditHeader(1, [](BYTE* h) { PutLe32(h + 80, (1u << 20) / 128 + 1); });
  FSWINDOWS_S_SetFaultHook(CountReads);
  EXPECT_EQ(Parse(), 0);
  // Sizing and classifying the disk read a few sectors; no entry array was walked.
  EXPECT_LT(g_reads.load(), 20u);
}

TEST_F(EfiTest, EntryValidityOnTheDisksEdge) {
  // Basic data type as stored.
  const BYTE basic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                          0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  const BYTE linux[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                          0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
  const QWORD last = 32767;
  struct Case {
    const BYTE* type;
    QWORD start, end;
    int valid;
  } cases[] = {
      {basic, 2048, last, 1},      // ends on the last sector
      {basic, 2048, last + 1, 0},  // one sector later
      {basic, last + 1, last + 1, 0},
      {basic, 4096, 2048, 0},      // ends before it starts
      {linux, 2048, 4095, 0},      // an unlisted type
      {nullptr, 2048, 4095, 0},    // the unused entry
  };
  for (const Case& c : cases) {
    EFI_GPT_ENTRY_def e{};
    if (c.type) memcpy(e.abEntry, c.type, 16);
    PutLe64(e.abEntry + 32, c.start);
    PutLe64(e.abEntry + 40, c.end);
    EXPECT_EQ(EFI_IsPteValid(last, &e), c.valid) << c.start << ".." << c.end;
  }
}

TEST_F(EfiTest, SignatureFromAZeroGuidIsTheComplementOfItsCrc) {
  Make(kThree);
  EditHeader(1, [](BYTE* h) { memset(h + 56, 0, 16); });
  const BYTE zero[16] = {};
  EXPECT_EQ(EFI_S_GetDiskSignatureFromGUID(0), ~PLAT_GptCrc32(zero, 16));
}

}  // namespace
