#!/usr/bin/python3
"""Thumbnails beside vips: `lumofx thumbnail 256` of a 6000 x 4000 JPEG against
`vipsthumbnail -s 256` of the same file, whole process, the median of REPS runs after one warm-up;
then a batch of FILES such JPEGs at -j JOBS against vipsthumbnail under `xargs -P JOBS`, in files
per second. Prints each figure and the ratio (above 1.00: the library is ahead).

    bench/peers/thumbnail_peers.py BUILD_DIR [REPS] [FILES] [JOBS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image


def median_s(args, reps, cwd=None):
    subprocess.run(args, check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        subprocess.run(args, check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    jobs = int(sys.argv[4]) if len(sys.argv) > 4 else (os.cpu_count() or 2)
    tool = os.path.join(build, "bin", "lumofx")
    with tempfile.TemporaryDirectory() as work:
        # A photo-like 6000 x 4000 JPEG: smooth colour with fine detail and noise.
        rng = np.random.default_rng(6)
        y, x = np.mgrid[0:4000, 0:6000].astype(np.float32)
        rgb = np.stack([127 + 90 * np.sin(x / 310.0 + c) * np.cos(y / 270.0 - c) for c in (0, 1, 2)], 2)
        rgb += 30 * np.sin(x[..., None] * 0.3) * np.sin(y[..., None] * 0.2) + rng.normal(0, 8, rgb.shape)
        photo = os.path.join(work, "photo.jpg")
        Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8)).save(photo, quality=90)
        del rgb, x, y
        mine = median_s([tool, "thumbnail", "256", "-q", photo, os.path.join(work, "t.jpg")], reps)
        vips = median_s(["vipsthumbnail", photo, "-s", "256", "-o", os.path.join(work, "v.jpg")], reps)
        print(f"{os.cpu_count()} processors; one 6000 x 4000 JPEG to 256, whole process, median of {reps}")
        print(f"  lumofx thumbnail 256       {1000 * mine:8.1f} ms")
        print(f"  vipsthumbnail -s 256       {1000 * vips:8.1f} ms  ratio {vips / mine:5.2f}")
        batch = os.path.join(work, "batch")
        os.mkdir(batch)
        names = []
        for i in range(files):
            name = os.path.join(batch, f"p{i:03d}.jpg")
            shutil.copyfile(photo, name)
            names.append(name)
        out1, out2 = os.path.join(work, "o1"), os.path.join(work, "o2")
        os.mkdir(out1)
        os.mkdir(out2)
        t0 = time.perf_counter()
        subprocess.run([tool, "thumbnail", "256", "-q", "--output-dir", out1, "-j", str(jobs)] + names,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t_mine = time.perf_counter() - t0
        t0 = time.perf_counter()
        subprocess.run(["xargs", "-P", str(jobs), "-n", "1", "vipsthumbnail", "-s", "256", "-o",
                        out2 + "/%s.jpg"], input="\n".join(names).encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t_vips = time.perf_counter() - t0
        print(f"{files} such JPEGs at {jobs} jobs")
        print(f"  lumofx thumbnail -j {jobs:<4d}   {files / t_mine:8.1f} files/s")
        print(f"  xargs -P {jobs} vipsthumbnail {files / t_vips:8.1f} files/s  ratio {t_vips / t_mine:5.2f}")


if __name__ == "__main__":
    main()
