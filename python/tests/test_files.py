"""read() and write() over the image-file library: the same bytes as the lumofx command's files,
errors with the library's codes, cancel leaving no file."""

import os
import subprocess

import numpy as np
import pytest
from PIL import Image

import lumofx
from conftest import TOOL, bmp_bytes, dib_of_bmp, rgb_noise

pytestmark = pytest.mark.skipif(not hasattr(lumofx, "read"),
                                reason="built without the image-file library (liblumoio)")


def command_copy(src, dst, *options):
    subprocess.run([TOOL, "-q", "copy", *options, str(src), str(dst)], check=True, timeout=60)
    return dst.read_bytes()


def command_flattened(src, dst, *options):
    """The command's reading of src written to dst, transparency flattened as the module flattens
    it: mosaic 1 moves no pixel and flattens (copy would keep the alpha in a 32-bit BMP)."""
    subprocess.run([TOOL, "-q", "mosaic", "1", *options, str(src), str(dst)], check=True, timeout=60)
    return dst.read_bytes()


def sample_pngs(folder):
    rng = np.random.default_rng(8)
    images = {
        "rgb": Image.fromarray(rgb_noise(17, 23)),
        "rgba": Image.fromarray(rng.integers(0, 256, (17, 23, 4), dtype=np.uint8), "RGBA"),
        "grey": Image.fromarray(rng.integers(0, 256, (17, 23), dtype=np.uint8)),
        "la": Image.fromarray(rng.integers(0, 256, (17, 23, 2), dtype=np.uint8), "LA"),
        "bw": Image.fromarray(rng.random((17, 23)) > 0.5),
    }
    p = Image.frombytes("P", (23, 17), rng.integers(0, 4, 391, dtype=np.uint8).tobytes())
    p.putpalette(bytes(range(12)))
    images["p2bit"] = p
    paths = {}
    for name, im in images.items():
        paths[name] = folder / f"{name}.png"
        im.save(paths[name], bits=2) if name == "p2bit" else im.save(paths[name])
    return paths


@pytest.mark.parametrize("background", [None, (10, 200, 30)])
def test_read_gives_what_the_command_reads(tmp_path, background):
    kw = {"background": background} if background else {}
    options = ["--background", ",".join(map(str, background))] if background else []
    for name, path in sample_pngs(tmp_path).items():
        expected = dib_of_bmp(command_flattened(path, tmp_path / f"{name}.bmp", *options))
        assert lumofx.read(path, "bytes", **kw) == expected, name
        assert lumofx.read(path.read_bytes(), "bytes", **kw) == expected, name
        assert lumofx.read(str(path), "pil", **kw).tobytes() == \
            lumofx.from_dib(expected, "pil").tobytes(), name


def test_write_gives_the_commands_files(tmp_path, depth_table):
    for name, dib in depth_table.items():
        src = tmp_path / f"{name}.bmp"
        src.write_bytes(bmp_bytes(dib))
        for ext in ("png", "bmp"):
            expected = command_copy(src, tmp_path / f"cmd-{name}.{ext}")
            for kind in ("bytes", "pil"):
                out = tmp_path / f"py-{name}-{kind}.{ext}"
                lumofx.write(lumofx.from_dib(dib, kind), out)
                assert out.read_bytes() == expected, (name, kind, ext)
    out = tmp_path / "named.img"
    lumofx.write(depth_table["rgb24"], out, "png")
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("keywords, options, ext", [
    ({"quality": 80}, ["--quality", "80"], "webp"),
    ({"quality": 80, "lossless": True}, ["--quality", "80", "--lossless"], "webp"),
    ({}, [], "webp"),
    ({}, [], "gif"),
    ({"palette_bits": 4, "dither": False}, ["--bits", "4", "--no-dither"], "gif"),
    ({"palette_bits": 1}, ["--bits", "1"], "gif"),
])
def test_write_options_give_the_commands_files(tmp_path, depth_table, keywords, options, ext):
    """WebP lossy at a quality or lossless, a 24-bit image to GIF through the adaptive palette:
    the bytes the command writes with the same options."""
    src = tmp_path / "rgb24.bmp"
    src.write_bytes(bmp_bytes(depth_table["rgb24"]))
    expected = command_copy(src, tmp_path / f"cmd.{ext}", *options)
    out = tmp_path / f"py.{ext}"
    lumofx.write(depth_table["rgb24"], out, **keywords)
    assert out.read_bytes() == expected
    if ext == "webp":
        lossy = "quality" in keywords and not keywords.get("lossless")
        assert (b"VP8 " in expected[12:16]) == lossy and (b"VP8L" in expected[12:16]) != lossy


