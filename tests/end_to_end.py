#!/usr/bin/env python3
"""End-to-end tests of measconv: the real program, run in a fresh directory
for every case, with its standard output, its messages, its exit status and
every file it leaves behind compared byte for byte."""

import argparse
import fcntl
import grp
import os
import pwd
import random
import re
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import tty
import unittest

from skip_reasons import SkipReasonsRunner

HEADER = b"".join(b"header line %d\tneutral text\t%d\n" % (n, n) for n in range(1, 22))


def lvm(*rows):
    """A measurement file: the header, then the given data lines."""
    return HEADER + b"".join(rows)


def without_leak_checks():
    """The environment for a run under strace or without /proc, where a
    sanitizer build's leak check cannot work and says so."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ, ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")


def crlf(data):
    return data.replace(b"\n", b"\r\n")


class Dir:
    def __repr__(self):
        return "Dir()"

    def __eq__(self, other):
        return isinstance(other, Dir)


class Fifo:
    def __repr__(self):
        return "Fifo()"

    def __eq__(self, other):
        return isinstance(other, Fifo)


class Link:
    def __init__(self, target):
        self.target = target

    def __repr__(self):
        return "Link(%r)" % self.target

    def __eq__(self, other):
        return isinstance(other, Link) and other.target == self.target


class Device:
    """A character device node, made with mknod (root only)."""

    def __init__(self, major, minor):
        self.major = major
        self.minor = minor

    def __repr__(self):
        return "Device(%d, %d)" % (self.major, self.minor)

    def __eq__(self, other):
        return isinstance(other, Device) and (other.major, other.minor) == (self.major, self.minor)


DEV_NULL = Device(1, 3)
DEV_FULL = Device(1, 7)


class HardLink:
    """Made as a hard link to another entry; afterwards just its bytes."""

    def __init__(self, target):
        self.target = target


class Owned:
    """A file of another user's (made as root)."""

    def __init__(self, data, uid, mode=None):
        self.data = data
        self.uid = uid
        self.mode = mode


class Mode:
    """A file with the given permission bits."""

    def __init__(self, data, mode):
        self.data = data
        self.mode = mode


class Case:
    def __init__(self, title, before=None, stdout=b"", stderr=b"", status=0,
                 created=None, removed=(), args=(), listing=None,
                 stdout_path=None, unprivileged=False, dir_mode=None,
                 platforms=("posix", "windows"), windows=None, outside=None, env=None, owners=None):
        self.title = title
        self.before = before or {}
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.created = created or {}
        self.removed = removed
        self.args = list(args)
        self.listing = listing
        self.stdout_path = stdout_path
        self.unprivileged = unprivileged
        self.dir_mode = dir_mode
        self.platforms = platforms
        # Files beside the working directory, which the run must leave as
        # they are.
        self.outside = outside or {}
        # What differs on Windows, where text streams write CR LF.
        self.windows = windows or {}
        # Settings of the test builds, such as MEASCONV_TEST_REPARSE_TAGS.
        self.env = env or {}
        # Owners the files must still have after the run.
        self.owners = owners or {}


def shared_note(earlier, data_file):
    """The note on a measurement file whose data file an earlier one gave."""
    return b"Same data file as %s: %s now holds this file's data, not that one's" % (
        os.fsencode(earlier), os.fsencode(data_file))


def long_name(length, start="", filler="abcdefghijklmnopqrstuvwxyz0123456789"):
    """A measurement file name of length characters: start, filler, .lvm."""
    stem = start + "".join(filler[i % len(filler)] for i in range(length - 4 - len(start)))
    return stem + ".lvm"


def data_name(name):
    """The naming rule, as a user reads it: the base before the first dot
    kept, up to three characters after each dot turned into "dat", a fourth
    ending the name."""
    out, after_dot = "", None
    for c in name:
        if c == ".":
            after_dot = 0
        elif after_dot is not None:
            if after_dot == 3:
                break
            c = "dat"[after_dot]
            after_dot += 1
        out += c
    return out


def utf8_name(length):
    """A name of length bytes in UTF-8, with letters of two, three and four
    bytes."""
    name = long_name(24, "2019-03-26 Größe 測定 𝜇")
    while len((name + "ä").encode()) + 4 <= length:
        name = name[:-4] + "ä.lvm"
    return name[:-4] + "_" * (length - len(name.encode())) + ".lvm"


# Names as labs give them: dates, set-ups, operators, several dots.
LONG_NAMES = [long_name(n, "%d 2019-03-26 Plant Operation I [Reactor Operator]%s" % (n, dots), " run(x)")
              for n, dots in ((64, " v1.2 "), (100, ""), (120, " v1.2 "), (200, " v1.2.3 "), (255, ""))]
LONG_UTF8_NAME = utf8_name(255)
LONGEST_LISTED = 255 * 4
# A name in the listing longer than any file system reports, cut inside a
# two-byte letter where it is shown.
OVERLONG_UTF8 = "x" + "xx\u00e4\u00e4" * 200
OVERLONG_UTF8_SHOWN = "x" + "xx\u00e4\u00e4" * 169 + "xx\u00e4"
# Longer than ext4 allows, and within what CIFS, VFAT and exFAT names take.
NAME_OF_700 = long_name(700)

def windows_path(path):
    """A path of this machine as Wine's programs name it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def listing_order(names):
    """The stand-in's order: upper-cased bytes first, raw bytes on a tie."""
    return sorted(names, key=lambda name: (os.fsencode(name).upper(), os.fsencode(name)))


# Stands in a message for the path of the folder the case runs in.
WORK = b"<work>"

# Standard output a pipe whose reading end is closed.
CLOSED_PIPE = "closed pipe"

# What Wine's command interpreter says when "dir" finds nothing.
WINE_NOTHING_FOUND = b"File not found.\r\n\r\n"

CASES = [
    Case("an empty directory lists nothing and leaves no listing",
         windows=dict(stderr=WINE_NOTHING_FOUND)),
    Case("two files are converted in listing order",
         before={"a.lvm": lvm(b"0.000\t1.5\t2.5\n", b"0.001\t1.6\t2.6\n"),
                 "b.lvm": lvm(b"0\t\t7\n")},
         stdout=b"a.lvm, a.dat\n\nb.lvm, b.dat\n\n",
         created={"a.dat": b"1.5, 2.5\n1.6, 2.6\n", "b.dat": b", 7\n"}),
    Case("an existing data file is emptied and rewritten",
         before={"run1.lvm": lvm(b"0\t1\n"), "run1.dat": b"old contents that are longer\n"},
         stdout=b"run1.lvm, run1.dat\n\n",
         created={"run1.dat": b"1\n"}),
    Case("a stale listing is replaced and removed",
         before={"$temp.txt": b"ghost.lvm\n", "a.lvm": lvm(b"0\t1\n")},
         stdout=b"a.lvm, a.dat\n\n",
         created={"a.dat": b"1\n"}, removed=["$temp.txt"]),
    Case("arguments change nothing",
         before={"a.lvm": lvm(b"0\t1\n")}, args=["--help", "-x", "b.lvm", "/"],
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"}),
    Case("an upper-case name keeps its base and gets a lower-case extension",
         before={"RUN.LVM": lvm(b"0\t1\t2\n")},
         stdout=b"RUN.LVM, RUN.dat\n\n", created={"RUN.dat": b"1, 2\n"}),
    Case("names are listed by their upper-cased bytes",
         before={"c.LVM": lvm(b"0\tc\n"), "_x.lvm": lvm(b"0\tx\n"),
                 "b.lvm": lvm(b"0\tb\n"), "A.lvm": lvm(b"0\ta\n")},
         stdout=b"A.lvm, A.dat\n\nb.lvm, b.dat\n\nc.LVM, c.dat\n\n_x.lvm, _x.dat\n\n",
         created={"A.dat": b"a\n", "b.dat": b"b\n", "c.dat": b"c\n", "_x.dat": b"x\n"},
         platforms=("posix",)),
    Case("only names ending in .lvm are taken, hidden ones left out",
         before={"data.lvm": lvm(b"0\t1\n"), "data.lvm2": lvm(b"0\t2\n"),
                 ".hidden.lvm": lvm(b"0\t3\n"), "notes.txt": b"x\n", "lvm": b"y\n"},
         stdout=b"data.lvm, data.dat\n\n", created={"data.dat": b"1\n"},
         platforms=("posix",)),
    Case("CR LF line ends pass through unchanged",
         before={"w.lvm": crlf(lvm(b"0\t1.5\t2.5\n", b"1\t3\n"))},
         stdout=b"w.lvm, w.dat\n\n", created={"w.dat": b"1.5, 2.5\r\n3\r\n"},
         platforms=("posix",)),
    Case("a header of 21 lines or fewer gives an empty data file, and a note",
         before={"short.lvm": b"only\ttwo\nlines\n", "exact.lvm": HEADER},
         stdout=b"exact.lvm, exact.dat\n\nshort.lvm, short.dat\n\n",
         stderr=b"measconv: exact.lvm: exact.dat is empty: 21 lines or fewer, all header\n"
                b"measconv: short.lvm: short.dat is empty: 21 lines or fewer, all header\n",
         created={"exact.dat": b"", "short.dat": b""}),
    Case("a name with a line break is not listed and is named escaped",
         before={"a\nb.lvm": lvm(b"0\t1\n"), "c.lvm": lvm(b"0\t2\n")},
         stdout=b"c.lvm, c.dat\n\n", created={"c.dat": b"2\n"},
         stderr=b"measconv: a\\nb.lvm: Name holds a line break: not listed\n",
         status=1, platforms=("posix",)),
    Case("a listing that is a symbolic link is replaced, its target left alone",
         before={"$temp.txt": Link("victim"), "victim": b"keep me\n", "a.lvm": lvm(b"0\t1\n")},
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"}, removed=["$temp.txt"],
         platforms=("posix",)),
    Case("a directory named like the listing fails the run, nothing converted",
         before={"$temp.txt": Dir(), "a.lvm": lvm(b"0\t1\n")},
         stderr=b"measconv: $temp.txt: Cannot write the listing: Is a directory\n",
         status=1, platforms=("posix",)),
    Case("a directory without write permission is named, nothing converted",
         before={"a.lvm": lvm(b"0\t1\n")}, unprivileged=True, dir_mode=0o555,
         stderr=b"measconv: " + WORK + b": Cannot write to this folder (the listing $temp.txt: Permission denied)\n",
         status=1, platforms=("posix",)),
    Case("a directory without read permission is named, nothing converted",
         before={"a.lvm": lvm(b"0\t1\n")}, unprivileged=True, dir_mode=0o333,
         stderr=b"measconv: " + WORK + b": Cannot list this folder: Permission denied\n",
         status=1, platforms=("posix",)),
    Case("another user's listing in a shared folder is never read, nothing converted",
         before={"$temp.txt": Owned(b"thesis.txt\n", 1), "thesis.txt": b"my notes\n",
                 "thesis.dat": b"my precious thesis data\n", "a.lvm": lvm(b"0\t1\n")},
         unprivileged=True, dir_mode=0o1777,
         stderr=b"measconv: $temp.txt: Cannot write the listing: Operation not permitted\n",
         status=1, platforms=("posix",)),
    Case("a pipe named like the listing is replaced, never read",
         before={"$temp.txt": Fifo(), "a.lvm": lvm(b"0\t1\n")},
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"}, removed=["$temp.txt"],
         platforms=("posix",)),
    Case("names of 64 to 200 characters are converted, their progress lines whole",
         before={name: lvm(b"0\t%d\n" % len(name)) for name in LONG_NAMES[:4]},
         stdout=b"".join(b"%s, %s\n\n" % (name.encode(), data_name(name).encode())
                         for name in listing_order(LONG_NAMES[:4])),
         created={data_name(name): b"%d\n" % len(name) for name in LONG_NAMES[:4]}),
    Case("a directory named like a measurement file is reported after its progress line",
         before={"d.lvm": Dir(), "e.lvm": lvm(b"0\t1\n")},
         stdout=b"d.lvm, d.dat\n\ne.lvm, e.dat\n\n",
         stderr=b"measconv: d.lvm: Is a directory\n",
         created={"e.dat": b"1\n"}, status=1),
    Case("a pipe named like a measurement file does not hang the run",
         before={"p.lvm": Fifo(), "q.lvm": lvm(b"0\t1\n")},
         stdout=b"p.lvm, p.dat\n\nq.lvm, q.dat\n\n",
         stderr=b"measconv: p.lvm: Not a regular file\n",
         created={"q.dat": b"1\n"}, status=1, platforms=("posix",)),
    Case("a dangling symbolic link is reported",
         before={"gone.lvm": Link("nowhere.lvm.missing")},
         stdout=b"gone.lvm, gone.dat\n\n",
         stderr=b"measconv: gone.lvm: No such file or directory\n",
         status=1, platforms=("posix",)),
    Case("an unreadable measurement file is reported and no data file made",
         before={"locked.lvm": Mode(lvm(b"0\t1\n"), 0o000), "open.lvm": lvm(b"0\t2\n")},
         unprivileged=True,
         stdout=b"locked.lvm, locked.dat\n\nopen.lvm, open.dat\n\n",
         stderr=b"measconv: locked.lvm: Permission denied\n",
         created={"open.dat": b"2\n"}, status=1, platforms=("posix",)),
    Case("a data file that is a hard link to the measurement file is never emptied",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": HardLink("x.lvm")},
         stdout=b"x.lvm, x.dat\n\n",
         stderr=b"measconv: x.dat: Is the measurement file itself\n",
         status=1),
    Case("a data file that is a symbolic link to the measurement file is never emptied",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": Link("x.lvm")},
         stdout=b"x.lvm, x.dat\n\n",
         stderr=b"measconv: x.dat: Is the measurement file itself\n",
         status=1),
    Case("a data file that cannot be created is reported",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": Dir(), "y.lvm": lvm(b"0\t2\n")},
         stdout=b"x.lvm, x.dat\n\ny.lvm, y.dat\n\n",
         stderr=b"measconv: x.dat: Is a directory\n",
         created={"y.dat": b"2\n"}, status=1,
         windows=dict(stderr=b"measconv: x.dat: Permission denied\r\n")),
    Case("a write error on a device is reported, the device left in place",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": DEV_FULL, "y.lvm": lvm(b"0\t2\n")},
         stdout=b"x.lvm, x.dat\n\ny.lvm, y.dat\n\n",
         stderr=b"measconv: x.dat: No space left on device\n",
         created={"y.dat": b"2\n"}, status=1),
    Case("a device works as a data file",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": DEV_NULL},
         stdout=b"x.lvm, x.dat\n\n"),
    Case("a data file name that links outside the folder is left alone, and its target too",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": Link("../notes.txt"), "y.lvm": lvm(b"0\t2\n")},
         outside={"notes.txt": b"someone else's notes\n"},
         stdout=b"x.lvm, x.dat\n\ny.lvm, y.dat\n\n",
         stderr=b"measconv: x.dat: Is a symbolic link, left alone\n",
         created={"y.dat": b"2\n"}, status=1, platforms=("posix",)),
    Case("a dangling link as a data file name creates nothing",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": Link("../planted.txt"), "y.lvm": lvm(b"0\t2\n")},
         stdout=b"x.lvm, x.dat\n\ny.lvm, y.dat\n\n",
         stderr=b"measconv: x.dat: Is a symbolic link, left alone\n",
         created={"y.dat": b"2\n"}, status=1, platforms=("posix",)),
    Case("a pipe as a data file name fails at once instead of waiting for a reader",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": Fifo(), "y.lvm": lvm(b"0\t2\n")},
         stdout=b"x.lvm, x.dat\n\ny.lvm, y.dat\n\n",
         stderr=b"measconv: x.dat: No such device or address\n",
         created={"y.dat": b"2\n"}, status=1, platforms=("posix",)),
    Case("a read error writes no data file",
         before={"mem.lvm": Link("/proc/self/mem"), "y.lvm": lvm(b"0\t2\n")},
         stdout=b"mem.lvm, mem.dat\n\ny.lvm, y.dat\n\n",
         stderr=b"measconv: mem.lvm: Input/output error (mem.dat not written)\n",
         created={"y.dat": b"2\n"}, status=1, platforms=("posix",)),
    Case("a read error keeps the previous data file",
         before={"mem.lvm": Link("/proc/self/mem"), "mem.dat": b"previous data\n"},
         stdout=b"mem.lvm, mem.dat\n\n",
         stderr=b"measconv: mem.lvm: Input/output error (previous mem.dat kept)\n",
         status=1, platforms=("posix",)),
    Case("a data file with a second name is replaced, the other name keeps the old contents",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": HardLink("../backup.dat")},
         outside={"backup.dat": b"backed up\n"},
         stdout=b"x.lvm, x.dat\n\n", created={"x.dat": b"1\n"}),
    Case("a data file that is a hard link to another measurement file leaves that file alone",
         before={"a.lvm": lvm(b"0\t1\n"), "b.lvm": lvm(b"0\t2\n"), "a.dat": HardLink("b.lvm")},
         stdout=b"a.lvm, a.dat\n\nb.lvm, b.dat\n\n", created={"a.dat": b"1\n", "b.dat": b"2\n"}),
    Case("a link planted once the data file was looked at is replaced, never written through",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": b"old\n"}, listing=b"x.lvm\n",
         outside={"victim": b"someone else's file\n"}, env={"MEASCONV_TEST_PLANT_LINK": "../victim"},
         stdout=b"x.lvm, x.dat\n\n", created={"x.dat": b"1\n"}, platforms=("posix",)),
    Case("a data file that another program makes while the file converts is left alone",
         before={"x.lvm": lvm(b"0\t1\n"), "y.lvm": lvm(b"0\t2\n")}, listing=b"x.lvm\ny.lvm\n",
         env={"MEASCONV_TEST_PLANT_FILE": "another program's data\n"},
         stdout=b"x.lvm, x.dat\n\ny.lvm, y.dat\n\n",
         stderr=b"measconv: x.dat: Made by another program while it was converted, left alone\n"
                b"measconv: y.dat: Made by another program while it was converted, left alone\n",
         status=1, created={"x.dat": b"another program's data\n", "y.dat": b"another program's data\n"},
         platforms=("posix",)),
    Case("a data file owned by another user is rewritten in place",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": Owned(b"old contents\n", 1, 0o666)},
         unprivileged=True, stdout=b"x.lvm, x.dat\n\n", created={"x.dat": b"1\n"}, owners={"x.dat": 1},
         platforms=("posix",)),
    Case("a reader of standard output that went away does not end the run half way",
         before={"a.lvm": lvm(b"0\t1\n"), "b.lvm": lvm(b"0\t2\n")}, stdout_path=CLOSED_PIPE,
         stderr=b"measconv: stdout: Broken pipe\n",
         created={"a.dat": b"1\n", "b.dat": b"2\n"}, status=1, platforms=("posix",)),
    Case("standard output that cannot be written still converts, then fails",
         before={"a.lvm": lvm(b"0\t1\n")}, stdout_path="/dev/full",
         stderr=b"measconv: stdout: No space left on device\n",
         created={"a.dat": b"1\n"}, status=1),
    # Listings no directory gives, written by the scripted build.
    Case("empty listing lines are skipped silently",
         before={"a.lvm": lvm(b"0\t1\n")}, listing=b"\n\na.lvm\n\n",
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"}),
    Case("a last name without its line end is left alone",
         before={"a.lvm": lvm(b"0\t1\n"), "b.lvm": lvm(b"0\t2\n")}, listing=b"a.lvm\nb.lvm",
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"}),
    Case("a listed path outside the directory is reported and skipped",
         before={"sub": Dir(), "a.lvm": lvm(b"0\t1\n")},
         listing=b"../outside.lvm\nsub/x.lvm\n/etc/x.lvm\na.lvm\n",
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"},
         stderr=b"measconv: ../outside.lvm: Not a name in this directory\n"
                b"measconv: sub/x.lvm: Not a name in this directory\n"
                b"measconv: /etc/x.lvm: Not a name in this directory\n",
         status=1),
    Case("a listed name without a dot is reported, never opened for writing",
         before={"plain": b"keep\tme\n", "a.lvm": lvm(b"0\t1\n")}, listing=b"plain\na.lvm\n",
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"},
         stderr=b"measconv: plain: No extension to replace\n", status=1),
    Case("a listed name longer than the system allows is dropped whole, the next read afresh",
         before={"a.lvm": lvm(b"0\t1\n")}, listing=b"x" * 1100 + b".lvm\na.lvm\n",
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"},
         stderr=b"measconv: " + b"x" * LONGEST_LISTED + b"...: File name too long\n", status=1),
    Case("a name of 1,021 bytes is reported shown up to its last whole letter",
         before={"a.lvm": lvm(b"0\t1\n")},
         listing=b"x" * 1017 + b".lvm\n" + OVERLONG_UTF8.encode() + b"\na.lvm\n",
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"},
         stderr=b"measconv: " + b"x" * 1017 + b".lv...: File name too long\n"
                b"measconv: " + OVERLONG_UTF8_SHOWN.encode() + b"...: File name too long\n",
         status=1, platforms=("posix",)),
    Case("a name of 700 bytes is carried whole to the file system",
         before={"a.lvm": lvm(b"0\t1\n")}, listing=NAME_OF_700.encode() + b"\na.lvm\n",
         stdout=b"%s, %s\n\na.lvm, a.dat\n\n" % (NAME_OF_700.encode(), data_name(NAME_OF_700).encode()),
         created={"a.dat": b"1\n"},
         stderr=b"measconv: %s: File name too long\n" % NAME_OF_700.encode(),
         status=1, platforms=("posix",)),
    Case("two listed names with one data file leave the later conversion, and a note",
         before={"data.lvm": lvm(b"0\tfirst\n"), "data.lvm2": lvm(b"0\tsecond\n")},
         listing=b"data.lvm\ndata.lvm2\n",
         stdout=b"data.lvm, data.dat\n\ndata.lvm2, data.dat\n\n",
         stderr=b"measconv: data.lvm2: " + shared_note("data.lvm", "data.dat") + b"\n",
         created={"data.dat": b"second\n"}),
    # Faults a user's directory can hold.
    Case("an empty measurement file gives an empty data file, and a note",
         before={"empty.lvm": b""}, stdout=b"empty.lvm, empty.dat\n\n",
         stderr=b"measconv: empty.lvm: empty.dat is empty: 21 lines or fewer, all header\n",
         created={"empty.dat": b""}),
    Case("a symbolic link to a directory is reported like a directory",
         before={"sub": Dir(), "to-dir.lvm": Link("sub")},
         stdout=b"to-dir.lvm, to-dir.dat\n\n", stderr=b"measconv: to-dir.lvm: Is a directory\n",
         status=1, platforms=("posix",)),
    # Another user's: it could only be written in place.
    Case("a read-only data file is reported and left alone",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": Mode(b"keep\n", 0o444), "y.lvm": lvm(b"0\t2\n")},
         unprivileged=True,
         stdout=b"x.lvm, x.dat\n\ny.lvm, y.dat\n\n",
         stderr=b"measconv: x.dat: Permission denied (previous x.dat kept)\n",
         created={"y.dat": b"2\n"}, status=1, platforms=("posix",)),
    Case("names of up to 255 bytes, blanks, brackets, dots and UTF-8 included, are converted",
         before={name: lvm(b"0\t%d\n" % n) for n, name in enumerate(LONG_NAMES + [LONG_UTF8_NAME])},
         stdout=b"".join(b"%s, %s\n\n" % (name.encode(), data_name(name).encode())
                         for name in listing_order(LONG_NAMES + [LONG_UTF8_NAME])),
         created={data_name(name): b"%d\n" % n for n, name in enumerate(LONG_NAMES + [LONG_UTF8_NAME])},
         platforms=("posix",)),
    # The target's own behaviour: text streams and its command interpreter.
    Case("LF and CR LF input both give CR LF",
         before={"lf.lvm": lvm(b"0\t1\t2\n"), "crlf.lvm": crlf(lvm(b"0\t3\t4\n"))},
         stdout=b"crlf.lvm, crlf.dat\n\nlf.lvm, lf.dat\n\n",
         platforms=("windows",),
         windows=dict(created={"crlf.dat": b"3, 4\r\n", "lf.dat": b"1, 2\r\n"})),
    Case("Ctrl-Z ends the input, a lone CR is data",
         before={"z.lvm": lvm(b"0\t1\n0\t2\x1a\n0\t3\n"), "r.lvm": lvm(b"0\t1\r2\n0\t3\r")},
         stdout=b"r.lvm, r.dat\n\nz.lvm, z.dat\n\n",
         created={"r.dat": b"1\r2\n3\r", "z.dat": b"1\n2"},
         platforms=("windows",),
         windows=dict(created={"r.dat": b"1\r2\r\n3\r", "z.dat": b"1\r\n2"})),
    Case("the interpreter also matches short names: data.lvm2 shares data.dat, and a note",
         before={"data.lvm": lvm(b"0\tfirst\n"), "data.lvm2": lvm(b"0\tsecond\n")},
         stdout=b"data.lvm, data.dat\n\ndata.lvm2, data.dat\n\n",
         stderr=b"measconv: data.lvm2: " + shared_note("data.lvm", "data.dat") + b"\n",
         created={"data.dat": b"second\n"}, platforms=("windows",)),
    # Windows shows most programs a cloud placeholder (OneDrive and the
    # like), a deduplicated and a compressed file with a reparse point; only
    # links are refused. Wine has no reparse points: the scripted build
    # shows the program the tags.
    Case("data files with reparse points: links left alone, the rest rewritten",
         before={"cloud.lvm": lvm(b"0\t1\n"), "cloud.dat": b"old\r\n", "cloud2.lvm": lvm(b"0\t2\n"),
                 "cloud2.dat": b"old\r\n", "dedup.lvm": lvm(b"0\t3\n"), "dedup.dat": b"old\r\n",
                 "link.lvm": lvm(b"0\t4\n"), "link.dat": b"old\r\n", "junction.lvm": lvm(b"0\t5\n"),
                 "junction.dat": b"old\r\n", "new.lvm": lvm(b"0\t6\n")},
         listing=b"cloud.lvm\ncloud2.lvm\ndedup.lvm\nlink.lvm\njunction.lvm\nnew.lvm\n",
         env={"MEASCONV_TEST_REPARSE_TAGS": "cloud.dat=9000001A;cloud2.dat=9000F01A;dedup.dat=80000013;"
                                            "link.dat=A000000C;junction.dat=A0000003"},
         stdout=b"cloud.lvm, cloud.dat\n\ncloud2.lvm, cloud2.dat\n\ndedup.lvm, dedup.dat\n\n"
                b"link.lvm, link.dat\n\njunction.lvm, junction.dat\n\nnew.lvm, new.dat\n\n",
         stderr=b"measconv: link.dat: Is a symbolic link, left alone\n"
                b"measconv: junction.dat: Is a symbolic link, left alone\n",
         created={"cloud.dat": b"1\n", "cloud2.dat": b"2\n", "dedup.dat": b"3\n", "new.dat": b"6\n"},
         status=1, platforms=("windows",)),
    Case("a listing in a code page, not UTF-16, converts nothing and is removed",
         before={"a.lvm": lvm(b"0\t1\n")}, listing=b"a.lvm\n", env={"MEASCONV_TEST_LISTING_ANSI": "1"},
         stderr=b"measconv: $temp.txt: Not a listing in UTF-16: the command interpreter that COMSPEC names"
                b" ignored /u; nothing converted\n",
         status=1, platforms=("windows",)),
    Case("a read-only listing left by another run is never read",
         before={"$temp.txt": Mode(b"ghost.lvm\r\n", 0o444), "ghost.lvm": lvm(b"0\t1\n"),
                 "a.lvm": lvm(b"0\t2\n")},
         stderr=b"measconv: $temp.txt: Cannot remove the old listing: Permission denied\n",
         status=1, platforms=("windows",)),
    Case("a read-only data file is refused, even where the folder would let it be replaced",
         before={"x.lvm": lvm(b"0\t1\n"), "x.dat": Mode(b"keep\r\n", 0o444)},
         stdout=b"x.lvm, x.dat\n\n", stderr=b"measconv: x.dat: Permission denied (previous x.dat kept)\n",
         status=1, platforms=("windows",)),
    Case("listed names with a backslash or a drive are reported and skipped",
         before={"a.lvm": lvm(b"0\t1\n")},
         listing=b"..\\outside.lvm\nc:x.lvm\na.lvm\n",
         stdout=b"a.lvm, a.dat\n\n", created={"a.dat": b"1\n"},
         stderr=b"measconv: ..\\outside.lvm: Not a name in this directory\n"
                b"measconv: c:x.lvm: Not a name in this directory\n",
         status=1, platforms=("windows",)),
]


def reference_convert(data):
    """The conversion, byte by byte, as the oracle for generated cases."""
    header_count, in_fields, out = 0, False, bytearray()
    for byte in data:
        c = bytes([byte])
        if header_count < 21:
            header_count += c == b"\n"
        elif not in_fields:
            in_fields = c == b"\t"
        elif c == b"\t":
            out += b", "
        else:
            out += c
            in_fields = c != b"\n"
    return bytes(out)


def empty_data_note(name, data):
    """The note on a measurement file whose data file comes out empty, as a
    user reads the rules, or nothing."""
    if reference_convert(data):
        return b""
    line_ends = [n for n, byte in enumerate(data) if byte == ord("\n")]
    after_header = data[line_ends[20] + 1:] if len(line_ends) >= 21 else b""
    if not after_header:
        why = b"21 lines or fewer, all header"
    elif b"\t" in after_header:
        why = b"nothing follows the only tab after the header"
    else:
        why = b"no tab in any line after the 21 header lines"
    return b"measconv: %s: %s.dat is empty: %s\n" % (name.encode(), name[:-4].encode(), why)


def every_byte_case():
    """One file for every byte a POSIX file name may hold."""
    before, created, listed = {}, {}, []
    for value in range(1, 256):
        if value == ord("/"):
            continue
        name = os.fsdecode(b"n" + bytes([value]) + b".lvm")
        before[name] = lvm(b"0\t%d\n" % value)
        if value != ord("\n"):
            listed.append(name)
            created[name[:-3] + "dat"] = b"%d\n" % value
    return Case("a name of every byte value is converted or, with a line break, reported",
                before=before, created=created,
                stdout=b"".join(b"%s, %sdat\n\n" % (os.fsencode(n), os.fsencode(n)[:-3])
                                for n in listing_order(listed)),
                stderr=b"measconv: n\\n.lvm: Name holds a line break: not listed\n",
                status=1, platforms=("posix",))


def random_files_case(count=2000):
    """Many random measurement files in one run, each checked with the oracle.
    No CR and no Ctrl-Z, which Windows text streams would change."""
    rng = random.Random(20261223)
    alphabet = b"\t\t\n\n 0123456789.-e\x80\xff"
    before, created = {}, {}
    for n in range(count):
        name = "r%04d.lvm" % n
        data = bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 600)))
        if n % 2:
            data = HEADER + data
        before[name] = data
        created[name[:-3] + "dat"] = reference_convert(data)
    return Case("2,000 random measurement files each match the byte-by-byte oracle",
                before=before, created=created,
                stdout=b"".join(b"%s, %sdat\n\n" % (n.encode(), n[:-3].encode()) for n in sorted(before)),
                stderr=b"".join(empty_data_note(n, before[n]) for n in sorted(before)))


CASES += [every_byte_case(), random_files_case()]


def make_entry(path, entry):
    if isinstance(entry, Dir):
        os.mkdir(path)
    elif isinstance(entry, Fifo):
        os.mkfifo(path)
    elif isinstance(entry, Link):
        os.symlink(entry.target, path)
    elif isinstance(entry, Device):
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(entry.major, entry.minor))
    elif isinstance(entry, HardLink):
        os.link(os.path.join(os.path.dirname(path), entry.target), path)
    elif isinstance(entry, Mode):
        make_entry(path, entry.data)
        os.chmod(path, entry.mode)
    elif isinstance(entry, Owned):
        make_entry(path, entry.data)
        os.chown(path, entry.uid, entry.uid)
        if entry.mode is not None:
            os.chmod(path, entry.mode)
    else:
        with open(path, "wb") as f:
            f.write(entry)


def snapshot(directory):
    entries = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        info = os.lstat(path)
        if stat.S_ISLNK(info.st_mode):
            entries[name] = Link(os.readlink(path))
        elif stat.S_ISDIR(info.st_mode):
            entries[name] = Dir()
        elif stat.S_ISFIFO(info.st_mode):
            entries[name] = Fifo()
        elif stat.S_ISCHR(info.st_mode):
            entries[name] = Device(os.major(info.st_rdev), os.minor(info.st_rdev))
        else:
            os.chmod(path, info.st_mode | stat.S_IRUSR)
            with open(path, "rb") as f:
                entries[name] = f.read()
    return entries


def expected_entries(case, windows):
    entries = {}
    for name, entry in case.before.items():
        if isinstance(entry, HardLink):
            entry = (case.outside[entry.target[3:]] if entry.target.startswith("../")
                     else case.before[entry.target])
        if isinstance(entry, (Mode, Owned)):
            entry = entry.data
        entries[name] = entry
    for name in case.removed:
        del entries[name]
    created = case.windows.get("created") if windows else None
    if created is None:
        created = {name: crlf(data) if windows else data for name, data in case.created.items()}
    entries.update(created)
    return entries


def missing_in_ci(test, reason):
    """A skip for want of a tool or a right; where CI runs (CI=true, as
    root), which has them all, a failure."""
    if os.environ.get("CI") == "true" and os.geteuid() == 0:
        test.fail("CI has it, but: " + reason)
    test.skipTest(reason)


