// Copy-on-write arrival in the data mover: the completion of a protected
// read (a block read for the copy-on-write side while the job reads it).
#pragma once

struct DM_MESSAGE_def;

// Command 0x1512, and 0x1604 whose block is a protected-read node: hands the
// block to the copy-on-write side and gives it back; 1/0.
int DM_COW_ReadProtectedBlockReply(DM_MESSAGE_def* psMessage);
