#!/usr/bin/env python3
"""Checks a snapshot's megablock files against the volume it copied.

  snapshot_check.py DUMP[,DUMP...] IMAGE FIRST_SECTOR SECTORS JOB_FOLDER

The first DUMP is the block-map reader's dump of the job, further ones the
dumps of the jobs of its chain that hold some of its blocks. Every entry's
offset must point, in the data file of its megablock in the folder of the
job that holds it (beside JOB_FOLDER), at the volume's block (a short last
block padded with zeros), and every block's signature must be
crc32(block) ^ 0xFFFFFFFF. Prints the number of blocks checked, then, when
more than one job holds them, a line "job J blocks N" per job; status 1 and
a reason on the first difference.
"""
import os
import sys
import zlib

BLOCK = 16384


def main(argv):
    dumps, image, first, sectors, folder = argv[1].split(","), argv[2], int(argv[3]), int(argv[4]), argv[5]
    root = os.path.dirname(os.path.normpath(folder))
    entries, sigs = {}, {}
    for n, dump in enumerate(dumps):
        owner = None
        for line in open(dump):
            w = line.split()
            if w and w[0] == "mb":
                owner = int(w[3])
            elif w and w[0] == "entry" and n == 0:
                entries[int(w[1])] = (int(w[3]), int(w[5]))
            elif w and w[0] == "sig":
                sigs[(owner, int(w[1]), int(w[2]))] = int(w[3])
    blocks = (sectors + 31) // 32
    if sorted(entries) != list(range(blocks)):
        print(f"{len(entries)} entries for {blocks} blocks")
        return 1
    files, held = {}, {}
    with open(image, "rb") as volume:
        for b in range(blocks):
            offset, job = entries[b]
            held[job] = held.get(job, 0) + 1
            mb = b // 8192
            if (job, mb) not in files:
                files[(job, mb)] = open(f"{root}/JOB{job}/MBLK{mb:04x}.DAT", "rb").read()
            volume.seek((first + b * 32) * 512)
            want = volume.read(min(BLOCK, (sectors - b * 32) * 512)).ljust(BLOCK, b"\0")
            got = files[(job, mb)][offset * 512:offset * 512 + BLOCK]
            if got != want:
                print(f"block {b} differs at offset {offset}")
                return 1
            if sigs.get((job, mb, offset // 32), 0) != zlib.crc32(want) ^ 0xFFFFFFFF:
                print(f"block {b} signature {sigs.get((job, mb, offset // 32))}")
                return 1
    print(blocks)
    if len(held) > 1:
        for job in sorted(held):
            print(f"job {job} blocks {held[job]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
