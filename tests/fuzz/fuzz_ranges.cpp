// libFuzzer entry: one panel simulated in ranges of its slots through the
// range entries (count_entrants_call, then run_call with a RangeCall), as
// the Dask layer does it, against the whole panel's call.
//
// Byte layout (every byte past the end reads 0):
//   0     bit 0 the seeded layout (else the module's); bits 1-2 the ranges
//         (1, 2, 3, 3); bit 3 three threads (else one); bits 4-6 the first
//         slot of the panel: 0, byte 3, 2^40, 2^62 - N (the largest), 0, 0,
//         2^62 - N + 1 or -1 (both refused); bit 7 unused
//   1, 2  the cuts between the ranges: byte % (N + 1) each, in order
//   3     a small first slot (see byte 0)
//   4     the identifiers: bits 0-2 from the counts (0 to 4), every one
//         moved by the offset (5), the first range's of the last period
//         moved (6), or one too many (7; with bit 3, one too few)
//   5     the offset (offset_from)
//   6, 7  the seed (a double, a byte's value) and the stream (a uint64)
//   rest  the 47 arguments as the module's fuzzer decodes them
//         (fuzz_call.hpp), host options included but not used here
//
// Checks:
//  1. a call the gateway refuses is refused the same way by
//     count_entrants_call and by run_call with a range; a first slot
//     outside 0..2^62 - N, and identifiers of another length than
//     n_periods, are drovak:shape;
//  2. counted on the whole panel and counted range by range, the entrants
//     of every period add up the same;
//  3. the whole panel run as one range (first_ids N + the entrants of the
//     periods before) is the call without a range (fault slots moved by
//     the first slot), for the module layout or a first slot 0;
//  4. ranges at the fuzzer's cuts, numbered by prefix sums of their counts,
//     give exactly the whole panel's rows, bit for bit, or (when the whole
//     panel faults) the earliest of their faults by period, then slot, is
//     its fault, every field;
//  5. identifiers not from the counts (huge, negative, moved) give a
//     history, a fault, or a drovak:shape or drovak:too_large refusal:
//     never a crash or undefined behaviour.
#include "fuzz/checks.hpp"
#include "fuzz/fuzz_call.hpp"
#include "fuzz/reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using namespace drovak::fuzz;
using gateway::CallError;
using gateway::CallLayout;
using gateway::InputClass;
using gateway::RangeCall;
using gateway::Validation;
namespace id = gateway::error_id;

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kSlotLimit = std::int64_t{1} << 62;

// A panel is run in ranges only when its history (and, seeded, its draws)
// is at most this many elements.
constexpr std::int64_t kMaxSimulated = std::int64_t{1} << 20;

// How the identifiers are chosen when not from the counts.
enum class Ids : std::uint8_t {
  counted,
  too_many,
  too_few,
  all_moved,
  one_moved
};

struct RangesCall {
  FuzzCall call;
  bool seeded = false;
  int ranges = 1;
  int threads = 1;
  int first_code = 0;
  std::uint8_t small_first = 0;
  std::uint8_t cuts[2] = {0, 0};
  Ids ids = Ids::counted;
  std::int64_t offset = 0;
  KeyInputs key;
};

// An offset from a code byte: the edges of the 64-bit range and just below
// its top, 2^53 and 2^62, small ones of either sign.
std::int64_t offset_from(Reader &r) {
  const std::uint8_t b = r.byte();
  const std::int64_t edges[8] = {kMax64,
                                 kMax64 - 1,
                                 kMin64,
                                 kMin64 + 1,
                                 std::int64_t{1} << 53,
                                 std::int64_t{1} << 62,
                                 -(std::int64_t{1} << 53),
                                 -1};
  if (b >= 0xF8) // above: an edge value
    return edges[b - 0xF8];
  if (b >= 0xC0) // above: within 56 of the largest identifier
    return kMax64 - (b - 0xC0);
  return b - 0x60; // -96 .. 95
}

RangesCall decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  RangesCall c;
  const std::uint8_t flags = r.byte();
  c.seeded = (flags & 1) != 0;
  constexpr int ranges[4] = {1, 2, 3, 3};
  c.ranges = ranges[(flags >> 1) & 3];
  c.threads = (flags & 8) != 0 ? 3 : 1;
  c.first_code = (flags >> 4) & 7;
  c.cuts[0] = r.byte();
  c.cuts[1] = r.byte();
  c.small_first = r.byte();
  const std::uint8_t ids = r.byte();
  constexpr Ids modes[8] = {Ids::counted,   Ids::counted, Ids::counted,
                            Ids::counted,   Ids::counted, Ids::all_moved,
                            Ids::one_moved, Ids::too_many};
  c.ids = modes[ids & 7];
  if (c.ids == Ids::too_many && (ids & 8) != 0)
    c.ids = Ids::too_few;
  c.offset = offset_from(r);
  c.key = read_key(r);
  c.call = decode_call(r.rest());
  // One output, a host that creates every history, no interrupt.
  c.call.n_outputs = 1;
  c.call.create = HostCreate::vector;
  c.call.interrupt = false;
  return c;
}

