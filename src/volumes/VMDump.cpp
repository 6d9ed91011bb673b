// The volume database's reports: the text and HTML dumps, the missing
// repository disk locations, the lifecycle line of a repository disk
// location, the signature tables of the trace log and the dynamic-volume test.
#include "volumes/VMReport.h"

#include "agents/DAS.h"
#include "foundation/BoundedText.h"
#include "foundation/Date.h"
#include "manager/MgrShow.h"
#include "repository/RepDb.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "foundation/EventLog.h"
#include "service/Versions.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/VMReports.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Indexed by a volume's dwType, so the order must follow the volume type numbers. Entry 0 doubles
// as the colour of a partition without a volume. A new colour here also needs a row in the legend
// of MapHeader.
const char* const VMDB_szPartitionColorAsString[VMDB_VOLUME_TYPES] = {
    "#888888", "#888888", "#888888", "#000080", "#000080", "#0000DD", "#800000", "#FFFF80",
    "#FFFFDD", "#FFFFFF", "#0000DD", "#0000DD", "#FFBBFF", "#888888", "#800000", "#888888"};

namespace {

// Room for one location text (failure description or lifecycle line).
constexpr DWORD kLocationTextRoom = 2400;

using Text = BOUNDED_TEXT_def;

unsigned long long U(QWORD v) { return static_cast<unsigned long long>(v); }

// Disk numbers from VMDB_FIRST_AGENT_DISK_NUMBER upward belong to disks reached through an agent.
// TextDiskHeader uses this to choose between local tuning values and a query to the agent.
bool IsOwnDisk(DWORD n) { return n < VMDB_FIRST_AGENT_DISK_NUMBER; }

// The disks of the list in order (taken under its lock; the records stay
// while the caller holds a suspension of rebuilds).
std::vector<VMDB_DISK*> Disks() {
  // Copying the pointers lets the caller walk the disks after the list has been released, while
  // NextPiece opens the partition list again and again for each disk.
  std::vector<VMDB_DISK*> out;
  void* cursor = nullptr;
  if (VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_DISK, &cursor))
    do out.push_back(static_cast<VMDB_DISK*>(cursor));
    while (VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_DISK, &cursor) && cursor);
  // EndGetting is called even when GetFirst found nothing, so every start of a walk has its
  // matching end. The other list walks here keep the same pairing.
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_DISK);
  return out;
}

// Returns null when the partition, its component or the component's volume is absent, so callers
// need a single test before reading volume fields.
VMDB_VOLUME* VolumeOf(const VMDB_PARTITION* p) {
  return p && p->psComponent && VMDB_IS_SET(p->psComponent->psVolume) ? p->psComponent->psVolume : nullptr;
}

// The partition of the disk with the smallest start at or after qwFrom whose
// volume is not an extended partition, or null.
VMDB_PARTITION* NextPiece(const VMDB_DISK* d, QWORD qwFrom) {
  // The partition list is not assumed to be sorted: each call scans all of it and keeps the
  // smallest start. Calling again with the end of the last piece walks a disk in sector order. Of
  // two partitions with the same start, the first in the list wins.
  VMDB_PARTITION* best = nullptr;
  void* cursor = nullptr;
  if (VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor)) do {
      auto* p = static_cast<VMDB_PARTITION*>(cursor);
      const VMDB_VOLUME* v = VolumeOf(p);
      // The extended partition is only a container; counting it would hide the logical partitions
      // inside it. A partition with no volume is kept. The continue jumps to the loop condition,
      // so the cursor still advances.
      if (p->psDisk != d || (v && v->dwType == VMDB_VOLUME_TYPE_EXTENDED) || p->qwStart < qwFrom) continue;
      if (!best || p->qwStart < best->qwStart) best = p;
    } while (VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor) && cursor);
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_PARTITION);
  return best;
}

// The location of this repository on a disk of that signature, or null.
CLocation* LocationOfDisk(DWORD dwSignature) {
  // Passing the previous location back in yields the next one, and null starts from the beginning.
  // The first match wins, and a location without parameters is passed over.
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    const _REPOSITORY_LOCATION_PARAMATERS_def* r = REP_DB_GetLocationParams(l);
    if (r && r->PhysicalSignature == dwSignature) return l;
  }
  return nullptr;
}

// Appends a location's failure description; a description that cannot be
// made is left out.
void AddFailureText(Text& t, CLocation* l) {
  char line[kLocationTextRoom];
  DWORD n = 0;
  // The length is checked against the local buffer before the text is appended, and a null
  // location is accepted and adds nothing, so callers need not test for it.
  if (l && VM_S_CreateFailureStringForManager(line, l, &n) && n < sizeof line) t.Raw(line, n);
}

bool IsDedupe() { return REPLIB_MGR_S_GetRepositoryType() == REPOSITORY_DEDUPE_TYPE_DEDUPED; }

