// zelmarsh.KDTree: the library's k-d tree behind the conventions of scipy.spatial.cKDTree
// (Euclidean distances, not squared ones; int64 indices; missing neighbours as (inf, n)).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "ZelK3DTree.h"
#include "ZelPyArrays.h"
#include "ZelPyModule.h"
#include "ZelThreadSettings.h"

namespace py = pybind11;

namespace {

// Fewer query points than this per thread are not worth a thread.
constexpr std::size_t kQueriesPerThread = 1024;

// Runs body(i) for i in [0, n) on up to `threads` threads (0: the library-wide count), in
// blocks.
template <class Body>
void ParallelFor(std::size_t n, int threads, const Body& body) {
  // The count is limited to one thread per full 1024 items and is at least 1. With 8 threads asked
  // for, 5000 items give 5000 / 1024 = 4 threads, and 1000 items give 0, raised to 1, so the
  // calling thread does the work alone.
  int t = threads > 0 ? threads : ZelGetNumberOfThreads();
  t = static_cast<int>(
      std::min<std::size_t>(std::max(1, t), std::max<std::size_t>(1, n / kQueriesPerThread)));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      // Each fetch_add hands out a block no other thread gets, so no lock is needed and a slow
      // block does not hold up the rest. The counter may run past n; a thread that draws such a
      // start just leaves. For n = 600 the blocks start at 0, 256 and 512, the last ending at 600.
      const std::size_t first = next.fetch_add(256);
      if (first >= n) return;
      const std::size_t last = std::min(n, first + 256);
      for (std::size_t i = first; i < last; ++i) body(i);
    }
  };
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread is one of the t workers.
  for (int k = 1; k < t; ++k) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the started ones and this one share the blocks
    }
  }
  work();
  // The workers use next and body by reference, so they must be finished before this function
  // returns.
  for (std::thread& w : workers) w.join();
}

