// drovak_mex as a native Octave function: history = drovak_mex(arg1, ...,
// arg47), with the same checks, errors and result as the MEX module.
//
// The inputs' element data are used in place (Octave's arrays share their
// storage); the history is allocated without being filled, so the
// simulation's worker threads are the first to touch its slices.
#include "gateway/call.hpp"
#include "gateway/validate.hpp"

#include "drovak/numeric.hpp"
#include "drovak/panel.hpp"

#include "gateway/history_cache.hpp"
#include "gateway/oct_array.hpp"
#include "gateway/octave_interrupt.hpp"

#include <octave/oct.h>
#include <octave/quit.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using namespace drovak;
using namespace drovak::gateway;

static_assert(sizeof(octave_int32) == sizeof(std::int32_t) &&
                  std::is_standard_layout_v<octave_int32>,
              "octave_int32 must be laid out as a plain int32");

// The dimensions of one input: in place up to kInlineRank of them (every
// shape of the argument table and more), on the heap beyond.
class InputDims {
public:
  static constexpr std::size_t kInlineRank = 8;

  std::span<const std::int64_t> set(const dim_vector &dv) {
    const auto rank = static_cast<std::size_t>(dv.ndims());
    std::int64_t *out = inline_.data();
    if (rank > kInlineRank) {
      heap_.resize(rank);
      out = heap_.data();
    }
    for (std::size_t j = 0; j < rank; ++j)
      out[j] = dv(static_cast<int>(j));
    return {out, rank};
  }

private:
  std::array<std::int64_t, kInlineRank> inline_;
  std::vector<std::int64_t> heap_;
};

// The inputs of one call, described for validate_call, without allocating
// for the inputs the checks accept. The element data of a double, int32 or
// uint64 array or scalar is used where Octave holds it (the argument list
// keeps it alive for the call); only a value stored otherwise (a range, a
// diagonal matrix) is converted, into an array kept here. The class name
// is given only to the inputs of other classes, which are refused: the
// checks name double, int32 and uint64 themselves.
struct Inputs {
  static constexpr std::size_t kMax = kArgumentCount; // 47, the most taken

  std::size_t n = 0;
  std::array<InputDesc, kMax> desc{};
  std::array<InputDims, kMax> dims;
  std::array<std::string, kMax> class_names;
  std::array<std::optional<NDArray>, kMax> doubles;
  std::array<std::optional<int32NDArray>, kMax> ints;
  std::array<std::optional<uint64NDArray>, kMax> words;

  // The first `taken` inputs (more are ignored).
  Inputs(const octave_value_list &args, octave_idx_type taken) {
    n = static_cast<std::size_t>(std::clamp<octave_idx_type>(
        std::min<octave_idx_type>(args.length(), taken), 0, kMax));
    for (std::size_t k = 0; k < n; ++k) {
      const octave_value &v = args(static_cast<octave_idx_type>(k));
      InputDesc &d = desc[k];
      d.cls = v.is_double_type()   ? InputClass::Double
              : v.is_int32_type()  ? InputClass::Int32
              : v.is_uint64_type() ? InputClass::UInt64
                                   : InputClass::Other;
      if (d.cls == InputClass::Other) {
        class_names[k] = v.class_name();
        d.class_name = class_names[k];
      }
      d.complex = v.iscomplex();
      d.sparse = v.issparse();
      d.dims = dims[k].set(v.dims());
      // Data only of the classes the checks accept, so that nothing is
      // converted for an input that is refused anyway.
      const bool plain = !d.complex && !d.sparse;
      if (d.cls == InputClass::Other || !plain)
        continue;
      d.data = v.mex_get_data(); // where Octave keeps it, or null
      if (d.data != nullptr)
        continue;
      if (d.cls == InputClass::Double)
        d.data = doubles[k].emplace(v.array_value()).data();
      else if (d.cls == InputClass::Int32)
        d.data = ints[k].emplace(v.int32_array_value()).data();
      else
        d.data = words[k].emplace(v.uint64_array_value()).data();
    }
  }

  std::span<const InputDesc> inputs() const { return {desc.data(), n}; }
};

