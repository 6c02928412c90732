#!/usr/bin/env python3
"""Why tests were skipped, told where a test run ends.

As a module: SkipReasonsRunner, a unittest runner whose report ends with
the skipped tests by reason, just before unittest's own closing lines
("Ran N tests", "OK"), which stay the last ones.

As a script, which ctest runs once every test has run (CTEST_CUSTOM_POST_TEST
in the build directory's CTestCustom.cmake): ctest lists the skipped tests
without a reason, and this prints the reasons after that list, from the
run's log: GoogleTest's GTEST_SKIP() messages and the summaries of the
runners above. It never changes ctest's exit status.

Usage: skip_reasons.py BUILD/Testing/Temporary"""

import os
import re
import sys
import textwrap
import unittest

HEADING = "Skipped tests, by reason:"


def test_name(test):
    """The test method's name, and a subtest's parameters."""
    case = getattr(test, "test_case", None)
    if case is not None:
        return "%s %s" % (case._testMethodName, test._subDescription())
    return getattr(test, "_testMethodName", None) or str(test).split(" ")[0]


def by_reason(skipped):
    """(reason, names) in the order the reasons first came, from (name,
    reason) pairs."""
    reasons = {}
    for name, reason in skipped:
        reasons.setdefault(reason or "no reason given", []).append(name)
    return reasons.items()


def count(names, noun="test"):
    return "%d %s%s" % (len(names), noun, "" if len(names) == 1 else "s")


class SkipReasonsResult(unittest.TextTestResult):
    def printErrors(self):
        super().printErrors()
        if not self.skipped:
            return
        self.stream.writeln(HEADING)
        for reason, names in by_reason((test_name(test), reason) for test, reason in self.skipped):
            self.stream.writeln("  %s: %s" % (reason, count(names)))
            for line in textwrap.wrap(", ".join(names), 96, break_on_hyphens=False):
                self.stream.writeln("    " + line)
        self.stream.writeln()


class SkipReasonsRunner(unittest.TextTestRunner):
    resultclass = SkipReasonsResult


def test_outputs(log):
    """(test name, output lines) of each test in a ctest log."""
    name, output, lines = None, None, iter(log.splitlines())
    for line in lines:
        started = re.match(r"^\d+/\d+ Testing: (.*)$", line)
        if started:
            name = started.group(1)
        elif line == "Output:" and name is not None:
            next(lines, None)  # the rule under it
            output = []
            for line in lines:
                if line == "<end of output>":
                    break
                output.append(line)
            yield name, output
            name = None


def skips_in(name, output):
    """(runner, what was skipped, reason) in one test's output: GoogleTest's
    skips one by one, a Python runner's by reason."""
    reason = None
    runner_summary = False
    for line in output:
        if reason is not None:
            # GoogleTest: "file:line: Skipped", the reason, "[  SKIPPED ] NAME".
            skipped = re.match(r"^\[  SKIPPED \] (\S+)", line)
            if skipped:
                yield "", skipped.group(1), " ".join(reason).strip()
                reason = None
            else:
                reason.append(line.strip())
        elif re.search(r":\d+: Skipped$", line):
            reason = []
        elif line == HEADING:
            runner_summary = True
        elif runner_summary:
            told = re.match(r"^  (\S.*): (\d+ tests?)$", line)
            if told:
                yield name, "%s, %s" % (name, told.group(2)), told.group(1)
            elif not line.startswith("    "):
                runner_summary = False


def report(log):
    skips = [skip for name, output in test_outputs(log) for skip in skips_in(name, output)]
    if not skips:
        return []
    lines = ["", "Why the skipped tests did not run:"]
    # The same reason from another runner is told apart.
    for (runner, reason), names in by_reason((shown, (runner, reason or "no reason given"))
                                             for runner, shown, reason in skips):
        shown = names[0] if len(names) == 1 else "%s and %d more" % (names[0], len(names) - 1)
        lines.append("\t%s: %s" % (shown, reason))
    return lines


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    # While ctest runs, the log of this run is LastTest.log.tmp; it takes
    # the name LastTest.log once ctest is done.
    for name in ("LastTest.log.tmp", "LastTest.log"):
        path = os.path.join(sys.argv[1], name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in report(f.read()):
                    print(line)
            break


if __name__ == "__main__":
    # A summary must never fail the run it sums up.
    try:
        main()
    except Exception as error:
        print("skip_reasons.py: no summary of the skipped tests: %s" % error)
