// drovak_mex as a MEX module: history = drovak_mex(arg1, ..., arg47).
//
// The entry describes its inputs, has them checked (gateway/validate.hpp),
// creates the history without filling it, sets only the slices that the
// simulation does not write to 0, and runs the simulation on the history's
// memory. Every refusal and every fault reaches the caller as an error with
// an identifier; no C++ exception leaves the entry.
#include "gateway/call.hpp"
#include "gateway/validate.hpp"

#include "drovak/checked_multiply.hpp"
#include "drovak/numeric.hpp"
#include "drovak/panel.hpp"

#include "mex.h"

#if defined(HAVE_OCTAVE)
#include "gateway/mex_octave_history.hpp"
#include "gateway/mex_octave_input.hpp"
#include "gateway/octave_interrupt.hpp"
#elif defined(DROVAK_HAVE_UT)
extern "C" bool utIsInterruptPending(void);
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using namespace drovak::gateway;

// Built seven times: as drovak_mex; with DROVAK_SEEDED_ENTRY as the seeded
// entry drovak_mex_seeded (the 39 arguments that are not draws, then seed
// and an optional stream); with DROVAK_DRAWS_ENTRY as drovak_draws_mex
// (seed, stream, slots, periods), which returns the seeded draws; with
// DROVAK_TABULATE_ENTRY (and DROVAK_SEEDED_ENTRY) as drovak_tabulate_mex
// (drovak_tabulate_mex_seeded): the inputs of the entry before, then a
// request of tables, whose tables it returns without the history; with
// DROVAK_SELECT_ENTRY (and DROVAK_SEEDED_ENTRY) as drovak_select_mex
// (drovak_select_mex_seeded): the inputs of the entry before, then fields
// and slices, whose entries of the history it returns (gateway/call.hpp).
#if defined(DROVAK_DRAWS_ENTRY)
constexpr std::string_view kEntry = kDrawsEntryName;
constexpr std::size_t kInputs = 4;
CallError run_entry(std::span<const InputDesc> in, int nlhs, Host &host) {
  return run_draws_call(in, nlhs, host);
}
#else
// With DROVAK_TABULATE_ENTRY, the table entries (gateway/call.hpp):
// drovak_tabulate_mex and, with DROVAK_SEEDED_ENTRY too,
// drovak_tabulate_mex_seeded.
#if defined(DROVAK_SELECT_ENTRY) && defined(DROVAK_SEEDED_ENTRY)
constexpr const CallLayout &kLayout = kSelectSeededLayout;
#elif defined(DROVAK_SELECT_ENTRY)
constexpr const CallLayout &kLayout = kSelectLayout;
#elif defined(DROVAK_TABULATE_ENTRY) && defined(DROVAK_SEEDED_ENTRY)
constexpr const CallLayout &kLayout = kTabulateSeededLayout;
#elif defined(DROVAK_TABULATE_ENTRY)
constexpr const CallLayout &kLayout = kTabulateLayout;
#elif defined(DROVAK_SEEDED_ENTRY)
constexpr const CallLayout &kLayout = kSeededLayout;
#else
constexpr const CallLayout &kLayout = kModuleLayout;
#endif
constexpr std::string_view kEntry = kLayout.entry;
// The table's inputs, and the seed and stream of the seeded entry.
constexpr std::size_t kInputs =
    static_cast<std::size_t>(kLayout.count + (kLayout.seeded ? 2 : 0));
#if !defined(DROVAK_TABULATE_ENTRY) && !defined(DROVAK_SELECT_ENTRY)
CallError run_entry(std::span<const InputDesc> in, int nlhs, Host &host) {
  return run_call(in, nlhs, host, 0, kLayout);
}
#endif
#endif

