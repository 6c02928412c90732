#!/usr/bin/env python3
"""Measures measconv side by side with a plain copy and with the commands a
user would write instead, on warm files, and prints a table of time ratios
and peak memory.

Usage: bench/benchmark.py [--program build/measconv] [--work DIR]

Needs dd, cp, tail, cut, sed, mawk, mlr (Debian: miller) and /usr/bin/time
(Debian: time). The work directory gets about 1 GiB of files."""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BIG_SIZE = 256 << 20
SMALL_SIZE = 4 << 10
SMALL_COUNT = 10_000
PAIRS = 5

HEADER = b"".join(b"header line %d\tsynthetic benchmark data\r\n" % n for n in range(1, 22))


def measurement_bytes(size, seed):
    """21 header lines, then lines of five numeric fields, CR LF line ends."""
    rng = random.Random(seed)
    lines = [HEADER]
    length = len(HEADER)
    row = 0
    while length < size:
        line = b"%.6f\t%.5f\t%.5f\t%.5f\t%.5f\r\n" % (
            row * 1e-4, rng.uniform(-10, 10), rng.uniform(-10, 10),
            rng.uniform(-1, 1), rng.uniform(0, 5))
        lines.append(line)
        length += len(line)
        row += 1
    return b"".join(lines)[:size]


def write_big(path, size):
    block = measurement_bytes(1 << 20, 1)
    body = block[len(HEADER):]
    body = body[:body.rfind(b"\n") + 1]
    with open(path, "wb") as f:
        f.write(HEADER)
        written = len(HEADER)
        while written + len(body) <= size:
            f.write(body)
            written += len(body)
        f.write(body[:body.rfind(b"\n", 0, size - written) + 1])


def timed(command, cwd, shell=False):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, shell=shell, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_kib(command, cwd):
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, cwd=cwd, check=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def alternating_ratio(first, second, prepare=lambda: None):
    """Median of first/second over alternating runs, after one warm-up each."""
    prepare()
    first()
    prepare()
    second()
    ratios = []
    for _ in range(PAIRS):
        prepare()
        a = first()
        prepare()
        b = second()
        ratios.append(a / b)
    return statistics.median(ratios)


def median_time(run, prepare=lambda: None, runs=PAIRS):
    prepare()
    run()
    times = []
    for _ in range(runs):
        prepare()
        times.append(run())
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/measconv")
    parser.add_argument("--work", default=None)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    work = options.work or tempfile.mkdtemp(prefix="measconv-bench-")
    rows = []

    big_dir = os.path.join(work, "big")
    os.makedirs(big_dir, exist_ok=True)
    big = os.path.join(big_dir, "big.lvm")
    if not os.path.exists(big) or os.path.getsize(big) != BIG_SIZE:
        write_big(big, BIG_SIZE)

    def measconv_big():
        return timed([program], big_dir)

    def dd_big():
        return timed(["dd", "if=big.lvm", "of=../copy.out", "bs=128K"], big_dir)

    copy_ratio = alternating_ratio(measconv_big, dd_big)
    rows.append(("256 MiB file: measconv / dd bs=128K", "%.2f" % copy_ratio, "at most 1.5"))

    expected = open(os.path.join(big_dir, "big.dat"), "rb").read()
    alternatives = [
        ("tail, cut and sed", r"tail -n +22 big.lvm | cut -s -f2- | sed 's/\t/, /g' > ../alt.out"),
        ("mawk", r"""mawk 'NR > 21 { i = index($0, "\t"); if (i) { s = substr($0, i + 1); gsub(/\t/, ", ", s); print s } }' big.lvm > ../alt.out"""),
        ("Miller", r"tail -n +22 big.lvm | mlr --inidx --ifs tab --onidx --ofs ', ' --ors crlf cut -x -f 1 > ../alt.out"),
    ]
    measconv_time = median_time(measconv_big)
    for title, command in alternatives:
        alt_time = median_time(lambda: timed(command, big_dir, shell=True), runs=3)
        same = open(os.path.join(work, "alt.out"), "rb").read() == expected
        goal = "at least 4" if title == "tail, cut and sed" else "for scale"
        rows.append(("256 MiB file: %s / measconv%s" % (title, "" if same else " (other bytes)"),
                     "%.1f" % (alt_time / measconv_time), goal))

    small_dir = os.path.join(work, "small")
    copy_dir = os.path.join(work, "small-copy")
    if not os.path.isdir(small_dir):
        os.makedirs(small_dir)
        data = measurement_bytes(SMALL_SIZE, 2)
        for n in range(SMALL_COUNT):
            with open(os.path.join(small_dir, "run%05d.lvm" % n), "wb") as f:
                f.write(data)

    def clear_small():
        for name in os.listdir(small_dir):
            if name.endswith(".dat"):
                os.unlink(os.path.join(small_dir, name))
        shutil.rmtree(copy_dir, ignore_errors=True)
        os.makedirs(copy_dir)

    small_ratio = alternating_ratio(lambda: timed([program], small_dir),
                                    lambda: timed("cp small/*.lvm small-copy/", work, shell=True),
                                    prepare=clear_small)
    rows.append(("10,000 files of 4 KiB: measconv / cp", "%.2f" % small_ratio, "at most 2"))

    one_mib_dir = os.path.join(work, "one-mib")
    ten_dir = os.path.join(work, "ten")
    for directory, count, size in ((one_mib_dir, 1, 1 << 20), (ten_dir, 10, SMALL_SIZE)):
        if not os.path.isdir(directory):
            os.makedirs(directory)
            data = measurement_bytes(size, 3)
            for n in range(count):
                with open(os.path.join(directory, "m%02d.lvm" % n), "wb") as f:
                    f.write(data)
    memory = [
        ("peak memory, 1 MiB file", peak_kib([program], one_mib_dir)),
        ("peak memory, 256 MiB file", peak_kib([program], big_dir)),
        ("peak memory, 10 files", peak_kib([program], ten_dir)),
        ("peak memory, 10,000 files", peak_kib([program], small_dir)),
    ]
    for title, kib in memory:
        rows.append((title, "%.1f MiB" % (kib / 1024), "under 8 MiB"))

    width = max(len(r[0]) for r in rows)
    print("| %-*s | %-9s | %-11s |" % (width, "measurement", "result", "goal"))
    print("|-%s-|-----------|-------------|" % ("-" * width))
    for title, result, goal in rows:
        print("| %-*s | %-9s | %-11s |" % (width, title, result, goal))
    if options.work is None:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
