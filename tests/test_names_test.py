#!/usr/bin/env python3
"""The unit tests' names as a test run shows them: every parameterised case
is named by its suite's name generator, so that no name is a bare number or
carries its parameter's bytes.

Usage: test_names_test.py --unit-tests build/tests/unit_tests"""

import argparse
import re
import subprocess
import sys
import unittest

from skip_reasons import SkipReasonsRunner


class TestNames(unittest.TestCase):
    unit_tests = None

    def test_every_parameterised_case_has_a_name(self):
        listed = subprocess.run([self.unit_tests, "--gtest_list_tests"], capture_output=True,
                                check=True).stdout.decode("utf-8", "replace")
        cases = [line.split("#")[0].strip() for line in listed.splitlines() if line.startswith("  ")]
        parameterised = [case for case in cases if "/" in case]
        self.assertGreater(len(parameterised), 100)
        self.assertEqual([case for case in parameterised if re.fullmatch(r"\d+", case.rsplit("/", 1)[1])], [])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--unit-tests", required=True)
    options, rest = parser.parse_known_args()
    TestNames.unit_tests = options.unit_tests
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, testRunner=SkipReasonsRunner)


if __name__ == "__main__":
    main()
