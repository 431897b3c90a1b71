"""lumofx: the LumoFx image operations for numpy arrays and Pillow images.

Every operation takes an image and returns a new one of the same kind; the input is never
changed. An image is one of:

* a Pillow image of mode ``1``, ``L``, ``P`` (with its palette), ``RGB``, or ``RGBA`` / ``LA``,
  whose alpha is flattened onto ``background`` (white unless given) as the ``lumofx`` command
  flattens transparent PNG pixels;
* a numpy array: H x W x 3 ``uint8`` (RGB), H x W ``uint8`` (grey), H x W ``bool`` (black and
  white), H x W x 4 / H x W x 2 (RGBA, grey + alpha: flattened), with any strides;
* a palette pair ``(indices, palette)``: H x W ``uint8`` indices and an N x 3 ``uint8`` palette;
* ``bytes`` (or ``bytearray``, ``memoryview``) of a packed DIB, a BMP file without its 14-byte
  file header; or a :class:`Dib`.

Numpy results come back as the array form that fits the result (a grey image as H x W, a
palette image as a pair); Pillow results as the mode that fits. Numpy results of 24 and 8 bits
are views of the library's result block, bottom-up rows and blue-first pixels read through
negative strides (``np.ascontiguousarray`` gives a C-contiguous copy); the block is freed when
the last view of it goes. ``read`` and ``write`` keep what
a file carries besides its pixels: its alpha channel (``read(..., alpha=True)``), ICC profile,
EXIF and text, in a Pillow image's ``info``.

Each long operation takes ``progress=callable(percent)``, called on the calling thread; a return
of ``False`` cancels (:class:`Cancelled`), and so does Ctrl-C on the main thread
(``KeyboardInterrupt``). The interpreter lock is released while the library works, so Python
threads run operations in parallel. Failures raise :class:`Error` with the library's code and
message; arguments the binding can judge raise ``ValueError`` or ``TypeError``. A file that
cannot be opened, read or written raises :class:`FileError`, an ``OSError`` with ``errno`` and
``filename`` (``FileNotFoundError`` for a missing file); every message of ``read`` and ``write``
names the file. ``__version__`` is the library's version.

>>> import lumofx, numpy as np
>>> rgb = np.zeros((30, 40, 3), np.uint8)
>>> lumofx.rotate(rgb, "cw").shape
(40, 30, 3)
"""

import math
import operator
import sys

from ._errors import (
    CODE_NAMES,
    ERR_ARGUMENT,
    ERR_CANCELLED,
    ERR_DEPTH,
    ERR_DEVICE,
    ERR_DIALOG,
    ERR_HANDLE,
    ERR_IMAGE,
    ERR_LOCK,
    ERR_MEMORY,
    ERR_NONE,
    Cancelled,
    Error,
    FileError,
)
from . import _lumofx as _c
from ._lumofx import Dib

__version__ = _c._version

__all__ = [
    "Dib", "Error", "Cancelled", "FileError", "to_dib", "from_dib",
    "convert", "to8", "to4", "rotate", "resize", "negate", "bright", "rgb", "gray", "overlay",
    "mosaic", "emboss", "filter", "add", "copy", "info", "clipboard_put", "clipboard_get",
    "clipboard_which",
    "resample", "thumbnail", "crop", "rotate_angle", "gaussian_blur", "blur", "sharpen", "levels",
    "set_threads", "get_threads",
    "ROTATIONS", "FILTERS", "RESAMPLE_FILTERS", "ERR_NONE", "ERR_HANDLE", "ERR_IMAGE", "ERR_DEPTH", "ERR_ARGUMENT",
    "ERR_MEMORY", "ERR_LOCK", "ERR_DIALOG", "ERR_CANCELLED", "ERR_DEVICE",
]

WHITE = (255, 255, 255)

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

_METRES_PER_INCH = 0.0254


# ---- image kinds -------------------------------------------------------------------------------

def _is_pil(image):
    pil = sys.modules.get("PIL.Image")
    return pil is not None and isinstance(image, pil.Image)


def _is_numpy(image):
    np = sys.modules.get("numpy")
    return np is not None and isinstance(image, np.ndarray)


