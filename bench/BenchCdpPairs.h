// A job's continuous-data pairs as an agent's records leave them: runs of 1
// to 31 sectors of random bytes at random places of a volume, their time
// values rising, cut into a new pair past the pair limit. For the
// benchmarks of the continuous data's read-back and of the point-in-time
// restore.
#pragma once

#include "cow/Scs.h"
#include "cow/ScsReadBack.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The path of a pair's data (or control) file of the job under the
// repository folder.
inline std::string BENCH_CdpPairPath(const std::string& folder, DWORD dwJob, INT n, bool flControl) {
  char name[MAX_PATH];
  SCS_S_DataFileName(name, sizeof name, dwJob, n, flControl);
  std::string p = name;
  for (char& c : p)
    if (c == '\\') c = '/';
  return folder + "/" + p;
}

// Writes at least qwBytes of recorded sectors for the job into its pairs
// (the folder JOB<n>/ContSnap exists), on a volume of qwVolumeSectors, the
// time values starting at 2 and rising by 2 per run. The number of pairs
// made, 0 when a file could not be written.
inline INT BENCH_MakeCdpPairs(const std::string& folder, DWORD dwJob, QWORD qwBytes, QWORD qwVolumeSectors) {
  std::mt19937_64 rng(5);
  std::vector<char> sector(512);
  INT n = 0;
  FILE* dat = fopen(BENCH_CdpPairPath(folder, dwJob, n, false).c_str(), "wb");
  FILE* ctl = fopen(BENCH_CdpPairPath(folder, dwJob, n, true).c_str(), "wb");
  size_t inPair = 0;
  DWORD time = 0;
  for (QWORD done = 0; done < qwBytes && dat && ctl;) {
    const DWORD count = 1 + static_cast<DWORD>(rng() % 31);
    if (inPair + 524ull * count > SCS_DATA_FILE_LIMIT) {
      fclose(dat);
      fclose(ctl);
      ++n;
      dat = fopen(BENCH_CdpPairPath(folder, dwJob, n, false).c_str(), "wb");
      ctl = fopen(BENCH_CdpPairPath(folder, dwJob, n, true).c_str(), "wb");
      inPair = 0;
    }
    const QWORD first = rng() % (qwVolumeSectors - 32);
    time += 2;
    for (DWORD k = 0; k < count; ++k) {
      for (size_t i = 0; i < sector.size(); i += 8) {
        const QWORD x = rng();
        memcpy(&sector[i], &x, 8);
      }
      CONT_SNAP_CTL_ENTRY_def e{time, first + k};
      fwrite(sector.data(), 1, sector.size(), dat);
      fwrite(&e, 1, sizeof e, ctl);
    }
    inPair += 512ull * count;
    done += 512ull * count;
  }
  const bool ok = dat && ctl;
  if (dat) fclose(dat);
  if (ctl) fclose(ctl);
  return ok ? n + 1 : 0;
}
