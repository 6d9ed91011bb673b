// The NTFS catalog scan on images made by mkntfs, ntfscp and the libntfs-3g
// helper: the tree the catalog callbacks receive equals sleuthkit's listing
// (fls) with every file's times, size, attributes and security id as istat
// shows them; the walk's order and its end callbacks; directory indexes read
// through their in-use bitmap, across extents and with a missing allocation;
// the security look-up file checked by an independent reader against the
// descriptor stream icat gives; and descriptors in the agent layout.
#include "NtfsCatalogChecks.h"
#include "NtfsImageFixture.h"

#include "catalog/CatalogInfo.h"
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsMountTable.h"
#include "filesystems/NtfsScan.h"
#include "filesystems/NtfsSecurity.h"
#include "foundation/DataList.h"
#include "foundation/FileHeaders.h"
#include "foundation/HandleMgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

namespace {

using namespace ntfs_test;

#ifdef NTFS_FIXTURE_PROGRAM
const char* const kFixture = NTFS_FIXTURE_PROGRAM;
#else
const char* const kFixture = nullptr;
#endif

class NtfsScanTest : public NtfsImageTest {
 protected:
  void SetUp() override {
    NtfsImageTest::SetUp();
    if (IsSkipped()) return;
    FolderRepository::Get().Register(root / "repository");
    mkdir(FolderRepository::Get().FullPath("CAT7").c_str(), 0755);
    ASSERT_EQ(1, DATA_LIST_S_Init());
    memset(&cat, 0, sizeof cat);
    snprintf(cat.szPath, sizeof cat.szPath, "CAT7");
    cat.dwJobID = cat.dwCatalogedJobID = 7;
    cat.psObserver = &recorder.observer;
  }
  void TearDown() override {
    if (HasFailure()) {
      // The reader's trace explains most failures.
      const std::vector<std::string> lines = TraceLines();
      for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) printf("%s\n", lines[i].c_str());
    }
    NtfsImageTest::TearDown();
  }
  std::string Helper() { return std::string(kFixture) + " " + Image(); }
  FS_VOLUME_INFO_def* Volume(QWORD sectors = 65536) {
    FS_VOLUME_INFO_def* v = Enter(sectors);
    if (v && NTFSInitVolumeInfo(v) != 1) return nullptr;
    return v;
  }
  // Scans the volume; the walk's result.
  int Scan(FS_VOLUME_INFO_def* v) {
    const int result = ScanMFT(NTFS_ROOT_RECORD, v, 0, &cat);
    return result;
  }
  void FreeTree(FS_VOLUME_INFO_def* v) {
    if (v->psRootDirectory) {
      RemoveBranch(v->psRootDirectory);
      FreeFileInfoEntry(v->psRootDirectory);
    }
    v->psRootDirectory = v->psSecurityFile = nullptr;
  }
  // The catalog's tree equals fls's; every entry's fields equal istat's.
  void CheckAgainstSleuthkit(const std::set<std::string>& skipped) {
    ntfs_test::CheckAgainstSleuthkit(Image(), recorder, skipped);
  }
  CatalogInfo cat;
  Recorder recorder;
};

// A tree with a directory large enough for index records, hard links in one
// and in several directories, named streams, deleted entries, compressed and
// encrypted files and system attributes.
TEST_F(NtfsScanTest, TheCatalogTreeEqualsSleuthkitsListing) {
  if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  ASSERT_TRUE(Make("-c 1024 -L scan", "48M"));
  const std::string h = Helper();
  ASSERT_EQ(0, Sh(h + " mkdir /big && " + h + " files /big file 1200 && " + h + " mkdir /big/inner && " + h +
                  " mkdir /other && " + h + " mkdir /other/deep"));
  ASSERT_EQ(0, Sh(h + " files /other/deep d 30 && " + h + " delete /big/file5 && " + h + " delete /big/file77"));
  ASSERT_EQ(0, Sh(h + " link /big/file10 /big file10b && " + h + " link /big/file11 /other link11 && " + h +
                  " link /big/file11 /other/deep link11deep"));
  ASSERT_EQ(0, Sh(h + " attr /big/file20 800 && " + h + " attr /big/file21 4000 && " + h + " attr /other 6 && " +
                  h + " attr /big/file22 1"));
  ASSERT_TRUE(Put("plain", std::string(5000, 'p')));
  ASSERT_TRUE(Put("plain", "stream data", "extra"));
  FS_VOLUME_INFO_def* v = Volume(98304);
  ASSERT_NE(v, nullptr);
  const DWORD live = dwAllocatedFDNumber.load();
  ASSERT_EQ(1, Scan(v));
  EXPECT_EQ(0, cat.iErrorMark);
  EXPECT_EQ(0u, cat.dwRecordEvents);
  ASSERT_GT(recorder.entries.size(), 1200u);
  // The compressed and encrypted files are left out.
  CheckAgainstSleuthkit({"big/file20", "big/file21"});
  ASSERT_TRUE(recorder.entries.count("$Secure"));
  EXPECT_EQ(0x04, recorder.entries["$Secure"].wAttributes & 0x04);
  EXPECT_EQ(recorder.entries["big/file10"].qwRecord, recorder.entries["big/file10b"].qwRecord);
  EXPECT_EQ(recorder.entries["big/file11"].qwRecord, recorder.entries["other/deep/link11deep"].qwRecord);
  // Finished branches were freed as the walk went: the root's files remain.
  DWORD rootFiles = 0;
  for (FS_FILE_INFO_ENTRY_def* f = v->psRootDirectory->psNextFile; f; f = f->psNextFile) ++rootFiles;
  EXPECT_LT(dwAllocatedFDNumber.load() - live, rootFiles + 40);
  FreeTree(v);
  EXPECT_EQ(live, dwAllocatedFDNumber.load());
}

