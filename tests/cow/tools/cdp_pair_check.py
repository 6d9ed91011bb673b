#!/usr/bin/env python3
"""Checks a continuous-data pair against the volume it was recorded from.

usage: cdp_pair_check.py DATA.dat DATA.ctl IMAGE FIRST_SECTOR [EXPECTED_ENTRIES]

The .ctl file is an array of 12-byte little-endian entries (u32 time, u64
logical sector); entry i describes the 512 bytes at i*512 of the .dat file.
Each sector must equal the image's sector FIRST_SECTOR + logical.  Prints
"ok N" and exits 0, or prints the first difference and exits 1.
"""
import struct
import sys


def main():
    dat, ctl, image, first = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    expected = int(sys.argv[5]) if len(sys.argv) > 5 else None
    d = open(dat, "rb").read()
    c = open(ctl, "rb").read()
    if len(c) % 12 or len(d) % 512 or len(d) // 512 != len(c) // 12:
        print("sizes", len(d), len(c))
        return 1
    n = len(c) // 12
    if expected is not None and n != expected:
        print("entries", n, "expected", expected)
        return 1
    with open(image, "rb") as img:
        for i in range(n):
            _time, logical = struct.unpack_from("<IQ", c, i * 12)
            img.seek((first + logical) * 512)
            if img.read(512) != d[i * 512:(i + 1) * 512]:
                print("sector", i, "logical", logical, "differs")
                return 1
    print("ok", n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
