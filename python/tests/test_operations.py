"""Every function against the lumofx command: the same operation and arguments on the same image
give the same bytes, on the demo scene and on images of every depth."""

import json
import subprocess

import pytest

import lumofx
from conftest import TOOL

# (id, command words with None for the input, the call on an image)
OPERATIONS = [
    ("convert-1", ["convert", "--bits", "1", None], lambda im: lumofx.convert(im, 1)),
    ("convert-1-nodither", ["convert", "--bits", "1", "--no-dither", None],
     lambda im: lumofx.convert(im, 1, dither=False)),
    ("convert-4", ["convert", "--bits", "4", None], lambda im: lumofx.convert(im, 4)),
    ("convert-4-adaptive", ["convert", "--bits", "4", "--adaptive", None],
     lambda im: lumofx.convert(im, 4, adaptive=True)),
    ("convert-8", ["convert", "--bits", "8", "--no-dither", None],
     lambda im: lumofx.convert(im, 8, dither=False)),
    ("convert-8-adaptive", ["convert", "--bits", "8", "--adaptive", None],
     lambda im: lumofx.convert(im, 8, True)),
    ("convert-24", ["convert", "--bits", "24", None], lambda im: lumofx.convert(im, 24)),
    ("to8", ["to8", None], lumofx.to8),
    ("to4", ["to4", None], lumofx.to4),
    ("rotate-180", ["rotate", "180", None], lambda im: lumofx.rotate(im, "180")),
    ("rotate-ccw", ["rotate", "ccw", None], lambda im: lumofx.rotate(im, "ccw")),
    ("rotate-cw", ["rotate", "cw", None], lambda im: lumofx.rotate(im, "90")),
    ("rotate-vflip", ["rotate", "flip-vertical", None], lambda im: lumofx.rotate(im, "vflip")),
    ("rotate-hflip", ["rotate", "flip-horizontal", None],
     lambda im: lumofx.rotate(im, "flip-horizontal")),
    ("resize-percent", ["resize", "50%", None], lambda im: lumofx.resize(im, "50%")),
    ("resize-both", ["resize", "31x17", None], lambda im: lumofx.resize(im, (31, 17))),
    ("resize-width", ["resize", "45x", None], lambda im: lumofx.resize(im, "45x")),
    ("resize-height", ["resize", "x50", None], lambda im: lumofx.resize(im, (None, 50))),
    ("negate", ["negate", None], lumofx.negate),
    ("bright-up", ["bright", "0.5", None], lambda im: lumofx.bright(im, 0.5)),
    ("bright-down", ["bright", "-1", None], lambda im: lumofx.bright(im, -1)),
    ("rgb", ["rgb", "20", "0", "-20", None], lambda im: lumofx.rgb(im, 20, 0, -20)),
    ("gray", ["gray", None], lumofx.gray),
    ("mosaic", ["mosaic", "4", None], lambda im: lumofx.mosaic(im, 4)),
    ("mosaic-too-big", ["mosaic", "500", None], lambda im: lumofx.mosaic(im, 500)),
    ("emboss", ["emboss", None], lumofx.emboss),
    ("filter-blur", ["filter", "blur", None], lambda im: lumofx.filter(im, "blur")),
    ("filter-hblur", ["filter", "blur-horizontal", None], lambda im: lumofx.filter(im, "hblur")),
    ("filter-vblur", ["filter", "blur-vertical", None], lambda im: lumofx.filter(im, "vblur")),
    ("filter-edge", ["filter", "edge", None], lambda im: lumofx.filter(im, "edge")),
    ("filter-laplacian", ["filter", "laplacian", None], lambda im: lumofx.filter(im, "laplacian")),
    ("copy", ["copy", None], lumofx.copy),
    ("resize-lanczos3", ["resize", "31x17", "--filter", "lanczos3", None],
     lambda im: lumofx.resize(im, "31x17", filter="lanczos3")),
    ("resize-inside", ["resize", "40x40", "--fit", "inside", "--filter", "mitchell", None],
     lambda im: lumofx.resize(im, (40, 40), fit="inside", filter="mitchell")),
    ("resize-cover", ["resize", "40x20", "--fit", "cover", "--filter", "box", None],
     lambda im: lumofx.resize(im, "40x20", fit="cover", filter="box")),
    ("resample-up", ["resize", "200%", "--filter", "catmull-rom", None],
     lambda im: lumofx.resample(im, "200%", "catmull-rom")),
    ("thumbnail", ["thumbnail", "32", None], lambda im: lumofx.thumbnail(im, 32)),
    ("thumbnail-height", ["thumbnail", "x20", "--filter", "triangle", None],
     lambda im: lumofx.thumbnail(im, "x20", filter="triangle")),
    ("crop", ["crop", "20x10+3+4", None], lambda im: lumofx.crop(im, (3, 4, 23, 14))),
    ("crop-outside", ["crop", "20x10+300+4", None], lambda im: lumofx.crop(im, (300, 4, 320, 14))),
    ("rotate-angle", ["rotate", "-12.5", None], lambda im: lumofx.rotate_angle(im, 12.5)),
    ("rotate-angle-bicubic", ["rotate", "33", "--background", "0,0,0", "--filter", "catmull-rom", None],
     lambda im: lumofx.rotate_angle(im, -33, background=(0, 0, 0), filter="catmull-rom")),
    ("blur-sigma", ["blur", "--sigma", "2", None], lambda im: lumofx.gaussian_blur(im, 2)),
    ("blur", ["blur", None], lumofx.blur),
    ("sharpen", ["sharpen", "--amount", "150", "--threshold", "3", None],
     lambda im: lumofx.sharpen(im, amount=150, threshold=3)),
    ("levels", ["levels", "16", "235", "1.3", None], lambda im: lumofx.levels(im, 16, 235, 1.3)),
    ("levels-linear", ["levels", "30", "200", None], lambda im: lumofx.levels(im, 30, 200)),
]
DEPTHS = ["rgb24", "cube8", "adaptive8", "gray8", "std4", "adaptive4", "gray4", "mono1", "wide8"]