// root/{A/{A1/, a1}, B/, f1}: directories in the walk's order, the end
// callback for A (when leaving a1) and the root, not the empty A1 and B; a
// callback answering 0 stops the walk.
TEST_F(NtfsScanTest, TheWalkVisitsDepthFirstAndEndsDirectoriesWithChildren) {
  if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  ASSERT_TRUE(Make("-c 4096"));
  const std::string h = Helper();
  ASSERT_EQ(0, Sh(h + " mkdir /A && " + h + " mkdir /A/A1 && " + h + " mkdir /B && " + h + " files /A a 1"));
  ASSERT_TRUE(Put("f1", "f"));
  FS_VOLUME_INFO_def* v = Volume();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(1, Scan(v));
  std::vector<std::string> dirs;
  for (const std::string& d : recorder.dirs)
    if (d.find('$') == std::string::npos) dirs.push_back(d);
  EXPECT_EQ((std::vector<std::string>{"", "A", "A/A1", "B"}), dirs);
  std::vector<std::string> ends;
  for (const std::string& d : recorder.ends)
    if (d.find('$') == std::string::npos) ends.push_back(d);
  EXPECT_EQ((std::vector<std::string>{"A", ""}), ends);
  EXPECT_TRUE(recorder.entries.count("A/a0"));
  EXPECT_TRUE(recorder.entries.count("f1"));
  FreeTree(v);

  Recorder stopping;
  stopping.stopAt = "A";
  cat.psObserver = &stopping.observer;
  EXPECT_EQ(0, Scan(v));
  EXPECT_EQ(std::string("A"), stopping.dirs.back());
  for (const std::string& d : stopping.ends) EXPECT_NE(std::string::npos, d.find('$')) << d;
  FreeTree(v);
}

// The walk over a hand-made tree without a volume: the visiting order.
TEST(NtfsWalk, NextEntryVisitsSubdirectoriesThenFilesAndReportsFinishedOnes) {
  std::vector<FS_FILE_INFO_ENTRY_def> nodes(6);
  for (auto& n : nodes) memset(&n, 0, sizeof n);
  FS_FILE_INFO_ENTRY_def &R = nodes[0], &A = nodes[1], &A1 = nodes[2], &a1 = nodes[3], &B = nodes[4], &f1 = nodes[5];
  for (FS_FILE_INFO_ENTRY_def* d : {&R, &A, &A1, &B}) d->wFlags = FS_FD_DIRECTORY;
  R.psSubDir = &A;
  A.psNextDir = &B;
  A.psSubDir = &A1;
  A.psNextFile = &a1;
  R.psNextFile = &f1;
  for (FS_FILE_INFO_ENTRY_def* c : {&A, &B, &f1}) c->psParent = &R;
  A1.psParent = a1.psParent = &A;
  std::vector<FS_FILE_INFO_ENTRY_def*> order{&R}, finished;
  bool rootFiles = true;
  for (FS_FILE_INFO_ENTRY_def* x = &R; x;) {
    FS_FILE_INFO_ENTRY_def* done = nullptr;
    int ascend = 0;
    FS_FILE_INFO_ENTRY_def* next = NTFSGotoNextEntry(&R, x, 0, &done, &ascend);
    for (;;) {
      if (done) finished.push_back(done);
      if (!ascend) break;
      next = NTFSGotoNextEntry(&R, next, 1, &done, &ascend);
    }
    if (!next && rootFiles) {
      rootFiles = false;
      next = R.psNextFile;
    }
    if (next) order.push_back(next);
    x = next;
  }
  EXPECT_EQ((std::vector<FS_FILE_INFO_ENTRY_def*>{&R, &A, &A1, &a1, &B, &f1}), order);
  EXPECT_EQ((std::vector<FS_FILE_INFO_ENTRY_def*>{&A}), finished);
}

