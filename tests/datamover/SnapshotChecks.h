// The checks the snapshot end-to-end tests run over a finished job: the
// independent block-map reader's dump of it, the checker over the dumps
// against the source image, and the snapshot read back through the
// snapshot-volume cache compared with the volume's bytes under cmp.
#pragma once

#include "DataMoverFixture.h"

#include "datamover/FSI.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace datamover_test {

// The reader's dump of job dwJob's block map in the location's folder,
// written beside it; its path.
inline std::string DumpBlockMap(const std::string& location, DWORD dwJob) {
  int status = -1;
  const std::string dump = location + "/dump" + std::to_string(dwJob) + ".txt";
  DataMoverTest::Run("python3 " + std::string(QV_TESTS_DIR) + "/repository/blockmap_reader.py dump " + location + " " +
                         std::to_string(dwJob) + " > " + dump,
                     &status);
  EXPECT_EQ(0, status);
  return dump;
}

// The checker's output over the dumps (job dwJob's first) against the volume
// of qwSectors at qwFirst of the image; its status through *pStatus.
inline std::string CheckSnapshot(const std::string& dumps, const std::string& image, QWORD qwFirst, QWORD qwSectors,
                                 const std::string& location, DWORD dwJob, int* pStatus) {
  return DataMoverTest::Run("python3 " + std::string(QV_TESTS_DIR) + "/datamover/snapshot_check.py " + dumps + " " +
                                image + " " + std::to_string(qwFirst) + " " + std::to_string(qwSectors) + " " +
                                location + "/JOB" + std::to_string(dwJob),
                            pStatus);
}

// Reads qwSectors of snapshot dwJob through the snapshot-volume cache into
// the file out; whether every read and write succeeded.
inline bool ReadBackSnapshot(DWORD dwJob, QWORD qwSectors, const std::string& out) {
  if (!FSI_S_GetCacheVolumeMapping(dwJob)) {
    ADD_FAILURE() << "job " << dwJob << " has no cache mapping";
    return false;
  }
  FILE* f = fopen(out.c_str(), "wb");
  EXPECT_NE(nullptr, f) << out;
  bool ok = f != nullptr;
  std::vector<BYTE> buffer(2048 * 512);
  for (QWORD s = 0; ok && s < qwSectors; s += 2048) {
    const QWORD n = qwSectors - s < 2048 ? qwSectors - s : 2048;
    ok = FSI_S_ReadCachedSectors(dwJob, buffer.data(), s, n) == 1 && fwrite(buffer.data(), 512, n, f) == n;
  }
  if (f) fclose(f);
  EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(dwJob));
  return ok;
}

// cmp's output comparing a read-back volume with the volume of qwSectors at
// qwFirst of a disk image (empty when equal); its status through *pStatus.
inline std::string CmpVolume(const std::string& volume, const std::string& image, QWORD qwFirst, QWORD qwSectors,
                             int* pStatus) {
  return DataMoverTest::Run("cmp -i 0:" + std::to_string(qwFirst * 512) + " -n " + std::to_string(qwSectors * 512) +
                                " " + volume + " " + image + " 2>&1",
                            pStatus);
}

// Snapshot dwJob read back into the file out equals the volume of qwSectors
// at qwFirst of the image under cmp.
inline void ExpectReadBackEqual(DWORD dwJob, const std::string& out, const std::string& image, QWORD qwFirst,
                                QWORD qwSectors) {
  ASSERT_TRUE(ReadBackSnapshot(dwJob, qwSectors, out));
  int status = -1;
  const std::string diff = CmpVolume(out, image, qwFirst, qwSectors, &status);
  EXPECT_EQ(0, status) << diff;
}

}  // namespace datamover_test
