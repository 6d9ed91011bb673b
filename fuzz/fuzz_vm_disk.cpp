// Fuzz target of the disk parsers: the input is the whole of an image disk
// (disk 0 under a private root), which is sized, classified and parsed as
// the volume database's rebuild does (x86 tables with their extended chain,
// Solaris labels of both byte orders, whole-disk NTFS), and whose first
// sectors go through every boot-sector recogniser. Bit 0 of the first byte
// makes the disk refuse its capacity request, so that the size probe runs.
#include "FuzzImageDisk.h"
#include "agents/VokAgent.h"
#include "foundation/MemPool.h"
#include "platform/Root.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

static std::string s_image;
static bool s_refuseCapacity = false;

static DWORD Faults(DWORD, int request, QWORD, QWORD) {
  return request == FSWINDOWS_REQUEST_CAPACITY && s_refuseCapacity ? 5 : 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_image = FuzzImageDiskStart("vm");
  FSWINDOWS_S_SetFaultHook(Faults);
  return 0;
}

static void Reset() {
  VMDB_RemoveAllVMDBUnits();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  s_refuseCapacity = size && (data[0] & 1);
  int fd = open(s_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);

  Reset();
  if (VMDB_PHYSICAL_DISK* pd = VM_AddDisk(0)) {
    VMDB_DISK* d = VMDB_AddDisk();
    if (d) {
      d->uiDiskID = VM_uiDiskDummyID++;
      strcpy(d->szDiskGUID, "BasicDisk-fuzz");
      memcpy(pd->sGUID, d->szDiskGUID, sizeof pd->sGUID);
      d->pPhysicalDisk = pd;
      VM_parseMBR(pd, 0, 0);
    }
  }
  // The recognisers read up to 66 KB from a volume's start.
  std::vector<BYTE> b(66 * 1024);
  memcpy(b.data(), data, size < b.size() ? size : b.size());
  VMDB_VOLUME v{};
  v.flOwnRepository = size > 1 ? data[1] & 1 : 0;
  const BYTE* p = b.data();
  VM_IsANTFSBootSector(p, &v);
  VM_IsAFAT16BootSector(p, &v);
  VM_IsAFAT32KZRepBootSector(p, &v);
  VM_IsAFAT32KZRepBootSector(p + 6 * 512, &v);
  VM_IsAX86EXT2BootSector(p + 1024, &v);
  VM_IsAReiserFsBootSector(p + 128 * 512, &v);
  VM_IsAX86UFSBootSector(p + 16 * 512, &v);
  VM_IsASparcUFSBootSector(p + 16 * 512, &v);
  VM_IsASparcVxFSBootSector(p + 16 * 512, &v);
  VM_AddVirtualUnknownPartitions(&v);
  return 0;
}