def _kind_of(image):
    """The kind of an image: "dib", "bytes", "pil", "numpy" or "palette"; TypeError otherwise."""
    if isinstance(image, Dib):
        return "dib"
    if isinstance(image, (bytes, bytearray, memoryview)):
        return "bytes"
    if _is_pil(image):
        return "pil"
    if _is_numpy(image):
        return "numpy"
    if isinstance(image, tuple) and len(image) == 2:
        return "palette"
    raise TypeError(
        "an image is a Pillow image, a numpy array, an (indices, palette) pair, the bytes of a "
        f"packed DIB or a lumofx.Dib, not {type(image).__name__}")


def _background(background):
    try:
        values = tuple(operator.index(v) for v in background)
    except TypeError:
        raise TypeError("background is (R, G, B), three whole numbers") from None
    if len(values) != 3 or not all(0 <= v <= 255 for v in values):
        raise ValueError(f"background is (R, G, B) with each value 0 to 255, not {background!r}")
    return values


def _density(info):
    """Pixels per metre (x, y) from a Pillow image's "dpi", or (0, 0)."""
    dpi = info.get("dpi")
    try:
        x, y = (int(round(float(v) / _METRES_PER_INCH)) for v in dpi)
    except (TypeError, ValueError, OverflowError):
        return 0, 0
    clamp = lambda v: v if 0 <= v <= 0x7FFFFFFF else 0  # noqa: E731
    return clamp(x), clamp(y)


def _pil_rows(im):
    """The address of a loaded Pillow image's row table, or 0 where Pillow does not tell it."""
    try:
        return int(dict(im.im.unsafe_ptrs).get("image", 0))
    except (AttributeError, TypeError, ValueError):
        return 0


