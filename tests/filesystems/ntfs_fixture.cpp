// Test helper over libntfs-3g (not the server's reader): makes on an NTFS
// image what ntfscp cannot.
//   ntfs_fixture IMAGE mkdir PATH            a directory (its parent exists)
//   ntfs_fixture IMAGE fragment DIR NAME SIZE
//                                           fills DIR with one-cluster files
//                                           up to the volume's end, deletes
//                                           every other one, and writes NAME
//                                           of SIZE bytes into the holes
//   ntfs_fixture IMAGE holes DIR             the same holes without the file
//   ntfs_fixture IMAGE link PATH DIR NAME    a hard link to PATH
//   ntfs_fixture IMAGE dirty                 sets the volume's dirty flag
//   ntfs_fixture IMAGE files DIR PREFIX COUNT  COUNT small files PREFIX0...
//   ntfs_fixture IMAGE delete PATH           deletes a file
//   ntfs_fixture IMAGE attr PATH HEX         adds file attribute bits
//   ntfs_fixture IMAGE setacl PATH HEX       gives the file that security
//                                           descriptor (kept in $Secure)
//   ntfs_fixture IMAGE getacl PATH           prints the file's descriptor in hex
//   ntfs_fixture IMAGE sdattr PATH HEX [n]   gives the file its own
//                                           $SECURITY_DESCRIPTOR of those bytes
//                                           (non-resident with "n")
//   ntfs_fixture IMAGE mountdb HEX [n]       gives the root directory a
//                                           $MountMgrRemoteDatabase of those
//                                           bytes (non-resident with "n")
// Exit status 0 on success.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace {

ntfs_inode* Open(ntfs_volume* vol, const std::string& path) {
  return ntfs_pathname_to_inode(vol, nullptr, path.c_str());
}

ntfs_inode* Create(ntfs_inode* dir, const char* name, mode_t type) {
  ntfschar* u = nullptr;
  const int len = ntfs_mbstoucs(name, &u);
  if (len <= 0) return nullptr;
  ntfs_inode* ni = ntfs_create(dir, static_cast<le32>(0), u, static_cast<u8>(len), type);
  free(u);
  return ni;
}

int Split(const std::string& path, std::string* parent, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return 0;
  *parent = slash ? path.substr(0, slash) : "/";
  *name = path.substr(slash + 1);
  return 1;
}

int Write(ntfs_inode* ni, long long size, long long piece, int seed) {
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (!na) return 1;
  std::vector<unsigned char> buffer(piece);
  int rc = 0;
  for (long long at = 0; at < size && !rc; at += piece) {
    const long long n = size - at < piece ? size - at : piece;
    for (long long i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>((at + i) * 131 + seed + (at + i) / 4099);
    if (ntfs_attr_pwrite(na, at, n, buffer.data()) != n) rc = 1;
  }
  ntfs_attr_close(na);
  return rc;
}

// Fills the free space with one-cluster files in the directory and deletes
// every other one: what is allocated next takes one-cluster holes.
int Holes(ntfs_volume* vol, const std::string& dirPath) {
  const long long cluster = vol->cluster_size;
  int fillers = 0;
  for (;; ++fillers) {
    ntfs_inode* dir = Open(vol, dirPath);
    if (!dir) return 1;
    const std::string f = "f" + std::to_string(fillers);
    ntfs_inode* ni = Create(dir, f.c_str(), S_IFREG);
    ntfs_inode_close(dir);
    if (!ni) break;
    const int failed = Write(ni, cluster, cluster, fillers);
    ntfs_inode_close(ni);
    if (failed) break;
  }
  for (int i = 0; i < fillers; i += 2) {
    const std::string path = dirPath + "/f" + std::to_string(i);
    ntfs_inode* ni = Open(vol, path);
    ntfs_inode* dir = Open(vol, dirPath);
    ntfschar* u = nullptr;
    const std::string f = "f" + std::to_string(i);
    const int len = ntfs_mbstoucs(f.c_str(), &u);
    if (!ni || !dir || len <= 0 || ntfs_delete(vol, path.c_str(), ni, dir, u, static_cast<u8>(len))) return 1;
    free(u);
  }
  return 0;
}

// Makes the holes and writes the file into them.
int Fragment(ntfs_volume* vol, const std::string& dirPath, const char* name, long long size) {
  if (Holes(vol, dirPath)) return 1;
  ntfs_inode* dir = Open(vol, dirPath);
  ntfs_inode* ni = dir ? Create(dir, name, S_IFREG) : nullptr;
  if (dir) ntfs_inode_close(dir);
  if (!ni) return 1;
  const int failed = Write(ni, size, vol->cluster_size, 7);
  return ntfs_inode_close(ni) || failed;
}

int Delete(ntfs_volume* vol, const std::string& path) {
  std::string parent, name;
  if (!Split(path, &parent, &name)) return 1;
  ntfs_inode* ni = Open(vol, path);
  ntfs_inode* dir = Open(vol, parent);
  ntfschar* u = nullptr;
  const int len = ntfs_mbstoucs(name.c_str(), &u);
  const int rc = ni && dir && len > 0 && ntfs_delete(vol, path.c_str(), ni, dir, u, static_cast<u8>(len)) == 0 ? 0 : 1;
  free(u);
  return rc;
}

int Files(ntfs_volume* vol, const std::string& dirPath, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    ntfs_inode* dir = Open(vol, dirPath);
    if (!dir) return 1;
    const std::string name = prefix + std::to_string(i);
    ntfs_inode* ni = Create(dir, name.c_str(), S_IFREG);
    ntfs_inode_close(dir);
    if (!ni) return 1;
    const int failed = Write(ni, 1 + i % 700, 700, i);
    if (ntfs_inode_close(ni) || failed) return 1;
  }
  return 0;
}

