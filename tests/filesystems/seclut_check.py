#!/usr/bin/env python3
"""Checks an NTFS security look-up file against the $Secure:$SDS stream.

usage: seclut_check.py LUT SDS

The look-up file: a 64-byte header naming the NTFS security look-up table,
the lowest and highest security id (u32 each) at 64, then 16-byte entries
{u32 id, u64 offset, u32 length}. Each entry must frame an entry of the
descriptor stream whose 20-byte header {hash, id, u64 offset, u32 length}
carries the same id, offset and length; the range words must be the lowest
and highest id of the entries. Exit status 0 when all holds.
"""
import struct
import sys


def main():
    lut = open(sys.argv[1], "rb").read()
    sds = open(sys.argv[2], "rb").read()
    errors = []
    if len(lut) < 72 or b"NTFS SECURITY LUT" not in lut[:64]:
        print("bad header")
        return 1
    low, high = struct.unpack_from("<II", lut, 64)
    body = lut[72:]
    if len(body) % 16:
        errors.append("entries not a multiple of 16 bytes")
    ids = []
    for at in range(0, len(body) - len(body) % 16, 16):
        sid, offset, length = struct.unpack_from("<IQI", body, at)
        ids.append(sid)
        if offset + length > len(sds) or length < 20:
            errors.append("entry %d outside the stream" % sid)
            continue
        _, sid2, offset2, length2 = struct.unpack_from("<IIQI", sds, offset)
        if (sid2, offset2, length2) != (sid, offset, length):
            errors.append("entry %d frames %r" % (sid, (sid2, offset2, length2)))
    if not ids:
        errors.append("no entries")
    elif (low, high) != (min(ids), max(ids)):
        errors.append("range %r, ids from %d to %d" % ((low, high), min(ids), max(ids)))
    if ids != sorted(ids):
        errors.append("entries not in id order")
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
