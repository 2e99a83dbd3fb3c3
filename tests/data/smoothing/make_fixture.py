#!/usr/bin/python3
"""Writes smoothing_cases.txt: smoothed radial-basis fits computed by SciPy's RBFInterpolator,
the oracle of the smoothing tests (tests/MathMarsh/TestZelMathMarshSolverSmoothing.cpp).

Run with a Python that has SciPy (1.10 was used):  /usr/bin/python3 make_fixture.py

Each case: a kernel and a polynomial degree (linear with degree 1 is the fit of order 2, cubic
with degree 2 the fit of order 3), a smoothing, optional per-point weights (the smoothing of
point i is smoothing * w_i), noisy displacements at scattered points of a cloud far from the
origin and not of unit size (so that the conversion of the smoothing from the caller's units
to the fit's normalised coordinates is exercised), and the fitted displacement at held-out
points. Layout (whitespace separated, '#' starts a comment line):
  case NAME KERNEL DEGREE SMOOTHING WEIGHTED N M
  N lines:  x y z  dx dy dz  w
  M lines:  x y z  fx fy fz
"""
import os

import numpy as np
from scipy.interpolate import RBFInterpolator

CASES = [
    # name, kernel, degree, smoothing, weighted, n, centre, size, seed
    ("LinearSmall", "linear", 1, 0.05, False, 40, (120.0, -35.0, 8.0), 60.0, 1),
    ("LinearLarge", "linear", 1, 20.0, False, 50, (-3.0, 2.0, 1.0), 4.0, 2),
    ("LinearWeighted", "linear", 1, 2.0, True, 45, (10.0, 10.0, 10.0), 25.0, 3),
    ("CubicSmall", "cubic", 2, 0.5, False, 40, (1.5, -0.5, 3.0), 5.0, 4),
    ("CubicLarge", "cubic", 2, 5000.0, False, 50, (500.0, 200.0, -50.0), 120.0, 5),
    ("CubicWeighted", "cubic", 2, 30.0, True, 45, (0.0, 0.0, 0.0), 10.0, 6),
]


def field(p, size):
    u = p / size
    return np.stack([np.sin(2.0 * u[:, 0]) + 0.3 * u[:, 1] * u[:, 2],
                     np.cos(1.5 * u[:, 1]) * u[:, 0],
                     0.5 * u[:, 0] ** 2 - 0.2 * u[:, 2]], axis=1) * size * 0.1


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "smoothing_cases.txt")
    lines = ["# Written by make_fixture.py with SciPy's RBFInterpolator; do not edit by hand."]
    for name, kernel, degree, smoothing, weighted, n, centre, size, seed in CASES:
        rng = np.random.RandomState(seed)
        c = np.array(centre)
        points = c + size * rng.uniform(-0.5, 0.5, (n, 3))
        values = field(points, size) + size * 0.02 * rng.normal(size=(n, 3))
        weights = rng.uniform(0.0, 2.0, n) if weighted else np.ones(n)
        if weighted:
            weights[::7] = 0.0  # exact constraints among smoothed ones
        fit = RBFInterpolator(points, values, kernel=kernel, degree=degree,
                              smoothing=smoothing * weights)
        held = c + size * rng.uniform(-0.6, 0.6, (25, 3))
        fitted = fit(held)
        lines.append("case %s %s %d %.17g %d %d %d" % (name, kernel, degree, smoothing,
                                                      1 if weighted else 0, n, len(held)))
        for p, v, w in zip(points, values, weights):
            lines.append(" ".join("%.17g" % x for x in list(p) + list(v) + [w]))
        for p, f in zip(held, fitted):
            lines.append(" ".join("%.17g" % x for x in list(p) + list(f)))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
