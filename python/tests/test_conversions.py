"""Pillow images and numpy arrays to packed DIBs and back: exact both ways, at every mode and
layout, with the rows bottom-up, BGR order, padding and colour table checked byte by byte."""

import io
import struct

import numpy as np
import pytest
from PIL import Image

import lumofx
from conftest import rgb_noise


def header(dib):
    """(biSize, width, height, planes, bits, compression, size_image, xppm, yppm, used, important)"""
    return struct.unpack_from("<IiiHHIIiiII", dib, 0)


def stride(bits, width):
    return (bits * width + 31) // 32 * 4


def dib_by_hand_24(rgb):
    """The packed DIB of an H x W x 3 RGB array, written out independently of the module."""
    h, w, _ = rgb.shape
    s = stride(24, w)
    rows = b"".join(rgb[y, :, ::-1].tobytes() + bytes(s - 3 * w) for y in range(h - 1, -1, -1))
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, s * h, 0, 0, 0, 0) + rows


def test_rgb_array_to_dib_by_hand_and_back():
    for h, w in ((1, 1), (3, 5), (7, 4), (2, 33)):
        a = rgb_noise(h, w, seed=h * w)
        dib = bytes(lumofx.to_dib(a))
        assert dib == dib_by_hand_24(a)
        back = lumofx.from_dib(dib, "numpy")
        assert back.dtype == np.uint8 and back.flags.c_contiguous
        assert np.array_equal(back, a)


def test_grey_array_is_8_bits_with_256_greys():
    a = np.arange(5 * 6, dtype=np.uint8).reshape(5, 6) * 7
    dib = bytes(lumofx.to_dib(a))
    assert header(dib)[:6] == (40, 6, 5, 1, 8, 0) and header(dib)[9] == 0
    table = dib[40:40 + 1024]
    assert table == b"".join(bytes((i, i, i, 0)) for i in range(256))
    s = stride(8, 6)
    pixels = dib[40 + 1024:]
    for y in range(5):
        row = pixels[(4 - y) * s:(4 - y) * s + s]
        assert row == a[y].tobytes() + bytes(s - 6)
    assert np.array_equal(lumofx.from_dib(dib, "numpy"), a)


def test_bool_array_is_black_and_white_1_bit():
    a = np.random.default_rng(3).random((4, 13)) > 0.5
    dib = bytes(lumofx.to_dib(a))
    assert header(dib)[4] == 1
    assert dib[40:48] == bytes((0, 0, 0, 0, 255, 255, 255, 0))
    s = stride(1, 13)
    top = dib[48 + 3 * s:48 + 4 * s]
    bits = "".join(f"{b:08b}" for b in top)
    assert bits[:13] == "".join("1" if v else "0" for v in a[0]) and set(bits[13:]) == {"0"}
    back = lumofx.from_dib(dib, "numpy")
    assert back.dtype == bool and np.array_equal(back, a)


@pytest.mark.parametrize("colors,bits", [(2, 1), (3, 4), (16, 4), (17, 8), (216, 8), (256, 8)])
def test_palette_pair_depth_table_and_packing(colors, bits):
    rng = np.random.default_rng(colors)
    indices = rng.integers(0, colors, (6, 11), dtype=np.uint8)
    palette = rng.integers(0, 256, (colors, 3), dtype=np.uint8)
    dib = bytes(lumofx.to_dib((indices, palette)))
    h = header(dib)
    assert h[4] == bits
    assert h[9] == (0 if colors == 1 << bits else colors)
    table = dib[40:40 + 4 * colors]
    assert table == b"".join(bytes((b, g, r, 0)) for r, g, b in palette.tolist())
    got_indices, got_palette = lumofx.from_dib(dib, "numpy")
    assert np.array_equal(got_indices, indices) and np.array_equal(got_palette, palette)
    assert bytes(lumofx.to_dib((got_indices, got_palette))) == dib


