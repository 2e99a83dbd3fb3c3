// The Python module `zelmarsh`: fitting, evaluation, records and the k-d tree of the library on
// numpy arrays.
#include "ZelPyModule.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ZelMarshModelFile.h"
#include "ZelMarshEvaluation.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelPyArrays.h"
#include "ZelPyFunction.h"
#include "ZelPyInterrupt.h"
#include "ZelPyTrace.h"
#include "ZelThreadSettings.h"

namespace py = pybind11;

namespace {

// The LibraryError class, null until the module's initialisation creates it. The module holds its
// own reference beside this one.
PyObject* gLibraryError = nullptr;

// Strips each line and drops empty ones.
std::string TidyTrace(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const std::size_t a = line.find_first_not_of(" \t\r");
    const std::size_t b = line.find_last_not_of(" \t\r");
    // A line of blanks gives npos for both searches, so one test covers it. "  a \n\n b" becomes
    // "a\nb": the line break is added before a kept line, which leaves none at the end.
    if (a != std::string::npos) {
      if (!out.empty()) out += '\n';
      out += line.substr(a, b - a + 1);
    }
    start = end + 1;
  }
  return out;
}

// The shape of an evaluation's result: the leading m axis, then `tail`; one point drops m.
py::object Shaped(py::array_t<double>& out, const ZelPyPoints& x, std::vector<py::ssize_t> tail) {
  // For 5 points and a tail of {3, 3} the flat array of 45 numbers becomes (5, 3, 3); for one
  // point it becomes (3, 3).
  std::vector<py::ssize_t> shape;
  if (!x.Single) shape.push_back(static_cast<py::ssize_t>(x.Count));
  shape.insert(shape.end(), tail.begin(), tail.end());
  py::object r = out.attr("reshape")(py::tuple(py::cast(shape)));
  // The shape is empty only for a single point with a scalar result, where item() gives a Python
  // float instead of an array without dimensions.
  if (shape.empty()) return r.attr("item")();
  return r;
}

// `count` derivatives of f at the points of `object`: a (m, components * count) block.
py::array_t<double> EvaluateBlock(const ZelPyFunction& f, const ZelPyPoints& x, int count,
                                  const int* dx, const int* dy, const int* dz,
                                  const std::optional<int>& threads) {
  // The thread count is checked before the output is allocated. The poll is declared outside the
  // block below so that it outlives the GIL release: its exception can only be raised once the GIL
  // is back.
  const int workers = ZelPyThreads(threads);
  // One flat array, which Shaped later gives its axes. The gradient of a vector function needs 3
  // components times 3 derivatives, 9 numbers per point.
  py::array_t<double> out(static_cast<py::ssize_t>(x.Count) * f.Components() * count);
  ZelPyEvalResult result;
  std::string trace;
  ZelPyInterruptPoll poll;
  {
    py::gil_scoped_release release;
    ZelPyInterruptPoll::Scope scope(poll);
    ZelPyTraceCapture capture;
    result = f.Evaluate(x.Data(), x.Count, count, dx, dy, dz, out.mutable_data(), workers);
    // Fetched while the capture is alive. At the end of the block the capture and the scope end
    // first, and the GIL is taken back last.
    trace = capture.Text();
  }
  ZelPyLogTrace(trace);
  // Comes before the test of the result code, so that Ctrl-C surfaces as KeyboardInterrupt even
  // when the stopped evaluation also returned an error.
  poll.RaiseIfInterrupted();
  if (result.Code != 0)
    ZelPyRaiseLibraryError("evaluation failed at point " + std::to_string(result.FailedIndex),
                           result.Code, trace);
  return out;
}