// ---------------------------------------------------------------- the text

struct DiskFacts {
  // Null when the disk has no physical disk record. The HTML map fills in this field alone; the
  // other facts serve the text dump.
  VMDB_PHYSICAL_DISK* pd;
  // repository means the disk is flagged as a repository or is a known location. ours is narrower:
  // the disk belongs to this repository, even if it is currently reported as unavailable.
  bool repository, ours;
  // This repository's location with the disk's signature, or null when there is none.
  CLocation* location;
};

DiskFacts TextDiskHeader(Text& t, VMDB_DISK* d) {
  // Starts with everything unknown, so a disk without a physical record gets only its name, and
  // the later partition texts leave out the repository details.
  DiskFacts f{VMDB_IS_SET(d->pPhysicalDisk) ? d->pPhysicalDisk : nullptr, false, false, nullptr};
  t.Add("[DISK]\n\n");
  t.Add("Name\t\t\t=\t%s\n", d->szName);
  VMDB_PHYSICAL_DISK* pd = f.pd;
  if (pd) {
    f.repository = pd->flIsRepository || pd->flKnownLocation;
    t.Add("Signature\t\t=\t0x%x\n", pd->dwDiskSignature);
    t.Add("IsRepository\t=\t%u\n", f.repository ? 1u : 0u);
    t.Add("IsDedupeRepository\t=\t%u\n", f.repository && IsDedupe() ? 1u : 0u);
    t.Add("Type\t\t\t=\t%s\n", pd->flDynamic ? "DYNAMIC" : "BASIC");
    t.Add("Capacity\t\t=\t%llu\n", U(pd->qwSize));
    t.Add("SerialNumber\t=\t%s\n", pd->szSerialNumber);
    t.Add("DiskNumber\t\t=\t%u\n", pd->uiPhysicalDiskNumber);
    t.Add("PhysicalName\t=\t%s\n", pd->szName);
    if (f.repository) {
      t.Add("IsOwnRepository\t=\t%u\n", pd->flOwnRepository);
      // The volumes of a repository disk have consecutive numbers from dwFirstRepositoryVolume.
      // Each free size is divided by 512 before it is added, giving sectors, the unit of the
      // Capacity line.
      QWORD free = 0;
      for (DWORD i = 0; i < pd->dwRepositoryVolumes; ++i)
        free += MGR_SHOW_GetRepositoryFreeSize(pd->dwFirstRepositoryVolume + i) / 512;
      t.Add("Free_space\t\t=\t%llu\n", U(free));
      // Three cases: a disk flagged as own shows its owner; one that carries this repository's
      // name or is a known location, but is not flagged as own, shows the name with -UNAVAILABLE;
      // any other shows its foreign owner and leaves ours false.
      if (pd->flOwnRepository) {
        t.Add("Owner\t\t\t=\t%s\n", pd->szOwner);
        f.ours = true;
      } else if (strcmp(pd->szOwner, REPLIB_LISTMGR_szRepositoryName) == 0 || pd->flKnownLocation == 1) {
        t.Add("Owner\t\t\t=\t%s-UNAVAILABLE\n", REPLIB_LISTMGR_szRepositoryName);
        f.ours = true;
      } else {
        t.Add("Owner\t\t\t=\t%s\n", pd->szOwner);
      }
      f.location = LocationOfDisk(pd->dwDiskSignature);
      if (f.location) {
        // No null test is needed here, because LocationOfDisk returns only locations whose
        // parameters it could read.
        const _REPOSITORY_LOCATION_PARAMATERS_def* r = REP_DB_GetLocationParams(f.location);
        t.Add("Notes\t=\t%s\n", r->Notes);
        t.Add("DetectFSCorruption\t=\t%d\n", static_cast<int>(r->DetectFSCorruption));
        t.Add("SanityStatus\t=\t%d\n", static_cast<int>(r->SanityStatus));
        char line[kLocationTextRoom];
        DWORD n = 0;
        // A success with n still 0 means the location type has no lifecycle line, and nothing is
        // added. On failure the line is left out and the dump goes on.
        if (CreateDDLMStringForManager(line, sizeof line, f.location, &n)) t.Raw(line, n);
      } else if (f.ours) {
        t.Add("SanityStatus\t=\t%d\n", VM_DUMP_SANITY_NO_LOCATION);
      }
    }
    if (IsOwnDisk(pd->uiPhysicalDiskNumber)) {
      DC_BEST_VALUES_def b{};
      DC_S_GetBestValues(pd->uiPhysicalDiskNumber, &b);
      // The power is stored one higher than the exponent so that 0 can mean no value: 0 prints 0,
      // 1 prints 1 and 8 prints 1 << 7 = 128. Without the test, 0 would shift by a negative count.
      t.Add("Block_size\t\t=\t%u\n", b.dwReadPower ? 1u << (b.dwReadPower - 1) : 0u);
      t.Add("Simultanious_IO\t=\t%u\n", b.dwReadParallel);
      t.Add("MaximumRate\t\t=\t%u\n", b.dwReadMegabits);
      t.Add("AsyncEvent\t\t=\t%u\n", b.dwLongOperationState);
    } else {
      char agent[256] = "";
      DAS_S_GetDiskAgentName(pd->uiPhysicalDiskNumber, agent);
      // state carries the request in and the answer out. After a failed query it is set to 0, so
      // that the request code is not printed as if it were a state.
      DWORD state = DAS_LONG_OPERATION_QUERY;
      if (!DAS_S_GetSetLongOperationState(pd->dwDiskSignature, &state)) state = 0;
      t.Add("DASServer\t\t=\t%s\n", agent);
      t.Add("AsyncEvent\t\t=\t%u\n", state);
    }
    t.Add("Clustered\t\t=\t%u\n", pd->flClustered);
  }
  t.Add("\n");
  return f;
}

