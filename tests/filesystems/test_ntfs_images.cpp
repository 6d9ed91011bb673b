// The NTFS reader on images made by mkntfs, ntfscp and the libntfs-3g test
// helper: the volume layer enters the volume with its geometry and label, the
// MFT run list places every record where sleuthkit finds it, and file reads
// give the bytes icat gives.
#include "NtfsImageFixture.h"

#include "filesystems/NtfsInternal.h"

#include "admin/KzCliConf.h"
#include "foundation/WinUtilsVolumes.h"
#include "manager/MgrClasses.h"
#include "volumes/VMReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace ntfs_test;

#ifdef NTFS_FIXTURE_PROGRAM
// Null when the build gives no NTFS_FIXTURE_PROGRAM; each test that runs the helper checks this
// first and skips itself, so the remaining tests run without it.
const char* const kFixture = NTFS_FIXTURE_PROGRAM;
#else
const char* const kFixture = nullptr;
#endif

// Every record in use that fls names lies where the $MFT's clusters put it,
// and holds its own number; a record straddling two runs is read in halves.
void CheckRecordPlaces(FS_VOLUME_INFO_def* v, const std::string& image, const std::vector<Listed>& streams) {
  // The caller must have run NTFSInitVolumeInfo on the volume. The places the reader calculates
  // are compared with the cluster list of stream 128-1 of record 0, which is the $MFT's own data.
  NTFS_VOLUME_INFO_def* n = static_cast<NTFS_VOLUME_INFO_def*>(v->pvFSVolumeInfo);
  const std::vector<QWORD> clusters = Clusters(image, 0, "128-1");
  ASSERT_FALSE(clusters.empty());
  const QWORD clusterBytes = v->bSectorsPerCluster * 512ull;
  // Turns a byte offset in the $MFT into a sector of the volume: the cluster holding the byte,
  // times the sectors per cluster, plus the sectors into that cluster. With 4 KB clusters, record
  // 5 starts at byte 5120, so it lies in clusters[1], two sectors in.
  auto sectorOf = [&](QWORD byte) { return clusters[byte / clusterBytes] * v->bSectorsPerCluster + byte % clusterBytes / 512; };
  for (const Listed& l : streams) {
    // Starts at a value other than 0, so that a call which leaves it unwritten does not pass for a
    // record in one piece.
    QWORD second = 99;
    const QWORD first = CalcMFTStartSector(n, l.qwRecord, &second);
    const QWORD a = sectorOf(l.qwRecord * 1024), b = sectorOf(l.qwRecord * 1024 + 512);
    ASSERT_EQ(first, a) << "record " << l.qwRecord;
    // A second sector of 0 means that the record's two 512-byte halves are adjacent. Only a record
    // split between runs, possible with 512-byte clusters, reports where its second half lies.
    ASSERT_EQ(second, b == a + 1 ? 0 : b) << "record " << l.qwRecord;
    BYTE record[1024];
    ASSERT_EQ(1, NTFSReadMFTRecord(v, l.qwRecord, record)) << l.qwRecord;
    EXPECT_EQ(LoadLe32(record + 44), l.qwRecord);
  }
}

// Every data stream fls lists (but the sparse bad-cluster list) reads as icat
// gives it.
void CheckReads(FS_VOLUME_INFO_def* v, const std::string& image, const std::vector<Listed>& streams) {
  for (const Listed& l : streams) {
    if (l.qwRecord == 8) continue;
    std::string data;
    EXPECT_TRUE(ReadWhole(v, l, &data)) << l.sName;
    // The type and id are part of the address given to icat, so a named stream is compared with
    // its own bytes and not with the unnamed stream of the same record.
    const std::string expect = Output("icat " + image + " " + std::to_string(l.qwRecord) + "-" + l.sTypeId);
    EXPECT_TRUE(data == expect) << l.sName << ": " << data.size() << " bytes read, icat gives " << expect.size();
  }
}

// Gives the same bytes for the same size and seed, so a test can build its expectation again
// instead of keeping it. Since i * 31 repeats every 256 bytes, the i / 509 term is what makes
// sectors differ: with seed 1, byte 0 is 1 and byte 512 is 2. Without it, a read of the wrong
// sector could go unnoticed.
std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 + seed + i / 509);
  return s;
}

