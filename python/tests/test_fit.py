"""Fits against SciPy's RBFInterpolator, derivative constraints, kernels and settings."""
import numpy as np
import pytest

import zelmarsh
from conftest import smooth_field, vector_field

# The built-in kernel of order 2 is -r with a degree-1 polynomial, of order 3 r**3 with degree 2.
SCIPY_CASES = [(2, "linear", 1), (3, "cubic", 2)]


def assert_relative(actual, expected, rtol):
    scale = np.max(np.abs(expected))
    np.testing.assert_allclose(actual, expected, rtol=0, atol=rtol * scale)


@pytest.mark.parametrize("order,kernel,degree", SCIPY_CASES)
@pytest.mark.parametrize("vector", [False, True], ids=["scalar", "vector"])
def test_fit_equals_scipy_rbf_interpolator(cloud, order, kernel, degree, vector):
    interpolate = pytest.importorskip("scipy.interpolate")
    points, held_out = cloud
    values = vector_field(points) if vector else smooth_field(points)
    f = zelmarsh.fit(points, values, order=order)
    expected = interpolate.RBFInterpolator(points, values, kernel=kernel, degree=degree)(held_out)
    got = f(held_out)
    assert got.shape == expected.shape
    assert_relative(got, expected, 1e-9)
    assert f.is_scalar is (not vector)
    assert f.order == order and f.kernel == "builtin" and f.n_sources == len(points)


@pytest.mark.parametrize("order,kernel,degree", SCIPY_CASES)
def test_smoothing_equals_scipy_smoothing(cloud, rng, order, kernel, degree):
    interpolate = pytest.importorskip("scipy.interpolate")
    points, held_out = cloud
    values = smooth_field(points) + 0.01 * rng.standard_normal(len(points))
    for smoothing in (0.05, rng.uniform(0.0, 0.1, len(points))):
        f = zelmarsh.fit(points, values, order=order, smoothing=smoothing)
        expected = interpolate.RBFInterpolator(
            points, values, kernel=kernel, degree=degree, smoothing=smoothing
        )(held_out)
        assert_relative(f(held_out), expected, 1e-8)


def test_fit_interpolates_its_points(cloud):
    points, _ = cloud
    values = smooth_field(points)
    f = zelmarsh.fit(points, values)
    assert_relative(f(points), values, 1e-10)


def central_gradient(f, x, h=1e-5):
    columns = []
    for axis in range(3):
        step = np.zeros(3)
        step[axis] = h
        columns.append((f(x + step) - f(x - step)) / (2 * h))
    return np.stack(columns, axis=-1)


@pytest.mark.parametrize("vector", [False, True], ids=["scalar", "vector"])
def test_gradient_constraints_are_reproduced(cloud, rng, vector):
    points, _ = cloud
    values = vector_field(points) if vector else smooth_field(points)
    dpoints = rng.uniform(-0.8, 0.8, size=(20, 3)) * [1.0, 0.8, 0.6] + [3.0, -2.0, 1.0]
    wanted = rng.uniform(-2.0, 2.0, size=(20, 3, 3) if vector else (20, 3))
    # One row per derivative: (dpoints[i], e_axis) for the three axes.
    rows = np.repeat(dpoints, 3, axis=0)
    orders = np.tile(np.eye(3, dtype=np.int64), (20, 1))
    dvalues = wanted.transpose(0, 2, 1).reshape(60, 3) if vector else wanted.reshape(60)
    f = zelmarsh.fit(points, values, derivatives=(rows, dvalues), orders=orders, order=3)
    assert_relative(f(points), values, 1e-8)
    assert_relative(f.gradient(dpoints), wanted, 1e-8)
    assert f.n_sources == len(points) + 60


def test_one_order_for_every_derivative_row(cloud, rng):
    points, _ = cloud
    dpoints = rng.uniform(-0.5, 0.5, size=(10, 3)) + [3.0, -2.0, 1.0]
    slopes = rng.uniform(-1.0, 1.0, size=10)
    f = zelmarsh.fit(points, smooth_field(points), derivatives=(dpoints, slopes), orders=(0, 0, 1), order=3)
    assert_relative(f.derivative(dpoints, (0, 0, 1)), slopes, 1e-8)


def test_derivatives_match_finite_differences(scalar_function, cloud):
    f = scalar_function
    _, x = cloud
    np.testing.assert_allclose(f.gradient(x), central_gradient(f, x), rtol=0, atol=1e-6)
    gradient = f.gradient(x)
    for axis, order in enumerate([(1, 0, 0), (0, 1, 0), (0, 0, 1)]):
        np.testing.assert_array_equal(f.derivative(x, order), gradient[:, axis])
    # d2f/dxdy from the gradient's y component, differenced along x.
    h = 1e-5
    dy = lambda p: f.gradient(p)[:, 1]  # noqa: E731
    fd = (dy(x + [h, 0, 0]) - dy(x - [h, 0, 0])) / (2 * h)
    np.testing.assert_allclose(f.derivative(x, (1, 1, 0)), fd, rtol=0, atol=1e-5)


def test_vector_gradient_is_the_jacobian(cloud):
    points, x = cloud
    f = zelmarsh.fit(points, vector_field(points), order=3)
    jacobian = f.gradient(x)
    assert jacobian.shape == (len(x), 3, 3)
    fd = central_gradient(f, x)  # (m, 3 components, 3 axes)
    np.testing.assert_allclose(jacobian, fd, rtol=0, atol=1e-6)


def test_shapes_of_one_point_and_of_no_point(scalar_function):
    f = scalar_function
    x = np.array([[3.1, -2.0, 1.2]])
    assert isinstance(f(x[0]), float) and f(x[0]) == f(x)[0]
    assert f.gradient(x[0]).shape == (3,)
    assert f(np.empty((0, 3))).shape == (0,)
    assert f(x.tolist()).shape == (1,)  # lists and integer arrays are converted
    assert f(np.array([[3, -2, 1]])).shape == (1,)


KERNELS = [
    dict(kernel="wu", radius=0.8, kernel_param=3, smoothness=2),
    dict(kernel="wendland", radius=0.8, kernel_param=3, smoothness=1),
    dict(kernel="asymptotic", core=2.0),
    dict(order=3, multiquad=0.1),
    dict(order=2, confusion=0.0),
    dict(order=2, freeze_scale=(3.0, -2.0, 1.0, 0.5)),
]


@pytest.mark.parametrize("settings", KERNELS, ids=lambda s: "-".join(f"{k}={v}" for k, v in s.items()))
def test_kernels_and_settings_interpolate(cloud, settings):
    points, held_out = cloud
    values = smooth_field(points)
    f = zelmarsh.fit(points, values, **settings)
    assert_relative(f(points), values, 1e-7)
    assert np.all(np.isfinite(f(held_out)))
    assert f.kernel == settings.get("kernel", "builtin")
    compact = settings.get("kernel") in ("wu", "wendland")
    assert np.isfinite(f.radius) == compact
    if "freeze_scale" in settings:
        np.testing.assert_array_equal(f.centre, [3.0, -2.0, 1.0])
        assert f.scale == 0.5


def test_large_fit_needs_max_dim_scale(rng):
    points = rng.uniform(size=(3000, 3))
    with pytest.raises(zelmarsh.LibraryError, match="max_dim_scale") as error:
        zelmarsh.fit(points, np.zeros(3000))
    assert error.value.code == 1
    f = zelmarsh.fit(points, smooth_field(points), max_dim_scale=1.1)
    assert f.n_sources == 3000