// Without a physical disk the share is 100, and with a size of 0 it is 0, which avoids a division
// by zero. For 2 of 3 sectors, rounding gives (200 + 1) / 3 = 67 and truncating gives 200 / 3 =
// 66. The text rounds; the map truncates, so the cell widths of pieces that lie within the disk
// cannot add up to more than 100.
unsigned Percent(QWORD part, const VMDB_PHYSICAL_DISK* pd, bool round) {
  if (!pd) return 100;
  if (!pd->qwSize) return 0;
  return static_cast<unsigned>(round ? (part * 100 + pd->qwSize / 2) / pd->qwSize : part * 100 / pd->qwSize);
}

// Shared by partitions and unallocated gaps, so both open with the same lines. A gap can be told
// apart in the text by the lack of the OnLVM and Signature lines that follow for a partition.
void TextPieceHead(Text& t, QWORD size, const VMDB_PHYSICAL_DISK* pd) {
  t.Add("\t[PARTITION]\n\t\n");
  t.Add("\tCapacity\t\t=\t%llu\n", U(size));
  t.Add("\tPercentage\t\t=\t%u\n", Percent(size, pd, true));
}

void TextPartition(Text& t, VMDB_PARTITION* p, const DiskFacts& f) {
  TextPieceHead(t, p->qwSize, f.pd);
  t.Add("\tOnLVM\t\t=\t%d\n", static_cast<int>(p->dwLVM));
  t.Add("\tSignature\t\t=\t0x%x\n", p->dwPhysicalSignature);
  VMDB_VOLUME* own = VolumeOf(p);
  if (own) {
    // A sub-disk's partition shows the volume that holds the sub-disk.
    VMDB_VOLUME* shown = own;
    if (own->dwType == VMDB_VOLUME_TYPE_SUB_DISK && VMDB_IS_SET(own->psHolderPartition) && VolumeOf(own->psHolderPartition))
      shown = VolumeOf(own->psHolderPartition);
    t.Add("\tVolumeSignature\t=\t0x%x\n", shown->physicalSig);
    t.Add("\tVolumeCapacity\t=\t%lld\n", static_cast<long long>(shown->qwSize));
    // Mirroring and spanning are read from the partition's own volume and component, while
    // signature, capacity and file system come from the volume shown, which may be the one holding
    // the sub-disk.
    t.Add("\tIsMirrored\t\t=\t%u\n", own->dwComponents != 1 ? 1u : 0u);
    t.Add("\tIsSpanned\t\t=\t%u\n", p->psComponent->dwPartitionsAdded != 1 ? 1u : 0u);
    t.Add("\tFileSystem\t\t=\t%s\n", shown->dwType < VMDB_VOLUME_TYPES ? VMDB_szVolumeTypeAsString[shown->dwType] : "");
    // Type numbers are checked before they index the name tables; one out of range prints an empty
    // name.
    const DWORD ct = p->psComponent->eComponentType;
    t.Add("\tVolumeType\t\t=\t%s\n", ct < 4 ? VMDB_szComponentTypeAsString[ct] : "");
    t.Add("\tOnExtended\t\t=\t%u\n", shown->flOnExtended);
    // The label comes from the file system information, looked up by signature; the line is
    // missing altogether when nothing is found.
    if (const FS_VOLUME_INFO_def* info = GetPVolumeInfoBySignature(shown->physicalSig))
      t.Add("\tLabel\t\t\t=\t%s\n", info->szLogicalName);
  }
  if (f.repository && f.location) AddFailureText(t, f.location);
  t.Add("\t\n");
}

void TextUnallocated(Text& t, QWORD size, const DiskFacts& f, bool last) {
  TextPieceHead(t, size, f.pd);
  // Only the gap at the end of a disk of ours carries the failure description; gaps between
  // partitions pass last as false.
  if (last && f.ours) AddFailureText(t, f.location);
  t.Add("\t\n");
}