// The parameter is the cluster size in bytes, as it is passed to mkntfs with -c.
class ClusterSizeTest : public NtfsImageTest, public ::testing::WithParamInterface<int> {};

// Enters one volume per cluster size and compares its geometry with what fsstat and ntfsinfo
// print, then checks the label's way into the client listing, the volume group lookup and the text
// dump. Only after NTFSInitVolumeInfo does it go on to the records and the file contents.
TEST_P(ClusterSizeTest, TheVolumeIsEnteredWithItsGeometryRecordsAndFiles) {
  const int cs = GetParam();
  const std::string label = "Vol" + std::to_string(cs);
  ASSERT_TRUE(Make("-c " + std::to_string(cs) + " -L " + label));
  ASSERT_TRUE(Put("tiny.txt", "hello\n"));
  ASSERT_TRUE(Put("r600", Pattern(600, 1)));
  ASSERT_TRUE(Put("big.bin", Pattern(300000, 2)));
  // Together with the next stream this gives one record three data streams: the unnamed one, a
  // short one and one of 70,000 bytes, which cannot fit in a 1 KB record. Reads have to tell them
  // apart by name or id, not by record number alone.
  ASSERT_TRUE(Put("big.bin", "a resident stream", "note"));
  ASSERT_TRUE(Put("big.bin", Pattern(70000, 3), "large"));
  FS_VOLUME_INFO_def* v = Enter();
  ASSERT_NE(v, nullptr);
  const std::string fs = Output("fsstat " + Image());
  EXPECT_EQ(v->bFileSystemType, FS_TYPE_NTFS);
  EXPECT_EQ(v->wBytesPerSector, 512);
  EXPECT_EQ(v->bSectorsPerCluster * 512, std::stoi(Field(fs, "Cluster Size: ")));
  // fsstat prints the number of the last sector, counted from 0, so the size is one more.
  EXPECT_EQ(v->qwSize, std::stoull(Field(fs, "Total Sector Range: 0 - ")) + 1);
  EXPECT_STREQ(v->szLogicalName, Field(fs, "Volume Name: ").c_str());
  EXPECT_STREQ(v->szLogicalName, label.c_str());
  // The label is listed to the command-line client and names the volume in
  // a volume group.
  char text[600];
  DWORD size = sizeof text;
  ASSERT_EQ(1, KZCLI_GetVolumeLabelName(0, text, &size));
  EXPECT_STREQ(text, (label + ",9abc").c_str());
  // The lookup takes the word "Label", a space and the name, and returns the signature that the
  // listing above printed in hexadecimal. A label that no volume carries gives 0.
  EXPECT_EQ(MGR_GetSignatureForVolume(("Label " + label).c_str()), 0x9abcu);
  EXPECT_EQ(MGR_GetSignatureForVolume("Label Other"), 0u);
  // The volume database's text dump (vminfo.txt) shows it on the partition.
  std::vector<char> dump(VM_DUMP_BUFFER_SIZE);
  // Passes in the size of the buffer and comes back as the length of the text, which bounds the
  // search below.
  DWORD dumped = VM_DUMP_BUFFER_SIZE;
  ASSERT_EQ(1, VM_S_DumpDataBaseToBuffer(dump.data(), &dumped, 512));
  EXPECT_NE(std::string(dump.data(), dumped).find("\tLabel\t\t\t=\t" + label + "\n"), std::string::npos);
  auto* n = static_cast<NTFS_VOLUME_INFO_def*>(v->pvFSVolumeInfo);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->qwMFTStartSector, std::stoull(Field(fs, "First Cluster of MFT: ")) * v->bSectorsPerCluster);
  // The same place asked of a second tool, this time as a cluster number, hence the division.
  EXPECT_EQ(n->qwMFTStartSector / v->bSectorsPerCluster,
            std::stoull(Field(Output("ntfsinfo -m " + Image()), "LCN of Data Attribute for FILE_MFT: ")));
  // 4 KB index records: clusters per index record below 4 KB clusters, the
  // 0xF4 form above.
  if (cs <= 4096) {
    // Eight sectors are one 4 KB index record, whatever the smaller cluster size is.
    EXPECT_EQ(n->wDefaultSectorsPerIndex, 8);
    EXPECT_EQ(n->iScanBufferSectors, 32);
  } else {
    // Above 4 KB an index record takes a whole cluster: 16 sectors at 8 KB, and 128 at 64 KB,
    // which is exactly the scan buffer expected here.
    EXPECT_EQ(n->wDefaultSectorsPerIndex, v->bSectorsPerCluster);
    EXPECT_EQ(n->iScanBufferSectors, 128);
  }
  ASSERT_EQ(1, NTFSInitVolumeInfo(v));
  // The mirror's place is known twice, from the boot sector and from the $MFTMirr record; on an
  // undamaged volume both must agree.
  EXPECT_EQ(n->qwMFTMirrorStartSectorByRecord, n->qwMFTMirrorStartSectorByBoot);
  const std::vector<Listed> streams = DataStreams(Image());
  // The checks below loop over this list and would pass without testing anything if it were empty.
  ASSERT_GT(streams.size(), 15u);
  CheckRecordPlaces(v, Image(), streams);
  CheckReads(v, Image(), streams);
}

