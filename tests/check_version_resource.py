#!/usr/bin/env python3
"""Reads the version resource of a Windows program back and checks that it
names the version and the program, and that its manifest has it run as the
user who starts it and, for measconv.exe, open long paths and has an icon:
check_version_resource.py EXE VERSION [ORIGINAL_FILENAME]"""

import sys

import pefile


def string_table(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def manifest(pe):
    """The text of the manifest the system reads as the process starts."""
    for kind in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries:
        if kind.id != pefile.RESOURCE_TYPE["RT_MANIFEST"]:
            continue
        for entry in kind.directory.entries:
            if entry.id == 1:
                data = entry.directory.entries[0].data.struct
                return pe.get_data(data.OffsetToData, data.Size).decode()
    return ""


def has_icon(pe):
    """True where the program has an icon group, as Explorer reads it."""
    return any(kind.id == pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
               for kind in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries)


def main():
    exe, version = sys.argv[1], sys.argv[2]
    original_filename = sys.argv[3] if len(sys.argv) > 3 else "measconv.exe"
    pe = pefile.PE(exe)
    strings = string_table(pe)
    expected = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": "measconv",
        "OriginalFilename": original_filename,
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
    text = manifest(pe)
    needed_in_manifest = ['level="asInvoker"']
    if original_filename == "measconv.exe":
        needed_in_manifest.append("<ws2:longPathAware>true</ws2:longPathAware>")
    for needed in needed_in_manifest:
        if needed not in text:
            problems.append("the manifest lacks %s" % needed)
    if original_filename == "measconv.exe" and not has_icon(pe):
        problems.append("it has no icon (RT_GROUP_ICON)")
    for key in sorted(strings):
        print("%s: %s" % (key, strings[key]))
    if problems:
        sys.exit("%s: %s" % (exe, "; ".join(problems)))


if __name__ == "__main__":
    main()
