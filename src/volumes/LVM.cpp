// Linux logical volumes (see LVM.h).
#include "volumes/LVM.h"

#include "foundation/EventLog.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Recognises Linux LVM data at the start of a partition, parses its metadata and records the
// simple volumes it finds in the volume database. LVM_S_ParseLvmData reads the start of the
// partition into one pooled buffer and hands it to the LVM2 text parser or the LVM1 table parser.
// Both build a temporary tree under an LVM_PARTITION (groups, then physical and logical volumes,
// then segments with stripes or mirrors), pass it to LVM_AddDataToVMDB and free it before
// returning. Records come from the pools below, so LVM_S_Init has to succeed first. Only the UUID
// list on a physical disk outlives a parse, until LVM_S_FreeLvmDiskGUIDs.
MEM_POOL_def msVMDB_sLVMDiskGUID, msLVMPartitionList, msLvmVolumeGroupMemPool, msPhysicalVolumeMemPool,
    msLogicalVolumeMemPool, msLvmStripeMemPool, msLvmMirrorMemPool, msLvmSegmentMemPool,
    VM_s200KBDataBufferMemoryPool;

// The segment types, with their quotes, as the metadata text names them.
static const char* const dm_segtypes[] = {"\"error\"",    "\"linear\"",          "\"mirror\"", "\"snapshot\"",
                                          "\"snapshot-origin\"", "\"striped\"", "\"zero\""};

namespace {

using std::string_view;

// Built byte by byte, so the result depends neither on the alignment of p nor on the host's byte
// order. The top byte is widened to DWORD before its shift, because 0x80 << 24 does not fit the
// signed int it would otherwise be.
DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }
QWORD Le64(const BYTE* p) { return Le32(p) | static_cast<QWORD>(Le32(p + 4)) << 32; }
WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