// The record and its attribute of a type (and name) on the image: the
// record's byte place in the image and the attribute's offset in it.
bool AttributePlace(FS_VOLUME_INFO_def* v, QWORD record, DWORD type, const char* name, QWORD* recordByte,
                    DWORD* attrOffset) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  QWORD second = 0;
  const QWORD first = CalcMFTStartSector(n, record, &second);
  if (first == NTFS_NOT_FOUND_SECTOR || second) return false;
  BYTE r[1024];
  if (!NTFSReadMFTRecord(v, record, r)) return false;
  for (DWORD at = r[20] | r[21] << 8; at + 16 < 1024;) {
    NTFS_ATTR_VIEW_def a;
    if (!NtfsAttrView(r, r + at, 0, &a) || a.dwType == NTFS_FA_END) return false;
    if (a.dwType == type && NtfsAttrNameIs(a, name, 0)) {
      *recordByte = first * 512;
      *attrOffset = at;
      return true;
    }
    at += a.dwLength;
  }
  return false;
}

// The record of a name in the root directory, as fls lists it.
QWORD RecordOf(const std::string& image, const std::string& name) {
  std::istringstream in(Output("fls " + image));
  for (std::string line; std::getline(in, line);)
    if (line.size() > name.size() + 1 && line.compare(line.size() - name.size() - 1, std::string::npos, "\t" + name) == 0)
      return std::stoull(line.substr(4));
  return 0;
}

// The clusters of a directory record's $INDEX_ALLOCATION, as istat and icat
// give them.
std::vector<QWORD> IndexAllocationClusters(const std::string& image, QWORD dir) {
  std::vector<QWORD> clusters;
  std::istringstream in(Output("istat " + image + " " + std::to_string(dir)));
  for (std::string line; std::getline(in, line);)
    if (line.find("$INDEX_ALLOCATION (160-") != std::string::npos) {
      const size_t from = line.find("(160-") + 1;
      clusters = Clusters(image, dir, line.substr(from, line.find(')', from) - from));
    }
  return clusters;
}

bool Patch(const std::string& image, QWORD at, const void* bytes, size_t length) {
  const int fd = open(image.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, bytes, length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
  close(fd);
  return ok;
}

// Only the third index record is marked in use: the others (their magic
// destroyed) are passed over unread and the directory parses.
TEST_F(NtfsScanTest, IndexRecordsNotInUseAreNotRead) {
  if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  ASSERT_TRUE(Make("-c 4096"));
  ASSERT_EQ(0, Sh(Helper() + " mkdir /d && " + Helper() + " files /d a_rather_long_file_name_to_fill_records_ 400"));
  const QWORD dir = RecordOf(Image(), "d");
  const std::vector<QWORD> clusters = IndexAllocationClusters(Image(), dir);
  ASSERT_GE(clusters.size(), 4u);
  FS_VOLUME_INFO_def* v = Volume();
  ASSERT_NE(v, nullptr);
  QWORD recordByte;
  DWORD bitmapAt;
  ASSERT_TRUE(AttributePlace(v, dir, NTFS_FA_BITMAP, "$I30", &recordByte, &bitmapAt));
  BYTE header[24];
  {
    std::vector<BYTE> sector(1024);
    ASSERT_EQ(0, NtfsReadSectors(v, recordByte / 512, 2, sector.data()));
    memcpy(header, sector.data() + bitmapAt, sizeof header);
  }
  const DWORD valueAt = bitmapAt + (header[20] | header[21] << 8);
  const BYTE onlyThird[8] = {0x04, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_LT(valueAt + 8, 510u);  // clear of the first sector's fix-up word
  ASSERT_TRUE(Patch(Image(), recordByte + valueAt, onlyThird, 8));
  for (size_t k = 0; k < clusters.size(); ++k)
    if (k != 2) { ASSERT_TRUE(Patch(Image(), clusters[k] * 4096, "XXXX", 4)); }
  ASSERT_EQ(1, NTFSInitVolumeInfo(v));
  FS_FILE_INFO_ENTRY_def* d = GetFreeFileInfoEntry();
  d->qwFileRefIndex = dir;
  EXPECT_EQ(0, ReadParseMFT(v, d, 0, 1, nullptr, &cat));
  EXPECT_EQ(0, cat.iErrorMark);
  int children = 0;
  for (FS_FILE_INFO_ENTRY_def* f = d->psNextFile; f; f = f->psNextFile) ++children;
  EXPECT_GT(children, 3);
  EXPECT_LT(children, 200);
  RemoveBranch(d);
  FreeFileInfoEntry(d);
  // Were a destroyed record read, the directory would fail and be retried.
  cat.iErrorMark = 0;
  ASSERT_TRUE(Patch(Image(), recordByte + valueAt, "\x06", 1));
  ASSERT_EQ(1, NTFSInitVolumeInfo(v));
  d = GetFreeFileInfoEntry();
  d->qwFileRefIndex = dir;
  EXPECT_EQ(0, ReadParseMFT(v, d, 0, 1, nullptr, &cat));
  EXPECT_EQ(1, cat.iErrorMark);
  EXPECT_EQ(1u, cat.dwRecordEvents);
  EXPECT_EQ(nullptr, d->psNextFile);
  FreeFileInfoEntry(d);
}

// A directory index whose allocation lies in one-cluster holes: each index
// record of four clusters spans several extents, is assembled from them and
// parsed once (every child once, as fls lists the directory).
TEST_F(NtfsScanTest, IndexRecordsSpanningExtentsAreAssembledAndParsedOnce) {
  if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  ASSERT_TRUE(Make("-c 1024", "8M"));
  const std::string h = Helper();
  ASSERT_EQ(0, Sh(h + " mkdir /fill && " + h + " holes /fill && " + h + " mkdir /d && " + h +
                  " files /d a_rather_long_file_name_to_fill_records_ 200"));
  const QWORD dir = RecordOf(Image(), "d");
  ASSERT_NE(0u, dir);
  const std::vector<QWORD> clusters = IndexAllocationClusters(Image(), dir);
  ASSERT_GE(clusters.size(), 8u);
  ASSERT_EQ(0u, clusters.size() % 4);
  int spanning = 0;
  for (size_t k = 0; k < clusters.size(); k += 4)
    for (size_t c = k + 1; c < k + 4; ++c)
      if (clusters[c] != clusters[c - 1] + 1) {
        ++spanning;
        break;
      }
  ASSERT_GE(spanning, 2) << "the index records did not land in the holes";
  std::set<std::string> listed;
  std::istringstream names(Output("fls " + Image() + " " + std::to_string(dir)));
  for (std::string line; std::getline(names, line);)
    if (line.find(":\t") != std::string::npos) listed.insert(line.substr(line.find(":\t") + 2));
  ASSERT_EQ(200u, listed.size());
  FS_VOLUME_INFO_def* v = Volume(16384);
  ASSERT_NE(v, nullptr);
  FS_FILE_INFO_ENTRY_def* d = GetFreeFileInfoEntry();
  d->qwFileRefIndex = dir;
  EXPECT_EQ(0, ReadParseMFT(v, d, 0, 1, nullptr, &cat));
  EXPECT_EQ(0, cat.iErrorMark);
  EXPECT_EQ(0u, cat.dwRecordEvents);
  std::multiset<std::string> children;
  for (FS_FILE_INFO_ENTRY_def* f = d->psNextFile; f; f = f->psNextFile) children.insert(NameOf(f));
  EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()), children);
  RemoveBranch(d);
  FreeFileInfoEntry(d);
}

