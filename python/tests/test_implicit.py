"""zelmarsh.implicit: surfaces against the true ones, the field against a dense solve done with
numpy, meshes as arrays, files, refused input."""
import math

import numpy as np
import pytest

import zelmarsh


def fit_example(name, **settings):
    e = zelmarsh.implicit_example(name)
    model = zelmarsh.implicit(e["points"], e["surfaces"], e["orientation_points"],
                              normals=e["normals"], stratigraphy=e["stratigraphy"], **settings)
    return e, model


def fold_height(surface, x):
    return 0.6 * np.sin(np.pi / 2 * x) + 1.2 * surface


def test_fold_meshes_lie_on_the_true_surfaces():
    e, model = fit_example("fold")
    assert model.surfaces == ["lower", "middle", "upper"]
    assert model.order_respected
    assert np.all(np.diff(model.levels) > 0)
    meshes = model.meshes(box=e["box"], res=40, threads=2)
    assert [m["name"] for m in meshes] == model.surfaces
    for s, m in enumerate(meshes):
        v, f = m["vertices"], m["faces"]
        assert v.dtype == np.float64 and v.shape[1] == 3
        assert f.dtype == np.int32 and f.shape[1] == 3 and f.min() >= 0 and f.max() < len(v)
        inside = (v[:, 0] >= 0.05) & (v[:, 0] <= 3.95) & (v[:, 1] >= 0.05) & (v[:, 1] <= 3.95)
        miss = np.abs(v[inside, 2] - fold_height(s, v[inside, 0]))
        assert miss.max() < 0.15 and np.sqrt(np.mean(miss ** 2)) < 0.03
        # Every face is counter-clockwise towards growing values.
        a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
        normals = np.cross(b - a, c - a)
        assert np.all(np.einsum("ij,ij->i", normals, model.gradient((a + b + c) / 3)) > 0)


def test_gradient_at_orientations_and_values_at_interfaces():
    e, model = fit_example("layercake", gradient=2.0)
    np.testing.assert_allclose(model.gradient(e["orientation_points"]), 2.0 * e["normals"], atol=1e-7)
    values = model(e["points"], threads=3)
    levels = dict(zip(model.surfaces, model.levels))
    np.testing.assert_allclose(values, [levels[s] for s in e["surfaces"]], atol=1e-8)
    assert isinstance(model(e["points"][0]), float)
    assert model.gradient(e["points"][0]).shape == (3,)


def test_field_equals_a_dense_solve_of_the_same_constraints():
    """s(x) = sum_j c_j L_j |x - .|^3 + quadratic, solved densely with numpy."""
    e, model = fit_example("fault-west", step=1.0)
    pts, names = e["points"], e["surfaces"]
    rows = []  # each row: a list of (weight, point, axis or -1), and its value
    refs = {}
    for p, s in zip(pts, names):
        if s not in refs:
            refs[s] = p
        else:
            rows.append(([(1.0, p, -1), (-1.0, refs[s], -1)], 0.0))
    order = e["stratigraphy"]
    for a, b in zip(order, order[1:]):
        rows.append(([(1.0, refs[b], -1), (-1.0, refs[a], -1)], 1.0))
    for q, n in zip(e["orientation_points"], e["normals"]):
        for axis in range(3):
            rows.append(([(1.0, q, axis)], n[axis]))
    rows.append(([(1.0, refs[order[0]], -1)], 0.0))

    def kernel(a, b):
        d = a[1] - b[1]
        r = np.linalg.norm(d)
        if a[2] < 0 and b[2] < 0:
            v = r ** 3
        elif b[2] < 0:
            v = 3 * r * d[a[2]]
        elif a[2] < 0:
            v = -3 * r * d[b[2]]
        else:
            v = 0.0 if r == 0 else -3 * (r * (a[2] == b[2]) + d[a[2]] * d[b[2]] / r)
        return a[0] * b[0] * v

    powers = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (2, 0, 0), (0, 2, 0), (0, 0, 2),
              (1, 1, 0), (1, 0, 1), (0, 1, 1)]

    def monomial(k, x, axis):
        p = list(powers[k])
        factor = 1.0
        if axis >= 0:
            if p[axis] == 0:
                return 0.0
            factor = p[axis]
            p[axis] -= 1
        return factor * x[0] ** p[0] * x[1] ** p[1] * x[2] ** p[2]

    n, m = len(rows), len(powers)
    A = np.zeros((n + m, n + m))
    for i, (ti, _) in enumerate(rows):
        for j, (tj, _) in enumerate(rows):
            A[i, j] = sum(kernel(s, t) for s in ti for t in tj)
        for k in range(m):
            A[i, n + k] = A[n + k, i] = sum(w * monomial(k, p, ax) for w, p, ax in ti)
    rhs = np.zeros(n + m)
    rhs[:n] = [v for _, v in rows]
    sol = np.linalg.solve(A, rhs)

    def oracle(x):
        v = sum(sol[j] * sum(kernel((1.0, x, -1), t) for t in tj) for j, (tj, _) in enumerate(rows))
        return v + sum(sol[n + k] * monomial(k, x, -1) for k in range(m))

    held = np.random.default_rng(3).uniform([-0.2, -0.2, -1.2], [2.2, 4.2, 2.2], size=(30, 3))
    np.testing.assert_allclose(model(held), [oracle(x) for x in held], atol=1e-8)