class ZelPyKDTree {
 public:
  // Copies the coordinates first, with the GIL held, and then builds the tree from the copy
  // without it. Later changes to the numpy array therefore do not reach the tree.
  explicit ZelPyKDTree(py::handle object) {
    const ZelPyPoints p = ZelPyPointArray(object, "points", false, true);
    _Points.resize(p.Count);
    for (std::size_t i = 0; i < p.Count; ++i)
      _Points[i] = {p.Data()[3 * i], p.Data()[3 * i + 1], p.Data()[3 * i + 2]};
    // The limit is that of a 32-bit signed index, and it is tested before the tree is built.
    if (_Points.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
      ZelPyValueError("points: too many points for the tree");
    // With no points _Tree stays null. The queries test for that and answer with missing
    // neighbours, a zero count or an empty list.
    if (!_Points.empty()) {
      py::gil_scoped_release release;
      // Not rearranged: that variant announces itself on the standard output.
      _Tree = std::make_unique<ZelK3DTree>(_Points, false);
      // Query copies neighbours in the order the tree delivers them, so its promise of increasing
      // distance rests on this flag.
      _Tree->sort_results = true;
    }
  }

  std::size_t Size() const { return _Points.size(); }

  py::array Data() const {
    py::array_t<double> out({static_cast<py::ssize_t>(_Points.size()), py::ssize_t(3)});
    // Taking the address of the first coordinate needs at least one point. The single copy relies
    // on the points lying side by side as three doubles each.
    if (!_Points.empty())
      std::copy(&_Points[0][0], &_Points[0][0] + 3 * _Points.size(), out.mutable_data());
    return out;
  }

  // Fills two (m, k) blocks, distances and indices, row by row, and trims their axes at the end.
  // Arguments are checked and the arrays allocated while the GIL is held; the parallel part only
  // writes through raw pointers.
  py::tuple Query(py::handle x, int k, const std::optional<int>& threads) const {
    if (k < 1) ZelPyValueError("k: expected a number of neighbours >= 1, got " + std::to_string(k));
    const int workers = ZelPyThreads(threads);
    const ZelPyPoints q = ZelPyPointArray(x, "x", true, true);
    const std::size_t m = q.Count, kk = static_cast<std::size_t>(k);
    py::array_t<double> d({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    py::array_t<int64_t> idx({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    double* dOut = d.mutable_data();
    int64_t* iOut = idx.mutable_data();
    {
      py::gil_scoped_release release;
      const double* data = q.Data();
      // Query point i writes only to entries i * kk up to i * kk + kk - 1, so threads never share
      // an output element.
      ParallelFor(m, workers, [&](std::size_t i) {
        std::size_t found = 0;
        if (_Tree) {
          ZelK3DTreeResultVector result;
          _Tree->n_nearest({data[3 * i], data[3 * i + 1], data[3 * i + 2]}, k, result);
          found = std::min(kk, result.size());
          for (std::size_t j = 0; j < found; ++j) {
            // The tree returns squared distances.
            dOut[i * kk + j] = std::sqrt(result[j].dis);
            iOut[i * kk + j] = result[j].idx;
          }
        }
        // Pads the row when fewer than k neighbours were found. With 3 points and k = 5, columns 3
        // and 4 get distance inf and index 3, one past the last valid index.
        for (std::size_t j = found; j < kk; ++j) {
          dOut[i * kk + j] = std::numeric_limits<double>::infinity();
          iOut[i * kk + j] = static_cast<int64_t>(_Points.size());
        }
      });
    }
    // cKDTree's shapes: k = 1 drops the neighbour axis, one query point drops the point axis.
    py::object dr = d, ir = idx;
    if (k == 1) {
      dr = d.attr("reshape")(static_cast<py::ssize_t>(m));
      ir = idx.attr("reshape")(static_cast<py::ssize_t>(m));
    }
    // Taking item 0 turns (1, k) into (k,). After k = 1 has already dropped its axis, it turns
    // (1,) into a scalar.
    if (q.Single) {
      dr = dr.attr("__getitem__")(0);
      ir = ir.attr("__getitem__")(0);
    }
    return py::make_tuple(dr, ir);
  }

  // Squared radii, one per query point (negative: no point).
  std::vector<double> Radii(py::handle r, std::size_t m) const {
    ZelPyDoubles a = ZelPyRealArray(r, "r");
    // A number without dimensions serves each query point; otherwise one radius per point is
    // required, so an array of length 1 does not spread over several points.
    if (a.ndim() != 0 && !(a.ndim() == 1 && static_cast<std::size_t>(a.shape(0)) == m))
      ZelPyValueError("r: expected a number or shape (" + std::to_string(m) + ",), got " +
                      ZelPyShape(a));
    std::vector<double> r2(m);
    for (std::size_t i = 0; i < m; ++i) {
      const double v = a.data()[a.ndim() == 0 ? 0 : i];
      // NaN has to be caught here, because v < 0.0 is false for it and it would go on as a radius.
      if (std::isnan(v)) ZelPyValueError("r: row " + std::to_string(i) + " is not a number");
      // Squaring would turn a radius of -2 into 4 and find points, so negative radii are marked
      // with -1 instead, which the callers skip.
      r2[i] = v < 0.0 ? -1.0 : v * v;
    }
    return r2;
  }

  // Asks the tree only for the number of hits, so no index list is built. Each query point has its
  // own slot in the output.
  py::object Count(py::handle x, py::handle r, const std::optional<int>& threads) const {
    const int workers = ZelPyThreads(threads);
    const ZelPyPoints q = ZelPyPointArray(x, "x", true, true);
    const std::vector<double> r2 = Radii(r, q.Count);
    py::array_t<int64_t> counts(static_cast<py::ssize_t>(q.Count));
    int64_t* out = counts.mutable_data();
    {
      py::gil_scoped_release release;
      const double* data = q.Data();
      ParallelFor(q.Count, workers, [&](std::size_t i) {
        out[i] = (!_Tree || r2[i] < 0.0)
                     ? 0
                     : _Tree->r_count({data[3 * i], data[3 * i + 1], data[3 * i + 2]}, r2[i]);
      });
    }
    if (q.Single) return counts.attr("__getitem__")(0);
    return std::move(counts);
  }

  // With returnLength the work goes to Count, which keeps the two Python methods in agreement.
  // Otherwise the hits are gathered in C++ vectors during the parallel part, since numpy arrays
  // may only be created with the GIL held.
  py::object Ball(py::handle x, py::handle r, bool returnLength,
                  const std::optional<int>& threads) const {
    if (returnLength) return Count(x, r, threads);
    const int workers = ZelPyThreads(threads);
    const ZelPyPoints q = ZelPyPointArray(x, "x", true, true);
    const std::vector<double> r2 = Radii(r, q.Count);
    std::vector<std::vector<int64_t>> lists(q.Count);
    {
      py::gil_scoped_release release;
      const double* data = q.Data();
      ParallelFor(q.Count, workers, [&](std::size_t i) {
        if (!_Tree || r2[i] < 0.0) return;
        ZelK3DTreeResultVector result;
        _Tree->r_nearest({data[3 * i], data[3 * i + 1], data[3 * i + 2]}, r2[i], result);
        std::vector<int64_t>& l = lists[i];
        l.reserve(result.size());
        for (const ZelK3DTreeResult& e : result) l.push_back(e.idx);
        // The tree's own sorting is by distance; the result is promised in increasing index.
        std::sort(l.begin(), l.end());
      });
    }
    auto toArray = [](const std::vector<int64_t>& l) {
      py::array_t<int64_t> a(static_cast<py::ssize_t>(l.size()));
      std::copy(l.begin(), l.end(), a.mutable_data());
      return a;
    };
    if (q.Single) return toArray(lists[0]);
    // The object array is created empty and filled one element at a time. Building it from a list
    // would let numpy merge arrays of equal length into one two-dimensional array.
    py::object out = py::module_::import("numpy").attr("empty")(static_cast<py::ssize_t>(q.Count),
                                                                py::arg("dtype") = "object");
    for (std::size_t i = 0; i < q.Count; ++i)
      out.attr("__setitem__")(static_cast<py::ssize_t>(i), toArray(lists[i]));
    return out;
  }

 private:
  ZelK3DTree::PointArray _Points;     // the tree reads these: never changed after construction
  std::unique_ptr<ZelK3DTree> _Tree;  // null for no point
};

}  // namespace

void ZelPyBindKDTree(py::module_& m) {
  py::class_<ZelPyKDTree>(m, "KDTree",
                          R"doc(A k-d tree over 3-D points, queried like scipy.spatial.cKDTree.

KDTree(points): points an (n, 3) array (copied; n may be 0). Queries release the GIL and
spread large query arrays over the cores (threads=None: the library-wide setting, 0: every core,
or a count).)doc")
      .def(py::init<py::handle>(), py::arg("points"))
      .def_property_readonly("n", &ZelPyKDTree::Size, "number of points")
      .def_property_readonly("data", &ZelPyKDTree::Data, "copy of the points, (n, 3)")
      .def("__len__", &ZelPyKDTree::Size)
      .def("query", &ZelPyKDTree::Query, py::arg("x"), py::arg("k") = 1, py::kw_only(),
           py::arg("threads") = py::none(),
           R"doc(The k nearest points to each query point.

x: (m, 3) array or one point (3,); k >= 1 (default 1). Returns (d, i): Euclidean distances
(float64) and indices (int64) in increasing distance, shaped (m, k), or (m,) for k = 1; without
the m axis for one point. Missing neighbours (k > n) have distance inf and index n. Among equal
distances the order of the indices is not specified.)doc")
      .def("query_ball_point", &ZelPyKDTree::Ball, py::arg("x"), py::arg("r"), py::kw_only(),
           py::arg("return_length") = false, py::arg("threads") = py::none(),
           R"doc(Indices of the points within distance r (inclusive) of each query point.

x: (m, 3) or one point (3,); r: a number or one per query point, (m,). Returns for one point an
int64 array of indices in increasing order, for m points an object array of m such arrays;
with return_length=True the counts instead (int64, (m,) or one number). A negative r finds
nothing.)doc")
      .def("count", &ZelPyKDTree::Count, py::arg("x"), py::arg("r"), py::kw_only(),
           py::arg("threads") = py::none(),
           R"doc(Number of points within distance r (inclusive) of each query point: the same as
query_ball_point(x, r, return_length=True), without building the index lists.)doc");
}
