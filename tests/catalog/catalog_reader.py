#!/usr/bin/env python3
"""An independent reader of a catalog folder JOB<j>/CATALOG.

Written from the file layouts alone (it shares no code with the server), so
that tests can check what the catalog writers put down:

  CATALOG.CFG        configuration text, title "General", "key<TAB>=<TAB>value"
  DIR-TREE.DAT       64-byte header, then an 82-byte record per directory
  FILES.DAT          64-byte header, then an 82-byte record per file
  D%06X.%03X         directory names: {u16 length = name + 6, u32 id, name}
  F%06X.%03X         file names, the same records
  INCREMENTS.LST     64-byte header, then 24-byte version entries
  INODE.DAT          64-byte header, then the dumped inode index (not parsed)

Commands:
  tree FOLDER        every object reachable from directory 0, depth-first,
                     one per line: kind, path, size, attributes, the three
                     times, inode, parent inode, deleted-by
  versions FOLDER    the version entries, one per line
Any file that breaks its layout, and any link that leaves its file or comes
back to an object already met, ends the program with status 1 and a reason.
"""
import os
import struct
import sys

HEADER = 64
RECORD = struct.Struct("<5I22sQ7IHH")
NAME_HEAD = struct.Struct("<HI")
INCREMENT = struct.Struct("<6I")
NONE = 0xFFFFFFFF
HEADERS = {
    "DIR-TREE.DAT": b"#-#-#-#-#-# CATALOG DIR TREE V1 #-#-#-#-#-#\n",
    "FILES.DAT": b"#-#-#-#-#-# CATALOG FILE ARRAY V1 #-#-#-#-#-#\n",
    "INCREMENTS.LST": b"#-#-#-#-#-# CATALOG INCREMENTAL JOBS LIST #-#-#-#-#-#\n",
    "INODE.DAT": b"#-#-#-#-#-# CATALOG INODE TABLE #-#-#-#-#-#\n",
}
NAME_HEADERS = {
    ("D", 0): b"#-#-#-#-#-# ASCII DIR NAMESPACE V1 #-#-#-#-#-#\n",
    ("F", 0): b"#-#-#-#-#-# ASCII FILE NAMESPACE V1 #-#-#-#-#-#\n",
    ("D", 1): b"#-#-#-#-#-# UNICODE DIR NAMESPACE V1 #-#-#-#-#-#\n",
    ("F", 1): b"#-#-#-#-#-# UNICODE FILE NAMESPACE V1 #-#-#-#-#-#\n",
}
assert RECORD.size == 82


class LayoutError(Exception):
    pass


def read(folder, name):
    path = os.path.join(folder, name)
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise LayoutError("%s: %s" % (name, e.strerror))


def check_header(name, data, text):
    if len(data) < HEADER or not data.startswith(text) or data[len(text)] != 0:
        raise LayoutError("%s: wrong header" % name)


def settings(folder):
    text = read(folder, "CATALOG.CFG").decode("utf-8", "replace")
    values = {}
    title = None
    for line in text.splitlines():
        line = line.strip("\ufeff")
        if line.startswith("[") and line.endswith("]"):
            title = line[1:-1]
        elif title == "General" and "\t=\t" in line:
            key, value = line.split("\t=\t", 1)
            values[key] = int(value)
    for key in ("eVolumeType", "dwJobID", "oNextDirID", "oNextFileID", "flIsUnicode", "IncCount"):
        if key not in values:
            raise LayoutError("CATALOG.CFG: no %s" % key)
    return values