def test_write_refuses_a_palette_depth_gif_has_not(tmp_path, depth_table):
    with pytest.raises(ValueError, match="palette_bits"):
        lumofx.write(depth_table["rgb24"], tmp_path / "x.gif", palette_bits=2)
    assert not (tmp_path / "x.gif").exists()


def test_file_errors_carry_the_librarys_code_and_message(tmp_path):
    with pytest.raises(lumofx.Error) as garbage:
        lumofx.read(b"not an image at all")
    assert garbage.value.code == lumofx.ERR_IMAGE and garbage.value.message
    assert not isinstance(garbage.value, OSError), "bytes that are no image are not a file error"
    with pytest.raises(lumofx.Error) as unknown:
        lumofx.write(np.zeros((2, 2), np.uint8), tmp_path / "x.unknown")
    assert unknown.value.code == lumofx.ERR_ARGUMENT and unknown.value.message
    assert not isinstance(unknown.value, OSError)
    assert not (tmp_path / "x.unknown").exists()
    (tmp_path / "text.png").write_bytes(b"not an image at all")
    with pytest.raises(lumofx.Error) as notimage:
        lumofx.read(tmp_path / "text.png")
    assert notimage.value.code == lumofx.ERR_IMAGE and not isinstance(notimage.value, OSError)
    assert str(notimage.value) == f"{tmp_path / 'text.png'}: {lumofx._lumofx._last_error()[1]}"
    with pytest.raises(TypeError):
        lumofx.read(42)
    with pytest.raises(ValueError):
        lumofx.read(tmp_path / "x.png", "gif")
    # The library's limit is named as the keyword that raises it.
    lumofx.write(np.zeros((4, 5), np.uint8), tmp_path / "small.png")
    with pytest.raises(lumofx.Error) as limited:
        lumofx.read(tmp_path / "small.png", max_pixels=10)
    assert "(max_pixels= raises it)" in str(limited.value) and "nMaxPixels" not in str(limited.value)
    # A limit past what the file library takes is the caller's value error, not a type error.
    for limit in (-1, 2**63, 2**70, 1.5):
        with pytest.raises(ValueError, match="max_pixels"):
            lumofx.read(tmp_path / "text.png", max_pixels=limit)


def test_files_the_system_refuses_raise_oserror(tmp_path):
    """A file that cannot be opened or written raises lumofx.FileError, which is an OSError of the
    errno's own class with errno and filename set, as open() raises, and a lumofx.Error."""
    import errno as errnos
    image = np.zeros((2, 3), np.uint8)
    (tmp_path / "folder.png").mkdir()
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    cases = [
        (lambda: lumofx.read(tmp_path / "missing.png"), tmp_path / "missing.png",
         errnos.ENOENT, FileNotFoundError),
        (lambda: lumofx.read(str(tmp_path / "folder.png")), str(tmp_path / "folder.png"),
         errnos.EISDIR, IsADirectoryError),
        (lambda: lumofx.write(image, tmp_path / "no" / "x.png"), tmp_path / "no" / "x.png",
         errnos.ENOENT, FileNotFoundError),
    ]
    if os.geteuid() != 0:  # root writes into a read-only folder
        cases.append((lambda: lumofx.write(image, locked / "x.png"), locked / "x.png",
                      errnos.EACCES, PermissionError))
    try:
        for call, path, code, builtin in cases:
            with pytest.raises(builtin) as raised:
                call()
            error = raised.value
            assert isinstance(error, lumofx.FileError) and isinstance(error, lumofx.Error)
            assert (error.errno, error.filename) == (code, str(path))
            assert error.code == lumofx.ERR_ARGUMENT
            assert str(error) == f"{path}: {lumofx._lumofx._last_error()[1]}"
    finally:
        locked.chmod(0o700)
    assert not list((tmp_path / "folder.png").iterdir()), "nothing was left in the folder"


