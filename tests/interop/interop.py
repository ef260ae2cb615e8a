#!/usr/bin/env python3
"""Interoperability: TIFFs written by independent tools are converted, and the DPX files are
read back by independent readers.

Expected DPX data is computed from the pixels that tifffile decodes from each TIFF, by the
conversion rule (fixed shifts, cells most significant byte first). Readers that scale code
values to 16 bits are checked within one unit of code * 65535 / (2^depth - 1); FFmpeg is read
at its native pixel format, exactly.

Palette images are expected as their ColorMap entries, WhiteIsZero grey inverted, oriented
images in display order, compressed, tiled and separate-plane ones as the pixels they were
written from (tiles from tiffcp -t, vips tiffsave --tile, oiiotool --tile, tifffile tile= and
ImageMagick's tiff:tile-geometry; planes from tiffcp -p separate, oiiotool --planarconfig
separate and tifffile planarconfig='separate'), each also read by libtiff. Each of
these expectations is checked first against independent decoders (the "oracle" table), so
that a wrong expectation shows there and not as a fault of the program. Compressed ones include
ZSTD, LZMA and WebP (tiffcp, vips, tifffile's LZMA), with and without the predictor, in strips,
tiles and planes; lossy WebP is expected as libtiff decodes it. Images the program
must refuse are expected to end with status 45 and a message, after a "Reason: ..." line that
names the alpha channel, the colour space or the signed samples where the message does not, and
to leave no output file.
"""
import argparse
import collections
import concurrent.futures
import math
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

SKIP = 77


def report_skips(reasons, ran, passed):
    """The closing count, as the test programs end theirs: each skip with its reason, also
    appended to $TIFF2DPX_SKIP_LOG for CI to judge."""
    for r in reasons:
        print(f"skipped interop: {r}")
    log = os.environ.get("TIFF2DPX_SKIP_LOG")
    if log and reasons:
        with open(log, "a") as f:
            f.writelines(f"interop\t{r}\n" for r in reasons)
    print(f"{ran} ran")
    print(f"{passed} passed, {ran - passed} failed, {len(reasons)} skipped")


try:
    import numpy as np
    import tifffile
    from PIL import Image
except ImportError as e:
    report_skips([f"needs python3-numpy, python3-tifffile and python3-pil ({e})"], 0, 0)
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
    "tiffset": "/usr/bin/tiffset",
    "vips": "/usr/bin/vips",
}
REFUSED = 45
NOT_COLOUR = "Unsupported TIFF: colour space is not RGB, grey or palette"
BAD_SAMPLES = "Inconsistent image dimension"

# A case: group (its matrix row), label, TIFF path, expectation, oracle checks. The expectation
# is the displayed samples (uint8/uint16, h x w or h x w x 3), None for tifffile's decoding of
# the file, or the message of a refusal. Oracles are (name, check) pairs that hold the
# expectation against independent tools; check(scratch dir) gives a problem or None.
Job = collections.namedtuple("Job", "group label tif expect oracles")
# A refusal's expectation: the message line, last on standard error, and a word that the line
# before it ("Reason: ...") must hold, or None where the message says it all.
Refusal = collections.namedtuple("Refusal", "message why")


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


# --- cases beyond plain RGB and grey: each writer yields Job ------------------------------

def magick_cmd(tool):
    return [TOOLS["imagemagick"]] if tool == "imagemagick" else [TOOLS["gm"], "convert"]


def tiff_page(tif):
    with tifffile.TiffFile(tif) as t:
        p = t.pages[0]
        cmap = p.tags["ColorMap"].value if "ColorMap" in p.tags else None
        orient = p.tags["Orientation"].value if "Orientation" in p.tags else 1
        return p.photometric, p.compression, p.bitspersample, cmap, orient


def decoded(tif):
    """tifffile's samples; through libtiff's tiffcp when tifffile cannot decompress (LZW)."""
    try:
        return tifffile.imread(tif)
    except (ValueError, NotImplementedError, KeyError):
        plain = tif + ".plain.tif"
        run([TOOLS["tiffcp"], "-c", "none", tif, plain])
        return tifffile.imread(plain)


def palette_rgb(tif):
    """Indices looked up in the file's ColorMap: 16-bit RGB."""
    cmap = tiff_page(tif)[3]
    return np.ascontiguousarray(cmap[:, decoded(tif)].transpose(1, 2, 0)).astype(np.uint16)


def white_is_zero(tif):
    raw = decoded(tif)
    return (np.iinfo(raw.dtype).max - raw).astype(raw.dtype)


def same_as_magick(tif, want, tool, extra=()):
    """Oracle: ImageMagick or GraphicsMagick shows the TIFF as want (exact at 16 bits)."""
    def check(scratch):
        raw = run(magick_cmd(tool) + [tif, *extra, "-depth", "16", "-endian", "MSB",
                                      ("rgb:-" if want.ndim == 3 else "gray:-")]).stdout
        w16 = want.astype(np.uint32) * (257 if want.dtype == np.uint8 else 1)
        if len(raw) != w16.size * 2:
            return f"{len(raw) // 2} samples, want {w16.size}"
        got = np.frombuffer(raw, dtype=">u2").reshape(want.shape)
        return None if np.array_equal(got, w16) else "shows other pixels"
    return (f"{tool} reads", check)


def same_as_decoder(tif, want, decoder):
    """Oracle: libtiff (through tiffcp -c none) or tifffile decodes the TIFF as want."""
    def check(scratch):
        path = tif
        if decoder == "libtiff":
            path = os.path.join(scratch, "plain.tif")
            run([TOOLS["tiffcp"], "-c", "none", tif, path])
        got = tifffile.imread(path)
        return None if got.shape == want.shape and np.array_equal(got, want) else "differs"
    return (f"{decoder} decodes", check)


def has_tags(tif, photometric=None, compression=None, orientation=None):
    """Oracle: the writer wrote what the case is named after."""
    def check(scratch):
        ph, co, _, _, orient = tiff_page(tif)
        got = (int(ph), int(co), int(orient))
        want = (photometric if photometric is not None else got[0],
                compression if compression is not None else got[1],
                orientation if orientation is not None else got[2])
        return None if got == want else f"photometric, compression, orientation {got}"
    return ("tags", check)


def palette_source():
    """8-bit RGB with 200 colours, so palette writers keep every colour."""
    rng = np.random.default_rng(268)
    colours = rng.integers(0, 256, size=(200, 3), dtype=np.uint8)
    return colours[rng.integers(0, 200, size=(45, 67))]


def write_palette(work, src):
    rgb = palette_source()
    png = os.path.join(work, "palette-src.png")
    Image.fromarray(rgb).save(png)
    files = []  # (label, path)
    idx = Image.fromarray(rgb).quantize(colors=256, method=Image.Quantize.FASTOCTREE)
    for comp in (None, "tiff_lzw") if have("tiffcp") else (None,):  # LZW: libtiff decodes
        p = os.path.join(work, f"pil-P-{comp}.tif")
        idx.save(p, format="TIFF", compression=comp)
        files.append((f"pillow P {comp or 'raw'}", p))
    for tool in ("imagemagick", "gm"):
        if have(tool):
            for comp, endian in (("none", "MSB"), ("Zip", "LSB")):
                p = os.path.join(work, f"{tool}-palette-{comp}.tif")
                run(magick_cmd(tool) + [png, "-type", "Palette", "-compress", comp, "-endian",
                                        endian, "-define", "tiff:rows-per-strip=8", p])
                files.append((f"{tool} -type Palette {comp} {endian}", p))
    if have("ffmpeg"):
        for comp in ("raw", "packbits"):
            p = os.path.join(work, f"ffmpeg-pal8-{comp}.tif")
            run([TOOLS["ffmpeg"], "-v", "error", "-y", "-i", png, "-pix_fmt", "pal8",
                 "-compression_algo", comp, p])
            files.append((f"ffmpeg pal8 {comp}", p))
    # Full 16-bit ColorMap entries, so that no low byte can be ignored.
    rng = np.random.default_rng(3)
    cmap = rng.integers(0, 65536, size=(3, 256), dtype=np.uint16)
    for order, rps in (("<", 45), (">", 4)):
        p = os.path.join(work, f"tifffile-palette{rps}.tif")
        tifffile.imwrite(p, rng.integers(0, 256, size=(45, 67), dtype=np.uint8),
                         photometric="palette", colormap=cmap, byteorder=order,
                         rowsperstrip=rps, metadata=None)
        files.append((f"tifffile palette {order} r{rps}", p))
    yield from photometric_jobs("palette", files, palette_rgb, 3)


