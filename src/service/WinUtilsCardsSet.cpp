// Adapter settings and the CIFS adapter.
#include "service/WinUtilsCardsSet.h"

#include "foundation/FileWrappers.h"
#include "platform/LastError.h"
#include "platform/NetConfig.h"
#include "platform/mlWin.h"
#include "foundation/EventLog.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// The adapter an operation names, as the adapter list of WinUtilsCards.h
// has it (its name is also its display text), with its current settings.
int WinUtils_Adapter(int iAdapter, NETCFG_ADAPTER_def* pAdapter) {
  char name[WIN_UTILS_ADAPTER_NAME_SIZE];
  DWORD len = sizeof name;
  // The name is the link between the two look-ups: the adapter list turns the position into a
  // name, and the network configuration is asked by that name. If either step yields 0 the caller
  // gets 0 and must not use *pAdapter.
  if (!WinUtils_S_GetAdapterFriendlyName(iAdapter, name, &len)) return 0;
  return NETCFG_S_GetAdapter(name, pAdapter);
}

// The list position of the adapter of that name, or -1.
int WinUtils_Position(const char* pszName) {
  int count = WinUtils_S_GetNumberOfAdaptors();
  for (int i = 0; i < count; ++i) {
    char name[WIN_UTILS_ADAPTER_NAME_SIZE];
    // Set afresh in each round because the call gets its address and may change it, so every
    // look-up starts with the full buffer size.
    DWORD len = sizeof name;
    if (WinUtils_S_GetAdapterFriendlyName(i, name, &len) && strcmp(name, pszName) == 0) return i;
  }
  return -1;
}

// The adapter when the server may change it; else 0 with a trace line.
int WinUtils_ManagedAdapter(const char* pszOperation, int iAdapter, NETCFG_ADAPTER_def* pAdapter) {
  // The settings are loaded before the managed check because that check goes by the adapter's
  // name. After a 1 the setters below can take the values they must keep (address, mask, gateway,
  // DHCP flag) straight from *pAdapter.
  if (!WinUtils_Adapter(iAdapter, pAdapter)) return 0;
  if (!NETCFG_S_IsManaged(pAdapter->szName)) {
    EVENT_LOG_TRACE(14, LIB, "%s: adapter %s is not one the server may change, refused\n", pszOperation,
                    pAdapter->szName);
    return 0;
  }
  return 1;
}

std::string WinUtils_Dotted(DWORD dwAddress) {
  const BYTE* b = reinterpret_cast<const BYTE*>(&dwAddress);
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

// Reverse of WinUtils_Dotted: the result is in network byte order. inet_pton wants all four
// decimal parts, so "10.1" fails, and *pdwAddress is left as it was on failure.
bool WinUtils_ParseAddress(const std::string& text, DWORD* pdwAddress) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *pdwAddress = a.s_addr;
  return true;
}

// The parameter words, with blanks around "=" dropped ("register = none"
// is the word "register=none").
std::vector<std::string> WinUtils_Words(const char* pszParameters) {
  std::string text;
  for (const char* p = pszParameters; *p; ++p) {
    // Blanks before "=" are already in text and are taken off its end; those after it are skipped
    // by moving p. The skip looks at p[1], so it stops at the terminator when "=" is the last
    // character. "source = dhcp register = none" becomes "source=dhcp register=none", which splits
    // into two words.
    if (*p == '=') {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      text += '=';
      while (p[1] == ' ') ++p;
      continue;
    }
    text += *p;
  }
  std::vector<std::string> words;
  std::stringstream ss(text);
  std::string w;
  while (ss >> w) words.push_back(w);
  return words;
}