// The element data of an input of a class that the checks may accept (as
// its description d says).
//
// MATLAB's interleaved interface has typed accessors. Octave 7's
// mxGetDoubles aborts the whole host when the input is stored as a range
// (0:0.1:1, say), while its mxGetData hands over the values, so under
// Octave the untyped accessor is used; both give the real data of a real
// double or int32 array.
const void *element_data(const mxArray *a, const InputDesc &d) {
  if (d.complex || (d.cls == InputClass::Double && d.sparse) ||
      d.cls == InputClass::Other)
    return nullptr;
#if MX_HAS_INTERLEAVED_COMPLEX && !defined(HAVE_OCTAVE)
  switch (d.cls) {
  case InputClass::Double:
    return mxGetDoubles(a);
  case InputClass::Int32:
    return mxGetInt32s(a);
  case InputClass::UInt64:
    return mxGetUint64s(a);
  case InputClass::Other:
    break;
  }
  return nullptr;
#else
  return mxGetData(a);
#endif
}

// The dimensions of one input: in place up to kInlineRank of them (every
// shape of the argument table and more), on the heap beyond.
class InputDims {
public:
  static constexpr std::size_t kInlineRank = 8;

#if defined(HAVE_OCTAVE)
  // Under Octave, from the value behind the input, with its class, flags
  // and data (gateway/mex_octave_input.hpp).
  std::span<const std::int64_t> set(const mxArray *a, OctaveInput &in) {
    in = octave_input(a, inline_.data(), kInlineRank);
    if (in.rank <= kInlineRank) // all of them written
      return {inline_.data(), in.rank};
    heap_.resize(in.rank);
    in = octave_input(a, heap_.data(), in.rank);
    return {heap_.data(), in.rank};
  }
#else
  std::span<const std::int64_t> set(const mxArray *a) {
    const auto rank = static_cast<std::size_t>(mxGetNumberOfDimensions(a));
    const mwSize *host = mxGetDimensions(a);
    std::int64_t *out = inline_.data();
    if (rank > kInlineRank) {
      heap_.resize(rank);
      out = heap_.data();
    }
    for (std::size_t j = 0; j < rank; ++j) {
      // mwSize may be unsigned; a size above the signed range is refused
      // as describing no array (-1).
      const auto v = static_cast<std::uint64_t>(host[j]);
      out[j] = v > static_cast<std::uint64_t>(INT64_MAX)
                   ? -1
                   : static_cast<std::int64_t>(v);
    }
    return {out, rank};
  }
#endif

private:
  std::array<std::int64_t, kInlineRank> inline_;
  std::vector<std::int64_t> heap_;
};

// An error to raise once everything the call holds has been released: plain
// characters, so that nothing needs destroying when the host unwinds, and
// set without allocating, so that it works when memory has run out.
struct PendingError {
  char id[64] = {};
  char message[2048] = {};
  bool failed = false;

  void set(const char *error_id, const char *text,
           std::string_view entry = kEntry) {
    failed = true;
    append(id, sizeof id, 0, error_id);
    // Octave names the module before a MEX error message by itself.
#if defined(HAVE_OCTAVE)
    (void)entry;
    append(message, sizeof message, 0, text);
#else
    std::size_t n =
        append(message, sizeof message, 0, entry.data(), entry.size());
    n = append(message, sizeof message, n, ": ");
    append(message, sizeof message, n, text);
#endif
  }
  void set(const CallError &e) { set(e.id, e.text.c_str(), e.entry); }

  // Copies src (its first length bytes) to dst at position at, keeping the
  // terminator within size bytes (longer texts are cut). Returns the new
  // length.
  static std::size_t append(char *dst, std::size_t size, std::size_t at,
                            const char *src, std::size_t length) {
    std::size_t n = length;
    if (at + n >= size) // no room for all of it and the terminator
      n = size - 1 - at;
    std::memcpy(dst + at, src, n);
    dst[at + n] = '\0';
    return at + n;
  }
  static std::size_t append(char *dst, std::size_t size, std::size_t at,
                            const char *src) {
    return append(dst, size, at, src, std::strlen(src));
  }
};

// Whether the user has pressed Ctrl-C. MATLAB answers through
// utIsInterruptPending (libut, found by the build where MATLAB has it).
// Octave's MEX interface has no such query, but a module built against
// Octave's headers may read the count its signal handler keeps
// (gateway/octave_interrupt.hpp).
#if defined(HAVE_OCTAVE)
bool interrupt_pending() { return octave_interrupt_requested(); }
#elif defined(DROVAK_HAVE_UT)
bool interrupt_pending() { return utIsInterruptPending(); }
#else
bool interrupt_pending() { return false; }
#endif

