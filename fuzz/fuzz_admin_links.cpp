// Fuzz target of the administrative links' input paths: arbitrary bytes
// arrive on a graphical connection in pieces whose sizes the input chooses
// and are assembled into frames, each complete frame going through the
// record and string checks (nothing is run); the input is also split as a
// deciphered logon text, read as a volume name for the source server of a
// restore, and answered as a status datagram.
#include "admin/KzCli.h"
#include "foundation/MemPool.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MEM_S_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* c = new KZ_AGENT_SERVER_INFO_def;
  c->dwAssembled = c->dwReadBytes = c->dwReadPosition = 0;
  // Frames: the first byte of each piece picks its size.
  size_t at = 0;
  while (at < size) {
    const size_t piece = std::min<size_t>(size - at, 1 + (data[at] % 64) * 300);
    const size_t n = std::min<size_t>(piece, KZ_AGENT_RECEIVE_BUFFER_SIZE);
    memcpy(c->abReceiveBuffer, data + at, n);
    c->dwReadBytes = static_cast<DWORD>(n);
    c->dwReadPosition = 0;
    at += n;
    while (c->dwReadPosition < c->dwReadBytes) {
      INT length = 0;
      const int r = KZ_AGENT_CopyReceiveBuff(c, &length);
      if (r < 0) {
        c->dwAssembled = c->dwReadBytes = c->dwReadPosition = 0;
        break;
      }
      if (r == 1) {
        if (length > 0) KZCLI_S_CheckRecord(c->abReceiveFrame + KZ_AGENT_dwHeaderLength, static_cast<DWORD>(length));
        c->dwAssembled = 0;
      }
      if (r == 0 && c->dwReadBytes == 0) break;
    }
  }
  // The logon text and the volume name.
  char name[520], password[520], domain[520];
  KZCLI_SplitLogonText(reinterpret_cast<const char*>(data), static_cast<DWORD>(size), name, password, domain);
  const std::string volume(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  char server[64];
  KZCLI_S_SourceServerOfVolume(volume.c_str(), server, sizeof server);
  // The status datagram.
  DGRAM_DATA_STRUCT d = {};
  const size_t n = std::min<size_t>(size, sizeof d.abBuffer);
  memcpy(d.abBuffer, data, n);
  COM_UDP_S_Answer(&d, static_cast<DWORD>(n), KZ_Agent_UDP_NewPacketCallback);
  return 0;
}
