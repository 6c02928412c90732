#!/usr/bin/env python3
"""The documents as a reader finds them: every link of README.md and of the
pages it links leads to a file that is there. In the source tree, or as a
package installs them (--installed): then also the README at the top, the
user's pages beside it in doc/ as they are, uncompressed, and none of the
pages for developers and packagers.

Usage: documents_test.py --dir SOURCE_OR_DOC_DIR [--installed]"""

import argparse
import os
import re
import sys
import unittest

from skip_reasons import SkipReasonsRunner

# [text](target), a target without a scheme.
LINK = re.compile(r"\[[^]]+\]\(([^)#:]+)(?:#[^)]*)?\)")
DEVELOPERS_PAGES = ("development.md", "packaging.md", "performance.md")


def linked_pages(start):
    """Every page reached from start by relative links: (page, link) pairs
    of the links that lead nowhere, and the pages found."""
    broken, seen, todo = [], set(), [start]
    while todo:
        page = todo.pop()
        if page in seen:
            continue
        seen.add(page)
        with open(page, encoding="utf-8") as f:
            for target in LINK.findall(f.read()):
                path = os.path.normpath(os.path.join(os.path.dirname(page), target))
                if not os.path.isfile(path):
                    broken.append((os.path.relpath(page, os.path.dirname(start)), target))
                elif path.endswith(".md"):
                    todo.append(path)
    return broken, seen


class Documents(unittest.TestCase):
    dir = None

    def test_every_link_leads_to_a_page_that_is_there(self):
        readme = os.path.join(self.dir, "README.md")
        self.assertTrue(os.path.isfile(readme), "no README.md in " + self.dir)
        broken, seen = linked_pages(readme)
        self.assertEqual(broken, [])
        self.assertGreater(len(seen), 4)


class InstalledDocuments(unittest.TestCase):
    def test_the_user_s_pages_stand_in_doc_and_the_developers_stay_out(self):
        self.dir = Documents.dir
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "doc")), "no doc/ in " + self.dir)
        pages = sorted(os.listdir(os.path.join(self.dir, "doc")))
        self.assertIn("messages.md", pages)
        for page in DEVELOPERS_PAGES:
            self.assertNotIn(page, pages)
        compressed = [name for _, _, names in os.walk(self.dir) for name in names if name.endswith(".md.gz")]
        self.assertEqual(compressed, [])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--installed", action="store_true")
    options, rest = parser.parse_known_args()
    Documents.dir = os.path.abspath(options.dir)
    tests = ["Documents"] + (["InstalledDocuments"] if options.installed else [])
    unittest.main(argv=[sys.argv[0]] + rest, defaultTest=tests, verbosity=2, testRunner=SkipReasonsRunner)


if __name__ == "__main__":
    main()
