// drovak._core: the Python extension. It describes the arrays it is given
// (the 47 arguments, or the seeded layout's 39 and a seed and stream) to the
// one call path (gateway/call.hpp), creates the history as a NumPy array and
// reports Ctrl-C; it also exposes the argument table, the history's fields
// and states, the seeded draws and the numeric routines.
//
// The Python package (python/drovak) converts every argument to the element
// class and layout the call needs before it reaches this module; here an
// array of the right class is used in place, so that a Fortran-ordered
// float64 or int32 array reaches the engine without a copy.
#include "gateway/call.hpp"
#include "gateway/model.hpp"
#include "gateway/validate.hpp"

#include "drovak/checked_multiply.hpp"
#include "drovak/draws.hpp"
#include "drovak/numeric.hpp"
#include "drovak/panel.hpp"
#include "drovak/tables.hpp"

#include "face_tables.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
using namespace drovak;
using namespace drovak::gateway;

namespace {

// The data addresses the last call on this thread handed to the gateway, for
// the tests that check that no input was copied.
thread_local std::vector<std::uintptr_t> last_input_addresses;

// Calls inside the engine right now (with the GIL released), for the tests
// that check that other Python threads run meanwhile.
std::atomic<int> calls_running{0};

// Whether the package converts an array of this NumPy kind (bool, signed,
// unsigned, floating) to the class its argument needs.
bool converted_kind(char kind) {
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// NumPy's scalar types of the engine's two element classes, looked up once
// (with the GIL held).
PyTypeObject *numpy_scalar_type(const char *name) {
  return reinterpret_cast<PyTypeObject *>(
      py::object(py::module_::import("numpy").attr(name)).release().ptr());
}

// The element class of a scalar that a call reads as the 0-d array it
// makes, with no step of the package: double for a NumPy float64 or a
// Python float, int32 for a NumPy int32; none (false) for anything else.
bool scalar_class(PyObject *x, ElementType &type) {
  static PyTypeObject *const float64 = numpy_scalar_type("float64");
  static PyTypeObject *const int32 = numpy_scalar_type("int32");
  PyTypeObject *const t = Py_TYPE(x);
  if (t == float64 || t == &PyFloat_Type)
    type = ElementType::Double;
  else if (t == int32)
    type = ElementType::Int32;
  else
    return false;
  return true;
}

// NumPy's descriptors of the element classes the engine reads in place
// (float64, int32, uint64 in the machine's byte order), looked up once
// (with the GIL held). NumPy hands out one descriptor object per built-in
// class, so that an array of that class almost always refers to it: one
// that does is of that class without asking NumPy; any other descriptor is
// judged by NumPy (an equal one held elsewhere, another byte order).
struct EngineDescriptors {
  PyObject *float64, *int32, *uint64;
};
const EngineDescriptors &engine_descriptors() {
  static const EngineDescriptors d{
      py::dtype::of<double>().release().ptr(),
      py::dtype::of<std::int32_t>().release().ptr(),
      py::dtype::of<std::uint64_t>().release().ptr()};
  return d;
}

// The engine's class of an array whose descriptor is one of those above
// (false for any other descriptor, which may still be of that class).
bool engine_descriptor(PyObject *array, InputClass &cls) {
  const EngineDescriptors &e = engine_descriptors();
  const PyObject *d = py::detail::array_proxy(array)->descr;
  if (d == e.float64)
    cls = InputClass::Double;
  else if (d == e.int32)
    cls = InputClass::Int32;
  else if (d == e.uint64)
    cls = InputClass::UInt64;
  else
    return false;
  return true;
}

// The argument names as Python strings, made once (with the GIL held), to
// look a model's entries up by; interned, as Python's own names and the
// keys written in its source are, so that a lookup finds such a key by
// its identity.
const std::array<PyObject *, kArgumentCount> &argument_names() {
  static const std::array<PyObject *, kArgumentCount> names = [] {
    std::array<PyObject *, kArgumentCount> out{};
    for (std::size_t k = 0; k < kArgumentCount; ++k) {
      out[k] =
          PyUnicode_InternFromString(std::string(kArguments[k].name).c_str());
      if (out[k] == nullptr) // no memory: made again on the next call
        throw py::error_already_set();
    }
    return out;
  }();
  return names;
}

// The dimensions of one input, held here: in place up to kInlineRank of
// them (every shape of the argument table and more), on the heap beyond.
class InputDims {
public:
  static constexpr std::size_t kInlineRank = 8;

  std::span<const std::int64_t> set(const py::ssize_t *shape,
                                    std::size_t rank) {
    std::int64_t *out = inline_.data();
    if (rank > kInlineRank) { // more than the inline ones
      heap_.resize(rank);
      out = heap_.data();
    }
    for (std::size_t j = 0; j < rank; ++j)
      out[j] = shape[j];
    return {out, rank};
  }
  std::span<const std::int64_t> set(const std::vector<std::int64_t> &dims) {
    heap_ = dims;
    return heap_;
  }

private:
  std::array<std::int64_t, kInlineRank> inline_{};
  std::vector<std::int64_t> heap_;
};

// The inputs of one call, described for run_call. The arrays stay
// referenced (and their data alive) for as long as the call runs; the
// dimensions are copied, so that nothing of an input is read while the
// GIL is released but its element data. Nothing is allocated for the
// inputs a call uses in place (NumPy arrays of the engine's classes in its
// layout, and scalars of those classes, whose value is held here).
//
// Described for a check (before), each array of a kind the package
// converts is described with the class it will have, from its own
// dimensions, and nothing of it is copied or read; the sizes (arguments
// 2 to 7), which the checks read, must be converted already.
struct Inputs {
  static constexpr std::size_t kMax = kArgumentCount; // 47, the most taken

  std::size_t n = 0;
  std::array<py::object, kMax> keep;
  std::array<std::string, kMax> class_names;
  std::array<InputDims, kMax> dims;
  std::array<InputDesc, kMax> desc{};
  // The value of a scalar input (a float64 or an int32), which its
  // description points to.
  union Scalar {
    double float64;
    std::int32_t int32;
  };
  std::array<Scalar, kMax> scalars{};
  // How each input reaches the call when it is used as it is (ready_input):
  // as an ndarray of the ndarray type itself, or as a scalar whose value
  // is held here; none for any other (converted, copied, or refused).
  enum class Form : std::uint8_t { none, array, scalar };
  std::array<Form, kMax> form{};

  explicit Inputs(const py::sequence &args,
                  const CallLayout *before = nullptr) {
    n = std::min<std::size_t>(py::len(args), kMax);
    // The argument at each input position of the layout (null: a seed or
    // stream, or no check before conversion).
    std::array<const ArgumentInfo *, kArgumentCount> at{};
    if (before != nullptr)
      for (const ArgumentInfo &a : kArguments) {
        const int pos =
            before->position[static_cast<std::size_t>(a.number - 1)];
        if (pos > 0) // 0: a draw the seeded engine makes
          at[static_cast<std::size_t>(pos - 1)] = &a;
      }
    for (std::size_t k = 0; k < n; ++k)
      describe(args[k], k, at[k]);
  }
  // Only inputs the call uses as they are (an ndarray of the ndarray type
  // itself, a scalar): described up to the first that is not, where n
  // stops; nothing of that one or those after it is converted or copied.
  struct InPlaceOnly {};
  Inputs(const py::sequence &args, InPlaceOnly) {
    const std::size_t given = std::min<std::size_t>(py::len(args), kMax);
    for (; n < given; ++n)
      if (!in_place(args[n], n) || form[n] == Form::none)
        return;
  }
  Inputs(const Inputs &) = delete;
  Inputs &operator=(const Inputs &) = delete;

  std::span<const InputDesc> inputs() const { return {desc.data(), n}; }

  // Whether the inputs are those of the layout's arguments, each used as
  // it is and of its argument's class (as unready would name none of them).
  bool ready(const CallLayout &layout) const {
    if (n != static_cast<std::size_t>(layout.count)) // not every input
      return false;
    for (const ArgumentInfo &a : kArguments) {
      const int pos = layout.position[static_cast<std::size_t>(a.number - 1)];
      if (pos == 0) // a draw the seeded engine makes
        continue;
      const auto k = static_cast<std::size_t>(pos - 1);
      const InputClass want = a.type == ElementType::Double ? InputClass::Double
                                                            : InputClass::Int32;
      if (form[k] == Form::none || desc[k].cls != want)
        return false;
    }
    return true;
  }

  // A scalar of class t (scalar_class), its value held here as the 0-d
  // array it makes would hold it; false (nothing set) when Python does not
  // give its value.
  bool scalar(const py::object &obj, ElementType t, std::size_t k,
              const ArgumentInfo *as) {
    InputDesc &d = desc[k];
    if (t == ElementType::Double) {
      const double x = PyFloat_AsDouble(obj.ptr()); // a float (subclass)
      // -1.0 is also how Python says it failed: equal to it (never for
      // NaN, which is a value like any other) and an error set.
      if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      scalars[k].float64 = x;
      d.cls = InputClass::Double;
      d.class_name = "float64";
    } else {
      // NumPy's int32 as an integer (its __index__): within int32.
      const py::object index =
          py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
      const long long x = index ? PyLong_AsLongLong(index.ptr()) : -1;
      // Not given, or outside int32 (below its least or above its greatest;
      // never for an int32's value, nor for -1 with an error set): the 0-d
      // array's way instead.
      if (!index || PyErr_Occurred() ||
          x < std::numeric_limits<std::int32_t>::min() ||
          x > std::numeric_limits<std::int32_t>::max()) {
        PyErr_Clear();
        return false;
      }
      scalars[k].int32 = static_cast<std::int32_t>(x);
      d.cls = InputClass::Int32;
      d.class_name = "int32";
    }
    d.data = &scalars[k];
    form[k] = Form::scalar;
    keep[k] = obj;
    // Described for a check: a scalar that is no size as the class its
    // argument needs, as the package will convert it; nothing of it read.
    if (as != nullptr &&
        !(as->shape.rank == 0 && as->type == ElementType::Int32)) {
      const bool to_int32 = as->type == ElementType::Int32;
      d.cls = to_int32 ? InputClass::Int32 : InputClass::Double;
      d.class_name = to_int32 ? "int32" : "float64";
      d.data = nullptr;
      form[k] = Form::none;
    }
    return true;
  }

  // The usual input, described: a scalar of either class, its value held
  // here, or an array of an engine's class in its layout, read in place
  // and described from NumPy's own fields. False, with nothing set, for
  // any other.
  bool in_place(const py::object &obj, std::size_t k) {
    if (ElementType t; scalar_class(obj.ptr(), t))
      return scalar(obj, t, k, nullptr);
    const auto &api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(obj.ptr()))
      return false;
    const py::detail::PyArray_Proxy *p = py::detail::array_proxy(obj.ptr());
    constexpr int need = py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_ |
                         py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    InputClass cls;
    if ((p->flags & need) != need || !engine_descriptor(obj.ptr(), cls))
      return false; // not both flags, or not of an engine's class
    InputDesc &d = desc[k];
    d.cls = cls;
    d.class_name = cls == InputClass::Double  ? "float64"
                   : cls == InputClass::Int32 ? "int32"
                                              : "uint64";
    d.data = p->data;
    d.dims = dims[k].set(p->dimensions, static_cast<std::size_t>(p->nd));
    if (Py_TYPE(obj.ptr()) ==
        reinterpret_cast<PyTypeObject *>(api.PyArray_Type_))
      form[k] = Form::array; // no subclass, which the package converts
    keep[k] = obj;
    return true;
  }

  void describe(py::object obj, std::size_t k, const ArgumentInfo *as) {
    if (as == nullptr && in_place(obj, k))
      return;
    InputDesc &d = desc[k];
    if (ElementType t; scalar_class(obj.ptr(), t)) {
      if (as != nullptr && scalar(obj, t, k, as))
        return;
      // A scalar whose value Python did not give: as the 0-d array it
      // makes (kept below with the others).
      obj = py::array::ensure(obj);
    }
    if (!py::isinstance<py::array>(obj)) {
      // A sparse matrix (scipy.sparse) is described as sparse, with its
      // class and dimensions, so that the checks refuse it as such.
      if (py::hasattr(obj, "nnz") && py::hasattr(obj, "dtype") &&
          py::hasattr(obj, "shape")) {
        const py::dtype dt = py::dtype::from_args(obj.attr("dtype"));
        d.sparse = true;
        d.complex = dt.kind() == 'c';
        if (dt.is(py::dtype::of<double>()) || dt.kind() == 'f' ||
            dt.kind() == 'c')
          d.cls = InputClass::Double;
        class_names[k] = py::str(py::object(dt));
        std::vector<std::int64_t> shape;
        for (py::handle e :
             py::reinterpret_borrow<py::sequence>(obj.attr("shape")))
          shape.push_back(e.cast<std::int64_t>());
        d.dims = dims[k].set(shape);
      } else {
        class_names[k] = py::str(py::type::of(obj).attr("__name__"));
      }
      d.class_name = class_names[k];
      keep[k] = std::move(obj);
      return;
    }
    auto a = py::reinterpret_borrow<py::array>(obj);
    const bool size =
        as != nullptr && as->shape.rank == 0 && as->type == ElementType::Int32;
    if (as != nullptr && !size && converted_kind(a.dtype().kind())) {
      // As the package will convert it: the class only, no data.
      const bool to_int32 = as->type == ElementType::Int32;
      d.cls = to_int32 ? InputClass::Int32 : InputClass::Double;
      d.class_name = to_int32 ? "int32" : "float64";
      d.dims = dims[k].set(a.shape(), static_cast<std::size_t>(a.ndim()));
      keep[k] = std::move(a);
      return;
    }
    const bool is_double = py::isinstance<py::array_t<double>>(a);
    const bool is_int32 = py::isinstance<py::array_t<std::int32_t>>(a);
    const bool is_uint64 = py::isinstance<py::array_t<std::uint64_t>>(a);
    if (is_double || is_int32 || is_uint64) {
      // The engine reads column-major, aligned elements: anything else of
      // the right class is copied once into that layout.
      const int need = py::array::f_style;
      const bool aligned =
          (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
      if (!(a.flags() & need) || !aligned)
        a = py::module_::import("numpy").attr("require")(
            a, a.dtype(), py::make_tuple("F", "A"));
      d.cls = is_double  ? InputClass::Double
              : is_int32 ? InputClass::Int32
                         : InputClass::UInt64;
      d.data = a.data();
    } else if (a.dtype().kind() == 'c') {
      // Complex double is double data with an imaginary part (refused as
      // complex); other complex classes are of the wrong class.
      d.complex = true;
      if (a.dtype().itemsize() == 2 * static_cast<py::ssize_t>(sizeof(double)))
        d.cls = InputClass::Double;
    }
    // The class's name for messages: NumPy's own, made only for the classes
    // the engine does not read (no text work on a call's usual path).
    if (is_double)
      d.class_name = "float64";
    else if (is_int32)
      d.class_name = "int32";
    else if (is_uint64)
      d.class_name = "uint64";
    else
      d.class_name = class_names[k] = py::str(a.dtype());
    d.dims = dims[k].set(a.shape(), static_cast<std::size_t>(a.ndim()));
    keep[k] = std::move(a);
  }
};

// KeptHistories -- the last few histories the package's calls returned,
// held to be written again by a later call of the same shape once nothing
// else refers to them, as the native Octave entry does
// (gateway/history_cache.hpp: a history above the C library's mmap
// threshold is otherwise mapped, faulted in and zeroed afresh by every call
// of a loop).
//
// A kept array is written again only when this holds its only reference:
// no variable, container or view of the caller's (a view refers to its
// base) and no weak reference reaches it, and it is still writeable, so
// that writing into it changes nothing the caller can see. At most kKept of
// at most kMaxBytes each; a call of another shape lets go of those nobody
// refers to. Used with the GIL held only. The references are plain
// pointers that are never released at the process's end, when the
// interpreter may be gone.
class KeptHistories {
public:
  static constexpr std::size_t kKept = 2;
  static constexpr double kMaxBytes = 512.0 * 1024 * 1024;

  // take -- a kept array of this shape that nothing else refers to (taken
  // out of the cache), or None.
  py::object take(const std::vector<py::ssize_t> &shape) {
    py::object found = py::none();
    for (PyObject *&a : kept_) {
      if (a == nullptr || !unreferenced(a))
        continue;
      const auto h = py::reinterpret_borrow<py::array>(a);
      if (found.is_none() && same_shape(h, shape)) {
        found = py::reinterpret_steal<py::object>(a); // the cache's reference
      } else {
        Py_DECREF(a); // another shape nobody refers to: let it go
      }
      a = nullptr;
    }
    return found;
  }

  // keep -- holds a reference to a history being returned (not one above
  // kMaxBytes): in an empty place, else over one nobody else refers to,
  // else over the oldest.
  void keep(const py::object &history) {
    const auto h = py::reinterpret_borrow<py::array>(history);
    // Sizes compared as doubles: no overflow.
    if (static_cast<double>(h.nbytes()) > kMaxBytes || h.size() == 0)
      return;
    PyObject **place = nullptr;
    for (PyObject *&a : kept_)
      if (a == nullptr) {
        place = &a;
        break;
      }
    for (std::size_t k = 0; place == nullptr && k < kKept; ++k)
      if (unreferenced(kept_[k]))
        place = &kept_[k];
    if (place == nullptr) {
      place = &kept_[oldest_];
      oldest_ = (oldest_ + 1) % kKept;
    }
    Py_XDECREF(*place);
    *place = history.inc_ref().ptr();
  }

  // release -- lets go of every kept array.
  void release() {
    for (PyObject *&a : kept_) {
      Py_XDECREF(a);
      a = nullptr;
    }
  }

private:
  // Whether only the cache refers to a (one reference, no weak one) and it
  // may be written.
  static bool unreferenced(PyObject *a) {
    static PyObject *const weak_count =
        py::object(py::module_::import("weakref").attr("getweakrefcount"))
            .release()
            .ptr();
    if (Py_REFCNT(a) != 1)
      return false;
    const auto h = py::reinterpret_borrow<py::array>(a);
    if (!(h.flags() & py::detail::npy_api::NPY_ARRAY_WRITEABLE_))
      return false;
    const py::object weak = py::reinterpret_borrow<py::object>(weak_count)(h);
    return weak.cast<py::ssize_t>() == 0;
  }
  static bool same_shape(const py::array &h,
                         const std::vector<py::ssize_t> &shape) {
    return h.ndim() == static_cast<py::ssize_t>(shape.size()) &&
           std::equal(shape.begin(), shape.end(), h.shape());
  }

  std::array<PyObject *, kKept> kept_{};
  std::size_t oldest_ = 0;
};

KeptHistories &kept_histories() {
  static KeptHistories kept; // its references are never released at exit
  return kept;
}

// The history as a NumPy array, created without being filled (the worker
// threads touch it first), and Python's signal handlers as the interrupt.
struct PythonHost final : Host {
  py::object history;
  // The caller's array to write the history into (out=), described while
  // the GIL was held; none when `out` is null. Its refusal, when the call's
  // history is not what it can hold, waits in out_error.
  py::object out;
  double *out_data = nullptr;
  std::vector<std::int64_t> out_shape;
  std::string out_error;
  // Python's exception of a signal (KeyboardInterrupt for Ctrl-C), held
  // until the call is over.
  PyObject *signal_type = nullptr, *signal_value = nullptr,
           *signal_traceback = nullptr;
  bool stop = false;
  std::chrono::steady_clock::time_point next_check{};

  double *create_history(const CallPlan &plan) override {
    if (out)
      return out_history(plan);
    py::gil_scoped_acquire gil;
    try {
      // Always (N, 10, slices) at least: a panel without periods keeps its
      // one slice as a third dimension.
      std::vector<py::ssize_t> shape(plan.history_dims.begin(),
                                     plan.history_dims.begin() +
                                         plan.history_rank);
      while (shape.size() < 3)
        shape.push_back(1);
      // A kept history nobody refers to any more, written again (the call
      // writes every element), else a new one.
      if (py::object kept = kept_histories().take(shape); !kept.is_none()) {
        double *data = static_cast<double *>(
            py::reinterpret_borrow<py::array>(kept).mutable_data());
        history = std::move(kept);
        return data;
      }
      std::vector<py::ssize_t> strides(shape.size());
      py::ssize_t stride = sizeof(double);
      for (std::size_t j = 0; j < shape.size(); ++j) {
        strides[j] = stride;
        stride *= shape[j]; // no overflow: the plan's bytes fit in 64 bits
      }
      py::array_t<double, py::array::f_style> h(shape, strides);
      double *data = h.mutable_data();
      history = std::move(h);
      return data;
    } catch (py::error_already_set &e) {
      // NumPy could not allocate (MemoryError), or refused the shape; the
      // gateway reports it as out of memory.
      e.discard_as_unraisable("drovak: creating the history");
      return nullptr;
    }
  }

  // The caller's array as the history, when it has the history's shape
  // ((N, 10, slices) at least, as a history made here); null (with
  // out_error) when it does not. Reads only what was described with the GIL.
  double *out_history(const CallPlan &plan) {
    std::vector<std::int64_t> want(plan.history_dims.begin(),
                                   plan.history_dims.begin() +
                                       plan.history_rank);
    while (want.size() < 3)
      want.push_back(1);
    if (want == out_shape) // every dimension equal
      return out_data;
    const auto show = [](const std::vector<std::int64_t> &d) {
      std::string t = "(";
      for (std::size_t j = 0; j < d.size(); ++j) {
        t.append(j > 0 ? ", " : "");
        t.append(std::to_string(d[j]));
      }
      return t.append(d.size() == 1 ? ",)" : ")");
    };
    out_error = "out has shape ";
    out_error.append(show(out_shape));
    out_error.append(", but the call's result has shape ");
    out_error.append(show(want));
    return nullptr;
  }

  // Asks Python's signal handlers at most every 50 ms: a Ctrl-C then stops
  // the call well within a second, and the GIL is taken only that often.
  bool interrupted() override {
    if (stop)
      return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) // not yet time to ask again
      return false;
    next_check = now + std::chrono::milliseconds(50);
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&signal_type, &signal_value, &signal_traceback);
      stop = true;
    }
    return stop;
  }

  // Raises the exception the signal handler raised (KeyboardInterrupt for
  // Ctrl-C). Called with the GIL held.
  [[noreturn]] void raise_signal() {
    if (signal_type == nullptr)
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    else
      PyErr_Restore(signal_type, signal_value, signal_traceback);
    signal_type = signal_value = signal_traceback = nullptr;
    throw py::error_already_set();
  }

  PythonHost() = default;
  PythonHost(const PythonHost &) = delete;
  PythonHost &operator=(const PythonHost &) = delete;
  ~PythonHost() {
    Py_XDECREF(signal_type);
    Py_XDECREF(signal_value);
    Py_XDECREF(signal_traceback);
  }
};

