"""Results as numpy views of the result block: the same values as the copied conversion, the
block freed once when its last view goes, writes kept apart from the inputs, and views going
back into the library as a copy of their block."""

import pickle

import numpy as np
import pytest
from PIL import Image

import lumofx
from conftest import live_blocks, rgb_noise

_c = lumofx._lumofx

OPERATIONS = {
    "negate": lambda x: lumofx.negate(x),
    "gray": lambda x: lumofx.gray(x),
    "rotate cw": lambda x: lumofx.rotate(x, "cw"),
    "flip": lambda x: lumofx.rotate(x, "flip-horizontal"),
    "resize": lambda x: lumofx.resize(x, (19, 14)),
    "resample": lambda x: lumofx.resample(x, (19, 14)),
    "thumbnail": lambda x: lumofx.thumbnail(x, 16),
    "crop": lambda x: lumofx.crop(x, (2, 3, 20, 15)),
    "blur": lambda x: lumofx.filter(x, "blur"),
    "to 8 bits": lambda x: lumofx.convert(x, 8),
    "to 4 bits": lambda x: lumofx.convert(x, 4),
    "to 1 bit": lambda x: lumofx.convert(x, 1),
    "to 24 bits": lambda x: lumofx.convert(x, 24),
    "mosaic": lambda x: lumofx.mosaic(x, 3),
    "bright": lambda x: lumofx.bright(x, 40),
    "copy": lambda x: lumofx.copy(x),
}


def as_numpy(dib):
    """The copied conversion of a Dib or DIB bytes (the Dib keeps its block)."""
    return lumofx.from_dib(dib, "numpy")


def same(a, b):
    if isinstance(a, tuple) or isinstance(b, tuple):
        assert isinstance(a, tuple) and isinstance(b, tuple)
        return all(same(x, y) for x, y in zip(a, b))
    assert a.dtype == b.dtype and a.shape == b.shape
    return np.array_equal(a, b)


def views_a_block(x):
    base = x
    while isinstance(base, np.ndarray):
        base = base.base
    return type(base).__name__ == "PyCapsule" and x.strides[0] < 0


def bits_of(x):
    """The depth the library gives a numpy image or pair."""
    return _c._info(lumofx.to_dib(x))["bits"]


def reversed_strides(x):
    """x read backwards along both axes: negative strides for the input."""
    if isinstance(x, tuple):
        return (x[0][::-1, ::-1], x[1])
    return x[::-1, ::-1]


def inputs(depth_table):
    """Every depth as numpy (odd widths, padded rows), as given and with negative strides, and a
    result view of each."""
    for name, dib in depth_table.items():
        x = as_numpy(dib)
        yield name, x
        yield name + " reversed", reversed_strides(x)
        yield name + " result view", lumofx.rotate(x, "180")


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_views_hold_what_the_copied_conversion_gives(depth_table, operation):
    run = OPERATIONS[operation]
    for name, x in inputs(depth_table):
        try:
            copied = as_numpy(run(lumofx.to_dib(x)))
        except lumofx.Error as e:
            with pytest.raises(lumofx.Error) as raised:
                run(x)
            assert raised.value.code == e.code, name
            continue
        got = run(x)
        assert same(got, copied), (operation, name)
        pixels = got[0] if isinstance(got, tuple) else got
        # 24- and 8-bit results view the result block (bottom row first in memory); 1- and
        # 4-bit ones are converted.
        assert views_a_block(pixels) == (pixels.dtype == np.uint8 and bits_of(got) >= 8), (
            operation, name)


def test_every_depth_of_a_taken_block_reads_as_the_copied_conversion(depth_table):
    for name, dib in depth_table.items():
        assert same(_c._to_numpy(lumofx.Dib.frombytes(dib), take=True), as_numpy(dib)), name