// Destroys an array unless it was handed on.
struct ArrayGuard {
  mxArray *array = nullptr;
  ~ArrayGuard() {
    if (array != nullptr)
      mxDestroyArray(array);
  }
  mxArray *release() {
    mxArray *a = array;
    array = nullptr;
    return a;
  }
};

// The history, destroyed unless handed to the caller, and the host's
// interrupt flag where it has one.
//
// Under Octave a history of kOctaveArrayBytes or more is an Octave array
// handed over as one, without the copy Octave makes of a MEX output, and
// kept for later calls (gateway/mex_octave_history.hpp); a smaller one, and
// every history elsewhere, is an array of the MEX interface. (Handing an
// Octave array over costs a call into the interpreter, about 2 us; copying
// 64 KiB costs as much.)
struct MexHost final : Host {
  ArrayGuard history;
#if defined(HAVE_OCTAVE)
  static constexpr std::int64_t kOctaveArrayBytes = std::int64_t{64} << 10;
  OctaveMexHistory octave_history;
  bool octave_array = false;
#endif

  double *create_history(const CallPlan &p) override {
#if defined(HAVE_OCTAVE)
    // At or above the threshold (elements below 2^60: the plan's bytes fit
    // in 64 bits).
    if (p.history_elements >=
        kOctaveArrayBytes / static_cast<std::int64_t>(sizeof(double))) {
      octave_array = true;
      try {
        return octave_history.create(
            {p.history_dims.data(), static_cast<std::size_t>(p.history_rank)});
      } catch (const std::exception &) {
        return nullptr; // out of memory (or dimensions Octave refuses)
      }
    }
#endif
    // The dimension buffer belongs to this call.
    mwSize shape[kMaxHistoryDims] = {};
    for (int j = 0; j < p.history_rank; ++j)
      shape[j] =
          static_cast<mwSize>(p.history_dims[static_cast<std::size_t>(j)]);
    try {
      history.array = mxCreateUninitNumericArray(
          static_cast<mwSize>(p.history_rank), shape, mxDOUBLE_CLASS, mxREAL);
    } catch (const std::exception &) {
      // Octave reports an allocation it cannot make by throwing (its
      // "failed to allocate" error) rather than by returning null.
      return nullptr;
    }
    if (history.array == nullptr)
      return nullptr;
#if MX_HAS_INTERLEAVED_COMPLEX
    double *data = mxGetDoubles(history.array);
#else
    double *data = mxGetPr(history.array);
#endif
    return data;
  }

  // The history as the call's output; null when it cannot be handed over.
  mxArray *hand_over() {
#if defined(HAVE_OCTAVE)
    if (octave_array)
      return static_cast<mxArray *>(octave_history.hand_over());
#endif
    return history.release();
  }

  bool interrupted() override { return interrupt_pending(); }
};

// describe -- the description of one input for the checks.
//
// Inputs:  a     the host's array
// Outputs: d     its class, flags, dimensions and element data
//          dims  the storage of its dimensions (d.dims points into it)
void describe(const mxArray *a, InputDesc &d, InputDims &dims) {
#if defined(HAVE_OCTAVE)
  OctaveInput in;
  d.dims = dims.set(a, in);
  d.cls = in.cls;
  d.complex = in.complex;
  d.sparse = in.sparse;
  d.data = in.data;
  if (d.cls == InputClass::Other)
    d.class_name = mxGetClassName(a);
  else if (d.data == nullptr) // stored otherwise (a range): converted here
    d.data = element_data(a, d);
#else
  d.cls = mxIsDouble(a)   ? InputClass::Double
          : mxIsInt32(a)  ? InputClass::Int32
          : mxIsUint64(a) ? InputClass::UInt64
                          : InputClass::Other;
  // The checks name double, int32 and uint64 themselves; only an input of
  // another class, which they refuse, needs the host's name for it.
  if (d.cls == InputClass::Other)
    d.class_name = mxGetClassName(a);
  d.complex = mxIsComplex(a);
  d.sparse = mxIsSparse(a);
  d.dims = dims.set(a);
  d.data = element_data(a, d);
#endif
}

