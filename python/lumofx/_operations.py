"""The operations: one function per library operation, each taking an image of any kind.

* ``ROTATIONS``, ``FILTERS``, ``RESAMPLE_FILTERS``: the command's names of the rotation modes,
  the filter kinds and the resampling filters, aliases included.
* Depth: ``convert``, ``to8``, ``to4``.
* Geometry: ``rotate``; ``resize``, ``resample`` and ``thumbnail`` (with ``_parse_size``,
  ``_resample_filter``, ``_fit_inside``, ``_fit_cover``, ``_parse_box_size``); ``crop``;
  ``rotate_angle``.
* Blur and tone: ``gaussian_blur``, ``blur``, ``sharpen``, ``levels`` (with ``_hundredths``);
  ``negate``, ``bright``, ``rgb``, ``gray``, ``overlay``.
* Effects and the rest: ``mosaic``, ``emboss``, ``filter``, ``add``, ``copy``, ``info`` (of an
  image, or of a file through ``_files._file_info``).
* Threads: ``set_threads``, ``get_threads``.
"""

import math
import operator

from . import _lumofx as _c
from ._files import _file_info
from ._images import WHITE, _apply, _background, _int, _kind_of, _result, to_dib

# The command's names for the rotation modes and the filter kinds, aliases included.
ROTATIONS = {
    "180": 0,
    "ccw": 1, "270": 1, "left": 1, "counterclockwise": 1,
    "cw": 2, "90": 2, "right": 2, "clockwise": 2,
    "flip-vertical": 3, "vflip": 3,
    "flip-horizontal": 4, "hflip": 4, "mirror": 4,
}
FILTERS = {
    "blur": 0,
    "blur-horizontal": 1, "hblur": 1,
    "blur-vertical": 2, "vblur": 2,
    "edge": 3,
    "laplacian": 4,
}

# The resampling filters by the command's names (--filter), aliases included; "nearest" is the
# nearest neighbour of resize.
RESAMPLE_FILTERS = {
    "box": 1,
    "triangle": 2, "bilinear": 2,
    "catmull-rom": 3, "bicubic": 3,
    "mitchell": 4,
    "lanczos3": 5, "lanczos": 5,
}


def convert(image, bits, adaptive=False, dither=True, *, progress=None, background=WHITE):
    """The image at another colour depth: 1, 4, 8 or 24 bits (LumoConvertColor).

    Deeper targets keep every colour. Shallower ones use the fixed palette (216-colour cube at 8
    bits, 16 standard colours at 4, black and white at 1) or, with ``adaptive``, one built from
    the image; ``dither`` diffuses the error. 16- and 32-bit images convert to 24 bits only.

    >>> lumofx.convert(photo, 8, adaptive=True).mode
    'P'
    """
    bits = _int(bits, "bits")
    if bits not in (1, 4, 8, 24):
        raise ValueError(f"bits must be 1, 4, 8 or 24, not {bits}")
    return _apply(_c._convert, image, bits, bool(adaptive), bool(dither), progress=progress,
                  background=background)


def to8(image, *, progress=None, background=WHITE):
    """8 bits with the 216-colour cube, dithered (LumoBit24To8); shallower images are widened.

    >>> lumofx.to8(photo).info["dib_bits"]
    8
    """
    return _apply(_c._to8, image, progress=progress, background=background)


def to4(image, *, progress=None, background=WHITE):
    """4 bits with the 16 standard colours, dithered (LumoBit8To4); 1-bit images are widened.

    >>> lumofx.to4(lumofx.to8(photo)).info["dib_bits"]
    4
    """
    return _apply(_c._to4, image, progress=progress, background=background)


def rotate(image, how, *, progress=None, background=WHITE):
    """A half turn, a quarter turn or a mirror image (LumoRotation).

    ``how``: "180", "ccw" (also "270", "left"), "cw" (also "90", "right"), "flip-vertical"
    ("vflip") or "flip-horizontal" ("hflip", "mirror"). 1-, 4-, 8- and 24-bit images.

    >>> lumofx.rotate(np.zeros((3, 5, 3), np.uint8), "cw").shape
    (5, 3, 3)
    """
    mode = ROTATIONS.get(how) if isinstance(how, str) else None
    if mode is None:
        raise ValueError(f"rotate takes 180, ccw, cw, flip-vertical or flip-horizontal, not {how!r}")
    return _apply(_c._rotate, image, mode, progress=progress, background=background)


