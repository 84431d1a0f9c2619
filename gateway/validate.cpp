// The checks of one drovak_mex call, driven by the argument table.
#include "gateway/validate.hpp"

#include "drovak/checked_multiply.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace drovak::gateway {

namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr int kMaxRank = 6; // the largest rank in the argument table

// Number of elements of an array of the given dimensions (1 for none).
// Empty when a dimension is negative or the product does not fit in 64
// bits; an array with a dimension 0 has 0 elements whatever the others.
std::optional<std::int64_t> element_count(std::span<const std::int64_t> dims) {
  for (std::int64_t d : dims)
    if (d < 0) // a negative dimension describes no array
      return std::nullopt;
  for (std::int64_t d : dims)
    if (d == 0)
      return 0;
  std::int64_t n = 1;
  for (std::int64_t d : dims)
    if (!checked_multiply(n, d, n))
      return std::nullopt;
  return n;
}

// The dimensions seen with `rank` subscripts (rank >= 1): absent trailing
// dimensions are 1 and those beyond the rank-th fold into the last. A folded
// dimension beyond the 64-bit range (possible only for an empty array with a
// 0 among the leading dimensions) saturates at the largest value.
std::array<std::int64_t, kMaxRank> fold(std::span<const std::int64_t> dims,
                                        int rank) {
  std::array<std::int64_t, kMaxRank> view{};
  const auto r = static_cast<std::size_t>(rank);
  for (std::size_t j = 0; j + 1 < r; ++j)
    view[j] = j < dims.size() ? dims[j] : 1;
  const std::span<const std::int64_t> tail =
      dims.size() >= r ? dims.subspan(r - 1) : std::span<const std::int64_t>{};
  view[r - 1] = element_count(tail).value_or(kMax64);
  return view;
}

std::string show_dims(std::span<const std::int64_t> dims) {
  if (dims.empty())
    return "1 x 1";
  std::string s;
  for (std::size_t j = 0; j < dims.size(); ++j) {
    if (j > 0)
      s += " x ";
    s += std::to_string(dims[j]);
  }
  return s;
}

// The caller's position of an argument in a layout (0: not an input).
int position(const ArgumentInfo &a, const CallLayout &l) {
  return l.position[static_cast<std::size_t>(a.number - 1)];
}

// "argument 12 (u_site)", numbered as the caller passed it.
std::string argument(const ArgumentInfo &a, const CallLayout &l) {
  std::string s = "argument ";
  s += std::to_string(position(a, l));
  s += " (";
  s += a.name;
  s += ")";
  return s;
}

const char *class_word(ElementType t) {
  return t == ElementType::Int32 ? "an int32" : "a double";
}

std::string class_of(const InputDesc &d) {
  if (!d.class_name.empty())
    return std::string(d.class_name);
  switch (d.cls) {
  case InputClass::Double:
    return "double";
  case InputClass::Int32:
    return "int32";
  case InputClass::UInt64:
    return "uint64";
  case InputClass::Other:
    break;
  }
  return "unknown class";
}

CallError refuse(const char *id, std::string text) {
  return CallError{id, std::move(text)};
}

// The named sizes of an argument's dimensions.
struct Needed {
  int rank = 0;
  std::array<std::int64_t, kMaxRank> dims{};
  std::int64_t elements = 1; // product of dims
};

// The sizes an argument's shape asks for; false when their running product
// (the strides of the table, in dimension order) leaves the 64-bit range.
bool needed(const ArgumentInfo &a, const PanelSizes &z, Needed &n) {
  n.rank = a.shape.rank;
  n.elements = 1;
  for (int j = 0; j < n.rank; ++j) {
    n.dims[j] = extent_size(a.shape.dims[j], z);
    if (!checked_multiply(n.elements, n.dims[j], n.elements))
      return false;
  }
  return true;
}