INSTANTIATE_TEST_SUITE_P(Ntfs, ClusterSizeTest, ::testing::Values(512, 1024, 2048, 4096, 8192, 16384, 32768, 65536));

TEST_F(NtfsImageTest, AnEmptyLabelReadsNoLabel) {
  ASSERT_TRUE(Make("-c 4096", "8M"));
  // The argument is the volume's size in sectors and has to match the image: 8 MB / 512 = 16384.
  FS_VOLUME_INFO_def* v = Enter(16384);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->szLogicalName, "No Label");
}

TEST_F(NtfsImageTest, ResidentAndWholeSectorReadsTakeTheirOffsetsAsSpecified) {
  ASSERT_TRUE(Make("-c 4096"));
  // The 600 bytes fit inside the 1 KB record, while the 8192 bytes need two clusters, so the two
  // files take the two read paths with their different offset rules.
  const std::string r600 = Pattern(600, 5), big = Pattern(8192, 6);
  ASSERT_TRUE(Put("r600", r600));
  ASSERT_TRUE(Put("big", big));
  FS_VOLUME_INFO_def* v = Enter();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(1, NTFSInitVolumeInfo(v));
  std::map<std::string, QWORD> records;
  for (const Listed& l : DataStreams(Image())) records[l.sName] = l.qwRecord;
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  fd->qwFileRefIndex = records["r600"];
  BYTE buffer[2048];
  EXPECT_EQ(512u, NTFS_S_ReadFileOnVolume(v, fd, buffer, 0, 512));
  EXPECT_EQ(0, memcmp(buffer, r600.data(), 512));
  // Only 600 - 512 = 88 bytes are left after the first sector, and the short count is returned
  // instead of a failure.
  EXPECT_EQ(88u, NTFS_S_ReadFileOnVolume(v, fd, buffer, 512, 512));
  EXPECT_EQ(0, memcmp(buffer, r600.data() + 512, 88));
  EXPECT_EQ(600u, NTFS_S_ReadFileOnVolume(v, fd, buffer, 100, 2000));  // any other offset: from the start
  EXPECT_EQ(0, memcmp(buffer, r600.data(), 600));
  FreeFileInfoEntry(fd);
  fd = GetFreeFileInfoEntry();
  fd->qwFileRefIndex = records["big"];
  // Offset 700 is rounded down to 512 and length 1000 down to one sector.
  EXPECT_EQ(512u, NTFS_S_ReadFileOnVolume(v, fd, buffer, 700, 1000));  // whole sectors: the second one
  EXPECT_EQ(0, memcmp(buffer, big.data() + 512, 512));
  EXPECT_EQ(0u, NTFS_S_ReadFileOnVolume(v, fd, buffer, 0, 500));       // under a sector: nothing
  EXPECT_EQ(0u, NTFS_S_ReadFileOnVolume(v, fd, buffer, 8192, 512));    // past the end
  // The last two sectors of the file: 7168 + 1024 is exactly 8192, so nothing is cut off.
  EXPECT_EQ(1024u, NTFS_S_ReadFileOnVolume(v, fd, buffer, 7168, 1024));
  EXPECT_EQ(0, memcmp(buffer, big.data() + 7168, 1024));
  FreeFileInfoEntry(fd);
}

