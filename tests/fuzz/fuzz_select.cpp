// libFuzzer entry: one call that returns chosen fields at chosen slices
// (run_chosen_call), against the whole history and against itself.
//
// Byte layout (every byte past the end reads 0):
//   0     bit 0 the seeded select entry (else the plain one); bit 1
//         three threads (else one); bit 2 slices counted from 0 (as Python
//         counts them, else from 1); bit 3 a table too (period x state
//         counts); bit 4 the slices read from doubles (read_chosen_slices,
//         as the MATLAB and Octave entries read them; from 1 only)
//   1, 2  the seed (a double, a byte's value) and the stream (a uint64)
//   3     the fields: byte % 12 of them, then a byte each: % 12 one of the
//         ten field names, an unknown one or the empty name
//   then  the slices: byte % 10 of them, then a code byte each (below
//         0xF0 the slice base + byte - 2; from 0xF0 the edge values of
//         slice_from)
//   rest  the 47 arguments as the module's fuzzer decodes them
//         (fuzz_call.hpp), host options included but not used here
//
// Checks:
//  1. a call the gateway refuses is refused as validation refuses it, and
//     nothing is created;
//  2. a request refused (drovak:select) is refused the same with either
//     thread count, and nothing is created;
//  3. an accepted call creates one N x F x S' array (F fields, S' slices)
//     and nothing else;
//  4. with one thread or three, the same values (by their bits) or the
//     same error;
//  5. against run_call: where it succeeds, the values are the history's
//     entries at the chosen fields and slices; where it faults, the same
//     fault (with the table: a key's fault no later in (period, slot)
//     order); with the table, the same tables as run_table_call.
#include "fuzz/checks.hpp"
#include "fuzz/fuzz_call.hpp"
#include "fuzz/reader.hpp"

#include "drovak/panel.hpp"
#include "drovak/tables.hpp"

#include <cmath>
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
using gateway::ChosenCall;
using gateway::InputClass;
using gateway::TableCall;
using gateway::Validation;
namespace id = gateway::error_id;

// A panel is run here only when its history (and, seeded, its draws) and
// its periods are at most this many.
constexpr std::int64_t kMaxSimulated = std::int64_t{1} << 20;

struct SelectCall {
  FuzzCall call;
  bool seeded = false;
  int threads = 1;
  int base = 1;
  bool table = false;
  bool from_doubles = false;
  std::vector<std::string> fields;
  std::vector<double> slice_values; // as given, before any reading
  KeyInputs key;
};

// A slice from a code byte: mostly near the history's own slices, else an
// edge value (whole numbers at the int64 limits and beyond 2^53, and
// values no slice is: fractions, NaN, infinities).
double slice_from(std::uint8_t b, int base) {
  if (b < 0xF0)
    return static_cast<double>(base + b - 2);
  constexpr double edges[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              1.5,
                              -0.0,
                              9007199254740992.0, // 2^53
                              9007199254740994.0, // above 2^53
                              9.3e18,             // beyond the int64 range
                              -9.3e18,            // below it
                              2147483648.0,       // 2^31
                              2147483647.0,       // 2^31 - 1
                              1e300,              // far beyond any history
                              -1.0,               // below every slice
                              0.0,                // Python's first slice
                              1.0,                // MATLAB's first slice
                              3.0};               // a slice of small panels
  return edges[b - 0xF0];
}

SelectCall decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  SelectCall c;
  const std::uint8_t flags = r.byte();
  c.seeded = (flags & 1) != 0;
  c.threads = (flags & 2) != 0 ? 3 : 1;
  c.base = (flags & 4) != 0 ? 0 : 1;
  c.table = (flags & 8) != 0;
  c.from_doubles = (flags & 16) != 0 && c.base == 1;
  c.key = read_key(r);
  for (int j = r.byte() % 12; j > 0; --j) {
    const int f = r.byte() % 12;
    c.fields.push_back(f < kHistoryFields
                           ? std::string(field_name(static_cast<Field>(f + 1)))
                       : f == kHistoryFields ? "bogus"
                                             : "");
  }
  for (int k = r.byte() % 10; k > 0; --k)
    c.slice_values.push_back(slice_from(r.byte(), c.base));
  c.call = decode_call(r.rest());
  c.call.n_outputs = 1;
  c.call.create = HostCreate::vector;
  c.call.interrupt = false;
  return c;
}

const CallLayout &layout_of(const SelectCall &c) {
  return c.seeded ? gateway::kSelectSeededLayout : gateway::kSelectLayout;
}

LayoutCall layout_call(const SelectCall &c) {
  return keyed_call(c.call, layout_of(c), c.seeded, c.key);
}

// The table asked for with the chosen entries.
std::vector<gateway::TableName> table_request() {
  gateway::TableName t;
  t.name = "shares";
  t.keys = {"period", "state"};
  return {t};
}

