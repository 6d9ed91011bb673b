// The agent command record: every request the server sends to an agent and
// every reply or notice an agent sends back is one 794-byte record, optionally
// followed by extra bytes, carried as the data of a command payload of the
// agent link. Modules fill the record in host order; VAC_S_SwapCommand turns
// it into wire order (big-endian header words and integer arguments) right
// before it is queued and back right after it is taken from the link. Which
// argument bytes are integers depends on the command code; a code the server
// does not know is left untouched.
#pragma once

#include "foundation/Endian.h"
#include "platform/WinTypes.h"

// Constants
#define VAC_COMMAND_RECORD_SIZE 794
#define VAC_COMMAND_ARGUMENTS_SIZE 778
#define VAC_COMMAND_ARGUMENTS_OFFSET 12
// Most extra bytes that may follow a record.
#define VAC_COMMAND_MAX_EXTRA_BYTES 16384
// A reply's code is its request's code plus this.
#define VAC_REPLY_CODE_OFFSET 0x1000
// First word of the agent interface's close request; never an agent command.
#define VAC_COMMAND_CLOSE_CONNECTION 0xFF01u
// Directions of VAC_S_SwapCommand.
#define VAC_SWAP_TO_WIRE 'S'
#define VAC_SWAP_FROM_WIRE 'R'

// Command codes that carry names of their own elsewhere in the server.
#define VAC_V2A_COMMAND_TYPE_MARK_SECTORS 0x0104u
#define VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE_DATABASE 0x0620u
#define VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE_VOLUME 0x0621u
#define VAC_V2A_COMMAND_TYPE_FLUSH_EXCHANGE 0x0622u
#define VAC_V2A_COMMAND_TYPE_FREEZE_EXCHANGE 0x0623u
#define VAC_V2A_COMMAND_TYPE_UNFREEZE_EXCHANGE 0x0624u
#define VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE55_DATABASE 0x0630u
#define VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE55_VOLUME 0x0631u
#define VAC_V2A_COMMAND_TYPE_LIST_KNOWN_SQL_SERVER_DB 0x0640u
#define VAC_V2A_COMMAND_TYPE_LIST_KNOWN_SQL_SERVER_VOLUME 0x0641u
#define VAC_V2A_COMMAND_TYPE_FLUSH_SQL_SERVER 0x0642u
#define VAC_V2A_COMMAND_TYPE_FREEZE_SQL_SERVER 0x0643u
#define VAC_V2A_COMMAND_TYPE_UNFREEZE_SQL_SERVER 0x0644u
#define VAC_COMMAND_TYPE_BITMAP_REQUEST 0x5000u
#define VAC_COMMAND_TYPE_START_BITMAP 0x5020u
#define VAC_COMMAND_TYPE_SINGLE_BITMAP 0x5030u

// Records
// One agent command. The last four bytes are the local handle of the
// record's extra buffer: they travel, but mean nothing to the receiver and
// are never converted.
struct VAC_AGENT_COMMAND_INFORMATION {
  ho32 dwCommandNumber;                           // 0: the sender's running counter
  ho32 hSenderHandle;                             // 4: opaque to the other side
  ho32 dwCommandCode;                             // 8
  BYTE abArguments[VAC_COMMAND_ARGUMENTS_SIZE];   // 12: laid out per code
  ho32 hExtraBuffer;                              // 790: local only
};
static_assert(sizeof(VAC_AGENT_COMMAND_INFORMATION) == VAC_COMMAND_RECORD_SIZE &&
              alignof(VAC_AGENT_COMMAND_INFORMATION) == 1);

// Operations
// Converts a record in place: 'S' from host to wire order (the code is read
// in host order), 'R' from wire to host order (the code is read from the
// wire word). 1 when converted; 0, with the record untouched, for a code
// outside the server's table or any other direction.
int VAC_S_SwapCommand(VAC_AGENT_COMMAND_INFORMATION* psCommand, int iDirection);
// 1 when the server knows the argument layout of the code.
int VAC_S_IsKnownCommandCode(DWORD dwCode);
// Argument words in host order at a byte offset of the arguments (any
// alignment); out-of-range offsets read 0 and write nothing.
DWORD VAC_S_GetArgument32(const VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset);
void VAC_S_SetArgument32(VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset, DWORD dwValue);
QWORD VAC_S_GetArgument64(const VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset);
void VAC_S_SetArgument64(VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset, QWORD qwValue);