// Cuts src to size - 1 bytes and always terminates dst. size must be at least 1, since size - 1
// wraps at zero. src needs no terminator of its own, which is why slices of the metadata text can
// be passed directly.
void Copy(char* dst, size_t size, string_view src) {
  const size_t n = src.size() < size - 1 ? src.size() : size - 1;
  memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// An identifier: at most 32 characters of the text other than "-".
void CopyId(char* dst, string_view src) {
  // dst must have room for LVM_ID_SIZE bytes. The metadata text groups an identifier with dashes
  // while the binary label holds it without them; dropping them ("ab-cd" becomes "abcd") is what
  // lets LVM_AddDataToVMDB match szID against the partition's szUUID with strcmp.
  size_t n = 0;
  for (char c : src) {
    if (n == LVM_ID_SIZE - 1) break;
    if (c != '-') dst[n++] = c;
  }
  dst[n] = 0;
}

// Gives a zeroed record, or null when the pool has none. Counters, flags and pointers may
// therefore be used without being set, but a zeroed LIST_ENTRY is not an empty list: its head
// still needs InitializeHeadList.
template <class T>
T* Take(MEM_POOL_def* pool) {
  auto* r = static_cast<T*>(MEM_S_GetChunk(pool));
  if (r) memset(static_cast<void*>(r), 0, sizeof(T));
  return r;
}

// Converts a link into the record that holds it and does not advance along the list. It works only
// for types whose link member is called sLink, and the link must not be the list head, which
// belongs to no T.
template <class T>
T* Next(LIST_ENTRY* e) {
  return CONTAINING_RECORD(e, T, sLink);
}

// The step to the following entry reads the current entry's Flink after the body has run, so the
// body must not unlink or free the record it is visiting. The macro ends in an if, so break and
// continue in the body act on the loop, while an else written after the body would pair with that
// hidden if.
#define LVM_FOR(T, var, head) \
  for (LIST_ENTRY* var##_e = (head)->Flink; var##_e != (head); var##_e = var##_e->Flink) \
    if (T* var = Next<T>(var##_e); var)

// ---- the metadata text: sections balanced by braces, "key = value" lines

string_view Trim(string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Skips a quoted text from pos (at its opening quote); npos when unclosed.
size_t SkipQuoted(string_view t, size_t pos) {
  const size_t end = t.find('"', pos + 1);
  return end == string_view::npos ? end : end + 1;
}

// Both members are views into the metadata text and own nothing. They are valid only while the
// read buffer is, so the parsers copy names into their records.
struct Section {
  string_view name;
  string_view body;  // between the braces
};

// The next section of text at its own depth from pos: a name, "{", a body
// that balances. Lines of that depth that are not sections are passed over.
bool NextSection(string_view t, size_t* pos, Section* out) {
  // Scans one depth only, remembering where the current line began so that the text before "{" can
  // become the name. For "pv0 {x}" it yields name "pv0", body "x" and a position just past the
  // "}". The end of the text and malformed text both return false, so a caller cannot tell them
  // apart, and pos then stays unchanged.
  size_t i = *pos, lineStart = *pos;
  while (i < t.size()) {
    const char c = t[i];
    // Quoted text is jumped over whole, so a brace, bracket or "#" inside a string cannot disturb
    // the depth count.
    if (c == '"') {
      i = SkipQuoted(t, i);
      if (i == string_view::npos) return false;
      continue;
    }
    if (c == '#') {  // a comment runs to the line end
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') lineStart = i + 1;
    if (c == '[') {  // a list at this depth: pass it whole
      const size_t close = t.find(']', i);
      if (close == string_view::npos) return false;
      i = close + 1;
      continue;
    }
    if (c == '}') return false;  // the end of the enclosing body
    if (c != '{') {
      ++i;
      continue;
    }
    int depth = 1;
    size_t j = i + 1;
    // Comments and quoted texts are skipped here for the same reason as outside the section: only
    // braces that are structure may change depth. The loop ends with j one past the matching "}".
    while (j < t.size() && depth) {
      if (t[j] == '"') {
        j = SkipQuoted(t, j);
        if (j == string_view::npos) return false;
        continue;
      }
      if (t[j] == '#') {
        while (j < t.size() && t[j] != '\n') ++j;
        continue;
      }
      depth += t[j] == '{' ? 1 : t[j] == '}' ? -1 : 0;
      ++j;
    }
    // The text ended before the braces balanced. No partial section is handed out.
    if (depth) return false;
    out->name = Trim(t.substr(lineStart, i - lineStart));
    // A name that does not fit LVM_NAME_SIZE with its terminator ends the walk instead of being
    // cut, because stripes and mirrors later refer to volumes by their full name.
    if (out->name.size() >= LVM_NAME_SIZE) return false;
    // i is at "{" and j is one past "}", hence the two adjustments. In "a {xy}" i is 2 and j is 6,
    // so the body starts at 3 and has 6 - 1 - 3 = 2 characters.
    out->body = t.substr(i + 1, j - 1 - (i + 1));
    *pos = j;
    return true;
  }
  return false;
}

// A child section of a body by name.
bool FindSection(string_view body, string_view name, Section* out) {
  // Searches from the start of body on every call and takes the first match. A malformed sibling
  // ahead of the wanted section stops NextSection and so makes this one unfindable too.
  size_t pos = 0;
  Section s;
  while (NextSection(body, &pos, &s))
    if (s.name == name) {
      *out = s;
      return true;
    }
  return false;
}

// The value of "key = value" at the body's own depth (nested sections are
// passed over): the rest of the line, or a whole "[...]" list.
bool Field(string_view body, string_view key, string_view* value) {
  // Walks the body while tracking brace depth and whether only blanks have been seen since the
  // last line break. A key counts only as the first word of a line at depth 0, so an "id" inside a
  // nested section is not mistaken for the body's own. The first match wins.
  size_t i = 0;
  int depth = 0;
  bool lineStart = true;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') {
      i = SkipQuoted(body, i);
      if (i == string_view::npos) return false;
      lineStart = false;
      continue;
    }
    if (c == '\n') {
      lineStart = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}') --depth;
    // This compares a prefix only; the "=" demanded after optional blanks completes the test.
    // Looking for "dev" on the line "dev_size = 5" matches three characters, then meets "_" and
    // moves on.
    if (lineStart && depth == 0 && body.substr(i, key.size()) == key) {
      size_t j = i + key.size();
      while (j < body.size() && (body[j] == ' ' || body[j] == '\t')) ++j;
      if (j < body.size() && body[j] == '=') {
        ++j;
        while (j < body.size() && (body[j] == ' ' || body[j] == '\t')) ++j;
        size_t end;
        // A list may be spread over several lines, so its value runs to the closing bracket, which
        // is included, rather than to the line end.
        if (j < body.size() && body[j] == '[') {
          end = body.find(']', j);
          if (end == string_view::npos) return false;
          ++end;
        } else {
          // The value keeps whatever follows it on the line, such as a trailing "# 4 Megabytes".
          // Number, Quoted and the segment type comparison each ignore that tail in their own way.
          end = body.find('\n', j);
          if (end == string_view::npos) end = body.size();
        }
        *value = body.substr(j, end - j);
        return true;
      }
    }
    lineStart = false;
    ++i;
  }
  return false;
}

// Needs a digit first, so quoted, negative and empty values are refused, and stops at the first
// other character: "8192 # 4 Megabytes" gives 8192. On failure out is left untouched.
bool Number(string_view body, string_view key, QWORD* out) {
  string_view v;
  if (!Field(body, key, &v) || v.empty() || v[0] < '0' || v[0] > '9') return false;
  QWORD n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    // Keeps n * 10 + 9 within 64 bits. The limit is 1844674407370955160, and ten times that plus 9
    // is 18446744073709551609. The price is that the six largest 64-bit values are refused as
    // well.
    if (n > (~0ull - 9) / 10) return false;
    n = n * 10 + static_cast<QWORD>(c - '0');
  }
  *out = n;
  return true;
}

// A value above 4294967295 is a failure rather than being cut to its low 32 bits, so an oversized
// count cannot pass as a small one.
bool Number32(string_view body, string_view key, DWORD* out) {
  QWORD n;
  if (!Number(body, key, &n) || n > 0xFFFFFFFFu) return false;
  *out = static_cast<DWORD>(n);
  return true;
}

// The text between the quotes of a quoted value.
bool Quoted(string_view v, string_view* out) {
  v = Trim(v);
  if (v.size() < 2 || v[0] != '"') return false;
  const size_t end = v.find('"', 1);
  if (end == string_view::npos) return false;
  *out = v.substr(1, end - 1);
  return true;
}

// Fails alike for a missing key and for a value without quotes. Text after the closing quote is
// ignored, and out points into body, so it must be copied to be kept.
bool Text(string_view body, string_view key, string_view* out) {
  string_view v;
  return Field(body, key, &v) && Quoted(v, out);
}

// A flag list: quoted known words, each at most once.
bool Flags(string_view body, DWORD* out) {
  // The strictness here decides what gets dropped: an unknown or repeated word fails the list.
  // That rejects the whole group when the list is the group's or a physical volume's, but only the
  // one volume when it is a logical volume's. An empty list "[]" succeeds with no flags.
  string_view v;
  if (!Field(body, "status", &v) || v.empty() || v[0] != '[') return false;
  static const struct {
    const char* word;
    DWORD flag;
  } words[] = {{"RESIZEABLE", LVM_STATUS_RESIZEABLE}, {"READ", LVM_STATUS_READ}, {"WRITE", LVM_STATUS_WRITE},
               {"ALLOCATABLE", LVM_STATUS_ALLOCATABLE}, {"VISIBLE", LVM_STATUS_VISIBLE}};
  DWORD flags = 0;
  size_t i = 1;
  while (i < v.size()) {
    if (v[i] != '"') {
      ++i;
      continue;
    }
    const size_t end = v.find('"', i + 1);
    if (end == string_view::npos) return false;
    const string_view w = v.substr(i + 1, end - i - 1);
    bool known = false;
    for (const auto& k : words)
      if (w == k.word) {
        if (flags & k.flag) return false;
        flags |= k.flag;
        known = true;
      }
    if (!known) return false;
    i = end + 1;
  }
  *out = flags;
  return true;
}

// The ("name", number) pairs of a list value such as stripes or mirrors.
template <class F>
bool Pairs(string_view body, string_view key, DWORD count, F each) {
  // Reads exactly count pairs: fewer is a failure and further ones are ignored. With count 2,
  // ["pv0", 0, "pv1", 256] calls each("pv0", 0) and each("pv1", 256). When a later pair fails,
  // records made for earlier ones already hang on the segment, and the caller releases them
  // through FreeSegment.
  string_view v;
  if (!Field(body, key, &v) || v.empty() || v[0] != '[') return false;
  size_t i = 1;
  for (DWORD n = 0; n < count; ++n) {
    const size_t open = v.find('"', i);
    if (open == string_view::npos) return false;
    const size_t close = v.find('"', open + 1);
    if (close == string_view::npos) return false;
    size_t j = close + 1;
    while (j < v.size() && (v[j] == ',' || v[j] == ' ' || v[j] == '\t')) ++j;
    if (j >= v.size() || v[j] < '0' || v[j] > '9') return false;
    QWORD number = 0;
    // Stops as soon as the number leaves the 32-bit range. The value before the last
    // multiplication is at most 0xFFFFFFFF, so the QWORD cannot overflow however long the digit
    // string is.
    while (j < v.size() && v[j] >= '0' && v[j] <= '9' && number <= 0xFFFFFFFFu)
      number = number * 10 + static_cast<QWORD>(v[j++] - '0');
    if (number > 0xFFFFFFFFu) return false;
    if (close - open - 1 >= LVM_NAME_SIZE || !each(v.substr(open + 1, close - open - 1), static_cast<DWORD>(number)))
      return false;
    i = j;
  }
  return true;
}

// ---- records

LVM_PHYSICAL_VOLUME* FindPv(LVM_VOLUME_GROUP* g, string_view name) {
  LVM_FOR(LVM_PHYSICAL_VOLUME, pv, &g->sPhysicalVolumes)
  if (name == pv->szName) return pv;
  return nullptr;
}

LVM_LOGICAL_VOLUME* FindLv(LVM_VOLUME_GROUP* g, string_view name) {
  LVM_FOR(LVM_LOGICAL_VOLUME, lv, &g->sLogicalVolumes)
  if (name == lv->szName) return lv;
  return nullptr;
}

LVM_VOLUME_GROUP* NewGroup() {
  auto* g = Take<LVM_VOLUME_GROUP>(&msLvmVolumeGroupMemPool);
  if (!g) return nullptr;
  InitializeHeadList(&g->sPhysicalVolumes);
  InitializeHeadList(&g->sLogicalVolumes);
  return g;
}

// The new volume knows its group but is not yet in the group's list. The caller either links it,
// after which FreeGroup releases it, or releases it with FreeLv.
LVM_LOGICAL_VOLUME* NewLv(LVM_VOLUME_GROUP* g) {
  auto* lv = Take<LVM_LOGICAL_VOLUME>(&msLogicalVolumeMemPool);
  if (!lv) return nullptr;
  InitializeHeadList(&lv->sSegments);
  lv->psGroup = g;
  lv->dwKind = LVM_LV_PLAIN;
  return lv;
}

LVM_SEGMENT* NewSegment(LVM_LOGICAL_VOLUME* lv) {
  auto* s = Take<LVM_SEGMENT>(&msLvmSegmentMemPool);
  if (!s) return nullptr;
  InitializeHeadList(&s->sStripes);
  InitializeHeadList(&s->sMirrors);
  s->psLogicalVolume = lv;
  return s;
}

// Frees the segment with its stripes and mirror entries but does not unlink it. It must already be
// off the volume's list, or never have been put on it. The volumes that stripes and mirrors point
// to belong to the group and are left alone.
void FreeSegment(LVM_SEGMENT* s) {
  while (!IsListEmpty(&s->sStripes)) MEM_S_FreeChunk(&msLvmStripeMemPool, Next<LVM_STRIPE>(RemoveHeadList(&s->sStripes)));
  while (!IsListEmpty(&s->sMirrors))
    MEM_S_FreeChunk(&msLvmMirrorMemPool, Next<LVM_MIRROR_ENTRY>(RemoveHeadList(&s->sMirrors)));
  MEM_S_FreeChunk(&msLvmSegmentMemPool, s);
}

void FreeLv(LVM_LOGICAL_VOLUME* lv) {
  while (!IsListEmpty(&lv->sSegments)) FreeSegment(Next<LVM_SEGMENT>(RemoveHeadList(&lv->sSegments)));
  MEM_S_FreeChunk(&msLogicalVolumeMemPool, lv);
}

// Stripes still point at the physical volumes freed first. That is harmless because FreeLv returns
// stripe records to their pool without following those pointers.
void FreeGroup(LVM_VOLUME_GROUP* g) {
  while (!IsListEmpty(&g->sPhysicalVolumes))
    MEM_S_FreeChunk(&msPhysicalVolumeMemPool, Next<LVM_PHYSICAL_VOLUME>(RemoveHeadList(&g->sPhysicalVolumes)));
  while (!IsListEmpty(&g->sLogicalVolumes)) FreeLv(Next<LVM_LOGICAL_VOLUME>(RemoveHeadList(&g->sLogicalVolumes)));
  MEM_S_FreeChunk(&msLvmVolumeGroupMemPool, g);
}

// ---- LVM2 text

bool ParseVolumeGroupFields(string_view body, LVM_VOLUME_GROUP* g) {
  // Every field is mandatory, and one missing or malformed field rejects the group. The extent
  // size must be known before the logical volumes are parsed, since their sizes are computed from
  // it.
  string_view id;
  if (!Text(body, "id", &id) || !Number32(body, "seqno", &g->dwSeqNo) ||
      !Number32(body, "extent_size", &g->dwExtentSize) || !Number32(body, "max_lv", &g->dwMaxLv) ||
      !Number32(body, "max_pv", &g->dwMaxPv) || !Flags(body, &g->dwStatus)) {
    EVENT_LOG_TRACE(10, VM_IF, "ParseVolumeGroupFields: Failed Parse one of the fields on volume group\n");
    return false;
  }
  CopyId(g->szID, id);
  return true;
}

// The record is linked into the group only once all fields have been read; until then a failure
// has to give it back to the pool here. A false result makes ParseVolumeGroup discard the whole
// group.
bool ParseNextPhysicalVolume(const Section& s, LVM_VOLUME_GROUP* g) {
  auto* pv = Take<LVM_PHYSICAL_VOLUME>(&msPhysicalVolumeMemPool);
  if (!pv) return false;
  string_view id, device;
  QWORD peCount = 0;
  if (!Text(s.body, "id", &id) || !Text(s.body, "device", &device) || !Flags(s.body, &pv->dwStatus) ||
      !Number(s.body, "dev_size", &pv->qwSize) || !Number(s.body, "pe_start", &pv->qwFirstExtentSector) ||
      !Number(s.body, "pe_count", &peCount) || peCount > 0xFFFFFFFFu) {
    EVENT_LOG_TRACE(10, VM_IF, "ParseNextPhysicalVolume: Failed Parse one of the fields on Physical volume.\n");
    MEM_S_FreeChunk(&msPhysicalVolumeMemPool, pv);
    return false;
  }
  pv->dwExtentCount = static_cast<DWORD>(peCount);
  Copy(pv->szName, sizeof pv->szName, s.name);
  CopyId(pv->szID, id);
  Copy(pv->szDevice, sizeof pv->szDevice, device);
  InsertTailList(&g->sPhysicalVolumes, &pv->sLink);
  ++g->dwPvCount;
  return true;
}

// Fills one segment that is not yet linked. False tells ParseNextLogicalVolume to free it and
// stop, keeping the segments already read. Only striped and mirror segments are accepted; a linear
// one in the striped form has a stripe_count of 1.
bool ParseSegmentFields(string_view body, LVM_LOGICAL_VOLUME* lv, LVM_SEGMENT* seg) {
  LVM_VOLUME_GROUP* g = lv->psGroup;
  string_view type;
  if (!Number32(body, "start_extent", &seg->dwStartExtent) || !Number32(body, "extent_count", &seg->dwExtentCount) ||
      !Field(body, "type", &type))
    return false;
  seg->dwType = ~0u;
  // The index in dm_segtypes becomes dwType, so the table's order must stay in step with the
  // LVM_SEG_ constants. Comparing a prefix tolerates text after the value, and the closing quote
  // inside each entry keeps "snapshot" from matching "snapshot-origin".
  for (DWORD i = 0; i < sizeof dm_segtypes / sizeof dm_segtypes[0]; ++i)
    if (type.substr(0, strlen(dm_segtypes[i])) == dm_segtypes[i]) seg->dwType = i;
  if (seg->dwType == LVM_SEG_STRIPED) {
    if (!Number32(body, "stripe_count", &seg->dwCount) || seg->dwCount == 0) return false;
    // A stripe size is required only when there is more than one stripe to alternate between; with
    // one, dwSize stays 0.
    if (seg->dwCount > 1 && !Number32(body, "stripe_size", &seg->dwSize)) return false;
    // Summed over all segments of the volume. LVM_AddDataToVMDB relies on the total being exactly
    // 1 to pick volumes that are one contiguous range.
    lv->dwStripes += seg->dwCount;
    DWORD index = 0;
    return Pairs(body, "stripes", seg->dwCount, [&](string_view pvName, DWORD start) {
      auto* st = Take<LVM_STRIPE>(&msLvmStripeMemPool);
      if (!st) return false;
      Copy(st->szPvName, sizeof st->szPvName, pvName);
      // Resolves only because the physical volumes were parsed first. An unknown name leaves null,
      // and LVM_AddDataToVMDB then passes the volume over, as null never equals the partition's
      // own physical volume.
      st->psPhysicalVolume = FindPv(g, pvName);
      st->dwStartExtent = start;
      st->dwIndex = index++;
      // The segment's extents are shared evenly: 100 extents over 2 stripes give 50 each. The
      // division by zero is excluded by the stripe_count check above.
      st->dwExtents = seg->dwExtentCount / seg->dwCount;
      InsertTailList(&seg->sStripes, &st->sLink);
      return true;
    });
  }
  if (seg->dwType == LVM_SEG_MIRROR) {
    if (!Number32(body, "mirror_count", &seg->dwCount) || !Number32(body, "region_size", &seg->dwSize)) return false;
    string_view log;
    if (Text(body, "mirror_log", &log)) Copy(seg->szMirrorLog, sizeof seg->szMirrorLog, log);
    lv->dwKind = LVM_LV_MIRRORED;
    g->flHasMirrors = 1;
    // Only names are stored here, since the mirrored images may appear later in the text.
    // ReconnectMirrorVolumesOnGroup turns them into pointers once the group is complete.
    return Pairs(body, "mirrors", seg->dwCount, [&](string_view name, DWORD start) {
      auto* m = Take<LVM_MIRROR_ENTRY>(&msLvmMirrorMemPool);
      if (!m) return false;
      Copy(m->szLvName, sizeof m->szLvName, name);
      m->dwStartExtent = start;
      InsertTailList(&seg->sMirrors, &m->sLink);
      return true;
    });
  }
  return false;  // any other type ends the segment list
}

// Fails only when no record is available or the volume's own fields are bad. A missing or unusable
// segment merely ends the segment list, and the volume is still added to the group with what was
// read so far.
bool ParseNextLogicalVolume(const Section& s, LVM_VOLUME_GROUP* g) {
  LVM_LOGICAL_VOLUME* lv = NewLv(g);
  if (!lv) return false;
  string_view id;
  DWORD count = 0;
  if (!Text(s.body, "id", &id) || !Flags(s.body, &lv->dwStatus) || !Number32(s.body, "segment_count", &count)) {
    FreeLv(lv);
    return false;
  }
  Copy(lv->szName, sizeof lv->szName, s.name);
  CopyId(lv->szID, id);
  QWORD extents = 0;
  for (DWORD i = 1; i <= count; ++i) {
    char name[32];
    // Segments are looked up by number, "segment1", "segment2" and so on, so their order in the
    // text does not matter, but a gap in the numbering ends the list.
    snprintf(name, sizeof name, "segment%u", i);
    Section segment;
    if (!FindSection(s.body, name, &segment)) break;
    LVM_SEGMENT* seg = NewSegment(lv);
    if (!seg) break;
    Copy(seg->szName, sizeof seg->szName, name);
    if (!ParseSegmentFields(segment.body, lv, seg)) {
      FreeSegment(seg);
      break;
    }
    InsertTailList(&lv->sSegments, &seg->sLink);
    ++lv->dwSegments;
    extents += seg->dwExtentCount;
  }
  // Counts only segments actually parsed, in sectors: 100 extents of 8192 sectors make 819200. The
  // sum is 64-bit, so the product is not cut to 32 bits.
  lv->qwSize = extents * g->dwExtentSize;
  InsertTailList(&g->sLogicalVolumes, &lv->sLink);
  return true;
}

// Runs after all logical volumes of the group are listed, as FindLv can only find those. Marking
// the log and the images changes their kind from plain, which keeps LVM_AddDataToVMDB from
// presenting the parts of a mirror as volumes of their own. Names that are not found stay null.
void ReconnectMirrorVolumesOnGroup(LVM_VOLUME_GROUP* g) {
  LVM_FOR(LVM_LOGICAL_VOLUME, lv, &g->sLogicalVolumes) {
    if (lv->dwKind != LVM_LV_MIRRORED) continue;
    LVM_FOR(LVM_SEGMENT, seg, &lv->sSegments) {
      if ((seg->psMirrorLog = FindLv(g, seg->szMirrorLog))) {
        seg->psMirrorLog->dwKind = LVM_LV_MIRROR_LOG;
        seg->psMirrorLog->psMirrored = lv;
      }
      LVM_FOR(LVM_MIRROR_ENTRY, m, &seg->sMirrors) {
        if ((m->psLogicalVolume = FindLv(g, m->szLvName))) {
          m->psLogicalVolume->dwKind = LVM_LV_MIRROR_IMAGE;
          m->psLogicalVolume->psMirrored = lv;
        }
      }
    }
  }
}

// The order matters: group fields give the extent size, then physical volumes, then logical
// volumes whose stripes point to them. The group joins the partition only when all of this
// succeeded; otherwise it is freed here.
bool ParseVolumeGroup(const Section& s, LVM_PARTITION* part) {
  LVM_VOLUME_GROUP* g = NewGroup();
  if (!g) return false;
  Copy(g->szName, sizeof g->szName, s.name);
  Section pvs, lvs;
  bool ok = ParseVolumeGroupFields(s.body, g) && FindSection(s.body, "physical_volumes", &pvs);
  for (size_t pos = 0; ok;) {
    Section pv;
    if (!NextSection(pvs.body, &pos, &pv)) break;
    ok = ParseNextPhysicalVolume(pv, g);
  }
  ok = ok && FindSection(s.body, "logical_volumes", &lvs);
  for (size_t pos = 0; ok;) {
    Section lv;
    if (!NextSection(lvs.body, &pos, &lv)) break;
    ParseNextLogicalVolume(lv, g);  // its outcome does not decide the group's
  }
  if (!ok) {
    FreeGroup(g);
    return false;
  }
  InsertTailList(&part->sGroups, &g->sLink);
  if (g->flHasMirrors) ReconnectMirrorVolumesOnGroup(g);
  return true;
}

// One bad group fails the whole text. Groups parsed before it stay linked to part until the caller
// frees it, but with a false result none of them reaches the volume database. Text without any
// section is also a failure.
bool LVM2_ParseVolumeGroups(string_view text, LVM_PARTITION* part) {
  size_t pos = 0;
  Section s;
  bool any = false;
  while (NextSection(text, &pos, &s)) {
    if (!ParseVolumeGroup(s, part)) {
      EVENT_LOG_TRACE(10, VM_IF,
                      "LVM2_ParseVolumeGroups: ParseVolumeGroup return FALSE some LVM volumes may be missing\n");
      return false;
    }
    any = true;
  }
  return any;
}

LVM_PARTITION* NewPartition(VMDB_PHYSICAL_DISK* pd, QWORD start, DWORD version) {
  auto* p = Take<LVM_PARTITION>(&msLVMPartitionList);
  if (!p) return nullptr;
  InitializeHeadList(&p->sGroups);
  p->dwDiskNumber = pd->uiPhysicalDiskNumber;
  p->qwStart = start;
  p->dwVersion = version;
  return p;
}

// ---- adding to the volume database

VMDB_DISK_GROUP* LVM_GetVMDBDiskGroup(LVM_VOLUME_GROUP* g) {
  // The disk group is keyed by the LVM group's identifier, so partitions on different disks that
  // belong to one group share a single entry. The buffer is zeroed first because all of it is
  // copied into the new record.
  char guid[VMDB_GUID_TEXT_SIZE] = {};
  Copy(guid, sizeof guid, g->szID);
  if (VMDB_DISK_GROUP* dg = VMDB_GetDiskGroupByGUID(guid)) {
    EVENT_LOG_TRACE(4, VM_IF, "LVM_GetVMDBDiskGroup: We know this DISK group already (%s)\n", guid);
    return dg;
  }
  VMDB_DISK_GROUP* dg = VMDB_AddDiskGroup();
  if (!dg) return nullptr;
  dg->uiDiskGroupID = LVM_DISK_GROUP_ID;
  Copy(dg->szName, sizeof dg->szName, g->szName);
  memcpy(dg->szDiskGroupGUID, guid, sizeof guid);
  return dg;
}

// Links the records by number: the partition names its component, the component its volume, and
// the partition also the disk it lies on. The disk is reached through the physical volume's UUID,
// so it must already be in the database; without it nothing but the disk group is added.
int LVM_AddSimpleVolumeToVMDB(LVM_PARTITION* part, LVM_VOLUME_GROUP* g, LVM_PHYSICAL_VOLUME* pv,
                          LVM_LOGICAL_VOLUME* lv, QWORD start) {
  if (!LVM_GetVMDBDiskGroup(g)) return 0;
  char pvGuid[VMDB_GUID_TEXT_SIZE] = {};
  Copy(pvGuid, sizeof pvGuid, pv->szID);
  VMDB_PHYSICAL_DISK* pd = VMDB_GetPhysicalDiskByGUID(pvGuid);
  VMDB_DISK* d = pd ? VMDB_GetDiskByGUID(pd->sGUID) : nullptr;
  if (!d) {
    EVENT_LOG_TRACE(8, VM_IF, "LVM_AddSimpleVolumeToVMDB: LVM_GetVMDBDisk return NULL\n");
    return 0;
  }
  char name[VMDB_NAME_SIZE];
  snprintf(name, sizeof name, "%s-%s", lv->szID, "");
  // The volume and its component share a name built from the logical volume's identifier. Looking
  // each up before adding it keeps a repeated parse from creating a second one.
  VMDB_VOLUME* v = VMDB_GetVolumeByName(name);
  if (!v) {
    if (!(v = VMDB_AddVolume())) {
      EVENT_LOG_TRACE(8, VM_IF, "LVM_GetVMDBVolume: VMDB_AddVolume return NULL\n");
      return 0;
    }
    v->uiVolumeID = VM_uiVolumeDummyID++;
    Copy(v->VolumeName, sizeof v->VolumeName, name);
    snprintf(v->szMount, sizeof v->szMount, "LVM_Volume-%u", v->uiVolumeID);
    Copy(v->szState, sizeof v->szState, "SIMPLE");
    v->qwSize = lv->qwSize;
    v->bPartitionType = 0x8E;
    v->dwType = VMDB_VOLUME_TYPE_RAW;
    Copy(v->szDiskGroupGUID, sizeof v->szDiskGroupGUID, g->szID);
  }
  VMDB_COMPONENT* c = VMDB_GetComponentByName(name);
  if (!c) {
    if (!(c = VMDB_AddComponent())) {
      EVENT_LOG_TRACE(8, VM_IF, "LVM_GetVMDBComponent: VMDB_AddComponent return NULL\n");
      return 0;
    }
    c->ComponentVBLK_ID = VM_uiComponentDummyID++;
    c->uiOnVolumeID = v->uiVolumeID;
    Copy(c->szComponentName, sizeof c->szComponentName, name);
    Copy(c->szComponentState, sizeof c->szComponentState, "BASIC");
    c->eComponentType = VMDB_COMPONENT_TYPE_BASIC;
    c->bNumberOfParts = 1;
    Copy(c->szDiskGroupGUID, sizeof c->szDiskGroupGUID, v->szDiskGroupGUID);
  }
  VMDB_PARTITION* p = VMDB_AddPartition();
  if (!p) {
    EVENT_LOG_TRACE(8, VM_IF, "LVM_GetVMDBPartiton: VMDB_AddPartition return NULL\n");
    return 0;
  }
  p->uiPartitonID = VM_uiPartitonDummyID++;
  p->dwComponentID = c->ComponentVBLK_ID;
  p->qwStart = start;
  p->qwSize = lv->qwSize;
  p->dwLVM = part->dwVersion;
  p->onDiskID = d->uiDiskID;
  // Two different groups are kept: szDiskGroupGUID is that of the underlying disk, and
  // szLvmGroupGUID that of the LVM group the volume belongs to.
  memcpy(p->szDiskGroupGUID, d->szDiskGroupGUID, sizeof p->szDiskGroupGUID);
  Copy(p->szLvmGroupGUID, sizeof p->szLvmGroupGUID, v->szDiskGroupGUID);
  v->flOnExtended = 0;
  return 1;
}

// Each partition contributes only the volumes that lie on itself, so a group spread over several
// disks is completed as each disk is parsed. The physical volume is found by comparing identifiers
// with the UUID read from this partition's label; a group without it is skipped.
void LVM_AddDataToVMDB(LVM_PARTITION* part) {
  LVM_FOR(LVM_VOLUME_GROUP, g, &part->sGroups) {
    LVM_PHYSICAL_VOLUME* pv = nullptr;
    LVM_FOR(LVM_PHYSICAL_VOLUME, p, &g->sPhysicalVolumes)
    if (!pv && strcmp(p->szID, part->szUUID) == 0) pv = p;
    if (!pv) continue;
    LVM_FOR(LVM_LOGICAL_VOLUME, lv, &g->sLogicalVolumes) {
      // Only a plain volume with one segment on one stripe is a single run of sectors that one
      // partition record can describe. Requiring one segment also guarantees that the Flink read
      // below is a real segment and not the list head.
      if (lv->dwKind != LVM_LV_PLAIN || lv->dwSegments != 1 || lv->dwStripes != 1) continue;
      auto* seg = Next<LVM_SEGMENT>(lv->sSegments.Flink);
      if (IsListEmpty(&seg->sStripes)) continue;
      auto* st = Next<LVM_STRIPE>(seg->sStripes.Flink);
      if (st->psPhysicalVolume != pv) continue;
      // All terms are sectors. A partition at 2048 with its first extent at 2048, start extent 10
      // and extents of 8192 sectors gives 2048 + 2048 + 81920 = 86016. The cast makes the product
      // 64-bit, which large volumes need.
      const QWORD start = part->qwStart + pv->qwFirstExtentSector + static_cast<QWORD>(st->dwStartExtent) * g->dwExtentSize;
      LVM_AddSimpleVolumeToVMDB(part, g, pv, lv, start);
    }
  }
}

// ---- recognition

bool IsLvm2(const BYTE* p) { return memcmp(p + 512, "LABELONE", 8) == 0 && memcmp(p + 536, "LVM2 001", 8) == 0; }
bool IsLvm1(const BYTE* p) { return p[0] == 'H' && p[1] == 'M' && p[2] == 1; }

// The physical volume's UUID as the GUID list keeps it; false when it does
// not fit an entry.
bool Uuid(const BYTE* p, size_t limit, char* out) {
  // Assumes p was already recognised, because anything that is not LVM2 is read as LVM1. For LVM2
  // the header's offset counts from the label's sector: an offset of 32 puts the UUID at byte 544.
  // Its length is bounded by both limit and the identifier size, since it need not be terminated.
  size_t at, n;
  if (IsLvm2(p)) {
    at = 512 + Le32(p + 532);
    if (at >= limit) return false;
    const size_t room = limit - at < LVM_ID_SIZE - 1 ? limit - at : LVM_ID_SIZE - 1;
    n = strnlen(reinterpret_cast<const char*>(p + at), room);
  } else {
    at = 44;
    n = strnlen(reinterpret_cast<const char*>(p + at), 128);
    if (n >= LVM_GUID_TEXT_SIZE) return false;
  }
  memcpy(out, p + at, n);
  out[n] = 0;
  return true;
}

// ---- LVM1

bool Lvm1Range(QWORD base, QWORD size, size_t limit) { return base <= limit && size <= limit - base; }

// One stretch of neighbouring extents in the LVM1 map. lv is the number as the map holds it,
// counted from 1, so 0 means that no run is open. firstPe is the physical position; firstLe and
// lastLe are positions within the logical volume.
struct Lvm1Run {
  DWORD lv = 0, firstPe = 0, firstLe = 0, lastLe = 0, length = 0;
};

// Map numbers start at 1 and volume records at 0, so map entry 1 belongs to the volume with
// dwNumber 0. False means an unknown volume, an empty run or no record left.
bool LVM1_AddSegmentsAndStripes(LVM_VOLUME_GROUP* g, LVM_PHYSICAL_VOLUME* pv, const Lvm1Run& r) {
  LVM_LOGICAL_VOLUME* lv = nullptr;
  LVM_FOR(LVM_LOGICAL_VOLUME, l, &g->sLogicalVolumes)
  if (l->dwNumber == r.lv - 1) lv = l;
  if (!lv || !r.length) return false;
  auto* st = Take<LVM_STRIPE>(&msLvmStripeMemPool);
  if (!st) return false;
  Copy(st->szPvName, sizeof st->szPvName, pv->szName);
  st->psPhysicalVolume = pv;
  st->dwStartExtent = r.firstPe;
  st->dwExtents = r.length;
  // In a striped volume each stripe holds one equal block of logical extents. With runs of 50, the
  // run that starts at logical extent 50 is stripe 50 / 50 = 1.
  st->dwIndex = r.firstLe / r.length;
  // A volume with a stripe size keeps one segment, and each later run becomes another stripe of
  // it. Without a stripe size every run gets a segment of its own, which is why a fragmented
  // linear volume ends up with several.
  if (lv->dwSegments && lv->dwStripeSize) {
    InsertTailList(&Next<LVM_SEGMENT>(lv->sSegments.Flink)->sStripes, &st->sLink);
    return true;
  }
  LVM_SEGMENT* seg = NewSegment(lv);
  if (!seg) {
    MEM_S_FreeChunk(&msLvmStripeMemPool, st);
    return false;
  }
  seg->dwType = LVM_SEG_STRIPED;
  seg->dwCount = lv->dwStripes ? lv->dwStripes : 1;
  seg->dwSize = lv->dwStripeSize;
  seg->dwExtentCount = r.length;
  seg->dwStartExtent = lv->dwStripeSize ? 0 : r.firstLe;
  InsertTailList(&seg->sStripes, &st->sLink);
  InsertTailList(&lv->sSegments, &seg->sLink);
  ++lv->dwSegments;
  return true;
}

// Walks the extent map in 400-sector pieces; false when no run was added.
bool LVM1_BuildSegmentsAndStripes(VMDB_PHYSICAL_DISK* pd, QWORD partStart, BYTE* buf, QWORD mapBase, QWORD mapSize,
                             LVM_VOLUME_GROUP* g, LVM_PHYSICAL_VOLUME* pv) {
  // Starts at 0 because the caller already has the first piece of the partition in buf. Later
  // pieces overwrite it, so everything needed from the LVM1 header and volume table must have been
  // taken out before this method runs.
  QWORD piece = 0;  // the piece of the partition in buf
  Lvm1Run run;
  bool any = false, linear = true;  // linear: every run so far in logical-extent order
  auto end = [&]() {
    if (!run.lv) return;
    if (LVM1_AddSegmentsAndStripes(g, pv, run))
      any = true;
    else
      EVENT_LOG_TRACE(12, VM_IF,
                      "LVM1_PartialBuildSegmentsAndStripes: LVM1_AddSegmentsAndStripes failed with the following "
                      "parameters current LV = %d START iterator = %d, Start le %d last le = %d flLinear = %s\n",
                      static_cast<int>(run.lv), static_cast<int>(run.firstPe), static_cast<int>(run.firstLe),
                      static_cast<int>(run.lastLe), linear ? "TRUE" : "FALSE");
    run = Lvm1Run{};
  };
  // The map's own size bounds the walk as well as the extent count.
  const QWORD extents = std::min<QWORD>(pv->dwExtentCount, mapSize / 4);
  for (QWORD pe = 0; pe < extents; ++pe) {
    const QWORD at = mapBase + 4ull * pe;
    if (at / LVM_DATA_BUFFER_SIZE != piece) {
      piece = at / LVM_DATA_BUFFER_SIZE;
      // After a failed read the walk stops, but the run collected so far is still closed and added
      // after the loop.
      if (VM_ReadSectors(pd->uiPhysicalDiskNumber, partStart + piece * LVM_DATA_BUFFER_SECTORS, buf,
                         LVM_DATA_BUFFER_SECTORS) != 0)
        break;
    }
    const BYTE* e = buf + at % LVM_DATA_BUFFER_SIZE;
    if (at % LVM_DATA_BUFFER_SIZE + 4 > LVM_DATA_BUFFER_SIZE) break;  // a map not aligned to its entries
    // An entry is a 16-bit volume number and a 16-bit logical extent. Volumes 1, 1, 0, 2 with
    // logical extents 0, 1, -, 0 give two runs: volume 1 from physical extent 0 with length 2, and
    // volume 2 from extent 3 with length 1.
    const DWORD lv = Le16(e), le = Le16(e + 2);
    // A run is the physically consecutive extents of one logical volume.
    if (run.lv && lv != run.lv) end();
    // Volume 0 marks a free extent. The run before it has been closed by the line above, so it is
    // not joined to one that follows the gap.
    if (!lv) continue;
    if (!run.lv)
      run = Lvm1Run{lv, static_cast<DWORD>(pe), le, le, 0};
    else if (le != run.lastLe + 1)
      linear = false;
    run.lastLe = le;
    ++run.length;
  }
  // The last run has no following entry to close it. If none is open, the call does nothing.
  end();
  if (!any)
    EVENT_LOG_TRACE(12, VM_IF,
                    "LVM1_BuildSegmentsAndStripes: LVM1_PartialBuildSegmentsAndStripes return FALSE. Some of LVM "
                    "volume may be missing\n");
  return any;
}

// Reads the LVM1 tables at the byte offsets given in the partition's first sector. The group
// record and the volume table must lie within buf, whereas the extent map may reach beyond it, as
// it is read piece by piece. The tree is freed on every path after it has been created.
int LVM_S_ParseLVM1Data(VMDB_PHYSICAL_DISK* pd, QWORD start, BYTE* buf) {
  const size_t limit = LVM_DATA_BUFFER_SIZE;
  LVM_PARTITION* part = NewPartition(pd, start, 1);
  if (!part) return 0;
  int result = 0;
  const QWORD vgBase = Le32(buf + 12), lvBase = Le32(buf + 28), lvSize = Le32(buf + 32), peBase = Le32(buf + 36),
              peSize = Le32(buf + 40);
  LVM_VOLUME_GROUP* g = nullptr;
  LVM_PHYSICAL_VOLUME* pv = nullptr;
  if (Lvm1Range(vgBase, 176, limit) && Lvm1Range(lvBase, lvSize, limit) && peBase < (1ull << 32) &&
      (g = NewGroup())) {
    // Linked at once, before it is filled, so that the final LVM_S_FreeAllLVMData releases it
    // whatever happens next.
    InsertTailList(&part->sGroups, &g->sLink);
    const BYTE* vg = buf + vgBase;
    Copy(g->szName, sizeof g->szName, string_view(reinterpret_cast<const char*>(buf + 172), strnlen(reinterpret_cast<const char*>(buf + 172), 128)));
    size_t n = 0;
    for (size_t i = 6; i < 128 && n < LVM_ID_SIZE - 1 && vg[i] != '"' && vg[i]; ++i)
      if (vg[i] != '-') g->szID[n++] = static_cast<char>(vg[i]);
    g->dwSeqNo = Le32(vg + 128);
    g->dwStatus = Le32(vg + 136);
    g->dwMaxLv = Le32(vg + 140);
    g->dwMaxPv = Le32(vg + 152);
    g->dwExtentSize = Le32(vg + 172);
    part->qwFirstExtentSector = Le32(buf + 464);
    memcpy(part->szUUID, buf + 44, LVM_ID_SIZE - 1);
    part->szUUID[LVM_ID_SIZE - 1] = 0;
    if ((pv = Take<LVM_PHYSICAL_VOLUME>(&msPhysicalVolumeMemPool))) {
      Copy(pv->szName, sizeof pv->szName, string_view(reinterpret_cast<const char*>(buf + 44), strnlen(reinterpret_cast<const char*>(buf + 44), LVM_NAME_SIZE - 1)));
      // Taken from the same bytes as the partition's UUID, which is what makes LVM_AddDataToVMDB
      // recognise this physical volume as the partition's own.
      Copy(pv->szID, sizeof pv->szID, part->szUUID);
      snprintf(pv->szDevice, sizeof pv->szDevice, "LVM1_pv%u", Le32(buf + 432));
      pv->dwStatus = Le32(buf + 436);
      pv->qwSize = Le32(buf + 444);
      pv->qwFirstExtentSector = Le32(buf + 464);
      pv->dwExtentCount = Le32(buf + 456);
      InsertTailList(&g->sPhysicalVolumes, &pv->sLink);
      ++g->dwPvCount;
    }
    // The table consists of 328-byte records, and only whole ones are read. Unused records, with
    // an empty name, and those naming another group are passed over.
    for (QWORD at = lvBase; pv && at + 328 <= lvBase + lvSize; at += 328) {
      const BYTE* e = buf + at;
      if (!e[0] || strncmp(reinterpret_cast<const char*>(e + 128), g->szName, 128) != 0) continue;
      LVM_LOGICAL_VOLUME* lv = NewLv(g);
      if (!lv) break;
      Copy(lv->szName, sizeof lv->szName, string_view(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), LVM_NAME_SIZE - 1)));
      lv->dwStatus = Le32(e + 260);
      lv->dwNumber = Le32(e + 272);
      lv->qwSize = Le32(e + 288);
      lv->dwStripes = Le32(e + 304);
      lv->dwStripeSize = Le32(e + 308);
      // LVM1 keeps no identifier: the group's and the volume's number name it.
      snprintf(lv->szID, sizeof lv->szID, "%.24s%08x", g->szID, lv->dwNumber);
      InsertTailList(&g->sLogicalVolumes, &lv->sLink);
    }
    // Must come after the volume loop: runs are attached to the volumes listed there, and walking
    // the map may overwrite buf.
    if (pv) result = LVM1_BuildSegmentsAndStripes(pd, start, buf, peBase, peSize, g, pv) ? 1 : 0;
  } else if (!g) {
    EVENT_LOG_TRACE(14, VM_IF, "LVM1_ParsePhysicalVolume: FindLVMVolumeGroupByName return NULL.\n");
  }
  if (result) {
    LVM_S_PrintAllLVMData(part);
    LVM_AddDataToVMDB(part);
  } else {
    EVENT_LOG_TRACE(12, VM_IF, "LVM_S_ParseLVM1Data: LVM1_BuildSegmentsAndStripes Failed\n");
  }
  LVM_S_FreeAllLVMData(part);
  return result;
}

}  // namespace

