#!/usr/bin/env python3
"""An independent reader of the job history file: prints one line
"<id>\t<key>\t<value>" per property of every record, records by ascending
ID, keys in byte order; free slots are skipped. Exit 1 on a malformed slot."""
import re
import sys

HEADER, SLOT = 1024, 2048


def slots(data):
    for n in range((len(data) - HEADER + SLOT - 1) // SLOT):
        yield data[HEADER + n * SLOT:HEADER + (n + 1) * SLOT]


def parse(slot):
    if slot.startswith(b"[EMPTY"):
        return None
    m = re.match(rb"\[JOB(-?\d+)\]\n", slot)
    if not m or len(slot) != SLOT or slot[-1:] != b"\n":
        raise ValueError("bad slot %r" % slot[:20])
    props, pos = {}, m.end()
    while pos < SLOT - 1:
        end = slot.index(b"\n", pos)
        line = slot[pos:end]
        if b"\t" not in line:
            if slot[pos:].strip(b" \n"):
                raise ValueError("garbage after the properties")
            break
        key, sep, value = line.partition(b"\t=\t")
        if not sep or not key or b"\t" in key:
            raise ValueError("bad line %r" % line)
        props[key] = value
        pos = end + 1
    return int(m.group(1)) & 0xFFFFFFFF, props


def main():
    data = open(sys.argv[1], "rb").read()
    records = {}
    for slot in slots(data):
        r = parse(slot)
        if r:
            records[r[0]] = r[1]
    out = sys.stdout.buffer
    for rid in sorted(records):
        for key in sorted(records[rid]):
            out.write(b"%d\t%s\t%s\n" % (rid, key, records[rid][key]))


if __name__ == "__main__":
    try:
        main()
    except ValueError as e:
        print(e, file=sys.stderr)
        sys.exit(1)