const char *fault_kind_name(FaultKind k) {
  switch (k) {
  case FaultKind::none:
    return "none";
  case FaultKind::index_out_of_range:
    return "index_out_of_range";
  case FaultKind::draw_beyond_table:
    return "draw_beyond_table";
  case FaultKind::too_large:
    return "too_large";
  case FaultKind::no_memory:
    return "no_memory";
  case FaultKind::cancelled:
    return "cancelled";
  case FaultKind::table_key:
    return "table_key";
  case FaultKind::table_request:
    return "table_request";
  case FaultKind::chosen_request:
    return "chosen_request";
  }
  return "unknown";
}

py::object fault_dict(const Fault &f) {
  if (!f)
    return py::none();
  py::dict d;
  d["kind"] = fault_kind_name(f.kind);
  d["period"] = f.period;
  d["slot"] = f.slot;
  d["name"] = f.name;
  d["value"] = f.value;
  d["limit"] = f.limit;
  d["limit_name"] = f.limit_name;
  d["table"] = f.table;
  d["row"] = f.row;
  d["last_entry"] = f.last_entry;
  return d;
}

// The optional range of a call (gateway/call.hpp, RangeCall), as run,
// run_chosen and tabulate take it.
using FirstIds = std::optional<
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>;

struct Range {
  RangeCall call;
  bool given = false;

