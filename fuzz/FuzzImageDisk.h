// Disk 0 of the fuzz targets of the disk parsers: an image under a private
// root made below TMPDIR (which run_fuzz.sh points at a folder it removes
// afterwards, since libFuzzer may end the process without running exit
// handlers), with the volume manager and the raw disk layer started over it.
#pragma once

#include "agents/VokAgent.h"
#include "foundation/MemPool.h"
#include "platform/Root.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// Starts everything and returns the image's path; the image and its folders
// go at exit.
inline const std::string& FuzzImageDiskStart(const char* tag) {
  static std::string folder, image;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvfuzz-" + tag + "-XXXXXX";
  std::vector<char> made(pattern.begin(), pattern.end());
  made.push_back(0);
  if (!mkdtemp(made.data())) abort();
  folder = made.data();
  PLAT_S_SetRoot(folder.c_str());
  mkdir((folder + "/disks").c_str(), 0755);
  image = folder + "/disks/PHYSICALDRIVE0";
  MEM_S_Init();
  VM_S_Init();
  GEN_flInitializationStageCompleted = 1;
  FSWINDOWS_S_Init();
  atexit([] {
    FSWINDOWS_S_Stop();
    unlink(image.c_str());
    rmdir((folder + "/disks").c_str());
    rmdir(folder.c_str());
  });
  return image;
}