int LVM_S_Init(void) {
  static const struct {
    MEM_POOL_def* pool;
    DWORD size, first, growth;
    const char* name;
    const char* failure;
  } pools[] = {
      {&msVMDB_sLVMDiskGUID, sizeof(VMDB_LVM_DISK_GUID_ENTRY), 1, 1, "msVMDB_sLVMDiskGUID",
       "LVM_S_Init: Sorry, can't create the msVMDB_sLVMDiskGUID\n"},
      {&msLVMPartitionList, sizeof(LVM_PARTITION), 2, 2, "msLVMPartitionList",
       "LVM_S_Init: MEM_S_CreateMEMPool for LVM_PARTITION failed \n"},
      {&msLvmVolumeGroupMemPool, sizeof(LVM_VOLUME_GROUP), 2, 2, "msLvmVolumeGroupMemPool",
       "LVM_S_Init: MEM_S_CreateMEMPool for LVM_VOLUME_GROUP failed \n"},
      {&msPhysicalVolumeMemPool, sizeof(LVM_PHYSICAL_VOLUME), 4, 4, "msPhysicalVolumeMemPool",
       "LVM_S_Init: MEM_S_CreateMEMPool for LVM_PHYSICAL_VOLUME failed \n"},
      {&msLogicalVolumeMemPool, sizeof(LVM_LOGICAL_VOLUME), 4, 4, "msLogicalVolumeMemPool",
       "LVM_S_Init: MEM_S_CreateMEMPool for LVM_LOGICAL_VOLUME failed \n"},
      {&msLvmStripeMemPool, sizeof(LVM_STRIPE), 4, 4, "msLvmStripeMemPool",
       "LVM_S_Init: MEM_S_CreateMEMPool for LVM_STRIPE failed \n"},
      {&msLvmMirrorMemPool, sizeof(LVM_MIRROR_ENTRY), 4, 4, "msLvmMirrorMemPool",
       "LVM_S_Init: MEM_S_CreateMEMPool for LVM_MIRROR_ENTRY failed \n"},
      {&msLvmSegmentMemPool, sizeof(LVM_SEGMENT), 4, 4, "msLvmSegmentMemPool",
       "LVM_S_Init: MEM_S_CreateMEMPool for LVM_SEGMENT failed \n"},
  };
  // Pools that already have a lock are left as they are, so a repeated call, also one after a
  // failure, creates just those still lacking.
  for (const auto& p : pools)
    if (!p.pool->hLock && !MEM_S_CreateMEMPool(p.pool, p.size, p.first, p.growth, p.name)) {
      EVENT_LOG_TRACE(18, VM_IF, "%s", p.failure);
      return 0;
    }
  if (!VM_s200KBDataBufferMemoryPool.hLock &&
      !MEM_S_CreateMEMPoolEx(&VM_s200KBDataBufferMemoryPool, LVM_DATA_BUFFER_SIZE, 1, 1,
                             "VM_s200KBDataBufferMemoryPool", 1)) {
    EVENT_LOG_TRACE(18, VM_IF, "LVM_S_Init: MEM_S_CreateMEMPool failed create the VM_s200KBDataBufferMemoryPool\n");
    return 0;
  }
  return 1;
}

