#!/usr/bin/env python3
"""Measures measconv side by side with a plain copy and with the commands a
user would write instead, on warm files, and prints a table of time ratios
and peak memory.

Usage: bench/benchmark.py [--program build/measconv] [--convert-speed PATH]
                          [--windows-program build-win/measconv.exe]
                          [--work DIR] [--only-windows | --only-large-file |
                           --only-many-files | --only-slow-folder |
                           --only-memory | --only-windows-files |
                           --baseline OLD_BUILD]

Needs dd, cp, tail, cut, sed, mawk, mlr (Debian: miller) and /usr/bin/time
(Debian: time). The work directory gets about 2.5 GiB of files.

The small files are timed as they are, on as many processors as the run
may use, and on one (taskset -c 0), which gives measconv one worker; each
timed run after sync, beside cp and cp -f and beside the same copies made
durable (then sync -f). The new 256 MiB data file is timed beside dd
conv=fdatasync too, which is durable as well. With
cc, pkg-config and libfuse3 (Debian: libfuse3-dev, pkg-config, fuse3) and
/dev/fuse open to it (root), it builds bench/slow_folder.c into the work
directory and mounts it there: a folder that waits 1 ms in every
operation, as a network share's round trips do, for the rows of 1,000
small files on it; without, those rows are left out with a note.

With --baseline, a build from before data files were made durable, it gives
only the rows of durability: new files and the large file against that
build, a run again over unchanged data files against cp -f, and over other
contents against that build again.

With convert_speed (configure with -DMEASCONV_BENCHMARKS=ON; looked for
beside the program) it also times each conversion path on a regular and an
irregular data set in memory against a copy, each vector path's conversion
of the 256 MiB file against dd (beside it and on one core: the program
takes the fastest path alone), and compares the CPU time of whole runs on
both sets with that of dd.

With wine and a Windows build configured with -DMEASCONV_BENCHMARKS=ON
(windows_baseline.exe beside measconv.exe), it also
runs the Windows program under Wine on both 256 MiB data sets, side by side
with a binary-mode copy and the conversion through text-mode streams that
the Windows program did before, built with the same toolchain. The time of
each on an empty input is subtracted, so that Wine's start and the command
interpreter's two runs do not count."""

import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BIG_SIZE = 256 << 20
SMALL_SIZE = 4 << 10
SMALL_COUNT = 10_000
WINDOWS_SMALL_COUNT = 1_000
MANY_COUNT = 200_000
LARGE_COUNT = 4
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


def fill_directory(directory, count, size, seed, pattern):
    """count measurement files of one content, made once and kept."""
    if os.path.isdir(directory):
        return
    os.makedirs(directory)
    data = measurement_bytes(size, seed)
    for n in range(count):
        with open(os.path.join(directory, pattern % n), "wb") as f:
            f.write(data)


# The goals of whole runs on the 256 MiB file, by the path the conversion
# takes: beside dd, and on one core.
BIG_FILE_GOALS = {"avx512": ("at most 1.0", "at most 1.4"), "avx2": ("at most 1.1", "at most 1.6")}