  Range(std::optional<std::int64_t> first_slot, const FirstIds &first_ids) {
    if (!first_slot)
      return;
    given = true;
    call.first_slot = *first_slot;
    if (first_ids)
      call.first_ids = std::span<const std::int64_t>(
          first_ids->data(), static_cast<std::size_t>(first_ids->size()));
  }
  const RangeCall *get() const { return given ? &call : nullptr; }
};

// The refusal of a call as the package takes it: (identifier, message,
// fault).
py::tuple failure_tuple(const CallError &failure) {
  if (std::string_view(failure.id) == "drovak:wrapper:out") // the package's
    return py::make_tuple(failure.id, failure.text, py::none());
  return py::make_tuple(failure.id, failure.message(),
                        fault_dict(failure.fault));
}

// The bytes [begin, end) of an input's element data; empty for none.
std::pair<std::uintptr_t, std::uintptr_t> data_bytes(const InputDesc &d) {
  if (d.data == nullptr || d.cls == InputClass::Other)
    return {0, 0};
  std::int64_t n = 1;
  for (std::int64_t e : d.dims)
    if (e < 0 || !checked_multiply(n, e, n)) // no array: nothing to overlap
      return {0, 0};
  const std::int64_t size = d.cls == InputClass::Int32 ? 4 : 8;
  std::int64_t bytes = 0;
  if (!checked_multiply(n, size, bytes))
    return {0, 0};
  const auto begin = reinterpret_cast<std::uintptr_t>(d.data);
  return {begin, begin + static_cast<std::uintptr_t>(bytes)};
}

