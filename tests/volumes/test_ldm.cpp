// Dynamic disks: images written by the generator of LdmImage.h (MBR and GPT
// forms, two disks of one group with a simple, a spanned, a striped and a
// RAID-5 volume, a record split over three pieces stored out of order, an OEM
// partition), each read back by ldmtool before the parser's records are
// compared with what it lists.
#include "common/QuietShell.h"
#include "foundation/Crc32.h"
#include "service/GeneralConf.h"
#include "volumes/EFI.h"
#include "volumes/LayoutTest.h"
#include "volumes/LdmImage.h"
#include "volumes/Ldm.h"
#include "volumes/VMAgentDisks.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>


namespace {

namespace li = ldm_image;

std::string Out(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

const char kGroupGuid[] = "a0b1c2d3-0000-4000-8000-00000000c0de";
const char kDisk1[] = "d1d1d1d1-1111-4111-8111-111111111111";
const char kDisk2[] = "d2d2d2d2-2222-4222-8222-222222222222";
const uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kLongName = "Spanned" + std::string(200, 'x');  // needs three pieces

// The group's database: disk IDs 3 and 4, volumes 10-13, components 20-23,
// partitions 30-36. Record 4 (the spanned volume) is the long one.
std::vector<li::Record> Records() {
  return {
      li::Group(1, "QvDg0", kGroupGuid),
      li::Disk(3, "Disk1", kDisk1),
      li::Disk(4, "Disk2", kDisk2),
      li::Volume(10, "Volume1", false, 2048, 0x07, "E:", kGuid),
      li::Volume(11, kLongName, false, 4096, 0x07, "F:", kGuid),
      li::Volume(12, "Volume3", false, 4096, 0x07, "", kGuid),
      li::Volume(13, "Volume4", true, 2048, 0x07, "", kGuid),
      li::Component(20, "Volume1-01", 2, 1, 10),
      li::Component(21, "Volume2-01", 2, 2, 11),
      li::Component(22, "Volume3-01", 1, 2, 12, 128, 2),
      li::Component(23, "Volume4-01", 3, 2, 13, 128, 2),
      li::Partition(30, "Disk1-01", 0, 0, 2048, 20, 3, 0),
      li::Partition(31, "Disk1-02", 2048, 0, 2048, 21, 3, 0),
      li::Partition(32, "Disk2-01", 0, 2048, 2048, 21, 4, 1),
      li::Partition(33, "Disk1-03", 4096, 0, 2048, 22, 3, 0),
      li::Partition(34, "Disk2-02", 2048, 0, 2048, 22, 4, 1),
      li::Partition(35, "Disk1-04", 6144, 0, 2048, 23, 3, 0),
      li::Partition(36, "Disk2-03", 4096, 0, 2048, 23, 4, 1),
  };
}

class LdmTest : public LayoutTest {
 protected:
  li::Options Split() {
    li::Options o;
    o.splitRecord = 4;
    o.pieceOrder = {2, 0, 1};
    return o;
  }
  // Two MBR disks of 12 MiB; disk 0 with an OEM partition.
  void MbrPair(const li::Options& o) {
    const li::Bytes config = li::Config(Records(), "QvDg0", kGroupGuid, o);
    ASSERT_TRUE(li::WriteMbrDisk(Image(0), 24576, kDisk1, kGroupGuid, "QvDg0", config, 1024));
    ASSERT_TRUE(li::WriteMbrDisk(Image(1), 24576, kDisk2, kGroupGuid, "QvDg0", config));
  }
  VMDB_PHYSICAL_DISK* AddDynamic(DWORD disk, int* parsed) {
    VMDB_PHYSICAL_DISK* pd = VM_AddDisk(disk);
    if (!pd) return nullptr;
    EXPECT_EQ(pd->flDynamic, 1u);
    *parsed = VM_parseDynamicDisk(pd);
    return pd;
  }
  // Volume name -> size and stripe size of the dynamic volumes (those of the
  // group's database).
  static std::map<std::string, std::pair<QWORD, QWORD>> DynamicVolumes() {
    std::map<std::string, std::pair<QWORD, QWORD>> out;
    for (auto* v : All<VMDB_VOLUME>(&VMDB_sVolumeList)) {
      if (std::string(v->VolumeName).rfind("Volume-", 0) == 0) continue;
      QWORD chunk = 0;
      for (auto* c : All<VMDB_COMPONENT>(&VMDB_sComponentList))
        if (c->uiOnVolumeID == v->uiVolumeID) chunk = c->qwStripeSize;
      out[v->VolumeName] = {v->qwSize, chunk};
    }
    return out;
  }
  // What ldmtool lists for the group: volume name -> size and chunk size.
  std::map<std::string, std::pair<QWORD, QWORD>> LdmtoolVolumes(const std::string& a, const std::string& b) {
    std::map<std::string, std::pair<QWORD, QWORD>> out;
    const std::string files = a + " " + b, devices = "-d " + a + " -d " + b;
    const std::string scan = Out("ldmtool scan " + files);
    EXPECT_NE(scan.find(kGroupGuid), std::string::npos) << scan;
    const std::string group = Out("ldmtool " + devices + " show diskgroup " + std::string(kGroupGuid));
    EXPECT_NE(group.find("\"QvDg0\""), std::string::npos) << group;
    for (const std::string& name : {std::string("Volume1"), kLongName, std::string("Volume3"), std::string("Volume4")}) {
      const std::string v = Out("ldmtool " + devices + " show volume " + std::string(kGroupGuid) + " " + name);
      const size_t at = v.find("\"size\" : "), chunk = v.find("\"chunk-size\" : ");
      if (at == std::string::npos || chunk == std::string::npos) continue;
      out[name] = {std::stoull(v.substr(at + 9)), std::stoull(v.substr(chunk + 15))};
    }
    return out;
  }
};

TEST_F(LdmTest, MbrPairMatchesLdmtool) {
  if (Sh("command -v ldmtool")) GTEST_SKIP() << "ldmtool is not installed";
  MbrPair(Split());
  const auto listed = LdmtoolVolumes(Image(0), Image(1));
  ASSERT_EQ(listed.size(), 4u);
  int parsed = 0;
  VMDB_PHYSICAL_DISK* pd = AddDynamic(0, &parsed);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(parsed, 1);
  ASSERT_NE(AddDynamic(1, &parsed), nullptr);
  EXPECT_EQ(parsed, 1);
  EXPECT_EQ(DynamicVolumes(), listed);
  // One group, two disks, each record once although both disks carry it.
  ASSERT_EQ(All<VMDB_DISK_GROUP>(&VMDB_sDiskGroupList).size(), 1u);
  EXPECT_STREQ(All<VMDB_DISK_GROUP>(&VMDB_sDiskGroupList)[0]->szName, "QvDg0");
  EXPECT_EQ(All<VMDB_DISK>(&VMDB_sDiskList).size(), 2u);
  EXPECT_EQ(All<VMDB_COMPONENT>(&VMDB_sComponentList).size(), 4u + 1);  // and the OEM volume's
  EXPECT_STREQ(pd->sGUID, "d1d1d1d1111141118111111111111111");
  EXPECT_STREQ(pd->sGroupGUID, "a0b1c2d300004000800000000000c0de");
  EXPECT_EQ(pd->qwLogicalStart, 63u);
  EXPECT_EQ(pd->wVersionMajor, 4);
  EXPECT_EQ(pd->wVersionMinor, 10);
  // IDs are the object IDs plus the group signature.
  const DWORD sig = CalcHashValue(pd->sGroupGUID, 0xFFFFFFFFu);
  VMDB_VOLUME* v = VMDB_GetVolumeByID(10 + sig);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->VolumeName, "Volume1");
  EXPECT_STREQ(v->szMount, "E:");
  EXPECT_STREQ(v->szState, "ACTIVE");
  VMDB_COMPONENT* stripe = VMDB_GetComponentByID(22 + sig);
  ASSERT_NE(stripe, nullptr);
  EXPECT_EQ(stripe->eComponentType, 1u);
  EXPECT_EQ(stripe->qwStripeSize, 128u);
  EXPECT_EQ(stripe->dwColumns, 2u);
  EXPECT_EQ(stripe->uiOnVolumeID, 12 + sig);
  VMDB_PARTITION* p = VMDB_GetPartitonByID(32 + sig);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->qwOffset, 2048u);
  EXPECT_EQ(p->dwColumn, 1u);
  EXPECT_EQ(p->onDiskID, 4 + sig);
  // The OEM partition of disk 0 is a basic volume named "EISA-<id>".
  bool oem = false;
  for (auto* q : All<VMDB_PARTITION>(&VMDB_sPartitonList))
    if (std::string(q->sPartitonName).rfind("EISA-", 0) == 0) oem = q->qwSize == 1024;
  EXPECT_TRUE(oem);
}

