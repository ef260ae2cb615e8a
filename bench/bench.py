#!/usr/bin/env python3
"""Speed and memory of tiff2dpx against copying the file and against other converters.

Generates its TIFFs once into a cache outside the repository (~/.cache/tiff2dpx-bench, or
$TIFF2DPX_BENCH_CACHE), then times whole processes: each round runs every command once, in
turn, so that they share the machine's state; the output is removed before each run. Prints
medians, ratios to cp and to each peer, peak resident memory, the SHA-256 of every DPX that
tiff2dpx wrote, and how the cost grows with pixels and strips.

Groups, chosen with --only (all of them by default, main alone with --quick):
  main         6000 x 4000 random-pixel files against cp and the peers, with checksums
  growth       cost against pixels and strips
  layouts      one photo-like 6000 x 4000 image as 1, 16, 64 rows per strip, one strip and
               grey, plus 20000 x 20000 in one strip (2.4 GB) and 10 x 20,000,000 grey in 20
               million strips: time to cp, peak RSS, linearity
  compression  the same image as Deflate, LZW, ZSTD and LZMA (horizontal predictor) and
               PackBits, at 1, 2, 4 and 8 cores by affinity, against the same picture
               uncompressed and against GraphicsMagick, ImageMagick and OpenImageIO (at the same
               cores); Deflate and LZW at each core count against their decode floor (inflating
               the strips with libdeflate, and our LZW run at one core less the uncompressed
               run, spread over the cores, plus the uncompressed run at those cores). A
               compression the program refuses is shown as not converted.
  streams      the same picture as vips and tiffcp write it with ZSTD, LZMA, WebP and Deflate
               (the issue on streams' files), each against libtiff's uncompressed copy of it
               (the same DPX at -bi 10 and 16), at each core count, WebP against
               GraphicsMagick, and vips' Deflate at 4 cores against 1
  orientation  the same image with Orientation 6 against Orientation 1; a tall, narrow 8-bit
               RGB image (10 x 10,000,000) at both, whose peak RSS must stay within 8 MiB
  tiles        the same image in 256 x 256 tiles and as separate planes (in strips and in
               tiles), uncompressed and Deflate with the predictor, at 1, 2, 4 and 8 cores,
               against the strips of the same compression (time within 1.2 x, peak RSS within
               8 MiB at one core and 2 MiB more a worker above it)
               and against ImageMagick, GraphicsMagick and OpenImageIO
  colour       the same image as 8-bit JPEG (quality 90, strips of 16 rows and 256 x 256 tiles)
               and as half floats (Deflate, Predictor 3), at 1, 2, 4 and 8 cores, against the
               16-bit picture uncompressed and GraphicsMagick, ImageMagick and OpenImageIO
  million      16384 x 16384 8-bit grey in 16 x 16 tiles, uncompressed, Deflate and JPEG, at
               Orientation 1 and 6, against the same picture in strips; each run stopped after
               --timeout seconds and reported as timed out

Every group but main and growth prints the peak RSS of each run (GNU time); the compression,
colour and tiles groups also print their figures as Markdown tables.

    /usr/bin/python3 bench/bench.py --tiff2dpx build/release/tiff2dpx [--rounds 9] [--quick]
        [--only main,growth,layouts,compression,streams,orientation,tiles,colour,million]
        [--cores 1,2,4,8] [--timeout 60] [--no-peers]
"""
import argparse
import hashlib
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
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


def tiff_path(name, geom):
    w, h, spp, bits, rps, order = geom
    path = os.path.join(CACHE, f"{name}-{w}x{h}.tif")
    if not os.path.exists(path):
        # In a child process, so that this one stays small while it measures.
        subprocess.check_call([sys.executable, __file__, "--generate", path, name] +
                              [str(v) for v in geom])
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
    for name, geom in files:
        inp = tiff_path(name, geom)
        for d in (10, 12, 16):
            out = os.path.join(scratch, "check.dpx")
            run_once([exe, "-bi", str(d), inp, out], out)
            print(f"  {name} -bi {d}: {sha256(out)}")


# Photo-like pixels: smooth gradients and blobs, clipped highlights and shadows, sensor noise.
# Random bytes would not compress like a photograph, so the compression group uses these.
PHOTO_SEED = 20240601
PHOTO_BAND = 16  # rows drawn at once; the noise of each band has its own seed, so any size
                 # of image is made in little memory and the same pixels come out every time
BIG = (20000, 20000)

# name: (width, height, samples, rows per strip, orientation tag or 0 for none)
LAYOUTS = {
    "1 row/strip": ("photo-rgb16-r1", (6000, 4000, 3, 1, 0)),
    "16 rows/strip": ("photo-rgb16-r16", (6000, 4000, 3, 16, 0)),
    "64 rows/strip": ("photo-rgb16-r64", (6000, 4000, 3, 64, 0)),
    "one strip": ("photo-rgb16-one", (6000, 4000, 3, 4000, 0)),
    "grey one strip": ("photo-grey16-one", (6000, 4000, 1, 4000, 0)),
}
BIG_FILE = ("photo-rgb16-big-one", (BIG[0], BIG[1], 3, BIG[1], 0))
# 8-bit grey, one row a strip: 20 million strips in a 360 MB file, whose strip tables alone are
# 160 MB; memory must not grow with them.
MANY_STRIPS = (10, 20_000_000)
ORIENTED = {
    "Orientation 1": ("photo-rgb16-one-o1", (6000, 4000, 3, 4000, 1)),
    "Orientation 6": ("photo-rgb16-one-o6", (6000, 4000, 3, 4000, 6)),
}
# A quarter turn of a tall, narrow picture: each stored column is one shown row of 10,000,000
# pixels. name: (width, height, rows per strip, orientation), 8-bit RGB
TALL = {
    "Orientation 1": ("tall-rgb8-o1", (10, 10_000_000, 1024, 1)),
    "Orientation 6": ("tall-rgb8-o6", (10, 10_000_000, 1024, 6)),
}
# label: (tiffcp -c argument, target speed-up over the fastest peer)
COMPRESSIONS = {
    "Deflate+predictor": ("zip:2", 1.5),
    "LZW+predictor": ("lzw:2", 2.0),
    "PackBits": ("packbits", 3.0),
    "ZSTD+predictor": ("zstd:2", None),
    "LZMA+predictor": ("lzma:2", None),
}
COMPRESSED_RPS = 16
RSS_TARGET_MIB = 8
# Above one core, each decode worker may hold its blocks in flight besides.
RSS_WORKER_MIB = 2


def rss_target_mib(cores):
    return RSS_TARGET_MIB + (RSS_WORKER_MIB * cores if cores > 1 else 0)
REFUSED = 45  # the program's status for an image it cannot convert
TIMED_OUT = -1000  # a run stopped by the bench's time-out
CORES = (1, 2, 4, 8)  # the core counts of the compression, colour and tiles groups, by affinity
DEFAULT_TIMEOUT = 60.0


