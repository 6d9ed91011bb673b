// The EXT2 reader, as far as the volume manager's recognisers need it: whether
// a super block names a journal. The reader itself grows here.
#pragma once

#include "platform/WinTypes.h"

// Operations
// 1 when the super block's journal-inode field (byte 224) is not 0.
int EXT2_S_IsExt3Volume(const BYTE* pSuperBlock);
