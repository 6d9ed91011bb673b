// Fuzz target of the GUID-partition-table and logical-volume readers. The
// first byte picks the form; the rest is placed on an image disk (disk 0
// under a private root) or in the logical-volume read buffer:
//   0  a GPT disk: a protective MBR, the input from LBA 1 on (header and
//      entries), the input's first sector again as the disk's last sector;
//   1  an x86 table with one partition of type 0x8E at sector 8 that holds
//      the input (LVM2 label and metadata, or an LVM1 header and its areas);
//   2  an LVM2 physical volume whose label and areas are valid and whose
//      metadata text is the input, parsed straight from the buffer;
//   3  an MBR dynamic disk whose VBLK size is the input's first two bytes
//      and whose VBLK slots are the rest.
#include "FuzzImageDisk.h"
#include "agents/VokAgent.h"
#include "foundation/MemPool.h"
#include "platform/Root.h"
#include "volumes/EFI.h"
#include "volumes/FSWindows.h"
#include "volumes/LVM.h"
#include "volumes/Ldm.h"
#include "volumes/VM.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/volumes/LdmImage.h"
#include "../tests/volumes/VmdbBuild.h"

static std::string s_image;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_image = FuzzImageDiskStart("layouts");
  return 0;
}

static void Put32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
static void Put64(BYTE* p, QWORD v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

static void WriteImage(const std::vector<BYTE>& image) {
  int fd = open(s_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  if (!image.empty() && write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) abort();
  close(fd);
}

// The disk with its basic disk record, as the rebuild makes it.
static VMDB_PHYSICAL_DISK* AddBasic() {
  VMDB_PHYSICAL_DISK* pd = VM_AddDisk(0);
  vmdb_build::BasicDisk(pd);
  return pd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  const int form = data[0] % 4;
  ++data;
  --size;
  vmdb_build::Reset();
  if (form == 0) {
    const size_t sectors = 2 + (size + 511) / 512 + 1;
    std::vector<BYTE> image(sectors * 512);
    BYTE* e = &image[446];
    e[4] = 0xEE;
    Put32(e + 8, 1);
    image[510] = 0x55;
    image[511] = 0xAA;
    memcpy(&image[512], data, size);
    memcpy(&image[(sectors - 1) * 512], data, size < 512 ? size : 512);
    WriteImage(image);
    if (VMDB_PHYSICAL_DISK* pd = VM_AddDisk(0)) VM_parseGPT(pd);
    EFI_S_GetDiskSignatureFromGUID(0);
  } else if (form == 1) {
    std::vector<BYTE> image(8 * 512 + size + 512);
    BYTE* e = &image[446];
    e[4] = 0x8E;
    Put32(e + 8, 8);
    Put32(e + 12, static_cast<DWORD>(size / 512 + 1));
    image[510] = 0x55;
    image[511] = 0xAA;
    memcpy(&image[8 * 512], data, size);
    WriteImage(image);
    if (VMDB_PHYSICAL_DISK* pd = AddBasic()) VM_parseMBR(pd, 0, 0);
  } else if (form == 3) {
    if (size < 2) return 0;
    const DWORD slot = static_cast<DWORD>(data[0] << 8 | data[1]);
    ldm_image::Options o;
    ldm_image::Bytes area = ldm_image::Config({}, "Fuzz", "a0b1c2d3-0000-4000-8000-00000000c0de", o);
    ldm_image::Be(area, 17 * 512 + 8, slot, 4);
    const size_t room = area.size() - 18 * 512 - 512;
    memcpy(&area[18 * 512], data + 2, size - 2 < room ? size - 2 : room);
    if (!ldm_image::WriteMbrDisk(s_image, 2048 + 128, "d1d1d1d1-1111-4111-8111-111111111111",
                                 "a0b1c2d3-0000-4000-8000-00000000c0de", "Fuzz", area, 16))
      abort();
    if (VMDB_PHYSICAL_DISK* pd = AddBasic()) VM_parseDynamicDisk(pd);
  } else {
    WriteImage(std::vector<BYTE>(4096, 0));
    VMDB_PHYSICAL_DISK* pd = AddBasic();
    if (!pd) return 0;
    std::vector<BYTE> b(LVM_DATA_BUFFER_SIZE);
    memcpy(&b[512], "LABELONE", 8);
    Put32(&b[532], 32);
    memcpy(&b[536], "LVM2 001", 8);
    memcpy(&b[544], "0Pv0aaaaaaaaaaaaaaaaaaaaaaaaaaa0", 32);
    Put64(&b[544 + 40], 1 << 20);  // data area
    Put64(&b[544 + 72], 4096);     // metadata area
    Put64(&b[4096 + 40], 512);
    const size_t room = b.size() - 4096 - 512;
    const size_t n = size < room ? size : room;
    Put64(&b[4096 + 48], n);
    memcpy(&b[4096 + 512], data, n);
    LVM_S_IsLVMData(b.data(), pd);
    LVM_S_ParseLVM2Data(pd, 0, b.data(), b.size());
  }
  return 0;
}
