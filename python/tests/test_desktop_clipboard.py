"""The clipboard pair on a desktop: an Xvfb display of the test's own, xclip as the other program."""

import io
import os
import shutil
import signal
import sys
import subprocess
import time

import numpy as np
import pytest
from PIL import Image

import lumofx
from conftest import rgb_noise


def wait_for_owner(display, deadline=10.0):
    """Waits until a program holds the display's CLIPBOARD selection (xclip lists its TARGETS)."""
    env = dict(os.environ, DISPLAY=display)
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        listed = subprocess.run(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"],
                                env=env, capture_output=True, timeout=30)
        if listed.returncode == 0 and listed.stdout.strip():
            return listed.stdout.decode()
        time.sleep(0.05)
    raise AssertionError(f"nobody took the clipboard of {display} in {deadline} s")


@pytest.fixture
def desktop(tmp_path, monkeypatch):
    """DISPLAY set to an Xvfb server started here (and stopped afterwards, which also ends the
    programs serving its clipboard); the private clipboard in a folder of the test."""
    if not shutil.which("Xvfb") or not shutil.which("xclip"):
        pytest.skip("Xvfb or xclip is not installed (Debian: xvfb, xclip): the desktop "
                    "clipboard is not tested")
    folder = tmp_path / "clip"
    folder.mkdir(mode=0o700)
    monkeypatch.setenv("LUMO_CLIPBOARD_DIR", str(folder))
    monkeypatch.setenv("LUMOFX_CLIPBOARD_TIMEOUT", "1")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                               "-noreset", "-screen", "0", "64x64x24"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        number = reader.readline().strip().decode()
    helpers = []
    try:
        assert number, "Xvfb did not start"
        monkeypatch.setenv("DISPLAY", ":" + number)
        yield helpers
    finally:
        for helper in helpers:
            helper.kill()
            helper.wait(timeout=30)
        server.terminate()
        server.wait(timeout=30)


def test_which_follows_the_display(desktop, monkeypatch):
    display = os.environ["DISPLAY"]
    assert lumofx.clipboard_which() == f"desktop clipboard: the CLIPBOARD selection of X display {display}"
    assert lumofx.clipboard_which(private=True).startswith("private clipboard in ")
    monkeypatch.setenv("DISPLAY", ":999")
    assert lumofx.clipboard_which().startswith("private clipboard in ")
    monkeypatch.delenv("DISPLAY")
    assert lumofx.clipboard_which().startswith("private clipboard in ")


def test_put_here_xclip_gets_it(desktop):
    image = Image.fromarray(rgb_noise(23, 37))
    lumofx.clipboard_put(image)
    # The call has returned: a background process serves the image.
    targets = wait_for_owner(os.environ["DISPLAY"]).split()
    assert "image/png" in targets and "image/bmp" in targets
    for target in ("image/png", "image/bmp"):
        got = subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
                             capture_output=True, check=True, timeout=60).stdout
        pasted = Image.open(io.BytesIO(got))
        assert pasted.size == (37, 23)
        assert pasted.convert("RGB").tobytes() == image.tobytes(), target
    # The desktop's clipboard, not the private one, holds it.
    with pytest.raises(lumofx.Error):
        lumofx.clipboard_get(private=True)


def test_xclip_puts_we_get_it(desktop, tmp_path):
    pixels = rgb_noise(31, 19)
    path = tmp_path / "scene.png"
    Image.fromarray(pixels).save(path)
    with open(path, "rb") as source:
        desktop.append(subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t",
                                         "image/png", "-i"], stdin=source,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_for_owner(os.environ["DISPLAY"])
    got = lumofx.clipboard_get("numpy")
    assert got.shape == pixels.shape and np.array_equal(got, pixels)
    # private=True leaves the desktop alone: the private clipboard is empty.
    with pytest.raises(lumofx.Error):
        lumofx.clipboard_get(private=True)
    # Put privately, get privately, while xclip still holds the desktop's clipboard.
    mine = rgb_noise(4, 5)
    lumofx.clipboard_put(mine, private=True)
    assert np.array_equal(lumofx.clipboard_get("numpy", private=True), mine)
    assert np.array_equal(lumofx.clipboard_get("numpy"), pixels)


def test_a_clipboard_without_an_image_raises(desktop):
    with pytest.raises(lumofx.Error, match="is empty"):
        lumofx.clipboard_get()
    text = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    desktop.append(text)
    text.stdin.write(b"just words")
    text.stdin.close()
    wait_for_owner(os.environ["DISPLAY"])
    with pytest.raises(lumofx.Error, match="holds no image"):
        lumofx.clipboard_get()


def test_a_holder_that_stops_answering(desktop, tmp_path):
    path = tmp_path / "scene.png"
    Image.fromarray(rgb_noise(6, 6)).save(path)
    with open(path, "rb") as source:
        holder = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t",
                                   "image/png", "-i"], stdin=source,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desktop.append(holder)
    wait_for_owner(os.environ["DISPLAY"])
    holder.send_signal(signal.SIGSTOP)
    try:
        # The time limit (1 s here): a clear error, not a hang.
        started = time.monotonic()
        with pytest.raises(lumofx.Error):
            lumofx.clipboard_get()
        assert time.monotonic() - started < 8
        # Ctrl-C ends a wait that the time limit (60 s here) would not end yet.
        child = subprocess.Popen(
            [sys.executable, "-c", "import lumofx, sys; print('go', flush=True); "
             "lumofx.clipboard_get()"],
            env=dict(os.environ, LUMOFX_CLIPBOARD_TIMEOUT="60"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert child.stdout.readline() == b"go\n"
        time.sleep(0.5)
        started = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
        assert time.monotonic() - started < 5
        assert b"KeyboardInterrupt" in err, err
    finally:
        holder.send_signal(signal.SIGCONT)
