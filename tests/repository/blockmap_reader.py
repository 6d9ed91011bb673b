#!/usr/bin/env python3
"""An independent reader of the block-map files of a repository folder.

Written from the record layouts alone (it shares no code with the server), so
that tests can check what the block-map library wrote, and later the data
mover's tests what it reads:

  JOB<j>/BITMAP.DAT      "VESRION 1.1" then 8208-byte records (the older form
                         has no text; its non-zero owners mean the volume's job)
  JOB<j>/MBLK%04x.CTL    the 74,240-byte look-up table of one megablock
  JOB<j>/MBLK%04x.SIG    the 32,780-byte signature table, ending 0x12344321

Commands:
  hash PATH JOB          the identity hash of a volume (path with its
                         terminating zero, job), in decimal
  dump ROOT JOB          every stored megablock of the job's volume: its owner,
                         the counters of the job's own tables, every valid
                         entry and every non-zero signature, one per line
Any file that breaks its layout ends the program with status 1 and a reason.
"""
import struct
import sys
import zlib

BLOCKS_IN_MEGABLOCK = 8192
MEGABLOCKS_IN_RECORD = 1024
LUT_SIZE = 74240
LUT_HEAD = struct.Struct("<5I")
LUT_ENTRY = struct.Struct("<IIB")
LUT_ENTRIES_AT = 20
SIG_SIZE = 32780
SIG_END_MARK = 0x12344321
RECORD_SIZE = 8208
RECORD_ENTRIES_AT = 16
VERSION_TEXT = b"VESRION 1.1"
INVALID = 0xFFFFFFFF


class LayoutError(Exception):
    pass


def identity_hash(path: bytes, job: int) -> int:
    """The volume identity hash: the reflected CRC-32 without inversions over
    the path folded to upper case (backslash to slash), from 0xDADDADDA, plus
    job * 5877. zlib's CRC-32 inverts before and after, so both are undone."""
    folded = bytes(
        (b - 32 if 0x61 <= b <= 0x7A else 0x2F if b == 0x5C else b) for b in path
    )
    raw = zlib.crc32(folded, 0xDADDADDA ^ 0xFFFFFFFF) ^ 0xFFFFFFFF
    return (raw + job * 5877) & 0xFFFFFFFF


def read_file(root, job, name):
    try:
        with open(f"{root}/JOB{job}/{name}", "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def read_bitmap(root, job):
    """The owners of the volume's megablocks: {megablock: owner}."""
    data = read_file(root, job, "BITMAP.DAT")
    if data is None:
        raise LayoutError(f"JOB{job}/BITMAP.DAT is missing")
    older = not data.startswith(VERSION_TEXT)
    body = data if older else data[len(VERSION_TEXT):]
    owners = {}
    for n in range(len(body) // RECORD_SIZE):
        record = body[n * RECORD_SIZE:(n + 1) * RECORD_SIZE]
        (first,) = struct.unpack_from("<I", record, 0)
        if first != n * MEGABLOCKS_IN_RECORD:
            raise LayoutError(f"JOB{job}/BITMAP.DAT record {n} starts at megablock {first}")
        if any(record[4:RECORD_ENTRIES_AT]):
            raise LayoutError(f"JOB{job}/BITMAP.DAT record {n} has a non-zero reserved head")
        for i in range(MEGABLOCKS_IN_RECORD):
            owner, reserved = struct.unpack_from("<II", record, RECORD_ENTRIES_AT + 8 * i)
            if reserved:
                raise LayoutError(f"JOB{job}/BITMAP.DAT megablock {first + i} has a non-zero reserved word")
            if owner:
                owners[first + i] = job if older else owner
    return owners


def read_lut(root, job, megablock):
    name = "MBLK%04x.CTL" % megablock
    data = read_file(root, job, name)
    if data is None or len(data) != LUT_SIZE:
        raise LayoutError(f"JOB{job}/{name} is missing or not {LUT_SIZE} bytes")
    _, written, number, valid, _ = LUT_HEAD.unpack_from(data, 0)
    if number != megablock:
        raise LayoutError(f"JOB{job}/{name} describes megablock {number}")
    entries = [LUT_ENTRY.unpack_from(data, LUT_ENTRIES_AT + 9 * i) for i in range(BLOCKS_IN_MEGABLOCK)]
    return written, valid, entries


def read_signatures(root, job, megablock):
    """The signatures of a table, or zeros without a signature file."""
    name = "MBLK%04x.SIG" % megablock
    data = read_file(root, job, name)
    if data is None:
        return [0] * BLOCKS_IN_MEGABLOCK
    if len(data) != SIG_SIZE:
        raise LayoutError(f"JOB{job}/{name} is not {SIG_SIZE} bytes")
    head_job, head_megablock = struct.unpack_from("<II", data, 0)
    (end,) = struct.unpack_from("<I", data, SIG_SIZE - 4)
    if end != SIG_END_MARK:
        raise LayoutError(f"JOB{job}/{name} ends with {end:#x}")
    if (head_job, head_megablock) != (job, megablock):
        raise LayoutError(f"JOB{job}/{name} names job {head_job} megablock {head_megablock}")
    return list(struct.unpack_from("<%dI" % BLOCKS_IN_MEGABLOCK, data, 8))


def dump(root, job):
    lines = []
    for megablock, owner in sorted(read_bitmap(root, job).items()):
        lines.append(f"mb {megablock} owner {owner}")
        written, valid, entries = read_lut(root, owner, megablock)
        if owner == job:
            lines.append(f"counters {megablock} written {written} valid {valid}")
        for i, (offset, holder, state) in enumerate(entries):
            if offset != INVALID and holder != INVALID:
                block = megablock * BLOCKS_IN_MEGABLOCK + i
                lines.append(f"entry {block} offset {offset} job {holder} state {state}")
        for i, signature in enumerate(read_signatures(root, owner, megablock)):
            if signature:
                lines.append(f"sig {megablock} {i} {signature}")
    return lines


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == "hash":
            print(identity_hash(argv[2].encode() + b"\0", int(argv[3])))
        elif len(argv) == 4 and argv[1] == "dump":
            print("\n".join(dump(argv[2], int(argv[3]))))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except LayoutError as e:
        print(f"layout error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
