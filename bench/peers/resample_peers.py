#!/usr/bin/python3
"""Resampling beside the peers: LumoResample's Lanczos3 of a 4000 x 3000 picture to a quarter, to
half and to double the size, next to Pillow's resize (LANCZOS), OpenCV's resize (INTER_AREA and
INTER_LANCZOS4) and vips' resize (lanczos3); LumoGaussianBlur and LumoSharpen of sigma 2 next to
OpenCV's GaussianBlur (and the unsharp mask made of it) and vips' gaussblur; on one thread and on
the default threads.

Each peer is timed as ../shared/peerbench times its rows: the input loaded once, one warm-up call,
then REPS timed calls with time.perf_counter (the C harness resample_inproc for the library and
vips: CLOCK_MONOTONIC, each call on a fresh copy), the median. Prints milliseconds and each
figure's ratio to the library's (above 1.00: the library is ahead).

    bench/peers/resample_peers.py BUILD_DIR [REPS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

W, H = 4000, 3000
JOBS = {"lanczos3_quarter": (1000, 750), "lanczos3_half": (2000, 1500), "lanczos3_double": (8000, 6000),
        "gaussian_sigma2": None, "unsharp_sigma2": None}


def picture():
    """A photo-like picture: smooth gradients with fine detail and noise, fixed by its seed."""
    rng = np.random.default_rng(25)
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    base = np.stack([127 + 100 * np.sin(x / 97.0 + c) * np.cos(y / 131.0 - c) for c in (0, 1, 2)], axis=2)
    detail = 40 * np.sin(x[..., None] * 0.9) * np.sin(y[..., None] * 0.7)
    noise = rng.normal(0, 12, (H, W, 3))
    return np.clip(base + detail + noise, 0, 255).astype(np.uint8)


def median_ms(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1000 * statistics.median(times)


def peers(rgb, reps, one_thread):
    from PIL import Image
    import cv2
    cv2.setNumThreads(1 if one_thread else -1)
    im = Image.fromarray(rgb)
    rows = {}
    # OpenCV's Gaussian of sigma 2 (its kernel for 8 bits: 13 taps, as the library's 3 sigma) and
    # the unsharp mask made of it: 2 x image - blur.
    rows[("opencv", "gaussian_sigma2")] = median_ms(lambda: cv2.GaussianBlur(rgb, (0, 0), 2.0), reps)
    rows[("opencv", "unsharp_sigma2")] = median_ms(
        lambda: cv2.addWeighted(rgb, 2.0, cv2.GaussianBlur(rgb, (0, 0), 2.0), -1.0, 0), reps)
    for job, size in JOBS.items():
        if size is None:
            continue
        rows[("pillow", job)] = median_ms(lambda: im.resize(size, Image.LANCZOS), reps)
        rows[("opencv-lanczos4", job)] = median_ms(
            lambda: cv2.resize(rgb, size, interpolation=cv2.INTER_LANCZOS4), reps)
        if size[0] < W:
            rows[("opencv-area", job)] = median_ms(
                lambda: cv2.resize(rgb, size, interpolation=cv2.INTER_AREA), reps)
    return rows


def harness(build, raw, reps, one_thread):
    here = os.path.dirname(os.path.abspath(__file__))
    exe = os.path.join(build, "resample_inproc")
    src = os.path.join(here, "resample_inproc.c")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "vips"], text=True).split()
        root = os.path.dirname(here.rstrip("/").rsplit("/", 1)[0])
        subprocess.check_call(["cc", "-O2", src, "-I", os.path.join(os.path.dirname(os.path.dirname(here)), "include"),
                               "-L", os.path.join(build, "lib"), "-llumofx", "-llumobase", "-llumoplatform",
                               "-Wl,-rpath," + os.path.join(build, "lib"), "-o", exe] + flags)
    env = dict(os.environ)
    if one_thread:
        env.update(LUMOFX_THREADS="1", VIPS_CONCURRENCY="1")
    else:
        env.pop("LUMOFX_THREADS", None)
        env.pop("VIPS_CONCURRENCY", None)
    out = subprocess.check_output([exe, raw, str(W), str(H), str(reps)], env=env, text=True)
    rows = {}
    for line in out.split("\n"):
        if line.strip():
            tool, job, ms = line.split()
            rows[(tool, job)] = float(ms)
    return rows


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rgb = picture()
    with tempfile.NamedTemporaryFile(suffix=".rgb") as f:
        f.write(rgb.tobytes())
        f.flush()
        print(f"{os.cpu_count()} processors; median of {reps} after one warm-up; ratio = peer / lumofx")
        for one_thread in (True, False):
            rows = harness(build, f.name, reps, one_thread)
            rows.update(peers(rgb, reps, one_thread))
            print(f"\n{'one thread' if one_thread else 'default threads'}")
            for job in JOBS:
                mine = rows[("lumofx", job)]
                print(f"  {job:18s} lumofx {mine:8.1f} ms")
                for tool in ("pillow", "opencv", "opencv-area", "opencv-lanczos4", "vips"):
                    if (tool, job) in rows:
                        print(f"  {'':18s} {tool:15s} {rows[(tool, job)]:8.1f} ms  ratio {rows[(tool, job)] / mine:5.2f}")


if __name__ == "__main__":
    main()