// entry_error -- an error of the entry itself, naming it.
CallError entry_error(CallError e) {
  e.entry = kEntry;
  return e;
}

#if defined(DROVAK_TABULATE_ENTRY) || defined(DROVAK_SELECT_ENTRY)
// read_text -- a char row vector (or an empty char array) as text.
//
// Inputs:  a    the host's array, or null
// Outputs: out  its characters
// Returns: false when a is no such array.
bool read_text(const mxArray *a, std::string &out) {
  if (a == nullptr || !mxIsChar(a))
    return false;
  const auto n = static_cast<std::size_t>(mxGetNumberOfElements(a));
  // Text of one row: no elements, or 2 dimensions, the first 1.
  if (n > 0 && (mxGetNumberOfDimensions(a) != 2 || mxGetM(a) != 1))
    return false;
  // Room for any encoding of n characters (4 bytes each at most) and the
  // terminator mxGetString writes.
  std::uint64_t bytes = 0;
  if (!checked_multiply(std::uint64_t{4}, std::uint64_t{n}, bytes) ||
      bytes >= SIZE_MAX) // beyond memory: no name of a key or field
    return false;
  std::vector<char> buffer(static_cast<std::size_t>(bytes) + 1);
  mxGetString(a, buffer.data(), static_cast<mwSize>(buffer.size()));
  out = buffer.data();
  return true;
}

// read_keys -- a cell vector of key names (or an empty cell).
bool read_keys(const mxArray *a, std::vector<std::string> &keys) {
  if (a == nullptr || !mxIsCell(a))
    return false;
  const auto n = static_cast<std::size_t>(mxGetNumberOfElements(a));
  // n > 1 needs one row or one column (2 dimensions, either 1).
  if (n > 1 &&
      (mxGetNumberOfDimensions(a) != 2 || (mxGetM(a) != 1 && mxGetN(a) != 1)))
    return false;
  keys.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    if (!read_text(mxGetCell(a, static_cast<mwIndex>(k)), keys[k]))
      return false;
  return true;
}

#endif

#if defined(DROVAK_SELECT_ENTRY)
// call -- one call of a select entry.
//
// Inputs:  nlhs        outputs asked for (more than one is refused)
//          nrhs, prhs  the entry's inputs, then the fields (a cell vector of
//                      names) and the slices (a real double vector)
// Outputs: plhs[0]     the chosen entries of the history, N x F x S' doubles
// Returns: an empty error on success, else the error to raise.
CallError call(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  if (nlhs > 1)
    return entry_error(nargout_error(nlhs));
  ChosenCall chosen; // slices counted from 1
  if (nrhs < 2 || !read_keys(prhs[nrhs - 2], chosen.fields))
    return select_input_error(kEntry, true);
  {
    InputDesc d;
    InputDims dims;
    describe(prhs[nrhs - 1], d, dims);
    // A real double vector, or any empty array: two dimensions (MATLAB's
    // least), at most one of them above 1.
    bool empty = false;
    int longer = 0;
    for (const std::int64_t e : d.dims) {
      empty = empty || e == 0;
      longer += e != 0 && e != 1 ? 1 : 0; // -1: not described, refused
    }
    const bool vector = d.dims.size() == 2 && (empty || longer <= 1);
    if (d.cls != InputClass::Double || d.complex || d.sparse || !vector ||
        (!empty && d.data == nullptr))
      return select_input_error(kEntry, false);
    const std::size_t n =
        empty ? 0
              : static_cast<std::size_t>(mxGetNumberOfElements(prhs[nrhs - 1]));
    if (CallError e = read_chosen_slices(
            kEntry, static_cast<const double *>(d.data), n, chosen.slices))
      return e;
  }
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(nrhs - 2), kInputs);
  std::array<InputDesc, kInputs> desc{};
  std::array<InputDims, kInputs> dims;
  for (std::size_t k = 0; k < n; ++k)
    describe(prhs[k], desc[k], dims[k]);

  MexHost host;
  if (CallError e =
          run_chosen_call({desc.data(), n}, host, chosen, nullptr, 0, kLayout))
    return e; // the host lets the array go
  plhs[0] = host.hand_over();
  if (plhs[0] == nullptr)
    return entry_error(internal_error("the values could not be handed over"));
  return {};
}
#endif

