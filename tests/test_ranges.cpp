// A panel simulated in ranges of slots: each range numbered from the
// entrant counts of count_entrants gives exactly its rows of the whole
// panel's history (array and seeded draws, vacant slots, odd states), and
// the first fault over the ranges is the whole panel's.
#include "drovak/draws.hpp"
#include "drovak/panel.hpp"
#include "random_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using drovak::test::Model;
using drovak::test::RandomModelOptions;
using drovak::test::RunResult;
using drovak::test::same_report;

// Rows [lo, hi) of a column-major array with N rows.
std::vector<double> rows(const std::vector<double> &a, std::int64_t N,
                         std::int64_t lo, std::int64_t hi) {
  std::vector<double> out;
  if (N == 0)
    return out;
  for (std::size_t col = 0; col < a.size() / static_cast<std::size_t>(N); ++col)
    for (std::int64_t i = lo; i < hi; ++i)
      out.push_back(
          a[col * static_cast<std::size_t>(N) + static_cast<std::size_t>(i)]);
  return out;
}

// One range of the model's slots: a model of its own rows of init_history
// and of the draws, with the whole model's tables.
struct Range {
  std::int64_t lo, hi;
  Model part;

  Range(Model &m, std::int64_t lo_, std::int64_t hi_)
      : lo(lo_), hi(hi_), part(m) {
    part.N = static_cast<std::int32_t>(hi - lo);
    part.init_history = rows(m.init_history, m.N, lo, hi);
    for (Arg a : kDrawArgs)
      part.draws(a) = rows(m.draws(a), m.N, lo, hi);
  }
};

// The whole panel at once, then range by range; compares the two.
void check(Model &m, const std::vector<std::int64_t> &cuts, const DrawKey *key,
           int threads, const std::string &what) {
  SimulationOptions o;
  o.threads = threads;
  o.draws = key;
  const RunResult whole = drovak::test::run(m, o, -3.0);

  std::vector<Range> ranges;
  for (std::size_t r = 0; r + 1 < cuts.size(); ++r)
    ranges.emplace_back(m, cuts[r], cuts[r + 1]);
  // First pass: each range's entrants per period.
  const std::size_t T = static_cast<std::size_t>(m.T);
  std::vector<std::vector<std::int64_t>> counts(ranges.size(),
                                                std::vector<std::int64_t>(T));
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    SlotRange at{ranges[r].lo, nullptr};
    SimulationOptions c = o;
    c.range = &at;
    ASSERT_FALSE(count_entrants(ranges[r].part.inputs(), counts[r].data(), c));
  }
  // The identifier before each range's entrants in each period.
  std::vector<std::vector<std::int64_t>> first(ranges.size(),
                                               std::vector<std::int64_t>(T));
  std::int64_t before = m.N; // identifiers of the periods ended
  for (std::size_t t = 0; t < T; ++t) {
    std::int64_t id = before;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
      first[r][t] = id;
      id += counts[r][t];
    }
    before = id;
  }
  // Second pass: the ranges, each on its own.
  Fault earliest;
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    Range &g = ranges[r];
    SlotRange at{g.lo, first[r].data()};
    SimulationOptions c = o;
    c.range = &at;
    const RunResult got = drovak::test::run(g.part, c, -5.0);
    const Fault &f = got.fault;
    if (f && (!earliest || f.period < earliest.period ||
              (f.period == earliest.period && f.slot < earliest.slot)))
      earliest = f;
    if (whole.fault)
      continue; // a failed call's history is not compared
    ASSERT_FALSE(f) << what << ": range " << r << ": " << f.message();
    const std::vector<double> want = rows(whole.history, m.N, g.lo, g.hi);
    for (std::size_t k = 0; k < want.size(); ++k)
      ASSERT_EQ(std::memcmp(&got.history[k], &want[k], 8), 0)
          << what << ": range " << r << " [" << g.lo << ", " << g.hi
          << "): slot " << g.lo + static_cast<std::int64_t>(k) % g.part.N + 1
          << ", field " << k / static_cast<std::size_t>(g.part.N) % 10 + 1
          << ", slice " << k / (static_cast<std::size_t>(g.part.N) * 10) + 1
          << ": " << got.history[k] << " vs " << want[k];
  }
  EXPECT_TRUE(same_report(earliest, whole.fault))
      << what << ": ranges: " << earliest.message()
      << "; whole panel: " << whole.fault.message();
}

