// libFuzzer entry: one call of the seeded entry (drovak_mex_seeded: the 39
// arguments that are not draws, then seed and an optional stream).
//
// Byte layout (every byte past the end reads 0):
//   0     bits 0-1 the seed's class, bits 2-3 the stream's (0 for the
//         stream: absent; see key_from for the others); bit 4 the seed
//         gets a mutation, bit 5 the stream; bits 6-7 the inputs: 1 one
//         more beyond them, 2 fewer (seed byte % 41), else as given
//   then  the seed (key_from), the stream when present
//   rest  the 47 arguments as the module's fuzzer decodes them
//         (fuzz_call.hpp); the draws among them are not passed
//
// Checks, beyond those of the module call (invariants.hpp):
//  1. validation reads the inputs at the seed and stream positions only
//     when each is a real, full scalar of class double or uint64 (the sizes as
//     for the module call); refusals name the seeded entry; an accepted call's
//     plan is seeded, has the key the harness reads from the inputs, no draw
//     data and the other inputs' addresses;
//  2. the seeded simulation with one thread and with three in small blocks
//     agree, and agree bit for bit (history or every field of the first
//     fault) with the module's simulation given the draw arrays make_draws
//     gives for the same key, which is checked against the literal
//     reference;
//  3. run_call with the seeded layout through a test host agrees with both.
#include "fuzz/checks.hpp"
#include "fuzz/fuzz_call.hpp"
#include "fuzz/keys.hpp"
#include "fuzz/reader.hpp"

#include "drovak/draws.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using namespace drovak::fuzz;
using gateway::CallPlan;
using gateway::kSeededLayout;
using gateway::Validation;

// A seeded call simulates here only when its history and draws are at most
// this many elements (an N x 10 history of one slice may ask for many
// periods that no input holds).
constexpr std::int64_t kMaxSimulated = std::int64_t{1} << 20;

struct SeededCall {
  FuzzCall call;
  std::vector<FuzzArg> keys; // seed, and the stream when present
  std::size_t n_inputs = 0;
};

SeededCall decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  SeededCall s;
  const std::uint8_t flags = r.byte();
  s.keys.push_back(key_from(r, flags & 3, (flags & 0x10) != 0));
  const int stream = (flags >> 2) & 3;
  if (stream != 0)
    s.keys.push_back(key_from(r, stream, (flags & 0x20) != 0));
  const std::uint8_t wanted = r.byte();
  s.call = decode_call(r.rest());
  const std::size_t given =
      static_cast<std::size_t>(kSeededLayout.count) + s.keys.size();
  switch (flags >> 6) {
  case 1:
    s.n_inputs = given + 1;
    break;
  case 2:
    s.n_inputs = wanted % (kSeededLayout.count + 2);
    break;
  default:
    s.n_inputs = given;
    break;
  }
  return s;
}

// Check 1, for an accepted call.
void check_plan(const SeededCall &s, const LayoutCall &t, const CallPlan &p) {
  require(p.seeded, "plan", "not seeded");
  // The inputs at the seed and stream positions (the stream may be the
  // extra input).
  const std::vector<const FuzzArg *> in = t.all();
  const std::size_t at = static_cast<std::size_t>(kSeededLayout.count);
  const std::optional<std::uint64_t> seed = key_value(*in[at]);
  const std::optional<std::uint64_t> stream =
      s.n_inputs > at + 1 ? key_value(*in[at + 1]) : std::uint64_t{0};
  require(seed && p.key.seed == *seed, "plan", "seed");
  require(stream && p.key.stream == *stream, "plan", "stream");
  for (const ArgumentInfo &a : kArguments) {
    const std::size_t k = static_cast<std::size_t>(a.number - 1);
    const bool draw = kSeededLayout.position[k] == 0;
    require(p.data[k] == (draw ? nullptr : t.call->args[k].data()), "plan",
            "data address of argument " + std::to_string(a.number));
  }
}

// Check 2: the seeded simulation against the draw arrays' one.
Outcome check_seeded_simulation(const FuzzCall &c, const CallPlan &p) {
  const Outcome seeded = check_simulation(c, p);
  const std::int64_t N = extent_size(Extent::N, c.sizes);
  const std::int64_t T = extent_size(Extent::T, c.sizes);
  std::vector<std::vector<double>> draws(kDrawCount);
  double *out[kDrawCount];
  for (int k = 0; k < kDrawCount; ++k) {
    draws[k].assign(static_cast<std::size_t>(N * T), -1.0);
    out[k] = draws[k].data();
  }
  make_draws(p.key, 0, N, 1, static_cast<std::int32_t>(T), out);
  CallPlan arrays = p;
  arrays.seeded = false;
  for (int k = 0; k < kDrawCount; ++k)
    arrays.data[static_cast<std::size_t>(arg_number(kDrawArgs[k]) - 1)] =
        draws[k].data();
  const Outcome given = check_simulation(c, arrays);
  require(same_fault(seeded.fault, given.fault), "seeded",
          "seeded: " + show(seeded.fault) +
              "; draw arrays: " + show(given.fault));
  if (!seeded.fault)
    require(same_bits(seeded.history, given.history), "seeded",
            "histories differ from the draw arrays' one");
  return seeded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const SeededCall s = decode({data, size});
  LayoutCall t{&s.call, &kSeededLayout, {}, s.n_inputs};
  for (const FuzzArg &k : s.keys)
    t.keys.push_back(&k);
  const Validation v = validate_poisoned(t);
  if (!v.ok()) {
    check_error(v.error, "validation", gateway::kSeededEntryName);
    require(validation_id(v.error.id, true), "validation",
            "not a validation identifier: " + std::string(v.error.id));
    check_run_call(t, v, nullptr);
    return 0;
  }
  check_plan(s, t, v.plan);
  const std::int64_t N = extent_size(Extent::N, s.call.sizes);
  const std::int64_t T = extent_size(Extent::T, s.call.sizes);
  // Within the limits: N * T and the history (N, T < 2^31).
  if (!t.complete() || v.plan.history_elements > kMaxSimulated ||
      N * T > kMaxSimulated)
    return 0;
  const Outcome simulated = check_seeded_simulation(s.call, v.plan);
  check_run_call(t, v, &simulated);
  return 0;
}