def photo_band(y0, rows, w, h, spp):
    xs = ((np.arange(w, dtype=np.float32) + 0.5) / w)[None, :, None]
    ys = ((np.arange(y0, y0 + rows, dtype=np.float32) + 0.5) / h)[:, None, None]
    phase = np.array([0.0, 0.13, 0.31], dtype=np.float32)
    tint = np.array([1.0, 0.92, 0.78], dtype=np.float32)
    v = 0.15 + 0.7 * (1 - ys) * tint                       # sky to ground
    v = v + 0.18 * np.sin(2 * np.pi * (1.7 * xs + phase)) * np.cos(2 * np.pi * (1.1 * ys + phase))
    for cx, cy, r, amp in ((0.3, 0.25, 0.12, 0.45), (0.72, 0.6, 0.2, -0.35), (0.5, 0.85, 0.08, 0.5)):
        v = v + amp * tint[::-1] * np.exp(-((xs - cx) / r) ** 2) * np.exp(-((ys - cy) / r) ** 2)
    rng = np.random.default_rng([PHOTO_SEED, y0 // PHOTO_BAND])
    v = v * 65535 + rng.standard_normal((rows, w, 3), dtype=np.float32) * 60
    a = np.clip(v, 0, 65535).astype("<u2")
    return a if spp == 3 else np.ascontiguousarray(a[:, :, 1])


def write_photo_tiff(path, w, h, spp, rps, orientation):
    """A little-endian uncompressed TIFF written band by band: the header, the IFD and the strip
    tables first, whose values are known beforehand, then the pixels."""
    row = w * spp * 2
    n = -(-h // rps)
    offsets_at_data = np.arange(n, dtype=np.uint64) * rps * row
    counts = np.minimum(rps, h - np.arange(n) * rps).astype("<u4") * row
    tags = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, spp, [16] * spp), (259, 3, 1, 1),
            (262, 3, 1, 2 if spp == 3 else 1), (273, 4, n, None), (274, 3, 1, orientation),
            (277, 3, 1, spp), (278, 4, 1, rps), (279, 4, n, counts), (284, 3, 1, 1)]
    tags = [t for t in tags if t[0] != 274 or orientation]
    ifd_end = 8 + 2 + 12 * len(tags) + 4
    extra = bytearray()
    data_start = ifd_end + (6 if spp == 3 else 0) + (8 * n if n > 1 else 0)
    data_start = (data_start + 15) // 16 * 16
    assert data_start + h * row < 2**32
    offsets = (offsets_at_data + data_start).astype("<u4")
    entries = bytearray()
    for tag, typ, count, value in tags:
        if tag == 273:
            value = offsets
        size = {3: 2, 4: 4}[typ]
        if isinstance(value, np.ndarray) or isinstance(value, list):
            raw = (np.asarray(value, dtype="<u2" if typ == 3 else "<u4")).tobytes()
        else:
            raw = struct.pack("<H" if typ == 3 else "<I", value)
        if count * size <= 4:
            entries += struct.pack("<HHI", tag, typ, count) + raw.ljust(4, b"\0")
        else:
            entries += struct.pack("<HHII", tag, typ, count, ifd_end + len(extra))
            extra += raw
    head = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(tags)) + entries + bytes(4)
    head = (head + extra).ljust(data_start, b"\0")
    with open(path + ".part", "wb") as f:
        f.write(head)
        for y0 in range(0, h, PHOTO_BAND):
            f.write(photo_band(y0, min(PHOTO_BAND, h - y0), w, h, spp).tobytes())
    os.replace(path + ".part", path)


def write_tall_tiff(path, w, h, rps, orientation):
    """A little-endian uncompressed 8-bit RGB TIFF of random pixels, written band by band."""
    row = w * 3
    n = -(-h // rps)
    tags = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, None), (259, 3, 1, 1), (262, 3, 1, 2),
            (273, 4, n, None), (274, 3, 1, orientation), (277, 3, 1, 3), (278, 4, 1, rps),
            (279, 4, n, None), (284, 3, 1, 1)]
    ifd_end = 8 + 2 + 12 * len(tags) + 4
    bits_at = ifd_end
    offsets_at = bits_at + 8
    counts_at = offsets_at + 4 * n
    data_start = (counts_at + 4 * n + 15) // 16 * 16
    assert data_start + h * row < 2**32
    offsets = (np.arange(n, dtype=np.uint64) * rps * row + data_start).astype("<u4")
    counts = (np.minimum(rps, h - np.arange(n) * rps) * row).astype("<u4")
    pointers = {258: bits_at, 273: offsets_at, 279: counts_at}
    entries = bytearray()
    for tag, typ, count, value in tags:
        if tag in pointers:
            entries += struct.pack("<HHII", tag, typ, count, pointers[tag])
        elif typ == 3:
            entries += struct.pack("<HHIH2x", tag, typ, count, value)
        else:
            entries += struct.pack("<HHII", tag, typ, count, value)
    head = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(tags)) + entries + bytes(4)
    head += struct.pack("<HHH2x", 8, 8, 8) + offsets.tobytes() + counts.tobytes()
    head = head.ljust(data_start, b"\0")
    rng = np.random.default_rng(orientation)
    with open(path + ".part", "wb") as f:
        f.write(head)
        band = 1 << 16
        for y0 in range(0, h, band):
            f.write(rng.integers(0, 256, size=min(band, h - y0) * row, dtype=np.uint8).tobytes())
    os.replace(path + ".part", path)


def generated_path(name, geom, flag):
    """The cached file of `name`, made once by this script run with `flag` in a child process."""
    w, h = geom[:2]
    path = os.path.join(CACHE, f"{name}-{w}x{h}.tif")
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        print(f"  (making {os.path.basename(path)} once)", flush=True)
        subprocess.check_call([sys.executable, __file__, flag, path] + [str(v) for v in geom])
    return path


def tall_path(name, geom):
    return generated_path(name, geom, "--generate-tall")


def photo_path(name, geom):
    return generated_path(name, geom, "--generate-photo")


def write_many_strips(path):
    """A grey TIFF of MANY_STRIPS with one row a strip, written directly: the pixels, then the
    StripOffsets and StripByteCounts tables (LONG), then the directory."""
    w, h = MANY_STRIPS
    pixels = (np.arange(w * h, dtype=np.uint64) * 2654435761 >> 24).astype(np.uint8)
    offsets = (8 + np.arange(h, dtype=np.uint64) * w).astype("<u4")
    offsets_at = 8 + pixels.nbytes
    counts_at = offsets_at + offsets.nbytes
    ifd = counts_at + 4 * h
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, h, offsets_at), (277, 3, 1, 1), (278, 4, 1, 1), (279, 4, h, counts_at)]
    with open(path + ".part", "wb") as f:
        f.write(b"II" + struct.pack("<HI", 42, ifd))
        f.write(pixels.tobytes())
        f.write(offsets.tobytes())
        f.write(np.full(h, w, dtype="<u4").tobytes())
        f.write(struct.pack("<H", len(entries)))
        for tag, kind, count, value in entries:
            f.write(struct.pack("<HHIHH" if kind == 3 else "<HHII", tag, kind, count,
                                *((value, 0) if kind == 3 else (value,))))
        f.write(struct.pack("<I", 0))
    os.replace(path + ".part", path)


def many_strips_path():
    path = os.path.join(CACHE, f"grey8-r1-{MANY_STRIPS[0]}x{MANY_STRIPS[1]}.tif")
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        print(f"  (making {os.path.basename(path)} once)", flush=True)
        subprocess.check_call([sys.executable, __file__, "--generate-strips", path])
    return path


def compressed_path(label):
    """Compressed by libtiff's tiffcp from the uncompressed 16-row file (no encoder of LZW or
    PackBits without imagecodecs, which Debian's tifffile lacks here)."""
    arg = COMPRESSIONS[label][0]
    path = os.path.join(CACHE, f"photo-rgb16-{arg.replace(':', '-p')}-r{COMPRESSED_RPS}-6000x4000.tif")
    if not os.path.exists(path):
        src = photo_path(*LAYOUTS["16 rows/strip"])
        subprocess.check_call(["tiffcp", "-c", arg, "-r", str(COMPRESSED_RPS), src, path + ".part"])
        os.replace(path + ".part", path)
    return path


