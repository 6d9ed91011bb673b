// VxFS files read from a finished snapshot of a generated volume: the
// snapshot-volume cache binds the volume by its type and reads it from the
// job's blocks; a descriptor made on another volume info is read through a
// temporary one, and no descriptor is left behind.
#include "datamover/DataMoverFixture.h"
#include "filesystems/VxFS.h"
#include "fixtures/vxfs_image.h"
#include "volumes/FSTree.h"

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace datamover_test;

namespace {

constexpr DWORD kJob = 61;
constexpr QWORD kBlocks = 2048;  // of 1 KB: 128 blocks of 16 KB

class VxfsSnapshotTest : public DataMoverTest {};

TEST_F(VxfsSnapshotTest, FilesReadFromTheSnapshotAsTheGeneratorWroteThem) {
  vxfs_image::Options o;
  o.reversed = true;
  o.blocks = kBlocks;
  o.auLength = 2048;
  vxfs_image::Generator gen(o);
  std::filesystem::create_directories(JobFile(kJob, ""));
  // The job's one data file holds the volume block by block.
  ASSERT_TRUE(gen.Write(JobFile(kJob, "MBLK0000.DAT")));
  std::vector<QWORD> blocks;
  for (QWORD b = 0; b < kBlocks * 1024 / kBlock; ++b) blocks.push_back(b);
  Holds(kJob, blocks);
  SnapshotRecord(kJob, VMDB_VOLUME_TYPE_SOLARIS_VXFS, kBlocks * 2);

  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(kJob);
  ASSERT_NE(nullptr, v);
  ASSERT_NE(nullptr, VxFSOf(v));
  EXPECT_EQ(1u, VxFSOf(v)->flBuilt);
  EXPECT_EQ(kBlocks * 2, v->qwSize);
  // Descriptors made on a copy of the snapshot volume, as a catalog keeps
  // them beyond the life of the volume they were made on.
  FS_VOLUME_INFO_def* other = GetCopyOfVolumeInfo(v);
  ASSERT_NE(nullptr, other);
  int files = 0;
  for (const vxfs_image::File& file : gen.Files()) {
    SCOPED_TRACE(file.name);
    FS_FILE_INFO_ENTRY_def* f = nullptr;
    ASSERT_EQ(1, VxFSReadInodeInfo(other, file.inode, &f));
    ASSERT_NE(nullptr, f);
    const DWORD live = dwAllocatedFDNumber.load();
    const DWORD length = static_cast<DWORD>((file.data.size() + 511) / 512 * 512);
    std::string data(length + 512, '\0');
    const int got = VxFSReadFileData(kJob, f, reinterpret_cast<BYTE*>(&data[0]), 0, length);
    if (file.sparse) {
      EXPECT_EQ(0, got);
    } else if (file.org == 2) {
      EXPECT_EQ(40, got);
      EXPECT_EQ(file.data, data.substr(0, 40));
    } else {
      EXPECT_EQ(static_cast<int>(length < 512 ? 512 : length), got);
      EXPECT_TRUE(data.compare(0, file.data.size(), file.data) == 0);
    }
    EXPECT_EQ(live, dwAllocatedFDNumber.load());
    FreeFileInfoEntry(f);
    ++files;
  }
  EXPECT_GE(files, 9);
  FreeVolumeInfo(other);
  EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(kJob));
  // A job without a snapshot volume: -1.
  FS_FILE_INFO_ENTRY_def* none = GetFreeFileInfoEntry();
  ASSERT_NE(nullptr, none);
  BYTE buffer[512];
  EXPECT_EQ(-1, VxFSReadFileData(kJob + 1, none, buffer, 0, 512));
  FreeFileInfoEntry(none);
}

}  // namespace
