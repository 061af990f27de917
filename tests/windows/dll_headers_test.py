#!/usr/bin/env python3
"""Checks the built Vesk.dll as a host's loader sees it.

usage: dll_headers_test.py OBJDUMP VESK_DLL RESOURCES_DIR VERSION DESCRIPTION BITS BUILD

- a 32-bit (PE32, i386) or, with BITS 64, a 64-bit (PE32+, x86-64) DLL whose export directory
  is named Vesk.dll, for Windows 6.0 (Vista) and later;
- exactly the exports of resources/exports.txt, by name, at their ordinals;
- imports only from Windows' own DLLs, none from the compiler's runtime, and none of the
  functions that the compiler's thread runtime and unwinder bring in: with them each load takes
  a TLS index and handles that no unload gives back;
- string 1 in Simplified Chinese, Traditional Chinese and US English, with the texts of
  resources/display_names.h, and no other language of it;
- a version resource whose product version is VERSION and whose file version is VERSION with
  the build number BUILD as its fourth part (so that two builds can be told apart), as numbers
  and as text, with the English display name as the product name and DESCRIPTION as the file
  description.
"""
import re
import struct
import subprocess
import sys

# Windows' own DLLs that a mingw-w64 build may import from.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll",
               "ucrtbase.dll"}
# What winpthreads (the once-guard around the unwinder's frame registration, its thread and
# semaphore handling) and the unwinder import; the library itself calls none of them.
RUNTIME_ONLY_IMPORTS = {"TlsAlloc", "TlsSetValue", "CreateSemaphoreA", "CreateSemaphoreW",
                        "ReleaseSemaphore", "DuplicateHandle", "SuspendThread",
                        "GetThreadContext", "SetThreadContext", "AddVectoredExceptionHandler",
                        "_beginthreadex", "_endthreadex"}
LANGUAGES = {0x0804: "VESK_DISPLAY_NAME_ZH_CN", 0x0404: "VESK_DISPLAY_NAME_ZH_TW",
             0x0409: "VESK_DISPLAY_NAME_EN_US"}
RT_STRING = 6
RT_VERSION = 16
# What tells the two widths apart: objdump's format, the optional header's magic, the machine,
# and where the data directories start in the optional header.
WIDTHS = {
    32: {"format": "pei-i386", "magic": r"010b\s+\(PE32\)", "machine": 0x14C, "directories": 96},
    64: {"format": "pei-x86-64", "magic": r"020b\s+\(PE32\+\)", "machine": 0x8664,
         "directories": 112},
}
width = WIDTHS[32]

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
    check(f"file format {width['format']}" in text, f"not a {width['format']} file")
    check(re.search(rf"^Magic\s+{width['magic']}", text, re.M) is not None,
          f"not {width['magic']}")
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
    functions = set(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", text, re.M))
    check("CreateEventA" in functions and "LoadStringA" in functions,
          "import functions not found")
    for function in RUNTIME_ONLY_IMPORTS & functions:
        check(False, f"imports {function}, which only the compiler's runtime calls")


class Pe:
    def __init__(self, data):
        self.data = data
        lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        check(data[lfanew:lfanew + 4] == b"PE\0\0", "no PE signature")
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data,
                                                                          lfanew + 4)
        check(machine == width["machine"], f"machine {machine:#x}, not {width['machine']:#x}")
        optional = lfanew + 24
        self.os_version = struct.unpack_from("<HH", data, optional + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, optional + 48)
        self.resource_rva = struct.unpack_from("<I", data,
                                               optional + width["directories"] + 2 * 8)[0]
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


def version_node(data, at):
    """One node of a version resource: (key, value bytes, children), each child a node."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < end:
        node = version_node(data, child)
        children.append(node)
        child = (child + struct.unpack_from("<H", data, child)[0] + 3) & ~3
    return key, value, children


def first_leaf(pe, root, kind):
    """The data of the first resource of a type: (language, bytes)."""
    entries = [e for e in pe.directory(root) if e[0] == kind]
    if not entries:
        return None
    names = pe.directory(root + entries[0][2])
    languages = pe.directory(root + names[0][2])
    rva, size = struct.unpack_from("<II", pe.data, root + languages[0][2])
    at = pe.offset(rva)
    return languages[0][0], pe.data[at:at + size]


def check_version_resource(dll, resources, version, description, build):
    with open(dll, "rb") as f:
        pe = Pe(f.read())
    check(pe.os_version == (6, 0) and pe.subsystem_version == (6, 0),
          f"OS version {pe.os_version}, subsystem version {pe.subsystem_version}, expected 6.0")
    if pe.resource_rva == 0:
        return
    leaf = first_leaf(pe, pe.offset(pe.resource_rva), RT_VERSION)
    check(leaf is not None, "no version resource")
    if leaf is None:
        return
    key, fixed, children = version_node(leaf[1], 0)
    check(key == "VS_VERSION_INFO", f"version resource key {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    check(signature == 0xFEEF04BD, "no fixed file information")
    numbers = [int(part) for part in version.split(".")]
    product = ((numbers[0] << 16) | numbers[1], numbers[2] << 16)
    check((file_ms, file_ls) == (product[0], product[1] | int(build)),
          f"file version {file_ms:#x}.{file_ls:#x}, expected build {build}")
    check((product_ms, product_ls) == product, f"product version {product_ms:#x}.{product_ls:#x}")
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                for name, text, _ in values:
                    strings[name] = text.decode("utf-16-le").rstrip("\0")
    english = expected_names(resources)[0x0409]
    for name, wanted in (("FileVersion", f"{version}.{build}"), ("ProductVersion", version),
                         ("ProductName", english), ("FileDescription", description),
                         ("OriginalFilename", "Vesk.dll")):
        check(strings.get(name) == wanted,
              f"version string {name} is {strings.get(name)!r}, expected {wanted!r}")


def main():
    global width
    objdump, dll, resources, version, description, bits, build = sys.argv[1:8]
    width = WIDTHS[int(bits)]
    check_objdump(objdump, dll, resources)
    check_string_table(dll, resources)
    check_version_resource(dll, resources, version, description, build)
    for failure in failures:
        print("FAILED:", failure)
    print("DLL headers:", "all checks passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