dim_vector history_dims(const CallPlan &p) {
  dim_vector dv;
  dv.resize(std::max(p.history_rank, 2), 1);
  for (int j = 0; j < p.history_rank; ++j)
    dv(j) = p.history_dims[static_cast<std::size_t>(j)];
  return dv;
}

// The histories this module returned, for its later calls to write into
// once the caller has let them go; released when the module is unloaded.
HistoryCache &kept_histories() {
  static HistoryCache cache;
  return cache;
}

// The history as an Octave array, and Octave's interrupt: Ctrl-C in
// Octave's signal handler counts an interrupt, which the calling thread
// looks for while the workers run (gateway/octave_interrupt.hpp).
struct OctaveHost final : Host {
  NDArray history;

  double *create_history(const CallPlan &plan) override {
    history = kept_histories().take(history_dims(plan));
    return history.fortran_vec(); // unshared: no copy
  }
  bool interrupted() override { return octave_interrupt_requested(); }
};

// Text output of print_text through Octave's standard output.
void octave_write(void *, const char *bytes, std::size_t length) {
  octave_stdout.write(bytes, static_cast<std::streamsize>(length));
}

// Installs Octave's text output when the module is loaded and puts the
// previous one back when it is unloaded.
const ScopedTextSink text_output{TextSink{&octave_write, nullptr}};

// One call of an entry: `taken` inputs at most, run by `run`.
template <class Run>
octave_value entry(const octave_value_list &args, int nargout,
                   octave_idx_type taken, std::string_view name, Run run) {
  // Errors are raised once the call's memory has been released, outside
  // any try block, so that Octave's own exception is not taken for ours.
  CallError failure;
  NDArray history;
  {
    OctaveHost host;
    try {
      const Inputs in(args, taken);
      failure = run(in.inputs(), nargout, host);
    } catch (const std::bad_alloc &) {
      failure = out_of_memory_error();
      failure.entry = name;
    }
    if (!failure) {
      history = host.history;
      kept_histories().keep(history);
    }
  }
  if (failure && std::string_view(failure.id) == error_id::interrupted)
    octave_quit(); // Octave's own interrupt, back to the prompt
  if (failure)
    error_with_id(failure.id, "%s", failure.message().c_str());
  return octave_value(history);
}

// One call of drovak_mex or drovak_mex_seeded.
[[maybe_unused]] octave_value table_entry(const octave_value_list &args,
                                          int nargout,
                                          const CallLayout &layout) {
  return entry(args, nargout, layout.count + (layout.seeded ? 2 : 0),
               layout.entry,
               [&](std::span<const InputDesc> in, int n, Host &host) {
                 return run_call(in, n, host, 0, layout);
               });
}

#if defined(DROVAK_TABULATE_ENTRY) || defined(DROVAK_SELECT_ENTRY)
// read_text -- a char row vector (or an empty char array) as text.
bool read_text(const octave_value &v, std::string &out) {
  if (!v.is_string())
    return false;
  const dim_vector dv = v.dims();
  if (!v.isempty() && (dv.ndims() != 2 || dv(0) != 1))
    return false; // not empty and not one row: a matrix of text
  out = v.string_value();
  return true;
}

// read_keys -- a cell vector of key names (or an empty cell).
bool read_keys(const octave_value &v, std::vector<std::string> &keys) {
  if (!v.iscell())
    return false;
  const Cell c = v.cell_value();
  const auto n = static_cast<std::size_t>(c.numel());
  const dim_vector dv = c.dims();
  // n > 1 needs one row or one column (2 dimensions, either 1).
  if (n > 1 && (dv.ndims() != 2 || (dv(0) != 1 && dv(1) != 1)))
    return false;
  keys.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    if (!read_text(c(static_cast<octave_idx_type>(k)), keys[k]))
      return false;
  return true;
}

#endif

