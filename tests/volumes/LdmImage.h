// Writes dynamic-disk images for the tests: a configuration database
// (PRIVHEAD, TOCBLOCK, VMDB, VBLK records) in the MBR form (private region in
// the disk's last megabyte, a copy of the header in sector 6) or in the GPT
// form (inside an LDM metadata partition). No Linux tool writes these, so
// every image the tests trust is read back by ldmtool first.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ldm_image {

using Bytes = std::vector<uint8_t>;

inline void Be(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
inline void Str(Bytes& b, size_t at, const std::string& s) { memcpy(&b[at], s.data(), s.size()); }

// Field encodings of record data.
struct Data {
  Bytes b;
  Data& Num(uint64_t v, int n) {
    b.push_back(static_cast<uint8_t>(n));
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Data& Text(const std::string& s) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Data& Raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
  Data& Zero(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Data& Fixed(uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// One record: its type byte, header flags and data.
struct Record {
  uint8_t type;
  uint8_t flags;
  Bytes data;
  bool versioned;  // volume, component, partition: two more bytes on a 4.12 database
};

inline Record Volume(uint32_t id, const std::string& name, bool raid5, uint64_t size, uint8_t partType,
                     const std::string& hint, const uint8_t guid[16]) {
  Data d;
  char state[14] = "ACTIVE";
  d.Num(id, 4).Text(name).Text(raid5 ? "raid5" : "gen").Text("").Raw(state, 14);
  d.b.push_back(raid5 ? 4 : 3);  // internal type
  d.Zero(1).Zero(1).Zero(3).Zero(1);
  d.Num(1, 1).Zero(8).Zero(8).Num(size, 8).Zero(4);
  d.b.push_back(partType);
  d.Raw(guid, 16);
  if (!hint.empty()) d.Text(hint);
  return {0x51, static_cast<uint8_t>(hint.empty() ? 0 : 0x02), d.b, true};
}

// type: 1 striped, 2 spanned (simple), 3 RAID-5.
inline Record Component(uint32_t id, const std::string& name, uint8_t type, uint8_t parts, uint32_t volume,
                        uint32_t chunk = 0, uint32_t columns = 0) {
  Data d;
  d.Num(id, 4).Text(name).Text("ACTIVE");
  d.b.push_back(type);
  d.Zero(4).Num(parts, 1).Zero(8).Zero(8).Num(volume, 4).Zero(1);
  if (type != 2) d.Num(chunk, 4).Num(columns, 4);
  return {0x32, static_cast<uint8_t>(type != 2 ? 0x10 : 0), d.b, true};
}

inline Record Partition(uint32_t id, const std::string& name, uint64_t start, uint64_t offset, uint64_t size,
                        uint32_t component, uint32_t disk, uint8_t index) {
  Data d;
  d.Num(id, 4).Text(name).Zero(4).Zero(8).Fixed(start).Fixed(offset).Num(size, 8).Num(component, 4).Num(disk, 4);
  d.Num(index, 1);
  return {0x33, 0x08, d.b, true};
}

inline Record Disk(uint32_t id, const std::string& name, const std::string& guid) {
  Data d;
  d.Num(id, 4).Text(name).Text(guid).Zero(8);
  return {0x34, 0, d.b, false};
}

inline Record Group(uint32_t id, const std::string& name, const std::string& guid) {
  Data d;
  d.Num(id, 4).Text(name).Text(guid);
  return {0x35, 0, d.b, false};
}

struct Options {
  uint32_t vblkSize = 128;
  uint16_t minor = 10;           // VMDB 4.minor
  bool twoVmdbSectors = false;
  std::vector<int> pieceOrder;   // for the record of index splitRecord: slot order of its pieces
  int splitRecord = -1;
  int dropPiece = -1;            // a piece of splitRecord left out
};

// The configuration area (2048 sectors). The database is the same on every
// disk of a group; counts are those of the records given.
inline Bytes Config(const std::vector<Record>& records, const std::string& groupName, const std::string& groupGuid,
                    const Options& o) {
  Bytes area(2048 * 512);
  Str(area, 2 * 512, "TOCBLOCK");
  Be(area, 2 * 512 + 8, 1, 4);
  Str(area, 2 * 512 + 36, "config");
  Be(area, 2 * 512 + 46, 17, 8);
  Be(area, 2 * 512 + 54, 1472, 8);
  Str(area, 2 * 512 + 70, "log");
  Be(area, 2 * 512 + 80, 1489, 8);
  Be(area, 2 * 512 + 88, 224, 8);
  const size_t vmdb = 17 * 512;
  Bytes& a = area;
  Str(a, vmdb, "VMDB");
  Be(a, vmdb + 8, o.vblkSize, 4);
  Be(a, vmdb + 12, o.twoVmdbSectors ? 1024 : 512, 4);
  Be(a, vmdb + 18, 4, 2);
  Be(a, vmdb + 20, o.minor, 2);
  Str(a, vmdb + 22, groupName.substr(0, 30));
  Str(a, vmdb + 53, groupGuid);
  Be(a, vmdb + 117, 7, 8);
  uint32_t counts[4] = {};  // volumes, components, partitions, disks
  for (const Record& r : records) {
    if (r.type == 0x51) ++counts[0];
    if (r.type == 0x32) ++counts[1];
    if (r.type == 0x33) ++counts[2];
    if (r.type == 0x34) ++counts[3];
  }
  for (int i = 0; i < 4; ++i) Be(a, vmdb + 133 + 4 * i, counts[i], 4);
  if (o.twoVmdbSectors) Str(a, vmdb + 512, "VMDB");
  const size_t first = vmdb + (o.twoVmdbSectors ? 1024 : 512);
  const size_t slot = o.vblkSize, dataRoom = slot - 16;
  // Slots in the order they are written.
  std::vector<Bytes> slots;
  uint32_t seq = 1;
  for (size_t ri = 0; ri < records.size(); ++ri) {
    const Record& r = records[ri];
    Bytes body(8);  // status, flags, type, size
    body[2] = r.flags;
    body[3] = r.type;
    Bytes data = r.data;
    if (r.versioned && o.minor >= 12) data.insert(data.begin(), 2, 0);
    Be(body, 4, data.size(), 4);
    body.insert(body.end(), data.begin(), data.end());
    const size_t pieces = (body.size() + dataRoom - 1) / dataRoom;
    std::vector<Bytes> mine;
    for (size_t p = 0; p < pieces; ++p) {
      Bytes s(slot);
      Str(s, 0, "VBLK");
      Be(s, 4, seq++, 4);
      Be(s, 8, ri + 1, 4);
      Be(s, 12, p, 2);
      Be(s, 14, pieces, 2);
      const size_t n = std::min(dataRoom, body.size() - p * dataRoom);
      memcpy(&s[16], &body[p * dataRoom], n);
      mine.push_back(s);
    }
    if (static_cast<int>(ri) == o.splitRecord && !o.pieceOrder.empty()) {
      std::vector<Bytes> ordered;
      for (int p : o.pieceOrder)
        if (p != o.dropPiece) ordered.push_back(mine[p]);
      mine = ordered;
    }
    slots.insert(slots.end(), mine.begin(), mine.end());
  }
  for (size_t i = 0; i < slots.size(); ++i) memcpy(&a[first + i * slot], slots[i].data(), slot);
  Be(a, vmdb + 4, slots.size() + first / slot, 4);
  return area;
}

inline Bytes Privhead(const std::string& diskGuid, const std::string& groupGuid, const std::string& groupName,
                      uint64_t logicalStart, uint64_t logicalSize, uint64_t configStart) {
  Bytes h(512);
  Str(h, 0, "PRIVHEAD");
  Be(h, 12, 2, 2);
  Be(h, 14, 12, 2);
  Str(h, 48, diskGuid);
  Str(h, 112, "11111111-2222-3333-4444-555555555555");
  Str(h, 176, groupGuid);
  Str(h, 240, groupName.substr(0, 31));
  Be(h, 283, logicalStart, 8);
  Be(h, 291, logicalSize, 8);
  Be(h, 299, configStart, 8);
  Be(h, 307, 2048, 8);
  Be(h, 315, 2, 8);
  Be(h, 323, 2, 8);
  Be(h, 331, 1, 4);
  Be(h, 335, 1, 4);
  Be(h, 339, 1472, 8);
  Be(h, 347, 224, 8);
  return h;
}

inline bool WriteAt(const std::string& path, uint64_t sector, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "r+b");
  if (!f) return false;
  fseeko(f, static_cast<off_t>(sector * 512), SEEK_SET);
  const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  fclose(f);
  return ok;
}

// An MBR dynamic disk of `sectors` sectors: entry 0 of type 0x42 over the
// data area (63 up to the private region), entry 1 an OEM partition when
// oemSectors is not 0 (type 0x12 at the end of the data area).
inline bool WriteMbrDisk(const std::string& path, uint64_t sectors, const std::string& diskGuid,
                         const std::string& groupGuid, const std::string& groupName, const Bytes& config,
                         uint32_t oemSectors = 0) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fclose(f);
  if (truncate(path.c_str(), static_cast<off_t>(sectors * 512)) != 0) return false;
  Bytes s0(512);
  const uint64_t configStart = sectors - 2048;
  const uint64_t dataSize = configStart - 63 - oemSectors;
  auto entry = [&](int i, uint8_t type, uint32_t start, uint32_t size) {
    uint8_t* e = &s0[446 + 16 * i];
    e[4] = type;
    for (int k = 0; k < 4; ++k) e[8 + k] = static_cast<uint8_t>(start >> (8 * k));
    for (int k = 0; k < 4; ++k) e[12 + k] = static_cast<uint8_t>(size >> (8 * k));
  };
  entry(0, 0x42, 63, static_cast<uint32_t>(sectors - 63));
  if (oemSectors) entry(1, 0x12, static_cast<uint32_t>(63 + dataSize), oemSectors);
  s0[440] = 0x78;
  s0[441] = 0x56;
  s0[510] = 0x55;
  s0[511] = 0xAA;
  const Bytes h = Privhead(diskGuid, groupGuid, groupName, 63, dataSize, configStart);
  Bytes area = config;
  memcpy(&area[2047 * 512], h.data(), 512);
  return WriteAt(path, 0, s0) && WriteAt(path, 6, h) && WriteAt(path, configStart, area);
}

}  // namespace ldm_image