def _pil_palette(im, background):
    """(N x 3 palette buffer, per-entry alpha list) of a "P" image."""
    rgb = im.getpalette() or [v for i in range(256) for v in (i, i, i)]
    n = min(len(rgb) // 3, 256)
    alpha = []
    if im.palette is not None and im.palette.mode == "RGBA":
        alpha = list(im.getpalette("RGBA")[3::4])[:n]
    transparency = im.info.get("transparency")
    if isinstance(transparency, int) and 0 <= transparency < n:
        alpha = alpha or [255] * n
        alpha[transparency] = 0
    elif isinstance(transparency, (bytes, bytearray)):
        alpha = alpha or [255] * n
        for i, a in enumerate(transparency[:n]):
            alpha[i] = min(alpha[i], a)
    return memoryview(bytes(rgb[:3 * n])).cast("B", (n, 3)), alpha


def _pil_to_dib(im, background):
    w, h = im.size
    if w < 1 or h < 1:
        raise ValueError(f"an image has at least one pixel; this one is {w} x {h}")
    x, y = _density(im.info)
    mode = im.mode
    if mode in ("1", "L", "LA", "RGB", "RGBA", "P"):
        im.load()
        rows = _pil_rows(im)
        if rows:
            # Read in place through Pillow's row table; im is held for the call.
            palette, alpha, bits = None, [], 0
            if mode == "P":
                palette, alpha = _pil_palette(im, background)
                bits = im.info.get("dib_bits", 0)
                bits = bits if bits in (1, 4, 8) else 0
            return _c._from_pil_rows(rows, mode, w, h, background, x, y, palette, bits, alpha)
    if mode == "1":
        return _c._from_packed_bilevel(im.tobytes(), w, h, x, y)
    if mode in ("L", "LA", "RGB", "RGBA"):
        shape = (h, w) if mode == "L" else (h, w, len(mode))
        return _c._from_pixels(memoryview(im.tobytes()).cast("B", shape), background, x, y)
    if mode == "P":
        palette, alpha = _pil_palette(im, background)
        indices = memoryview(im.tobytes()).cast("B", (h, w))
        bits = im.info.get("dib_bits", 0)
        bits = bits if bits in (1, 4, 8) else 0
        return _c._from_indices(indices, palette, bits, alpha, background, x, y)
    raise ValueError(
        f"Pillow mode {mode!r} is not taken: use 1, L, P, RGB, RGBA or LA (for example "
        "image.convert('RGB'))")


def _uint8_palette(palette):
    import numpy as np
    a = np.asarray(palette)
    if a.dtype != np.uint8:
        if a.dtype.kind not in "iu" or a.size == 0 or a.min() < 0 or a.max() > 255:
            raise ValueError("a palette holds whole numbers 0 to 255")
        a = a.astype(np.uint8)
    return a


def to_dib(image, *, background=WHITE):
    """The image as a :class:`Dib` (a new block; the image is not changed).

    >>> dib = lumofx.to_dib(Image.new("RGB", (4, 3), "red"))
    >>> bytes(dib)[:2], len(dib)   # a 40-byte header, then 3 rows of 12 bytes
    (b'(\\x00', 76)
    """
    kind = _kind_of(image)
    background = _background(background)
    if kind == "dib":
        return image.copy()
    if kind == "bytes":
        return Dib.frombytes(image)
    if kind == "pil":
        return _pil_to_dib(image, background)
    if kind == "numpy":
        # A view of a whole result block goes back as a copy of the block, unconverted.
        copied = _c._from_view(image)
        if copied is not None:
            return copied
    if kind == "palette":
        indices, palette = image
        import numpy as np
        return _c._from_indices(np.asarray(indices), _uint8_palette(palette), 0, [], background,
                                0, 0)
    if image.dtype == bool:
        return _c._from_bilevel(image, 0, 0)
    return _c._from_pixels(image, background, 0, 0)


def from_dib(dib, kind="pil"):
    """A :class:`Dib` (or the bytes of a packed DIB) as ``kind``: "pil", "numpy", "bytes" or "dib".

    Pillow: mode ``1`` for black and white, ``L`` for the 256 greys, ``P`` for other palette
    images (``info["dib_bits"]`` keeps their depth), ``RGB`` for 24 bits (16 and 32 bits are
    converted to 24). numpy: H x W bool, H x W grey, H x W x 3 RGB, or a pair (indices, palette)
    whose palette has the image's table entries, or (when they are so few that a shallower depth
    would hold them: 8 bits with 16 or fewer, 4 bits with 2 or fewer) the depth's full 256 or 16
    rows, black past the image's table: a pair is read back at the smallest depth that holds its
    palette and indices.

    >>> im = lumofx.from_dib(open("photo.bmp", "rb").read()[14:])
    """
    if isinstance(dib, (bytes, bytearray, memoryview)):
        dib = Dib.frombytes(dib)
    elif not isinstance(dib, Dib):
        raise TypeError(f"from_dib takes a lumofx.Dib or bytes, not {type(dib).__name__}")
    if kind == "dib":
        return dib
    if kind == "bytes":
        return bytes(dib)
    if kind in ("numpy", "palette"):
        return _c._to_numpy(dib)
    if kind == "pil":
        from PIL import Image
        mode, w, h, data, palette, bits, (x, y) = _c._to_pil_parts(dib, False)
        im = Image.new(mode, (w, h), None)  # not filled: every pixel is written
        rows = _pil_rows(im)
        if rows:
            _c._fill_pil_rows(dib, rows, mode)
        else:
            im.frombytes(_c._to_pil_parts(dib, True)[3])
        if palette is not None:
            im.putpalette(palette)
            im.info["dib_bits"] = bits
        if x or y:
            im.info["dpi"] = (x * _METRES_PER_INCH, y * _METRES_PER_INCH)
        return im
    raise ValueError(f'kind is "pil", "numpy", "bytes" or "dib", not {kind!r}')


def _result(dib, kind):
    """A Dib that nothing else holds (an operation's result, a file read) as kind, as from_dib
    gives it but without copying the pixels where their layout allows: numpy arrays of 24- and
    8-bit images view the Dib's block, which they take over; a Pillow "L" or "P" image of 8 bits is
    built on such a view (read-only: Pillow copies it before changing it)."""
    if kind in ("numpy", "palette"):
        return _c._to_numpy(dib, take=True)
    if kind != "pil" or _c._info(dib)["bits"] != 8:
        return from_dib(dib, kind)
    mode, w, h, _, palette, bits, (x, y) = _c._to_pil_parts(dib, False)
    if mode not in ("L", "P") or bits != 8:
        return from_dib(dib, kind)
    from PIL import Image
    view = _c._to_numpy(dib, take=True)
    indices = view[0] if isinstance(view, tuple) else view
    stride = -indices.strides[0]
    import numpy as np
    # The block's rows as one buffer, from the bottom row (the view's last) on.
    rows = np.lib.stride_tricks.as_strided(indices[h - 1], shape=(stride * h,), strides=(1,))
    im = Image.frombuffer(mode, (w, h), rows, "raw", mode, stride, -1)
    if palette is not None:
        im.putpalette(palette)
        im.info["dib_bits"] = bits
    if x or y:
        im.info["dpi"] = (x * _METRES_PER_INCH, y * _METRES_PER_INCH)
    return im


def _apply(function, image, *args, background=WHITE, progress=None):
    """Runs function(dib, *args, progress) on a new DIB of image; the result as image's kind."""
    kind = _kind_of(image)
    result = function(to_dib(image, background=background), *args, progress=progress)
    return _result(result, kind)


def _int(value, name, low=-0x80000000, high=0x7FFFFFFF):
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}") from None
    if not low <= v <= high:
        raise ValueError(f"{name} must be {low} to {high}, not {v}")
    return v


