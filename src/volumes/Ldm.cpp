// Dynamic disks (see Ldm.h).
#include "volumes/Ldm.h"

#include "foundation/Crc32.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "volumes/MntVol.h"
#include "volumes/VM.h"
#include "volumes/VMAgentDisks.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

const char kStopFile[] = "Server/FileSystem/VolumeManagment/vm";

// The cast makes the top byte unsigned before the shift. Without it, a first byte of 0x80 or more
// would be shifted into the sign bit of an int.
DWORD Be32(const BYTE* p) { return static_cast<DWORD>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
WORD Be16(const BYTE* p) { return static_cast<WORD>(p[0] << 8 | p[1]); }
QWORD Be64(const BYTE* p) { return static_cast<QWORD>(Be32(p)) << 32 | Be32(p + 4); }
WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }

// Disk numbers are unsigned, but the trace formats print them with %d, which expects an int.
int Disk(DWORD n) { return static_cast<int>(n); }

// The configuration area and the assembly buffer of multi-piece records; one
// parse at a time (the rebuild's lock).
std::vector<BYTE>& ConfigBuffer() {
  // Allocated on the first call and then reused by every parse. The section search and the slot
  // walk bound themselves by LDM_CONFIG_SIZE, not by the vector's size, so the two must stay
  // equal.
  static std::vector<BYTE> buffer(LDM_CONFIG_SIZE);
  return buffer;
}
// Holds one joined record at a time. The next record of several pieces overwrites it, so the
// record parsers copy out whatever they keep.
BYTE g_record[LDM_MAX_RECORD];

// Reads the fields of one record, never past its end: a field that would
// pass it fails the reader (and so the record).
class Fields {
 public:
  // Starting past the end leaves the reader failed from the outset. While ok_ is true, at_ <=
  // size_ holds, which is what lets Has subtract without wrapping.
  Fields(const BYTE* p, size_t size, size_t at) : p_(p), size_(size), at_(at), ok_(at <= size) {}
  bool ok() const { return ok_; }
  // Failure is permanent: once a field does not fit, later reads give 0 or null and move nothing.
  // A parser can therefore read a whole row of fields and test ok() once, before it stores any of
  // them.
  bool Has(size_t n) {
    if (ok_ && n > size_ - at_) ok_ = false;
    return ok_;
  }
  void Skip(size_t n) {
    if (Has(n)) at_ += n;
  }
  BYTE Byte() {
    if (!Has(1)) return 0;
    return p_[at_++];
  }
  // Looks at the next byte without consuming it, but still fails the reader when no byte is left.
  BYTE Peek() { return Has(1) ? p_[at_] : 0; }
  // A number: a length byte (at most max) and that many big-endian bytes.
  QWORD Number(size_t max) {
    // The bytes 02 01 F4 give n = 2 and the value 0x01F4, which is 500. A length of 0 is valid and
    // gives 0; a length above max fails the reader, so a caller that passes 4 can narrow the
    // result to a DWORD without losing bits.
    const BYTE n = Byte();
    if (n > max) ok_ = false;
    if (!Has(n)) return 0;
    QWORD v = 0;
    for (BYTE i = 0; i < n; ++i) v = v << 8 | p_[at_++];
    return v;
  }
  QWORD Fixed64() {
    if (!Has(8)) return 0;
    const QWORD v = Be64(p_ + at_);
    at_ += 8;
    return v;
  }
  // A text: a length byte and that many bytes, into a zeroed field of size bytes.
  void Text(char* out, size_t size) {
    const BYTE n = Byte();
    if (out) memset(out, 0, size);
    if (!Has(n)) return;
    // A text too long for the field is cut to size - 1 characters, and the zeroed last byte ends
    // it. The position below still advances by the full length, so the fields that follow stay
    // aligned. A null out just skips the text.
    if (out) memcpy(out, p_ + at_, n < size - 1 ? n : size - 1);
    at_ += n;
  }
  // Returns a pointer into the record itself, not a copy, and null when the bytes do not fit.
  const BYTE* Bytes(size_t n) {
    if (!Has(n)) return nullptr;
    const BYTE* r = p_ + at_;
    at_ += n;
    return r;
  }

 private:
  const BYTE* p_;
  size_t size_, at_;
  bool ok_;
};

// One parse: the disk, the group signature, the VMDB's data-offset rule.
struct Context {
  // sig is added to every ID and every parent reference taken from the records. References inside
  // one group still match after the addition, while equal small IDs from different groups are kept
  // apart by their different signatures.
  VMDB_PHYSICAL_DISK* pd;
  DWORD sig;
  bool newVersion;  // Windows volume, component and partition data at 26
};

