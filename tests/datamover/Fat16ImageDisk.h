// A server image disk for the snapshot tests: a DOS partition table with
// one FAT16 partition made by mkfs.fat, its OEM name set to "MSDOS5.0" so
// that a snapshot of it needs no file-system reader. The tests write their
// own pattern into it afterwards.
#pragma once

#include <string>

#include "common/QuietShell.h"
#include "platform/WinTypes.h"

// A disk image of diskSectors sectors whose partition starts at first and
// holds sectors sectors; 0 when made.
inline int MakeFat16ImageDisk(const std::string& image, QWORD first, QWORD sectors, QWORD diskSectors) {
  const std::string f = std::to_string(first);
  return Sh("truncate -s " + std::to_string(diskSectors * 512) + " " + image +
            "; printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=" + f + ", size=" + std::to_string(sectors) +
            ", type=6\\n' | sfdisk -q " + image + "; mkfs.fat -F 16 --offset " + f + " " + image + " " +
            std::to_string(sectors / 2) + "; printf 'MSDOS5.0' | dd of=" + image +
            " bs=1 seek=" + std::to_string(first * 512 + 3) + " conv=notrunc");
}

// Writes the snapshot tests' pattern into the partition at first of
// sectors: from 4 MiB into it to its end, every 4 KB names its own number
// (from 0, four bytes little-endian, repeated); 0 when written.
inline int WriteNumberedBlocks(const std::string& image, QWORD first, QWORD sectors) {
  return Sh("python3 -c \"import sys\nf=open(sys.argv[1],'r+b')\nf.seek(" + std::to_string(first * 512 + 4194304) +
            ")\nn=" + std::to_string((sectors * 512 - 4194304) / 4096) +
            "\nf.write(b''.join(i.to_bytes(4,'little')*1024 for i in range(n)))\" " + image);
}