def test_short_table_keeps_its_depth_through_numpy():
    # 8 bits with a 16-entry table: the pair gets 256 rows so that it reads back as 8 bits.
    indices = np.arange(16, dtype=np.uint8).reshape(4, 4)
    palette = np.arange(48, dtype=np.uint8).reshape(16, 3)
    dib16 = lumofx.to_dib((indices, palette))
    eight = lumofx.to8(bytes(dib16))
    assert header(eight)[4] == 8 and header(eight)[9] == 16
    got_indices, got_palette = lumofx.from_dib(eight, "numpy")
    assert got_palette.shape == (256, 3)
    assert np.array_equal(got_palette[:16], palette) and not got_palette[16:].any()
    assert header(bytes(lumofx.to_dib((got_indices, got_palette))))[4] == 8


LAYOUTS = {
    "contiguous": lambda a: a,
    "fortran": np.asfortranarray,
    "every-other": lambda a: np.repeat(np.repeat(a, 2, 0), 3, 1)[::2, ::3],
    "flipped": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "channel-reversed": lambda a: np.ascontiguousarray(a[..., ::-1])[..., ::-1] if a.ndim == 3 else a,
    "transposed": lambda a: np.ascontiguousarray(a.swapaxes(0, 1)).swapaxes(0, 1),
    "read-only": lambda a: _read_only(a),
}


def _read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("shape", [(9, 14, 3), (9, 14), (5, 7, 4), (5, 7, 2)])
def test_any_strides_give_the_bytes_of_the_contiguous_array(layout, shape):
    a = np.random.default_rng(7).integers(0, 256, shape, dtype=np.uint8)
    view = LAYOUTS[layout](a)
    assert np.array_equal(view, a)
    assert bytes(lumofx.to_dib(view)) == bytes(lumofx.to_dib(np.ascontiguousarray(a)))
    before = view.copy()
    lumofx.rotate(view, "cw")
    assert np.array_equal(view, before)


def test_negative_stride_views_are_what_they_show():
    a = rgb_noise(6, 10)
    view = a[::-1, ::-2]
    assert not view.flags.c_contiguous and view.strides[0] < 0 and view.strides[1] < 0
    assert np.array_equal(lumofx.from_dib(lumofx.to_dib(view), "numpy"), view)
    assert np.array_equal(lumofx.rotate(view, "180"), view[::-1, ::-1])


def _pil_same(a, b):
    assert a.mode == b.mode and a.size == b.size
    assert a.tobytes() == b.tobytes()
    assert a.getpalette() == b.getpalette()


def test_pillow_modes_round_trip_exactly():
    rng = np.random.default_rng(11)
    rgb = Image.fromarray(rgb_noise(7, 13))
    grey = Image.fromarray(rng.integers(0, 256, (7, 13), dtype=np.uint8))
    bw = Image.fromarray(rng.random((7, 13)) > 0.5)
    images = [rgb, grey, bw]
    for colors in (2, 5, 16, 100, 256):
        p = Image.frombytes("P", (13, 7), rng.integers(0, colors, 91, dtype=np.uint8).tobytes())
        p.putpalette(rng.integers(0, 256, 3 * colors, dtype=np.uint8).tobytes())
        images.append(p)
    for im in images:
        dib = bytes(lumofx.to_dib(im))
        back = lumofx.from_dib(dib, "pil")
        _pil_same(back, im)
        assert bytes(lumofx.to_dib(back)) == dib
    assert header(bytes(lumofx.to_dib(bw)))[4] == 1
    assert header(bytes(lumofx.to_dib(images[4])))[4] == 4  # 16 colours: 4 bits


def test_dib_depth_of_pillow_palette_images_survives(depth_table):
    for name, dib in depth_table.items():
        im = lumofx.from_dib(dib, "pil")
        assert bytes(lumofx.to_dib(im)) == dib, name
        im2 = im.copy()  # Pillow keeps info, and with it the depth
        assert bytes(lumofx.to_dib(im2)) == dib, name


