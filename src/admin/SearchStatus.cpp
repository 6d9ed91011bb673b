#include "admin/SearchStatus.h"

volatile DWORD indexProcessStatus = 0;
static const char SEARCH_szNoIndex[SEARCH_STATUS_TEXT_SIZE] = "";
const char* volatile ptrSearchIndexStatus = SEARCH_szNoIndex;
