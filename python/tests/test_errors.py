"""Each of the library's error codes reached from Python, with the library's own message."""

import struct

import numpy as np
import pytest

import lumofx
from lumofx import _lumofx
from conftest import rgb_noise


def raised(call, python_names=()):
    """The lumofx.Error that call raises, checked to carry the library's last error: its code and
    its message, with the C parameter names of python_names ((C, Python) pairs) replaced."""
    with pytest.raises(lumofx.Error) as info:
        call()
    error = info.value
    code, message = _lumofx._last_error()
    for c_name, python_name in python_names:
        assert c_name in message, (c_name, message)
        message = message.replace(c_name, python_name)
    assert (error.code, error.message) == (code, message), "the library's last error"
    assert message and str(error) == message
    return error


@pytest.fixture
def rgb():
    return rgb_noise(12, 16)


def test_each_code_with_its_message(rgb):
    grey = lumofx.gray(rgb)
    cases = {
        lumofx.ERR_HANDLE: lambda: _lumofx._info_of_handle(0x123457),
        lumofx.ERR_IMAGE: lambda: lumofx.negate(bytes(40) + bytes(64)),
        lumofx.ERR_DEPTH: lambda: lumofx.emboss(rgb),
        lumofx.ERR_ARGUMENT: lambda: lumofx.mosaic(rgb, 500),
        # A 16-bit image whose header says 0 planes: the graphics device refuses it.
        lumofx.ERR_DEVICE: lambda: lumofx.convert(
            struct.pack("<IiiHHIIiiII", 40, 4, 3, 0, 16, 0, 24, 0, 0, 0, 0) + bytes(24), 24),
    }
    for code, call in cases.items():
        error = raised(call, [("nBlock", "block")] if code == lumofx.ERR_ARGUMENT else ())
        assert error.code == code, (code, error.code, error.message)
        assert error.code_name == lumofx._errors.CODE_NAMES[code]
    assert not isinstance(raised(lambda: lumofx.emboss(rgb)), lumofx.Cancelled)
    assert lumofx.emboss(grey).shape == grey.shape
    assert _lumofx._last_error()[0] == lumofx.ERR_NONE


def test_messages_name_the_python_arguments(rgb):
    """The library's messages name its C parameters; from Python they name Python's arguments."""
    error = raised(lambda: lumofx.mosaic(rgb, 500), [("nBlock", "block")])
    assert "nBlock" not in str(error) and str(error).startswith("block ")
    error = raised(lambda: lumofx.resize(rgb, (600_000_000, 1)),
                   [("nWidth and nHeight", "the width and the height"), ("nWidth", "the width")])
    assert "nWidth" not in str(error) and "nHeight" not in str(error)


def test_version_is_the_librarys():
    """__version__ is the project's version, as the command built beside it reports it."""
    import subprocess
    from conftest import TOOL
    said = subprocess.run([TOOL, "--version"], check=True, capture_output=True, text=True,
                          timeout=30).stdout.split()
    assert said[-1] == lumofx.__version__, said
    assert [part.isdigit() for part in lumofx.__version__.split(".")] == [True] * 3


@pytest.mark.parametrize("code,arm", [(lumofx.ERR_MEMORY, _lumofx._fault_alloc_after),
                                      (lumofx.ERR_LOCK, _lumofx._fault_lock_after)])
def test_memory_and_lock_failures(rgb, code, arm):
    dib = lumofx.to_dib(rgb)
    before = bytes(dib)
    arm(1)
    try:
        error = raised(lambda: _lumofx._rotate(dib, 2))
    finally:
        arm(0)
    assert error.code == code
    assert bytes(dib) == before, "the image is the caller's again, unchanged"


def test_a_second_dialog_on_the_thread(rgb):
    """A call from inside a progress callback (with a callback of its own or without) fails, the
    thread's dialog being open; the outer call goes on to its result, and later calls are fine."""
    big = rgb_noise(300, 300)
    inner = []

    def progress(percent):
        if not inner:
            inner.append(raised(lambda: lumofx.negate(rgb)))
            inner.append(raised(lambda: lumofx.negate(rgb, progress=lambda p: None)))

    result = lumofx.negate(big, progress=progress)
    assert np.array_equal(result, 255 - big)
    assert [e.code for e in inner] == [lumofx.ERR_DIALOG] * 2
    assert not any(isinstance(e, lumofx.Cancelled) for e in inner)
    assert lumofx.negate(rgb).shape == rgb.shape


def test_cancelled(rgb):
    error = raised(lambda: lumofx.filter(rgb_noise(200, 200), "blur", progress=lambda p: False))
    assert isinstance(error, lumofx.Cancelled) and error.code == lumofx.ERR_CANCELLED
