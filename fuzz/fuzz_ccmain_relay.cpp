// Fuzz target of what the CIFS pass-through relay reads from the
// pass-through server: the input is the server's byte stream, served over a
// socket pair (then closed) to the relay's send-and-receive, whose frame
// goes to the readers of the session-request answer, the negotiate answer
// and the session-setup answer; the input also goes to those readers and to
// the cut of a session setup for the relay as it is. A frame handed on must
// be whole and fit the 1,024-byte receive buffer.
#include "catalog/cifs/Ccmain.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

static void Read(std::span<const BYTE> f) {
  DWORD address = 0;
  WORD port = 0;
  BYTE challenge[CCMAIN_CHALLENGE_ROOM];
  const char* why = nullptr;
  if (CCMAIN_ParseSessionAnswer(f, &address, &port) == CCMAIN_NB_RETARGET && (!address || !port)) abort();
  if (CCMAIN_ParseNegotiateAnswer(f, challenge, &why) != 1 && !why) abort();
  const int verdict = CCMAIN_ParseSetupAnswer(f, &why);
  if (verdict != CCMAIN_RESULT_ACCEPTED && verdict != CCMAIN_RESULT_REFUSED) abort();
  std::vector<BYTE> relay = CCMAIN_SetupToRelay(f);
  if (!relay.empty() && (CCMAIN_FrameLength(relay) != relay.size() || relay.size() > f.size() + 4)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    CCMAIN_S_SetRelayWaitMs(1);
    return true;
  }();
  (void)once;
  if (size > 65536) return 0;
  Read(std::span<const BYTE>(data, size));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const int bigger = 1 << 18;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bigger, sizeof bigger);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &bigger, sizeof bigger);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(pair[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);
  const BYTE request[4 + 68] = {0x81, 0, 0, 68};
  std::vector<BYTE> answer;
  if (CCMAIN_NBSendBlockOnReceive(pair[0], request, &answer)) {
    if (answer.size() > CCMAIN_RECEIVE_BUFFER || CCMAIN_FrameLength(answer) != answer.size() || answer[0] == 0x85)
      abort();
    Read(answer);
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
