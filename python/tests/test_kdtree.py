"""KDTree against scipy.spatial.cKDTree and brute force."""
import numpy as np
import pytest

import zelmarsh


@pytest.fixture
def data(rng):
    return rng.uniform(-1, 1, size=(500, 3)), rng.uniform(-1.2, 1.2, size=(200, 3))


@pytest.mark.parametrize("k", [1, 2, 7])
def test_query_equals_ckdtree(data, k):
    spatial = pytest.importorskip("scipy.spatial")
    points, x = data
    d, i = zelmarsh.KDTree(points).query(x, k)
    expected_d, expected_i = spatial.cKDTree(points).query(x, k)
    assert d.shape == expected_d.shape and i.shape == expected_i.shape
    assert i.dtype == np.int64
    np.testing.assert_allclose(d, expected_d, rtol=1e-14, atol=0)
    np.testing.assert_array_equal(i, expected_i)  # random points: no equal distances


def test_query_beyond_the_number_of_points(data):
    points, x = data
    d, i = zelmarsh.KDTree(points[:3]).query(x[:5], 5)
    assert np.all(np.isinf(d[:, 3:])) and np.all(i[:, 3:] == 3)
    brute = np.sort(np.linalg.norm(x[:5, None, :] - points[None, :3, :], axis=2), axis=1)
    np.testing.assert_allclose(d[:, :3], brute, rtol=1e-14)
    d, i = zelmarsh.KDTree(np.empty((0, 3))).query(x[:2], 2)
    assert np.all(np.isinf(d)) and np.all(i == 0)


def test_one_query_point_drops_the_point_axis(data):
    points, x = data
    tree = zelmarsh.KDTree(points)
    d, i = tree.query(x[0])
    assert np.ndim(d) == 0 and int(i) == tree.query(x[:1])[1][0]
    d, i = tree.query(x[0], 3)
    assert d.shape == (3,) and i.shape == (3,)


@pytest.mark.parametrize("r", [0.05, 0.3])
def test_ball_and_count_equal_ckdtree(data, r):
    spatial = pytest.importorskip("scipy.spatial")
    points, x = data
    tree, reference = zelmarsh.KDTree(points), spatial.cKDTree(points)
    got = tree.query_ball_point(x, r)
    expected = reference.query_ball_point(x, r)
    assert got.shape == (len(x),) and got.dtype == object
    for g, e in zip(got, expected):
        assert g.dtype == np.int64
        np.testing.assert_array_equal(g, sorted(e))
    lengths = reference.query_ball_point(x, r, return_length=True)
    np.testing.assert_array_equal(tree.count(x, r), lengths)
    np.testing.assert_array_equal(tree.query_ball_point(x, r, return_length=True), lengths)
    np.testing.assert_array_equal(tree.query_ball_point(x[3], r), sorted(reference.query_ball_point(x[3], r)))


def test_radius_per_point_and_negative_radius(data):
    points, x = data
    tree = zelmarsh.KDTree(points)
    radii = np.linspace(-0.1, 0.5, len(x))
    brute = (np.linalg.norm(x[:, None, :] - points[None, :, :], axis=2) <= radii[:, None]).sum(axis=1)
    np.testing.assert_array_equal(tree.count(x, radii), brute)
    assert tree.count(x[0], -1.0) == 0


def test_threads_give_the_same_answers(rng):
    points, x = rng.uniform(size=(2000, 3)), rng.uniform(size=(9000, 3))
    tree = zelmarsh.KDTree(points)
    one = tree.query(x, 4, threads=1)
    every = tree.query(x, 4)
    np.testing.assert_array_equal(one[0], every[0])
    np.testing.assert_array_equal(one[1], every[1])
    np.testing.assert_array_equal(tree.count(x, 0.1, threads=1), tree.count(x, 0.1))


def test_tree_keeps_its_own_copy(data):
    points, x = data
    points = points.copy()
    tree = zelmarsh.KDTree(points)
    before = tree.query(x, 3)
    points[:] = 0.0
    del points
    after = tree.query(x, 3)
    np.testing.assert_array_equal(before[0], after[0])
    assert len(tree) == 500 and tree.data.shape == (500, 3)