// A directory whose root announces an allocation that is gone: 7 twice,
// the children dropped each time, the error mark and one record event.
TEST_F(NtfsScanTest, AMissingAllocationFailsTheDirectoryWithoutDuplicates) {
  if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  ASSERT_TRUE(Make("-c 4096"));
  ASSERT_EQ(0, Sh(Helper() + " mkdir /d && " + Helper() + " files /d name 300"));
  const QWORD dir = RecordOf(Image(), "d");
  FS_VOLUME_INFO_def* v = Volume();
  ASSERT_NE(v, nullptr);
  QWORD recordByte;
  DWORD at;
  ASSERT_TRUE(AttributePlace(v, dir, NTFS_FA_INDEX_ALLOCATION, "$I30", &recordByte, &at));
  const BYTE loggedStream[4] = {0x00, 0x01, 0, 0};  // type 0x100: no longer an allocation
  ASSERT_TRUE(Patch(Image(), recordByte + at, loggedStream, 4));
  ASSERT_EQ(1, NTFSInitVolumeInfo(v));
  FS_FILE_INFO_ENTRY_def* d = GetFreeFileInfoEntry();
  d->qwFileRefIndex = dir;
  int from = 0;
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  ASSERT_EQ(1, NTFSReadMFTRecord(v, dir, n->abMFTRecord));
  NtfsSetBaseRecord(n, n->abMFTRecord, dir);
  ASSERT_EQ(1, BuildFileAttrList(v));
  EXPECT_EQ(NTFS_PARSE_INCOMPLETE, ParseMftDirectory(v, d, &from, 0));
  EXPECT_EQ(nullptr, d->psNextFile);
  EXPECT_EQ(nullptr, d->psSubDir);
  EXPECT_EQ(0, ReadParseMFT(v, d, 0, 1, nullptr, &cat));
  EXPECT_EQ(1, cat.iErrorMark);
  EXPECT_EQ(1u, cat.dwRecordEvents);
  EXPECT_EQ(nullptr, d->psNextFile);
  FreeFileInfoEntry(d);
}

