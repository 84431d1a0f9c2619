// libFuzzer entry: one call that returns tables (run_table_call), against
// the call without tables and against itself in ranges.
//
// Byte layout (every byte past the end reads 0):
//   0     bit 0 the seeded layout (else the module's); bit 1 the history
//         too; bit 2 three threads (else one); bits 3-4 the ranges (1, 2,
//         3, 3); bits 5-6 the tables (0 to 3)
//   1, 2  the cuts between the ranges: byte % (N + 1) each, in order
//   3, 4  the seed (a double, a byte's value) and the stream (a uint64)
//   then  each table: its name (byte % 4 names t0..t3, so that names
//         repeat; 0xFF the empty name), its keys (byte % 5 of them, then a
//         byte each: % 11 one of the ten key names or an unknown one) and
//         its measure (byte % 8: 6 sums track_value, 7 an unknown measure,
//         else a count)
//   rest  the 47 arguments as the module's fuzzer decodes them
//         (fuzz_call.hpp), host options included but not used here
//
// Checks:
//  1. a call the gateway refuses is refused as run_call refuses it; a
//     request refused (drovak:tabulate) is refused the same with either
//     thread count and with or without the history;
//  2. an accepted call's tables have the layout its sizes give (one extent
//     per key, key_extent) and as many cells; a count table whose keys
//     need no agent counts every slot in every period (N * T in all),
//     any other at most that;
//  3. with one thread or three, with or without the history, the same
//     tables (every cell, sums by their bits) or the same error;
//  4. against run_call: where it succeeds, the tables call succeeds with
//     the same history or fails on a key (drovak:tabulate); where it
//     faults, the tables call has the same fault or a key's fault no later
//     in (period, slot) order;
//  5. the ranges at the fuzzer's cuts (numbered by their entrant counts)
//     give tables that add up, cell by cell, to the whole panel's: counts
//     exactly, sums merged exactly and then rounded to the same bits.
#include "fuzz/checks.hpp"
#include "fuzz/fuzz_call.hpp"
#include "fuzz/reader.hpp"

#include "drovak/tables.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using namespace drovak::fuzz;
using gateway::CallError;
using gateway::CallLayout;
using gateway::InputClass;
using gateway::RangeCall;
using gateway::TableName;
using gateway::Validation;
namespace id = gateway::error_id;

// A panel is run here only when its history (and, seeded, its draws), its
// periods and its tables' cells are at most this many.
constexpr std::int64_t kMaxSimulated = std::int64_t{1} << 20;

struct TablesCall {
  FuzzCall call;
  bool seeded = false;
  bool history = false;
  int threads = 1;
  int ranges = 1;
  std::uint8_t cuts[2] = {0, 0};
  std::vector<TableName> request;
  KeyInputs key;
};

TablesCall decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  TablesCall c;
  const std::uint8_t flags = r.byte();
  c.seeded = (flags & 1) != 0;
  c.history = (flags & 2) != 0;
  c.threads = (flags & 4) != 0 ? 3 : 1;
  constexpr int ranges[4] = {1, 2, 3, 3};
  c.ranges = ranges[(flags >> 3) & 3];
  c.cuts[0] = r.byte();
  c.cuts[1] = r.byte();
  c.key = read_key(r);
  for (int j = (flags >> 5) & 3; j > 0; --j) {
    TableName t;
    const std::uint8_t name = r.byte();
    // 0xFF: the empty name.
    if (name != 0xFF) { // appended: GCC 12 misreads "t" + a temporary
      t.name = "t";
      t.name.append(std::to_string(name % 4));
    }
    for (int k = r.byte() % 5; k > 0; --k) {
      const int key = r.byte() % (kTableKeyCount + 1);
      t.keys.push_back(key < kTableKeyCount
                           ? std::string(key_name(static_cast<TableKey>(key)))
                           : "bogus");
    }
    const int measure = r.byte() % 8;
    t.sum = measure == 6 ? "track_value" : measure == 7 ? "mean" : "";
    c.request.push_back(std::move(t));
  }
  c.call = decode_call(r.rest());
  c.call.n_outputs = 1;
  c.call.create = HostCreate::vector;
  c.call.interrupt = false;
  return c;
}

const CallLayout &layout_of(const TablesCall &c) {
  return c.seeded ? gateway::kSeededLayout : gateway::kModuleLayout;
}

LayoutCall layout_call(const TablesCall &c, const FuzzCall &call) {
  return keyed_call(call, layout_of(c), c.seeded, c.key);
}

// One tables call through the test host.
struct Tabled {
  CallError error;
  gateway::TableCall tables;
  std::vector<double> history;
  int created = 0;
};

Tabled tabulate(const TablesCall &c, const LayoutCall &t, int threads,
                bool history, const RangeCall *range = nullptr) {
  FuzzHost host;
  Tabled out;
  out.tables.request = c.request;
  out.tables.history = history;
  out.error = gateway::run_table_call(t.descriptions(), host, out.tables,
                                      threads, *t.layout, range);
  if (out.error)
    check_error(out.error, "run_table_call", t.layout->entry);
  out.history = std::move(host.history);
  out.created = host.created;
  return out;
}

