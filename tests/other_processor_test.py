#!/usr/bin/env python3
"""The x86-64 program on a processor with AVX2 but without AVX-512, as
qemu-x86_64 -cpu Haswell makes one: it takes the AVX2 path there and gives
the same bytes as on this machine's processor.

Usage: other_processor_test.py --program build/measconv --unit-tests build/tests/unit_tests"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from skip_reasons import SkipReasonsRunner

HEADER = b"".join(b"header line %d\tneutral text\r\n" % n for n in range(1, 22))
BLOCK = 1 << 20


def measurement(rows, line_end):
    """The header and rows of fields of several widths, some empty."""
    lines = [b"%d\t%d.%03d\t\t-%d\t7e%d%s" % (n, n % 97, n % 1000, n * 31 % 100000, n % 9, line_end)
             for n in range(rows)]
    return HEADER + b"".join(lines)


def inputs():
    """Files of several blocks, and files that end in the middle of things."""
    crlf = measurement(120_000, b"\r\n")
    lf = measurement(120_000, b"\n")
    return {
        "crlf.lvm": crlf,
        "lf.lvm": lf,
        "mixed.lvm": crlf[:BLOCK] + lf[BLOCK:3 * BLOCK],
        "crlf_split.lvm": crlf[:BLOCK - 1] + b"\r\n" + crlf[BLOCK + 1:2 * BLOCK],
        "ctrl_z.lvm": lf[:BLOCK + 77] + b"\x1a" + lf[BLOCK + 78:2 * BLOCK],
        "short.lvm": HEADER + b"0\t1\t2\n1\t3\n",
    }


class OnAHaswell(unittest.TestCase):
    program = None
    unit_tests = None

    def setUp(self):
        self.qemu = shutil.which("qemu-x86_64")
        if self.qemu is None:
            if os.environ.get("CI") == "true":
                self.fail("qemu-x86_64 is missing, and CI installs it (qemu-user)")
            self.skipTest("no qemu-x86_64 (Debian: qemu-user)")

    def haswell(self, command, **options):
        """The result of command, without qemu's warnings of the features
        of the model that it cannot give, none of which the program uses."""
        result = subprocess.run([self.qemu, "-cpu", "Haswell"] + command, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=600, **options)
        result.stderr = b"".join(line for line in result.stderr.splitlines(keepends=True)
                                 if not line.startswith(b"qemu-x86_64: warning: TCG doesn't support"))
        return result

    def test_the_program_takes_avx2(self):
        result = self.haswell([self.unit_tests, "--gtest_filter=ConvertPaths.*"])
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())
        self.assertIn(b"the program takes avx2\n", result.stdout)
        self.assertIn(b"this processor has no AVX-512 path", result.stdout)

    def test_the_program_gives_the_same_bytes(self):
        root = tempfile.mkdtemp(prefix="measconv-haswell-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        here = os.path.join(root, "here")
        there = os.path.join(root, "haswell")
        for folder in (here, there):
            os.mkdir(folder)
            for name, data in inputs().items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
        native = subprocess.run([self.program], cwd=here, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=600)
        emulated = self.haswell([self.program], cwd=there)
        self.assertEqual((emulated.stdout, emulated.stderr, emulated.returncode),
                         (native.stdout, native.stderr, native.returncode))
        self.assertEqual(native.returncode, 0, native.stderr)
        for name in sorted(inputs()):
            data_file = name[:-len(".lvm")] + ".dat"
            with open(os.path.join(here, data_file), "rb") as f, open(os.path.join(there, data_file), "rb") as g:
                self.assertTrue(f.read() == g.read(), data_file + " differs")
        with open(os.path.join(there, "short.dat"), "rb") as f:
            self.assertEqual(f.read(), b"1, 2\n3\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--unit-tests", required=True)
    options, rest = parser.parse_known_args()
    OnAHaswell.program = os.path.abspath(options.program)
    OnAHaswell.unit_tests = os.path.abspath(options.unit_tests)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, testRunner=SkipReasonsRunner)


if __name__ == "__main__":
    main()