TEST_F(LdmTest, GptFormMatchesLdmtool) {
  if (Sh("command -v ldmtool") || Sh("command -v sgdisk")) GTEST_SKIP() << "ldmtool or sgdisk is not installed";
  const li::Bytes config = li::Config(Records(), "QvDg0", kGroupGuid, Split());
  const char* guids[2] = {kDisk1, kDisk2};
  for (DWORD d = 0; d < 2; ++d) {
    ASSERT_EQ(Sh("truncate -s 16M " + Image(d) + " && sgdisk -a 1 -n 1:34:2081 -t 1:5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"
                 " -n 2:2082:32700 -t 2:AF9B60A0-1431-4F62-BC68-3311714A69AD " + Image(d)),
              0);
    li::Bytes area = config;
    const li::Bytes h = li::Privhead(guids[d], kGroupGuid, "QvDg0", 2082, 32700 - 2082 + 1, 34);
    memcpy(&area[2047 * 512], h.data(), 512);
    ASSERT_TRUE(li::WriteAt(Image(d), 34, area));
  }
  ASSERT_EQ(Sh("sgdisk -v " + Image(0) + " | grep -q 'No problems found'"), 0);
  const auto listed = LdmtoolVolumes(Image(0), Image(1));
  ASSERT_EQ(listed.size(), 4u);
  for (DWORD d = 0; d < 2; ++d) {
    VMDB_PHYSICAL_DISK* pd = VM_AddDisk(d);
    ASSERT_NE(pd, nullptr);
    ASSERT_EQ(pd->flGPT, 1u);
    EXPECT_EQ(VM_parseGPT(pd), 1);
    EXPECT_EQ(pd->flDynamic, 1u);
    EXPECT_EQ(pd->qwLogicalStart, 2082u);
  }
  EXPECT_EQ(DynamicVolumes(), listed);
}