void Copy(char* dst, size_t size, const char* src) {
  // Cuts src to fit and always terminates dst. Bytes of dst after the terminator keep their old
  // contents.
  const size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Reads all required fields first and touches the database only once they are known to fit.
// Returns 1 for a volume added or already known, 0 for a record cut short or when no entry could
// be had.
int ParseVolume(const Context& c, const BYTE* r, size_t size, bool isUnix) {
  Fields f(r, size, isUnix || c.newVersion ? 26 : 24);
  const DWORD id = static_cast<DWORD>(f.Number(4));
  // The state is a fixed run of 14 bytes without a length, so the zeroed fifteenth byte serves as
  // its terminator.
  char name[VMDB_NAME_SIZE], state[15] = {}, mount[VMDB_NAME_SIZE] = {};
  f.Text(name, sizeof name);
  f.Text(nullptr, 0);
  QWORD length = 0;
  BYTE type = 0;
  const BYTE* guid = nullptr;
  if (isUnix) {
    f.Skip(1);
    f.Text(nullptr, 0);
    f.Skip(3);
    if (const BYTE* s = f.Bytes(14)) memcpy(state, s, 14);
    f.Skip(31);
    length = f.Number(8);
  } else {
    // One byte of the layout is optional: a 1 here means an extra byte stands before the fields
    // that follow.
    if (f.Peek() == 1) f.Skip(1);
    f.Skip(1);
    if (const BYTE* s = f.Bytes(14)) memcpy(state, s, 14);
    f.Skip(25);
    length = f.Number(8);
    f.Skip(4);
    type = f.Byte();
    guid = f.Bytes(16);
    if (f.ok())
      for (int i = 0; i < 3; ++i) {
        // The mount texts are optional, so each is read through a copy of the reader. If one runs
        // past the record's end, only the copy fails and the volume is still accepted.
        Fields probe = f;
        char text[VMDB_NAME_SIZE];
        probe.Text(text, sizeof text);
        if (!probe.ok()) break;  // no further text in the record
        f = probe;
        memcpy(mount, text, sizeof mount);
        // A colon as the second character marks a drive letter such as "D:", which ends the search
        // so that no later text replaces it.
        if (text[1] == ':') break;
      }
  }
  if (!f.ok()) return 0;
  const DWORD vid = id + c.sig;
  // Every disk of a dynamic group carries a copy of the group's database, so the same record turns
  // up again on the next disk. The entry already there is kept unchanged and counts as success.
  if (VMDB_GetVolumeByID(vid)) return 1;
  VMDB_VOLUME* v = VMDB_AddVolume();
  if (!v) return 0;
  v->uiVolumeID = vid;
  Copy(v->VolumeName, sizeof v->VolumeName, name);
  Copy(v->szState, sizeof v->szState, state);
  Copy(v->szMount, sizeof v->szMount, mount);
  v->qwSize = length;
  if (guid) memcpy(v->abGUID, guid, 16);
  v->bPartitionType = type;
  memcpy(v->szDiskGroupGUID, c.pd->sGroupGUID, sizeof v->szDiskGroupGUID);
  if (!isUnix)
    EVENT_LOG_TRACE(4, VM_IF, "VM_ParseVolumeVBLK:uiVolumeID 0x%x VolumeName %s physicalSig 0x%x\n", v->uiVolumeID,
                    v->VolumeName, v->physicalSig);
  return 1;
}

// Adds one component and ties it to its volume through uiOnVolumeID, which is built with the same
// signature as the volume's own ID. The two layouts differ in their skips and in how the part
// count is stored.
int ParseComponent(const Context& c, const BYTE* r, size_t size, bool isUnix) {
  Fields f(r, size, !isUnix && c.newVersion ? 26 : 24);
  const DWORD id = static_cast<DWORD>(f.Number(4));
  char name[VMDB_NAME_SIZE], state[VMDB_NAME_SIZE];
  f.Text(name, sizeof name);
  if (isUnix) f.Skip(4);
  f.Text(state, sizeof state);
  const BYTE type = f.Byte();
  f.Skip(isUnix ? 5 : 4);
  // The Unix layout stores the count as a bare byte, the Windows layout as a number with a length
  // byte in front.
  const DWORD parts = isUnix ? f.Byte() : static_cast<DWORD>(f.Number(1));
  f.Skip(16);
  const DWORD parent = static_cast<DWORD>(f.Number(4));
  QWORD stripe = 0;
  DWORD columns = 0;
  // Stripe size and column count are present only for the other component types; for a basic
  // component both stay 0 and nothing more is read.
  if (type != VMDB_COMPONENT_TYPE_BASIC) {
    f.Skip(1);
    stripe = f.Number(4);
    columns = static_cast<DWORD>(f.Number(4));
  }
  if (!f.ok()) return 0;
  const DWORD cid = id + c.sig;
  if (VMDB_GetComponentByID(cid)) return 1;
  // A count of zero is only traced; the component is added all the same.
  if (!isUnix && parts == 0)
    EVENT_LOG_TRACE(14, VM_IF,
                    "VM_ParseComponentVBLK: zero partitions where found on ComponentVBLK_ID 0x%x szComponentName %s "
                    "uiOnVolumeID 0x%x szComponentState %s bNumberOfParts %d eComponentType %d ",
                    cid, name, parent + c.sig, state, static_cast<int>(parts), static_cast<int>(type));
  VMDB_COMPONENT* k = VMDB_AddComponent();
  if (!k) return 0;
  k->ComponentVBLK_ID = cid;
  Copy(k->szComponentName, sizeof k->szComponentName, name);
  Copy(k->szComponentState, sizeof k->szComponentState, state);
  k->bNumberOfParts = parts;
  k->uiOnVolumeID = parent + c.sig;
  k->eComponentType = type;
  k->qwStripeSize = stripe;
  k->dwColumns = columns;
  memcpy(k->szDiskGroupGUID, c.pd->sGroupGUID, sizeof k->szDiskGroupGUID);
  if (!isUnix)
    EVENT_LOG_TRACE(4, VM_IF,
                    "VM_ParseComponentVBLK: added or replaced  ComponentVBLK_ID   0x%x szComponentName %s uiOnVolumeID "
                    "0x%x szComponentState %s bNumberOfParts %d eComponentType %d ",
                    k->ComponentVBLK_ID, k->szComponentName, k->uiOnVolumeID, k->szComponentState,
                    static_cast<int>(k->bNumberOfParts), static_cast<int>(k->eComponentType));
  return 1;
}

// Adds one partition, linked upward to its component and sideways to its disk. Both references get
// the group signature, so they compare directly with the stored component and disk IDs.
int ParsePartition(const Context& c, const BYTE* r, size_t size, bool isUnix) {
  Fields f(r, size, !isUnix && c.newVersion ? 26 : 24);
  const DWORD id = static_cast<DWORD>(f.Number(4));
  char name[VMDB_NAME_SIZE];
  f.Text(name, sizeof name);
  if (isUnix) {
    f.Text(nullptr, 0);
    f.Text(nullptr, 0);
    f.Skip(14);
  } else {
    f.Skip(12);
  }
  // The initialisers run from left to right, and each one moves the reader. Reordering the
  // variables here or on the next line would therefore change which bytes each receives. Start and
  // offset are plain 8-byte values, while the length has a length byte.
  const QWORD start = f.Fixed64(), offset = f.Fixed64(), length = f.Number(8);
  const DWORD parent = static_cast<DWORD>(f.Number(4)), disk = static_cast<DWORD>(f.Number(4));
  f.Skip(1);
  const BYTE column = f.Byte();
  if (!f.ok()) return 0;
  const DWORD pid = id + c.sig;
  if (VMDB_GetPartitonByID(pid)) return 1;
  VMDB_PARTITION* p = VMDB_AddPartition();
  if (!p) return 0;
  p->uiPartitonID = pid;
  Copy(p->sPartitonName, sizeof p->sPartitonName, name);
  p->onDiskID = disk + c.sig;
  p->dwComponentID = parent + c.sig;
  p->qwSize = length;
  p->qwStart = start;
  p->qwOffset = offset;
  p->dwColumn = column;
  memcpy(p->szDiskGroupGUID, c.pd->sGroupGUID, sizeof p->szDiskGroupGUID);
  if (!isUnix)
    EVENT_LOG_TRACE(4, VM_IF,
                    "VM_ParsePartitionVBLK:uiPartitonID 0x%x sPartitonName %s onDiskID 0x%x Physical sig 0x%x, Start "
                    "%lld Size %lld\n",
                    p->uiPartitonID, p->sPartitonName, p->onDiskID, p->dwPhysicalSignature,
                    static_cast<long long>(p->qwStart), static_cast<long long>(p->qwSize));
  return 1;
}

// Disks (type 0x34 text GUID, 0x44 16-byte GUID, 0x14 Unix) and groups
// (0x35, 0x45, 0x15).
int ParseDiskOrGroup(const Context& c, const BYTE* r, size_t size, BYTE type) {
  const bool group = type == 0x35 || type == 0x45 || type == 0x15;
  const bool isUnix = type == 0x14 || type == 0x15;
  Fields f(r, size, 24);
  const DWORD id = static_cast<DWORD>(f.Number(4));
  char name[VMDB_NAME_SIZE];
  f.Text(name, sizeof name);
  if (isUnix) {
    if (!group) f.Text(nullptr, 0);
    f.Skip(group ? 4 : 3);
  }
  const BYTE* src = nullptr;
  DWORD count = 0;
  const bool bytes = type == 0x44 || type == 0x45;
  if (bytes) {
    src = f.Bytes(16);
    count = 16;
  } else {
    count = f.Byte();
    // Refuses an oversized GUID text before any of it is taken from the record.
    if (count > (isUnix && !group ? 64u : VMDB_GUID_TEXT_SIZE)) return 0;
    src = f.Bytes(count);
  }
  if (!f.ok()) return 0;
  char guid[VMDB_GUID_TEXT_SIZE];
  const DWORD number = isUnix && !group ? 0xFFFFFFFFu : c.pd->uiPhysicalDiskNumber;  // no agent suffix
  const int made = CreateDynamicGUIDwithUniqueID(bytes, number, src, count, !bytes, guid);
  if (group) {
    if (!made)
      EVENT_LOG_TRACE(14, VM_IF, isUnix ? "VM_ParseUnixDiskGroupVBLK: CreateDynamicGUIDwithUniqueID return FALSE on szDiskGroupGUID.\n"
                      : bytes ? "VM_ParseALTDiskGroupVBLK: CreateDynamicGUIDwithUniqueID return FALSE on szDiskGroupGUID.\n"
                              : "VM_ParseDiskGroupVBLK: CreateDynamicGUIDwithUniqueID return FALSE on szDiskGroupGUID.\n");
    if (VMDB_GetDiskGroupByGUID(guid)) return 1;
    VMDB_DISK_GROUP* g = VMDB_AddDiskGroup();
    if (!g) return 0;
    g->uiDiskGroupID = id + c.sig;
    Copy(g->szName, sizeof g->szName, name);
    memcpy(g->szDiskGroupGUID, guid, sizeof guid);
    return 1;
  }
  if (!made)
    EVENT_LOG_TRACE(14, VM_IF, bytes ? "VM_ParseALTDiskVBLK: CreateDynamicGUIDwithUniqueID return FALSE on szDiskGroupGUID.\n"
                                     : "VM_ParseDiskVBLK: CreateDynamicGUIDwithUniqueID return FALSE on szDiskGUID.\n");
  if (VMDB_GetDiskByGUID(guid)) return 1;
  VMDB_DISK* d = VMDB_AddDisk();
  if (!d) return 0;
  d->uiDiskID = id + c.sig;
  Copy(d->szName, sizeof d->szName, name);
  memcpy(d->szDiskGUID, guid, sizeof guid);
  // The group GUID comes from the private header of the physical disk being parsed, not from this
  // record.
  memcpy(d->szDiskGroupGUID, c.pd->sGroupGUID, sizeof d->szDiskGroupGUID);
  if (!isUnix) EVENT_LOG_TRACE(4, VM_IF, "VM_ParseDiskVBLK:uiDiskID 0x%x DiskName %s\n", d->uiDiskID, d->szName);
  return 1;
}

// Sends a record to its parser by the type byte at offset 19, which exists because slots of fewer
// than 24 bytes are refused before the walk. The parsers' results are dropped on purpose of the
// walk: one bad record does not stop those after it.
void ParseRecord(const Context& c, const BYTE* r, size_t size) {
  const BYTE type = r[19];
  switch (type) {
    case 0x00: break;
    case 0x11: ParseVolume(c, r, size, true); break;
    case 0x12: ParseComponent(c, r, size, true); break;
    case 0x13: ParsePartition(c, r, size, true); break;
    case 0x51: ParseVolume(c, r, size, false); break;
    case 0x32: ParseComponent(c, r, size, false); break;
    case 0x33: ParsePartition(c, r, size, false); break;
    case 0x14: case 0x15: case 0x34: case 0x35: case 0x44: case 0x45: ParseDiskOrGroup(c, r, size, type); break;
    default: EVENT_LOG_TRACE(8, VM_IF, "VM_ParseVBLK: unknown VBLK type 0x%x\n", static_cast<unsigned>(type));
  }
}

bool IsVblk(const BYTE* p) { return memcmp(p, "VBLK", 4) == 0; }

// The record walk over the slots from the first VBLK sector.
int VM_ParseVBLK(const Context& c, const BYTE* buf, size_t first, DWORD slot) {
  // Slot i counts from the first VBLK sector. Slots are packed by the size given in the VMDB and
  // need not line up with sectors.
  auto at = [&](size_t i) { return buf + first + i * slot; };
  size_t slots = 0;  // the run of slots that begin with "VBLK"
  while (first + (slots + 1) * slot <= LDM_CONFIG_SIZE && IsVblk(at(slots))) ++slots;
  // The first slot of each (group number, piece number), so that assembling
  // a record finds each piece at once, as a search from slot 0 would.
  std::unordered_map<QWORD, size_t> pieceAt;
  // Walking backwards lets a lower slot overwrite a higher one with the same key, so the first
  // slot wins. The key puts the group number above 16 bits of piece number: group 5, piece 2
  // becomes 0x50002.
  for (size_t i = slots; i-- > 0;) pieceAt[static_cast<QWORD>(Be32(at(i) + 8)) << 16 | Be16(at(i) + 12)] = i;
  for (size_t i = 0; i < slots; ++i) {
    const BYTE* s = at(i);
    const DWORD group = Be32(s + 8);
    const WORD piece = Be16(s + 12), pieces = Be16(s + 14);
    // Only a first piece starts a record. Continuations are skipped here and fetched through the
    // map when their first piece is reached.
    if (piece != 0 || pieces == 0) continue;
    if (pieces == 1) {
      ParseRecord(c, s, slot);
      continue;
    }
    // A record of several pieces: each continuation's data follows its 16-byte piece header.
    const size_t total = slot + static_cast<size_t>(pieces - 1) * (slot - 16);
    // With slots of 128 bytes, three pieces need 128 + 2 * 112 = 352 bytes. Checking the total
    // before the first copy keeps every memcpy below inside g_record.
    if (total > LDM_MAX_RECORD) continue;
    // The first piece is copied with its header, so the type byte and the data offsets are the
    // same in a joined record as in a single slot.
    memcpy(g_record, s, slot);
    size_t length = slot;
    bool whole = true;
    for (WORD want = 1; want < pieces; ++want) {
      const auto found = pieceAt.find(static_cast<QWORD>(group) << 16 | want);
      if (found == pieceAt.end()) {
        EVENT_LOG_TRACE(12, VM_IF, "VM: Sorry, can't find a full extended VBLK \n");
        // A missing piece discards this record only; the walk goes on with the next slot.
        whole = false;
        break;
      }
      memcpy(g_record + length, at(found->second) + 16, slot - 16);
      length += slot - 16;
    }
    if (whole) ParseRecord(c, g_record, length);
  }
  return 1;
}

// The offset of the first sector from `from` that begins with the magic, or
// the buffer's size; *run counts the sectors in a row that begin with it.
size_t FindSection(const BYTE* buf, size_t from, const char* magic, size_t* run) {
  // Looks only at sector starts, 512 bytes apart. When nothing matches, or from is already at the
  // end, the result is LDM_CONFIG_SIZE and the run is 0, which the caller takes as "not found".
  const size_t n = strlen(magic);
  size_t at = from;
  while (at + 512 <= LDM_CONFIG_SIZE && memcmp(buf + at, magic, n) != 0) at += 512;
  *run = 0;
  for (size_t s = at; s + 512 <= LDM_CONFIG_SIZE && memcmp(buf + s, magic, n) == 0; s += 512) ++*run;
  return at + 512 <= LDM_CONFIG_SIZE ? at : LDM_CONFIG_SIZE;
}

// Fills the disk's own GUID, its group GUID and its host GUID from the header. It has to run
// before the records are parsed, because the signature is computed from the group GUID and the
// records copy that text. The logical start is filled only when still 0, so a value taken from a
// Solaris label survives.
void VM_ParsePRIV(VMDB_PHYSICAL_DISK* pd, const BYTE* h) {
  // h is the header base; on a Solaris label it lies 4 bytes before the area,
  // so only fields from offset 4 on are read through it.
  if (pd->qwLogicalStart == 0) pd->qwLogicalStart = Be64(h + 283);
  const BYTE* disk = h + 48;
  if (!CreateDynamicGUIDwithUniqueID(0, pd->uiPhysicalDiskNumber, disk,
                                     static_cast<DWORD>(strnlen(reinterpret_cast<const char*>(disk), 64)), 1,
                                     pd->sGUID))
    EVENT_LOG_TRACE(14, VM_IF,
                    "VM_ParsePRIV: CreateDynamicGUIDwithUniqueID return FALSE on psVMINFO->pPhysicalDisk->sGUID.\n");
  if (!CreateDynamicGUIDwithUniqueID(0, pd->uiPhysicalDiskNumber, h + 176,
                                     static_cast<DWORD>(strnlen(reinterpret_cast<const char*>(h + 176), 64)), 1,
                                     pd->sGroupGUID))
    EVENT_LOG_TRACE(14, VM_IF,
                    "VM_ParsePRIV: CreateDynamicGUIDwithUniqueID return FALSE on psVMINFO->pPhysicalDisk->sGroupGUID.\n");
  memset(pd->szHostGUID, 0, sizeof pd->szHostGUID);
  // Drops the dashes, so a GUID of 36 characters becomes 32. Copying ends at a zero byte or after
  // 64 source characters.
  size_t n = 0;
  for (size_t i = 0; i < 64 && h[112 + i]; ++i)
    if (h[112 + i] != '-' && n < sizeof pd->szHostGUID - 1) pd->szHostGUID[n++] = static_cast<char>(h[112 + i]);
}

}  // namespace