// The look-up file of a volume with several descriptors, read by the
// independent reader against icat's $Secure:$SDS, and every catalogued
// file's descriptor in the agent layout equal to libntfs-3g's parts.
TEST_F(NtfsScanTest, TheSecurityLookUpFileAndDescriptorsMatchTheVolume) {
  if (!kFixture || !HaveTool("python3")) GTEST_SKIP() << "libntfs-3g or python3 is not installed";
  ASSERT_TRUE(Make("-c 4096"));
  const std::string h = Helper();
  ASSERT_EQ(0, Sh(h + " mkdir /s && " + h + " files /s f 6"));
  // Owner and group last (DACL only; SACL and DACL), and owner first.
  const std::string dacl = "02001c0001000000" "00001400ff011f00010100000000000100000000";
  const std::string sacl = "02001c0001000000" "02401400ff011f00010100000000000100000000";
  const std::string owner = "0102000000000005" "2000000020020000", group = "010100000000000512000000";
  ASSERT_EQ(0, Sh(h + " setacl /s/f0 01000480300000004000000000000000" "14000000" + dacl + owner + group));
  ASSERT_EQ(0, Sh(h + " setacl /s/f1 010014804c0000005c00000014000000" "30000000" + sacl + dacl + owner + group));
  ASSERT_EQ(0, Sh(h + " setacl /s/f2 01000480140000002400000000000000" "30000000" + owner + group + dacl));
  FS_VOLUME_INFO_def* v = Volume();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(1, Scan(v));
  ASSERT_EQ(1, NTFS_ACLBuildSecurityLUT(&cat, v));
  const std::string lut = FolderRepository::Get().FullPath("CAT7/SecLUT.txt");
  const std::string listing = Output("fls " + Image());
  const size_t sds = listing.find("$Secure:$SDS");
  ASSERT_NE(sds, std::string::npos);
  const size_t lineStart = listing.rfind('\n', sds) + 1;
  const std::string address = listing.substr(lineStart + 4, listing.find(':', lineStart + 4) - lineStart - 4);
  ASSERT_EQ(0, Sh("icat " + Image() + " " + address + " > " + (root / "sds.bin")));
  const std::string check = Output("python3 " + std::string(QV_TESTS_DIR) + "/filesystems/seclut_check.py '" + lut +
                                   "' " + (root / "sds.bin") + " && echo OK");
  EXPECT_NE(check.find("OK"), std::string::npos) << check;
  // Every descriptor of the stream, from its look-up entry, into the agent
  // layout; the libntfs-3g parts of the files.
  const std::string stream = ReadWholeFile(root / "sds.bin");
  auto agent = [&](const std::string& path) {
    const Seen& s = recorder.entries.at(path);
    DATA_LIST_CHUNK_def* chain = nullptr;
    if (s.dwSecurityId == 0) {
      FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
      fd->psVolume = v;
      fd->qwFileRefIndex = s.qwRecord;
      chain = NTFS_ACLGetAclNTFSVer2(fd);
      FreeFileInfoEntry(fd);
    } else {
      const int lh = File_CheckRepositoryHeader("CAT7\\SecLUT.txt", FILE_HEADER_NTFS_SECURITY_LUT, 0);
      NTFS_SECURITY_LUT_ENTRY_def e{};
      EXPECT_EQ(1, NTFS_GetAclCatalogSIDData(lh, s.dwSecurityId, &e)) << path;
      File_CloseFileInRepository(lh, 0);
      chain = NTFS_S_ChainFromBytes(reinterpret_cast<const BYTE*>(stream.data()) + e.qwOffset, e.dwLength);
    }
    chain = chain ? NTFS_ACLChangeFormat(chain) : nullptr;
    std::vector<BYTE> out(70000);
    const DWORD length = chain ? DATA_LIST_S_CopySection(chain, out.data(), 0, static_cast<DWORD>(out.size())) : 0;
    DATA_LIST_S_FreeChunkList(chain);
    out.resize(length);
    return out;
  };
  int checked = 0;
  for (const std::string path : {"s/f0", "s/f1", "s/f2", "s/f3"}) {
    if (!recorder.entries.count(path)) continue;
    const std::vector<BYTE> ours = agent(path);
    ASSERT_GE(ours.size(), 20u) << path;
    EXPECT_EQ(20u, ours[4] | ours[5] << 8) << path;  // the owner first
    const std::string hex = Output(h + " getacl /" + path);
    const std::vector<BYTE> theirs = FromHex(hex);
    ASSERT_GE(theirs.size(), 20u) << path;
    EXPECT_EQ(DescriptorParts(theirs), DescriptorParts(ours)) << path;
    ++checked;
  }
  EXPECT_EQ(4, checked);
  EXPECT_NE(0u, recorder.entries.at("s/f0").dwSecurityId);  // through the look-up file
  EXPECT_EQ(0u, recorder.entries.at("s/f3").dwSecurityId);  // its own descriptor
  // The examples: DACL at 20 without SACL, SACL at 20 and DACL after it.
  const std::vector<BYTE> f0 = agent("s/f0"), f1 = agent("s/f1");
  EXPECT_EQ(0x8004, f0[2] | f0[3] << 8);
  EXPECT_EQ(0u, f0[12] | f0[13] << 8);
  EXPECT_EQ(20u + 16 + 12, f0[16] | f0[17] << 8);
  EXPECT_EQ(0x8014, f1[2] | f1[3] << 8);
  EXPECT_EQ(48u, f1[12] | f1[13] << 8);
  EXPECT_EQ(48u + 28, f1[16] | f1[17] << 8);
  FreeTree(v);
}

// ---- the mount table of the root record

