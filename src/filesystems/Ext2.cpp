#include "filesystems/Ext2.h"

int EXT2_S_IsExt3Volume(const BYTE* pSuperBlock) {
  if (!pSuperBlock) return 0;
  const BYTE* j = pSuperBlock + 224;
  return (j[0] | j[1] | j[2] | j[3]) != 0;
}