// set_out -- the caller's array (out=) for the history: a writeable,
// aligned, Fortran-ordered float64 ndarray (the package has checked that)
// whose memory no input shares.
//
// Returns: "" when it can be written, else the refusal's message.
std::string set_out(PythonHost &host, const py::object &out, const Inputs &in,
                    const CallLayout &layout) {
  auto a = py::reinterpret_borrow<py::array>(out);
  if (!py::isinstance<py::array_t<double>>(a) ||
      !(a.flags() & py::array::f_style) || !a.writeable())
    return "out must be a writeable, Fortran-ordered float64 array";
  host.out = out;
  host.out_data = static_cast<double *>(a.mutable_data());
  host.out_shape.assign(a.shape(), a.shape() + a.ndim());
  const auto begin = reinterpret_cast<std::uintptr_t>(host.out_data);
  const std::uintptr_t end = begin + static_cast<std::uintptr_t>(a.nbytes());
  for (std::size_t k = 0; k < in.n; ++k) {
    const auto [lo, hi] = data_bytes(in.desc[k]);
    // Overlap: each range starts before the other ends (empty ones never).
    if (lo < hi && begin < end && lo < end && begin < hi) {
      std::string name = "seed or stream";
      for (const ArgumentInfo &arg : kArguments)
        if (layout.position[static_cast<std::size_t>(arg.number - 1)] ==
            static_cast<int>(k) + 1)
          name = std::string(arg.name) + " (argument " +
                 std::to_string(arg.number) + ")";
      return "out shares memory with the input " + name +
             ": the history would overwrite it while it is read";
    }
  }
  return "";
}

// engine_call -- one call of the gateway with the GIL released, counted in
// calls_running; a C++ exception is a defect (drovak:internal), Ctrl-C
// raises the signal's exception, and a refused call lets its partial
// history go.
//
// Inputs:  call  the gateway call, returning its error
// Returns: its error (empty on success).
template <class Call> CallError engine_call(PythonHost &host, Call &&call) {
  CallError failure;
  {
    py::gil_scoped_release release;
    ++calls_running;
    try {
      failure = call();
    } catch (const std::exception &e) { // a defect: never past the entry
      failure = internal_error(e.what());
    }
    --calls_running;
  }
  if (failure && std::string_view(failure.id) == error_id::interrupted)
    host.raise_signal();
  if (failure && !host.out_error.empty()) // the caller's out= was refused
    failure = CallError{"drovak:wrapper:out", host.out_error};
  if (failure)
    host.history = py::none(); // the partial history goes at once
  return failure;
}

// run_described -- run on inputs already described (Inputs), the layout's
// and range's as run takes them.
//
// Inputs:  in       the inputs, referenced for the call
//          threads, out  as for run
//          layout   kModuleLayout, or kSeededLayout for a seeded call
//          range    a range of a larger panel, or none given
// Returns: as run.
py::tuple run_described(const Inputs &in, int threads, const CallLayout &layout,
                        const Range &range, const py::object &out) {
  std::vector<std::uintptr_t> &seen = last_input_addresses;
  seen.resize(in.n);
  for (std::size_t k = 0; k < in.n; ++k)
    seen[k] = reinterpret_cast<std::uintptr_t>(in.desc[k].data);
  PythonHost host;
  if (!out.is_none())
    if (std::string e = set_out(host, out, in, layout); !e.empty())
      return py::make_tuple(
          py::none(), py::make_tuple("drovak:wrapper:out", e, py::none()));
  const CallError failure = engine_call(host, [&] {
    return run_call(in.inputs(), 1, host, threads, layout, range.get());
  });
  if (failure)
    return py::make_tuple(py::none(), failure_tuple(failure));
  if (host.out)
    return py::make_tuple(host.out, py::none());
  kept_histories().keep(host.history);
  return py::make_tuple(host.history, py::none());
}

