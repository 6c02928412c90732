#!/usr/bin/env python3
"""The manual page against the documentation: every message that a table of
messages in README.md or doc/*.md lists is in the manual page as groff
renders it, and the page says what becomes of an existing data file. The
page is a user's: the sections a reader looks for, about 200 lines at 80
columns at most, no internals, and the date of the release it describes.

Usage: manual_page_test.py --manual-page build/measconv.1 --source-dir ."""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

from skip_reasons import SkipReasonsRunner

# The words that stand for a name, a folder or a reason; the manual page
# writes them in italics, in lower case.
PLACEHOLDERS = re.compile(r"\b(?:NAME|FOLDER|DIR|reason)\b")


def documented_messages(path):
    """Each message of the tables that begin with a "message" column: every
    text in backquotes of the first cell."""
    messages = []
    in_table = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if re.match(r"^\|\s*message\s*\|", line):
                in_table = True
                continue
            if not line.startswith("|"):
                in_table = False
                continue
            if in_table and not re.match(r"^\|[-| ]+\|$", line.strip()):
                first_cell = line.split(" | ")[0]
                messages += re.findall(r"`([^`]+)`", first_cell)
    return messages


def fixed_parts(message):
    """What of a message is the same in every run: the text between its
    placeholders, without the program's name in front."""
    message = re.sub(r"^measconv: ", "", message)
    return [part.strip() for part in PLACEHOLDERS.split(message) if re.search(r"[A-Za-z]", part)]


class ManualPage(unittest.TestCase):
    manual_page = None
    source_dir = None

    @classmethod
    def setUpClass(cls):
        groff = shutil.which("groff")
        if groff is None:
            if os.environ.get("CI") == "true" and os.geteuid() == 0:
                raise AssertionError("groff is missing (Debian: groff-base)")
            raise unittest.SkipTest("groff is missing (Debian: groff-base)")
        # Plain text in lines long enough for a paragraph, without
        # hyphenation, so that each message is found whole.
        rendered = subprocess.run([groff, "-man", "-Tascii", "-P-cbou", "-rLL=4000n", "-rHY=0",
                                   cls.manual_page], capture_output=True, check=True).stdout
        cls.text = " ".join(rendered.decode("ascii", "replace").split())
        # As man shows it on a terminal of 80 columns.
        cls.lines = subprocess.run([groff, "-man", "-Tascii", "-P-cbou", "-rLL=78n", cls.manual_page],
                                   capture_output=True, check=True).stdout.decode("ascii", "replace").splitlines()

    def documents(self):
        paths = [os.path.join(self.source_dir, "README.md")]
        paths += sorted(glob.glob(os.path.join(self.source_dir, "doc", "*.md")))
        return paths

    def test_every_documented_message_is_in_the_manual_page(self):
        checked = 0
        for path in self.documents():
            for message in documented_messages(path):
                for part in fixed_parts(message):
                    with self.subTest(document=os.path.basename(path), message=message):
                        self.assertTrue(" ".join(part.split()) in self.text, "not in the manual page: " + part)
                        checked += 1
        # The tables were found: the full list has some thirty messages.
        self.assertGreater(checked, 30)

    def test_an_existing_data_file_is_said_to_be_replaced(self):
        self.assertIn("An existing data file is replaced", self.text)
        self.assertNotIn("emptied and rewritten", self.text)

    def test_a_file_without_header_or_tabs_is_said_to_give_an_empty_or_shifted_data_file(self):
        for said in ("separated by blanks or commas rather than tabs",
                     "A file without the header loses its first 21 lines of data"):
            self.assertTrue(said in self.text, "not in the manual page: " + said)

    def test_the_sections_a_reader_looks_for(self):
        headings = [line for line in self.lines if re.match(r"^[A-Z]", line)]
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS", "FILES", "SEE ALSO"):
            self.assertIn(heading, headings)

    def test_about_200_lines_of_80_columns_at_most(self):
        self.assertLessEqual(len(self.lines), 200)
        self.assertEqual([line for line in self.lines if len(line) > 80], [])

    def test_the_internals_stay_in_the_documents(self):
        for word in ("fcntl", "flock", "NFS", "DACL", "EFS", "syncfs", "fallocate", "FlushFileBuffers"):
            self.assertFalse(word in self.text, "in the manual page, not in doc/: " + word)

    def test_the_date_and_version_are_the_release_s(self):
        with open(os.path.join(self.source_dir, "CHANGELOG.md"), encoding="utf-8") as f:
            release = re.search(r"^## (\S+) \((\d{4}-\d{2}-\d{2}) ", f.read(), re.MULTILINE)
        with open(self.manual_page, encoding="utf-8") as f:
            title = f.readline().split()
        self.assertEqual(title[:4], [".TH", "MEASCONV", "1", release.group(2)])
        self.assertEqual(title[4:6], ['"measconv', release.group(1) + '"'])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--manual-page", required=True)
    parser.add_argument("--source-dir", required=True)
    options, rest = parser.parse_known_args()
    ManualPage.manual_page = os.path.abspath(options.manual_page)
    ManualPage.source_dir = os.path.abspath(options.source_dir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, testRunner=SkipReasonsRunner)


if __name__ == "__main__":
    main()
