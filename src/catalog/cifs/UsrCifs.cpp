// The CIFS server's start-up, identity, share table and the SMB thread's
// main loop.
#include "catalog/cifs/UsrCifs.h"

#include "foundation/QuelmThread.h"
#include "service/WinUtilsCards.h"
#include "platform/mlWin.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Goes from 0 to 1 in usrCifsInit and back in CIFS_S_Stop, once the threads have been waited for.
Relaxed<int> iAlreadyRunning{0};
Relaxed<int> gNetworkIfId{0};
// The datagram socket and the listening socket of the SMB thread; -1 means closed.
Relaxed<int> MUM_sock_fd{-1};
Relaxed<int> MTM_sock_fd{-1};
Relaxed<DWORD> CIFS_dwConnections{0};
Relaxed<DWORD> CIFS_dwMostServedInPass{0};

// The SMB thread's slots and slot counter: "smb" alone touches them.
static CIFS_SLOT_def CIFS_asSlots[CIFS_SLOTS];
// The slot at which the next scan starts. It keeps its value between passes, so scans need not
// begin at slot 0.
static int current_fd_counter = 0;

// Asks the SMB thread to end. CIFS_S_Stop clears it again after the wait, and usrCifsInit clears
// it before a start.
static Relaxed<int> CIFS_flStop{0};
// 0 not running, 1 starting, 2 listening. CIFS_S_Address waits while it is 1 and CIFS_S_Stop waits
// for 0, so each way out of smb must set it back to 0.
static Published<int> CIFS_iSmbState{0};
// The handles of "nbnd_main", "nbdd_main" and "smb" while they run (guarded by
// CIFS_hThreadsLock): the stop waits for them and closes them.
static std::mutex CIFS_hThreadsLock;
static HANDLE CIFS_ahThreads[3] = {};

// The service hooks handed to the component (guarded by CIFS_hHooksLock).
static std::mutex CIFS_hHooksLock;
static SMB_FS_CALLBACKS_def CIFS_sFs{};
static SMB_NEGOTIATE_HOOK_def CIFS_pfnNegotiate = nullptr;
static SMB_SESSION_HOOK_def CIFS_pfnSessionSetup = nullptr;

// The share table: index, path, name, remark.
static const struct {
  int iIndex;
  const char* pszPath;
  const char* pszName;
  const char* pszRemark;
} CIFS_asShares[] = {
    {1, "\\", "IPC$", "IPC Service"},
    {2, "\\simple", "simple", "simple logic view"},
    {3, "\\advanced", "advanced", "advanced logic view"},
};

// The line is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
static void CIFS_Log(const char* pszLine) { EventLog(4, CIFS, "%s", pszLine); }

// Widens through unsigned char, so a byte such as 0xE9 becomes 0x00E9 and not 0xFFE9.
static std::u16string CIFS_Utf16(const char* psz) {
  std::u16string s;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(psz); *p; ++p) s.push_back(*p);
  return s;
}

void CIFS_S_SetServiceHooks(const SMB_FS_CALLBACKS_def* psFs, SMB_NEGOTIATE_HOOK_def pfnNegotiate,
                            SMB_SESSION_HOOK_def pfnSessionSetup) {
  // The three hooks change together under the lock, so CIFS_RegisterHooks cannot copy a mixed set.
  // A running component keeps what it was given until the next CIFS_RegisterHooks, and a caller
  // that sets one hook must hand in the other two as well.
  std::lock_guard<std::mutex> l(CIFS_hHooksLock);
  CIFS_sFs = psFs ? *psFs : SMB_FS_CALLBACKS_def{};
  CIFS_pfnNegotiate = pfnNegotiate;
  CIFS_pfnSessionSetup = pfnSessionSetup;
}

void sysInitLib(void) {}
void GetCifsVersion(void) {}

// Called by the component through its share-table hook. It sets the domain first, then fills one
// share per row of the table.
int smbnIntShrTbl(void) {
  SMB_S_SetIdentityText(GlbDmnNm1, sizeof GlbDmnNm1, GEN_CONF_S_GetCifsDomain());
  for (const auto& s : CIFS_asShares)
    SMB_S_SetShare(s.iIndex, CIFS_Utf16(s.pszPath), CIFS_Utf16(s.pszName), CIFS_Utf16(s.pszRemark));
  return 0;
}