TEST_F(LdmTest, DamagedDatabases) {
  struct Case {
    const char* what;
    li::Options options;
    bool wipeLastSector;
    int parsed;
    size_t volumes;
  } cases[] = {
      {"pieces out of order", Split(), false, 1, 4},
      {"a missing piece skips its record", [] {
         li::Options o;
         o.splitRecord = 4;
         o.pieceOrder = {2, 0, 1};
         o.dropPiece = 1;
         return o;
       }(), false, 1, 3},
      {"two VMDB sectors", [] {
         li::Options o;
         o.twoVmdbSectors = true;
         return o;
       }(), false, 0, 0},
      {"header lost from the last sector", li::Options{}, true, 1, 4},
      {"VBLK size 0", [] {
         li::Options o;
         o.vblkSize = 0;
         return o;
       }(), false, 0, 0},
      {"VBLK size above 2048", [] {
         li::Options o;
         o.vblkSize = 4096;
         return o;
       }(), false, 0, 0},
  };
  for (const Case& c : cases) {
    vmdb_build::Reset();
    li::Options o = c.options;
    // A bad VBLK size is written over a database of 128-byte slots.
    const uint32_t size = o.vblkSize;
    o.vblkSize = 128;
    li::Bytes config = li::Config(Records(), "QvDg0", kGroupGuid, o);
    li::Be(config, 17 * 512 + 8, size, 4);
    ASSERT_TRUE(li::WriteMbrDisk(Image(0), 24576, kDisk1, kGroupGuid, "QvDg0", config));
    if (c.wipeLastSector) {
      ASSERT_TRUE(li::WriteAt(Image(0), 24575, li::Bytes(512)));
    }
    int parsed = -1;
    ASSERT_NE(AddDynamic(0, &parsed), nullptr) << c.what;
    EXPECT_EQ(parsed, c.parsed) << c.what;
    EXPECT_EQ(DynamicVolumes().size(), c.volumes) << c.what;
  }
}

