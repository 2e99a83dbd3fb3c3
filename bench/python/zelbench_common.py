"""Set-up shared by the Python benchmarks: the OpenBLAS they compare against, best-of timing and
the field they fit.

Importing this module drops OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE from the environment (these
machines force an older kernel with them), so that OpenBLAS chooses its kernel itself; import
it before numpy.
"""
import argparse
import ctypes
import os
import time

for _name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(_name, None)

import numpy as np  # noqa: E402


def openblas_libraries(names=("openblas",)):
    """The OpenBLAS libraries loaded in this process, as (path, ctypes handle): the mapped files
    whose path holds one of `names` (any case) and that export openblas_get_corename."""
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps
                     if any(n in line.lower() for n in names) and "/" in line}
    except OSError:
        return []
    libraries = []
    for path in sorted(paths):
        try:
            library = ctypes.CDLL(path)
            library.openblas_get_corename.restype = ctypes.c_char_p
            libraries.append((path, library))
        except (OSError, AttributeError):
            continue
    return libraries


def openblas_core(names=("openblas",)):
    """The kernel each loaded OpenBLAS chose, with its file name, for the report."""
    found = [f"{lib.openblas_get_corename().decode()} ({os.path.basename(path)})"
             for path, lib in openblas_libraries(names)]
    return ", ".join(found) or "no OpenBLAS loaded"


def set_blas_threads(count, names=("openblas",)):
    for _, library in openblas_libraries(names):
        library.openblas_set_num_threads(count)


def best(call, repeats, pause=0.0):
    """The shortest of `repeats` timed calls, in seconds; `pause` seconds of sleep before each."""
    times = []
    for _ in range(repeats):
        if pause > 0:
            time.sleep(pause)
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def anchor_best(call, repeats):
    """SciPy at its best: OpenBLAS on every core, and on one (faster on a busy machine)."""
    results = []
    for threads in (os.cpu_count(), 1):
        set_blas_threads(threads)
        results.append((best(call, repeats), threads))
    set_blas_threads(os.cpu_count())
    return min(results)


def field(x):
    """The smooth field the benchmarks fit, at the rows of x (n x 3)."""
    return np.sin(3.0 * x[:, 0]) + np.cos(2.0 * x[:, 1]) * x[:, 2] + x[:, 0] * x[:, 1]


def parse_sizes_points_repeats(description):
    """--sizes (cloud sizes, comma-separated), --points (evaluation points), --repeats."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--sizes", default="1000,2900,6000")
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    return parser.parse_args()