// p must hold at least 1024 bytes. With a null pd it only tests the data; otherwise it also
// appends the UUID to the disk's list. flLVM keeps the version first seen on the disk, even if
// another partition carries the other version.
int LVM_S_IsLVMData(const BYTE* p, VMDB_PHYSICAL_DISK* pd) {
  if (!p) return 0;
  const DWORD version = IsLvm2(p) ? 2 : IsLvm1(p) ? 1 : 0;
  if (!version) return 0;
  char uuid[LVM_GUID_TEXT_SIZE];
  if (!Uuid(p, 1024, uuid)) {
    EVENT_LOG_TRACE(12, VM_IF, "LVM_S_IsLVMData: physical volume UUID too long\n");
    return 0;
  }
  if (!pd) return 1;
  auto* e = Take<VMDB_LVM_DISK_GUID_ENTRY>(&msVMDB_sLVMDiskGUID);
  if (!e) return 0;
  memcpy(e->szUUID, uuid, sizeof uuid);
  // A null Flink means the list head was never set up, and inserting into it would follow a null
  // pointer.
  if (!pd->sLvmGUIDList.Flink) InitializeHeadList(&pd->sLvmGUIDList);
  InsertTailList(&pd->sLvmGUIDList, &e->sLink);
  if (!pd->flLVM) pd->flLVM = version;
  if (version == 2)
    EVENT_LOG_TRACE(4, VM_IF, "LVM_IsLvmVersion2: add %s (0x%p) to %s (0x%p)\n", e->szUUID, static_cast<void*>(e),
                    pd->szName, static_cast<void*>(pd));
  return 1;
}