def one_processor():
    """A preexec_fn: the program may use one processor, and so converts one
    file at a time, its messages each right after its progress line."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


# How many files the program converts at once where it may use every
# processor of this machine: one on the run's own thread, or a worker for
# each processor up to four.
WORKERS = min(len(os.sched_getaffinity(0)), 4) if hasattr(os, "sched_getaffinity") else 1
# How many files are handed to each of several workers at once: the one it
# converts and those it takes next, without waiting for the run's own
# thread.
JOBS_A_WORKER = 4


# Wine's own loader can fail glibc's check at process exit (dl-fini.c) once
# the program has ended: the run's standard error and exit status are then the
# loader's, not the program's.
WINE_LOADER_FAULT = "Inconsistency detected by ld.so"
WINE_LOADER_ATTEMPTS = 3


class HeldOutcome:
    """A test's result that keeps its failures back, so that a test spoilt by
    Wine's loader can be run again; all else goes on to the real result."""

    def __init__(self, result):
        self.result = result
        self.held = []

    def __getattr__(self, name):
        return getattr(self.result, name)

    def addFailure(self, test, err):
        self.held.append((self.result.addFailure, test, err))

    def addError(self, test, err):
        self.held.append((self.result.addError, test, err))

    def addSubTest(self, test, subtest, err):
        if err is None:
            self.result.addSubTest(test, subtest, err)
        else:
            self.held.append((lambda t, e: self.result.addSubTest(t, subtest, e), test, err))

    def spoilt_by_the_loader(self):
        return any(WINE_LOADER_FAULT in str(err[1]) for _, _, err in self.held)

    def pass_on(self):
        for add, test, err in self.held:
            add(test, err)


class ProgramTest(unittest.TestCase):
    """The program under test and how it is run, set once from the command
    line for every test."""

    program = None
    scripted_program = None
    runner = []
    platform = "posix"

    def run(self, result=None):
        if self.platform != "windows" or result is None:
            return super().run(result)
        for attempt in range(1, WINE_LOADER_ATTEMPTS + 1):
            held = HeldOutcome(result)
            super().run(held)
            if attempt == WINE_LOADER_ATTEMPTS or not held.spoilt_by_the_loader():
                held.pass_on()
                return result
            sys.stderr.write("%s: Wine's loader failed at exit; run again\n" % self.id())
        return result
    sanitized = False


class EndToEnd(ProgramTest):

    @classmethod
    def setUpClass(cls):
        if cls.runner:
            # Start the runner's background processes now, with no output of
            # ours to hold open.
            subprocess.run(cls.runner + ["cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def run_case(self, case):
        windows = self.platform == "windows"
        root = tempfile.mkdtemp(prefix="measconv-e2e-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        if any(isinstance(entry, Device) for entry in case.before.values()) and os.geteuid() != 0:
            self.skipTest("device nodes are made as root")
        if any(isinstance(entry, Owned) for entry in case.before.values()) and os.geteuid() != 0:
            self.skipTest("another user's file is made as root")
        work = os.path.join(root, "work")
        os.mkdir(work)
        for name, entry in case.outside.items():
            make_entry(os.path.join(root, name), entry)
        for name, entry in case.before.items():
            if not isinstance(entry, HardLink):
                make_entry(os.path.join(work, name), entry)
        for name, entry in case.before.items():
            if isinstance(entry, HardLink):
                make_entry(os.path.join(work, name), entry)

        program = self.scripted_program if case.listing is not None else self.program
        env = dict(os.environ, **case.env)
        if case.listing is not None:
            # POSIX hands the bytes over as they are; Wine hands each
            # character on in the ANSI code page, which has latin-1's letters.
            listing = case.listing.decode("latin-1") if windows else os.fsdecode(case.listing)
            env["MEASCONV_TEST_LISTING"] = listing
        options = {}
        if case.unprivileged:
            # Root passes every permission check: run as nobody instead.
            os.chmod(root, 0o755)
            program = shutil.copy(program, root)
            os.chmod(work, 0o777)
            if os.geteuid() == 0:
                options = dict(user=65534, group=65534, extra_groups=[])
        if case.dir_mode is not None:
            os.chmod(work, case.dir_mode)
            self.addCleanup(os.chmod, work, 0o755)

        if case.stdout_path == CLOSED_PIPE:
            reader, writer = os.pipe()
            os.close(reader)
            out = os.fdopen(writer, "wb")
        else:
            out = open(case.stdout_path or os.path.join(root, "stdout"), "wb")
        with out:
            result = subprocess.run(self.runner + [program] + case.args, cwd=work, env=env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.PIPE, timeout=120, **options)
        if case.dir_mode is not None:
            os.chmod(work, 0o755)
        stdout = b""
        if case.stdout_path is None:
            with open(os.path.join(root, "stdout"), "rb") as f:
                stdout = f.read()

        def expected(field):
            if windows and field in case.windows:
                return case.windows[field]
            value = getattr(case, field)
            if isinstance(value, bytes):
                value = value.replace(WORK, os.fsencode(os.path.realpath(work)))
            return crlf(value) if windows and isinstance(value, bytes) else value

        self.assertEqual(stdout, expected("stdout"), "standard output")
        self.assertEqual(result.stderr, expected("stderr"), "standard error")
        self.assertEqual(result.returncode, expected("status"), "exit status")
        self.assertEqual(snapshot(work), expected_entries(case, windows), "directory after the run")
        beside = {name: entry for name, entry in snapshot(root).items()
                  if name not in ("work", "stdout", os.path.basename(program))}
        self.assertEqual(beside, case.outside, "files beside the directory after the run")
        for name, uid in case.owners.items():
            self.assertEqual(os.lstat(os.path.join(work, name)).st_uid, uid, name + "'s owner")


class Runs(ProgramTest):
    """Whole runs watched while they go on: a working directory of its own
    for each test, the program started in it, its output read as it comes."""

    def setUp(self):
        self.windows = self.platform == "windows"
        self.work = tempfile.mkdtemp(prefix="measconv-run-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def text(self, data):
        """What a text stream of the platform writes for data."""
        return crlf(data) if self.windows else data

    def write(self, name, data):
        with open(os.path.join(self.work, name), "wb") as f:
            f.write(data)

    def entries(self):
        return sorted(os.listdir(self.work))

    def start(self, preexec_fn=None, env=None):
        # Unbuffered, so that communicate() finds what readline() left.
        return subprocess.Popen(self.runner + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0,
                                preexec_fn=preexec_fn, env=env)

    def mount_small_disk(self, options):
        """A tmpfs over the work folder, with mount's options: its size, its
        inodes, its mode."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.work], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.work], capture_output=True)

    def fill_disk(self, leave):
        """Fills the disk up to leave bytes."""
        free = os.statvfs(self.work)
        with open(os.path.join(self.work, "filler"), "wb") as f:
            f.write(b"x" * (free.f_bavail * free.f_frsize - leave))

    def read_progress(self, run, name):
        """Reads progress lines up to the one for name, which must come."""
        line = self.text(b"%s.lvm, %s.dat\n" % (name, name))
        seen = b""
        while not seen.endswith(line):
            chunk = run.stdout.readline()
            self.assertTrue(chunk, "no progress line for %s; got %r" % (name, seen))
            seen += chunk
        return seen

    def wait_until_it_waits_for_a_worker(self, run):
        """Until the run's own thread, every worker busy, sleeps waiting
        for the first of them, in futex(2) as /proc/PID/task/PID/syscall
        tells."""
        number = FUTEX_SYSCALL_NUMBERS.get(os.uname().machine)
        if number is None:
            missing_in_ci(self, "futex(2)'s number on %s" % os.uname().machine)
        for _ in range(6000):
            try:
                with open("/proc/%d/task/%d/syscall" % (run.pid, run.pid)) as f:
                    if f.read().split()[:1] == [number]:
                        return
            except OSError as error:
                missing_in_ci(self, "no /proc/PID/task/PID/syscall here: %s" % error)
            self.assertIsNone(run.poll(), "the run ended while every worker waited")
            signal.sigtimedwait([], 0.01)
        self.fail("the run's own thread never came to wait for a worker")


# Rows of the large file, and what each gives; big enough that a signal sent
# when its progress line comes finds the conversion in the middle.
LARGE_ROW = b"12345.678\t1.5\t-2.25\t\t7e3\t0.125\n"
LARGE_CONVERTED = b"1.5, -2.25, , 7e3, 0.125\n"
LARGE_ROWS = 8_000_000

# Wine passes on the low byte of STATUS_CONTROL_C_EXIT (0xC000013A), the
# status of a Windows program ended by Ctrl-C.
WINE_CTRL_C_STATUS = 0x3A


def write_large_file(path):
    with open(path, "wb") as f:
        f.write(HEADER)
        for _ in range(LARGE_ROWS // 100_000):
            f.write(LARGE_ROW * 100_000)


def naming_table(readme):
    """The (measurement file, data file) rows of the README's naming rule."""
    with open(readme, encoding="utf-8") as f:
        section = f.read().split("\n## Naming rule\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `([^`]+)` \| `([^`]+)` \|$", section, re.MULTILINE)


class TheReadme(Runs):
    """What the README shows is what the program does."""

    def test_every_row_of_the_naming_table_is_what_a_run_gives(self):
        rows = naming_table(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md"))
        self.assertGreater(len(rows), 3)
        for measurement, _ in rows:
            self.write(measurement, lvm(b"0\t1\n"))
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stderr, run.returncode), (b"", 0))
        for measurement, data in rows:
            with self.subTest(measurement=measurement):
                self.assertIn(self.text(("%s, %s\n\n" % (measurement, data)).encode()), stdout)
                with open(os.path.join(self.work, data), "rb") as f:
                    self.assertEqual(f.read(), self.text(b"1\n"))


class LargeFileRuns(Runs):
    """Runs with the large file at hand: made once for the class, in
    shared, and linked or copied into each test's directory."""

    shared = None

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="measconv-large-")
        write_large_file(os.path.join(cls.shared, "big.lvm"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)


class Interruption(LargeFileRuns):
    """A run cut short by a signal, a file-size limit or a reader: a small
    file, a large one and another small one, in that order."""

    def setUp(self):
        super().setUp()
        self.write("a.lvm", lvm(b"0\t1\n"))
        os.link(os.path.join(self.shared, "big.lvm"), os.path.join(self.work, "big.lvm"))
        self.write("c.lvm", lvm(b"0\t3\n"))
        self.first_progress = self.text(b"a.lvm, a.dat\n\nbig.lvm, big.dat\n")

    def start(self, preexec_fn=None, env=None):
        # The order of files on one processor; several at once are tested by
        # SeveralFilesAtOnce.
        return super().start(preexec_fn=preexec_fn or one_processor, env=env)

    def assert_small_files(self, *names):
        for name, data in (("a.dat", b"1\n"), ("c.dat", b"3\n")):
            if name in names:
                with open(os.path.join(self.work, name), "rb") as f:
                    self.assertEqual(f.read(), self.text(data), name)

    def assert_large_file_whole(self):
        with open(os.path.join(self.work, "big.dat"), "rb") as f:
            self.assertTrue(f.read() == self.text(LARGE_CONVERTED) * LARGE_ROWS,
                            "big.dat is not one whole conversion")

    def assert_interrupted_in_large_file(self, run, status):
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual(stdout, self.text(b"\n"), "nothing after the large file's progress line")
        self.assertEqual(stderr, self.text(b"measconv: big.lvm: Interrupted (big.dat not written)\n"))
        self.assertEqual(run.returncode, status, "exit status")
        self.assertEqual(self.entries(), ["a.dat", "a.lvm", "big.lvm", "c.lvm"])
        self.assert_small_files("a.dat")

    def test_a_signal_or_a_kill_keeps_the_previous_data_file(self):
        if self.windows:
            self.skipTest("POSIX signals; see the Windows kill test")
        previous = b"previous data, the user's only copy\n"
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=signal_number.name):
                self.write("big.dat", previous)
                run = self.start()
                self.read_progress(run, b"big")
                run.send_signal(signal_number)
                stdout, stderr = run.communicate(timeout=120)
                self.assertEqual(run.returncode, -signal_number)
                if signal_number != signal.SIGKILL:
                    self.assertEqual(stderr, b"measconv: big.lvm: Interrupted (previous big.dat kept)\n")
                with open(os.path.join(self.work, "big.dat"), "rb") as f:
                    self.assertEqual(f.read(), previous, "big.dat byte for byte")

    def test_a_complete_run_after_a_kill_leaves_only_measurement_and_data_files(self):
        run = self.start()
        self.read_progress(run, b"big")
        run.kill()
        run.communicate(timeout=120)
        # What a run leaves where the file system gives its new contents a
        # name from the start, beside names of other forms that stay.
        for name in (".measconv-a1B2c3.tmp", ".measconv-a1B2.tmp", "measconv-a1B2c3.tmp", ".measconv-a1B2c3.tmp2"):
            self.write(name, b"x")
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stderr, run.returncode), (b"", 0))
        self.assertEqual(self.entries(), [".measconv-a1B2.tmp", ".measconv-a1B2c3.tmp2", "a.dat", "a.lvm",
                                          "big.dat", "big.lvm", "c.dat", "c.lvm", "measconv-a1B2c3.tmp"])
        self.assert_small_files("a.dat", "c.dat")
        self.assert_large_file_whole()

    def test_a_kill_keeps_the_previous_data_file(self):
        if not self.windows:
            self.skipTest("see the POSIX signal test")
        # A Windows program killed outright, as by TerminateProcess or a crash.
        previous = b"previous data, the user's only copy\r\n"
        self.write("big.dat", previous)
        run = self.start()
        self.read_progress(run, b"big")
        run.kill()
        run.communicate(timeout=120)
        with open(os.path.join(self.work, "big.dat"), "rb") as f:
            self.assertEqual(f.read(), previous, "big.dat byte for byte")

    def test_a_signal_removes_the_incomplete_data_file_and_the_listing(self):
        if self.windows:
            self.skipTest("Windows has console events; see the Ctrl-C test")
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number.name):
                for name in ("a.dat", "c.dat", "big.dat", "$temp.txt"):
                    if os.path.lexists(os.path.join(self.work, name)):
                        os.remove(os.path.join(self.work, name))
                run = self.start()
                self.assertEqual(self.read_progress(run, b"big"), self.first_progress)
                run.send_signal(signal_number)
                # Death by the signal itself, so that a calling shell stops.
                self.assert_interrupted_in_large_file(run, -signal_number)

    def test_ctrl_c_removes_the_incomplete_data_file_and_the_listing(self):
        if not self.windows:
            self.skipTest("SIGINT reaches a Windows program as Ctrl-C under Wine")
        run = self.start()
        self.assertEqual(self.read_progress(run, b"big"), self.first_progress)
        run.send_signal(signal.SIGINT)
        self.assert_interrupted_in_large_file(run, WINE_CTRL_C_STATUS)

    def test_a_run_started_with_sighup_ignored_goes_on(self):
        if self.windows:
            self.skipTest("POSIX signals")
        run = self.start(preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        self.read_progress(run, b"big")
        run.send_signal(signal.SIGHUP)
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, stderr, run.returncode), (b"\nc.lvm, c.dat\n\n", b"", 0))
        self.assertEqual(self.entries(), ["a.dat", "a.lvm", "big.dat", "big.lvm", "c.dat", "c.lvm"])
        self.assert_small_files("a.dat", "c.dat")
        self.assert_large_file_whole()

    def test_a_file_size_limit_fails_only_the_file_over_it(self):
        if self.windows:
            self.skipTest("POSIX resource limits")
        limit = 1 << 20
        self.write("big.dat", b"previous data\n")
        run = self.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual(stdout, b"a.lvm, a.dat\n\nbig.lvm, big.dat\n\nc.lvm, c.dat\n\n")
        self.assertEqual(stderr, b"measconv: big.dat: File too large (previous big.dat kept)\n")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(self.entries(), ["a.dat", "a.lvm", "big.dat", "big.lvm", "c.dat", "c.lvm"])
        self.assert_small_files("a.dat", "c.dat")
        with open(os.path.join(self.work, "big.dat"), "rb") as f:
            self.assertEqual(f.read(), b"previous data\n")

    def test_a_progress_line_reaches_a_pipe_while_its_file_is_converted(self):
        if self.windows:
            self.skipTest("the run is held with SIGSTOP")
        run = self.start()
        self.read_progress(run, b"big")
        run.send_signal(signal.SIGSTOP)
        try:
            self.assertIsNone(run.poll())
            # The new contents have no name of the data file's until whole.
            self.assertNotIn("big.dat", self.entries())
            self.assertNotIn("c.dat", self.entries())
        finally:
            run.send_signal(signal.SIGCONT)
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, stderr, run.returncode), (b"\nc.lvm, c.dat\n\n", b"", 0))
        self.assert_large_file_whole()


