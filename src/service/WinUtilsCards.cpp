// Network adapters and host names (WinUtilsCards.h).
#include "service/WinUtilsCards.h"

#include "foundation/FileWrappers.h"
#include "manager/MGR.h"
#include "platform/AtomicFile.h"
#include "platform/mlWin.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <atomic>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Both recorded adapters hold the state of the last WinUtils_S_InitCards, not live data.
// WinUtils_Resolve uses only their names to find the current entry, and WinUtils_CheckOne compares
// their stored address with that entry. Here 0xFFFFFFFF is the DWORD form of -1, which keeps
// "never recorded" apart from 0, "has no address".
WIN_UTILS_ADAPTER_def WinUtils_sPrimaryAdapter = {"", "", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, -1, -1};
WIN_UTILS_ADAPTER_def WinUtils_sCifsAdapter = {"", "", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, -1, -1};
// An index of 0 or more means that the matching record is filled. WinUtils_Resolve tests it before
// it uses the recorded name, so InitCards fills the record first and sets the index afterwards.
Relaxed<INT> WinUtils_iPrimaryAdapterIndex = -1;
Relaxed<INT> WinUtils_iCifsAdapterIndex = -1;
Relaxed<DWORD> WinUtils_flStopCheckCardInfo = 0;

// Null selects getifaddrs; WinUtils_ReadAdapters looks at the pointer anew on every read.
static WIN_UTILS_ADAPTER_SOURCE_def WinUtils_pfnAdapterSource = nullptr;
// The listeners' address as set, and the recorded primary adapter's address
// (0: none), read by the listeners' threads.
static std::atomic<DWORD> WinUtils_dwListenAddress{0};
static std::atomic<DWORD> WinUtils_dwPrimaryAddress{0};

// The default gateway of an interface from the kernel's routing table (the
// gateway column is the address as stored, so it is already in network
// order); 0 when it has none.
static DWORD WinUtils_GatewayOf(const char* pszInterface) {
  FILE* f = fopen("/proc/net/route", "re");
  if (!f) return 0;
  char line[512];
  DWORD gateway = 0;
  if (fgets(line, sizeof line, f)) {  // the column titles
    while (fgets(line, sizeof line, f)) {
      char iface[64];
      unsigned long destination = 1, gw = 0, flags = 0;
      if (sscanf(line, "%63s %lx %lx %lx", iface, &destination, &gw, &flags) != 4) continue;
      // Destination 0 is the default route. The first matching line wins, so a second default
      // route of the same interface is ignored.
      if (strcmp(iface, pszInterface) == 0 && destination == 0 && (flags & 0x2u) && gw) {
        gateway = static_cast<DWORD>(gw);
        break;
      }
    }
  }
  fclose(f);
  return gateway;
}

// The system's list through getifaddrs: one entry per interface with an
// IPv4 address (its first one), in the order the system gives them.
static int WinUtils_ReadSystemAdapters(WIN_UTILS_ADAPTER_INFO_def* psList, DWORD dwMax, DWORD* pdwCount) {
  *pdwCount = 0;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs gives one entry per address and family, and ifa_addr may be null for an interface
    // without an address, so the null test must precede the family test.
    if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    bool seen = false;
    // An interface with several IPv4 addresses appears several times. Only its first is kept, so a
    // name occurs once in the list and the look-up by name in WinUtils_Resolve is unambiguous.
    for (DWORD k = 0; k < *pdwCount && !seen; ++k) seen = strcmp(psList[k].szAdapterName, i->ifa_name) == 0;
    if (seen || *pdwCount >= dwMax) continue;
    WIN_UTILS_ADAPTER_INFO_def& a = psList[(*pdwCount)++];
    // Fields not set below stay 0: the mask when the system gives none, and flDhcpEnabled, which
    // getifaddrs does not report.
    memset(&a, 0, sizeof a);
    snprintf(a.szAdapterName, sizeof a.szAdapterName, "%s", i->ifa_name);
    snprintf(a.szDescription, sizeof a.szDescription, "%s", i->ifa_name);
    a.dwIndex = if_nametoindex(i->ifa_name);
    a.dwIPAddress = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
      a.dwSubnetMask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    a.flUp = (i->ifa_flags & IFF_UP) ? 1 : 0;
    a.flLoopback = (i->ifa_flags & IFF_LOOPBACK) ? 1 : 0;
    a.dwDefaultGateway = WinUtils_GatewayOf(i->ifa_name);
  }
  freeifaddrs(list);
  return 1;
}