// ---------------------------------------------------------------- the disk map

void MapHeader(Text& t) {
  t.Add("<html>\n<head>\n\t<title>Disk Map - Torvil</title>\n<style>\n"
        ".dm8 { font-family: tahoma, helvetica; font-weight: bold; font-size: 8pt }\n"
        ".dm9 { font-family: tahoma, helvetica; font-weight: bold; font-size: 9pt }\n"
        ".dm11 { font-family: tahoma, helvetica; font-weight: bold; font-size: 11pt }\n"
        "</style>\n</head>\n<body>\n");
  t.Add("<table border=1 class=dm9>\n<tr><th colspan=2>Color index</th></tr>\n");
  // Each row holds the name, the HTML colour and the meaning. The colours drawn by MapPartition,
  // including its brown and cyan, are explained here, so the two must change together.
  static const char* const kRows[][3] = {
      {"Dark Blue", "#000080", "NTFS Partition"},       {"Blue", "#0000DD", "FAT Partition"},
      {"Light Yellow", "#FFFFDD", "UFS on X86 partition"}, {"Yellow", "#FFFF80", "UFS on Sparc partition"},
      {"Maroon", "#800000", "Linux ext2 Partition"},    {"White", "#FFFFFF", "VXFS on Solaris Partiton"},
      {"gray", "#888888", "Unknown Partition"},         {"", "#FFBBFF", "Unformatted Partition"},
      {"Light Green", "#40FF40", "Unpartitioned Space"}, {"brown", "brown", "Mirrored Partiton"},
      {"cyan", "cyan", "Stripped Partiton"}};
  // The separating space is written only when the row has a colour name, so the unnamed row does
  // not begin with a blank.
  for (const auto& r : kRows)
    t.Add("<tr><td bgcolor=\"%s\" width=40>&nbsp;</td><td>%s%s%s</td></tr>\n", r[1], r[0], r[0][0] ? " " : "", r[2]);
  // Add treats its text as a format, so a literal percent sign must be doubled. The page break
  // puts the legend on a page of its own in print, and the table opened here is closed at the end
  // of VM_S_DumpDataBaseToBuffer.
  t.Add("</table>\n<p style=\"page-break-before: always\"></p>\n<table border=1 width=\"100%%\" class=dm8>\n");
}

void MapDiskHeader(Text& t, const VMDB_DISK* d, const VMDB_PHYSICAL_DISK* pd) {
  // Opens the table row of the disk. The pieces add their cells to it, and
  // VM_S_DumpDataBaseToBuffer closes it after the last one.
  t.Add("<tr>\n<td class=dm11 width=\"15%%\">\n\t%s<br>\n", d->szName);
  if (pd) {
    const QWORD bytes = pd->qwSize * 512;
    t.Add("\t    %s [%u.%.2d] Gb<br>\n", pd->szName, static_cast<unsigned>(bytes >> 30),
          static_cast<int>((bytes >> 20) & 1023));
    t.Add("\t%s<br>\n\t%s<br>\n", pd->szSerialNumber, pd->flDynamic ? "DYNAMIC" : "BASIC");
  } else {
    t.Add("\tNo Physical disk <br>\n");
  }
  t.Add("</td>\n");
}

// Opens a cell that the caller must close. Without a physical disk there is no size to relate to,
// so the width is left to the browser.
void MapCellStart(Text& t, QWORD size, const VMDB_PHYSICAL_DISK* pd) {
  if (pd)
    t.Add("<td width=\"%u%%\">\n", Percent(size, pd, false));
  else
    t.Add("<td>\n");
}

void MapUnallocated(Text& t, QWORD size, const VMDB_PHYSICAL_DISK* pd) {
  char label[40];
  VM_FormatMapSize(size, label, sizeof label);
  MapCellStart(t, size, pd);
  t.Add("<table width=\"100%%\" height=20 bgcolor=\"#000000\"><tr><td></td></tr></table>\n"
        "<pre class=dm8>%s\nUnallocated space</pre>\n</td>\n",
        label);
}

