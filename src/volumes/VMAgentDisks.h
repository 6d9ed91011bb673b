// What the volume manager reaches of the disk data channel (agents' disks,
// numbers 10000 to 39999): the channel's own header.
#pragma once

#include "agents/DAS.h"
