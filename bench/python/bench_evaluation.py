#!/usr/bin/env python3
"""Evaluation of zelmarsh functions against SciPy's RBFInterpolator.__call__, in the same run.

For each cloud size n: the same interpolant on both sides (zelmarsh.fit, order 2, built-in
kernel -r; RBFInterpolator(kernel='linear', degree=1)), values at --points uniform points:
ours on one thread and on every core, SciPy at its best (the faster of OpenBLAS on every core
and on one). The direct sums of the library are vectorised (ZEL_SIMD_SUMS=0 in the environment
runs its scalar sums instead, for comparison). Ratios are ours / SciPy: below 1 we are faster.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/bench_evaluation.py [--sizes 1000,2900,6000]
"""
import os
import sys

# OpenBLAS set-up and best-of timing (the import drops the OpenBLAS overrides before numpy loads).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zelbench_common import (  # noqa: E402
    anchor_best, best, field, openblas_core, parse_sizes_points_repeats)

import numpy as np  # noqa: E402

import zelmarsh  # noqa: E402


def main():
    args = parse_sizes_points_repeats(__doc__.splitlines()[0])
    from scipy import __version__ as scipy_version
    from scipy.interpolate import RBFInterpolator

    rng = np.random.default_rng(3)
    x = rng.uniform(size=(args.points, 3))
    cores = os.cpu_count()
    sums = "scalar" if os.environ.get("ZEL_SIMD_SUMS") == "0" else "vectorised"
    print(f"load average {os.getloadavg()[0]:.1f}; scipy {scipy_version}, OpenBLAS core: "
          f"{openblas_core()}, {cores} cores, {args.points} points, {sums} sums")
    print(f"{'n':>6} {'ours 1 thr s':>12} {'ours all s':>10} {'scipy s':>8} "
          f"{'ratio 1 thr':>11} {'ratio all':>9} | max |diff|")
    for n in [int(s) for s in args.sizes.split(",")]:
        points = rng.uniform(size=(n, 3))
        values = field(points)
        scale = max(1.0, (n + 4) / 2900.0)
        f = zelmarsh.fit(points, values, max_dim_scale=scale)
        rbf = RBFInterpolator(points, values, kernel="linear", degree=1)
        t_one = best(lambda: f(x, threads=1), args.repeats)
        t_all = best(lambda: f(x), args.repeats)
        t_scipy, blas = anchor_best(lambda: rbf(x), 1)
        diff = np.max(np.abs(f(x[:2000]) - rbf(x[:2000])))
        print(f"{n:>6} {t_one:>12.3f} {t_all:>10.3f} {t_scipy:>8.3f} {t_one / t_scipy:>11.3f} "
              f"{t_all / t_scipy:>9.3f} | {diff:.1e}  (SciPy's best: OpenBLAS threads {blas})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