TEST_F(NtfsImageTest, FragmentedFilesAndAnMFTWithAttributeListsAreReadWhole) {
  if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  ASSERT_TRUE(Make("-c 1024 -L frag", "16M"));
  const std::string helper = std::string(kFixture) + " " + Image();
  ASSERT_EQ(0, Sh(helper + " mkdir /d1 && " + helper + " mkdir /d1/d2"));
  ASSERT_EQ(0, Sh(helper + " fragment /d1/d2 frag 3000000"));
  ASSERT_EQ(0, Sh(helper + " link /d1/d2/frag / hardlink"));
  FS_VOLUME_INFO_def* v = Enter(32768);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(1, NTFSInitVolumeInfo(v));
  auto* n = static_cast<NTFS_VOLUME_INFO_def*>(v->pvFSVolumeInfo);
  // The $MFT itself needs an attribute list: its runs come from two records.
  EXPECT_GT(n->dwMFTSectorsCount, 1u);
  const std::vector<Listed> streams = DataStreams(Image());
  ASSERT_GT(streams.size(), 1000u);
  CheckRecordPlaces(v, Image(), streams);
  std::vector<Listed> wanted;
  // All records had their places checked above, but the contents are compared only for the
  // fragmented file, its hard link and the records below 16, as each comparison runs icat once.
  for (const Listed& l : streams)
    if (l.sName.find("frag") != std::string::npos || l.sName == "hardlink" || l.qwRecord < 16) wanted.push_back(l);
  ASSERT_GE(wanted.size(), 2u);
  CheckReads(v, Image(), wanted);
  // The fragmented file's table: its $DATA pieces adjacent, the base record's first.
  const auto hardlink = std::find_if(wanted.begin(), wanted.end(), [](const Listed& l) { return l.sName == "hardlink"; });
  ASSERT_NE(hardlink, wanted.end());
  // The steps build on each other: the record is read into the volume's own buffer, made the base
  // record, and BuildFileAttrList then gathers the attributes of it and its extension records. The
  // index found afterwards is valid only for this list.
  ASSERT_EQ(1, NTFSReadMFTRecord(v, hardlink->qwRecord, n->abMFTRecord));
  NtfsSetBaseRecord(n, n->abMFTRecord, hardlink->qwRecord);
  ASSERT_EQ(1, BuildFileAttrList(v));
  int i = 0;
  ASSERT_EQ(1, FindFileAttrInList(v, NTFS_FA_DATA, &i));
  // Slot 0 is the base record; the pieces from extension records come after it.
  EXPECT_EQ(n->sFAsList[i].wRecordSlot, 0);
  int pieces = 0;
  // Counting up to the first other type finds every piece only because the list is sorted by type,
  // which the last loop checks.
  for (; i < n->iFAsCount && n->sFAsList[i].dwType == NTFS_FA_DATA; ++i) ++pieces;
  EXPECT_GT(pieces, 2);
  EXPECT_GT(n->iRecords, 2);
  for (int k = 1; k < n->iFAsCount; ++k) EXPECT_LE(n->sFAsList[k - 1].dwType, n->sFAsList[k].dwType);
  NTFSFreeScanChunks(n);
}