// A slice value as an integer host holds it: a whole value inside the
// int64 range as it is, anything else at the range's end on its side (NaN
// at the low end).
std::int64_t as_int64(double v) {
  constexpr double kTop = 9223372036854775808.0; // 2^63
  // Inside [-2^63, 2^63) (false for NaN), then whole: converted exactly.
  if (v >= -kTop && v < kTop && std::trunc(v) == v)
    return static_cast<std::int64_t>(v);
  return v > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// One chosen call through the test host.
struct Selected {
  CallError error;
  ChosenCall chosen;
  TableCall tables;
  std::vector<double> values;
  gateway::CallPlan asked;
  int created = 0;
};

Selected select(const SelectCall &c, int threads) {
  const LayoutCall t = layout_call(c);
  Selected out;
  out.chosen.fields = c.fields;
  out.chosen.base = c.base;
  if (c.from_doubles) {
    // As the MATLAB and Octave entries read them; a number that is not
    // whole is refused before the call.
    out.error =
        gateway::read_chosen_slices(t.layout->entry, c.slice_values.data(),
                                    c.slice_values.size(), out.chosen.slices);
    if (out.error) {
      check_error(out.error, "read_chosen_slices", t.layout->entry);
      require(is(out.error, id::select), "read_chosen_slices",
              out.error.message());
      return out;
    }
  } else {
    // As a host with integers has them.
    for (double v : c.slice_values)
      out.chosen.slices.push_back(as_int64(v));
  }
  if (c.table)
    out.tables.request = table_request();
  FuzzHost host;
  out.error = gateway::run_chosen_call(t.descriptions(), host, out.chosen,
                                       c.table ? &out.tables : nullptr, threads,
                                       *t.layout);
  if (out.error)
    check_error(out.error, "run_chosen_call", t.layout->entry);
  out.values = std::move(host.history);
  out.asked = host.asked;
  out.created = host.created;
  return out;
}

bool same_outcome(const Selected &a, const Selected &b) {
  if (a.error || b.error)
    return same(a.error, b.error) && same_fault(a.error.fault, b.error.fault);
  return same_bits(a.values, b.values) &&
         a.tables.out.counts == b.tables.out.counts;
}

// Whether fault a comes no later than b in (period, slot) order.
bool no_later(const Fault &a, const Fault &b) {
  return a.period < b.period || (a.period == b.period && a.slot <= b.slot);
}

// Checks 3 and 5.
void check_against_history(const SelectCall &c, const Selected &got,
                           std::int64_t N) {
  const LayoutCall t = layout_call(c);
  FuzzHost host;
  const CallError plain =
      gateway::run_call(t.descriptions(), 1, host, c.threads, *t.layout);
  const bool key = is(got.error, id::tabulate) &&
                   got.error.fault.kind == FaultKind::table_key;
  if (plain) {
    const Fault &f = plain.fault;
    require(f.kind != FaultKind::none, "run_call",
            "not a fault: " + plain.message());
    require((same(got.error, plain) && same_fault(got.error.fault, f)) ||
                (key && no_later(got.error.fault, f)),
            "run_call",
            "run_call: " + plain.message() + "; the chosen call: " +
                (got.error ? got.error.message() : "success"));
    return;
  }
  require(!got.error || key, "run_call",
          "run_call succeeds, the chosen call: " + got.error.message());
  if (got.error)
    return;
  const ChosenHistory &r = got.chosen.request;
  const auto F = static_cast<std::int64_t>(r.fields.size());
  const auto S = static_cast<std::int64_t>(r.slices.size());
  require(got.created == 1 && got.asked.history_rank == 3 &&
              got.asked.history_dims[0] == N &&
              got.asked.history_dims[1] == F &&
              got.asked.history_dims[2] == S &&
              static_cast<std::int64_t>(got.values.size()) == N * F * S,
          "created", "not one N x F x S' array");
  for (std::int64_t k = 0; k < S; ++k)
    for (std::int64_t j = 0; j < F; ++j) {
      const std::int64_t from =
          N * (static_cast<int>(r.fields[static_cast<std::size_t>(j)]) - 1) +
          N * kHistoryFields * (r.slices[static_cast<std::size_t>(k)] - 1);
      const std::vector<double> want(host.history.begin() + from,
                                     host.history.begin() + from + N);
      const std::vector<double> have(got.values.begin() + N * (j + F * k),
                                     got.values.begin() + N * (j + F * k) + N);
      require(same_bits(want, have), "history",
              "field " + std::to_string(j + 1) + " at slice " +
                  std::to_string(r.slices[static_cast<std::size_t>(k)]) +
                  " differs from the history's");
    }
  if (c.table) {
    FuzzHost th;
    TableCall tables;
    tables.request = table_request();
    const CallError e = gateway::run_table_call(t.descriptions(), th, tables,
                                                c.threads, *t.layout);
    require(!e && tables.out.counts == got.tables.out.counts, "tables",
            "the chosen call's tables differ from run_table_call's");
  }
}

void check(const SelectCall &c) {
  const LayoutCall whole = layout_call(c);
  const Validation v =
      gateway::validate_call(whole.descriptions(), layout_of(c));
  const std::int64_t N = extent_size(Extent::N, c.call.sizes);
  const std::int64_t T = extent_size(Extent::T, c.call.sizes);

  // Check 1 (a request the host cannot read is refused before the call).
  if (!v.ok()) {
    const Selected got = select(c, c.threads);
    require(got.created == 0, "validation", "created for a refused call");
    require(is(got.error, id::select) || same(got.error, v.error), "validation",
            got.error.message() + "; validation: " + v.error.message());
    return;
  }
  if (!whole.complete() || v.plan.history_elements > kMaxSimulated ||
      T > kMaxSimulated || (c.seeded && N * T > kMaxSimulated))
    return;
  const Selected got = select(c, c.threads);
  // Check 4 (and 2: a refusal is the same on any threads).
  const Selected other = select(c, c.threads == 1 ? 3 : 1);
  require(same_outcome(got, other), "threads",
          (got.error ? got.error.message() : "values") + "; " +
              (other.error ? other.error.message() : "values"));
  // Check 2.
  if (is(got.error, id::select)) {
    require(got.created == 0, "select", "created for a refused request");
    return;
  }
  if (is(got.error, id::too_large))
    return;
  check_against_history(c, got, N);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  check(decode({data, size}));
  return 0;
}