TEST(SlotRanges, NumberedFromTheCountsTheyAreTheWholePanelsRows) {
  int faulted = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    RandomModelOptions o;
    o.N = 5 + static_cast<std::int32_t>(seed * 29 % 200);
    o.T = 1 + static_cast<std::int32_t>(seed % 6);
    o.L = 1 + static_cast<std::int32_t>(seed % 3);
    o.S = 1 + static_cast<std::int32_t>(seed % 4);
    o.G = 1 + static_cast<std::int32_t>(seed % 3);
    o.vacancies = seed % 3 == 0;
    o.faults = seed % 5 == 0;
    Model m = drovak::test::random_model(seed, o);
    // Unequal ranges, one of a single slot, one holding the rest.
    const std::int64_t N = m.N;
    std::vector<std::int64_t> cuts = {0, 1, N / 3, N / 3 + 7, N};
    for (std::int64_t &x : cuts)
      x = std::min(x, N);
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const DrawKey key{seed, 9};
    for (const DrawKey *k : {static_cast<const DrawKey *>(nullptr), &key})
      for (int threads : {1, 3}) {
        const std::string what = "seed " + std::to_string(seed) +
                                 (k ? ", seeded" : "") + ", " +
                                 std::to_string(threads) + " threads";
        check(m, cuts, k, threads, what);
      }
    if (o.faults)
      ++faulted;
  }
  EXPECT_GT(faulted, 3);
}

// A range's numbering and slot numbers stay where they are exact: every
// first_ids[t] in 0..2^53 - n_agents (so every identifier is a whole number
// a double holds) and first_slot in 0..2^62 - n_agents (the seeded draws'
// slots), else simulate_panel and count_entrants return a too_large fault
// (first_ids: naming it and the period) and write nothing. Adding a period's
// entrants to an identifier near INT64_MAX once overflowed.
TEST(SlotRanges, NumbersBeyondTheirLimitsAreTooLarge) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int32_t N = 4, T = 3;
  Model m(N, T, 1, 1, 1);
  for (std::int32_t i = 1; i <= N; ++i) { // idle agents, who all exit
    m.init_history[static_cast<std::size_t>(i - 1)] = i; // agent_id
    for (Field f : {Field::level_a, Field::level_b, Field::group})
      m.init_history[static_cast<std::size_t>(history_position(N, i, f, 1))] =
          1;
  }
  m.p_exit = 1;
  const DrawKey key{5, 1};
  struct Case {
    std::int64_t first_slot;
    std::vector<std::int64_t> ids;
    std::int32_t period; // of the fault; 0: none, -1: a fault without one
  } cases[] = {
      {0, {N, 2 * N, kExact - N}, 0},
      {(std::int64_t{1} << 62) - N, {N, 2 * N, 3 * N}, 0},
      {0, {N, kExact - N + 1, 0}, 2},
      {0, {N, 2 * N, kMax}, 3},
      {0, {kMax - 1, 0, 0}, 1},
      {0, {-1, 0, 0}, 1},
      {(std::int64_t{1} << 62) - N + 1, {N, 2 * N, 3 * N}, -1},
      {kMax, {N, 2 * N, 3 * N}, -1},
      {-1, {N, 2 * N, 3 * N}, -1},
  };
  for (const DrawKey *k : {static_cast<const DrawKey *>(nullptr), &key})
    for (int threads : {1, 3})
      for (bool through : {false, true})
        for (const Case &c : cases) {
          SlotRange at{c.first_slot, c.ids.data()};
          SimulationOptions o;
          o.threads = threads;
          o.draws = k;
          o.range = &at;
          o.through_periods = through;
          const std::string what =
              "first slot " + std::to_string(c.first_slot) + ", ids " +
              std::to_string(c.ids[0]) + " " + std::to_string(c.ids[1]) + " " +
              std::to_string(c.ids[2]) + (k ? ", seeded" : "") + ", " +
              std::to_string(threads) + " threads" +
              (through ? ", through" : "");
          const RunResult r = drovak::test::run(m, o, -7.0);
          std::vector<std::int64_t> counts(T, -1);
          const Fault cf = count_entrants(m.inputs(), counts.data(), o);
          if (c.period == 0) {
            ASSERT_FALSE(r.fault) << what << ": " << r.fault.message();
            ASSERT_FALSE(cf) << what;
            EXPECT_EQ(counts, std::vector<std::int64_t>(T, N)) << what;
            // Every slot's agent exits each period: the entrants of period
            // t are first_ids[t-1] + 1 ... + N, in slice t + 1.
            for (std::int32_t t = 1; t <= T; ++t)
              for (std::int32_t i = 1; i <= N; ++i)
                EXPECT_EQ(r.at(i, Field::agent_id, t + 1),
                          static_cast<double>(c.ids[t - 1] + i))
                    << what << ": slot " << i << ", period " << t;
            continue;
          }
          EXPECT_EQ(r.fault.kind, FaultKind::too_large) << what;
          EXPECT_TRUE(std::all_of(r.history.begin(), r.history.end(),
                                  [](double x) { return x == -7.0; }))
              << what << ": nothing is written";
          if (c.period > 0) {
            EXPECT_EQ(r.fault.period, c.period) << what;
            EXPECT_STREQ(r.fault.name, "first_ids") << what;
            EXPECT_NE(r.fault.message().find("first_ids"), std::string::npos)
                << r.fault.message();
            EXPECT_FALSE(cf) << what << ": counting reads no identifiers";
          } else {
            EXPECT_EQ(cf.kind, FaultKind::too_large) << what;
          }
        }
}

} // namespace