TEST_F(LdmTest, HeaderOutsideTheAreaIsRefused) {
  ASSERT_TRUE(li::WriteMbrDisk(Image(0), 24576, kDisk1, kGroupGuid, "QvDg0",
                               li::Config(Records(), "QvDg0", kGroupGuid, li::Options{})));
  VMDB_PHYSICAL_DISK* pd = VM_AddDisk(0);
  ASSERT_NE(pd, nullptr);
  // As a GPT LDM metadata partition larger than the area would place it.
  EXPECT_EQ(VM_parseDynamicDiskData(pd, nullptr, 24575, 24576 - 2048, LDM_CONFIG_SIZE), 0);
  EXPECT_EQ(VM_parseDynamicDiskData(pd, nullptr, 24575, 24576 - 2048, -512), 0);
  EXPECT_TRUE(DynamicVolumes().empty());
  EXPECT_EQ(VM_parseDynamicDiskData(pd, nullptr, 24575, 24576 - 2048, LDM_CONFIG_SIZE - 512), 1);
}

TEST_F(LdmTest, NewVersionReadsDataTwoBytesLater) {
  for (uint16_t minor : {10, 12}) {
    vmdb_build::Reset();
    li::Options o;
    o.minor = minor;
    ASSERT_TRUE(li::WriteMbrDisk(Image(0), 24576, kDisk1, kGroupGuid, "QvDg0", li::Config(Records(), "QvDg0", kGroupGuid, o)));
    int parsed = 0;
    ASSERT_NE(AddDynamic(0, &parsed), nullptr);
    EXPECT_EQ(parsed, 1);
    EXPECT_EQ(DynamicVolumes().count("Volume1"), 1u) << "4." << minor;
    EXPECT_EQ(All<VMDB_PARTITION>(&VMDB_sPartitonList).size(), 7u) << "4." << minor;
  }
}

TEST_F(LdmTest, TextReachingPastItsRecordFailsOnlyThatRecord) {
  std::vector<li::Record> records = Records();
  // Volume1's name claims 200 bytes in a one-slot record.
  records[3].data[5] = 200;
  ASSERT_TRUE(li::WriteMbrDisk(Image(0), 24576, kDisk1, kGroupGuid, "QvDg0", li::Config(records, "QvDg0", kGroupGuid, li::Options{})));
  int parsed = 0;
  ASSERT_NE(AddDynamic(0, &parsed), nullptr);
  EXPECT_EQ(parsed, 1);
  const auto vols = DynamicVolumes();
  EXPECT_EQ(vols.count("Volume1"), 0u);
  EXPECT_EQ(vols.size(), 3u);
}

// GUID texts of disks the channel does not list; the "(%x)" owner suffix of a
// listed agent disk comes with the rebuild over a test agent.
TEST_F(LdmTest, GuidTextsOfAgentsDisks) {
  const BYTE text[] = "d1d1d1d1-1111";
  const BYTE bytes[2] = {0xAB, 0x01};
  struct Case {
    int fl16;
    DWORD disk;
    const BYTE* src;
    DWORD count;
    int skip;
    const char* want;
  } cases[] = {
      {0, 3, text, 13, 1, "d1d1d1d11111"},      // own disk
      {0, 10001, text, 13, 1, "d1d1d1d11111"},  // agent disk the channel does not list: no owner suffix
      {0, 10002, text, 13, 0, "d1d1d1d1-1111"},
      {1, 10001, bytes, 2, 0, "ab01"},
      {0, 3, text, 0, 1, ""},
  };
  for (const Case& c : cases) {
    char out[VMDB_GUID_TEXT_SIZE];
    EXPECT_EQ(CreateDynamicGUIDwithUniqueID(c.fl16, c.disk, c.src, c.count, c.skip, out), c.want[0] ? 1 : 0) << c.want;
    EXPECT_STREQ(out, c.want);
  }
}

}  // namespace
