// What the NTFS catalog scan handed to the catalog callbacks, and the same
// tree as sleuthkit sees it: fls's paths after the catalog's filters (records
// below 11 other than $Secure, deleted entries, the left-out files; named
// streams as streams of their file) and istat's times, size, attributes and
// security id. Used by the image tests and by the scans of agents' snapshots.
#pragma once

#include "catalog/CatalogInfo.h"
#include "common/QuietShell.h"
#include "volumes/FSTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ntfs_test {

inline std::string NameOf(const FS_FILE_INFO_ENTRY_def* fd) {
  std::string out;
  for (int i = 0; i + 1 < FS_FILE_NAME_SIZE && (fd->abName[i] || fd->abName[i + 1]); i += 2) {
    const unsigned c = fd->abName[i] | fd->abName[i + 1] << 8;
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

inline std::string PathOf(const FS_FILE_INFO_ENTRY_def* fd) {
  std::string path;
  for (; fd && fd->psParent; fd = fd->psParent) path = NameOf(fd) + (path.empty() ? "" : "/" + path);
  return path;
}

struct Seen {
  QWORD qwRecord;
  WORD wFlags, wAttributes;
  QWORD qwSize;
  DWORD dwSecurityId;
  INT aTimes[4];  // created, modified, MFT changed, accessed
  std::vector<std::string> asStreams;
};

// What the catalog callbacks were given.
struct Recorder {
  std::vector<std::string> dirs, ends;
  std::map<std::string, Seen> entries;
  std::string stopAt;  // a directory whose callback answers 0
  CATALOG_SCAN_OBSERVER_def observer{&Recorder::On, this};

  void Keep(const FS_FILE_INFO_ENTRY_def* fd) {
    Seen s{fd->qwFileRefIndex & 0xFFFFFFFFFFFFull, fd->wFlags, fd->wAttributes, fd->qwFileRealSize, fd->dwSecurityId,
           {fd->sdwCreated, fd->sdwLastModified, fd->sdwMFTChanged, fd->sdwLastAccessed}, {}};
    if (!(fd->wFlags & FS_FD_DIRECTORY) && (fd->wFlags & FS_FD_STREAMS))
      for (const FS_FILE_INFO_ENTRY_def* st = fd->psSubDir; st; st = st->psNextFile) s.asStreams.push_back(NameOf(st));
    std::sort(s.asStreams.begin(), s.asStreams.end());
    entries[PathOf(fd)] = s;
  }
  static int On(void* context, int kind, CatalogInfo*, FS_FILE_INFO_ENTRY_def* fd) {
    auto* r = static_cast<Recorder*>(context);
    const std::string path = PathOf(fd);
    if (kind == CATALOG_SCAN_DIR) {
      r->dirs.push_back(path);
      if (fd->psParent) r->Keep(fd);
      return path == r->stopAt && !path.empty() ? 0 : 1;
    }
    if (kind == CATALOG_SCAN_DIR_END) {
      r->ends.push_back(path);
      for (const FS_FILE_INFO_ENTRY_def* f = fd->psNextFile; f; f = f->psNextFile) r->Keep(f);
    }
    return 1;
  }
};

// What istat shows of a record.
struct Stat {
  std::string flags;
  DWORD dwSecurityId = 0;
  INT aTimes[4] = {};
  long long llSize = -1;  // the unnamed $DATA's
};

inline INT ParseTime(const std::string& text) {
  struct tm t{};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return 0;
  return static_cast<INT>(timegm(&t));
}

inline Stat Istat(const std::string& image, QWORD record) {
  std::istringstream in(ShOutput("TZ=UTC istat " + image + " " + std::to_string(record)));
  Stat s;
  std::string line;
  int times = 0;
  bool standard = false;
  while (std::getline(in, line)) {
    if (line.rfind("$STANDARD_INFORMATION", 0) == 0) standard = true;
    if (line.rfind("$FILE_NAME", 0) == 0) standard = false;
    if (standard && line.rfind("Flags: ", 0) == 0) s.flags = line.substr(7);
    if (standard && line.rfind("Security ID: ", 0) == 0) s.dwSecurityId = std::stoul(line.substr(13));
    if (standard && times < 4 && line.find(":\t") != std::string::npos && line.find("(UTC)") != std::string::npos)
      s.aTimes[times++] = ParseTime(line.substr(line.find(":\t") + 2));
    if (line.rfind("Type: $DATA (128-", 0) == 0 && line.find("Name: N/A") != std::string::npos) {
      const size_t at = line.find("size: ");
      if (at != std::string::npos) s.llSize = std::stoll(line.substr(at + 6));
    }
  }
  return s;
}

inline WORD AttributesOf(const std::string& flags) {
  WORD w = 0;
  if (flags.find("Read Only") != std::string::npos) w |= 0x01;
  if (flags.find("Hidden") != std::string::npos) w |= 0x02;
  if (flags.find("System") != std::string::npos) w |= 0x04;
  if (flags.find("Archive") != std::string::npos) w |= 0x20;
  return w;
}

// fls's view after the catalog's filters: paths of records 9 and from 11 on,
// not deleted, not among the skipped names; named data streams apart.
struct Listing {
  std::map<std::string, QWORD> paths;
  std::set<std::string> directories;
  std::map<std::string, std::vector<std::string>> streams;
};
inline Listing Fls(const std::string& image, const std::set<std::string>& skipped) {
  std::istringstream in(ShOutput("fls -r -p " + image));
  Listing l;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find('*') != std::string::npos || line.find("$OrphanFiles") != std::string::npos) continue;
    const size_t tab = line.find(":\t");
    if (tab == std::string::npos || line.size() < 5) continue;
    const std::string address = line.substr(4, tab - 4);
    const QWORD record = std::stoull(address);
    if (record < 11 && record != 9) continue;
    std::string path = line.substr(tab + 2), stream;
    const size_t slash = path.rfind('/');
    const size_t colon = path.find(':', slash == std::string::npos ? 0 : slash);
    if (colon != std::string::npos) {
      stream = path.substr(colon + 1);
      path = path.substr(0, colon);
    }
    if (skipped.count(path)) continue;
    l.paths[path] = record;
    if (line.rfind("d/d", 0) == 0) l.directories.insert(path);
    if (!stream.empty() && address.find("-128-") != std::string::npos && record != 9) l.streams[path].push_back(stream);
  }
  for (auto& s : l.streams) std::sort(s.second.begin(), s.second.end());
  return l;
}