def _parse_size(size):
    """(width, height, percent) from "WxH", "Wx", "xH", "P%" or a pair (w, h) with one None."""
    if isinstance(size, str):
        s = size.strip()
        if s.endswith("%"):
            try:
                percent = float(s[:-1])
            except ValueError:
                percent = math.nan
            if not 0 < percent <= 1e6:
                raise ValueError(f"resize takes WIDTHxHEIGHT, WIDTHx, xHEIGHT or PERCENT%, not {size!r}")
            return 0, 0, percent
        w, sep, h = s.lower().partition("x")
        if not sep or not (w or h) or not all(p.isdigit() for p in (w, h) if p):
            raise ValueError(f"resize takes WIDTHxHEIGHT, WIDTHx, xHEIGHT or PERCENT%, not {size!r}")
        size = (int(w) if w else None, int(h) if h else None)
    try:
        w, h = size
    except (TypeError, ValueError):
        raise TypeError('size is "WIDTHxHEIGHT", "WIDTHx", "xHEIGHT", "PERCENT%" or (width, height)') from None
    if w is None and h is None:
        raise ValueError("resize needs a width, a height or both")
    w = 0 if w is None else _int(w, "the width", 1)
    h = 0 if h is None else _int(h, "the height", 1)
    return w, h, 0.0


def _resample_filter(filter, allowed=None):
    """The LUMO_RESAMPLE_ number of a filter name."""
    number = RESAMPLE_FILTERS.get(filter) if isinstance(filter, str) else None
    if number is None or (allowed and number not in allowed):
        names = [n for n, v in RESAMPLE_FILTERS.items() if not allowed or v in allowed]
        raise ValueError(f"filter must be one of {', '.join(names)}, not {filter!r}")
    return number


def _fit_inside(w, h, box_w, box_h):
    """The largest size of w x h's aspect ratio inside box_w x box_h (a side 0: not bounded)."""
    if box_w and (not box_h or box_w * h <= box_h * w):
        return box_w, max(1, round(h * box_w / w))
    return max(1, round(w * box_h / h)), box_h


def _fit_cover(w, h, box_w, box_h):
    """The smallest size of w x h's aspect ratio that covers box_w x box_h."""
    if box_w * h >= box_h * w:
        return box_w, max(box_h, round(h * box_w / w))
    return max(box_w, round(w * box_h / h)), box_h