int Attr(ntfs_volume* vol, const std::string& path, unsigned long bits) {
  ntfs_inode* ni = Open(vol, path);
  if (!ni) return 1;
  ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | bits);
  NInoSetDirty(ni);
  NInoFileNameSetDirty(ni);
  return ntfs_inode_close(ni) ? 1 : 0;
}

std::vector<char> FromHex(const char* hex) {
  std::vector<char> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

int Acl(ntfs_volume* vol, const std::string& path, const char* hex) {
  if (ntfs_open_secure(vol)) return 1;
  ntfs_inode* ni = Open(vol, path);
  if (!ni) return 1;
  SECURITY_CONTEXT scx{};
  scx.vol = vol;
  int rc = 0;
  if (hex) {
    const std::vector<char> sd = FromHex(hex);
    rc = ntfs_set_ntfs_acl(&scx, ni, sd.data(), sd.size(), 0) ? 1 : 0;
  } else {
    std::vector<char> buffer(65536);
    const int n = ntfs_get_ntfs_acl(&scx, ni, buffer.data(), buffer.size());
    if (n <= 0) rc = 1;
    for (int i = 0; i < n; ++i) printf("%02x", static_cast<unsigned char>(buffer[i]));
    printf("\n");
  }
  if (ntfs_inode_close(ni)) rc = 1;
  ntfs_close_secure(vol);
  return rc;
}

// Replaces the attribute of that type and name with one holding the bytes,
// made non-resident when asked.
int PutAttribute(ntfs_volume* vol, const std::string& path, ATTR_TYPES type, const char* name, const char* hex,
                 bool nonResident) {
  ntfs_inode* ni = Open(vol, path);
  if (!ni) return 1;
  ntfschar* u = nullptr;
  int len = 0;
  if (name) {
    len = ntfs_mbstoucs(name, &u);
    if (len <= 0) return 1;
  }
  ntfschar* attrName = name ? u : AT_UNNAMED;
  if (ntfs_attr* old = ntfs_attr_open(ni, type, attrName, static_cast<u32>(len))) {
    const int removed = ntfs_attr_rm(old);
    ntfs_attr_close(old);
    if (removed) return 1;
  }
  const std::vector<char> bytes = FromHex(hex);
  int rc = ntfs_attr_add(ni, type, attrName, static_cast<u8>(len), reinterpret_cast<const u8*>(bytes.data()),
                         static_cast<s64>(bytes.size()))
               ? 1
               : 0;
  if (!rc && nonResident) {
    ntfs_attr* na = ntfs_attr_open(ni, type, attrName, static_cast<u32>(len));
    rc = na && (NAttrNonResident(na) || ntfs_attr_force_non_resident(na) == 0) ? 0 : 1;
    if (na) ntfs_attr_close(na);
  }
  free(u);
  if (ntfs_inode_close(ni)) rc = 1;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ntfs_volume* vol = ntfs_mount(argv[1], static_cast<ntfs_mount_flags>(0));
  if (!vol) {
    perror("ntfs_mount");
    return 1;
  }
  const std::string cmd = argv[2];
  int rc = 2;
  if (cmd == "mkdir" && argc == 4) {
    std::string parent, name;
    ntfs_inode* dir = Split(argv[3], &parent, &name) ? Open(vol, parent) : nullptr;
    ntfs_inode* ni = dir ? Create(dir, name.c_str(), S_IFDIR) : nullptr;
    rc = ni ? 0 : 1;
    if (ni) ntfs_inode_close(ni);
    if (dir) ntfs_inode_close(dir);
  } else if (cmd == "fragment" && argc == 6) {
    rc = Fragment(vol, argv[3], argv[4], atoll(argv[5]));
  } else if (cmd == "holes" && argc == 4) {
    rc = Holes(vol, argv[3]);
  } else if (cmd == "link" && argc == 6) {
    ntfs_inode* ni = Open(vol, argv[3]);
    ntfs_inode* dir = Open(vol, argv[4]);
    ntfschar* u = nullptr;
    const int len = ntfs_mbstoucs(argv[5], &u);
    rc = ni && dir && len > 0 && ntfs_link(ni, dir, u, static_cast<u8>(len)) == 0 ? 0 : 1;
    free(u);
    if (ni) ntfs_inode_close(ni);
    if (dir) ntfs_inode_close(dir);
  } else if (cmd == "files" && argc == 6) {
    rc = Files(vol, argv[3], argv[4], atoi(argv[5]));
  } else if (cmd == "delete" && argc == 4) {
    rc = Delete(vol, argv[3]);
  } else if (cmd == "attr" && argc == 5) {
    rc = Attr(vol, argv[3], strtoul(argv[4], nullptr, 16));
  } else if (cmd == "setacl" && argc == 5) {
    rc = Acl(vol, argv[3], argv[4]);
  } else if (cmd == "getacl" && argc == 4) {
    rc = Acl(vol, argv[3], nullptr);
  } else if (cmd == "sdattr" && (argc == 5 || argc == 6)) {
    rc = PutAttribute(vol, argv[3], AT_SECURITY_DESCRIPTOR, nullptr, argv[4], argc == 6);
  } else if (cmd == "mountdb" && (argc == 4 || argc == 5)) {
    rc = PutAttribute(vol, "/", AT_DATA, "$MountMgrRemoteDatabase", argv[3], argc == 5);
  } else if (cmd == "dirty") {
    rc = ntfs_volume_write_flags(vol, static_cast<le16>(vol->flags | VOLUME_IS_DIRTY)) ? 1 : 0;
  }
  if (ntfs_umount(vol, FALSE)) rc = rc ? rc : 1;
  return rc;
}