def test_library_results_round_trip_through_numpy_where_the_table_is_full(depth_table):
    # numpy arrays carry no density: bytes 24-31 of the header become 0.
    for name in ("rgb24", "cube8", "adaptive8", "gray8", "std4", "adaptive4", "gray4", "mono1"):
        dib = depth_table[name]
        back = bytes(lumofx.to_dib(lumofx.from_dib(dib, "numpy")))
        assert back == dib[:24] + bytes(8) + dib[32:], name


def test_density_goes_both_ways_with_pillow():
    im = Image.new("RGB", (3, 2), "red")
    im.info["dpi"] = (300, 150)
    dib = bytes(lumofx.to_dib(im))
    assert header(dib)[7:9] == (11811, 5906)
    back = lumofx.from_dib(dib, "pil")
    assert bytes(lumofx.to_dib(back)) == dib
    assert round(back.info["dpi"][0]) == 300


def png_through_command(tool, im, background=None):
    """What the lumofx command makes of the image saved as PNG (its flattening of alpha: mosaic 1
    moves no pixel and, like every operation that does not keep an alpha plane, flattens it;
    copy would keep it in a 32-bit BMP)."""
    path = tool.folder + "/alpha.png"
    im.save(path)
    words = ["mosaic", "1", path]
    if background:
        words += ["--background", ",".join(map(str, background))]
    status, out, err = tool.run(words)
    assert status == 0, err
    return out


@pytest.mark.parametrize("background", [None, (0, 0, 0), (30, 60, 90), (128, 128, 128)])
def test_alpha_is_flattened_as_the_command_flattens_it(tool, background):
    rng = np.random.default_rng(5)
    rgba = Image.fromarray(rng.integers(0, 256, (6, 9, 4), dtype=np.uint8), "RGBA")
    la = Image.fromarray(rng.integers(0, 256, (6, 9, 2), dtype=np.uint8), "LA")
    p = Image.frombytes("P", (9, 6), rng.integers(0, 4, 54, dtype=np.uint8).tobytes())
    p.putpalette(bytes(range(12)))
    p.info["transparency"] = bytes((0, 100, 255, 30))
    kw = {"background": background} if background else {}
    for im in (rgba, la, p):
        expected = png_through_command(tool, im, background)
        got = bytes(lumofx.to_dib(im, **kw))
        # The command keeps the PNG's palette depth (2 bits widened to 4); the module picks 4.
        assert got == expected, im.mode
    arr = np.asarray(rgba)
    assert bytes(lumofx.to_dib(arr, **kw)) == png_through_command(tool, rgba, background)


def test_16_and_32_bit_dibs_come_out_as_rgb():
    w, h = 5, 3
    s = stride(16, w)
    pixels = bytearray(s * h)
    for y in range(h):
        for x in range(w):
            struct.pack_into("<H", pixels, y * s + 2 * x, (x << 10) | (y << 5) | 31)
    dib = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 16, 0, len(pixels), 0, 0, 0, 0) + pixels
    rgb = lumofx.from_dib(dib, "numpy")
    assert rgb.shape == (h, w, 3)
    assert np.array_equal(rgb, lumofx.from_dib(lumofx.convert(dib, 24), "numpy"))
    assert lumofx.from_dib(dib, "pil").mode == "RGB"


def test_inputs_are_never_changed(depth_table):
    a = rgb_noise(20, 30)
    a_before = a.copy()
    im = Image.fromarray(a)
    im_before = im.tobytes()
    buf = bytearray(depth_table["rgb24"])
    buf_before = bytes(buf)
    dib = lumofx.to_dib(a)
    dib_before = bytes(dib)
    for image in (a, im, buf, dib):
        lumofx.negate(image)
        lumofx.filter(image, "blur")
        lumofx.rgb(image, 10, 10, 10)
        lumofx.mosaic(image, 3)
        lumofx.rotate(image, "cw")
        lumofx.add(image, image, 1, 1)
        lumofx.overlay(image, lumofx.gray(image))
    assert np.array_equal(a, a_before) and im.tobytes() == im_before
    assert bytes(buf) == buf_before and bytes(dib) == dib_before