// Every adapter read goes through here, so psList must have room for WIN_UTILS_MAX_ADAPTERS
// entries. On failure the count is 0, and a caller that loops over it does nothing.
static int WinUtils_ReadAdapters(WIN_UTILS_ADAPTER_INFO_def* psList, DWORD* pdwCount) {
  WIN_UTILS_ADAPTER_SOURCE_def source = WinUtils_pfnAdapterSource;
  int ok = source ? source(psList, WIN_UTILS_MAX_ADAPTERS, pdwCount)
                  : WinUtils_ReadSystemAdapters(psList, WIN_UTILS_MAX_ADAPTERS, pdwCount);
  if (!ok) {
    printf("Failed to get adapter info: %d\n", errno);
    fflush(stdout);
    *pdwCount = 0;
    return 0;
  }
  // A replaced source could report more entries than the buffer holds. The callers index both the
  // list and their fixed options arrays by this count, so it must not pass 64.
  if (*pdwCount > WIN_UTILS_MAX_ADAPTERS) *pdwCount = WIN_UTILS_MAX_ADAPTERS;
  return 1;
}

// The NetBIOS option of an adapter from the registry: 0, 1, 2, or -1 for any
// other stored value; a missing value is the default 0.
static INT WinUtils_ReadNetbiosOption(const char* pszAdapterName) {
  // The fixed part of the key format is 68 characters; with a name of at most 259 and the
  // terminator that makes 328 bytes, within the 356 reserved.
  char key[WIN_UTILS_ADAPTER_NAME_SIZE + 96];
  snprintf(key, sizeof key, WIN_UTILS_NETBT_KEY_FORMAT, pszAdapterName);
  HKEY h = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return WIN_UTILS_NETBIOS_DEFAULT;
  DWORD value = 0, type = 0, size = sizeof value;
  LONG rc = ml_RegQueryValueEx(h, WIN_UTILS_NETBIOS_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  ml_RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return WIN_UTILS_NETBIOS_DEFAULT;
  // With -1 the adapter is neither the CIFS adapter (which needs 2) nor an automatic primary
  // choice (which needs 0 or 1). It can still become primary through the configured name or the
  // listen address.
  if (type != REG_DWORD || value > 2) return -1;
  return static_cast<INT>(value);
}

// The configured primary adapter's name ("" when none is configured).
static std::string WinUtils_ConfiguredPrimary(void) {
  HKEY h = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_SERVER_KEY, 0, KEY_READ, &h) != ERROR_SUCCESS) return "";
  char name[WIN_UTILS_ADAPTER_NAME_SIZE * 2] = "";
  DWORD type = 0, size = sizeof name;
  LONG rc = ml_RegQueryValueEx(h, WIN_UTILS_PRIMARY_ADAPTER_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
  ml_RegCloseKey(h);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return "";
  // A registry text may be stored without its terminator, so the last byte is forced to 0 before
  // the buffer is turned into a string.
  name[sizeof name - 1] = 0;
  return name;
}

static void WinUtils_Clear(WIN_UTILS_ADAPTER_def* psAdapter) {
  memset(psAdapter->szAdapterName, 0, sizeof psAdapter->szAdapterName);
  memset(psAdapter->szFriendlyName, 0, sizeof psAdapter->szFriendlyName);
  psAdapter->dwIPAddress = psAdapter->dwSubnetMask = psAdapter->dwDefaultGateway = 0xFFFFFFFFu;
  psAdapter->iNetbiosOption = psAdapter->iDhcpEnabled = -1;
}

