#!/usr/bin/env python3
"""bench/rounds against stand-ins: a zem and a zpaq that round-trip by
copying, and a zem whose decoder changes a byte.

Run: python3 -m unittest discover -s bench/tests
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROUNDS = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "rounds")

# zem's command line: options (a slash and up to three more), source, destination.
ZEM = """#!/bin/sh
dec=0
while :; do case "$1" in /d) dec=1; shift;; /?|/??|/???) shift;; *) break;; esac; done
%s
"""
GOOD = ZEM % 'cp "$1" "$2"'
BAD = ZEM % ('if [ $dec = 1 ]; then { printf Q; tail -c +2 "$1"; } > "$2"; '
             'else cp "$1" "$2"; fi')
# zpaq a ARCHIVE MEMBER ... and zpaq x ARCHIVE ... (into the working folder,
# under the member's name, which bench/compare makes "f").
ZPAQ = """#!/bin/sh
case "$1" in
a) [ -e "$2" ] && { echo "appending"; exit 1; }; cp "$3" "$2";;
x) cp "$2" f;;
esac
"""


def write_exe(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class RoundsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rounds-test-")
        self.text = os.path.join(self.tmp, "text")
        with open(self.text, "wb") as f:
            f.write(b"the quick brown fox jumps over the lazy dog\n" * 3000)
        self.noise = os.path.join(self.tmp, "noise")
        with open(self.noise, "wb") as f:
            f.write(os.urandom(20000))
        for name, text in (("zem", GOOD), ("bad", BAD), ("zpaq", ZPAQ)):
            write_exe(os.path.join(self.tmp, name), text)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def rounds(self, *args):
        return subprocess.run([sys.executable, ROUNDS, "--tmp", self.tmp] + list(args),
                              capture_output=True, text=True)

    def test_every_tool_codes_every_file_each_round(self):
        zem = os.path.join(self.tmp, "zem")
        log = os.path.join(self.tmp, "all.json")
        r = self.rounds("--zem", zem, "--zem-old", zem, "--zpaq", os.path.join(self.tmp, "zpaq"),
                        "--rounds", "3", "--core", str(min(os.sched_getaffinity(0))), "--per-byte-base", self.text,
                        "--json", log, self.noise, self.text)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Three rounds of three tools on two files, the tools taking turns at going first.
        lines = [s for s in r.stderr.splitlines() if s.startswith("round ")]
        self.assertEqual(len(lines), 18)
        firsts = [s.split(":")[0] for s in lines[::6]]
        self.assertEqual(firsts, ["round 1 zem noise", "round 2 zem (old) noise",
                                  "round 3 zpaq -m5 -t1 noise"])
        self.assertIn("| noise | 20,000 |", r.stdout)
        self.assertIn("zpaq -m5 -t1 encode over zem's", r.stdout)
        self.assertIn("- noise: ", r.stdout)
        with open(log) as f:
            times = json.load(f)["times"]
        self.assertEqual(sorted(times), ["zem", "zem-old", "zpaq-m5"])
        self.assertEqual(len(times["zpaq-m5"]["text"]["dec"]), 3)
        # Nothing is left behind but what the caller asked for.
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         ["all.json", "bad", "noise", "text", "zem", "zpaq"])

    def test_a_decode_that_differs_stops_the_run(self):
        r = self.rounds("--zem", os.path.join(self.tmp, "bad"), self.text)
        self.assertEqual(r.returncode, 2)
        self.assertIn("differs from the original", r.stderr)
        self.assertNotIn("## Alternating rounds", r.stdout)

    def test_a_base_that_is_not_a_file_given_is_refused(self):
        r = self.rounds("--zem", os.path.join(self.tmp, "zem"), "--per-byte-base", "other",
                        self.text)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--per-byte-base must be one of the files", r.stderr)

    def test_two_files_of_the_same_name_are_refused(self):
        # Refused before any file is read: the second need not exist.
        other = os.path.join(self.tmp, "elsewhere", "text")
        r = self.rounds("--zem", os.path.join(self.tmp, "zem"), self.text, other)
        self.assertEqual(r.returncode, 2)
        self.assertIn("different names", r.stderr)


if __name__ == "__main__":
    unittest.main()