def test_the_binding_judges_what_it_can():
    with pytest.raises(TypeError):
        lumofx.negate(np.zeros((3, 3), np.float32))
    with pytest.raises(TypeError):
        lumofx.negate([[1, 2], [3, 4]])
    with pytest.raises(TypeError):
        lumofx.negate(None)
    with pytest.raises(ValueError):
        lumofx.negate(np.zeros((0, 3, 3), np.uint8))
    with pytest.raises(ValueError):
        lumofx.negate(np.zeros((3, 3, 5), np.uint8))
    with pytest.raises(ValueError):
        lumofx.negate(np.zeros((2, 3, 3, 1), np.uint8))
    with pytest.raises(ValueError):
        lumofx.negate(Image.new("I;16", (3, 3)))
    with pytest.raises(ValueError):
        lumofx.negate(Image.new("CMYK", (3, 3)))
    with pytest.raises(ValueError):
        lumofx.negate((np.zeros((2, 2), np.uint8), np.zeros((300, 3), np.uint8)))
    with pytest.raises(ValueError):
        lumofx.negate((np.zeros((2, 2), np.uint8), np.full((4, 3), 300)))
    with pytest.raises(ValueError):
        lumofx.negate((np.zeros((2, 2), np.uint8), np.zeros((4, 4), np.uint8)))
    a = np.zeros((4, 4, 3), np.uint8)
    for call in (lambda: lumofx.rotate(a, "sideways"), lambda: lumofx.filter(a, "sharpen"),
                 lambda: lumofx.convert(a, 16), lambda: lumofx.resize(a, "0x5"),
                 lambda: lumofx.resize(a, "half"), lambda: lumofx.resize(a, (None, None)),
                 lambda: lumofx.bright(a, float("nan")), lambda: lumofx.mosaic(a, 0),
                 lambda: lumofx.rgb(a, 1 << 40, 0, 0), lambda: lumofx.negate(a, background=(1, 2)),
                 lambda: lumofx.add(a, a, 0, 0, background=(0, 0, 256)),
                 lambda: lumofx.from_dib(bytes(lumofx.to_dib(a)), "tiff")):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(TypeError):
        lumofx.negate(a, progress=42)
    with pytest.raises(TypeError):
        lumofx.mosaic(a, 2.5)


# Each malformed DIB, and whether the information query still answers for its header (it refuses
# headers whose figures cannot be represented: a width or height below 1, a depth outside 1, 4,
# 8, 16, 24 and 32, sizes past 32 bits).
@pytest.mark.parametrize("data,answered", ids=lambda d: f"{len(d)}-bytes" if isinstance(d, bytes) else str(d), argvalues=[
    (b"", False), (b"\x28", False), (bytes(40), False),
    (b"\x28\x00\x00\x00" + bytes(36) + bytes(100), False),
    (struct.pack("<IiiHHIIiiII", 40, 100, 100, 1, 24, 0, 0, 0, 0, 0, 0) + bytes(10), True),
    (struct.pack("<IiiHHIIiiII", 40, 4, -4, 1, 24, 0, 0, 0, 0, 0, 0) + bytes(64), False),
    (struct.pack("<IiiHHIIiiII", 40, 4, 4, 1, 8, 0, 0, 0, 0, 0xFFFFFFFF, 0) + bytes(64), True),
    (struct.pack("<IiiHHIIiiII", 40, 0x7FFFFFFF, 0x7FFFFFFF, 1, 24, 0, 0, 0, 0, 0, 0), False),
    (struct.pack("<IiiHHIIiiII", 40, 4, 4, 1, 7, 0, 0, 0, 0, 0, 0) + bytes(64), False),
    (struct.pack("<IiiHHIIiiII", 40, 4, 4, 1, 8, 1, 0, 0, 0, 0, 0) + bytes(2000), True),
])
def test_malformed_dibs_raise_and_never_crash(data, answered):
    for kind in ("pil", "numpy"):
        with pytest.raises(lumofx.Error):
            lumofx.from_dib(data, kind)
    for call in (lumofx.negate, lambda d: lumofx.rotate(d, "cw"),
                 lambda d: lumofx.filter(d, "blur"), lambda d: lumofx.resize(d, "50%"),
                 lambda d: lumofx.convert(d, 8)):
        with pytest.raises(lumofx.Error):
            call(data)
    if answered:
        lumofx.info(data)  # the header's fields
    else:
        with pytest.raises(lumofx.Error):
            lumofx.info(data)