// run -- one call.
//
// Inputs:  args     the 47 arguments (more are ignored), converted by the
//                   package; float64, int32 or uint64 arrays are used in
//                   place
//          threads  worker threads, 0 for the default
//          seeded   the inputs of the seeded layout: the 39 arguments that
//                   are not draws, in table order, then seed and stream
//                   (uint64 or whole float64 scalars); the engine makes the
//                   draws
//          first_slot, first_ids
//                   a range of a larger panel (gateway/call.hpp, RangeCall):
//                   the inputs hold slots [first_slot, first_slot +
//                   n_agents), and first_ids (n_periods int64 values) the
//                   identifier before the range's entrants in each period;
//                   None for a whole panel
//          out      None, or the caller's array to write the history into:
//                   a writeable, Fortran-ordered float64 ndarray of the
//                   history's shape that shares no input's memory
// Returns: (history, None) on success (history is out when given), or
//          (None, (identifier, message, fault)) for a refusal, fault a dict
//          of the simulation's fault or None; an out that cannot take the
//          history is drovak:wrapper:out. Ctrl-C raises the signal's
//          exception (KeyboardInterrupt).
py::tuple run(const py::sequence &args, int threads, bool seeded,
              std::optional<std::int64_t> first_slot, FirstIds first_ids,
              const py::object &out) {
  const Inputs in(args);
  const Range range(first_slot, first_ids);
  return run_described(in, threads, seeded ? kSeededLayout : kModuleLayout,
                       range, out);
}

// run_chosen -- one call that returns chosen fields at chosen slices of the
// history (gateway/call.hpp, run_chosen_call), not the whole history.
//
// Inputs:  args, threads, seeded, first_slot, first_ids, out  as for run
//          fields   field names, in the order wanted
//          slices   slice numbers counted from 0 (slice 0 is the initial
//                   panel), int64
// Returns: (values, None): values float64, Fortran-ordered, N x F x S'
//          (out when given); or (None, (identifier, message, fault)) as run.
py::tuple run_chosen(
    const py::sequence &args, const std::vector<std::string> &fields,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>
        &slices,
    int threads, bool seeded, std::optional<std::int64_t> first_slot,
    FirstIds first_ids, const py::object &out) {
  const Inputs in(args);
  ChosenCall chosen;
  chosen.fields = fields;
  chosen.slices.assign(slices.data(), slices.data() + slices.size());
  chosen.base = 0;
  const Range range(first_slot, first_ids);
  const CallLayout &layout = seeded ? kSeededLayout : kModuleLayout;
  PythonHost host;
  if (!out.is_none())
    if (std::string e = set_out(host, out, in, layout); !e.empty())
      return py::make_tuple(
          py::none(), py::make_tuple("drovak:wrapper:out", e, py::none()));
  const CallError failure = engine_call(host, [&] {
    return run_chosen_call(in.inputs(), host, chosen, nullptr, threads, layout,
                           range.get());
  });
  if (failure)
    return py::make_tuple(py::none(), failure_tuple(failure));
  if (host.out)
    return py::make_tuple(host.out, py::none());
  kept_histories().keep(host.history);
  return py::make_tuple(host.history, py::none());
}

// A table's cells as an array of its extents (column-major: the first key
// fastest), of the measure's type.
template <class T>
py::array table_array(const std::vector<T> &cells, const TableLayout &l) {
  std::vector<py::ssize_t> shape(l.extents.begin(), l.extents.end());
  py::array_t<T, py::array::f_style> a(shape);
  std::copy(cells.begin(), cells.end(), a.mutable_data());
  return a;
}

// tabulate -- one call that returns tables (gateway/call.hpp,
// run_table_call), with the history when asked.
//
// Inputs:  args, threads, seeded, first_slot, first_ids  as for run
//          tables   a sequence of (name, keys, sum): keys a sequence of key
//                   names, sum "" (a count) or "track_value"
//          history  also return the history
// Returns: ((tables, states, history), None): tables a dict of name to an
//          int64 (count) or float64 (sum) array of the keys' extents,
//          states a dict of name to the exact partial sums of each sum
//          table (int64, the table's shape plus the state's length; see
//          merge_sum_states), history the array or None; or (None,
//          (identifier, message, fault)) as run.
py::tuple tabulate(const py::sequence &args, const py::sequence &tables,
                   int threads, bool seeded, bool history,
                   std::optional<std::int64_t> first_slot, FirstIds first_ids) {
  const Inputs in(args);
  TableCall call;
  call.history = history;
  for (py::handle t : tables) {
    const auto entry = py::reinterpret_borrow<py::sequence>(t);
    TableName name;
    name.name = entry[0].cast<std::string>();
    for (py::handle k : py::reinterpret_borrow<py::sequence>(entry[1]))
      name.keys.push_back(k.cast<std::string>());
    name.sum = entry[2].cast<std::string>();
    call.request.push_back(std::move(name));
  }
  const Range range(first_slot, first_ids);
  PythonHost host;
  const CallError failure = engine_call(host, [&] {
    return run_table_call(in.inputs(), host, call, threads,
                          seeded ? kSeededLayout : kModuleLayout, range.get());
  });
  if (failure)
    return py::make_tuple(py::none(), failure_tuple(failure));
  py::dict out, states;
  const TableResults &r = call.out;
  for (std::size_t j = 0; j < call.specs.size(); ++j) {
    const std::string &name = call.specs[j].name;
    if (call.specs[j].measure == TableMeasure::count) {
      out[name.c_str()] = table_array(r.counts[j], r.layouts[j]);
      continue;
    }
    out[name.c_str()] = table_array(r.sums[j], r.layouts[j]);
    std::vector<py::ssize_t> shape(r.layouts[j].extents.begin(),
                                   r.layouts[j].extents.end());
    shape.push_back(ExactSum::kStateSize);
    py::array_t<std::int64_t, py::array::f_style> a(shape);
    // Cell c's state at [c + cells * w] for word w (column-major).
    const auto cells = static_cast<std::size_t>(r.layouts[j].cells);
    std::int64_t word[ExactSum::kStateSize];
    for (std::size_t c = 0; c < cells; ++c) {
      r.exact_sums[j][c].save(word);
      for (int w = 0; w < ExactSum::kStateSize; ++w)
        a.mutable_data()[c + cells * static_cast<std::size_t>(w)] = word[w];
    }
    states[name.c_str()] = std::move(a);
  }
  if (history)
    kept_histories().keep(host.history);
  return py::make_tuple(
      py::make_tuple(std::move(out), std::move(states),
                     history ? host.history : py::object(py::none())),
      py::none());
}

