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
