// The network adapters the server works with, as read from the system: the
// primary adapter, whose address the links, the disk data channel and the
// reports use, and the optional adapter dedicated to file-level restore, on
// which the CIFS front end offers snapshots. Also the host names.
//
// The system's adapter list is read with getifaddrs: one adapter per
// interface that has an IPv4 address, in the order the system lists them;
// the adapter name is the interface name, which also serves as its friendly
// name. The default gateway comes from the kernel's routing table. Linux
// has no NetBIOS setting per adapter: the option is read from the registry
// value the administrative clients write ("NetbiosOptions" under the
// adapter's NetBT key); a missing value reads as 0 (the default).
//
// The CIFS adapter is the first adapter whose NetBIOS option is 2 (disabled)
// and whose address is not 0.0.0.0. The primary adapter is the adapter named
// by the registry value "Primary Adapter" of the server's key when it is set,
// else the first adapter, other than the CIFS adapter, that is up, is not a
// loop-back interface, has NetBIOS option 0 or 1 and an address other than
// 0.0.0.0.
//
// Operations take an adapter as its position in the list (0 first), or
// WIN_UTILS_PRIMARY_ADAPTER (-3) or WIN_UTILS_CIFS_ADAPTER (-2); -1 (no
// adapter) makes them return 0.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define WIN_UTILS_PRIMARY_ADAPTER (-3)
#define WIN_UTILS_CIFS_ADAPTER (-2)
#define WIN_UTILS_NO_ADAPTER (-1)
#define WIN_UTILS_ADAPTER_NAME_SIZE 260
#define WIN_UTILS_FRIENDLY_NAME_SIZE 256
#define WIN_UTILS_DESCRIPTION_SIZE 132
#define WIN_UTILS_MAX_ADAPTERS 64
#define WIN_UTILS_HOST_NAME_SIZE 256
#define WIN_UTILS_MANAGE_HOST_NAME_VALUE "Manage Host Name"
#define WIN_UTILS_HOST_NAME_FILE_VALUE "Host Name File"
#define WIN_UTILS_DEFAULT_HOST_NAME_FILE "/etc/hostname"
// NetBIOS options.
#define WIN_UTILS_NETBIOS_DEFAULT 0
#define WIN_UTILS_NETBIOS_ENABLED 1
#define WIN_UTILS_NETBIOS_DISABLED 2
// Where the server's choice of primary adapter and the NetBIOS options live.
#define WIN_UTILS_SERVER_KEY "SOFTWARE\\Hadrel\\Quorvane\\server"
#define WIN_UTILS_PRIMARY_ADAPTER_VALUE "Primary Adapter"
#define WIN_UTILS_NETBT_KEY_FORMAT "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_%s"
#define WIN_UTILS_NETBIOS_VALUE "NetbiosOptions"

// Records
// One adapter of the system's list. Addresses in network byte order.
struct WIN_UTILS_ADAPTER_INFO_def {
  char szAdapterName[WIN_UTILS_ADAPTER_NAME_SIZE];
  char szDescription[WIN_UTILS_DESCRIPTION_SIZE];
  DWORD dwIndex;             // the system's interface index
  DWORD dwIPAddress;         // first IPv4 address, 0 for none
  DWORD dwSubnetMask;
  DWORD dwDefaultGateway;    // 0 for none
  DWORD flDhcpEnabled;
  DWORD flUp;
  DWORD flLoopback;
};

// A recorded adapter. Every numeric field is -1 until an adapter is found.
struct WIN_UTILS_ADAPTER_def {
  char szAdapterName[WIN_UTILS_ADAPTER_NAME_SIZE];
  char szFriendlyName[WIN_UTILS_FRIENDLY_NAME_SIZE];
  DWORD dwIPAddress;       // network order
  DWORD dwSubnetMask;      // network order
  DWORD dwDefaultGateway;  // network order
  INT iNetbiosOption;      // 0 default, 1 enabled, 2 disabled, -1 other
  INT iDhcpEnabled;
};

// The source of the system's adapter list: fills at most dwMax entries and
// their count; 1, or 0 when the list cannot be read.
typedef int (*WIN_UTILS_ADAPTER_SOURCE_def)(WIN_UTILS_ADAPTER_INFO_def* psList, DWORD dwMax, DWORD* pdwCount);

// Globals
extern WIN_UTILS_ADAPTER_def WinUtils_sPrimaryAdapter;
extern WIN_UTILS_ADAPTER_def WinUtils_sCifsAdapter;
// List positions of the two adapters, -1 when none.
extern Relaxed<INT> WinUtils_iPrimaryAdapterIndex;
extern Relaxed<INT> WinUtils_iCifsAdapterIndex;
// 1 stops the periodic address check.
extern Relaxed<DWORD> WinUtils_flStopCheckCardInfo;