def test_cancel_while_reading_or_writing_leaves_nothing(tmp_path):
    big = rgb_noise(1200, 1600)
    path = tmp_path / "big.png"
    seen = []
    lumofx.write(big, path, progress=seen.append)
    assert seen and seen == sorted(seen)
    target = tmp_path / "cancelled.png"
    with pytest.raises(lumofx.Cancelled):
        lumofx.write(big, target, progress=lambda p: p < 30)
    assert not target.exists() and os.listdir(tmp_path) == ["big.png"]
    with pytest.raises(lumofx.Cancelled):
        lumofx.read(path, progress=lambda p: False)
    assert np.array_equal(lumofx.read(path, "numpy"), big)


def files_other_programs_wrote(folder):
    """Files Pillow (with LittleCMS's profiles), exiftool and ImageMagick wrote, with what each
    says of its picture beyond the pixels as Pillow and exiftool read it back:
    {name: expected info subset}."""
    import io
    from PIL import ImageCms
    srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    rng = np.random.default_rng(5)
    photo = Image.fromarray(rng.integers(0, 256, (12, 20, 3), dtype=np.uint8))
    exif = Image.Exif()
    exif[0x0132] = "2023:02:03 04:05:06"  # DateTime, which DateTimeOriginal takes precedence over
    photo.save(folder / "photo.jpg", icc_profile=srgb, exif=exif, dpi=(300, 300))
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Orientation#=6",
                    "-DateTimeOriginal=2024:05:01 12:30:00", str(folder / "photo.jpg")], check=True)
    text = Image.new("L", (8, 6), 100)
    pnginfo = __import__("PIL.PngImagePlugin", fromlist=["PngInfo"]).PngInfo()
    pnginfo.add_text("Software", "a test")
    pnginfo.add_text("Creation Time", "2020:01:02 03:04:05")
    pnginfo.add_text("Gr\u00f6\u00dfe", "a Latin-1 key")
    text.save(folder / "text.png", pnginfo=pnginfo, dpi=(96, 150))
    frames = [Image.new("P", (6, 4), i) for i in range(3)]
    frames[0].save(folder / "anim.gif", save_all=True, append_images=frames[1:])
    pages = [Image.fromarray(rng.integers(0, 60000, (5, 7), dtype=np.uint16)) for _ in range(2)]
    pages[0].save(folder / "pages.tif", save_all=True, append_images=pages[1:])
    subprocess.run(["/usr/bin/convert", "-size", "9x5", "gradient:red-blue", "-depth", "16",
                    "PNG48:" + str(folder / "deep.png")], check=True)

    expected = {}
    with Image.open(folder / "photo.jpg") as im:
        profile = ImageCms.ImageCmsProfile(io.BytesIO(im.info["icc_profile"]))
        exif = im.getexif()
        expected["photo.jpg"] = {
            "format": "jpeg", "icc_description": ImageCms.getProfileDescription(profile).strip(),
            "icc_color_space": profile.profile.xcolor_space.strip(),
            "orientation": exif[0x0112], "date": subprocess.run(
                ["exiftool", "-s3", "-DateTimeOriginal", str(folder / "photo.jpg")],
                check=True, capture_output=True, text=True).stdout.strip(),
            "density_dpi": [round(v) for v in im.info["dpi"]], "frames": 1}
    with Image.open(folder / "text.png") as im:
        expected["text.png"] = {
            "format": "png", "icc_description": None, "orientation": None,
            "date": im.info["Creation Time"], "text_keys": list(im.text),
            "density_dpi": [round(v) for v in im.info["dpi"]]}
    with Image.open(folder / "anim.gif") as im:
        expected["anim.gif"] = {"format": "gif", "frames": im.n_frames, "date": None}
    with Image.open(folder / "pages.tif") as im:
        expected["pages.tif"] = {"format": "tiff", "frames": im.n_frames,
                                 "file_bits_per_sample": 16}
    deep = subprocess.run(["/usr/bin/identify", "-format", "%z", str(folder / "deep.png")],
                          check=True, capture_output=True, text=True).stdout
    expected["deep.png"] = {"format": "png", "file_bits_per_sample": int(deep), "frames": 1}
    return expected


