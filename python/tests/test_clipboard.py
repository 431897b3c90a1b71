"""The clipboard pair, against the lumofx command in another process."""

import os
import subprocess

import numpy as np
import pytest
from PIL import Image

import lumofx
from conftest import TOOL, bmp_bytes, dib_of_bmp, rgb_noise


@pytest.fixture
def clipboard(tmp_path, monkeypatch):
    folder = tmp_path / "clip"
    folder.mkdir(mode=0o700)
    monkeypatch.setenv("LUMO_CLIPBOARD_DIR", str(folder))
    monkeypatch.delenv("DISPLAY", raising=False)
    return tmp_path


def test_put_here_get_there_and_back(clipboard, depth_table):
    image = Image.fromarray(rgb_noise(9, 14))
    lumofx.clipboard_put(image)
    out = clipboard / "got.bmp"
    subprocess.run([TOOL, "-q", "clipboard", "get", str(out)], check=True, timeout=60)
    assert dib_of_bmp(out.read_bytes()) == bytes(lumofx.to_dib(image))
    assert lumofx.clipboard_get("pil").tobytes() == image.tobytes()

    for name in ("std4", "mono1", "gray8"):
        path = clipboard / f"{name}.bmp"
        path.write_bytes(bmp_bytes(depth_table[name]))
        subprocess.run([TOOL, "-q", "clipboard", "put", str(path)], check=True, timeout=60)
        assert lumofx.clipboard_get("bytes") == depth_table[name]
    grey = lumofx.clipboard_get("numpy")
    assert grey.dtype == np.uint8 and grey.ndim == 2


def test_an_empty_clipboard_raises(clipboard):
    with pytest.raises(lumofx.Error):
        lumofx.clipboard_get()
    with pytest.raises(ValueError):
        lumofx.clipboard_get("gif")
