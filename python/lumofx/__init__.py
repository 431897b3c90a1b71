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

The package's files: ``_images`` (image kinds, ``to_dib``, ``from_dib``), ``_operations`` (the
operations and the thread count), ``_files`` (``read``, ``write``, ``info`` of a file and what a
file carries), ``_clipboard`` (the clipboard), ``_errors`` (the exceptions and error codes),
``_lumofx`` (the compiled extension) and ``batch`` (batches on a Dask cluster).
"""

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
from ._images import WHITE, from_dib, to_dib
from ._operations import (
    FILTERS,
    RESAMPLE_FILTERS,
    ROTATIONS,
    _parse_box_size,
    add,
    blur,
    bright,
    convert,
    copy,
    crop,
    emboss,
    filter,
    gaussian_blur,
    get_threads,
    gray,
    info,
    levels,
    mosaic,
    negate,
    overlay,
    resample,
    resize,
    rgb,
    rotate,
    rotate_angle,
    set_threads,
    sharpen,
    thumbnail,
    to4,
    to8,
)
from ._clipboard import clipboard_get, clipboard_put, clipboard_which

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

if hasattr(_c, "_read"):
    from ._files import read, write

    __all__ += ["read", "write"]
