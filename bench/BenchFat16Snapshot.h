// A full snapshot made by hand for the restore benchmarks: a FAT16 volume
// over random bytes (OEM name "MSDOS5.0", so that no file-system reader is
// needed) stored in a job's megablock files with every block valid, and its
// history record.
#pragma once

#include "BenchRepositoryRoot.h"
#include "BenchSnapshotServer.h"
#include "repository/VcmLib.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// Job dwJob under the location's folder holds every block of a FAT16 volume
// of qwSectors (whole blocks; the last megablock may be partial), its hidden
// sectors as given; the volume's image at image. False when a step failed.
inline bool BENCH_Fat16Snapshot(const std::string& location, DWORD dwJob, const std::string& image, QWORD qwSectors,
                                DWORD dwHidden) {
  // FAT16 counts at most 65524 clusters: 64 KB ones from 2 GiB less the
  // file system's own sectors on (2 GiB of 32 KB clusters is 65536).
  const char* cluster = qwSectors / 64 > 65000 ? "128" : "64";
  if (BENCH_Sh("head -c " + std::to_string(qwSectors * 512) + " /dev/urandom > " + image) ||
      BENCH_Sh("mkfs.fat -F 16 -s " + std::string(cluster) + " -h " + std::to_string(dwHidden) + " " + image) ||
      BENCH_Sh("printf MSDOS5.0 | dd of=" + image + " bs=1 seek=3 conv=notrunc"))
    return false;
  const std::string folder = location + "/JOB" + std::to_string(dwJob);
  std::filesystem::create_directories(folder);
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJob);
  const QWORD blocks = qwSectors / 32;
  for (DWORD m = 0; QWORD{m} * 8192 < blocks; ++m) {
    const DWORD n = static_cast<DWORD>(blocks - QWORD{m} * 8192 < 8192 ? blocks - QWORD{m} * 8192 : 8192);
    char name[64];
    snprintf(name, sizeof name, "/MBLK%04x.DAT", m);
    if (BENCH_Sh("dd if=" + image + " of=" + folder + name + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                 std::to_string(QWORD{m} * 8192 * 16384) + " count=" + std::to_string(QWORD{n} * 16384)))
      return false;
    std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> e(n);
    for (DWORD i = 0; i < n; ++i) e[i] = {i * 32, dwJob, 0xFF};
    if (!VCMLIB_S_SetBlocksControlData(&h, QWORD{m} * 8192, n, e.data()) ||
        !VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, m, static_cast<int>(n)))
      return false;
  }
  BENCH_RecordSnapshot(dwJob, qwSectors);
  return true;
}