// Shared by load, from_bytes and unpickling. With bytes null, name is the path to read; otherwise
// name is the label passed along with the bytes, such as "<pickle>".
std::unique_ptr<ZelPyFunction> FromRecord(const std::vector<unsigned char>* bytes,
                                          const std::string& name, std::optional<bool> scalar) {
  ZelMathMarshFunction* function = nullptr;
  std::string error, trace;
  ZelMarshModelHeader header;
  {
    py::gil_scoped_release release;
    ZelPyTraceCapture capture;
    function = bytes ? ZelMarshModelFile::LoadBytes(*bytes, name, header, error)
                     : ZelMarshModelFile::Load(name, header, error);
    trace = capture.Text();
  }
  ZelPyLogTrace(trace);
  if (!function) {
    // The loader reports failure only as text, so its wording decides the exception type: these
    // three phrases mean the file could not be read and give OSError, while other failures give
    // ValueError. Changing the loader's messages changes what Python callers catch. Bytes in
    // memory never count as unreadable.
    const bool unreadable = !bytes && (error.find(": cannot open") != std::string::npos ||
                                       error.find(": cannot read") != std::string::npos ||
                                       error.find(": read error") != std::string::npos);
    if (unreadable) {
      PyErr_SetString(PyExc_OSError, error.c_str());
      throw py::error_already_set();
    }
    throw py::value_error(error);
  }
  // An explicit argument wins, even False against a record marked scalar. Without one, the
  // header's flag is enough, and the function itself is examined only when that flag is not set.
  const bool isScalar =
      scalar ? *scalar : header.ScalarField || ZelPyFunction::LooksScalar(*function);
  return std::make_unique<ZelPyFunction>(function, isScalar);
}