void CIFS_S_BuildServerName(const char* pszHostName, char* pszOut) {
  // Room for "KZ-", the longest host name and the terminator: 3 + CIFS_HOST_NAME_ROOM + 1.
  char name[CIFS_HOST_NAME_ROOM + 4];
  if (pszHostName)
    snprintf(name, sizeof name, "KZ-%s", pszHostName);
  else
    snprintf(name, sizeof name, "KZSRV");
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 may have.
  for (char* p = name; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  // Cuts long names; a shorter one already ends earlier. With a limit of 16, "storage-server-01"
  // becomes "KZ-STORAGE-SERVE". pszOut must hold CIFS_SERVER_NAME_MAX + 1 bytes.
  name[CIFS_SERVER_NAME_MAX] = 0;
  memcpy(pszOut, name, strlen(name) + 1);
}

// The component's host-name hook. A failed look-up is not an error: null makes
// CIFS_S_BuildServerName use the fallback name.
int smbnGetHostName(void) {
  char host[CIFS_HOST_NAME_ROOM + 1] = "";
  char name[CIFS_SERVER_NAME_MAX + 1];
  CIFS_S_BuildServerName(ml_gethostname(host, sizeof host) == 0 ? host : nullptr, name);
  SMB_S_SetIdentityText(nqgac_host_name, sizeof nqgac_host_name, name);
  return 0;
}

// The CIFS adapter's address and mask as usrCifsInit found them (a change of
// the adapter's address restarts the server).
static Relaxed<uint32_t> CIFS_dwAddress{0};
static Relaxed<uint32_t> CIFS_dwMask{0};

uint32_t sysGetIPAddr(int /*iAdapter*/, uint32_t* pdwAddress, uint32_t* pdwBroadcast) {
  uint32_t address = CIFS_dwAddress;
  uint32_t mask = CIFS_dwMask;
  // All ones stands for no address and becomes 0. The mask is then cleared as well, which makes
  // the broadcast address all ones.
  if (address == 0xFFFFFFFFu) address = 0;
  if (mask == 0xFFFFFFFFu && address == 0) mask = 0;
  if (pdwAddress) *pdwAddress = address;
  // Sets the host bits: where the mask byte is 0 an address byte of 20 becomes 255, and where it
  // is 255 the address byte stays. Working bit by bit, this does not depend on the byte order.
  if (pdwBroadcast) *pdwBroadcast = address | ~mask;
  return address;
}

// Closes a socket of the component that is open and marks it -1.
static void CIFS_CloseSocket(Relaxed<int>* piFd) {
  // The exchange takes the descriptor and marks it closed in one step, so two callers cannot both
  // close the same number.
  int fd = piFd->exchange(-1);
  if (fd < 0) return;
  // The component forgets the socket before the close, because the system may give the number to
  // another socket straight afterwards.
  nb_ForgetSocket(fd);
  close(fd);
}

// Runs at the start of the SMB thread, when the sockets cannot be watched, and at its end. Sockets
// already closed are skipped, so repeated calls are harmless to them.
int nbnCleanUpSMB(void) {
  CIFS_CloseSocket(&MUM_sock_fd);
  CIFS_CloseSocket(&MTM_sock_fd);
  nb_ReleaseSocketTable();
  return 0;
}

// Frees a slot: the component forgets the connection, the socket closes.
static void CIFS_FreeSlot(int iSlot, fd_set* psWatched) {
  CIFS_SLOT_def& s = CIFS_asSlots[iSlot];
  // A slot is free when its socket is 0. Freeing a free slot does nothing, which lets the shutdown
  // walk over the whole table.
  if (!s.S_socket) return;
  FD_CLR(s.S_socket, psWatched);
  nb_ClearConnection(s.S_socket);
  close(s.S_socket);
  s = CIFS_SLOT_def{};
  --CIFS_dwConnections;
}

// Runs once before the threads start and again in the SMB thread, which picks up logon hooks
// registered in the meantime.
static void CIFS_RegisterHooks(void) {
  SMB_HOST_HOOKS_def h{};
  h.pfnInitShareTable = smbnIntShrTbl;
  h.pfnGetHostName = smbnGetHostName;
  h.pfnGetIPAddr = sysGetIPAddr;
  {
    std::lock_guard<std::mutex> l(CIFS_hHooksLock);
    h.pfnNegotiate = CIFS_pfnNegotiate;
    h.pfnSessionSetup = CIFS_pfnSessionSetup;
    h.sFs = CIFS_sFs;
  }
  SMB_S_SetHooks(&h);
  SMB_S_SetLogHook(CIFS_Log);
}

// The SMB thread.
void smb(void*) {
  CIFS_iSmbState = 1;
  while (!GEN_flInitializationStageCompleted && !CIFS_flStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The adapter number is taken after the wait for the start-up, not at thread creation.
  giAdapter = gNetworkIfId.load();
  sysInitLib();
  nbnCleanUpSMB();
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextAnnouncement = Clock::now() + std::chrono::seconds(CIFS_FIRST_ANNOUNCEMENT_S);
  CIFS_RegisterHooks();
  // A stop requested during the wait above also ends here, without being logged as an error.
  if (CIFS_flStop || !nb_InitComponent()) {
    if (!CIFS_flStop) EventLog(4, CIFS, "SMB_MAIN_FUNCTION: Error, the component cannot be initialised\n");
    CIFS_iSmbState = 0;
    return;
  }
  int datagramFd = -1, listenFd = -1, failed = 0;
  if (!nb_OpenSmbSockets(&datagramFd, &listenFd, &failed)) {
    // Saved at once, since the logging calls below may change errno before it is printed.
    int error = errno;
    if (failed == 1) {
      EventLog(4, CIFS, "SMB_MAIN_FUNCTION: Error, UDP passive sock create failed \n");
    } else {
      EventLog(4, CIFS, "SMB_MAIN_FUNCTION: Error, TCP passive sock create failed \n");
      EventLog(4, CIFS, "SMB_MAIN_FUNCTION: TCP port %u: %s (is the machine's Samba on the CIFS adapter?)\n",
               SMB_sPorts.wSessionPort, strerror(error));
    }
    CIFS_iSmbState = 0;
    return;
  }
  MUM_sock_fd = datagramFd;
  MTM_sock_fd = listenFd;
  if (datagramFd >= FD_SETSIZE || listenFd >= FD_SETSIZE) {
    // The wait's descriptor set cannot hold them.
    EventLog(4, CIFS, "SMB_MAIN_FUNCTION: Error, the listening sockets %d and %d are beyond the wait's set\n",
             datagramFd, listenFd);
    nbnCleanUpSMB();
    CIFS_iSmbState = 0;
    return;
  }
  nb_AnnounceHost();
  // Set after both sockets are open and stored, so a reader that sees 2 can find the listening
  // port.
  CIFS_iSmbState = 2;
  fd_set watched;
  FD_ZERO(&watched);
  FD_SET(datagramFd, &watched);
  FD_SET(listenFd, &watched);
  while (!CIFS_flStop) {
    // Wait until the next announcement is due (checking the stop request
    // every quarter second).
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(nextAnnouncement - Clock::now()).count();
    // An overdue announcement gives a negative time; 0 turns the wait into a mere look at the
    // sockets.
    if (left < 0) left = 0;
    if (left > 250000) left = 250000;
    timeval tv{0, static_cast<suseconds_t>(left)};
    // select overwrites the set it is given, so it works on a copy and the watched set stays
    // whole.
    fd_set ready = watched;
    int maxFd = std::max(datagramFd, listenFd);
    // Free slots hold 0 and so cannot raise the maximum.
    for (const CIFS_SLOT_def& s : CIFS_asSlots) maxFd = std::max(maxFd, s.S_socket);
    int n = select(maxFd + 1, &ready, nullptr, nullptr, &tv);
    if (n == 0) {
      // Most timeouts come from the quarter-second limit and only serve to test the stop request.
      // An announcement in this loop is sent from a pass in which no socket was ready.
      if (Clock::now() < nextAnnouncement) continue;
      nextAnnouncement = Clock::now() + std::chrono::minutes(nb_NextAnnouncementMinutes());
      nb_AnnounceHost();
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      EventLog(4, CIFS, "SMB_MAIN_FUNCTION: Error: Select at Master Socket. Errno is %x ", errno);
      // Drops the connections the component reports as empty, so that a dead socket does not make
      // the next wait fail in the same way.
      for (int i = 0; i < CIFS_SLOTS; ++i)
        if (CIFS_asSlots[i].S_socket && nb_IsConnectionEmpty(CIFS_asSlots[i].S_socket)) CIFS_FreeSlot(i, &watched);
      continue;
    }
    // a. The wake-up: the parked requests of every slot run again.
    if (FD_ISSET(datagramFd, &ready)) {
      char drop[CIFS_WAKE_UP_READ];
      (void)recv(datagramFd, drop, sizeof drop, MSG_DONTWAIT);
      for (int k = 0; k < CIFS_SLOTS; ++k) {
        // The loop makes one full turn of CIFS_SLOTS steps, so the counter ends where it began. A
        // slot freed here has socket 0 and is passed over by the scan in step c.
        int i = current_fd_counter;
        if (CIFS_asSlots[i].S_socket && !SMB_S_ResumeParked(CIFS_asSlots[i].S_socket)) CIFS_FreeSlot(i, &watched);
        current_fd_counter = (current_fd_counter + 1) % CIFS_SLOTS;
      }
    }
    // b. A new connection ends the pass.
    if (FD_ISSET(listenFd, &ready)) {
      uint32_t address = 0;
      int fd = nb_Accept(listenFd, &address);
      if (fd < 0) continue;
      int free = -1;
      for (int i = 0; i < CIFS_SLOTS && free < 0; ++i)
        if (!CIFS_asSlots[i].S_socket) free = i;
      // A descriptor at or above FD_SETSIZE is turned away like one too many, because FD_SET on it
      // would write outside the set.
      if (free < 0 || fd >= FD_SETSIZE) {
        EventLog(4, CIFS, "SMB_MAIN_FUNCTION: all %d connection slots are taken, a connection is closed\n",
                 CIFS_SLOTS);
        nb_ClearConnection(fd);
        close(fd);
        continue;
      }
      CIFS_asSlots[free].S_socket = fd;
      CIFS_asSlots[free].S_socket_IP = address;
      CIFS_asSlots[free].S_socket_host_name[0] = 0;
      FD_SET(fd, &watched);
      ++CIFS_dwConnections;
      // The ready set was filled before this socket was accepted. If the system reused the number
      // of a slot freed in step a, its old mark would be taken for a request, so the new socket
      // waits for the next select.
      continue;
    }
    // c. One request of the first readable slot from the counter on.
    DWORD served = 0;
    for (int k = 0; k < CIFS_SLOTS; ++k) {
      int i = current_fd_counter;
      CIFS_SLOT_def& s = CIFS_asSlots[i];
      if (s.S_socket && FD_ISSET(s.S_socket, &ready)) {
        if (!smb_Batch(s.S_socket, s.S_socket_IP, s.S_socket_host_name)) CIFS_FreeSlot(i, &watched);
        ++served;
        // Stops before the counter is advanced, so the next pass looks at this slot first.
        break;
      }
      current_fd_counter = (current_fd_counter + 1) % CIFS_SLOTS;
    }
    if (served > CIFS_dwMostServedInPass) CIFS_dwMostServedInPass = served;
  }
  // The connections are released before nbnCleanUpSMB gives up the component's socket table.
  for (int i = 0; i < CIFS_SLOTS; ++i) CIFS_FreeSlot(i, &watched);
  nbnCleanUpSMB();
  CIFS_iSmbState = 0;
}

int CIFS_S_SmbThreadState(void) { return CIFS_iSmbState; }

void CIFS_S_Address(char* pszOut, size_t dwSize, DWORD dwWaitMs) {
  if (!pszOut || !dwSize) return;
  // Waits in steps of 25 ms while the server is starting, so the limit is rounded up: 60 ms allows
  // three sleeps, 75 ms in all. A server that is stopped or already listening is answered at once.
  for (DWORD waited = 0; CIFS_iSmbState == 1 && waited < dwWaitMs; waited += 25)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  int fd = MTM_sock_fd;
  uint16_t port = fd >= 0 ? nb_GetSockPortFromDB(fd) : 0;
  if (!iAlreadyRunning) {
    snprintf(pszOut, dwSize, "not started (no CIFS adapter)");
    return;
  }
  if (CIFS_iSmbState != 2 || !port) {
    snprintf(pszOut, dwSize, "not listening");
    return;
  }
  uint32_t address = 0;
  sysGetIPAddr(giAdapter, &address, nullptr);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  snprintf(pszOut, dwSize, "%s:%u (name service UDP %u, datagram service UDP %u)", text, port, nb_GetNamePort(),
           nb_GetDatagramPort());
}

int usrCifsInit(void) {
  GetCifsVersion();
  int expected = 0;
  // Test and set are one step, so of two callers at the same time one starts the server and the
  // other gets 1 without doing anything.
  if (!iAlreadyRunning.compare_exchange_strong(expected, 1)) {
    printf("Cifs already running, nothing else todo\n");
    return 1;
  }
  gNqVersionMajor = 1;
  gNqVersionMinor = 0;
  gServerType = 3;
  gNetworkIfId = 0;
  // A snapshot of the adapter's settings: sysGetIPAddr answers from these two values for as long
  // as the server runs.
  CIFS_dwAddress = WinUtils_sCifsAdapter.dwIPAddress;
  CIFS_dwMask = WinUtils_sCifsAdapter.dwSubnetMask;
  SMB_S_SetIdentityText(gServerComment, sizeof gServerComment, CIFS_SERVER_COMMENT);
  CIFS_flStop = 0;
  // Set before the threads exist, so that CIFS_S_Address and CIFS_S_Stop already see a server that
  // is starting.
  CIFS_iSmbState = 1;
  // The name and datagram services answer for the name the SMB thread's
  // initialisation sets; they read it on every packet.
  CIFS_RegisterHooks();
  HANDLE a = QUELM_WIN_CreateThread("nbnd_main", nbnd_main, CIFS_NAME_STACK, nullptr, THREAD_PRIORITY_NORMAL);
  HANDLE b = QUELM_WIN_CreateThread("nbdd_main", nbdd_main, CIFS_NAME_STACK, nullptr, THREAD_PRIORITY_NORMAL);
  HANDLE c = QUELM_WIN_CreateThread("smb", smb, CIFS_SMB_STACK, nullptr, THREAD_PRIORITY_NORMAL);
  // Without the thread nobody would leave state 1, and CIFS_S_Stop would use up its whole wait.
  if (!c) CIFS_iSmbState = 0;
  {
    std::lock_guard<std::mutex> l(CIFS_hThreadsLock);
    CIFS_ahThreads[0] = a;
    CIFS_ahThreads[1] = b;
    CIFS_ahThreads[2] = c;
  }
  // 0 means at least one thread could not be created. Those that were created keep running and
  // iAlreadyRunning stays set, so CIFS_S_Stop has to come before another start.
  return a && b && c ? 1 : 0;
}

void CIFS_S_Stop(void) {
  CIFS_flStop = 1;
  // Gives the SMB thread up to 200 steps of 25 ms, 5 seconds, to release its connections and
  // sockets before the name services are stopped.
  for (int i = 0; i < 200 && CIFS_iSmbState != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  nb_StopServices();
  {
    // The threads end within a pass of their loops once told to stop.
    std::lock_guard<std::mutex> l(CIFS_hThreadsLock);
    for (HANDLE& h : CIFS_ahThreads) {
      if (!h) continue;
      WaitForSingleObject(h, 30000);
      CloseHandle(h);
      // Cleared after closing, so a second stop does not wait on or close an old handle.
      h = nullptr;
    }
  }
  // Cleared after the wait: a thread that has not yet read the flag would otherwise miss the
  // request and go on serving.
  CIFS_flStop = 0;
  iAlreadyRunning = 0;
}