bool same_tables(const TableResults &a, const TableResults &b) {
  if (a.counts != b.counts || a.sums.size() != b.sums.size())
    return false;
  for (std::size_t j = 0; j < a.sums.size(); ++j)
    if (!same_bits(a.sums[j], b.sums[j]))
      return false;
  return true;
}

// The same outcome: the same error (a fault by every field), or the same
// tables.
bool same_outcome(const Tabled &a, const Tabled &b) {
  if (a.error || b.error)
    return same(a.error, b.error) && same_fault(a.error.fault, b.error.fault);
  return same_tables(a.tables.out, b.tables.out);
}

// Check 2.
void check_layout(const TablesCall &c, const Tabled &got, std::int64_t N,
                  std::int64_t T) {
  const TableResults &out = got.tables.out;
  const std::vector<TableSpec> &specs = got.tables.specs;
  require(
      specs.size() == c.request.size() && out.layouts.size() == specs.size() &&
          out.counts.size() == specs.size() && out.sums.size() == specs.size(),
      "tables", "not one table per request");
  for (std::size_t j = 0; j < specs.size(); ++j) {
    const TableSpec &s = specs[j];
    const TableLayout &l = out.layouts[j];
    std::int64_t cells = 1;
    bool agentless = true;
    require(l.extents.size() == s.keys.size(), "tables", "extents");
    for (std::size_t k = 0; k < s.keys.size(); ++k) {
      require(l.extents[k] == key_extent(s.keys[k], c.call.sizes), "tables",
              "extent of key " + std::string(key_name(s.keys[k])));
      cells *= l.extents[k]; // at most kMaxTableCells
      agentless = agentless && !key_needs_agent(s.keys[k]);
    }
    require(l.cells == cells, "tables", "cells of table " + s.name);
    if (s.measure == TableMeasure::count) {
      require(static_cast<std::int64_t>(out.counts[j].size()) == cells &&
                  out.sums[j].empty(),
              "tables", "count table " + s.name + " of another size");
      std::int64_t total = 0;
      for (std::int64_t x : out.counts[j]) {
        require(x >= 0, "tables", "a negative count in " + s.name);
        total += x;
      }
      // Every slot-period once where no key needs an agent; at most once
      // otherwise.
      require(agentless ? total == N * T : total <= N * T, "tables",
              "table " + s.name + " counts " + std::to_string(total) +
                  " slot-periods of " + std::to_string(N * T));
    } else {
      require(static_cast<std::int64_t>(out.sums[j].size()) == cells &&
                  out.counts[j].empty(),
              "tables", "sum table " + s.name + " of another size");
    }
  }
}

// Whether fault a comes no later than b in (period, slot) order.
bool no_later(const Fault &a, const Fault &b) {
  return a.period < b.period || (a.period == b.period && a.slot <= b.slot);
}

// Check 4.
void check_against_run_call(const TablesCall &c, const LayoutCall &t,
                            const Tabled &got) {
  FuzzHost host;
  const CallError plain =
      gateway::run_call(t.descriptions(), 1, host, c.threads, *t.layout);
  const bool key = is(got.error, id::tabulate) &&
                   got.error.fault.kind == FaultKind::table_key;
  if (!plain) {
    require(!got.error || key, "run_call",
            "run_call succeeds, the tables call: " + got.error.message());
    if (!got.error && c.history)
      require(same_bits(got.history, host.history), "run_call",
              "the tables call's history differs");
    require(c.history || got.created == 0, "run_call",
            "a history created without being asked for");
    return;
  }
  const Fault &f = plain.fault;
  require(f.kind != FaultKind::none, "run_call",
          "not a fault: " + plain.message());
  require((same(got.error, plain) && same_fault(got.error.fault, f)) ||
              (key && no_later(got.error.fault, f)),
          "run_call",
          "run_call: " + plain.message() + "; the tables call: " +
              (got.error ? got.error.message() : "success"));
}

