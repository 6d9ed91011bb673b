// Fuzz target of the descriptor stage of file-level access's rights checks:
// the input is an object's security descriptor as read from a snapshot
// (offsets, list sizes and entry counts arbitrary), judged for this
// process's user as a host account. A list outside the bytes, wild entry
// sizes or counts must end in a refusal, never a crash or a read past the
// descriptor.
#include "FuzzRoot.h"

#include "catalog/Flr.h"
#include "foundation/MsgQ.h"
#include "platform/Accounts.h"
#include "security/Security.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

SECURITY_SID_def* Context() {
  static SECURITY_SID_def* context = [] {
    FUZZ_StartConfModules("fuzz_flr_rights");
    if (!MSGQ_S_Init() || !SECURITY_S_Init()) __builtin_trap();
    struct passwd* pw = getpwuid(getuid());
    if (!pw) __builtin_trap();
    SECURITY_SID_def* c = SECURITY_S_GetGetSID(pw->pw_name, ACC_S_ComputerName().c_str(), "fuzz", "192.0.2.1");
    if (!c) __builtin_trap();
    return c;
  }();
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SECURITY_SID_def* c = Context();
  if (size > FLR_ACL_BUFFER_SIZE + 1) size = FLR_ACL_BUFFER_SIZE + 1;
  std::vector<BYTE> sd(data, data + size);  // exactly the bytes read
  FLR_JudgeDescriptor(c, "fuzz", sd.data(), static_cast<DWORD>(sd.size()), "fuzz");
  return 0;
}
