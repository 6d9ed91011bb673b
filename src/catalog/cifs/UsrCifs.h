// The CIFS server's start-up and identity: what the server gives the SMB
// server component (src/platform/SmbServer.h). usrCifsInit starts the
// component's name and datagram services and the SMB thread "smb" once,
// near the end of the start-up sequence and only when a CIFS adapter is
// configured. The SMB thread does not listen before the start-up is
// complete; it serves at most 16 connections, one request per pass of its
// loop, and runs the requests parked by the logon hooks again when a
// wake-up datagram arrives on its datagram socket.
//
// The identity callbacks (smbnIntShrTbl, smbnGetHostName, sysGetIPAddr) are
// registered with the component by the SMB thread. The file-system and
// logon hooks come from CIFS_S_SetServiceHooks (the file system over the
// views and the logons register theirs; tests register their own).
//
// Threads: the slots and the slot counter belong to "smb" alone; the
// figures tests read are Relaxed.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/SmbServer.h"
#include "platform/WinTypes.h"

#include <cstddef>

// Constants
#define CIFS_SLOTS 16
#define CIFS_SERVER_NAME_MAX 16
#define CIFS_HOST_NAME_ROOM 150
#define CIFS_SERVER_COMMENT "BRISKEN RESTORE"
#define CIFS_FIRST_ANNOUNCEMENT_S 60
#define CIFS_WAKE_UP_READ 512
#define CIFS_NAME_STACK (128 * 1024)
#define CIFS_SMB_STACK (256 * 1024)

// Records
// One connection slot of the SMB thread.
struct CIFS_SLOT_def {
  int S_socket;                             // 0 when free
  DWORD S_socket_IP;                        // the client's address, network order
  char S_socket_host_name[SMB_NAME_SIZE];   // the client's NetBIOS name
};

// Globals
extern Relaxed<int> iAlreadyRunning;
extern Relaxed<int> gNetworkIfId;
extern Relaxed<int> MUM_sock_fd;   // the datagram (wake-up) socket, -1 when closed
extern Relaxed<int> MTM_sock_fd;   // the session listener, -1 when closed
// Figures of the SMB loop (tests): connections in slots, the most requests
// served by one pass.
extern Relaxed<DWORD> CIFS_dwConnections;
extern Relaxed<DWORD> CIFS_dwMostServedInPass;

// Operations: start-up and identity
int usrCifsInit(void);
int smbnIntShrTbl(void);
int smbnGetHostName(void);
// The server name for a host name ("KZ-" and the name, upper case, cut at
// 16; "KZSRV" for a null host name) into a buffer of CIFS_SERVER_NAME_MAX + 1.
void CIFS_S_BuildServerName(const char* pszHostName, char* pszOut);
uint32_t sysGetIPAddr(int iAdapter, uint32_t* pdwAddress, uint32_t* pdwBroadcast);
void sysInitLib(void);
void GetCifsVersion(void);
int nbnCleanUpSMB(void);
void smb(void* pArg);

// Operations: the component's service hooks and stopping (tests, clean exit)
// The file-system and logon hooks given to the component when "smb" starts.
void CIFS_S_SetServiceHooks(const SMB_FS_CALLBACKS_def* psFs, SMB_NEGOTIATE_HOOK_def pfnNegotiate,
                            SMB_SESSION_HOOK_def pfnSessionSetup);
// Stops the three threads and waits for them; a later usrCifsInit starts anew.
void CIFS_S_Stop(void);
// The session service's address and the services' ports for the console,
// waiting up to dwWaitMs for the SMB thread to listen.
void CIFS_S_Address(char* pszOut, size_t dwSize, DWORD dwWaitMs);
// 1 while the SMB thread runs, 2 once it listens.
int CIFS_S_SmbThreadState(void);