# The tiles group: label -> (tifffile keywords), all from the 16-rows-a-strip photo, each
# compression's strips made by the same writer as its tiles and planes.
BLOCK_LAYOUTS = {
    "strips of 16 rows": dict(rowsperstrip=16),
    "256 x 256 tiles": dict(tile=(256, 256)),
    "separate planes, strips of 16 rows": dict(planarconfig="separate", rowsperstrip=16),
    "separate planes, 256 x 256 tiles": dict(planarconfig="separate", tile=(256, 256)),
}
BLOCK_CODINGS = {
    "uncompressed": dict(),
    "Deflate+predictor": dict(compression="zlib", predictor=True),
}
BLOCK_TIME_TARGET = 1.2


def block_file_name(layout, coding):
    slug = lambda t: re.sub("[^a-z0-9]+", "-", t.lower()).strip("-")
    return os.path.join(CACHE, f"photo-rgb16-{slug(layout)}-{slug(coding)}-6000x4000.tif")


def write_block_files():
    """Every file of the tiles group that is missing, by tifffile from the photo."""
    a = tifffile.imread(photo_path(*LAYOUTS["16 rows/strip"]))
    for layout, lkw in BLOCK_LAYOUTS.items():
        for coding, ckw in BLOCK_CODINGS.items():
            path = block_file_name(layout, coding)
            if os.path.exists(path):
                continue
            data = np.moveaxis(a, 2, 0) if lkw.get("planarconfig") == "separate" else a
            tifffile.imwrite(path + ".part", data, photometric="rgb", metadata=None,
                             **lkw, **ckw)
            os.replace(path + ".part", path)


def block_path(layout, coding):
    path = block_file_name(layout, coding)
    if not os.path.exists(path):
        photo_path(*LAYOUTS["16 rows/strip"])
        print("  (making the tiled and planar files once)", flush=True)
        subprocess.check_call([sys.executable, __file__, "--generate-blocks"])
    return path


def cpu_set(n):
    """The first n CPUs this process may use; None for all of them."""
    if not n:
        return None
    mine = sorted(os.sched_getaffinity(0))
    if n > len(mine):
        raise SystemExit(f"{n} cores asked for, {len(mine)} available")
    return set(mine[:n])


def cpu_text(cpus):
    return ",".join(str(c) for c in sorted(cpus)) if cpus else "all"


def run_rss(cmd, out, report, cpus=None, timeout=None):
    """run_rss_once, again where GNU time left no figure (seen once in a busy machine)."""
    for _ in range(2):
        got = run_rss_once(cmd, out, report, cpus, timeout)
        if got is not None:
            return got
    raise SystemExit(f"no peak RSS from GNU time: {' '.join(cmd)}")


def run_rss_once(cmd, out, report, cpus=None, timeout=None):
    """One run: (seconds, peak RSS KiB, status). GNU time reads the RSS with wait4: a child of
    this Python process would be charged the interpreter's pages, which it had before exec.
    `cpus`: the affinity of the run (GNU time and the command inherit it). A run that outlasts
    `timeout` seconds is killed, with all it started, and has the status TIMED_OUT."""
    if os.path.exists(out):
        os.remove(out)
    if os.path.exists(report):
        os.remove(report)
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    t0 = time.perf_counter()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report] + cmd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=pin, start_new_session=True)
    try:
        status = child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, 9)
        child.wait()
        return time.perf_counter() - t0, 0, TIMED_OUT
    elapsed = time.perf_counter() - t0
    with open(report) as f:
        words = f.read().split()
    if not words or not words[-1].isdigit():
        print(f"  (no peak RSS from GNU time, status {status}: {' '.join(cmd)}; run again)")
        return None
    return elapsed, int(words[-1]), status


def measure_rounds(commands, rounds, scratch, cpus=None, timeout=None):
    """commands: label -> (argv, out). A warm-up round, then `rounds` rounds of every command
    in turn. Returns label -> {"times": [...], "rss": peak KiB over all runs, "status": s};
    a command that fails or times out in the warm-up is left out of the rounds."""
    report = os.path.join(scratch, "rss.txt")
    res = {}
    for label, (cmd, out) in commands.items():
        t, rss, status = run_rss(cmd, out, report, cpus, timeout)
        res[label] = {"times": [], "rss": rss, "status": status, "warm": t}
    for _ in range(rounds):
        for label, (cmd, out) in commands.items():
            if res[label]["status"] == 0:
                t, rss, status = run_rss(cmd, out, report, cpus, timeout)
                if status != 0:
                    raise SystemExit(f"failed ({status}) after a good run: {' '.join(cmd)}")
                res[label]["times"].append(t)
                res[label]["rss"] = max(res[label]["rss"], rss)
    return res


def median_ratio(a, b):
    """Median over rounds of a / b in the same round."""
    return statistics.median(x / y for x, y in zip(a, b))


def verdict(ok):
    return "pass" if ok else "FAIL"


def status_text(r):
    if r["status"] == REFUSED:
        return "not converted (refused)"
    if r["status"] == TIMED_OUT:
        return f"timed out after {r['warm']:.0f} s"
    return f"failed ({r['status']})"


