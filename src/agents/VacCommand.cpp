/*
 * Converts agent command records in place between host order and the big-endian order of the link,
 * and reads and writes their integer arguments. VAC_S_SwapCommand looks up the record's code in a
 * sorted constant table and walks the layout's runs, turning round the words they name and then
 * three header words. The get and set functions copy host-order values at byte offsets, so they
 * belong before the swap to wire order or after the swap back. Nothing here keeps state between
 * calls: the tables are constant and the record is the caller's.
 */
#include "agents/VacCommand.h"

#include <cstring>

// A run of integer fields of one width in the arguments: count fields of
// width bytes (4 or 8) from offset on, back to back.
struct VAC_SWAP_RUN_def {
  // Counted from the start of abArguments, not of the record, and free of alignment:
  // kBlockReadReply has a word at byte 5.
  WORD wOffset;
  BYTE bCount;
  BYTE bWidth;
};

// The integer fields of one argument layout, at most five runs.
struct VAC_SWAP_LAYOUT_def {
  // Runs in use; the entries behind them are zero and are not read. Argument bytes that no run
  // covers travel as they are.
  BYTE bRuns;
  VAC_SWAP_RUN_def asRuns[5];
};

struct VAC_SWAP_CODE_def {
  DWORD dwCode;
  const VAC_SWAP_LAYOUT_def* psLayout;
};

// Layouts shared by several codes.
static const VAC_SWAP_LAYOUT_def kNone = {0, {}};
static const VAC_SWAP_LAYOUT_def kWords1 = {1, {{0, 1, 4}}};
static const VAC_SWAP_LAYOUT_def kWords2 = {1, {{0, 2, 4}}};
static const VAC_SWAP_LAYOUT_def kWords3 = {1, {{0, 3, 4}}};
static const VAC_SWAP_LAYOUT_def kWords4 = {1, {{0, 4, 4}}};
static const VAC_SWAP_LAYOUT_def kWords5 = {1, {{0, 5, 4}}};
static const VAC_SWAP_LAYOUT_def kMarkSectors = {3, {{0, 4, 4}, {16, 1, 8}, {24, 2, 4}}};
static const VAC_SWAP_LAYOUT_def kPhysicalDisk = {3, {{0, 1, 4}, {4, 2, 8}, {20, 4, 4}}};
static const VAC_SWAP_LAYOUT_def kMonitorControl = {3, {{0, 7, 4}, {28, 2, 8}, {44, 9, 4}}};
// A change of width starts a new run: five 4-byte words from 0, an 8-byte word at 20, a 4-byte one
// at 28, an 8-byte one at 32 and two 4-byte ones at 40, 48 bytes in all. Treating an 8-byte word
// as two 4-byte ones would leave its halves in the wrong order.
static const VAC_SWAP_LAYOUT_def kCowData = {5, {{0, 5, 4}, {20, 1, 8}, {28, 1, 4}, {32, 1, 8}, {40, 2, 4}}};
static const VAC_SWAP_LAYOUT_def kBitmapRequest = {3, {{0, 6, 4}, {24, 2, 8}, {40, 1, 4}}};
static const VAC_SWAP_LAYOUT_def kBlockIo = {3, {{0, 1, 4}, {4, 1, 8}, {12, 2, 4}}};
static const VAC_SWAP_LAYOUT_def kBlockReadReply = {2, {{0, 1, 4}, {5, 1, 4}}};
static const VAC_SWAP_LAYOUT_def kScript = {1, {{64, 10, 4}}};
static const VAC_SWAP_LAYOUT_def kScriptReply = {1, {{1, 11, 4}}};
// The second run takes bytes 774 to 777, the very end of the 778 argument bytes; bytes 12 to 773
// are not converted.
static const VAC_SWAP_LAYOUT_def kPermissions = {2, {{0, 3, 4}, {774, 1, 4}}};

