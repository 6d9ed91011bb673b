// The cipher's lines in the trace, kept apart from Crypto.cpp, whose
// cipher library declares a name the trace's module list also uses.
#include "foundation/EventLog.h"

void CRYPTO_TraceLine(int iLevel, const char* pszText) { EVENT_LOG_TRACE(iLevel, SECURITY, "%s", pszText); }
