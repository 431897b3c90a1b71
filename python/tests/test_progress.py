"""Progress and cancel per call: the callback on the calling thread, False and exceptions cancel,
Ctrl-C cancels the running operation; the input stays as it was and no block is left behind."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import lumofx
from lumofx import _lumofx
from conftest import live_blocks, rgb_noise


@pytest.fixture(scope="module")
def big():
    return rgb_noise(1500, 2000, seed=4)


def test_reports_reach_the_callback_on_the_calling_thread(big):
    seen = []
    threads = set()

    def progress(percent):
        seen.append(percent)
        threads.add(threading.get_ident())

    result = lumofx.filter(big, "blur", progress=progress)
    assert result.shape == big.shape
    assert len(seen) > 10 and seen == sorted(seen) and len(set(seen)) == len(seen)
    assert 0 <= seen[0] and seen[-1] <= 100
    assert threads == {threading.get_ident()}

    # The same from a worker thread.
    out = {}
    worker = threading.Thread(target=lambda: out.update(
        r=lumofx.rotate(big, "cw", progress=progress), t=threading.get_ident()))
    seen.clear()
    threads.clear()
    worker.start()
    worker.join()
    assert threads == {out["t"]} and seen
    assert np.array_equal(out["r"], np.rot90(big, -1))


@pytest.mark.parametrize("answer", [False, 0])
def test_false_from_the_callback_cancels(big, answer):
    before = big.copy()
    blocks = live_blocks()
    calls = []

    def progress(percent):
        calls.append(percent)
        return answer if len(calls) == 3 else None

    with pytest.raises(lumofx.Cancelled) as cancelled:
        lumofx.filter(big, "blur", progress=progress)
    assert cancelled.value.code == lumofx.ERR_CANCELLED
    assert len(calls) == 3
    assert np.array_equal(big, before)
    assert live_blocks() == blocks
    # True and None go on.
    assert lumofx.negate(big[:50], progress=lambda p: True).shape == (50, 2000, 3)


def test_every_operation_cancels_from_its_first_report(depth_table):
    image = depth_table["rgb24"]
    grey = lumofx.gray(image)
    calls = {
        "convert": lambda p: lumofx.convert(image, 8, adaptive=True, progress=p),
        "to8": lambda p: lumofx.to8(image, progress=p),
        "to4": lambda p: lumofx.to4(lumofx.to8(image), progress=p),
        "rotate": lambda p: lumofx.rotate(image, "ccw", progress=p),
        "resize": lambda p: lumofx.resize(image, "200%", progress=p),
        "negate": lambda p: lumofx.negate(image, progress=p),
        "bright": lambda p: lumofx.bright(image, 0.5, progress=p),
        "rgb": lambda p: lumofx.rgb(image, 1, 2, 3, progress=p),
        "gray": lambda p: lumofx.gray(image, progress=p),
        "overlay": lambda p: lumofx.overlay(image, grey, progress=p),
        "mosaic": lambda p: lumofx.mosaic(image, 3, progress=p),
        "emboss": lambda p: lumofx.emboss(grey, progress=p),
        "filter": lambda p: lumofx.filter(image, "edge", progress=p),
        "add": lambda p: lumofx.add(image, grey, 5, 5, progress=p),
        "copy": lambda p: lumofx.copy(image, progress=p),
    }
    blocks = live_blocks()
    for name, call in calls.items():
        with pytest.raises(lumofx.Cancelled):
            call(lambda percent: False)
        assert live_blocks() == blocks, name


def test_an_exception_in_the_callback_cancels_and_comes_through(big):
    before = big.copy()

    def progress(percent):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        lumofx.mosaic(big, 7, progress=progress)
    assert np.array_equal(big, before)


def interrupter(wait):
    """A started thread that calls wait(), then sends SIGINT to this process and sets the event
    that comes back with it: (thread, event)."""
    sent = threading.Event()

    def send():
        wait()
        os.kill(os.getpid(), signal.SIGINT)
        sent.set()

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return sender, sent


def test_ctrl_c_cancels_a_long_blur_and_leaves_the_input(big):
    """The interrupt comes while the blur waits in its first progress report."""
    before = big.copy()
    blocks = live_blocks()
    started = threading.Event()
    reports = []

    def progress(percent):
        reports.append(percent)
        started.set()
        while not sent.is_set():
            time.sleep(0.001)

    sender, sent = interrupter(lambda: started.wait(30))
    with pytest.raises(KeyboardInterrupt):
        lumofx.filter(big, "blur", progress=progress)
    sender.join()
    assert len(reports) == 1
    assert np.array_equal(big, before)
    assert live_blocks() == blocks


def test_ctrl_c_without_a_callback_cancels_too(big):
    """No Python runs during the call: the module's own handler sees the interrupt.

    The interrupt is sent once the blur's work blocks exist (so the call is running and watches
    Ctrl-C); the library's last error then says whether the blur was cancelled or had already
    ended. A try where it had ended (a loaded machine) is repeated with a fresh interrupt."""
    start = lumofx.get_threads()
    lumofx.set_threads(1)
    outcomes = []
    try:
        image = np.concatenate([big, big])
        before = image.copy()
        blocks = live_blocks()
        for _ in range(20):
            # The input's block, and at least two of the blur's own: the call is running.
            running = blocks + 3

            def call_running():
                while _lumofx._live_blocks() < running:
                    time.sleep(0)

            sender, sent = interrupter(call_running)
            with pytest.raises(KeyboardInterrupt):
                lumofx.filter(image, "blur")
                sent.wait(30)
                time.sleep(30)  # the blur ended before the interrupt came
            sender.join()
            outcomes.append(_lumofx._last_error()[0])
            assert np.array_equal(image, before)
            assert live_blocks() == blocks
            if outcomes[-1] == lumofx.ERR_CANCELLED:
                break
    finally:
        lumofx.set_threads(start)
    assert set(outcomes) <= {lumofx.ERR_CANCELLED, lumofx.ERR_NONE}
    assert outcomes[-1] == lumofx.ERR_CANCELLED, "the blur stopped before its end"


def test_ctrl_c_goes_to_the_main_thread_only(big):
    """A worker's operation runs to its end while the main thread takes the KeyboardInterrupt."""
    out = {}
    started = threading.Event()

    def work():
        out["r"] = lumofx.filter(big, "blur", progress=lambda p: started.set())

    worker = threading.Thread(target=work)
    worker.start()
    started.wait(30)
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)
    worker.join()
    assert out["r"].shape == big.shape
    assert np.array_equal(out["r"], lumofx.filter(big, "blur"))