// Turns a GUID into the text used as a database key: 16 raw bytes become 32 hex digits, while a
// text is copied, without its dashes if asked. At most 64 source bytes are used. Returns 0 and an
// empty text when nothing was copied, as with a null src or a count of 0.
int CreateDynamicGUIDwithUniqueID(int fl16Bytes, DWORD disk, const BYTE* src, DWORD count, int skipDashes,
                                  char* out) {
  memset(out, 0, VMDB_GUID_TEXT_SIZE);
  size_t n = 0;
  for (DWORD i = 0; src && i < count && i < 64; ++i) {
    if (fl16Bytes) {
      snprintf(out + n, VMDB_GUID_TEXT_SIZE - n, "%02x", src[i]);
      n += 2;
    } else if (!(skipDashes && src[i] == '-')) {
      out[n++] = static_cast<char>(src[i]);
    }
  }
  if (!n) return 0;
  // An agent's disk gets the agent number in hex, such as "(1f)", so that equal GUIDs seen through
  // two agents stay distinct. No suffix is added when the SAN setting for that disk is on or when
  // too little room is left.
  if (VMDB_IS_AGENT_DISK_NUMBER(disk) && n + 10 <= VMDB_GUID_TEXT_SIZE &&
      !DAS_S_GetAgentSAN_EnableOfDiskNumber(disk)) {
    const DWORD agent = VMDB_AgentOfDiskNumber(disk);
    if (agent != static_cast<DWORD>(-1)) snprintf(out + n, VMDB_GUID_TEXT_SIZE - n, "(%x)", agent);
  }
  return 1;
}