// Every code the server converts, in ascending order.
static const VAC_SWAP_CODE_def kCodes[] = {
    {0x0104, &kMarkSectors},    {0x0180, &kWords3},        {0x0200, &kWords3},      {0x0201, &kWords3},
    {0x0202, &kWords2},         {0x0203, &kWords2},        {0x0300, &kNone},        {0x0301, &kWords1},
    {0x0400, &kWords1},         {0x0500, &kPhysicalDisk},  {0x0510, &kWords1},      {0x0511, &kWords1},
    {0x0512, &kWords1},         {0x0620, &kWords2},        {0x0621, &kWords2},      {0x0622, &kWords1},
    {0x0623, &kWords3},         {0x0624, &kWords4},        {0x0630, &kWords1},      {0x0631, &kWords2},
    {0x0640, &kWords1},         {0x0641, &kWords2},        {0x0642, &kWords1},      {0x0643, &kWords3},
    {0x0644, &kWords4},         {0x0700, &kWords3},        {0x1000, &kMonitorControl}, {0x1001, &kWords3},
    {0x1010, &kMonitorControl}, {0x1104, &kMarkSectors},   {0x1180, &kWords3},      {0x1200, &kWords3},
    {0x1201, &kWords3},         {0x1202, &kWords2},        {0x1203, &kWords2},      {0x1250, &kNone},
    {0x1300, &kNone},           {0x1301, &kWords1},        {0x1400, &kWords1},      {0x1500, &kPhysicalDisk},
    {0x1501, &kWords1},         {0x1620, &kWords2},        {0x1621, &kWords2},      {0x1622, &kWords1},
    {0x1623, &kWords3},         {0x1624, &kWords4},        {0x1625, &kNone},        {0x1630, &kWords1},
    {0x1631, &kWords2},         {0x1633, &kNone},          {0x1640, &kWords1},      {0x1641, &kWords2},
    {0x1642, &kWords1},         {0x1643, &kWords3},        {0x1644, &kWords4},      {0x1645, &kNone},
    {0x1750, &kWords3},         {0x1800, &kNone},          {0x2000, &kCowData},     {0x2010, &kCowData},
    {0x2020, &kWords3},         {0x3020, &kWords3},        {0x3022, &kWords3},      {0x5000, &kBitmapRequest},
    {0x5010, &kWords4},         {0x5020, &kBitmapRequest}, {0x5030, &kWords5},      {0x5040, &kWords4},
    {0x6000, &kNone},           {0x7000, &kBlockIo},       {0x7001, &kBlockReadReply}, {0x7100, &kBlockIo},
    {0x7101, &kWords3},         {0x7500, &kNone},          {0x7510, &kNone},        {0x8000, &kScript},
    {0x8001, &kScriptReply},    {0x8005, &kWords2},        {0x8006, &kWords2},      {0x8100, &kWords3},
    {0x8101, &kWords3},         {0x8800, &kWords3},        {0x9000, &kPermissions}, {0x9001, &kPermissions},
};

// Binary search over the range from lo up to, but not including, hi. It is right only while kCodes
// stays in ascending order; a code entered out of place may not be found, and its records would
// then be refused. 0x0104, the first of the 84 entries, is met after mid was 42, 21, 10, 5, 2, 1
// and 0.
static const VAC_SWAP_LAYOUT_def* VAC_FindLayout(DWORD dwCode) {
  size_t lo = 0, hi = sizeof kCodes / sizeof kCodes[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kCodes[mid].dwCode == dwCode) return kCodes[mid].psLayout;
    if (kCodes[mid].dwCode < dwCode)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Null means an unknown code. A known code without integer arguments gets kNone, which has no
  // runs but is not null, so its header is still converted.
  return nullptr;
}

int VAC_S_IsKnownCommandCode(DWORD dwCode) { return VAC_FindLayout(dwCode) != nullptr; }