def resize(image, size, *, filter="nearest", fit="fill", progress=None, background=WHITE):
    """The image scaled, by nearest neighbour (LumoImageSize; the palette kept) or by a
    resampling ``filter`` (LumoResample: "box", "triangle", "catmull-rom", "mitchell",
    "lanczos3"; palette images become 24-bit colour), as the command's resize.

    ``size``: "640x480", "640x" or "x480" (the other side keeps the aspect ratio), "50%", or a
    pair (width, height) in which one side may be None. ``fit`` for a box of both sides: "fill"
    (that size), "inside" (the largest of the same aspect ratio inside it) or "cover" (the
    smallest that covers it, the overflow cropped centred).

    >>> lumofx.resize(Image.new("RGB", (40, 30)), "50%").size
    (20, 15)
    >>> lumofx.resize(Image.new("RGB", (40, 30)), "20x20", fit="inside", filter="lanczos3").size
    (20, 15)
    """
    w, h, percent = _parse_size(size)
    number = 0 if filter == "nearest" else _resample_filter(filter)
    if fit not in ("fill", "inside", "cover"):
        raise ValueError(f'fit must be "fill", "inside" or "cover", not {fit!r}')
    kind = _kind_of(image)
    dib = to_dib(image, background=background)
    box = not percent and w and h
    facts = _c._info(dib)
    if percent or not (w and h):
        w, h = _c._resize_target(facts["width"], facts["height"], percent, w, h)
    box_w, box_h = w, h
    if box and fit == "inside":
        w, h = _fit_inside(facts["width"], facts["height"], box_w, box_h)
    elif box and fit == "cover":
        w, h = _fit_cover(facts["width"], facts["height"], box_w, box_h)
    for side, name in ((w, "width"), (h, "height")):
        _int(side, f"the new {name}", 1)
    result = (_c._resize(dib, w, h, progress=progress) if not number
              else _c._resample(dib, w, h, number, progress=progress))
    if box and fit == "cover" and (w, h) != (box_w, box_h):
        result = _c._crop(result, (w - box_w) // 2, (h - box_h) // 2, box_w, box_h)
    return _result(result, kind)


def resample(image, size, filter="lanczos3", *, progress=None, background=WHITE):
    """The image resampled to ``size`` (as resize takes it) by a separable ``filter``
    (LumoResample): "box", "triangle" (bilinear), "catmull-rom" (bicubic), "mitchell" or
    "lanczos3", widened when shrinking so that nothing aliases, edge pixels replicated, pixel
    centres aligned. 24-bit and grey images keep their kind; palette images become 24-bit.

    >>> lumofx.resample(np.zeros((30, 40, 3), np.uint8), (20, 15)).shape
    (15, 20, 3)
    """
    return resize(image, size, filter=filter, progress=progress, background=background)


def _parse_box_size(size):
    """(width, height) of a thumbnail's box: 256, "256", "256x256", "x256", "256x", (w, h)."""
    if isinstance(size, int) and not isinstance(size, bool):
        size = (size, size)
    elif isinstance(size, str) and size.strip().isdigit():
        size = (int(size), int(size))
    w, h, percent = _parse_size(size)
    if percent:
        raise ValueError(f"thumbnail takes a size, not a percentage: {size!r}")
    return w, h


def thumbnail(image, size, *, filter="lanczos3", progress=None, background=WHITE):
    """The image fitted inside ``size`` (256 for a 256 x 256 box, "320x200", "x256", "256x" or
    (width, height)) keeping its aspect ratio, by Lanczos3 (LumoResample); an image already
    inside the box is returned at its size. An image in memory is resampled from its full size;
    to shrink a JPEG or WebP file on load as the command's thumbnail does, read it with
    ``reduce=`` the box's larger side (decoded at the smallest scale M/8 that still covers the
    box, so a large photo is never decoded whole), upright and in sRGB, and fit that:

    >>> lumofx.thumbnail(lumofx.read("photo.jpg", reduce=256, auto_orient=True, to_srgb=True), 256)

    >>> lumofx.thumbnail(Image.new("RGB", (400, 300)), 100).size
    (100, 75)
    """
    box_w, box_h = _parse_box_size(size)
    number = _resample_filter(filter)
    kind = _kind_of(image)
    dib = to_dib(image, background=background)
    facts = _c._info(dib)
    w, h = facts["width"], facts["height"]
    if (not box_w or w <= box_w) and (not box_h or h <= box_h):
        return _result(dib, kind)
    w, h = _fit_inside(w, h, box_w, box_h)
    return _result(_c._resample(dib, w, h, number, progress=progress), kind)


def crop(image, box, *, background=WHITE):
    """The rectangle ``box`` = (left, top, right, bottom) of the image, as Pillow's crop takes
    it (right and bottom exclusive), at the image's own depth with its palette (LumoCrop); a box
    not wholly inside the image is refused.

    >>> lumofx.crop(Image.new("RGB", (40, 30)), (5, 5, 25, 15)).size
    (20, 10)
    """
    try:
        left, top, right, bottom = (operator.index(v) for v in box)
    except TypeError:
        raise TypeError("box is (left, top, right, bottom), whole numbers") from None
    if right <= left or bottom <= top:
        raise ValueError(f"the box must have left < right and top < bottom, not {tuple(box)!r}")
    return _apply(lambda dib, progress=None: _c._crop(dib, left, top, right - left, bottom - top),
                  image, background=background)


def rotate_angle(image, degrees, *, background=(255, 255, 255), filter="triangle",
                 progress=None):
    """The image turned by ``degrees`` anticlockwise (as Pillow's rotate turns; negative:
    clockwise), in hundredths of a degree, into the smallest image that holds it; the corners
    take ``background`` (r, g, b). ``filter``: "triangle" (bilinear) or "catmull-rom"
    (bicubic). Quarter and half turns are exactly rotate's (LumoRotateAngle).

    >>> lumofx.rotate_angle(Image.new("RGB", (40, 30)), 90).size
    (30, 40)
    """
    try:
        hundredths = round(float(degrees) * 100) % 36000
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"degrees must be a finite number, not {degrees!r}") from None
    number = _resample_filter(filter, allowed=(2, 3))
    bg = list(_background(background))
    return _apply(lambda dib, progress=None: _c._rotate_angle(dib, hundredths, bg, number,
                                                              progress=progress),
                  image, progress=progress, background=background)


def _hundredths(value, name, low, high):
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}") from None
    if not low <= v <= high:
        raise ValueError(f"{name} must be {low:g} to {high:g}, not {v!r}")
    return max(1, round(v * 100))


