// The continuous-data receiver over a server image disk: records appended
// to the job's pair (checked by an independent reader against the volume),
// header-only records read locally, the pair size rule, the property saves,
// records refused for their range, and records of jobs that are not live.
#include "cow/ContJob.h"
#include "cow/Csm.h"
#include "cow/Scs.h"
#include "datamover/ImageDiskFixture.h"
#include "foundation/Crc32.h"
#include "volumes/VMDB.h"

#include <filesystem>
#include <fstream>

namespace {

// Runs the continuous-data receiver against a scratch FAT16 disk image and looks at what it leaves
// behind. Each test posts records one at a time, waits until the receiver is idle, then checks the
// pair files, the job's clone, its in-progress section or the trace. Record contents and checksums
// come from the same image that the server reads, so the appended data can be compared with that
// image. The set-up must have registered the volume and the job before the first record is posted.
constexpr QWORD kFirst = 2048, kSectors = 32768;
constexpr DWORD kJob = 900;

class CdpReceiverTest : public datamover_test::ImageDiskTest {
 public:
  void SetUp() override {
    ImageDiskTest::SetUp();
    if (IsSkipped()) return;
    // The 2,048 sectors after the partition keep a record that runs slightly past the volume
    // inside the image file.
    ASSERT_EQ(0, MakeFat16ImageDisk(Image(), kFirst, kSectors, kFirst + kSectors + 2048));
    ASSERT_EQ(0, WriteNumberedBlocks(Image(), kFirst, kSectors));
    ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
    FS_VOLUME_INFO_def* v = VolumeAt(kFirst);
    ASSERT_NE(nullptr, v);
    volume = v->dwVolumeSignature;
    ASSERT_FALSE(IsListEmpty(&VMDB_sPhysicalDiskList));
    // The cast needs the list link to be the first member of the disk structure. The signature is
    // kept instead of a pointer, so it stays usable after a later volume update.
    disk = reinterpret_cast<VMDB_PHYSICAL_DISK*>(VMDB_sPhysicalDiskList.Flink)->dwDiskSignature;
    ASSERT_EQ(1, SCS_S_Init());
    // The job is tied to the volume's signature, so the volume update has to come first.
    ASSERT_EQ(1, CONT_JOB_S_Add(kJob, 1000, 5, volume));
  }
  void StopUsers() override {
    SCS_S_Stop();
    if (HasFailure())
      for (const std::string& l : TraceLines())
        if (l.find("SCS_") != std::string::npos || l.find("CONT_JOB") != std::string::npos) printf("%s\n", l.c_str());
  }

  // The image's sectors [first, first + n) of the disk.
  std::string Sectors(QWORD first, DWORD n) {
    std::ifstream f(Image(), std::ios::binary);
    // Zero-filled beforehand, so a read past the image's end still yields n sectors.
    std::string s(n * 512, '\0');
    f.seekg(static_cast<std::streamoff>(first * 512));
    f.read(&s[0], s.size());
    return s;
  }
  // Posts a record of n sectors from physical sector first; data records
  // carry the image's sectors, headers their checksum (or a wrong one).
  void Post(DWORD code, DWORD job, QWORD first, DWORD n, bool goodSum = true, DWORD diskId = 0, DWORD time = 10) {
    // A failed ASSERT in here only leaves this helper; the calling test goes on. The data always
    // come from the first image, even when diskId names another disk.
    CONT_DATA_HEADER_def* h = SCS_S_GetNewContDataForComm();
    ASSERT_NE(nullptr, h);
    const std::string data = Sectors(first, n);
    // Numbered from 1 in each test, whatever the job or command; the IDs in the expected trace
    // lines, such as [0x3], count the posts.
    h->DataID = static_cast<INT>(++dataId);
    h->JOB = static_cast<INT>(job);
    h->StartSector = static_cast<LONGLONG>(first);
    h->LengthInSectors = static_cast<INT>(n);
    h->DiskID = diskId ? diskId : disk;
    h->UniqeRelativeTimeStamp = static_cast<INT>(time);
    // Flipping the lowest bit gives a checksum that can't match the sectors.
    h->DataSignature = CalcHashValueWithLength(data.data(), 0xFFFFFFFFu, data.size()) ^ (goodSum ? 0 : 1);
    if (code == CONT_C2S_COMMAND_DATA) {
      h->AllocMemSize = static_cast<INT>(n * 512);
      h->pbData = CSM_S_AllocBuffer(n * 512);
      ASSERT_NE(nullptr, h->pbData);
      memcpy(h->pbData, data.data(), data.size());
    }
    ASSERT_EQ(1, SCS_S_PostMessage(code, h, job));
    // Without this wait the checks could look at files and job state before the record was
    // handled.
    ASSERT_EQ(1, SCS_S_WaitIdle(30000));
  }
  // The pair file of the job on its location, or "".
  std::string PairFile(INT n, bool control, DWORD job = kJob) {
    const std::string want = "Data" + std::to_string(n) + (control ? ".ctl" : ".dat");
    // The job's folder is matched two levels above the file, so a file of the same name under
    // another job isn't taken.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.Path()))
      if (e.path().filename() == want && e.path().parent_path().parent_path().filename() == "JOB" + std::to_string(job))
        return e.path().string();
    return "";
  }
  QWORD Size(INT n, bool control, DWORD job = kJob) {
    const std::string f = PairFile(n, control, job);
    // A missing file and an empty one both give 0.
    return f.empty() ? 0 : std::filesystem::file_size(f);
  }
  std::string State() {
    CONT_JOB_def j;
    return CONT_JOB_S_GetContinuousJobClone(kJob, &j, 1) ? std::to_string(j.dwState) : "";
  }
  std::string InProgressValue(const std::string& key) {
    const std::string s = Section(InProgress(), "JOB" + std::to_string(kJob));
    // The key must start a line but is matched as a prefix, so a longer key standing earlier in
    // the section would be found instead.
    const size_t at = s.find("\n" + key);
    if (at == std::string::npos) return "";
    const size_t eq = s.find('=', at), end = s.find('\n', eq);
    std::string v = s.substr(eq + 1, end - eq - 1);
    v.erase(0, v.find_first_not_of(" \t"));
    return v.substr(0, v.find_last_not_of(" \t\r") + 1);
  }