#if defined(DROVAK_SELECT_ENTRY)
// read_slices -- slice numbers: a real double vector (or an empty array;
// a range such as 1:5:51 is one).
//
// Returns: an empty error, or drovak:select.
CallError read_slices(const octave_value &v, std::string_view entry,
                      std::vector<std::int64_t> &slices) {
  const dim_vector dv = v.dims();
  const bool vector =
      v.isempty() || (dv.ndims() == 2 && (dv(0) == 1 || dv(1) == 1));
  if (!v.is_double_type() || v.iscomplex() || v.issparse() || !vector)
    return select_input_error(entry, false);
  const NDArray a = v.array_value();
  return read_chosen_slices(entry, a.data(),
                            static_cast<std::size_t>(a.numel()), slices);
}

// One call of drovak_select_mex or drovak_select_mex_seeded: the fields and
// slices (the last two inputs), then the inputs before them as the layout
// takes them (more are ignored); those entries of the history.
octave_value select_entry(const octave_value_list &args, int nargout,
                          const CallLayout &layout) {
  const octave_idx_type n = args.length();
  const octave_idx_type taken =
      std::min<octave_idx_type>(std::max<octave_idx_type>(n - 2, 0),
                                layout.count + (layout.seeded ? 2 : 0));
  return entry(args, nargout, taken, layout.entry,
               [&](std::span<const InputDesc> in, int outputs, Host &host) {
                 if (outputs > 1)
                   return nargout_error(outputs);
                 ChosenCall chosen; // slices counted from 1
                 if (n < 2 || !read_keys(args(n - 2), chosen.fields))
                   return select_input_error(layout.entry, true);
                 if (CallError e =
                         read_slices(args(n - 1), layout.entry, chosen.slices))
                   return e;
                 return run_chosen_call(in, host, chosen, nullptr, 0, layout);
               });
}
#endif

#if defined(DROVAK_TABULATE_ENTRY)
// read_table -- one table's value: a cell of keys counts; a scalar struct
// with 'keys' and, optionally, 'sum' (and no other field) sums.
bool read_table(const octave_value &v, TableName &t) {
  if (v.iscell())
    return read_keys(v, t.keys);
  if (!v.isstruct() || v.numel() != 1)
    return false;
  const octave_scalar_map m = v.scalar_map_value();
  const string_vector fields = m.fieldnames();
  bool has_keys = false;
  for (octave_idx_type f = 0; f < fields.numel(); ++f) {
    const std::string field = fields(f);
    if (field == "keys") {
      if (!read_keys(m.contents(field), t.keys))
        return false;
      has_keys = true;
    } else if (field != "sum" || !read_text(m.contents(field), t.sum)) {
      return false;
    }
  }
  return has_keys;
}

// read_request -- the tables of a request: a scalar struct, a field per
// table in its order.
//
// Returns: an empty error, or drovak:tabulate naming the table.
CallError read_request(const octave_value_list &args, std::string_view entry,
                       std::vector<TableName> &request) {
  if (args.length() < 1)
    return table_input_error(entry, "");
  const octave_value &v = args(args.length() - 1);
  if (!v.isstruct() || v.numel() != 1)
    return table_input_error(entry, "");
  const octave_scalar_map m = v.scalar_map_value();
  const string_vector names = m.fieldnames();
  request.resize(static_cast<std::size_t>(names.numel()));
  for (octave_idx_type f = 0; f < names.numel(); ++f) {
    TableName &t = request[static_cast<std::size_t>(f)];
    t.name = names(f);
    if (!read_table(m.contents(t.name), t))
      return table_input_error(entry, t.name);
  }
  return {};
}

// The dimensions of a table: its keys' extents (one key: a column; none:
// 1 x 1).
dim_vector table_dims(const TableLayout &l) {
  const int rank = std::max<int>(static_cast<int>(l.extents.size()), 2);
  dim_vector dv;
  dv.resize(rank);
  for (int j = 0; j < rank; ++j) // every dimension: resize keeps the old
    dv(j) = j < static_cast<int>(l.extents.size())
                ? l.extents[static_cast<std::size_t>(j)]
                : 1;
  return dv;
}

