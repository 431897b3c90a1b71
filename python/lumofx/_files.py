"""Files: ``read`` and ``write`` through the file library, with what a file carries besides its
pixels (alpha plane, ICC profile, EXIF, text, XMP, PNG colour chunks) in a Pillow image's ``info``.

* ``_file_info``: ``lumofx.info`` of a path, the command's ``info --json`` record.
* Text entries: ``_decode_text``, ``_encode_text``, ``_info_text``, ``_text_languages``,
  ``_text_entries``.
* What a file carried as a Pillow info dict: ``_carried_info``; the alpha plane joined to the
  image: ``_pil_with_alpha``, ``_numpy_with_alpha``; and split from it for writing:
  ``_split_alpha``.
* What ``write`` takes: ``_icc_bytes``, ``_exif_bytes``, ``_xmp_bytes``, ``_colour_of``.
* ``read``, ``write``: defined where the extension has the file library (``_lumofx._read``).
"""

import sys

from . import _lumofx as _c
from ._images import WHITE, _background, _int, _kind_of, _result, from_dib, to_dib

# ---- files: what they carry besides the pixels -------------------------------------------------

class _FromInfo:
    """The default of write's icc_profile, exif and text: what the image's info holds."""

    def __repr__(self):
        return "<from the image's info>"


_FROM_INFO = _FromInfo()
# Pillow info entries whose str values are no text entry of the file.
_NOT_TEXT = ("compression", "xmp", "XML:com.adobe.xmp")
_EXIF_HEADER = b"Exif\x00\x00"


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