// Clearing first keeps nothing of an earlier, longer name. The friendly name is cut to 255
// characters because its field is 4 bytes shorter than the adapter name's.
static void WinUtils_Record(WIN_UTILS_ADAPTER_def* psAdapter, const WIN_UTILS_ADAPTER_INFO_def& a, INT iOption) {
  WinUtils_Clear(psAdapter);
  snprintf(psAdapter->szAdapterName, sizeof psAdapter->szAdapterName, "%s", a.szAdapterName);
  snprintf(psAdapter->szFriendlyName, sizeof psAdapter->szFriendlyName, "%.255s", a.szAdapterName);
  psAdapter->dwIPAddress = a.dwIPAddress;
  psAdapter->dwSubnetMask = a.dwSubnetMask;
  psAdapter->dwDefaultGateway = a.dwDefaultGateway;
  psAdapter->iNetbiosOption = iOption;
  psAdapter->iDhcpEnabled = static_cast<INT>(a.flDhcpEnabled);
}

// The adapter an operation names: a position, the primary or the CIFS adapter
// (the recorded one, read again by its name). 1 with its current entry; 0
// when it is not there, or when the list cannot be read (then *pflUnread, if
// given, is set).
static int WinUtils_Resolve(int iAdapter, WIN_UTILS_ADAPTER_INFO_def* psOut, int* piPosition,
                            int* pflUnread = nullptr) {
  // After this test the only negative values left are -3 and -2, so the comparison with a list
  // position below sees real positions only.
  if (iAdapter == WIN_UTILS_NO_ADAPTER || iAdapter < WIN_UTILS_PRIMARY_ADAPTER) return 0;
  // A null name means "match by position". The recorded adapters are matched by name because their
  // position may shift when interfaces come or go.
  const char* name = nullptr;
  if (iAdapter == WIN_UTILS_PRIMARY_ADAPTER) {
    if (WinUtils_iPrimaryAdapterIndex < 0) return 0;
    name = WinUtils_sPrimaryAdapter.szAdapterName;
  } else if (iAdapter == WIN_UTILS_CIFS_ADAPTER) {
    if (WinUtils_iCifsAdapterIndex < 0) return 0;
    name = WinUtils_sCifsAdapter.szAdapterName;
  }
  std::vector<WIN_UTILS_ADAPTER_INFO_def> list(WIN_UTILS_MAX_ADAPTERS);
  DWORD count = 0;
  // The list is read afresh on each call, so the result is the present state and not what
  // InitCards saw. psOut is written only when the adapter is found.
  if (!WinUtils_ReadAdapters(list.data(), &count)) {
    if (pflUnread) *pflUnread = 1;
    return 0;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (name ? strcmp(list[i].szAdapterName, name) == 0 : static_cast<int>(i) == iAdapter) {
      *psOut = list[i];
      if (piPosition) *piPosition = static_cast<int>(i);
      return 1;
    }
  }
  return 0;
}

// The CIFS adapter's position: the first with NetBIOS option 2 and an
// address that is not loop-back; -1 when none.
static int WinUtils_PickCifs(const WIN_UTILS_ADAPTER_INFO_def* psList, const INT* piOptions, DWORD dwCount) {
  for (DWORD i = 0; i < dwCount; ++i)
    if (piOptions[i] == WIN_UTILS_NETBIOS_DISABLED && psList[i].dwIPAddress != 0 && !psList[i].flLoopback)
      return static_cast<int>(i);
  return -1;
}

// Applies the same WinUtils_PickCifs rule as WinUtils_S_InitCards, so both give the same position
// as long as the adapters and registry options are unchanged.
int WinUtils_S_FindCifsAdapter(void) {
  std::vector<WIN_UTILS_ADAPTER_INFO_def> list(WIN_UTILS_MAX_ADAPTERS);
  DWORD count = 0;
  if (!WinUtils_ReadAdapters(list.data(), &count)) return -1;
  INT options[WIN_UTILS_MAX_ADAPTERS];
  for (DWORD i = 0; i < count; ++i) options[i] = WinUtils_ReadNetbiosOption(list[i].szAdapterName);
  return WinUtils_PickCifs(list.data(), options, count);
}

