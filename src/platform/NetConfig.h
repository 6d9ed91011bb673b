// Network adapters on Linux: the adapter list and the IPv4 settings of an
// adapter, read and changed over rtnetlink in the network namespace of the
// calling thread.
//
// The adapter list holds every interface but the loopback, by kernel index.
// An adapter's address and mask are its first IPv4 address; its gateway the
// main table's default route through it with the lowest metric; it counts
// as DHCP-configured when that address is leased (has a lifetime).
//
// Changes are made only on adapters the configuration names: the registry
// value "Managed Adapters" (a list of interface names) of NETCFG_SETTINGS_KEY.
// Any other adapter is refused with ERROR_ACCESS_DENIED, so the server never
// touches an interface the administrator has not handed to it. The DHCP
// client is the program of the value "DHCP Client" (default dhclient), run
// without a shell with its pid and lease files under ROOT/run.
// Operations return 1 or 0 with the thread's last error.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

// Constants
#define NETCFG_SETTINGS_KEY "SOFTWARE\\Hadrel\\Quorvane\\server\\Network"
#define NETCFG_MANAGED_VALUE "Managed Adapters"
#define NETCFG_DHCP_CLIENT_VALUE "DHCP Client"
#define NETCFG_DEFAULT_DHCP_CLIENT "dhclient"
#define NETCFG_NAME_SIZE 260
#define NETCFG_PROGRAM_TIMEOUT_MS 60000u

// Records
struct NETCFG_ADAPTER_def {
  char szName[NETCFG_NAME_SIZE];  // the interface name
  int iIndex;                     // the kernel's interface index
  DWORD dwAddress;                // network byte order; 0 when none
  DWORD dwMask;
  DWORD dwGateway;
  int flDhcp;                     // 1: the address is leased
};

// Operations
// The adapters by kernel index.
int NETCFG_S_ListAdapters(std::vector<NETCFG_ADAPTER_def>* pAdapters);
// One adapter by interface name.
int NETCFG_S_GetAdapter(const char* pszName, NETCFG_ADAPTER_def* pAdapter);
// 1 when the configuration hands the adapter to the server.
int NETCFG_S_IsManaged(const char* pszName);
// Makes the address and mask the adapter's only IPv4 address (permanent) and
// the gateway its default route with the metric; a gateway of 0 leaves the
// adapter without one. A mask must be contiguous; the address not 0.
int NETCFG_S_SetStatic(const char* pszName, DWORD dwAddress, DWORD dwMask, DWORD dwGateway, DWORD dwMetric);
// Starts or stops the DHCP client on the adapter.
int NETCFG_S_StartDhcp(const char* pszName);
int NETCFG_S_StopDhcp(const char* pszName);
// Tells the system that the adapter's settings changed. Changes made here
// take effect at once, so this only checks that the adapter can be changed
// and still has the address it was given (1), or not (0).
int NETCFG_S_NotifyConfigChange(const char* pszName, DWORD dwAddress, DWORD dwMask);
