#!/usr/bin/env python3
"""Power cuts under the program, on ext4 and xfs.

The file systems live on a loop device whose backing file is a disk of the
test's own (power_cut_disk.c, a FUSE file system): the loop device turns a
file system's flushes into fsyncs of that file, and only those make its
writes the disk's own. A cut drops every write since the last flush, shuts
the file system down without a log flush (FS_IOC_SHUTDOWN), and the file
system is then mounted again, as after a power cut. The disk's own check
comes first: an unflushed write or rename comes back as it was before, a
flushed one as written.

Needs root, /dev/fuse, libfuse3's headers, a C compiler, losetup,
mkfs.ext4 and mkfs.xfs; without them the test is skipped, except in CI
(CI=true) as root, where it fails."""

import argparse
import fcntl
import mmap
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from skip_reasons import SkipReasonsRunner

HERE = os.path.dirname(os.path.abspath(__file__))
DISK_MIB = 320  # mkfs.xfs makes no smaller file system
# _IOR('X', 125, __u32): FS_IOC_SHUTDOWN, which ext4 and xfs both take.
FS_IOC_SHUTDOWN = 0x8004587D
GOING_DOWN_NO_LOG_FLUSH = 2
FILE_SYSTEMS = {
    "ext4": ["mkfs.ext4", "-q", "-F", "-E", "nodiscard"],
    "xfs": ["mkfs.xfs", "-q", "-f", "-K"],
}
# A process that entered a mount namespace of its own while the file
# system was mounted (unshare -m, as other tests do) keeps it mounted there,
# shut down, after it is unmounted here: xfs then sees its own UUID twice.
# ext4 commits its journal on its timer only 10 minutes on (xfs forces its
# log every 30 s): a cut soon after a flush finds what was flushed, and
# no more.
MOUNT_OPTIONS = {"ext4": ["-o", "commit=600"], "xfs": ["-o", "nouuid"]}
# A completed run, and then the cut: once another file's flush has
# committed the journal, and at once, as the program exits, so that only
# the program's own flushes made its names durable. Every data file is new.
CUTS_AFTER_A_RUN = {"after the run and a flush of another file": True, "as the run ends": False}
CUTS_DURING_A_RUN = 3  # for each file system and each of new and replaced
ARGS = None


def must_not_skip():
    return os.environ.get("CI") == "true" and os.geteuid() == 0