// A mount database entry: flags, UTF-16 name of those characters, unique id.
std::string MountEntry(DWORD flags, const std::string& name, const std::vector<BYTE>& id) {
  std::string nameBytes;
  for (char c : name) nameBytes += std::string{c, '\0'};
  const DWORD length = 16 + static_cast<DWORD>(nameBytes.size() + id.size());
  std::string e(16, '\0');
  auto put = [&](size_t at, DWORD v, int bytes) {
    for (int i = 0; i < bytes; ++i) e[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, length, 4);
  put(4, flags, 4);
  put(8, 16, 2);
  put(10, static_cast<DWORD>(nameBytes.size()), 2);
  put(14, static_cast<DWORD>(id.size()), 2);
  return e + nameBytes + std::string(id.begin(), id.end());
}

const std::vector<BYTE> kStoredGuid{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const std::vector<BYTE> kDatabaseGuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// A basic-disk unique id: signature, byte offset on the disk.
std::vector<BYTE> BasicId(DWORD signature, QWORD offset) {
  std::vector<BYTE> id(12);
  for (int i = 0; i < 4; ++i) id[i] = static_cast<BYTE>(signature >> (8 * i));
  for (int i = 0; i < 8; ++i) id[4 + i] = static_cast<BYTE>(offset >> (8 * i));
  return id;
}

struct MountSeen {
  DWORD dwKind;
  std::string sName;
  std::vector<BYTE> abIdentifier;
  FS_VOLUME_INFO_def* psMounted;
};

// The root record read in mount-table mode; the table from its head.
std::vector<MountSeen> MountTableOf(FS_VOLUME_INFO_def* v) {
  FS_FILE_INFO_ENTRY_def* root = GetFreeFileInfoEntry();
  root->qwFileRefIndex = NTFS_ROOT_RECORD;
  root->dwCRC = 0;
  EXPECT_EQ(0, ReadParseMFT(v, root, 0, 0, nullptr, nullptr));
  EXPECT_EQ(nullptr, root->psNextFile);  // no directory walk in this mode
  FreeFileInfoEntry(root);
  std::vector<MountSeen> out;
  for (auto* e = static_cast<NTFS_MOUNT_TABLE_ENTRY_def*>(NtfsOf(v)->pvMountTable); e; e = e->psNext) {
    std::string name;
    for (int i = 0; i + 1 < NTFS_MOUNT_NAME_SIZE && e->abName[i]; i += 2) name += static_cast<char>(e->abName[i]);
    out.push_back({e->dwKind, name, std::vector<BYTE>(e->abIdentifier, e->abIdentifier + 16), e->psMountedVolume});
  }
  return out;
}

// Databases in the root record, resident and not: the GUID order, a
// basic-disk volume found by signature and offset, an over-long name skipped,
// an entry running past the database and a first entry without its valid bit.
TEST_F(NtfsScanTest, TheMountTableComesFromTheRootRecordsDatabase) {
  if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  ASSERT_TRUE(Make("-c 4096"));
  FS_VOLUME_INFO_def* v = Volume();
  ASSERT_NE(v, nullptr);
  memcpy(volume->abGUID, kDatabaseGuid.data(), 16);
  std::vector<BYTE> basicSector(16, 0);
  const DWORD signature = 0x1234;
  const QWORD sector = 0;  // the volume starts the image disk
  memcpy(basicSector.data(), &signature, 4);
  memcpy(basicSector.data() + 4, &sector, 8);
  const std::string guid = MountEntry(1, "G", kStoredGuid);
  const std::string basic = MountEntry(3, "B", BasicId(0x1234, 0));
  const std::string unknown = MountEntry(1, "U", std::vector<BYTE>(16, 0x5A));
  const std::string longName = MountEntry(1, std::string(51, 'L'), kStoredGuid);
  std::string many;
  for (int i = 0; i < 60; ++i) many += MountEntry(1, "N" + std::to_string(i), kStoredGuid);
  std::string pastEnd = MountEntry(1, "P", kStoredGuid);
  pastEnd[0] = static_cast<char>(pastEnd.size() + 1);
  struct Case {
    const char* what;
    std::string database;
    bool nonResident;
    std::vector<std::string> names;  // from the table's head
  } cases[] = {
      {"guid, basic, unknown", guid + basic + unknown, false, {"U", "B", "G"}},
      {"over-long name skipped", longName + guid, false, {"G"}},
      {"past the database's end", guid + pastEnd, false, {"G"}},
      {"first entry not valid", MountEntry(0, "G", kStoredGuid) + guid, false, {}},
      {"non-resident", many, true, {}},
      {"zero length ends", guid + std::string(16, '\0') + basic, true, {"G"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, Sh(Helper() + " mountdb " + Hex(c.database) + (c.nonResident ? " n" : "")));
    const std::string listed = Output("istat " + Image() + " 5");
    ASSERT_NE(std::string::npos, listed.find(std::string("$MountMgrRemoteDatabase   ") +
                                             (c.nonResident ? "Non-Resident" : "Resident")));
    ASSERT_EQ(1, NTFSInitVolumeInfo(v));
    const std::vector<MountSeen> table = MountTableOf(v);
    if (c.database == many) {
      ASSERT_EQ(60u, table.size());
      EXPECT_EQ("N59", table.front().sName);
      EXPECT_EQ("N0", table.back().sName);
      continue;
    }
    std::vector<std::string> names;
    for (const MountSeen& m : table) names.push_back(m.sName);
    EXPECT_EQ(c.names, names);
    for (const MountSeen& m : table) {
      if (m.sName == "G") {
        EXPECT_EQ(static_cast<DWORD>(NTFS_MOUNT_KIND_GUID), m.dwKind);
        EXPECT_EQ(kDatabaseGuid, m.abIdentifier);
        EXPECT_EQ(v, m.psMounted);
      } else if (m.sName == "B") {
        EXPECT_EQ(static_cast<DWORD>(NTFS_MOUNT_KIND_BASIC), m.dwKind);
        EXPECT_EQ(std::vector<BYTE>(basicSector.begin(), basicSector.begin() + 12),
                  std::vector<BYTE>(m.abIdentifier.begin(), m.abIdentifier.begin() + 12));
        EXPECT_EQ(v, m.psMounted);
      } else if (m.sName == "U") {
        EXPECT_EQ(nullptr, m.psMounted);  // kept, with no mounted volume
      }
    }
  }
  // A database on an agent's disk (numbers 10000 to 39999) looks its disks up
  // through the agent's name: with no agent known the entry is refused rather
  // than found by its plain signature on the image disk.
  using namespace vmdb_build;
  VMDB_VOLUME* onAgent = vmdb_build::Volume(0x4444, 2048, VMDB_VOLUME_TYPE_NTFS);
  Partition(Component(onAgent, VMDB_COMPONENT_TYPE_BASIC), Disk(10001, 0x777, 4096), 0, 2048);
  FS_VOLUME_INFO_def agentVolume = *v;
  agentVolume.psVMDBVolume = onAgent;
  NtfsFreeMountTable(NtfsOf(v));
  const std::string basicEntry = MountEntry(1, "B", BasicId(0x1234, 0));
  EXPECT_EQ(0u, ParseMountTableEntry(&agentVolume, reinterpret_cast<const BYTE*>(basicEntry.data()),
                                     static_cast<DWORD>(basicEntry.size())));
  EXPECT_EQ(nullptr, NtfsOf(v)->pvMountTable);
  // The same entry on the image disk's volume is found by its signature.
  EXPECT_EQ(basicEntry.size(), ParseMountTableEntry(v, reinterpret_cast<const BYTE*>(basicEntry.data()),
                                                    static_cast<DWORD>(basicEntry.size())));
  ASSERT_NE(nullptr, NtfsOf(v)->pvMountTable);
  EXPECT_EQ(v, static_cast<NTFS_MOUNT_TABLE_ENTRY_def*>(NtfsOf(v)->pvMountTable)->psMountedVolume);
}

// ---- descriptors of older NTFS and the look-up file's edges

// A record's own $SECURITY_DESCRIPTOR as a stream with its 20-byte head: the
// chunk sizes and the head's length word.
TEST_F(NtfsScanTest, AFilesOwnDescriptorIsFramedInChunksOf512) {
  if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  ASSERT_TRUE(Make("-c 4096"));
  struct Case {
    DWORD dwLength;
    bool flNonResident;
    std::vector<DWORD> adwChunks;
    DWORD dwHeadLength;
  } cases[] = {
      {100, false, {120}, 120},
      {1000, true, {512, 508}, 1000},
      {1004, true, {512, 512}, 1004},  // a stream of exactly 1,024 bytes
      {600, false, {512, 108}, 620},
  };
  std::vector<std::string> bytes;
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    std::string sd;
    for (DWORD i = 0; i < cases[k].dwLength; ++i) sd += static_cast<char>((i * 7 + k) % 251);
    bytes.push_back(sd);
    const std::string name = "sd" + std::to_string(k);
    ASSERT_TRUE(Put(name, "x"));
    ASSERT_EQ(0, Sh(Helper() + " sdattr /" + name + " " + Hex(sd) + (cases[k].flNonResident ? " n" : "")));
  }
  FS_VOLUME_INFO_def* v = Volume();
  ASSERT_NE(v, nullptr);
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.dwLength);
    FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
    fd->psVolume = v;
    fd->qwFileRefIndex = RecordOf(Image(), "sd" + std::to_string(k));
    ASSERT_NE(0u, fd->qwFileRefIndex);
    DATA_LIST_CHUNK_def* chain = ReadParseMFTAcl(v, fd);
    FreeFileInfoEntry(fd);
    ASSERT_NE(nullptr, chain);
    std::vector<DWORD> sizes;
    std::string stream;
    for (DATA_LIST_CHUNK_def* ch = chain; ch; ch = ch->pNext) {
      EXPECT_EQ(0u, ch->dwOffset);
      sizes.push_back(ch->dwLength);
      stream.append(reinterpret_cast<const char*>(ch->abData), ch->dwLength);
    }
    DATA_LIST_S_FreeChunkList(chain);
    EXPECT_EQ(c.adwChunks, sizes);
    ASSERT_GE(stream.size(), 20u);
    const auto* head = reinterpret_cast<const BYTE*>(stream.data());
    EXPECT_EQ(c.dwHeadLength, static_cast<DWORD>(head[16] | head[17] << 8 | head[18] << 16 | head[19] << 24));
    EXPECT_EQ(std::string(16, '\0'), stream.substr(0, 16));
    EXPECT_EQ(bytes[k], stream.substr(20));
  }
  // A record without a descriptor attribute ($Secure's) gives none.
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  fd->psVolume = v;
  fd->qwFileRefIndex = NTFS_SECURE_RECORD;
  EXPECT_EQ(nullptr, ReadParseMFTAcl(v, fd));
  FreeFileInfoEntry(fd);
}

