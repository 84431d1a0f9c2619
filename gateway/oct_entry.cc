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

} // namespace

// The same source builds three entries: drovak_mex, and with
// DROVAK_SEEDED_ENTRY or DROVAK_DRAWS_ENTRY the two below.
#if defined(DROVAK_SEEDED_ENTRY)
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