def test_dips_and_azimuths_give_the_same_model_as_normals():
    e = zelmarsh.implicit_example("layercake")
    q = e["orientation_points"]
    by_normals = zelmarsh.implicit(e["points"], e["surfaces"], q, normals=np.tile([0, 0, 1.0], (len(q), 1)))
    by_angles = zelmarsh.implicit(e["points"], e["surfaces"], q, dips=np.zeros(len(q)),
                                  azimuths=np.full(len(q), 40.0), polarity=np.ones(len(q)))
    x = np.array([[1.0, 2.0, 0.5], [3.0, 0.5, 1.7]])
    np.testing.assert_allclose(by_normals(x), by_angles(x), atol=1e-12)
    overturned = zelmarsh.implicit(e["points"], e["surfaces"], q, dips=np.zeros(len(q)),
                                   azimuths=np.zeros(len(q)), polarity=-np.ones(len(q)))
    np.testing.assert_allclose(overturned(x), -by_normals(x), atol=1e-9)


def test_files_round_trip(tmp_path):
    e, model = fit_example("fold")
    path = tmp_path / "fold.model"
    model.save(str(path))
    back = zelmarsh.load_implicit(str(path))
    assert back.surfaces == model.surfaces
    x = np.array([[0.3, 1.1, 0.2]])
    assert back(x)[0] == model(x)[0]
    mesh = model.meshes(res=12)[1]
    for ext in ("obj", "ply", "vtp", "ts"):
        out = tmp_path / f"middle.{ext}"
        zelmarsh.write_mesh(str(out), mesh["vertices"], mesh["faces"], name="middle", level=mesh["level"])
        assert out.stat().st_size > 100
    text = (tmp_path / "middle.obj").read_text().splitlines()
    v = np.array([[float(t) for t in line.split()[1:]] for line in text if line.startswith("v ")])
    f = np.array([[int(t) - 1 for t in line.split()[1:]] for line in text if line.startswith("f ")])
    np.testing.assert_array_equal(v, mesh["vertices"])
    np.testing.assert_array_equal(f, mesh["faces"])
    path.write_bytes(path.read_bytes()[:-5])
    with pytest.raises(ValueError, match="size"):
        zelmarsh.load_implicit(str(path))


@pytest.mark.parametrize("spoil, message", [
    (lambda e: e.update(points=np.vstack([e["points"], [[1, 1, 9]]]), surfaces=e["surfaces"] + ["x"],
                        stratigraphy=None), "surface 'x' has a single interface point"),
    (lambda e: e.update(orientation_points=np.vstack([e["orientation_points"], e["orientation_points"][:1]]),
                        normals=np.vstack([e["normals"], [[0, 1, 0]]])), "at the same point"),
    (lambda e: e.update(orientation_points=np.zeros((0, 3)), normals=np.zeros((0, 3))), "no orientation"),
    (lambda e: e.update(stratigraphy=["base", "middle", "topp"]), "the order names 'topp'"),
])
def test_refused_input(spoil, message):
    e = zelmarsh.implicit_example("layercake")
    spoil(e)
    with pytest.raises(ValueError, match=message):
        zelmarsh.implicit(e["points"], e["surfaces"], e["orientation_points"], normals=e["normals"],
                          stratigraphy=e["stratigraphy"])


def test_non_finite_numbers_and_shapes_are_refused():
    e = zelmarsh.implicit_example("layercake")
    points = e["points"].copy()
    points[4, 1] = math.nan
    with pytest.raises(ValueError, match="points: row 4"):
        zelmarsh.implicit(points, e["surfaces"], e["orientation_points"], normals=e["normals"])
    with pytest.raises(ValueError, match="names for"):
        zelmarsh.implicit(e["points"], e["surfaces"][:-1], e["orientation_points"], normals=e["normals"])
    with pytest.raises(ValueError, match="either normals or dips"):
        zelmarsh.implicit(e["points"], e["surfaces"], e["orientation_points"], normals=e["normals"],
                          dips=np.zeros(len(e["normals"])), azimuths=np.zeros(len(e["normals"])))
