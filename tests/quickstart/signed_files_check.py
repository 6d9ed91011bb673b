#!/usr/bin/env python3
"""Checks a data folder's signed files: each file with a ".sig" beside it
must match the signature it holds (the CRC-32 register over the file's bytes
without its final inversion), and each file named after the location folder
must have the same bytes there. Prints one line per fault; exit status 1
when there is one."""
import os
import re
import sys
import zlib


def main():
    data, location, same = sys.argv[1], sys.argv[2], sys.argv[3:]
    faults = []
    for name in sorted(os.listdir(data)):
        if not name.endswith(".sig"):
            continue
        path = os.path.join(data, name[:-4])
        if not os.path.isfile(path):
            continue
        with open(os.path.join(data, name), "rb") as f:
            found = re.search(rb"Siganture\t=\t0x([0-9a-fA-F]+)", f.read())
        with open(path, "rb") as f:
            value = zlib.crc32(f.read()) ^ 0xFFFFFFFF
        if not found or int(found.group(1), 16) != value:
            faults.append("%s does not match its .sig" % name[:-4])
    for name in same:
        with open(os.path.join(data, name), "rb") as a, open(os.path.join(location, name), "rb") as b:
            if a.read() != b.read():
                faults.append("%s differs from its copy at the location" % name)
    print("\n".join(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
