#!/usr/bin/env python3
"""Speed and memory of tiff2dpx against copying the file and against other converters.

Generates its TIFFs once into a cache outside the repository (~/.cache/tiff2dpx-bench, or
$TIFF2DPX_BENCH_CACHE), then times whole processes: each round runs every command once, in
turn, so that they share the machine's state; the output is removed before each run. Prints
medians, ratios to cp and to each peer, peak resident memory, the SHA-256 of every DPX that
tiff2dpx wrote, and how the cost grows with pixels and strips.

    /usr/bin/python3 bench/bench.py --tiff2dpx build/release/tiff2dpx [--rounds 9] [--quick]
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np
import tifffile

CACHE = os.environ.get("TIFF2DPX_BENCH_CACHE", os.path.expanduser("~/.cache/tiff2dpx-bench"))

# name: (width, height, samples, bits, rows per strip, byte order)
MAIN = {
    "rgb16-le-r1": (6000, 4000, 3, 16, 1, "<"),
    "rgb16-be-r16": (6000, 4000, 3, 16, 16, ">"),
    "rgb16-le-one": (6000, 4000, 3, 16, 4000, "<"),
    "rgb8-le-r2": (6000, 4000, 3, 8, 2, "<"),
    "grey16-le-r8": (6000, 4000, 1, 16, 8, "<"),
}
GROWTH = {
    "mp1": (1224, 816, 3, 16, 1, "<"),
    "mp6": (3000, 2000, 3, 16, 1, "<"),
    "mp24": (6000, 4000, 3, 16, 1, "<"),
    "mp96": (12000, 8000, 3, 16, 1, "<"),
    "mp24-r64": (6000, 4000, 3, 16, 64, "<"),
    "tall50k": (200, 50000, 3, 16, 1, "<"),
    "tall100k": (200, 100000, 3, 16, 1, "<"),
}


def tiff_path(name, spec):
    w, h, spp, bits, rps, order = spec
    path = os.path.join(CACHE, f"{name}-{w}x{h}.tif")
    if not os.path.exists(path):
        # In a child process, so that this one stays small while it measures.
        subprocess.check_call([sys.executable, __file__, "--generate", path, name] +
                              [str(v) for v in spec])
    return path


def generate(path, name, w, h, spp, bits, rps, order):
    os.makedirs(CACHE, exist_ok=True)
    rng = np.random.default_rng(len(name))
    shape = (h, w, spp) if spp == 3 else (h, w)
    dtype = np.uint8 if bits == 8 else np.uint16
    a = rng.integers(0, 1 << bits, size=shape, dtype=np.uint64).astype(dtype)
    tifffile.imwrite(path + ".part", a, photometric="rgb" if spp == 3 else "minisblack",
                     byteorder=order, rowsperstrip=rps, compression=None)
    os.replace(path + ".part", path)


def peers(inp, out):
    """The other converters, where installed, writing a 10-bit DPX of the same file."""
    cands = {
        "imagemagick": ["/usr/bin/convert", inp, "-depth", "10", out],
        "graphicsmagick": ["/usr/bin/gm", "convert", inp, "-depth", "10", out],
        "oiiotool": ["/usr/bin/oiiotool", inp, "-d", "uint10", "-o", out],
        "ffmpeg": ["/usr/bin/ffmpeg", "-y", "-v", "error", "-i", inp, "-pix_fmt", "gbrp10le", out],
    }
    return {k: v for k, v in cands.items() if os.access(v[0], os.X_OK)}


def run_once(cmd, out):
    if os.path.exists(out):
        os.remove(out)
    t0 = time.perf_counter()
    status = subprocess.call(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"failed ({status}): {' '.join(cmd)}")
    return elapsed


def peak_rss_kib(cmd, out):
    """Peak resident memory of one run, measured by GNU time in a run of its own: a child
    forked from this Python process would count the interpreter's pages too."""
    if os.path.exists(out):
        os.remove(out)
    report = os.path.join(os.path.dirname(out), "rss.txt")
    subprocess.check_call(["/usr/bin/time", "-f", "%M", "-o", report] + cmd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        return int(f.read().split()[-1])


def measure(commands, rounds):
    """commands: label -> (argv, out). Returns label -> (median seconds, peak KiB)."""
    times = {k: [] for k in commands}
    peak = {k: peak_rss_kib(cmd, out) for k, (cmd, out) in commands.items()}  # also warms up
    for _ in range(rounds):
        for label, (cmd, out) in commands.items():
            times[label].append(run_once(cmd, out))
    return {k: (statistics.median(v), peak[k]) for k, v in times.items()}


def sha256(path):
    """Of the whole DPX file but its creation time (bytes 136 to 159), which differs per run."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        head = bytearray(f.read(8192))
        head[136:160] = bytes(24)
        h.update(head)
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def checksums_only(exe, scratch, files):
    for name, spec in files:
        inp = tiff_path(name, spec)
        for d in (10, 12, 16):
            out = os.path.join(scratch, "check.dpx")
            run_once([exe, "-bi", str(d), inp, out], out)
            print(f"  {name} -bi {d}: {sha256(out)}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--generate":
        path, name, *spec = sys.argv[2:]
        generate(path, name, *[int(v) for v in spec[:5]], spec[5])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--tiff2dpx", required=True)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--quick", action="store_true", help="the first file only, no peers' growth")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--checksums-only", action="store_true",
                    help="only the SHA-256 of each output, to compare two builds")
    args = ap.parse_args()
    exe = os.path.abspath(args.tiff2dpx)
    scratch = os.path.join(CACHE, "out")
    os.makedirs(scratch, exist_ok=True)

    if args.checksums_only:
        checksums_only(exe, scratch, list(MAIN.items()))
        return 0

    checksums = []
    main_files = list(MAIN.items())[:1] if args.quick else list(MAIN.items())
    for name, spec in main_files:
        inp = tiff_path(name, spec)
        w, h, spp, bits, rps, _ = spec
        strip_mib = w * spp * bits / 8 * rps / 2**20
        cmds = {"cp": (["cp", inp, os.path.join(scratch, "copy.tif")],
                       os.path.join(scratch, "copy.tif"))}
        for d in (10, 12, 16):
            out = os.path.join(scratch, f"t2d-{d}.dpx")
            cmds[f"tiff2dpx -bi {d}"] = ([exe, "-bi", str(d), inp, out], out)
        if not args.no_peers:
            for peer, cmd in peers(inp, os.path.join(scratch, "peer.dpx")).items():
                cmds[peer] = (cmd, cmd[-1])
        res = measure(cmds, args.rounds)
        cp = res["cp"][0]
        t10 = res["tiff2dpx -bi 10"][0]
        print(f"\n{name}: {w} x {h}, {spp} x {bits} bits, {rps} rows per strip "
              f"(strip buffer {strip_mib:.2f} MiB), median of {args.rounds}")
        print(f"  {'command':18}{'median ms':>10}{'x cp':>8}{'peer/t2d10':>12}{'peak RSS MiB':>14}")
        for label, (t, rss) in res.items():
            vs = f"{t / t10:.2f}" if label not in ("cp",) and not label.startswith("tiff2dpx") else ""
            print(f"  {label:18}{t * 1000:10.1f}{t / cp:8.2f}{vs:>12}{rss / 1024:14.1f}")
        fastest = min((v[0] for k, v in res.items() if k != "cp" and not k.startswith("tiff2dpx")),
                      default=None)
        if fastest:
            print(f"  tiff2dpx -bi 10 is {fastest / t10:.2f} x faster than the fastest peer")
        for d in (10, 12, 16):
            checksums.append(f"  {name} -bi {d}: {sha256(os.path.join(scratch, f't2d-{d}.dpx'))}")

    print("\nSHA-256 of the DPX files written by tiff2dpx (creation time masked)")
    print("\n".join(checksums))

    if not args.quick:
        print("\ncost growth (tiff2dpx -bi 10)")
        print(f"  {'file':12}{'pixels':>14}{'strips':>8}{'median ms':>11}{'ms/MP':>8}{'peak RSS MiB':>14}")
        cmds = {}
        for name, spec in GROWTH.items():
            inp = tiff_path(name, spec)
            out = os.path.join(scratch, f"grow-{name}.dpx")
            cmds[name] = ([exe, "-bi", "10", inp, out], out)
        res = measure(cmds, max(3, args.rounds // 2))
        for name, spec in GROWTH.items():
            w, h, _, _, rps, _ = spec
            t, rss = res[name]
            mp = w * h / 1e6
            print(f"  {name:12}{w * h:14,}{-(-h // rps):8}{t * 1000:11.1f}{t * 1000 / mp:8.2f}"
                  f"{rss / 1024:14.1f}")
        print(f"  tall image, twice the rows: {res['tall100k'][0] / res['tall50k'][0]:.2f} x the time")
        print(f"  24 MP, 1 against 64 rows per strip: {res['mp24'][0] / res['mp24-r64'][0]:.2f} x the time")
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