std::string show_needed(const ArgumentInfo &a, const Needed &n) {
  std::string names, values;
  for (int j = 0; j < n.rank; ++j) {
    if (j > 0) {
      names += " x ";
      values += " x ";
    }
    names += extent_names(a.shape.dims[j]).size;
    values += std::to_string(n.dims[j]);
  }
  return names + " = " + values;
}

bool is_history(const ArgumentInfo &a) { return a.number == 1; }

// The class, complexity and storage of one input.
//
// Returns: true when they are acceptable; otherwise false with the refusal
//          in `error`. (An accepted input builds no error: this runs for
//          every input of every call.)
bool check_class(const ArgumentInfo &a, const InputDesc &d, const CallLayout &l,
                 CallError &error) {
  const InputClass want =
      a.type == ElementType::Int32 ? InputClass::Int32 : InputClass::Double;
  if (d.cls == want && !d.complex && !d.sparse)
    return true;
  if (d.cls != want)
    error = refuse(error_id::element_class, argument(a, l) + " must be " +
                                                class_word(a.type) +
                                                " array, got " + class_of(d));
  else if (d.complex)
    error = refuse(error_id::complex, argument(a, l) + " must be real, got a " +
                                          "complex " + class_of(d) + " array");
  else
    error = refuse(error_id::sparse, argument(a, l) +
                                         " must be a full array, got a "
                                         "sparse " +
                                         class_of(d) + " array");
  return false;
}

// The dimensions of one input against its shape. For argument 1, one_slice
// is set when it holds a single slice where more are needed (accepted when
// n_periods >= 1, the caller decides).
//
// Returns: true when they are acceptable; otherwise false with the refusal
//          in `error`, as check_class.
bool check_shape(const ArgumentInfo &a, const InputDesc &d, const Needed &n,
                 bool &one_slice, const CallLayout &l, CallError &error) {
  one_slice = false;
  const auto refused = [&error](CallError e) {
    error = std::move(e);
    return false;
  };
  const std::optional<std::int64_t> count = element_count(d.dims);
  if (!count)
    return refused(refuse(error_id::shape, argument(a, l) + " has dimensions " +
                                               show_dims(d.dims) +
                                               " that describe no array"));
  if (is_history(a) && d.dims.size() > kMaxHistoryDims) // more than four
    return refused(refuse(
        error_id::shape,
        argument(a, l) + " must have at most " +
            std::to_string(kMaxHistoryDims) + " dimensions, got " +
            std::to_string(d.dims.size()) + " (" + show_dims(d.dims) + ")"));
  if (n.rank == 0) {
    if (*count >= 1) // a scalar's first element must exist
      return true;
    return refused(
        refuse(error_id::shape, argument(a, l) +
                                    " must be a scalar (at least one "
                                    "element), got an empty " +
                                    show_dims(d.dims) + " array"));
  }
  if (n.rank == 1) {
    if (*count >= n.dims[0]) // at least the named count (0: any vector)
      return true;
    const Extent e = a.shape.dims[0];
    const bool named = e != Extent::Ten && e != Extent::Two;
    return refused(
        refuse(error_id::shape,
               argument(a, l) + " must have at least " +
                   (named ? std::string(extent_names(e).size) + " = " : "") +
                   std::to_string(n.dims[0]) + " elements, got " +
                   std::to_string(*count) + " (" + show_dims(d.dims) + ")"));
  }

  const std::array<std::int64_t, kMaxRank> view = fold(d.dims, n.rank);
  bool leading = true;
  for (int j = 0; j + 1 < n.rank; ++j)
    if (view[j] != n.dims[j]) // every dimension but the last exactly
      leading = false;
  const int last = n.rank - 1;
  if (leading && view[last] >= n.dims[last]) // the last at least its size
    return true;
  if (leading && is_history(a) && view[last] == 1) {
    one_slice = true; // fewer slices than T+1, so n_periods >= 1
    return true;
  }
  // Nothing is read of an argument whose named sizes ask for no elements.
  if (*count == 0 && n.elements == 0)
    return true;
  std::string text = argument(a, l) + " must be " + show_needed(a, n);
  text += is_history(a) ? " (or more slices)"
                        : " (the last dimension may be larger)";
  text += ", got " + show_dims(d.dims);
  return refused(refuse(error_id::shape, std::move(text)));
}

