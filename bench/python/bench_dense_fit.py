#!/usr/bin/env python3
"""The whole dense fit against SciPy's RBFInterpolator, on one thread each and on every core each.

For each cloud size n (value constraints at uniform points of the unit cube, a smooth field):
zelmarsh.fit(order=2) (built-in kernel -r, linear polynomial: the same interpolant as
RBFInterpolator(kernel='linear', degree=1)) against that RBFInterpolator, in the same run. The
thread count of each side is set for each setting: ours by zelmarsh.set_threads, SciPy's by
openblas_set_num_threads on every OpenBLAS the process loaded (threadpoolctl is used instead when
it is installed). Ratios are ours / SciPy: below 1 we are faster.

OpenBLAS chooses its kernel itself: OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are dropped before
numpy loads it, and the core name it chose is printed.

    PYTHONPATH=build/<dir>/python /usr/bin/python3 bench/python/bench_dense_fit.py \
        [--sizes 2900,6000,12000] [--repeats 3]
"""
import argparse
import os
import sys

# The import drops the OpenBLAS overrides before numpy loads.
import zelbench_common  # noqa: E402
from zelbench_common import field  # noqa: E402

import numpy as np  # noqa: E402

import zelmarsh  # noqa: E402

try:
    import threadpoolctl  # noqa: E402
except ImportError:
    threadpoolctl = None

# numpy may load OpenBLAS under the name of the generic BLAS.
BLAS_NAMES = ("openblas", "libblas")


def openblas_core():
    return zelbench_common.openblas_core(BLAS_NAMES)


def set_blas_threads(count):
    if threadpoolctl is not None:
        threadpoolctl.threadpool_limits(count, user_api="blas")
    zelbench_common.set_blas_threads(count, BLAS_NAMES)


def best(call, repeats):
    # Our library and numpy may load two OpenBLAS builds, each with its own workers, which
    # spin for a while after their last call: a pause lets the other side's go idle first.
    return zelbench_common.best(call, repeats, pause=0.5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2900,6000,12000")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    from scipy import __version__ as scipy_version
    from scipy.interpolate import RBFInterpolator

    cores = os.cpu_count()
    rng = np.random.default_rng(7)
    # A first small fit of each side loads every library before the core names are read.
    warm = rng.uniform(size=(50, 3))
    zelmarsh.fit(warm, field(warm))
    RBFInterpolator(warm, field(warm), kernel="linear", degree=1)
    print(f"numpy {np.__version__}, scipy {scipy_version}, OpenBLAS core: {openblas_core()}; "
          f"threads of SciPy set by {'threadpoolctl' if threadpoolctl else 'openblas_set_num_threads'}; "
          f"{cores} cores")
    print(f"{'n':>6} {'threads':>7} {'ours s':>8} {'scipy s':>8} {'ratio':>6} {'max |diff|':>10} "
          f"{'load':>5}")
    check = rng.uniform(size=(2000, 3))
    for n in [int(s) for s in args.sizes.split(",")]:
        points = rng.uniform(size=(n, 3))
        values = field(points)
        scale = max(1.0, (n + 4) / 2900.0)
        # Above 3000 points the best of two runs on each side (of --repeats below): the first
        # fit of a size in the process meets memory the system must first obtain and clear,
        # which a single run would count in full for each side.
        repeats = args.repeats if n <= 3000 else min(args.repeats, 2)
        for threads in (1, cores):
            zelmarsh.set_threads(threads)
            set_blas_threads(threads)
            load = os.getloadavg()[0]
            t_ours = best(lambda: zelmarsh.fit(points, values, max_dim_scale=scale), repeats)
            t_scipy = best(lambda: RBFInterpolator(points, values, kernel="linear", degree=1),
                           repeats)
            f = zelmarsh.fit(points, values, max_dim_scale=scale)
            rbf = RBFInterpolator(points, values, kernel="linear", degree=1)
            diff = float(np.max(np.abs(f(check) - rbf(check))))
            print(f"{n:>6} {threads:>7} {t_ours:>8.3f} {t_scipy:>8.3f} {t_ours / t_scipy:>6.2f} "
                  f"{diff:>10.1e} {load:>5.1f}", flush=True)
    zelmarsh.set_threads(None)
    set_blas_threads(cores)
    return 0


if __name__ == "__main__":
    sys.exit(main())