// Works out from sector 0 where the private header and the configuration area lie, and where the
// header falls inside that area. An MBR disk keeps them at its end; a Solaris label points to them
// through its slices.
int VM_GetLDMDataLocationInfo(VMDB_PHYSICAL_DISK* pd, const BYTE* s, QWORD* header, QWORD* config,
                              long long* offset) {
  const DWORD disk = pd->uiPhysicalDiskNumber;
  if (Le16(s + 510) == 0xAA55) {
    // Without this test the unsigned subtractions below would wrap on a disk smaller than the
    // area. For a 1 MB area on a disk of 10000 sectors, the header is sector 9999 and the area
    // starts at sector 7952.
    if (pd->qwSize < LDM_CONFIG_SECTORS) return 0;
    *header = pd->qwSize - 1;
    *config = pd->qwSize - LDM_CONFIG_SECTORS;
    *offset = static_cast<long long>(LDM_CONFIG_SIZE - 512);
    pd->dwUniqueDiskSignature = Le32(s + 440);
    pd->qwLogicalStart = 0;
  } else if (Le16(s + 508) == 0xBEDA) {
    // Slice starts are given in cylinders and must be multiplied out. With 16 * 63 = 1008 sectors
    // per cylinder, a private slice at cylinder 2 puts the header at sector 2 * 1008 + 1 = 2017.
    const QWORD perCylinder = static_cast<QWORD>(Be16(s + 436)) * Be16(s + 438);
    int priv = -1, pub = -1;
    for (int i = 0; i < 8; ++i) {
      // Tag 15 marks the private slice and tag 14 the public one. Both are required: the first
      // locates the header, the second gives the logical start.
      if (Be16(s + 142 + 4 * i) == 15) priv = i;
      if (Be16(s + 142 + 4 * i) == 14) pub = i;
    }
    if (priv < 0 || pub < 0) return 0;
    *header = Be32(s + 444 + 8 * priv) * perCylinder + 1;
    *config = *header;
    *offset = -4;
    pd->qwLogicalStart = Be32(s + 444 + 8 * pub) * perCylinder;
  } else {
    EVENT_LOG_TRACE(14, VM_IF, "VM_GetLDMDataLocationInfo: Invalid MBR [%x] on disk [%d] \n",
                    static_cast<unsigned>(Le16(s + 510)), Disk(disk));
    return 0;
  }
  VM_IsNTFSPartitionInSector0(pd, s, 1);
  return 1;
}