void MapPartition(Text& t, VMDB_PARTITION* p, const VMDB_PHYSICAL_DISK* pd) {
  VMDB_VOLUME* v = VolumeOf(p);
  const char* colour = VMDB_szPartitionColorAsString[0];
  // The order decides when several cases apply: a volume with two or more components is brown even
  // if the component is striped, a stripe is cyan whatever its file system, and only then does the
  // volume type choose the colour.
  if (v && v->dwComponents >= 2)
    colour = "brown";
  else if (p->psComponent && p->psComponent->eComponentType == VMDB_COMPONENT_TYPE_STRIPE)
    colour = "cyan";
  else if (v && v->dwType < VMDB_VOLUME_TYPES)
    colour = VMDB_szPartitionColorAsString[v->dwType];
  char label[40];
  VM_FormatMapSize(p->qwSize, label, sizeof label);
  const DWORD ct = p->psComponent ? p->psComponent->eComponentType : 0;
  MapCellStart(t, p->qwSize, pd);
  // Partitions on an extended partition get a green frame of width 2; the others get a border of
  // 0.
  t.Add("<table width=\"100%%\" border=%d bordercolor=\"%s\"><tr><td>\n", v && v->flOnExtended ? 2 : 0,
        v && v->flOnExtended ? "green" : "white");
  t.Add("<table width=\"100%%\" height=20 bgcolor=\"%s\"><tr><td></td></tr></table>\n", colour);
  t.Add("<pre class=dm8>%s (%s)\n%s %s\n", v ? v->VolumeName : "", v ? v->szMount : "", label,
        v && v->dwType < VMDB_VOLUME_TYPES ? VMDB_szVolumeTypeAsString[v->dwType] : "");
  t.Add("%s (%s) </pre><br>", v ? v->szState : "", ct < 4 ? VMDB_szComponentTypeAsString[ct] : "");
  t.Add("\n</td></tr></table>\n</td>\n");
}

}  // namespace

void VM_FormatMapSize(QWORD qwSectors, char* pszBuffer, DWORD dwSize) {
  if (!pszBuffer || !dwSize) return;
  const QWORD bytes = qwSectors * 512;
  // Takes the largest unit whose whole part is not zero: 4096 sectors are 2097152 bytes, below a
  // gigabyte, and print as "2.00 Mb". A size of 0 ends up in kilobytes.
  if (bytes >> 30)
    snprintf(pszBuffer, dwSize, "%u.%02u Gb", static_cast<unsigned>(bytes >> 30), static_cast<unsigned>((bytes >> 20) & 1023));
  else if (bytes >> 20)
    snprintf(pszBuffer, dwSize, "%u.%02u Mb", static_cast<unsigned>(bytes >> 20), static_cast<unsigned>((bytes >> 10) & 1023));
  else
    snprintf(pszBuffer, dwSize, "%u.%02u Kb", static_cast<unsigned>(bytes >> 10), static_cast<unsigned>(bytes & 1023));
}

