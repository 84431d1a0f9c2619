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

} // namespace