const CallLayout &layout_of(const RangesCall &c) {
  return c.seeded ? gateway::kSeededLayout : gateway::kModuleLayout;
}

LayoutCall layout_call(const RangesCall &c, const FuzzCall &call) {
  return keyed_call(call, layout_of(c), c.seeded, c.key);
}

// The outcome of one call through the test host.
struct Run {
  CallError error;
  std::vector<double> history;
};

Run run(const LayoutCall &t, int threads, const RangeCall *range) {
  FuzzHost host;
  Run out;
  out.error =
      gateway::run_call(t.descriptions(), 1, host, threads, *t.layout, range);
  if (out.error)
    check_error(out.error, "run_call", t.layout->entry);
  out.history = std::move(host.history);
  return out;
}

std::vector<std::int64_t> count(const LayoutCall &t, std::int64_t first_slot,
                                int threads, const char *where) {
  std::vector<std::int64_t> counts;
  const CallError e = gateway::count_entrants_call(t.descriptions(), *t.layout,
                                                   first_slot, counts, threads);
  if (e)
    check_error(e, where, t.layout->entry);
  require(!e, where, "entrants not counted: " + e.message());
  return counts;
}

// a + b, saturating at the ends of the 64-bit range.
std::int64_t saturated(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMax64 - b) // above: overflows upwards
    return kMax64;
  if (b < 0 && a < kMin64 - b) // below: overflows downwards
    return kMin64;
  return a + b;
}

// The fault of a failed run, with its slot moved by `by`.
Fault moved(Fault f, std::int64_t by) {
  f.slot += by;
  return f;
}

// Check 3: the whole panel as one range against the call without one.
void check_one_range(const RangesCall &c, const LayoutCall &whole,
                     const Run &one, std::int64_t first_slot) {
  if (c.seeded && first_slot != 0) // other slots, other draws
    return;
  const Run plain = run(whole, c.threads, nullptr);
  if (!plain.error) {
    require(!one.error && same_bits(one.history, plain.history), "one range",
            one.error ? one.error.message() : "histories differ");
    return;
  }
  const bool fault = plain.error.fault.kind != FaultKind::none;
  require(one.error && is(one.error, plain.error.id) &&
              (fault ? same_fault(one.error.fault,
                                  moved(plain.error.fault, first_slot))
                     : same(one.error, plain.error)),
          "one range",
          "as one range: " + (one.error ? one.error.message() : "success") +
              "; without a range: " + plain.error.message());
}

