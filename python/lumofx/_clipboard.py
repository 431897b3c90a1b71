"""The clipboard: ``clipboard_put``, ``clipboard_get`` and ``clipboard_which``, on the desktop's
clipboard where one is reachable and on the library's private one otherwise."""

from . import _lumofx as _c
from ._images import WHITE, _result, to_dib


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
