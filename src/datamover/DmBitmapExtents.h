// The conversions between disk sectors and volume blocks that the data mover
// makes on bitmaps: the agents' disk bitmaps of a volume into one bitmap of
// the volume's 16 KB blocks, and a job's stored blocks into a private set of
// disk bitmaps, one per physical extent of the volume. The extents come from
// the volume manager's pools and go back to them; the bitmaps and controls
// come from the bitmap pools.
#pragma once

#include "foundation/Bitmap.h"
#include "platform/WinTypes.h"

struct FSI_VOLUME_MAP_def;

// Operations
// Builds the bitmap of the volume's 16 KB blocks from the holder's disk
// bitmaps. *ppOut is the caller's as soon as it is made, also on failure.
int BITMAP_S_ConvertToLogical(BITMAP_def** ppOut, BITMAP_CONTROL_LIST_HOLDER_def* psHolder, QWORD qwVolumeSectors);
// Builds a private set of one disk bitmap per physical extent of the job's
// volume (one bit per sectorsPerBit sectors) from the job's stored blocks.
// On failure nothing is handed out (*ppOut null).
int BITMAP_S_ConvertToPhysical(BITMAP_CONTROL_LIST_HOLDER_def** ppOut, FSI_VOLUME_MAP_def* psVolumeMap,
                               DWORD dwSectorsPerBit);
