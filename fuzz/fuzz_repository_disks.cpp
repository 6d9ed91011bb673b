// Fuzz target of the repository disks' readers of outside bytes: a disk's
// sector 0 (the marker and owner test, the owner read into buffers of every
// size) and the filter driver's "Protect" text (the protected-list split).
//
// Input: byte 0 picks the reader (even: sector 0, odd: the "Protect" text),
// the rest is the sector (cut or padded with zeros to 512 bytes, in a buffer
// of exactly that size) or the text (not terminated).
#include "repository/RepLibUtils.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  if (data[0] % 2 == 0) {
    auto sector = std::make_unique<BYTE[]>(512);
    memset(sector.get(), 0, 512);
    memcpy(sector.get(), body, length < 512 ? length : 512);
    for (DWORD room : {0u, 1u, 16u, 287u, 288u, 289u, 400u}) {
      auto owner = std::make_unique<char[]>(room ? room : 1);
      DWORD isRep = 0, given = room;
      if (RepLib_Utils_S_IsRepDiskBySector0(sector.get(), &isRep, owner.get(), &given) &&
          strnlen(owner.get(), room) >= room)
        __builtin_trap();  // an owner copied without its terminator
      given = room;
      RepLib_Utils_S_IsRepDiskBySector0(sector.get(), nullptr, nullptr, &given);
    }
    RepLib_Utils_S_IsOurRepositorySector0(sector.get());
  } else {
    auto text = std::make_unique<char[]>(length ? length : 1);
    memcpy(text.get(), body, length);
    DWORD signatures[8];
    RepLib_Utils_S_SplitProtectString(text.get(), length, signatures, 8);
    RepLib_Utils_S_SplitProtectString(text.get(), length, nullptr, 0);
  }
  return 0;
}
