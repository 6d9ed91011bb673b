// CIFS logons: the negotiate and session-setup hooks the server gives the
// SMB server component (src/platform/SmbServer.h), registered together with
// the file system over the views (Kzfs.h) by CCMAIN_S_Init.
//
// Users of the server's own domain ("brisko-restore") are checked against
// the users file: the NTLM response (24 bytes, DES of the challenge under
// the user's stored NT hash) must equal the client's in all 24 bytes, under
// the accounts policy of an administrative logon (lock-outs counted per
// account and source address, refusals taking the same work). A user whose
// NT hash is not known yet is refused. Users of other domains are refused
// with the "allow only YW users" message while no pass-through server is
// configured.
//
// Every accepted logon gives the session a login context made by
// SECURITY_S_GetGetSID for the user, the domain, the client's host name (a
// reverse look-up of its address, for messages) and the connection's
// numeric peer address; the component releases it through
// CCMAIN_ReleaseLogin when the session ends.
//
// Threads: the hooks run on the SMB thread; the set of issued contexts is
// guarded by its own lock.
#pragma once

#include "platform/SmbServer.h"
#include "platform/WinTypes.h"

#include <cstdint>
#include <string>

// Constants
#define CCMAIN_HOST_NAME_SIZE 256
#define CCMAIN_UNKNOWN_HOST "unknown_host"
#define CCMAIN_RESPONSE_SIZE 24
// The pass-through settings of the server's key.
#define CCMAIN_PASS_THROUGH_SERVER_VALUE "CIFS Pass-Through Server"
#define CCMAIN_PASS_THROUGH_PORT_VALUE "CIFS Pass-Through Port"
#define CCMAIN_PASS_THROUGH_DEFAULT_PORT 139

// Operations: start-up
// Registers the logon hooks with the file system over the views; 1.
int CCMAIN_S_Init(void);

// Operations: the component's hooks
int CCMAIN_Negotiate(const SMB_LOGON_CONTEXT_def* psContext, uint8_t abChallenge[8]);
int CCMAIN_SessionSetup(const SMB_LOGON_CONTEXT_def* psContext, const SMB_LOGON_def* psLogon, void** ppLogin);
void CCMAIN_ReleaseLogin(void* pLogin);

// Operations: the local check of an own user (the accounts policy applies);
// 1 accepted with the user's ID, 0 refused.
int CCMAIN_S_CheckOwnUser(const char* pszUser, const uint8_t abChallenge[8], const uint8_t* pNtResponse,
                          size_t dwNtLength, const char* pszPeerAddress, int16_t* psUserId);
// The client's host name for messages: the reverse look-up of the address
// (network order) cut at the first dot, "unknown_host" when there is none.
std::string CCMAIN_S_ClientHostName(uint32_t dwAddress);
// The number of login contexts issued and not yet released (tests).
size_t CCMAIN_S_LiveLogins(void);