// A double with all the digits that tell it apart.
std::string show_number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

// A seed or stream word: a real, full scalar, either a double holding a
// whole number in 0..2^53 (every such number is exact) or a uint64.
CallError read_key_word(std::span<const InputDesc> inputs, std::size_t k,
                        const char *name, std::uint64_t &out) {
  const InputDesc &d = inputs[k];
  const std::string what =
      "argument " + std::to_string(k + 1) + " (" + name + ")";
  if (d.cls != InputClass::Double && d.cls != InputClass::UInt64)
    return refuse(error_id::element_class,
                  what + " must be a double or a uint64, got " + class_of(d));
  if (d.complex)
    return refuse(error_id::complex, what + " must be real");
  if (d.sparse)
    return refuse(error_id::sparse, what + " must be a full array");
  const std::optional<std::int64_t> count = element_count(d.dims);
  if (!count || *count != 1)
    return refuse(error_id::shape,
                  what + " must be a scalar, got " + show_dims(d.dims));
  if (d.cls == InputClass::UInt64) {
    out = *static_cast<const std::uint64_t *>(d.data);
    return {};
  }
  const double x = *static_cast<const double *>(d.data);
  // 0 <= x <= 2^53 and whole (all false for NaN): exact as an integer.
  if (!(x >= 0.0 && x <= 0x1p53 && x == std::floor(x)))
    return refuse(error_id::seed,
                  what +
                      " must be a whole number in 0..2^53 (or a uint64), "
                      "got " +
                      show_number(x));
  out = static_cast<std::uint64_t>(x);
  return {};
}

Validation validate_table(std::span<const InputDesc> inputs,
                          const CallLayout &l);

} // namespace

std::string CallError::message() const {
  std::string s(entry);
  s += ": ";
  s += text;
  return s;
}

Validation validate_call(std::span<const InputDesc> inputs,
                         const CallLayout &l) {
  Validation v = validate_table(inputs, l);
  if (v.ok() && l.seeded) {
    const std::size_t k = static_cast<std::size_t>(l.count);
    v.plan.seeded = true;
    v.error = read_key_word(inputs, k, "seed", v.plan.key.seed);
    if (!v.error && inputs.size() > k + 1)
      v.error = read_key_word(inputs, k + 1, "stream", v.plan.key.stream);
  }
  if (v.error)
    v.error.entry = l.entry;
  return v;
}