#if defined(DROVAK_TABULATE_ENTRY)
// read_table -- one table's value: a cell of keys counts; a scalar struct
// with 'keys' and, optionally, 'sum' (and no other field) sums.
bool read_table(const mxArray *a, TableName &t) {
  if (a == nullptr)
    return false;
  if (mxIsCell(a))
    return read_keys(a, t.keys);
  if (!mxIsStruct(a) || mxGetNumberOfElements(a) != 1)
    return false;
  bool has_keys = false;
  const int fields = mxGetNumberOfFields(a);
  for (int f = 0; f < fields; ++f) {
    const std::string_view field = mxGetFieldNameByNumber(a, f);
    const mxArray *v = mxGetFieldByNumber(a, 0, f);
    if (field == "keys") {
      if (!read_keys(v, t.keys))
        return false;
      has_keys = true;
    } else if (field != "sum" || !read_text(v, t.sum)) {
      return false;
    }
  }
  return has_keys;
}

// read_request -- the tables of a request: a scalar struct, a field per
// table in its order.
//
// Returns: an empty error, or drovak:tabulate naming the table.
CallError read_request(const mxArray *a, std::vector<TableName> &request) {
  if (a == nullptr || !mxIsStruct(a) || mxGetNumberOfElements(a) != 1)
    return table_input_error(kEntry, "");
  const int fields = mxGetNumberOfFields(a);
  request.resize(static_cast<std::size_t>(fields));
  for (int f = 0; f < fields; ++f) {
    TableName &t = request[static_cast<std::size_t>(f)];
    t.name = mxGetFieldNameByNumber(a, f);
    if (!read_table(mxGetFieldByNumber(a, 0, f), t))
      return table_input_error(kEntry, t.name);
  }
  return {};
}

// table_array -- one table as a host array: int64 counts or double sums,
// dimensions the keys' extents (one key: a column; none: 1 x 1).
template <class T>
mxArray *table_array(const std::vector<T> &cells, const TableLayout &l,
                     mxClassID cls) {
  std::vector<mwSize> shape(l.extents.begin(), l.extents.end());
  while (shape.size() < 2)
    shape.push_back(1);
  mxArray *a = mxCreateNumericArray(static_cast<mwSize>(shape.size()),
                                    shape.data(), cls, mxREAL);
  if (a != nullptr && !cells.empty())
    std::memcpy(mxGetData(a), cells.data(), cells.size() * sizeof(T));
  return a;
}

