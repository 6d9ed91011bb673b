// Fuzz target of the whole-disk restore's texts. The first byte picks the
// form:
//   0  the rest is a request text in its 1,024-byte field (terminated only
//      when it is shorter), parsed, and each job token read as a number;
//   1  the rest is a snapshot's first sector (512 bytes, zero-padded) after
//      a type byte and a flags byte; layout entries are appended to one
//      1,024-byte field until it is full, boot-style as the flags and the
//      previous entry say.
#include "datamover/DmDiskRestoreText.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t form = data[0] % 2;
  ++data;
  --size;
  if (form == 0) {
    // A heap field of exactly 1,024 bytes, so that a read past it is caught.
    std::unique_ptr<char[]> field(new char[MGR_DISK_RESTORE_TEXT_SIZE]);
    const size_t n = size < MGR_DISK_RESTORE_TEXT_SIZE ? size : MGR_DISK_RESTORE_TEXT_SIZE;
    memcpy(field.get(), data, n);
    if (n < MGR_DISK_RESTORE_TEXT_SIZE) field[n] = 0;
    MGR_DISK_RESTORE_REQUEST_def request;
    if (MGR_DiskRestoreParse(field.get(), &request))
      for (const std::string& t : request.vJobs) {
        DWORD job = 0;
        MGR_DiskRestoreJobNumber(t, &job);
      }
    return 0;
  }
  if (size < 2) return 0;
  const BYTE type = data[0], flags = data[1];
  std::unique_ptr<BYTE[]> sector(new BYTE[512]());
  memcpy(sector.get(), data + 2, size - 2 < 512 ? size - 2 : 512);
  std::unique_ptr<char[]> layout(new char[MGR_DISK_RESTORE_TEXT_SIZE]());
  int boot = flags & 1;
  for (int i = 0; i < 200; ++i) {
    int next = 0;
    const QWORD sectors = (QWORD{flags} << 40) + static_cast<QWORD>(i);
    if (!MGR_DiskRestoreLayoutEntry(static_cast<BYTE>(type + i), (flags & 2) ? nullptr : sector.get(), sectors, 63,
                                    boot, layout.get(), MGR_DISK_RESTORE_TEXT_SIZE, &next))
      break;
    boot = next;
  }
  return 0;
}
