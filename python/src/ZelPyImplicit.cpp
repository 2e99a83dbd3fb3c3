// zelmarsh.implicit: interface points and orientations in, an implicit model out; its
// surfaces as numpy vertex and face arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelMarshImplicitModelFile.h"
#include "ZelMarshOutputFile.h"
#include "ZelMathImplicitExamples.h"
#include "ZelMathImplicitModel.h"
#include "ZelMathIsoSurface.h"
#include "ZelMathMeshWriters.h"
#include "ZelPyArrays.h"
#include "ZelPyModule.h"
#include "ZelPyTrace.h"

namespace py = pybind11;

namespace {

// Holds the model through a shared pointer, so the struct can be returned to Python by value:
// copying it copies the pointer, and the copies read one model. The methods dereference Model
// without a test. Build one only from a finished model, as Fit does after a zero return code and
// load_implicit after its null test.
struct ZelPyImplicitModel {
  std::shared_ptr<ZelMathImplicitModel> Model;
};

// Reads three consecutive doubles from a tightly packed, row-major block: row 2 comes from p[6],
// p[7] and p[8]. There is no bounds check, so i must be below the row count.
ZelMathVector Row(const double* p, std::size_t i) {
  return ZelMathVector(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
}

// Takes any iterable, including one without a length, which is why the count is compared only
// after the items are collected. Each item goes through Python's str(), so the number 7 becomes
// the name "7".
std::vector<std::string> Strings(py::handle object, std::size_t n, const char* name) {
  std::vector<std::string> out;
  // A str is itself iterable: "abc" would otherwise pass as the three names a, b and c for three
  // points.
  if (py::isinstance<py::str>(object))
    ZelPyValueError(std::string(name) + ": expected one name per row");
  for (py::handle item : py::iter(object)) out.push_back(py::str(item).cast<std::string>());
  if (out.size() != n)
    ZelPyValueError(std::string(name) + ": " + std::to_string(out.size()) + " names for " +
                    std::to_string(n) + " points");
  return out;
}

// Accepts only a one-dimensional array of exactly n numbers. A single number or an (n, 1) array is
// refused rather than broadcast or flattened, because callers index the result from 0 to n - 1.
ZelPyDoubles Column(py::handle object, std::size_t n, const char* name) {
  ZelPyDoubles a = ZelPyRealArray(object, name);
  if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
    ZelPyValueError(std::string(name) + ": expected shape (" + std::to_string(n) + ",), got " +
                    ZelPyShape(a));
  ZelPyCheckFinite(a.data(), n, 1, name);
  return a;
}

// Copies the numpy input into C++ lists while it holds the GIL, then fits without it. Directions
// come either as normals or as dips with azimuths; both routes end in the same list of point and
// normal pairs, so the fit does not know which one was used.
ZelPyImplicitModel Fit(py::handle points, py::handle surfaces, py::handle at, py::handle normals,
                       py::handle dips, py::handle azimuths, py::handle polarity,
                       std::optional<std::vector<std::string>> stratigraphy, double step,
                       double gradient, int order, double confusion) {
  const ZelPyPoints p = ZelPyPointArray(points, "points", false, false);
  const std::vector<std::string> names = Strings(surfaces, p.Count, "surfaces");
  // Converted before the kind of direction is chosen, because q.Count is the length that normals,
  // dips, azimuths and polarity are checked against.
  const ZelPyPoints q = ZelPyPointArray(at, "orientation_points", false, true);
  std::vector<ZelImplicitInterface> interfaces;
  for (std::size_t i = 0; i < p.Count; ++i) interfaces.push_back({names[i], Row(p.Data(), i)});
  std::vector<ZelImplicitOrientation> orientations;
  // The two ways to give directions exclude each other: normals together with even one of dips or
  // azimuths is an error, so no input is silently preferred.
  if (!normals.is_none()) {
    if (!dips.is_none() || !azimuths.is_none())
      ZelPyValueError("normals: give either normals or dips and azimuths");
    const ZelPyPoints n = ZelPyPointArray(normals, "normals", false, true);
    if (n.Count != q.Count)
      ZelPyValueError("normals: " + std::to_string(n.Count) + " normals for " +
                      std::to_string(q.Count) + " orientation points");
    for (std::size_t i = 0; i < q.Count; ++i)
      orientations.push_back({Row(q.Data(), i), Row(n.Data(), i)});
  } else if (!dips.is_none() && !azimuths.is_none()) {
    const ZelPyDoubles d = Column(dips, q.Count, "dips"), a = Column(azimuths, q.Count, "azimuths");
    // Without a polarity argument each row counts as 1, that is, not overturned.
    std::vector<double> pol(q.Count, 1.0);
    if (!polarity.is_none()) {
      const ZelPyDoubles s = Column(polarity, q.Count, "polarity");
      pol.assign(s.data(), s.data() + q.Count);
    }
    for (std::size_t i = 0; i < q.Count; ++i) {
      // Exact comparison is fine here, since 1.0 and -1.0 have exact representations. Values such
      // as 0 or 0.5 stop the call with their row number, so the sign test below has just two cases
      // to tell apart.
      if (pol[i] != 1.0 && pol[i] != -1.0)
        ZelPyValueError("polarity: row " + std::to_string(i) + " is not 1 or -1");
      orientations.push_back(
          {Row(q.Data(), i),
           ZelImplicitOrientation::NormalFromDip(d.data()[i], a.data()[i], pol[i] < 0 ? -1 : 1)});
    }
  } else if (q.Count > 0 || !dips.is_none() || !azimuths.is_none()) {
    // Reached when orientation points have no directions, or when only one of dips and azimuths
    // was given. With no orientation points and no directions this branch is skipped, and the fit
    // receives an empty list to judge.
    ZelPyValueError("orientations: give normals, or dips and azimuths");
  }
  ZelImplicitSettings settings;
  // Left at the default of the settings when the argument is None.
  if (stratigraphy) settings.Stratigraphy = *stratigraphy;
  settings.LevelStep = step;
  settings.GradientNorm = gradient;
  settings.Order = order;
  settings.Confusion = confusion;
  std::unique_ptr<ZelMathImplicitModel> model;
  std::string reason, trace;
  int rc;
  {
    // The fit works on the C++ copies made above and touches no Python object, so other Python
    // threads can run meanwhile. The trace text is fetched while the capture still exists, but
    // logged only after the block, when the GIL is held again.
    py::gil_scoped_release release;
    ZelPyTraceCapture capture;
    rc = ZelMathImplicitModel::Fit(interfaces, orientations, settings, model, reason);
    trace = capture.Text();
  }
  ZelPyLogTrace(trace);
  // Code 2 means the model refused the input, which Python sees as a ValueError with the reason.
  // Other non-zero codes become a LibraryError that carries the code and the trace. Both tests
  // come before model is used.
  if (rc == 2) ZelPyValueError(reason);
  if (rc != 0) ZelPyRaiseLibraryError("implicit model: " + reason, rc, trace);
  return ZelPyImplicitModel{std::shared_ptr<ZelMathImplicitModel>(std::move(model))};
}

// None becomes 0 for the model's calls. A caller's own 0 is refused here, unlike in ZelPyThreads,
// which lets it through.
int Threads(std::optional<int> threads) {
  if (threads && *threads < 1) ZelPyValueError("threads: expected None or a number >= 1");
  return threads ? *threads : 0;
}

// Evaluates the field at one point or many. The coordinates are first gathered into a vector
// because EvaluateMany takes points and not a flat array of doubles.
py::object Values(const ZelPyImplicitModel& m, py::handle x, std::optional<int> threads) {
  const ZelPyPoints p = ZelPyPointArray(x, "x", true, true);
  std::vector<ZelMathVector> points;
  for (std::size_t i = 0; i < p.Count; ++i) points.push_back(Row(p.Data(), i));
  py::array_t<double> out(static_cast<py::ssize_t>(p.Count));
  int rc;
  {
    py::gil_scoped_release release;
    rc = m.Model->EvaluateMany(points.data(), out.mutable_data(), static_cast<int>(p.Count),
                               Threads(threads));
  }
  // Checked before anything is returned, so a partly filled array does not reach the caller.
  if (rc != 0) ZelPyRaiseLibraryError("evaluation failed", rc, "");
  // One point of shape (3,) gives a plain Python float instead of an array of length one.
  if (p.Single) return py::float_(out.data()[0]);
  return std::move(out);
}

// Walks the points one after another on the calling thread, so unlike Values it has no thread
// count. Row i of the result holds the x, y and z derivatives at point i.
py::object Gradients(const ZelPyImplicitModel& m, py::handle x) {
  const ZelPyPoints p = ZelPyPointArray(x, "x", true, true);
  py::array_t<double> out({static_cast<py::ssize_t>(p.Count), py::ssize_t(3)});
  double* o = out.mutable_data();
  int rc = 0;
  {
    py::gil_scoped_release release;
    // The first non-zero code ends the loop. Later rows then stay unwritten, which is harmless
    // because the error below discards the array.
    for (std::size_t i = 0; i < p.Count && rc == 0; ++i) {
      ZelMathVector g;
      rc = m.Model->EvaluateGradient(Row(p.Data(), i), g);
      for (int a = 0; a < 3; ++a) o[3 * i + a] = g[a];
    }
  }
  if (rc != 0) ZelPyRaiseLibraryError("evaluation failed", rc, "");
  // A single point was stored as shape (1, 3); the reshape removes the leading axis.
  if (p.Single) return out.attr("reshape")(3);
  return std::move(out);
}

// Settles the box, lays a grid over it, extracts the meshes without the GIL and then copies them
// into numpy arrays with the GIL held. The checks run before the extraction, so a bad box or
// resolution fails early.
py::list Surfaces(const ZelPyImplicitModel& m, std::optional<std::vector<double>> box, int res,
                  std::optional<int> threads) {
  double b[6];
  if (box) {
    if (box->size() != 6) ZelPyValueError("box: expected (xlo, xhi, ylo, yhi, zlo, zhi)");
    for (int i = 0; i < 6; ++i) b[i] = (*box)[static_cast<std::size_t>(i)];
  } else {
    // The data's box widened by a tenth of its largest side, as `marsh surfaces` takes it.
    m.Model->GetDataBox(b);
    double largest = 0.0;
    for (int a = 0; a < 3; ++a) largest = std::max(largest, b[2 * a + 1] - b[2 * a]);
    // The same margin goes on both ends of each axis. Data spanning 0 to 100, 0 to 50 and 0 to 20
    // has a largest side of 100 and a margin of 10, giving -10 to 110, -10 to 60 and -10 to 30. A
    // flat side thus gains a thickness, and a box shrunk to one point is widened by 1 each way.
    const double margin = largest > 0.0 ? 0.1 * largest : 1.0;
    for (int a = 0; a < 3; ++a) {
      b[2 * a] -= margin;
      b[2 * a + 1] += margin;
    }
  }
  // Two points are the fewest that can bound a grid cell along the longest side. The test precedes
  // the grid, which is built from res.
  if (res < 2 || res > 4096) ZelPyValueError("res: expected 2 to 4096");
  const ZelMathIsoGrid grid = ZelMathIsoGrid::Around(b, res);
  // A caller's box has had only its length checked so far; its values are judged here, through the
  // grid made from them.
  if (!grid.IsValid()) ZelPyValueError("box: every side must be finite and have a length");
  std::vector<ZelMathTriangleMesh> meshes;
  int rc;
  {
    py::gil_scoped_release release;
    rc = m.Model->ExtractSurfaces(grid, meshes, Threads(threads));
  }
  if (rc != 0) ZelPyRaiseLibraryError("surface extraction failed", rc, "");
  py::list out;
  for (ZelMathTriangleMesh& mesh : meshes) {
    py::array_t<double> v({static_cast<py::ssize_t>(mesh.GetNbVertices()), py::ssize_t(3)});
    // The vertices are a flat run of x, y, z, so the copy fits only while the vector holds three
    // numbers per counted vertex. Each array owns its memory and outlives the C++ mesh.
    std::copy(mesh.Vertices.begin(), mesh.Vertices.end(), v.mutable_data());
    py::array_t<std::int32_t> f({static_cast<py::ssize_t>(mesh.GetNbTriangles()), py::ssize_t(3)});
    std::copy(mesh.Triangles.begin(), mesh.Triangles.end(), f.mutable_data());
    py::dict d;
    d["name"] = mesh.Name;
    d["level"] = mesh.Level;
    d["vertices"] = v;
    d["faces"] = f;
    out.append(d);
  }
  return out;
}

// Checks the arrays, rebuilds a C++ mesh from them, encodes it in memory and writes the result in
// one call. A bad format, shape or index therefore raises before the output is opened.
void WriteMesh(const std::string& path, py::handle vertices, py::handle faces,
               const std::string& name, double level, const std::string& format) {
  ZelMathMeshWriters::Format kind;
  std::string ext = format;
  // An explicit format wins over the path. Otherwise the text after the last dot decides:
  // "out/top.ply" gives "ply", and a name without a dot gives an empty string, which ParseFormat
  // then judges.
  if (ext.empty()) {
    const std::size_t dot = path.rfind('.');
    ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  }
  if (!ZelMathMeshWriters::ParseFormat(ext, kind))
    ZelPyValueError("format: '" + ext + "' is not one of obj, ply, vtp, ts");
  const ZelPyPoints v = ZelPyPointArray(vertices, "vertices", false, true);
  // Converts the input to a contiguous array of long long. On failure ensure returns an empty
  // handle instead of throwing, so !f has to be tested before the dimensions are read.
  auto f = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(faces);
  if (!f || f.ndim() != 2 || f.shape(1) != 3) ZelPyValueError("faces: expected shape (m, 3)");
  ZelMathTriangleMesh mesh;
  mesh.Name = name;
  mesh.Level = level;
  mesh.Vertices.assign(v.Data(), v.Data() + 3 * v.Count);
  for (py::ssize_t i = 0; i < f.size(); ++i) {
    const long long t = f.data()[i];
    // The range is tested on the wide type, before the narrowing to int, so that a huge index
    // cannot wrap round to a valid one. The loop runs over single numbers, hence i / 3: entry 7
    // belongs to row 2.
    if (t < 0 || t >= static_cast<long long>(v.Count))
      ZelPyValueError("faces: row " + std::to_string(i / 3) +
                      " names a vertex that does not exist");
    mesh.Triangles.push_back(static_cast<int>(t));
  }
  std::string error;
  if (!ZelMarshOutputFile::WriteWhole(path, ZelMathMeshWriters::Encode(mesh, kind), error))
    throw py::value_error(error);  // an OSError would be better; the tool's message says why
}

}  // namespace

// Registers the class before the functions that return it, so that pybind11 knows the type when it
// writes their signatures.
void ZelPyBindImplicit(py::module_& m) {
  py::class_<ZelPyImplicitModel>(m, "ImplicitModel",
                                 "A scalar field whose level sets are the surfaces of a model.")
      .def_property_readonly(
          "surfaces",
          [](const ZelPyImplicitModel& s) {
            std::vector<std::string> n;
            for (int i = 0; i < s.Model->GetNbSurfaces(); ++i)
              n.push_back(s.Model->GetSurfaceName(i));
            return n;
          },
          "Surface names, oldest first when a stratigraphy was given.")
      .def_property_readonly(
          "levels",
          [](const ZelPyImplicitModel& s) {
            // Entry i belongs to name i of the surfaces property, since both count through the
            // model's surfaces in the same order. The array is new on each access, so writing to
            // it leaves the model unchanged.
            py::array_t<double> l(s.Model->GetNbSurfaces());
            for (int i = 0; i < s.Model->GetNbSurfaces(); ++i)
              l.mutable_data()[i] = s.Model->GetLevel(i);
            return l;
          },
          "The field's value on each surface.")
      .def_property_readonly(
          "order_respected",
          [](const ZelPyImplicitModel& s) { return s.Model->IsOrderRespected(); })
      .def_property_readonly(
          "box",
          [](const ZelPyImplicitModel& s) {
            double b[6];
            s.Model->GetDataBox(b);
            return py::make_tuple(b[0], b[1], b[2], b[3], b[4], b[5]);
          },
          "(xlo, xhi, ylo, yhi, zlo, zhi) of the data.")
      .def("__call__", &Values, py::arg("x"), py::kw_only(), py::arg("threads") = py::none(),
           "The field at points (m, 3) -> (m,); one point (3,) -> a scalar.")
      .def("gradient", &Gradients, py::arg("x"), "The field's gradient: (m, 3) -> (m, 3).")
      .def(
          "meshes", &Surfaces, py::kw_only(), py::arg("box") = py::none(), py::arg("res") = 64,
          py::arg("threads") = py::none(),
          R"doc(The level set of every surface on a grid over box (default: the data's box widened by a
tenth of its largest side),
res points along its longest side: a list of dicts with 'name', 'level', 'vertices' (V, 3)
float64 and 'faces' (F, 3) int32 (counter-clockwise towards growing values).)doc")
      .def(
          "save",
          [](const ZelPyImplicitModel& s, const std::string& path) {
            std::vector<unsigned char> bytes;
            std::string error;
            // The model is encoded in memory first; if that fails, the second call is not made and
            // nothing is written. Either failure raises ValueError with its text.
            if (!ZelMarshEncodeImplicitModel(*s.Model, bytes, error) ||
                !ZelMarshOutputFile::WriteWhole(path, bytes, error))
              throw py::value_error(error);
          },
          py::arg("path"), "Writes the model file `marsh surfaces` reads.");

