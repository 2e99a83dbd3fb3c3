"""Bad input raises ValueError naming the problem; failed fits raise LibraryError; traces go to
logging, never to the terminal."""
import logging

import numpy as np
import pytest

import zelmarsh
from conftest import smooth_field

P = np.random.default_rng(3).uniform(size=(30, 3))
V = smooth_field(P)


def with_nan(a, row, column=None):
    a = np.array(a, dtype=float)
    if column is None:
        a[row] = np.nan
    else:
        a[row, column] = np.inf
    return a


BAD_FITS = [
    ("points-shape", dict(points=P[:, :2]), r"points: expected an \(n, 3\) array, got shape \(30, 2\)"),
    ("points-1d", dict(points=P[0]), r"points: expected an \(n, 3\) array"),
    ("points-empty", dict(points=np.empty((0, 3)), values=np.empty(0)), "points: empty"),
    ("points-complex", dict(points=P.astype(complex)), "points: dtype complex128 is not a real"),
    ("points-strings", dict(points=[["a", "b", "c"]] * 30), "points: dtype <U1 is not a real"),
    ("points-bool", dict(points=P > 0.5), "points: dtype bool"),
    ("points-none", dict(points=None), "points: expected an array, got None"),
    ("points-nan", dict(points=with_nan(P, 7, 1)), "points: row 7 holds a non-finite number"),
    ("values-nan", dict(values=with_nan(V, 4)), r"values: row 4 holds a non-finite number \(nan\)"),
    ("values-length", dict(values=V[:-1]), r"values: expected shape \(30,\) or \(30, 3\)"),
    ("values-shape", dict(values=np.zeros((30, 2))), r"values: expected shape"),
    ("derivatives-no-orders", dict(derivatives=(P[:2], V[:2])), "orders: derivative constraints need"),
    ("orders-no-derivatives", dict(orders=(1, 0, 0)), "orders: given without derivatives"),
    ("orders-range", dict(derivatives=(P[:2], V[:2]), orders=[(1, 0, 0), (0, 4, 0)]), "orders: row 1: each order must be 0 to 3"),
    ("orders-float", dict(derivatives=(P[:2], V[:2]), orders=(1.0, 0.0, 0.0)), "orders: dtype float64 is not an integer"),
    ("orders-shape", dict(derivatives=(P[:2], V[:2]), orders=np.zeros((3, 3), int)), r"orders: expected \(3,\) or \(2, 3\)"),
    ("derivative-kind", dict(derivatives=(P[:2], np.zeros((2, 3))), orders=(1, 0, 0)), "scalars"),
    ("derivatives-pair", dict(derivatives=P[:2], orders=(1, 0, 0)), "derivatives: expected a pair"),
    ("kernel-name", dict(kernel="gauss"), "kernel: expected 'builtin'"),
    ("order", dict(order=9), "order: expected 1 to 8, got 9"),
    ("radius-missing", dict(kernel="wu"), "radius: the wu kernel needs a support radius"),
    ("radius-builtin", dict(radius=0.5), "radius: only the compact kernels"),
    ("radius-negative", dict(kernel="wendland", radius=-1.0), "radius: expected a positive number"),
    ("wu-table", dict(kernel="wu", radius=0.5, kernel_param=2, smoothness=1), r"\(l, k\) = \(2, 1\) is not available"),
    ("core", dict(kernel="asymptotic", core=1.0), "core: the asymptotic kernel needs a > 1.4"),
    ("confusion", dict(confusion=-1.0), "confusion: expected a tolerance >= 0"),
    ("smoothing", dict(smoothing=-0.5), "smoothing: expected a number >= 0"),
    ("smoothing-row", dict(smoothing=with_nan(np.ones(30), 2)), "smoothing: row 2 holds a non-finite"),
    ("multiquad-kernel", dict(kernel="asymptotic", multiquad=0.5), "multiquad: only the built-in kernel"),
    ("freeze-scale", dict(freeze_scale=(0, 0, 0, -1)), "freeze_scale: the scale must be positive"),
    ("max-dim-scale", dict(max_dim_scale=0.0), "max_dim_scale: expected a positive number"),
]


@pytest.mark.parametrize("name,change,message", BAD_FITS, ids=[c[0] for c in BAD_FITS])
def test_bad_fit_arguments_raise_value_error(name, change, message):
    arguments = dict(points=P, values=V)
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        zelmarsh.fit(arguments.pop("points"), arguments.pop("values"), **arguments)


def test_bad_evaluation_arguments_raise_value_error():
    f = zelmarsh.fit(P, V)
    cases = [
        (lambda: f(P[:, :2]), r"x: expected an \(n, 3\) array or one point"),
        (lambda: f(with_nan(P, 5, 2)), "x: row 5 holds a non-finite number"),
        (lambda: f(P.astype(np.complex64)), "x: dtype complex64"),
        (lambda: f(P, threads=-1), "threads: expected None or a count >= 0"),
        (lambda: f.derivative(P, (1, -1, 0)), "order: expected three orders"),
        (lambda: zelmarsh.KDTree(P).query(P, 0), "k: expected a number of neighbours >= 1"),
        (lambda: zelmarsh.KDTree(P).count(P, np.ones(3)), r"r: expected a number or shape \(30,\)"),
        (lambda: zelmarsh.KDTree(P[:, :1]), "points: expected an"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


def test_failed_fit_raises_library_error_with_code():
    points = np.repeat(P[:5], 2, axis=0)  # every point twice, kept apart by confusion 0
    with pytest.raises(zelmarsh.LibraryError) as error:
        zelmarsh.fit(points, smooth_field(points), confusion=0.0)
    assert isinstance(error.value, RuntimeError)
    assert error.value.code == 200
    assert "(code 200)" in str(error.value)
    assert "Coincident constraints" in error.value.trace
    # The same points merge with a positive confusion tolerance.
    assert zelmarsh.fit(points, smooth_field(points)).n_sources == 5


def test_traces_go_to_logging_not_the_terminal(capfd, caplog):
    with caplog.at_level(logging.INFO, logger="zelmarsh"):
        zelmarsh.fit(P, V)
        with pytest.raises(zelmarsh.LibraryError):
            zelmarsh.fit(np.repeat(P[:5], 2, axis=0), np.zeros(10), confusion=0.0)
    messages = [r.getMessage() for r in caplog.records if r.name == "zelmarsh"]
    assert any("Solver Is KO" in m for m in messages)
    assert all(r.levelno == logging.INFO for r in caplog.records if r.name == "zelmarsh")
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_quiet_without_logging_configuration(capfd):
    zelmarsh.fit(P, V)
    zelmarsh.KDTree(P).query(P)
    assert capfd.readouterr() == ("", "")


def test_help_explains_every_argument():
    doc = zelmarsh.fit.__doc__
    for name, default in [("derivatives", "None"), ("orders", "None"), ("order", "2"),
                          ("kernel", "'builtin'"), ("radius", "None"), ("kernel_param", "3"),
                          ("smoothness", "2"), ("core", "2.0"), ("confusion", "1e-05"),
                          ("smoothing", "0.0"), ("multiquad", "0.0"), ("max_dim_scale", "1.0"),
                          ("freeze_scale", "None")]:
        assert f"{name}: " in doc.splitlines()[0] and f"= {default}" in doc.splitlines()[0], name
        assert f"\n  {name} " in doc, name
