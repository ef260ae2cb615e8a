#!/usr/bin/python3
"""JPEG, YCbCr and half-float TIFFs from independent writers, each with libtiff's reading of it,
for the codec and colour tests (colour_test.cpp). Writes into the given directory:

  jpeg-*.tif, ycbcr-*.tif  with  <name>.rgb: libtiff's RGBA reading (tiff2rgba), RGB bytes
  float-*.tif              with  <name>.raw: libtiff's decoding (tiffcp -c none), samples as
                                 little-endian bytes
  half-levels-<depth>.u16  numpy's level of every binary16 bit pattern, little-endian

The YCbCr TIFFs of every subsampling that make_colour_fixtures wrote into the directory get
their .rgb too. A writer that is not installed leaves its files out; the tests skip them.
"""
import os
import shutil
import subprocess
import sys

import numpy as np
import tifffile
from PIL import Image


def have(tool):
    return shutil.which(tool) is not None


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def photo(h, w):
    """Gradients with noise: something like a photograph, at an odd size."""
    y, x = np.mgrid[0:h, 0:w]
    rng = np.random.default_rng(20)
    a = np.stack([x * 255 // (w - 1), y * 255 // (h - 1), (x + y) * 255 // (w + h - 2)], -1)
    a = a + rng.integers(-24, 24, (h, w, 3))
    return np.clip(a, 0, 255).astype(np.uint8)


def rgba_reading(tif, out):
    """libtiff's RGBA reading of tif, as RGB bytes; False where libtiff cannot read it."""
    ref = tif + ".ref.tif"
    try:
        run(["tiff2rgba", "-c", "none", "-n", tif, ref])
    except subprocess.CalledProcessError:
        if os.path.exists(ref):  # what it began to write
            os.remove(ref)
        return False
    a = tifffile.imread(ref)
    os.remove(ref)
    if a.ndim == 2:
        a = np.stack([a] * 3, -1)
    a[..., :3].astype(np.uint8).tofile(out)
    return True


def jpeg_files(d, work):
    a = photo(45, 67)
    src = os.path.join(work, "src.tif")
    grey = os.path.join(work, "grey.tif")
    png = os.path.join(work, "src.png")
    jpg = os.path.join(work, "src.jpg")
    tifffile.imwrite(src, a, photometric="rgb")
    tifffile.imwrite(grey, a[..., 1], photometric="minisblack")
    Image.fromarray(a).save(png)
    Image.fromarray(a).save(jpg, quality=90)
    Image.fromarray(a).save(os.path.join(d, "progressive.jpg"), quality=90, progressive=True)
    made = []

    def out(name):
        made.append(name)
        return os.path.join(d, name + ".tif")

    if have("tiffcp"):
        run(["tiffcp", "-c", "jpeg", "-r", "16", src, out("jpeg-tiffcp-ycbcr")])
        run(["tiffcp", "-c", "jpeg:r", "-r", "16", src, out("jpeg-tiffcp-rgb")])
        run(["tiffcp", "-c", "jpeg", "-r", "16", grey, out("jpeg-tiffcp-grey")])
        run(["tiffcp", "-c", "jpeg", "-t", "-w", "32", "-l", "32", src, out("jpeg-tiffcp-tiles")])
        run(["tiffcp", "-c", "jpeg:r", "-t", "-w", "48", "-l", "16", src,
             out("jpeg-tiffcp-rgb-tiles")])
        run(["tiffcp", "-c", "jpeg", "-t", "-w", "16", "-l", "32", grey,
             out("jpeg-tiffcp-grey-tiles")])
        run(["tiffcp", "-B", "-c", "jpeg:90", "-r", "32", src, out("jpeg-tiffcp-bigendian")])
    Image.fromarray(a).save(out("jpeg-pillow-rgb"), compression="jpeg")
    Image.fromarray(a[..., 1]).save(out("jpeg-pillow-grey"), compression="jpeg")
    if have("convert"):
        run(["convert", png, "-compress", "JPEG", out("jpeg-imagemagick")])
    if have("gm"):
        run(["gm", "convert", jpg, out("jpeg-graphicsmagick")])
    if have("vips"):
        run(["vips", "tiffsave", png, out("jpeg-vips"), "--compression", "jpeg"])
    return made, png


def ycbcr_files(d, png):
    made = []
    if have("ffmpeg"):
        for fmt in ["yuv444p", "yuv422p", "yuv440p", "yuv420p", "yuv411p", "yuv410p"]:
            name = "ycbcr-ffmpeg-" + fmt
            try:
                run(["ffmpeg", "-v", "error", "-y", "-i", png, "-pix_fmt", fmt,
                     "-compression_algo", "raw", os.path.join(d, name + ".tif")])
                made.append(name)
            except subprocess.CalledProcessError:
                pass
    # make_colour_fixtures' files
    made += [f[:-4] for f in sorted(os.listdir(d)) if f.startswith("ycbcr-built-") and f.endswith(".tif")]
    return made


def float_files(d, work):
    rng = np.random.default_rng(3)
    a = rng.uniform(-0.5, 1.5, (23, 37, 3)).astype(np.float16)
    a[0, 0, 0], a[0, 1, 1], a[0, 2, 2] = np.nan, np.inf, -np.inf
    plain = os.path.join(work, "half.tif")
    tifffile.imwrite(plain, a, photometric="rgb")
    grey = os.path.join(work, "half-grey.tif")
    tifffile.imwrite(grey, a[..., 0], photometric="minisblack")
    made = []

    def out(name):
        made.append(name)
        return os.path.join(d, name + ".tif")

    if have("tiffcp"):
        run(["tiffcp", "-c", "zip:3", "-r", "5", plain, out("float-tiffcp-rgb")])
        run(["tiffcp", "-c", "zip:3", grey, out("float-tiffcp-grey")])
        run(["tiffcp", "-c", "zip:3", "-t", "-w", "16", "-l", "16", plain,
             out("float-tiffcp-tiles")])
        # the floating-point predictor after ZSTD's and LZMA's decoding, as libtiff writes them
        run(["tiffcp", "-c", "zstd:3", "-r", "5", plain, out("float-tiffcp-zstd")])
        run(["tiffcp", "-c", "lzma:3", "-r", "5", plain, out("float-tiffcp-lzma")])
        # libtiff 4.5 writes a big-endian file with the float predictor wrongly for 16-bit
        # samples, so the big-endian case is 32-bit.
        single = os.path.join(work, "single.tif")
        tifffile.imwrite(single, a.astype(np.float32), photometric="rgb", byteorder=">")
        run(["tiffcp", "-B", "-c", "zip:3", single, out("float-tiffcp-single-bigendian")])
    if have("convert"):
        run(["convert", plain, "-define", "quantum:format=floating-point", "-depth", "16",
             "-define", "tiff:predictor=3", "-compress", "zip", out("float-imagemagick")])
    if have("oiiotool"):
        # OpenImageIO writes its TIFFs' floats as 32-bit ones
        run(["oiiotool", plain, "--compression", "zip", "-o", out("float-oiio-single")])
    return made


def libtiff_samples(tif, out):
    plain = tif + ".plain.tif"
    run(["tiffcp", "-c", "none", tif, plain])
    a = tifffile.imread(plain)
    os.remove(plain)
    a.astype(a.dtype.newbyteorder("<")).tofile(out)


def half_levels(d):
    bits = np.arange(65536, dtype=np.uint16)
    v = bits.view(np.float16).astype(np.float64)
    v = np.nan_to_num(v, nan=0.0, posinf=1.0, neginf=0.0).clip(0, 1)
    for depth in (8, 10, 12, 16):
        top = 2**depth - 1
        np.floor(v * top + 0.5).astype("<u2").tofile(os.path.join(d, f"half-levels-{depth}.u16"))


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    work = os.path.join(d, "work")
    os.makedirs(work, exist_ok=True)
    jpegs, png = jpeg_files(d, work)
    ycbcrs = ycbcr_files(d, png)
    if have("tiff2rgba"):
        for name in jpegs + ycbcrs:
            tif = os.path.join(d, name + ".tif")
            if not rgba_reading(tif, os.path.join(d, name + ".rgb")):
                print(f"libtiff does not read {name}")
    if have("tiffcp"):
        for name in float_files(d, work):
            libtiff_samples(os.path.join(d, name + ".tif"), os.path.join(d, name + ".raw"))
    half_levels(d)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
