// The search state of a session until the search lands here: nothing to set
// up or clear yet.
#include "admin/SearchStatus.h"

struct JavaClientInfo;

int BASIC_SEARCH_S_ClearSearchFields(JavaClientInfo*, int) { return 1; }
int BASIC_SEARCH_S_ClearAll(JavaClientInfo*, int) { return 1; }