def photometric_jobs(kind, files, expected, photometric):
    """A job per file: the picture `expected` gives, the tag as written, and the same picture
    from ImageMagick and GraphicsMagick where installed."""
    for label, p in files:
        want = expected(p)
        yield Job(kind, label, p, want,
                  [has_tags(p, photometric=photometric)] + [same_as_magick(p, want, t)
                                                            for t in ("imagemagick", "gm")
                                                            if have(t)])


def write_min_is_white(work, src):
    files = []
    for bits in (8, 16):
        a = src[("grey", bits)]
        for order, rps in (("<", 45), (">", 7)):
            p = os.path.join(work, f"tifffile-miniswhite{bits}-r{rps}.tif")
            tifffile.imwrite(p, a, photometric="miniswhite", byteorder=order, rowsperstrip=rps,
                             metadata=None)
            files.append((f"tifffile miniswhite {bits} {order} r{rps}", p))
        base = os.path.join(work, f"mw-base-grey{bits}.tif")
        tifffile.imwrite(base, a, photometric="minisblack", metadata=None)
        if have("imagemagick"):
            p = os.path.join(work, f"imagemagick-miniswhite{bits}.tif")
            run([TOOLS["imagemagick"], base, "-depth", str(bits), "-compress", "none",
                 "-define", "quantum:polarity=min-is-white", "-endian",
                 "MSB" if bits == 16 else "LSB", p])
            files.append((f"imagemagick polarity=min-is-white {bits}", p))
        if have("tiffset"):
            p = os.path.join(work, f"tiffset-miniswhite{bits}.tif")
            run([TOOLS["tiffcp"], "-c", "none", "-B", "-r", "5", base, p])
            run([TOOLS["tiffset"], "-s", "262", "0", p])
            files.append((f"tiffcp+tiffset 262=0 {bits} -B r5", p))
    yield from photometric_jobs("min-is-white", files, white_is_zero, 0)


# TIFF Orientation -> (ImageMagick's -orient name, stored rows -> displayed rows).
ORIENTATIONS = {
    1: ("TopLeft", lambda a: a),                                 # normal
    2: ("TopRight", lambda a: a[:, ::-1]),                       # mirrored horizontally
    3: ("BottomRight", lambda a: a[::-1, ::-1]),                 # rotated 180
    4: ("BottomLeft", lambda a: a[::-1]),                        # mirrored vertically
    5: ("LeftTop", lambda a: a.swapaxes(0, 1)),                  # transposed
    6: ("RightTop", lambda a: np.rot90(a, -1)),                  # rotated 90 CW to display
    7: ("RightBottom", lambda a: a.swapaxes(0, 1)[::-1, ::-1]),  # transverse
    8: ("LeftBottom", lambda a: np.rot90(a, 1)),                 # rotated 90 CCW to display
}


def same_as_oiio_reorient(tif, want, n):
    """Oracle: oiiotool --reorient. OpenImageIO 2.4 turns 5 into 7 and 7 into 5; that is
    accepted as well, since the other tools and the TIFF definition agree on 5 and 7."""
    def check(scratch):
        out = os.path.join(scratch, "reoriented.tif")
        run([TOOLS["oiiotool"], tif, "--reorient", "-d", "uint16", "-o", out])
        got = tifffile.imread(out)
        w16 = want.astype(np.uint16) * (257 if want.dtype == np.uint8 else 1)
        if got.shape == w16.shape and np.array_equal(got, w16):
            return None
        if n in (5, 7):
            other = ORIENTATIONS[12 - n][1](tifffile.imread(tif)).astype(np.uint16)
            other *= 257 if want.dtype == np.uint8 else 1
            if got.shape == other.shape and np.array_equal(got, other):
                return None
        return f"shows {got.shape[1]} x {got.shape[0]}, other pixels"
    return ("oiiotool --reorient", check)


