#!/usr/bin/env python3
"""Checks a snapshot's megablock files against the volume it copied.

  snapshot_check.py DUMP IMAGE FIRST_SECTOR SECTORS JOB_FOLDER

DUMP is the block-map reader's dump of the job. Every entry's offset must
point, in its megablock's data file, at the volume's block (a short last
block padded with zeros), and every block's signature must be
crc32(block) ^ 0xFFFFFFFF. Prints the number of blocks checked; status 1
and a reason on the first difference.
"""
import sys
import zlib

BLOCK = 16384


def main(argv):
    dump, image, first, sectors, folder = argv[1], argv[2], int(argv[3]), int(argv[4]), argv[5]
    entries, sigs = {}, {}
    for line in open(dump):
        w = line.split()
        if w and w[0] == "entry":
            entries[int(w[1])] = (int(w[3]), int(w[5]))
        elif w and w[0] == "sig":
            sigs[(int(w[1]), int(w[2]))] = int(w[3])
    blocks = (sectors + 31) // 32
    if sorted(entries) != list(range(blocks)):
        print(f"{len(entries)} entries for {blocks} blocks")
        return 1
    files = {}
    with open(image, "rb") as volume:
        for b in range(blocks):
            offset, job = entries[b]
            mb = b // 8192
            if mb not in files:
                files[mb] = open(f"{folder}/MBLK{mb:04x}.DAT", "rb").read()
            volume.seek((first + b * 32) * 512)
            want = volume.read(min(BLOCK, (sectors - b * 32) * 512)).ljust(BLOCK, b"\0")
            got = files[mb][offset * 512:offset * 512 + BLOCK]
            if got != want:
                print(f"block {b} differs at offset {offset}")
                return 1
            if sigs.get((mb, offset // 32), 0) != zlib.crc32(want) ^ 0xFFFFFFFF:
                print(f"block {b} signature {sigs.get((mb, offset // 32))}")
                return 1
    print(blocks)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