def gaussian_blur(image, sigma, *, progress=None, background=WHITE):
    """The image blurred by a Gaussian of ``sigma`` pixels (0.01 to 500), the kernel cut at 3
    sigma, edges replicated (LumoGaussianBlur). 24-bit colour and 8-bit grey images.

    >>> lumofx.gaussian_blur(np.zeros((9, 9), np.uint8), 2.0).shape
    (9, 9)
    """
    s = _hundredths(sigma, "sigma", 0.01, 500)
    return _apply(_c._gaussian_blur, image, s, progress=progress, background=background)


def blur(image, sigma=1.0, *, progress=None, background=WHITE):
    """The command's blur: ``gaussian_blur(image, sigma)``, sigma 1 by default."""
    return gaussian_blur(image, sigma, progress=progress, background=background)


def sharpen(image, sigma=1.0, amount=100, threshold=0, *, progress=None, background=WHITE):
    """The unsharp mask (LumoSharpen): each sample moved away from its value blurred by a
    Gaussian of ``sigma`` by ``amount`` percent of their difference (0 to 10000), where that
    difference is at least ``threshold`` (0 to 255). 24-bit colour and 8-bit grey images.

    >>> lumofx.sharpen(np.zeros((9, 9), np.uint8), amount=150).shape
    (9, 9)
    """
    s = _hundredths(sigma, "sigma", 0.01, 500)
    return _apply(_c._sharpen, image, s, _int(amount, "amount", 0, 10000),
                  _int(threshold, "threshold", 0, 255), progress=progress, background=background)


def levels(image, black, white, gamma=1.0, *, progress=None, background=WHITE):
    """Input levels ``black`` ... ``white`` (0 <= black < white <= 255) stretched to 0 ... 255
    with ``gamma`` (0.01 to 1000; above 1 lightens the middle tones) (LumoLevels); palette
    images have their palette changed.

    >>> int(lumofx.levels(np.full((2, 2, 3), 100, np.uint8), 50, 150)[0, 0, 0])
    128
    """
    black = _int(black, "black", 0, 254)
    white = _int(white, "white", black + 1, 255)
    g = _hundredths(gamma, "gamma", 0.01, 1000)
    return _apply(_c._levels, image, black, white, g, progress=progress, background=background)


def negate(image, *, progress=None, background=WHITE):
    """The negative: every colour value v becomes 255 - v (LumoColorReverse).

    >>> lumofx.negate(np.full((2, 2), 10, np.uint8))[0, 0]
    245
    """
    return _apply(_c._negate, image, progress=progress, background=background)


def bright(image, level, *, progress=None, background=WHITE):
    """A tone curve (LumoBright): 1 lifts dark and middle tones, -1 presses them down.

    >>> lighter = lumofx.bright(photo, 0.5)
    """
    try:
        level = float(level)
    except (TypeError, ValueError):
        raise TypeError(f"level must be a number, not {type(level).__name__}") from None
    if not math.isfinite(level):
        raise ValueError(f"level must be a finite number, not {level}")
    return _apply(_c._bright, image, level, progress=progress, background=background)


def rgb(image, red, green, blue, *, progress=None, background=WHITE):
    """Adds red, green and blue to the channels, clamped to 0 ... 255 (LumoRGB).

    >>> warmer = lumofx.rgb(photo, 20, 0, -20)
    """
    values = [_int(v, n) for v, n in ((red, "red"), (green, "green"), (blue, "blue"))]
    return _apply(_c._rgb, image, *values, progress=progress, background=background)


def gray(image, *, progress=None, background=WHITE):
    """Greyscale (LumoSetGray): 24- and 8-bit colour images become 8-bit grey, a 4-bit colour
    image gets a grey palette; grey images come back unchanged. A 1-bit image with colours is
    refused (convert it to 8 bits first).

    >>> lumofx.gray(Image.new("RGB", (4, 4), "orange")).mode
    'L'
    """
    return _apply(_c._gray, image, progress=progress, background=background)


def overlay(image, map, *, progress=None, background=WHITE):
    """Lightens or darkens a 24-bit colour image by an 8-bit grey map aligned at the top-left
    corner (LumoColor24And8): dark greys darken, light greys lighten, mid-grey keeps the colour.

    >>> vignetted = lumofx.overlay(photo, Image.open("vignette.png").convert("L"))
    """
    kind = _kind_of(image)
    first = to_dib(image, background=background)
    second = to_dib(map, background=background)
    return _result(_c._overlay(first, second, progress=progress), kind)