def sh(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout.strip()


def measurement(index, lines):
    header = b"".join(b"header line %d of file %d\n" % (n, index) for n in range(21))
    data = b"".join(b"%d\t%d.%03d\t%d\t-%d\n" % (n, index, n % 1000, n * 7, n) for n in range(lines))
    return header + data


def measurement_files():
    """Many small files and a few of several blocks, which convert on a
    second thread, in one folder."""
    files = {}
    for index in range(60):
        files["run%02d.lvm" % index] = measurement(index, 40 + 97 * (index % 13))
    for index in range(60, 63):
        files["large%02d.lvm" % index] = measurement(index, 120000)
    return files


class Disk:
    """The volatile disk, its loop device and a file system on it."""

    def __init__(self, work):
        self.work = work
        self.fuse_dir = os.path.join(work, "fuse")
        self.mount_dir = os.path.join(work, "mnt")
        os.mkdir(self.fuse_dir)
        os.mkdir(self.mount_dir)
        helper = os.path.join(work, "power_cut_disk")
        flags = sh("pkg-config", "--cflags", "--libs", "fuse3").split() if shutil.which("pkg-config") else [
            "-I/usr/include/fuse3", "-lfuse3", "-lpthread"]
        subprocess.run(["cc", "-O2", "-o", helper, os.path.join(HERE, "power_cut_disk.c")] + flags, check=True)
        # None of the caller's output: a disk left behind must not keep ctest
        # waiting.
        self.daemon = subprocess.Popen([helper, str(DISK_MIB), self.fuse_dir, "-f", "-s"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.loop = None
        self.file_system = None
        for _ in range(100):
            if os.path.exists(os.path.join(self.fuse_dir, "disk")):
                break
            time.sleep(0.05)
        self.attach()

    def control(self, word):
        with open(os.path.join(self.fuse_dir, "control"), "w") as f:
            f.write(word)

    def flushes(self):
        with open(os.path.join(self.fuse_dir, "control")) as f:
            return int(f.read().split()[1])

    def attach(self):
        self.loop = sh("losetup", "-f", "--show", os.path.join(self.fuse_dir, "disk"))

    def detach(self):
        sh("losetup", "-d", self.loop)
        self.loop = None

    def make_file_system(self, name):
        subprocess.run(FILE_SYSTEMS[name] + [self.loop], check=True, capture_output=True)
        self.file_system = name
        self.mount()

    def mount(self):
        sh("mount", "-t", self.file_system, *MOUNT_OPTIONS[self.file_system], self.loop, self.mount_dir)

    def unmount(self):
        for _ in range(50):
            if subprocess.run(["umount", self.mount_dir], capture_output=True).returncode == 0:
                return
            time.sleep(0.1)  # Wine's server may still hold the folder a moment
        sh("umount", self.mount_dir)

    def cut(self, running=None):
        """The power cut: what was not flushed is gone, the file system is
        shut down without writing its log, a run still going is killed,
        and the disk is mounted again. Returns the disk's flushes until
        the cut."""
        self.control("cut")
        fd = os.open(self.mount_dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.ioctl(fd, FS_IOC_SHUTDOWN, struct.pack("I", GOING_DOWN_NO_LOG_FLUSH))
        finally:
            os.close(fd)
        if running is not None:
            # The run and what it started (the Windows program's command
            # interpreter), which is in its session.
            try:
                os.killpg(running.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # ended, and nothing of it is left
            running.wait()
        self.unmount()
        self.detach()
        flushes = self.flushes()  # the disk takes none while cut off
        self.control("revive")
        self.attach()
        self.mount()
        return flushes

    def close(self):
        subprocess.run(["umount", self.mount_dir], capture_output=True)
        if self.loop is not None:
            subprocess.run(["losetup", "-d", self.loop], capture_output=True)
        if subprocess.run(["fusermount3", "-u", self.fuse_dir], capture_output=True).returncode != 0:
            subprocess.run(["fusermount3", "-u", "-z", self.fuse_dir], capture_output=True)
        try:
            self.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()


def missing_requirement():
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    for tool in ["cc", "losetup", "mkfs.ext4", "mkfs.xfs", "fusermount3", "mount"]:
        if shutil.which(tool) is None:
            return "no " + tool
    if not os.path.exists("/usr/include/fuse3/fuse.h"):
        return "no libfuse3 headers (libfuse3-dev)"
    if ARGS.runner and shutil.which(ARGS.runner) is None:
        return "no " + ARGS.runner
    return None


class PowerCut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = missing_requirement()
        if problem is not None:
            if must_not_skip():
                raise AssertionError("the power-cut test cannot run in CI: " + problem)
            raise unittest.SkipTest(problem)
        if ARGS.runner:
            # Start the runner's background processes now, with no output of
            # ours to hold open.
            subprocess.run([ARGS.runner, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        cls.work = tempfile.mkdtemp(prefix="measconv-power-cut-")
        cls.disk = Disk(cls.work)
        try:
            cls.files = measurement_files()
            cls.new = cls.converted_elsewhere()
        except BaseException:
            cls.tearDownClass()
            raise
        cls.random = random.Random(os.environ.get("MEASCONV_POWER_CUT_SEED", str(time.time_ns())))

    @classmethod
    def tearDownClass(cls):
        cls.disk.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def command(cls):
        return ([ARGS.runner] if ARGS.runner else []) + [ARGS.program]

    @classmethod
    def converted_elsewhere(cls):
        """The new contents, from a run in a folder of no power cut."""
        folder = os.path.join(cls.work, "reference")
        os.mkdir(folder)
        for name, contents in cls.files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(contents)
        subprocess.run(cls.command(), cwd=folder, check=True, capture_output=True)
        return {name: cls.read(os.path.join(folder, cls.data_name(name))) for name in cls.files}

    @staticmethod
    def data_name(name):
        return name[: -len(".lvm")] + ".dat"

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    @staticmethod
    def old_contents(name):
        return b"the data file of an earlier day, %s\r\n" % name.encode() * 3

    def folder(self):
        return os.path.join(self.disk.mount_dir, "folder")

    def prepare(self, replaced):
        """The measurement files, and where replaced the old data files, on
        the disk for good."""
        folder = self.folder()
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        for name, contents in self.files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(contents)
            if replaced:
                with open(os.path.join(folder, self.data_name(name)), "wb") as f:
                    f.write(self.old_contents(name))
        sh("sync", "-f", folder)

    def start(self):
        return subprocess.Popen(self.command(), cwd=self.folder(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def commit_journal(self):
        """An fsync of another file on the file system commits its journal,
        and with it whatever the run left there unflushed."""
        path = os.path.join(self.disk.mount_dir, "another file")
        with open(path, "ab") as f:
            f.write(b"x")
            f.flush()
            os.fsync(f.fileno())

    def check(self, replaced, ended):
        """Every data file is absent, old and whole, or new and whole; once
        the run has ended, new and whole."""
        for name in sorted(self.files):
            path = os.path.join(self.folder(), self.data_name(name))
            with self.subTest(file=name):
                if not os.path.exists(path):
                    self.assertFalse(ended or replaced, "the data file is gone")
                    continue
                contents = self.read(path)
                if contents == self.new[name]:
                    continue
                self.assertFalse(ended, "the data file is not the new one: %d bytes" % len(contents))
                self.assertTrue(replaced, "a new data file is there, not whole: %d bytes" % len(contents))
                self.assertEqual(contents, self.old_contents(name), "neither old nor new")

    def test_1_the_disk_drops_what_was_not_flushed(self):
        """The rig itself, on the loop device and then on each file system."""
        size = 1 << 20
        flushed = mmap.mmap(-1, size)
        flushed.write(b"\xcd" * size)
        unflushed = mmap.mmap(-1, size)
        unflushed.write(b"\xee" * size)
        fd = os.open(self.disk.loop, os.O_RDWR | os.O_DIRECT)
        os.pwritev(fd, [flushed], 8 * size)
        os.fsync(fd)
        os.pwritev(fd, [unflushed], 9 * size)
        self.disk.control("cut")
        os.close(fd)
        self.disk.detach()
        self.disk.control("revive")
        self.disk.attach()
        back = mmap.mmap(-1, size)
        fd = os.open(self.disk.loop, os.O_RDONLY | os.O_DIRECT)
        try:
            os.preadv(fd, [back], 8 * size)
            self.assertEqual(back[:], flushed[:], "a flushed write is lost")
            os.preadv(fd, [back], 9 * size)
            self.assertEqual(back[:], b"\0" * size, "an unflushed write came back")
        finally:
            os.close(fd)
        for name in FILE_SYSTEMS:
            with self.subTest(file_system=name):
                self.cut_after_unflushed_changes(name)
                synced = os.path.join(self.disk.mount_dir, "synced")
                renamed = os.path.join(self.disk.mount_dir, "renamed")
                self.assertEqual(self.read(synced), b"flushed\n" * 1000, "a rename not flushed is kept")
                self.assertFalse(os.path.exists(renamed), "a rename not flushed is kept")
                unsynced = os.path.join(self.disk.mount_dir, "unsynced")
                self.assertTrue(not os.path.exists(unsynced) or self.read(unsynced) == b"")
                self.disk.unmount()

    def cut_after_unflushed_changes(self, name):
        """A file flushed, then a file written and a rename, neither
        flushed, and the cut. Another program's sync(2) reaches every file
        system: where one came between, the file system is made anew and
        the changes made again."""
        for _ in range(5):
            self.disk.make_file_system(name)
            synced = os.path.join(self.disk.mount_dir, "synced")
            with open(synced, "wb") as f:
                f.write(b"flushed\n" * 1000)
                f.flush()
                os.fsync(f.fileno())
            flushes = self.disk.flushes()
            with open(os.path.join(self.disk.mount_dir, "unsynced"), "wb") as f:
                f.write(b"not flushed\n" * 1000)
            # A name changed after the last flush, as a folder's flush
            # dropped leaves it.
            os.rename(synced, os.path.join(self.disk.mount_dir, "renamed"))
            if self.disk.cut() == flushes:
                return
            self.disk.unmount()
        self.fail("the disk was flushed from elsewhere at each try")

    def cuts(self, name):
        self.disk.make_file_system(name)
        try:
            for replaced in (False, True):
                for cut, journal_committed in CUTS_AFTER_A_RUN.items():
                    with self.subTest(file_system=name, replaced=replaced, cut=cut):
                        self.prepare(replaced)
                        run = subprocess.run(self.command(), cwd=self.folder(), capture_output=True)
                        self.assertEqual((run.returncode, run.stderr), (0, b""))
                        if journal_committed:
                            self.commit_journal()
                        self.disk.cut()
                        self.check(replaced, ended=True)
                for trial in range(CUTS_DURING_A_RUN):
                    moment = self.random.uniform(0, self.run_time)
                    with self.subTest(file_system=name, replaced=replaced, cut="%.3f s into the run" % moment):
                        self.prepare(replaced)
                        run = self.start()
                        time.sleep(moment)
                        ended = run.poll() is not None
                        self.disk.cut(running=run)
                        self.check(replaced, ended and run.returncode == 0)
        finally:
            self.disk.unmount()

    def test_2_ext4(self):
        self.cuts("ext4")

    def test_3_xfs(self):
        self.cuts("xfs")

    @classmethod
    def time_a_run(cls):
        """How long a run takes on the disk: the cuts during a run fall in
        that time. Their results hold for a cut at any moment."""
        cls.disk.make_file_system("ext4")
        try:
            folder = os.path.join(cls.disk.mount_dir, "folder")
            os.mkdir(folder)
            for name, contents in cls.files.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(contents)
            started = time.monotonic()
            subprocess.run(cls.command(), cwd=folder, check=True, capture_output=True)
            return time.monotonic() - started
        finally:
            cls.disk.unmount()

    def setUp(self):
        if not hasattr(PowerCut, "run_time"):
            PowerCut.run_time = self.time_a_run()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runner", default="", help="command that runs the program, e.g. wine")
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, testRunner=SkipReasonsRunner)


if __name__ == "__main__":
    main()