// On entry *pdwLength is the room in the buffer, on success the length written. On failure it
// keeps its old value, though the buffer may already hold part of a dump that must not be used.
int VM_S_DumpDataBaseToBuffer(char* pszBuffer, DWORD* pdwLength, DWORD dwFormat) {
  if (!pszBuffer || !pdwLength) return 0;
  // Does not wait: if rebuilds cannot be suspended at once, the dump fails and the caller may try
  // again. From here on, every way out must call VM_S_ResumeUpdate.
  if (!VM_S_SuspendUpdateNonBlocking()) return 0;
  if (*pdwLength < VM_DUMP_MINIMUM_BUFFER) {
    VM_S_ResumeUpdate();
    return 0;
  }
  const bool html = dwFormat == VM_DUMP_FORMAT_HTML;
  Text t(pszBuffer, *pdwLength);
  if (html) {
    MapHeader(t);
  } else {
    char date[64] = "";
    DATE_CreateDate822(static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000), date);
    t.Add("Volume managment data base\n----------------------------------------\n");
    t.Add("Ver %02u/%02u.%04u At %s\n\n", VERSION_SERVER_MAJOR, VERSION_SERVER_MINOR, VERSION_SERVER_BUILD, date);
  }
  bool ok = !t.full;
  for (VMDB_DISK* d : Disks()) {
    // Room is checked before each disk and each piece, so a dump that will not fit stops early. A
    // partial dump is never reported as a success.
    if (!ok || t.Left() < VM_DUMP_ROOM_PER_DISK) {
      ok = false;
      break;
    }
    DiskFacts f{};
    if (html) {
      f.pd = VMDB_IS_SET(d->pPhysicalDisk) ? d->pPhysicalDisk : nullptr;
      MapDiskHeader(t, d, f.pd);
    } else {
      f = TextDiskHeader(t, d);
    }
    // The first sector not yet reported. With partitions at 100 (200 long) and 500 (100 long), it
    // goes 0, 300, 600, and the gaps found are 100 and 200 sectors, each shown only if larger than
    // VM_DUMP_SMALLEST_GAP.
    QWORD end = 0;
    for (;;) {
      if (t.full || t.Left() < VM_DUMP_ROOM_PER_PIECE) {
        ok = false;
        break;
      }
      VMDB_PARTITION* p = NextPiece(d, end);
      if (!p) break;
      // Small gaps, such as those left by alignment, are passed over. The rest at the end of the
      // disk is treated differently: any size above 0 is shown there.
      if (p->qwStart > end + VM_DUMP_SMALLEST_GAP) {
        if (html)
          MapUnallocated(t, p->qwStart - end, f.pd);
        else
          TextUnallocated(t, p->qwStart - end, f, false);
        // The gap has just used some of the room, so it is checked again before the partition is
        // written.
        if (t.Left() < VM_DUMP_ROOM_PER_PIECE) {
          ok = false;
          break;
        }
      }
      if (html)
        MapPartition(t, p, f.pd);
      else
        TextPartition(t, p, f);
      end = p->qwStart + p->qwSize;
    }
    // The tail can be computed only when the physical disk and thus its size is known.
    if (ok && f.pd && f.pd->qwSize > end) {
      if (t.Left() < VM_DUMP_ROOM_PER_PIECE) {
        ok = false;
        break;
      }
      if (html)
        MapUnallocated(t, f.pd->qwSize - end, f.pd);
      else
        TextUnallocated(t, f.pd->qwSize - end, f, true);
    }
    if (html) t.Add("</tr>\n");
    ok = ok && !t.full;
  }
  if (ok && !html) {
    DWORD n = 0;
    // The function writes straight behind the text so far, through a Text of its own, so the
    // length it reports must be added to used afterwards.
    if (!VM_DumpMissingLocationsToBuffer(t.p + t.used, t.Left(), &n)) ok = false;
    t.used += n;
  }
  if (ok && !html) {
    // The folder and share locations, each after its used space was recomputed.
    REP_DB_RecalculateUsedSpace(REPLIB_LISTMGR_szRepositoryName);
    // The handle is kept in a local variable so that the semaphore given back is the one taken. It
    // may be null, in which case the walk runs without it.
    M_SEMAPHORE_HANDLE_def* lock = REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore;
    if (lock) M_SemaphoreTake(lock);
    std::vector<char> block(16384);
    for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l && ok;
         l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
      const _REPOSITORY_LOCATION_PARAMATERS_def* r = REP_DB_GetLocationParams(l);
      // Disk locations are left out here: they were reported with their disks or by
      // VM_DumpMissingLocationsToBuffer.
      if (!r || (r->Type != REPOSITORY_LOCATION_TYPE_VOLUME_ROOT && r->Type != REPOSITORY_LOCATION_TYPE_FOLDER &&
                 r->Type != REPOSITORY_LOCATION_TYPE_NET_SHARE))
        continue;
      DWORD n = 0;
      block[0] = 0;
      // A location whose text cannot be made, or does not fit in the block, is left out without
      // failing the dump. Only a lack of room in the caller's buffer ends the loop.
      if (GetRepositoryOnDirectoryAsText(block.data(), &n, l, r) && n < block.size()) ok = t.Raw(block.data(), n);
    }
    if (lock) M_SemaphoreGive(lock);
  }
  if (ok && html) ok = t.Add("</table>\n</body>\n</html>\n");
  VM_S_ResumeUpdate();
  // Traced after the resume, so rebuilds are not held up by the logging.
  if (!ok || t.full) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_S_DumpDataBaseToBuffer: buffer of %u bytes too small for format %u\n",
                    static_cast<unsigned>(*pdwLength), static_cast<unsigned>(dwFormat));
    return 0;
  }
  *pdwLength = t.used;
  return 1;
}

int VM_DumpMissingLocationsToBuffer(char* pBuffer, DWORD dwRoom, DWORD* pdwLength) {
  if (!pBuffer || !pdwLength) {
    EVENT_LOG_TRACE(12, VM_IF, "VM_DumpMissingLocationsToBuffer: NULL Input\n");
    return 0;
  }
  Text t(pBuffer, dwRoom);
  const bool dedupe = IsDedupe();
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l && !t.full;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def copy;
    // Works on a copy of the parameters; a location that cannot be copied is skipped.
    if (!REP_DB_CopyLocationParams(REPLIB_LISTMGR_szRepositoryName, l, &copy)) continue;
    const _REPOSITORY_LOCATION_PARAMATERS_def* r = &copy;
    if ((r->Type != REPOSITORY_LOCATION_TYPE_DISK && r->Type != REPOSITORY_LOCATION_TYPE_SB_SECONDARY)) continue;
    // A disk that is present has already been reported in the main pass, so only signatures
    // without a physical disk go on.
    if (VMDB_S_GetPhysicalDiskByPhysicalSignature(r->PhysicalSignature)) continue;
    t.Add("[DISK]\n\n");
    t.Add("Signature\t\t=\t0x%x\n", r->PhysicalSignature);
    t.Add("IsRepository\t=\t1\n");
    t.Add("IsDedupeRepository\t=\t%u\n", dedupe ? 1u : 0u);
    // A location of type DISK is reported with capacity 0 and as own; an SB_SECONDARY one shows
    // its recorded size and has no IsOwnRepository line.
    if (r->Type == REPOSITORY_LOCATION_TYPE_DISK) {
      t.Add("Capacity\t\t=\t0\n");
      t.Add("IsOwnRepository\t=\t%u\n", 1u);
    } else {
      t.Add("Capacity\t\t=\t%llu\n", U(r->Size));
    }
    t.Add("Owner\t\t\t=\t%s\n", r->Owner);
    t.Add("DetectFSCorruption\t=\t%d\n", static_cast<int>(r->DetectFSCorruption));
    t.Add("SanityStatus\t=\t%d\n", VM_DUMP_SANITY_DISK_MISSING);
    // An absent disk has no partitions to list, so one of zero size stands in, laid out like those
    // of TextPieceHead. The failure description follows it.
    t.Add("\n\t[PARTITION]\n\t\n\tCapacity\t\t=\t0\n\tPercentage\t\t=\t0\n\n");
    AddFailureText(t, l);
  }
  *pdwLength = t.used;
  // The length is set even when the buffer ran full, so the caller must look at the return value
  // and not at the length alone.
  return t.full ? 0 : 1;
}