def fastest_path(convert_speed):
    """The path the program takes on this processor, or None where
    convert_speed is not built."""
    if convert_speed is None or not os.access(convert_speed, os.X_OK):
        return None
    return subprocess.run([convert_speed, "--fastest"], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def on_one_core(command):
    return ["taskset", "-c", "0"] + command


def path_file_rows(convert_speed, big_dir, dd):
    """Each vector path's conversion of the whole file, without the rest of
    what the program does, side by side with dd, beside it and on one core."""
    rows = []
    for path, (goal, one_core_goal) in BIG_FILE_GOALS.items():
        command = [convert_speed, "--file", path, "big.lvm", "../path.out"]
        if subprocess.run(command, cwd=big_dir, stderr=subprocess.DEVNULL).returncode != 0:
            continue  # the processor does not have it
        rows.append(("256 MiB file, %s path's conversion / dd bs=128K" % path,
                     "%.2f" % alternating_ratio(lambda: timed(command, big_dir), lambda: timed(dd, big_dir)), goal))
        if shutil.which("taskset"):
            rows.append(("256 MiB file on one core, %s path's conversion / dd" % path, "%.2f" % alternating_ratio(
                lambda: timed(on_one_core(command), big_dir), lambda: timed(on_one_core(dd), big_dir)),
                one_core_goal))
    return rows


def big_file_rows(program, work, convert_speed=None):
    big_dir = os.path.join(work, "big")
    os.makedirs(big_dir, exist_ok=True)
    big = os.path.join(big_dir, "big.lvm")
    if not os.path.exists(big) or os.path.getsize(big) != BIG_SIZE:
        write_big(big, BIG_SIZE)

    def measconv():
        return timed([program], big_dir)

    dd = ["dd", "if=big.lvm", "of=../copy.out", "bs=128K"]

    def copy():
        return timed(dd, big_dir)

    path = fastest_path(convert_speed)
    goal, one_core_goal = BIG_FILE_GOALS.get(path, ("at most 1.15", "for scale"))
    rows = [("256 MiB file: measconv (%s) / dd bs=128K" % (path or "its fastest path"),
             "%.2f" % alternating_ratio(measconv, copy), goal)]
    if shutil.which("taskset"):
        # One processor: the conversion takes turns with the reading and
        # writing instead of running beside them.
        rows.append(("256 MiB file on one core: measconv / dd bs=128K", "%.2f" % alternating_ratio(
            lambda: timed(on_one_core([program]), big_dir), lambda: timed(on_one_core(dd), big_dir)),
            one_core_goal))
    rows += durable_big_file_rows(program, big_dir, path)
    if path is not None:
        rows += path_file_rows(convert_speed, big_dir, dd)
    with open(os.path.join(big_dir, "big.dat"), "rb") as f:
        expected = f.read()
    alternatives = [
        ("tail, cut and sed", "at least 4", "sed",
         r"tail -n +22 big.lvm | cut -s -f2- | sed 's/\t/, /g' > ../alt.out"),
        ("mawk", "for scale", "mawk",
         r"""mawk 'NR > 21 { i = index($0, "\t"); if (i) { s = substr($0, i + 1); gsub(/\t/, ", ", s); print s } }' big.lvm > ../alt.out"""),
        ("Miller", "for scale", "mlr",
         r"tail -n +22 big.lvm | mlr --inidx --ifs tab --onidx --ofs ', ' --ors crlf cut -x -f 1 > ../alt.out"),
    ]
    measconv_time = median_time(measconv)
    for title, goal, tool, command in alternatives:
        if not shutil.which(tool):
            print("%s not found: no row for %s" % (tool, title), file=sys.stderr)
            continue
        alternative_time = median_time(lambda: timed(command, big_dir, shell=True), runs=3)
        with open(os.path.join(work, "alt.out"), "rb") as f:
            same = f.read() == expected
        rows.append(("256 MiB file: %s / measconv%s" % (title, "" if same else " (other bytes)"),
                     "%.1f" % (alternative_time / measconv_time), goal))
    return rows


# The goals of a new 256 MiB data file against a copy that is durable too,
# by the conversion's path: beside it, and on one core.
DURABLE_BIG_FILE_GOALS = {"avx512": ("at most 0.9", "at most 1.1"), "avx2": ("at most 1.0", "at most 1.3")}


def durable_big_file_rows(program, big_dir, path):
    """A new data file against dd conv=fdatasync, which also writes a new
    file and waits for it to reach the disk; each run after sync, without
    the other's output, so that no run pays for another's dirty data."""
    dd = ["dd", "if=big.lvm", "of=../durable-copy.out", "bs=128K", "conv=fdatasync"]

    def neither_output():
        for name in (os.path.join(big_dir, "big.dat"), os.path.join(big_dir, "..", "durable-copy.out")):
            if os.path.exists(name):
                os.unlink(name)
        os.sync()

    goal, one_core_goal = DURABLE_BIG_FILE_GOALS.get(path, ("for scale", "for scale"))
    rows = [("256 MiB file, new: measconv / dd conv=fdatasync", "%.2f" % alternating_ratio(
        lambda: timed([program], big_dir), lambda: timed(dd, big_dir), prepare=neither_output), goal)]
    if shutil.which("taskset"):
        rows.append(("256 MiB file, new, on one core: measconv / dd conv=fdatasync", "%.2f" % alternating_ratio(
            lambda: timed(on_one_core([program]), big_dir), lambda: timed(on_one_core(dd), big_dir),
            prepare=neither_output), one_core_goal))
    neither_output()
    subprocess.run([program], cwd=big_dir, stdout=subprocess.DEVNULL, check=True)
    return rows


def cpu_seconds(command, cwd):
    """User and system time of one run of command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def path_rows(convert_speed):
    """Each path on both data sets in memory, as a share of a copy."""
    result = subprocess.run([convert_speed], check=True, stdout=subprocess.PIPE, text=True)
    rows = []
    for line in result.stdout.splitlines():
        data_set, path, rate, share = line.split("\t")
        if path != "copy":
            goal = "for scale"
            if path == "avx2":
                goal = "at least 0.23" if data_set == "regular" else "at least 0.22"
            if path == "avx512":
                goal = "at least 0.45"
            rows.append(("in memory, %s set: %s / copy (%s GB/s)" % (data_set, path, rate), share, goal))
    return rows


def cpu_rows(program, convert_speed, work):
    """CPU time of whole runs on 256 MiB files of both data sets against dd."""
    rows = []
    for data_set in ("regular", "irregular"):
        directory = os.path.join(work, "cpu-" + data_set)
        os.makedirs(directory, exist_ok=True)
        if not os.path.exists(os.path.join(directory, "big.lvm")):
            subprocess.run([convert_speed, "--write", data_set, os.path.join(directory, "big.lvm")], check=True)
        ratio = alternating_ratio(
            lambda: cpu_seconds([program], directory),
            lambda: cpu_seconds(["dd", "if=big.lvm", "of=../copy.out", "bs=128K"], directory))
        rows.append(("256 MiB %s file, CPU time: measconv / dd" % data_set, "%.2f" % ratio, "at most 1.5"))
    return rows


def start_afresh(small_dir, copy_dir, keep_data_files=False):
    """No data files of an earlier run, unless kept, and an empty copy."""
    for name in os.listdir(small_dir):
        if name.endswith(".dat") and not keep_data_files:
            os.unlink(os.path.join(small_dir, name))
    shutil.rmtree(copy_dir, ignore_errors=True)
    os.makedirs(copy_dir)


def over_earlier_copies(program, small_dir, copy_dir, work):
    """Data files and copies of an earlier run each, written back to the
    disk as files a day old are: the usual case, new measurement files
    added and the run repeated."""
    start_afresh(small_dir, copy_dir, keep_data_files=True)
    subprocess.run("cp small/*.lvm small-copy/", cwd=work, shell=True, check=True)
    if not any(name.endswith(".dat") for name in os.listdir(small_dir)):
        subprocess.run([program], cwd=small_dir, stdout=subprocess.DEVNULL, check=True)
    os.sync()


def side_by_side(runs, baseline, prepare=lambda: None, rounds=PAIRS, pairs=()):
    """For each of runs (a name to a function that times one run) but
    baseline, the median over rounds of its time over baseline's in the same
    round, the runs taking turns after a round that warms up; likewise for
    each (name, other) of pairs, under "name / other"; and the median time
    of each."""
    ratios = {name: [] for name in runs if name != baseline}
    ratios.update({"%s / %s" % pair: [] for pair in pairs})
    seconds = {name: [] for name in runs}
    for round_number in range(rounds + 1):
        times = {}
        for name, run in runs.items():
            prepare()
            times[name] = run()
        if round_number > 0:
            for name in runs:
                if name != baseline:
                    ratios[name].append(times[name] / times[baseline])
            for first, second in pairs:
                ratios["%s / %s" % (first, second)].append(times[first] / times[second])
            for name, values in seconds.items():
                values.append(times[name])
    return ({name: statistics.median(values) for name, values in ratios.items()},
            {name: statistics.median(values) for name, values in seconds.items()})


def measconv_runs(program, cwd, baseline, baseline_run):
    """measconv as it is, where taskset is found on one processor too (one
    worker, as a run that may use one processor has), and baseline."""
    runs = {"measconv": lambda: timed([program], cwd)}
    if shutil.which("taskset"):
        runs["one processor"] = lambda: timed(on_one_core([program]), cwd)
    runs[baseline] = baseline_run
    return runs


def ratio_rows(ratios, title, goal, one_processor_title):
    rows = [(title, "%.2f" % ratios["measconv"], goal)]
    if "one processor" in ratios:
        rows.append((one_processor_title, "%.2f" % ratios["one processor"], "for scale"))
    return rows


def over_other_contents(small_dir, copy_dir, work):
    """Data files of an earlier day that the run gives other contents, and
    copies of an earlier run, all on the disk: the run replaces every data
    file, and cp -f empties every copy and writes it again."""
    if len(os.listdir(copy_dir)) != SMALL_COUNT:
        start_afresh(small_dir, copy_dir, keep_data_files=True)
        subprocess.run("cp small/*.lvm small-copy/", cwd=work, shell=True, check=True)
    older = b"older contents, %d\r\n" * 200
    for name in os.listdir(small_dir):
        if name.endswith(".lvm"):
            with open(os.path.join(small_dir, name[:-4] + ".dat"), "wb") as f:
                f.write(older % tuple(range(200)))
    os.sync()


def many_files_rows(program, work):
    """Each timed run after sync, so that none pays for the dirty data of
    the run before it; beside cp and cp -f, and beside the same copies made
    durable (sync -f after them), as every data file is."""
    small_dir = os.path.join(work, "small")
    copy_dir = os.path.join(work, "small-copy")
    fill_directory(small_dir, SMALL_COUNT, SMALL_SIZE, 2, "run%05d.lvm")

    def afresh():
        start_afresh(small_dir, copy_dir)
        os.sync()

    new_runs = measconv_runs(program, small_dir, "cp", lambda: timed("cp small/*.lvm small-copy/", work, shell=True))
    new_runs["cp, sync -f"] = lambda: timed("cp small/*.lvm small-copy/ && sync -f small-copy", work, shell=True)
    new, _ = side_by_side(new_runs, "cp", prepare=afresh, pairs=[("measconv", "cp, sync -f")])
    # Each data file replaced by rename, each copy emptied and written again.
    os.makedirs(copy_dir, exist_ok=True)
    over_runs = measconv_runs(program, small_dir, "cp -f",
                              lambda: timed("cp -f small/*.lvm small-copy/", work, shell=True))
    over_runs["cp -f, sync -f"] = lambda: timed("cp -f small/*.lvm small-copy/ && sync -f small-copy", work,
                                                shell=True)
    over, _ = side_by_side(over_runs, "cp -f", prepare=lambda: over_other_contents(small_dir, copy_dir, work),
                           pairs=[("measconv", "cp -f, sync -f")])
    unchanged = alternating_ratio(lambda: timed([program], small_dir),
                                  lambda: timed("cp -f small/*.lvm small-copy/", work, shell=True),
                                  prepare=lambda: over_earlier_copies(program, small_dir, copy_dir, work))
    return (ratio_rows(new, "10,000 new files of 4 KiB: measconv / cp", "at most 0.5",
                       "10,000 new files of 4 KiB, one processor: measconv / cp") +
            durable_peer_rows(new, "cp, sync -f", "10,000 new files of 4 KiB: measconv / cp then sync -f") +
            ratio_rows(over, "the same over their data files, other contents: measconv / cp -f over its copies",
                       "at most 0.5", "the same over their data files, one processor: measconv / cp -f") +
            durable_peer_rows(over, "cp -f, sync -f",
                              "the same over their data files, other contents: measconv / cp -f then sync -f") +
            [("the same again, unchanged: measconv / cp -f over its copies", "%.2f" % unchanged, "at most 0.07")])


def durable_peer_rows(ratios, peer, title):
    """measconv beside a copy made durable too, and that copy beside the
    plain one, for scale."""
    return [(title, "%.2f" % ratios["measconv / " + peer], "for scale"),
            ("  (%s / %s)" % (peer, peer.split(",")[0]), "%.2f" % ratios[peer], "for scale")]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def expected_data_file(program, work):
    """The data file of one of the small files, converted in a folder of
    the disk."""
    directory = os.path.join(work, "one-small")
    fill_directory(directory, 1, SMALL_SIZE, 2, "run%04d.lvm")
    if not os.path.exists(os.path.join(directory, "run0000.dat")):
        subprocess.run([program], cwd=directory, stdout=subprocess.DEVNULL, check=True)
    return read_bytes(os.path.join(directory, "run0000.dat"))


def build_slow_folder(work):
    """bench/slow_folder.c built into work, or None with the reason."""
    binary = os.path.join(work, "slow_folder")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_folder.c")
    if os.access(binary, os.X_OK) and os.path.getmtime(binary) >= os.path.getmtime(source):
        return binary, None
    if not shutil.which("cc"):
        return None, "cc not found"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True) if shutil.which("pkg-config") else None
    if flags is None or flags.returncode != 0:
        return None, "pkg-config or libfuse3 not found (Debian: libfuse3-dev, pkg-config)"
    built = subprocess.run(["cc", "-O2", "-o", binary, source] + flags.stdout.split(), stderr=subprocess.PIPE,
                           text=True)
    if built.returncode != 0:
        return None, "slow_folder.c did not build: " + built.stderr.strip()
    return binary, None


def mount_slow_folder(binary, backing, mount_point):
    """The FUSE folder mounted, and its process, or None with the reason."""
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return None, "/dev/fuse cannot be opened (it needs root, or fuse3 and access to /dev/fuse)"
    os.makedirs(backing, exist_ok=True)
    os.makedirs(mount_point, exist_ok=True)
    log = os.path.join(os.path.dirname(backing), "slow_folder.log")
    with open(log, "wb") as f:
        process = subprocess.Popen([binary, backing, mount_point], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=f)
    deadline = time.monotonic() + 10
    while not os.path.ismount(mount_point):
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            process.wait()
            with open(log, errors="replace") as f:
                return None, "the folder did not mount: " + f.read().strip()
        time.sleep(0.05)
    return process, None


def unmount_slow_folder(process, mount_point):
    command = ["fusermount3", "-u", mount_point] if shutil.which("fusermount3") else ["umount", mount_point]
    subprocess.run(command, stderr=subprocess.DEVNULL)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# The kernel keeps what the folder answered for a second (FUSE's default):
# each run starts after that, as on a share visited a while before.
FUSE_CACHE_SECONDS = 1.1


def slow_folder_rows(program, work):
    """1,000 small files on a folder that waits 1 ms in every operation, as
    a network share's round trips do, its files and copies both in it."""
    binary, reason = build_slow_folder(work)
    if binary is not None:
        backing = os.path.join(work, "slow-backing")
        mount_point = os.path.join(work, "slow-folder")
        process, reason = mount_slow_folder(binary, backing, mount_point)
    if reason is not None:
        print("no rows of the folder with 1 ms a call: %s" % reason, file=sys.stderr)
        return []
    try:
        small_dir = os.path.join(backing, "small")
        copy_dir = os.path.join(backing, "small-copy")
        fill_directory(small_dir, WINDOWS_SMALL_COUNT, SMALL_SIZE, 2, "run%04d.lvm")

        def fresh():
            start_afresh(small_dir, copy_dir)
            time.sleep(FUSE_CACHE_SECONDS)

        mounted_small = os.path.join(mount_point, "small")
        # Each run takes some seconds, and the folder's waits vary little.
        ratios, seconds = side_by_side(measconv_runs(program, mounted_small, "cp", lambda: timed(
            "cp small/*.lvm small-copy/", mount_point, shell=True)), "cp", prepare=fresh, rounds=3)
        fresh()
        timed([program], mounted_small)
        expected = expected_data_file(program, work)
        same = all(read_bytes(os.path.join(small_dir, "run%04d.dat" % n)) == expected
                   for n in range(WINDOWS_SMALL_COUNT))
    finally:
        unmount_slow_folder(process, mount_point)

    def each(name):
        return seconds[name] * 1000 / WINDOWS_SMALL_COUNT

    title = "1,000 new files of 4 KiB on a folder with 1 ms a call: measconv (%.1f ms a file) / cp (%.1f ms)%s" % (
        each("measconv"), each("cp"), "" if same else " (other bytes)")
    one_processor_title = "the same, one processor: measconv (%.1f ms a file) / cp" % each("one processor") \
        if "one processor" in seconds else ""
    return ratio_rows(ratios, title, "for scale", one_processor_title)


def other_contents(small_dir):
    """Data files of an earlier day that the run gives other contents, on
    the disk."""
    for name in os.listdir(small_dir):
        if name.endswith(".lvm"):
            with open(os.path.join(small_dir, name[:-4] + ".dat"), "wb") as f:
                f.write(b"older contents\n")
    os.sync()


def durability_rows(program, baseline, work):
    """Data files made durable and left as they are when unchanged, against
    the build before (baseline), which did neither: new files, the large
    file, a run again over unchanged data files and over other contents."""
    small_dir = os.path.join(work, "small")
    copy_dir = os.path.join(work, "small-copy")
    fill_directory(small_dir, SMALL_COUNT, SMALL_SIZE, 2, "run%05d.lvm")
    big_dir = os.path.join(work, "big")
    os.makedirs(big_dir, exist_ok=True)
    if not os.path.exists(os.path.join(big_dir, "big.lvm")):
        write_big(os.path.join(big_dir, "big.lvm"), BIG_SIZE)

    def fresh():
        start_afresh(small_dir, copy_dir)
        os.sync()

    def no_big_data_file():
        if os.path.exists(os.path.join(big_dir, "big.dat")):
            os.unlink(os.path.join(big_dir, "big.dat"))
        os.sync()

    new = alternating_ratio(lambda: timed([program], small_dir), lambda: timed([baseline], small_dir), prepare=fresh)
    big = alternating_ratio(lambda: timed([program], big_dir), lambda: timed([baseline], big_dir),
                            prepare=no_big_data_file)
    unchanged = alternating_ratio(lambda: timed([program], small_dir),
                                  lambda: timed("cp -f small/*.lvm small-copy/", work, shell=True),
                                  prepare=lambda: over_earlier_copies(program, small_dir, copy_dir, work))
    other = alternating_ratio(lambda: timed([program], small_dir), lambda: timed([baseline], small_dir),
                              prepare=lambda: other_contents(small_dir))
    peak = peak_kib([program], small_dir) / 1024
    return [("10,000 new files of 4 KiB: measconv / the build before", "%.2f" % new, "at most 1.5"),
            ("256 MiB file, new: measconv / the build before", "%.2f" % big, "at most 1.1"),
            ("10,000 files again, unchanged: measconv / cp -f over its copies", "%.2f" % unchanged, "at most 0.3"),
            ("10,000 files again, other contents: measconv / the build before", "%.2f" % other, "at most 1.0"),
            ("peak memory, 10,000 files made durable", "%.1f MiB" % peak, "at most 16 MiB")]


def big_file(work):
    """The 256 MiB file, made once and kept."""
    big = os.path.join(work, "big", "big.lvm")
    if not os.path.exists(big) or os.path.getsize(big) != BIG_SIZE:
        os.makedirs(os.path.dirname(big), exist_ok=True)
        write_big(big, BIG_SIZE)
    return big


def memory_rows(program, work):
    big_file(work)
    fill_directory(os.path.join(work, "small"), SMALL_COUNT, SMALL_SIZE, 2, "run%05d.lvm")
    one_mib_dir = os.path.join(work, "one-mib")
    ten_dir = os.path.join(work, "ten")
    fill_directory(one_mib_dir, 1, 1 << 20, 3, "m%02d.lvm")
    fill_directory(ten_dir, 10, SMALL_SIZE, 3, "m%02d.lvm")
    many_dir = os.path.join(work, "many")
    # The names are what counts here: the listing holds all of them.
    fill_directory(many_dir, MANY_COUNT, 0, 3, "run%06d.lvm")
    runs = [("1 MiB file", one_mib_dir, "under 8 MiB"), ("256 MiB file", os.path.join(work, "big"), "under 8 MiB"),
            ("10 files", ten_dir, "under 8 MiB"), ("10,000 files", os.path.join(work, "small"), "under 8 MiB"),
            ("200,000 empty files", many_dir, "for scale")]
    return [("peak memory, " + title, "%.1f MiB" % (peak_kib([program], directory) / 1024), goal)
            for title, directory, goal in runs] + [large_files_memory_row(program, work)]


def large_files_memory_row(program, work):
    """Four large files in one folder, each worker at one: links to the
    256 MiB file, new data files made of each."""
    big = big_file(work)
    directory = os.path.join(work, "four-large")
    os.makedirs(directory, exist_ok=True)
    for n in range(LARGE_COUNT):
        name = os.path.join(directory, "large%d.lvm" % n)
        if not os.path.exists(name):
            os.link(big, name)
        if os.path.exists(name[:-4] + ".dat"):
            os.unlink(name[:-4] + ".dat")
    peak = peak_kib([program], directory) / 1024
    return ("peak memory, 4 files of 256 MiB in one folder", "%.1f MiB" % peak, "at most 16 MiB")


def windows_rows(windows_program, convert_speed, work, large_files=True):
    """The Windows program under Wine, per byte, against a binary copy."""
    bin_dir = os.path.dirname(windows_program)
    baseline = os.path.join(bin_dir, "windows_baseline.exe")
    prefix = os.path.join(bin_dir, "wineprefix")
    if not os.path.isdir(prefix):
        prefix = os.path.join(work, "wineprefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    # One server for every run, so that each start costs the same.
    subprocess.run(["wineboot", "--init"], check=True, **quiet)
    server = subprocess.Popen(["wineserver", "-p", "-f"], **quiet)

    def wine_time(command, cwd):
        start = time.perf_counter()
        subprocess.run(["wine"] + command, cwd=cwd, check=True, **quiet)
        return time.perf_counter() - start

    def net_seconds(commands, full_dir, empty_dir, rounds=7):
        """For each command, its median time on the big file less that on an
        empty one, the commands taking turns so that they share the
        machine's moods."""
        times = {name: ([], []) for name in commands}
        for _ in range(rounds + 1):
            for name, command in commands.items():
                times[name][0].append(wine_time(command, full_dir))
                times[name][1].append(wine_time(command, empty_dir))
        # The first round warms up.
        return {name: max(statistics.median(full[1:]) - statistics.median(empty[1:]), 1e-6)
                for name, (full, empty) in times.items()}

    rows = []
    try:
        for data_set in ("regular", "irregular") if large_files else ():
            source = os.path.join(work, "cpu-" + data_set, "big.lvm")
            if not os.path.exists(source):
                os.makedirs(os.path.dirname(source), exist_ok=True)
                subprocess.run([convert_speed, "--write", data_set, source], check=True)
            full_dir = os.path.join(work, "win-" + data_set)
            empty_dir = os.path.join(work, "win-empty")
            for directory in (full_dir, empty_dir):
                os.makedirs(directory, exist_ok=True)
            if not os.path.exists(os.path.join(full_dir, "big.lvm")):
                os.link(source, os.path.join(full_dir, "big.lvm"))
            open(os.path.join(empty_dir, "big.lvm"), "wb").close()
            size = os.path.getsize(source)
            # Each writes beside its input, so that the run on the empty file
            # does not empty the output of the big one.
            files = ["big.lvm", "out.dat"]
            seconds = net_seconds({"measconv.exe": [windows_program], "copy": [baseline, "copy"] + files,
                                   "text mode": [baseline, "text-mode"] + files}, full_dir, empty_dir)
            wine_time([baseline, "text-mode"] + files, full_dir)
            with open(os.path.join(full_dir, "out.dat"), "rb") as f, open(os.path.join(full_dir, "big.dat"), "rb") as g:
                same = f.read() == g.read()
            rate = {name: size / t / 1e6 for name, t in seconds.items()}
            for name, goal in (("measconv.exe", "at most 1.3"), ("text mode", "for scale")):
                rows.append(("Wine, %s set: %s (%.0f MB/s) / copy (%.0f MB/s)%s" % (
                    data_set, name, rate[name], rate["copy"], "" if same else " (other bytes)"),
                    "%.2f" % (seconds[name] / seconds["copy"]), goal))
        rows.append(many_windows_files_row(windows_program, wine_time, work))
    finally:
        subprocess.run(["wineserver", "-k"], **quiet)
        server.wait()
    return rows


def many_windows_files_row(windows_program, wine_time, work):
    """1,000 small files under Wine against the interpreter's own copy of
    them: the files' opening and closing, not their bytes."""
    small_dir = os.path.join(work, "win-small")
    fill_directory(small_dir, WINDOWS_SMALL_COUNT, SMALL_SIZE, 2, "run%04d.lvm")
    copy_dir = os.path.join(small_dir, "out")
    def afresh():
        start_afresh(small_dir, copy_dir)
        os.sync()

    ratio = alternating_ratio(lambda: wine_time([windows_program], small_dir),
                              lambda: wine_time(["cmd", "/c", "copy *.lvm out\\"], small_dir), prepare=afresh)
    return ("Wine, 1,000 files of 4 KiB: measconv.exe / cmd's copy", "%.2f" % ratio, "at most 1.2")


def print_table(rows):
    width = max(len(r[0]) for r in rows)
    goal_width = max([13] + [len(r[2]) for r in rows])
    print("| %-*s | %-9s | %-*s |" % (width, "measurement", "result", goal_width, "goal"))
    print("|-%s-|-----------|-%s-|" % ("-" * width, "-" * goal_width))
    for title, result, goal in rows:
        print("| %-*s | %-9s | %-*s |" % (width, title, result, goal_width, goal))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/measconv")
    parser.add_argument("--convert-speed", default=None, help="convert_speed, built with -DMEASCONV_BENCHMARKS=ON")
    parser.add_argument("--windows-program", default="build-win/measconv.exe",
                        help="the Windows program, run under Wine where wine is found")
    parser.add_argument("--work", default=None, help="keep the inputs here between runs")
    parser.add_argument("--only-windows", action="store_true", help="only the rows of the Windows program")
    parser.add_argument("--only-large-file", action="store_true",
                        help="only the rows of the 256 MiB file on Linux, its CPU time and peak memory included")
    parser.add_argument("--only-many-files", action="store_true",
                        help="only the rows of 10,000 small files on Linux, new and over their data files")
    parser.add_argument("--only-slow-folder", action="store_true",
                        help="only the rows of 1,000 small files on the FUSE folder with 1 ms a call")
    parser.add_argument("--only-memory", action="store_true", help="only the rows of peak memory on Linux")
    parser.add_argument("--only-windows-files", action="store_true",
                        help="only the row of 1,000 small files under Wine")
    parser.add_argument("--baseline", default=None,
                        help="a build from before data files were made durable, for the rows of durability")
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    convert_speed = options.convert_speed or os.path.join(os.path.dirname(program), "convert_speed")
    work = options.work or tempfile.mkdtemp(prefix="measconv-bench-")
    windows_program = os.path.abspath(options.windows_program)
    windows_ready = (shutil.which("wine") and os.access(convert_speed, os.X_OK) and
                     os.path.exists(os.path.join(os.path.dirname(windows_program), "windows_baseline.exe")))
    try:
        rows = []
        if options.only_large_file:
            rows += big_file_rows(program, work, convert_speed)
            if os.access(convert_speed, os.X_OK):
                rows += cpu_rows(program, convert_speed, work)
            peak = peak_kib([program], os.path.join(work, "big")) / 1024
            rows.append(("peak memory, 256 MiB file", "%.1f MiB" % peak, "under 8 MiB"))
            windows_ready = False
        elif options.only_many_files:
            rows += many_files_rows(program, work)
            windows_ready = False
        elif options.only_slow_folder:
            rows += slow_folder_rows(program, work)
            windows_ready = False
        elif options.only_memory:
            rows += memory_rows(program, work)
            windows_ready = False
        elif options.baseline:
            rows += durability_rows(program, os.path.abspath(options.baseline), work)
            windows_ready = False
        elif options.only_windows_files:
            windows_ready = False
            if shutil.which("wine") and os.path.exists(windows_program):
                rows += windows_rows(windows_program, convert_speed, work, large_files=False)
            else:
                print("no Windows rows: they need wine and a Windows build", file=sys.stderr)
        elif not options.only_windows:
            rows += big_file_rows(program, work, convert_speed)
            if os.access(convert_speed, os.X_OK):
                rows += path_rows(convert_speed) + cpu_rows(program, convert_speed, work)
            else:
                print("%s not found: configure with -DMEASCONV_BENCHMARKS=ON for the rows of each path" %
                      convert_speed, file=sys.stderr)
            rows += many_files_rows(program, work) + slow_folder_rows(program, work) + memory_rows(program, work)
        if windows_ready:
            rows += windows_rows(windows_program, convert_speed, work)
        elif not (options.only_large_file or options.only_many_files or options.only_slow_folder or
                  options.only_memory or options.only_windows_files or options.baseline):
            print("no Windows rows: they need wine, convert_speed and a Windows build with "
                  "-DMEASCONV_BENCHMARKS=ON", file=sys.stderr)
        print_table(rows)
    finally:
        if options.work is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
