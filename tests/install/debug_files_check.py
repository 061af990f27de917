#!/usr/bin/env python3
"""Checks a shipped DLL against the debug files beside it.

usage: debug_files_check.py OBJDUMP DLL PDB DEBUG_FILE

- the DLL is stripped: no symbol table and no DWARF sections;
- it carries no signature (unsigned is the default build);
- its CodeView record names the PDB by file name, and the PDB's GUID and age are the ones in
  the record, so Windows debuggers accept it for this DLL;
- its .gnu_debuglink names the DWARF file beside it with that file's CRC, and that file has
  the DWARF.
"""
import os
import re
import struct
import subprocess
import sys
import zlib

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


class Pe:
    def __init__(self, data):
        self.data = data
        lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        _, sections, _, self.symbol_table, self.symbols, optional_size, _ = struct.unpack_from(
            "<HHIIIHH", data, lfanew + 4)
        optional = lfanew + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.directory = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("ascii")
            if name.startswith("/"):  # a long name, kept in the string table after the symbols
                strings = self.symbol_table + 18 * self.symbols
                name_at = strings + int(name[1:])
                name = data[name_at:data.index(b"\0", name_at)].decode("ascii")
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, rva, max(size, raw_size), raw, raw_size))

    def offset(self, rva):
        for _, start, size, raw, _ in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"rva {rva:#x} outside every section")


def codeview_record(pe):
    rva, size = pe.directory[6]
    if size == 0:
        return None
    at = pe.offset(rva)
    for entry in range(size // 28):
        kind, data_size, _, raw = struct.unpack_from("<IIII", pe.data, at + 28 * entry + 12)
        record = pe.data[raw:raw + data_size]
        if kind == 2 and record[:4] == b"RSDS":
            guid, age = record[4:20], struct.unpack_from("<I", record, 20)[0]
            return guid, age, record[24:].split(b"\0")[0].decode("utf-8", "replace")
    return None


def pdb_identity(path):
    """GUID and age from the PDB information stream (stream 1) of an MSF 7.00 file."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"):
        return None
    block, _, _, directory_bytes, _, map_block = struct.unpack_from("<6I", data, 32)
    blocks_needed = (directory_bytes + block - 1) // block
    directory_blocks = struct.unpack_from(f"<{blocks_needed}I", data, map_block * block)
    directory = b"".join(data[b * block:(b + 1) * block] for b in directory_blocks)
    streams = struct.unpack_from("<I", directory)[0]
    sizes = struct.unpack_from(f"<{streams}I", directory, 4)
    at = 4 + 4 * streams
    stream_blocks = []
    for size in sizes:
        count = 0 if size == 0xFFFFFFFF else (size + block - 1) // block
        stream_blocks.append(struct.unpack_from(f"<{count}I", directory, at))
        at += 4 * count
    info = b"".join(data[b * block:(b + 1) * block] for b in stream_blocks[1])
    _, _, age = struct.unpack_from("<III", info)
    return info[12:28], age


def main():
    objdump, dll, pdb, debug_file = sys.argv[1:5]
    with open(dll, "rb") as f:
        pe = Pe(f.read())

    check(pe.symbols == 0, f"{pe.symbols} symbols left in the DLL")
    sections = subprocess.run([objdump, "-h", dll], check=True, capture_output=True,
                              text=True).stdout
    dwarf = re.findall(r"\s(\.debug_\w+)\s", sections)
    check(not dwarf, f"DWARF sections left in the DLL: {dwarf}")
    check(pe.directory[4] == (0, 0), "the DLL is signed, but unsigned is the default")

    record = codeview_record(pe)
    check(record is not None, "no CodeView record in the DLL's debug directory")
    identity = pdb_identity(pdb)
    check(identity is not None, f"{pdb} is not an MSF 7.00 program database")
    if record is not None and identity is not None:
        guid, age, name = record
        check(re.split(r"[\\/]", name)[-1] == os.path.basename(pdb),
              f"the DLL names its PDB {name!r}")
        check((guid, age) == identity, "the PDB's GUID and age are not the DLL's")

    link = [s for s in pe.sections if s[0] == ".gnu_debuglink"]
    check(len(link) == 1, "no .gnu_debuglink section")
    if link:
        _, _, _, raw, raw_size = link[0]
        body = pe.data[raw:raw + raw_size]
        name = body.split(b"\0")[0].decode("utf-8")
        crc_at = (len(name) + 1 + 3) & ~3
        crc = struct.unpack_from("<I", body, crc_at)[0]
        check(name == os.path.basename(debug_file), f".gnu_debuglink names {name!r}")
        with open(debug_file, "rb") as f:
            check(crc == zlib.crc32(f.read()), ".gnu_debuglink's CRC is not the debug file's")
    debug_sections = subprocess.run([objdump, "-h", debug_file], check=True, capture_output=True,
                                    text=True).stdout
    check(".debug_info" in debug_sections and ".debug_line" in debug_sections,
          f"{debug_file} has no DWARF")

    for failure in failures:
        print("FAILED:", failure)
    print("debug files:", "all checks passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
