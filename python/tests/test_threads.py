"""Evaluation from several threads: the library's and Python's."""
import os
import threading
import time

import numpy as np

import zelmarsh
from conftest import smooth_field, vector_field


def test_thread_counts_give_identical_values(cloud, rng):
    points, _ = cloud
    f = zelmarsh.fit(points, vector_field(points), order=3)
    x = rng.uniform(-1, 1, size=(20000, 3)) + [3.0, -2.0, 1.0]
    one = f(x, threads=1)
    for threads in (None, 0, 2, 3, 7):
        np.testing.assert_array_equal(f(x, threads=threads), one)
    np.testing.assert_array_equal(f.gradient(x, threads=1), f.gradient(x))


def test_python_threads_evaluate_one_function_at_once(cloud, rng):
    points, _ = cloud
    compact = zelmarsh.fit(points, smooth_field(points), kernel="wendland", radius=0.9)
    builtin = zelmarsh.fit(points, smooth_field(points), order=3)
    x = rng.uniform(-1, 1, size=(6000, 3)) + [3.0, -2.0, 1.0]
    expected = {id(f): (f(x, threads=1), f.gradient(x[:500], threads=1)) for f in (compact, builtin)}
    failures = []
    start = threading.Barrier(6)

    def work(f, threads):
        start.wait()
        for _ in range(3):
            values, gradient = f(x, threads=threads), f.gradient(x[:500], threads=threads)
            if not (np.array_equal(values, expected[id(f)][0]) and np.array_equal(gradient, expected[id(f)][1])):
                failures.append(threads)

    workers = [threading.Thread(target=work, args=(f, t)) for f in (compact, builtin) for t in (1, 2, None)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failures == []


def test_evaluation_releases_the_gil(rng):
    points = rng.uniform(size=(1500, 3))
    f = zelmarsh.fit(points, smooth_field(points))
    x = rng.uniform(size=(40000, 3))
    times = {}

    def evaluate():
        times["start"] = time.perf_counter()
        f(x, threads=1)
        times["end"] = time.perf_counter()

    worker = threading.Thread(target=evaluate)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    inside = [t for t in ticks if times["start"] < t < times["end"]]
    # With the GIL held for the whole evaluation this thread could not run meanwhile.
    assert times["end"] - times["start"] > 0.01
    assert len(inside) > 100


def test_ctrl_c_stops_a_long_evaluation(rng):
    _thread = __import__("_thread")
    points = rng.uniform(size=(1500, 3))
    f = zelmarsh.fit(points, smooth_field(points))
    x = rng.uniform(size=(1_000_000, 3))  # several seconds on one thread
    timer = threading.Timer(0.1, _thread.interrupt_main)
    start = time.perf_counter()
    timer.start()
    try:
        f(x, threads=1)
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("the evaluation was not interrupted")
    finally:
        timer.cancel()
    assert time.perf_counter() - start < 2.0
    assert f(x[:10]).shape == (10,)  # the function still works


def test_library_wide_thread_setting(monkeypatch):
    try:
        zelmarsh.set_threads(3)
        assert zelmarsh.get_threads() == 3
        zelmarsh.set_threads(None)
        monkeypatch.setenv("ZEL_NUM_THREADS", "2")
        assert zelmarsh.get_threads() == 2
        monkeypatch.setenv("ZEL_NUM_THREADS", "0")
        # One per core the process may run on (its affinity mask where the system has one).
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        assert zelmarsh.get_threads() == (cores or 1)
    finally:
        zelmarsh.set_threads(None)
