// The manager's backup chains, as far as the customer-log lines of failed
// snapshot reads name them. Minimal until the chain manager lands.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define CHAIN_DESCRIPTION_SIZE 520

// Operations
// The display text of the chain of a policy and a volume into a buffer of
// CHAIN_DESCRIPTION_SIZE bytes: "<policy> / 0x<signature>"; 1.
int CHAIN_MGR_S_GetChainDescription(const char* pszPolicy, DWORD dwVolumeSignature, char* pszText);