// $MFT's record 0 unreadable at its place: the mirror is used when its two
// places agree or only one is known, and the volume refused when they differ.
TEST_F(NtfsImageTest, AnUnreadableMFTIsReadThroughItsMirror) {
  ASSERT_TRUE(Make("-c 4096"));
  ASSERT_TRUE(Put("file", Pattern(20000, 9)));
  FS_VOLUME_INFO_def* v = Enter();
  ASSERT_NE(v, nullptr);
  auto* n = static_cast<NTFS_VOLUME_INFO_def*>(v->pvFSVolumeInfo);
  // Both places are saved while the image is intact, because the steps below damage it one after
  // another and each builds on the damage before.
  const QWORD mft = n->qwMFTStartSector, mirror = n->qwMFTMirrorStartSectorByBoot;
  // A failed ASSERT in here leaves only the lambda; the test itself goes on.
  auto poke = [&](QWORD byte, const void* data, size_t size) {
    const int fd = open(Image().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(size), pwrite(fd, data, size, static_cast<off_t>(byte)));
    close(fd);
  };
  Listed file{};
  for (const Listed& l : DataStreams(Image()))
    if (l.sName == "file") file = l;
  // Record 0 is the $MFT itself, so 0 can only mean that the file was not found.
  ASSERT_NE(file.qwRecord, 0u);
  auto readsBack = [&] {
    std::string data;
    return ReadWhole(v, file, &data) && data == Pattern(20000, 9);
  };
  // Overwrites the "FILE" mark at the start of record 0, which makes the record invalid at its
  // normal place.
  poke(mft * 512, "XXXX", 4);
  ASSERT_EQ(1, NTFSInitVolumeInfo(v));
  EXPECT_EQ(n->qwMFTMirrorStartSectorByRecord, mirror);
  EXPECT_TRUE(readsBack());
  // Only the boot sector's place known ($MFTMirr's record unreadable too).
  poke(mft * 512 + 1024, "XXXX", 4);
  ASSERT_EQ(1, NTFSInitVolumeInfo(v));
  // Zero stands for a place that is not known, so the boot sector's value is used alone.
  EXPECT_EQ(n->qwMFTMirrorStartSectorByRecord, 0u);
  EXPECT_TRUE(readsBack());
  // Both known and different: refused.
  poke(mft * 512 + 1024, "FILE", 4);
  BYTE other[8] = {1};
  // Bytes 56 to 63 of the boot sector hold the mirror's cluster, little-endian, so this moves it
  // to cluster 1, while the record restored just before still names the old place.
  poke(56, other, 8);
  EXPECT_EQ(0, NTFSInitVolumeInfo(v));
}