// call -- one call of a table entry.
//
// Inputs:  nlhs        outputs asked for (more than one is refused)
//          nrhs, prhs  the entry's inputs, the request last
// Outputs: plhs[0]     a scalar struct of the tables, in the request's order
// Returns: an empty error on success, else the error to raise.
CallError call(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  if (nlhs > 1)
    return entry_error(nargout_error(nlhs));
  TableCall tables;
  if (CallError e =
          read_request(nrhs > 0 ? prhs[nrhs - 1] : nullptr, tables.request))
    return e;
  const std::size_t n = std::min<std::size_t>(
      nrhs > 1 ? static_cast<std::size_t>(nrhs - 1) : 0, kInputs);
  std::array<InputDesc, kInputs> desc{};
  std::array<InputDims, kInputs> dims;
  for (std::size_t k = 0; k < n; ++k)
    describe(prhs[k], desc[k], dims[k]);

  MexHost host; // creates no history: a tables-only call
  if (CallError e = run_table_call({desc.data(), n}, host, tables, 0, kLayout))
    return e;

  const std::size_t count = tables.specs.size();
  std::vector<const char *> names(count);
  for (std::size_t j = 0; j < count; ++j)
    names[j] = tables.specs[j].name.c_str();
  ArrayGuard out;
  out.array = mxCreateStructMatrix(1, 1, static_cast<int>(count), names.data());
  if (out.array == nullptr)
    return entry_error(out_of_memory_error());
  const TableResults &r = tables.out;
  for (std::size_t j = 0; j < count; ++j) {
    mxArray *a = tables.specs[j].measure == TableMeasure::count
                     ? table_array(r.counts[j], r.layouts[j], mxINT64_CLASS)
                     : table_array(r.sums[j], r.layouts[j], mxDOUBLE_CLASS);
    if (a == nullptr)
      return entry_error(out_of_memory_error());
    mxSetFieldByNumber(out.array, 0, static_cast<int>(j), a);
  }
  plhs[0] = out.release();
  return {};
}
#elif !defined(DROVAK_SELECT_ENTRY)
// call -- one call of the module.
//
// Inputs:  nlhs        outputs asked for (more than one is refused)
//          nrhs, prhs  the host's inputs (only the first 47 are looked at)
// Outputs: plhs[0]     the history, N x 10 x (T+1) doubles (or argument 1's
//                      dimensions), when the call succeeds
// Returns: an empty error on success, else the error to raise.
CallError call(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  const std::size_t n = std::min<std::size_t>(
      nrhs > 0 ? static_cast<std::size_t>(nrhs) : 0, kInputs);
  std::array<InputDesc, kInputs> desc{};
  std::array<InputDims, kInputs> dims;
  for (std::size_t k = 0; k < n; ++k)
    describe(prhs[k], desc[k], dims[k]);

  MexHost host;
  const CallError e = run_entry({desc.data(), n}, nlhs, host);
  if (e)
    return e; // the host lets the history go
  plhs[0] = host.hand_over();
  if (plhs[0] == nullptr)
    return entry_error(internal_error("the history could not be handed over"));
  return {};
}
#endif

// Text output of print_text through mexPrintf, which takes a NUL-terminated
// format and an int precision: "%.*s" in pieces, NUL bytes stepped over.
void mex_write(void *, const char *bytes, std::size_t length) {
  write_in_pieces(bytes, length, static_cast<std::size_t>(INT_MAX),
                  [](const char *piece, std::size_t n) {
                    mexPrintf("%.*s", static_cast<int>(n), piece);
                  });
}

// Installs the host's text output when the module is loaded and puts the
// previous one back when it is unloaded.
const ScopedTextSink text_output{TextSink{&mex_write, nullptr}};

// The worker threads the calls keep wait inside this module's code; they
// end before the host unloads it (clear mex), which on Windows would
// otherwise leave them parked in unmapped code.
void at_unload() {
  stop_worker_threads();
#if defined(HAVE_OCTAVE)
  release_octave_mex_histories();
#endif
}

} // namespace

// mexFunction -- the host's entry.
//
// Inputs:  nrhs, prhs  47 arrays (more are ignored), as drovak/panel.hpp lists
// Outputs: plhs[0]     history; filled also when nlhs is 0, so that the host
//                      can store it in ans
// Errors:  raised through mexErrMsgIdAndTxt with a drovak:* identifier,
//          after everything the call created has been released.
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  static const bool registered = mexAtExit(&at_unload) == 0;
  (void)registered;
  PendingError pending;
  try {
    const CallError e = call(nlhs, plhs, nrhs, prhs);
    if (e)
      pending.set(e);
  } catch (const std::bad_alloc &) {
    pending.set(error_id::out_of_memory, "out of memory");
  } catch (const std::exception &x) {
    pending.set(error_id::internal, "unexpected failure: ");
    PendingError::append(pending.message, sizeof pending.message,
                         std::strlen(pending.message), x.what());
  } catch (...) {
    pending.set(error_id::internal, "unexpected failure");
  }
  if (pending.failed)
    mexErrMsgIdAndTxt(pending.id, "%s", pending.message);
}
