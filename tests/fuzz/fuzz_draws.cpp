// libFuzzer entry: one call of the draws entry (drovak_draws_mex(seed,
// stream, slots, periods)).
//
// Byte layout (every byte past the end reads 0):
//   0     bits 0-1 the inputs (4, 4, 3, 5); bits 2-3 outputs asked (1, 0,
//         1, 2); bits 4-5 the history the host creates (vector, vector,
//         null, bad_alloc); bits 6-7 mutations of the inputs' class or
//         dimensions, each three bytes (input, kind, parameter) read now
//   1     the classes: bits 0-1 the seed's, 2-3 the stream's (key_from);
//         bit 4 slots, bit 5 periods: int32 instead of double
//   then  the seed and the stream (key_from), then first and last of slots
//         and of periods (whole_from each)
//
// Checks:
//  1. validation reads an input only once it is of its class, real, full
//     and of its size (a scalar key, two bounds): all inputs are poisoned
//     for AddressSanitizer but those;
//  2. every refusal carries one of validation's identifiers and a message
//     that starts with "drovak_draws_mex: "; an accepted call's plan has
//     the key and bounds the harness reads from the inputs, and the
//     dimensions slots x periods x 8;
//  3. run_draws_call through a test host: more than one output is
//     drovak:nargout before the host is asked; a refusal is validation's;
//     otherwise the host is asked once for exactly the plan's dimensions,
//     whose count of elements and of bytes is within 64 bits (the element
//     count is computed here without overflow); a history the host cannot
//     create (null, bad_alloc, or more than kMaxHeldDraws elements) is
//     drovak:out_of_memory; else success, and every element is the draw
//     slot_draws gives for its slot, period and index, in [0, 1).
#include "fuzz/checks.hpp"
#include "fuzz/fuzz_call.hpp"
#include "fuzz/keys.hpp"
#include "fuzz/reader.hpp"

#include "drovak/draws.hpp"
#include "host_dims.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using namespace drovak::fuzz;
using gateway::CallError;
using gateway::DrawsPlan;
using gateway::DrawsValidation;
using gateway::InputClass;
using gateway::InputDesc;
namespace id = gateway::error_id;

// The most elements the test host creates; a larger output is "out of
// memory" (its dimensions are still checked).
constexpr std::int64_t kMaxHeldDraws = std::int64_t{1} << 16;
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

struct DrawsCall {
  std::vector<FuzzArg> args; // seed, stream, slots, periods, an extra
  std::size_t n_inputs = 4;
  int n_outputs = 1;
  HostCreate create = HostCreate::vector;
};

// A [first last] input: a double (or int32) row of two.
FuzzArg bounds(bool int32) {
  FuzzArg b;
  b.cls = int32 ? InputClass::Int32 : InputClass::Double;
  b.class_name = int32 ? "int32" : "double";
  b.dims = {1, 2};
  return b;
}