// Operations: adapters
// Sets the adapter-list source; null restores getifaddrs.
void WinUtils_S_SetAdapterSource(WIN_UTILS_ADAPTER_SOURCE_def pfnSource);
// Finds and records the CIFS and primary adapters; 1 when a primary adapter
// was found, else 0.
int WinUtils_S_InitCards(void);
// Compares the recorded addresses with the current ones; a change is logged
// (customer-log 1504 or 1505) and raises the restart flag. Always 1.
int WinUtils_S_CheckCurrentCardInfo(void);
// Stops the periodic address check (before an administrator changes
// addresses); 1.
int WinUtils_S_StopCheckCurrentCardInfo(void);
// The number of adapters, 0 on failure.
int WinUtils_S_GetNumberOfAdaptors(void);
// The adapter's first address, mask or gateway in network order; 1 on success.
int WinUtils_S_GetIPAddr(int iAdapter, DWORD* pdwValue);
int WinUtils_S_GetSubnetMask(int iAdapter, DWORD* pdwValue);
int WinUtils_S_GetDefaultGateway(int iAdapter, DWORD* pdwValue);
// The adapter's DHCP flag; 1 on success.
int WinUtils_S_GetAutoObtainIPAddress(int iAdapter, DWORD* pdwFlag);
// The adapter's NetBIOS option (0, 1, 2; -1 for any other stored value); 1 on success.
int WinUtils_S_GetNetbiosOption(int iAdapter, INT* piOption);
// The adapter's display text into a buffer of *pdwLength bytes; the length
// is set to the text's length. 1 on success, 0 when it does not fit.
int WinUtils_S_GetAdapterFriendlyName(int iAdapter, char* pszBuffer, DWORD* pdwLength);
// 1 when a CIFS adapter is recorded.
int WinUtils_S_IsCifsAdapterExist(void);
// The position of the adapter WinUtils_S_InitCards would record as the CIFS
// adapter, read from the system now and recording nothing; -1 when none (or
// the list cannot be read). For steps that run before the adapters are
// recorded.
int WinUtils_S_FindCifsAdapter(void);

// Operations: the listeners' address
// The IPv4 address (network order) every listener of the server binds to
// (the agent link, the disk data channel): the one set by
// WinUtils_S_SetListenAddress (the --listen option), else the primary
// adapter's address as WinUtils_S_InitCards recorded it (so the registry
// value "Primary Adapter" decides when it is set), else the loop-back address.
DWORD WinUtils_S_GetListenAddress(void);
// Sets the listeners' address (network order); 0 leaves the choice to the
// primary adapter again.
void WinUtils_S_SetListenAddress(DWORD dwAddress);

// Operations: host names
// The machine's host name into a buffer of *pdwSize bytes; the size is set
// to the name's length (or to the size needed when it does not fit: 0).
int WinUtils_S_GetHostName(char* pszBuffer, DWORD* pdwSize);
// Renames the machine (sethostname and the file of the registry value "Host
// Name File", default /etc/hostname, both of WIN_UTILS_SERVER_KEY), only
// when the value "Manage Host Name" is 1; a name of 1 to 63 letters, digits
// and hyphens, not starting or ending with a hyphen. 1, or 0 with nothing
// changed.
int WinUtils_S_SetHostName(const char* pszName);
// The first IPv4 address of the name's host entry (network order); 1, or 0
// with 0 when not found.
int WinUtils_S_GetIPAddrByHostName(const char* pszName, DWORD* pdwAddress);
// 1 when no host name belongs to the dotted address (it is free), 0 when one does.
int WinUtils_S_CheckIPAddrAvailability(const char* pszAddress);
// "host@domain": the host's short name, "@" and the domain of its name or the
// system's domain name, else the configured CIFS domain (the workgroup); no
// name service is asked. When the buffer is too small only
// the length needed (with the terminator) is set and the result is 0.
int WinUtils_S_GetDnsFullyQualifiedName(char* pszBuffer, DWORD* pdwLength);
// The configured CIFS domain ("WORKGROUP" unless set); the length is set to
// its size with the terminator. 1 (0 when it does not fit).
int WinUtils_S_GetCIFSDomainName(char* pszBuffer, DWORD* pdwLength);
// Stores the CIFS domain (workgroup) in the general configuration; 1/0.
int WinUtils_S_SetCIFSDomainName(const char* pszName);
