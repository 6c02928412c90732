#!/usr/bin/env python3
"""Reads the version resource of a Windows program back and checks that it
names the version and the program: check_version_resource.py EXE VERSION"""

import sys

import pefile


def string_table(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def main():
    exe, version = sys.argv[1], sys.argv[2]
    pe = pefile.PE(exe)
    strings = string_table(pe)
    expected = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": "measconv",
        "OriginalFilename": "measconv.exe",
    }
    problems = ["%s is %r, not %r" % (key, strings.get(key), value)
                for key, value in expected.items() if strings.get(key) != value]
    for key in ("FileDescription", "LegalCopyright"):
        if not strings.get(key):
            problems.append("%s is missing" % key)
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [int(n) for n in version.split(".")] + [0]
    if (fixed.FileVersionMS, fixed.FileVersionLS) != (numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]):
        problems.append("the fixed file version is not %s" % version)
    for key in sorted(strings):
        print("%s: %s" % (key, strings[key]))
    if problems:
        sys.exit("%s: %s" % (exe, "; ".join(problems)))


if __name__ == "__main__":
    main()
