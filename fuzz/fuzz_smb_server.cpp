// Fuzz target of the SMB component's request processing: the input is a
// series of records (a mode byte, a 16-bit length, the bytes) that arrive on
// one connection; mode 0 wraps the bytes as a NetBIOS session message, mode
// 1 hands them over as a whole frame as they are (session requests,
// keep-alives, bad headers). Every record also goes to the name service.
// The file system is the tests' in-memory tree. Records whose mode byte
// lacks the value 2 accept every logon, so that requests after the logon
// are reached; the others go through the server's own logon hooks over a
// users file holding "alice" (LM and NTLM lengths, names past the byte
// count, repeated and changed users on one connection). Every reply must be a
// whole NetBIOS frame; a request that is refused closes the connection,
// which the next record finds opened anew.
#include "../tests/common/MemSmbFs.h"
#include "FuzzRoot.h"
#include "catalog/cifs/Ccmain.h"
#include "foundation/MsgQ.h"
#include "platform/SmbServer.h"
#include "security/Crypto.h"
#include "security/Security.h"
#include "security/Users.h"
#include "security/UsersOps.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

static int AcceptAll(const SMB_LOGON_CONTEXT_def*, const SMB_LOGON_def*, void** login) {
  *login = reinterpret_cast<void*>(1);
  return 1;
}

static int FixedChallenge(const SMB_LOGON_CONTEXT_def*, uint8_t challenge[8]) {
  for (int i = 0; i < 8; ++i) challenge[i] = static_cast<uint8_t>(i);
  return 1;
}

// Every frame of an output buffer is whole.
static void CheckFrames(const std::vector<uint8_t>& out) {
  size_t o = 0;
  while (o < out.size()) {
    if (out.size() - o < 4) abort();
    size_t len = (static_cast<size_t>(out[o + 1] & 1) << 16) | (out[o + 2] << 8) | out[o + 3];
    if (out.size() - o - 4 < len) abort();
    o += 4 + len;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    memfs::Build();
    FUZZ_StartConfModules("qvfuzz-smb-");
    if (MSGQ_S_Init() != 1 || !CRYPTO_S_Init() || !USER_S_Init() || SECURITY_S_Init() != 1) __builtin_trap();
    const char alice[] = "alice@Wonder land, 20 char";
    if (USER_S_AddUser("", alice, sizeof alice - 1, "", 0) < 0) __builtin_trap();
    SMB_S_SetLoginRelease(CCMAIN_ReleaseLogin);
    SMB_S_SetShare(1, u"\\", u"IPC$", u"IPC Service");
    SMB_S_SetShare(2, u"\\simple", u"simple", u"simple logic view");
    SMB_S_SetShare(3, u"\\advanced", u"advanced", u"advanced logic view");
    SMB_S_SetIdentityText(nqgac_host_name, sizeof nqgac_host_name, "KZ-FUZZ");
    return true;
  }();
  (void)once;
  static SMB_HOST_HOOKS_def accepting{}, own{};
  accepting.pfnNegotiate = FixedChallenge;
  accepting.pfnSessionSetup = AcceptAll;
  accepting.sFs = memfs::Callbacks();
  own = accepting;
  own.pfnNegotiate = CCMAIN_Negotiate;
  own.pfnSessionSetup = CCMAIN_SessionSetup;
  const int fd = 7;
  SMB_S_NewConnection(fd, htonl(INADDR_LOOPBACK));
  size_t o = 0;
  while (size - o >= 3) {
    uint8_t mode = data[o];
    size_t len = data[o + 1] | (data[o + 2] << 8);
    o += 3;
    if (len > size - o) len = size - o;
    std::vector<uint8_t> frame;
    if (mode & 1) {
      frame.assign(data + o, data + o + len);
    } else {
      frame = {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
      frame.insert(frame.end(), data + o, data + o + len);
    }
    nb_NameServiceAnswer(std::span<const uint8_t>(data + o, len));
    o += len;
    SMB_S_SetHooks(mode & 2 ? &own : &accepting);
    std::vector<uint8_t> out;
    if (!SMB_S_ProcessFrame(fd, frame, &out)) {
      nb_ClearConnection(fd);
      SMB_S_NewConnection(fd, htonl(INADDR_LOOPBACK));
    }
    CheckFrames(out);
  }
  nb_ClearConnection(fd);
  return 0;
}