void WinUtils_S_SetAdapterSource(WIN_UTILS_ADAPTER_SOURCE_def pfnSource) { WinUtils_pfnAdapterSource = pfnSource; }

// Can be called repeatedly while waiting for an adapter. All records are reset before the list is
// read, so a failed read leaves no adapter recorded and the listen address falls back to loop-back
// unless one was set.
int WinUtils_S_InitCards(void) {
  WinUtils_Clear(&WinUtils_sPrimaryAdapter);
  WinUtils_Clear(&WinUtils_sCifsAdapter);
  WinUtils_iPrimaryAdapterIndex = -1;
  WinUtils_iCifsAdapterIndex = -1;
  WinUtils_dwPrimaryAddress.store(0, std::memory_order_relaxed);
  std::vector<WIN_UTILS_ADAPTER_INFO_def> list(WIN_UTILS_MAX_ADAPTERS);
  DWORD count = 0;
  if (!WinUtils_ReadAdapters(list.data(), &count)) return 0;
  INT options[WIN_UTILS_MAX_ADAPTERS];
  for (DWORD i = 0; i < count; ++i) options[i] = WinUtils_ReadNetbiosOption(list[i].szAdapterName);

  // The CIFS adapter must be settled first, because the loop for the primary adapter skips its
  // position; one interface never serves as both.
  const int cifs = WinUtils_PickCifs(list.data(), options, count);
  if (cifs >= 0) {
    WinUtils_Record(&WinUtils_sCifsAdapter, list[static_cast<DWORD>(cifs)], options[cifs]);
    WinUtils_iCifsAdapterIndex = static_cast<INT>(cifs);
  }
  // The adapter the registry names; else the one holding the address the
  // server was told to listen on (loop-back too); else the first that is up.
  std::string configured = WinUtils_ConfiguredPrimary();
  const DWORD listen = WinUtils_dwListenAddress.load(std::memory_order_relaxed);
  for (DWORD i = 0; i < count; ++i) {
    const WIN_UTILS_ADAPTER_INFO_def& a = list[i];
    if (static_cast<INT>(i) == WinUtils_iCifsAdapterIndex || a.dwIPAddress == 0) continue;
    // Only one of the three rules applies in a call, with no fall-through. If the registry names
    // "eth1" and it is absent, has no address or is the CIFS adapter, no primary is recorded even
    // though "eth0" is up. Likewise a listen address that no adapter holds gives no primary. The
    // up, loop-back and NetBIOS tests belong to the last rule alone.
    bool fits = !configured.empty() ? configured == a.szAdapterName
                : listen           ? a.dwIPAddress == listen
                                   : a.flUp && !a.flLoopback &&
                                         (options[i] == WIN_UTILS_NETBIOS_DEFAULT || options[i] == WIN_UTILS_NETBIOS_ENABLED);
    if (!fits) continue;
    WinUtils_Record(&WinUtils_sPrimaryAdapter, a, options[i]);
    WinUtils_iPrimaryAdapterIndex = static_cast<INT>(i);
    // Publishes the address for WinUtils_S_GetListenAddress, which other threads call and which
    // therefore does not read the plain record.
    WinUtils_dwPrimaryAddress.store(a.dwIPAddress, std::memory_order_relaxed);
    break;
  }
  // A wait for an adapter asks again every second: the trace says it once.
  static std::atomic<bool> missingTraced{false};
  if (WinUtils_iPrimaryAdapterIndex < 0) {
    if (!missingTraced.exchange(true))
      EVENT_LOG_TRACE(12, GENERAL, "WinUtils_S_InitCards: Can't find valid primary card, exit\n");
    return 0;
  }
  // Re-arms the trace, so that a primary adapter lost in a later call is reported once more.
  missingTraced = false;
  if (WinUtils_iCifsAdapterIndex < 0)
    EVENT_LOG_TRACE(12, GENERAL, "WinUtils_S_InitCards: Can't find any valid 'file level restore' CIFS card\n");
  return 1;
}