# ---- the operations ----------------------------------------------------------------------------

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
    inside the box is returned at its size. (The command's thumbnail also reads the file reduced,
    upright and in sRGB: ``lumofx.read(path, auto_orient=True, to_srgb=True)`` does the last two.)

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
    """An exact copy made by the library (LumoCopy).

    >>> twin = lumofx.copy(photo)
    """
    return _apply(_c._copy, image, progress=progress, background=background)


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


def _file_info(path):
    """lumofx.info of a file: the command's ``info --json`` record of it."""
    import os
    dib, carried = _c._read(os.fsencode(path), list(WHITE), progress=None, carry=2)
    carried.take_alpha()  # read as the command reads it, with the alpha as a plane
    facts = carried.facts(dib)
    d = {"file": os.fspath(path), "format": carried.format, **_c._info(dib),
         "file_bits": carried.file_bits, "file_bits_per_sample": carried.file_bits_per_sample,
         "alpha": carried.file_alpha, "frames": carried.frames, **facts,
         "text_keys": [_decode_text(key) for key, _ in carried.texts]}
    if d["density_dpi"] is not None:
        d["density_dpi"] = list(d["density_dpi"])
    return d


def clipboard_put(image, *, background=WHITE, private=False):
    """Puts a copy of the image on the clipboard.

    With a desktop reachable (``clipboard_which()``), the desktop's CLIPBOARD selection: the
    image is offered as image/png and image/bmp by a background process that serves it after
    the call returns, until another program takes the clipboard. Otherwise, or with
    ``private=True``, the library's private clipboard (LumoSetToClipBrd).

    >>> lumofx.clipboard_put(photo)
    """
    _c._clipboard_put(to_dib(image, background=background), bool(private))


def clipboard_get(kind="pil", *, private=False):
    """The clipboard's image as ``kind`` ("pil", "numpy", "bytes", "dib").

    With a desktop reachable, the best image the CLIPBOARD selection's holder offers (PNG, BMP,
    then the other formats ``read`` takes), read as ``read`` reads a file; otherwise, or with
    ``private=True``, the private clipboard (LumoGetFromClipBrd).

    >>> pasted = lumofx.clipboard_get("numpy")
    """
    if kind not in ("pil", "numpy", "bytes", "dib"):
        raise ValueError(f'kind is "pil", "numpy", "bytes" or "dib", not {kind!r}')
    return _result(_c._clipboard_get(bool(private)), kind)


def clipboard_which(*, private=False):
    """Which clipboard ``clipboard_put`` and ``clipboard_get`` use, in one line (as
    ``lumofx clipboard --which``): it starts with "desktop clipboard" or "private clipboard".

    >>> lumofx.clipboard_which()
    'desktop clipboard: the CLIPBOARD selection of X display :0'
    """
    return _c._clipboard_which(bool(private))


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


# ---- files: what they carry besides the pixels -------------------------------------------------

class _FromInfo:
    """The default of write's icc_profile, exif and text: what the image's info holds."""

    def __repr__(self):
        return "<from the image's info>"


_FROM_INFO = _FromInfo()
# Pillow info entries whose str values are no text entry of the file.
_NOT_TEXT = ("compression", "xmp", "XML:com.adobe.xmp")
_EXIF_HEADER = b"Exif\x00\x00"


def _decode_text(value):
    """A text entry's bytes as str: UTF-8 where they are valid UTF-8, else Latin-1 (PNG tEXt)."""
    try:
        return value.decode("utf-8")
    except UnicodeDecodeError:
        return value.decode("latin-1")


def _encode_text(text):
    """str as a text entry's bytes: Latin-1 (what PNG's tEXt holds) where it fits, else UTF-8."""
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        return text.encode("utf-8")