def check_against_command(tool, words, call, dib, *more):
    """The call on DIB bytes gives the command's output bytes, or lumofx.Error where the command
    refuses (status 1)."""
    status, expected, err = tool.run(words, dib, *more)
    assert status in (0, 1), err
    if status == 0:
        got = call(dib)
        assert isinstance(got, bytes)
        assert got == expected
    else:
        with pytest.raises(lumofx.Error) as refused:
            call(dib)
        assert not isinstance(refused.value, lumofx.Cancelled)
    return status


@pytest.mark.parametrize("name,words,call", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_operation_on_the_scene(tool, scene, name, words, call):
    status = check_against_command(tool, words, call, scene)
    assert status == (1 if name in ("emboss", "mosaic-too-big", "crop-outside") else 0)


@pytest.mark.parametrize("depth", DEPTHS)
def test_every_operation_at_every_depth(tool, depth_table, depth):
    statuses = {}
    for name, words, call in OPERATIONS:
        statuses[name] = check_against_command(tool, words, call, depth_table[depth])
    # The command and the module agree on every refusal; a few that must be refused, are.
    if depth != "gray8":
        assert statuses["emboss"] == 1
    assert statuses["mosaic-too-big"] == 1
    assert statuses["rotate-cw"] == 0
    assert statuses["crop-outside"] == 1
    assert statuses["crop"] == statuses["thumbnail"] == statuses["levels"] == 0


def test_overlay_and_add_against_the_command(tool, scene, depth_table):
    grey_map = lumofx.gray(scene)
    check_against_command(tool, ["overlay", None, None], lambda d: lumofx.overlay(d, grey_map),
                          scene, grey_map)
    # Refused: the map is not grey; the colour image is not 24-bit.
    check_against_command(tool, ["overlay", None, None], lambda d: lumofx.overlay(d, scene),
                          scene, scene)
    cube = depth_table["cube8"]
    check_against_command(tool, ["overlay", None, None], lambda d: lumofx.overlay(d, grey_map),
                          cube, grey_map)
    small = depth_table["std4"]
    check_against_command(tool, ["add", None, None, "10", "7"],
                          lambda d: lumofx.add(d, small, 10, 7), scene, small)
    check_against_command(tool, ["add", None, None, "150", "100", "--background", "0,128,255"],
                          lambda d: lumofx.add(d, small, 150, 100, background=(0, 128, 255)),
                          scene, small)
    check_against_command(tool, ["add", None, None, "3", "200"],
                          lambda d: lumofx.add(d, scene, 3, 200), depth_table["mono1"], scene)


def test_info_as_the_command_prints_it(tool, depth_table):
    for name, dib in depth_table.items():
        path = tool.path(dib)
        done = subprocess.run([TOOL, "info", "--json", path], capture_output=True, check=True)
        expected = json.loads(done.stdout)[0]
        got = lumofx.info(dib)
        for key in ("width", "height", "bits", "type", "type_name", "colors", "bitfields",
                    "line_bytes", "image_size"):
            assert got[key] == expected[key], (name, key)


@pytest.mark.parametrize("kind", ["pil", "numpy", "dib"])
def test_other_kinds_give_the_same_image(scene, depth_table, kind):
    """The operations on Pillow images, numpy arrays and Dibs give what they give on the bytes."""
    for depth in ("rgb24", "cube8", "gray8", "std4", "mono1"):
        source = lumofx.from_dib(depth_table[depth], kind)
        for name, words, call in OPERATIONS:
            try:
                expected = call(depth_table[depth])
            except lumofx.Error as e:
                with pytest.raises(lumofx.Error) as again:
                    call(source)
                assert again.value.code == e.code
                continue
            got = call(source)
            assert lumofx.from_dib(expected, "numpy") is not None
            assert_same_image(got, lumofx.from_dib(expected, kind), name)


def assert_same_image(got, expected, what):
    import numpy as np
    if isinstance(expected, lumofx.Dib):
        assert bytes(got) == bytes(expected), what
    elif isinstance(expected, tuple):
        assert isinstance(got, tuple), what
        assert np.array_equal(got[0], expected[0]) and np.array_equal(got[1], expected[1]), what
    elif isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype and np.array_equal(got, expected), what
    else:
        assert got.mode == expected.mode and got.size == expected.size, what
        assert got.tobytes() == expected.tobytes(), what
        assert got.getpalette() == expected.getpalette(), what
        assert got.info == expected.info, what