  DWORD volume = 0, disk = 0, dataId = 0;
};

TEST_F(CdpReceiverTest, DataRecordsAppendTheirSectorsAndOneIndexEntryPerSector) {
  Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + 100, 1);
  Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + 9000, 16);
  Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + 20000, 31, true, 0, 77);
  // 1 + 16 + 31 = 48 sectors: 24,576 data bytes and 576 index bytes.
  EXPECT_EQ(48u * 512, Size(0, false));
  EXPECT_EQ(48u * 12, Size(0, true));
  const std::string check = std::string("python3 ") + QV_TESTS_DIR + "/cow/tools/cdp_pair_check.py " + PairFile(0, false) +
                            " " + PairFile(0, true) + " " + Image() + " " + std::to_string(kFirst) + " 48";
  EXPECT_EQ(0, Sh(check));
  CONT_JOB_def j;
  ASSERT_EQ(1, CONT_JOB_S_GetContinuousJobClone(kJob, &j, 1));
  EXPECT_EQ(3, j.iRecords);
  EXPECT_EQ(48u, j.dwSectors);
  EXPECT_EQ("1", State());
}

TEST_F(CdpReceiverTest, AHeaderIsReadFromTheServersDiskWhenItsChecksumMatchesElseItsDataIsAskedFor) {
  Post(CONT_C2S_COMMAND_HEADER, kJob, kFirst + 500, 8);
  EXPECT_TRUE(TraceHas("sending CONT_S2C_COMMAND_DISCARD_DATA command for [0x1]"));
  EXPECT_EQ(8u * 512, Size(0, false));
  Post(CONT_C2S_COMMAND_HEADER, kJob, kFirst + 600, 8, false);
  EXPECT_TRUE(TraceHas("sending CONT_S2C_COMMAND_REQUEST_DATA command for [0x2]"));
  // Still the first header's 4,096 bytes: a header with a wrong checksum appends nothing.
  EXPECT_EQ(8u * 512, Size(0, false));
  EXPECT_EQ(0, Sh(std::string("python3 ") + QV_TESTS_DIR + "/cow/tools/cdp_pair_check.py " + PairFile(0, false) + " " +
                  PairFile(0, true) + " " + Image() + " " + std::to_string(kFirst) + " 8"));
  // A job that is not live: a header is answered with 276, data with nothing.
  Post(CONT_C2S_COMMAND_HEADER, 901, kFirst + 500, 8);
  EXPECT_TRUE(TraceHas("sending CONT_S2C_COMMAND_DISCARD_DATA command for [0x3]"));
  Post(CONT_C2S_COMMAND_DATA, 901, kFirst + 500, 8);
  EXPECT_FALSE(TraceHas("command for [0x4]"));
  EXPECT_EQ(0u, Size(0, false, 901));
  EXPECT_EQ(0u, CSM_S_GetTotalAllocated());  // every buffer went back
}