def _carried_info(carried):
    """A Pillow info dict of what a file carried: its text entries by their keys (str values; a
    GIF or JPEG comment as "comment", bytes; an entry with a language as a PngImagePlugin.iTXt),
    "icc_profile", "exif" (with its "Exif\\0\\0" header), "xmp" (bytes), "srgb" (the intent),
    "gamma" and "chromaticity" (floats) as Pillow names them."""
    info = {}
    languages = carried.languages
    for i, (key, value) in enumerate(carried.texts):
        name = key.decode("latin-1")
        if carried.format in ("gif", "jpeg") and name == "Comment":
            info["comment"] = value
        elif i in languages:
            # An international entry keeps its language as Pillow's PNG reader keeps it.
            from PIL import PngImagePlugin
            lang, tkey = languages[i]
            info[name] = PngImagePlugin.iTXt(_decode_text(value), lang.decode("utf-8", "replace"),
                                             tkey.decode("utf-8", "replace"))
        else:
            info[name] = _decode_text(value)
    if carried.icc is not None:
        info["icc_profile"] = carried.icc
    if carried.exif is not None:
        info["exif"] = _EXIF_HEADER + carried.exif
    if carried.xmp is not None:
        info["xmp"] = carried.xmp
    srgb, gamma, chromaticities = carried.colour
    if srgb is not None:
        info["srgb"] = srgb
    if gamma is not None:
        info["gamma"] = gamma / 100000
    if chromaticities is not None:
        info["chromaticity"] = tuple(v / 100000 for v in chromaticities)
    return info


def _pil_with_alpha(im, plane):
    """im (a result of from_dib) with the 8-bit alpha plane Dib: "LA" for a black-and-white or
    grey image, "RGBA" for the others."""
    a = from_dib(plane, "pil")
    if a.mode != "L":
        a = a.convert("L")
    out = im.convert("L") if im.mode in ("1", "L") else im.convert("RGB")
    out.putalpha(a)
    out.info = {k: v for k, v in im.info.items() if k == "dpi"}
    return out


def _numpy_with_alpha(dib, plane):
    """The Dib and its alpha plane as H x W x 2 (grey, black and white as 0 / 255) or H x W x 4."""
    import numpy as np
    colour = _c._to_numpy(dib)
    a = _c._to_numpy(plane)
    if isinstance(a, tuple):
        a = a[1][a[0]][..., 0]
    if isinstance(colour, tuple):
        indices, palette = colour
        colour = palette[indices]
    elif colour.dtype == bool:
        colour = colour.astype(np.uint8) * np.uint8(255)
    return np.dstack((colour, a))


def _split_alpha(image, kind):
    """(colour, alpha) of an image with transparency, both without it (alpha an 8-bit grey image
    of the same size); (None, None) for an image without. Pillow: RGBA, LA, PA, a "P" image with
    transparency or an RGBA palette, a 1 / L / RGB image with a transparent colour; numpy:
    H x W x 4 and H x W x 2."""
    if kind == "numpy" and image.ndim == 3 and image.shape[2] in (2, 4):
        return (image[..., 0] if image.shape[2] == 2 else image[..., :3]), image[..., -1]
    if kind != "pil":
        return None, None
    mode = image.mode
    if mode in ("RGBA", "LA"):
        return image.convert(mode[:-1]), image.getchannel("A")
    has_transparency = image.info.get("transparency") is not None
    if mode == "PA" or (mode == "P" and (has_transparency or (
            image.palette is not None and image.palette.mode == "RGBA"))):
        rgba = image.convert("RGBA")
        return rgba.convert("RGB"), rgba.getchannel("A")
    if mode in ("1", "L", "RGB") and has_transparency:
        return image, image.convert("RGBA").getchannel("A")
    return None, None


def _icc_bytes(icc):
    if icc is None:
        return b""
    if not isinstance(icc, (bytes, bytearray, memoryview)):
        raise TypeError(f"icc_profile is bytes or None, not {type(icc).__name__}")
    return bytes(icc)


def _exif_bytes(exif):
    """EXIF as the file library takes it (the TIFF header first) from bytes with or without the
    "Exif\\0\\0" header, a PIL.Image.Exif, or None (b"")."""
    if exif is None:
        return b""
    if not isinstance(exif, (bytes, bytearray, memoryview)):
        pil = sys.modules.get("PIL.Image")
        if pil is None or not isinstance(exif, pil.Exif):
            raise TypeError(f"exif is bytes, a PIL.Image.Exif or None, not {type(exif).__name__}")
        exif = exif.tobytes()
    exif = bytes(exif)
    return exif[len(_EXIF_HEADER):] if exif.startswith(_EXIF_HEADER) else exif