// table_map -- the tables of a call, a field each in the request's order:
// int64 counts, double sums.
octave_scalar_map table_map(const TableCall &call) {
  octave_scalar_map out;
  const TableResults &r = call.out;
  for (std::size_t j = 0; j < call.specs.size(); ++j) {
    const dim_vector dv = table_dims(r.layouts[j]);
    if (call.specs[j].measure == TableMeasure::count) {
      int64NDArray a(dv);
      octave_int64 *p = a.fortran_vec();
      for (std::size_t c = 0; c < r.counts[j].size(); ++c)
        p[c] = octave_int64(r.counts[j][c]);
      out.assign(call.specs[j].name, a);
    } else {
      NDArray a(dv);
      std::copy(r.sums[j].begin(), r.sums[j].end(), a.fortran_vec());
      out.assign(call.specs[j].name, a);
    }
  }
  return out;
}

// One call of drovak_tabulate_mex or drovak_tabulate_mex_seeded: the
// request (the last input), then the inputs before it as the layout takes
// them (more are ignored); the tables without the history.
octave_value tabulate_entry(const octave_value_list &args, int nargout,
                            const CallLayout &layout) {
  CallError failure;
  octave_scalar_map result;
  {
    OctaveHost host; // creates no history: a tables-only call
    try {
      TableCall call;
      if (nargout > 1) {
        failure = nargout_error(nargout);
      } else if (!(failure = read_request(args, layout.entry, call.request))) {
        const Inputs in(args, std::min<octave_idx_type>(
                                  args.length() - 1,
                                  layout.count + (layout.seeded ? 2 : 0)));
        failure = run_table_call(in.inputs(), host, call, 0, layout);
        if (!failure)
          result = table_map(call);
      }
    } catch (const std::bad_alloc &) {
      failure = out_of_memory_error();
    }
    failure.entry = layout.entry;
  }
  if (failure && std::string_view(failure.id) == error_id::interrupted)
    octave_quit(); // Octave's own interrupt, back to the prompt
  if (failure)
    error_with_id(failure.id, "%s", failure.message().c_str());
  return octave_value(result);
}
#endif

} // namespace