// The recorded tree equals fls's listing of the image; every entry's fields
// equal istat's (the many numbered files of a large directory sampled: istat
// is slow).
inline void CheckAgainstSleuthkit(const std::string& image, const Recorder& recorder,
                                  const std::set<std::string>& skipped) {
  const Listing l = Fls(image, skipped);
  std::set<std::string> ours, theirs;
  for (const auto& e : recorder.entries) ours.insert(e.first);
  for (const auto& p : l.paths) theirs.insert(p.first);
  std::vector<std::string> onlyTheirs, onlyOurs;
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(onlyTheirs));
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
  EXPECT_EQ(std::vector<std::string>{}, onlyTheirs);
  EXPECT_EQ(std::vector<std::string>{}, onlyOurs);
  std::map<QWORD, Stat> stats;
  for (const auto& e : recorder.entries) {
    const Seen& s = e.second;
    auto found = l.paths.find(e.first);
    if (found == l.paths.end()) continue;
    EXPECT_EQ(found->second, s.qwRecord) << e.first;
    EXPECT_EQ(l.directories.count(e.first) != 0, (s.wFlags & FS_FD_DIRECTORY) != 0) << e.first;
    const bool sampled = e.first.find("/file") == std::string::npos || s.qwRecord % 40 == 0;
    if (!sampled) continue;
    if (!stats.count(s.qwRecord)) stats[s.qwRecord] = Istat(image, s.qwRecord);
    const Stat& st = stats[s.qwRecord];
    for (int i = 0; i < 4; ++i) EXPECT_EQ(st.aTimes[i], s.aTimes[i]) << e.first << " time " << i;
    EXPECT_EQ(st.dwSecurityId, s.dwSecurityId) << e.first;
    EXPECT_EQ(AttributesOf(st.flags), s.wAttributes) << e.first << " " << st.flags;
    if (!(s.wFlags & FS_FD_DIRECTORY) && st.llSize >= 0) {
      EXPECT_EQ(static_cast<QWORD>(st.llSize), s.qwSize) << e.first;
    }
    auto streams = l.streams.find(e.first);
    EXPECT_EQ(streams == l.streams.end() ? std::vector<std::string>{} : streams->second, s.asStreams) << e.first;
  }
}

// A security descriptor's owner, group, SACL and DACL, each by its offset and
// its own length ("" when absent or out of the descriptor).
inline std::vector<std::string> DescriptorParts(const std::vector<BYTE>& sd) {
  std::vector<std::string> p;
  if (sd.size() < 20) return p;
  auto at = [&](size_t o) { return static_cast<DWORD>(sd[o] | sd[o + 1] << 8 | sd[o + 2] << 16 | sd[o + 3] << 24); };
  for (int k = 0; k < 4; ++k) {
    const DWORD o = at(4 + 4 * k);
    if (!o || o + 4 > sd.size()) {
      p.push_back("");
      continue;
    }
    const DWORD length = k < 2 ? 8 + 4 * sd[o + 1] : (sd[o + 2] | sd[o + 3] << 8);
    p.emplace_back(o + length <= sd.size() ? std::string(reinterpret_cast<const char*>(sd.data()) + o, length) : "");
  }
  return p;
}

// Bytes from the hex text a tool printed (up to the first non-hex character).
// The bytes as lower-case hexadecimal digits.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

inline std::vector<BYTE> FromHex(const std::string& hex) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < hex.size() && isxdigit(static_cast<unsigned char>(hex[i])); i += 2)
    out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace ntfs_test