DrawsCall decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  DrawsCall c;
  const std::uint8_t flags = r.byte();
  constexpr std::size_t inputs[4] = {4, 4, 3, 5};
  c.n_inputs = inputs[flags & 3];
  constexpr int outputs[4] = {1, 0, 1, 2};
  c.n_outputs = outputs[(flags >> 2) & 3];
  constexpr HostCreate creates[4] = {HostCreate::vector, HostCreate::vector,
                                     HostCreate::null, HostCreate::bad_alloc};
  c.create = creates[(flags >> 4) & 3];
  struct Mutation {
    std::uint8_t input, kind, param;
  };
  std::vector<Mutation> mutations;
  for (int m = flags >> 6; m > 0; --m)
    mutations.push_back({r.byte(), r.byte(), r.byte()});
  const std::uint8_t classes = r.byte();
  c.args.push_back(key_from(r, classes & 3, false));
  c.args.push_back(key_from(r, (classes >> 2) & 3, false));
  c.args.push_back(bounds((classes & 0x10) != 0));
  c.args.push_back(bounds((classes & 0x20) != 0));
  FuzzArg extra;
  extra.cls = InputClass::Double;
  extra.dims = {1, 1};
  c.args.push_back(extra);
  // The key inputs have their values; the bounds take theirs now, after
  // their mutations.
  for (const Mutation &m : mutations) {
    FuzzArg &a = c.args[m.input % 5];
    const std::uint64_t seed = a.words.empty() ? 0 : a.words[0];
    const double value = a.doubles.empty() ? 0.5 : a.doubles[0];
    mutate(a, m.kind, m.param);
    allocate(a, nullptr, 0, false);
    if (!a.words.empty())
      a.words[0] = seed;
    if (!a.doubles.empty())
      a.doubles[0] = value;
  }
  for (std::size_t k = 2; k < 5; ++k)
    if (c.args[k].doubles.empty() && c.args[k].ints.empty() &&
        c.args[k].words.empty())
      allocate(c.args[k], nullptr, 0, false);
  for (std::size_t k = 2; k < 4; ++k) {
    FuzzArg &b = c.args[k];
    for (std::int64_t j = 0; j < 2; ++j) {
      const double x = whole_from(r);
      if (j >= b.held)
        continue;
      const auto at = static_cast<std::size_t>(j);
      if (b.cls == InputClass::Int32)
        b.ints[at] = static_cast<std::int32_t>(j + 1);
      else if (b.cls == InputClass::UInt64)
        b.words[at] = 1;
      else
        b.doubles[at] = x;
    }
  }
  return c;
}

// Whether validation may read a [first last] input: a real, full double
// array of two elements.
bool bounds_readable(const FuzzArg &b) {
  return b.cls == InputClass::Double && !b.complex && !b.sparse &&
         test::count_of(b.dims) == 2 && b.held == 2;
}

// The bounds the entry accepts: whole numbers, 1 <= first and first - 1
// <= last <= 2^31 - 1.
std::optional<std::array<std::int64_t, 2>> bounds_value(const FuzzArg &b) {
  if (!bounds_readable(b))
    return std::nullopt;
  const double lo = b.doubles[0], hi = b.doubles[1];
  const bool whole = lo == std::floor(lo) && hi == std::floor(hi);
  // All false for NaN.
  if (!(whole && lo >= 1.0 && lo <= 2147483648.0 && hi >= lo - 1.0 &&
        hi <= 2147483647.0))
    return std::nullopt;
  return std::array<std::int64_t, 2>{static_cast<std::int64_t>(lo),
                                     static_cast<std::int64_t>(hi)};
}

std::vector<InputDesc> descriptions(const DrawsCall &c) {
  std::vector<InputDesc> d;
  for (std::size_t k = 0; k < c.n_inputs; ++k)
    d.push_back(describe(c.args[k]));
  return d;
}

// Check 1.
DrawsValidation validate_poisoned(const DrawsCall &c) {
  const std::vector<InputDesc> inputs = descriptions(c);
  std::vector<const FuzzArg *> every;
  for (const FuzzArg &a : c.args)
    every.push_back(&a);
  Poisoned guard(every);
  for (std::size_t k = 0; k < 2; ++k) {
    const FuzzArg &a = c.args[k];
    const bool cls = a.cls == InputClass::Double || a.cls == InputClass::UInt64;
    if (cls && !a.complex && !a.sparse && test::count_of(a.dims) == 1)
      guard.readable(a, sizeof(std::uint64_t)); // a double or a uint64
  }
  for (std::size_t k = 2; k < 4; ++k)
    if (bounds_readable(c.args[k]))
      guard.readable(c.args[k], 2 * sizeof(double));
  return gateway::validate_draws_call(inputs);
}

// Check 2, for an accepted call.
void check_plan(const DrawsCall &c, const DrawsPlan &p) {
  const std::optional<std::uint64_t> seed = key_value(c.args[0]);
  const std::optional<std::uint64_t> stream = key_value(c.args[1]);
  const auto slots = bounds_value(c.args[2]);
  const auto periods = bounds_value(c.args[3]);
  require(seed && stream && slots && periods, "plan",
          "accepted inputs the entry refuses");
  require(p.key.seed == *seed && p.key.stream == *stream, "plan", "key");
  require(p.slot_first == (*slots)[0] && p.slot_last == (*slots)[1], "plan",
          "slots");
  require(p.period_first == (*periods)[0] && p.period_last == (*periods)[1],
          "plan", "periods");
  require(p.dims[0] == (*slots)[1] - (*slots)[0] + 1 &&
              p.dims[1] == (*periods)[1] - (*periods)[0] + 1 &&
              p.dims[2] == kDrawCount,
          "plan", "dimensions");
}