// Consecutive checks that could not read the adapter list.
static std::atomic<DWORD> WinUtils_dwFailedReads{0};

// Re-reads one recorded adapter; a changed address, or an adapter gone from
// the list, is logged with the customer-log message and asks for a restart.
// A list that cannot be read (out of descriptors or memory) tells nothing of
// the address: the failure is logged and the next check reads again. 1 when
// it changed.
static int WinUtils_CheckOne(int iAdapter, WIN_UTILS_ADAPTER_def* psRecorded, INT iMessage, const char* pszChanged,
                             const char* pszFailed) {
  // Filled only when WinUtils_Resolve returns 1, so it may be read only under the test of "read".
  WIN_UTILS_ADAPTER_INFO_def now;
  DWORD newAddress = 0;
  int unread = 0;
  bool read = WinUtils_Resolve(iAdapter, &now, nullptr, &unread) != 0;
  if (unread) {
    const int error = errno;
    // Only the first failure of a run is traced. The counter is shared by both adapters and counts
    // reads, not rounds: with both recorded, two failed rounds count as 4.
    if (WinUtils_dwFailedReads.fetch_add(1) == 0)
      EVENT_LOG_TRACE(18, GENERAL,
                      "CheckCurrentCardInfo: can't read the network adapters (error %d), checking again later\n", error);
    return 0;
  }
  // exchange fetches and resets the counter in one step, so the recovery is traced once, and only
  // after at least one failure.
  if (const DWORD failed = WinUtils_dwFailedReads.exchange(0))
    EVENT_LOG_TRACE(12, GENERAL, "CheckCurrentCardInfo: the network adapters were read after %u failed checks\n",
                    failed);
  if (read) newAddress = now.dwIPAddress;
  // An adapter that is gone leaves newAddress at 0, so the customer log shows the new address as
  // 0.0.0.0. Testing "read" as well keeps a vanished adapter from passing as unchanged.
  if (read && newAddress == psRecorded->dwIPAddress) return 0;
  // Addresses are in network order, so the bytes in memory are already the dotted parts from left
  // to right, whatever the machine's byte order.
  const BYTE* o = reinterpret_cast<const BYTE*>(&psRecorded->dwIPAddress);
  const BYTE* n = reinterpret_cast<const BYTE*>(&newAddress);
  CLOG_Add(iMessage, o[0], o[1], o[2], o[3], n[0], n[1], n[2], n[3]);
  EVENT_LOG_TRACE(18, GENERAL, "%s", read ? pszChanged : pszFailed);
  // The stop flag is tested again here because it may be set while a check is under way; the
  // change is then still logged but asks for no restart.
  if (!WinUtils_flStopCheckCardInfo) MGR_flResetAppliance = 1;
  return 1;
}

int WinUtils_S_CheckCurrentCardInfo(void) {
  if (WinUtils_flStopCheckCardInfo) return 1;
  // An adapter that was not recorded is skipped, since there is no address to compare with. The
  // two checks are independent: a change of the primary adapter does not keep the CIFS adapter
  // from being checked.
  if (WinUtils_iPrimaryAdapterIndex >= 0)
    WinUtils_CheckOne(WIN_UTILS_PRIMARY_ADAPTER, &WinUtils_sPrimaryAdapter, 1504,
                      "CheckCurrentCardInfo: The Ip address of the primary adapter was change need to restart "
                      "BriskoServer.\n",
                      "CheckCurrentCardInfo: GetAdapterInfoByIndex Failed For Primary Adapter.\n");
  if (WinUtils_iCifsAdapterIndex >= 0)
    WinUtils_CheckOne(WIN_UTILS_CIFS_ADAPTER, &WinUtils_sCifsAdapter, 1505,
                      "CheckCurrentCardInfo: The Ip address of the CIFS adapter was change need to restart "
                      "BriskoServer.\n",
                      "CheckCurrentCardInfo: GetAdapterInfoByIndex Failed FOR cifs.\n");
  return 1;
}

int WinUtils_S_StopCheckCurrentCardInfo(void) {
  WinUtils_flStopCheckCardInfo = 1;
  return 1;
}

