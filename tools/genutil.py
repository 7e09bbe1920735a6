"""Shared plumbing of the table generators in tools/: argument handling,
error exits and writing (or, with --check, comparing) the generated files."""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args(doc):
    ap = argparse.ArgumentParser(description=doc.strip().splitlines()[0])
    ap.add_argument("--check", action="store_true",
                    help="write nothing; exit 1 when an output is out of date")
    return ap.parse_args()


def fail(prog, msg):
    sys.stderr.write("%s: %s\n" % (prog, msg))
    sys.exit(2)


def write_outputs(prog, outputs, check):
    """outputs: (path, text) pairs. Writes the texts that differ from the
    files, or with check only reports them. Returns the exit status."""
    stale = []
    for path, text in outputs:
        try:
            with open(path, encoding="ascii") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current == text:
            continue
        stale.append(path)
        if not check:
            with open(path, "w", encoding="ascii") as f:
                f.write(text)
    if check and stale:
        for path in stale:
            sys.stderr.write("%s: %s is out of date\n" % (prog, os.path.relpath(path, ROOT)))
        return 1
    return 0