// The same source builds seven entries: drovak_mex, and with
// DROVAK_SEEDED_ENTRY, DROVAK_DRAWS_ENTRY, DROVAK_TABULATE_ENTRY or
// DROVAK_SELECT_ENTRY (the last two alone or with DROVAK_SEEDED_ENTRY) the
// six below.
#if defined(DROVAK_SELECT_ENTRY) && defined(DROVAK_SEEDED_ENTRY)
// drovak_select_mex_seeded -- chosen fields at chosen slices of a seeded
// call: the inputs of drovak_mex_seeded, then the fields and the slices.
DEFUN_DLD(drovak_select_mex_seeded, args, nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{values} =} drovak_select_mex_seeded "
          "(@var{init_history}, @dots{}, @var{accept4_t1}, @var{seed}, "
          "@var{stream}, @var{fields}, @var{slices})\n"
          "Simulate a panel as drovak_mex_seeded does and return only the "
          "history's @var{fields} (a cell array of names) at its "
          "@var{slices} (1 is the initial panel), N x F x S'.\n"
          "@end deftypefn") {
  return select_entry(args, nargout, kSelectSeededLayout);
}
#elif defined(DROVAK_SELECT_ENTRY)
// drovak_select_mex -- chosen fields at chosen slices of a call: the 47
// inputs of drovak_mex, then the fields and the slices.
//
// Inputs:  args  47 arrays, as drovak/panel.hpp lists, then a cell vector
//                of field names and a real double vector of slice numbers
//                (1-based, strictly increasing)
// Returns: history(:, fields, slices) of the call's history, N x F x S'
//          doubles, without the whole history being made
// Errors:  as drovak_mex; drovak:select for fields or slices it cannot
//          return.
DEFUN_DLD(drovak_select_mex, args, nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{values} =} drovak_select_mex "
          "(@var{init_history}, @dots{}, @var{accept4_t1}, @var{fields}, "
          "@var{slices})\n"
          "Simulate a panel as drovak_mex does and return only the "
          "history's @var{fields} (a cell array of names) at its "
          "@var{slices} (1 is the initial panel), N x F x S'.\n"
          "@end deftypefn") {
  return select_entry(args, nargout, kSelectLayout);
}
#elif defined(DROVAK_TABULATE_ENTRY) && defined(DROVAK_SEEDED_ENTRY)
// drovak_tabulate_mex_seeded -- the tables of a seeded call: the inputs of
// drovak_mex_seeded, then the request.
DEFUN_DLD(drovak_tabulate_mex_seeded, args, nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{tables} =} drovak_tabulate_mex_seeded "
          "(@var{init_history}, @dots{}, @var{accept4_t1}, @var{seed}, "
          "@var{stream}, @var{request})\n"
          "Simulate a panel as drovak_mex_seeded does and return the tables "
          "of @var{request} (a struct, a field per table) instead of the "
          "history.\n"
          "@end deftypefn") {
  return tabulate_entry(args, nargout, kTabulateSeededLayout);
}
#elif defined(DROVAK_TABULATE_ENTRY)
// drovak_tabulate_mex -- the tables of a call: the 47 inputs of drovak_mex,
// then the request.
//
// Inputs:  args  47 arrays, as drovak/panel.hpp lists, then the request: a
//               scalar struct, a field per table holding a cell array of
//               key names (counts) or a struct of 'keys' and 'sum' (sums)
// Returns: a scalar struct, a field per table in the request's order: int64
//          counts or double sums over the keys' extents
// Errors:  as drovak_mex; drovak:tabulate for a request it cannot run.
DEFUN_DLD(drovak_tabulate_mex, args, nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{tables} =} drovak_tabulate_mex "
          "(@var{init_history}, @dots{}, @var{accept4_t1}, @var{request})\n"
          "Simulate a panel as drovak_mex does and return the tables of "
          "@var{request} (a struct, a field per table) instead of the "
          "history.\n"
          "@end deftypefn") {
  return tabulate_entry(args, nargout, kTabulateLayout);
}
#elif defined(DROVAK_SEEDED_ENTRY)
// drovak_mex_seeded -- the native seeded entry: the 39 arguments that are
// not draws, in table order, then seed and an optional stream; the engine
// makes the draws itself (drovak/draws.hpp). Otherwise as drovak_mex.
DEFUN_DLD(drovak_mex_seeded, args, nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{history} =} drovak_mex_seeded "
          "(@var{init_history}, @dots{}, @var{n_groups}, "
          "@var{site_weights}, @dots{}, @var{accept4_t1}, @var{seed}, "
          "@var{stream})\n"
          "Simulate a panel as drovak_mex does, with the eight draw arrays "
          "made by the engine from @var{seed} and @var{stream} (default 0) "
          "instead of passed in.\n"
          "@end deftypefn") {
  return table_entry(args, nargout, kSeededLayout);
}
#elif defined(DROVAK_DRAWS_ENTRY)
// drovak_draws_mex -- the seeded draws of slots [first last] and periods
// [first last]: a slots x periods x 8 array, draw k in (:, :, k).
DEFUN_DLD(drovak_draws_mex, args, nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{u} =} drovak_draws_mex (@var{seed}, "
          "@var{stream}, @var{slots}, @var{periods})\n"
          "The eight seeded draws (u_exit, u_chance, u_candidate, u_drop, "
          "u_site, u_level, u_regroup, u_group) of the slots and periods "
          "[first last], as @var{u}(:, :, k).\n"
          "@end deftypefn") {
  return entry(args, nargout, 4, kDrawsEntryName, &run_draws_call);
}
#else
// drovak_mex -- the native entry.
//
// Inputs:  args  47 arrays (more are ignored), as drovak/panel.hpp lists
// Returns: history, N x 10 x (T+1) doubles (or argument 1's dimensions)
// Errors:  error_with_id with a drovak:* identifier; Ctrl-C stops the
//          workers, frees the call's memory and raises Octave's interrupt.
DEFUN_DLD(drovak_mex, args, nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{history} =} drovak_mex (@var{init_history}, "
          "@var{n_agents}, @dots{}, @var{accept4_t1})\n"
          "Simulate a panel of agents over @var{n_periods} periods from the "
          "47 arguments of the model and return the history, "
          "@var{n_agents} x 10 x (@var{n_periods}+1) doubles.\n"
          "@end deftypefn") {
  return table_entry(args, nargout, kModuleLayout);
}
#endif
