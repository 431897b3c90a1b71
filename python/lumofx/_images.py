"""Images and packed DIBs: what kind an image is, and the conversions between the kinds.

* ``WHITE``: the background that transparency is flattened onto unless one is given.
* ``_kind_of``, ``_is_pil``, ``_is_numpy``: the kind of an image ("dib", "bytes", "pil", "numpy",
  "palette").
* ``_background``, ``_int``: the checks of a background colour and of a whole-number argument.
* ``_pil_to_dib`` with ``_density``, ``_pil_rows``, ``_pil_palette``; ``_uint8_palette``: a Pillow
  image or a palette pair into a new block.
* ``to_dib``, ``from_dib``: any image kind as a :class:`Dib`, and a Dib as any kind;
  ``_with_header``: a Pillow image given the palette, depth and density of its DIB.
* ``_result``: an operation's result as the caller's kind, viewing its block where it can;
  ``_apply``: one operation of the extension on an image, its result as the image's kind.
"""

import operator
import sys

from . import _lumofx as _c
from ._lumofx import Dib

WHITE = (255, 255, 255)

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
        return _with_header(im, palette, bits, x, y)
    raise ValueError(f'kind is "pil", "numpy", "bytes" or "dib", not {kind!r}')


def _with_header(im, palette, bits, x, y):
    """The Pillow image im made from a DIB, given the DIB's palette (None: none) with its depth as
    info["dib_bits"], and its density of x, y pixels per metre as info["dpi"] (0, 0: none)."""
    if palette is not None:
        im.putpalette(palette)
        im.info["dib_bits"] = bits
    if x or y:
        im.info["dpi"] = (x * _METRES_PER_INCH, y * _METRES_PER_INCH)
    return im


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
    return _with_header(im, palette, bits, x, y)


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