// Reads only the two atomics, so listener threads need no lock. The result is never 0, which means
// that no call can make the listeners bind to all interfaces by way of 0.0.0.0.
DWORD WinUtils_S_GetListenAddress(void) {
  const DWORD set = WinUtils_dwListenAddress.load(std::memory_order_relaxed);
  if (set) return set;
  const DWORD primary = WinUtils_dwPrimaryAddress.load(std::memory_order_relaxed);
  return primary ? primary : htonl(INADDR_LOOPBACK);
}

// The address also steers the choice of the primary adapter, so it has to be set before
// WinUtils_S_InitCards to count there. Setting it later changes what GetListenAddress returns but
// not the recorded adapter.
void WinUtils_S_SetListenAddress(DWORD dwAddress) {
  WinUtils_dwListenAddress.store(dwAddress, std::memory_order_relaxed);
}

// A result of 0 can mean an empty list as well as a failed read. Valid positions for the calls
// below run from 0 to the result minus 1, as long as the system's list stays the same.
int WinUtils_S_GetNumberOfAdaptors(void) {
  std::vector<WIN_UTILS_ADAPTER_INFO_def> list(WIN_UTILS_MAX_ADAPTERS);
  DWORD count = 0;
  if (!WinUtils_ReadAdapters(list.data(), &count)) return 0;
  return static_cast<int>(count);
}

// This and the following getters each read the adapter list anew and leave the output untouched
// when they return 0. Two calls with the same position may thus meet different adapters if the
// list changed in between; -3 and -2 follow the recorded name instead.
int WinUtils_S_GetIPAddr(int iAdapter, DWORD* pdwValue) {
  WIN_UTILS_ADAPTER_INFO_def a;
  if (!pdwValue || !WinUtils_Resolve(iAdapter, &a, nullptr)) return 0;
  *pdwValue = a.dwIPAddress;
  return 1;
}

int WinUtils_S_GetSubnetMask(int iAdapter, DWORD* pdwValue) {
  WIN_UTILS_ADAPTER_INFO_def a;
  if (!pdwValue || !WinUtils_Resolve(iAdapter, &a, nullptr)) return 0;
  *pdwValue = a.dwSubnetMask;
  return 1;
}

// An adapter without a default gateway is a success with the value 0, not a failure.
int WinUtils_S_GetDefaultGateway(int iAdapter, DWORD* pdwValue) {
  WIN_UTILS_ADAPTER_INFO_def a;
  if (!pdwValue || !WinUtils_Resolve(iAdapter, &a, nullptr)) return 0;
  *pdwValue = a.dwDefaultGateway;
  return 1;
}

int WinUtils_S_GetAutoObtainIPAddress(int iAdapter, DWORD* pdwFlag) {
  WIN_UTILS_ADAPTER_INFO_def a;
  if (!pdwFlag || !WinUtils_Resolve(iAdapter, &a, nullptr)) return 0;
  *pdwFlag = a.flDhcpEnabled;
  return 1;
}

// The system's list supplies only the name; the option comes from the registry under that name. A
// value of -1 is a successful answer, so callers must test the return value and not the option.
int WinUtils_S_GetNetbiosOption(int iAdapter, INT* piOption) {
  WIN_UTILS_ADAPTER_INFO_def a;
  if (!piOption || !WinUtils_Resolve(iAdapter, &a, nullptr)) return 0;
  *piOption = WinUtils_ReadNetbiosOption(a.szAdapterName);
  return 1;
}

int WinUtils_S_GetAdapterFriendlyName(int iAdapter, char* pszBuffer, DWORD* pdwLength) {
  WIN_UTILS_ADAPTER_INFO_def a;
  if (!pszBuffer || !pdwLength || !WinUtils_Resolve(iAdapter, &a, nullptr)) return 0;
  size_t n = strlen(a.szAdapterName);
  // "eth0" needs a buffer of 5 and sets the length to 4. When it does not fit, the length is left
  // as it was, unlike in WinUtils_S_GetHostName, so the caller does not learn the size needed.
  if (n + 1 > *pdwLength) return 0;
  memcpy(pszBuffer, a.szAdapterName, n + 1);
  *pdwLength = static_cast<DWORD>(n);
  return 1;
}