// A fresh volume keeps its few descriptors in the $SII index root alone: the
// look-up file builds from it and matches the descriptor stream.
TEST_F(NtfsScanTest, ALookUpFileBuildsFromAnIndexRootAlone) {
  if (!kFixture || !HaveTool("python3")) GTEST_SKIP() << "libntfs-3g or python3 is not installed";
  ASSERT_TRUE(Make("-c 4096"));
  const std::string secure = Output("istat " + Image() + " 9");
  ASSERT_NE(std::string::npos, secure.find("Name: $SII"));
  ASSERT_EQ(std::string::npos, secure.find("$INDEX_ALLOCATION"));
  FS_VOLUME_INFO_def* v = Volume();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(1, Scan(v));
  ASSERT_EQ(1, NTFS_ACLBuildSecurityLUT(&cat, v));
  const std::string lut = FolderRepository::Get().FullPath("CAT7/SecLUT.txt");
  const std::string file = ReadWholeFile(lut);
  ASSERT_GT(file.size(), 72u + 16u);
  EXPECT_EQ(0u, (file.size() - 72) % 16);
  ASSERT_EQ(0, Sh("icat " + Image() + " 9-128-2 > " + (root / "sds.bin")));
  const std::string check = Output("python3 " + std::string(QV_TESTS_DIR) + "/filesystems/seclut_check.py '" + lut +
                                   "' " + (root / "sds.bin") + " && echo OK");
  EXPECT_NE(check.find("OK"), std::string::npos) << check;
  FreeTree(v);
}