int CreateDDLMStringForManager(char* pBuffer, DWORD dwRoom, CLocation* pLocation, DWORD* pdwWritten) {
  if (!pBuffer || !pLocation || !pdwWritten) {
    EVENT_LOG_TRACE(18, REP, "CreateDDLMStringForManager: NULL Input\n");
    return 0;
  }
  *pdwWritten = 0;
  const _REPOSITORY_LOCATION_PARAMATERS_def* r = REP_DB_GetLocationParams(pLocation);
  if (!r) {
    EVENT_LOG_TRACE(18, REP, "CreateDDLMStringForManager: Location Params returned NULL\n");
    return 0;
  }
  // Other location types have no lifecycle line. That is a success with 0 bytes written, unlike
  // the failures, which return 0.
  if (r->Type != REPOSITORY_LOCATION_TYPE_DISK && r->Type != REPOSITORY_LOCATION_TYPE_SB_SECONDARY) return 1;
  const _DDLM_PARAMATERS_def* ddlm = REP_DB_GetLocationDDLMParams(pLocation);
  if (!ddlm) {
    EVENT_LOG_TRACE(18, REP, "CreateDDLMStringForManager: DDLM Params returned NULL for location [0x%x]\n", r->Signature);
    return 0;
  }
  char date[64] = "";
  Date_S_FormatShortDate(ddlm->UserDefinedExpirationDate, date);
  char text[400] = "";
  Text t(pBuffer, dwRoom);
  const int state = ddlm->State;
  // The value has three parts separated by bars: state, message and a flag. The flag is 0 for the
  // normal state and 1 for the others.
  if (state == VM_DDLM_STATE_NORMAL) {
    t.Add("DDLMState\t=\tNormal|0|%d\n", 0);
  } else if (state == VM_DDLM_STATE_ALERT || state == VM_DDLM_STATE_EXPIRED) {
    const char* format = state == VM_DDLM_STATE_ALERT ? "Repository will expire at %s (It still has content of %d MBs)"
                                                      : "Repository expired at %s (It still has content of %d MBs)";
    LONGLONG limit = 0, used = 0;
    // Only the alert and expired messages name the remaining content, so only they fail when the
    // size is not available.
    if (!REP_DB_GetLocationSizeInSectors(pLocation, &limit, &used)) {
      EVENT_LOG_TRACE(18, REP, "CreateDDLMStringForManager: %s [0x%x]\n",
                      state == VM_DDLM_STATE_ALERT ? "Repository will expire, no size for location"
                                                   : "Repository expired, no size for location",
                      r->Signature);
      return 0;
    }
    // Converts sectors to megabytes: 4096 sectors * 512 / 1024 / 1024 = 2.
    snprintf(text, sizeof text, format, date, static_cast<int>(used * 512 / 1024 / 1024));
    t.Add("DDLMState\t=\t%s|%s|%d\n", state == VM_DDLM_STATE_ALERT ? "Alert" : "Expired", text, 1);
  } else if (state == VM_DDLM_STATE_RETIRED) {
    snprintf(text, sizeof text, "Repository retired at %s ", date);
    t.Add("DDLMState\t=\tRetired|%s|%d\n", text, 1);
  } else {
    EVENT_LOG_TRACE(18, REP, "CreateDDLMStringForManager: Bad DDLM state of %d for location [0x%x]\n", state,
                    r->Signature);
    return 0;
  }
  // A line that did not fit counts as a failure, and *pdwWritten stays 0, so the caller does not
  // use a cut line.
  if (t.full) return 0;
  *pdwWritten = t.used;
  return 1;
}