int WinUtils_S_IsCifsAdapterExist(void) { return WinUtils_iCifsAdapterIndex >= 0 ? 1 : 0; }

int WinUtils_S_GetHostName(char* pszBuffer, DWORD* pdwSize) {
  if (!pszBuffer || !pdwSize) return 0;
  char host[WIN_UTILS_HOST_NAME_SIZE] = "";
  if (ml_gethostname(host, sizeof host) != 0) return 0;
  size_t n = strlen(host);
  // For the name "srv1" a size of 4 is too small: it is set to 5, with the terminator, and the
  // result is 0. With 5 or more the copy is made and the size becomes 4, without the terminator.
  if (n + 1 > *pdwSize) {
    *pdwSize = static_cast<DWORD>(n + 1);
    return 0;
  }
  memcpy(pszBuffer, host, n + 1);
  *pdwSize = static_cast<DWORD>(n);
  return 1;
}

// A value of the server key: a DWORD (default when missing or of another
// type) or a text ("" when missing).
static DWORD WinUtils_ServerDword(const char* pszValue, DWORD dwDefault) {
  HKEY h = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_SERVER_KEY, 0, KEY_READ, &h) != ERROR_SUCCESS) return dwDefault;
  DWORD value = 0, type = 0, size = sizeof value;
  LONG rc = ml_RegQueryValueEx(h, pszValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  ml_RegCloseKey(h);
  // The type must match too: a "Manage Host Name" stored as the text "1" counts as missing, and
  // the host name stays unmanaged.
  return rc == ERROR_SUCCESS && type == REG_DWORD ? value : dwDefault;
}
static std::string WinUtils_ServerText(const char* pszValue) {
  HKEY h = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_SERVER_KEY, 0, KEY_READ, &h) != ERROR_SUCCESS) return "";
  char text[1024] = "";
  // One byte is held back from the query so that the terminator written below never cuts a
  // character of the value.
  DWORD type = 0, size = sizeof text - 1;
  LONG rc = ml_RegQueryValueEx(h, pszValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  ml_RegCloseKey(h);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return "";
  text[sizeof text - 1] = 0;
  return text;
}

// Checks the name, then the permission in the registry, and only then changes anything: first the
// running system's name, then the file that keeps it across a restart. Both must succeed, or the
// old name is put back.
int WinUtils_S_SetHostName(const char* pszName) {
  if (!pszName) return 0;
  const size_t n = strlen(pszName);
  // The length test comes first, so pszName[n - 1] is not evaluated for an empty name. Dots are
  // refused below, which means only a short name can be set, not a qualified one.
  bool valid = n >= 1 && n <= 63 && pszName[0] != '-' && pszName[n - 1] != '-';
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 127 would give where char is signed.
  for (size_t i = 0; valid && i < n; ++i) valid = isalnum(static_cast<unsigned char>(pszName[i])) || pszName[i] == '-';
  if (!valid) {
    EVENT_LOG_TRACE(12, GENERAL, "WinUtils_S_SetHostName: refused the name [%s]\n", pszName);
    return 0;
  }
  if (WinUtils_ServerDword(WIN_UTILS_MANAGE_HOST_NAME_VALUE, 0) != 1) {
    EVENT_LOG_TRACE(12, GENERAL, "WinUtils_S_SetHostName: the host name is not managed by the server\n");
    return 0;
  }
  std::string file = WinUtils_ServerText(WIN_UTILS_HOST_NAME_FILE_VALUE);
  if (file.empty()) file = WIN_UTILS_DEFAULT_HOST_NAME_FILE;
  char old[WIN_UTILS_HOST_NAME_SIZE] = "";
  // Saved before the change for the way back below; the byte held back keeps the text terminated
  // even if the name is cut.
  gethostname(old, sizeof old - 1);
  if (sethostname(pszName, n) != 0) {
    EVENT_LOG_TRACE(14, GENERAL, "WinUtils_S_SetHostName: sethostname failed (errno %d)\n", errno);
    return 0;
  }
  const std::string line = std::string(pszName) + "\n";
  if (!PLAT_S_ReplaceFileContents(file.c_str(), line.data(), line.size(), 0644)) {
    EVENT_LOG_TRACE(14, GENERAL, "WinUtils_S_SetHostName: can't write [%s] (errno %d)\n", file.c_str(), errno);
    // The file could not be replaced, so the running name is taken back; otherwise the machine
    // would carry one name now and another after the next start.
    sethostname(old, strlen(old));
    return 0;
  }
  return 1;
}