int LVM_S_ParseLVM2Data(VMDB_PHYSICAL_DISK* pd, QWORD start, const BYTE* buf, size_t size) {
  if (size < 1024 || !IsLvm2(buf)) return 0;
  // Added in 64 bits, so a huge offset from the disk fails the bound below instead of wrapping to
  // a small one. The 40 bytes are the 32-character UUID and 8 more, after which the area lists
  // begin; an offset of 32 puts the header at 544 and the lists at 584.
  const QWORD pvh = 512ull + Le32(buf + 532);
  if (pvh + 40 > size) return 0;
  LVM_PARTITION* part = NewPartition(pd, start, 2);
  if (!part) return 0;
  memcpy(part->szUUID, buf + pvh, LVM_ID_SIZE - 1);
  part->szUUID[LVM_ID_SIZE - 1] = 0;
  // Data areas, then metadata areas: {offset, size} pairs each ended by a zero offset.
  QWORD at = pvh + 40, firstData = 0, firstMeta = 0;
  bool ended = false;
  for (int list = 0; list < 2 && at + 16 <= size; ++list) {
    ended = false;
    // Only the first area of each list is kept. The break skips the loop's own step, so the
    // terminating pair is stepped over by hand to put at on the start of the second list.
    for (bool first = true; at + 16 <= size; at += 16) {
      const QWORD offset = Le64(buf + at);
      if (!offset) {
        at += 16;
        ended = true;
        break;
      }
      if (first) (list ? firstMeta : firstData) = offset;
      first = false;
    }
  }
  part->qwFirstExtentSector = firstData / 512;
  int result = 0;
  if (!firstMeta) {
    // Success needs the last list to have met its zero offset; running out of buffer first leaves
    // this unknown and counts as a failure.
    result = ended ? 1 : 0;  // a label without a metadata area: nothing to parse
  } else if (firstMeta <= size - 56) {
    // The text's offset is relative to the metadata area: an area at 4096 with offset 512 puts the
    // text at 4608. The enclosing test leaves room for the 56 bytes read here, and size is at
    // least 1024, so its subtraction cannot wrap.
    const QWORD textAt = Le64(buf + firstMeta + 40), textSize = Le64(buf + firstMeta + 48);
    // Written as subtractions from size because adding these 64-bit values from the disk could
    // overflow and pass the test.
    if (textAt <= size - firstMeta && textSize <= size - firstMeta - textAt) {
      const char* text = reinterpret_cast<const char*>(buf + firstMeta + textAt);
      result = LVM2_ParseVolumeGroups(string_view(text, strnlen(text, textSize)), part) ? 1 : 0;
      if (result) {
        LVM_S_PrintAllLVMData(part);
        LVM_AddDataToVMDB(part);
      }
    } else {
      EVENT_LOG_TRACE(12, VM_IF, "LVM_S_ParseLVM2Data: metadata text lies outside the read buffer\n");
    }
  }
  LVM_S_FreeAllLVMData(part);
  return result;
}