def test_info_of_files_says_what_they_carry(tmp_path):
    """lumofx.info(path) reports each file's profile, orientation, density, date, text keys,
    frames and bits per sample as Pillow reads them, and is the command's info --json record."""
    import json
    expected = files_other_programs_wrote(tmp_path)
    names = sorted(expected)
    listed = json.loads(subprocess.run(
        [TOOL, "-q", "info", "--json", *names], cwd=tmp_path, check=True, capture_output=True,
        timeout=60).stdout)
    for name, record in zip(names, listed):
        got = lumofx.info(tmp_path / name)
        want = expected[name]
        if got.get("density_dpi"):
            got["density_dpi"] = [round(v) for v in got["density_dpi"]]
        assert {k: got[k] for k in want} == want, name
        record["file"] = str(tmp_path / name)
        assert json.loads(json.dumps(got)) == {
            **record, "density_dpi": got["density_dpi"]}, f"{name}: the command's record"


A98 = "/usr/share/color/icc/ghostscript/a98.icc"


@pytest.mark.skipif(not os.path.exists(A98), reason="the Adobe RGB profile of libgs-common is missing")
def test_read_to_srgb_gives_the_commands_pixels_and_pillows_conversion(tmp_path):
    from PIL import Image, ImageCms
    import io
    icc = open(A98, "rb").read()
    im = Image.frombytes("RGB", (64, 48), bytes((x * 7 + y * 3 + c * 50) % 256
                                                for y in range(48) for x in range(64) for c in range(3)))
    path = tmp_path / "wide.png"
    im.save(path, icc_profile=icc)
    got = lumofx.read(path, "bytes", to_srgb=True)
    subprocess.run([TOOL, "copy", "--to-srgb", "-q", str(path), str(tmp_path / "out.bmp")], check=True)
    assert got == dib_of_bmp((tmp_path / "out.bmp").read_bytes())
    assert got != lumofx.read(path, "bytes")
    # Pillow's own LittleCMS, relative colorimetric: the same colours within a level.
    srgb = ImageCms.createProfile("sRGB")
    want = ImageCms.profileToProfile(im, ImageCms.ImageCmsProfile(io.BytesIO(icc)), srgb,
                                     renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC)
    mine = lumofx.read(path, "pil", to_srgb=True)
    worst = max(abs(a - b) for a, b in zip(mine.tobytes(), want.tobytes()))
    assert worst <= 1
    assert "icc_profile" in mine.info and mine.info["icc_profile"] != icc


def test_read_reduce_decodes_jpeg_and_webp_at_a_reduced_scale(tmp_path):
    """reduce=N decodes a JPEG (a path or its bytes) at the smallest scale M/8 whose sides are
    still N or more: Pillow's draft decoding at the same scale, pixel for pixel; a WebP at the
    same size through libwebp's scaler. A thumbnail of the reduced read fits its box."""
    y, x = np.mgrid[0:768, 0:1024]
    a = np.dstack([(x // 8) % 256, (y // 6) % 256, ((x + y) // 10) % 256]).astype(np.uint8)
    jpeg, webp = tmp_path / "big.jpg", tmp_path / "big.webp"
    Image.fromarray(a).save(jpeg, quality=90)
    Image.fromarray(a).save(webp, quality=90)
    drafted = Image.open(jpeg)
    drafted.draft("RGB", (128, 128))  # 1/4: 1/8 would give a side under 128
    expected = np.asarray(drafted.convert("RGB"))
    assert expected.shape == (192, 256, 3)
    for source in (jpeg, jpeg.read_bytes()):
        assert np.array_equal(lumofx.read(source, "numpy", reduce=128), expected)
    assert lumofx.read(webp, "numpy", reduce=128).shape == (192, 256, 3)
    assert lumofx.read(webp, "numpy").shape == (768, 1024, 3)
    assert lumofx.thumbnail(lumofx.read(jpeg, reduce=128), 128).size == (128, 96)