namespace {

// The checks of the table's arguments, at their positions in the layout.
Validation validate_table(std::span<const InputDesc> inputs,
                          const CallLayout &l) {
  Validation v;
  // The seeded entry also needs its seed.
  const std::size_t wanted =
      static_cast<std::size_t>(l.count) + (l.seeded ? 1 : 0);
  if (inputs.size() < wanted) {
    v.error = refuse(error_id::nargin,
                     std::to_string(wanted) + " input arguments expected" +
                         (l.seeded ? " (and an optional stream)" : "") +
                         ", got " + std::to_string(inputs.size()));
    return v;
  }
  // The input of each argument; null for a draw the engine makes.
  std::array<const InputDesc *, kArgumentCount> in{};
  for (const ArgumentInfo &a : kArguments)
    if (position(a, l) > 0)
      in[a.number - 1] = &inputs[static_cast<std::size_t>(position(a, l) - 1)];

  for (const ArgumentInfo &a : kArguments)
    if (in[a.number - 1] && !check_class(a, *in[a.number - 1], l, v.error))
      return v;

  // The sizes are read from their scalars, each of which must hold its
  // element first.
  std::array<const void *, kArgumentCount> data{};
  for (const ArgumentInfo &a : kArguments)
    if (in[a.number - 1])
      data[a.number - 1] = in[a.number - 1]->data;
  for (const ArgumentInfo &a : kArguments) {
    if (a.shape.rank != 0 || a.type != ElementType::Int32)
      continue; // not a size
    bool one_slice = false;
    if (!check_shape(a, *in[a.number - 1], Needed{}, one_slice, l, v.error))
      return v;
  }
  const PanelSizes z = read_sizes(inputs_from_data(data.data()));

  std::array<Needed, kArgumentCount> need{};
  for (const ArgumentInfo &a : kArguments) {
    if (!needed(a, z, need[a.number - 1])) {
      std::string text = "the sizes (n_agents = " + std::to_string(z.n_agents) +
                         ", n_periods = " + std::to_string(z.n_periods) +
                         ", n_levels = " + std::to_string(z.n_levels) +
                         ", n_sites = " + std::to_string(z.n_sites) +
                         ", n_groups = " + std::to_string(z.n_groups) +
                         ") make " + argument(a, l) +
                         " too large to address in 64 bits";
      v.error = refuse(error_id::too_large, std::move(text));
      return v;
    }
  }

  bool one_slice = false;
  for (const ArgumentInfo &a : kArguments) {
    bool single = false;
    if (in[a.number - 1] &&
        !check_shape(a, *in[a.number - 1], need[a.number - 1], single, l,
                     v.error))
      return v;
    if (is_history(a))
      one_slice = single;
  }

  // The history: argument 1's dimensions, or N x 10 x (T+1) from one slice.
  CallPlan &p = v.plan;
  p.data = data;
  const std::span<const std::int64_t> init = in[0]->dims;
  const std::int64_t N = extent_size(Extent::N, z);
  const std::int64_t slices = extent_size(Extent::T1, z);
  if (one_slice) {
    p.history_rank = 3;
    p.history_dims = {init.empty() ? 1 : init[0], kHistoryFields, slices, 0};
  } else {
    p.history_rank = static_cast<int>(init.size());
    for (std::size_t j = 0; j < init.size(); ++j)
      p.history_dims[j] = init[j];
  }
  // The history's elements and bytes must be addressable (one slice given,
  // many made; the dimensions made were checked as argument 1's sizes).
  const std::optional<std::int64_t> elements =
      element_count(std::span<const std::int64_t>(
          p.history_dims.data(), static_cast<std::size_t>(p.history_rank)));
  std::int64_t bytes = 0;
  if (!elements ||
      !checked_multiply(*elements, std::int64_t{sizeof(double)}, bytes)) {
    v.error = refuse(error_id::too_large,
                     "a history of " +
                         show_dims(std::span<const std::int64_t>(
                             p.history_dims.data(),
                             static_cast<std::size_t>(p.history_rank))) +
                         " doubles is too large to address in 64 bits");
    return v;
  }
  p.history_elements = *elements;
  p.written_slices = N > 0 ? slices : 0; // no slots: nothing is written
  // N x 10 x written_slices: argument 1's named size, whose product has
  // been checked (needed), so neither step fails.
  std::int64_t slice = 0;
  if (!checked_multiply(N, std::int64_t{kHistoryFields}, slice) ||
      !checked_multiply(slice, p.written_slices, p.written_elements))
    v.error = refuse(error_id::too_large,
                     "the history's written slices are too large to address "
                     "in 64 bits");
  return v;
}

} // namespace