// Check 3.
void check_run(const DrawsCall &c, const DrawsValidation &v) {
  FuzzHost host;
  host.create = c.create;
  host.largest = kMaxHeldDraws;
  const CallError e =
      gateway::run_draws_call(descriptions(c), c.n_outputs, host);
  if (e)
    check_error(e, "run_draws_call", gateway::kDrawsEntryName);
  if (c.n_outputs > 1) {
    require(is(e, id::nargout) && host.created == 0, "run_draws_call",
            "more than one output: " + e.message());
    return;
  }
  if (!v.ok()) {
    require(same(e, v.error) && host.created == 0, "run_draws_call",
            "refusal \"" + e.message() + "\", validation \"" +
                v.error.message() + "\"");
    return;
  }
  const DrawsPlan &p = v.plan;
  // The output's elements and bytes, counted without overflow.
  const std::optional<std::int64_t> elements =
      test::count_of({p.dims[0], p.dims[1], p.dims[2]});
  const bool addressable =
      elements &&
      *elements <= kMax64 / static_cast<std::int64_t>(sizeof(double));
  if (!addressable) {
    require(is(e, id::too_large) && host.created == 0, "run_draws_call",
            "an output of " + std::to_string(p.dims[0]) + " x " +
                std::to_string(p.dims[1]) + " x 8 doubles, got " +
                (e ? e.message() : "success") + " (host asked " +
                std::to_string(host.created) + " times)");
    return;
  }
  require(host.created == 1, "run_draws_call", "output not created once");
  const gateway::CallPlan &asked = host.asked;
  require(asked.history_rank == 3 && asked.history_dims[0] == p.dims[0] &&
              asked.history_dims[1] == p.dims[1] &&
              asked.history_dims[2] == p.dims[2] &&
              asked.history_elements == *elements,
          "run_draws_call",
          "asked for " + std::to_string(asked.history_elements) +
              " elements, not " + std::to_string(*elements));
  if (c.create == HostCreate::bad_alloc ||
      ((c.create == HostCreate::null || *elements > kMaxHeldDraws) &&
       *elements > 0)) {
    require(is(e, id::out_of_memory), "run_draws_call",
            "no output, got " + (e ? e.message() : "success"));
    return;
  }
  require(!e, "run_draws_call", "refused " + e.message());
  if (c.create == HostCreate::null)
    return;
  const std::int64_t S = p.dims[0], P = p.dims[1];
  for (std::int64_t t = 0; t < P; ++t)
    for (std::int64_t s = 0; s < S; ++s) {
      double want[kDrawCount];
      slot_draws(p.key, p.slot_first - 1 + s,
                 static_cast<std::int32_t>(p.period_first + t), want);
      for (int k = 0; k < kDrawCount; ++k) {
        const double got =
            host.history[static_cast<std::size_t>(s + S * (t + P * k))];
        // In [0, 1) (false for NaN) and the same bits as slot_draws.
        require(got >= 0.0 && got < 1.0 &&
                    std::bit_cast<std::uint64_t>(got) ==
                        std::bit_cast<std::uint64_t>(want[k]),
                "run_draws_call",
                "slot " + std::to_string(p.slot_first + s) + ", period " +
                    std::to_string(p.period_first + t) + ", draw " +
                    std::to_string(k + 1));
      }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const DrawsCall c = decode({data, size});
  const DrawsValidation v = validate_poisoned(c);
  if (!v.ok()) {
    check_error(v.error, "validation", gateway::kDrawsEntryName);
    require(
        one_of(v.error.id, {id::nargin, id::element_class, id::complex,
                            id::sparse, id::shape, id::seed, id::too_large}),
        "validation",
        "not a validation identifier: " + std::string(v.error.id));
  } else {
    check_plan(c, v.plan);
  }
  check_run(c, v);
  return 0;
}
