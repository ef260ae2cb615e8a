#!/usr/bin/env python3
"""Interoperability: TIFFs written by independent tools are converted, and the DPX files are
read back by independent readers.

Expected DPX data is computed from the pixels that tifffile decodes from each TIFF, by the
conversion rule (fixed shifts, cells most significant byte first). Readers that scale code
values to 16 bits are checked within one unit of code * 65535 / (2^depth - 1); FFmpeg is read
at its native pixel format, exactly.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

try:
    import numpy as np
    import tifffile
    from PIL import Image
except ImportError as e:
    print(f"SKIPPED: interoperability tests need python3-numpy, python3-tifffile and "
          f"python3-pil ({e})")
    sys.exit(SKIP)

DEPTHS = (10, 12, 16)
TOOLS = {
    "tiffcp": "/usr/bin/tiffcp",
    "imagemagick": "/usr/bin/convert",
    "identify": "/usr/bin/identify",
    "gm": "/usr/bin/gm",
    "oiiotool": "/usr/bin/oiiotool",
    "ffmpeg": "/usr/bin/ffmpeg",
    "ffprobe": "/usr/bin/ffprobe",
}


def have(tool):
    return os.access(TOOLS[tool], os.X_OK)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, check=True, **kw)


# --- source pixels -------------------------------------------------------------------------

def sources():
    rng = np.random.default_rng(2026)
    h, w = 45, 67  # odd sizes, so no row ends on a convenient boundary
    out = {}
    for bits, dtype in ((8, np.uint8), (16, np.uint16)):
        top = (1 << bits) - 1
        for kind, shape in (("rgb", (h, w, 3)), ("grey", (h, w))):
            a = rng.integers(0, top + 1, size=shape, dtype=np.uint64).astype(dtype)
            a.flat[0], a.flat[1] = top, 0
            out[(kind, bits)] = a
    return out


# --- writers: each yields (label, path) -------------------------------------------------

def write_tifffile(work, src):
    for (kind, bits), a in src.items():
        for order, name, rps in (("<", "LE", 1), (">", "BE", 7), ("<", "LE", a.shape[0])):
                p = os.path.join(work, f"tifffile-{kind}{bits}-{name}-r{rps}.tif")
                tifffile.imwrite(p, a, photometric="rgb" if kind == "rgb" else "minisblack",
                                 byteorder=order, rowsperstrip=rps, compression=None)
                yield f"tifffile {kind}{bits} {name} r{rps}", p


def write_pil(work, src):
    for (kind, bits), a in src.items():
        if kind == "rgb" and bits == 16:
            continue  # Pillow has no 16-bit RGB mode
        p = os.path.join(work, f"pil-{kind}{bits}.tif")
        Image.fromarray(a).save(p, format="TIFF")
        yield f"pillow {kind}{bits}", p


def write_tiffcp(work, src):
    for (kind, bits), a in src.items():
        base = os.path.join(work, f"base-{kind}{bits}.tif")
        tifffile.imwrite(base, a, photometric="rgb" if kind == "rgb" else "minisblack")
        for order, rps in (("-B", 1), ("-L", 16)):
                p = os.path.join(work, f"tiffcp-{kind}{bits}{order}-r{rps}.tif")
                run([TOOLS["tiffcp"], "-c", "none", "-r", str(rps), order, base, p])
                yield f"tiffcp {kind}{bits} {order} r{rps}", p


def write_magick(work, src, tool):
    cmd = [TOOLS["imagemagick"]] if tool == "imagemagick" else [TOOLS["gm"], "convert"]
    for (kind, bits), a in src.items():
        base = os.path.join(work, f"base-{kind}{bits}.tif")
        tifffile.imwrite(base, a, photometric="rgb" if kind == "rgb" else "minisblack")
        for endian in ("MSB", "LSB"):
            rps = 1 if endian == "MSB" else 9
            p = os.path.join(work, f"{tool}-{kind}{bits}-{endian}.tif")
            run(cmd + [base, "-depth", str(bits), "-compress", "none",
                       "-type", "TrueColor" if kind == "rgb" else "Grayscale",
                       "-define", f"tiff:rows-per-strip={rps}", "-endian", endian, p])
            yield f"{tool} {kind}{bits} {endian} r{rps}", p


# --- expected image data -----------------------------------------------------------------

def as_rgb(a):
    return np.repeat(a[:, :, None], 3, axis=2) if a.ndim == 2 else a


def codes(a, depth):
    """Code values of the DPX components, shape (h, w, 3)."""
    s = as_rgb(a).astype(np.uint32)
    return s << (depth - 8) if a.dtype == np.uint8 else s >> (16 - depth)


def expected_data(a, depth):
    c = codes(a, depth)
    if depth == 10:
        return (c[..., 0] << 22 | c[..., 1] << 12 | c[..., 2] << 2).astype(">u4").tobytes()
    return (c << 4 if depth == 12 else c).astype(">u2").tobytes()


# --- readers: each returns None when it agrees, else what differs -----------------------

def scaled_ok(got16, code, depth):
    """A reader's 16-bit value for a code: code * 65535 / (2^depth - 1) within one unit, or
    the code shifted left (OpenImageIO scales 12-bit data so)."""
    want = code.astype(np.float64) * 65535.0 / ((1 << depth) - 1)
    worst = np.abs(got16.astype(np.float64) - want).max()
    if worst <= 1.0 or np.array_equal(got16, code << (16 - depth)):
        return None
    return f"off by {worst:.1f} of 65535"


def read_oiio(dpx, work, c, depth):
    info = run([TOOLS["oiiotool"], "--info", dpx]).stdout.decode()
    m = re.search(r"(\d+) x\s+(\d+), 3 channel, uint(\d+) dpx", info)
    h, w, _ = c.shape
    if not m or (int(m[1]), int(m[2]), int(m[3])) != (w, h, depth):
        return f"info: {info.strip()}"
    out = os.path.join(work, "oiio.tif")
    run([TOOLS["oiiotool"], dpx, "-d", "uint16", "-o", out])
    return scaled_ok(tifffile.imread(out), c, depth)


def read_magick(dpx, work, c, depth, tool):
    h, w, _ = c.shape
    if tool == "imagemagick":
        info = run([TOOLS["identify"], "-format", "%w %h %z %[colorspace]", dpx]).stdout.decode()
        if info.split() != [str(w), str(h), str(depth), "RGB"]:
            return f"identify: {info}"
        # ImageMagick takes DPX data as linear RGB and would turn it into sRGB on output.
        conv = [TOOLS["imagemagick"], dpx, "-set", "colorspace", "sRGB"]
    else:
        # GraphicsMagick shows no element bit depth, and names the type from the pixels:
        # grey pictures in an RGB file come out as Grayscale.
        info = run([TOOLS["gm"], "identify", "-format", "%w %h %r", dpx]).stdout.decode()
        grey = bool(np.all(c[..., 0] == c[..., 1]) and np.all(c[..., 1] == c[..., 2]))
        if info.split() != [str(w), str(h), "Grayscale" if grey else "TrueColor"]:
            return f"identify: {info}"
        conv = [TOOLS["gm"], "convert", dpx]
    raw = run(conv + ["-depth", "16", "-endian", "MSB", "rgb:-"]).stdout
    got = np.frombuffer(raw, dtype=">u2").reshape(h, w, 3)
    return scaled_ok(got, c, depth)


def read_ffmpeg(dpx, work, c, depth):
    h, w, _ = c.shape
    probe = run([TOOLS["ffprobe"], "-v", "error", "-select_streams", "v", "-show_entries",
                 "stream=width,height,pix_fmt", "-of", "csv=p=0", dpx]).stdout.decode().strip()
    native = {10: "gbrp10le", 12: "gbrp12le", 16: "rgb48be"}[depth]
    if probe != f"{w},{h},{native}":
        return f"ffprobe: {probe}"
    fmt = {10: "gbrp10le", 12: "gbrp12le", 16: "rgb48le"}[depth]
    raw = run([TOOLS["ffmpeg"], "-v", "error", "-i", dpx, "-f", "rawvideo", "-pix_fmt", fmt,
               "-"]).stdout
    if depth == 16:
        got = np.frombuffer(raw, dtype="<u2").reshape(h, w, 3)
    else:  # planes G, B, R
        g, b, r = np.frombuffer(raw, dtype="<u2").reshape(3, h, w)
        got = np.stack([r, g, b], axis=2)
    return None if np.array_equal(got, c) else "code values differ"


READERS = {
    "oiiotool": (("oiiotool",), read_oiio),
    "imagemagick": (("imagemagick", "identify"), lambda *a: read_magick(*a, "imagemagick")),
    "graphicsmagick": (("gm",), lambda *a: read_magick(*a, "gm")),
    "ffmpeg": (("ffmpeg", "ffprobe"), read_ffmpeg),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tiff2dpx", required=True)
    ap.add_argument("--report", help="also write the matrix to this file")
    args = ap.parse_args()

    skipped = [t for t in ("tiffcp", "imagemagick", "gm", "oiiotool", "ffmpeg") if not have(t)]
    if skipped:
        print("SKIPPED parts: not installed: " + ", ".join(skipped))
        if os.environ.get("CI") == "true":
            print("FAIL: CI must run every interoperability test")
            return 1

    work = tempfile.mkdtemp(prefix="tiff2dpx-interop-")
    src = sources()
    writers = [("tifffile", write_tifffile), ("pillow", write_pil)]
    if have("tiffcp"):
        writers.append(("tiffcp", write_tiffcp))
    if have("imagemagick"):
        writers.append(("imagemagick", lambda w, s: write_magick(w, s, "imagemagick")))
    if have("gm"):
        writers.append(("graphicsmagick", lambda w, s: write_magick(w, s, "gm")))
    readers = {n: f for n, (tools, f) in READERS.items() if all(have(t) for t in tools)}

    jobs = [(wname, label, tif) for wname, writer in writers for label, tif in writer(work, src)]

    def check(job):
        """Converts one TIFF at every depth and has every reader read the results."""
        wname, label, tif = job
        results = []  # (writer, reader, depth, problem or None)
        decoded = tifffile.imread(tif)
        scratch = tempfile.mkdtemp(dir=work)
        for depth in DEPTHS:
            dpx = os.path.join(scratch, "out.dpx")
            p = subprocess.run([args.tiff2dpx, "-bi", str(depth), tif, dpx], capture_output=True)
            data = open(dpx, "rb").read() if os.path.exists(dpx) else b""
            if p.returncode != 0 or data[8192:] != expected_data(decoded, depth):
                why = p.stderr.decode().strip().splitlines()[-1:]
                results.append((wname, "tiff2dpx", depth, f"exit {p.returncode} {why}"))
                continue
            results.append((wname, "tiff2dpx", depth, None))
            c = codes(decoded, depth)
            for rname, read in readers.items():
                try:
                    problem = read(dpx, scratch, c, depth)
                except subprocess.CalledProcessError as e:
                    problem = f"{e.cmd[0]} failed: {e.stderr.decode().strip()[-200:]}"
                results.append((wname, rname, depth, problem))
        return label, results

    matrix = {}  # (writer, reader, depth) -> [ran, passed]
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for label, results in pool.map(check, jobs):
            for wname, rname, depth, problem in results:
                cell = matrix.setdefault((wname, rname, depth), [0, 0])
                cell[0] += 1
                if problem:
                    failures.append(f"{label} -> {depth} bits, {rname}: {problem}")
                else:
                    cell[1] += 1
    shutil.rmtree(work, ignore_errors=True)

    lines = ["interop matrix: TIFF writer x DPX reader, passed/ran at each output depth",
             f"{'writer':16}{'reader':16}" + "".join(f"{str(d) + ' bits':>10}" for d in DEPTHS)]
    for wname, _ in writers:
        for r in ["tiff2dpx"] + list(readers):
            cells = [matrix.get((wname, r, d), [0, 0]) for d in DEPTHS]
            lines.append(f"{wname:16}{r:16}" + "".join(f"{f'{ok}/{ran}':>10}" for ran, ok in cells))
    ran = sum(v[0] for v in matrix.values())
    ok = sum(v[1] for v in matrix.values())
    lines.append(f"interop: {ok} passed, {ran - ok} failed")
    text = "\n".join(lines + failures)
    print(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text + "\n")
    if ok != ran or ran == 0:
        return 1
    if skipped:  # what ran passed; say plainly that the rest did not run
        print("SKIPPED: not installed: " + ", ".join(skipped))
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