int LVM_S_ParseLvmData(VMDB_PHYSICAL_DISK* pd, QWORD start) {
  if (!pd) return 0;
  auto* buf = static_cast<BYTE*>(MEM_S_GetChunk(&VM_s200KBDataBufferMemoryPool));
  if (!buf) {
    EVENT_LOG_TRACE(12, VM_IF,
                    "LVM_S_ParseLvmData: MEM_S_GetChunk from VM_s200KBDataBufferMemoryPool Failed. LVM Data will be "
                    "missing.\n");
    return 0;
  }
  // The read's result is not examined. Bytes it does not fill stay zero, and zeros match neither
  // signature.
  memset(buf, 0, LVM_DATA_BUFFER_SIZE);
  VM_ReadSectors(pd->uiPhysicalDiskNumber, start, buf, LVM_DATA_BUFFER_SECTORS);
  if (!pd->flLVM) LVM_S_IsLVMData(buf, pd);
  int result = 0;
  // flLVM describes the disk, not this partition, so the data itself is checked again:
  // LVM_S_ParseLVM2Data tests the label first, and LVM1 is tested here.
  if (pd->flLVM == 2)
    result = LVM_S_ParseLVM2Data(pd, start, buf, LVM_DATA_BUFFER_SIZE);
  else if (pd->flLVM == 1 && IsLvm1(buf))
    result = LVM_S_ParseLVM1Data(pd, start, buf);
  MEM_S_FreeChunk(&VM_s200KBDataBufferMemoryPool, buf);
  return result;
}

