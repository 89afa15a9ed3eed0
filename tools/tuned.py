"""Reads the tuned-entries file that `zem_tune emit` writes, for the two
table generators: lines "table i j k numerator", '#' lines are notes."""

import sys


def load(argv):
    """(path, {(table, i, j, k): numerator}, notes) from ["--tuned", path] or []."""
    if not argv:
        return None, {}, []
    if len(argv) != 2 or argv[0] != "--tuned":
        sys.exit("usage: [--tuned FILE]")
    path = argv[1]
    entries, notes = {}, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if line.startswith("#"):
                notes.append(line[1:].strip())
                continue
            name, i, j, k, v = line.split()
            entries[(name, int(i), int(j), int(k))] = int(v)
    return path, entries, notes


def comment(path, notes):
    lines = [f"// The open entries come from {path}:"]
    lines += [f"//   {n}" for n in notes if not n.startswith("Open table entries")]
    return lines
