"""read() and write() keep what a file carries besides its pixels: the alpha channel (read with
alpha=True, written where the format holds one, flattened where it does not), the ICC profile,
EXIF and text entries, in Pillow's names, checked against files Pillow makes and reads."""

import numpy as np
import pytest
from PIL import Image, ImageCms, PngImagePlugin

import lumofx

pytestmark = pytest.mark.skipif(not hasattr(lumofx, "read"),
                                reason="built without the image-file library (liblumoio)")

ICC = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
MAKE, SOFTWARE = 0x010F, 0x0131
W, H = 13, 7


def exif_block(make="LumoCam"):
    exif = Image.Exif()
    exif[MAKE] = make
    exif[SOFTWARE] = "carry test"
    return exif


def pixels(channels, seed=3):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, (H, W, channels), dtype=np.uint8)
    if channels in (2, 4):
        a[0, :, -1] = 0      # a fully transparent row, an opaque one, the rest in between
        a[1, :, -1] = 255
    return a[..., 0] if channels == 1 else a


def png_text():
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "caf\u00e9 au lait")          # Latin-1: a tEXt chunk
    info.add_itxt("Author", "\u03a9mega \u6f22\u5b57")   # beyond Latin-1: an iTXt chunk
    return info, {"Title": "caf\u00e9 au lait", "Author": "\u03a9mega \u6f22\u5b57"}


# name: (extension, Pillow mode, save keywords, mode read with alpha=True, text expected back,
# lossless, whether the ICC profile and EXIF are saved and kept). libpng refuses an RGB profile
# in a grey PNG. Pillow puts the EXIF tags of a TIFF in its own directory, where lumofx reads
# them as texts (an EXIF block comes from a TIFF's EXIF directory).
def pillow_file_cases():
    info, text = png_text()
    tiff_text = {"Description": "a picture"}
    return {
        "png-rgba": ("png", "RGBA", {"pnginfo": info}, "RGBA", text, True, True, True),
        "png-la": ("png", "LA", {"pnginfo": info}, "LA", text, True, False, True),
        "png-rgb": ("png", "RGB", {"pnginfo": info}, "RGB", text, True, True, True),
        "tiff-rgba": ("tif", "RGBA", {"description": "a picture", "compression": "tiff_lzw"},
                      "RGBA", tiff_text, True, True, False),
        "tiff-rgb": ("tif", "RGB", {"description": "a picture"}, "RGB", tiff_text, True, True,
                     False),
        "webp-rgba": ("webp", "RGBA", {"lossless": True}, "RGBA", {}, True, True, True),
        "webp-rgb": ("webp", "RGB", {"lossless": True}, "RGB", {}, True, True, True),
        "jpeg": ("jpg", "RGB", {"quality": 95}, "RGB", {}, False, True, True),
    }


def save_pillow_file(folder, name):
    ext, mode, kw, _, _, _, icc_kept, exif_kept = pillow_file_cases()[name]
    im = Image.fromarray(pixels(len(mode)), mode)
    path = folder / f"{name}.{ext}"
    extra = {"exif": exif_block()} if exif_kept else {}
    if icc_kept:
        extra["icc_profile"] = ICC
    im.save(path, **extra, **kw)
    return path