int LVM_S_IsLvmGUIDOnDisk(VMDB_PHYSICAL_DISK* pd, const char* guid) {
  if (!pd || !guid || !pd->sLvmGUIDList.Flink) return 0;
  LVM_FOR(VMDB_LVM_DISK_GUID_ENTRY, e, &pd->sLvmGUIDList)
  if (strncmp(e->szUUID, guid, LVM_GUID_TEXT_SIZE) == 0) return 1;
  return 0;
}

// Goes on after an entry the pool refuses and reports it with 0. The head is set up afresh in any
// case, so the list is empty and usable even if it never was initialised; flLVM keeps its value.
int LVM_S_FreeLvmDiskGUIDs(VMDB_PHYSICAL_DISK* pd) {
  if (!pd) return 1;
  int result = 1;
  if (pd->sLvmGUIDList.Flink)
    while (!IsListEmpty(&pd->sLvmGUIDList)) {
      auto* e = Next<VMDB_LVM_DISK_GUID_ENTRY>(RemoveHeadList(&pd->sLvmGUIDList));
      if (!MEM_S_FreeChunk(&msVMDB_sLVMDiskGUID, e)) {
        EVENT_LOG_TRACE(8, VM_IF,
                        "LVM_S_FreeLvmDiskGUIDs: Failed to free VMDB_LVM_DISK_GUID_ENTRY to the msVMDB_sLVMDiskGUID "
                        "mempool\n");
        result = 0;
      }
    }
  InitializeHeadList(&pd->sLvmGUIDList);
  return result;
}