def test_16_and_32_bit_blocks_are_viewed_through_their_24_bit_conversion():
    w, h = 7, 3
    for bits in (16, 32):
        stride = (w * bits // 8 + 3) // 4 * 4
        pixels = bytes(np.random.default_rng(bits).integers(0, 256, stride * h, dtype=np.uint8))
        dib = (np.array([40, w, h], "<i4").tobytes() + np.array([1, bits], "<u2").tobytes()
               + np.array([0, len(pixels), 0, 0, 0, 0], "<i4").tobytes() + pixels)
        before = live_blocks()
        view = _c._to_numpy(lumofx.Dib.frombytes(dib), take=True)
        assert same(view, as_numpy(dib))
        assert view.strides[0] < 0 and live_blocks() == before + 1
        del view
        assert live_blocks() == before


def test_result_strides_express_the_block_layout():
    a = rgb_noise(5, 7)  # 21 bytes a row, padded to 24
    v = lumofx.negate(a)
    assert v.shape == (5, 7, 3) and v.strides == (-24, 3, -1)
    g = lumofx.gray(a)
    assert g.shape == (5, 7) and g.strides == (-8, 1)
    assert np.array_equal(np.ascontiguousarray(v), 255 - a)
    assert np.ascontiguousarray(v).flags.c_contiguous


def test_block_freed_once_when_the_last_view_goes():
    a = rgb_noise(40, 33)
    before = live_blocks()
    v = lumofx.negate(a)
    assert live_blocks() == before + 1
    part = v[5:20, 3:9]
    column = v[:, 4]
    pickled = pickle.dumps(v)
    chained = lumofx.rotate(v, "cw")  # the view is an input: its block is copied, not taken
    assert live_blocks() == before + 2
    del v
    assert live_blocks() == before + 2  # part and column still hold the first block
    del part
    assert live_blocks() == before + 2
    assert np.array_equal(column, 255 - a[:, 4])
    del column
    assert live_blocks() == before + 1
    back = pickle.loads(pickled)  # an independent array, no block
    assert np.array_equal(back, 255 - a) and live_blocks() == before + 1
    assert np.array_equal(chained, np.rot90(255 - a, -1))
    del chained
    assert live_blocks() == before


def test_pillow_grey_and_palette_results_are_built_on_the_block():
    a = rgb_noise(21, 35)
    im = Image.fromarray(a)
    before = live_blocks()
    for run, mode in ((lambda x: lumofx.gray(x), "L"), (lambda x: lumofx.convert(x, 8), "P")):
        got = run(im)
        copied = lumofx.from_dib(run(lumofx.to_dib(im)), "pil")
        assert got.mode == copied.mode == mode
        assert got.tobytes() == copied.tobytes() and got.getpalette() == copied.getpalette()
        assert got.info.get("dib_bits") == copied.info.get("dib_bits")
        assert live_blocks() == before + 1
        got.putpixel((0, 0), 7)  # Pillow copies the read-only image before changing it
        assert got.getpixel((0, 0)) == 7
        del got, copied
        assert live_blocks() == before


def test_writes_to_a_result_never_reach_its_input():
    a = rgb_noise(12, 17)
    a_before = a.copy()
    v = lumofx.negate(a)
    v[...] = 0
    assert np.array_equal(a, a_before)
    w = lumofx.negate(lumofx.negate(a))
    u = lumofx.rotate(w, "180")  # a result view as input
    u[...] = 1
    assert np.array_equal(w, a_before)
    w[2, 3] = (9, 8, 7)  # a write to a view is what the next operation reads
    assert tuple(lumofx.rotate(w, "180")[-3, -4]) == (9, 8, 7)
    assert np.array_equal(a, a_before)


def test_only_whole_block_views_go_back_unconverted():
    a = rgb_noise(9, 11)
    v = lumofx.negate(a)
    g = lumofx.gray(a)
    pair = lumofx.convert(a, 8)
    assert _c._is_view(v) and _c._is_view(g)
    for x in (v[1:], v[:, ::2], v[::-1], np.ascontiguousarray(v), v.view(np.int8), pair[0], a):
        assert not _c._is_view(x)
        assert _c._from_view(x) is None
    # A palette image's indices as an array are grey pixels, not the palette image.
    for x in (pair[0], v[1:], g[:, 1:]):
        assert same(lumofx.negate(x), lumofx.negate(x.copy()))


@pytest.mark.parametrize("suffix", ["png", "bmp", "tif"])
def test_read_gives_views_and_write_encodes_from_the_viewed_block(tmp_path, suffix):
    a = rgb_noise(13, 21)
    for image in (lumofx.negate(a), lumofx.gray(a)):
        from_view = tmp_path / f"view.{suffix}"
        from_copy = tmp_path / f"copy.{suffix}"
        before = live_blocks()
        lumofx.write(image, from_view)
        assert live_blocks() == before
        lumofx.write(np.ascontiguousarray(image), from_copy)
        assert from_view.read_bytes() == from_copy.read_bytes()
        back = lumofx.read(from_view, "numpy")
        assert views_a_block(back) and np.array_equal(back, image)
        assert live_blocks() == before + 1
        del back
        assert live_blocks() == before


CONVERSION_SCRIPT = r'''
import hashlib, sys
import numpy as np
from PIL import Image
import lumofx

def conversions():
    """(name, bytes) of every split conversion, in and out, on small images split row by row."""
    rng = np.random.default_rng(5)
    rgba = rng.integers(0, 256, (61, 43, 4), dtype=np.uint8)
    grey = rng.integers(0, 256, (61, 43), dtype=np.uint8)
    arrays = {"rgb": rgba[..., :3].copy(), "rgb in 4-byte pixels": rgba[..., :3],
              "rgb reversed": rgba[::-1, ::-1, :3], "bgr": rgba[..., 2::-1], "rgba": rgba,
              "grey": grey, "grey + alpha": np.dstack((grey, rgba[..., 3])),
              "grey reversed": grey[::-1, ::-1]}
    for name, a in arrays.items():
        dib = lumofx.to_dib(a, background=(10, 200, 30))
        yield name + " in", bytes(dib)
        yield name + " out", lumofx.from_dib(dib, "numpy").tobytes()
        yield name + " Pillow out", lumofx.from_dib(dib, "pil").tobytes()
    for mode in ("RGB", "RGBA", "L", "LA"):
        im = Image.fromarray(rgba).convert(mode)
        yield mode + " Pillow in", bytes(lumofx.to_dib(im))

lumofx._lumofx._set_convert_thread_bytes(1)
for threads in map(int, sys.argv[1:]):
    lumofx.set_threads(threads)
    print(threads, hashlib.sha256(b"".join(b for _, b in conversions())).hexdigest())
'''


def test_conversions_give_the_same_bytes_at_any_thread_count_and_kernel():
    """Every split conversion at 1, 3 and 8 threads, with the vector kernels and with the plain
    ones (LUMO_CPU_MASK=0), gives the bytes of one thread."""
    import os
    import subprocess
    import sys
    digests = set()
    for mask in (None, "0"):
        env = dict(os.environ)
        if mask is not None:
            env["LUMO_CPU_MASK"] = mask
        out = subprocess.run([sys.executable, "-c", CONVERSION_SCRIPT, "1", "3", "8"], env=env,
                             capture_output=True, text=True, check=True, timeout=120).stdout
        lines = out.split()
        assert lines[0::2] == ["1", "3", "8"]
        digests.update(lines[1::2])
    assert len(digests) == 1


def test_split_conversions_hold_every_row():
    """A conversion split row by row over 8 threads is the numpy picture it was given."""
    old, old_threads = _c._set_convert_thread_bytes(1), lumofx.get_threads()
    try:
        lumofx.set_threads(8)
        a = rgb_noise(57, 41)
        assert np.array_equal(lumofx.from_dib(lumofx.to_dib(a), "numpy"), a)
        assert np.array_equal(np.asarray(lumofx.from_dib(lumofx.to_dib(a), "pil")), a)
        assert np.array_equal(lumofx.from_dib(lumofx.to_dib(a[::-1]), "numpy"), a[::-1])
    finally:
        _c._set_convert_thread_bytes(old)
        lumofx.set_threads(old_threads)