// merge_sum_states -- the exact partial sums of one table from several
// calls (tabulate's states, each cells x kStateSize, column-major), added
// exactly and rounded once.
//
// Returns: (states, values): the merged states in the same layout, and the
//          rounded sums (cells values). ValueError for states of unequal
//          shapes or holding what a call cannot have written.
py::tuple merge_sum_states(const py::sequence &parts) {
  using State =
      py::array_t<std::int64_t, py::array::f_style | py::array::forcecast>;
  std::vector<State> arrays;
  for (py::handle h : parts)
    arrays.push_back(State::ensure(h));
  if (arrays.empty())
    throw py::value_error("merge_sum_states: no states");
  std::vector<py::ssize_t> shape(arrays[0].shape(),
                                 arrays[0].shape() + arrays[0].ndim());
  for (const State &a : arrays) {
    if (!a || a.ndim() != static_cast<py::ssize_t>(shape.size()) ||
        !std::equal(shape.begin(), shape.end(), a.shape()) ||
        shape.back() != ExactSum::kStateSize)
      throw py::value_error("merge_sum_states: states of unequal shapes");
  }
  const auto cells = static_cast<std::size_t>(arrays[0].size()) /
                     static_cast<std::size_t>(ExactSum::kStateSize);
  State merged(shape);
  std::vector<py::ssize_t> value_shape(shape.begin(), shape.end() - 1);
  py::array_t<double, py::array::f_style> values(value_shape);
  std::int64_t word[ExactSum::kStateSize];
  for (std::size_t c = 0; c < cells; ++c) {
    ExactSum sum;
    for (const State &a : arrays) {
      for (int w = 0; w < ExactSum::kStateSize; ++w)
        word[w] = a.data()[c + cells * static_cast<std::size_t>(w)];
      ExactSum part;
      if (!ExactSum::load(word, part))
        throw py::value_error("merge_sum_states: not a state a call wrote");
      sum.merge(part);
    }
    sum.save(word);
    for (int w = 0; w < ExactSum::kStateSize; ++w)
      merged.mutable_data()[c + cells * static_cast<std::size_t>(w)] = word[w];
    values.mutable_data()[c] = sum.value();
  }
  return py::make_tuple(std::move(merged), std::move(values));
}

// count_entrants -- the entrants of each period of a call, or of a range of
// a larger panel's slots starting at first_slot (0-based), without
// simulating (gateway/call.hpp, count_entrants_call).
//
// Returns: (counts, None), counts an int64 array of n_periods values, or
//          (None, (identifier, message, fault)) as run.
py::tuple count_entrants_py(const py::sequence &args, int threads, bool seeded,
                            std::int64_t first_slot) {
  const Inputs in(args);
  std::vector<std::int64_t> counts;
  CallError failure;
  {
    py::gil_scoped_release release;
    try {
      failure = count_entrants_call(in.inputs(),
                                    seeded ? kSeededLayout : kModuleLayout,
                                    first_slot, counts, threads);
    } catch (const std::exception &e) { // a defect: never past the entry
      failure = internal_error(e.what());
    }
  }
  if (failure)
    return py::make_tuple(py::none(), failure_tuple(failure));
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(counts.size()));
  std::copy(counts.begin(), counts.end(), out.mutable_data());
  return py::make_tuple(std::move(out), py::none());
}

// check -- the checks of a call (gateway/validate.hpp) on its inputs as
// given, before the package converts them: classes and dimensions from each
// array's own, so that an array of the wrong shape is refused before any
// copy of it is made.
//
// Inputs:  args    the inputs in the layout's order; the sizes (arguments
//                  2 to 7), and a seeded call's seed and stream, converted
//                  as for run; any other array of a kind the package
//                  converts (bool, integer, floating) is taken to have the
//                  class its argument needs
//          seeded  the seeded layout, as for run
// Returns: (None, reads) when the inputs pass, reads[k] the extent of input
//          k's last dimension that the engine reads (its named size) for
//          the arguments of at least one dimension but argument 1, whose
//          slices all make the history, and -1 for the others; or
//          ((identifier, message), None) for the first refusal.
py::tuple check(const py::sequence &args, bool seeded) {
  const CallLayout &layout = seeded ? kSeededLayout : kModuleLayout;
  const Inputs in(args, &layout);
  const Validation v = validate_call(in.inputs(), layout);
  if (!v.ok())
    return py::make_tuple(py::make_tuple(v.error.id, v.error.message()),
                          py::none());
  const PanelSizes z = read_sizes(v.plan.inputs());
  py::list reads;
  for (std::size_t k = 0; k < in.n; ++k)
    reads.append(-1);
  for (const ArgumentInfo &a : kArguments) {
    const int pos = layout.position[static_cast<std::size_t>(a.number - 1)];
    const auto k = static_cast<std::size_t>(pos - 1);
    // pos 0: a draw the seeded engine makes; beyond the inputs: not given
    if (pos > 0 && k < in.n && a.shape.rank >= 1 && a.number != 1)
      reads[k] = extent_size(
          a.shape.dims[static_cast<std::size_t>(a.shape.rank - 1)], z);
  }
  return py::make_tuple(py::none(), std::move(reads));
}