TEST_F(NtfsImageTest, AByteSwappedBootSectorReadsTheSameGeometry) {
  ASSERT_TRUE(Make("-c 2048 -L swap"));
  FS_VOLUME_INFO_def* v = Enter();
  ASSERT_NE(v, nullptr);
  // The values are copied first because NTFSBoot fills the same structure again further down.
  const QWORD size = v->qwSize;
  const BYTE spc = v->bSectorsPerCluster;
  const QWORD mft = static_cast<NTFS_VOLUME_INFO_def*>(v->pvFSVolumeInfo)->qwMFTStartSector;
  EXPECT_EQ(v->flBigEndian, 0u);
  std::string boot = ReadWholeFile(Image()).substr(0, 512);
  auto swap = [&](size_t at, size_t width) { std::reverse(boot.begin() + at, boot.begin() + at + width); };
  // Pairs of offset and width for the multi-byte fields, ending with the mark at 510. The sectors
  // per cluster at offset 13 are a single byte and have no byte order to swap.
  for (auto [at, width] : std::vector<std::pair<size_t, size_t>>{{11, 2}, {40, 8}, {48, 8}, {56, 8}, {68, 4}, {510, 2}})
    swap(at, width);
  const int fd = open(Image().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(512, pwrite(fd, boot.data(), 512, 0));
  close(fd);
  ASSERT_EQ(1, NTFSBoot(v));
  EXPECT_EQ(v->flBigEndian, 1u);
  EXPECT_EQ(v->qwSize, size);
  EXPECT_EQ(v->bSectorsPerCluster, spc);
  EXPECT_EQ(v->wBytesPerSector, 512);
  EXPECT_EQ(static_cast<NTFS_VOLUME_INFO_def*>(v->pvFSVolumeInfo)->qwMFTStartSector, mft);
  // No mark and no "NTFS": refused.
  boot[510] = 0;
  int w = open(Image().c_str(), O_RDWR);
  ASSERT_EQ(512, pwrite(w, boot.data(), 512, 0));
  EXPECT_EQ(0, NTFSBoot(v));
  boot[510] = 0x55;
  boot[3] = 'X';
  ASSERT_EQ(512, pwrite(w, boot.data(), 512, 0));
  close(w);
  EXPECT_EQ(0, NTFSBoot(v));
}

// The MFT bitmap of 20 sectors in one extent fills chunks of 8, 8 and 4.
TEST_F(NtfsImageTest, TheMFTBitmapIsReadInChunksOfEightSectors) {
  // 81,920 records: a volume of at least 48 MB can hold them.
  ASSERT_TRUE(Make("-c 512", "64M"));
  FS_VOLUME_INFO_def* v = Enter(131072);
  ASSERT_NE(v, nullptr);
  auto* n = static_cast<NTFS_VOLUME_INFO_def*>(v->pvFSVolumeInfo);
  // Point $MFT's $BITMAP at 20 sectors of a known pattern at sector 0x7000.
  std::string image = ReadWholeFile(Image());
  const size_t record = n->qwMFTStartSector * 512;
  // Points into the in-memory copy of the image, so the edits below reach the disk only with the
  // pwrite of the record. That copy still has its update sequence applied, so edits must stay
  // clear of the last two bytes of each sector.
  BYTE* rec = reinterpret_cast<BYTE*>(&image[record]);
  BYTE* attr = FindFileAttr(rec, NTFS_FA_BITMAP, 0);
  ASSERT_NE(attr, nullptr);
  ASSERT_EQ(LoadLe32(attr), NTFS_FA_BITMAP);
  // The attribute has to be non-resident already: only then do offsets 32 and 48 hold the run
  // list's position and the data size.
  ASSERT_EQ(attr[8], 1);
  StoreLe64(attr + 48, 20 * 512);
  BYTE* runs = attr + LoadLe16(attr + 32);
  // One run: 0x21 announces one length byte and two offset bytes, 0x14 is 20 clusters, 00 70 is
  // cluster 0x7000, and the final 0 ends the list. With 512-byte clusters, cluster and sector
  // numbers are the same.
  const BYTE bitmapRuns[] = {0x21, 0x14, 0x00, 0x70, 0x00};
  memcpy(runs, bitmapRuns, sizeof bitmapRuns);
  const std::string pattern = Pattern(20 * 512, 4);
  const int fd = open(Image().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1024, pwrite(fd, rec, 1024, static_cast<off_t>(record)));
  ASSERT_EQ(static_cast<ssize_t>(pattern.size()), pwrite(fd, pattern.data(), pattern.size(), 0x7000 * 512));
  close(fd);
  ASSERT_EQ(1, NTFSInitVolumeInfo(v));
  ASSERT_EQ(1, CreateMFTBitMap(v));
  EXPECT_EQ(n->qwMFTBitMapBytes, 10240u);
  std::string joined;
  int chunks = 0;
  // Whole chunks are joined, including the unused end of the last one, so that the end can be
  // checked as well.
  for (NTFS_MFT_BITMAP_CHUNK_def* c = n->psMFTBitMap; c; c = c->psNext, ++chunks)
    joined.append(reinterpret_cast<const char*>(c->abBits), sizeof c->abBits);
  EXPECT_EQ(chunks, 3);
  EXPECT_TRUE(joined.substr(0, pattern.size()) == pattern);
  // Three chunks of 4096 bytes are 12288; less the 10240 of the bitmap, 2048 remain, and they must
  // be zero.
  EXPECT_EQ(joined.substr(pattern.size()), std::string(2048, '\0'));
  EXPECT_EQ(1, FreeMFTBitMap(v));
  EXPECT_EQ(n->psMFTBitMap, nullptr);
}

TEST_F(NtfsImageTest, TheDirtyFlagOfTheVolumeIsRead) {
  if (!kFixture || !HaveTool("ntfsfix")) GTEST_SKIP() << "libntfs-3g or ntfsfix is not installed";
  const std::string image = root / "devices/ntfs.img";
  ASSERT_EQ(0, Sh("truncate -s 16M " + image + " && mkntfs -F -f -q " + image));
  const std::string device = "\\\\.\\ntfs.img";
  // Neither 0 nor 1, so the first check shows that the call really wrote its result.
  DWORD dirty = 7;
  ASSERT_EQ(1, WinUtils_S_GetDirtyBitOfVolume(device.c_str(), &dirty));
  EXPECT_EQ(dirty, 0u);
  ASSERT_EQ(0, Sh(std::string(kFixture) + " " + image + " dirty"));
  // The image is changed behind the reader's back between the calls, so each call has to read the
  // flag from the disk again.
  ASSERT_EQ(1, WinUtils_S_GetDirtyBitOfVolume(device.c_str(), &dirty));
  EXPECT_EQ(dirty, 1u);
  ASSERT_EQ(0, Sh("ntfsfix -d " + image));
  ASSERT_EQ(1, WinUtils_S_GetDirtyBitOfVolume(device.c_str(), &dirty));
  EXPECT_EQ(dirty, 0u);
}

}  // namespace
