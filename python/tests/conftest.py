"""Shared fixtures of the zelmarsh suite: seeded random clouds (ZEL_TEST_SEED overrides)."""
import os

import numpy as np
import pytest

import zelmarsh  # noqa: F401  (fails the whole suite at once when the module is missing)


@pytest.fixture
def rng(request):
    seed = int(os.environ.get("ZEL_TEST_SEED", "20261225"))
    request.node.user_properties.append(("seed", seed))
    return np.random.default_rng(seed)


def smooth_field(x):
    """A smooth scalar field with curvature in every direction."""
    return np.sin(2.0 * x[:, 0]) + np.cos(1.5 * x[:, 1]) * x[:, 2] + 0.3 * x[:, 0] * x[:, 1]


def vector_field(x):
    return np.stack([smooth_field(x), np.exp(-x[:, 1]) + x[:, 2] ** 2, x[:, 0] * np.cos(x[:, 2])], axis=1)


@pytest.fixture
def cloud(rng):
    """A well-spread cloud (points, held-out points) in a box of side 2 off the origin."""
    points = rng.uniform(-1.0, 1.0, size=(160, 3)) * [1.0, 0.8, 0.6] + [3.0, -2.0, 1.0]
    held_out = rng.uniform(-0.9, 0.9, size=(300, 3)) * [1.0, 0.8, 0.6] + [3.0, -2.0, 1.0]
    return points, held_out


@pytest.fixture
def scalar_function(cloud):
    points, _ = cloud
    return zelmarsh.fit(points, smooth_field(points), order=3)