// Look-ups against a look-up file of range [256, 258]: an id outside the
// range gives none without reading entries, an id inside without an entry
// gives none after reading them.
TEST_F(NtfsScanTest, SecurityIdsOutsideTheRangeAreNotLookedUp) {
  const char* path = "CAT7\\SecLUT.txt";
  const int h = File_CreateRepositoryHeader(path, FILE_HEADER_NTFS_SECURITY_LUT, 1);
  ASSERT_GE(h, 0);
  BYTE range[8] = {0x00, 0x01, 0, 0, 0x02, 0x01, 0, 0};
  ASSERT_EQ(NTFS_SECURITY_LUT_RANGE_OFFSET, HANDLE_MGR_lseek(h, NTFS_SECURITY_LUT_RANGE_OFFSET, 0));
  ASSERT_EQ(8, HANDLE_MGR_write(h, range, 8));
  // Entries for 256 and, out of the range, 5000: found only if it were read.
  const NTFS_SECURITY_LUT_ENTRY_def entries[2] = {{256, 0, 120}, {5000, 0x100, 120}};
  ASSERT_EQ(32, HANDLE_MGR_write(h, entries, sizeof entries));
  ASSERT_EQ(1, File_CloseFileInRepository(h, 0));
  HANDLE_MGR_CloseByName(path);
  struct Case {
    DWORD dwId;
    const char* expectedTrace;
    const char* absentTrace;
  } cases[] = {
      {5000, "SOME THING stinks", "NTFS_GetAclCatalogSIDData"},
      {255, "SOME THING stinks", "NTFS_GetAclCatalogSIDData"},
      {257, "NTFS_GetAclCatalogSIDData: Read Fail", "SOME THING stinks"},
      {256, "Unable to get $Secure file", "SOME THING stinks"},  // found; no $Secure kept for the job
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dwId);
    const int expectedBefore = TraceCount(c.expectedTrace), absentBefore = TraceCount(c.absentTrace);
    FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
    fd->dwSecurityId = c.dwId;
    EXPECT_EQ(nullptr, NTFS_ACLGetAcl(&cat, fd));
    EXPECT_EQ(nullptr, fd->psSecurityDescriptor);
    FreeFileInfoEntry(fd);
    EXPECT_EQ(expectedBefore + 1, TraceCount(c.expectedTrace));
    EXPECT_EQ(absentBefore, TraceCount(c.absentTrace));
  }
}

}  // namespace