void check(const RangesCall &c) {
  const FuzzCall &call = c.call;
  const LayoutCall whole = layout_call(c, call);
  const std::string_view entry = layout_of(c).entry;
  const Validation v =
      gateway::validate_call(whole.descriptions(), layout_of(c));
  const std::int64_t N = extent_size(Extent::N, call.sizes);
  const std::int64_t T = extent_size(Extent::T, call.sizes);
  const std::int64_t firsts[8] = {0,
                                  c.small_first,
                                  std::int64_t{1} << 40,
                                  kSlotLimit - N,
                                  0,
                                  0,
                                  kSlotLimit - N + 1,
                                  -1};
  const std::int64_t first_slot = firsts[c.first_code];

  // Check 1: refusals.
  if (!v.ok()) {
    std::vector<std::int64_t> counts;
    const CallError counted = gateway::count_entrants_call(
        whole.descriptions(), layout_of(c), first_slot, counts, c.threads);
    check_error(counted, "count_entrants_call", entry);
    require(same(counted, v.error), "count_entrants_call",
            counted.message() + "; validation: " + v.error.message());
    const RangeCall range{first_slot, {}}; // validation comes first
    const Run ranged = run(whole, c.threads, &range);
    require(same(ranged.error, v.error), "run_call",
            ranged.error.message() + "; validation: " + v.error.message());
    return;
  }
  // Within the limits (the counts are n_periods values, and N, T < 2^31).
  if (!whole.complete() || v.plan.history_elements > kMaxSimulated ||
      T > kMaxSimulated || (c.seeded && N * T > kMaxSimulated))
    return;
  if (first_slot < 0 || first_slot > kSlotLimit - N) { // refused
    std::vector<std::int64_t> counts;
    const CallError counted = gateway::count_entrants_call(
        whole.descriptions(), layout_of(c), first_slot, counts, c.threads);
    require(is(counted, id::shape), "count_entrants_call",
            "first slot " + std::to_string(first_slot) + ": " +
                (counted ? counted.message() : "accepted"));
    const std::vector<std::int64_t> ids(static_cast<std::size_t>(T), N);
    const RangeCall range{first_slot, ids};
    const Run ranged = run(whole, c.threads, &range);
    require(is(ranged.error, id::shape), "run_call",
            "first slot " + std::to_string(first_slot) + ": " +
                (ranged.error ? ranged.error.message() : "accepted"));
    return;
  }

  // Check 3: the whole panel as one range.
  const std::vector<std::int64_t> counted =
      count(whole, first_slot, c.threads, "count_entrants_call");
  require(static_cast<std::int64_t>(counted.size()) == T, "count_entrants_call",
          "not n_periods counts");
  const std::vector<std::int64_t> whole_ids = first_ids(N, {counted})[0];
  const RangeCall whole_range{first_slot, whole_ids};
  const Run reference = run(whole, c.threads, &whole_range);
  check_one_range(c, whole, reference, first_slot);
  require(!reference.error || reference.error.fault.kind != FaultKind::none,
          "one range", "not a fault: " + reference.error.message());

  // The ranges' inputs: their rows of the per-slot arguments, n_agents
  // their count, everything else shared.
  std::vector<std::int64_t> cuts = {0};
  for (int k = 0; k + 1 < c.ranges; ++k)
    cuts.push_back(c.cuts[k] % (N + 1));
  cuts.push_back(N);
  std::sort(cuts.begin(), cuts.end());
  const std::size_t R = cuts.size() - 1;
  std::vector<FuzzCall> parts;
  if (!split(call, layout_of(c), cuts, parts))
    return; // not rows of slots: not split

  // Check 2: the counts of the ranges add up to the whole panel's.
  std::vector<std::vector<std::int64_t>> counts;
  for (std::size_t r = 0; r < R; ++r)
    counts.push_back(count(layout_call(c, parts[r]), first_slot + cuts[r],
                           c.threads, "count_entrants_call (range)"));
  for (std::size_t t = 0; t < static_cast<std::size_t>(T); ++t) {
    std::int64_t sum = 0;
    for (std::size_t r = 0; r < R; ++r)
      sum += counts[r][t];
    require(sum == counted[t], "count_entrants_call",
            "period " + std::to_string(t + 1) + ": the ranges count " +
                std::to_string(sum) + ", the panel " +
                std::to_string(counted[t]));
  }
  std::vector<std::vector<std::int64_t>> ids = first_ids(N, counts);

  // Check 5: identifiers not from the counts.
  if (c.ids != Ids::counted) {
    for (std::size_t r = 0; r < R; ++r) {
      std::vector<std::int64_t> &mine = ids[r];
      if (c.ids == Ids::too_many)
        mine.push_back(N);
      else if (c.ids == Ids::too_few && !mine.empty())
        mine.pop_back();
      else if (c.ids == Ids::too_few) // none to drop: one too many
        mine.push_back(N);
      else if (c.ids == Ids::all_moved)
        for (std::int64_t &x : mine)
          x = saturated(x, c.offset);
      else if (r == 0 && !mine.empty())
        mine.back() = saturated(mine.back(), c.offset);
      const RangeCall range{first_slot + cuts[r], mine};
      const Run got = run(layout_call(c, parts[r]), c.threads, &range);
      const bool wrong_length = static_cast<std::int64_t>(mine.size()) != T;
      require(wrong_length ? is(got.error, id::shape)
                           : !got.error || is(got.error, id::simulation) ||
                                 is(got.error, id::shape) ||
                                 is(got.error, id::too_large),
              "moved identifiers",
              got.error ? got.error.message() : "accepted");
    }
    return;
  }

  // Check 4: the ranges against the whole panel.
  Fault earliest;
  for (std::size_t r = 0; r < R; ++r) {
    const RangeCall range{first_slot + cuts[r], ids[r]};
    const Run got = run(layout_call(c, parts[r]), c.threads, &range);
    const std::string where =
        "range " + std::to_string(r + 1) + " of " + std::to_string(R) + " [" +
        std::to_string(cuts[r]) + ", " + std::to_string(cuts[r + 1]) + ")";
    if (got.error) {
      const Fault &f = got.error.fault;
      require(f.kind != FaultKind::none, "ranges",
              where + ": not a fault: " + got.error.message());
      // Earlier: an earlier period, or the same period and a lower slot.
      if (!earliest || f.period < earliest.period ||
          (f.period == earliest.period && f.slot < earliest.slot))
        earliest = f;
    }
    if (reference.error) // a failed call's history is not compared
      continue;
    require(!got.error, "ranges",
            where + ": " + got.error.message() + ", the panel succeeds");
    require(same_bits(got.history,
                      rows(reference.history, N, cuts[r], cuts[r + 1])),
            "ranges", where + ": history differs from the panel's rows");
  }
  require(same_fault(earliest, reference.error.fault), "ranges",
          "earliest of the ranges: " + show(earliest) +
              "; the panel: " + show(reference.error.fault));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  check(decode({data, size}));
  return 0;
}