py::bytes ToBytes(const ZelPyFunction& f) {
  std::vector<unsigned char> bytes;
  std::string error;
  // The encoder returns only a message, so the library's internal failure code is supplied here,
  // with an empty trace.
  if (!f.ToBytes(bytes, error)) ZelPyRaiseLibraryError(error, ZelMathMarsh_InternalFailure, "");
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Makes a C++ copy, which FromRecord can read after it has released the GIL. The length comes from
// the bytes object, so zero bytes inside the record are kept.
std::vector<unsigned char> BytesOf(const py::bytes& data) {
  const std::string s = data;
  return std::vector<unsigned char>(s.begin(), s.end());
}

// The cast removes const only because DownCast takes a non-const pointer; the callers just read.
// They also allow for null, answering order 0, scale 1 and an infinite radius.
const ZelMathMarshFunctionImp* Imp(const ZelPyFunction& f) {
  return ZelMathMarshFunctionImp::DownCast(const_cast<ZelMathMarshFunction*>(&f.Get()));
}

// Seconds of each of `repeats` evaluations of the values at `points` from C++, the calls the
// binding is measured against: engine "tool" is the marsh tool's evaluation on vectors of the
// library's points (ZelMarshEvaluate: what a C++ caller of the tool's code gets), engine
// "module" the module's evaluation on a C++ copy of the coordinates (the binding minus
// Python). Both run on the library's many-points entry point.
std::vector<double> NativeEvaluateSeconds(const ZelPyFunction& f, py::handle points, int threads,
                                          int repeats, const std::string& engine) {
  if (engine != "tool" && engine != "module") ZelPyValueError("engine: 'tool' or 'module'");
  const ZelPyPoints x = ZelPyPointArray(points, "points", false, false);
  // Both input forms are prepared before the first clock reading, so the conversion is not part of
  // the measured times.
  std::vector<ZelMathVector> in(x.Count);
  for (std::size_t i = 0; i < x.Count; ++i)
    in[i] = ZelMathVector(x.Data()[3 * i], x.Data()[3 * i + 1], x.Data()[3 * i + 2]);
  const std::vector<double> coordinates(x.Data(), x.Data() + 3 * x.Count);
  std::vector<double> seconds;
  // Stays in force until the function ends; pybind11 turns the returned vector into a Python list
  // after the GIL is back. With repeats at 0 or below, the list is empty.
  py::gil_scoped_release release;
  ZelPyTraceCapture capture;
  std::vector<ZelMathVector> values;
  std::vector<double> out;
  const int zero = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (engine == "tool") {
      ZelMarshEvaluate(f.Get(), in, ZelMarshDerivative(), values, threads, nullptr, nullptr);
    } else {
      // Lies inside the timed part. The first round allocates the output, while later rounds reuse
      // its memory and only fill it with zeros.
      out.assign(x.Count * static_cast<std::size_t>(f.Components()), 0.0);
      f.Evaluate(coordinates.data(), x.Count, 1, &zero, &zero, &zero, out.data(), threads);
    }
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

const char* kFunctionDoc =
    R"doc(A fitted radial-basis function (from zelmarsh.fit, load or from_bytes).

f(x) evaluates it at an (m, 3) array (or one point (3,)): (m,) values for a scalar function,
(m, 3) for a vector function. Evaluations release the GIL and spread over the cores for large
arrays (threads=None: every core; a number: at most that many threads); results are the same
for every thread count, and several Python threads may evaluate one Function at once.
threads=None follows the library-wide setting (zelmarsh.set_threads, else ZEL_NUM_THREADS, else
every core).
Functions pickle (through the library's own record) and never change after creation.)doc";

}  // namespace

// Needs the GIL, since it creates and sets a Python exception. It does not return: it builds the
// instance by hand because the code and trace attributes have to be attached before it is raised.
void ZelPyRaiseLibraryError(const std::string& what, int code, const std::string& trace) {
  const std::string tidy = TidyTrace(trace);
  // With the code 3 and a trace of one line "bad row", the message "fit" becomes "fit (code 3):"
  // followed by that line. A trace that is blank after tidying adds nothing.
  std::string message = what + " (code " + std::to_string(code) + ")";
  if (!tidy.empty()) message += ":\n" + tidy;
  py::object cls = py::reinterpret_borrow<py::object>(gLibraryError);
  py::object error = cls(message);
  error.attr("code") = code;
  error.attr("trace") = tidy;
  PyErr_SetObject(gLibraryError, error.ptr());
  throw py::error_already_set();
}

// None is replaced by the library-wide count at the time of the call, so a later set_threads
// affects following calls only. Zero is passed on unchanged, and negative counts are refused.
int ZelPyThreads(const std::optional<int>& threads) {
  if (!threads) return ZelGetNumberOfThreads();
  if (*threads < 0)
    ZelPyValueError("threads: expected None or a count >= 0, got " + std::to_string(*threads));
  return *threads;
}

// Binds the Function class and then the module functions that create one or set the threads. The
// evaluation methods share one pattern: check the points, fill a flat block with EvaluateBlock,
// then let Shaped set the axes by whether the function is scalar.
void ZelPyBindFunction(py::module_& m) {
  py::class_<ZelPyFunction>(m, "Function", kFunctionDoc)
      .def(
          "__call__",
          [](const ZelPyFunction& f, py::handle x, std::optional<int> threads) {
            const ZelPyPoints p = ZelPyPointArray(x, "x", true, true);
            const int zero = 0;
            py::array_t<double> out = EvaluateBlock(f, p, 1, &zero, &zero, &zero, threads);
            if (f.IsScalar()) return Shaped(out, p, {});
            return Shaped(out, p, {3});
          },
          py::arg("x"), py::kw_only(), py::arg("threads") = py::none(),
          "Values at x ((m, 3) or (3,)): (m,) for a scalar function, (m, 3) for a vector one.")
      .def(
          "gradient",
          [](const ZelPyFunction& f, py::handle x, std::optional<int> threads) {
            const ZelPyPoints p = ZelPyPointArray(x, "x", true, true);
            // The three derivatives are read down the columns: entry 0 is (1, 0, 0), which is
            // d/dx, entry 1 is d/dy and entry 2 is d/dz. Their order fixes the last axis of the
            // result.
            const int dx[3] = {1, 0, 0}, dy[3] = {0, 1, 0}, dz[3] = {0, 0, 1};
            py::array_t<double> out = EvaluateBlock(f, p, 3, dx, dy, dz, threads);
            if (f.IsScalar()) return Shaped(out, p, {3});
            return Shaped(out, p, {3, 3});
          },
          py::arg("x"), py::kw_only(), py::arg("threads") = py::none(),
          "First derivatives at x: (m, 3) for a scalar function; (m, 3, 3) for a vector one, "
          "[:, i, j] = d f_i / d x_j.")
      .def(
          "derivative",
          [](const ZelPyFunction& f, py::handle x, std::vector<int> order,
             std::optional<int> threads) {
            // The length has to be tested first, because the other conditions index the vector. An
            // order of (1, 0, 2) asks for one derivative in x and two in z; (0, 0, 0) gives the
            // values.
            if (order.size() != 3 || order[0] < 0 || order[1] < 0 || order[2] < 0)
              ZelPyValueError("order: expected three orders (i, j, k) >= 0");
            const ZelPyPoints p = ZelPyPointArray(x, "x", true, true);
            py::array_t<double> out =
                EvaluateBlock(f, p, 1, &order[0], &order[1], &order[2], threads);
            if (f.IsScalar()) return Shaped(out, p, {});
            return Shaped(out, p, {3});
          },
          py::arg("x"), py::arg("order"), py::kw_only(), py::arg("threads") = py::none(),
          "The partial derivative d^(i+j+k) f / dx^i dy^j dz^k at x, order = (i, j, k); shaped "
          "as the values. Derivatives of total order above 7 are zero.")
      .def(
          "save",
          [](const ZelPyFunction& f, const std::string& path) {
            std::string error, trace;
            bool saved = false;
            {
              py::gil_scoped_release release;
              ZelPyTraceCapture capture;
              ZelMarshModelOptions options;
              // Stores the scalar flag with the file, so that a later load without an explicit
              // argument finds it in the header.
              options.ScalarField = f.IsScalar();
              saved = ZelMarshModelFile::Save(f.Get(), path, error, nullptr, options);
              trace = capture.Text();
            }
            ZelPyLogTrace(trace);
            if (!saved) {
              // The error is set by hand because the Python exception wanted here is OSError; the
              // throw then passes it on through pybind11.
              PyErr_SetString(PyExc_OSError, error.c_str());
              throw py::error_already_set();
            }
          },
          py::arg("path"),
          "Writes the function as a MODEL file (the format of `marsh fit`), whole or not at "
          "all. Raises OSError when the file cannot be written.")
      .def("to_bytes", &ToBytes, "The MODEL file's bytes (stream header and record).")
      .def_property_readonly("is_scalar", &ZelPyFunction::IsScalar,
                             "True when the values are scalars ((m,) results)")
      .def_property_readonly(
          "order", [](const ZelPyFunction& f) { return Imp(f) ? Imp(f)->GetOrder() : 0; },
          "order of the polynomial part (2: degree 1)")
      .def_property_readonly("kernel", &ZelPyFunction::KernelName,
                             "'builtin', 'wu', 'wendland', 'asymptotic' or 'element'")
      .def_property_readonly(
          "n_sources", [](const ZelPyFunction& f) { return f.Get().GetNumberOfSources(); },
          "number of kernel centres (constraints after merging)")
      .def_property_readonly(
          "centre",
          [](const ZelPyFunction& f) {
            ZelMathVector c;
            f.Get().GetCenter(c);
            py::array_t<double> out(3);
            for (int i = 0; i < 3; ++i) out.mutable_data()[i] = c[i];
            return out;
          },
          "centre of the normalised coordinates, (3,)")
      .def_property_readonly(
          "scale", [](const ZelPyFunction& f) { return Imp(f) ? Imp(f)->GetScale() : 1.0; },
          "scale of the normalised coordinates: x' = (x - centre) * scale")
      .def_property_readonly(
          "radius",
          [](const ZelPyFunction& f) {
            const ZelMathMarshFunctionImp* imp = Imp(f);
            // The radius is read only when the implementation is known and its kernel is compact;
            // the order of the tests keeps a null pointer from being used.
            return imp && imp->IsCompact() ? imp->GetRadius(false)
                                           : std::numeric_limits<double>::infinity();
          },
          "support radius of a compact kernel in world units; inf otherwise")
      .def("__repr__",
           [](const ZelPyFunction& f) {
             const ZelMathMarshFunctionImp* imp = Imp(f);
             return "<zelmarsh.Function: " + std::to_string(f.Get().GetNumberOfSources()) +
                    " sources, kernel " + f.KernelName() + ", order " +
                    std::to_string(imp ? imp->GetOrder() : 0) + ", " +
                    (f.IsScalar() ? "scalar" : "vector") + ">";
           })
      .def(py::pickle(
          [](const ZelPyFunction& f) { return py::make_tuple(ToBytes(f), f.IsScalar()); },
          [](py::tuple state) {
            // The state is the pair written above: the record's bytes and the scalar flag. The
            // flag is passed on explicitly, so a restored function keeps its kind even where the
            // record alone would suggest the other.
            if (state.size() != 2) throw py::value_error("Function: bad pickled state");
            const std::vector<unsigned char> bytes = BytesOf(state[0].cast<py::bytes>());
            return FromRecord(&bytes, "<pickle>", state[1].cast<bool>());
          }));

  m.def(
      "load",
      [](const std::string& path, std::optional<bool> scalar) {
        // The null pointer selects reading from the path.
        return FromRecord(nullptr, path, scalar);
      },
      py::arg("path"), py::kw_only(), py::arg("scalar") = py::none(),
      R"doc(Reads a MODEL file (written by Function.save or `marsh fit`).

scalar=None decides from the record: a function whose three components agree is scalar. A model
of `marsh fit` holds the displacement f of phi(x) = x + f(x). Raises OSError when the file
cannot be read, ValueError when it holds no valid function (truncated, corrupt, foreign).)doc");
  m.def(
      "from_bytes",
      [](py::bytes data, std::optional<bool> scalar) {
        const std::vector<unsigned char> bytes = BytesOf(data);
        return FromRecord(&bytes, "<bytes>", scalar);
      },
      py::arg("data"), py::kw_only(), py::arg("scalar") = py::none(),
      "The function of bytes from Function.to_bytes (or of a MODEL file); as load.");
  m.def(
      "set_threads", [](std::optional<int> n) { ZelSetNumberOfThreads(n ? *n : -1); }, py::arg("n"),
      "Sets the library-wide number of worker threads that threads=None means: n >= 1, 0 for one "
      "per core, None to forget the setting (the environment variable ZEL_NUM_THREADS then "
      "decides; unset: one per core).");
  m.def("get_threads", &ZelGetNumberOfThreads,
        "The library-wide number of worker threads (at least 1).");
  m.def("_native_evaluate_seconds", &NativeEvaluateSeconds, py::arg("function"), py::arg("points"),
        py::arg("threads") = 0, py::arg("repeats") = 1, py::arg("engine") = "tool",
        "Benchmark anchor: seconds of each C++ evaluation of the values at the points "
        "(engine 'tool': the marsh tool's evaluator; 'module': this module's, without Python).");
}

// The name given here must equal the name of the extension file, since Python looks for an
// initialisation function built from it.
PYBIND11_MODULE(zelmarsh, m) {
  m.doc() = R"doc(Radial-basis-function fitting and evaluation in 3-D on numpy arrays.

  f = zelmarsh.fit(points, values)          # points (n, 3); values (n,) or (n, 3)
  y = f(x)                                  # x (m, 3) -> (m,) or (m, 3)
  g = f.gradient(x)                         # (m, 3) or (m, 3, 3)
  tree = zelmarsh.KDTree(points); d, i = tree.query(x, k=4)

Traces of the library go to logging.getLogger('zelmarsh') (level INFO).)doc";
  // Created before the bindings, so the class exists by the time a bound function can fail. It
  // derives from RuntimeError, so callers that catch that also catch library failures.
  gLibraryError = PyErr_NewExceptionWithDoc(
      "zelmarsh.LibraryError",
      "The library refused or failed an operation: .code is its return code, .trace what it "
      "wrote on its trace output during the call.",
      PyExc_RuntimeError, nullptr);
  // add_object takes a reference of its own, so the global pointer stays valid even if the
  // attribute is deleted from the module.
  m.add_object("LibraryError", py::handle(gLibraryError));
  ZelPyBindFunction(m);
  ZelPyBindFit(m);
  ZelPyBindKDTree(m);
  ZelPyBindImplicit(m);
}
