// The search commands' answers until the search lands: every session is one
// that never searched.
#include "admin/BasicSearch.h"

#include <cstdio>

int BASIC_SEARCH_S_GetResultsFileStartEnd(JavaClientInfo*, int*, int*) { return 0; }
int BASIC_SEARCH_S_GetResults(JavaClientInfo*, int, int, char*) { return 0; }
int BASIC_SEARCH_S_GetUpdates(JavaClientInfo*, char* pszOut, DWORD dwSize) {
  if (pszOut && dwSize) pszOut[0] = 0;
  return 1;
}
int BASIC_SEARCH_S_CancelOperation(JavaClientInfo*, int) { return 1; }
int BASIC_SEARCH_S_GetDetailedResultFileStartEnd(JavaClientInfo*, int, int*, int*) { return 0; }
int SEARCH_PHASE2_S_GetResults(JavaClientInfo*, int, int, char*) { return 0; }
int BASIC_SEARCH_S_scanRepositoryStructure(void) { return 0; }