// The return value says only whether the input was valid; the answer is in *pflDynamic. One
// partition on a dynamic disk is enough to make the volume dynamic.
int IsDynamicVolume(VMDB_VOLUME* psVolume, DWORD* pflDynamic) {
  if (!psVolume || !pflDynamic) return 0;
  *pflDynamic = 0;
  // The lists are circular, so a walk ends on returning to the head. The null test also ends it at
  // a link that was never set up.
  for (LIST_ENTRY* c = psVolume->sComponentList.Flink; c && c != &psVolume->sComponentList; c = c->Flink) {
    VMDB_COMPONENT* comp = CONTAINING_RECORD(c, VMDB_COMPONENT, sVolumeLink);
    for (LIST_ENTRY* e = comp->sPartitionList.Flink; e && e != &comp->sPartitionList; e = e->Flink) {
      VMDB_PARTITION* p = CONTAINING_RECORD(e, VMDB_PARTITION, sComponentLink);
      // Partitions whose disk or physical disk is not known are passed over and do not affect the
      // answer.
      if (VMDB_IS_SET(p->psDisk) && VMDB_IS_SET(p->psDisk->pPhysicalDisk) && p->psDisk->pPhysicalDisk->flDynamic)
        *pflDynamic = 1;
    }
  }
  return 1;
}

void VM_S_PrintPhysicalSignatures(int flToTraceLog) {
  // Unlike the dump, this uses the VM_S_SuspendUpdate call without NonBlocking in its name; if it
  // fails, nothing is printed.
  if (!VM_S_SuspendUpdate()) return;
  std::string out;
  char line[1024];
  // With flToTraceLog set, each line becomes a trace entry of its own at level 4; otherwise the
  // lines are gathered and written as a single entry at the end. Lines longer than the buffer are
  // cut by snprintf.
  auto add = [&](const char* format, auto... values) {
    snprintf(line, sizeof line, format, values...);
    if (flToTraceLog) {
      EVENT_LOG_TRACE(4, VM_IF, "%s", line);
    } else {
      out += line;
    }
  };
  add("%s", "\n");
  add("%s", "|-------|----------|\n");
  add("%s", "|Disk   |Signature |\n");
  add("%s", "|       |          |\n");
  void* cursor = nullptr;
  if (VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_PHYSICAL_DISK, &cursor)) do {
      auto* pd = static_cast<VMDB_PHYSICAL_DISK*>(cursor);
      // The group GUID appears only in the debug print; its column has no heading in the table.
      if (flToTraceLog)
        add("| %0.5d | %0.8x |\n", static_cast<int>(pd->uiPhysicalDiskNumber), pd->dwDiskSignature);
      else
        add("| %0.5d | %0.8x | %s \n", static_cast<int>(pd->uiPhysicalDiskNumber), pd->dwDiskSignature, pd->sGroupGUID);
    } while (VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_PHYSICAL_DISK, &cursor) && cursor);
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_PHYSICAL_DISK);
  add("%s", "|-------|----------|\n");
  add("%s", "\n");
  add("%s", "|-------|------------|----------|----------|\n");
  add("%s", "|Disk   |Start sector|Length    |Signature |\n");
  add("%s", "|       |            |          |          |\n");
  if (VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor)) do {
      auto* p = static_cast<VMDB_PARTITION*>(cursor);
      // Without a physical disk there is no disk number to print, so such partitions are left out
      // of the table.
      if (!VMDB_IS_SET(p->psDisk) || !VMDB_IS_SET(p->psDisk->pPhysicalDisk)) continue;
      add("| %0.5d | %0.10lld | %0.8lld | %0.8x |\n", static_cast<int>(p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber),
          static_cast<long long>(p->qwStart), static_cast<long long>(p->qwSize), p->dwPhysicalSignature);
    } while (VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor) && cursor);
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_PARTITION);
  add("%s", "|-------|------------|----------|----------|\n");
  add("%s", "\n");
  add("%s", "|----------------------|----------------------|----------|\n");
  add("%s", "|Volume name           | Label                |Signature |\n");
  add("%s", "|                      |                      |          |\n");
  if (VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor)) do {
      auto* v = static_cast<VMDB_VOLUME*>(cursor);
      const FS_VOLUME_INFO_def* info = GetPVolumeInfoByVMVolume(v);
      // Volumes without file system information have no label to show and are left out.
      if (!info) continue;
      add("| %20s | %20s | %0.8x |\n", v->VolumeName, info->szLogicalName, v->physicalSig);
    } while (VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor) && cursor);
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_VOLUME);
  add("%s", "|----------------------|----------------------|----------|\n");
  // The debug print: the trace's lowest level, shown only when the trace
  // level is lowered for debugging.
  if (!flToTraceLog) EVENT_LOG_TRACE(1, VM_IF, "%s", out.c_str());
  // Resumed only after the last record has been read, since the walks above follow pointers from
  // partitions to disks that a rebuild could change.
  VM_S_ResumeUpdate();
}
