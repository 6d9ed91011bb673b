/*
 * Turns a text list of partitions into a partition table on a disk, in the order parse, check,
 * write. VM_S_CreateDiskLayout drives the work: it finds the disk by signature, lets
 * VM_ParseDiskLayoutText split the text, and compares the requested sizes with the disk before the
 * first sector is written. It then builds one 512-byte table at a time in a single buffer, which
 * NewTable starts and Entry fills, and writes each table once its link to the next one is known.
 * An own disk is protected before the writing and has its table re-read afterwards; the agents are
 * told last.
 */
#include "volumes/VMLayout.h"

#include "agents/AGI.h"
#include "platform/FilterDriver.h"
#include "platform/RawDisk.h"
#include "repository/RepLibUtils.h"
#include "foundation/EventLog.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"

#include <cstring>
#include <ctime>
#include <random>

namespace {

// The boot code of every written table: a stub that stops the machine (the
// restored disk's own boot code comes back with its data), and the texts of
// a standard MBR. Only its first 440 bytes are written.
const BYTE* BootTemplate() {
  // The buffer is filled by the initialiser of made, which the language runs once even when
  // several threads make the first call together.
  static BYTE s[512] = {};
  static const bool made = [] {
    const BYTE code[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp to the hlt
    memcpy(s, code, sizeof code);
    const char* const texts[] = {"Invalid partition table", "Error loading operating system",
                                 "Missing operating system"};
    // The three texts take offsets 352 to 431, so they fit below the 440 bytes that NewTable
    // copies. A longer text would be cut off there.
    size_t at = 0x160;
    for (const char* t : texts) {
      memcpy(s + at, t, strlen(t) + 1);
      at += strlen(t) + 1;
    }
    return true;
  }();
  (void)made;
  return s;
}

// Stores the low byte first whatever the host's byte order, as an MBR needs it: 0x12345678 becomes
// 78 56 34 12.
void Put32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Starts an MBR and an extended boot record alike. Clearing first leaves the four entries at
// offsets 446 to 509 empty, so entries that are not filled later read as unused.
void NewTable(BYTE* t, DWORD signature) {
  memset(t, 0, 512);
  memcpy(t, BootTemplate(), 440);
  Put32(t + 440, signature);
  t[510] = 0x55;
  t[511] = 0xAA;
}

// absoluteStart is used for the CHS bytes alone, while relativeStart goes into the entry as its
// start sector. They differ inside the extended partition, where a start counts from a boot record
// and not from sector 0.
void Entry(BYTE* table, int index, const VMDB_PHYSICAL_DISK* pd, BYTE boot, BYTE type, QWORD absoluteStart,
           QWORD length, DWORD relativeStart, int flLink) {
  BYTE* e = table + 446 + 16 * index;
  e[0] = boot;
  VM_CalculateCHSByDiskAndPhysicalSector(pd, absoluteStart, 1, flLink, &e[1], &e[2], &e[3]);
  e[4] = type;
  // The end is the last sector inside the partition, hence the - 1: start 63 and length 1008 end
  // at sector 1070.
  VM_CalculateCHSByDiskAndPhysicalSector(pd, absoluteStart + length - 1, 0, flLink, &e[5], &e[6], &e[7]);
  Put32(e + 8, relativeStart);
  Put32(e + 12, static_cast<DWORD>(length));
}

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of at most 18 digits at p (before end); 1 with the value.
bool Decimal(const char*& p, const char* end, QWORD* value) {
  const char* start = p;
  QWORD v = 0;
  while (p < end && *p >= '0' && *p <= '9' && p - start < 18) v = v * 10 + static_cast<QWORD>(*p++ - '0');
  // Eighteen digits always fit in 64 bits, so v cannot overflow. A nineteenth digit makes the
  // number invalid instead of being dropped.
  if (p == start || (p < end && *p >= '0' && *p <= '9')) return false;
  *value = v;
  return true;
}

// Consumes the token from left to right, and p must land exactly on end, so "[07][63]1000x" is
// refused. On failure *out may be half filled; the caller throws it away.
bool Token(const char* p, const char* end, VM_LAYOUT_PARTITION_def* out) {
  *out = {};
  if (p < end && (*p == 'B' || *p == 'E')) out->flBoot = *p++ == 'B';
  // "[xx]": exactly two hexadecimal digits.
  if (end - p < 4 || p[0] != '[' || p[3] != ']') return false;
  const int hi = HexDigit(p[1]), lo = HexDigit(p[2]);
  if (hi < 0 || lo < 0) return false;
  out->bType = static_cast<BYTE>(hi * 16 + lo);
  p += 4;
  if (p >= end || *p++ != '[' || !Decimal(p, end, &out->qwGap) || p >= end || *p++ != ']') return false;
  return Decimal(p, end, &out->qwLength) && p == end;
}

}  // namespace

int VM_ParseDiskLayoutText(const char* pszText, DWORD dwLength, std::vector<VM_LAYOUT_PARTITION_def>* pv) {
  pv->clear();
  if (!pszText) return 0;
  // The text ends at its first zero byte or at dwLength, whichever comes first, so it needs no
  // terminator.
  const char* end = static_cast<const char*>(memchr(pszText, 0, dwLength));
  if (!end) end = pszText + dwLength;
  if (end - pszText > VM_LAYOUT_TEXT_SIZE) return 0;
  for (const char* p = pszText; p < end;) {
    while (p < end && IsSeparator(*p)) ++p;
    if (p == end) break;
    const char* q = p;
    while (q < end && !IsSeparator(*q)) ++q;
    VM_LAYOUT_PARTITION_def part;
    // One bad token, or one partition too many, discards the whole layout, so a caller cannot act
    // on part of it.
    if (!Token(p, q, &part) || pv->size() >= VM_LAYOUT_MAX_PARTITIONS) {
      pv->clear();
      return 0;
    }
    pv->push_back(part);
    p = q;
  }
  return pv->empty() ? 0 : 1;
}

QWORD CalcRequiredPartitionLength(const VMDB_PHYSICAL_DISK* pd, QWORD start, QWORD length) {
  if (!pd || !pd->dwSectorsPerTrack) return 0;
  QWORD unit = pd->dwSectorsPerTrack;
  // With 63 sectors per track and 255 tracks per cylinder the unit is 63 for an ordinary disk and
  // 16065 for a "/dev/" one.
  if (!strncmp(pd->szName, "/dev/", 5)) unit *= pd->dwTracksPerCylinder ? pd->dwTracksPerCylinder : 1;
  const QWORD r = start % unit;
  const QWORD n = (length + unit - 1) / unit * unit;
  if (!r) return n;
  // The unaligned start is taken off the rounded length, and one more unit is added if that falls
  // short. Unit 63, start 100, length 1000: r is 37, n is 1008, and 971 is too short, so 1034 is
  // returned and the partition ends at 1134, which is 18 * 63.
  return n - r >= length ? n - r : n - r + unit;
}

void VM_CalculateCHSByDiskAndPhysicalSector(const VMDB_PHYSICAL_DISK* pd, QWORD sector, int flStart, int flLink,
                                            BYTE* pbHead, BYTE* pbSector, BYTE* pbCylinder) {
  const QWORD H = pd && pd->dwTracksPerCylinder ? pd->dwTracksPerCylinder : 1;
  const QWORD S = pd && pd->dwSectorsPerTrack ? pd->dwSectorsPerTrack : 1;
  QWORD c = sector / (H * S);
  QWORD h = (sector % (H * S)) / S;
  QWORD s = sector % S + 1;
  // Ten bits hold the cylinder, so larger ones are pinned to 1023: a start to the first sector of
  // head 1 (head 0 for a link), an end to the last head and sector. The two high cylinder bits
  // share a byte with the sector number, so cylinder 767 (0x2FF) adds 0x80 to it.
  if (c > 1023) {
    c = 1023;
    if (flStart) {
      h = flLink ? 0 : 1;
      s = 1;
    } else {
      h = H - 1;
      s = S;
    }
  }
  *pbHead = static_cast<BYTE>(h);
  *pbSector = static_cast<BYTE>((s & 0x3F) + ((c & 0x300) >> 2));
  *pbCylinder = static_cast<BYTE>(c & 0xFF);
}

int VM_SetDriveLayoutByPhysicalInformation(DWORD dwDiskNumber) {
  if (dwDiskNumber >= VMDB_FIRST_AGENT_DISK_NUMBER) return 0;
  HANDLE h = RepLib_Utils_S_OpenDisk(dwDiskNumber, 1);
  if (!h) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_SetDriveLayoutByPhysicalInformation: Can't open disk for settting layout [%d] \n",
                    static_cast<int>(dwDiskNumber));
    return 0;
  }
  // Zero is the one result treated as failure; -1 goes on to return 1.
  const int r = PLAT_RereadPartitionTable(h);  // -1: an image file, nothing to re-read
  CloseHandle(h);
  if (r == 0) {
    EVENT_LOG_TRACE(16, VM_IF,
                    "VM_S_SetDriveLayoutByPhysicalInformation: Can't sent IOCTL_DISK_SET_DRIVE_LAYOUT to disk [0x%x]\n",
                    dwDiskNumber);
    return 0;
  }
  return 1;
}