// The value of a "name=value" word, or null.
const std::string* WinUtils_Option(const std::vector<std::string>& words, const char* pszName, std::string* pValue) {
  // The name is compared without regard to case and must be followed directly by "=", so "addr"
  // does not match "address=1". The first matching word wins. "addr=" is found with an empty
  // value, which callers have to judge themselves.
  size_t n = strlen(pszName);
  for (const std::string& w : words)
    if (w.size() > n && w[n] == '=' && strncasecmp(w.c_str(), pszName, n) == 0) {
      *pValue = w.substr(n + 1);
      return pValue;
    }
  return nullptr;
}

// pszFormat must hold exactly one %s, which receives the adapter name, as WIN_UTILS_TCPIP_KEY
// does.
std::string WinUtils_Key(const char* pszFormat, const char* pszAdapter) {
  char key[512];
  snprintf(key, sizeof key, pszFormat, pszAdapter);
  return key;
}

// Registry values of an adapter key: read (missing is not an error for the
// caller to judge) and write (the key made when missing).
LONG WinUtils_ReadValue(const std::string& key, const char* pszValue, DWORD* pdwType, BYTE* pData, DWORD* pdwSize) {
  // The key is opened for reading only and never created, so a missing key comes back as the open
  // call's error code and leaves the caller's data untouched. Callers use this by setting a
  // default first.
  HKEY h = nullptr;
  LONG rc = ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
  if (rc != ERROR_SUCCESS) return rc;
  rc = ml_RegQueryValueEx(h, pszValue, nullptr, pdwType, pData, pdwSize);
  ml_RegCloseKey(h);
  return rc;
}

// Returns 1 or 0 instead of the registry code, so the setters can pass the result straight on. The
// handle is closed whether or not the value could be stored.
int WinUtils_WriteValue(const std::string& key, const char* pszValue, DWORD dwType, const BYTE* pData, DWORD dwSize) {
  HKEY h = nullptr;
  DWORD disposition = 0;
  if (ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition) !=
      ERROR_SUCCESS)
    return 0;
  LONG rc = ml_RegSetValueEx(h, pszValue, 0, dwType, pData, dwSize);
  ml_RegCloseKey(h);
  return rc == ERROR_SUCCESS ? 1 : 0;
}