def write_orientation(work, src):
    # Non-square, several strips, a gradient in R and G, noise in B: every pixel is distinct.
    h, w = 29, 41
    y, x = np.mgrid[0:h, 0:w]
    noise = np.random.default_rng(274).integers(0, 65536, size=(h, w))
    a = np.stack([x * 65535 // (w - 1), y * 65535 // (h - 1), noise], axis=2).astype(np.uint16)
    grey = src[("grey", 8)]
    base = os.path.join(work, "orient-base-grey8.tif")
    tifffile.imwrite(base, grey, photometric="minisblack", metadata=None)
    for n, (name, display) in ORIENTATIONS.items():
        files = []
        p = os.path.join(work, f"tifffile-orientation{n}.tif")
        tifffile.imwrite(p, a, photometric="rgb", byteorder=">", rowsperstrip=5, metadata=None,
                         extratags=[(274, "H", 1, n, True)])
        files.append((f"tifffile rgb16 orientation {n}", p))
        if have("imagemagick"):
            p = os.path.join(work, f"imagemagick-orientation{n}.tif")
            run([TOOLS["imagemagick"], base, "-orient", name, "-compress", "none", "-define",
                 "tiff:rows-per-strip=4", "-endian", "LSB", p])
            files.append((f"imagemagick grey8 -orient {name}", p))
        for label, p in files:
            want = np.ascontiguousarray(display(tifffile.imread(p)))
            oracles = [has_tags(p, orientation=n)]
            oracles += [same_as_magick(p, want, t, ["-auto-orient"])
                        for t in ("imagemagick", "gm") if have(t)]
            if have("oiiotool"):
                oracles.append(same_as_oiio_reorient(p, want, n))
            yield Job("orientation", label, p, want, oracles)


def write_resolution(work, src):
    """Non-square pixels in the TIFF still give a 1:1 DPX."""
    p = os.path.join(work, "tifffile-res300x100.tif")
    tifffile.imwrite(p, src[("rgb", 16)], photometric="rgb", resolution=(300, 100),
                     metadata=None)
    yield Job("resolution", "tifffile rgb16 resolution 300 x 100", p, None, [])
    if have("imagemagick"):
        p = os.path.join(work, "imagemagick-density.tif")
        run([TOOLS["imagemagick"], os.path.join(work, "orient-base-grey8.tif"), "-units",
             "PixelsPerInch", "-density", "72x144", "-compress", "none", p])
        yield Job("resolution", "imagemagick grey8 -density 72x144", p, None, [])


def write_compressed(work, src):
    files = []  # (label, path, source pixels)
    plain = {}
    for (kind, bits), a in src.items():
        p = os.path.join(work, f"c-base-{kind}{bits}.tif")
        tifffile.imwrite(p, a, photometric="rgb" if kind == "rgb" else "minisblack",
                         metadata=None)
        plain[(kind, bits)] = p
    # A larger smooth picture: long LZW strings, code-table resets, long PackBits runs.
    y, x = np.mgrid[0:300, 0:500]
    smooth = np.stack([x * 131, y * 218, (x + y) * 82], axis=2).astype(np.uint16)
    big = os.path.join(work, "c-base-big.tif")
    tifffile.imwrite(big, smooth, photometric="rgb", metadata=None)
    for (kind, bits), base in plain.items():
        a = src[(kind, bits)]
        tag = f"{kind}{bits}"
        if have("tiffcp"):
            for comp, order in (("lzw:2", "-B"), ("zip:2", "-L"), ("packbits", "-B"),
                                ("lzw", "-L"), ("zstd:2", "-B"), ("zstd", "-L"),
                                ("lzma:2", "-L"), ("lzma", "-B")):
                p = os.path.join(work, f"tiffcp-{tag}-{comp.replace(':', '')}{order}.tif")
                run([TOOLS["tiffcp"], "-c", comp, order, "-r", "7", base, p])
                files.append((f"tiffcp -c {comp} {tag} {order} r7", p, a))
        for tool in ("imagemagick", "gm"):
            if have(tool):
                for comp, endian in (("LZW", "MSB"), ("Zip", "LSB")):
                    p = os.path.join(work, f"{tool}-{tag}-{comp}.tif")
                    run(magick_cmd(tool) + [base, "-depth", str(bits), "-compress", comp,
                                            "-endian", endian, p])
                    files.append((f"{tool} -compress {comp} {tag} {endian}", p, a))
        if have("vips"):
            comps = ["deflate,predictor=horizontal", "lzw,predictor=horizontal",
                     "deflate,predictor=none", "zstd,predictor=horizontal",
                     "zstd,predictor=none,tile"]
            if kind == "rgb" and bits == 8:  # WebP holds 8-bit RGB
                comps += ["webp,lossless", "webp,lossless,tile,tile-width=16,tile-height=16"]
            for comp in comps:
                p = os.path.join(work, f"vips-{tag}-{re.sub('[^a-z0-9]', '', comp)}.tif")
                run([TOOLS["vips"], "copy", base, f"{p}[compression={comp}]"])
                files.append((f"vips {comp} {tag}", p, a))
        if have("tiffcp") and kind == "rgb" and bits == 8:
            # Lossy WebP: the picture is libtiff's decoding of it.
            for args in (["-c", "webp:p90", "-r", "7"], ["-c", "webp:p75", "-t", "-w", "16",
                                                         "-l", "16"]):
                p = os.path.join(work, f"tiffcp-{tag}-{'-'.join(args[1:]).replace(':', '')}.tif")
                run([TOOLS["tiffcp"], *args, base, p])
                files.append((f"tiffcp {' '.join(args)} {tag}", p, decoded(p)))
        if not (kind == "rgb" and bits == 16):  # Pillow has no 16-bit RGB mode
            for comp in ("tiff_lzw", "tiff_adobe_deflate", "packbits"):
                p = os.path.join(work, f"pil-{tag}-{comp}.tif")
                Image.fromarray(a).save(p, format="TIFF", compression=comp)
                files.append((f"pillow {comp} {tag}", p, a))
        if have("ffmpeg"):
            fmt = {("rgb", 8): "rgb24", ("rgb", 16): "rgb48le", ("grey", 8): "gray",
                   ("grey", 16): "gray16le"}[(kind, bits)]
            for comp in ("lzw", "packbits", "deflate"):
                p = os.path.join(work, f"ffmpeg-{tag}-{comp}.tif")
                run([TOOLS["ffmpeg"], "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", fmt,
                     "-s", f"{a.shape[1]}x{a.shape[0]}", "-i", "-", "-pix_fmt", fmt,
                     "-compression_algo", comp, p], input=a.astype(a.dtype.newbyteorder("<"))
                    .tobytes())
                files.append((f"ffmpeg {comp} {fmt}", p, a))
    if have("vips"):
        # Lossy WebP blocks of more than 1 MiB of RGB, each held whole: vips' 128-row strips of
        # a 6000-pixel-wide picture and 1024 x 512 tiles.
        rng = np.random.default_rng(27)
        y, x = np.mgrid[0:300, 0:6000]
        wide = np.stack([x // 24, y * 5 // 6, (x + y) // 25], axis=2)
        wide = np.clip(wide + rng.integers(-3, 4, size=wide.shape), 0, 255).astype(np.uint8)
        wide_base = os.path.join(work, "c-base-wide.tif")
        tifffile.imwrite(wide_base, wide, photometric="rgb", metadata=None)
        for name, opts in (
                ("strips Q90", ["--Q", "90"]),
                ("tiles Q75", ["--Q", "75", "--tile", "--tile-width", "1024", "--tile-height",
                               "512"])):
            p = os.path.join(work, f"vips-wide-webp-{re.sub('[^a-z0-9]', '', name)}.tif")
            run([TOOLS["vips"], "tiffsave", wide_base, p, "--compression", "webp", *opts])
            files.append((f"vips webp wide {name} 6000 x 300", p, decoded(p)))
    if have("tiffcp"):
        for comp, order in (("lzw:2", "-B"), ("zip:2", "-L"), ("packbits", "-L"),
                            ("zstd:2", "-B"), ("lzma:2", "-L")):
            p = os.path.join(work, f"tiffcp-big-{comp.replace(':', '')}.tif")
            run([TOOLS["tiffcp"], "-c", comp, order, "-r", "64", big, p])
            files.append((f"tiffcp -c {comp} 500 x 300 rgb16 {order} r64", p, smooth))
    for label, p, a in files:
        oracles = [same_as_decoder(p, a, "libtiff")]
        # tifffile decodes LZW, ZSTD and WebP only with imagecodecs
        if tiff_page(p)[1] not in (5, 50000, 50001):
            oracles.append(same_as_decoder(p, a, "tifffile"))
        for code, name in ((50000, "zstd"), (34925, "lzma"), (50001, "webp")):
            if name in label:  # the writer wrote what the case is named after
                oracles.append(has_tags(p, compression=code))
        yield Job("compressed", label, p, a, oracles)


def libtiff_reads(tif, want):
    """Oracle: libtiff reads the samples of want, through tiffcp (uncompressed strips, planes
    kept as they are) or, for separate planes of 16-bit samples, which tiffcp copies wrongly,
    through OpenImageIO's reading (TIFFReadTile, TIFFReadScanline) into chunky strips."""
    def check(scratch):
        path = os.path.join(scratch, "strips.tif")
        with tifffile.TiffFile(tif) as t:
            separate16 = t.pages[0].planarconfig == 2 and t.pages[0].bitspersample == 16
        if separate16:
            run([TOOLS["oiiotool"], tif, "-d", "uint16", "--planarconfig", "contig",
                 "--compression", "none", "-o", path])
        else:
            run([TOOLS["tiffcp"], "-c", "none", "-s", tif, path])
        with tifffile.TiffFile(path) as t:  # the page as it is, not as a description shapes it
            got = t.pages[0].asarray()
        if got.ndim == 3 and want.ndim == 3 and got.shape == (3,) + want.shape[:2]:
            got = np.moveaxis(got, 0, 2)
        return None if got.shape == want.shape and np.array_equal(got, want) else "differs"
    return ("libtiff reads", check)


def write_blocks(work, src):
    """Tiles and separate planes from every writer that makes them."""
    files = []  # (label, path, source pixels)
    for (kind, bits), a in src.items():
        tag = f"{kind}{bits}"
        rgb = kind == "rgb"
        base = os.path.join(work, f"b-base-{tag}.tif")
        tifffile.imwrite(base, a, photometric="rgb" if rgb else "minisblack", metadata=None)

        def out(name):
            return os.path.join(work, f"b-{name}-{tag}.tif")
        for name, args in (("none-16x16", ["-c", "none", "-t", "-w", "16", "-l", "16", "-B"]),
                           ("zip2-32x16", ["-c", "zip:2", "-t", "-w", "32", "-l", "16", "-L"]),
                           ("lzw2-64x64", ["-c", "lzw:2", "-t", "-w", "64", "-l", "64", "-B"]),
                           ("packbits-16x32", ["-c", "packbits", "-t", "-w", "16", "-l", "32"]),
                           ("zstd2-32x32", ["-c", "zstd:2", "-t", "-w", "32", "-l", "32", "-B"]),
                           ("lzma-16x16", ["-c", "lzma", "-t", "-w", "16", "-l", "16"])):
            p = out(f"tiffcp-t-{name}")
            run([TOOLS["tiffcp"], *args, base, p])
            files.append((f"tiffcp -t {' '.join(args)} {tag}", p, a))
        if bits == 8:  # tiffcp separates the planes of 8-bit samples only
            for name, args in (("sep-none-r7", ["-p", "separate", "-c", "none", "-r", "7"]),
                               ("sep-lzw-r5", ["-p", "separate", "-c", "lzw", "-r", "5", "-B"]),
                               ("sep-zip2-t16", ["-p", "separate", "-c", "zip:2", "-t", "-w",
                                                 "16", "-l", "16"]),
                               ("sep-zstd2-r6", ["-p", "separate", "-c", "zstd:2", "-r", "6"]),
                               ("sep-lzma2-t16", ["-p", "separate", "-c", "lzma:2", "-t", "-w",
                                                  "16", "-l", "16", "-B"])):
                p = out(f"tiffcp-{name}")
                run([TOOLS["tiffcp"], *args, base, p])
                files.append((f"tiffcp {' '.join(args)} {tag}", p, a))
        planes = np.moveaxis(a, 2, 0) if rgb else a
        for name, kw in (("tile-16x32", dict(tile=(16, 32))),
                         ("tile-32x32-zlib", dict(tile=(32, 32), compression="zlib",
                                                  predictor=True, byteorder=">")),
                         ("sep-r5", dict(planarconfig="separate", rowsperstrip=5)),
                         ("sep-tile-16x16-zlib", dict(planarconfig="separate", tile=(16, 16),
                                                      compression="zlib", predictor=True)),
                         ("sep-tile-16x16-lzma", dict(planarconfig="separate", tile=(16, 16),
                                                      compression="lzma", predictor=True)),
                         ("tile-16x16-lzma", dict(tile=(16, 16), compression="lzma",
                                                  byteorder=">"))):
            p = out(f"tifffile-{name}")
            data = planes if "planarconfig" in kw else a
            tifffile.imwrite(p, data, photometric="rgb" if rgb else "minisblack",
                             metadata=None, **kw)
            files.append((f"tifffile {name} {tag}", p, a))
        if have("vips"):
            for name, opts in (("deflate", "compression=deflate,predictor=horizontal"),
                               ("none", "compression=none")):
                p = out(f"vips-tile-{name}")
                run([TOOLS["vips"], "tiffsave", base, p, "--tile", "--tile-width", "32",
                     "--tile-height", "16"] + [f"--{o}" for o in
                                               opts.split(",")])
                files.append((f"vips tiffsave --tile 32 x 16 {opts} {tag}", p, a))
        if have("oiiotool"):
            fmt = "uint8" if bits == 8 else "uint16"
            for name, args in (("tile", ["--tile", "64", "64"]),
                               ("tile-zip", ["--tile", "16", "16", "--compression", "zip"]),
                               ("separate", ["--planarconfig", "separate"]),
                               ("separate-tile", ["--planarconfig", "separate", "--tile", "32",
                                                  "32", "--compression", "lzw"])):
                p = out(f"oiio-{name}")
                run([TOOLS["oiiotool"], base, "-d", fmt, *args, "-o", p])
                files.append((f"oiiotool {' '.join(args)} {tag}", p, a))
        if have("imagemagick"):
            for comp in ("None", "Zip"):
                p = out(f"magick-tile-{comp}")
                run([TOOLS["imagemagick"], base, "-depth", str(bits), "-compress", comp,
                     "-define", "tiff:tile-geometry=256x256", p])
                files.append((f"imagemagick tile-geometry=256x256 -compress {comp} {tag}", p, a))
    for label, p, a in files:
        yield Job("blocks", label, p, a, [libtiff_reads(p, a)])


def write_refused(work, src):
    rgb8, rgb16 = src[("rgb", 8)], src[("rgb", 16)]
    base = os.path.join(work, "refuse-rgb8.tif")
    signed = os.path.join(work, "refuse-int16.tif")
    tifffile.imwrite(signed, rgb16.astype(np.int16), photometric="rgb", metadata=None)
    tifffile.imwrite(base, rgb8, photometric="rgb", metadata=None)
    png = os.path.join(work, "refuse-rgb8.png")
    Image.fromarray(rgb8).save(png)
    cases = []  # (label, path, Refusal)

    def pil(mode, refusal):
        p = os.path.join(work, f"pil-{mode}.tif")
        Image.fromarray(rgb8).convert(mode).save(p, format="TIFF")
        cases.append((f"pillow {mode}", p, refusal))

    alpha_refused = Refusal(BAD_SAMPLES, "alpha")
    pil("LAB", Refusal(NOT_COLOUR, "CIELab"))
    pil("CMYK", Refusal(BAD_SAMPLES, "CMYK"))  # four samples: the dimension check speaks first
    pil("RGBA", alpha_refused)
    pil("LA", alpha_refused)
    for tool in ("imagemagick", "gm"):
        if not have(tool):
            continue
        alpha = ["-alpha", "on"] if tool == "imagemagick" else ["-matte"]
        opts = [("CMYK", ["-colorspace", "CMYK"], Refusal(BAD_SAMPLES, "CMYK")),  # four samples
                ("RGBA", alpha, alpha_refused),
                ("grey+alpha", ["-colorspace", "gray", *alpha], alpha_refused)]
        if tool == "imagemagick":  # GraphicsMagick writes neither Lab nor YCbCr TIFFs
            lab = Refusal(NOT_COLOUR, "CIELab")
            opts += [("Lab", ["-colorspace", "Lab"], lab),
                     ("Lab16", ["-colorspace", "Lab", "-depth", "16"], lab)]
        for name, extra, message in opts:
            p = os.path.join(work, f"{tool}-{name.replace(' ', '')}.tif")
            run(magick_cmd(tool) + [base, *extra, "-compress", "none", p])
            ph, _, bits, _, _ = tiff_page(p)
            cases.append((f"{tool} {name} (photometric {int(ph)}, {bits} bits)", p, message))
    if have("ffmpeg"):
        for fmt, message in (("rgba", alpha_refused), ("ya8", alpha_refused)):
            p = os.path.join(work, f"ffmpeg-{fmt}.tif")
            run([TOOLS["ffmpeg"], "-v", "error", "-y", "-i", png, "-pix_fmt", fmt,
                 "-compression_algo", "raw", p])
            cases.append((f"ffmpeg {fmt}", p, message))
    if have("tiffset"):
        # Three-sample Separated and ICCLab: the layout of RGB, another colour space.
        for ph, name, why in (("5", "separated", "CMYK"), ("9", "icclab", "ICCLab"),
                              ("10", "itulab", "ITULab")):
            p = os.path.join(work, f"tiffset-{name}.tif")
            shutil.copy(base, p)
            run([TOOLS["tiffset"], "-s", "262", ph, p])
            cases.append((f"tiffset 262={ph} ({name}) on rgb8", p, Refusal(NOT_COLOUR, why)))
    p = os.path.join(work, "tifffile-rgba16.tif")
    tifffile.imwrite(p, np.dstack([rgb16, rgb16[..., :1]]), photometric="rgb",
                     extrasamples=[2], metadata=None)
    cases.append(("tifffile rgba16", p, alpha_refused))
    if have("tiffset"):
        p = os.path.join(work, "tiffset-pixarlog.tif")
        shutil.copy(base, p)
        run([TOOLS["tiffset"], "-s", "259", "32909", p])
        cases.append(("tiffset 259 = 32909 (PixarLog)", p,
                      Refusal("Unsupported TIFF: compression 32909 (PixarLog)", None)))
    cases.append(("tifffile signed 16-bit samples", signed,
                   Refusal("Unsupported TIFF: samples are not unsigned integers", "signed")))
    for label, p, message in cases:
        yield Job("refused", label, p, message, [])


def rgba_reading(tif):
    """libtiff's RGBA reading (tiff2rgba) as 8-bit RGB."""
    ref = tif + ".rgba.tif"
    run(["tiff2rgba", "-c", "none", "-n", tif, ref])
    a = tifffile.imread(ref)
    return np.ascontiguousarray(as_rgb(a)[..., :3]).astype(np.uint8)


def half_levels(halves):
    """Levels of half floats at each depth: clamped to [0, 1], NaN 0, v * (2^d - 1) rounded."""
    v = np.nan_to_num(halves.astype(np.float64), nan=0.0, posinf=1.0, neginf=0.0).clip(0, 1)
    return lambda depth: as_rgb(np.floor(v * (2**depth - 1) + 0.5).astype(np.uint32))


def write_colour(work, src):
    """JPEG, YCbCr and half-float TIFFs. JPEG and half floats must match libtiff's reading
    exactly, YCbCr within 1 in 255 (the group's tolerance)."""
    y, x = np.mgrid[0:61, 0:83]
    rng = np.random.default_rng(20)
    photo = np.stack([x * 255 // 82, y * 255 // 60, (x + y) * 255 // 142], -1)
    photo = np.clip(photo + rng.integers(-24, 24, photo.shape), 0, 255).astype(np.uint8)
    base = os.path.join(work, "colour-rgb8.tif")
    grey = os.path.join(work, "colour-grey8.tif")
    png = os.path.join(work, "colour.png")
    jpg = os.path.join(work, "colour.jpg")
    tifffile.imwrite(base, photo, photometric="rgb", metadata=None)
    tifffile.imwrite(grey, photo[..., 1], photometric="minisblack", metadata=None)
    Image.fromarray(photo).save(png)
    Image.fromarray(photo).save(jpg, quality=90)
    jpegs, ycbcrs = [], []

    def out(kind, name):
        p = os.path.join(work, f"colour-{name.replace(' ', '-').replace(':', '')}.tif")
        (jpegs if kind == "jpeg" else ycbcrs).append((name, p))
        return p

    if have("tiffcp"):
        for comp, what, src_tif in (("jpeg", "ycbcr", base), ("jpeg:r", "rgb", base),
                                    ("jpeg", "grey", grey)):
            run([TOOLS["tiffcp"], "-c", comp, "-r", "16", src_tif, out("jpeg", f"tiffcp -c {comp} {what}")])
        run([TOOLS["tiffcp"], "-c", "jpeg:90", "-B", "-r", "32", base, out("jpeg", "tiffcp -c jpeg:90 -B")])
    if have("imagemagick"):
        run([TOOLS["imagemagick"], png, "-compress", "JPEG", out("jpeg", "imagemagick -compress JPEG")])
        run([TOOLS["imagemagick"], png, "-colorspace", "gray", "-compress", "JPEG",
             out("jpeg", "imagemagick -compress JPEG grey")])
        run([TOOLS["imagemagick"], png, "-colorspace", "YCbCr", "-compress", "none",
             out("ycbcr", "imagemagick -colorspace YCbCr")])
    if have("gm"):
        run([TOOLS["gm"], "convert", jpg, out("jpeg", "graphicsmagick from a JPEG photo")])
    if have("vips"):
        run([TOOLS["vips"], "tiffsave", png, out("jpeg", "vips tiffsave --compression jpeg"),
             "--compression", "jpeg"])
    Image.fromarray(photo).save(out("jpeg", "pillow compression=jpeg"), compression="jpeg")
    Image.fromarray(photo).convert("YCbCr").save(out("ycbcr", "pillow YCbCr"), format="TIFF")
    if have("ffmpeg"):
        run([TOOLS["ffmpeg"], "-v", "error", "-y", "-i", jpg, out("ycbcr", "ffmpeg from a JPEG")])
        for fmt in ("yuv444p", "yuv422p", "yuv420p"):
            run([TOOLS["ffmpeg"], "-v", "error", "-y", "-i", png, "-pix_fmt", fmt,
                 out("ycbcr", f"ffmpeg -pix_fmt {fmt}")])
    for kind, files in (("jpeg", jpegs), ("ycbcr", ycbcrs)):
        for name, p in files:
            yield Job(kind, name, p, rgba_reading(p), [])

    halves = rng.uniform(-0.5, 1.5, (37, 53, 3)).astype(np.float16)
    halves[0, 0, 0], halves[0, 1, 1], halves[0, 2, 2], halves[1, 0, 0] = (
        np.nan, np.inf, -np.inf, 1.0)
    floats = []
    plain = os.path.join(work, "half-tifffile.tif")
    tifffile.imwrite(plain, halves, photometric="rgb", metadata=None)
    floats.append(("tifffile", plain))
    p = os.path.join(work, "half-tifffile-grey.tif")
    tifffile.imwrite(p, halves[..., 0], photometric="minisblack", metadata=None, byteorder=">")
    floats.append(("tifffile grey big-endian", p))
    if have("tiffcp"):
        for comp in ("zip:3", "lzw:3", "zip:2", "lzw"):
            p = os.path.join(work, f"half-tiffcp-{comp.replace(':', '')}.tif")
            run([TOOLS["tiffcp"], "-c", comp, "-r", "5", plain, p])
            floats.append((f"tiffcp -c {comp}", p))
    if have("imagemagick"):
        p = os.path.join(work, "half-imagemagick.tif")
        run([TOOLS["imagemagick"], plain, "-define", "quantum:format=floating-point", "-depth",
             "16", "-define", "tiff:predictor=3", "-compress", "zip", p])
        floats.append(("imagemagick zip predictor 3", p))
    for name, p in floats:
        if tiff_page(p)[2] == 16:
            yield Job("half-float", name, p, half_levels(decoded(p)), [])


# --- floats, other integer depths, palettes of other depths ---------------------------------

def libtiff_samples(tif, scratch):
    """libtiff's reading of page 0: tiffcp to uncompressed big-endian strips (planes kept as
    they are), the samples then unpacked most significant bit first. Returns the samples
    (h x w x spp: integers as uint64, floats as float64), bits, floats?, photometric, colormap."""
    plain = os.path.join(scratch, "libtiff-plain.tif")
    run([TOOLS["tiffcp"], "-c", "none", "-B", "-s", "-r", "1000000", tif + ",0", plain])
    with tifffile.TiffFile(plain) as t:
        p = t.pages[0]
        h, w, spp, b = p.imagelength, p.imagewidth, p.samplesperpixel, p.bitspersample
        fmt = p.tags["SampleFormat"].value if "SampleFormat" in p.tags else 1
        fmt = int(fmt[0] if isinstance(fmt, tuple) else fmt)
        photometric, separate = int(p.photometric), int(p.planarconfig) == 2
        cmap = p.tags["ColorMap"].value if "ColorMap" in p.tags else None
        chunks = []
        for offset, count in zip(p.dataoffsets, p.databytecounts):
            t.filehandle.seek(offset)
            chunks.append(t.filehandle.read(count))
    raw = np.frombuffer(b"".join(chunks), np.uint8)
    planes = spp if separate else 1
    n = spp // planes
    row = (w * n * b + 7) // 8
    got = []
    for k in range(planes):
        rows = raw[k * h * row:(k + 1) * h * row].reshape(h, row)
        if fmt == 3:
            got.append(rows.view(f">f{b // 8}").reshape(h, w, n).astype(np.float64))
        else:
            bits = np.unpackbits(rows, axis=1)[:, :w * n * b].reshape(h, w * n, b)
            weights = np.uint64(1) << np.arange(b - 1, -1, -1, dtype=np.uint64)
            got.append((bits.astype(np.uint64) * weights).sum(axis=2).reshape(h, w, n))
    return np.concatenate(got, axis=2), b, fmt == 3, photometric, cmap


def float_levels(v, depth):
    """Floats clamped to [0, 1], v * (2^d - 1) rounded to the nearest (a tie up), exactly."""
    top = (1 << depth) - 1
    levels = {}
    for x in np.unique(v[~np.isnan(v)]):
        if x <= 0:
            levels[x] = 0
        elif x >= 1:
            levels[x] = top
        else:
            levels[x] = math.floor(Fraction(float(x)) * top + Fraction(1, 2))
    return np.vectorize(lambda x: 0 if np.isnan(x) else levels[x], otypes=[np.uint32])(v)


def integer_codes(v, b, photometric, cmap, depth):
    """Integers of b bits at a DPX depth: below 8 bits scaled to 8, 9 to 15 left-justified to
    16, above 16 shifted down to 16, WhiteIsZero inverted first; palette indices looked up."""
    top = (1 << b) - 1
    if photometric == 3:
        rgb = np.moveaxis(np.asarray(cmap, np.uint64)[:, v[..., 0].astype(np.int64)], 0, -1)
        return (rgb >> np.uint64(16 - depth)).astype(np.uint32)
    if photometric == 0:
        v = np.uint64(top) - v
    if b <= 8:
        s8 = (v * np.uint64(510) + np.uint64(top)) // np.uint64(2 * top)
        return (s8 << np.uint64(depth - 8)).astype(np.uint32)
    s16 = v << np.uint64(16 - b) if b <= 16 else v >> np.uint64(b - 16)
    return (s16 >> np.uint64(16 - depth)).astype(np.uint32)


def kind_expectation(tif, scratch, orientation=1):
    """The codes at each depth from libtiff's reading of the file, shown as oriented."""
    v, b, floats, photometric, cmap = libtiff_samples(tif, scratch)
    show = ORIENTATIONS[orientation][1]

    def at(depth):
        c = float_levels(v, depth) if floats else integer_codes(v, b, photometric, cmap, depth)
        return np.ascontiguousarray(show(as_rgb(c[..., 0]) if c.shape[2] == 1 else c))
    return at


def tifffile_agrees(tif, scratch_v=None):
    """Oracle: tifffile decodes the same floats as libtiff (NaN where NaN)."""
    def check(scratch):
        v = libtiff_samples(tif, scratch)[0]
        a = tifffile.imread(tif).astype(np.float64)
        if a.ndim == 2:
            a = a[..., None]
        if a.shape != v.shape:
            a = np.moveaxis(a, 0, 2)
        same = a.shape == v.shape and np.array_equal(a, v, equal_nan=True)
        return None if same else "differs"
    return ("tifffile decodes", check)


def near_source(tif, source, bits_from=16):
    """Oracle: libtiff's integers are the source scaled to their depth, within 2 (the
    writers' own rounding: ImageMagick's is up to 2 off), so the unpacking reads what was
    written."""
    def check(scratch):
        v, b, _, photometric, _ = libtiff_samples(tif, scratch)
        ref = source.astype(np.float64)
        if ref.ndim == 2:
            ref = ref[..., None]
        ref = ref * ((1 << b) - 1) / ((1 << bits_from) - 1)
        if photometric == 0:
            ref = ((1 << b) - 1) - ref
        if v.shape != ref.shape:
            return f"shape {v.shape}, source {ref.shape}"
        worst = np.abs(v.astype(np.float64) - ref).max()
        return None if worst <= 2 else f"{worst} from the source"
    return ("libtiff reads the source", check)


def write_sample_kinds(work, src):
    """Floats of 32 and 64 bits, integers of 1 to 32 bits, palettes of 1 to 16 bits and
    BigTIFF, each expected as libtiff reads it, converted by the rule for its kind."""
    rgb16 = src[("rgb", 16)].copy()
    rgb16[0, 0], rgb16[0, 1] = 0, 65535  # the edge values in every depth
    grey8 = src[("grey", 8)].copy()
    grey8[0, 0], grey8[0, 1] = 0, 255
    base16 = os.path.join(work, "k-rgb16.tif")
    tifffile.imwrite(base16, rgb16, photometric="rgb", metadata=None)
    base8 = os.path.join(work, "k-grey8.tif")
    tifffile.imwrite(base8, grey8, photometric="minisblack", metadata=None)
    rng = np.random.default_rng(32)
    floats = rng.uniform(-0.25, 1.25, rgb16.shape).astype(np.float32)
    # NaN, the infinities, subnormals, -0, values above 1, and ties of the 10-bit levels.
    edge = [np.nan, np.inf, -np.inf, 1e-40, -1e-40, 1.5e-45, -0.0, 1.0, 3.5, 0.5 / 1023,
            1.5 / 1023, 0.5 / 65535, 1.0 - 1e-7, 0.5]
    floats.reshape(-1)[:len(edge)] = edge
    cases = []  # (label, path, oracles, orientation)

    def out(name):
        return os.path.join(work, "k-" + re.sub(r"[^A-Za-z0-9]+", "-", name) + ".tif")

    f32 = out("tifffile float32")
    tifffile.imwrite(f32, floats, photometric="rgb", metadata=None, rowsperstrip=7)
    cases.append(("tifffile float32 rgb", f32, [tifffile_agrees(f32)], 1))
    f64 = out("tifffile float64 be")
    tifffile.imwrite(f64, floats.astype(np.float64) * (1 + 1e-12), photometric="rgb",
                     metadata=None, byteorder=">")
    cases.append(("tifffile float64 rgb big-endian", f64, [tifffile_agrees(f64)], 1))
    p = out("tifffile float32 grey tiles")
    tifffile.imwrite(p, floats[..., 1], photometric="minisblack", metadata=None, tile=(16, 32))
    cases.append(("tifffile float32 grey tile 16 x 32", p, [tifffile_agrees(p)], 1))
    p = out("tifffile float64 separate")
    tifffile.imwrite(p, np.moveaxis(floats.astype(np.float64), 2, 0), photometric="rgb",
                     planarconfig="separate", rowsperstrip=5, metadata=None)
    cases.append(("tifffile float64 separate planes", p, [tifffile_agrees(p)], 1))
    for comp, args in (("zip:3", ["-r", "5"]), ("lzw:3", ["-t", "-w", "32", "-l", "16"]),
                       ("zip:2", ["-B"]), ("lzw:2", ["-L", "-t"]), ("packbits", ["-r", "3"])):
        for name, tif in (("float32", f32), ("float64", f64)):
            p = out(f"tiffcp {comp} {' '.join(args)} {name}")
            run([TOOLS["tiffcp"], "-c", comp, *args, tif, p])
            cases.append((f"tiffcp -c {comp} {' '.join(args)} {name}", p, [], 1))
    for n in (2, 3, 6, 7):
        p = out(f"tiffcp zip3 tiles float32 orientation {n}")
        run([TOOLS["tiffcp"], "-c", "zip:3", "-t", f32, p])
        run([TOOLS["tiffset"], "-s", "274", str(n), p])
        cases.append((f"tiffcp -c zip:3 -t float32, orientation {n}", p, [], n))
    if have("oiiotool"):
        for d, args in (("float", []), ("double", ["--compression", "zip"]),
                        ("half", ["--compression", "zip"]), ("float", ["--tile", "32", "32"]),
                        ("float", ["--planarconfig", "separate", "--compression", "lzw"]),
                        ("uint10", []), ("uint12", ["--compression", "zip"]),
                        ("uint12", ["--tile", "16", "16"]),
                        ("uint10", ["--planarconfig", "separate"])):
            p = out(f"oiiotool {d} {' '.join(args)}")
            srcf = f32 if d in ("float", "double", "half") else base16
            run([TOOLS["oiiotool"], srcf, "-d", d, *args, "-o", p])
            oracles = [tifffile_agrees(p)] if d in ("float", "double", "half") and not args \
                else [] if d in ("float", "double", "half") else [near_source(p, rgb16)]
            cases.append((f"oiiotool -d {d} {' '.join(args)}", p, oracles, 1))
    for tool in ("imagemagick", "gm"):
        if not have(tool):
            continue
        for depth, extra in ((10, []), (12, []), (14, ["-compress", "zip"]),
                             (12, ["-compress", "lzw"]), (24, []), (32, [])):
            p = out(f"{tool} depth {depth} {' '.join(extra)}")
            run(magick_cmd(tool) + [base16, "-depth", str(depth), *extra, p])
            if tiff_page(p)[2] != depth:  # GraphicsMagick keeps 16 bits for some
                continue
            # ImageMagick's 24 bits wrap 65535 round to 0.
            cases.append((f"{tool} rgb16 -depth {depth} {' '.join(extra)}", p,
                          [near_source(p, rgb16)] if depth != 24 else [], 1))
        for depth, extra in ((1, []), (2, []), (4, []), (4, ["-define",
                                                              "tiff:photometric=min-is-white"]),
                             (6, []), (1, ["-compress", "zip"])):
            p = out(f"{tool} grey depth {depth} {' '.join(extra)}")
            run(magick_cmd(tool) + [base8, "-depth", str(depth), *extra, p])
            if tiff_page(p)[2] != depth:
                continue
            cases.append((f"{tool} grey8 -depth {depth} {' '.join(extra)}", p,
                          [near_source(p, grey8, 8)] if depth > 1 else [], 1))
        for colours in (2, 4, 16):
            p = out(f"{tool} {colours} colours")
            run(magick_cmd(tool) + [base16, "-colors", str(colours), "-type", "Palette",
                                    "-compress", "none", p])
            ph, _, bits, _, _ = tiff_page(p)
            cases.append((f"{tool} {colours} colours (photometric {int(ph)}, {bits} bits)", p,
                           [], 1))
        if tool == "imagemagick":
            for quantum in (32, 64):
                p = out(f"imagemagick float {quantum}")
                # It writes the file but fails on setting a Predictor its libtiff refuses.
                subprocess.run([TOOLS["imagemagick"], base16, "-define",
                                "quantum:format=floating-point", "-depth", str(quantum), p],
                               capture_output=True)
                if os.path.exists(p):
                    cases.append((f"imagemagick floating-point -depth {quantum}", p, [], 1))
    if have("vips"):
        for bits in (1, 2, 4):
            p = out(f"vips bitdepth {bits}")
            run([TOOLS["vips"], "tiffsave", base8, p, f"--bitdepth={bits}"])
            cases.append((f"vips tiffsave --bitdepth {bits} grey8", p, [], 1))
    p = out("pillow mode 1")
    Image.fromarray(grey8).convert("1").save(p, format="TIFF")
    cases.append(("pillow mode 1", p, [], 1))
    for n in (4, 5, 8):
        p = out(f"tiffcp 1-bit orientation {n}")
        run([TOOLS["tiffcp"], "-c", "packbits", "-r", "4", out("pillow mode 1"), p])
        run([TOOLS["tiffset"], "-s", "274", str(n), p])
        cases.append((f"pillow mode 1, tiffcp packbits, orientation {n}", p, [], n))
    p = out("tifffile uint32")
    tifffile.imwrite(p, rgb16.astype(np.uint32) * 65537 + 1, photometric="rgb", metadata=None)
    cases.append(("tifffile uint32 rgb", p, [], 1))
    p2 = out("tiffcp zip2 uint32")
    run([TOOLS["tiffcp"], "-c", "zip:2", "-B", p, p2])
    cases.append(("tiffcp -c zip:2 -B uint32", p2, [], 1))
    p = out("tifffile palette16")
    tifffile.imwrite(p, rng.integers(0, 65536, size=rgb16.shape[:2], dtype=np.uint16),
                     photometric="palette", metadata=None,
                     colormap=rng.integers(0, 65536, size=(3, 65536), dtype=np.uint16))
    cases.append(("tifffile 16-bit palette", p, [], 1))
    # BigTIFF, of the kinds converted before and of the new ones.
    p = out("tifffile bigtiff rgb16")
    tifffile.imwrite(p, rgb16, photometric="rgb", metadata=None, bigtiff=True, rowsperstrip=8)
    cases.append(("tifffile bigtiff=True rgb16", p, [], 1))
    p = out("tifffile bigtiff float32 tiles be")
    tifffile.imwrite(p, floats, photometric="rgb", metadata=None, bigtiff=True, tile=(16, 16),
                     byteorder=">")
    cases.append(("tifffile bigtiff=True float32 tiles big-endian", p, [], 1))
    p = out("tifffile bigtiff separate")
    tifffile.imwrite(p, np.moveaxis(rgb16, 2, 0), photometric="rgb", metadata=None,
                     bigtiff=True, planarconfig="separate", rowsperstrip=4)
    cases.append(("tifffile bigtiff=True separate planes", p, [], 1))
    for args, tif, name in ((["-c", "zip:2", "-t"], base16, "rgb16"),
                            (["-c", "lzw", "-r", "3", "-B"], base8, "grey8"),
                            (["-c", "packbits", "-p", "separate"], base8, "grey8"),
                            (["-c", "zip:3", "-r", "4"], f32, "float32"),
                            (["-c", "none"], out("pillow mode 1"), "1-bit")):
        p = out(f"tiffcp -8 {' '.join(args)} {name}")
        run([TOOLS["tiffcp"], "-8", *args, tif, p])
        cases.append((f"tiffcp -8 {' '.join(args)} {name}", p, [], 1))
    p = out("tiffcp -8 orientation 6")
    run([TOOLS["tiffcp"], "-8", "-c", "zip", "-t", base16, p])
    run([TOOLS["tiffset"], "-s", "274", "6", p])
    cases.append(("tiffcp -8 -c zip -t rgb16, orientation 6", p, [], 6))
    if have("vips"):
        for extra in ([], ["--tile", "--compression", "deflate"]):
            p = out(f"vips bigtiff {' '.join(extra)}")
            run([TOOLS["vips"], "tiffsave", base16, p, "--bigtiff", *extra])
            cases.append((f"vips tiffsave --bigtiff {' '.join(extra)} rgb16", p, [], 1))
    for label, p, oracles, n in cases:
        yield Job("sample kinds", label, p, kind_expectation(p, tempfile.mkdtemp(dir=work), n),
                  oracles)
    # tiffcp copies separate tiles of floats wrongly: tifffile's decoding is the expectation.
    p = out("tifffile float32 separate tiles")
    tifffile.imwrite(p, np.moveaxis(floats, 2, 0), photometric="rgb", planarconfig="separate",
                     tile=(16, 16), metadata=None)
    levels = np.moveaxis(tifffile.imread(p).astype(np.float64), 0, 2)
    yield Job("sample kinds", "tifffile float32 separate tiles", p,
              lambda depth: float_levels(levels, depth), [])
    # Kinds that stay refused, each with its message.
    refused = []
    p = out("tiffcp fillorder 2 1-bit")
    run([TOOLS["tiffcp"], "-f", "lsb2msb", "-c", "none", out("pillow mode 1"), p])
    refused.append(("tiffcp -f lsb2msb 1-bit (FillOrder 2)", p,
                    Refusal("Unsupported TIFF: bits in reverse order", None)))
    p = out("tifffile int32")
    tifffile.imwrite(p, rgb16.astype(np.int32), photometric="rgb", metadata=None)
    refused.append(("tifffile signed 32-bit", p,
                    Refusal("Unsupported TIFF: samples are not unsigned integers", "signed")))
    for label, p, message in refused:
        yield Job("refused", label, p, message, [])


# --- expected image data -----------------------------------------------------------------

def as_rgb(a):
    return np.repeat(a[:, :, None], 3, axis=2) if a.ndim == 2 else a


def codes(a, depth):
    """Code values of the DPX components, shape (h, w, 3)."""
    if callable(a):  # levels of each depth
        return a(depth)
    s = as_rgb(a).astype(np.uint32)
    return s << (depth - 8) if a.dtype == np.uint8 else s >> (16 - depth)


def expected_data(a, depth):
    return packed(codes(a, depth), depth)


def packed(c, depth):
    if depth == 10:
        return (c[..., 0] << 22 | c[..., 1] << 12 | c[..., 2] << 2).astype(">u4").tobytes()
    return (c << 4 if depth == 12 else c).astype(">u2").tobytes()


def header_problem(data, c):
    """The program's own header: display size, orientation 0, pixel ratio 1:1."""
    if len(data) < 8192 or data[:4] != b"SDPX":
        return "no DPX header"
    orient, = struct.unpack(">H", data[768:770])
    w, h = struct.unpack(">II", data[772:780])
    ratio = struct.unpack(">II", data[1628:1636])
    want_h, want_w, _ = c.shape
    if (orient, w, h, ratio) != (0, want_w, want_h, (1, 1)):
        return f"header: orientation {orient}, {w} x {h}, pixel ratio {ratio[0]}:{ratio[1]}"
    return None


def unpacked(data, c, depth):
    """The DPX's code values, shape (h, w, 3); None when there are not as many."""
    h, w, _ = c.shape
    got = data[8192:8192 + (h * w * 4 if depth == 10 else h * w * 6)]
    if depth == 10:
        if len(got) != h * w * 4:
            return None
        v = np.frombuffer(got, dtype=">u4").reshape(h, w).astype(np.int64)
        return np.stack([v >> 22 & 1023, v >> 12 & 1023, v >> 2 & 1023], -1)
    if len(got) != h * w * 6:
        return None
    v = np.frombuffer(got, dtype=">u2").reshape(h, w, 3).astype(np.int64)
    return v >> 4 if depth == 12 else v


def data_problem(data, want, c):
    """Where the image data differs, in words the lead can act on."""
    got = data[8192:]
    if len(got) != len(want):
        return f"{len(got)} data bytes, want {len(want)}"
    cell = 4 if len(want) == c.shape[0] * c.shape[1] * 4 else 2
    g = np.frombuffer(got, dtype=f">u{cell}")
    e = np.frombuffer(want, dtype=f">u{cell}")
    bad = np.flatnonzero(g != e)
    first = bad[0] if cell == 4 else bad[0] // 3
    row, col = divmod(int(first), c.shape[1])
    return f"{bad.size} of {e.size} cells differ, first at row {row} column {col}"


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
    info = run([TOOLS["oiiotool"], "--info", "-v", dpx]).stdout.decode()
    m = re.search(r"(\d+) x\s+(\d+), 3 channel, uint(\d+) dpx", info)
    h, w, _ = c.shape
    if not m or (int(m[1]), int(m[2]), int(m[3])) != (w, h, depth):
        return f"info: {info.strip()[:200]}"
    fields = dict(re.findall(r"^\s*(PixelAspectRatio|Orientation|oiio:BitsPerSample): (.*)$",
                             info, re.M))
    want = {"PixelAspectRatio": "1", "Orientation": "1 (normal)",
            "oiio:BitsPerSample": str(depth)}
    if fields != want:
        return f"info -v: {fields}"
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
                 "stream=width,height,pix_fmt,sample_aspect_ratio", "-of", "default=nw=1",
                 dpx]).stdout.decode()
    native = {10: "gbrp10le", 12: "gbrp12le", 16: "rgb48be"}[depth]
    fields = dict(line.split("=", 1) for line in probe.split())
    want = {"width": str(w), "height": str(h), "pix_fmt": native, "sample_aspect_ratio": "1:1"}
    if fields != want:
        return f"ffprobe: {fields}"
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
    ap.add_argument("--emulator", default="",
                    help="the words that start a cross build's program (qemu-user, Wine)")
    ap.add_argument("--report", help="also write the matrix to this file")
    args = ap.parse_args()

    program = shlex.split(args.emulator) + [args.tiff2dpx]
    # Each tool that is not installed leaves out a part, reported as a skip with its reason.
    skipped = [t for t in TOOLS if not have(t)]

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

    jobs = [Job(wname, label, tif, None, [])
            for wname, writer in writers for label, tif in writer(work, src)]
    for writer in (write_palette, write_min_is_white, write_orientation, write_resolution,
                   write_refused):
        jobs += writer(work, src)
    if have("tiffcp"):  # the oracle of every compressed case is libtiff's decoding
        jobs += write_compressed(work, src)
        if have("oiiotool"):
            jobs += write_blocks(work, src)
        jobs += write_colour(work, src)
        if have("tiffset"):
            jobs += write_sample_kinds(work, src)
    groups = list(dict.fromkeys(job.group for job in jobs))

    def check(job):
        """Checks the expectation, then converts one TIFF at every depth and has every reader
        read the results."""
        results = []  # (group, reader, depth, problem or None)
        oracles = []  # (group, oracle, problem or None)
        scratch = tempfile.mkdtemp(dir=work)
        for name, oracle in job.oracles:
            try:
                oracles.append((job.group, name, oracle(scratch)))
            except subprocess.CalledProcessError as e:
                oracles.append((job.group, name, f"{e.cmd[0]} failed: "
                                                 f"{e.stderr.decode().strip()[-200:]}"))
        refusal = job.expect if isinstance(job.expect, Refusal) else None
        want = job.expect if job.expect is not None else tifffile.imread(job.tif)
        # YCbCr's conversion may differ from libtiff's by 1 in 255.
        tolerance = 1 if job.group == "ycbcr" else 0
        for depth in DEPTHS:
            dpx = os.path.join(scratch, "out.dpx")
            if os.path.exists(dpx):
                os.remove(dpx)
            p = subprocess.run(program + ["-bi", str(depth), job.tif, dpx],
                               capture_output=True)
            err = p.stderr.decode()
            if refusal is not None:
                problem = None
                lines = err.strip().splitlines()
                before = lines[-2] if len(lines) > 1 else ""
                named = refusal.why is None or (before.startswith("Reason: ") and
                                                refusal.why in before)
                if (p.returncode != REFUSED or lines[-1:] != [refusal.message] or not named
                        or os.path.exists(dpx)):
                    want_reason = f" after a Reason line naming {refusal.why!r}" if refusal.why else ""
                    problem = (f"exit {p.returncode} (want {REFUSED}), {lines[-2:]} "
                               f"(want {refusal.message!r}{want_reason})"
                               + (", output file left" if os.path.exists(dpx) else ""))
                results.append((job.group, "tiff2dpx", depth, problem))
                continue
            data = open(dpx, "rb").read() if os.path.exists(dpx) else b""
            c = codes(want, depth)
            expected = expected_data(want, depth)
            if p.returncode != 0:
                why = err.strip().splitlines()[-1:]
                results.append((job.group, "tiff2dpx", depth, f"exit {p.returncode} {why}"))
                continue
            if data[8192:] != expected and tolerance:
                got = unpacked(data, c, depth)
                step = 1 << (depth - 8)
                if got is not None and np.abs(got - c.astype(np.int64)).max() <= tolerance * step:
                    expected = data[8192:]  # within the tolerance: the readers read it as is
                    c = got.astype(np.uint32)
            if data[8192:] != expected:
                results.append((job.group, "tiff2dpx", depth, data_problem(data, expected, c)))
                continue
            # The pixels are right: a wrong header field alone still lets the readers run.
            results.append((job.group, "tiff2dpx", depth, header_problem(data, c)))
            # A compressed or tiled case's DPX is the same file as a plain case's: the byte
            # comparison says all, and the readers would only double the running time.
            for rname, read in (readers if job.group not in ("compressed", "blocks", "sample kinds")
                                else {}).items():
                try:
                    problem = read(dpx, scratch, c, depth)
                except subprocess.CalledProcessError as e:
                    problem = f"{e.cmd[0]} failed: {e.stderr.decode().strip()[-200:]}"
                results.append((job.group, rname, depth, problem))
        return job.label, results, oracles

    matrix = {}  # (group, reader, depth) -> [ran, passed]
    checked = {}  # (group, oracle) -> [ran, passed]
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for label, results, oracles in pool.map(check, jobs):
            for group, name, problem in oracles:
                cell = checked.setdefault((group, name), [0, 0])
                cell[0] += 1
                if problem:
                    failures.append(f"{label}: oracle {name}: {problem}")
                else:
                    cell[1] += 1
            for group, rname, depth, problem in results:
                cell = matrix.setdefault((group, rname, depth), [0, 0])
                cell[0] += 1
                if problem:
                    failures.append(f"{label} -> {depth} bits, {rname}: {problem}")
                else:
                    cell[1] += 1
    shutil.rmtree(work, ignore_errors=True)

    lines = ["interop matrix: TIFF writer or case x DPX reader, passed/ran at each output depth",
             f"{'writer':16}{'reader':16}" + "".join(f"{str(d) + ' bits':>10}" for d in DEPTHS)]
    for group in groups:
        for r in ["tiff2dpx"] + list(readers):
            cells = [matrix.get((group, r, d), [0, 0]) for d in DEPTHS]
            if any(ran for ran, _ in cells):
                lines.append(f"{group:16}{r:16}"
                             + "".join(f"{f'{ok}/{ran}':>10}" for ran, ok in cells))
    lines.append("oracles: the expectations against independent tools, passed/ran")
    for (group, name), (ran, ok) in checked.items():
        lines.append(f"{group:16}{name:26}{f'{ok}/{ran}':>10}")
    cells = list(matrix.values()) + list(checked.values())
    ran = sum(v[0] for v in cells)
    ok = sum(v[1] for v in cells)
    lines.append(f"interop: {ok} passed, {ran - ok} failed")
    text = "\n".join(lines + sorted(failures))
    print(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text + "\n")
    report_skips([f"{t} not installed ({TOOLS[t]})" for t in skipped], ran, ok)
    if ok != ran or ran == 0:
        return 1
    return SKIP if skipped else 0  # what ran passed; the rest did not run


if __name__ == "__main__":
    sys.exit(main())