namespace {

// A range [first, last] of 1-based whole numbers up to the int32 limit.
CallError read_range(std::span<const InputDesc> inputs, std::size_t k,
                     const char *name, std::int64_t &first,
                     std::int64_t &last) {
  const InputDesc &d = inputs[k];
  const std::string what =
      "argument " + std::to_string(k + 1) + " (" + name + ")";
  if (d.cls != InputClass::Double)
    return refuse(error_id::element_class,
                  what + " must be a double array, got " + class_of(d));
  if (d.complex)
    return refuse(error_id::complex, what + " must be real");
  if (d.sparse)
    return refuse(error_id::sparse, what + " must be a full array");
  const std::optional<std::int64_t> count = element_count(d.dims);
  if (!count || *count != 2)
    return refuse(error_id::shape,
                  what + " must hold [first last], got " + show_dims(d.dims));
  const double *x = static_cast<const double *>(d.data);
  constexpr double kLimit = 2147483647.0; // the int32 limit
  // 1 <= first <= limit + 1 and first - 1 <= last <= limit, whole (all
  // false for NaN): exact as integers.
  const bool whole = x[0] == std::floor(x[0]) && x[1] == std::floor(x[1]);
  if (!(whole && x[0] >= 1.0 && x[0] <= kLimit + 1.0 && x[1] >= x[0] - 1.0 &&
        x[1] <= kLimit))
    return refuse(error_id::shape,
                  what +
                      " must be whole numbers with 1 <= first and first - "
                      "1 <= last <= 2147483647, got [" +
                      show_number(x[0]) + " " + show_number(x[1]) + "]");
  first = static_cast<std::int64_t>(x[0]);
  last = static_cast<std::int64_t>(x[1]);
  return {};
}

} // namespace

CallError draws_size(std::int64_t slots, std::int64_t periods,
                     std::string_view slots_name, std::string_view periods_name,
                     std::int64_t &elements) {
  std::int64_t per_draw = 0, all = 0, bytes = 0;
  if (checked_multiply(slots, periods, per_draw) &&
      checked_multiply(per_draw, std::int64_t{kDrawCount}, all) &&
      checked_multiply(all, std::int64_t{sizeof(double)}, bytes)) {
    elements = all;
    return {};
  }
  return refuse(error_id::too_large,
                std::string(slots_name) + " and " + std::string(periods_name) +
                    " ask for the draws of " + std::to_string(slots) +
                    " slots x " + std::to_string(periods) + " periods x " +
                    std::to_string(kDrawCount) +
                    ", too many to address in 64 bits");
}

DrawsValidation validate_draws_call(std::span<const InputDesc> inputs) {
  DrawsValidation v;
  if (inputs.size() < 4) {
    v.error = refuse(error_id::nargin, "4 input arguments expected (seed, "
                                       "stream, slots, periods), got " +
                                           std::to_string(inputs.size()));
  } else {
    DrawsPlan &p = v.plan;
    std::int64_t t_first = 1, t_last = 0;
    if (!(v.error = read_key_word(inputs, 0, "seed", p.key.seed)) &&
        !(v.error = read_key_word(inputs, 1, "stream", p.key.stream)) &&
        !(v.error =
              read_range(inputs, 2, "slots", p.slot_first, p.slot_last)) &&
        !(v.error = read_range(inputs, 3, "periods", t_first, t_last))) {
      // Each count is in 0..2^31 - 1; their product with 8 (and its bytes)
      // may not fit in 64 bits.
      const std::int64_t slots = p.slot_last - p.slot_first + 1;
      const std::int64_t periods = t_last - t_first + 1;
      if (!(v.error = draws_size(slots, periods, "argument 3 (slots)",
                                 "argument 4 (periods)", p.elements))) {
        // An empty range's first period may be 2^31, beyond int32: it is
        // never used then.
        p.period_first = static_cast<std::int32_t>(std::min<std::int64_t>(
            t_first, std::numeric_limits<std::int32_t>::max()));
        p.period_last = static_cast<std::int32_t>(t_last);
        p.dims = {slots, periods, kDrawCount};
      }
    }
  }
  if (v.error)
    v.error.entry = kDrawsEntryName;
  return v;
}

CallError nargout_error(int n_outputs) {
  return refuse(error_id::nargout,
                "one output (the history), not " + std::to_string(n_outputs));
}

CallError out_of_memory_error() {
  return refuse(error_id::out_of_memory, "out of memory");
}

CallError internal_error(std::string_view what) {
  return refuse(error_id::internal, "unexpected failure: " + std::string(what));
}

} // namespace drovak::gateway
