// What the basic search asks of the indexed search until it lands: a
// request for indexed search starts nothing, and indexing now is accepted.
#include "admin/BasicSearch.h"

int ADVANCED_SEARCH_S_Activate(JavaClientInfo*) { return 0; }
int ADVANCED_SEARCH_S_IndexSnapshotsActivation(void) { return 1; }