@pytest.mark.parametrize("name", sorted(pillow_file_cases()))
def test_read_gives_pillows_alpha_pixels_and_metadata(tmp_path, name):
    ext, mode, _, alpha_mode, text, lossless, icc_kept, exif_kept = pillow_file_cases()[name]
    path = save_pillow_file(tmp_path, name)
    theirs = Image.open(path)
    theirs.load()
    ours = lumofx.read(path, alpha=True)
    assert ours.mode == alpha_mode
    want = np.asarray(theirs.convert(alpha_mode))
    got = np.asarray(ours)
    if lossless:
        assert np.array_equal(got, want)
    else:  # both decode with libjpeg-turbo; allow for a different inverse DCT or upsampling
        assert np.abs(got.astype(int) - want).max() <= 2
    assert np.array_equal(lumofx.read(path, "numpy", alpha=True), got)
    assert ours.info.get("icc_profile") == (ICC if icc_kept else None)
    assert ours.info.get("icc_profile") == theirs.info.get("icc_profile")
    for key, value in text.items():
        assert ours.info[key] == value, key
    assert ("exif" in ours.info) == exif_kept
    if exif_kept:
        assert ours.info["exif"].startswith(b"Exif\x00\x00")
        read_back = Image.Exif()
        read_back.load(ours.info["exif"])
        assert read_back[MAKE] == "LumoCam" and read_back[SOFTWARE] == "carry test"
    # Without alpha=True the transparency is flattened as before; the metadata is there still.
    flat = lumofx.read(path, background=(10, 20, 30))
    assert flat.mode in ("RGB", "L")
    assert flat.info.get("icc_profile") == ours.info.get("icc_profile")
    if "A" in mode and lossless:
        a = want[..., -1:].astype(np.uint32)
        colour = want[..., :-1].astype(np.uint32)
        if colour.shape[-1] == 1:
            colour = np.repeat(colour, 3, axis=-1)
        bg = np.array([10, 20, 30], np.uint32)
        blended = np.asarray(flat.convert("RGB")).astype(int)
        assert np.abs(blended - (colour * a + bg * (255 - a) + 127) // 255).max() <= 1
        assert np.array_equal(blended[0], np.broadcast_to(bg, (W, 3)))


def test_read_of_a_gif_keeps_its_transparent_index_and_comment(tmp_path):
    p = Image.frombytes("P", (W, H), (np.arange(W * H) % 4).astype(np.uint8).tobytes())
    p.putpalette(bytes([200, 0, 0, 0, 200, 0, 0, 0, 200, 90, 90, 90]))
    path = tmp_path / "t.gif"
    p.save(path, transparency=2, comment=b"made for lumofx")
    ours = lumofx.read(path, alpha=True)
    assert ours.mode == "RGBA"
    assert np.array_equal(np.asarray(ours), np.asarray(Image.open(path).convert("RGBA")))
    assert ours.info["comment"] == b"made for lumofx"
    # Flattened, it stays a palette image that GIF holds; the comment is written back.
    flat = lumofx.read(path, background=(1, 2, 3))
    assert flat.mode == "P" and flat.info["comment"] == b"made for lumofx"
    lumofx.write(flat, tmp_path / "back.gif")
    back = Image.open(tmp_path / "back.gif")
    assert back.info["comment"] == b"made for lumofx"
    assert np.array_equal(np.asarray(back.convert("RGB")), np.asarray(flat.convert("RGB")))
    long = "a comment longer than one 255-byte block " * 10
    lumofx.write(flat, tmp_path / "long.gif", text={"Comment": long})
    assert Image.open(tmp_path / "long.gif").info["comment"] == long.encode()


def alpha_sources():
    """Images with transparency in every form write() takes: (image, its RGBA as Pillow sees it)."""
    rgba = pixels(4)
    la = pixels(2)
    p = Image.frombytes("P", (W, H), (np.arange(W * H) % 4).astype(np.uint8).tobytes())
    p.putpalette(bytes([200, 0, 0, 0, 200, 0, 0, 0, 200, 90, 90, 90]))
    p_index = p.copy()
    p_index.info["transparency"] = 1
    p_table = p.copy()
    p_table.info["transparency"] = bytes([255, 0, 128, 30])
    grey = Image.fromarray(pixels(1))
    grey.info["transparency"] = int(pixels(1)[3, 3])
    colour = Image.fromarray(pixels(3))
    colour.info["transparency"] = tuple(int(v) for v in pixels(3)[2, 5])
    cases = {
        "pil-rgba": Image.fromarray(rgba, "RGBA"),
        "pil-la": Image.fromarray(la, "LA"),
        "pil-pa": p_table.convert("PA"),
        "pil-p-index": p_index,
        "pil-p-table": p_table,
        "pil-l-colour": grey,
        "pil-rgb-colour": colour,
        "numpy-rgba": rgba,
        "numpy-la": la,
    }
    def as_rgba(im):
        return np.asarray(Image.fromarray(im, "RGBA" if im.shape[2] == 4 else "LA").convert("RGBA")) \
            if isinstance(im, np.ndarray) else np.asarray(im.convert("RGBA"))
    return {k: (im, as_rgba(im)) for k, im in cases.items()}


@pytest.mark.parametrize("name", sorted(alpha_sources()))
def test_write_keeps_alpha_where_the_format_holds_it_and_flattens_it_elsewhere(tmp_path, name):
    image, want = alpha_sources()[name]
    assert 0 < np.count_nonzero(want[..., 3] < 255) < want[..., 3].size  # some transparency
    for ext in ("png", "tif", "webp", "bmp"):
        path = tmp_path / f"out.{ext}"
        lumofx.write(image, path)
        back = Image.open(path)
        # A grey image with alpha is a grey-and-alpha PNG.
        assert back.mode == "RGBA" or (ext == "png" and back.mode == "LA"), ext
        assert np.array_equal(np.asarray(back.convert("RGBA")), want), ext
    # JPEG holds no alpha: the file is the one of the image flattened onto the background.
    background = (10, 200, 30)
    flat = Image.fromarray(want, "RGBA")
    lumofx.write(image, tmp_path / "alpha.jpg", background=background)
    lumofx.write(flat, tmp_path / "flat.jpg", background=background)
    lumofx.write(lumofx.to_dib(flat, background=background), tmp_path / "dib.jpg")
    assert (tmp_path / "alpha.jpg").read_bytes() == (tmp_path / "dib.jpg").read_bytes() \
        == (tmp_path / "flat.jpg").read_bytes()
    # alpha=False flattens for a format with alpha too, as write did before it kept alpha.
    lumofx.write(image, tmp_path / "flat.png", background=background, alpha=False)
    assert Image.open(tmp_path / "flat.png").mode in ("RGB", "L", "P")
    assert np.array_equal(np.asarray(lumofx.read(tmp_path / "flat.png").convert("RGB")),
                          np.asarray(lumofx.from_dib(lumofx.to_dib(flat, background=background),
                                                     "pil").convert("RGB")))


# extension: (alpha, ICC profile, EXIF, the text keys written) that the format holds
WRITTEN = {
    "png": (True, True, True, ("Title", "Author", "ImageDescription", "Comment")),
    "tif": (True, True, True, ("ImageDescription", "Author")),
    "webp": (True, True, True, ()),
    "jpg": (False, True, True, ()),
    "bmp": (True, False, False, ()),
}


@pytest.mark.parametrize("ext", sorted(WRITTEN))
def test_write_carries_a_pillow_images_info_where_the_format_holds_it(tmp_path, ext):
    has_alpha, has_icc, has_exif, keys = WRITTEN[ext]
    source = Image.fromarray(pixels(4), "RGBA")
    text = {"Title": "caf\u00e9", "Author": "\u03a9mega", "ImageDescription": "a picture"}
    source.info.update(text, icc_profile=ICC, exif=exif_block().tobytes(), comment=b"a note",
                       compression="tiff_lzw")  # "compression" is Pillow's own, not a text
    path = tmp_path / f"out.{ext}"
    lumofx.write(source, path)
    back = Image.open(path)
    back.load()
    assert (back.mode == "RGBA") == has_alpha
    assert (back.info.get("icc_profile") == ICC) == has_icc
    assert (back.getexif().get(MAKE) == "LumoCam") == has_exif
    written = dict(back.info) if ext == "png" else \
        {"ImageDescription": back.tag_v2.get(270),  # TIFF text holds UTF-8; Pillow reads Latin-1
         "Author": back.tag_v2.get(315).encode("latin-1").decode()} if ext == "tif" else {}
    want = dict(text, Comment="a note")
    for key in keys:
        assert written.get(key) == want[key], key
    assert "compression" not in written
    # What read() gives back writes the same: a second round keeps it all.
    again = tmp_path / f"again.{ext}"
    lumofx.write(lumofx.read(path, alpha=True), again)
    if ext != "jpg":
        assert np.array_equal(np.asarray(Image.open(again)), np.asarray(back))
    assert lumofx.read(again).info == lumofx.read(path).info


def test_write_keywords_replace_the_info(tmp_path):
    source = Image.fromarray(pixels(3))
    source.info.update(icc_profile=ICC, exif=exif_block().tobytes(), Title="old")
    other = exif_block("OtherCam")
    cases = [
        ({}, ICC, "LumoCam", "old"),
        ({"icc_profile": None, "exif": None, "text": None}, None, None, None),
        ({"exif": other}, ICC, "OtherCam", "old"),
        ({"exif": other.tobytes()[6:]}, ICC, "OtherCam", "old"),  # without the Exif header
        ({"icc_profile": b"", "text": {"Title": "new", "Note": b"raw"}}, None, "LumoCam", "new"),
    ]
    for i, (kw, icc, make, title) in enumerate(cases):
        path = tmp_path / f"k{i}.png"
        lumofx.write(source, path, **kw)
        back = Image.open(path)
        assert back.info.get("icc_profile") == icc, kw
        assert back.getexif().get(MAKE) == make, kw
        assert back.info.get("Title") == title, kw
    assert Image.open(tmp_path / "k4.png").info["Note"] == "raw"
    # Keywords serve images without info too.
    lumofx.write(pixels(4), tmp_path / "n.webp", icc_profile=ICC, exif=other)
    back = Image.open(tmp_path / "n.webp")
    assert back.mode == "RGBA" and back.info["icc_profile"] == ICC
    assert back.getexif()[MAKE] == "OtherCam"
    assert np.array_equal(np.asarray(back), pixels(4))


def test_bad_alpha_and_metadata_arguments_are_refused(tmp_path):
    path = tmp_path / "a.png"
    Image.fromarray(pixels(4), "RGBA").save(path)
    for kind in ("dib", "bytes"):
        with pytest.raises(ValueError):
            lumofx.read(path, kind, alpha=True)
    image = pixels(3)
    for kw, error in (({"icc_profile": "text"}, TypeError), ({"exif": 5}, TypeError),
                      ({"text": ["Title"]}, TypeError), ({"text": {"": "x"}}, ValueError),
                      ({"text": {"Title": 5}}, TypeError)):
        with pytest.raises(error):
            lumofx.write(image, tmp_path / "bad.png", **kw)
        assert not (tmp_path / "bad.png").exists()
    dib = lumofx.to_dib(image)
    with pytest.raises(TypeError):
        lumofx.write(dib, tmp_path / "bad.png", icc_profile=1)
    lumofx.write(dib, tmp_path / "dib.png")  # the Dib was not handed on by the refused call
    assert np.array_equal(lumofx.read(tmp_path / "dib.png", "numpy"), image)


def test_xmp_colour_chunks_and_text_languages_go_through_pillow_and_back(tmp_path):
    from PIL import PngImagePlugin
    xmp = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>"
    im = Image.new("RGB", (9, 7), (40, 90, 200))
    im.info = {"xmp": xmp, "srgb": 1, "gamma": 0.45455,
               "chromaticity": (0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06),
               "Title": PngImagePlugin.iTXt("Stra\u00dfe", "de-DE", "Titel"), "Author": "somebody"}
    lumofx.write(im, tmp_path / "out.png")
    # Pillow's own reader sees every item.
    pil = Image.open(tmp_path / "out.png")
    pil.load()
    assert pil.info["srgb"] == 1
    assert pil.info["gamma"] == 0.45455
    assert pil.info["chromaticity"] == im.info["chromaticity"]
    assert pil.info["XML:com.adobe.xmp"].encode() == xmp
    assert (pil.info["Title"], pil.info["Title"].lang, pil.info["Title"].tkey) == ("Stra\u00dfe", "de-DE", "Titel")
    assert pil.info["Author"] == "somebody"
    # And lumofx.read gives them back as it was given them, to write again.
    back = lumofx.read(tmp_path / "out.png")
    assert back.info["xmp"] == xmp
    assert (back.info["srgb"], back.info["gamma"], back.info["chromaticity"]) == (1, 0.45455, im.info["chromaticity"])
    assert (back.info["Title"], back.info["Title"].lang, back.info["Title"].tkey) == ("Stra\u00dfe", "de-DE", "Titel")
    # Pillow's PNG image (XMP under its keyword) written by lumofx keeps the packet.
    lumofx.write(pil, tmp_path / "again.png")
    assert lumofx.read(tmp_path / "again.png").info["xmp"] == xmp
    # A JPEG holds the XMP packet and the comment; the colour chunks are named in a note.
    lumofx.write(back, tmp_path / "out.jpg", text={"Comment": "a comment"})
    jpeg = lumofx.read(tmp_path / "out.jpg")
    assert jpeg.info["xmp"] == xmp
    assert jpeg.info["comment"] == b"a comment"
    assert ("APP1", b"http://ns.adobe.com/xap/1.0/\0" + xmp) in Image.open(tmp_path / "out.jpg").applist