  // pybind11 pairs these names with Fit's parameters by position, not by name: "step" labels the
  // ninth parameter. A parameter added to or moved in Fit needs the same change here.
  m.def("implicit", &Fit, py::arg("points"), py::arg("surfaces"), py::arg("orientation_points"),
        py::kw_only(), py::arg("normals") = py::none(), py::arg("dips") = py::none(),
        py::arg("azimuths") = py::none(), py::arg("polarity") = py::none(),
        py::arg("stratigraphy") = py::none(), py::arg("step") = 0.0, py::arg("gradient") = 1.0,
        py::arg("order") = 3, py::arg("confusion") = 0.0,
        R"doc(Fits an implicit model: a scalar field s whose level sets are the surfaces.

points (n, 3) lie on the surfaces named by surfaces (n names); orientations at
orientation_points (m, 3) are normals (m, 3) pointing to the younger side, or dips and
azimuths (m,) in degrees (azimuth of the dip direction, clockwise from north = +y) with an
optional polarity (m,) of 1 or -1 (overturned). stratigraphy lists every surface once, oldest
first; step > 0 then fixes s between consecutive surfaces. gradient is |grad s| at the
orientations; order the polyharmonic kernel's (3: r^3). Input the model refuses (a surface with
one point, no orientation, conflicting orientations at one point, unknown names, NaN) raises
ValueError with the reason.)doc");
  m.def(
      "load_implicit",
      [](const std::string& path) {
        std::string error;
        std::unique_ptr<ZelMathImplicitModel> model = ZelMarshLoadImplicitModel(path, error);
        // A null pointer is the loader's sign of failure, so a file that cannot be opened and one
        // that cannot be decoded both raise ValueError here.
        if (!model) throw py::value_error(error);
        return ZelPyImplicitModel{std::shared_ptr<ZelMathImplicitModel>(std::move(model))};
      },
      py::arg("path"), "Reads a model file of ImplicitModel.save or `marsh implicit`.");
  m.def(
      "implicit_example",
      [](const std::string& name) {
        ZelImplicitExample e;
        if (!ZelImplicitExample::Get(name, e)) ZelPyValueError("unknown example '" + name + "'");
        py::array_t<double> p({static_cast<py::ssize_t>(e.Interfaces.size()), py::ssize_t(3)});
        py::list s;
        // Points and names are filled in one loop, which keeps row i of the array and entry i of
        // the list together, as Fit expects them.
        for (std::size_t i = 0; i < e.Interfaces.size(); ++i) {
          for (int a = 0; a < 3; ++a) p.mutable_data()[3 * i + a] = e.Interfaces[i].Point[a];
          s.append(e.Interfaces[i].Surface);
        }
        py::array_t<double> q({static_cast<py::ssize_t>(e.Orientations.size()), py::ssize_t(3)});
        py::array_t<double> n({static_cast<py::ssize_t>(e.Orientations.size()), py::ssize_t(3)});
        for (std::size_t i = 0; i < e.Orientations.size(); ++i)
          for (int a = 0; a < 3; ++a) {
            q.mutable_data()[3 * i + a] = e.Orientations[i].Point[a];
            n.mutable_data()[3 * i + a] = e.Orientations[i].Normal[a];
          }
        py::dict d;
        // The keys match the argument names of implicit, except "box", which is in the order that
        // the box argument of meshes takes. Remove it before passing the dict on as keywords.
        d["points"] = p;
        d["surfaces"] = s;
        d["orientation_points"] = q;
        d["normals"] = n;
        d["stratigraphy"] = e.Stratigraphy;
        d["box"] = py::make_tuple(e.Box[0], e.Box[1], e.Box[2], e.Box[3], e.Box[4], e.Box[5]);
        return d;
      },
      py::arg("name"),
      "An embedded example ('layercake', 'fold', 'fault-west', 'fault-east') as the arrays "
      "implicit takes.");
  m.def("write_mesh", &WriteMesh, py::arg("path"), py::arg("vertices"), py::arg("faces"),
        py::kw_only(), py::arg("name") = "surface", py::arg("level") = 0.0, py::arg("format") = "",
        "Writes a mesh as OBJ, binary PLY, VTP or TSurf (format, or the path's extension).");
}