class Listings(Runs):
    """The listing a run reads is the one it wrote, and what it shows of a
    name cannot act on a terminal."""

    def test_a_full_disk_fails_the_listing_and_converts_nothing(self):
        if self.windows:
            self.skipTest("a tmpfs mounted over the working directory")
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.work],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.work], check=False)
        self.write("a.lvm", lvm(b"0\t1\n"))
        filler = os.open(os.path.join(self.work, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(filler, b"x" * 4096):
                pass
        except OSError:
            pass
        os.close(filler)
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, stderr, run.returncode),
                         (b"", b"measconv: $temp.txt: Cannot write the listing: No space left on device\n", 1))
        self.assertEqual(self.entries(), ["a.lvm", "filler"])

    def test_a_read_only_file_system_names_the_folder_and_converts_nothing(self):
        if os.geteuid() != 0:
            missing_in_ci(self, "a tmpfs mounted over the working directory, as root")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.work], capture_output=True)
        if mounted.returncode != 0:
            missing_in_ci(self, "cannot mount a tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.work], check=False)
        self.write("a.lvm", lvm(b"0\t1\n"))
        subprocess.run(["mount", "-o", "remount,ro", self.work], check=True)
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        if self.windows:
            # The command interpreter says first, in its words, that it could
            # not make the listing.
            expected = (b"Access denied.\r\n\r\nmeasconv: %s: Cannot write to this folder "
                        b"(the listing $temp.txt: Permission denied)\r\n" % windows_path(self.work).encode())
        else:
            expected = (b"measconv: %s: Cannot write to this folder (the listing $temp.txt: Read-only file system)\n"
                        % os.fsencode(os.path.realpath(self.work)))
        self.assertEqual((stdout, stderr, run.returncode), (b"", expected, 1))
        self.assertEqual(self.entries(), ["a.lvm"])

    def run_on_terminals(self):
        """Runs the program with standard output and standard error each on
        a pseudo-terminal of its own; returns what each showed."""
        ptys = [os.openpty() for _ in range(2)]
        for _, slave in ptys:
            tty.setraw(slave)
        run = subprocess.Popen(self.runner + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                               stdout=ptys[0][1], stderr=ptys[1][1])
        for _, slave in ptys:
            os.close(slave)
        shown = []
        for master, _ in ptys:
            data = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO once the program has closed it
                    break
                if not chunk:
                    break
                data += chunk
            os.close(master)
            shown.append(data)
        return shown + [run.wait(timeout=120)]

    def test_control_characters_in_a_name_are_escaped_on_a_terminal_only(self):
        if self.windows:
            self.skipTest("Windows names hold no control characters")
        name = b"e\x1b[31mx\r\x07.lvm"
        self.write(os.fsdecode(name), lvm(b"0\t1\n"))
        os.mkdir(os.path.join(self.work, os.fsdecode(name[:-3] + b"dat")))
        shown = b"e\\033[31mx\\r\\a."
        self.assertEqual(self.run_on_terminals(),
                         [shown + b"lvm, " + shown + b"dat\n\n",
                          b"measconv: " + shown + b"dat: Is a directory\n", 1])
        run = self.start()
        self.assertEqual(run.communicate(timeout=120) + (run.returncode,),
                         (name + b", " + name[:-3] + b"dat\n\n",
                          b"measconv: " + name[:-3] + b"dat: Is a directory\n", 1))


class DataFiles(Runs):
    """A data file is replaced only once its new contents are whole."""

    def test_a_full_disk_keeps_the_previous_data_file(self):
        self.mount_small_disk("size=%d" % (1 << 20))
        self.write("x.lvm", lvm(b"0\t1.5\t2.5\n" * 30000))
        self.write("x.dat", b"previous data\n")
        self.fill_disk(64 << 10)
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        # Under Wine the disk is reached through Z:.
        self.assertEqual((stdout, stderr, run.returncode),
                         (self.text(b"x.lvm, x.dat\n\n"),
                          self.text(b"measconv: x.dat: No space left on device (previous x.dat kept)\n"), 1))
        self.assertEqual(self.entries(), ["filler", "x.dat", "x.lvm"])
        with open(os.path.join(self.work, "x.dat"), "rb") as f:
            self.assertEqual(f.read(), b"previous data\n")

    def test_a_hidden_data_file_stays_hidden(self):
        if not self.windows:
            self.skipTest("Windows attributes")
        self.write("x.lvm", lvm(b"0\t1\n"))
        self.write("x.dat", b"previous data\r\n")
        subprocess.run(self.runner + ["cmd", "/c", "attrib +h x.dat"], cwd=self.work, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        run = self.start()
        self.assertEqual(run.communicate(timeout=120) + (run.returncode,), (b"x.lvm, x.dat\r\n\r\n", b"", 0))
        with open(os.path.join(self.work, "x.dat"), "rb") as f:
            self.assertEqual(f.read(), b"1\r\n")
        shown = subprocess.run(self.runner + ["cmd", "/c", "attrib x.dat"], cwd=self.work, check=True,
                               stdin=subprocess.DEVNULL, capture_output=True).stdout
        self.assertIn(b"H", shown.split(b"Z:")[0], "the new x.dat is hidden too: %r" % shown)

    def test_the_permission_bits_stay(self):
        if self.windows:
            self.skipTest("POSIX permission bits")
        self.write("x.lvm", lvm(b"0\t1\n"))
        self.write("x.dat", b"previous data\n")
        os.chmod(os.path.join(self.work, "x.dat"), 0o640)
        self.write("y.lvm", lvm(b"0\t2\n"))
        old_mask = os.umask(0o077)
        try:
            run = self.start()
        finally:
            os.umask(old_mask)
        self.assertEqual(run.communicate(timeout=120) + (run.returncode,),
                         (b"x.lvm, x.dat\n\ny.lvm, y.dat\n\n", b"", 0))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.work, "x.dat")).st_mode), 0o640)
        # A new data file is made as any file the user makes.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.work, "y.dat")).st_mode), 0o600)

    def test_an_interruption_while_a_progress_line_waits_keeps_the_data_files(self):
        if self.windows:
            self.skipTest("POSIX pipes and signals")
        names = [long_name(200, "%03d " % n) for n in range(200)]
        for name in names:
            self.write(name, lvm(b"0\t1\n"))
            self.write(data_name(name), b"previous data\n")
        reader, writer = os.pipe()
        fcntl.fcntl(writer, 1031, 4096)  # F_SETPIPE_SZ: full after a few lines
        run = subprocess.Popen(self.runner + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                               stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        self.addCleanup(os.close, reader)
        # The pipe cannot hold every line: the run must come to wait on it,
        # however fast the machine; the test waits until it does.
        seen_by_syscall = waiting_write_number(run.pid) is not None
        for _ in range(6000):
            if waits_writing_standard_output(run.pid):
                break
            self.assertIsNone(run.poll(), "the run ended without filling the pipe")
            signal.sigtimedwait([], 0.1)
        else:
            run.kill()
            run.communicate()
            self.assertFalse(seen_by_syscall, "the run never waited on its pipe")
            missing_in_ci(self, "neither /proc/PID/syscall nor wchan shows the run wait on its pipe here")
        run.send_signal(signal.SIGINT)
        stderr = run.communicate(timeout=120)[1]
        # The file whose progress line waited is small: it converts whole
        # before the run stops.
        self.assertEqual((stderr, run.returncode), (b"measconv: Interrupted\n", -signal.SIGINT))
        kept = 0
        for name in names:
            with open(os.path.join(self.work, data_name(name)), "rb") as f:
                data = f.read()
            self.assertIn(data, (b"1\n", b"previous data\n"), data_name(name))
            kept += data == b"previous data\n"
        self.assertGreater(kept, 0, "the run had stopped before the last file")

    def test_a_sigurg_from_outside_while_a_progress_line_waits_changes_nothing(self):
        # SIGURG is how an interruption ends the workers' waits; one that
        # another program sends must end no wait of the run, its write to
        # a full pipe included.
        if self.windows:
            self.skipTest("POSIX pipes and signals")
        names = [long_name(200, "%03d " % n) for n in range(200)]
        for name in names:
            self.write(name, lvm(b"0\t1\n"))
        expected = b"".join(b"%s, %s\n\n" % (name.encode(), data_name(name).encode()) for name in names)
        for title, preexec_fn in (("one processor", one_processor), ("every processor", None)):
            with self.subTest(title):
                for name in names:
                    if os.path.exists(os.path.join(self.work, data_name(name))):
                        os.remove(os.path.join(self.work, data_name(name)))
                stdout, stderr, status = self.run_sent_sigurg_while_waiting(preexec_fn)
                self.assertEqual((stdout, stderr, status), (expected, b"", 0))
                for name in names:
                    with open(os.path.join(self.work, data_name(name)), "rb") as f:
                        self.assertEqual(f.read(), b"1\n", data_name(name))

    def run_sent_sigurg_while_waiting(self, preexec_fn):
        """The run's output, messages and status, SIGURG sent three times
        while it waits to write a progress line to a full pipe."""
        reader, writer = os.pipe()
        fcntl.fcntl(writer, 1031, 4096)  # F_SETPIPE_SZ: full after a few lines
        run = subprocess.Popen(self.runner + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                               stdout=writer, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        os.close(writer)
        with os.fdopen(reader, "rb") as output:
            for _ in range(3):
                self.wait_until_it_waits_writing(run)
                run.send_signal(signal.SIGURG)
            stdout = output.read()
        return stdout, run.communicate(timeout=120)[1], run.returncode

    def wait_until_it_waits_writing(self, run):
        seen_by_syscall = waiting_write_number(run.pid) is not None
        for _ in range(6000):
            if waits_writing_standard_output(run.pid):
                return
            self.assertIsNone(run.poll(), "the run ended without filling the pipe")
            signal.sigtimedwait([], 0.1)
        run.kill()
        run.communicate()
        self.assertFalse(seen_by_syscall, "the run never waited on its pipe")
        missing_in_ci(self, "neither /proc/PID/syscall nor wchan shows the run wait on its pipe here")


# write(2)'s number in /proc/PID/syscall, by the machine's kind; a program
# under qemu-user waits in the host's write.
WRITE_SYSCALL_NUMBERS = {"x86_64": "1", "aarch64": "64", "riscv64": "64", "i386": "4", "i686": "4",
                         "armv7l": "4", "armv6l": "4", "ppc64le": "4", "s390x": "4"}


# futex(2)'s number in /proc/PID/syscall, by the machine's kind.
FUTEX_SYSCALL_NUMBERS = {"x86_64": "202", "aarch64": "98", "riscv64": "98", "i386": "240", "i686": "240",
                         "armv7l": "240", "armv6l": "240"}


def waiting_write_number(pid):
    """write(2)'s number where /proc/PID/syscall shows what the process
    waits in (proc(5)), or None."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            f.read()
    except OSError:
        return None
    return WRITE_SYSCALL_NUMBERS.get(os.uname().machine)


def waits_writing_standard_output(pid):
    """The process waits in write(2) on its standard output, as
    /proc/PID/syscall tells ("NUMBER 0x1 ..."), or a pipe's write as wchan
    tells where that cannot (pipe_wait before Linux 5.6)."""
    number = waiting_write_number(pid)
    try:
        with open("/proc/%d/syscall" % pid) as f:
            if number is not None and f.read().split()[:2] == [number, "0x1"]:
                return True
        with open("/proc/%d/wchan" % pid) as f:
            return f.read() in ("pipe_write", "pipe_wait")
    except OSError:
        return False


# inotify's events, as <sys/inotify.h> numbers them.
INOTIFY_MODIFY = 0x2
INOTIFY_ATTRIB = 0x4
INOTIFY_CLOSE_WRITE = 0x8
INOTIFY_CLOSE_NOWRITE = 0x10
INOTIFY_OPEN = 0x20


def inotify_watch(test, path):
    """A descriptor that inotify tells of what is done to path, as a sync
    tool watches a folder."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        missing_in_ci(test, "no inotify here: %s" % os.strerror(ctypes.get_errno()))
    test.addCleanup(os.close, fd)
    mask = INOTIFY_MODIFY | INOTIFY_ATTRIB | INOTIFY_CLOSE_WRITE | INOTIFY_CLOSE_NOWRITE | INOTIFY_OPEN
    if libc.inotify_add_watch(fd, os.fsencode(path), mask) < 0:
        test.fail("inotify_add_watch: %s" % os.strerror(ctypes.get_errno()))
    return fd


def inotify_events(fd):
    """The events told so far, or-ed together."""
    import struct
    events = 0
    try:
        data = os.read(fd, 1 << 16)
    except BlockingIOError:
        return events
    while data:
        _, mask, _, length = struct.unpack_from("iIII", data)
        events |= mask
        data = data[16 + length:]
    return events


# A helper that holds a read lease on a file, as Samba's oplocks and an NFS
# server's delegations do, and lets go when the lease is broken.
LEASE_HOLDER = r'''
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
def let_go(*_):
    if sys.argv[2:] == ["hold"]:  # asked, and keeps it until it is killed
        print("asked", flush=True)
        return
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    print("let go", flush=True)
    sys.exit(0)
signal.signal(signal.SIGIO, let_go)
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
except OSError as error:
    print("no lease: %s" % error, flush=True)
    sys.exit(0)
print("leased", flush=True)
while True:
    signal.pause()
'''


class WhatDataFilesHave(Runs):
    """POSIX: a data file's replacement has what the old file had; where a
    new file cannot be made the same, the old one is written in place, and
    the message says what became of it; new contents are private while
    they are written; a lease on a data file is waited for."""

    users = None

    @classmethod
    def setUpClass(cls):
        cls.users = None
        if cls.platform == "windows" or os.geteuid() != 0 or not shutil.which("useradd"):
            return
        # Names of this process's own: another suite may run beside it.
        suffix = "%d" % os.getpid()
        group, owner, member = "mcvg" + suffix, "mcvo" + suffix, "mcvm" + suffix
        commands = [["groupadd", group], ["useradd", "-M", "-N", "-g", group, owner],
                    ["useradd", "-M", "-N", "-G", group, member]]
        for command in commands:
            for _ in range(20):  # another useradd may hold the lock on /etc/passwd
                if subprocess.run(command, capture_output=True).returncode == 0:
                    break
                signal.sigtimedwait([], 0.2)
            else:
                cls.remove_users(owner, member, group)
                return
        cls.users = dict(owner=pwd.getpwnam(owner).pw_uid, member=pwd.getpwnam(member).pw_uid,
                         member_group=pwd.getpwnam(member).pw_gid, group=grp.getgrnam(group).gr_gid,
                         names=(owner, member, group))
        cls.shared_program = tempfile.mkdtemp(prefix="measconv-program-")
        os.chmod(cls.shared_program, 0o755)
        cls.user_program = shutil.copy(cls.program, cls.shared_program)

    @staticmethod
    def remove_users(owner, member, group):
        for command in (["userdel", owner], ["userdel", member], ["groupdel", group]):
            subprocess.run(command, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        if cls.users is not None:
            cls.remove_users(*cls.users["names"])
            shutil.rmtree(cls.shared_program, ignore_errors=True)

    def setUp(self):
        super().setUp()
        if self.windows:
            self.skipTest("POSIX files")

    def path(self, name):
        return os.path.join(self.work, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def need_users(self):
        if self.users is None:
            missing_in_ci(self, "users are made with useradd, as root")

    def need_tools(self, *tools):
        for tool in tools:
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")

    def user_options(self, user):
        """How the program is run as the user: the one running the tests,
        the made "owner" or the made "member" of the owner's group."""
        if user is None:
            return self.program, {}
        uid = self.users[user]
        group = self.users["group"] if user == "owner" else self.users["member_group"]
        extra = [self.users["group"]] if user == "member" else []
        return self.user_program, dict(user=uid, group=group, extra_groups=extra)

    def run_program(self, user=None, prefix=(), preexec_fn=None):
        program, options = self.user_options(user)
        env = without_leak_checks() if prefix else None
        run = subprocess.run(list(prefix) + self.runner + [program], cwd=self.work, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120, preexec_fn=preexec_fn, env=env, **options)
        return run.stdout, run.stderr, run.returncode

    def users_to_try(self):
        """The one running the tests and, as root, an ordinary user made
        for the test, who owns the folder and its files."""
        return [None] + (["owner"] if self.users is not None else [])

    def give(self, user, *names):
        if user is not None:
            for name in ("",) + names:
                os.chown(self.path(name), self.users[user], self.users["group"])

    def fresh_folder(self):
        shutil.rmtree(self.work)
        os.mkdir(self.work)

    def acl(self, name):
        return subprocess.run(["getfacl", "-n", "--omit-header", name], cwd=self.work, check=True,
                              capture_output=True).stdout

    def set_attributes(self, name):
        """An ACL entry and a user attribute on name, or a skip where the
        file system has neither."""
        acl = subprocess.run(["setfacl", "-m", "u:65534:r", name], cwd=self.work, capture_output=True)
        try:
            os.setxattr(self.path(name), "user.origin", b"rig 7, run 3")
        except OSError as error:
            self.skipTest("no user attributes here: %s" % error)
        if acl.returncode != 0:
            self.skipTest("no ACLs here: %s" % acl.stderr.decode().strip())

    def test_an_acl_and_a_user_attribute_go_along_with_the_new_file(self):
        self.need_tools("setfacl", "getfacl")
        for user in self.users_to_try():
            with self.subTest(user=user or "the tester"):
                self.fresh_folder()
                self.write("a.lvm", lvm(b"0\t1\n"))
                self.write("a.dat", b"previous data\n")
                os.chmod(self.path("a.dat"), 0o640)
                self.give(user, "a.lvm", "a.dat")
                self.set_attributes("a.dat")
                before, acl = os.stat(self.path("a.dat")), self.acl("a.dat")
                self.assertIn(b"user:65534:r--", acl)
                self.assertEqual(self.run_program(user), (b"a.lvm, a.dat\n\n", b"", 0))
                after = os.stat(self.path("a.dat"))
                self.assertEqual(self.read("a.dat"), b"1\n")
                self.assertNotEqual(after.st_ino, before.st_ino, "a.dat replaced, not written in place")
                self.assertEqual((after.st_mode, after.st_uid, after.st_gid),
                                 (before.st_mode, before.st_uid, before.st_gid))
                self.assertEqual(self.acl("a.dat"), acl)
                self.assertEqual(os.getxattr(self.path("a.dat"), "user.origin"), b"rig 7, run 3")
                self.assertEqual(self.entries(), ["a.dat", "a.lvm"])

    def test_a_folders_default_acl_changes_nothing_on_a_replaced_file(self):
        self.need_tools("setfacl", "getfacl")
        for user in self.users_to_try():
            with self.subTest(user=user or "the tester"):
                self.fresh_folder()
                self.write("a.lvm", lvm(b"0\t1\n"))
                self.write("b.lvm", lvm(b"0\t2\n"))
                self.write("a.dat", b"previous data\n")
                os.chmod(self.path("a.dat"), 0o660)
                self.give(user, "a.lvm", "b.lvm", "a.dat")
                if subprocess.run(["setfacl", "-d", "-m", "u:65534:rw", "."], cwd=self.work,
                                  capture_output=True).returncode != 0:
                    self.skipTest("no default ACLs here")
                acl = self.acl("a.dat")
                self.assertEqual(self.run_program(user), (b"a.lvm, a.dat\n\nb.lvm, b.dat\n\n", b"", 0))
                self.assertEqual(self.read("a.dat"), b"1\n")
                self.assertEqual(stat.S_IMODE(os.stat(self.path("a.dat")).st_mode), 0o660)
                self.assertEqual(self.acl("a.dat"), acl, "a.dat has no ACL, as before")
                # A new data file gets what any file the user makes gets.
                os.close(os.open(self.path("made.txt"), os.O_WRONLY | os.O_CREAT, 0o666))
                self.assertEqual(self.acl("b.dat"), self.acl("made.txt"))
                self.assertEqual(os.stat(self.path("b.dat")).st_mode, os.stat(self.path("made.txt")).st_mode)

    def test_a_default_acl_of_many_entries_changes_nothing_either(self):
        # More entries than a page of them: the whole ACL is read, however
        # long, where the file system holds it (tmpfs does; ext4 only 4 KiB).
        self.need_tools("setfacl", "getfacl")
        self.mount_small_disk("size=4m,mode=0777")
        self.write("a.lvm", lvm(b"0\t1\n"))
        self.write("a.dat", b"previous data\n")
        os.chmod(self.path("a.dat"), 0o640)
        entries = ",".join("d:u:%d:r" % (10000 + n) for n in range(1100))
        if subprocess.run(["setfacl", "-m", entries, "."], cwd=self.work, capture_output=True).returncode != 0:
            self.skipTest("no default ACL of 1,100 entries here")
        acl = self.acl("a.dat")
        self.assertEqual(self.run_program(None), (b"a.lvm, a.dat\n\n", b"", 0))
        self.assertEqual(self.read("a.dat"), b"1\n")
        self.assertEqual(self.acl("a.dat"), acl, "a.dat has no ACL, as before")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("a.dat")).st_mode), 0o640)

    def strace_usable(self):
        return (not self.runner and shutil.which("strace") is not None and
                subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True).returncode == 0)

    def test_writing_in_place_keeps_the_old_contents_or_says_they_are_lost(self):
        self.need_users()
        self.need_tools("setfacl", "getfacl")
        previous = b"previous data, the user's only copy\n" * 200
        new = b"1.5, 2.5\n" * 100_000
        no_room = b"measconv: big.dat: No space left on device (previous big.dat kept)\n"
        partly = b"measconv: big.dat: Input/output error (big.dat partly rewritten: its previous contents are lost)\n"
        refuse_reserving = ["-e", "trace=fallocate", "-e", "inject=fallocate:error=EOPNOTSUPP"]
        cases = [
            # who runs it, how the file is shared, the free space before the
            # run, strace's faults, the message, what big.dat then holds
            ("an ACL, no room for the new file", None, "acl", 100_000, None, no_room, previous),
            ("another owner's group file, no room for its contents twice", "member", "group", 1_200_000, None,
             no_room, previous),
            ("the same, where the file system reserves nothing", "member", "group", 1_200_000, refuse_reserving,
             no_room, previous),
            ("the same with room, where the file system reserves nothing", "member", "group", 2_400_000,
             refuse_reserving, b"", new),
            ("a reservation that a signal interrupts, begun again", "member", "group", 2_400_000,
             ["-e", "trace=fallocate", "-e", "inject=fallocate:error=EINTR:when=1"], b"", new),
            ("a write that fails part way", "member", "group", 2_400_000,
             ["-e", "trace=pwrite64", "-e", "inject=pwrite64:error=EIO:when=3"], partly, None),
        ]
        self.mount_small_disk("size=%d,mode=0777" % (4 << 20))
        for title, user, sharing, free, faults, message, data in cases:
            with self.subTest(title):
                if faults is not None:
                    self.need_strace()
                for name in os.listdir(self.work):
                    os.remove(self.path(name))
                self.write("big.lvm", lvm(b"0\t1.5\t2.5\n" * 100_000))
                self.write("big.dat", previous)
                if sharing == "acl":
                    self.set_attributes("big.dat")
                else:
                    os.chown(self.path("big.dat"), self.users["owner"], self.users["group"])
                    os.chmod(self.path("big.dat"), 0o660)
                before, acl = os.stat(self.path("big.dat")), self.acl("big.dat")
                space = os.statvfs(self.work)
                with open(self.path("filler"), "wb") as f:
                    f.write(b"x" * (space.f_bavail * space.f_frsize - free))
                prefix = ["strace", "-f", "-o", "/dev/null"] + faults if faults else []
                self.assertEqual(self.run_program(user, prefix),
                                 (b"big.lvm, big.dat\n\n", message, 1 if message else 0))
                after = os.stat(self.path("big.dat"))
                contents = self.read("big.dat")
                if data is not None:
                    self.assertTrue(contents == data, "big.dat holds what the message says")
                else:
                    self.assertNotEqual(contents, previous, "big.dat was indeed partly rewritten")
                    self.assertNotEqual(contents, new)
                self.assertEqual((after.st_uid, after.st_gid, after.st_mode),
                                 (before.st_uid, before.st_gid, before.st_mode))
                self.assertEqual(self.acl("big.dat"), acl)
                self.assertEqual(self.entries(), ["big.dat", "big.lvm", "filler"])

    def test_contents_written_in_place_have_no_write_back_of_their_own(self):
        # A large data file of another owner's is written in place: its new
        # contents, written to a temporary first and copied into it, would
        # reach the disk twice if the temporary's write-back were started
        # as it is written. The data file's own flush makes them durable.
        self.need_users()
        self.need_strace()
        self.write("big.lvm", lvm(b"0\t123456.5\t7\n" * 800_000))
        self.write("big.dat", b"previous data\n")
        os.chown(self.path("big.dat"), self.users["owner"], self.users["group"])
        os.chmod(self.path("big.dat"), 0o660)
        os.chmod(self.work, 0o777)
        before = os.stat(self.path("big.dat"))
        trace = self.work + ".trace"
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        self.assertEqual(self.run_program("member", ["strace", "-f", "-qq", "-o", trace,
                                                     "-e", "trace=sync_file_range,fdatasync"]),
                         (b"big.lvm, big.dat\n\n", b"", 0))
        self.assertEqual(os.stat(self.path("big.dat")).st_ino, before.st_ino, "big.dat written in place")
        self.assertTrue(self.read("big.dat") == b"123456.5, 7\n" * 800_000, "big.dat byte for byte")
        with open(trace) as f:
            calls = [line.split(None, 1)[1] for line in f]
        self.assertEqual([call for call in calls if call.startswith("sync_file_range(")], [],
                         "no write-back started for the temporary")
        self.assertTrue(any(call.startswith("fdatasync(") for call in calls), "big.dat flushed")

    def need_strace(self):
        """strace, which cannot follow a program that runs under qemu-user;
        where CI has it, a failure rather than a skip."""
        if self.runner:
            self.skipTest("strace cannot follow a program under " + self.runner[0])
        if not self.strace_usable():
            missing_in_ci(self, "strace is not installed or cannot trace here")

    def closes_before(self, trace, marker):
        """How many close(2) calls the process that opens marker made before
        it opens it, read from strace's record of openat and close."""
        with open(trace) as f:
            lines = f.read().splitlines()
        at = next(n for n, line in enumerate(lines) if "openat(" in line and '"%s"' % marker in line)
        pid = lines[at].split()[0]
        calls = [line.split(None, 1) for line in lines[:at]]
        return sum(len(call) == 2 and call[0] == pid and call[1].startswith("close(") for call in calls)

    def run_with_failing_closes(self, prepare, marker, user=None, hide_proc=()):
        """Runs the program on the folder prepare makes, with every close(2)
        from the open of marker on failing with EIO: a first run under strace
        counts the closes before it, the second, on a folder made the same,
        injects the faults from there."""
        trace = os.path.join(tempfile.mkdtemp(prefix="measconv-trace-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), ignore_errors=True)
        os.chmod(os.path.dirname(trace), 0o777)  # strace runs as the user
        # The closes are counted in one thread: the program converts one file
        # at a time, on its own thread.
        prepare()
        self.run_program(user, ["strace", "-f", "-o", trace, "-e", "trace=openat,close"] + list(hide_proc),
                         preexec_fn=one_processor)
        first = self.closes_before(trace, marker) + 1
        prepare()
        faults = ["-e", "trace=close", "-e", "inject=close:error=EIO:when=%d+" % first]
        return self.run_program(user, ["strace", "-f", "-o", "/dev/null"] + faults + list(hide_proc),
                                preexec_fn=one_processor)

    def test_a_failed_close_says_what_became_of_the_data_file(self):
        # A write error that a close reports (NFS reports some only then)
        # comes before a named temporary is put in place, and keeps the data
        # file; once the contents are placed, a close has nothing to undo.
        self.need_strace()
        self.need_users()
        contents = lvm(b"0\t1.5\t2\n" * 120)
        new = b"1.5, 2\n" * 120
        previous = b"previous data\n"
        hide_proc = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs /proc && exec "$0"']
        kept = b"measconv: small.dat: Input/output error (previous small.dat kept)\n"
        cases = [
            # the data file before, who runs it, /proc hidden, the message,
            # what small.dat then holds
            ("a new data file", None, None, False, b"", new),
            ("a replaced data file", previous, None, False, b"", new),
            ("a data file written in place", previous, "member", False, b"", new),
            ("a named temporary, before its rename", previous, None, True, kept, previous),
            ("a named temporary, a new data file", None, None, True,
             b"measconv: small.dat: Input/output error (small.dat not written)\n", None),
        ]
        for title, before, user, named, message, data in cases:
            with self.subTest(title):
                if named and self.sanitized:
                    self.skipTest("a sanitizer's runtime reads its settings from /proc, and stops without it")

                def prepare():
                    self.fresh_folder()
                    os.chmod(self.work, 0o777)
                    self.write("small.lvm", contents)
                    if before is not None:
                        self.write("small.dat", before)
                        if user is not None:
                            os.chown(self.path("small.dat"), self.users["owner"], self.users["group"])
                            os.chmod(self.path("small.dat"), 0o660)

                result = self.run_with_failing_closes(prepare, "small.lvm", user, hide_proc if named else ())
                self.assertEqual(result, (b"small.lvm, small.dat\n\n", message, 1 if message else 0))
                if data is None:
                    self.assertEqual(self.entries(), ["small.lvm"])
                else:
                    self.assertEqual(self.read("small.dat"), data)
                    self.assertEqual(self.entries(), ["small.dat", "small.lvm"])

    def mount_image(self, kind, size, *mkfs_options):
        """A file system image of the kind, mkfs made, mounted over the work
        folder, which everyone may write to."""
        mkfs = "mkfs." + kind
        if os.geteuid() != 0 or not shutil.which(mkfs):
            missing_in_ci(self, "an image made with %s and mounted, as root" % mkfs)
        image = tempfile.NamedTemporaryFile(prefix="measconv-%s-" % kind, delete=False)
        self.addCleanup(os.remove, image.name)
        image.truncate(size)
        image.close()
        subprocess.run([mkfs, "-q"] + list(mkfs_options) + [image.name], check=True, capture_output=True)
        mounted = subprocess.run(["mount", "-o", "loop", image.name, self.work], capture_output=True)
        if mounted.returncode != 0:
            missing_in_ci(self, "cannot mount a %s image here: %s" % (kind, mounted.stderr.decode().strip()))
        self.addCleanup(subprocess.run, ["umount", self.work], check=False)
        os.chmod(self.work, 0o777)

    def test_a_reservation_that_fails_gives_back_what_it_took(self):
        # On a nearly full ext4, fallocate fills the holes of a sparse file
        # and takes blocks past the end before it fails, charged to the
        # file's owner: where the free space cannot hold the new contents,
        # nothing is reserved, and where it is taken between the check and
        # the reservation, every block taken is given back.
        self.need_users()
        self.mount_image("ext4", 16 << 20, "-F", "-b", "4096")
        previous = b"previous data, the user's only copy\n" * 100
        cases = [
            # the data file, the free space at the start and, where the
            # program is stopped after its check of the room, then: two
            # blocks, whose extents fit in the inode (an index block that a
            # longer extent tree grows stays, holes punched or not)
            ("a plain file, no room for its contents twice", None, 1_200_000, None),
            ("a plain file on a full disk", None, 900_000 + 8192, None),
            ("a sparse file, no room to fill its holes", 30 << 20, 1_200_000, None),
            ("a sparse file, its room taken after the check", 30 << 20, 2_400_000, 8192),
        ]
        for title, sparse_size, free, free_at_stop in cases:
            with self.subTest(title):
                for name in os.listdir(self.work):
                    if name != "lost+found":
                        os.remove(self.path(name))
                self.write("big.lvm", lvm(b"0\t1.5\t2.5\n" * 100_000))
                with open(self.path("big.dat"), "wb") as f:
                    f.write(previous)
                    if sparse_size is not None:
                        f.truncate(sparse_size)
                os.chown(self.path("big.dat"), self.users["owner"], self.users["group"])
                os.chmod(self.path("big.dat"), 0o660)
                expected = self.read("big.dat")
                os.sync()
                self.fill_disk(free)
                before = os.stat(self.path("big.dat"))
                if free_at_stop is None:
                    result = self.run_program("member")
                else:
                    result = self.run_stopped_after_the_room_check("member", free_at_stop)
                self.assertEqual(result, (b"big.lvm, big.dat\n\n",
                                          b"measconv: big.dat: No space left on device (previous big.dat kept)\n", 1))
                after = os.stat(self.path("big.dat"))
                self.assertTrue(self.read("big.dat") == expected, "big.dat holds its previous contents")
                self.assertEqual((after.st_size, after.st_blocks), (before.st_size, before.st_blocks),
                                 "big.dat holds no more blocks than before")
                self.assertEqual(self.entries(), ["big.dat", "big.lvm", "filler", "lost+found"])

    def test_a_reservation_that_fails_gives_back_no_more_than_it_took(self):
        # A sparse data file of many holes is reserved for as one of few
        # is; where the reservation fails, what reads as a hole once it has
        # failed is punched again: the holes it filled, never what another
        # program wrote into a hole meanwhile; and the file keeps what
        # another program appended meanwhile.
        self.need_users()
        self.mount_image("ext4", 16 << 20, "-F", "-b", "4096")
        previous = b"previous data, the user's only copy\n"
        other = b"another program's line\n"
        cases = [
            # the data file's stretches of data, 8 KiB apart or one, and
            # what another program writes into a hole while the program is
            # stopped after its look at the holes
            ("a sparse file of 100 holes", 100, None),
            ("a hole that another program fills meanwhile", 1, (256 << 10) + 1000),
            ("a file that another program appends to meanwhile", 1, 30 << 20),
        ]
        for title, stretches, written_at in cases:
            with self.subTest(title):
                for name in os.listdir(self.work):
                    if name != "lost+found":
                        os.remove(self.path(name))
                self.write("big.lvm", lvm(b"0\t1.5\t2.5\n" * 100_000))
                with open(self.path("big.dat"), "wb") as f:
                    for n in range(stretches):
                        f.seek(n * 8192)
                        f.write(previous)
                    f.truncate(30 << 20)
                os.chown(self.path("big.dat"), self.users["owner"], self.users["group"])
                os.chmod(self.path("big.dat"), 0o660)
                expected = bytearray(self.read("big.dat"))
                if written_at is not None:
                    expected[written_at:written_at + len(other)] = other
                os.sync()
                self.fill_disk(2_400_000)
                before = os.stat(self.path("big.dat"))

                def write_meanwhile():
                    with open(self.path("big.dat"), "r+b") as f:
                        f.seek(written_at)
                        f.write(other)
                result = self.run_stopped_after_the_room_check(
                    "member", 8192, at="lseek" if written_at is not None else "%fstatfs",
                    meanwhile=write_meanwhile if written_at is not None else None)
                self.assertEqual(result, (b"big.lvm, big.dat\n\n",
                                          b"measconv: big.dat: No space left on device (previous big.dat kept)\n", 1))
                after = os.stat(self.path("big.dat"))
                self.assertTrue(self.read("big.dat") == expected, "big.dat holds its previous contents")
                if written_at is None:
                    self.assertEqual((after.st_size, after.st_blocks), (before.st_size, before.st_blocks),
                                     "big.dat holds no more blocks than before")

    def run_stopped_after_the_room_check(self, user, leave, at="%fstatfs", meanwhile=None):
        """Runs the program as user under strace, stopped right after it
        has made the last call of at (its look at the free space, or at the
        holes: "lseek") before it reserves room, while meanwhile is run and
        the disk is filled up to leave bytes; then lets it go on."""
        self.need_strace()
        trace = os.path.join(tempfile.mkdtemp(prefix="measconv-trace-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), ignore_errors=True)
        os.chmod(os.path.dirname(trace), 0o777)  # strace runs as the user
        program, options = self.user_options(user)
        command = ["strace", "-f", "-o", trace, "-e", "trace=%s,fallocate" % at]
        # A dry count on a copy of the folder would change the free space:
        # the calls before the first fallocate are counted from the program
        # itself, which is stopped once it has made them all.
        probe = subprocess.run(command + ["-e", "inject=fallocate:error=EROFS", program], cwd=self.work,
                               env=without_leak_checks(), stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=120, preexec_fn=one_processor, **options)
        self.assertEqual(probe.returncode, 1, probe.stderr)
        with open(trace) as f:
            lines = f.read().splitlines()
        first = next(n for n, line in enumerate(lines) if "fallocate(" in line)
        checks = sum(at.lstrip("%") in line for line in lines[:first])
        self.assertGreater(checks, 0, "the room is checked before it is reserved")
        run = subprocess.Popen(command + ["-e", "inject=%s:signal=SIGSTOP:when=%d" % (at, checks), program],
                               cwd=self.work, env=without_leak_checks(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=one_processor,
                               **options)
        self.addCleanup(run.kill)
        stopped = self.stopped_program(run, trace)
        try:
            if meanwhile is not None:
                meanwhile()
                os.sync()
            space = os.statvfs(self.work)
            with open(self.path("filler"), "ab") as f:
                f.write(b"x" * (space.f_bavail * space.f_frsize - leave))
            os.sync()
        finally:
            os.kill(stopped, signal.SIGCONT)
        stdout, stderr = run.communicate(timeout=120)
        return stdout, stderr, run.returncode

    def flag_folder(self):
        """A folder of a file system that takes chattr's flags: the test's
        own, or an ext4 image mounted over it."""
        self.write("probe", b"")
        if subprocess.run(["chattr", "+d", "probe"], cwd=self.work, capture_output=True).returncode == 0:
            os.remove(self.path("probe"))
            return
        os.remove(self.path("probe"))
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
            self.skipTest("no file system that takes chattr's flags")
        image = tempfile.NamedTemporaryFile(prefix="measconv-ext4-", delete=False)
        self.addCleanup(os.remove, image.name)
        image.truncate(16 << 20)
        image.close()
        subprocess.run(["mkfs.ext4", "-q", "-F", image.name], check=True, capture_output=True)
        mounted = subprocess.run(["mount", "-o", "loop", image.name, self.work], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount an ext4 image here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.work], check=False)
        os.chmod(self.work, 0o777)

    def flags(self, name):
        shown = subprocess.run(["lsattr", "-d", name], cwd=self.work, check=True, capture_output=True).stdout
        return shown.split()[0]

    def test_chattr_flags_go_along_with_the_new_file(self):
        self.need_tools("chattr", "lsattr")
        self.flag_folder()
        for user in self.users_to_try():
            with self.subTest(user=user or "the tester"):
                for name in os.listdir(self.work):
                    if name != "lost+found":
                        os.remove(self.path(name))
                self.write("a.lvm", lvm(b"0\t1\n"))
                self.write("a.dat", b"previous data\n")
                self.give(user, "a.lvm", "a.dat")
                subprocess.run(["chattr", "+d", "+A", "+S", "a.dat"], cwd=self.work, check=True)
                flags, inode = self.flags("a.dat"), os.stat(self.path("a.dat")).st_ino
                self.assertEqual(self.run_program(user), (b"a.lvm, a.dat\n\n", b"", 0))
                self.assertEqual(self.read("a.dat"), b"1\n")
                self.assertNotEqual(os.stat(self.path("a.dat")).st_ino, inode, "a.dat replaced")
                self.assertEqual(self.flags("a.dat"), flags)

    def test_a_replaced_file_has_the_old_files_flags_whatever_the_folder_gives(self):
        # A new file takes flags such as +S and +d from its folder; the
        # replacement must have the old file's, no more and no fewer.
        self.need_tools("chattr", "lsattr")
        self.flag_folder()
        folder = os.path.join(self.work, "folder")
        for folder_flags, old_flags in (("+S", None), ("+S", "+d"), (None, "+S"), ("+d", "+A")):
            with self.subTest(folder=folder_flags, old=old_flags):
                shutil.rmtree(folder, ignore_errors=True)
                os.mkdir(folder)
                with open(os.path.join(folder, "a.lvm"), "wb") as f:
                    f.write(lvm(b"0\t1\n"))
                with open(os.path.join(folder, "a.dat"), "wb") as f:
                    f.write(b"previous data\n")
                if old_flags:
                    subprocess.run(["chattr", old_flags, "a.dat"], cwd=folder, check=True)
                if folder_flags:
                    subprocess.run(["chattr", folder_flags, "."], cwd=folder, check=True)
                shown = subprocess.run(["lsattr", "-d", "a.dat"], cwd=folder, check=True, capture_output=True)
                result = subprocess.run(self.runner + [self.program], cwd=folder, capture_output=True)
                self.assertEqual((result.stdout, result.stderr, result.returncode), (b"a.lvm, a.dat\n\n", b"", 0))
                after = subprocess.run(["lsattr", "-d", "a.dat"], cwd=folder, check=True, capture_output=True)
                self.assertEqual(after.stdout.split()[0], shown.stdout.split()[0])
                with open(os.path.join(folder, "a.dat"), "rb") as f:
                    self.assertEqual(f.read(), b"1\n")
        shutil.rmtree(folder, ignore_errors=True)

    def test_a_data_file_keeps_its_project_and_the_flags_outside_chattrs_usual_set(self):
        # A new file on XFS gets its folder's project, where the folder
        # gives it; the old file's project, and its DAX flag, which chattr's
        # usual set leaves out, go along all the same. A folder that gives
        # its project takes in no file of another: the old one is written
        # in place.
        if self.runner:
            # qemu-user passes no FS_IOC_FSGETXATTR or FSSETXATTR on: the
            # program would see a file system without projects.
            self.skipTest("the project's ioctls do not pass through " + self.runner[0])
        self.need_tools("xfs_io")
        self.mount_image("xfs", 320 << 20)
        folder = os.path.join(self.work, "folder")

        def project_and_flags():
            shown = subprocess.run(["xfs_io", "-r", "-c", "lsproj", "-c", "lsattr", "a.dat"], cwd=folder,
                                   check=True, capture_output=True).stdout
            # DAX; the other letters are the file system's own state.
            return shown.split(b"\n")[0], b"x" in shown.split()[-2]

        for title, folder_settings, replaced in (("a folder of no project", [], True),
                                                 ("a folder that gives its project", ["chproj 7", "chattr +P"],
                                                  False)):
            with self.subTest(title):
                shutil.rmtree(folder, ignore_errors=True)
                os.mkdir(folder)
                os.chmod(folder, 0o777)
                for name, data in (("a.lvm", lvm(b"0\t1\n")), ("a.dat", b"previous data\n")):
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(data)
                for setting in folder_settings:
                    subprocess.run(["xfs_io", "-c", setting, "."], cwd=folder, check=True)
                subprocess.run(["xfs_io", "-c", "chproj 42", "-c", "chattr +x", "a.dat"], cwd=folder, check=True)
                before, inode = project_and_flags(), os.stat(os.path.join(folder, "a.dat")).st_ino
                self.assertEqual(before, (b"projid = 42", True))
                result = subprocess.run(self.runner + [self.program], cwd=folder, capture_output=True)
                self.assertEqual((result.stdout, result.stderr, result.returncode), (b"a.lvm, a.dat\n\n", b"", 0))
                with open(os.path.join(folder, "a.dat"), "rb") as f:
                    self.assertEqual(f.read(), b"1\n")
                self.assertEqual(os.stat(os.path.join(folder, "a.dat")).st_ino != inode, replaced,
                                 "a.dat replaced" if replaced else "a.dat written in place")
                self.assertEqual(project_and_flags(), before)
                self.assertEqual(sorted(os.listdir(folder)), ["a.dat", "a.lvm"])

    def test_a_replaced_file_keeps_its_group_in_a_folder_that_gives_its_own(self):
        # A set-group-ID folder gives a new file the folder's group.
        groups = os.getgroups()
        other = next((g for g in groups if g != os.getegid()), None)
        if other is None and os.geteuid() == 0:
            other = 65534
        if other is None:
            self.skipTest("no second group to give the folder")
        os.chown(self.work, -1, other)
        os.chmod(self.work, 0o2775)
        self.write("a.lvm", lvm(b"0\t1\n"))
        self.write("a.dat", b"previous data\n")
        os.chown(self.path("a.dat"), -1, os.getegid())
        result = subprocess.run(self.runner + [self.program], cwd=self.work, capture_output=True)
        self.assertEqual((result.stdout, result.stderr, result.returncode), (b"a.lvm, a.dat\n\n", b"", 0))
        self.assertEqual(os.stat(self.path("a.dat")).st_gid, os.getegid())
        self.assertEqual(self.read("a.dat"), b"1\n")

    def writes_before_the_temporarys_first(self, trace, measurement):
        """How many write(2) calls the thread that first writes the data
        file's temporary made up to that write, its own included, read from
        strace's record of openat and write: the temporary is the first
        file made with a temporary's name after the open of measurement."""
        with open(trace) as f:
            calls = [line.split(None, 1) for line in f.read().splitlines()]
        at = next(n for n, call in enumerate(calls) if '"%s"' % measurement in call[1])
        made = next(call[1] for call in calls[at:] if call[1].startswith('openat(AT_FDCWD, ".measconv-')
                    and "O_CREAT" in call[1])
        fd = made.rsplit("= ", 1)[1].split()[0]
        first = next(n for n, call in enumerate(calls) if n > at and call[1].startswith("write(%s," % fd))
        writes = sum(call[0] == calls[first][0] and call[1].startswith("write(") for call in calls[:first + 1])
        later = sum(call[1].startswith("write(%s," % fd) for call in calls[first + 1:])
        self.assertGreater(later, 0, "the contents take more than one write")
        return writes

    def test_named_temporaries_are_readable_by_the_user_alone_until_complete(self):
        # strace stops the program right after its first write to big.dat's
        # temporary, however fast the machine: the contents are incomplete.
        if self.sanitized:
            self.skipTest("a sanitizer's runtime reads its settings from /proc, and stops without it")
        self.need_strace()
        if os.geteuid() != 0 or not shutil.which("unshare"):
            missing_in_ci(self, "/proc is hidden with unshare -m, as root, for the program itself")
        hidden = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /proc && ! test -e /proc/self"],
                                capture_output=True)
        if hidden.returncode != 0:
            missing_in_ci(self, "cannot hide /proc here: %s" % hidden.stderr.decode().strip())
        hide_proc = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs /proc && exec "$0"', self.program]
        trace = os.path.join(tempfile.mkdtemp(prefix="measconv-trace-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), ignore_errors=True)

        def prepare():
            self.fresh_folder()
            self.write("big.lvm", lvm(b"0\t1.5\t2.5\n" * 400_000))
            self.write("big.dat", b"previous data\n")
            os.chmod(self.path("big.dat"), 0o640)
            self.write("c.lvm", lvm(b"0\t3\n"))

        def start(tracing):
            return subprocess.Popen(["strace", "-f", "-o", trace] + tracing + hide_proc, cwd=self.work,
                                    env=without_leak_checks(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, preexec_fn=lambda: (os.umask(0o022), one_processor()))

        prepare()
        start(["-e", "trace=openat,write"]).communicate(timeout=120)
        writes = self.writes_before_the_temporarys_first(trace, "big.lvm")
        prepare()
        run = start(["-e", "trace=write", "-e", "inject=write:signal=SIGSTOP:when=%d" % writes])
        self.addCleanup(run.kill)
        program = self.stopped_program(run, trace)
        try:
            temporaries = [name for name in self.entries() if name.startswith(".measconv-")]
            held = [os.stat(self.path(name)) for name in temporaries]
            previous = self.read("big.dat")
        finally:
            os.kill(program, signal.SIGCONT)
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, stderr, run.returncode), (b"big.lvm, big.dat\n\nc.lvm, c.dat\n\n", b"", 0))
        self.assertEqual(previous, b"previous data\n", "stopped before big.dat was put in place")
        self.assertEqual(len(temporaries), 1, temporaries)
        self.assertEqual([stat.S_IMODE(status.st_mode) for status in held], [0o600],
                         "the new contents are the user's alone while written")
        converted = b"1.5, 2.5\n" * 400_000
        self.assertTrue(0 < held[0].st_size < len(converted), "stopped part way: %d bytes" % held[0].st_size)
        self.assertEqual(self.read("big.dat"), converted)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("big.dat")).st_mode), 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("c.dat")).st_mode), 0o644)
        self.assertEqual(self.entries(), ["big.dat", "big.lvm", "c.dat", "c.lvm"])

    def test_new_data_files_are_linked_in_place_where_the_link_of_a_descriptor_is_refused(self):
        # strace makes the first linkat fail with ENOENT, as a kernel before
        # Linux 6.10 refuses AT_EMPTY_PATH to a caller without
        # CAP_DAC_READ_SEARCH: every new data file is still put in place, the
        # refusal asked once, and none needs a chmod, its temporary made with
        # the mode the umask gives.
        if self.windows:
            self.skipTest("the links of the POSIX program")
        self.need_strace()
        trace = os.path.join(tempfile.mkdtemp(prefix="measconv-trace-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), ignore_errors=True)
        for title, preexec_fn in (("one processor", one_processor), ("every processor", None)):
            with self.subTest(title):
                self.fresh_folder()
                for name in ("a", "b", "c"):
                    self.write(name + ".lvm", lvm(b"0\t%s\n" % name.encode()))
                faults = ["-e", "trace=linkat,fchmod,chmod,fchmodat", "-e", "inject=linkat:error=ENOENT:when=1"]
                run = subprocess.run(["strace", "-f", "-qq", "-o", trace] + faults + [self.program], cwd=self.work,
                                     env=without_leak_checks(), stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=120, preexec_fn=lambda f=preexec_fn: (os.umask(0o027), f and f()))
                self.assertEqual((run.stdout, run.stderr, run.returncode),
                                 (b"a.lvm, a.dat\n\nb.lvm, b.dat\n\nc.lvm, c.dat\n\n", b"", 0))
                for name in ("a", "b", "c"):
                    self.assertEqual(self.read(name + ".dat"), name.encode() + b"\n")
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(name + ".dat")).st_mode), 0o640)
                with open(trace) as f:
                    calls = [line.split(None, 1)[1] for line in f.read().splitlines()]
                self.assertEqual(sum("AT_EMPTY_PATH" in call for call in calls), 1, calls)
                self.assertEqual([call for call in calls if "chmod" in call], [])

    def test_a_read_lease_on_a_data_file_is_waited_for(self):
        self.write("a.lvm", lvm(b"0\t1\n"))
        self.write("a.dat", b"previous data\n")
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, self.path("a.dat")],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(holder.kill)
        said = holder.stdout.readline()
        if said != b"leased\n":
            holder.wait(timeout=120)
            self.skipTest("no lease here: %r" % said)
        self.assertEqual(self.run_program(), (b"a.lvm, a.dat\n\n", b"", 0))
        self.assertEqual(self.read("a.dat"), b"1\n")
        self.assertEqual(holder.communicate(timeout=120)[0], b"let go\n")

    def test_an_interruption_while_a_lease_is_waited_for_is_said_alone(self):
        # The holder is asked to let go and does not: the run waits until
        # it is interrupted, and says only that.
        if self.runner:
            # qemu-user may begin the host's open again after the signal, so
            # that the wait ends only when the lease is broken.
            self.skipTest("an open under %s is not always ended by a signal" % self.runner[0])
        # With one worker the interruption ends the run's own open; with
        # several, the worker's, which the run's own thread breaks.
        for title, preexec_fn in (("one processor", one_processor), ("every processor", None)):
            with self.subTest(title):
                self.fresh_folder()
                self.interrupt_a_wait_for_a_lease(preexec_fn)

    def interrupt_a_wait_for_a_lease(self, preexec_fn):
        self.write("a.lvm", lvm(b"0\t1\n"))
        self.write("a.dat", b"previous data\n")
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, self.path("a.dat"), "hold"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, timeout=120)
        self.addCleanup(holder.kill)
        said = holder.stdout.readline()
        if said != b"leased\n":
            self.skipTest("no lease here: %r" % said)
        run = self.start(preexec_fn=preexec_fn)
        self.assertEqual(holder.stdout.readline(), b"asked\n")
        run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, stderr, run.returncode),
                         (b"a.lvm, a.dat\n\n", b"measconv: Interrupted\n", -signal.SIGINT))
        self.assertEqual(self.read("a.dat"), b"previous data\n")
        self.assertEqual(self.entries(), ["a.dat", "a.lvm"])
        holder.kill()
        holder.wait(timeout=120)

    def test_an_interruption_while_every_worker_waits_for_a_lease_hands_out_no_further_file(self):
        # Five free files, then one leased data file a worker: every worker
        # comes to wait for its holder, with the files handed to it after
        # that one in its queue, and the run's own thread for the first
        # leased file. The interruption that ends those waits ends the run
        # there: the files in the queues, handed out before it, are
        # converted as far as it lets them go, these small ones whole; the
        # later files are as one processor leaves them. The leased files are
        # another owner's, written in place, which opens them for writing
        # whatever else would do.
        if self.runner:
            self.skipTest("an open under %s is not always ended by a signal" % self.runner[0])
        if WORKERS < 2:
            missing_in_ci(self, "two processors for two workers")
        self.need_users()
        for title, preexec_fn, workers in (("one processor", one_processor, 1), ("every processor", None, WORKERS)):
            with self.subTest(title):
                self.fresh_folder()
                self.interrupt_while_leases_hold_the_workers(preexec_fn, workers)

    def interrupt_while_leases_hold_the_workers(self, preexec_fn, workers):
        names = ["s%02d" % n for n in range(40)]
        for n, name in enumerate(names):
            self.write(name + ".lvm", lvm(b"0\t%d\n" % n))
        leased = names[5:5 + WORKERS]
        os.chmod(self.work, 0o777)
        holders = []
        for name in leased:
            self.write(name + ".dat", b"previous data\n")
            os.chown(self.path(name + ".dat"), self.users["owner"], self.users["group"])
            os.chmod(self.path(name + ".dat"), 0o660)
            holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, self.path(name + ".dat"), "hold"],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            self.addCleanup(holder.stdout.close)
            self.addCleanup(holder.wait, timeout=120)
            self.addCleanup(holder.kill)
            said = holder.stdout.readline()
            if said != b"leased\n":
                self.skipTest("no lease here: %r" % said)
            holders.append(holder)
        program, options = self.user_options("member")
        run = subprocess.Popen([program], cwd=self.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=preexec_fn, **options)
        for holder in holders[:workers]:
            self.assertEqual(holder.stdout.readline(), b"asked\n")
        if workers > 1:
            self.wait_until_it_waits_for_a_worker(run)
        run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(timeout=120)
        in_hand = workers * (JOBS_A_WORKER if workers > 1 else 1)
        handed = names[:5 + in_hand]
        converted = names[:5] + names[5 + workers:5 + in_hand]
        self.assertEqual((stdout, stderr, run.returncode),
                         (b"".join(b"%s.lvm, %s.dat\n\n" % (name.encode(), name.encode()) for name in handed),
                          b"measconv: Interrupted\n", -signal.SIGINT))
        for n, name in enumerate(names):
            if name in converted:
                self.assertEqual(self.read(name + ".dat"), b"%d\n" % n)
        for name in leased:
            self.assertEqual(self.read(name + ".dat"), b"previous data\n")
        self.assertEqual(self.entries(), sorted([name + ".lvm" for name in names] +
                                                [name + ".dat" for name in converted + leased]))
        for holder in holders:
            holder.kill()
            holder.wait(timeout=120)

    def stopped_program(self, run, trace):
        """The process number of the program once strace, which writes to
        trace, has seen it stop by SIGSTOP; run, the strace that follows it,
        must not end first."""
        while run.poll() is None:
            with open(trace) as f:
                stopped = [line.split()[0] for line in f if line.endswith("--- stopped by SIGSTOP ---\n")]
            if stopped:
                return int(stopped[0])
            signal.sigtimedwait([], 0.05)
        self.fail("the program ended before it stopped: %r" % (run.communicate(),))

    def test_a_named_temporary_stays_locked_until_it_is_renamed(self):
        # Closing any descriptor of a file drops the process's fcntl locks
        # on it: the stream's close, which shows a named temporary's write
        # errors, must not leave it to a clean-up before its rename. The
        # program is stopped by strace right after that close: the first
        # close of the descriptor that the temporary's open returned, which
        # only an open file description's lock outlasts.
        if self.sanitized:
            self.skipTest("a sanitizer's runtime reads its settings from /proc, and stops without it")
        self.need_strace()
        if os.geteuid() != 0 or not shutil.which("unshare"):
            missing_in_ci(self, "/proc is hidden with unshare -m, as root, for the program itself")
        hide_proc = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs /proc && exec "$0"']
        trace = os.path.join(tempfile.mkdtemp(prefix="measconv-trace-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), ignore_errors=True)

        def prepare():
            self.fresh_folder()
            self.write("a.lvm", lvm(b"0\t1\n"))
            self.write("a.dat", b"previous data\n")

        prepare()
        self.run_program(None, ["strace", "-f", "-o", trace, "-e", "trace=openat,close"] + hide_proc,
                         preexec_fn=one_processor)
        with open(trace) as f:
            calls = [line.split(None, 1) for line in f.read().splitlines()]
        measurement = next(n for n, call in enumerate(calls) if '"a.lvm"' in call[1])
        at = next(n for n, call in enumerate(calls) if n > measurement and '".measconv-' in call[1])
        pid = calls[at][0]
        own = "close(%s)" % calls[at][1].rsplit("= ", 1)[1].split()[0]
        closed = next(n for n, call in enumerate(calls) if n > at and call[0] == pid and call[1].startswith(own))
        closes = sum(call[0] == pid and call[1].startswith("close(") for call in calls[:closed + 1])
        prepare()
        command = ["strace", "-f", "-o", trace, "-e", "trace=close",
                   "-e", "inject=close:signal=SIGSTOP:when=%d" % closes] + hide_proc + [self.program]
        run = subprocess.Popen(command, cwd=self.work, env=without_leak_checks(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=one_processor)
        self.addCleanup(run.kill)
        program = self.stopped_program(run, trace)
        try:
            temporaries = [name for name in self.entries() if name.startswith(".measconv-")]
            self.assertEqual(len(temporaries), 1, temporaries)
            with open(self.path(temporaries[0]), "r+b") as other:
                with self.assertRaises(OSError, msg="the temporary is still locked"):
                    fcntl.lockf(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.kill(program, signal.SIGCONT)
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, stderr, run.returncode), (b"a.lvm, a.dat\n\n", b"", 0))
        self.assertEqual(self.read("a.dat"), b"1\n")
        self.assertEqual(self.entries(), ["a.dat", "a.lvm"])

    def test_a_data_file_with_other_names_is_left_alone_where_it_would_be_written_in_place(self):
        # Written in place, its other names (a backup's hard links) would
        # change with it: another owner's file, and one whose group the
        # owner cannot give a new file. Another owner's is refused before
        # its contents are compared, as a link is: unchanged too, so that
        # what the run says of it does not depend on what it holds.
        self.need_users()
        refused = b"measconv: a.dat: Has other names (hard links) and cannot be replaced, left alone\n"
        for title, user, group, previous in (
                ("another owner's", "member", "group", b"previous data\n"),
                ("another owner's, unchanged", "member", "group", b"1\n"),
                ("the user's own, of a group not the user's", "owner", "member_group", b"previous data\n")):
            with self.subTest(title):
                self.fresh_folder()
                os.chmod(self.work, 0o777)
                self.write("a.lvm", lvm(b"0\t1\n"))
                self.write("a.dat", previous)
                os.chown(self.path("a.dat"), self.users["owner"], self.users[group])
                os.chmod(self.path("a.dat"), 0o666)
                os.link(self.path("a.dat"), self.path("a.bak"))
                before = os.stat(self.path("a.dat"))
                self.assertEqual(self.run_program(user), (b"a.lvm, a.dat\n\n", refused, 1))
                self.assertEqual((self.read("a.dat"), self.read("a.bak")), (previous, previous))
                self.assertEqual(self.entries(), ["a.bak", "a.dat", "a.lvm"])
                after = os.stat(self.path("a.dat"))
                self.assertEqual((after.st_ino, after.st_nlink, after.st_mtime_ns),
                                 (before.st_ino, 2, before.st_mtime_ns), "a.dat as it was")

    def test_root_replaces_another_users_file_with_its_owner_and_trusted_attributes(self):
        self.need_users()
        self.write("a.lvm", lvm(b"0\t1\n"))
        self.write("a.dat", b"previous data\n")
        os.chown(self.path("a.dat"), self.users["owner"], self.users["group"])
        os.chmod(self.path("a.dat"), 0o640)
        try:
            os.setxattr(self.path("a.dat"), "trusted.origin", b"rig 7, run 3")
        except OSError as error:
            missing_in_ci(self, "no trusted attributes here: %s" % error)
        before = os.stat(self.path("a.dat"))
        self.assertEqual(self.run_program(), (b"a.lvm, a.dat\n\n", b"", 0))
        after = os.stat(self.path("a.dat"))
        self.assertEqual(self.read("a.dat"), b"1\n")
        self.assertNotEqual(after.st_ino, before.st_ino, "a.dat replaced, not written in place")
        self.assertEqual((after.st_uid, after.st_gid, after.st_mode), (before.st_uid, before.st_gid, before.st_mode))
        self.assertEqual(os.getxattr(self.path("a.dat"), "trusted.origin"), b"rig 7, run 3")

    def test_a_temporary_that_another_run_writes_is_left_alone(self):
        # As a run on another machine holds it, through the file system's
        # locks; one that nobody holds was left by a run that ended.
        for name in (".measconv-a1B2c3.tmp", ".measconv-d4E5f6.tmp"):
            self.write(name, b"new contents\n")
        self.write("a.lvm", lvm(b"0\t1\n"))
        with open(self.path(".measconv-a1B2c3.tmp"), "r+b") as held:
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(self.run_program(), (b"a.lvm, a.dat\n\n", b"", 0))
        self.assertEqual(self.entries(), [".measconv-a1B2c3.tmp", "a.dat", "a.lvm"])
        self.assertEqual(self.read(".measconv-a1B2c3.tmp"), b"new contents\n")


class LongPaths(Runs):
    """Windows: a folder and a name that together pass MAX_PATH."""

    def test_a_name_past_max_path_is_converted_where_long_paths_work(self):
        if not self.windows:
            self.skipTest("MAX_PATH is Windows'")
        # Wine, like Windows with long paths enabled, opens such paths: the
        # manifest lets the program do so. Wine cannot show a system where
        # they are disabled.
        self.work = os.path.join(self.work, "a folder of measurements with a long name")
        os.mkdir(self.work)
        name = long_name(250)
        self.write(name, lvm(b"0\t1\n"))
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        self.assertGreater(len(self.work) + len(name), 260)
        self.assertEqual((stdout, stderr, run.returncode),
                         (self.text(b"%s, %s\n\n" % (name.encode(), data_name(name).encode())), b"", 0))
        with open(os.path.join(self.work, data_name(name)), "rb") as f:
            self.assertEqual(f.read(), self.text(b"1\n"))


class NetworkFolders(Runs):
    """Windows: a working directory that is not on a drive letter, as a
    network folder given by its \\\\server\\share name is. Under Wine a
    \\\\?\\unix\\ path stands in for it: its command interpreter falls back
    to the Windows directory there, as Windows' does for a network folder."""

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("POSIX has no command interpreter to send elsewhere")
        self.write("a.lvm", lvm(b"0\t1\n"))
        self.starts = os.path.join(tempfile.mkdtemp(prefix="measconv-starts-"), "starts.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.starts), ignore_errors=True)

    def run_in(self, start_directory, comspec=None):
        if comspec is None:
            comspec = windows_path(self.record_start_program)
        env = dict(os.environ, MEASCONV_TEST_COMSPEC=comspec,
                   MEASCONV_TEST_STARTS=windows_path(self.starts),
                   MEASCONV_TEST_START_DIRECTORY=start_directory)
        return subprocess.run(self.runner + [self.start_directory_program], cwd=self.work, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def interpreter_starts(self):
        if not os.path.exists(self.starts):
            return []
        with open(self.starts, "rb") as f:
            return f.read().splitlines()

    def test_both_command_lines_start_the_interpreter_with_d_and_u(self):
        result = self.run_in(windows_path(self.work))
        self.assertEqual((result.stdout, result.stderr, result.returncode), (b"a.lvm, a.dat\r\n\r\n", b"", 0))
        starts = self.interpreter_starts()
        self.assertEqual(len(starts), 2, "the listing and the clean-up")
        # /d: no AutoRun command of the registry runs; /u: the listing in UTF-16.
        self.assertTrue(starts[0].endswith(b" /d /u /c dir /b *.lvm >$temp.txt"), starts[0])
        self.assertTrue(starts[1].endswith(b" /d /u /c del $temp.txt"), starts[1])
        self.assertEqual(self.entries(), ["a.dat", "a.lvm"])

    def test_an_interpreter_in_the_measurement_folder_is_never_started(self):
        # Without COMSPEC, or with a bare name in it, the interpreter comes
        # from the system directory: a search would start in this folder.
        shutil.copy(self.record_start_program, os.path.join(self.work, "cmd.exe"))
        for comspec in ("", "cmd.exe"):
            with self.subTest(comspec=comspec):
                if os.path.exists(os.path.join(self.work, "a.dat")):
                    os.remove(os.path.join(self.work, "a.dat"))
                result = self.run_in(windows_path(self.work), comspec=comspec)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (b"a.lvm, a.dat\r\n\r\n", b"", 0))
                self.assertEqual(self.interpreter_starts(), [])
                self.assertEqual(self.entries(), ["a.dat", "a.lvm", "cmd.exe"])

    def test_a_folder_off_the_drive_letters_is_reported_and_no_interpreter_started(self):
        folder = "\\\\?\\unix" + self.work.replace("/", "\\")
        result = self.run_in(folder)
        self.assertEqual(result.stdout, b"")
        # Wine names such a folder its own way: "unix\\tmp\\...".
        self.assertRegex(result.stderr, rb"^measconv: [^\r\n]*unix\\tmp\\[^\r\n]*: The command interpreter cannot"
                         rb" work in a network folder; map it to a drive letter \(for instance with pushd\)"
                         rb" and run there\r\n$")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.interpreter_starts(), [])
        self.assertEqual(self.entries(), ["a.lvm"])
        windows_directory = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows")
        self.assertFalse(os.path.exists(os.path.join(windows_directory, "$temp.txt")))


class StandardDescriptors(Runs):
    """POSIX: a run started with standard input, output or error closed: no
    file of the run takes their numbers, and the listing stays whole."""

    COUNT = 600
    # Redirections, and what the run says and ends with.
    CASES = [
        ("<&- >&-", False, b"measconv: stdout: Bad file descriptor\n", 1),
        ("<&- 2>&-", True, None, 0),
        ("<&- >&- 2>&-", False, None, 1),
        (">&-", False, b"measconv: stdout: Bad file descriptor\n", 1),
    ]

    def setUp(self):
        super().setUp()
        if self.windows:
            self.skipTest("POSIX descriptors")
        self.stems = ["m%03d" % number for number in range(self.COUNT)]
        self.data = {stem: lvm(b"%d\t%d\t-%d.5\n" % (number, number * 7, number))
                     for number, stem in enumerate(self.stems)}

    def run_with(self, redirections):
        for stem, data in self.data.items():
            self.write(stem + ".lvm", data)
        command = 'exec "$@" ' + redirections
        return subprocess.run(["sh", "-c", command, "sh"] + self.runner + [self.program], cwd=self.work,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def test_every_file_converts_whole_and_a_closed_stdout_is_reported(self):
        for redirections, stdout_open, stderr, status in self.CASES:
            with self.subTest(redirections=redirections):
                for name in os.listdir(self.work):
                    os.remove(os.path.join(self.work, name))
                result = self.run_with(redirections)
                progress = b"".join(b"%s.lvm, %s.dat\n\n" % (stem.encode(), stem.encode())
                                    for stem in listing_order(self.stems))
                self.assertEqual(result.stdout, progress if stdout_open else b"")
                if stderr is not None:
                    self.assertEqual(result.stderr, stderr)
                self.assertEqual(result.returncode, status)
                self.assertEqual(self.entries(), sorted([stem + ".lvm" for stem in self.stems] +
                                                        [stem + ".dat" for stem in self.stems]))
                for stem, data in self.data.items():
                    with open(os.path.join(self.work, stem + ".dat"), "rb") as f:
                        self.assertEqual(f.read(), reference_convert(data), stem)


    def test_without_a_null_device_the_numbers_are_still_held(self):
        # A data file that cannot be written gives a message while the
        # listing is open: it must reach no file of the run.
        if os.geteuid() != 0 or self.runner or not shutil.which("unshare"):
            self.skipTest("/dev/null is hidden with unshare -m, as root, for the program itself")
        barrier = tempfile.NamedTemporaryFile(prefix="measconv-no-null-", delete=False)
        barrier.close()
        self.addCleanup(os.remove, barrier.name)
        os.chmod(barrier.name, 0)
        os.mkdir(self.path("m000.dat"))
        os.chmod(self.work, 0o777)
        script = 'mount --bind "$1" /dev/null && exec setpriv --reuid=65534 --regid=65534 --clear-groups ' \
                 '"$2" >&- 2>&-'
        for stem, data in self.data.items():
            self.write(stem + ".lvm", data)
        result = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", barrier.name, self.program],
                                cwd=self.work, env=without_leak_checks(), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        if result.returncode not in (0, 1):
            self.skipTest("cannot hide /dev/null here: %r" % result.stderr)
        self.assertEqual(result.returncode, 1)
        for stem, data in list(self.data.items())[1:]:
            with open(os.path.join(self.work, stem + ".dat"), "rb") as f:
                self.assertEqual(f.read(), reference_convert(data), stem)
        self.assertEqual(self.entries(), sorted(["m000.dat"] + [stem + ".lvm" for stem in self.stems] +
                                                [stem + ".dat" for stem in self.stems[1:]]))

    def path(self, name):
        return os.path.join(self.work, name)


class TerminalNames(Runs):
    """POSIX: on a terminal, a name's characters that the locale does not
    print are shown escaped, byte by byte, as ls -b shows them; through a
    pipe the name goes as it is."""

    NAMES = [b"a\xc2\x9bb", b"c_\xce\xb1", b"d\xff"]
    # The locale, and each name as a terminal shows it there.
    SHOWN = [
        ("C.UTF-8", [b"a\\302\\233b", b"c_\xce\xb1", b"d\\377"]),
        ("C", [b"a\\302\\233b", b"c_\\316\\261", b"d\\377"]),
    ]

    def setUp(self):
        super().setUp()
        if self.windows:
            self.skipTest("Windows names hold no control characters")
        if shutil.which("script") is None:
            self.skipTest("needs script")
        locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        if "c.utf8" not in [name.lower().replace("utf-8", "utf8") for name in locales]:
            self.skipTest("needs the locale C.UTF-8")
        for name in self.NAMES:
            self.write(os.fsdecode(name + b".lvm"), lvm(b"0\t1\n"))
        # A message names the data file too.
        os.mkdir(os.path.join(self.work, os.fsdecode(self.NAMES[0] + b".dat")))

    @staticmethod
    def lines(names):
        return (b"%s.lvm, %s.dat\n\n" % (names[0], names[0]) + b"measconv: %s.dat: Is a directory\n" % names[0] +
                b"".join(b"%s.lvm, %s.dat\n\n" % (name, name) for name in names[1:]))

    def test_characters_the_locale_does_not_print_are_escaped_on_a_terminal_only(self):
        command = " ".join(shlex.quote(word) for word in self.runner + [self.program])
        for locale, shown in self.SHOWN:
            with self.subTest(locale=locale):
                env = dict(os.environ, LC_ALL=locale)
                # One file at a time: the message stands right after its
                # progress line.
                result = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=self.work, env=env,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                        preexec_fn=one_processor)
                # The terminal ends each line with CR LF.
                self.assertEqual((result.stdout.replace(b"\r\n", b"\n"), result.returncode),
                                 (self.lines(shown), 1))
                run = self.start(env=env)
                stdout, stderr = run.communicate(timeout=120)
                self.assertEqual((stdout, stderr, run.returncode),
                                 (b"".join(b"%s.lvm, %s.dat\n\n" % (name, name) for name in self.NAMES),
                                  b"measconv: %s.dat: Is a directory\n" % self.NAMES[0], 1))
        for name in self.NAMES[1:]:
            with open(os.path.join(self.work, os.fsdecode(name + b".dat")), "rb") as f:
                self.assertEqual(f.read(), b"1\n")


class Launcher(Runs):
    """Windows: Explorer's launcher, its network calls scripted, as Wine has
    no network folders."""

    CLOSE_PROMPT = b"\r\nPress any key to close this window"

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("the Explorer launcher is Windows'")
        self.log = os.path.join(self.work, "..", os.path.basename(self.work) + ".network")
        self.addCleanup(lambda: os.path.exists(self.log) and os.remove(self.log))

    def launch(self, folder, **settings):
        env = dict(os.environ, MEASCONV_TEST_NETWORK_LOG=windows_path(self.log), **settings)
        result = subprocess.run(self.runner + [self.launcher_program, folder], cwd=self.work, env=env,
                                input=b"\n", capture_output=True, timeout=120)
        calls = []
        if os.path.exists(self.log):
            with open(self.log, "rb") as f:
                calls = [line.split()[0] for line in f.read().splitlines()]
        return result, calls

    def test_mapping_stops_at_the_first_real_error_and_says_it_in_words(self):
        # Two letters taken meanwhile, then access denied: no further letter.
        result, calls = self.launch("\\\\nas\\lab\\run7", MEASCONV_TEST_CONNECT_RESULTS="85,1202,5")
        self.assertEqual(calls, [b"connect"] * 3)
        self.assertEqual((result.stdout, result.returncode), (self.CLOSE_PROMPT, 1))
        self.assertRegex(result.stderr, rb"^measconv-here: \\\\nas\\lab\\run7: the network folder could not be"
                                        rb" mapped to a drive letter: [^\r\n]+ \(Windows error 5\)\r?\n$")

    def test_a_mapped_share_is_unmapped_after_the_run(self):
        result, calls = self.launch("\\\\nas\\lab\\run7", MEASCONV_TEST_CONNECT_RESULTS="0")
        self.assertEqual(calls, [b"connect", b"disconnect"])
        # The scripted share has no folder behind it.
        self.assertRegex(result.stderr, rb"measconv could not be started: [^\r\n]+ \(Windows error \d+\)\r?\n$")
        self.assertEqual(result.returncode, 1)

    def test_closing_the_window_unmaps_the_share(self):
        result, calls = self.launch("\\\\nas\\lab\\run7", MEASCONV_TEST_CONNECT_RESULTS="0",
                                    MEASCONV_TEST_CONSOLE_EVENT="close")
        self.assertEqual(calls, [b"connect", b"disconnect"])
        self.assertEqual((result.stdout, result.returncode), (b"", WINE_CTRL_C_STATUS))

    def stand_in_launcher(self):
        """A copy of the launcher with the stand-in beside it as measconv.exe,
        and a measurement file in the test's folder, without which the
        launcher starts no measconv."""
        beside = tempfile.mkdtemp(prefix="measconv-launcher-")
        self.addCleanup(shutil.rmtree, beside, ignore_errors=True)
        launcher = shutil.copy(self.launcher_program, os.path.join(beside, "measconv-here.exe"))
        shutil.copy(self.stand_in_program, os.path.join(beside, "measconv.exe"))
        self.write("a.lvm", lvm(b"0\t1\n"))
        return launcher

    def launch_stand_in(self, folder, **settings):
        """The launcher with the stand-in beside it as measconv.exe."""
        original, self.launcher_program = self.launcher_program, self.stand_in_launcher()
        try:
            return self.launch(folder, **settings)
        finally:
            self.launcher_program = original

    def test_closing_the_window_waits_for_measconv_before_unmapping_the_share(self):
        # The share is Wine's Z:, so that measconv starts in the folder.
        folder = "\\\\nas\\lab" + os.path.abspath(self.work).replace("/", "\\")
        result, calls = self.launch_stand_in(folder, MEASCONV_TEST_CONNECT_RESULTS="0",
                                             MEASCONV_TEST_CONSOLE_EVENT="close-while-running",
                                             MEASCONV_TEST_END_AFTER="close")
        self.assertEqual(calls, [b"connect", b"started", b"close", b"ended", b"disconnect"])

    def test_ctrl_c_shows_as_an_interruption(self):
        result, calls = self.launch_stand_in(windows_path(self.work), MEASCONV_TEST_EXIT_STATUS="0xC000013A")
        self.assertEqual(calls, [b"started", b"ended"])
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (self.CLOSE_PROMPT, b"measconv-here: measconv was interrupted\r\n", 0))

    def test_a_run_that_fails_is_said_so(self):
        self.write("a.lvm", lvm(b"0\t1\n"))
        os.mkdir(os.path.join(self.work, "b.lvm"))
        result, calls = self.launch(windows_path(self.work))
        self.assertEqual(calls, [])
        self.assertEqual(result.stdout, b"a.lvm, a.dat\r\n\r\nb.lvm, b.dat\r\n\r\n" + self.CLOSE_PROMPT)
        self.assertEqual(result.stderr, b"measconv: b.lvm: Is a directory\r\n"
                                        b"measconv-here: Some files were not converted:\r\n"
                                        b"measconv: b.lvm: Is a directory\r\n")
        self.assertEqual(result.returncode, 0)

    def test_the_failures_are_repeated_before_the_prompt(self):
        # As many as fit above the prompt in a window of 25 lines, then how
        # many more the lines above hold.
        def failures(first, last):
            return b"".join(b"measconv: f%02d.lvm: Is a directory\r\n" % i for i in range(first, last + 1))
        for count, repeated in ((1, failures(1, 1)),
                                (16, failures(1, 16)),
                                (40, failures(1, 16) + b"measconv-here: and 24 more lines above\r\n")):
            with self.subTest(failures=count):
                if os.path.exists(self.log):
                    os.remove(self.log)
                result, calls = self.launch_stand_in(windows_path(self.work), MEASCONV_TEST_FAILURES=str(count),
                                                     MEASCONV_TEST_EXIT_STATUS="1")
                self.assertEqual(calls, [b"started", b"ended"])
                self.assertEqual((result.stdout, result.returncode), (self.CLOSE_PROMPT, 0))
                self.assertEqual(result.stderr, failures(1, count) + b"measconv-here: Some files were not converted:\r\n"
                                 + repeated)

    def test_names_in_the_messages_show_as_they_are_in_the_window(self):
        # The messages pass through the launcher; in its window a name in
        # them shows whole, as in the progress lines, whatever letters the
        # console's code page lacks. The window is a pseudo-terminal's
        # console, and the key comes from elsewhere.
        os.mkdir(os.path.join(self.work, "数据.lvm"))
        typescript = self.work + ".typescript"
        self.addCleanup(lambda: os.path.exists(typescript) and os.remove(typescript))
        command = " ".join(shlex.quote(word) for word in self.runner + [self.launcher_program, windows_path(self.work)])
        subprocess.run(["script", "-qec", command + " </dev/null", typescript], cwd=self.work,
                       env=dict(os.environ, LC_ALL="C.UTF-8"), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       timeout=120)
        with open(typescript, "rb") as f:
            shown = f.read()
        # As it comes, and again before the prompt.
        self.assertEqual(shown.count("measconv: 数据.lvm: Is a directory".encode()), 2)

    def test_a_folder_without_measurement_files_is_said_so(self):
        # Names the listing would not take; measconv is not started, so no
        # interpreter's "File not found." and no listing.
        self.write("notes.txt", b"x\r\n")
        self.write("a.lvm.bak", lvm(b"0\t1\n"))
        os.mkdir(os.path.join(self.work, "older"))
        # On a drive, and in a share (Wine's Z:, mapped for the run).
        for folder, mapped in ((windows_path(self.work), []),
                               ("\\\\nas\\lab" + os.path.abspath(self.work).replace("/", "\\"),
                                [b"connect", b"disconnect"])):
            with self.subTest(folder=folder):
                if os.path.exists(self.log):
                    os.remove(self.log)
                result, calls = self.launch(folder, MEASCONV_TEST_CONNECT_RESULTS="0")
                self.assertEqual(calls, mapped)
                self.assertEqual((result.stdout, result.returncode), (self.CLOSE_PROMPT, 0))
                self.assertEqual(result.stderr, b"measconv-here: " + folder.encode() +
                                 b": no measurement files (*.lvm) in this folder, nothing converted\r\n")
                self.assertEqual(self.entries(), ["a.lvm.bak", "notes.txt", "older"])

    def test_ctrl_c_ends_a_measconv_that_does_not_stop(self):
        # A measconv that takes no Ctrl-C and neither reads nor writes: the
        # launcher ends it and says so. The timeout only bounds a failure.
        launcher = self.stand_in_launcher()
        env = dict(os.environ, MEASCONV_TEST_NETWORK_LOG=windows_path(self.log), MEASCONV_TEST_NEVER_END="1")
        run = subprocess.Popen(self.runner + [launcher, windows_path(self.work)], cwd=self.work, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        self.assertEqual(run.stdout.readline(), b"a.lvm, a.dat\r\n")
        # SIGINT reaches a Windows program as Ctrl-C under Wine.
        run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(input=b"\n", timeout=120)
        self.assertEqual((stdout, run.returncode), (self.CLOSE_PROMPT, 0))
        self.assertEqual(stderr, b"measconv-here: measconv did not stop after Ctrl-C (nothing read or written for 5"
                                 b" seconds) and was ended\r\n")

    def test_a_program_left_running_by_measconv_keeps_no_window_waiting(self):
        # measconv has ended, but what it started still holds its standard
        # error, as an interpreter stuck on a drive gone holds it once
        # measconv was ended: the messages and the prompt come all the same.
        # The timeout only bounds a failure.
        launcher = self.stand_in_launcher()
        env = dict(os.environ, MEASCONV_TEST_NETWORK_LOG=windows_path(self.log), MEASCONV_TEST_FAILURES="1",
                   MEASCONV_TEST_EXIT_STATUS="1", MEASCONV_TEST_LEAVE_RUNNING="release")
        run = subprocess.Popen(self.runner + [launcher, windows_path(self.work)], cwd=self.work, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        run.stdin.write(b"\n")
        run.stdin.close()
        try:
            status = run.wait(timeout=60)
        finally:
            with open(self.log, "ab") as f:
                f.write(b"release\n")
        self.assertEqual((run.stdout.read(), status), (self.CLOSE_PROMPT, 0))
        self.assertEqual(run.stderr.read(), b"measconv: f01.lvm: Is a directory\r\n"
                                            b"measconv-here: Some files were not converted:\r\n"
                                            b"measconv: f01.lvm: Is a directory\r\n")
        run.stdout.close()
        run.stderr.close()

    def test_the_last_line_comes_before_the_prompt(self):
        # Both streams into one pipe, as a redirected window gives them: the
        # launcher's last line must not follow its prompt.
        launcher = self.stand_in_launcher()
        for status, line in (("0xC000013A", b"measconv-here: measconv was interrupted"),
                             ("1", b"measconv-here: Some files were not converted."),
                             ("0xC0000005", b"measconv-here: measconv crashed (exception 0xC0000005)"),
                             ("0", b"")):
            with self.subTest(status=status):
                env = dict(os.environ, MEASCONV_TEST_NETWORK_LOG=windows_path(self.log),
                           MEASCONV_TEST_EXIT_STATUS=status)
                result = subprocess.run(self.runner + [launcher, windows_path(self.work)], cwd=self.work, env=env,
                                        input=b"\n", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        timeout=120)
                self.assertEqual(result.stdout, (line + b"\r\n" if line else b"") + self.CLOSE_PROMPT)


class FilesInUse(Runs):
    """Windows: files another program holds open without sharing them."""

    def hold(self, name, *how):
        held = subprocess.Popen(self.runner + [self.hold_file_program, name] + list(how), cwd=self.work,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(held.wait, timeout=60)
        self.addCleanup(held.stdin.close)
        self.assertEqual(held.stdout.readline().strip(), b"held")

    def test_a_listing_left_open_by_another_program_is_never_read(self):
        if not self.windows:
            self.skipTest("POSIX files are not held without sharing")
        self.write("$temp.txt", b"ghost.lvm\r\n")
        self.write("ghost.lvm", lvm(b"0\t1\n"))
        self.write("a.lvm", lvm(b"0\t2\n"))
        self.hold("$temp.txt")
        run = self.start()
        stdout, stderr, status = run.communicate(timeout=120) + (run.returncode,)
        self.assertEqual((stdout, stderr, status),
                         (b"", b"measconv: $temp.txt: Cannot remove the old listing: In use by another program;"
                               b" close it there and run again\r\n", 1))
        self.assertEqual(self.entries(), ["$temp.txt", "a.lvm", "ghost.lvm"])

    def test_a_data_file_held_against_deletion_is_rewritten_in_place(self):
        if not self.windows:
            self.skipTest("POSIX files are not held without sharing")
        self.write("x.lvm", lvm(b"0\t1\n"))
        self.write("x.dat", b"previous data, longer than the new\r\n")
        self.hold("x.dat", "shared")
        run = self.start()
        self.assertEqual(run.communicate(timeout=120) + (run.returncode,),
                         (b"x.lvm, x.dat\r\n\r\n", b"", 0))
        self.assertEqual(self.entries(), ["x.dat", "x.lvm"])
        with open(os.path.join(self.work, "x.dat"), "rb") as f:
            self.assertEqual(f.read(), b"1\r\n")

    def test_a_file_in_use_is_reported_as_such_and_left_alone(self):
        if not self.windows:
            self.skipTest("POSIX files are not held without sharing")
        for name, data in (("x.lvm", lvm(b"0\t1\n")), ("x.dat", b"old\r\n"), ("y.lvm", lvm(b"0\t2\n")),
                           ("z.lvm", lvm(b"0\t3\n"))):
            self.write(name, data)
        self.hold("x.dat")
        self.hold("z.lvm")
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        in_use = b"In use by another program; close it there and run again"
        self.assertEqual((stdout, stderr, run.returncode),
                         (self.text(b"x.lvm, x.dat\n\ny.lvm, y.dat\n\nz.lvm, z.dat\n\n"),
                          self.text(b"measconv: x.dat: %s\nmeasconv: z.lvm: %s\n" % (in_use, in_use)), 1))
        self.assertEqual(self.entries(), ["x.dat", "x.lvm", "y.dat", "y.lvm", "z.lvm"])
        with open(os.path.join(self.work, "x.dat"), "rb") as f:
            self.assertEqual(f.read(), b"old\r\n")


class HeldDataFiles(Runs):
    """Windows: a data file that other programs hold open, in each of the
    ways they share it, and a data file written in place on a full disk.
    Under Wine the disks are tmpfs mounts, reached through Z:."""

    IN_USE = b"In use by another program; close it there and run again"

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("POSIX files are not held against writing or deletion")

    def hold(self, name, sharing):
        """Holds name until release() is called on what it returns."""
        held = subprocess.Popen(self.runner + [self.hold_file_program, name, sharing], cwd=self.work,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.release, held)
        self.assertEqual(held.stdout.readline().strip(), b"held")
        return held

    @staticmethod
    def release(held):
        if held.returncode is None:
            held.stdin.close()
            held.wait(timeout=60)
            held.stdout.close()

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def run_to_end(self):
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        return stdout, stderr, run.returncode

    def test_each_way_of_sharing_the_data_file(self):
        # A holder sharing writing has its file written in place; one that
        # also shares deletion has it replaced where the rename has POSIX
        # semantics (Windows 10 and later, on NTFS) and written in place
        # where it has not, as under Wine. The message is true either way.
        old = b"previous data, longer than the new\r\n"
        for sharing, converted in (("r", False), ("rw", True), ("rd", False), ("rwd", True), ("wd", True)):
            with self.subTest(sharing=sharing):
                self.work = tempfile.mkdtemp(prefix="measconv-run-")
                self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
                self.write("x.lvm", lvm(b"0\t1\n"))
                self.write("x.dat", old)
                held = self.hold("x.dat", sharing)
                result = self.run_to_end()
                self.release(held)
                if converted:
                    self.assertEqual(result, (b"x.lvm, x.dat\r\n\r\n", b"", 0))
                else:
                    self.assertEqual(result, (b"x.lvm, x.dat\r\n\r\n", b"measconv: x.dat: %s\r\n" % self.IN_USE, 1))
                self.assertEqual(self.entries(), ["x.dat", "x.lvm"])
                self.assertEqual(self.read("x.dat"), b"1\r\n" if converted else old)

    def test_a_held_data_file_on_a_full_disk_is_kept_whole(self):
        # The new contents do not fit beside the old ones: the room for them
        # is taken before any old byte is written over, and nothing is.
        self.mount_small_disk("size=1m")
        rows = b"0\t1.5\t2.5\n" * 30000
        self.write("x.lvm", lvm(rows))
        old = b"previous data\r\n"
        self.write("x.dat", old)
        converted = len(crlf(b"1.5, 2.5\n" * 30000))
        self.fill_disk(converted + converted // 2)
        for sharing in ("rw", "rwd"):
            with self.subTest(sharing=sharing):
                held = self.hold("x.dat", sharing)
                result = self.run_to_end()
                self.release(held)
                self.assertEqual(result, (b"x.lvm, x.dat\r\n\r\n",
                                          b"measconv: x.dat: No space left on device (previous x.dat kept)\r\n", 1))
                self.assertEqual(self.entries(), ["filler", "x.dat", "x.lvm"])
                self.assertEqual(self.read("x.dat"), old)

    def test_a_sparse_data_file_on_a_full_disk_is_said_to_be_partly_rewritten(self):
        # A file of holes takes room where it is written over: its length
        # alone promises none, and the copy fails part way.
        self.mount_small_disk("size=1m")
        rows = b"0\t1.5\t2.5\n" * 30000
        self.write("x.lvm", lvm(rows))
        with open(os.path.join(self.work, "x.dat"), "wb") as f:
            f.truncate(1 << 20)
        converted = len(crlf(b"1.5, 2.5\n" * 30000))
        self.fill_disk(converted + converted // 4)
        self.hold("x.dat", "rw")
        self.assertEqual(self.run_to_end(),
                         (b"x.lvm, x.dat\r\n\r\n",
                          b"measconv: x.dat: No space left on device (x.dat partly rewritten: its previous contents"
                          b" are lost)\r\n", 1))
        self.assertEqual(self.entries(), ["filler", "x.dat", "x.lvm"])
        data = self.read("x.dat")
        self.assertNotEqual(data, b"\0" * (1 << 20))
        self.assertTrue(data.startswith(b"1.5, 2.5\r\n"), data[:20])

    def test_a_temporary_that_cannot_be_made_is_reported_by_its_cause(self):
        # The root, the two files and the listing take every inode there is.
        self.mount_small_disk("size=1m,nr_inodes=4")
        self.write("x.lvm", lvm(b"0\t1\n"))
        self.write("x.dat", b"previous data\r\n")
        self.assertEqual(self.run_to_end(),
                         (b"x.lvm, x.dat\r\n\r\n", b"measconv: x.dat: No space left on device\r\n", 1))
        self.assertEqual(self.entries(), ["x.dat", "x.lvm"])
        self.assertEqual(self.read("x.dat"), b"previous data\r\n")


class MappedAndLockedDataFiles(Runs):
    """Windows: a data file written in place that another program has
    mapped into its memory, or locked a part of. Where the program refuses
    the first change, the file is left as it is, byte for byte."""

    IN_USE = b"In use by another program; close it there and run again"
    # Longer than the block that is written over first.
    OLD = b"previous data, the user's only copy\r\n" * 3000

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("Windows' mappings and byte-range locks")

    def run_held(self, how, rows):
        """A run with x.dat held, shared for reading and writing, and mapped
        or locked as how says."""
        self.write("x.lvm", lvm(rows))
        self.write("x.dat", self.OLD)
        held = subprocess.Popen(self.runner + [self.hold_file_program, "x.dat", "rw", how], cwd=self.work,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(held.stdout.readline().strip(), b"held")
            run = self.start()
            result = run.communicate(timeout=120) + (run.returncode,)
        finally:
            held.stdin.close()
            held.wait(timeout=60)
            held.stdout.close()
        with open(os.path.join(self.work, "x.dat"), "rb") as f:
            return result, f.read()

    def test_a_held_file_whose_first_change_is_refused_is_left_as_it_is(self):
        # Shorter contents cut the file first, which a mapping refuses; a
        # lock past the first block refuses the lock of the whole file.
        shorter, longer = b"0\t1\n", b"0\t1.5\t2.5\n" * 20000
        for how, rows in (("map", shorter), ("lock", shorter), ("lock", longer)):
            with self.subTest(how=how, shorter=rows is shorter):
                result, data = self.run_held(how, rows)
                self.assertEqual(result, (b"x.lvm, x.dat\r\n\r\n",
                                          b"measconv: x.dat: %s (previous x.dat kept)\r\n" % self.IN_USE, 1))
                self.assertEqual(data, self.OLD, "x.dat byte for byte")
                self.assertEqual(self.entries(), ["x.dat", "x.lvm"])

    def test_a_mapped_file_that_grows_is_written_in_place(self):
        rows = b"0\t1.5\t2.5\n" * 20000
        result, data = self.run_held("map", rows)
        self.assertEqual(result, (b"x.lvm, x.dat\r\n\r\n", b"", 0))
        self.assertEqual(data, crlf(b"1.5, 2.5\n" * 20000))


class InterruptedCleanUp(Runs):
    """An interruption that comes while the listing is deleted at the end:
    the listing goes all the same, the run says it was interrupted and ends
    as an interrupted run ends."""

    def setUp(self):
        super().setUp()
        self.write("a.lvm", lvm(b"0\t1\n"))

    def test_an_interpreter_stopped_in_the_clean_up_leaves_no_listing(self):
        if not self.windows:
            self.skipTest("POSIX deletes the listing itself; see the signal test")
        # The interpreter takes the Ctrl-C too: it stops before it deleted
        # the listing, or after; the run takes it as its own.
        starts = os.path.join(tempfile.mkdtemp(prefix="measconv-starts-"), "starts.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(starts), ignore_errors=True)
        for stopped, interpreters in (("before", 3), ("after", 2)):
            with self.subTest(stopped=stopped):
                if os.path.exists(starts):
                    os.remove(starts)
                # Wine sets COMSPEC from its registry: the test build sets it.
                env = dict(os.environ, MEASCONV_TEST_COMSPEC=windows_path(self.record_start_program),
                           MEASCONV_TEST_START_DIRECTORY=windows_path(self.work),
                           MEASCONV_TEST_STARTS=windows_path(starts), MEASCONV_TEST_DEL_STOPPED=stopped)
                run = subprocess.Popen(self.runner + [self.start_directory_program], cwd=self.work, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                stdout, stderr = run.communicate(timeout=120)
                self.assertEqual((stdout, stderr, run.returncode),
                                 (b"a.lvm, a.dat\r\n\r\n", b"measconv: Interrupted\r\n", WINE_CTRL_C_STATUS))
                self.assertEqual(self.entries(), ["a.dat", "a.lvm"])
                with open(starts, "rb") as f:
                    self.assertEqual(len(f.read().splitlines()), interpreters, "the listing, the clean-up"
                                     " and only where the listing is left a second clean-up")

    def test_a_signal_while_the_listing_is_deleted_ends_the_run_as_interrupted(self):
        if self.windows:
            self.skipTest("Windows has console events; see the interpreter test")
        if self.runner or not shutil.which("strace"):
            if os.environ.get("CI") == "true" and not self.runner:
                self.fail("CI has strace")
            self.skipTest("strace runs the program natively only")
        # strace sends the signal as the listing is unlinked, the only call
        # on its name that unlinks.
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number.name):
                command = ["strace", "-f", "-o", "/dev/null", "-P", "$temp.txt", "-e", "trace=unlink,unlinkat",
                           "-e", "inject=unlink,unlinkat:signal=%d" % signal_number, self.program]
                run = subprocess.run(command, cwd=self.work, env=without_leak_checks(), stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=120)
                self.assertEqual((run.stdout, run.stderr, run.returncode),
                                 (b"a.lvm, a.dat\n\n", b"measconv: Interrupted\n", -signal_number))
                self.assertEqual(self.entries(), ["a.dat", "a.lvm"])


class DelayedWriteFailures(Runs):
    """Windows: a write that a network drive took behind and failed is told
    only by a flush. The flushes' results are scripted, as Wine's disks
    never fail one: a data file's new contents are flushed before they are
    put in place, and a file written in place before it is said to be."""

    # Wine's words for ERROR_NETNAME_DELETED, the share gone mid-write.
    SHARE_GONE = b"Network name deleted"

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("the flushes of the Windows program")

    def run_scripted(self, results, hold=None):
        env = dict(os.environ, LC_ALL="C.UTF-8", MEASCONV_TEST_LISTING="x.lvm\n",
                   MEASCONV_TEST_FLUSH_RESULTS=results)
        held = None
        if hold is not None:
            held = subprocess.Popen(self.runner + [self.hold_file_program, "x.dat", hold], cwd=self.work,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.assertEqual(held.stdout.readline().strip(), b"held")
        try:
            result = subprocess.run(self.runner + [self.scripted_program], cwd=self.work, env=env,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        finally:
            if held is not None:
                held.stdin.close()
                held.wait(timeout=60)
                held.stdout.close()
        return result.stdout, result.stderr, result.returncode

    def test_a_failed_flush_is_told_truthfully(self):
        old = b"previous data, longer than the new\r\n"
        cases = (
            # a new data file, a replaced one, one written in place (the
            # temporary's flush goes through, the data file's fails)
            (None, "64", None, b"x.dat not written", None),
            (old, "64", None, b"previous x.dat kept", old),
            (old, "0,64", "rw", b"x.dat partly rewritten: its previous contents are lost", b"1\r\n"),
        )
        for before, results, hold, fate, after in cases:
            with self.subTest(before=before is not None, hold=hold):
                for name in ("x.dat",):
                    if os.path.exists(os.path.join(self.work, name)):
                        os.remove(os.path.join(self.work, name))
                self.write("x.lvm", lvm(b"0\t1\n"))
                if before is not None:
                    self.write("x.dat", before)
                self.assertEqual(self.run_scripted(results, hold),
                                 (b"x.lvm, x.dat\r\n\r\n", b"measconv: x.dat: %s (%s)\r\n" % (self.SHARE_GONE, fate), 1))
                self.assertEqual(self.entries(), ["x.dat", "x.lvm"] if after is not None else ["x.lvm"])
                if after is not None:
                    with open(os.path.join(self.work, "x.dat"), "rb") as f:
                        self.assertEqual(f.read(), after)

    def test_a_failed_folder_flush_is_told_in_windows_words(self):
        # The temporary's flush goes through, the folder's at the end of the
        # run fails: the data file is in place, its name may not be durable.
        self.write("x.lvm", lvm(b"0\t1\n"))
        folder = windows_path(self.work).encode()
        self.assertEqual(self.run_scripted("0,64"),
                         (b"x.lvm, x.dat\r\n\r\n", b"measconv: %s: %s\r\n" % (folder, self.SHARE_GONE), 1))
        self.assertEqual(self.entries(), ["x.dat", "x.lvm"])
        with open(os.path.join(self.work, "x.dat"), "rb") as f:
            self.assertEqual(f.read(), b"1\r\n")

    def test_flushes_that_go_through_change_nothing(self):
        self.write("x.lvm", lvm(b"0\t1\n"))
        self.assertEqual(self.run_scripted("0,0"), (b"x.lvm, x.dat\r\n\r\n", b"", 0))
        self.assertEqual(self.entries(), ["x.dat", "x.lvm"])


class WindowsGroupFlushes(Runs):
    """Windows: where the system writes a file back without a sync of the
    storage (NtFlushBuffersFileEx with FLUSH_FLAGS_NO_SYNC, which Wine does
    not have), each data file's new contents are written back so, and the
    storage is synced once a group, before the group's files take their
    names in the listing's order; elsewhere each file gets its full flush
    and takes its name at once. The test build's flushes log their calls,
    each with the data files the folder holds then, and take the results
    they are given."""

    SHARE_GONE = DelayedWriteFailures.SHARE_GONE
    OLD = b"previous data\r\n"

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("the group flushes of the Windows program")

    def run_logged(self, count, results, write_back=True):
        """A run of count new files, but for b.dat, which holds OLD, with one
        processor: its output, and the logged calls as lists of words."""
        names = ["r%02d" % n for n in range(count)] if count > 3 else ["a", "b", "c"][:count]
        for n, name in enumerate(names):
            self.write(name + ".lvm", lvm(b"0\t%d\n" % n))
        if "b" in names:
            self.write("b.dat", self.OLD)
        log = os.path.join(self.work, "..", os.path.basename(self.work) + ".flushes")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        env = dict(os.environ, LC_ALL="C.UTF-8", MEASCONV_TEST_LISTING="".join(n + ".lvm\n" for n in names),
                   MEASCONV_TEST_FLUSH_RESULTS=results, MEASCONV_TEST_FLUSH_LOG=windows_path(log))
        if write_back:
            env["MEASCONV_TEST_FLUSH_WRITE_BACK"] = "1"
        result = subprocess.run(self.runner + [self.scripted_program], cwd=self.work, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                preexec_fn=one_processor)
        with open(log, "rb") as f:
            calls = [line.decode().split() for line in f.read().splitlines()]
        calls = [call[:1] + sorted(call[1:]) for call in calls]
        progress = b"".join(b"%s.lvm, %s.dat\r\n\r\n" % (n.encode(), n.encode()) for n in names)
        self.assertEqual(result.stdout, progress)
        return names, result.stderr, result.returncode, calls

    def contents(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def test_a_group_is_synced_once_before_its_names(self):
        names, stderr, status, calls = self.run_logged(3, "")
        self.assertEqual((stderr, status), (b"", 0))
        self.assertEqual(calls, [["write-back", "b.dat"]] * 3 + [["sync", "b.dat"],
                                                                  ["folder", "a.dat", "b.dat", "c.dat"]])
        for n, name in enumerate(names):
            self.assertEqual(self.contents(name + ".dat"), b"%d\r\n" % n)

    def test_a_failed_sync_tells_each_file_of_its_group(self):
        names, stderr, status, calls = self.run_logged(3, "0,0,0,64")
        self.assertEqual((stderr, status), (b"measconv: a.dat: %s (a.dat not written)\r\n"
                                            b"measconv: b.dat: %s (previous b.dat kept)\r\n"
                                            b"measconv: c.dat: %s (c.dat not written)\r\n"
                                            % ((self.SHARE_GONE,) * 3), 1))
        self.assertEqual(calls, [["write-back", "b.dat"]] * 3 + [["sync", "b.dat"]])
        self.assertEqual(self.entries(), ["a.lvm", "b.dat", "b.lvm", "c.lvm"])
        self.assertEqual(self.contents("b.dat"), self.OLD)

    def test_a_failed_write_back_is_its_own_files_alone(self):
        names, stderr, status, calls = self.run_logged(3, "0,64,0,0")
        self.assertEqual((stderr, status), (b"measconv: b.dat: %s (previous b.dat kept)\r\n" % self.SHARE_GONE, 1))
        self.assertEqual(calls, [["write-back", "b.dat"]] * 3 + [["sync", "b.dat"],
                                                                  ["folder", "a.dat", "b.dat", "c.dat"]])
        self.assertEqual(self.contents("a.dat"), b"0\r\n")
        self.assertEqual(self.contents("b.dat"), self.OLD)
        self.assertEqual(self.contents("c.dat"), b"2\r\n")

    def test_each_full_group_is_synced_before_its_names_and_the_next_group(self):
        names, stderr, status, calls = self.run_logged(70, "")
        self.assertEqual((stderr, status), (b"", 0))
        syncs = [call for call in calls if call[0] == "sync"]
        self.assertEqual(syncs, [["sync"], ["sync"] + [n + ".dat" for n in names[:64]]])
        self.assertEqual(len([call for call in calls if call[0] == "write-back"]), 70)
        self.assertEqual(self.entries(), sorted([n + ".dat" for n in names] + [n + ".lvm" for n in names]))

    def test_an_interruption_while_a_group_waits_puts_its_complete_files_in_place(self):
        # The Ctrl-C comes as b's contents are written back, a's waiting:
        # both are complete, synced once and put in place; c is not begun.
        for n, name in enumerate("abc"):
            self.write(name + ".lvm", lvm(b"0\t%d\n" % n))
        self.write("b.dat", self.OLD)
        log = os.path.join(self.work, "..", os.path.basename(self.work) + ".flushes")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        env = dict(os.environ, LC_ALL="C.UTF-8", MEASCONV_TEST_LISTING="a.lvm\nb.lvm\nc.lvm\n",
                   MEASCONV_TEST_FLUSH_WRITE_BACK="1", MEASCONV_TEST_FLUSH_LOG=windows_path(log),
                   MEASCONV_TEST_FLUSH_CTRL_C="2")
        result = subprocess.run(self.runner + [self.scripted_program], cwd=self.work, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                preexec_fn=one_processor)
        with open(log, "rb") as f:
            calls = f.read().splitlines()
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"a.lvm, a.dat\r\n\r\nb.lvm, b.dat\r\n\r\n", b"measconv: Interrupted\r\n",
                          WINE_CTRL_C_STATUS))
        self.assertEqual(calls, [b"write-back b.dat"] * 2 + [b"sync b.dat", b"folder a.dat b.dat"])
        self.assertEqual(self.entries(), ["a.dat", "a.lvm", "b.dat", "b.lvm", "c.lvm"])
        self.assertEqual((self.contents("a.dat"), self.contents("b.dat")), (b"0\r\n", b"1\r\n"))

    def test_a_name_listed_again_puts_its_group_in_place_first(self):
        # The second name's data file is the first's: it is judged against
        # the first's contents, in place by then.
        self.write("a.lvm", lvm(b"0\t1\n"))
        self.write("A.lvm", lvm(b"0\t2\n"))
        log = os.path.join(self.work, "..", os.path.basename(self.work) + ".flushes")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        env = dict(os.environ, LC_ALL="C.UTF-8", MEASCONV_TEST_LISTING="a.lvm\nA.lvm\n",
                   MEASCONV_TEST_FLUSH_WRITE_BACK="1", MEASCONV_TEST_FLUSH_LOG=windows_path(log))
        result = subprocess.run(self.runner + [self.scripted_program], cwd=self.work, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                preexec_fn=one_processor)
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"a.lvm, a.dat\r\n\r\nA.lvm, A.dat\r\n\r\n",
                          b"measconv: A.lvm: Same data file as a.lvm: A.dat now holds this file's data, "
                          b"not that one's\r\n", 0))
        with open(log, "rb") as f:
            self.assertEqual(f.read().splitlines(), [b"write-back", b"sync", b"write-back a.dat", b"sync a.dat",
                                                     b"folder a.dat"])
        self.assertEqual(self.entries(), ["A.lvm", "a.dat", "a.lvm"])
        self.assertEqual(self.contents("a.dat"), b"2\r\n")

    def test_without_the_write_back_each_file_is_flushed_and_placed_at_once(self):
        _, stderr, status, calls = self.run_logged(3, "", write_back=False)
        self.assertEqual((stderr, status), (b"", 0))
        self.assertEqual(calls, [["flush", "b.dat"], ["flush", "a.dat", "b.dat"], ["flush", "a.dat", "b.dat"],
                                 ["folder", "a.dat", "b.dat", "c.dat"]])


class GroupFlushes(Runs):
    """POSIX: a group of new data files is made durable by one syncfs only
    where syncfs writes them back and reports a failed write-back: ext4,
    xfs and btrfs, on Linux 5.8 and later (syncfs(2)); elsewhere each file
    is flushed on its own. The kernel's release and the file system's type
    are scripted in the test build, and the flushes read from strace."""

    strace_usable = WhatDataFilesHave.strace_usable
    need_strace = WhatDataFilesHave.need_strace

    EXT4, XFS, BTRFS, FUSE, NFS = 0xEF53, 0x58465342, 0x9123683E, 0x65735546, 0x6969

    def setUp(self):
        super().setUp()
        if self.windows:
            self.skipTest("the group flushes of the POSIX program")
        self.need_strace()

    def flushes(self, release, file_system):
        """The syncfs and fdatasync calls of a run of three new data files
        with one processor, whose temporaries are opened one after the
        other."""
        for name in os.listdir(self.work):
            os.remove(os.path.join(self.work, name))
        names = ["a", "b", "c"]
        for n, name in enumerate(names):
            self.write(name + ".lvm", lvm(b"0\t%d\n" % n))
        trace = os.path.join(self.work, "..", os.path.basename(self.work) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        env = dict(without_leak_checks(), MEASCONV_TEST_LISTING="a.lvm\nb.lvm\nc.lvm\n",
                   MEASCONV_TEST_KERNEL_RELEASE=release, MEASCONV_TEST_FILE_SYSTEM_TYPE=hex(file_system))
        run = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=syncfs,fdatasync", self.scripted_program],
                             cwd=self.work, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                             preexec_fn=one_processor)
        self.assertEqual((run.stdout, run.stderr, run.returncode),
                         (b"".join(b"%s.lvm, %s.dat\n\n" % (name.encode(), name.encode()) for name in names), b"", 0))
        for n, name in enumerate(names):
            with open(os.path.join(self.work, name + ".dat"), "rb") as f:
                self.assertEqual(f.read(), b"%d\n" % n)
        with open(trace) as f:
            calls = [line.split()[1].split("(")[0] for line in f if "(" in line and "resumed" not in line]
        return calls.count("syncfs"), calls.count("fdatasync")

    def test_syncfs_only_where_it_writes_back_and_reports(self):
        cases = (
            # the kernel's release, the file system, one syncfs or three fdatasyncs
            ("5.8.0", "EXT4", True), ("6.8.0-31-generic", "XFS", True), ("10.2.1", "BTRFS", True),
            ("5.7.19", "EXT4", False),  # no write-back error reported before 5.8
            ("5.4.0-150-generic", "EXT4", False),
            ("4.18.0-553.el8_10.x86_64", "XFS", False),
            ("6.8.0", "FUSE", False),  # FUSE is given no syncfs
            ("6.8.0", "NFS", False),
        )
        for release, file_system_name, syncfs in cases:
            file_system = getattr(self, file_system_name)
            with self.subTest(release=release, file_system=hex(file_system)):
                self.assertEqual(self.flushes(release, file_system), (1, 0) if syncfs else (0, 3))

    def test_a_file_whose_temporary_was_opened_beside_the_first_is_flushed_on_its_own(self):
        # syncfs reports the write-back errors since the file it is given
        # was opened; a file whose temporary's open began before that one's
        # had ended is flushed on its own too, and a failure of that flush
        # keeps its previous data file. strace holds each open back a
        # little, so that the two workers' temporaries are opened at once,
        # shows where they were, and makes every fdatasync fail.
        if WORKERS < 2:
            missing_in_ci(self, "two processors for two workers")
        previous = {"a": b"previous a\n", "b": b"previous b\n"}
        trace = os.path.join(self.work, "..", os.path.basename(self.work) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        env = dict(without_leak_checks(), MEASCONV_TEST_LISTING="a.lvm\nb.lvm\n",
                   MEASCONV_TEST_KERNEL_RELEASE="6.8.0", MEASCONV_TEST_FILE_SYSTEM_TYPE=hex(self.EXT4))
        two = set(sorted(os.sched_getaffinity(0))[:2])
        for _ in range(5):
            for name in os.listdir(self.work):
                os.remove(os.path.join(self.work, name))
            for n, name in enumerate(previous):
                self.write(name + ".lvm", lvm(b"0\t%d\n" % n))
                self.write(name + ".dat", previous[name])
            run = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=openat,syncfs,fdatasync",
                                  "-e", "inject=openat:delay_enter=50000", "-e", "inject=fdatasync:error=EIO",
                                  self.scripted_program], cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, two))
            self.assertEqual(run.stdout, b"a.lvm, a.dat\n\nb.lvm, b.dat\n\n")
            if not self.temporaries_opened_at_once(trace):
                continue
            # Whichever open ended first is the one syncfs is given.
            flushed_alone = [name for name in previous
                             if run.stderr == b"measconv: %s.dat: Input/output error (previous %s.dat kept)\n" %
                             (name.encode(), name.encode())]
            self.assertEqual(len(flushed_alone), 1, run.stderr)
            self.assertEqual(run.returncode, 1)
            self.assertEqual({name: data for name, data in snapshot(self.work).items() if name.endswith(".dat")},
                             {name + ".dat": previous[name] if name in flushed_alone else b"%d\n" % n
                              for n, name in enumerate(previous)})
            return
        self.fail("the two temporaries were never opened at once")

    @staticmethod
    def temporaries_opened_at_once(trace):
        """Whether strace's record shows a temporary's open begun while
        another thread's had not ended."""
        unfinished = set()
        with open(trace) as f:
            for line in f:
                pid, call = line.split(None, 1)
                if call.startswith("<... openat resumed>"):
                    unfinished.discard(pid)
                elif "O_TMPFILE" in call:
                    if unfinished:
                        return True
                    if "<unfinished ...>" in call:
                        unfinished.add(pid)
        return False

    def test_no_data_file_of_a_group_whose_flush_fails_takes_its_place(self):
        # strace makes every syncfs and fdatasync fail: no new contents are
        # durable, and each data file keeps its previous ones. Groups of a
        # few files, and groups committed beside the run where few
        # descriptors make many, flushed by syncfs or file by file.
        cases = (
            # title, files, processors, descriptor limit, file system
            ("one group", 5, "one", None, "EXT4"),
            ("groups committed beside the run", 200, "every", 128, "EXT4"),
            ("groups flushed file by file", 200, "every", 128, "FUSE"),
            ("groups flushed file by file, one processor", 200, "one", 128, "FUSE"),
        )
        for title, count, processors, limit, file_system_name in cases:
            with self.subTest(title):
                for name in os.listdir(self.work):
                    os.remove(os.path.join(self.work, name))
                names = [b"r%d" % n for n in range(count)]
                for n, name in enumerate(names):
                    self.write("%s.lvm" % name.decode(), lvm(b"0\t%d\n" % n))
                    self.write("%s.dat" % name.decode(), b"previous data %d\n" % n)
                env = dict(without_leak_checks(), MEASCONV_TEST_KERNEL_RELEASE="6.8.0",
                           MEASCONV_TEST_FILE_SYSTEM_TYPE=hex(getattr(self, file_system_name)),
                           MEASCONV_TEST_LISTING="".join("%s.lvm\n" % name.decode() for name in names))

                def prepared(processors=processors, limit=limit):
                    if processors == "one":
                        one_processor()
                    if limit is not None:
                        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                run = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=syncfs,fdatasync",
                                      "-e", "inject=syncfs,fdatasync:error=EIO", self.scripted_program],
                                     cwd=self.work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=300, preexec_fn=prepared)
                self.assertEqual(run.stdout, b"".join(b"%s.lvm, %s.dat\n\n" % (name, name) for name in names))
                self.assertEqual(sorted(run.stderr.splitlines(keepends=True)), sorted(
                    b"measconv: %s.dat: Input/output error (previous %s.dat kept)\n" % (name, name)
                    for name in names))
                self.assertEqual(run.returncode, 1)
                self.assertEqual(snapshot(self.work), {
                    **{"%s.lvm" % name.decode(): lvm(b"0\t%d\n" % n) for n, name in enumerate(names)},
                    **{"%s.dat" % name.decode(): b"previous data %d\n" % n for n, name in enumerate(names)}})

    def test_write_back_starts_as_a_file_is_complete_and_as_a_large_one_is_written(self):
        # Each complete data file's write-back is started by its worker, a
        # large one's also every 4 MiB while it is written, all before the
        # group's flush; only started, it makes nothing durable, and where
        # it fails the flush decides: the run is the same.
        step = 4 << 20
        contents = {"a": (lvm(b"0\t1\n"), b"1\n"),
                    "big": (lvm(b"0\t123456.5\t7\n" * 800_000), b"123456.5, 7\n" * 800_000),
                    "c": (lvm(b"0\t3\n"), b"3\n")}
        trace = os.path.join(self.work, "..", os.path.basename(self.work) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        for faults in ([], ["-e", "inject=sync_file_range:error=EIO"]):
            with self.subTest(failing=bool(faults)):
                for name in os.listdir(self.work):
                    os.remove(os.path.join(self.work, name))
                for name, (measurement, _) in contents.items():
                    self.write(name + ".lvm", measurement)
                env = dict(without_leak_checks(), MEASCONV_TEST_LISTING="a.lvm\nbig.lvm\nc.lvm\n",
                           MEASCONV_TEST_KERNEL_RELEASE="6.8.0", MEASCONV_TEST_FILE_SYSTEM_TYPE=hex(self.EXT4))
                run = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=sync_file_range,syncfs,fdatasync"]
                                     + faults + [self.scripted_program], cwd=self.work, env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                     preexec_fn=one_processor)
                self.assertEqual((run.stdout, run.stderr, run.returncode),
                                 (b"a.lvm, a.dat\n\nbig.lvm, big.dat\n\nc.lvm, c.dat\n\n", b"", 0))
                for name, (_, data) in contents.items():
                    with open(os.path.join(self.work, name + ".dat"), "rb") as f:
                        self.assertEqual(f.read(), data)
                with open(trace) as f:
                    calls = [line.split(None, 1)[1] for line in f if "(" in line and "resumed" not in line]
                flushes = [n for n, call in enumerate(calls) if call.startswith(("syncfs(", "fdatasync("))]
                # (offset, length, flags) of each start: the fd is left out
                starts = [tuple(call.split("(", 1)[1].split(")")[0].split(", ")[1:])
                          for call in calls if call.startswith("sync_file_range(")]
                self.assertEqual(flushes, [len(calls) - 1], "one syncfs, after every write-back began")
                self.assertEqual(sorted(starts), sorted([(str(n * step), str(step), "SYNC_FILE_RANGE_WRITE")
                                                         for n in range(len(contents["big"][1]) // step)]
                                                        + [("0", "0", "SYNC_FILE_RANGE_WRITE")] * 3))

    def test_each_replaced_data_file_is_released_after_its_rename_and_before_the_folder_is_flushed(self):
        # The rename leaves the old file's inode to its last close, which
        # frees its blocks (a discard each, where the file system is
        # mounted so): made beside the next group by the releasers, all
        # done before the folder is made durable and the run ends.
        names = ["r%02d" % n for n in range(12)]
        replaced = set(names[:9])
        for n, name in enumerate(names):
            self.write(name + ".lvm", lvm(b"0\t%d\n" % n))
            if name in replaced:
                self.write(name + ".dat", b"previous data\n")
        trace = os.path.join(self.work, "..", os.path.basename(self.work) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        run = subprocess.run(["strace", "-f", "-y", "-o", trace, "-e", "trace=close,fsync,rename",
                              self.program], cwd=self.work, env=without_leak_checks(),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual((run.stdout, run.stderr, run.returncode),
                         (b"".join(b"%s.lvm, %s.dat\n\n" % (name.encode(), name.encode()) for name in names), b"", 0))
        for n, name in enumerate(names):
            with open(os.path.join(self.work, name + ".dat"), "rb") as f:
                self.assertEqual(f.read(), b"%d\n" % n)
        with open(trace) as f:
            lines = [line.split(None, 1) for line in f if " " in line.strip()]
        flushed = [n for n, (_, call) in enumerate(lines) if call.startswith("fsync(") and
                   call.split("<", 1)[1].startswith(os.path.realpath(self.work) + ">")]
        self.assertEqual(len(flushed), 1, "the folder is flushed once")
        released = {}
        for n, (thread, call) in enumerate(lines):
            match = re.match(r"close\(\d+<.*/(\w+)\.dat>\(deleted\)", call)
            if match:
                ended = n if "unfinished" not in call else next(
                    m for m in range(n + 1, len(lines)) if lines[m][0] == thread and "resumed" in lines[m][1])
                released[match.group(1)] = (n, ended)
        renamed = {call.split('"')[3][:-4]: n for n, (_, call) in enumerate(lines) if call.startswith("rename(")
                   and call.split('"')[3].endswith(".dat")}
        self.assertEqual(set(released), replaced, "each replaced data file released once it is replaced")
        for name, (began, ended) in released.items():
            self.assertLess(renamed[name], began, name)
            self.assertLess(ended, flushed[0], name)


class RefusedSecurity(Runs):
    """Windows: a new data file's contents are made its user's alone and
    given the folder's DACL once complete. A share whose server decides the
    rights, a file system without DACLs and a folder whose DACL the user
    may not read refuse to set one; the data file is then written with what
    it was made with. The results of setting a DACL are scripted, as Wine's
    disks never refuse one."""

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("the DACLs of the Windows program")

    def run_scripted(self, results):
        env = dict(os.environ, LC_ALL="C.UTF-8", MEASCONV_TEST_LISTING="x.lvm\n",
                   MEASCONV_TEST_SECURITY_RESULTS=results)
        result = subprocess.run(self.runner + [self.scripted_program], cwd=self.work, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return result.stdout, result.stderr, result.returncode

    def test_a_refusal_to_set_the_dacl_writes_the_data_file_still(self):
        old = b"previous data, longer than the new\r\n"
        data_file = os.path.join(self.work, "x.dat")
        # ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION, ERROR_ACCESS_DENIED,
        # ERROR_PRIVILEGE_NOT_HELD; a replaced file whose DACL is refused is
        # written in place, and keeps its own: under Wine its mode, where
        # the new contents' file has its user's alone. What refuses one
        # DACL refuses them all: the folder's, which the new contents' file
        # is given first, and then the old file's.
        for before in (None, old):
            for refusal in ("50", "1", "5", "1314"):
                with self.subTest(before=before is not None, refusal=refusal):
                    self.write("x.lvm", lvm(b"0\t1\t2\n"))
                    if before is not None:
                        self.write("x.dat", before)
                        os.chmod(data_file, 0o644)
                        old_file = os.stat(data_file)
                    elif os.path.exists(data_file):
                        os.remove(data_file)
                    self.assertEqual(self.run_scripted(refusal + "," + refusal), (b"x.lvm, x.dat\r\n\r\n", b"", 0))
                    self.assertEqual(self.entries(), ["x.dat", "x.lvm"])
                    with open(data_file, "rb") as f:
                        self.assertEqual(f.read(), b"1, 2\r\n")
                    if before is not None:
                        after = os.stat(data_file)
                        self.assertEqual(after.st_ino, old_file.st_ino, "x.dat written in place")
                        self.assertEqual(stat.S_IMODE(after.st_mode), 0o644, "x.dat's mode")

    def test_another_owners_or_a_labelled_data_file_is_written_in_place(self):
        # No user may give a file another owner or a mandatory label: a
        # replacement would make a colleague's data file the runner's, and
        # a Low-labelled one Medium. The old file's owner and label are
        # scripted, as Wine keeps none; the new contents' file has Wine's.
        # A share may answer for the owner and refuse the label
        # (ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER): the owner alone
        # still decides.
        old = b"previous data, longer than the new\r\n"
        cases = (
            # the old file's owner and label in SDDL, the runner's owner
            # where none is named; the label's refusal, if any; whether it
            # is replaced
            ("O:S-1-5-21-1-2-3-1001", None, False),
            ("S:(ML;;NW;;;LW)", None, False),
            ("O:S-1-5-21-1-2-3-1001S:(ML;;NW;;;LW)", None, False),
            ("S:", None, True),
            ("O:S-1-5-21-1-2-3-1001", "5", False),
            ("O:S-1-5-21-1-2-3-1001", "87", False),
            ("S:", "5", True),
        )
        for owner_and_label, refusal, replaced in cases:
            with self.subTest(owner_and_label=owner_and_label, refusal=refusal):
                self.write("x.lvm", lvm(b"0\t1\t2\n"))
                self.write("x.dat", old)
                before = os.stat(os.path.join(self.work, "x.dat"))
                env = dict(os.environ, LC_ALL="C.UTF-8", MEASCONV_TEST_LISTING="x.lvm\n",
                           MEASCONV_TEST_OLD_OWNER_AND_LABEL=owner_and_label)
                if refusal is not None:
                    env["MEASCONV_TEST_LABEL_RESULT"] = refusal
                result = subprocess.run(self.runner + [self.scripted_program], cwd=self.work, env=env,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (b"x.lvm, x.dat\r\n\r\n", b"", 0))
                self.assertEqual(self.entries(), ["x.dat", "x.lvm"])
                with open(os.path.join(self.work, "x.dat"), "rb") as f:
                    self.assertEqual(f.read(), b"1, 2\r\n")
                after = os.stat(os.path.join(self.work, "x.dat"))
                self.assertEqual(after.st_ino != before.st_ino, replaced,
                                 "x.dat replaced" if replaced else "x.dat written in place")

    def test_a_failure_to_set_the_dacl_is_told(self):
        # ERROR_NETNAME_DELETED: the share gone, no refusal.
        self.write("x.lvm", lvm(b"0\t1\n"))
        self.assertEqual(self.run_scripted("64"),
                         (b"x.lvm, x.dat\r\n\r\n",
                          b"measconv: x.dat: Network name deleted (x.dat not written)\r\n", 1))
        self.assertEqual(self.entries(), ["x.lvm"])


class TemporariesWhileWritten(LargeFileRuns):
    """Windows: nobody but its user may open the new contents' file until
    they are complete. Under Wine the rights show as the POSIX mode bits,
    Everyone's as the others' bits. The run is held with SIGSTOP while they
    are looked at. (That the file is hidden meanwhile Wine cannot show: it
    takes every file whose name begins with a dot for hidden.)"""

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("the Windows program's temporaries; see the POSIX test of named temporaries")
        os.chmod(self.work, 0o755)

    def temporary_mode(self, run):
        """The temporary's mode, looked at while the run is stopped, once
        one is there."""
        while run.poll() is None:
            run.send_signal(signal.SIGSTOP)
            try:
                for name in self.entries():
                    if name.startswith(".measconv-"):
                        return stat.S_IMODE(os.stat(os.path.join(self.work, name)).st_mode)
            except FileNotFoundError:
                pass
            finally:
                run.send_signal(signal.SIGCONT)
        self.fail("the run ended before its temporary was seen")

    def test_a_temporary_is_the_users_alone_until_complete(self):
        for old in (None, b"previous data\r\n"):
            with self.subTest(replaced=old is not None):
                for name in self.entries():
                    os.remove(os.path.join(self.work, name))
                os.link(os.path.join(self.shared, "big.lvm"), os.path.join(self.work, "big.lvm"))
                if old is not None:
                    self.write("big.dat", old)
                    os.chmod(os.path.join(self.work, "big.dat"), 0o644)
                run = self.start()
                self.read_progress(run, b"big")
                mode = self.temporary_mode(run)
                stdout, stderr = run.communicate(timeout=120)
                self.assertEqual((stdout, stderr, run.returncode), (b"\r\n", b"", 0))
                self.assertEqual(mode & 0o007, 0, "nobody but the user may open it: mode %o" % mode)
                self.assertEqual(self.entries(), ["big.dat", "big.lvm"])
                # Complete, it has what the folder gives a new file, or the
                # old file's rights.
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.work, "big.dat")).st_mode) & 0o006,
                                 0o004, "what everyone else may do")

    def test_one_in_the_users_temporary_folder_is_theirs_alone_too(self):
        # A folder that takes no new file sends the new contents of a data
        # file there to the user's temporary folder, which other users may
        # share, and they are copied into the old file from there. Wine's
        # folders never refuse a file to root: the refusal is scripted, and
        # the temporaries asked for are recorded with their DACLs.
        log = os.path.join(self.work, "..", os.path.basename(self.work) + ".temporaries")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        self.write("x.lvm", lvm(b"0\t1\t2\n"))
        self.write("x.dat", b"previous data, longer than the new\r\n")
        old_file = os.stat(os.path.join(self.work, "x.dat"))
        env = dict(os.environ, LC_ALL="C.UTF-8", MEASCONV_TEST_LISTING="x.lvm\n", MEASCONV_TEST_BESIDE_RESULT="5",
                   MEASCONV_TEST_TEMPORARY_LOG=windows_path(log))
        result = subprocess.run(self.runner + [self.scripted_program], cwd=self.work, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual((result.stdout, result.stderr, result.returncode), (b"x.lvm, x.dat\r\n\r\n", b"", 0))
        self.assertEqual(self.entries(), ["x.dat", "x.lvm"])
        with open(os.path.join(self.work, "x.dat"), "rb") as f:
            self.assertEqual(f.read(), b"1, 2\r\n")
        self.assertEqual(os.stat(os.path.join(self.work, "x.dat")).st_ino, old_file.st_ino, "x.dat written in place")
        with open(log, "rb") as f:
            temporaries = f.read().decode().splitlines()
        # Both with a DACL kept from inheriting that gives the user, and
        # nobody else, everything.
        users_alone = r"D:P\(A;;FA;;;S-1-5-[0-9-]+\)"
        self.assertEqual(len(temporaries), 2, temporaries)
        self.assertRegex(temporaries[0], "^beside: " + users_alone + "$")
        self.assertEqual(temporaries[1], "temporary folder: " + temporaries[0][len("beside: "):])


class LauncherEvents(Runs):
    """Windows: console events that come to the Explorer launcher before
    measconv starts, and while measconv cleans up."""

    CLOSE_PROMPT = Launcher.CLOSE_PROMPT
    launch = Launcher.launch
    stand_in_launcher = Launcher.stand_in_launcher
    launch_stand_in = Launcher.launch_stand_in

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("the Explorer launcher is Windows'")
        self.log = os.path.join(self.work, "..", os.path.basename(self.work) + ".network")
        self.addCleanup(lambda: os.path.exists(self.log) and os.remove(self.log))
        # The share is Wine's Z:, so that measconv starts in the folder.
        self.folder = "\\\\nas\\lab" + os.path.abspath(self.work).replace("/", "\\")

    def test_ctrl_c_while_the_share_is_mapped_starts_no_run(self):
        result, calls = self.launch_stand_in(self.folder, MEASCONV_TEST_CONNECT_RESULTS="0",
                                             MEASCONV_TEST_CONSOLE_EVENT="ctrl-c")
        self.assertEqual(calls, [b"connect", b"disconnect"])
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (self.CLOSE_PROMPT, b"measconv-here: interrupted before measconv started\r\n", 1))

    def test_a_closed_window_waits_for_a_clean_up_however_long_before_unmapping(self):
        # Longer than the launcher once waited: measconv's clean-up is given
        # the time Windows gives, not a time of the launcher's own.
        result, calls = self.launch_stand_in(self.folder, MEASCONV_TEST_CONNECT_RESULTS="0",
                                             MEASCONV_TEST_CONSOLE_EVENT="close-while-running",
                                             MEASCONV_TEST_END_AFTER="close", MEASCONV_TEST_CLEAN_UP_MS="6000")
        self.assertEqual(calls, [b"connect", b"started", b"close", b"ended", b"disconnect"])

    def test_logoff_and_shutdown_leave_the_share_to_the_session(self):
        # The launcher, which has user32 through mpr, is given neither; should
        # one come, it ends at once, while measconv still runs, and unmaps
        # nothing: the share is mapped for the logon session only. measconv
        # here ends once its input does, after the launcher.
        launcher = self.stand_in_launcher()
        for event in ("logoff", "shutdown"):
            with self.subTest(event=event):
                if os.path.exists(self.log):
                    os.remove(self.log)
                env = dict(os.environ, MEASCONV_TEST_NETWORK_LOG=windows_path(self.log),
                           MEASCONV_TEST_CONNECT_RESULTS="0", MEASCONV_TEST_CONSOLE_EVENT=event + "-while-running",
                           MEASCONV_TEST_END_AT_END_OF_INPUT="1")
                run = subprocess.Popen(self.runner + [launcher, self.folder], cwd=self.work, env=env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(lambda: run.poll() is None and run.kill())
                self.assertEqual(run.wait(timeout=120), WINE_CTRL_C_STATUS)
                run.stdin.close()
                output = (run.stdout.read(), run.stderr.read())
                run.stdout.close()
                run.stderr.close()
                self.assertEqual(output, (b"", b""))
                with open(self.log, "rb") as f:
                    calls = [line.split()[0] for line in f.read().splitlines()]
                self.assertEqual(calls, [b"connect", b"started", event.encode(), b"ended"])


class CarriedRights(Runs):
    """Windows: the replacement is made with the old data file's DACL. Wine
    keeps no DACL of a file: it shows one made from the POSIX mode bits,
    the others' bits as an entry for Everyone, and turns one it is given
    back into mode bits, not always the same group and execute bits. What
    everyone else may do shows there, and the replacement keeps it: it is
    given the DACL once complete, when no umask takes a bit of it any more.
    The DACL's entries and its protection are unit tests."""

    def test_what_everyone_else_may_do_goes_to_the_replacement(self):
        if not self.windows:
            self.skipTest("Windows DACLs")
        for mode, replaced in ((0o600, True), (0o640, True), (0o644, True), (0o666, True)):
            with self.subTest(mode=oct(mode)):
                self.work = tempfile.mkdtemp(prefix="measconv-run-")
                self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
                self.write("x.lvm", lvm(b"0\t1\n"))
                self.write("x.dat", b"previous data\r\n")
                path = os.path.join(self.work, "x.dat")
                os.chmod(path, mode)
                old = os.stat(path)
                run = self.start()
                self.assertEqual(run.communicate(timeout=120) + (run.returncode,), (b"x.lvm, x.dat\r\n\r\n", b"", 0))
                new = os.stat(path)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"1\r\n")
                self.assertEqual(new.st_ino != old.st_ino, replaced, "replaced, not written in place")
                self.assertEqual(stat.S_IMODE(new.st_mode) & 0o606, mode & 0o606)


class LargeFiles(Runs):
    """A file past 4 GiB, as 32-bit programs meet it: sparse, so that the
    test costs no disk."""

    def test_a_file_past_4_gib_converts_whole(self):
        path = os.path.join(self.work, "large.lvm")
        with open(path, "wb") as f:
            # The gap of zero bytes lies in the first header line: the data
            # lines, past 4 GiB, are all that is written.
            f.write(b"first header line ")
            f.seek((4 << 30) + 4096)
            f.write(b"\n" + HEADER.split(b"\n", 1)[1] + b"0\t1.5\t2.5\n1\t3.5\n")
        self.assertGreater(os.path.getsize(path), 4 << 30)
        run = self.start()
        stdout, stderr = run.communicate(timeout=600)
        self.assertEqual((stdout, stderr, run.returncode), (self.text(b"large.lvm, large.dat\n\n"), b"", 0))
        with open(os.path.join(self.work, "large.dat"), "rb") as f:
            self.assertEqual(f.read(), self.text(b"1.5, 2.5\n3.5\n"))


class OneRunPerDirectory(Runs):
    """Two runs in one directory take turns instead of sharing a listing."""

    def setUp(self):
        super().setUp()
        rows = range(250_000)
        data = HEADER + b"".join(b"%d\t%d.5\t%d.25\t\t7\n" % (n, n, n) for n in rows)
        # A few large files, so that the two runs overlap.
        self.converted = self.text(b"".join(b"%d.5, %d.25, , 7\n" % (n, n) for n in rows))
        self.names = ["large%d" % n for n in range(4)]
        for name in self.names:
            self.write(name + ".lvm", data)
        self.progress = self.text(b"".join(b"%s.lvm, %s.dat\n\n" % (n.encode(), n.encode())
                                           for n in self.names))
        self.waiting = self.text(b"measconv: %s: Waiting for the other run in this directory\n" %
                                 os.fsencode(os.path.realpath(self.work)))

    def assert_waiting(self, message):
        if self.windows:
            # The folder as Windows names it.
            self.assertRegex(message, rb"^measconv: [A-Z]:\\.*: Waiting for the other run in this directory\r\n$")
        else:
            self.assertEqual(message, self.waiting)

    def assert_whole_conversions(self):
        for name in self.names:
            with open(os.path.join(self.work, name + ".dat"), "rb") as f:
                self.assertTrue(f.read() == self.converted, name + ".dat is not one whole conversion")
        self.assertFalse(os.path.exists(os.path.join(self.work, "$temp.txt")))

    def hold_directory(self):
        if self.windows:
            self.skipTest("the test holds the lock with flock")
        directory = os.open(self.work, os.O_RDONLY)
        self.addCleanup(os.close, directory)
        fcntl.flock(directory, fcntl.LOCK_EX)
        return directory

    def test_a_run_waits_while_another_holds_the_directory(self):
        directory = self.hold_directory()
        run = self.start()
        self.assert_waiting(run.stderr.readline())
        self.assertIsNone(run.poll())
        self.assertFalse(os.path.exists(os.path.join(self.work, "$temp.txt")))
        fcntl.flock(directory, fcntl.LOCK_UN)
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(stderr, b"")
        self.assertEqual(stdout, self.progress)
        self.assert_whole_conversions()

    def test_a_run_interrupted_while_waiting_touches_nothing(self):
        self.hold_directory()
        # The other run's listing, and nothing converted yet.
        self.write("$temp.txt", b"large0.lvm\n")
        before = self.entries()
        run = self.start()
        self.assert_waiting(run.stderr.readline())
        run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, stderr, run.returncode), (b"", b"measconv: Interrupted\n", -signal.SIGINT))
        self.assertEqual(self.entries(), before)
        with open(os.path.join(self.work, "$temp.txt"), "rb") as f:
            self.assertEqual(f.read(), b"large0.lvm\n")

    def start_second_run(self, while_waiting=None):
        """Starts a run, and a second one while the first is held in the
        middle of its first file; returns both and what the first printed."""
        first = self.start()
        first_stdout = self.read_progress(first, b"large0")
        first.send_signal(signal.SIGSTOP)
        try:
            second = self.start()
            self.assert_waiting(second.stderr.readline())
            if while_waiting:
                while_waiting(second)
        finally:
            first.send_signal(signal.SIGCONT)
        return first, second, first_stdout

    def test_a_run_interrupted_while_waiting_leaves_the_other_run_alone(self):
        first, second, first_stdout = self.start_second_run(lambda run: run.send_signal(signal.SIGINT))
        stdout, stderr = second.communicate(timeout=120)
        interrupted_status = WINE_CTRL_C_STATUS if self.windows else -signal.SIGINT
        self.assertEqual((stdout, stderr, second.returncode),
                         (b"", self.text(b"measconv: Interrupted\n"), interrupted_status))
        stdout, stderr = first.communicate(timeout=120)
        self.assertEqual((first_stdout + stdout, stderr, first.returncode), (self.progress, b"", 0))
        self.assert_whole_conversions()

    def test_two_runs_started_together_both_convert_everything(self):
        first, second, first_stdout = self.start_second_run()
        stdout, stderr = first.communicate(timeout=120)
        self.assertEqual((first_stdout + stdout, stderr, first.returncode), (self.progress, b"", 0))
        self.assertEqual(second.communicate(timeout=120) + (second.returncode,), (self.progress, b"", 0))
        self.assert_whole_conversions()


# The conversion's block: a file of more than one is read and converted on a
# second thread, a block at a time, while the block before is written.
BLOCK = 1 << 20


class NotesOnDataFiles(Runs):
    """A data file that comes out empty, and one that two measurement files
    give, are each told in a line on standard error; standard output, the
    data files and the exit status are what they were without it."""

    HEADER_LINES = HEADER.splitlines(keepends=True)
    FILES = {
        "ten.lvm": b"".join(HEADER_LINES[:10]),
        "four.lvm": b"".join(HEADER_LINES[:4]),
        "exact.lvm": HEADER,
        "blanks.lvm": lvm(b"0.000 1.5 2.5\n", b"0.001 1.6 2.6\n"),
        # Several of the conversion's blocks, read beside their writing.
        "commas.lvm": lvm(b"0.001,1.5,2.5\n" * 200_000),
        "tabend.lvm": lvm(b"no tab here\n", b"0.002\t"),
        "full.lvm": lvm(b"0\t1\n"),
        "sample 2019.03.26.lvm": lvm(b"0\t26\n"),
        "sample 2019.03.27.lvm": lvm(b"0\t27\n"),
        "my.data.lvm": lvm(b"0\tdata\n"),
        "my.lvm": lvm(b"0\tmy\n"),
    }
    NOTES = [
        b"measconv: blanks.lvm: blanks.dat is empty: no tab in any line after the 21 header lines\n",
        b"measconv: commas.lvm: commas.dat is empty: no tab in any line after the 21 header lines\n",
        b"measconv: exact.lvm: exact.dat is empty: 21 lines or fewer, all header\n",
        b"measconv: four.lvm: four.dat is empty: 21 lines or fewer, all header\n",
        b"measconv: my.lvm: Same data file as my.data.lvm: my.dat now holds this file's data, not that one's\n",
        b"measconv: sample 2019.03.27.lvm: Same data file as sample 2019.03.26.lvm: "
        b"sample 2019.da.da.dat now holds this file's data, not that one's\n",
        b"measconv: tabend.lvm: tabend.dat is empty: nothing follows the only tab after the header\n",
        b"measconv: ten.lvm: ten.dat is empty: 21 lines or fewer, all header\n",
    ]

    def expected_folder(self):
        folder = {name: data for name, data in self.FILES.items()}
        for name in ("ten", "four", "exact", "blanks", "commas", "tabend"):
            folder[name + ".dat"] = b""
        folder["full.dat"] = self.text(b"1\n")
        folder["sample 2019.da.da.dat"] = self.text(b"27\n")
        folder["my.dat"] = self.text(b"my\n")
        return folder

    def test_an_empty_or_shared_data_file_is_noted_and_nothing_else_changes(self):
        names = listing_order(list(self.FILES))
        progress = b"".join(self.text(b"%s, %s\n\n" % (name.encode(), data_name(name).encode()))
                            for name in names)
        for title, preexec_fn in (("one processor", one_processor), ("every processor", None)):
            for time in ("new data files", "old data files to compare with"):
                with self.subTest(title, time=time):
                    if time == "new data files":
                        shutil.rmtree(self.work)
                        os.mkdir(self.work)
                        for name, data in self.FILES.items():
                            self.write(name, data)
                    run = subprocess.run(self.runner + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=120, preexec_fn=preexec_fn)
                    self.assertEqual(run.stdout, progress, "standard output")
                    self.assertEqual(run.stderr, self.text(b"".join(self.NOTES)), "standard error")
                    self.assertEqual(run.returncode, 0, "exit status")
                    self.assertEqual(snapshot(self.work), self.expected_folder(), "the folder after the run")

    def test_a_shared_data_file_whose_flush_fails_is_noted_only_where_it_holds_the_later_data(self):
        # my.data.lvm's contents are put in place before my.lvm's are
        # converted, my.lvm's at the end of the run: each flush of a file
        # alone is an fdatasync, which strace makes fail. The note says
        # what the data file holds once the later contents took its place.
        if self.windows:
            self.skipTest("the flushes of the POSIX program")
        if self.runner:
            self.skipTest("strace follows the POSIX program alone")
        if shutil.which("strace") is None:
            missing_in_ci(self, "strace is not installed")
        failed = b"measconv: my.dat: Input/output error (%s)\n"
        cases = (
            # the flushes that fail, what my.dat holds, the messages
            ("1", b"my\n", failed % b"my.dat not written"),
            ("2", b"data\n", failed % b"previous my.dat kept"),
            ("1+", None, failed % b"my.dat not written" * 2),
        )
        for title, preexec_fn in (("one processor", one_processor), ("every processor", None)):
            for failing, held, messages in cases:
                with self.subTest(title, failing=failing):
                    shutil.rmtree(self.work)
                    os.mkdir(self.work)
                    self.write("my.data.lvm", lvm(b"0\tdata\n"))
                    self.write("my.lvm", lvm(b"0\tmy\n"))
                    faults = ["-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=" + failing]
                    run = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null"] + faults + [self.program],
                                         cwd=self.work, env=without_leak_checks(), stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=120, preexec_fn=preexec_fn)
                    self.assertEqual((run.stdout, run.stderr, run.returncode),
                                     (b"my.data.lvm, my.dat\n\nmy.lvm, my.dat\n\n", messages, 1))
                    self.assertEqual(snapshot(self.work).get("my.dat"), held)

    def test_names_that_differ_in_case_share_a_data_file_on_windows_alone(self):
        # My.d.dat and my.d.dat are one file on Windows, two on POSIX.
        self.write("My.a.lvm", lvm(b"0\t1\n"))
        self.write("my.b.lvm", lvm(b"0\t2\n"))
        run = subprocess.run(self.runner + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120)
        stdout = self.text(b"My.a.lvm, My.d.dat\n\nmy.b.lvm, my.d.dat\n\n")
        if self.windows:
            note = b"measconv: my.b.lvm: %s\n" % shared_note("My.a.lvm", "my.d.dat")
            data_files = [self.text(b"2\n")]
        else:
            note = b""
            data_files = [b"1\n", b"2\n"]
        self.assertEqual((run.stdout, run.stderr, run.returncode), (stdout, self.text(note), 0))
        made = snapshot(self.work)
        self.assertEqual([made[name] for name in sorted(made) if name.lower().endswith(".dat")], data_files)


class UnchangedDataFiles(Runs):
    """A data file whose new contents are its old bytes is left as it is:
    same inode, same times, no message. One that differs anywhere, in its
    last byte or only in its length, is replaced."""

    ROWS = b"0\t1.5\t2\n1\t-3\t4e5\n"
    LARGE_ROWS = b"12345.678\t1.5\t-2.25\t7e3\n" * 150_000  # several of the conversion's blocks
    AN_OLD_TIME = 1_000_000_000  # any writing would give the file another

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def stamp(self, name):
        """The data file's inode and modification time, with a time set far
        back, so that a file written again cannot keep it by chance."""
        path = os.path.join(self.work, name)
        os.utime(path, ns=(self.AN_OLD_TIME * 10**9, self.AN_OLD_TIME * 10**9))
        status = os.stat(path)
        return status.st_ino, status.st_mtime_ns

    def current(self, name):
        status = os.stat(os.path.join(self.work, name))
        return status.st_ino, status.st_mtime_ns

    def run_to_end(self, program=None, **options):
        run = subprocess.run(self.runner + [program or self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120, **options)
        return run.stdout, run.stderr, run.returncode

    def test_only_a_data_file_that_changes_is_written(self):
        small = lvm(self.ROWS)
        large = lvm(self.LARGE_ROWS)
        cases = [
            # the measurement file, how the old data file differs from the
            # new contents (None: not at all)
            ("the same contents", small, None),
            ("only its last byte differs", small, lambda new: new[:-1] + b"#"),
            ("it is a byte longer", small, lambda new: new + b"\n"),
            ("it is a byte shorter", small, lambda new: new[:-1]),
            ("it is empty", small, lambda new: b""),
            ("no data lines, an empty old file", lvm(), None),
            ("no data lines, an old file of one byte", lvm(), lambda new: b"\n"),
            ("a large file, the same", large, None),
            ("a large file, its last byte differs", large, lambda new: new[:-1] + b"#"),
            ("a large file, its first byte differs", large, lambda new: b"#" + new[1:]),
            ("a large file, a block longer", large, lambda new: new + new[: 512 * 1024]),
        ]
        for title, contents, change in cases:
            with self.subTest(title):
                self.fresh_folder()
                self.write("m.lvm", contents)
                # An empty data file is noted, whether it changed or not.
                note = self.text(empty_data_note("m.lvm", contents))
                self.assertEqual(self.run_to_end(), (self.text(b"m.lvm, m.dat\n\n"), note, 0))
                new = self.read("m.dat")
                if change is not None:
                    self.write("m.dat", change(new))
                before = self.stamp("m.dat")
                self.assertEqual(self.run_to_end(), (self.text(b"m.lvm, m.dat\n\n"), note, 0))
                self.assertEqual(self.read("m.dat"), new)
                if change is None:
                    self.assertEqual(self.current("m.dat"), before, "inode and modification time")
                else:
                    self.assertNotEqual(self.current("m.dat")[1], before[1], "modification time")
                self.assertEqual(self.entries(), ["m.dat", "m.lvm"])

    def fresh_folder(self):
        shutil.rmtree(self.work)
        os.mkdir(self.work)

    def test_an_unchanged_data_file_is_only_read(self):
        # A watcher hears of no write, a lease's holder is not asked to let
        # go, and the access time stays where the user owns the file.
        if self.windows:
            self.skipTest("inotify and leases are Linux's")
        self.write("m.lvm", lvm(self.LARGE_ROWS))
        self.assertEqual(self.run_to_end(), (b"m.lvm, m.dat\n\n", b"", 0))
        path = os.path.join(self.work, "m.dat")
        os.utime(path, ns=(self.AN_OLD_TIME * 10**9, self.AN_OLD_TIME * 10**9))
        before = os.stat(path)
        watcher = inotify_watch(self, path)
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, path], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, timeout=120)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"leased\n")
        self.assertEqual(self.run_to_end(), (b"m.lvm, m.dat\n\n", b"", 0))
        self.assertIsNone(holder.poll(), "the lease's holder was asked to let go")
        holder.kill()
        self.assertEqual(holder.stdout.read(), b"")
        events = inotify_events(watcher)
        self.assertTrue(events & INOTIFY_CLOSE_NOWRITE, "m.dat was read")
        self.assertEqual(events & (INOTIFY_CLOSE_WRITE | INOTIFY_MODIFY | INOTIFY_ATTRIB), 0, "m.dat written")
        after = os.stat(path)
        self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_atime_ns, after.st_ctime_ns),
                         (before.st_ino, before.st_mtime_ns, before.st_atime_ns, before.st_ctime_ns))

    def test_a_read_only_data_file_of_the_users_own_is_a_success(self):
        # Unchanged, it is left as it is; changed, it is replaced, read-only
        # still, as the folder allows. On Windows (attrib +r, which Wine
        # gives a file without write permission) a changed one is kept, and
        # the message says so.
        if self.windows:
            program, options = self.program, {}
        else:
            program, options = self.own_user_program()
        changed = b"measconv: m.dat: Permission denied (previous m.dat kept)\r\n"
        for title, old in (("unchanged", None), ("changed", b"previous data\n")):
            with self.subTest(title):
                self.fresh_folder()
                os.chmod(self.work, 0o777)
                self.write("m.lvm", lvm(self.ROWS))
                new = self.text(b"1.5, 2\n-3, 4e5\n")
                self.write("m.dat", old if old is not None else new)
                path = os.path.join(self.work, "m.dat")
                if options:
                    for name in ("m.lvm", "m.dat"):
                        os.chown(os.path.join(self.work, name), options["user"], options["group"])
                os.chmod(path, 0o444)
                before = os.stat(path)
                result = self.run_to_end(program=program, **options)
                after = os.stat(path)
                self.assertEqual(stat.S_IMODE(after.st_mode), 0o444)
                self.assertEqual(self.entries(), ["m.dat", "m.lvm"])
                if self.windows and old is not None:
                    self.assertEqual(result, (self.text(b"m.lvm, m.dat\n\n"), changed, 1))
                    self.assertEqual(self.read("m.dat"), old)
                    continue
                self.assertEqual(result, (self.text(b"m.lvm, m.dat\n\n"), b"", 0))
                self.assertEqual(self.read("m.dat"), new)
                if old is None:
                    self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
                else:
                    self.assertNotEqual(after.st_ino, before.st_ino, "m.dat replaced")

    def own_user_program(self):
        """The program and how to start it as an ordinary user, who is to
        own the files: root passes every permission check."""
        if os.geteuid() != 0:
            return self.program, {}
        folder = tempfile.mkdtemp(prefix="measconv-own-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        return shutil.copy(self.program, folder), dict(user=65534, group=65534, extra_groups=[])

    def test_the_old_data_file_changed_by_another_program_meanwhile_is_no_part_of_the_new_one(self):
        # The comparison finds the first difference in the last block, and
        # the run is stopped by strace as it makes the new contents' file;
        # another program then writes into the old data file, or cuts it
        # short. What takes its place is the conversion alone.
        if self.windows or self.runner:
            self.skipTest("strace follows the POSIX program alone")
        if shutil.which("strace") is None:
            missing_in_ci(self, "strace is not installed")
        trace = os.path.join(tempfile.mkdtemp(prefix="measconv-trace-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), ignore_errors=True)
        measurement = lvm(self.LARGE_ROWS)
        new = reference_convert(measurement)

        def prepare():
            self.fresh_folder()
            self.write("m.lvm", measurement)
            self.write("m.dat", new[:-1] + b"#")

        # One processor: strace counts each thread's calls apart, and the
        # run's own thread is the one that converts. The unit tests change
        # the old data file with a block read beside.
        for title, change in (("8 bytes written at its start", lambda f: f.write(b"XXXXXXXX")),
                              ("cut to nothing", lambda f: f.truncate(0))):
            with self.subTest(title):
                self.assertEqual(self.run_changed_at_the_new_contents(trace, prepare, "m.dat", change),
                                 (b"m.lvm, m.dat\n\n", b"", 0))
                self.assertEqual(self.read("m.dat"), new)
                self.assertEqual(self.entries(), ["m.dat", "m.lvm"])

    def run_changed_at_the_new_contents(self, trace, prepare, name, change):
        """The run, on one processor (strace counts each thread's calls
        apart), stopped by strace as it makes the new contents' file, while
        change is made to the file of that name; its output, messages and
        status."""
        prepare()
        opens = self.opens_up_to_the_new_contents(trace)
        prepare()
        command = ["strace", "-f", "-o", trace, "-e", "trace=openat",
                   "-e", "inject=openat:signal=SIGSTOP:when=%d" % opens, self.program]
        run = subprocess.Popen(command, cwd=self.work, env=without_leak_checks(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=one_processor)
        self.addCleanup(run.kill)
        program = WhatDataFilesHave.stopped_program(self, run, trace)
        try:
            with open(os.path.join(self.work, name), "r+b") as f:
                change(f)
        finally:
            os.kill(program, signal.SIGCONT)
        stdout, stderr = run.communicate(timeout=120)
        return stdout, stderr, run.returncode

    def test_the_measurement_file_changed_before_its_equal_part_is_converted_again(self):
        # The run is stopped by strace as it makes the new contents' file,
        # the measurement file read whole by then; another program then
        # appends to it, cuts it short or saves it anew, before the part
        # equal to the old data file is converted again from it: nothing is
        # placed, and the message says so.
        # On Windows the test build's other program cuts it to nothing
        # there, or writes into its equal part and its last block.
        if self.windows:
            measurement = lvm(self.LARGE_ROWS)
            old = text_reference(measurement)[:-1] + b"#"
            for change in ("cut measurement", "write measurement"):
                with self.subTest(change):
                    self.fresh_folder()
                    self.write("m.lvm", measurement)
                    os.utime(os.path.join(self.work, "m.lvm"), (self.AN_OLD_TIME, self.AN_OLD_TIME))
                    self.write("m.dat", old)
                    env = dict(os.environ, MEASCONV_TEST_LISTING="m.lvm\n", MEASCONV_TEST_OLD_DATA_FILE=change)
                    self.assertEqual(self.run_to_end(program=self.scripted_program, env=env),
                                     (self.text(b"m.lvm, m.dat\n\n"),
                                      self.text(b"measconv: m.lvm: Changed by another program while it was converted (previous m.dat kept)\n"), 1))
                    self.assertEqual(self.read("m.dat"), old)
                    self.assertEqual(self.entries(), ["m.dat", "m.lvm"])
            return
        if self.runner:
            self.skipTest("strace follows the POSIX program alone")
        if shutil.which("strace") is None:
            missing_in_ci(self, "strace is not installed")
        trace = os.path.join(tempfile.mkdtemp(prefix="measconv-trace-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), ignore_errors=True)
        measurement = lvm(self.LARGE_ROWS)
        new = reference_convert(measurement)
        old = new[:-1] + b"#"
        cut = b"measconv: m.lvm: Changed by another program while it was converted (previous m.dat kept)\n"

        def prepare():
            self.fresh_folder()
            self.write("m.lvm", measurement)
            os.utime(os.path.join(self.work, "m.lvm"), (self.AN_OLD_TIME, self.AN_OLD_TIME))
            self.write("m.dat", old)

        for title, change in (
                ("appended to", lambda f: (f.seek(0, os.SEEK_END), f.write(b"9\t9\n"))),
                ("cut to half", lambda f: f.truncate(len(measurement) // 2)),
                ("cut to nothing", lambda f: f.truncate(0)),
                ("saved anew", lambda f: (f.truncate(0), f.write(measurement.replace(b"7e3", b"8e3"))))):
            with self.subTest(title):
                self.assertEqual(self.run_changed_at_the_new_contents(trace, prepare, "m.lvm", change),
                                 (b"m.lvm, m.dat\n\n", cut, 1))
                self.assertEqual(self.read("m.dat"), old)
                self.assertEqual(self.entries(), ["m.dat", "m.lvm"])

    def test_the_old_data_file_changed_as_the_new_contents_begin_is_no_part_of_them(self):
        # Windows: Wine has no way to stop the run between the comparison
        # and the new contents, so the test build's other program writes
        # into the old data file, or cuts it short, just as the first
        # difference, in the last block, has been found.
        if not self.windows:
            self.skipTest("POSIX: strace stops the run there instead")
        measurement = lvm(self.LARGE_ROWS)
        new = text_reference(measurement)
        for change in ("write", "cut"):
            with self.subTest(change):
                self.fresh_folder()
                self.write("m.lvm", measurement)
                self.write("m.dat", new[:-1] + b"#")
                env = dict(os.environ, MEASCONV_TEST_LISTING="m.lvm\n", MEASCONV_TEST_OLD_DATA_FILE=change)
                self.assertEqual(self.run_to_end(program=self.scripted_program, env=env),
                                 (self.text(b"m.lvm, m.dat\n\n"), b"", 0))
                self.assertEqual(self.read("m.dat"), new)
                self.assertEqual(self.entries(), ["m.dat", "m.lvm"])

    def opens_up_to_the_new_contents(self, trace):
        """How many files the thread that converts m.lvm opens up to its new
        contents' file, that one included, found by a run under strace."""
        run = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=openat", self.program], cwd=self.work,
                             env=without_leak_checks(), stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=120, preexec_fn=one_processor)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(trace) as f:
            calls = [line.split(None, 1) for line in f.read().splitlines()]
        measurement = next(n for n, call in enumerate(calls) if '"m.lvm"' in call[1])
        at = next(n for n, call in enumerate(calls)
                  if n > measurement and ("O_TMPFILE" in call[1] or '".measconv-' in call[1]))
        pid = calls[at][0]
        return sum(call[0] == pid and call[1].startswith("openat(") for call in calls[: at + 1])

    def test_an_interruption_after_the_last_comparison_still_finds_a_longer_old_file(self):
        # The SIGTERM comes while the old data file's last block is read for
        # the comparison: the input was read whole, so that its contents
        # take the data file's place, as the run's other whole files do,
        # and the old file's extra bytes are not taken for unchanged.
        if self.windows or self.runner:
            self.skipTest("strace follows the POSIX program alone")
        if shutil.which("strace") is None:
            missing_in_ci(self, "strace is not installed")
        self.write("m.lvm", lvm(self.ROWS))
        self.write("m.dat", b"1.5, 2\n-3, 4e5\nmore than the new contents\n")
        faults = ["strace", "-o", "/dev/null", "-P", os.path.join(self.work, "m.dat"), "-e", "trace=read",
                  "-e", "inject=read:signal=SIGTERM:when=1"]
        # One processor: the signal is injected into the thread that reads,
        # which must be the one that takes it.
        run = subprocess.run(faults + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120, env=without_leak_checks(),
                             preexec_fn=one_processor)
        self.assertEqual((run.stdout, run.stderr, run.returncode),
                         (b"m.lvm, m.dat\n\n", b"measconv: Interrupted\n", -signal.SIGTERM))
        self.assertEqual(self.read("m.dat"), b"1.5, 2\n-3, 4e5\n")
        self.assertEqual(self.entries(), ["m.dat", "m.lvm"])

    def test_two_names_of_one_data_file_leave_the_later_one_judged_on_the_earlier(self):
        # data.dat holds what data.lvm2 gave last time; data.lvm, listed
        # first, gives something else, and data.lvm2 is then judged against
        # that, not against the disk: the later one's contents remain.
        self.write("data.lvm", lvm(b"0\tfirst\n"))
        self.write("data.lvm2", lvm(b"0\tsecond\n"))
        self.write("data.dat", self.text(b"second\n"))
        env = dict(os.environ, MEASCONV_TEST_LISTING="data.lvm\ndata.lvm2\n")
        result = self.run_to_end(program=self.scripted_program, env=env)
        self.assertEqual(result, (self.text(b"data.lvm, data.dat\n\ndata.lvm2, data.dat\n\n"),
                                  self.text(b"measconv: data.lvm2: %s\n" % shared_note("data.lvm", "data.dat")), 0))
        self.assertEqual(self.read("data.dat"), self.text(b"second\n"))

    def test_an_unchanged_data_file_of_another_owner_is_a_success(self):
        # POSIX: a new file could not have its owner, and one that differs is
        # written in place; an unchanged one is not written at all.
        if self.windows:
            self.skipTest("POSIX owners")
        if os.geteuid() != 0:
            self.skipTest("another user's file is made as root")
        folder = tempfile.mkdtemp(prefix="measconv-owner-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        program = shutil.copy(self.program, folder)
        for title, old in (("unchanged", b"1.5, 2\n-3, 4e5\n"), ("changed", b"previous data\n")):
            with self.subTest(title):
                self.fresh_folder()
                os.chmod(self.work, 0o777)
                self.write("m.lvm", lvm(self.ROWS))
                self.write("m.dat", old)
                os.chown(os.path.join(self.work, "m.dat"), 12345, 12345)
                os.chmod(os.path.join(self.work, "m.dat"), 0o666)
                before = self.stamp("m.dat")
                result = self.run_to_end(program=program, user=65534, group=65534, extra_groups=[])
                self.assertEqual(result, (b"m.lvm, m.dat\n\n", b"", 0))
                self.assertEqual(self.read("m.dat"), b"1.5, 2\n-3, 4e5\n")
                self.assertEqual(os.stat(os.path.join(self.work, "m.dat")).st_uid, 12345)
                self.assertEqual(self.current("m.dat")[0], before[0], "inode")
                if title == "unchanged":
                    self.assertEqual(self.current("m.dat")[1], before[1], "modification time")

    def test_an_unchanged_data_file_held_by_another_program_is_a_success(self):
        # Windows: a holder that shares neither writing nor deletion keeps a
        # data file from being written at all; an unchanged one needs none.
        if not self.windows:
            self.skipTest("POSIX files are not held against writing or deletion")
        self.write("x.lvm", lvm(b"0\t1\n"))
        for old, result in ((b"1\r\n", (b"x.lvm, x.dat\r\n\r\n", b"", 0)),
                            (b"2\r\n", (b"x.lvm, x.dat\r\n\r\n", b"measconv: x.dat: %s\r\n" % HeldDataFiles.IN_USE, 1))):
            with self.subTest(old=old):
                self.write("x.dat", old)
                before = self.stamp("x.dat")
                held = subprocess.Popen(self.runner + [self.hold_file_program, "x.dat", "r"], cwd=self.work,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                self.assertEqual(held.stdout.readline().strip(), b"held")
                try:
                    self.assertEqual(self.run_to_end(), result)
                finally:
                    HeldDataFiles.release(held)
                self.assertEqual(self.read("x.dat"), old)
                self.assertEqual(self.current("x.dat"), before)


def text_reference(data):
    """What the Windows program gives: the text up to a Ctrl-Z, CR LF read as
    a line end, every line end written as CR LF."""
    return crlf(reference_convert(data.split(b"\x1a")[0].replace(b"\r\n", b"\n")))


def rows_of(size, row=b"%d\t1.25\t-3.5\t\t7e3\n"):
    """The header and data rows, cut to size bytes."""
    data = bytearray(HEADER)
    n = 0
    while len(data) < size:
        data += row % n
        n += 1
    return bytes(data[:size])


def placed(data, offset, piece):
    return data[:offset] + piece + data[offset + len(piece):]


class LargeFileBlocks(LargeFileRuns):
    """Files of several blocks, each converted on a second thread while the
    one before is written: the same bytes, messages and data files as one
    block after another gave."""

    def threads_started(self, group, mounted_quota=None):
        """How many threads the program starts on big.lvm, which it converts
        whole, when started in the cgroup folder group; with mounted_quota,
        in a mount namespace whose /sys/fs/cgroup is a folder of its own
        holding cpu.max, as a container mounts its own cgroup there."""
        trace = os.path.join(self.shared, "trace-%d" % os.getpid())
        script = 'echo $$ > "$1/cgroup.procs" && exec strace -f -e trace=clone,clone3 -o "$2" "$3"'
        if mounted_quota is not None:
            script = 'echo $$ > "$1/cgroup.procs" && exec unshare -m sh -c "$5" sh "$2" "$3" "$4"'
        in_namespace = ('mount -t tmpfs tmpfs /sys/fs/cgroup && echo "$3" >/sys/fs/cgroup/cpu.max && '
                        'exec strace -f -e trace=clone,clone3 -o "$1" "$2"')
        result = subprocess.run(["sh", "-c", script, "sh", group, trace, self.program, mounted_quota or "",
                                 in_namespace], cwd=self.work, env=without_leak_checks(),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual((result.stdout, result.stderr, result.returncode), (b"big.lvm, big.dat\n\n", b"", 0))
        with open(trace) as f:
            threads = sum("clone" in line for line in f)
        os.remove(trace)
        with open(self.path("big.dat"), "rb") as f:
            self.assertEqual(f.read(), LARGE_CONVERTED * LARGE_ROWS)
        return threads

    def make_cgroup(self, path):
        os.mkdir(path)
        self.addCleanup(os.rmdir, path)
        return path

    def write_setting(self, folder, name, value):
        with open(os.path.join(folder, name), "w") as f:
            f.write(value)

    def cgroup_cases(self):
        """Each way of giving a quota that this machine has: (title, the
        folder to start the program in, how to set the quota on or off);
        and the titles of those it lacks, with why."""
        cases = []
        lacking = []
        suffix = "measconv-test-%d" % os.getpid()
        v1 = "/sys/fs/cgroup/cpu"
        if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")):
            outer = self.make_cgroup(os.path.join(v1, suffix))
            inner = self.make_cgroup(os.path.join(outer, "inner"))
            for title, holder in (("v1, the process's own group", inner), ("v1, a group above it", outer)):
                cases.append((title, inner, lambda on, holder=holder: self.write_setting(
                    holder, "cpu.cfs_quota_us", "100000" if on else "-1"), None))
        v2 = next((folder for folder in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified")
                   if os.path.exists(os.path.join(folder, "cgroup.controllers"))), None)
        if v2 is not None:
            with open(os.path.join(v2, "cgroup.controllers")) as f:
                has_cpu = "cpu" in f.read().split()
            outer = self.make_cgroup(os.path.join(v2, suffix))
            if has_cpu:
                self.write_setting(v2, "cgroup.subtree_control", "+cpu")
                self.write_setting(outer, "cgroup.subtree_control", "+cpu")
            inner = self.make_cgroup(os.path.join(outer, "inner"))
            if has_cpu:
                cases.append(("v2, a group above it", inner, lambda on: self.write_setting(
                    outer, "cpu.max", "100000 100000" if on else "max 100000"), None))
            else:
                lacking.append(("v2, a group above it", "no cpu controller in the v2 hierarchy here"))
            if shutil.which("unshare"):
                cases.append(("v2, its own cgroup mounted as a container mounts it", inner, None,
                              lambda on: "100000 100000" if on else "max 100000"))
        return cases, lacking

    def test_a_cpu_quota_of_one_processor_starts_no_second_thread(self):
        # A container's or a service's quota shows every processor, but
        # gives the time of one: the second thread's hand-overs would cost.
        # The quota may be given to any group above the process's own.
        if self.windows or self.runner:
            self.skipTest("cgroups of Linux, and strace, for the program itself")
        if self.sanitized:
            self.skipTest("a sanitizer's runtime starts threads of its own")
        if os.geteuid() != 0 or not shutil.which("strace"):
            missing_in_ci(self, "cgroups of the test's own, as root, and strace")
        shutil.copy(os.path.join(self.shared, "big.lvm"), self.path("big.lvm"))
        try:
            cases, lacking = self.cgroup_cases()
        except OSError as error:
            missing_in_ci(self, "cannot make a cgroup here: %s" % error)
        if not cases:
            missing_in_ci(self, "neither a cgroup v1 cpu controller nor a cgroup v2 hierarchy here")
        # Said, not dropped: the groups of the test's own in
        # test_the_groups_that_give_a_cpu_quota show each case on any machine.
        for title, reason in lacking:
            with self.subTest(title):
                self.skipTest(reason + "; the test build's groups show the case")
        for title, group, set_quota, mounted in cases:
            with self.subTest(title):
                threads = {}
                for on in (True, False):
                    if set_quota is not None:
                        set_quota(on)
                    threads[on] = self.threads_started(group, mounted(on) if mounted else None)
                # Without it, a worker for each processor up to four, and the
                # large file's second thread.
                beside = 1 + (WORKERS if WORKERS > 1 else 0)
                self.assertEqual(threads, {True: 0, False: beside}, "threads only without the quota")

    def test_the_groups_that_give_a_cpu_quota(self):
        # The test build reads the process's groups and their hierarchies
        # from folders of the test's own: a quota of one processor starts
        # no thread where a group with the cpu controller gives it. A v1
        # hierarchy is mounted under its controllers' names, in either
        # order; v2 names none, and its quota may be any group's above.
        if self.windows or self.runner:
            self.skipTest("cgroups of Linux, and strace, for the program itself")
        if self.sanitized:
            self.skipTest("a sanitizer's runtime starts threads of its own")
        if not shutil.which("strace"):
            missing_in_ci(self, "strace, to count the threads started")
        if WORKERS < 2:
            missing_in_ci(self, "two processors for two workers")
        quota = {"cpu.cfs_quota_us": "100000\n", "cpu.cfs_period_us": "100000\n"}
        v1_cases = [("v1 " + field, "4:%s:/service\n0::/\n" % field,
                     {"%s/service/%s" % (field, name): text for name, text in quota.items()}, limited)
                    for field, limited in (("cpu,cpuacct", True), ("cpuacct,cpu", True), ("cpu", True),
                                           ("cpuacct", False), ("cpuset", False))]
        v2_cases = [("v2, " + title, "0::/outer/inner\n",
                     {"outer/cpu.max": outer + " 100000\n", "outer/inner/cpu.max": inner + " 100000\n"}, limited)
                    for title, outer, inner, limited in (("the process's own group", "max", "100000", True),
                                                         ("a group above it", "100000", "max", True),
                                                         ("no group", "max", "max", False))]
        self.write("m.lvm", rows_of(3 * BLOCK))
        for title, own, files, limited in v1_cases + v2_cases:
            with self.subTest(title):
                root = tempfile.mkdtemp(prefix="measconv-cgroups-")
                self.addCleanup(shutil.rmtree, root, ignore_errors=True)
                for name, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, "fs", name)), exist_ok=True)
                    with open(os.path.join(root, "fs", name), "w") as f:
                        f.write(text)
                with open(os.path.join(root, "cgroup"), "w") as f:
                    f.write(own)
                env = dict(without_leak_checks(), MEASCONV_TEST_LISTING="m.lvm\n",
                           MEASCONV_TEST_OWN_CGROUPS=os.path.join(root, "cgroup"),
                           MEASCONV_TEST_CGROUP_ROOT=os.path.join(root, "fs"))
                trace = os.path.join(root, "trace")
                result = subprocess.run(["strace", "-f", "-e", "trace=clone,clone3", "-o", trace,
                                         self.scripted_program], cwd=self.work, env=env,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual((result.stdout, result.stderr, result.returncode), (b"m.lvm, m.dat\n\n", b"", 0))
                with open(self.path("m.dat"), "rb") as f:
                    self.assertTrue(f.read() == reference_convert(rows_of(3 * BLOCK)), "m.dat byte for byte")
                with open(trace) as f:
                    threads = sum("clone" in line for line in f)
                # Without a quota, a worker for each processor up to four,
                # and the large file's second thread.
                self.assertEqual(threads, 0 if limited else 1 + WORKERS, "threads started")

    def path(self, name):
        return os.path.join(self.work, name)

    def test_files_around_the_block_size_convert_whole(self):
        header_across = rows_of(21 * 8) + b"p" * (BLOCK + 100) + b"\t\n"
        files = {
            "a_one_short": rows_of(BLOCK - 1),
            "b_one_block": rows_of(BLOCK),
            "c_one_more": rows_of(BLOCK + 1),
            "d_tab_at_the_boundary": placed(rows_of(2 * BLOCK), BLOCK - 1, b"\t\t"),
            "e_crlf_split": placed(rows_of(3 * BLOCK + 17), 2 * BLOCK - 1, b"\r\n"),
            "f_line_end_first": placed(rows_of(3 * BLOCK), BLOCK, b"\n0\t"),
            "g_header_line_across": (HEADER.split(b"\n", 1)[1][:0] + b"h\tx\n" * 20 + header_across[21 * 8:]
                                     + rows_of(2 * BLOCK)[len(HEADER):]),
        }
        for name, data in files.items():
            self.write(name + ".lvm", data)
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stderr, run.returncode), (b"", 0))
        self.assertEqual(stdout, self.text(b"".join(b"%s.lvm, %s.dat\n\n" % (n.encode(), n.encode())
                                                    for n in sorted(files))))
        for name, data in files.items():
            with open(os.path.join(self.work, name + ".dat"), "rb") as f:
                expected = text_reference(data) if self.windows else reference_convert(data)
                self.assertTrue(f.read() == expected, name + ".dat is not the conversion")

    def test_a_full_disk_past_the_first_block_keeps_the_previous_data_file(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (8 * BLOCK), "tmpfs", self.work],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.work], check=False)
        self.write("x.lvm", rows_of(4 * BLOCK))
        self.write("x.dat", b"previous data\n")
        free = os.statvfs(self.work)
        # Room for about two blocks of output: the write fails while the
        # block after is being read.
        self.write("filler", b"x" * (free.f_bavail * free.f_frsize - 2 * BLOCK))
        run = self.start()
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, stderr, run.returncode),
                         (self.text(b"x.lvm, x.dat\n\n"),
                          self.text(b"measconv: x.dat: No space left on device (previous x.dat kept)\n"), 1))
        self.assertEqual(self.entries(), ["filler", "x.dat", "x.lvm"])
        with open(os.path.join(self.work, "x.dat"), "rb") as f:
            self.assertEqual(f.read(), b"previous data\n")

    def test_an_interruption_in_the_middle_keeps_the_previous_data_file(self):
        previous = self.text(b"previous data, the user's only copy\n")
        os.link(os.path.join(self.shared, "big.lvm"), os.path.join(self.work, "big.lvm"))
        self.write("big.dat", previous)
        run = self.start()
        self.read_progress(run, b"big")
        # SIGINT reaches the Windows program as Ctrl-C under Wine.
        run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, stderr, run.returncode),
                         (self.text(b"\n"), self.text(b"measconv: big.lvm: Interrupted (previous big.dat kept)\n"),
                          WINE_CTRL_C_STATUS if self.windows else -signal.SIGINT))
        self.assertEqual(self.entries(), ["big.dat", "big.lvm"])
        with open(os.path.join(self.work, "big.dat"), "rb") as f:
            self.assertEqual(f.read(), previous, "big.dat byte for byte")

    def test_memory_stays_the_same_for_a_file_of_many_blocks(self):
        if self.windows or self.runner or self.sanitized:
            self.skipTest("the peak memory of the program itself, run natively and without a sanitizer")
        # Started by a small process: a process started by this one would
        # count this one's memory as its own.
        if not os.access("/usr/bin/time", os.X_OK):
            self.skipTest("needs /usr/bin/time (Debian: time)")
        peaks = []
        for blocks in (2, 64):
            self.write("m.lvm", rows_of(blocks * BLOCK))
            result = subprocess.run(["/usr/bin/time", "-f", "%M", self.program], cwd=self.work,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            peaks.append(int(result.stderr.split()[-1]))
        self.assertLess(max(peaks), 8 << 10, "peak memory in KiB of 2 and 64 blocks: %s" % peaks)
        self.assertLess(abs(peaks[1] - peaks[0]), 1 << 10, "peak memory in KiB of 2 and 64 blocks: %s" % peaks)

    def test_four_files_of_many_blocks_at_once_take_what_two_take(self):
        # Past two workers, each fills its blocks halfway: three or four
        # large files at once take no more memory than two, and at most
        # 16 MiB.
        if self.windows or self.runner or self.sanitized:
            self.skipTest("the peak memory of the program itself, run natively and without a sanitizer")
        if not os.access("/usr/bin/time", os.X_OK):
            missing_in_ci(self, "needs /usr/bin/time (Debian: time)")
        available = sorted(os.sched_getaffinity(0))
        if len(available) < 3:
            self.skipTest("three processors, for more than two workers")
        data = rows_of(8 * BLOCK)
        for n in range(4):
            self.write("m%d.lvm" % n, data)
        peaks = {}
        for workers in range(2, min(len(available), 4) + 1):
            for n in range(4):
                if os.path.exists(self.path("m%d.dat" % n)):
                    os.remove(self.path("m%d.dat" % n))
            result = subprocess.run(["/usr/bin/time", "-f", "%M", self.program], cwd=self.work,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                    preexec_fn=lambda processors=set(available[:workers]):
                                    os.sched_setaffinity(0, processors))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, b"".join(b"m%d.lvm, m%d.dat\n\n" % (n, n) for n in range(4)))
            with open(os.path.join(self.work, "m3.dat"), "rb") as f:
                self.assertTrue(f.read() == reference_convert(data), "m3.dat byte for byte")
            peaks[workers] = int(result.stderr.split()[-1])
        for workers, peak in peaks.items():
            with self.subTest(workers=workers):
                self.assertLessEqual(peak, 16 << 10, "peak memory in KiB: %s" % peaks)
                self.assertLessEqual(peak, peaks[2] + (1 << 10), "peak memory in KiB: %s" % peaks)

    def test_large_files_of_tabs_beside_two_full_groups_take_at_most_16_mib(self):
        # Each worker at a large file whose output is twice its input, and
        # enough small files to fill both groups of waiting data files.
        if self.windows or self.runner or self.sanitized:
            self.skipTest("the peak memory of the program itself, run natively and without a sanitizer")
        if not os.access("/usr/bin/time", os.X_OK):
            missing_in_ci(self, "needs /usr/bin/time (Debian: time)")
        tabs = HEADER + (b"\t" * 31 + b"\n") * (8 * BLOCK // 32)
        for n in range(4):
            self.write("large%d.lvm" % n, tabs)
        for n in range(3000):
            self.write("s%04d.lvm" % n, lvm(b"0\t%d\n" % n))
        result = subprocess.run(["/usr/bin/time", "-f", "%M", self.program], cwd=self.work,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.count(b"\n\n"), 3004)
        with open(os.path.join(self.work, "large3.dat"), "rb") as f:
            self.assertTrue(f.read() == reference_convert(tabs), "large3.dat byte for byte")
        with open(os.path.join(self.work, "s2999.dat"), "rb") as f:
            self.assertEqual(f.read(), b"2999\n")
        self.assertLessEqual(int(result.stderr.split()[-1]), 16 << 10, "peak memory in KiB")


class SeveralFilesAtOnce(LargeFileRuns):
    """Files converted by several workers at once give what one at a time
    gives: the same data files byte for byte, the same progress lines and
    messages in the listing's order, the same exit status. The number of
    workers is the processors the run may use, set here by its affinity."""

    strace_usable = WhatDataFilesHave.strace_usable
    need_strace = WhatDataFilesHave.need_strace

    def make_folder(self, work):
        def write(name, data):
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        for n in range(40):
            write("f%02d.lvm" % n, lvm(b"%d\t%d.5\t-%d\n" % (n, n, n) * (n + 1)))
        # Unchanged, replaced, and one whose data file is a folder.
        write("f03.dat", self.text(b"3.5, -3\n" * 4))
        write("f05.dat", b"previous data\n")
        os.mkdir(os.path.join(work, "f07.dat"))
        # Two names, one data file: the later one wins.
        write("data.lvm", lvm(b"0\tfirst\n"))
        write("data.lvmx.lvm", lvm(b"0\tsecond\n"))
        write("data.dat", b"previous data\n")
        # A file of several blocks between small ones, read beside its
        # writing by its worker's second thread.
        write("m.lvm", rows_of(3 * BLOCK + 123))
        write("noext", b"")
        os.symlink("noext", os.path.join(work, "nolvm.lvm"))

    def run_with(self, processors):
        work = tempfile.mkdtemp(prefix="measconv-workers-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        self.make_folder(work)
        unchanged = os.lstat(os.path.join(work, "f03.dat")).st_ino
        run = subprocess.run(self.runner + [self.program], cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, processors))
        self.assertEqual(os.lstat(os.path.join(work, "f03.dat")).st_ino, unchanged, "f03.dat left as it was")
        return run.stdout, run.stderr, run.returncode, snapshot(work)

    def test_one_two_and_every_worker_give_the_same_run(self):
        available = sorted(os.sched_getaffinity(0))
        if len(available) < 2:
            missing_in_ci(self, "two processors for two workers")
        runs = {count: self.run_with(set(available[:count])) for count in sorted({1, 2, min(len(available), 4)})}
        one = runs[1]
        # Windows refuses a folder for the data file as it refuses a
        # read-only file.
        refused = b"Permission denied" if self.windows else b"Is a directory"
        self.assertEqual(one[1], self.text(b"measconv: data.lvmx.lvm: %s\nmeasconv: f07.dat: %s\n"
                                           b"measconv: nolvm.lvm: nolvm.dat is empty: 21 lines or fewer, all header\n"
                                           % (shared_note("data.lvm", "data.dat"), refused)))
        self.assertEqual(one[2], 1)
        self.assertIn(self.text(b"data.lvm, data.dat\n\ndata.lvmx.lvm, data.dat\n\n"), one[0])
        self.assertEqual(one[3]["data.dat"], self.text(b"second\n"), "the name listed later wins")
        self.assertEqual(one[3]["f05.dat"], self.text(b"5.5, -5\n" * 6))
        for count, run in runs.items():
            with self.subTest(workers=count):
                self.assertEqual(run[:3], one[:3], "output and exit status")
                self.assertEqual(run[3], one[3], "the folder after the run")

    def test_the_same_data_file_twice_in_a_row_of_workers(self):
        # The second name waits for the first, even where a worker is free.
        available = sorted(os.sched_getaffinity(0))
        if len(available) < 2:
            missing_in_ci(self, "two processors for two workers")
        for first, second in ((b"0\t1\n" * 3, b"0\t2\n"), (b"0\t1\n", b"0\t1\n" * 3)):
            with self.subTest(first=first, second=second):
                for name in os.listdir(self.work):
                    os.remove(os.path.join(self.work, name))
                self.write("x.abcd.lvm", lvm(second))
                self.write("x.lvm", lvm(second))
                self.write("x.lvmz.lvm", lvm(first))
                self.write("x.dat", b"2\n")
                run = subprocess.run(self.runner + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=120)
                notes = b"measconv: x.lvm: %s\nmeasconv: x.lvmz.lvm: %s\n" % (
                    shared_note("x.abcd.lvm", "x.dat"), shared_note("x.lvm", "x.dat"))
                self.assertEqual((run.stdout, run.stderr, run.returncode),
                                 (self.text(b"x.abcd.lvm, x.dat\n\nx.lvm, x.dat\n\nx.lvmz.lvm, x.dat\n\n"),
                                  self.text(notes), 0))
                with open(os.path.join(self.work, "x.dat"), "rb") as f:
                    self.assertEqual(f.read(), self.text(first.replace(b"0\t", b"")))

    def test_names_that_windows_folds_beyond_ascii_share_one_data_file(self):
        # mÄ.lvm2 is listed by its short name: its data file is mÄ.dat,
        # which Windows takes for mä.dat, left by an earlier run with what
        # the later name gives. The first is large, so that the second,
        # converted beside it, would find its contents there unchanged.
        if not self.windows:
            self.skipTest("Windows' short names and case folding")
        available = sorted(os.sched_getaffinity(0))
        if len(available) < 2:
            missing_in_ci(self, "two processors for two workers")

        def run_with(processors):
            for name in os.listdir(self.work):
                os.remove(os.path.join(self.work, name))
            self.write("m\u00e4.lvm", lvm(b"0\tsmall\n" * 3 + b"0\t1.5\n" * 300_000))
            self.write("m\u00c4.lvm2", lvm(b"0\tsecond\n"))
            self.write("m\u00e4.dat", b"second\r\n")
            run = subprocess.run(self.runner + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, processors))
            data = {name: entry for name, entry in snapshot(self.work).items() if name.endswith(".dat")}
            return run.stdout, run.stderr, run.returncode, sorted(data.items())
        one = run_with({available[0]})
        self.assertEqual(one[1:3], (b"", 0))
        self.assertEqual(one[0].count(b"\r\n\r\n"), 2, "two progress lines")
        self.assertEqual(len(one[3]), 1, "one data file")
        # The name listed later wins.
        later_is_lvm2 = one[0].index(b".lvm2,") > one[0].index(b".lvm,")
        self.assertEqual(one[3][0][1], b"second\r\n" if later_is_lvm2 else b"small\r\n" * 3 + b"1.5\r\n" * 300_000)
        for attempt in range(6):
            with self.subTest(workers=min(len(available), 4), attempt=attempt):
                self.assertEqual(run_with(set(available[:4])), one)

    def test_data_files_named_again_while_their_group_waits_or_is_committed(self):
        # Few descriptors make small groups, each made durable and put in
        # place beside the run while the next one fills. A name listed
        # again finds its data file in hand or in the filling group (three
        # files on), or in the group committed (some seventy files on, more
        # than a group holds): it waits for it, and the name listed later
        # wins, whatever the number of workers. Every data file was there
        # before; those named again in the committed group's time hold what
        # the later name gives, so that the later name, judged against them
        # before the earlier contents took their place, would leave them as
        # they are, and the earlier contents would win. Where strace can
        # follow the run, each group is flushed by syncfs (a file system
        # that writes back on it is scripted) held back a little, so that a
        # group is still being committed as later names come, and the trace
        # shows that a thread other than the run's own commits groups. The
        # Windows program's groups (64 files) wait only where the system
        # writes a file back without a sync of the storage, which is
        # scripted there too: its workers then write into other slots while
        # the earlier ones wait, and without it each file takes its place
        # as it is handed over.
        available = sorted(os.sched_getaffinity(0))
        names = []
        for n in range(400):
            names.append(b"a%04d.lvm" % n)
            if n % 100 == 50:
                names.append(b"a%04d.again.lvm" % (n - 3))
            if n % 9 == 8 and n >= 70:
                names.append(b"a%04d.later.lvm" % (n - 60))
        later = {name.split(b".")[0] + b".dat" for name in names if b".later." in name}
        listing = b"".join(name + b"\n" for name in names)
        expected = {name.split(b".")[0] + b".dat": self.text(b"%d\n" % n) for n, name in enumerate(names)}
        traced = not self.windows and self.strace_usable()
        if not self.windows and not self.runner and not traced:
            missing_in_ci(self, "strace is not installed or cannot trace here")
        results = {}
        runs = [(count, write_back) for count in sorted({1, 2, min(len(available), 4)})
                for write_back in ((False, True) if self.windows else (False,))]
        for count, write_back in runs:
            if count > len(available):
                continue
            work = tempfile.mkdtemp(prefix="measconv-groups-")
            self.addCleanup(shutil.rmtree, work, ignore_errors=True)
            for n, name in enumerate(names):
                with open(os.path.join(work, name.decode()), "wb") as f:
                    f.write(lvm(b"0\t%d\n" % n))
            for name, data in expected.items():
                with open(os.path.join(work, name.decode()), "wb") as f:
                    f.write(data if name in later else b"previous data\n")

            def limited(processors=set(available[:count])):
                os.sched_setaffinity(0, processors)
                # Wine itself needs more descriptors than that to start.
                if not self.windows:
                    resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
            command, env = self.runner + [self.scripted_program], dict(os.environ)
            trace = work + ".trace"
            if traced:
                self.addCleanup(lambda trace=trace: os.path.exists(trace) and os.remove(trace))
                command = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=execve,syncfs",
                           "-e", "inject=syncfs:delay_enter=300000"] + command
                env = dict(without_leak_checks(), MEASCONV_TEST_KERNEL_RELEASE="6.8.0",
                           MEASCONV_TEST_FILE_SYSTEM_TYPE=hex(GroupFlushes.EXT4))
            log = work + ".flushes"
            if write_back:
                self.addCleanup(lambda log=log: os.path.exists(log) and os.remove(log))
                env = dict(env, MEASCONV_TEST_FLUSH_WRITE_BACK="1", MEASCONV_TEST_FLUSH_LOG=windows_path(log))
            run = subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                                 preexec_fn=limited, env=dict(env, MEASCONV_TEST_LISTING=listing.decode()))
            folder = snapshot(work)
            results[count, write_back] = run.stdout, run.stderr, run.returncode, sorted(folder.items())
            with self.subTest(workers=count, write_back=write_back):
                self.assertEqual(run.stdout, self.text(b"".join(b"%s, %s.dat\n\n" % (name, name.split(b".")[0])
                                                                for name in names)))
                self.assertEqual((run.stderr, run.returncode), (b"", 0))
                self.assertEqual({name.encode(): data for name, data in folder.items() if name.endswith(".dat")},
                                 expected, "each name listed later wins")
                if write_back:
                    with open(log) as f:
                        calls = [line.split()[0] for line in f]
                    self.assertGreater(calls.count("write-back"), calls.count("sync"), "files wait in groups")
                    self.assertGreater(calls.count("sync"), 0)
                if traced and count > 1:
                    with open(trace) as f:
                        calls = [line.split(None, 1) for line in f]
                    run_thread = calls[0][0]
                    self.assertTrue(any(pid != run_thread and call.startswith("syncfs") for pid, call in calls),
                                    "a thread other than the run's own commits groups")
        self.assertEqual(len({repr(result) for result in results.values()}), 1, "one run, whatever the workers")

    def test_every_descriptor_limit_gives_what_one_processor_gives(self):
        # Each worker holds a few descriptors, each waiting data file one:
        # with too few for several workers, fewer convert at once, and the
        # soft limit is raised before the first file is opened. Where even
        # one processor has too few, the data file says why.
        if self.windows:
            self.skipTest("POSIX descriptor limits")
        if WORKERS < 2:
            missing_in_ci(self, "two processors for two workers")
        names = [b"s%04d" % n for n in range(2000)]
        for n, name in enumerate(names):
            self.write("%s.lvm" % name.decode(), lvm(b"0\t%d\n" % n))
        every_line = b"".join(b"%s.lvm, %s.dat\n\n" % (name, name) for name in names)
        available = sorted(os.sched_getaffinity(0))
        too_few = b"".join(b"measconv: %s.dat: Too many open files\n" % name for name in names)
        for soft, hard, messages, status in ((6, 6, too_few, 1), (12, 12, b"", 0), (16, 16, b"", 0),
                                             (20, 20, b"", 0), (26, 26, b"", 0), (32, 32, b"", 0),
                                             (12, 4096, b"", 0)):
            runs = {}
            for title, processors in (("one processor", available[:1]), ("every processor", available)):
                for n, name in enumerate(names):
                    data = os.path.join(self.work, "%s.dat" % name.decode())
                    if n % 3 == 0:
                        with open(data, "wb") as f:
                            f.write(b"previous data\n")
                    elif os.path.exists(data):
                        os.remove(data)

                def limited(processors=set(processors), limits=(soft, hard)):
                    os.sched_setaffinity(0, processors)
                    resource.setrlimit(resource.RLIMIT_NOFILE, limits)
                run = subprocess.run(self.runner + [self.program], cwd=self.work, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=120, preexec_fn=limited)
                runs[title] = run.stdout, run.stderr, run.returncode, snapshot(self.work)
            with self.subTest(soft=soft, hard=hard):
                one = runs["one processor"]
                self.assertEqual(one[:3], (every_line, messages, status))
                if status == 0:
                    self.assertEqual({name: data for name, data in one[3].items() if name.endswith(".dat")},
                                     {"%s.dat" % name.decode(): b"%d\n" % n for n, name in enumerate(names)})
                self.assertTrue(runs["every processor"] == one, "every processor gives what one gives")

    def test_both_groups_fit_in_the_descriptors_the_workers_leave(self):
        # With several workers, one group is committed while the other
        # fills, and each waiting data file holds a descriptor: each group
        # may take half of what the workers leave. syncfs, for a file
        # system scripted to write back on it, is held back a little, so
        # that the committed group still holds its files as the other one
        # fills.
        if self.windows:
            self.skipTest("POSIX descriptor limits")
        if WORKERS < 2:
            missing_in_ci(self, "two processors for two workers")
        self.need_strace()
        names = [b"c%04d" % n for n in range(400)]
        for n, name in enumerate(names):
            self.write("%s.lvm" % name.decode(), lvm(b"0\t%d\n" % n))
        env = dict(without_leak_checks(), MEASCONV_TEST_KERNEL_RELEASE="6.8.0",
                   MEASCONV_TEST_FILE_SYSTEM_TYPE=hex(GroupFlushes.EXT4))
        for limit in (64, 128):
            with self.subTest(limit=limit):
                for name in names:
                    self.write("%s.dat" % name.decode(), b"previous data\n")
                run = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=syncfs",
                                      "-e", "inject=syncfs:delay_enter=200000", self.program],
                                     cwd=self.work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=300, preexec_fn=lambda limit=limit: resource.setrlimit(
                                         resource.RLIMIT_NOFILE, (limit, limit)))
                self.assertEqual((run.stdout, run.stderr, run.returncode),
                                 (b"".join(b"%s.lvm, %s.dat\n\n" % (name, name) for name in names), b"", 0))
                self.assertEqual({name: data for name, data in snapshot(self.work).items() if name.endswith(".dat")},
                                 {"%s.dat" % name.decode(): b"%d\n" % n for n, name in enumerate(names)})

    def test_the_descriptor_table_grown_at_the_start_holds_every_descriptor_of_the_run(self):
        # The table is grown once, before any thread shares it, to the most
        # the run holds: over data files that are there already, each
        # waiting file holds its temporary and the file it replaces, in
        # both groups, and the releasers hold a group's replaced files
        # more. syncfs, for a file system scripted to write back on it, is
        # held back a little, so that both groups fill.
        if self.windows:
            self.skipTest("POSIX descriptor limits")
        if WORKERS < 2:
            missing_in_ci(self, "two processors for two workers")
        self.need_strace()
        names = [b"t%04d" % n for n in range(400)]
        for n, name in enumerate(names):
            self.write("%s.lvm" % name.decode(), lvm(b"0\t%d\n" % n))
            self.write("%s.dat" % name.decode(), b"previous data\n")
        env = dict(without_leak_checks(), MEASCONV_TEST_KERNEL_RELEASE="6.8.0",
                   MEASCONV_TEST_FILE_SYSTEM_TYPE=hex(GroupFlushes.EXT4))
        trace = self.work + ".trace"
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        run = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=fcntl,close,syncfs",
                              "-e", "inject=syncfs:delay_enter=200000", self.program],
                             cwd=self.work, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128)))
        self.assertEqual((run.stdout, run.stderr, run.returncode),
                         (b"".join(b"%s.lvm, %s.dat\n\n" % (name, name) for name in names), b"", 0))
        with open(trace) as f:
            calls = f.read()
        grown = re.search(r"fcntl\(0, F_DUPFD_CLOEXEC, (\d+)\)\s+= (\d+)", calls)
        self.assertIsNotNone(grown, "the table grown at the start")
        highest = int(grown.group(2))
        closed = [int(fd) for fd in re.findall(r"\bclose\((\d+)", calls[grown.end():])]
        self.assertEqual(closed[0], highest, "the descriptor that grew the table closed at once")
        self.assertLessEqual(max(closed[1:]), highest, "no descriptor beyond the table grown at the start")

    def test_an_interruption_drops_every_file_in_progress_and_places_the_complete_ones(self):
        if WORKERS < 2:
            missing_in_ci(self, "two processors for two workers")
        names = [b"b%d" % n for n in range(1, WORKERS + 1)]
        previous = b"previous data, the user's only copy\n"
        # As the last progress line comes, and once the run's own thread
        # sleeps waiting for b1, holding the run's interruptions meanwhile:
        # the one held is taken while the wait goes on.
        for signal_number, waiting in ((signal.SIGINT, False), (signal.SIGINT, True), (signal.SIGKILL, False)):
            with self.subTest(signal=signal_number.name, waiting_for_b1=waiting):
                if waiting and (self.windows or self.runner):
                    self.skipTest("the run's own thread is seen waiting in futex(2), natively on POSIX")
                for name in os.listdir(self.work):
                    os.remove(os.path.join(self.work, name))
                self.write("a.lvm", lvm(b"0\t1\n"))
                for name in names:
                    os.link(os.path.join(self.shared, "big.lvm"), os.path.join(self.work, "%s.lvm" % name.decode()))
                self.write("b2.dat", previous)
                run = self.start()
                # Every worker has a large file once the last one's progress
                # line comes: none is near its end. No file follows, whose
                # progress line could come before the signal does.
                self.read_progress(run, names[-1])
                if waiting:
                    self.wait_until_it_waits_for_a_worker(run)
                run.send_signal(signal_number)
                stdout, stderr = run.communicate(timeout=120)
                interrupted = signal_number == signal.SIGINT and self.windows
                self.assertEqual(run.returncode, WINE_CTRL_C_STATUS if interrupted else -signal_number)
                if signal_number == signal.SIGINT:
                    self.assertEqual(stdout, self.text(b"\n"))
                    self.assertEqual(stderr, self.text(b"".join(
                        b"measconv: %s.lvm: Interrupted (%s)\n" %
                        (name, b"previous b2.dat kept" if name == b"b2" else b"%s.dat not written" % name)
                        for name in names)))
                    self.assertEqual(self.entries(), sorted(["a.dat", "a.lvm", "b2.dat"] +
                                                            ["%s.lvm" % name.decode() for name in names]))
                    with open(os.path.join(self.work, "a.dat"), "rb") as f:
                        self.assertEqual(f.read(), self.text(b"1\n"), "the complete file placed")
                with open(os.path.join(self.work, "b2.dat"), "rb") as f:
                    self.assertEqual(f.read(), previous, "b2.dat byte for byte")

    def test_an_interruption_drops_the_large_files_queued_behind_those_in_progress(self):
        # Each worker converts a large file, with as many more as its queue
        # holds handed out behind it, their progress lines shown: each is
        # dropped with its own message once its worker comes to it, in the
        # listing's order, and nothing of theirs is left.
        if WORKERS < 2:
            missing_in_ci(self, "two processors for two workers")
        names = [b"b%02d" % n for n in range(WORKERS * JOBS_A_WORKER)]
        previous = b"previous data, the user's only copy\n"
        kept = names[WORKERS + 1]
        for name in names:
            os.link(os.path.join(self.shared, "big.lvm"), os.path.join(self.work, "%s.lvm" % name.decode()))
        self.write("%s.dat" % kept.decode(), previous)
        run = self.start()
        self.read_progress(run, names[-1])
        run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual((stdout, run.returncode),
                         (self.text(b"\n"), WINE_CTRL_C_STATUS if self.windows else -signal.SIGINT))
        self.assertEqual(stderr, self.text(b"".join(
            b"measconv: %s.lvm: Interrupted (%s)\n" %
            (name, b"previous %s.dat kept" % name if name == kept else b"%s.dat not written" % name)
            for name in names)))
        self.assertEqual(self.entries(),
                         sorted(["%s.dat" % kept.decode()] + ["%s.lvm" % name.decode() for name in names]))
        with open(os.path.join(self.work, "%s.dat" % kept.decode()), "rb") as f:
            self.assertEqual(f.read(), previous, "byte for byte")


    def test_an_interruption_blocked_from_the_start_ends_no_run(self):
        # Blocked by the caller, SIGTERM waits for the program to end, as
        # it does with one file at a time: the run's own thread, waiting for
        # a worker, must not take it.
        if self.windows:
            self.skipTest("POSIX signal masks")
        if WORKERS < 2:
            missing_in_ci(self, "two processors for two workers")
        available = sorted(os.sched_getaffinity(0))

        def blocked(processors):
            os.sched_setaffinity(0, processors)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        for count in (1, WORKERS):
            with self.subTest(workers=count):
                for name in os.listdir(self.work):
                    os.remove(os.path.join(self.work, name))
                self.write("a.lvm", lvm(b"0\t1\n"))
                os.link(os.path.join(self.shared, "big.lvm"), os.path.join(self.work, "big.lvm"))
                self.write("c.lvm", lvm(b"0\t3\n"))
                run = self.start(preexec_fn=lambda processors=set(available[:count]): blocked(processors))
                self.read_progress(run, b"big")
                run.send_signal(signal.SIGTERM)
                stdout, stderr = run.communicate(timeout=120)
                self.assertEqual((stdout, stderr, run.returncode), (b"\nc.lvm, c.dat\n\n", b"", 0))
                with open(os.path.join(self.work, "big.dat"), "rb") as f:
                    self.assertTrue(f.read() == LARGE_CONVERTED * LARGE_ROWS, "big.dat whole")