class Catalog:
    def __init__(self, folder):
        self.folder = folder
        self.cfg = settings(folder)
        self.unicode = self.cfg["flIsUnicode"]
        self.job = self.cfg["dwJobID"]
        self.files = {}
        for name in ("DIR-TREE.DAT", "FILES.DAT"):
            data = read(folder, name)
            check_header(name, data, HEADERS[name])
            if (len(data) - HEADER) % RECORD.size:
                raise LayoutError("%s: %d bytes of records are not whole records" % (name, len(data) - HEADER))
            self.files[name] = data
        self.names = {}

    def record(self, kind, oid):
        name = "FILES.DAT" if kind == "F" else "DIR-TREE.DAT"
        data = self.files[name]
        at = HEADER + RECORD.size * oid
        if oid == NONE or at + RECORD.size > len(data):
            raise LayoutError("%s: object %d is past the file" % (name, oid))
        return RECORD.unpack_from(data, at)

    def name(self, kind, oid, ref):
        if ref == 0:
            return ""
        file = "%s%06X.%03X" % (kind, oid >> 25, self.job)
        if file not in self.names:
            data = read(self.folder, file)
            check_header(file, data, NAME_HEADERS[(kind, self.unicode)])
            self.names[file] = data
        data = self.names[file]
        if ref < HEADER or ref + NAME_HEAD.size > len(data):
            raise LayoutError("%s: name reference %d is outside the file" % (file, ref))
        length, _ = NAME_HEAD.unpack_from(data, ref)
        if length < NAME_HEAD.size or length > 520 or ref + length > len(data):
            raise LayoutError("%s: name record at %d has length %d" % (file, ref, length))
        raw = data[ref + NAME_HEAD.size:ref + length]
        return raw.decode("utf-16-le") if self.unicode else raw.decode("latin-1")

    def tree(self):
        lines = []
        seen = set()
        # Depth-first from directory 0, with an explicit stack.
        stack = [("D", 0, "")]
        while stack:
            kind, oid, parent_path = stack.pop()
            if (kind, oid) in seen:
                raise LayoutError("object %s%d is met twice" % (kind, oid))
            seen.add((kind, oid))
            r = self.record(kind, oid)
            (parent, next_dir, sub_dir, file, older, scan, size, ref, cat_job, snap_job, deleted, created, changed,
             accessed, flags, attributes) = r
            name = self.name(kind, oid, ref)
            path = name if not parent_path else parent_path + "/" + name
            if oid == 0 and kind == "D":
                path = ""
            inode, parent_inode = struct.unpack_from("<QQ", scan)
            lines.append("%s %s|%d|%#x|%d|%d|%d|%d|%d|%d" % (
                "d" if kind == "D" else "f", path, size if kind == "F" else 0, attributes, created, changed,
                accessed, inode & 0xFFFFFFFFFFFF, parent_inode & 0xFFFFFFFFFFFF, deleted))
            if kind == "D":
                children = []
                f = file
                while f != NONE:
                    if ("F", f) in seen or len(children) > len(self.files["FILES.DAT"]):
                        raise LayoutError("file chain of directory %d comes back to %d" % (oid, f))
                    children.append(("F", f, path))
                    f = self.record("F", f)[3]
                d = sub_dir
                subs = []
                while d != NONE:
                    if ("D", d) in seen or any(x[1] == d for x in subs):
                        raise LayoutError("directory chain of %d comes back to %d" % (oid, d))
                    subs.append(("D", d, path))
                    d = self.record("D", d)[1]
                for c in reversed(subs + children):
                    stack.append(c)
        return lines


def versions(folder):
    data = read(folder, "INCREMENTS.LST")
    check_header("INCREMENTS.LST", data, HEADERS["INCREMENTS.LST"])
    if (len(data) - HEADER) % INCREMENT.size:
        raise LayoutError("INCREMENTS.LST: a short entry")
    return ["%d %d %d %d %d" % INCREMENT.unpack_from(data, at)[1:]
            for at in range(HEADER, len(data), INCREMENT.size)]


def main(argv):
    if len(argv) != 3 or argv[1] not in ("tree", "versions"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        lines = Catalog(argv[2]).tree() if argv[1] == "tree" else versions(argv[2])
    except LayoutError as e:
        print("catalog_reader: %s" % e, file=sys.stderr)
        return 1
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
