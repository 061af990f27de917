#!/usr/bin/env python3
"""Checks the built Vesk.dll as a host's loader sees it.

usage: dll_headers_test.py OBJDUMP VESK_DLL RESOURCES_DIR

- a 32-bit (PE32, i386) DLL whose export directory is named Vesk.dll;
- exactly the exports of resources/exports.txt, by name, at their ordinals;
- imports only from Windows' own DLLs, none from the compiler's runtime;
- string 1 in Simplified Chinese, Traditional Chinese and US English, with the texts of
  resources/display_names.h, and no other language of it.
"""
import re
import struct
import subprocess
import sys

# Windows' own DLLs that a mingw-w64 build may import from.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll",
               "ucrtbase.dll"}
LANGUAGES = {0x0804: "VESK_DISPLAY_NAME_ZH_CN", 0x0404: "VESK_DISPLAY_NAME_ZH_TW",
             0x0409: "VESK_DISPLAY_NAME_EN_US"}
RT_STRING = 6

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def expected_exports(resources):
    exports = {}
    with open(f"{resources}/exports.txt", encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Za-z_]\w*)\s+(\d+)", line)
            if m:
                exports[m.group(1)] = int(m.group(2))
    return exports


def expected_names(resources):
    with open(f"{resources}/display_names.h", encoding="utf-8") as f:
        header = f.read()
    names = {}
    for language, macro in LANGUAGES.items():
        m = re.search(rf'#define\s+{macro}\s+"([^"]*)"', header)
        names[language] = m.group(1) if m else None
    return names


def check_objdump(objdump, dll, resources):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    check("file format pei-i386" in text, "not a pei-i386 file")
    check(re.search(r"^Magic\s+010b\s+\(PE32\)", text, re.M) is not None, "not PE32")
    check(re.search(r"^\s+DLL$", text, re.M) is not None, "not marked as a DLL")
    check(re.search(r"^Name\s+\S+\s+Vesk\.dll$", text, re.M) is not None,
          "export directory not named Vesk.dll")

    base = re.search(r"Ordinal Base\s+(\d+)", text)
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    check(base is not None and len(table) == 2, "no export table")
    if base is None or len(table) != 2:
        return
    found = {}
    for line in table[1].splitlines()[1:]:
        m = re.match(r"^\s+\[\s*(\d+)\]\s+(\S+)$", line)
        if not m:
            break
        found[m.group(2)] = int(m.group(1)) + int(base.group(1))
    check(found == expected_exports(resources), f"exports {found}")

    imports = [name.lower() for name in re.findall(r"DLL Name: (\S+)", text)]
    check(len(imports) > 0, "no imports found")
    for name in imports:
        check(name in SYSTEM_DLLS, f"imports from {name}")


class Pe:
    def __init__(self, data):
        self.data = data
        lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        check(data[lfanew:lfanew + 4] == b"PE\0\0", "no PE signature")
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data,
                                                                          lfanew + 4)
        check(machine == 0x14C, f"machine {machine:#x}, not i386")
        optional = lfanew + 24
        self.resource_rva = struct.unpack_from("<I", data, optional + 96 + 2 * 8)[0]
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((rva, max(size, raw_size), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"rva {rva:#x} outside every section")

    def directory(self, at):
        """Entries (id, is_directory, offset relative to the resource section) of one level."""
        named, ids = struct.unpack_from("<HH", self.data, at + 12)
        entries = []
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
            entries.append((ident, bool(target & 0x80000000), target & 0x7FFFFFFF))
        return entries


def check_string_table(dll, resources):
    with open(dll, "rb") as f:
        pe = Pe(f.read())
    check(pe.resource_rva != 0, "no resource directory")
    if pe.resource_rva == 0:
        return
    root = pe.offset(pe.resource_rva)
    # String n lives in block n // 16 + 1, at index n % 16.
    blocks = [e for e in pe.directory(root) if e[0] == RT_STRING]
    check(len(blocks) == 1, "no string table")
    if not blocks:
        return
    block = [e for e in pe.directory(root + blocks[0][2]) if e[0] == 1 // 16 + 1]
    check(len(block) == 1, "no string block holding string 1")
    if not block:
        return
    names = expected_names(resources)
    seen = set()
    for language, _, entry in pe.directory(root + block[0][2]):
        seen.add(language)
        rva, size = struct.unpack_from("<II", pe.data, root + entry)
        at = pe.offset(rva)
        strings = []
        for _ in range(16):
            length = struct.unpack_from("<H", pe.data, at)[0]
            strings.append(pe.data[at + 2:at + 2 + 2 * length].decode("utf-16-le"))
            at += 2 + 2 * length
        check(strings[1] == names.get(language),
              f"language {language}: string 1 is {strings[1]!r}, expected "
              f"{names.get(language)!r}")
    check(seen == set(LANGUAGES), f"languages {sorted(seen)}, expected {sorted(LANGUAGES)}")


def main():
    objdump, dll, resources = sys.argv[1:4]
    check_objdump(objdump, dll, resources)
    check_string_table(dll, resources)
    for failure in failures:
        print("FAILED:", failure)
    print("DLL headers:", "all checks passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