int VM_parseDynamicDisk(VMDB_PHYSICAL_DISK* pd) {
  if (!pd) return 0;
  BYTE s[VM_SECTOR_SIZE];
  if (VM_ReadSector(pd->uiPhysicalDiskNumber, 0, s) != 0) return 0;
  QWORD header = 0, config = 0;
  long long offset = 0;
  if (!VM_GetLDMDataLocationInfo(pd, s, &header, &config, &offset)) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_GetLDMDataLocationInfo: VM_GetLDMDataLocationInfo return FALSE.\n");
    return 0;
  }
  return VM_parseDynamicDiskData(pd, s, header, config, offset);
}

// Takes the locations as arguments, so the caller decides how they were found. GUIDs and records
// stored before a later step fails are not taken back when it returns 0.
int VM_parseDynamicDiskData(VMDB_PHYSICAL_DISK* pd, const BYTE* s0, QWORD headerSector, QWORD configStart,
                            long long offset) {
  if (!pd) return 0;
  const DWORD disk = pd->uiPhysicalDiskNumber;
  if (disk >= MOUNT_FIRST_DISK_NUMBER) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_ParseVBLK: Sorry, This function Failed for mount volume\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
    return 0;
  }
  // The header must lie inside the area read (a Solaris header base 4 bytes before it).
  if (offset < -4 || offset > static_cast<long long>(LDM_CONFIG_SIZE - 512)) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_parseDynamicDiskData: private header outside the configuration area [%d]\n",
                    Disk(disk));
    return 0;
  }
  BYTE h[VM_SECTOR_SIZE];
  if (VM_ReadSector(disk, headerSector, h) != 0) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_parseDynamicDiskData: Faild to read sector [%lld] from disk [%d] \n",
                    static_cast<long long>(headerSector), Disk(disk));
    return 0;
  }
  // Remembers that the header came from the copy in sector 6, since the area read later still
  // holds the unusable last sector.
  bool fromSix = false;
  if (memcmp(h, "PRIVHEAD", 8) != 0) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_parseDynamicDiskData: Last sector didn't contain PRIVHEAD try sector No 6\n");
    if (VM_ReadSector(disk, 6, h) != 0) {
      EVENT_LOG_TRACE(16, VM_IF, "VM_parseDynamicDiskData: Faild to read sector [6] from disk [%d] \n", Disk(disk));
      return 0;
    }
    if (memcmp(h, "PRIVHEAD", 8) != 0) {
      EVENT_LOG_TRACE(16, VM_IF,
                      "VM_parseDynamicDiskData: PRIVHEAD Didn't exit on last sector of the disk nor sector no 6.\n");
      return 0;
    }
    if (offset < 0) return 0;  // the copy has no place in the area
    fromSix = true;
  }
  // A null s0 counts as not MBR, which skips both the size check here and the partition-table pass
  // at the end.
  const bool mbr = s0 && Le16(s0 + 510) == 0xAA55;
  // The header names the sector where the configuration starts, and it must lie exactly one area
  // before the disk's end. For 1 MB that means 2048 sectors * 512 = 1048576 bytes.
  if (mbr && (pd->qwSize - Be64(h + 299)) * 512 != LDM_CONFIG_SIZE) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_parseDynamicDiskData: Configuration size is not 1 MB is size [%d]\n", Disk(disk));
    return 0;
  }
  std::vector<BYTE>& area = ConfigBuffer();
  BYTE* buf = area.data();
  if (VM_ReadSectors(disk, configStart, buf, LDM_CONFIG_SECTORS) != 0) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_parseDynamicDiskData: Sorry, cant read dynamic information area [%d]\n", Disk(disk));
    return 0;
  }
  // Puts the good copy where the header belongs, so that the header is read from the area in
  // either case.
  if (fromSix) memcpy(buf + offset, h, VM_SECTOR_SIZE);
  // TOCBLOCK from the second sector, then VMDB and VBLK each after the run before.
  static const char* const kSections[3] = {"TOCBLOCK", "VMDB", "VBLK"};
  // The search for each section starts after the run of the one before, so the three are accepted
  // only in this order. Starting at 512 passes over the first sector.
  size_t at[3], runs[3], from = 512;
  for (int i = 0; i < 3; ++i) {
    at[i] = FindSection(buf, from, kSections[i], &runs[i]);
    if (at[i] == LDM_CONFIG_SIZE) {
      EVENT_LOG_TRACE(14, VM_IF,
                      "VM_parseDynamicDiskData: Sorry, can't find the %s section on disk "
                      "pPhysicalDisk->uiPhysicalDiskNumber \n",
                      kSections[i]);
      return 0;
    }
    from = at[i] + 512 * runs[i];
  }
  const size_t vmdb = at[1], vmdbRun = runs[1], vblk = at[2];
  // The header: in the area at its offset, or (Solaris) 4 bytes before the area.
  BYTE solaris[VM_SECTOR_SIZE + 4] = {};
  const BYTE* base = buf + (offset < 0 ? 0 : offset);
  if (offset < 0) {
    // Shifting the sector by 4 bytes gives a real address for a header base that would otherwise
    // lie before the buffer. Offset 4 of the base is then byte 0 of the area.
    memcpy(solaris + 4, buf, VM_SECTOR_SIZE);
    base = solaris;
  }
  VM_ParsePRIV(pd, base);
  if (vmdbRun != 1) {
    EVENT_LOG_TRACE(12, VM_IF, "VM_ParseTOC: VMDB should always be 1 sector \n");
    return 0;
  }
  const BYTE* v = buf + vmdb;
  pd->wVersionMajor = Be16(v + 18);
  pd->wVersionMinor = Be16(v + 20);
  EVENT_LOG_TRACE(4, VM_IF, "VM_ParseVMDB: VMDB version %d.%d\n", pd->wVersionMajor, pd->wVersionMinor);
  const DWORD slot = Be32(v + 8);
  // Below 24 bytes a slot could not hold the record header up to the first data offset; above
  // LDM_MAX_RECORD its first piece would not fit in g_record. A size of 0 would keep the slot walk
  // in place forever.
  if (slot == 0 || slot > LDM_MAX_RECORD || slot < 24) {
    EVENT_LOG_TRACE(12, VM_IF, "VM_ParseVMDB: VBLK size %u not valid on disk [%d]\n", slot, Disk(disk));
    return 0;
  }
  // The signature is a hash of the group GUID text, including an agent suffix if there is one, so
  // every disk with the same text yields the same IDs.
  Context c{pd, CalcHashValue(pd->sGroupGUID, 0xFFFFFFFFu),
            pd->wVersionMajor == 4 && pd->wVersionMinor >= GEN_CONF_iVMDBNewVersion};
  EVENT_LOG_TRACE(4, VM_IF, "VM_ParseVBLK: sGroupGUID name %s CRC signature 0x%x)\n", pd->sGroupGUID, c.sig);
  VM_ParseVBLK(c, buf, vblk, slot);
  if (mbr) {
    // Partitions with bit 0x10 in their type, such as 0x12, become simple volumes beside the
    // dynamic ones. Types such as 0x07 or 0x42 are passed over.
    for (int i = 0; i < 4; ++i) {
      const BYTE* e = s0 + 446 + 16 * i;
      if (!(e[4] & 0x10) || e[4] == 0x42) continue;
      // The new volume needs this disk's entry in the database, which the record walk adds. This
      // pass must therefore come after it.
      if (!VMDB_GetDiskByGUID(pd->sGUID)) return 0;
      VMDB_VOLUME* vol = VM_S_AddSimpleVolume(pd, Le32(e + 8), Le32(e + 12), 0);
      // Finds the partition made by the call above as the one just below the dummy-ID counter.
      // Nothing may add another dummy partition between the two lines.
      VMDB_PARTITION* p = vol ? VMDB_GetPartitonByID(VM_uiPartitonDummyID - 1) : nullptr;
      if (!p) return 0;
      snprintf(p->sPartitonName, sizeof p->sPartitonName, "EISA-%u", p->uiPartitonID);
      vol->bPartitionType = e[4];
    }
  }
  return 1;
}