def missing_for_fuse():
    """What the FUSE folders of the tests' own need and this machine lacks,
    or None."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    for tool in ["cc", "fusermount3"]:
        if shutil.which(tool) is None:
            return "no " + tool
    if not os.path.exists("/usr/include/fuse3/fuse.h"):
        return "no libfuse3 headers (libfuse3-dev)"
    return None


class CaseFoldingFolders(Runs):
    """POSIX: a folder whose names are compared without regard to letter
    case, as macOS's, vfat's and casefolded ext4's are: a FUSE file system
    of the tests' own (case_folding_folder.c, built here) over a folder of
    the test's, which records every file made, every flush it is given and
    every name put in place. Two listed names whose data files are one file
    there are converted one after the other, and each new data file is
    flushed before its name is put in place: FUSE is given no syncfs."""

    helper = None
    built = None

    @classmethod
    def setUpClass(cls):
        cls.built = tempfile.mkdtemp(prefix="measconv-case-folding-")
        if missing_for_fuse() is None:
            cls.helper = os.path.join(cls.built, "case_folding_folder")
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True,
                                   check=True).stdout.split() if shutil.which("pkg-config") else [
                "-I/usr/include/fuse3", "-lfuse3", "-lpthread"]
            subprocess.run(["cc", "-O2", "-o", cls.helper,
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "case_folding_folder.c")] + flags,
                           check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.built, ignore_errors=True)

    def setUp(self):
        super().setUp()
        if self.windows:
            self.skipTest("POSIX file systems")
        problem = missing_for_fuse()
        if problem is not None:
            missing_in_ci(self, problem)

    def mount(self, backing=None, daemon_prefix=()):
        """A fresh case-folding folder, over backing or a folder of its own,
        its file system run under daemon_prefix: its path, and its log's."""
        if backing is None:
            backing = tempfile.mkdtemp(prefix="measconv-backing-")
            self.addCleanup(shutil.rmtree, backing, ignore_errors=True)
        folder = tempfile.mkdtemp(prefix="measconv-folded-")
        log = os.path.join(backing + ".log")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        daemon = subprocess.Popen(list(daemon_prefix) + [self.helper, backing, log, folder, "-f", "-s"],
                                  stdin=subprocess.DEVNULL)

        def unmount():
            if subprocess.run(["fusermount3", "-u", folder], capture_output=True).returncode != 0:
                subprocess.run(["fusermount3", "-u", "-z", folder], capture_output=True)
            daemon.wait(timeout=60)
        self.addCleanup(unmount)
        deadline = time.monotonic() + 60
        while not os.path.ismount(folder):
            self.assertIsNone(daemon.poll(), "the case-folding folder could not be mounted")
            self.assertLess(time.monotonic(), deadline, "the case-folding folder was not mounted")
            time.sleep(0.05)
        return folder, log

    def run_in(self, folder, listing, processors):
        run = subprocess.run(self.runner + [self.scripted_program], cwd=folder, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120, env=dict(os.environ, MEASCONV_TEST_LISTING=listing),
                             preexec_fn=lambda: os.sched_setaffinity(0, processors))
        return run.stdout, run.stderr, run.returncode

    def test_names_of_one_data_file_are_converted_one_after_the_other(self):
        # Pairs of names whose data files the folder takes for one, listed
        # next to each other (the earlier one in hand) or apart (its
        # contents waiting for their group); the name listed later wins.
        pairs = [("a.data.lvm", "A.lvm", "a.dat"), ("m\u00e4.data.lvm", "m\u00c4.lvm", "m\u00e4.dat"),
                 ("c.data.lvm", "C.lvm", "c.dat"), ("Far.data.lvm", "fAR.lvm", "far.dat"),
                 ("\u00fc.data.lvm", "\u00dc.lvm", "\u00fc.dat")]
        listed = ["a.data.lvm", "A.lvm", "m\u00e4.data.lvm", "m\u00c4.lvm", "Far.data.lvm", "\u00fc.data.lvm"]
        listed += ["f%d.lvm" % n for n in range(6)] + ["fAR.lvm", "\u00dc.lvm", "c.data.lvm", "C.lvm"]
        listing = "".join(name + "\n" for name in listed)
        available = sorted(os.sched_getaffinity(0))
        results = {}
        for count in sorted({1, min(len(available), 4)}):
            with self.subTest(workers=count):
                folder, _ = self.mount()
                for n, name in enumerate(listed):
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(lvm(b"0\t%d\n" % n))
                with open(os.path.join(folder, "c.dat"), "wb") as f:
                    f.write(b"previous data\n")
                run = self.run_in(folder, listing, set(available[:count]))
                progress = "".join("%s, %s.dat\n\n" % (name, name.split(".")[0]) for name in listed)
                self.assertEqual(run, (progress.encode(), b"", 0))
                for earlier, later, data_name in pairs:
                    with open(os.path.join(folder, data_name), "rb") as f:
                        self.assertEqual(f.read(), b"%d\n" % listed.index(later), data_name)
                results[count] = run, sorted(snapshot(folder).items())
        self.assertEqual(len({repr(result) for result in results.values()}), 1, "one run, whatever the workers")

    def test_root_counts_no_blocks_kept_for_root_where_nothing_reserves_the_room(self):
        # The folder reserves no room (it has no fallocate), and its file
        # system's own process writes for the program run as root: on an
        # ext4 whose kept blocks are another user's, and that process
        # without the right to them (nor to give a file its owner, so that
        # the data file is written in place), only the free space that any
        # user may take counts. The new contents fit once, as their
        # temporary, but not twice.
        if os.geteuid() != 0 or not all(shutil.which(tool) for tool in ("mkfs.ext4", "tune2fs", "setpriv")):
            missing_in_ci(self, "an ext4 image made with mkfs.ext4 and tune2fs, and setpriv, as root")
        image = tempfile.NamedTemporaryFile(prefix="measconv-ext4-", delete=False)
        self.addCleanup(os.remove, image.name)
        image.truncate(16 << 20)
        image.close()
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "20", image.name], check=True,
                       capture_output=True)
        subprocess.run(["tune2fs", "-u", "54321", image.name], check=True, capture_output=True)
        backing = tempfile.mkdtemp(prefix="measconv-backing-")
        self.addCleanup(shutil.rmtree, backing, ignore_errors=True)
        mounted = subprocess.run(["mount", "-o", "loop", image.name, backing], capture_output=True)
        if mounted.returncode != 0:
            missing_in_ci(self, "cannot mount an ext4 image here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", backing], check=False)
        rights = "-sys_resource,-chown"
        folder, _ = self.mount(backing, ["setpriv", "--bounding-set", rights, "--inh-caps", rights])
        with open(os.path.join(folder, "big.lvm"), "wb") as f:
            f.write(lvm(b"0\t1.5\t2.5\n" * 100_000))
        previous = b"previous data, the user's only copy\n"
        with open(os.path.join(folder, "big.dat"), "wb") as f:
            f.write(previous)
        os.chown(os.path.join(backing, "big.dat"), 54321, 54321)
        space = os.statvfs(folder)
        self.assertGreater(space.f_bfree - space.f_bavail, 3_000_000 // space.f_frsize, "blocks kept for root")
        with open(os.path.join(folder, "filler"), "wb") as f:
            f.write(b"x" * (space.f_bavail * space.f_frsize - 1_200_000))
        run = subprocess.run(self.runner + [self.program], cwd=folder, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120)
        self.assertEqual((run.stdout, run.stderr, run.returncode),
                         (b"big.lvm, big.dat\n\n",
                          b"measconv: big.dat: No space left on device (previous big.dat kept)\n", 1))
        with open(os.path.join(folder, "big.dat"), "rb") as f:
            self.assertEqual(f.read(), previous)

    def test_each_new_data_file_is_flushed_before_its_name_is_put_in_place(self):
        folder, log = self.mount()
        names = ["n%02d" % n for n in range(12)]
        for n, name in enumerate(names):
            with open(os.path.join(folder, name + ".lvm"), "wb") as f:
                f.write(lvm(b"0\t%d\n" % n))
        for name in names[:3]:
            with open(os.path.join(folder, name + ".dat"), "wb") as f:
                f.write(b"previous data\n")
        with open(log, "w"):
            pass
        listing = "".join(name + ".lvm\n" for name in names)
        self.assertEqual(self.run_in(folder, listing, set(os.sched_getaffinity(0))),
                         ("".join("%s.lvm, %s.dat\n\n" % (name, name) for name in names).encode(), b"", 0))
        for n, name in enumerate(names):
            with open(os.path.join(folder, name + ".dat"), "rb") as f:
                self.assertEqual(f.read(), b"%d\n" % n)
        # Each file is known by its inode from its making on: a name put in
        # place must find its file flushed since it was made.
        flushed = {}
        placed = []
        with open(log) as f:
            for line in f:
                what, inode, *name = line.split()
                if what == "create":
                    flushed[inode] = False
                elif what == "fsync":
                    flushed[inode] = True
                elif what in ("link", "rename") and name[0].endswith(".dat"):
                    placed.append(name[0])
                    self.assertTrue(flushed.get(inode), "%s put in place before its data were flushed" % name[0])
        self.assertEqual(sorted(placed), [name + ".dat" for name in names])


class CodePages(Runs):
    """Windows: names with letters outside ASCII, listed by the command
    interpreter in the console's code page, or in the ANSI one where there
    is no console."""

    LOCALE = "de_DE.UTF-8"
    # Names the console's code page holds, and names it lacks, some beside
    # the look-alike the interpreter used to list them as.
    NAMES = ["café", "Größe", "Messung_ä", "測定", "a_α", "a_a", "ΔT", "DT", "Ωmega", "数据", "e_😀",
             "6-11—1", "😀" * 10 + "x" * 211]

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("POSIX names are bytes")
        locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        if self.LOCALE.lower().replace("utf-8", "utf8") not in [name.lower() for name in locales]:
            self.skipTest("needs the locale " + self.LOCALE)
        self.env = dict(os.environ, LC_ALL=self.LOCALE)

    def make_files(self, stems):
        for number, stem in enumerate(stems):
            self.write(stem + ".lvm", lvm(b"0\t%d\n" % number))

    def run_program(self, console, chcp=None, program=None, env=None):
        """Runs the program, under a pseudo-terminal for a console, with its
        output in files either way; returns its output and exit status."""
        out, err = (os.path.join(os.path.dirname(self.work), name) for name in ("out", "err"))
        program = program or self.program
        command = self.runner + [program]
        if chcp is not None:
            command = self.runner + ["cmd", "/c", "chcp %d >nul && Z:%s" % (chcp, program.replace("/", "\\"))]
        shell = "%s >%s 2>%s" % (" ".join(shlex.quote(word) for word in command), shlex.quote(out), shlex.quote(err))
        if console:
            shell = "script -qec %s /dev/null" % shlex.quote(shell)
        status = subprocess.run(["sh", "-c", shell], cwd=self.work, env=dict(self.env, **(env or {})),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, timeout=120).returncode
        with open(out, "rb") as f, open(err, "rb") as g:
            return f.read(), g.read(), status

    @staticmethod
    def shown_in(stem, code_page):
        """A name as the program writes it in a code page: a "?" for each
        UTF-16 unit of a letter the code page lacks."""
        shown = b""
        for letter in stem:
            try:
                shown += letter.encode(code_page)
            except UnicodeEncodeError:
                shown += b"?" * (2 if ord(letter) > 0xFFFF else 1)
        return shown

    def expected_progress(self, stems, code_page):
        names = [self.shown_in(stem, code_page) for stem in stems]
        return b"".join(b"%s.lvm, %s.dat\r\n\r\n" % (name, name) for name in names)

    def progress_lines(self, stdout):
        """The progress lines, each with its empty line, in sorted order."""
        return sorted(line + b"\r\n\r\n" for line in stdout.split(b"\r\n\r\n") if line)

    def assert_converted(self, stems):
        for number, stem in enumerate(stems):
            with open(os.path.join(self.work, stem + ".dat"), "rb") as f:
                self.assertEqual(f.read(), b"%d\r\n" % number, stem + ".dat")

    def test_every_name_converts_into_its_own_data_file_whatever_the_code_page(self):
        self.make_files(self.NAMES)
        for console, code_page in ((True, "cp850"), (False, "cp1252")):
            with self.subTest(console=console):
                for name in self.entries():
                    if name.endswith(".dat"):
                        os.remove(os.path.join(self.work, name))
                stdout, stderr, status = self.run_program(console)
                # Redirected, a name is shown in the code page, with "?" for
                # each letter it lacks, never a look-alike.
                self.assertEqual(self.progress_lines(stdout),
                                 self.progress_lines(self.expected_progress(self.NAMES, code_page)))
                self.assertEqual((stderr, status), (b"", 0))
                self.assert_converted(self.NAMES)
                self.assertEqual(self.entries(), sorted([s + ".lvm" for s in self.NAMES] +
                                                        [s + ".dat" for s in self.NAMES]))

    def test_a_long_accented_name_is_converted_whole(self):
        # 150 characters, and under Linux's 255 bytes in UTF-8.
        stem = long_name(154, "Größe café ", "Messung ä ")[:-4]
        self.make_files([stem])
        stdout, stderr, status = self.run_program(console=True)
        self.assertEqual((stdout, stderr, status), (self.expected_progress([stem], "cp850"), b"", 0))
        self.assert_converted([stem])

    def test_a_console_shows_names_as_they_are(self):
        stems = ["a_α", "数据", "Größe"]
        self.make_files(stems)
        typescript = os.path.join(os.path.dirname(self.work), "typescript")
        command = " ".join(shlex.quote(word) for word in self.runner + [self.program])
        subprocess.run(["script", "-qec", command, typescript], cwd=self.work, env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120)
        with open(typescript, "rb") as f:
            shown = f.read()
        # The terminal's own UTF-8, whatever the console's code page.
        for stem in stems:
            self.assertIn(("%s.lvm, %s.dat" % (stem, stem)).encode(), shown)
        self.assert_converted(stems)

    def test_names_show_in_the_code_page_the_console_had_when_the_run_started(self):
        # Ç is 0x80 in code page 437, and 0x80 is € in code page 1252; 437
        # has no €.
        self.make_files(["Ç", "€"])
        stdout, stderr, status = self.run_program(console=True, chcp=437)
        self.assertEqual(self.progress_lines(stdout), [b"?.lvm, ?.dat\r\n\r\n", b"\x80.lvm, \x80.dat\r\n\r\n"])
        self.assertEqual((stderr, status), (b"", 0))
        self.assert_converted(["Ç", "€"])

    def test_names_show_in_the_code_page_taken_at_start_when_the_console_goes_away(self):
        # ä is 0x84 in code page 850, the console's; 0x84 is „ in code page
        # 1252, the ANSI one, which is what is left once the console has gone.
        self.make_files(["Messung_ä", "Messung_„"])
        stdout, stderr, status = self.run_program(
            console=True, program=self.scripted_program,
            env={"MEASCONV_TEST_LISTING": "Messung_ä.lvm\n", "MEASCONV_TEST_CONSOLE_GONE": "1"})
        self.assertEqual((stdout, stderr, status), (b"Messung_\x84.lvm, Messung_\x84.dat\r\n\r\n", b"", 0))
        self.assert_converted(["Messung_ä"])
        self.assertEqual(self.entries(), ["Messung_ä.dat", "Messung_ä.lvm", "Messung_„.lvm"])


class InterpreterSettings(Runs):
    """Windows: what the user set for the command interpreter changes
    nothing of what is converted."""

    def test_dircmd_changes_nothing(self):
        if not self.windows:
            self.skipTest("DIRCMD is the Windows interpreter's")
        for name in ("b.lvm", "a.lvm", "C.lvm", ".hidden.lvm"):
            self.write(name, lvm(b"0\t1\n"))
        os.mkdir(os.path.join(self.work, "sub"))
        self.write("sub/z.lvm", lvm(b"0\t2\n"))
        before = self.entries()

        def run(dircmd):
            for name in self.entries():
                if name.endswith(".dat"):
                    os.remove(os.path.join(self.work, name))
            env = dict(os.environ)
            if dircmd is not None:
                env["DIRCMD"] = dircmd
            run = self.start(env=env)
            output = run.communicate(timeout=120)
            made = {}
            for name in self.entries():
                if name.endswith(".dat"):
                    with open(os.path.join(self.work, name), "rb") as f:
                        made[name] = f.read()
            return output + (run.returncode, self.entries(), made)

        plain = run(None)
        converted = {name: self.text(b"1\n") for name in ("a.dat", "b.dat", "C.dat")}
        self.assertEqual(plain[2:], (0, sorted(before + ["a.dat", "b.dat", "C.dat"]), converted))
        for dircmd in ("/s", "/a", "/o-n", "/w", "/p", "/S /A"):
            with self.subTest(DIRCMD=dircmd):
                self.assertEqual(run(dircmd), plain)


def add_cases():
    for number, case in enumerate(CASES, 1):
        def test(self, case=case):
            if self.platform not in case.platforms:
                self.skipTest("does not apply on " + self.platform)
            self.run_case(case)
        name = "test_%02d_%s" % (number, "".join(c if c.isalnum() else "_" for c in case.title))
        setattr(EndToEnd, name, test)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--scripted-program", required=True)
    parser.add_argument("--start-directory-program", help="Windows: the test build started in a folder of the test's")
    parser.add_argument("--record-start-program", help="Windows: the interpreter that records each start")
    parser.add_argument("--hold-file-program", help="Windows: holds a file open without sharing it")
    parser.add_argument("--launcher-program", help="Windows: the Explorer launcher, its network calls scripted")
    parser.add_argument("--stand-in-program", help="Windows: what the launcher's tests start in measconv's place")
    parser.add_argument("--runner", default="", help="command that runs the program, e.g. wine")
    parser.add_argument("--platform", choices=["posix", "windows"], default="posix")
    parser.add_argument("--sanitized", action="store_true", help="the program is built with a sanitizer")
    options, rest = parser.parse_known_args()
    ProgramTest.program = os.path.abspath(options.program)
    ProgramTest.scripted_program = os.path.abspath(options.scripted_program)
    ProgramTest.runner = options.runner.split()
    if options.start_directory_program:
        ProgramTest.start_directory_program = os.path.abspath(options.start_directory_program)
        ProgramTest.record_start_program = os.path.abspath(options.record_start_program)
        ProgramTest.hold_file_program = os.path.abspath(options.hold_file_program)
        ProgramTest.launcher_program = os.path.abspath(options.launcher_program)
        ProgramTest.stand_in_program = os.path.abspath(options.stand_in_program)
    ProgramTest.platform = options.platform
    ProgramTest.sanitized = options.sanitized
    add_cases()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, testRunner=SkipReasonsRunner)


if __name__ == "__main__":
    main()
