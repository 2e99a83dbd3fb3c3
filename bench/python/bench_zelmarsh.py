#!/usr/bin/env python3
"""Benchmark of the Python module zelmarsh against SciPy's RBFInterpolator, in the same run.

For each cloud size n: the fit (zelmarsh.fit, order 2, against RBFInterpolator(kernel='linear',
degree=1) on the same points and values), and the evaluation at 10^5 points (zelmarsh on every
core and on one thread, against RBFInterpolator.__call__). Then the overhead of the binding: the
evaluation through Function.__call__ against the C++ call it wraps (the marsh tool's parallel
evaluator on vectors of the library's points), in alternating repeats, on one thread and on
every core. Ratios are ours / anchor: below 1 we are faster.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/bench_zelmarsh.py [--sizes 1000,2900,6000]
"""
import os
import sys
import time

# OpenBLAS set-up and best-of timing; the import drops the OpenBLAS overrides before numpy loads.
from zelbench_common import (  # noqa: E402
    anchor_best, best, field, openblas_core, parse_sizes_points_repeats)

import numpy as np  # noqa: E402

import zelmarsh  # noqa: E402


def overhead(f, x, threads, repeats):
    """Medians of the binding's time and of the two C++ calls, in alternating repeats."""
    ours, module, tool = [], [], []
    for _ in range(repeats):
        start = time.perf_counter()
        f(x, threads=threads)
        ours.append(time.perf_counter() - start)
        module.extend(zelmarsh._native_evaluate_seconds(f, x, threads, 1, "module"))
        tool.extend(zelmarsh._native_evaluate_seconds(f, x, threads, 1, "tool"))
    return float(np.median(ours)), float(np.median(module)), float(np.median(tool))


def main():
    args = parse_sizes_points_repeats(__doc__.splitlines()[0])
    from scipy import __version__ as scipy_version
    from scipy.interpolate import RBFInterpolator

    rng = np.random.default_rng(1)
    x = rng.uniform(size=(args.points, 3))
    cores = os.cpu_count()
    print(f"load average {os.getloadavg()[0]:.1f}; numpy {np.__version__}, scipy {scipy_version}, OpenBLAS core: {openblas_core()}, "
          f"{cores} cores, {args.points} evaluation points")
    print(f"{'n':>6} {'fit ours s':>10} {'fit scipy s':>11} {'ratio':>6} | {'eval ours s':>11} "
          f"{'1 thread s':>10} {'eval scipy s':>12} {'ratio':>6} {'1-thr ratio':>11} | max |diff|")
    for n in [int(s) for s in args.sizes.split(",")]:
        points = rng.uniform(size=(n, 3))
        values = field(points)
        scale = max(1.0, (n + 4) / 2900.0)
        repeats = args.repeats if n <= 3000 else 1
        t_fit = best(lambda: zelmarsh.fit(points, values, max_dim_scale=scale), repeats)
        t_fit_scipy, fit_blas = anchor_best(
            lambda: RBFInterpolator(points, values, kernel="linear", degree=1), repeats)
        f = zelmarsh.fit(points, values, max_dim_scale=scale)
        rbf = RBFInterpolator(points, values, kernel="linear", degree=1)
        t_eval = best(lambda: f(x), args.repeats)
        t_eval_1 = best(lambda: f(x, threads=1), 1)
        t_eval_scipy, eval_blas = anchor_best(lambda: rbf(x), 1)
        diff = np.max(np.abs(f(x[:2000]) - rbf(x[:2000])))
        print(f"{n:>6} {t_fit:>10.3f} {t_fit_scipy:>11.3f} {t_fit / t_fit_scipy:>6.2f} | "
              f"{t_eval:>11.3f} {t_eval_1:>10.3f} {t_eval_scipy:>12.3f} "
              f"{t_eval / t_eval_scipy:>6.3f} {t_eval_1 / t_eval_scipy:>11.3f} | {diff:.1e}"
              f"  (SciPy's best: OpenBLAS threads {fit_blas} / {eval_blas})")

    n = 1000
    points = rng.uniform(size=(n, 3))
    f = zelmarsh.fit(points, field(points))
    print(f"\nbinding overhead, n = {n}, {args.points} points (median of 9 alternating repeats);"
          " C++ calls: the module's evaluator without Python, the marsh tool's evaluator")
    for threads in (1, 0):
        ours, module, tool = overhead(f, x, threads, 9)
        label = "1 thread" if threads == 1 else f"every core ({cores})"
        print(f"  {label:>16}: binding {ours:.4f} s | module C++ {module:.4f} s, ratio "
              f"{ours / module:.3f} | tool C++ {tool:.4f} s, ratio {ours / tool:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