def mosaic(image, block, *, progress=None, background=WHITE):
    """Square blocks of ``block`` pixels, each painted with its bottom-left pixel (LumoMosaic);
    ``block`` must be smaller than both sides.

    >>> hidden = lumofx.mosaic(face, 8)
    """
    block = _int(block, "block", 1)
    return _apply(_c._mosaic, image, block, progress=progress, background=background)


def emboss(image, *, progress=None, background=WHITE):
    """A relief picture of an 8-bit grey image of at least 3 x 4 pixels (LumoEmboss).

    >>> relief = lumofx.emboss(lumofx.gray(photo))
    """
    return _apply(_c._emboss, image, progress=progress, background=background)


def filter(image, kind, *, progress=None, background=WHITE):
    """A 13-tap blur both ways ("blur"), along rows ("blur-horizontal", "hblur") or columns
    ("blur-vertical", "vblur"), diagonal differences ("edge") or a Laplacian ("laplacian")
    (LumoFilter), on 24-bit colour and 8-bit grey images.

    >>> soft = lumofx.filter(photo, "blur")
    """
    code = FILTERS.get(kind) if isinstance(kind, str) else None
    if code is None:
        raise ValueError(
            f"filter takes blur, blur-horizontal, blur-vertical, edge or laplacian, not {kind!r}")
    return _apply(_c._filter, image, code, progress=progress, background=background)


def add(first, second, x, y, *, background=WHITE, progress=None):
    """A 24-bit canvas just large enough for both images: ``first`` at the top-left corner,
    ``second`` over it ``x`` pixels right and ``y`` down, ``background`` elsewhere (and under
    transparent pixels) (LumoImageAdd).

    >>> branded = lumofx.add(photo, logo, 10, 10, background=(0, 0, 0))
    """
    x, y = _int(x, "x"), _int(y, "y")
    bg = _background(background)
    kind = _kind_of(first)
    a = to_dib(first, background=bg)
    b = to_dib(second, background=bg)
    return _result(_c._add(a, b, x, y, list(bg), progress=progress), kind)


def copy(image, *, progress=None, background=WHITE):
    """An exact copy made by the library (LumoCopy). An array or a Pillow image is converted
    into a new block, which is the copy: the library copies it again only to report
    ``progress``.

    >>> twin = lumofx.copy(photo)
    """
    kind = _kind_of(image)
    if kind == "dib":
        return _c._copy(image, progress=progress)
    dib = to_dib(image, background=background)  # a new block of the image's own
    if progress is not None or kind == "bytes":  # bytes are judged by the library's copy
        dib = _c._copy(dib, progress=progress)
    return _result(dib, kind)


def info(image, *, background=WHITE):
    """What the library reports of the image (LumoImageInfo), as ``lumofx info --json`` prints
    it: width, height, bits, type (0-7), type_name, colors, bitfields, line_bytes, image_size.

    Given a path (``str`` or ``os.PathLike``), the file is read as the command's ``info`` reads
    it and the same keys as its ``--json`` output come back: besides those above, file, format,
    file_bits (bits per pixel in the file), file_bits_per_sample, alpha, frames (or pages),
    icc_description and icc_color_space (of its ICC profile), orientation (EXIF, 1-8), density_dpi
    ((x, y) dots per inch), date (EXIF DateTimeOriginal, else DateTime, else the "Creation Time"
    text) and text_keys; None where the file does not say.

    >>> lumofx.info(np.zeros((3, 5), np.uint8))["type_name"]
    'gray256'
    >>> lumofx.info("photo.jpg")["orientation"]
    6
    """
    import os
    if isinstance(image, (str, os.PathLike)) and hasattr(_c, "_read"):
        return _file_info(image)
    return _c._info(to_dib(image, background=background))



# ---- threads ----------------------------------------------------------------------------------

def set_threads(count):
    """How many threads each operation splits its work over (LumoFxSetThreads): 0 chooses the
    processors the process may run on, 1 keeps every operation on its calling thread. Results and
    progress reports are the same for every count. ``LUMOFX_THREADS=N`` sets the starting count.

    >>> lumofx.set_threads(1)
    """
    count = _int(count, "count", 0, 1024)
    if not _c._set_threads(count):
        raise ValueError(f"the thread count is 0 to 1024, not {count}")


def get_threads():
    """The thread count in force (LumoFxGetThreads), 1 to 1024.

    >>> lumofx.get_threads() >= 1
    True
    """
    return _c._get_threads()