// ready_input -- whether the call uses input x as it is for an argument of
// element type `type`: a NumPy array of the ndarray type itself, of that
// class, Fortran-ordered and aligned, or a scalar of that class (a NumPy
// float64 or a Python float for a double, a NumPy int32 for an int32).
bool ready_input(PyObject *x, ElementType type) {
  static const auto *const ndarray = reinterpret_cast<PyTypeObject *>(
      py::detail::npy_api::get().PyArray_Type_);
  if (Py_TYPE(x) != ndarray) {
    ElementType t;
    return scalar_class(x, t) && t == type;
  }
  const auto a = py::reinterpret_borrow<py::array>(x);
  const int flags = a.flags();
  const InputClass want =
      type == ElementType::Double ? InputClass::Double : InputClass::Int32;
  InputClass cls;
  const bool of_class =
      engine_descriptor(x, cls)
          ? cls == want
          : (want == InputClass::Double
                 ? py::isinstance<py::array_t<double>>(a)
                 : py::isinstance<py::array_t<std::int32_t>>(a));
  return of_class && (flags & py::array::f_style) &&
         (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

// unready -- the inputs of a call that the package must convert first: all
// but those the call uses in place as they are (ready_input). The seed and
// stream of a seeded call are not counted.
//
// Inputs:  args    the inputs in the layout's order
//          seeded  the seeded layout, as for run
// Returns: their positions (0-based), in order.
py::list unready(const py::sequence &args, bool seeded) {
  const CallLayout &layout = seeded ? kSeededLayout : kModuleLayout;
  std::array<ElementType, kArgumentCount> type{};
  std::array<bool, kArgumentCount> is_arg{};
  for (const ArgumentInfo &a : kArguments) {
    const int pos = layout.position[static_cast<std::size_t>(a.number - 1)];
    if (pos > 0) { // 0: a draw the seeded engine makes
      type[static_cast<std::size_t>(pos - 1)] = a.type;
      is_arg[static_cast<std::size_t>(pos - 1)] = true;
    }
  }
  const std::size_t n = std::min<std::size_t>(py::len(args), kArgumentCount);
  py::list out;
  for (std::size_t k = 0; k < n; ++k)
    if (is_arg[k] && !ready_input(py::object(args[k]).ptr(), type[k]))
      out.append(k);
  return out;
}

// run_usual -- run(values, threads, False, None, None, out) for the
// package's usual model: a dict of exactly the 47 arguments by name, each
// used as it is (ready_input), its sizes (arguments 2 to 7) scalars, and
// those sizes agreeing with the arrays they count as the wrappers check
// them (gateway model_ready); otherwise nothing runs.
//
// Inputs:  model    the model
//          threads  as for run
//          out      as for run
// Returns: run's result, or None when the model is not the usual one (the
//          package then reads, converts and checks it, and calls run).
py::object run_usual(const py::object &model, int threads,
                     const py::object &out) {
  if (!PyDict_CheckExact(model.ptr()) ||
      PyDict_GET_SIZE(model.ptr()) != static_cast<py::ssize_t>(kArgumentCount))
    return py::none();
  const std::array<PyObject *, kArgumentCount> &names = argument_names();
  py::tuple args(kArgumentCount);
  for (std::size_t k = 0; k < kArgumentCount; ++k) {
    PyObject *v = PyDict_GetItemWithError(model.ptr(), names[k]);
    if (v == nullptr) { // no such entry (or a key that failed to compare)
      PyErr_Clear();
      return py::none();
    }
    Py_INCREF(v);
    PyTuple_SET_ITEM(args.ptr(), static_cast<py::ssize_t>(k), v);
  }
  const Inputs in(args, Inputs::InPlaceOnly{});
  if (!in.ready(kModuleLayout))
    return py::none();
  // The sizes as Python scalars: a 0-d array, say, is the package's to
  // read.
  for (const ArgumentInfo &a : kArguments)
    if (a.shape.rank == 0 && a.type == ElementType::Int32 &&
        in.form[static_cast<std::size_t>(a.number - 1)] != Inputs::Form::scalar)
      return py::none();
  if (!model_ready(kModuleLayout, in.inputs(), kArgumentCount))
    return py::none();
  return run_described(in, threads, kModuleLayout,
                       Range(std::nullopt, std::nullopt), out);
}

// The draw arguments' names in draw order (kDrawArgs).
py::list draw_names() {
  py::list out;
  for (Arg a : kDrawArgs)
    out.append(std::string(kArguments[arg_index(a)].name));
  return out;
}

// draws -- the eight draw arrays of a range of slots and periods.
//
// Inputs:  seed, stream      the key
//          slot_lo, slot_hi  0-based slots [slot_lo, slot_hi),
//                            0 <= slot_lo <= slot_hi <= 2^62
//          t_lo, t_hi        1-based periods [t_lo, t_hi], 1 <= t_lo,
//                            t_lo - 1 <= t_hi <= 2^31 - 1
//          slots_name, periods_name  what the caller called the counts, for
//                            a refusal
// Returns: (arrays, None): the eight arrays in draw order, each float64,
//          Fortran-ordered, (slot_hi - slot_lo) x (t_hi - t_lo + 1); or
//          (None, (identifier, message, None)) when the draws are too many
//          to address in 64 bits (drovak:too_large, draws_size), before
//          anything is allocated. The package checks the ranges and names
//          them; here a bad range is a ValueError and nothing is written.
//          MemoryError when the arrays cannot be had.
py::tuple draws(std::uint64_t seed, std::uint64_t stream, std::int64_t slot_lo,
                std::int64_t slot_hi, std::int64_t t_lo, std::int64_t t_hi,
                const std::string &slots_name,
                const std::string &periods_name) {
  constexpr std::int64_t kMaxPeriod = std::numeric_limits<std::int32_t>::max();
  // Each bound below rejects the range when it fails; all are integers.
  if (!(0 <= slot_lo && slot_lo <= slot_hi && slot_hi <= kSlotLimit))
    throw py::value_error("drovak draws: bad slot range");
  if (!(1 <= t_lo && t_lo <= kMaxPeriod && t_lo - 1 <= t_hi &&
        t_hi <= kMaxPeriod))
    throw py::value_error("drovak draws: bad period range");
  const std::int64_t rows = slot_hi - slot_lo, cols = t_hi - t_lo + 1;
  std::int64_t elements = 0;
  if (const CallError e =
          draws_size(rows, cols, slots_name, periods_name, elements))
    return py::make_tuple(py::none(), py::make_tuple(e.id, e.text, py::none()));
  py::list out;
  double *data[kDrawCount];
  for (int k = 0; k < kDrawCount; ++k) {
    py::array_t<double, py::array::f_style> a(
        {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    data[k] = a.mutable_data();
    out.append(std::move(a));
  }
  {
    py::gil_scoped_release release;
    make_draws(DrawKey{seed, stream}, slot_lo, slot_hi,
               static_cast<std::int32_t>(t_lo), static_cast<std::int32_t>(t_hi),
               data);
  }
  return py::make_tuple(std::move(out), py::none());
}

// The argument table as tuples (number, name, element type, extents,
// index order, meaning).
py::list arguments() {
  py::list out;
  for (const ArgumentInfo &a : kArguments) {
    py::list extents;
    for (int j = 0; j < a.shape.rank; ++j)
      extents.append(
          extent_names(a.shape.dims[static_cast<std::size_t>(j)]).name);
    out.append(py::make_tuple(
        a.number,
        py::reinterpret_borrow<py::str>(
            argument_names()[static_cast<std::size_t>(a.number - 1)]),
        a.type == ElementType::Double ? "float64" : "int32", py::tuple(extents),
        std::string(a.index_order), std::string(a.meaning)));
  }
  return out;
}

// The history's fields as (name, 0-based position).
py::list fields() {
  py::list out;
  for (int k = 1; k <= kHistoryFields; ++k)
    out.append(py::make_tuple(field_name(static_cast<Field>(k)), k - 1));
  return out;
}

py::list states() {
  py::list out;
  out.append(py::make_tuple("IDLE", IDLE));
  out.append(py::make_tuple("TRACK1", TRACK1));
  out.append(py::make_tuple("TRACK2", TRACK2));
  out.append(py::make_tuple("TRACK1_OPEN", TRACK1_OPEN));
  out.append(py::make_tuple("TRACK2_OPEN", TRACK2_OPEN));
  return out;
}

// What the fields and states mean, from the table the MATLAB/Octave files
// and the README are generated from.
//
// Inputs:  none (face::kFieldTexts, face::kStateTexts)
// Returns: field_texts: (name, 0-based position, carried, meaning) per
//          field in field order; state_texts: (code, name, label, meaning)
//          per state in code order.
py::list field_texts() {
  py::list out;
  for (const face::FieldText &f : face::kFieldTexts)
    out.append(py::make_tuple(std::string(f.name),
                              static_cast<int>(f.field) - 1, f.carried,
                              std::string(f.meaning)));
  return out;
}

py::list state_texts() {
  py::list out;
  for (const face::StateText &s : face::kStateTexts)
    out.append(py::make_tuple(s.code, std::string(s.name), std::string(s.label),
                              std::string(s.meaning)));
  return out;
}

// ---------------------------------------------------------------------------
// Numeric routines, element by element over contiguous query arrays
// ---------------------------------------------------------------------------
//
// Each routine checks the dimensions of the arrays as it is given them
// first, and only then makes each one contiguous doubles (a copy where it
// is not already), so that an array of the wrong shape is never copied and
// no grid's values are read before their shape is known to be right. The
// package refuses complex and masked arrays before they get here.

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Grid = py::array_t<double, py::array::f_style | py::array::forcecast>;

std::int32_t length32(const py::array &a, const char *what) {
  if (a.size() > std::numeric_limits<std::int32_t>::max()) // beyond 32 bits
    throw py::value_error(std::string(what) +
                          " has more than 2147483647 points");
  return static_cast<std::int32_t>(a.size());
}

void check_status(InterpStatus s) {
  if (s != InterpStatus::ok)
    throw py::value_error(interp_status_text(s));
}

void check_values(const py::array &v, std::initializer_list<py::ssize_t> want) {
  bool ok = v.ndim() == static_cast<py::ssize_t>(want.size());
  std::size_t j = 0;
  for (py::ssize_t w : want)
    ok = ok && v.shape(static_cast<py::ssize_t>(j++)) == w; // each exactly
  if (!ok)
    throw py::value_error("the values do not have one entry per grid point");
}

Vector interp1(const py::array &xa, const py::array &fa, const py::array &qa) {
  const std::int32_t n = length32(xa, "grid x");
  if (fa.size() != xa.size()) // one value per grid point, flattened
    throw py::value_error("the values do not have one entry per grid point");
  const Vector x(xa), f(fa);
  double r = 0;
  check_status(interp_1d(x.data(), f.data(), n, 0.0, r));
  const Vector q(qa);
  Vector out(q.size());
  double *o = out.mutable_data();
  for (py::ssize_t k = 0; k < q.size(); ++k)
    check_status(interp_1d(x.data(), f.data(), n, q.data()[k], o[k]));
  return out;
}

Vector interp2(const py::array &xa, const py::array &ya, const py::array &va,
               const py::array &qxa, const py::array &qya) {
  const std::int32_t nx = length32(xa, "grid x");
  const std::int32_t ny = length32(ya, "grid y");
  const Vector x(xa), y(ya);
  double r = 0;
  // The grids' own refusals first (they read nothing), then the values'.
  if (nx < 2 || ny < 2) // short: refused without reading
    check_status(interp_2d(x.data(), y.data(), nullptr, nx, ny, 0.0, 0.0, r));
  check_values(va, {xa.size(), ya.size()});
  const Grid v(va);
  check_status(interp_2d(x.data(), y.data(), v.data(), nx, ny, 0.0, 0.0, r));
  const Vector qx(qxa), qy(qya);
  Vector out(qx.size());
  double *o = out.mutable_data();
  for (py::ssize_t k = 0; k < qx.size(); ++k)
    check_status(interp_2d(x.data(), y.data(), v.data(), nx, ny, qx.data()[k],
                           qy.data()[k], o[k]));
  return out;
}

Vector interp3(const py::array &xa, const py::array &ya, const py::array &za,
               const py::array &va, const py::array &qxa, const py::array &qya,
               const py::array &qza) {
  const std::int32_t nx = length32(xa, "grid x");
  const std::int32_t ny = length32(ya, "grid y");
  const std::int32_t nz = length32(za, "grid z");
  const Vector x(xa), y(ya), z(za);
  double r = 0;
  if (nx < 2 || ny < 2 || nz < 2) // short: refused without reading
    check_status(interp_3d(x.data(), y.data(), z.data(), nullptr, nx, ny, nz,
                           0.0, 0.0, 0.0, r));
  check_values(va, {xa.size(), ya.size(), za.size()});
  const Grid v(va);
  check_status(interp_3d(x.data(), y.data(), z.data(), v.data(), nx, ny, nz,
                         0.0, 0.0, 0.0, r));
  const Vector qx(qxa), qy(qya), qz(qza);
  Vector out(qx.size());
  double *o = out.mutable_data();
  for (py::ssize_t k = 0; k < qx.size(); ++k)
    check_status(interp_3d(x.data(), y.data(), z.data(), v.data(), nx, ny, nz,
                           qx.data()[k], qy.data()[k], qz.data()[k], o[k]));
  return out;
}

Vector cumulate_py(const py::array &wa) {
  const std::int32_t n = length32(wa, "the weights");
  const Vector w(wa);
  Vector out(w.size());
  cumulate(w.data(), out.mutable_data(), n);
  return out;
}

py::array_t<std::int32_t> draw_index_py(const py::array &ea,
                                        const py::array &ua) {
  const std::int32_t n = length32(ea, "the table");
  const Vector e(ea), u(ua);
  py::array_t<std::int32_t> out(u.size());
  std::int32_t *o = out.mutable_data();
  for (py::ssize_t k = 0; k < u.size(); ++k)
    o[k] = draw_index(e.data(), u.data()[k], n);
  return out;
}

// Text of print_text, gathered and then written to sys.stdout.
void append_text(void *context, const char *bytes, std::size_t length) {
  static_cast<std::string *>(context)->append(bytes, length);
}

void print_text_py(const py::bytes &text) {
  std::string out;
  print_text(TextSink{&append_text, &out}, std::string_view(text));
  py::module_::import("sys").attr("stdout").attr("write")(
      py::bytes(out).attr("decode")("utf-8", "replace"));
}

} // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "drovak's compiled core; use the drovak package instead.";
  m.def("run", &run, py::arg("args"), py::arg("threads"),
        py::arg("seeded") = false, py::arg("first_slot") = py::none(),
        py::arg("first_ids") = py::none(), py::arg("out") = py::none());
  m.def("run_chosen", &run_chosen, py::arg("args"), py::arg("fields"),
        py::arg("slices"), py::arg("threads"), py::arg("seeded") = false,
        py::arg("first_slot") = py::none(), py::arg("first_ids") = py::none(),
        py::arg("out") = py::none());
  m.def("unready", &unready, py::arg("args"), py::arg("seeded") = false);
  m.def("run_usual", &run_usual, py::arg("args"), py::arg("threads"),
        py::arg("out"));
  m.def("release_histories", [] { kept_histories().release(); });
  m.def("count_entrants", &count_entrants_py, py::arg("args"),
        py::arg("threads"), py::arg("seeded") = false,
        py::arg("first_slot") = 0);
  m.def("check", &check, py::arg("args"), py::arg("seeded") = false);
  m.def("draw_names", &draw_names);
  m.def("draws", &draws, py::arg("seed"), py::arg("stream"), py::arg("slot_lo"),
        py::arg("slot_hi"), py::arg("t_lo"), py::arg("t_hi"),
        py::arg("slots_name") = "slots", py::arg("periods_name") = "periods");
  m.def("tabulate", &tabulate, py::arg("args"), py::arg("tables"),
        py::arg("threads"), py::arg("seeded"), py::arg("history"),
        py::arg("first_slot") = py::none(), py::arg("first_ids") = py::none());
  m.def("merge_sum_states", &merge_sum_states, py::arg("parts"));
  // The refusal of a request that is no set of tables (gateway/call.hpp,
  // table_input_error) as (identifier, message); table "" for the request
  // itself.
  m.def(
      "table_input_error",
      [](const std::string &table) {
        const CallError e = table_input_error(kModuleLayout.entry, table);
        return py::make_tuple(e.id, e.message());
      },
      py::arg("table"));
  m.def("table_keys", [] {
    py::list out;
    for (int k = 0; k < kTableKeyCount; ++k)
      out.append(std::string(key_name(static_cast<TableKey>(k))));
    return out;
  });
  m.def("arguments", &arguments);
  m.def("fields", &fields);
  m.def("states", &states);
  m.def("field_texts", &field_texts);
  m.def("state_texts", &state_texts);
  m.def("error_ids", [] {
    py::list out;
    for (const char *id : error_id::all)
      out.append(id);
    return out;
  });
  m.def("max_threads", [] { return kMaxThreads; });
  // Test hooks: the input addresses of this thread's last call, and the
  // number of calls inside the engine.
  m.def("_last_input_addresses", [] { return last_input_addresses; });
  m.def("_calls_running", [] { return calls_running.load(); });
  m.def("interp_1d", &interp1);
  m.def("interp_2d", &interp2);
  m.def("interp_3d", &interp3);
  m.def("cumulate", &cumulate_py);
  m.def("draw_index", &draw_index_py);
  m.def("max_int",
        [](std::int32_t a, std::int32_t b) { return max_int(a, b); });
  m.def("print_text", &print_text_py);
}