std::string WinUtils_NameServers(const char* pszAdapter) {
  char buf[ML_MAX_CHAR] = {};
  // One byte less than the buffer is offered. As buf starts zeroed, the text stays terminated even
  // when the stored value has no terminator of its own.
  DWORD size = sizeof buf - 1, type = REG_NONE;
  if (WinUtils_ReadValue(WinUtils_Key(WIN_UTILS_TCPIP_KEY, pszAdapter), WIN_UTILS_NAME_SERVER_VALUE, &type,
                         reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return "";
  return buf;
}

// Replaces the whole list; adding a server means reading the list first and writing it back
// joined. The size counts the terminator, as a REG_SZ value expects.
int WinUtils_SetNameServers(const char* pszAdapter, const std::string& servers) {
  return WinUtils_WriteValue(WinUtils_Key(WIN_UTILS_TCPIP_KEY, pszAdapter), WIN_UTILS_NAME_SERVER_VALUE, REG_SZ,
                             reinterpret_cast<const BYTE*>(servers.c_str()), static_cast<DWORD>(servers.size() + 1));
}

// A comma-separated list of IPv4 addresses.
bool WinUtils_ValidServers(const std::string& list) {
  std::stringstream ss(list);
  std::string one;
  DWORD a;
  int n = 0;
  while (std::getline(ss, one, ',')) {
    if (!WinUtils_ParseAddress(one, &a)) return false;
    ++n;
  }
  return n > 0;
}

}  // namespace

// Parses the netsh-style text and hands it to the NETCFG calls. The address, mask, gateway and
// DHCP setters below all end here, so the managed check and the parsing of values apply to each of
// them.
int WinUtils_S_SendANetshInterfaceAddressCommand(int iAdapter, const char* pszParameters) {
  NETCFG_ADAPTER_def a;
  if (!pszParameters || !WinUtils_ManagedAdapter("WinUtils_S_SendANetshInterfaceAddressCommand", iAdapter, &a))
    return 0;
  std::vector<std::string> words = WinUtils_Words(pszParameters);
  std::string source;
  if (!WinUtils_Option(words, "source", &source)) return 0;
  int ok = 0;
  // The word count is part of the syntax: "source=dhcp" must stand alone, while a static setting
  // has either address and mask (3 words) or also gateway and metric (5 words). A gateway without
  // a metric makes 4 words and is refused.
  if (strcasecmp(source.c_str(), "dhcp") == 0 && words.size() == 1) {
    ok = NETCFG_S_StartDhcp(a.szName);
  } else if (strcasecmp(source.c_str(), "static") == 0 && (words.size() == 3 || words.size() == 5)) {
    DWORD address = 0, mask = 0, gateway = 0;
    DWORD metric = WIN_UTILS_GATEWAY_METRIC;
    bool valid = WinUtils_ParseAddress(words[1], &address) && WinUtils_ParseAddress(words[2], &mask);
    if (valid && words.size() == 5) {
      // "none" leaves gateway at 0, the value the setters below also read as no gateway.
      valid = (strcasecmp(words[3].c_str(), "none") == 0 || WinUtils_ParseAddress(words[3], &gateway));
      char* end = nullptr;
      unsigned long m = strtoul(words[4].c_str(), &end, 10);
      // *end must be the terminator, which rejects a metric with trailing characters such as "5x".
      // The range test refuses 0 and anything above 9999.
      valid = valid && end && !*end && m >= 1 && m <= 9999;
      metric = static_cast<DWORD>(m);
    }
    if (valid) {
      // A static address ends the adapter's DHCP lease keeping.
      if (a.flDhcp) NETCFG_S_StopDhcp(a.szName);
      ok = NETCFG_S_SetStatic(a.szName, address, mask, gateway, metric);
    }
  }
  if (!ok)
    EVENT_LOG_TRACE(14, LIB, "WinUtils_S_SendANetshInterfaceAddressCommand: %s %s %s failed (error %d)\n",
                    WIN_UTILS_NETSH_SET_ADDRESS, a.szName, pszParameters, static_cast<int>(GetLastError()));
  return ok;
}

// Handles three kinds of command on the registry values of the adapter's Tcpip key. SHOW only
// reads and traces, ADD extends the server list, and SET replaces the list, the registration
// switch or both.
int WinUtils_S_SendANetshInterfaceDNSCommand(int iKind, int iAdapter, const char* pszParameters) {
  if (!pszParameters || iKind < WIN_UTILS_DNS_COMMAND_SET || iKind > WIN_UTILS_DNS_COMMAND_SHOW) return 0;
  NETCFG_ADAPTER_def a;
  if (iKind == WIN_UTILS_DNS_COMMAND_SHOW) {
    // Showing changes nothing, so it uses the plain look-up and also works for adapters the server
    // may not change.
    if (!WinUtils_Adapter(iAdapter, &a)) return 0;
    // The read result is not checked: without a stored value disable stays 0 and the trace says
    // "primary".
    DWORD disable = 0, size = sizeof disable, type = REG_NONE;
    WinUtils_ReadValue(WinUtils_Key(WIN_UTILS_TCPIP_KEY, a.szName), WIN_UTILS_DISABLE_DYNAMIC_UPDATE_VALUE, &type,
                       reinterpret_cast<BYTE*>(&disable), &size);
    PrintToTrace("%s %s: name servers [%s], register %s\n", WIN_UTILS_NETSH_SHOW_DNS, a.szName,
                 WinUtils_NameServers(a.szName).c_str(), disable == 1 ? "none" : "primary");
    return 1;
  }
  if (!WinUtils_ManagedAdapter("WinUtils_S_SendANetshInterfaceDNSCommand", iAdapter, &a)) return 0;
  std::vector<std::string> words = WinUtils_Words(pszParameters);
  std::string source, addr, reg;
  bool haveAddr = WinUtils_Option(words, "addr", &addr) != nullptr;
  // A given address list is checked before any branch writes, so a malformed one leaves the
  // registry as it was, whatever the kind of command.
  if (haveAddr && !WinUtils_ValidServers(addr)) return 0;
  if (iKind == WIN_UTILS_DNS_COMMAND_ADD) {
    if (!haveAddr) return 0;
    std::string servers = WinUtils_NameServers(a.szName);
    return WinUtils_SetNameServers(a.szName, servers.empty() ? addr : servers + "," + addr);
  }
  bool haveSource = WinUtils_Option(words, "source", &source) != nullptr;
  bool haveRegister = WinUtils_Option(words, "register", &reg) != nullptr;
  // The register word is checked before the source word is acted on, so a wrong one cannot leave
  // the server list changed with the command refused.
  if (haveRegister && strcasecmp(reg.c_str(), "none") != 0 && strcasecmp(reg.c_str(), "primary") != 0 &&
      strcasecmp(reg.c_str(), "both") != 0)
    return 0;
  if (haveSource) {
    // "dhcp" clears the static server list, while "static" needs an addr word to replace it. Any
    // other source, or static without addr, refuses the command.
    if (strcasecmp(source.c_str(), "dhcp") == 0) {
      if (!WinUtils_SetNameServers(a.szName, "")) return 0;
    } else if (strcasecmp(source.c_str(), "static") == 0 && haveAddr) {
      if (!WinUtils_SetNameServers(a.szName, addr)) return 0;
    } else {
      return 0;
    }
  }
  if (haveRegister) {
    // The stored value has the opposite sense of the word: "none" writes 1 to disable dynamic
    // update, while "primary" and "both" write 0.
    DWORD disable = strcasecmp(reg.c_str(), "none") == 0 ? 1 : 0;
    if (!WinUtils_WriteValue(WinUtils_Key(WIN_UTILS_TCPIP_KEY, a.szName), WIN_UTILS_DISABLE_DYNAMIC_UPDATE_VALUE,
                             REG_DWORD, reinterpret_cast<const BYTE*>(&disable), sizeof disable))
      return 0;
  }
  // A SET with neither source nor register has done nothing and reports 0, even when it carried a
  // valid addr.
  return haveSource || haveRegister ? 1 : 0;
}

int WinUtils_S_SetIPAddr(int iAdapter, DWORD dwAddress) {
  NETCFG_ADAPTER_def a;
  if (!WinUtils_ManagedAdapter("WinUtils_S_SetIPAddr", iAdapter, &a)) return 0;
  const BYTE* b = reinterpret_cast<const BYTE*>(&dwAddress);
  std::string mask = a.dwMask ? WinUtils_Dotted(a.dwMask) : "255.255.255.0";
  std::string gateway = a.dwGateway ? WinUtils_Dotted(a.dwGateway) : "none";
  char params[128];
  snprintf(params, sizeof params, "source=static %d.%d.%d.%d %s %s %d", b[0], b[1], b[2], b[3], mask.c_str(),
           gateway.c_str(), WIN_UTILS_GATEWAY_METRIC);
  return WinUtils_S_SendANetshInterfaceAddressCommand(iAdapter, params);
}

int WinUtils_S_SetSubnetMask(int iAdapter, DWORD dwMask) {
  NETCFG_ADAPTER_def a;
  if (!WinUtils_ManagedAdapter("WinUtils_S_SetSubnetMask", iAdapter, &a)) return 0;
  const BYTE* b = reinterpret_cast<const BYTE*>(&dwMask);
  std::string gateway = a.dwGateway ? WinUtils_Dotted(a.dwGateway) : "none";
  char params[128];
  snprintf(params, sizeof params, "source=static %s %d.%d.%d.%d %s %d", WinUtils_Dotted(a.dwAddress).c_str(), b[0],
           b[1], b[2], b[3], gateway.c_str(), WIN_UTILS_GATEWAY_METRIC);
  return WinUtils_S_SendANetshInterfaceAddressCommand(iAdapter, params);
}

int WinUtils_S_SetDefaultGateway(int iAdapter, DWORD dwGateway) {
  NETCFG_ADAPTER_def a;
  if (!WinUtils_ManagedAdapter("WinUtils_S_SetDefaultGateway", iAdapter, &a)) return 0;
  const BYTE* b = reinterpret_cast<const BYTE*>(&dwGateway);
  char params[128];
  snprintf(params, sizeof params, "source=static %s %s %d.%d.%d.%d %d", WinUtils_Dotted(a.dwAddress).c_str(),
           WinUtils_Dotted(a.dwMask).c_str(), b[0], b[1], b[2], b[3], WIN_UTILS_GATEWAY_METRIC);
  return WinUtils_S_SendANetshInterfaceAddressCommand(iAdapter, params);
}

int WinUtils_S_SetAutoObtainIPAddress(int iAdapter, int flDhcp) {
  NETCFG_ADAPTER_def a;
  if (!WinUtils_ManagedAdapter("WinUtils_S_SetAutoObtainIPAddress", iAdapter, &a)) return 0;
  if (flDhcp) return WinUtils_S_SendANetshInterfaceAddressCommand(iAdapter, "source=dhcp");
  char params[128];
  // With flDhcp at 0 the values the adapter has now are frozen as its static setting. The
  // temporary strings behind c_str() live until the end of the whole snprintf statement, so the
  // pointers are still valid while it formats.
  snprintf(params, sizeof params, "source=static %s %s %s %d", WinUtils_Dotted(a.dwAddress).c_str(),
           WinUtils_Dotted(a.dwMask).c_str(), a.dwGateway ? WinUtils_Dotted(a.dwGateway).c_str() : "none",
           WIN_UTILS_GATEWAY_METRIC);
  return WinUtils_S_SendANetshInterfaceAddressCommand(iAdapter, params);
}

// Stores the option under the adapter's NetBT key only. SetCifsCard and RemoveCifsCard follow it
// with WinUtils_S_ApplyChanges to have the system told.
int WinUtils_S_SetNetbiosOption(int iAdapter, int iOption) {
  if (iOption < WIN_UTILS_NETBIOS_DEFAULT || iOption > WIN_UTILS_NETBIOS_DISABLED) return 0;
  NETCFG_ADAPTER_def a;
  if (!WinUtils_ManagedAdapter("WinUtils_S_SetNetbiosOption", iAdapter, &a)) return 0;
  DWORD value = static_cast<DWORD>(iOption);
  return WinUtils_WriteValue(WinUtils_Key(WIN_UTILS_NETBT_KEY_FORMAT, a.szName), WIN_UTILS_NETBIOS_VALUE, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof value);
}

int WinUtils_S_SetDNSRegistration(int iAdapter, int flRegister) {
  NETCFG_ADAPTER_def a;
  if (!WinUtils_ManagedAdapter("WinUtils_S_SetDNSRegistration", iAdapter, &a)) return 0;
  const char* word = flRegister ? "primary" : "none";
  // The register word travels in a SET command, which also carries a source, so the present server
  // list is read first and sent along to survive the change.
  std::string servers = WinUtils_NameServers(a.szName);
  char params[ML_MAX_CHAR];
  if (servers.empty()) {
    snprintf(params, sizeof params, "source = dhcp register = %s", word);
    return WinUtils_S_SendANetshInterfaceDNSCommand(WIN_UTILS_DNS_COMMAND_SET, iAdapter, params);
  }
  size_t comma = servers.find(',');
  snprintf(params, sizeof params, "source=static addr=%s register = %s", servers.substr(0, comma).c_str(), word);
  if (!WinUtils_S_SendANetshInterfaceDNSCommand(WIN_UTILS_DNS_COMMAND_SET, iAdapter, params)) return 0;
  if (comma == std::string::npos) return 1;
  snprintf(params, sizeof params, "addr=%s", servers.substr(comma + 1).c_str());
  return WinUtils_S_SendANetshInterfaceDNSCommand(WIN_UTILS_DNS_COMMAND_ADD, iAdapter, params);
}

// Passes on the adapter's current address and mask unchanged; the settings themselves must have
// been written before.
int WinUtils_S_ApplyChanges(int iAdapter) {
  NETCFG_ADAPTER_def a;
  if (!WinUtils_ManagedAdapter("WinUtils_S_ApplyChanges", iAdapter, &a)) return 0;
  return NETCFG_S_NotifyConfigChange(a.szName, a.dwAddress, a.dwMask);
}

int WinUtils_S_SetCifsCard(int iAdapter) {
  NETCFG_ADAPTER_def a;
  if (!WinUtils_Adapter(iAdapter, &a)) return 0;
  // The record below is filled only after all three steps succeed, and the first failure ends the
  // sequence. Each step does its own managed check, so an adapter the server may not change is
  // refused at the first one.
  if (!WinUtils_S_SetNetbiosOption(iAdapter, WIN_UTILS_NETBIOS_DISABLED) || !WinUtils_S_SetDNSRegistration(iAdapter, 0) ||
      !WinUtils_S_ApplyChanges(iAdapter))
    return 0;
  // The list keeps the system's order and the primary adapter is never the
  // CIFS one, so the adapter stays where it is: that place is recorded.
  int position = WinUtils_Position(a.szName);
  // The position is looked up by name because iAdapter may be a special value such as
  // WIN_UTILS_PRIMARY_ADAPTER, while the recorded index must be a real list place.
  if (position < 0) return 0;
  WIN_UTILS_ADAPTER_def& r = WinUtils_sCifsAdapter;
  snprintf(r.szAdapterName, sizeof r.szAdapterName, "%s", a.szName);
  snprintf(r.szFriendlyName, sizeof r.szFriendlyName, "%.255s", a.szName);
  r.dwIPAddress = a.dwAddress;
  r.dwSubnetMask = a.dwMask;
  r.dwDefaultGateway = a.dwGateway;
  r.iNetbiosOption = WIN_UTILS_NETBIOS_DISABLED;
  r.iDhcpEnabled = a.flDhcp;
  WinUtils_iCifsAdapterIndex = position;
  return 1;
}

int WinUtils_S_RemoveCifsCard(void) {
  // A negative index means no CIFS adapter is recorded, so calling this twice succeeds both times.
  if (WinUtils_iCifsAdapterIndex < 0) return 1;
  if (!WinUtils_S_SetNetbiosOption(WIN_UTILS_CIFS_ADAPTER, WIN_UTILS_NETBIOS_ENABLED) ||
      !WinUtils_S_SetDNSRegistration(WIN_UTILS_CIFS_ADAPTER, 1) || !WinUtils_S_ApplyChanges(WIN_UTILS_CIFS_ADAPTER))
    return 0;
  ml_RegDeleteKey(HKEY_LOCAL_MACHINE, WIN_UTILS_CIFS_CARD_KEY);
  // The index is cleared only after the calls above, which name the adapter through
  // WIN_UTILS_CIFS_ADAPTER and so depend on the record. If one of them fails, the record stays and
  // the removal can be tried again.
  WinUtils_iCifsAdapterIndex = -1;
  WIN_UTILS_ADAPTER_def& r = WinUtils_sCifsAdapter;
  memset(r.szAdapterName, 0, sizeof r.szAdapterName);
  memset(r.szFriendlyName, 0, sizeof r.szFriendlyName);
  // The cleared record uses all-ones and -1 because 0 is meaningful in these fields: a gateway of
  // 0 means none, and 0 is a valid NetBIOS option.
  r.dwIPAddress = r.dwSubnetMask = r.dwDefaultGateway = 0xFFFFFFFFu;
  r.iNetbiosOption = r.iDhcpEnabled = -1;
  return 1;
}
