// Checks of one drovak_mex call, independent of the host that makes it.
//
// The host entries (the MEX module and the native Octave entry) describe each
// input array they were given (class, complexity, storage, dimensions, data
// address) and hand the descriptions to validate_call. It either refuses the
// call with an error (an identifier and a message that names the argument by
// number and name) or returns the plan of the call: the 47 data addresses,
// the dimensions of the history to create, and which of its elements the
// simulation writes. Nothing is read from an argument's data before every
// check has passed, except the six size arguments (2 to 7), which are read
// once their class and length are known to be right.
//
// Every check follows the argument table of drovak/panel.hpp; no argument is
// named or shaped here.
#pragma once

#include "drovak/draws.hpp"
#include "drovak/panel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace drovak::gateway {

// The names callers use for the module and its seeded entry; one begins
// every message.
inline constexpr std::string_view kEntryName = "drovak_mex";
inline constexpr std::string_view kSeededEntryName = "drovak_mex_seeded";
inline constexpr std::string_view kDrawsEntryName = "drovak_draws_mex";

// Error identifiers, one per kind of failure (gateway/call.hpp says which
// failure gets which).
namespace error_id {
inline constexpr const char *nargin = "drovak:nargin";       // too few inputs
inline constexpr const char *nargout = "drovak:nargout";     // > 1 output
inline constexpr const char *element_class = "drovak:class"; // wrong class
inline constexpr const char *complex = "drovak:complex";     // complex data
inline constexpr const char *sparse = "drovak:sparse";       // sparse storage
inline constexpr const char *shape = "drovak:shape";         // wrong dimensions
inline constexpr const char *too_large = "drovak:too_large"; // 64-bit overflow
inline constexpr const char *simulation = "drovak:simulation"; // input fault
inline constexpr const char *out_of_memory = "drovak:out_of_memory";
inline constexpr const char *interrupted = "drovak:interrupted"; // Ctrl-C
inline constexpr const char *seed = "drovak:seed"; // a seed or stream value
inline constexpr const char *tabulate = "drovak:tabulate"; // a table request
inline constexpr const char *select = "drovak:select"; // chosen fields, slices
inline constexpr const char *internal = "drovak:internal"; // anything else

// Every identifier above, for hosts that map them (and tests).
inline constexpr std::array all{
    nargin, nargout,   element_class, complex,       sparse,
    shape,  too_large, simulation,    out_of_memory, interrupted,
    seed,   tabulate,  select,        internal};
} // namespace error_id

// The element class of an input as far as the checks care.
enum class InputClass : std::uint8_t { Double, Int32, UInt64, Other };

// One input array as its host reports it.
//
// class_name  the host's name of the class ("single", "cell", ...), used in
//             messages; may be empty for Double and Int32
// dims        the host's dimensions (at least two for MATLAB and Octave, with
//             trailing singleton dimensions dropped); must stay alive for the
//             duration of validate_call
// data        the address of the element data (may be null for an empty
//             array); for Double inputs double values, for Int32 inputs
//             int32 values, for UInt64 inputs uint64 values
struct InputDesc {
  InputClass cls = InputClass::Other;
  std::string_view class_name;
  bool complex = false;
  bool sparse = false;
  std::span<const std::int64_t> dims;
  const void *data = nullptr;
};

// A refusal. id is null when there is none. text is the sentence without
// the entry's name; message() puts "drovak_mex: " (or the entry's name)
// before it. fault is the simulation's fault when the refusal comes from one
// (see fault_error), so that a host can report its parts (period, slot,
// field, value) as data; its kind is none otherwise.
struct CallError {
  const char *id = nullptr;
  std::string text;
  Fault fault{};
  std::string_view entry = kEntryName;

  explicit operator bool() const { return id != nullptr; }
  std::string message() const;
};

// The history has at most this many dimensions.
inline constexpr int kMaxHistoryDims = 4;

// The inputs an entry takes: which arguments of the table, at which
// positions. The module takes all 47 in order; the seeded entry takes the
// 39 that are not draws, in table order, then seed and (optionally) stream.
struct CallLayout {
  std::string_view entry;
  bool seeded = false;
  int count = 0; // inputs of the table the entry takes
  // The 1-based input position of each argument; 0 for the draws, which
  // the seeded entry's engine makes itself.
  std::array<int, kArgumentCount> position{};
};

constexpr CallLayout make_layout(bool seeded) {
  CallLayout l{seeded ? kSeededEntryName : kEntryName, seeded, 0, {}};
  for (const ArgumentInfo &a : kArguments) {
    const bool draw = a.shape.rank == 2 && a.shape.dims[0] == Extent::N;
    l.position[static_cast<std::size_t>(a.number - 1)] =
        seeded && draw ? 0 : ++l.count;
  }
  return l;
}
inline constexpr CallLayout kModuleLayout = make_layout(false);
inline constexpr CallLayout kSeededLayout = make_layout(true);
static_assert(kModuleLayout.count == kArgumentCount &&
              kSeededLayout.count == kArgumentCount - 8);