void LVM_S_PrintAllLVMData(LVM_PARTITION* part) {
  if (!part) return;
  EVENT_LOG_TRACE(4, VM_IF, "LVM partition: version %u disk %u start %llu pv %s\n", part->dwVersion,
                  part->dwDiskNumber, static_cast<unsigned long long>(part->qwStart), part->szUUID);
  LVM_FOR(LVM_VOLUME_GROUP, g, &part->sGroups) {
    EVENT_LOG_TRACE(4, VM_IF, " group %s id %s extent %u pvs %u mirrors %u\n", g->szName, g->szID, g->dwExtentSize,
                    g->dwPvCount, g->flHasMirrors);
    LVM_FOR(LVM_PHYSICAL_VOLUME, pv, &g->sPhysicalVolumes)
    EVENT_LOG_TRACE(4, VM_IF, "  pv %s id %s device %s pe_start %llu pe_count %u\n", pv->szName, pv->szID,
                    pv->szDevice, static_cast<unsigned long long>(pv->qwFirstExtentSector), pv->dwExtentCount);
    LVM_FOR(LVM_LOGICAL_VOLUME, lv, &g->sLogicalVolumes) {
      EVENT_LOG_TRACE(4, VM_IF, "  lv %s id %s kind %u size %llu segments %u stripes %u\n", lv->szName, lv->szID,
                      lv->dwKind, static_cast<unsigned long long>(lv->qwSize), lv->dwSegments, lv->dwStripes);
      LVM_FOR(LVM_SEGMENT, s, &lv->sSegments) {
        EVENT_LOG_TRACE(4, VM_IF, "   %s type %u start %u count %u n %u\n", s->szName, s->dwType, s->dwStartExtent,
                        s->dwExtentCount, s->dwCount);
        LVM_FOR(LVM_STRIPE, st, &s->sStripes)
        EVENT_LOG_TRACE(4, VM_IF, "    stripe %s start %u index %u extents %u\n", st->szPvName, st->dwStartExtent,
                        st->dwIndex, st->dwExtents);
        LVM_FOR(LVM_MIRROR_ENTRY, m, &s->sMirrors)
        EVENT_LOG_TRACE(4, VM_IF, "    mirror %s start %u\n", m->szLvName, m->dwStartExtent);
      }
    }
  }
}

// Releases the whole tree, after which no pointer into it may be used. The database records are
// unaffected, because LVM_AddSimpleVolumeToVMDB copies names, identifiers and numbers into them.
void LVM_S_FreeAllLVMData(LVM_PARTITION* part) {
  if (!part) return;
  while (!IsListEmpty(&part->sGroups)) FreeGroup(Next<LVM_VOLUME_GROUP>(RemoveHeadList(&part->sGroups)));
  MEM_S_FreeChunk(&msLVMPartitionList, part);
}