def _info_text(info):
    """The text entries of a Pillow info dict: its str values (PNG text chunks are kept so) but
    the ones Pillow uses for other things, and "comment" (a JPEG or GIF comment) as "Comment"."""
    text = {k: v for k, v in info.items()
            if isinstance(k, str) and isinstance(v, str) and k not in _NOT_TEXT}
    comment = info.get("comment")
    if isinstance(comment, (bytes, str)) and comment and "Comment" not in text:
        text["Comment"] = comment
    return text


def _xmp_bytes(xmp):
    """An XMP packet as bytes (UTF-8 from str; None: b"")."""
    if xmp is None:
        return b""
    if isinstance(xmp, str):
        return xmp.encode("utf-8")
    if not isinstance(xmp, (bytes, bytearray, memoryview)):
        raise TypeError(f"xmp is bytes, str or None, not {type(xmp).__name__}")
    return bytes(xmp)


def _colour_of(info):
    """The sRGB intent (-1: none), gamma x 100000 (0: none) and chromaticities x 100000 ([]) of a
    Pillow info dict's "srgb", "gamma" and "chromaticity", as Pillow's PNG reader fills them."""
    srgb = info.get("srgb")
    gamma = info.get("gamma")
    chromaticity = info.get("chromaticity")
    srgb = srgb if isinstance(srgb, int) and not isinstance(srgb, bool) and 0 <= srgb <= 3 else -1
    gamma = int(round(gamma * 100000)) if isinstance(gamma, (int, float)) and 0 < gamma < 42949 else 0
    if (isinstance(chromaticity, (tuple, list)) and len(chromaticity) == 8
            and all(isinstance(v, (int, float)) and 0 <= v < 42949 for v in chromaticity)):
        chromaticity = [int(round(v * 100000)) for v in chromaticity]
    else:
        chromaticity = []
    return srgb, gamma, chromaticity


def _text_languages(text):
    """{index: (language, translated key)} bytes of the entries of a text mapping whose values
    carry a language as Pillow's iTXt does (its lang and tkey)."""
    languages = {}
    for i, value in enumerate((text or {}).values()):
        lang, tkey = getattr(value, "lang", None), getattr(value, "tkey", None)
        if isinstance(value, str) and (lang is not None or tkey is not None):
            languages[i] = ((lang or "").encode("utf-8"), (tkey or "").encode("utf-8"))
    return languages


def _text_entries(text):
    """[(key, value)] bytes of a {key: str or bytes} mapping (None: none)."""
    if text is None:
        return []
    try:
        items = list(text.items())
    except AttributeError:
        raise TypeError(f"text is a dict of key: str or bytes, not {type(text).__name__}") from None
    entries = []
    for key, value in items:
        if not isinstance(key, str) or not key or "\0" in key:
            raise ValueError(f"a text key is a non-empty str without NUL, not {key!r}")
        if isinstance(value, str):
            value = _encode_text(value)
        elif isinstance(value, (bytes, bytearray, memoryview)):
            value = bytes(value)
        else:
            raise TypeError(f"the text {key!r} is str or bytes, not {type(value).__name__}")
        entries.append((_encode_text(key), value))
    return entries