// Check 5.
void check_ranges(const TablesCall &c, const Tabled &whole, std::int64_t N) {
  std::vector<std::int64_t> cuts = {0};
  for (int k = 0; k + 1 < c.ranges; ++k)
    cuts.push_back(c.cuts[k] % (N + 1));
  cuts.push_back(N);
  std::sort(cuts.begin(), cuts.end());
  std::vector<FuzzCall> parts;
  if (!split(c.call, layout_of(c), cuts, parts))
    return;
  std::vector<std::vector<std::int64_t>> counts;
  for (std::size_t r = 0; r < parts.size(); ++r) {
    std::vector<std::int64_t> n;
    const CallError e =
        gateway::count_entrants_call(layout_call(c, parts[r]).descriptions(),
                                     layout_of(c), cuts[r], n, c.threads);
    require(!e, "ranges", "entrants not counted: " + e.message());
    counts.push_back(std::move(n));
  }
  const std::vector<std::vector<std::int64_t>> ids = first_ids(N, counts);
  const TableResults &want = whole.tables.out;
  TableResults sum = want; // the ranges' cells added up
  for (auto &t : sum.counts)
    std::fill(t.begin(), t.end(), 0);
  for (auto &t : sum.exact_sums)
    std::fill(t.begin(), t.end(), ExactSum{});
  for (std::size_t r = 0; r < parts.size(); ++r) {
    const RangeCall range{cuts[r], ids[r]};
    const Tabled got =
        tabulate(c, layout_call(c, parts[r]), c.threads, false, &range);
    require(!got.error, "ranges",
            "range " + std::to_string(r + 1) + ": " + got.error.message() +
                ", the panel succeeds");
    const TableResults &part = got.tables.out;
    for (std::size_t j = 0; j < sum.counts.size(); ++j) {
      require(part.counts[j].size() == sum.counts[j].size() &&
                  part.exact_sums[j].size() == sum.exact_sums[j].size(),
              "ranges", "a range's table of another size");
      for (std::size_t k = 0; k < sum.counts[j].size(); ++k)
        sum.counts[j][k] += part.counts[j][k];
      for (std::size_t k = 0; k < sum.exact_sums[j].size(); ++k)
        sum.exact_sums[j][k].merge(part.exact_sums[j][k]);
    }
  }
  for (std::size_t j = 0; j < sum.counts.size(); ++j) {
    require(sum.counts[j] == want.counts[j], "ranges",
            "the ranges' counts of table " + std::to_string(j + 1) +
                " differ from the panel's");
    require(want.sums[j].size() == sum.exact_sums[j].size(), "ranges",
            "the panel's sums and exact sums differ in size");
    for (std::size_t k = 0; k < want.sums[j].size(); ++k)
      require(std::bit_cast<std::uint64_t>(sum.exact_sums[j][k].value()) ==
                  std::bit_cast<std::uint64_t>(want.sums[j][k]),
              "ranges",
              "table " + std::to_string(j + 1) + ", cell " + std::to_string(k) +
                  ": the ranges' sum differs");
  }
}

// The most cells of the request's largest table (saturating), by its
// known keys.
std::int64_t largest_table(const TablesCall &c) {
  std::int64_t largest = 0;
  for (const TableName &t : c.request) {
    std::int64_t cells = 1;
    for (const std::string &k : t.keys)
      if (const std::optional<TableKey> key = key_from_name(k)) {
        const std::int64_t e = key_extent(*key, c.call.sizes);
        // Above the quotient: the product passes the largest table.
        cells = e != 0 && cells > kMaxTableCells / e ? kMaxTableCells + 1
                                                     : cells * e;
      }
    largest = std::max(largest, cells);
  }
  return largest;
}

void check(const TablesCall &c) {
  const LayoutCall whole = layout_call(c, c.call);
  const Validation v =
      gateway::validate_call(whole.descriptions(), layout_of(c));
  const std::int64_t N = extent_size(Extent::N, c.call.sizes);
  const std::int64_t T = extent_size(Extent::T, c.call.sizes);
  const int other = c.threads == 1 ? 3 : 1;

  // Check 1.
  if (!v.ok()) {
    const Tabled got = tabulate(c, whole, c.threads, c.history);
    require(same(got.error, v.error) && got.created == 0, "validation",
            got.error.message() + "; validation: " + v.error.message());
    return;
  }
  // Within the limits (N, T < 2^31); a table too large for the request
  // (more than kMaxTableCells cells) is refused without being made.
  const std::int64_t cells = largest_table(c);
  if (!whole.complete() || v.plan.history_elements > kMaxSimulated ||
      T > kMaxSimulated || (c.seeded && N * T > kMaxSimulated) ||
      (cells > kMaxSimulated && cells <= kMaxTableCells))
    return;
  const Tabled got = tabulate(c, whole, c.threads, c.history);
  // Check 3.
  const Tabled threads = tabulate(c, whole, other, c.history);
  require(same_outcome(got, threads), "threads",
          std::to_string(c.threads) +
              " thread(s): " + (got.error ? got.error.message() : "tables") +
              "; " + std::to_string(other) + ": " +
              (threads.error ? threads.error.message() : "tables"));
  const Tabled history = tabulate(c, whole, c.threads, !c.history);
  require(same_outcome(got, history), "history",
          "with and without the history: " +
              (got.error ? got.error.message() : "tables") + "; " +
              (history.error ? history.error.message() : "tables"));
  if (is(got.error, id::tabulate) &&
      got.error.fault.kind != FaultKind::table_key)
    return; // the request refused (check 1)
  check_against_run_call(c, whole, got);
  if (got.error)
    return;
  check_layout(c, got, N, T);
  check_ranges(c, got, N);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  check(decode({data, size}));
  return 0;
}
