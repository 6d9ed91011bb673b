// Fuzz target of the debug command's text and of the bin-label look-up, on a
// root without disks or locations: the report always fits its buffer and
// ends in a zero, and no label resolves to a bin.
//
// Input: byte 0 picks the text's reader (even: the debug command, odd: a bin
// label); byte 1 is the report buffer's size; the rest is the text.
#include "FuzzRoot.h"
#include "admin/KzCliDebug.h"
#include "foundation/DebugSemaphore.h"
#include "manager/MGR.h"
#include "repository/StorageBins.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_StartConfModules("qvfuzz-admin-debug-");
  // The dumps of a job read the job queues under their lock.
  if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  text = text.substr(0, text.find('\0'));
  if (data[0] % 2 == 0) {
    std::vector<char> out(data[1] + 1u, '\x7f');
    DWORD length = static_cast<DWORD>(out.size());
    if (KZCLI_DebugDispatch(out.data(), text.c_str(), &length) != 1) __builtin_trap();
    if (length >= out.size() || out[length] != 0) __builtin_trap();
  } else {
    DWORD id = 0x5a5a;
    if (StorageBins_MGR_S_GetBinLocationIDFromBinLabel(text.c_str(), &id) || id != 0x5a5a) __builtin_trap();
  }
  return 0;
}
