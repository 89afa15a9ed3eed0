#!/usr/bin/env python3
"""bench/compare against stand-in zem binaries: one that round-trips (by
copying) and several that break in the ways a real build can.

Run: python3 -m unittest discover -s bench/tests
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

COMPARE = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "compare")

# The stand-ins take zem's command line: options, source, destination.
PROLOGUE = """#!/bin/sh
dec=0
while :; do case "$1" in /d) dec=1; shift;; /*) shift;; *) break;; esac; done
"""
GOOD = PROLOGUE + 'cp "$1" "$2"\n'
CASES = [
    # (what goes wrong, decoder/encoder body, what the report must say)
    ("decoded output one byte longer",
     'if [ $dec = 1 ]; then { cat "$1"; printf x; } > "$2"; '
     'else cp "$1" "$2"; fi\n', "differs from the original"),
    ("one byte changed",
     'if [ $dec = 1 ]; then { printf Q; tail -c +2 "$1"; } > "$2"; '
     'else cp "$1" "$2"; fi\n', "first difference at byte 0"),
    # zem reports fatal errors on stdout and exits 0
    ("no output, exit status 0",
     'echo "Invalid option."; exit 0\n', "wrote no output file"),
    ("decoder writes nothing",
     'if [ $dec = 1 ]; then exit 0; fi; cp "$1" "$2"\n', "no decoded file"),
    ("crash", 'kill -SEGV $$\n', "exited with status"),
]


def write_exe(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def snapshot(folder):
    out = {}
    for d, _, files in os.walk(folder):
        for name in files:
            p = os.path.join(d, name)
            st = os.stat(p)
            with open(p, "rb") as f:
                out[p] = (hashlib.sha256(f.read()).hexdigest(), st.st_mtime)
    return sorted(out.items()), sorted(os.listdir(folder))


class CompareTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="compare-test-")
        self.corpus = os.path.join(self.tmp, "corpus")
        os.makedirs(os.path.join(self.corpus, "sub"))
        with open(os.path.join(self.corpus, "text"), "wb") as f:
            f.write(b"the quick brown fox jumps over the lazy dog\n" * 300)
        with open(os.path.join(self.corpus, "sub", "bin"), "wb") as f:
            f.write(bytes((i * 7919) % 256 for i in range(5000)))
        self.out = os.path.join(self.tmp, "out")
        os.makedirs(self.out)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_compare(self, zem_text, *extra, env=None):
        zem = os.path.join(self.tmp, "zem")
        write_exe(zem, zem_text)
        argv = [sys.executable, COMPARE, "--zem", zem, "--tmp", self.tmp,
                "--svg", os.path.join(self.out, "plot.svg"),
                "--json", os.path.join(self.out, "all.json")]
        return subprocess.run(argv + list(extra) + [self.corpus],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env)

    def test_full_run_reports_every_input_and_leaves_the_corpus_alone(self):
        before = snapshot(self.corpus)
        r = self.run_compare(GOOD, "--compressors", "zem,bzip2", "--runs", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(snapshot(self.corpus), before)
        md = r.stdout
        # the copying stand-in stores 8 bits per byte, bzip2 far fewer
        self.assertRegex(md, r"\| zem \| 18,?\d{3} \| 8\.000 \|")
        self.assertRegex(md, r"\| bzip2 -9 \| [\d,]+ \(0\.\d+×\) \| \d\.\d+ \(0\.\d+×\)")
        for heading in ("Every file compressed on its own: 2 files",
                        "One tar of everything", "Start-up cost"):
            self.assertIn(heading, md)
        self.assertIn("| corpus/sub/bin | 5,000 |", md)
        with open(os.path.join(self.out, "all.json")) as f:
            results = json.load(f)["results"]
        sizes = {(x["compressor"], x["input"]): x for x in results}
        self.assertEqual(sizes[("zem", "corpus/text")]["out_bytes"], 13200)
        self.assertEqual(sizes[("zem", "2-byte file")]["in_bytes"], 2)
        tar = [x for x in results if x["group"] == "tar"]
        self.assertEqual(len(tar), 2)
        self.assertGreater(tar[0]["in_bytes"], 18500)
        if shutil.which("gnuplot"):
            with open(os.path.join(self.out, "plot.svg")) as f:
                svg = f.read()
            self.assertIn("<svg", svg)
            self.assertIn("bzip2 -9", svg)
        # the temporary folder is gone after a successful run
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         ["corpus", "out", "zem"])

    def test_an_old_build_is_measured_beside_the_current_one(self):
        # the old stand-in doubles every file, so its row cannot be the new one's
        old = os.path.join(self.tmp, "zem-old")
        write_exe(old, PROLOGUE + 'if [ $dec = 1 ]; then head -c $(($(wc -c < "$1") / 2)) "$1" > "$2"; '
                  'else cat "$1" "$1" > "$2"; fi\n')
        r = self.run_compare(GOOD, "--zem-old", old, "--compressors", "zem,zem-old",
                             "--runs", "1", "--no-tar")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\| zem \| 18,?\d{3} \| 8\.000 \|")
        self.assertRegex(r.stdout, r"\| zem \(old\) \| 36,400 \(2\.00×\) \| 16\.000 \(2\.00×\)")
        self.assertIn("zem (old): `%s`" % old, r.stdout)
        # without --zem-old the key is skipped quietly
        r = self.run_compare(GOOD, "--compressors", "zem,zem-old", "--runs", "1",
                             "--no-tar", "--no-startup")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("zem (old)", r.stdout)

    def test_broken_round_trips_fail_loudly(self):
        for what, body, message in CASES:
            with self.subTest(what):
                r = self.run_compare(PROLOGUE + body, "--compressors", "zem",
                                     "--runs", "1", "--no-tar", "--no-startup")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("| zem |", r.stdout)

    def test_missing_peers_are_skipped_with_a_line(self):
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        for tool in ("tar", "true", "bzip2", "cp"):
            os.symlink(shutil.which(tool), os.path.join(bindir, tool))
        env = dict(os.environ, PATH=bindir)
        r = self.run_compare(GOOD, "--compressors", "zem,xz,bzip2", "--quick",
                             "--no-tar", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("skipped xz -9e: xz not found", r.stderr)
        self.assertIn("skipped the plot: gnuplot not found", r.stderr)
        self.assertIn("| bzip2 -9 |", r.stdout)
        self.assertNotIn("| xz -9e |", r.stdout)

    def test_threaded_run_passes_t0_both_ways_and_adds_wall_times(self):
        # the stand-in refuses to run unless it was given /t0
        body = ('case " $* " in *" /t0 "*) ;; *) exit 1;; esac\n'
                "for a; do case $a in /*) shift;; *) break;; esac; done\n"
                'cp "$1" "$2"\n')
        r = self.run_compare("#!/bin/sh\n" + body, "--threaded", "--compressors",
                             "zem-t0,xz-T0", "--quick", "--no-startup")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("| zem /t0 |", r.stdout)
        self.assertIn("encode wall s | decode wall s |", r.stdout)
        if shutil.which("xz"):
            self.assertIn("| xz -T0 -9e |", r.stdout)

    def test_zpaq_m5_limit_skips_only_large_inputs(self):
        if not shutil.which("zpaq"):
            self.skipTest("zpaq not installed")
        r = self.run_compare(GOOD, "--compressors", "zem,zpaq-m5", "--quick",
                             "--zpaq-m5-limit", "10k", "--no-startup")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("skipped zpaq -m5 on corpus/text", r.stderr)
        self.assertNotIn("skipped zpaq -m5 on corpus/sub/bin", r.stderr)
        # a total over a partial set of files would mislead
        self.assertIn("| zpaq -m5 | skipped (input over size limit)", r.stdout)


if __name__ == "__main__":
    unittest.main()