if hasattr(_c, "_read"):

    def read(source, kind="pil", *, background=WHITE, progress=None, auto_orient=False,
             max_pixels=0, alpha=False, to_srgb=False, reduce=0):
        """The image of a file (a path) or of the bytes of one, as ``kind`` ("pil", "numpy",
        "bytes" for the packed DIB, "dib"), read by the file library (LumoIoReadFile,
        LumoIoReadMemory) in any format it reads, transparency flattened onto ``background``,
        as the command reads them. ``auto_orient`` turns a JPEG as its EXIF orientation says
        (the command's --auto-orient); ``max_pixels`` refuses a larger image before it is
        decoded (0: the library's limit, 2^28; the command's --max-pixels).

        ``to_srgb=True`` turns colours described by an embedded RGB or grey ICC profile into sRGB
        (LittleCMS) and the image then carries the sRGB profile (the command's --to-srgb); a
        profile that cannot be used raises lumofx.Error with its reason. ``reduce=N`` lets a
        JPEG or WebP be decoded at a reduced scale whose sides are still at least N (the thumbnail's
        shrink on load).

        ``alpha=True`` keeps the transparency of a file that has it (PNG, TIFF, WebP, GIF, a
        32-bit BMP with an alpha mask) instead of flattening it: a Pillow image of mode ``RGBA``
        (``LA`` for a grey or black-and-white image), numpy H x W x 4 (H x W x 2); a file
        without transparency reads as without the option. A ``Dib`` or ``bytes`` holds no
        alpha, so ``alpha=True`` takes "pil" or "numpy" only.

        A Pillow image's ``info`` carries what the file holds as Pillow names it:
        ``"icc_profile"`` (bytes), ``"exif"`` (bytes, from the "Exif\\0\\0" header on, as
        ``Image.Exif.load`` takes them), text entries by their keys (PNG text chunks, TIFF's
        ImageDescription, Artist, Software, DateTime and Copyright; str values, a
        ``PngImagePlugin.iTXt`` with its ``lang`` and ``tkey`` for an entry that has a language)
        and a GIF or JPEG comment as ``"comment"`` (bytes); ``"xmp"`` (bytes); a PNG's colour
        chunks as ``"srgb"`` (the rendering intent), ``"gamma"`` and ``"chromaticity"`` (floats);
        ``"dpi"`` where the file gives a density. ``write`` writes them back.

        >>> photo = lumofx.read("photo.png")
        >>> pixels = lumofx.read(open("photo.png", "rb").read(), "numpy")
        >>> lumofx.read("logo.png", alpha=True).mode
        'RGBA'
        """
        if kind not in ("pil", "numpy", "bytes", "dib"):
            raise ValueError(f'kind is "pil", "numpy", "bytes" or "dib", not {kind!r}')
        import os
        if isinstance(source, (str, os.PathLike)):
            source = os.fsencode(source)
        elif not isinstance(source, (bytes, bytearray, memoryview)):
            raise TypeError(f"read takes a path or the bytes of a file, not {type(source).__name__}")
        else:
            source = memoryview(source)
        if (not isinstance(max_pixels, int) or isinstance(max_pixels, bool)
                or not 0 <= max_pixels <= 0x7FFFFFFFFFFFFFFF):
            raise ValueError(f"max_pixels is a whole number of pixels, 0 (the default) to 2^63 - 1, "
                             f"not {max_pixels!r}")
        if alpha and kind not in ("pil", "numpy"):
            raise ValueError(f'alpha=True reads a "pil" or "numpy" image (a Dib holds no alpha), not {kind!r}')
        # Metadata is kept for a Pillow image's info; the alpha plane only when asked for.
        carry = 2 if alpha else 1 if kind == "pil" else 0
        got = _c._read(source, list(_background(background)), progress=progress,
                       auto_orient=bool(auto_orient), max_pixels=max_pixels, carry=carry,
                       to_srgb=bool(to_srgb), reduce=_int(reduce, "reduce", 0))
        if not carry:
            return _result(got, kind)
        dib, carried = got
        plane = carried.take_alpha()
        if kind == "numpy":
            return _c._to_numpy(dib, take=True) if plane is None else _numpy_with_alpha(dib, plane)
        im = _result(dib, "pil")
        if plane is not None:
            im = _pil_with_alpha(im, plane)
        info = _carried_info(carried)
        im.info = {**{k: v for k, v in info.items() if k not in ("icc_profile", "exif")},
                   **im.info, **{k: v for k, v in info.items() if k in ("icc_profile", "exif")}}
        return im

    def write(image, path, format=None, *, background=WHITE, progress=None, quality=None,
              compression=None, alpha=True, icc_profile=_FROM_INFO, exif=_FROM_INFO,
              text=_FROM_INFO, xmp=_FROM_INFO, lossless=False, palette_bits=None, dither=True):
        """Writes the image to ``path`` in ``format`` ("bmp", "png", ...; None: by the name's
        extension) through the file library (LumoIoWriteFile): a temporary file renamed into
        place, so that a failed or cancelled write leaves nothing behind. ``quality`` (1-100)
        is a lossy format's (JPEG's, default 90; WebP is written lossy at it, and lossless without
        it or with ``lossless=True``), ``compression`` (0-9) PNG's zlib level (default 6), as the
        command's --quality, --lossless and --compression. An image of more than 8 bits written
        as GIF is reduced to the library's adaptive palette of 2 ** ``palette_bits`` colours (1,
        4 or 8; default 8) with error diffusion unless ``dither=False``, as the command's --bits
        and --no-dither reduce it.

        Transparency (a Pillow image of mode RGBA, LA, PA, or with ``info["transparency"]``;
        numpy H x W x 4 or H x W x 2) is written as the file's alpha channel where the format
        holds one (PNG, TIFF, WebP, BMP: an RGBA file); to a format without (JPEG, GIF), or with
        ``alpha=False``, the image is flattened onto ``background`` first, as every operation
        flattens it.

        ``icc_profile`` (bytes), ``exif`` (bytes with or without the "Exif\\0\\0" header, or a
        ``PIL.Image.Exif``) and ``text`` (a dict of key: str or bytes) are written where the
        format holds them (PNG all three, JPEG and WebP the profile and EXIF, TIFF the profile
        and the text keys ImageDescription, Artist, Software, DateTime, Copyright), and so is
        ``xmp`` (bytes or str: PNG, JPEG); left out, they come from a Pillow image's ``info``
        (its "icc_profile", "exif", "xmp", its str entries and "comment" as the text "Comment",
        and "srgb", "gamma", "chromaticity" for PNG, as ``read`` fills them); None writes none.
        A note names what the format cannot hold.

        >>> lumofx.write(lumofx.rotate(photo, "cw"), "turned.png")
        >>> lumofx.write(logo, "logo.webp", icc_profile=srgb_profile)
        """
        import os
        path = os.fsencode(path)
        if format is not None and not isinstance(format, str):
            raise TypeError("format is a name such as \"png\", or None")
        for name, value, low, high in (("quality", quality, 1, 100), ("compression", compression, 0, 9)):
            if value is not None and (not isinstance(value, int) or isinstance(value, bool)
                                      or not low <= value <= high):
                raise ValueError(f"{name} is a whole number from {low} to {high}, not {value!r}")
        kind = _kind_of(image)
        info = image.info if kind == "pil" else {}
        icc = _icc_bytes(info.get("icc_profile") if icc_profile is _FROM_INFO else icc_profile)
        exif = _exif_bytes(info.get("exif") if exif is _FROM_INFO else exif)
        text = _info_text(info) if text is _FROM_INFO else text
        texts, languages = _text_entries(text), _text_languages(text)
        for i, value in enumerate((text or {}).values()):
            if i in languages:  # an international entry's text is UTF-8
                texts[i] = (texts[i][0], str(value).encode("utf-8"))
        # Pillow's PNG reader keeps the XMP packet under its chunk's keyword.
        xmp = _xmp_bytes(info.get("xmp", info.get("XML:com.adobe.xmp")) if xmp is _FROM_INFO else xmp)
        srgb, gamma, chromaticity = _colour_of(info)
        if kind == "pil" and image.mode == "PA":
            image = image.convert("RGBA")
        colour, plane = None, None
        name = format if format is not None else os.path.splitext(os.fsdecode(path))[1][1:]
        if alpha and name and _c._format_holds_alpha(name):
            colour, plane = _split_alpha(image, kind)
        elif (kind == "pil" and image.mode in ("1", "L", "RGB")
              and image.info.get("transparency") is not None):
            # A transparent colour is flattened as an alpha channel is (to_dib leaves it be).
            colour, a = _split_alpha(image, kind)
            image = colour.convert("RGB" if image.mode == "RGB" else "L")
            image.putalpha(a)
            colour = None
        if colour is None and kind == "numpy" and _c._is_view(image):
            dib = image  # encoded from the block it views
        elif colour is None:
            dib = to_dib(image, background=background)
        else:
            dib, plane = to_dib(colour, background=background), to_dib(plane)
        carried = None
        if plane is not None or icc or exif or texts or xmp or srgb >= 0 or gamma or chromaticity:
            carried = _c._Carried(plane, icc, exif, texts, xmp, languages, srgb, gamma, chromaticity)
        if palette_bits not in (None, 1, 4, 8):
            raise ValueError(f"palette_bits is 1, 4 or 8, not {palette_bits!r}")
        _c._write(dib, path, format, progress=progress, quality=quality or 0,
                  compression=-1 if compression is None else compression, carried=carried,
                  lossless=bool(lossless), palette_bits=palette_bits or 0, dither=bool(dither))

    __all__ += ["read", "write"]