// What an accepted call does.
struct CallPlan {
  // Element data of arguments 1 to 47, in argument order (null for the
  // draws of a seeded call).
  std::array<const void *, kArgumentCount> data{};
  // A seeded call: the engine makes the draws from this key.
  bool seeded = false;
  DrawKey key;
  // Dimensions of the history to create: those of argument 1, except that a
  // one-slice argument 1 (N x 10) with n_periods >= 1 gives N x 10 x (T+1).
  int history_rank = 0;
  std::array<std::int64_t, kMaxHistoryDims> history_dims{};
  std::int64_t history_elements = 0; // product of history_dims
  // The simulation writes every element of the leading written_slices
  // slices (T+1 of them, none when there are no slots), that is the first
  // written_elements elements; the entry sets the rest to 0.
  std::int64_t written_slices = 0;
  std::int64_t written_elements = 0;

  PanelInputs inputs() const { return inputs_from_data(data.data()); }
};

// The outcome of validate_call: an error, or (when error is empty) a plan.
struct Validation {
  CallError error;
  CallPlan plan;
  bool ok() const { return !error; }
};

// validate_call -- checks the inputs of one call and plans it.
//
// Inputs:  inputs  one description per input, in call order; inputs beyond
//                  the 47th are ignored
// Returns: an error for the first refused input, checked in this order:
//          fewer than 47 inputs (nargin); then, argument by argument, its
//          class (double, or int32 for arguments 2-7 and 31-47), complex data
//          and sparse storage; then the six size arguments must have an
//          element; then sizes whose tables could not be addressed in 64 bits
//          (too_large); then, argument by argument, the dimensions:
//            - the array is viewed with as many dimensions as its shape has
//              (absent trailing dimensions count as 1, dimensions beyond the
//              shape's are folded into its last one, as column-major
//              indexing with fewer subscripts does);
//            - every dimension but the last equals its named size, and the
//              last is at least its named size (for a vector: the number of
//              elements; for a scalar: at least one element);
//            - an empty array is also accepted wherever the named sizes ask
//              for no elements at all (nothing of it is read);
//            - argument 1 has at most four dimensions and N x 10 x at least
//              T+1 slices, or exactly one slice when n_periods >= 1.
//          Sizes below 0 count as 0. Otherwise the plan of the call.
//
// With kSeededLayout: the same checks of the 39 arguments that are not
// draws, at their positions in the seeded entry, then seed (input 40) and
// stream (input 41, 0 when absent): each a scalar, a double holding a whole
// number in 0..2^53 or a uint64.
Validation validate_call(std::span<const InputDesc> inputs,
                         const CallLayout &layout = kModuleLayout);

// The plan of a call of drovak_draws_mex(seed, stream, slots, periods):
// slots [first, last] and periods [first, last], 1-based and inclusive
// (last = first - 1 for none).
struct DrawsPlan {
  DrawKey key;
  std::int64_t slot_first = 1, slot_last = 0;
  std::int32_t period_first = 1, period_last = 0;
  // The output: slots x periods x 8 doubles, draw k in [:, :, k+1].
  std::array<std::int64_t, 3> dims{};
  std::int64_t elements = 0; // product of dims
};

struct DrawsValidation {
  CallError error;
  DrawsPlan plan;
  bool ok() const { return !error; }
};

// draws_size -- the elements of the draws of a range of slots and periods:
// kDrawCount arrays of slots x periods doubles, whether held as one array
// (drovak_draws_mex) or as eight (the Python package).
//
// Inputs:  slots, periods  the range's counts, each >= 0
//          slots_name, periods_name  what the caller called them, for the
//                          message ("argument 3 (slots)", "N", ...)
// Outputs: elements        slots x periods x kDrawCount, when it fits
// Returns: too_large naming both when the elements or their bytes do not
//          fit in 64 bits (elements untouched), else no error.
CallError draws_size(std::int64_t slots, std::int64_t periods,
                     std::string_view slots_name, std::string_view periods_name,
                     std::int64_t &elements);

// validate_draws_call -- checks the four inputs of drovak_draws_mex.
//
// Inputs:  inputs  seed, stream (each as the seeded entry takes them),
//                  slots and periods (each a real double vector of two whole
//                  numbers, first >= 1 and first - 1 <= last <= 2^31 - 1)
// Returns: the first refusal (nargin, class, complex, sparse, shape, seed,
//          too_large: the draws' elements or bytes beyond 64 bits, see
//          draws_size), or the plan.
DrawsValidation validate_draws_call(std::span<const InputDesc> inputs);

// Errors of the entries themselves.
CallError nargout_error(int n_outputs);
CallError out_of_memory_error();
CallError internal_error(std::string_view what);

// write_in_pieces -- prints bytes through a printf-like call that takes a
// NUL-terminated format with "%.*s" and an int length.
//
// Inputs:  bytes, length  the text; any length, NUL bytes allowed
//          piece          the longest piece one call may print (INT_MAX for
//                         an int precision); at least 1
//          emit           emit(pointer, n) prints n bytes (n in 1..piece),
//                         none of them NUL
// NUL bytes cannot pass through "%.*s" and are stepped over; every other
// byte is printed once, in order.
template <class Emit>
void write_in_pieces(const char *bytes, std::size_t length, std::size_t piece,
                     Emit &&emit) {
  std::size_t k = 0;
  while (k < length) {
    if (bytes[k] == '\0') {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < length && bytes[end] != '\0') // stops at a NUL or the end
      ++end;
    while (k < end) {
      const std::size_t n = end - k < piece ? end - k : piece;
      emit(bytes + k, n);
      k += n;
    }
  }
}

} // namespace drovak::gateway
