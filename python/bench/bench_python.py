"""Benchmark of the Python module (not a test): lumofx next to Pillow on a 4000 x 3000 image, the
binding's conversion overhead next to a memcpy, numpy arrays next to OpenCV and Pillow images
next to Pillow at one and at the default threads, four Python threads next to one, and PNG saves at
levels 1, 6 and 9 of the demo scene and of a photo-like picture.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_python.py [--repeat N] [--png-only]

Prints the median of N runs (5 by default) of each job, in milliseconds, and the ratios.
"""

import argparse
import os
import statistics
import threading
import time

import numpy as np
from PIL import Image, ImageFilter, ImageOps

import lumofx

W, H = 4000, 3000


def median_ms(job, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        job()
        times.append(time.perf_counter() - t0)
    return 1000 * statistics.median(times)


def photo_like(seed=1):
    """A smooth picture with detail and noise, so that palettes and dithering have work to do."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    r = 128 + 100 * np.sin(x / 300) * np.cos(y / 200)
    g = 128 + 100 * np.sin((x + y) / 250)
    b = 128 + 100 * np.cos(x / 150 - y / 400)
    a = np.stack([r, g, b], axis=-1) + rng.normal(0, 12, (H, W, 3))
    return np.clip(a, 0, 255).astype(np.uint8)


def png_saves(images, n):
    """PNG writing: Pillow's save(compress_level=L) next to lumofx.write(compression=L) of the same
    image at levels 1, 6 and 9, time and size."""
    import tempfile
    print(f"\n{'PNG save':24} {'Pillow ms':>10} {'MB':>6} {'lumofx ms':>10} {'MB':>6} "
          f"{'lumofx/Pillow':>14}")
    with tempfile.TemporaryDirectory() as folder:
        ours, theirs = os.path.join(folder, "l.png"), os.path.join(folder, "p.png")
        for name, im in images:
            dib = lumofx.to_dib(im)
            for level in (1, 6, 9):
                p = median_ms(lambda: im.save(theirs, compress_level=level), n)
                f = median_ms(lambda: lumofx.write(dib, ours, compression=level), n)
                print(f"{name + ', level ' + str(level):24} {p:10.1f} "
                      f"{os.path.getsize(theirs) / 1e6:6.2f} {f:10.1f} "
                      f"{os.path.getsize(ours) / 1e6:6.2f} {f / p:14.2f}")


def peers(array, n):
    """numpy arrays next to OpenCV and Pillow images next to Pillow, at one thread and at the
    default threads of both: each operation, the copy of the array into a block that an array
    which is not a result view costs (the floor), chains whose inputs are earlier results,
    lumofx.copy next to a numpy copy and a JPEG write next to Pillow's."""
    import tempfile
    try:
        import cv2
    except ImportError:
        cv2 = None
        print("\n(OpenCV not installed: python3-opencv; its columns are left out)")
    im = Image.fromarray(array)
    cv_jobs = {
        "grey": (lambda a: cv2.cvtColor(a, cv2.COLOR_RGB2GRAY), lambda a: lumofx.gray(a)),
        "invert": (lambda a: cv2.bitwise_not(a), lambda a: lumofx.negate(a)),
        "rotate cw": (lambda a: cv2.rotate(a, cv2.ROTATE_90_CLOCKWISE),
                      lambda a: lumofx.rotate(a, "cw")),
        "resize half nearest": (
            lambda a: cv2.resize(a, (W // 2, H // 2), interpolation=cv2.INTER_NEAREST),
            lambda a: lumofx.resize(a, (W // 2, H // 2))),
        "blur": (lambda a: cv2.GaussianBlur(a, (13, 13), 3), lambda a: lumofx.filter(a, "blur")),
    }
    pil_jobs = {
        "grey": (lambda i: ImageOps.grayscale(i), lambda i: lumofx.gray(i)),
        "invert": (lambda i: ImageOps.invert(i), lambda i: lumofx.negate(i)),
        "rotate cw": (lambda i: i.transpose(Image.Transpose.ROTATE_270),
                      lambda i: lumofx.rotate(i, "cw")),
        "resize half nearest": (
            lambda i: i.resize((W // 2, H // 2), Image.Resampling.NEAREST),
            lambda i: lumofx.resize(i, (W // 2, H // 2))),
        "blur": (lambda i: i.filter(ImageFilter.GaussianBlur(3)), lambda i: lumofx.filter(i, "blur")),
    }
    default_cv = cv2.getNumThreads() if cv2 else 0
    for threads in (1, 0):
        lumofx.set_threads(threads)
        if cv2:
            cv2.setNumThreads(lumofx.get_threads())
        print(f"\nlumofx threads {lumofx.get_threads()}, OpenCV threads "
              f"{cv2.getNumThreads() if cv2 else '-'}")
        floor = median_ms(lambda: lumofx.to_dib(array), n)
        print(f"  copy of the array into a block (the floor of a call on an array): {floor:.1f} ms")
        print(f"  {'numpy array':24} {'OpenCV ms':>10} {'lumofx ms':>10} {'lumofx/OpenCV':>14} "
              f"{'copied out':>11} {'ratio':>6}")
        for name, (theirs, ours) in cv_jobs.items():
            f = median_ms(lambda: ours(array), n)
            c = median_ms(lambda: theirs(array), n) if cv2 else float("nan")
            # The same with the result copied out of its block, as results were before views.
            # (_result is looked up in the package's modules that give results.)
            modules = (lumofx._images, lumofx._operations)
            viewing = [m._result for m in modules]
            for m in modules:
                m._result = lumofx.from_dib
            try:
                copied = median_ms(lambda: ours(array), n)
            finally:
                for m, v in zip(modules, viewing):
                    m._result = v
            print(f"  {name:24} {c:10.1f} {f:10.1f} {f / c:14.2f} {copied:11.1f} "
                  f"{copied / c:6.2f}")
        # A chain of calls, each on the previous result: results are views, so only the first
        # call converts its input.
        def ours_chain():
            lumofx.gray(lumofx.rotate(lumofx.negate(array), "cw"))

        def theirs_chain():
            cv2.cvtColor(cv2.rotate(cv2.bitwise_not(array), cv2.ROTATE_90_CLOCKWISE),
                         cv2.COLOR_RGB2GRAY)

        start = lumofx.negate(array)
        def ours_chain_of_results():
            lumofx.gray(lumofx.rotate(lumofx.negate(start), "cw"))

        f = median_ms(ours_chain, n)
        f2 = median_ms(ours_chain_of_results, n)
        c = median_ms(theirs_chain, n) if cv2 else float("nan")
        print(f"  {'invert, rotate, grey':24} {c:10.1f} {f:10.1f} {f / c:14.2f}")
        print(f"  {'  the same on a result':24} {c:10.1f} {f2:10.1f} {f2 / c:14.2f}")
        print(f"  {'Pillow image':24} {'Pillow ms':>10} {'lumofx ms':>10} {'lumofx/Pillow':>14}")
        for name, (theirs, ours) in pil_jobs.items():
            f = median_ms(lambda: ours(im), n)
            p = median_ms(lambda: theirs(im), n)
            print(f"  {name:24} {p:10.1f} {f:10.1f} {f / p:14.2f}")
        numpy_copy = median_ms(lambda: array.copy(), n)
        ours_copy = median_ms(lambda: lumofx.copy(array), n)
        print(f"  lumofx.copy(array) {ours_copy:.1f} ms, numpy copy {numpy_copy:.1f} ms: "
              f"{ours_copy / numpy_copy:.2f} x")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "out.jpg")
            f = median_ms(lambda: lumofx.write(array, path, quality=90), n)
            view = lumofx.negate(lumofx.negate(array))
            fv = median_ms(lambda: lumofx.write(view, path, quality=90), n)
            p = median_ms(lambda: Image.fromarray(array).save(path, quality=90), n)
            print(f"  JPEG write of the array: Pillow {p:.1f} ms, lumofx {f:.1f} ms "
                  f"({f / p:.2f} x), of a result view {fv:.1f} ms ({fv / p:.2f} x)")
    lumofx.set_threads(0)
    if cv2:
        cv2.setNumThreads(default_cv)


def demo_scene():
    """The demo scene at W x H, drawn by lumofx-scene (LUMOFX_SCENE, else build/bin), or None."""
    import subprocess
    import tempfile
    tool = os.environ.get("LUMOFX_SCENE", os.path.join(os.path.dirname(__file__), "..", "..",
                                                        "build", "bin", "lumofx-scene"))
    if not os.path.exists(tool):
        return None
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "scene.bmp")
        subprocess.run([tool, "--size", f"{W}x{H}", path], check=True)
        im = Image.open(path)
        im.load()
        return im


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--png-only", action="store_true", help="only the PNG saves")
    parser.add_argument("--peers-only", action="store_true",
                        help="only the numpy and Pillow operations next to OpenCV and Pillow")
    args = parser.parse_args()
    n = args.repeat
    print(f"{os.cpu_count()} cores, lumofx threads {lumofx.get_threads()}, {W} x {H} RGB, "
          f"median of {n}")

    array = photo_like()
    if args.png_only:
        scene = demo_scene()
        png_saves(([("demo scene", scene)] if scene else []) + [("photo-like", Image.fromarray(array))], n)
        return
    if args.peers_only:
        peers(array, n)
        return
    im = Image.fromarray(array)
    dib = lumofx.to_dib(array)

    jobs = [
        ("quantize(256), dithered",
         lambda: im.quantize(256, dither=Image.Dither.FLOYDSTEINBERG),
         lambda: lumofx._lumofx._convert(dib.copy(), 8, True, True)),
        ("convert('1'), dithered",
         lambda: im.convert("1"),
         lambda: lumofx._lumofx._convert(dib.copy(), 1, False, True)),
        ("transpose(ROTATE_90)",
         lambda: im.transpose(Image.Transpose.ROTATE_90),
         lambda: lumofx._lumofx._rotate(dib.copy(), 1)),
        ("resize nearest to half",
         lambda: im.resize((W // 2, H // 2), Image.Resampling.NEAREST),
         lambda: lumofx._lumofx._resize(dib.copy(), W // 2, H // 2)),
        ("ImageOps.invert",
         lambda: ImageOps.invert(im),
         lambda: lumofx._lumofx._negate(dib.copy())),
        ("13-tap blur (GaussianBlur(3))",
         lambda: im.filter(ImageFilter.GaussianBlur(3)),
         lambda: lumofx._lumofx._filter(dib.copy(), 0)),
    ]
    copy_ms = median_ms(lambda: dib.copy(), n)
    print(f"\n(the lumofx figures are of the library call on a DIB, less the {copy_ms:.1f} ms copy "
          "of the input block each run makes; the same calls on Pillow images add the "
          "conversions below)")
    print(f"{'job':32} {'Pillow ms':>10} {'lumofx ms':>10} {'Pillow/lumofx':>14}")
    for name, pil_job, fx_job in jobs:
        p = median_ms(pil_job, n)
        f = max(median_ms(fx_job, n) - copy_ms, 1e-3)
        print(f"{name:32} {p:10.1f} {f:10.1f} {p / f:14.2f}")
    print(f"{'(whole call, Pillow image in/out)':32}")
    whole = [
        ("quantize(256)", lambda: lumofx.convert(im, 8, adaptive=True)),
        ("invert", lambda: lumofx.negate(im)),
        ("blur", lambda: lumofx.filter(im, "blur")),
    ]
    for name, job in whole:
        print(f"  lumofx.{name:24} {median_ms(job, n):10.1f} ms")

    # Conversion overhead: array to DIB and back, next to a memcpy of the image.
    out = np.empty_like(array)
    memcpy = median_ms(lambda: np.copyto(out, array), n)
    fresh = median_ms(lambda: array.copy(), n)
    to_dib = median_ms(lambda: lumofx.to_dib(array), n)
    dib2 = lumofx.to_dib(array)
    from_dib = median_ms(lambda: lumofx._lumofx._to_numpy(dib2), n)
    print(f"\nconversion of {array.nbytes / 1e6:.0f} MB: memcpy {memcpy:.1f} ms (into a new array "
          f"{fresh:.1f} ms); array -> DIB {to_dib:.1f} ms ({to_dib / memcpy:.2f} x memcpy), "
          f"DIB -> array {from_dib:.1f} ms ({from_dib / memcpy:.2f} x memcpy, "
          f"{from_dib / fresh:.2f} x a new copy); round trip {(to_dib + from_dib) / memcpy:.2f} x "
          "memcpy")

    # Four Python threads on four large images against the same four one after another.
    images = [photo_like(seed) for seed in range(4)]

    def work(image):
        lumofx.filter(image, "blur")
        lumofx.convert(image, 8, adaptive=True)

    for threads in (1, 0):
        lumofx.set_threads(threads)
        serial = median_ms(lambda: [work(image) for image in images], max(1, n // 2))

        def parallel():
            ts = [threading.Thread(target=work, args=(image,)) for image in images]
            for t in ts:
                t.start()
            for t in ts:
                t.join()

        par = median_ms(parallel, max(1, n // 2))
        print(f"four images, blur + adaptive 8 bits, library threads {lumofx.get_threads()}: "
              f"serial {serial:.0f} ms, four Python threads {par:.0f} ms "
              f"({serial / par:.2f} x faster)")

    peers(array, n)
    scene = demo_scene()
    png_saves(([("demo scene", scene)] if scene else []) + [("photo-like", Image.fromarray(array))], n)


if __name__ == "__main__":
    main()