int VM_S_CreateDiskLayout(DWORD dwDiskSignature, const char* pszLayout, DWORD* pdwMBRSignature) {
  VMDB_PHYSICAL_DISK* pd = VMDB_S_GetPhysicalDiskByPhysicalSignature(dwDiskSignature);
  if (!pd) {
    EVENT_LOG_TRACE(12, VM_IF, "VM_S_CreateDiskLayout: Can't find disk sith signature [0x%x]\n", dwDiskSignature);
    return 0;
  }
  const DWORD disk = pd->uiPhysicalDiskNumber;
  const QWORD diskSize = pd->qwSize;
  std::vector<VM_LAYOUT_PARTITION_def> parts;
  // strnlen may count one character beyond the limit, so an overlong text reaches the parser as
  // 1025 characters and is refused there, not silently shortened.
  if (!VM_ParseDiskLayoutText(pszLayout, pszLayout ? static_cast<DWORD>(strnlen(pszLayout, VM_LAYOUT_TEXT_SIZE + 1)) : 0,
                              &parts) ||
      !pd->dwSectorsPerTrack) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_CreateDiskLayout: bad layout for disk with signature [0x%x]\n", dwDiskSignature);
    return 0;
  }

  DWORD signature = pdwMBRSignature ? *pdwMBRSignature : 0;
  if (!signature) {
    // Zero stands for "no signature given", so drawing goes on until the value is nonzero.
    std::mt19937 random(static_cast<unsigned>(time(nullptr)) ^ std::random_device{}());
    while (!signature) signature = static_cast<DWORD>(random()) ^ dwDiskSignature;
  }
  // Handed back before the disk is touched, so the caller's value is set even if a later step
  // fails.
  if (pdwMBRSignature) *pdwMBRSignature = signature;

  if (disk < VMDB_FIRST_AGENT_DISK_NUMBER) {
    HANDLE h = RepLib_Utils_S_OpenDisk(disk, 0);
    if (!h) {
      EVENT_LOG_TRACE(12, VM_IF, "VM_S_CreateDiskLayout: Can't open disk for protection [%d] \n", static_cast<int>(disk));
      return 0;
    }
    const int ok = PLAT_FILTER_SetDiskProtect(h, PLAT_FILTER_FLAGS_REPOSITORY);
    CloseHandle(h);
    if (!ok) {
      EVENT_LOG_TRACE(12, VM_IF, "VM_S_CreateDiskLayout: Can't sent IOCNTRL to Protect disk [0x%x]\n", dwDiskSignature);
      return 0;
    }
  }

  // The gaps of the first partition and of every logical one, and every
  // length, must fit; an MBR holds 32-bit starts and lengths.
  QWORD total = 0;
  // Adds up the lengths as requested. Aligning can still lengthen them, so the test in the writing
  // loop may refuse a layout that passed here, and by then sectors may have been written.
  for (size_t j = 1; j <= parts.size(); ++j) {
    if (j == 1 || j > 3) total += parts[j - 1].qwGap;
    total += parts[j - 1].qwLength;
  }
  if (total > diskSize) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_CreateDiskLayout: Disk with signature [0x%x] is too small [%d] [%d]\n",
                    dwDiskSignature, static_cast<int>(total), static_cast<int>(diskSize));
    return -1;
  }
  // With this limit, and with A + length kept within the disk, the casts to DWORD below lose
  // nothing.
  if (diskSize > 0xFFFFFFFFull) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_CreateDiskLayout: disk with signature [0x%x] is too large for an MBR\n",
                    dwDiskSignature);
    return 0;
  }

  BYTE table[512];
  static const BYTE zeros[VM_LAYOUT_CLEARED_SECTORS * 512] = {};
  // T is the sector of the table being built, X the sector of the first extended boot record, and
  // R the next free sector counted from T.
  QWORD T = 0, X = 0, R = 0;
  auto writeFailed = [&](QWORD sector) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_CreateDiskLayout: Error while writing to disk with signature [0x%x] to sector [%d]\n",
                    dwDiskSignature, static_cast<int>(sector));
    return 0;
  };
  for (size_t j = 1; j <= parts.size(); ++j) {
    const VM_LAYOUT_PARTITION_def& p = parts[j - 1];
    // Partitions 1 to 3 share the MBR; from the fourth on each one starts a table of its own and
    // uses entry 0 of it.
    if (j == 1 || j > 3) {
      NewTable(table, signature);
      R = VM_LAYOUT_EBR_GAP;
    }
    const int index = j <= 3 ? static_cast<int>(j - 1) : 0;
    if (j == 1 || (p.flBoot && T == 0)) R = p.qwGap;
    const QWORD A = T + R;
    const QWORD length = CalcRequiredPartitionLength(pd, A, p.qwLength);
    if (A + length > diskSize || !length) {
      EVENT_LOG_TRACE(16, VM_IF, "VM_S_CreateDiskLayout: Disk with signature [0x%x] is too small [%d] [%d]\n",
                      dwDiskSignature, static_cast<int>(A + length), static_cast<int>(diskSize));
      return 0;
    }
    Entry(table, index, pd, p.flBoot ? 0x80 : 0, p.bType, A, length, static_cast<DWORD>(R), 0);
    // Overwrites the start of the new partition, so the boot sector of whatever lay there before
    // is gone.
    if (VM_WriteSectors(disk, A, zeros, VM_LAYOUT_CLEARED_SECTORS)) return writeFailed(A);
    R += length;
    if (j < parts.size() && j >= 3) {
      QWORD L, linkLength, absolute;
      if (j == 3) {
        L = T + R;
        absolute = L;
        linkLength = diskSize > L ? diskSize - L : 0;
      } else {
        // Links count from the first extended boot record, not from the current one. If that
        // record is at 18963 and partition 4 takes 6300 sectors after its gap of 63, L is 6363 and
        // the next record goes to 25326.
        L = T + R - X;
        absolute = X + L;
        linkLength = parts[j].qwLength + VM_LAYOUT_EBR_GAP;
      }
      if (!linkLength || absolute + linkLength > diskSize) {
        EVENT_LOG_TRACE(16, VM_IF, "VM_S_CreateDiskLayout: Disk with signature [0x%x] is too small [%d] [%d]\n",
                        dwDiskSignature, static_cast<int>(absolute + linkLength), static_cast<int>(diskSize));
        return 0;
      }
      Entry(table, j == 3 ? 3 : 1, pd, 0, j == 3 ? 0x0F : 0x05, absolute, linkLength, static_cast<DWORD>(L), 1);
      if (VM_WriteSectors(disk, T, table, 1)) return writeFailed(T);
      if (j == 3) {
        X = L;
        T = L;
      } else {
        T = X + L;
      }
      R = VM_LAYOUT_EBR_GAP;
    }
  }
  // The last table has no successor, so the loop has not written it. With three partitions or
  // fewer this is the MBR itself.
  if (VM_WriteSectors(disk, T, table, 1)) return writeFailed(T);

  // The table is already on the disk, so a failure here or in the agents' update is logged and the
  // result stays 1.
  if (disk < VMDB_FIRST_AGENT_DISK_NUMBER && !VM_SetDriveLayoutByPhysicalInformation(disk))
    EVENT_LOG_TRACE(16, VM_IF,
                    "VM_S_CreateDiskLayout: Error VM_SetDriveLayoutByPhysicalInformation to disk with signature [0x%x] \n",
                    dwDiskSignature);
  if (!AGI_S_UpdateDiskLayoutInRelevantAgents(dwDiskSignature))
    EVENT_LOG_TRACE(16, VM_IF,
                    "VM_S_CreateDiskLayout: Error AGI_S_UpdateDiskLayoutInRelevantAgents to disk with signature [0x%x] \n",
                    dwDiskSignature);
  return 1;
}