def test_mutated_headers_never_crash(depth_table):
    """Valid DIBs with header fields, table entries and lengths changed at random (fixed seed):
    every conversion and a few operations either give an image or raise lumofx.Error."""
    rng = np.random.default_rng(2024)
    fields = [(4, "<i"), (8, "<i"), (14, "<H"), (16, "<I"), (20, "<I"), (32, "<I"), (0, "<I")]
    values = [0, 1, 2, 3, 4, 7, 8, 15, 16, 24, 32, 255, 256, 257, 0x7FFF, 0x10000, 0x7FFFFFFF,
              -1, -2, -0x80000000, 0xFFFFFFFF]
    sources = list(depth_table.values())
    for _ in range(2000):
        dib = bytearray(sources[rng.integers(len(sources))])
        for _ in range(rng.integers(1, 3)):
            offset, fmt = fields[rng.integers(len(fields))]
            v = int(values[rng.integers(len(values))])
            limit = 1 << (8 * struct.calcsize(fmt))
            v = v % limit
            if fmt.endswith(("i", "h")) and v >= limit // 2:
                v -= limit
            struct.pack_into(fmt, dib, offset, v)
        if rng.random() < 0.3:
            dib = dib[:rng.integers(0, len(dib))]
        data = bytes(dib)
        for call in (lambda d: lumofx.from_dib(d, "pil"), lambda d: lumofx.from_dib(d, "numpy"),
                     lumofx.info, lumofx.negate, lambda d: lumofx.rotate(d, "cw"),
                     lambda d: lumofx.convert(d, 24), lumofx.gray, lambda d: lumofx.filter(d, "blur"),
                     lambda d: lumofx.resize(d, "50%"), lambda d: lumofx.convert(d, 8, True)):
            try:
                call(data)
            except lumofx.Error:
                pass


def test_pillow_row_tables_and_pillow_bytes_give_the_same(monkeypatch, depth_table):
    """Pillow images are read and made through their row tables where Pillow tells them; the
    path through tobytes/frombytes (where it does not) gives the same."""
    rng = np.random.default_rng(21)
    images = [Image.fromarray(rng.integers(0, 256, (5, 11, 4), dtype=np.uint8), "RGBA"),
              Image.fromarray(rng.integers(0, 256, (5, 11, 2), dtype=np.uint8), "LA"),
              Image.fromarray(rgb_noise(5, 11)), Image.fromarray(rng.random((5, 11)) > 0.5)]
    images += [lumofx.from_dib(dib, "pil") for dib in depth_table.values()]
    fast = [bytes(lumofx.to_dib(im, background=(9, 8, 7))) for im in images]
    made = [lumofx.from_dib(dib, "pil") for dib in depth_table.values()]
    monkeypatch.setattr(lumofx._images, "_pil_rows", lambda im: 0)
    assert fast == [bytes(lumofx.to_dib(im, background=(9, 8, 7))) for im in images]
    for a, b in zip(made, [lumofx.from_dib(dib, "pil") for dib in depth_table.values()]):
        _pil_same(a, b)