TEST_F(CdpReceiverTest, APairTakesRecordsUntilItsDataAndTwelveBytesASectorPassTheLimit) {
  Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + 100, 1);
  // Only the data file is stretched, not its index, so from here the pair is good for size checks
  // alone.
  std::filesystem::resize_file(PairFile(0, false), 11000000);
  Post(CONT_C2S_COMMAND_HEADER, kJob, kFirst + 4096, 1000);  // 11,000,000 + 12,000: below
  EXPECT_EQ(11000000u + 512000, Size(0, false));
  std::filesystem::resize_file(PairFile(0, false), 134210000);
  Post(CONT_C2S_COMMAND_HEADER, kJob, kFirst + 4096, 1000);  // 134,222,000: the next pair
  // The record goes whole into the next pair; no part of it is added to the old one.
  EXPECT_EQ(134210000u, Size(0, false));
  EXPECT_EQ(512000u, Size(1, false));
  EXPECT_EQ(12000u, Size(1, true));
  CONT_JOB_def j;
  ASSERT_EQ(1, CONT_JOB_S_GetContinuousJobClone(kJob, &j, 1));
  EXPECT_EQ(1, j.iDataFileNumber);
}

TEST_F(CdpReceiverTest, PropertiesAreSavedOnceTheSectorsSinceTheLastSaveReach2048) {
  // 66 records of 31 sectors, laid end to end without overlap.
  for (int i = 0; i < 66; ++i) Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + 8192 + 31 * i, 31);  // 2,046
  Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + 100, 1);
  EXPECT_EQ("0", InProgressValue("Cont size in sectors"));  // 2,047: nothing saved
  Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + 101, 1);
  EXPECT_EQ("2048", InProgressValue("Cont size in sectors"));
}

TEST_F(CdpReceiverTest, ARecordPastItsExtentStopsProtectionAndOneOfAnotherVolumeChangesNothing) {
  // A second server disk with a volume of its own.
  const std::string second = root / "disks/PHYSICALDRIVE1";
  // Same layout as the first disk but another label ID, which tells the two apart. mkfs.fat counts
  // 1 KiB blocks, so 16384 is the partition's 32,768 sectors.
  ASSERT_EQ(0, Sh("truncate -s " + std::to_string((kFirst + kSectors + 2048) * 512) + " " + second +
                  "; printf 'label: dos\\nlabel-id: 0x5678ef01\\nstart=2048, size=32768, type=6\\n' | sfdisk -q " +
                  second + "; mkfs.fat -F 16 --offset 2048 " + second + " 16384"));
  // The second disk enters the list only through a new update.
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  DWORD other = 0;
  for (LIST_ENTRY* e = VMDB_sPhysicalDiskList.Flink; e != &VMDB_sPhysicalDiskList; e = e->Flink)
    if (reinterpret_cast<VMDB_PHYSICAL_DISK*>(e)->dwDiskSignature != disk)
      other = reinterpret_cast<VMDB_PHYSICAL_DISK*>(e)->dwDiskSignature;
  ASSERT_NE(0u, other);
  // One good record first, so that "changes nothing" is measured against a pair of 512 bytes.
  Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + 100, 1);
  Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + 10, 4, true, other);    // its sectors are another volume's
  Post(CONT_C2S_COMMAND_HEADER, kJob, kFirst + 10, 4, true, other);  // likewise: dropped, nothing read
  EXPECT_TRUE(TraceHas("sending CONT_S2C_COMMAND_DISCARD_DATA command for [0x3]"));
  EXPECT_EQ(512u, Size(0, false));
  EXPECT_EQ("1", State());
  // Before the partition (the partition table's sectors): no volume of the
  // job's; a disk the server doesn't know: no mapping at all.
  Post(CONT_C2S_COMMAND_DATA, kJob, kFirst + kSectors - 10, 20);
  // The record starts 10 sectors before the volume's end and is 20 long. Not even the 10 sectors
  // that fit are written.
  EXPECT_EQ(512u, Size(0, false));
  EXPECT_EQ("2", State());
  // Saved at once, although the job holds just one sector, far below the 2,048 that trigger an
  // ordinary save.
  EXPECT_EQ("2", InProgressValue("Cont state"));
  EXPECT_EQ("2", InProgressValue("Continuous snapshot"));
}

}  // namespace
