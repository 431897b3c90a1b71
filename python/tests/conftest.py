"""Shared fixtures of the lumofx Python tests: the lumofx command, BMP files and test images."""

import os
import struct
import subprocess

import numpy as np
import pytest

import lumofx

TOOL = os.environ.get("LUMOFX_TOOL", "lumofx")
SCENE = os.environ.get("LUMOFX_SCENE", "lumofx-scene")


def bmp_bytes(dib):
    """A BMP file of the packed DIB: the 14-byte file header, then the DIB as it is."""
    dib = bytes(dib)
    size, = struct.unpack_from("<I", dib, 0)
    bits, compression, used = struct.unpack_from("<H", dib, 14)[0], *struct.unpack_from("<I", dib, 16), \
        struct.unpack_from("<I", dib, 32)[0]
    colors = used or (1 << bits if bits <= 8 else 0)
    masks = 12 if compression == 3 else 0
    offset = 14 + size + masks + 4 * colors
    return b"BM" + struct.pack("<IHHI", 14 + len(dib), 0, 0, offset) + dib


def dib_of_bmp(data):
    """The packed DIB of a BMP file written by the command."""
    assert data[:2] == b"BM"
    return data[14:]


class Tool:
    """Runs the lumofx command on DIBs written as BMP files in a temporary folder."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def path(self, dib):
        self.count += 1
        p = os.path.join(self.folder, f"in{self.count}.bmp")
        with open(p, "wb") as f:
            f.write(bmp_bytes(dib))
        return p

    def run(self, words, *dibs, output=True):
        """(status, output DIB bytes or None, stderr) of `lumofx WORDS...`; each DIB in dibs takes
        the place of the next None in words, and the output file comes last."""
        words = list(words)
        inputs = iter(dibs)
        words = [self.path(next(inputs)) if w is None else w for w in words]
        out = os.path.join(self.folder, f"out{self.count}.bmp")
        if os.path.exists(out):
            os.remove(out)
        argv = [TOOL, "-q"] + words + ([out] if output else [])
        done = subprocess.run(argv, capture_output=True, timeout=120)
        data = None
        if output and done.returncode == 0:
            with open(out, "rb") as f:
                data = dib_of_bmp(f.read())
        return done.returncode, data, done.stderr.decode(errors="replace")


@pytest.fixture
def tool(tmp_path):
    return Tool(str(tmp_path))


def scene_dib(folder, width, height):
    path = os.path.join(folder, f"scene{width}x{height}.bmp")
    subprocess.run([SCENE, "--size", f"{width}x{height}", path], check=True, timeout=60)
    with open(path, "rb") as f:
        return dib_of_bmp(f.read())


@pytest.fixture(scope="session")
def scene(tmp_path_factory):
    """The demo scene at 160 x 120, 24 bits, as packed DIB bytes."""
    return scene_dib(str(tmp_path_factory.mktemp("scene")), 160, 120)


@pytest.fixture(scope="session")
def depth_table(tmp_path_factory):
    """Small images of every depth the library works on, as packed DIB bytes, made by the command
    from the scene at an odd size (rows with padding): name -> DIB."""
    folder = str(tmp_path_factory.mktemp("depths"))
    base = scene_dib(folder, 37, 23)
    tool = Tool(folder)

    def made(words, dib):
        status, out, err = tool.run(words + [None], dib)
        assert status == 0, err
        return out

    images = {"rgb24": base}
    images["cube8"] = made(["to8"], base)
    images["adaptive8"] = made(["convert", "--bits", "8", "--adaptive"], base)
    images["gray8"] = made(["gray"], base)
    images["std4"] = made(["to4"], images["cube8"])
    images["adaptive4"] = made(["convert", "--bits", "4", "--adaptive", "--no-dither"], base)
    images["gray4"] = made(["gray"], images["std4"])
    images["mono1"] = made(["convert", "--bits", "1"], base)
    images["wide8"] = made(["to8"], images["std4"])  # 8 bits with a 16-entry table
    return images


def rgb_noise(h, w, seed=1):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def live_blocks():
    """Movable blocks alive, once unreachable results (large arrays live in blocks) are gone."""
    import gc
    gc.collect()
    return lumofx._lumofx._live_blocks()