// Host to wire order, or back, of one word of T in place.
template <class T>
static void VAC_SwapWord(BYTE* p, int iToWire, T (*load)(const void*), void (*store)(void*, T)) {
  // The value passes through a local because the field may lie at any alignment.
  T v;
  if (iToWire) {
    memcpy(&v, p, sizeof v);
    store(p, v);
  } else {
    v = load(p);
    memcpy(p, &v, sizeof v);
  }
}

// Host to wire order, or back, of one field in place.
static void VAC_SwapField(BYTE* p, int iWidth, int iToWire) {
  if (iWidth == 8)
    VAC_SwapWord<uint64_t>(p, iToWire, LoadBe64, StoreBe64);
  else
    VAC_SwapWord<uint32_t>(p, iToWire, LoadBe32, StoreBe32);
}

int VAC_S_SwapCommand(VAC_AGENT_COMMAND_INFORMATION* psCommand, int iDirection) {
  if (!psCommand || (iDirection != VAC_SWAP_TO_WIRE && iDirection != VAC_SWAP_FROM_WIRE)) return 0;
  const int toWire = iDirection == VAC_SWAP_TO_WIRE;
  // Read before anything is converted, in the order the record has now: the wire bytes 00 00 50 30
  // give 0x5030.
  const DWORD code = toWire ? psCommand->dwCommandCode.get() : LoadBe32(psCommand->dwCommandCode.b);
  const VAC_SWAP_LAYOUT_def* layout = VAC_FindLayout(code);
  if (!layout) return 0;
  for (int r = 0; r < layout->bRuns; ++r) {
    const VAC_SWAP_RUN_def& run = layout->asRuns[r];
    for (int i = 0; i < run.bCount; ++i) {
      size_t offset = run.wOffset + static_cast<size_t>(i) * run.bWidth;
      if (offset + run.bWidth > VAC_COMMAND_ARGUMENTS_SIZE) break;  // the table never asks for this
      VAC_SwapField(psCommand->abArguments + offset, run.bWidth, toWire);
    }
  }
  // Nothing in the record tells that it was converted. On a little-endian host a second 'S' would
  // read 0x5030 as 0x30500000, find no layout and return 0.
  VAC_SwapField(psCommand->dwCommandNumber.b, 4, toWire);
  VAC_SwapField(psCommand->hSenderHandle.b, 4, toWire);
  VAC_SwapField(psCommand->dwCommandCode.b, 4, toWire);
  return 1;
}

// An argument of T's width at dwOffset; 0 for a null command or an offset
// whose value would not fit the arguments.
template <class T>
static T VAC_GetArgument(const VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset) {
  // The limit is the last offset where a T still fits: 778 - 4 = 774 for a DWORD, 778 - 8 = 770
  // for a QWORD. The 0 for a bad offset cannot be told from a stored 0.
  if (!psCommand || dwOffset > VAC_COMMAND_ARGUMENTS_SIZE - sizeof(T)) return 0;
  T v;
  memcpy(&v, psCommand->abArguments + dwOffset, sizeof v);
  return v;
}

// Stores an argument of T's width at dwOffset; nothing for a null command or
// an offset whose value would not fit the arguments.
template <class T>
static void VAC_SetArgument(VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset, T value) {
  if (!psCommand || dwOffset > VAC_COMMAND_ARGUMENTS_SIZE - sizeof(T)) return;
  memcpy(psCommand->abArguments + dwOffset, &value, sizeof value);
}

DWORD VAC_S_GetArgument32(const VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset) {
  return VAC_GetArgument<DWORD>(psCommand, dwOffset);
}

void VAC_S_SetArgument32(VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset, DWORD dwValue) {
  VAC_SetArgument(psCommand, dwOffset, dwValue);
}

QWORD VAC_S_GetArgument64(const VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset) {
  return VAC_GetArgument<QWORD>(psCommand, dwOffset);
}

void VAC_S_SetArgument64(VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwOffset, QWORD qwValue) {
  VAC_SetArgument(psCommand, dwOffset, qwValue);
}