def group_layouts(exe, scratch, rounds, quick):
    big_inp = None if quick else photo_path(*BIG_FILE)  # made before any timing
    strips_inp = None if quick else many_strips_path()
    cmds = {}
    for label, (name, geom) in LAYOUTS.items():
        inp = photo_path(name, geom)
        cmds[f"cp {label}"] = (["cp", inp, os.path.join(scratch, "copy.tif")],
                               os.path.join(scratch, "copy.tif"))
        out = os.path.join(scratch, "layout.dpx")
        cmds[label] = ([exe, "-bi", "10", inp, out], out)
    res = measure_rounds(cmds, rounds, scratch)
    print(f"\nlayouts: the same photo-like 6000 x 4000 16-bit pixels, tiff2dpx -bi 10, "
          f"median of {rounds}")
    print(f"  {'layout':16}{'strips':>7}{'median ms':>11}{'cp ms':>9}{'x cp':>7}{'peak RSS MiB':>14}")
    ratio, rss_all = {}, []
    for label, (name, geom) in LAYOUTS.items():
        r, c = res[label], res[f"cp {label}"]
        if r["status"] != 0:
            print(f"  {label:16}  {status_text(r)}")
            continue
        ratio[label] = median_ratio(r["times"], c["times"])
        rss_all.append((r["rss"], label))
        print(f"  {label:16}{-(-geom[1] // geom[3]):7}{statistics.median(r['times']) * 1000:11.1f}"
              f"{statistics.median(c['times']) * 1000:9.1f}{ratio[label]:7.2f}{r['rss'] / 1024:14.2f}")

    if big_inp and "one strip" in ratio:
        inp = big_inp
        big_rounds = max(3, rounds // 2)
        cmds = {"cp": (["cp", inp, os.path.join(scratch, "copy.tif")], os.path.join(scratch, "copy.tif")),
                "big": ([exe, "-bi", "10", inp, os.path.join(scratch, "big.dpx")],
                        os.path.join(scratch, "big.dpx"))}
        big = measure_rounds(cmds, big_rounds, scratch)
        for _, out in cmds.values():  # 4 GB that the next groups need not keep in the cache
            if os.path.exists(out):
                os.remove(out)
        r = big["big"]
        print(f"  {BIG[0]} x {BIG[1]} one strip (2.4 GB), median of {big_rounds}:", end="")
        if r["status"] != 0:
            print(f" {status_text(r)}")
        else:
            t = statistics.median(r["times"])
            per_px = t / (BIG[0] * BIG[1])
            per_px_small = statistics.median(res["one strip"]["times"]) / (6000 * 4000)
            rss_all.append((r["rss"], f"{BIG[0]} x {BIG[1]}"))
            print(f" {t * 1000:.0f} ms, {median_ratio(r['times'], big['cp']['times']):.2f} x cp "
                  f"({statistics.median(big['cp']['times']) * 1000:.0f} ms), peak RSS {r['rss'] / 1024:.2f} MiB")
            print(f"    {per_px * 1e9:.2f} ns/pixel against {per_px_small * 1e9:.2f} for 6000 x 4000 "
                  f"one strip: {per_px / per_px_small:.2f} x per pixel")

    if strips_inp:
        out = os.path.join(scratch, "strips.dpx")
        strips_rounds = 3
        many = measure_rounds({"strips": ([exe, "-bi", "10", strips_inp, out], out)},
                              strips_rounds, scratch)
        if os.path.exists(out):
            os.remove(out)
        r = many["strips"]
        label = f"{MANY_STRIPS[0]} x {MANY_STRIPS[1]} grey, one row a strip"
        print(f"  {label} (360 MB), median of {strips_rounds}:", end="")
        if r["status"] != 0:
            print(f" {status_text(r)}")
        else:
            rss_all.append((r["rss"], label))
            print(f" {statistics.median(r['times']) * 1000:.0f} ms, peak RSS {r['rss'] / 1024:.2f} MiB")

    print("  targets")
    if rss_all:
        worst = max(rss_all)
        print(f"    peak RSS <= {RSS_TARGET_MIB} MiB for every layout and size: "
              f"{verdict(worst[0] <= RSS_TARGET_MIB * 1024 and len(rss_all) == len(LAYOUTS) + (0 if quick else 2))}"
              f" (largest {worst[0] / 1024:.2f} MiB, {worst[1]})")
    if "one strip" in ratio and "1 row/strip" in ratio:
        q = ratio["one strip"] / ratio["1 row/strip"]
        print(f"    one strip within 10% of one row per strip: {verdict(abs(q - 1) <= 0.10)} ({q:.2f} x)")
    for label in ("one strip", "1 row/strip"):
        if label in ratio:
            print(f"    {label} <= 0.9 x cp: {verdict(ratio[label] <= 0.9)} ({ratio[label]:.2f} x)")


def dpx_size(path):
    with open(path, "rb") as f:
        head = f.read(784)
    order = ">" if head[:4] == b"SDPX" else "<"
    return struct.unpack(order + "II", head[772:780])


def group_orientation(exe, scratch, rounds):
    cmds = {}
    for label, (name, geom) in ORIENTED.items():
        inp = photo_path(name, geom)
        out = os.path.join(scratch, f"orient-{geom[4]}.dpx")
        cmds[label] = ([exe, "-bi", "10", inp, out], out)
    res = measure_rounds(cmds, rounds, scratch)
    print(f"\norientation: the same 6000 x 4000 16-bit RGB in one strip, tiff2dpx -bi 10, median of {rounds}")
    for label, r in res.items():
        if r["status"] != 0:
            print(f"  {label:15}{status_text(r):>12}")
            continue
        w, h = dpx_size(cmds[label][1])
        print(f"  {label:15}{statistics.median(r['times']) * 1000:10.1f} ms{r['rss'] / 1024:10.2f} MiB"
              f"   DPX {w} x {h}")
    a, b = res["Orientation 6"], res["Orientation 1"]
    if a["status"] == 0 and b["status"] == 0:
        q = median_ratio(a["times"], b["times"])
        turned = dpx_size(cmds["Orientation 6"][1]) == (4000, 6000)
        judged = verdict(q <= 3) if turned else "not judged, the output is not turned"
        print(f"  Orientation 6 takes {q:.2f} x the time of Orientation 1, target <= 3: {judged}")

    cmds = {}
    for label, (name, geom) in TALL.items():
        inp = tall_path(name, geom)
        out = os.path.join(scratch, f"tall-{geom[3]}.dpx")
        cmds[label] = ([exe, "-bi", "10", inp, out], out)
    rounds_tall = max(1, rounds // 3)
    res = measure_rounds(cmds, rounds_tall, scratch)
    w, h = TALL["Orientation 1"][1][:2]
    print(f"\norientation, tall and narrow: {w} x {h:,} 8-bit RGB, tiff2dpx -bi 10, "
          f"median of {rounds_tall}")
    for label, r in res.items():
        if r["status"] != 0:
            print(f"  {label:15}{status_text(r):>12}")
            continue
        dw, dh = dpx_size(cmds[label][1])
        mib = r["rss"] / 1024
        print(f"  {label:15}{statistics.median(r['times']) * 1000:10.1f} ms{mib:10.2f} MiB"
              f"   DPX {dw} x {dh}   peak RSS target <= {RSS_TARGET_MIB} MiB: "
              f"{verdict(mib <= RSS_TARGET_MIB)}")


def peer_commands(inp, scratch):
    """The peers that write a 10-bit DPX of the file (FFmpeg is left out here: it reads few of
    these TIFFs)."""
    return {k: v for k, v in peers(inp, os.path.join(scratch, "peer.dpx")).items() if k != "ffmpeg"}


def by_cores(exe, scratch, rounds, no_peers, cores, entries, timeout=None):
    """Times tiff2dpx, and the peers on the files marked for them, at each core count by affinity.
    entries: label -> (file or None, with peers). Returns {n: {label: {"t2d": r, "peers": {...}}}}
    where r is what measure_rounds gives for one command, or None for a file not made."""
    out = os.path.join(scratch, "core.dpx")
    results = {}
    for n in cores:
        cmds, where = {}, {}
        for label, (inp, with_peers) in entries.items():
            if inp is None:
                continue
            cmds[label] = ([exe, "-bi", "10", inp, out], out)
            where[label] = (label, None)
            if with_peers and not no_peers:
                for peer, cmd in peer_commands(inp, scratch).items():
                    cmds[f"{label} / {peer}"] = (cmd, cmd[-1])
                    where[f"{label} / {peer}"] = (label, peer)
        res = measure_rounds(cmds, rounds, scratch, cpu_set(n), timeout)
        results[n] = {label: {"t2d": None, "peers": {}} for label in entries}
        for key, r in res.items():
            label, peer = where[key]
            if peer is None:
                results[n][label]["t2d"] = r
            else:
                results[n][label]["peers"][peer] = r
    return results


def cores_text(n):
    return f"{n} core{'s' if n != 1 else ''}"


def ok(r):
    return r is not None and r["status"] == 0


def ms(r):
    return statistics.median(r["times"]) * 1000


def ratio_of(a, b):
    """a's time against b's in the same rounds, or None where either did not run."""
    return median_ratio(a["times"], b["times"]) if ok(a) and ok(b) else None


def peer_speedup(entry):
    """(the fastest peer's name, how many times faster tiff2dpx is than the fastest peer of each
    round), or None."""
    t, good = entry["t2d"], {k: v for k, v in entry["peers"].items() if ok(v)}
    if not ok(t) or not good:
        return None
    fastest = min(good, key=lambda k: ms(good[k]))
    return fastest, statistics.median(min(vals) / mine for mine, *vals in
                                      zip(t["times"], *(v["times"] for v in good.values())))


def print_core_tables(results, entries, baseline, base_name, notes=None):
    """One table a core count: tiff2dpx's time, against the baseline entry of each entry (the
    same picture uncompressed, or strips), peak RSS and the peers."""
    peer_names = sorted({p for res in results.values() for e in res.values() for p in e["peers"]})
    wide = max(34, max(len(l) for l in entries) + 2)
    for n, res in results.items():
        cpus = cpu_text(cpu_set(n))
        print(f"  {cores_text(n)} (CPUs {cpus})")
        head = f"    {'':{wide}}{'tiff2dpx ms':>12}{'x ' + base_name:>16}{'peak MiB':>10}"
        head += "".join(f"{p[:14]:>16}" for p in peer_names)
        print(head + ("  x fastest peer" if peer_names else ""))
        for label in entries:
            e = res[label]
            t = e["t2d"]
            note = f" {notes[label]}" if notes and label in notes else ""
            if t is None:
                print(f"    {label:{wide}}{'not made':>12}{note}")
                continue
            if not ok(t):
                print(f"    {label:{wide}}  {status_text(t)}{note}")
                continue
            q = ratio_of(t, res[baseline(label)]["t2d"])
            line = f"    {label:{wide}}{ms(t):12.1f}{q if q is not None else float('nan'):16.2f}" \
                   f"{t['rss'] / 1024:10.2f}"
            for p in peer_names:
                r = e["peers"].get(p)
                line += f"{ms(r):16.1f}" if ok(r) else f"{'-' if r is None else 'failed':>16}"
            sp = peer_speedup(e)
            if sp:
                line += f"  {sp[1]:.2f} ({sp[0]})"
            print(line + note)


def markdown_table(results, entries, baseline, base_name, title):
    """The README's table: ms and the ratio to the baseline, a row a core count."""
    labels = [l for l in entries if any(res[l]["t2d"] is not None for res in results.values())]
    print(f"\n  {title}, as a Markdown table (tiff2dpx -bi 10; ms, and x {base_name} in brackets)")
    print("  | cores | " + " | ".join(labels) + " |")
    print("  |---|" + "---|" * len(labels))
    for n, res in results.items():
        cells = []
        for l in labels:
            t = res[l]["t2d"]
            if not ok(t):
                cells.append("not converted" if t is not None and t["status"] == REFUSED
                             else status_text(t) if t is not None else "-")
                continue
            base = res[baseline(l)]["t2d"]
            q = ratio_of(t, base)
            cells.append(f"{ms(t):.0f}" + ("" if baseline(l) == l or q is None else f" ({q:.2f}×)"))
        print(f"  | {n} | " + " | ".join(cells) + " |")


def rss_verdicts(results):
    """Peak RSS against 8 MiB at one core and 2 MiB more a worker above it, the worst case
    the one furthest over (or nearest to) its target."""
    worst = max(((e["t2d"]["rss"] / (rss_target_mib(n) * 1024), e["t2d"]["rss"], n,
                  f"{l} at {cores_text(n)}")
                 for n, res in results.items()
                 for l, e in res.items() if ok(e["t2d"])), default=None)
    if worst:
        print(f"    peak RSS <= {RSS_TARGET_MIB} MiB at one core and {RSS_WORKER_MIB} MiB more a "
              f"worker above it: {verdict(worst[0] <= 1)} (nearest {worst[1] / 1024:.2f} MiB "
              f"against {rss_target_mib(worst[2])}, {worst[3]})")


def ratio_verdict(text, q, target):
    if q is None:
        print(f"    {text}: not measured")
    else:
        print(f"    {text}: {q:.2f} x, target <= {target:g}: {verdict(q <= target)}")


def group_compression(exe, scratch, rounds, no_peers, cores):
    if not shutil.which("tiffcp"):
        print("\ncompression: skipped, tiffcp (libtiff-tools) is missing to make the files")
        return
    print(f"\ncompression: the same photo-like 6000 x 4000 16-bit RGB, {COMPRESSED_RPS} rows per "
          f"strip, to 10-bit DPX, at {', '.join(map(str, cores))} cores by affinity, median of {rounds}")
    uncompressed = photo_path(*LAYOUTS["16 rows/strip"])
    entries = {"uncompressed": (uncompressed, False)}
    notes = {}
    for label, (arg, _) in COMPRESSIONS.items():
        entries[label] = (compressed_path(label), True)
        path = entries[label][0]
        notes[label] = f"[tiffcp -c {arg}, {os.path.getsize(path) / (6000 * 4000 * 6) * 100:.0f}%]"
    res = by_cores(exe, scratch, rounds, no_peers, cores, entries)
    base = lambda label: "uncompressed"
    print_core_tables(res, entries, base, "uncompressed", notes)
    markdown_table(res, entries, base, "uncompressed", "compression")
    print("  targets")
    for label, (_, target) in COMPRESSIONS.items():
        if target is None:
            continue
        for n in cores:
            sp = peer_speedup(res[n][label])
            if sp:
                print(f"    {label} at {cores_text(n)}: {sp[1]:.2f} x faster than the fastest peer "
                      f"({sp[0]}), target >= {target:g}: {verdict(sp[1] >= target)}")
    rss_verdicts(res)
    if 1 in cores:
        decode_floors(res, scratch)


def strip_blocks(path):
    """The compressed bytes of each strip or tile of the first image, and its decoded size."""
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        offsets, counts = page.dataoffsets, page.databytecounts
        rows = page.rowsperstrip if not page.is_tiled else page.tilelength
        width = page.imagewidth if not page.is_tiled else page.tilewidth
        row_bytes = width * page.samplesperpixel * page.bitspersample // 8
    blocks = []
    with open(path, "rb") as f:
        for o, c in zip(offsets, counts):
            f.seek(o)
            blocks.append(f.read(c))
    return blocks, rows * row_bytes


def libdeflate():
    """libdeflate's zlib decompressor through ctypes, or None where the library is missing."""
    import ctypes
    import ctypes.util
    name = ctypes.util.find_library("deflate")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    lib.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                               ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    d = lib.libdeflate_alloc_decompressor()

    def inflate_all(blocks, size):
        out = ctypes.create_string_buffer(size)
        got = ctypes.c_size_t()
        for b in blocks:
            # 0 is success; a last strip is shorter than the buffer (a short output, 3)
            if lib.libdeflate_zlib_decompress(d, b, len(b), out, size, ctypes.byref(got)) not in (0, 3):
                raise SystemExit("libdeflate could not inflate a strip")
    return inflate_all


def inflate_seconds(inflate_all, blocks, size, rounds):
    times = []
    for _ in range(rounds + 1):
        t0 = time.perf_counter()
        inflate_all(blocks, size)
        times.append(time.perf_counter() - t0)
    return statistics.median(times[1:])


def decode_floors(res, scratch):
    """At each core count, Deflate and LZW (with the predictor) against their decode floor: the
    decoding's own time at one core spread over the cores, plus the uncompressed run at those
    cores. Deflate's decoding is libdeflate's inflate of its strips (on one CPU, in this
    process); LZW's is ours, the LZW run at one core less the uncompressed run."""
    res1 = res[1]
    t, u = res1["Deflate+predictor"]["t2d"], res1["uncompressed"]["t2d"]
    if not ok(t) or not ok(u):
        return
    blocks, size = strip_blocks(compressed_path("Deflate+predictor"))
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpu_set(1))
    try:
        import zlib
        z = inflate_seconds(lambda bs, n: [zlib.decompress(b) for b in bs], blocks, size, 5)
        lib = libdeflate()
        ld = inflate_seconds(lib, blocks, size, 5) if lib else None
    finally:
        os.sched_setaffinity(0, saved)
    un = ms(u) / 1000
    print(f"    at 1 core, the Deflate strips inflate in {z * 1000:.0f} ms with zlib"
          + (f", {ld * 1000:.0f} ms with libdeflate" if ld else ", libdeflate missing"))
    print(f"    (at 1 core against zlib's inflate + uncompressed: {ms(t) / 1000 / (z + un):.2f} x)")
    lzw = res1["LZW+predictor"]["t2d"]
    floors = {"Deflate+predictor": ld, "LZW+predictor": ms(lzw) / 1000 - un if ok(lzw) else None}
    for label, decoding in floors.items():
        for n in sorted(res):
            r, un_n = res[n][label]["t2d"], res[n]["uncompressed"]["t2d"]
            if decoding is None or not ok(r) or not ok(un_n):
                ratio_verdict(f"{label} at {cores_text(n)} against its decode floor", None, 1.15)
                continue
            floor = decoding / n + ms(un_n) / 1000
            ratio_verdict(f"{label} at {cores_text(n)} against its decode floor "
                          f"({floor * 1000:.0f} ms)", ms(r) / 1000 / floor, 1.15)


# label: (how the file is made, target speed-up over the fastest peer or None)
COLOURS = {
    "JPEG q90 strips": ("jpeg", 2.0),
    "JPEG q90 256 x 256 tiles": ("jpeg-tiles", None),
    "half floats, Deflate+Predictor 3": ("half", None),
}


def colour_path(kind):
    """From the uncompressed 16-row photo: 8-bit JPEG by tiffcp (YCbCr 2 x 2, as libtiff writes
    it) in strips or tiles, or half floats (v / 65535) with Deflate and the floating-point
    predictor."""
    path = os.path.join(CACHE, f"photo-{kind}-r{COMPRESSED_RPS}-6000x4000.tif")
    if os.path.exists(path):
        return path
    src = photo_path(*LAYOUTS["16 rows/strip"])
    a = tifffile.imread(src)
    plain = path + ".plain.tif"
    if kind.startswith("jpeg"):
        tifffile.imwrite(plain, (a >> 8).astype(np.uint8), photometric="rgb",
                         rowsperstrip=COMPRESSED_RPS)
        args = ["-c", "jpeg:90"] + (["-t", "-w", "256", "-l", "256"] if kind == "jpeg-tiles"
                                    else ["-r", str(COMPRESSED_RPS)])
    else:
        tifffile.imwrite(plain, (a / 65535).astype(np.float16), photometric="rgb",
                         rowsperstrip=COMPRESSED_RPS)
        args = ["-c", "zip:3", "-r", str(COMPRESSED_RPS)]
    del a
    subprocess.check_call(["tiffcp", *args, plain, path + ".part"])
    os.remove(plain)
    os.replace(path + ".part", path)
    return path


def group_colour(exe, scratch, rounds, no_peers, cores):
    if not shutil.which("tiffcp"):
        print("\ncolour: skipped, tiffcp (libtiff-tools) is missing to make the files")
        return
    print(f"\ncolour: the same photo-like 6000 x 4000 picture, {COMPRESSED_RPS} rows per strip, "
          f"to 10-bit DPX, at {', '.join(map(str, cores))} cores by affinity, median of {rounds}; "
          f"against the 16-bit uncompressed picture")
    entries = {"uncompressed 16-bit": (photo_path(*LAYOUTS["16 rows/strip"]), False)}
    for label, (kind, _) in COLOURS.items():
        entries[label] = (colour_path(kind), True)
    res = by_cores(exe, scratch, rounds, no_peers, cores, entries)
    base = lambda label: "uncompressed 16-bit"
    print_core_tables(res, entries, base, "uncompressed")
    markdown_table(res, entries, base, "uncompressed 16-bit", "colour")
    top = max(cores)
    print("  targets")
    ratio_verdict(f"half floats, Deflate+Predictor 3 at {cores_text(top)} against uncompressed",
                  ratio_of(res[top]["half floats, Deflate+Predictor 3"]["t2d"],
                           res[top]["uncompressed 16-bit"]["t2d"]), 2.0)
    for n in cores:
        ratio_verdict(f"JPEG tiles against JPEG strips at {cores_text(n)}",
                      ratio_of(res[n]["JPEG q90 256 x 256 tiles"]["t2d"],
                               res[n]["JPEG q90 strips"]["t2d"]), BLOCK_TIME_TARGET)
    for label, (_, target) in COLOURS.items():
        for n in cores if target else ():
            sp = peer_speedup(res[n][label])
            if sp:
                print(f"    {label} at {cores_text(n)}: {sp[1]:.2f} x faster than the fastest peer "
                      f"({sp[0]}), target >= {target:g}: {verdict(sp[1] >= target)}")
    rss_verdicts(res)


def group_tiles(exe, scratch, rounds, no_peers, cores):
    print(f"\ntiles: the same photo-like 6000 x 4000 16-bit RGB in each layout (tifffile), "
          f"to 10-bit DPX, at {', '.join(map(str, cores))} cores by affinity, median of {rounds}")
    entries = {}
    for coding in BLOCK_CODINGS:
        for layout in BLOCK_LAYOUTS:
            entries[f"{coding}, {layout}"] = (block_path(layout, coding),
                                              layout != "strips of 16 rows")
    res = by_cores(exe, scratch, rounds, no_peers, cores, entries)
    base = lambda label: label.split(",")[0] + ", strips of 16 rows"
    print_core_tables(res, entries, base, "strips")
    print("\n  tiles, as a Markdown table (tiff2dpx -bi 10; ms, and x the strips of the same "
          "compression in brackets)")
    print("  | cores | compression | " + " | ".join(BLOCK_LAYOUTS) + " |")
    print("  |---|---|" + "---|" * len(BLOCK_LAYOUTS))
    for n in cores:
        for coding in BLOCK_CODINGS:
            cells = []
            for layout in BLOCK_LAYOUTS:
                t, s = res[n][f"{coding}, {layout}"]["t2d"], res[n][f"{coding}, strips of 16 rows"]["t2d"]
                q = ratio_of(t, s)
                cells.append(status_text(t) if not ok(t) else f"{ms(t):.0f}" +
                             ("" if t is s or q is None else f" ({q:.2f}×)"))
            print(f"  | {n} | {coding} | " + " | ".join(cells) + " |")
    print("  targets")
    for coding in BLOCK_CODINGS:
        for layout in list(BLOCK_LAYOUTS)[1:]:
            for n in cores:
                label = f"{coding}, {layout}"
                ratio_verdict(f"{label} against strips at {cores_text(n)}",
                              ratio_of(res[n][label]["t2d"], res[n][base(label)]["t2d"]),
                              BLOCK_TIME_TARGET)
    rss_verdicts(res)


# The million-tile group: 16384 x 16384 8-bit grey in 16 x 16 tiles (1,048,576 of them) against
# the same picture in strips of 16 rows, each uncompressed, Deflate and JPEG, at Orientation 1
# and 6. name: (tiffcp -c argument)
MILLION = 16384
MILLION_CODINGS = {"uncompressed": "none", "Deflate": "zip", "JPEG q90": "jpeg:90"}


def write_million_source(path):
    """The strips of 16 rows, uncompressed: the photo's green, to 8 bits, band by band."""
    n = MILLION
    a = np.empty((n, n), dtype=np.uint8)
    for y0 in range(0, n, PHOTO_BAND):
        a[y0:y0 + PHOTO_BAND] = photo_band(y0, PHOTO_BAND, n, n, 1) >> 8
    tifffile.imwrite(path + ".part", a, photometric="minisblack", rowsperstrip=16, metadata=None)
    os.replace(path + ".part", path)


def million_path(coding, tiled, orientation):
    layout = "t16" if tiled else "r16"
    path = os.path.join(CACHE, f"grey8-{MILLION}-{layout}-{MILLION_CODINGS[coding].replace(':', '-')}"
                                f"-o{orientation}.tif")
    if os.path.exists(path):
        return path
    src = os.path.join(CACHE, f"grey8-{MILLION}-source.tif")
    if not os.path.exists(src):
        print(f"  (making the {MILLION} x {MILLION} pictures once)", flush=True)
        subprocess.check_call([sys.executable, __file__, "--generate-million", src])
    blocks = ["-t", "-w", "16", "-l", "16"] if tiled else ["-r", "16"]
    subprocess.check_call(["tiffcp", "-c", MILLION_CODINGS[coding], *blocks, src, path + ".part"])
    subprocess.check_call(["tiffset", "-s", "274", str(orientation), path + ".part"])
    os.replace(path + ".part", path)
    return path


# The streams group: label -> (source picture, how the file is made from it, {src} and {out}),
# the files of the issue on streams as ordinary tools write them.
STREAMS = {
    "vips zstd, 8-bit": ("rgb8", ["vips", "tiffsave", "{src}", "{out}", "--compression", "zstd"]),
    "vips zstd, 16-bit": ("rgb16", ["vips", "tiffsave", "{src}", "{out}", "--compression", "zstd"]),
    "tiffcp zstd:2 -r 64, 16-bit": ("rgb16", ["tiffcp", "-c", "zstd:2", "-r", "64", "{src}", "{out}"]),
    "tiffcp zstd:2 one strip, 8-bit": ("rgb8", ["tiffcp", "-c", "zstd:2", "-r", "4000", "{src}",
                                                "{out}"]),
    "tiffcp lzma:2 -r 64, 16-bit": ("rgb16", ["tiffcp", "-c", "lzma:2", "-r", "64", "{src}", "{out}"]),
    "tiffcp lzma:2 one strip, 8-bit": ("rgb8", ["tiffcp", "-c", "lzma:2", "-r", "4000", "{src}",
                                                "{out}"]),
    "vips webp lossless": ("rgb8", ["vips", "tiffsave", "{src}", "{out}", "--compression", "webp",
                                    "--lossless"]),
    "vips webp": ("rgb8", ["vips", "tiffsave", "{src}", "{out}", "--compression", "webp"]),
    "tiffcp webp:p100 one strip": ("rgb8", ["tiffcp", "-c", "webp:p100", "-r", "4000", "{src}",
                                            "{out}"]),
    "tiffcp webp one strip": ("rgb8", ["tiffcp", "-c", "webp", "-r", "4000", "{src}", "{out}"]),
    "vips deflate, 16-bit": ("rgb16", ["vips", "tiffsave", "{src}", "{out}", "--compression",
                                       "deflate"]),
}


def stream_sources():
    """The photo at 16 bits (16 rows a strip) and at 8 (its high bytes), uncompressed."""
    rgb16 = photo_path(*LAYOUTS["16 rows/strip"])
    rgb8 = os.path.join(CACHE, "photo-rgb8-r16-6000x4000.tif")
    if not os.path.exists(rgb8):
        a = tifffile.imread(rgb16)
        tifffile.imwrite(rgb8 + ".part", (a >> 8).astype(np.uint8), photometric="rgb",
                         rowsperstrip=16, metadata=None)
        os.replace(rgb8 + ".part", rgb8)
    return {"rgb8": rgb8, "rgb16": rgb16}


def stream_path(label, sources):
    """The file made by its writer (None where the writer is missing) and libtiff's
    uncompressed copy of it."""
    src, how = STREAMS[label]
    if not shutil.which(how[0]):
        return None, None
    name = "stream-" + re.sub(r"[^a-z0-9]+", "-", label.lower()).strip("-")
    path, plain = os.path.join(CACHE, name + ".tif"), os.path.join(CACHE, name + "-none.tif")
    if not os.path.exists(path):
        subprocess.check_call([a.format(src=sources[src], out=path + ".part.tif") for a in how],
                              stdout=subprocess.DEVNULL)
        os.replace(path + ".part.tif", path)
    if not os.path.exists(plain):
        subprocess.check_call(["tiffcp", "-c", "none", path, plain + ".part"])
        os.replace(plain + ".part", plain)
    return path, plain


def group_streams(exe, scratch, rounds, no_peers, cores):
    if not shutil.which("tiffcp"):
        print("\nstreams: skipped, tiffcp (libtiff-tools) is missing to make the files")
        return
    print(f"\nstreams: the photo-like 6000 x 4000 picture as vips and tiffcp write it, at "
          f"{', '.join(map(str, cores))} cores by affinity, median of {rounds}; each against "
          f"libtiff's uncompressed copy of it, and WebP against GraphicsMagick")
    sources = stream_sources()
    entries, out = {}, os.path.join(scratch, "stream.dpx")
    print("  the same DPX as libtiff's uncompressed copy (-bi 10 and 16)")
    for label in STREAMS:
        path, plain = stream_path(label, sources)
        entries[label] = (path, "webp" in label)
        if path is None:
            print(f"    {label}: not made ({STREAMS[label][1][0]} missing)")
            continue
        same = True
        for depth in ("10", "16"):
            digests = []
            for inp in (path, plain):
                status = subprocess.call([exe, "-bi", depth, inp, out], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                digests.append(sha256(out) if status == 0 else f"status {status}")
            same = same and digests[0] == digests[1]
        print(f"    {label}: {verdict(same)}")
    res = by_cores(exe, scratch, rounds, no_peers, cores, entries)
    for n in cores:
        print(f"  {cores_text(n)}")
        print(f"    {'':34}{'tiff2dpx ms':>12}{'peak MiB':>10}{'GraphicsMagick ms':>19}")
        for label in STREAMS:
            r = res[n][label]["t2d"]
            if r is None:
                continue
            if not ok(r):
                print(f"    {label:34}  {status_text(r)}")
                continue
            gm = res[n][label]["peers"].get("graphicsmagick")
            gm_text = f"{ms(gm):19.1f}" if gm and ok(gm) else ""
            print(f"    {label:34}{ms(r):12.1f}{r['rss'] / 1024:10.2f}{gm_text}")
    print("  targets")
    for n in cores:
        for label in STREAMS:
            gm = res[n][label]["peers"].get("graphicsmagick")
            if gm and ok(gm):
                ratio_verdict(f"{label} at {cores_text(n)} against GraphicsMagick",
                              ratio_of(res[n][label]["t2d"], gm), 1.0)
    if 1 in cores and 4 in cores:
        label = "vips deflate, 16-bit"
        if res[1][label]["t2d"] is not None:
            ratio_verdict(f"{label} at 4 cores against 1 core",
                          ratio_of(res[4][label]["t2d"], res[1][label]["t2d"]), 0.4)


def group_million(exe, scratch, rounds, cores, timeout):
    if not shutil.which("tiffcp") or not shutil.which("tiffset"):
        print("\nmillion tiles: skipped, tiffcp and tiffset (libtiff-tools) are missing")
        return
    n = max(cores)
    m_rounds = max(1, rounds // 3)
    entries = {}
    for coding in MILLION_CODINGS:
        for o in (1, 6):
            for tiled in (False, True):
                entries[(coding, o, tiled)] = million_path(coding, tiled, o)
    print(f"\nmillion tiles: {MILLION} x {MILLION} 8-bit grey in 16 x 16 tiles (1,048,576) against "
          f"strips of 16 rows, tiff2dpx -bi 10 at {cores_text(n)}, median of {m_rounds}, time-out "
          f"{timeout:g} s a run")
    out = os.path.join(scratch, "million.dpx")
    cmds = {k: ([exe, "-bi", "10", p, out], out) for k, p in entries.items()}
    res = measure_rounds(cmds, m_rounds, scratch, cpu_set(n), timeout)
    if os.path.exists(out):
        os.remove(out)
    print(f"  {'':28}{'strips ms':>11}{'tiles ms':>11}{'x strips':>10}{'tiles peak MiB':>16}")
    for coding in MILLION_CODINGS:
        for o in (1, 6):
            s, t = res[(coding, o, False)], res[(coding, o, True)]
            st = f"{ms(s):11.0f}" if ok(s) else f"  {status_text(s)}"
            tt = f"{ms(t):11.0f}" if ok(t) else f"  {status_text(t)}"
            q = ratio_of(t, s)
            rest = f"{q:10.2f}{t['rss'] / 1024:16.2f}" if q is not None else ""
            print(f"  {coding + ', Orientation ' + str(o):28}{st}{tt}{rest}")
    print("  targets")
    for coding in MILLION_CODINGS:
        t1, t6 = res[(coding, 1, True)], res[(coding, 6, True)]
        s1, s6 = res[(coding, 1, False)], res[(coding, 6, False)]
        if ok(t1) and ok(t6) and ok(s1) and ok(s6):
            q = (ms(t6) / ms(t1)) / (ms(s6) / ms(s1))
            print(f"    {coding}: a quarter turn of the tiles costs {ms(t6) / ms(t1):.2f} x "
                  f"Orientation 1, of the strips {ms(s6) / ms(s1):.2f} x; no more with tiles: "
                  f"{verdict(q <= 1.1)}")
        else:
            print(f"    {coding}: not every run ended")
    worst = max(((r["rss"], k) for k, r in res.items() if ok(r)), default=None)
    if worst:
        coding, o, tiled = worst[1]
        print(f"    peak RSS <= {RSS_TARGET_MIB} MiB: {verdict(worst[0] <= RSS_TARGET_MIB * 1024)} "
              f"(largest {worst[0] / 1024:.2f} MiB, {coding} {'tiles' if tiled else 'strips'} "
              f"at Orientation {o})")


def group_main(exe, scratch, rounds, quick, no_peers):
    checksums = []
    main_files = list(MAIN.items())[:1] if quick else list(MAIN.items())
    for name, geom in main_files:
        inp = tiff_path(name, geom)
        w, h, spp, bits, rps, _ = geom
        strip_mib = w * spp * bits / 8 * rps / 2**20
        cmds = {"cp": (["cp", inp, os.path.join(scratch, "copy.tif")],
                       os.path.join(scratch, "copy.tif"))}
        for d in (10, 12, 16):
            out = os.path.join(scratch, f"t2d-{d}.dpx")
            cmds[f"tiff2dpx -bi {d}"] = ([exe, "-bi", str(d), inp, out], out)
        if not no_peers:
            for peer, cmd in peers(inp, os.path.join(scratch, "peer.dpx")).items():
                cmds[peer] = (cmd, cmd[-1])
        res = measure(cmds, rounds)
        cp = res["cp"][0]
        t10 = res["tiff2dpx -bi 10"][0]
        print(f"\n{name}: {w} x {h}, {spp} x {bits} bits, {rps} rows per strip "
              f"(strip buffer {strip_mib:.2f} MiB), median of {rounds}")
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


def group_growth(exe, scratch, rounds):
    print("\ncost growth (tiff2dpx -bi 10)")
    print(f"  {'file':12}{'pixels':>14}{'strips':>8}{'median ms':>11}{'ms/MP':>8}{'peak RSS MiB':>14}")
    cmds = {}
    for name, geom in GROWTH.items():
        inp = tiff_path(name, geom)
        out = os.path.join(scratch, f"grow-{name}.dpx")
        cmds[name] = ([exe, "-bi", "10", inp, out], out)
    res = measure(cmds, max(3, rounds // 2))
    for name, geom in GROWTH.items():
        w, h, _, _, rps, _ = geom
        t, rss = res[name]
        mp = w * h / 1e6
        print(f"  {name:12}{w * h:14,}{-(-h // rps):8}{t * 1000:11.1f}{t * 1000 / mp:8.2f}"
              f"{rss / 1024:14.1f}")
    print(f"  tall image, twice the rows: {res['tall100k'][0] / res['tall50k'][0]:.2f} x the time")
    print(f"  24 MP, 1 against 64 rows per strip: {res['mp24'][0] / res['mp24-r64'][0]:.2f} x the time")


GROUPS = ("main", "growth", "layouts", "compression", "streams", "orientation", "tiles", "colour",
          "million")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--generate":
        path, name, *geom = sys.argv[2:]
        generate(path, name, *[int(v) for v in geom[:5]], geom[5])
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--generate-tall":
        write_tall_tiff(sys.argv[2], *[int(v) for v in sys.argv[3:7]])
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--generate-strips":
        write_many_strips(sys.argv[2])
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--generate-blocks":
        write_block_files()
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--generate-million":
        write_million_source(sys.argv[2])
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--generate-photo":
        write_photo_tiff(sys.argv[2], *[int(v) for v in sys.argv[3:8]])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--tiff2dpx", required=True)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--quick", action="store_true",
                    help="main alone unless --only is given; its first file only; "
                         f"layouts without the {BIG[0]} x {BIG[1]} file")
    ap.add_argument("--only", help="comma-separated groups among " + ",".join(GROUPS))
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--cores", default=",".join(map(str, CORES)),
                    help="core counts of the compression, colour and tiles groups (the million "
                         "group runs at the largest), each run pinned to that many CPUs")
    ap.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT,
                    help="seconds a run of the million group may take before it is stopped")
    ap.add_argument("--checksums-only", action="store_true",
                    help="only the SHA-256 of each output, to compare two builds")
    args = ap.parse_args()
    groups = args.only.split(",") if args.only else (["main"] if args.quick else list(GROUPS))
    unknown = [g for g in groups if g not in GROUPS]
    if unknown:
        ap.error(f"unknown group(s) {','.join(unknown)}; choose among {','.join(GROUPS)}")
    cores = sorted({int(c) for c in args.cores.split(",")})
    for n in cores:
        cpu_set(n)  # enough CPUs for each, before anything is made or timed
    exe = os.path.abspath(args.tiff2dpx)
    os.makedirs(CACHE, exist_ok=True)
    # A folder of its own, so that two runs at once do not remove each other's outputs.
    scratch = tempfile.mkdtemp(prefix="out-", dir=CACHE)

    try:
        run_groups(args, groups, cores, exe, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


def run_groups(args, groups, cores, exe, scratch):
    if args.checksums_only:
        checksums_only(exe, scratch, list(MAIN.items()))
        return

    for g in GROUPS:  # in a fixed order whatever the order given
        if g not in groups:
            continue
        if g == "main":
            group_main(exe, scratch, args.rounds, args.quick, args.no_peers)
        elif g == "growth":
            group_growth(exe, scratch, args.rounds)
        elif g == "layouts":
            group_layouts(exe, scratch, args.rounds, args.quick)
        elif g == "compression":
            group_compression(exe, scratch, args.rounds, args.no_peers, cores)
        elif g == "streams":
            group_streams(exe, scratch, args.rounds, args.no_peers, cores)
        elif g == "orientation":
            group_orientation(exe, scratch, args.rounds)
        elif g == "tiles":
            group_tiles(exe, scratch, args.rounds, args.no_peers, cores)
        elif g == "colour":
            group_colour(exe, scratch, args.rounds, args.no_peers, cores)
        elif g == "million":
            group_million(exe, scratch, args.rounds, cores, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
