// Changing the settings of a network adapter for the administrative clients:
// address, mask, gateway, DHCP use, NetBIOS option and DNS registration, and
// making an adapter the dedicated CIFS adapter or giving it back. The
// adapter list, the recorded primary and CIFS adapters and the reading
// operations are those of WinUtilsCards.h: an adapter is given as its
// position in that list, or WIN_UTILS_PRIMARY_ADAPTER (-3) or
// WIN_UTILS_CIFS_ADAPTER (-2); -1 and unknown positions make an operation
// return 0.
//
// Settings change only on adapters the configuration hands to the server
// ("Managed Adapters", platform/NetConfig.h); any other is refused with a
// trace line. The address commands keep the form of netsh parameter texts
// ("source=dhcp", "source=static ADDRESS MASK GATEWAY METRIC", a gateway
// "none" for none) and are carried out over rtnetlink; their outcome is
// returned. The NetBIOS option, the name servers and the dynamic DNS
// registration of an adapter are kept in the registry, where the reading
// half finds the CIFS adapter: the one whose "NetbiosOptions" is 2.
#pragma once

#include "service/WinUtilsCards.h"
#include "platform/WinTypes.h"

// Constants
// Kinds of WinUtils_S_SendANetshInterfaceDNSCommand.
#define WIN_UTILS_DNS_COMMAND_SET 0
#define WIN_UTILS_DNS_COMMAND_ADD 1
#define WIN_UTILS_DNS_COMMAND_SHOW 2
// Registry places (HKLM) besides the NetBT key of WinUtilsCards.h; %s is the adapter's name.
#define WIN_UTILS_TCPIP_KEY "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\%s"
#define WIN_UTILS_NAME_SERVER_VALUE "NameServer"
#define WIN_UTILS_DISABLE_DYNAMIC_UPDATE_VALUE "DisableDynamicUpdate"
#define WIN_UTILS_CIFS_CARD_KEY "SOFTWARE\\Hadrel\\Quorvane\\server\\CifsCardInformation"
// The netsh commands the parameter texts belong to.
#define WIN_UTILS_NETSH_SET_ADDRESS "netsh interface ip set address"
#define WIN_UTILS_NETSH_SET_DNS "netsh interface ip set dns"
#define WIN_UTILS_NETSH_ADD_DNS "netsh interface ip add dns"
#define WIN_UTILS_NETSH_SHOW_DNS "netsh interface ip show dns"
#define WIN_UTILS_GATEWAY_METRIC 1

// Operations
// Each sets that one value as a static configuration, keeping the other two
// (values in network byte order). 1 when the change was made.
int WinUtils_S_SetIPAddr(int iAdapter, DWORD dwAddress);
int WinUtils_S_SetSubnetMask(int iAdapter, DWORD dwMask);
int WinUtils_S_SetDefaultGateway(int iAdapter, DWORD dwGateway);
// 1: switch to DHCP; 0: make the current address, mask and gateway static.
int WinUtils_S_SetAutoObtainIPAddress(int iAdapter, int flDhcp);
// Writes the adapter's NetBIOS option; options outside 0-2 are refused.
int WinUtils_S_SetNetbiosOption(int iAdapter, int iOption);
// Switches the adapter's dynamic DNS registration (1 register, 0 not).
int WinUtils_S_SetDNSRegistration(int iAdapter, int flRegister);
// Makes the adapter the CIFS adapter and records it; 1 on success.
int WinUtils_S_SetCifsCard(int iAdapter);
// Gives the CIFS adapter back; 1 on success and when there is none.
int WinUtils_S_RemoveCifsCard(void);
// Makes the system take the adapter's new settings; 1 on success.
int WinUtils_S_ApplyChanges(int iAdapter);
// Carries out "netsh interface ip set address" parameters for the adapter.
int WinUtils_S_SendANetshInterfaceAddressCommand(int iAdapter, const char* pszParameters);
// Carries out "netsh interface ip set dns" (0), "add dns" (1) or "show dns"
// (2) parameters for the adapter; 0 for another kind.
int WinUtils_S_SendANetshInterfaceDNSCommand(int iKind, int iAdapter, const char* pszParameters);
