#include "admin/SearchStatus.h"

Relaxed<DWORD> indexProcessStatus = 0;
static const char SEARCH_szNoIndex[SEARCH_STATUS_TEXT_SIZE] = "";
Relaxed<const char*> ptrSearchIndexStatus = SEARCH_szNoIndex;
