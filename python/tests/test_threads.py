"""Python threads: operations on several images at once give what they give one after another,
and the library's own thread count changes nothing in the results."""

import threading

import numpy as np

import lumofx
from conftest import rgb_noise

STEPS = [
    lambda im: lumofx.filter(im, "blur"),
    lambda im: lumofx.convert(im, 8, adaptive=True),
    lambda im: lumofx.rotate(im, "cw"),
    lambda im: lumofx.gray(im),
    lambda im: lumofx.mosaic(im, 5),
    lambda im: lumofx.convert(im, 1),
]


def run_all(image):
    return [np.asarray(lumofx.to_dib(step(image)).tobytes()) for step in STEPS]


def run_in_threads(work, args):
    """work(arg) for each arg, each on a thread of its own, all at once; returns when all are done."""
    threads = [threading.Thread(target=work, args=(arg,)) for arg in args]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_four_threads_give_the_serial_results():
    images = [rgb_noise(300 + 10 * i, 400 - 10 * i, seed=i) for i in range(4)]
    serial = [run_all(im) for im in images]
    results = [None] * 4
    errors = []

    def work(i):
        try:
            for _ in range(3):
                results[i] = run_all(images[i])
        except Exception as e:  # reported below
            errors.append(e)

    run_in_threads(work, range(4))
    assert not errors
    for got, expected in zip(results, serial):
        assert all(np.array_equal(a, b) for a, b in zip(got, expected))


def test_the_thread_count_changes_no_result():
    image = rgb_noise(257, 311, seed=9)
    start = lumofx.get_threads()
    try:
        lumofx.set_threads(1)
        assert lumofx.get_threads() == 1
        one = run_all(image)
        lumofx.set_threads(4)
        assert lumofx.get_threads() == 4
        four = run_all(image)
    finally:
        lumofx.set_threads(start)
    assert all(np.array_equal(a, b) for a, b in zip(one, four))
    for bad in (-1, 1025):
        try:
            lumofx.set_threads(bad)
        except ValueError:
            pass
        else:
            raise AssertionError(f"set_threads({bad}) was taken")
    assert lumofx.get_threads() == start


def test_split_conversions_from_many_python_threads_and_a_forked_child():
    """Conversions split over the binding's own threads, from eight Python threads at once (the
    threads are shared: one at a time splits, the others convert on their own thread) and then in
    a child made by fork (which has none of its parent's threads), hold every pixel."""
    import os
    _c = lumofx._lumofx
    old, old_threads = _c._set_convert_thread_bytes(1), lumofx.get_threads()
    try:
        lumofx.set_threads(4)
        images = [rgb_noise(61 + i, 37 + 3 * i, seed=i) for i in range(8)]
        failures = []

        def work(a):
            for _ in range(20):
                if not np.array_equal(lumofx.from_dib(lumofx.to_dib(a), "numpy"), a):
                    failures.append(a.shape)

        run_in_threads(work, images)
        assert not failures
        pid = os.fork()
        if pid == 0:
            ok = all(np.array_equal(lumofx.from_dib(lumofx.to_dib(a), "numpy"), a)
                     for a in images)
            os._exit(0 if ok else 1)
        for _ in range(600):  # a child waiting on threads it does not have would hang
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            threading.Event().wait(0.05)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            raise AssertionError("the forked child's conversion did not finish")
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        _c._set_convert_thread_bytes(old)
        lumofx.set_threads(old_threads)
