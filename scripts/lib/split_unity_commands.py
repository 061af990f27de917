#!/usr/bin/env python3
"""Writes a compile database with one command per source file from one whose targets are
compiled in batches (CMake's unity builds): each source of a batch gets the batch's command,
with the source in the batch file's place. The analyzers read the sources one by one.

    split_unity_commands.py IN_COMPILE_COMMANDS OUT_COMPILE_COMMANDS
"""
import json
import re
import sys

INCLUDE = re.compile(r'^\s*#include\s+"([^"]+)"')


def sources_of(batch_file):
    with open(batch_file, encoding="utf-8") as text:
        return [m.group(1) for m in map(INCLUDE.match, text) if m]


def split(entries):
    for entry in entries:
        batch = entry["file"]
        if "/Unity/unity_" not in batch:
            yield entry
            continue
        for source in sources_of(batch):
            one = dict(entry, file=source)
            if "command" in one:
                one["command"] = one["command"].replace(batch, source)
            if "arguments" in one:
                one["arguments"] = [source if a == batch else a for a in one["arguments"]]
            yield one


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with open(argv[1], encoding="utf-8") as text:
        entries = json.load(text)
    with open(argv[2], "w", encoding="utf-8") as out:
        json.dump(list(split(entries)), out, indent=1)


if __name__ == "__main__":
    main(sys.argv)
