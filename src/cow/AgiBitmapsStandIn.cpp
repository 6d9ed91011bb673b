// Stand-in until the copy-on-write control lands: a job's bitmaps have no
// agent to go to, so copy-on-write counts as activated at once.
#include "cow/AgiBitmaps.h"

int AGI_S_SendBitmapList(DWORD, BITMAP_CONTROL_LIST_HOLDER_def*, DWORD) { return 1; }
