// Stand-in until the cleanup's rules on chains land: every operation is
// allowed, or refused with the chain a test named.
#include "datamover/DmCleanup.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex& g_lock = *new std::mutex;
std::string& g_chain = *new std::string;  // under g_lock
}  // namespace

int DM_CLEANUP_S_IsOperationAllowed(DWORD, DWORD, DWORD, char* pszDescription) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_chain.empty()) return 1;
  if (pszDescription) snprintf(pszDescription, DM_CLEANUP_DESCRIPTION_SIZE, "%s", g_chain.c_str());
  return 0;
}

void DM_CLEANUP_S_SetOperationRefusal(const char* pszChain) {
  std::lock_guard<std::mutex> g(g_lock);
  g_chain = pszChain ? pszChain : "";
}