int WinUtils_S_GetIPAddrByHostName(const char* pszName, DWORD* pdwAddress) {
  if (!pdwAddress) return 0;
  *pdwAddress = 0;
  if (!pszName || !*pszName) return 0;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Restricting the family to IPv4 is what makes the cast of ai_addr to sockaddr_in valid. The
  // look-up may go to a name service and so can block the caller.
  hints.ai_family = AF_INET;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(pszName, nullptr, &hints, &found) != 0 || !found) return 0;
  *pdwAddress = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return 1;
}

int WinUtils_S_CheckIPAddrAvailability(const char* pszAddress) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  if (!pszAddress || inet_pton(AF_INET, pszAddress, &sa.sin_addr) != 1) return 1;
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes the call fail when the address has no name. Without it getnameinfo would
  // return the dotted text itself, and every address would look taken.
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  return rc == 0 ? 0 : 1;
}

int WinUtils_S_GetDnsFullyQualifiedName(char* pszBuffer, DWORD* pdwLength) {
  if (!pdwLength) return 0;
  char host[WIN_UTILS_HOST_NAME_SIZE] = "";
  if (ml_gethostname(host, sizeof host) != 0) {
    printf("A ml_system error has occurred: %d\n", errno);
    fflush(stdout);
    return 0;
  }
  std::string name(host), domain;
  size_t dot = name.find('.');
  if (dot != std::string::npos) {
    domain = name.substr(dot + 1);
    name.resize(dot);
  } else {
    char nis[WIN_UTILS_HOST_NAME_SIZE] = "";
    // Linux reports "(none)" when no domain name is set, so that text is treated as no domain.
    if (getdomainname(nis, sizeof nis - 1) == 0 && nis[0] && strcmp(nis, "(none)") != 0) domain = nis;
  }
  if (domain.empty()) domain = GEN_CONF_S_GetCifsDomain();
  std::string text = name + "@" + domain;
  // A null buffer is a valid way to ask for the size. The length set here includes the terminator,
  // while the one set on success does not.
  if (!pszBuffer || text.size() + 1 > *pdwLength) {
    *pdwLength = static_cast<DWORD>(text.size() + 1);
    return 0;
  }
  memcpy(pszBuffer, text.c_str(), text.size() + 1);
  *pdwLength = static_cast<DWORD>(text.size());
  return 1;
}

int WinUtils_S_GetCIFSDomainName(char* pszBuffer, DWORD* pdwLength) {
  if (!pszBuffer || !pdwLength) return 0;
  const char* domain = GEN_CONF_S_GetCifsDomain();
  if (!domain || !*domain) domain = "WORKGROUP";
  // The terminator is counted here and in the length given back on success as well, unlike in the
  // host name functions: "WORKGROUP" sets 10 in both cases.
  size_t n = strlen(domain) + 1;
  if (n > *pdwLength) {
    *pdwLength = static_cast<DWORD>(n);
    return 0;
  }
  memcpy(pszBuffer, domain, n);
  *pdwLength = static_cast<DWORD>(n);
  return 1;
}

int WinUtils_S_SetCIFSDomainName(const char* pszName) {
  if (!pszName || !*pszName) return 0;
  // Only a result of exactly 1 counts as stored; any other result is reported as 0.
  return GEN_CONF_S_SetAndWrite2FileCifsDomain(pszName) == 1 ? 1 : 0;
}
