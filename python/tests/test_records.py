"""MODEL records: save / load, bytes, pickling, and damaged input."""
import copy
import os
import pickle
import subprocess

import numpy as np
import pytest

import zelmarsh
from conftest import smooth_field, vector_field


@pytest.fixture(params=["scalar", "vector", "wu"])
def function(request, cloud):
    points, _ = cloud
    if request.param == "vector":
        return zelmarsh.fit(points, vector_field(points))
    if request.param == "wu":
        return zelmarsh.fit(points, smooth_field(points), kernel="wu", radius=0.7)
    return zelmarsh.fit(points, smooth_field(points), order=3)


def same_function(a, b, x):
    np.testing.assert_array_equal(a(x), b(x))
    np.testing.assert_array_equal(a.gradient(x), b.gradient(x))
    assert (a.is_scalar, a.order, a.kernel, a.n_sources, a.scale) == (
        b.is_scalar, b.order, b.kernel, b.n_sources, b.scale)
    np.testing.assert_array_equal(a.centre, b.centre)


def test_save_load_round_trip(function, cloud, tmp_path):
    path = tmp_path / "model.zms"
    function.save(str(path))
    assert path.read_bytes() == function.to_bytes()
    same_function(function, zelmarsh.load(str(path)), cloud[1])


def test_bytes_and_pickle_round_trip(function, cloud):
    x = cloud[1]
    same_function(function, zelmarsh.from_bytes(function.to_bytes()), x)
    same_function(function, pickle.loads(pickle.dumps(function)), x)
    same_function(function, copy.deepcopy(function), x)


def test_scalar_kind_can_be_forced(cloud):
    points, x = cloud
    f = zelmarsh.fit(points, smooth_field(points))
    as_vector = zelmarsh.from_bytes(f.to_bytes(), scalar=False)
    assert as_vector(x).shape == (len(x), 3)
    np.testing.assert_array_equal(as_vector(x)[:, 0], f(x))


def test_damaged_records_raise_value_error(function):
    data = function.to_bytes()
    for cut in sorted({0, 1, 8, 9, 12, 40, len(data) // 2, len(data) - 1}):
        with pytest.raises(ValueError):
            zelmarsh.from_bytes(data[:cut])
    with pytest.raises(ValueError, match="unexpected bytes"):
        zelmarsh.from_bytes(data + b"\0")
    rng = np.random.default_rng(7)
    for _ in range(20):  # flipped bytes: an error or a function, never a crash
        damaged = bytearray(data)
        for i in rng.integers(9, len(data), size=4):
            damaged[i] ^= 0xFF
        try:
            zelmarsh.from_bytes(bytes(damaged))
        except ValueError:
            pass


def test_file_errors_raise_os_error(function, tmp_path):
    with pytest.raises(OSError, match="cannot open"):
        zelmarsh.load(str(tmp_path / "missing.zms"))
    with pytest.raises(OSError):
        function.save(str(tmp_path / "no" / "such" / "dir.zms"))
    (tmp_path / "text.zms").write_text("x,y,z\n")
    with pytest.raises(ValueError, match="text.zms"):
        zelmarsh.load(str(tmp_path / "text.zms"))


def run_marsh(*arguments):
    marsh = os.environ.get("ZEL_MARSH_EXECUTABLE")
    if not marsh or not os.path.exists(marsh):
        pytest.skip("the marsh tool is not built (ZEL_MARSH_EXECUTABLE)")
    subprocess.run([marsh, *arguments, "--progress", "never"], check=True, capture_output=True)


def marsh_eval(model, x, tmp_path):
    points, out = tmp_path / "points.csv", tmp_path / "values.csv"
    np.savetxt(points, x, delimiter=",", header="x,y,z", comments="", fmt="%.17g")
    run_marsh("eval", str(model), str(points), "-o", str(out), "--threads", "1")
    return np.loadtxt(out, delimiter=",", skiprows=1)[:, 3:6]


def test_models_are_exchanged_with_the_marsh_tool(cloud, tmp_path):
    data = os.path.join(os.environ.get("ZEL_TEST_DATA_DIR", ""), "marsh", "good.csv")
    if not os.path.exists(data):
        pytest.skip("tests/data/marsh/good.csv not found (ZEL_TEST_DATA_DIR)")
    x = np.random.default_rng(5).uniform(size=(50, 3))
    model = tmp_path / "tool.zms"
    run_marsh("fit", data, "-o", str(model), "--mute")
    f = zelmarsh.load(str(model))  # the displacement of the tool's deformation
    assert not f.is_scalar
    np.testing.assert_allclose(f(x), marsh_eval(model, x, tmp_path), rtol=1e-15, atol=0)
    points, _ = cloud
    ours = zelmarsh.fit(points, vector_field(points), order=3)
    ours.save(str(tmp_path / "ours.zms"))
    np.testing.assert_allclose(marsh_eval(tmp_path / "ours.zms", points[:40], tmp_path),
                               ours(points[:40]), rtol=1e-15, atol=0)
