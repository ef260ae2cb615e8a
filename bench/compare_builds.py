#!/usr/bin/env python3
"""Compares two builds of tiff2dpx on a set of TIFFs: exit status, standard output, standard
error and the DPX bytes (the creation time, bytes 136 to 159, masked) at -bi 10, 12 and 16.
Both builds run with the same input and output paths, one after the other, so that the
messages that name them agree.

    /usr/bin/python3 bench/compare_builds.py --old OLD/tiff2dpx --new build/release/tiff2dpx \
        DIR_OR_FILE... [--jobs 8]

Prints one line per difference and a count of the files and runs compared; exits 1 on any
difference. TIFF fixtures of the tests are collected with TIFF2DPX_COLLECT_FIXTURES=<dir>
(tests/tiff_builder.h).
"""
import argparse
import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

DEPTHS = (10, 12, 16)


def dpx_digest(path):
    if not os.path.exists(path):
        return None
    h = hashlib.sha256()
    with open(path, "rb") as f:
        head = bytearray(f.read(8192))
        if len(head) >= 160:
            head[136:160] = b"\0" * 24
        h.update(head)
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def run(exe, depth, tif, out):
    if os.path.exists(out):
        os.remove(out)
    p = subprocess.run([exe, "-bi", str(depth), tif, out], capture_output=True, timeout=600)
    result = (p.returncode, p.stdout, p.stderr, dpx_digest(out))
    if os.path.exists(out):
        os.remove(out)
    return result


def compare(args, tif, scratch):
    problems = []
    out = os.path.join(scratch, "out.dpx")
    for depth in DEPTHS:
        old = run(args.old, depth, tif, out)
        new = run(args.new, depth, tif, out)
        for what, a, b in zip(("exit status", "stdout", "stderr", "DPX"), old, new):
            if a != b:
                shown = (a, b) if what == "exit status" else (
                    (a[-300:], b[-300:]) if isinstance(a, bytes) else (a, b))
                problems.append(f"{tif} -bi {depth}: {what} differs: old {shown[0]!r} "
                                f"new {shown[1]!r}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    files = []
    for p in args.paths:
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                files += [os.path.join(root, n) for n in sorted(names) if not n.endswith(".dpx")]
        else:
            files.append(p)
    scratch_root = tempfile.mkdtemp(prefix="tiff2dpx-compare-")
    problems = []
    try:
        def one(i_tif):
            i, tif = i_tif
            scratch = os.path.join(scratch_root, str(i % args.jobs) + "-" + str(i))
            os.mkdir(scratch)
            try:
                return compare(args, tif, scratch)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for found in pool.map(one, enumerate(files)):
                problems += found
    finally:
        shutil.rmtree(scratch_root, ignore_errors=True)
    for p in problems:
        print(p)
    print(f"{len(files)} files, {len(files) * len(DEPTHS)} runs of each build compared: "
          f"{len(problems)} differences")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
