// cumulate and draw_index, on the tables whose results are worked out by hand.
#include "drovak/numeric.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using drovak::cumulate;
using drovak::draw_index;
using drovak::draw_index_sorted;
using drovak::is_search_table;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct DrawCase {
  std::vector<double> table;
  double u;
  std::int32_t expected;
};

TEST(DrawIndex, CountsLeadingEntriesBelowTheDraw) {
  const std::vector<double> e{0.2, 0.5, 1.0};
  const DrawCase cases[] = {
      {e, 0.1, 0},
      {e, 0.2, 0},
      {e, 0.3, 1},
      {e, 0.5, 1},
      {e, 0.7, 2},
      {e, 1.0, 2},
      {e, 1.5, 3},
      {e, kNaN, 0},
      {e, -kInf, 0},
      {e, kInf, 3},
      // Non-monotone: the scan stops at the first entry at or above u.
      {{0.5, 0.2, 0.9}, 0.3, 0},
      // A NaN entry neither stops the scan nor counts.
      {{0.2, kNaN, 0.5}, 0.4, 1},
      {{0.2, kNaN, 0.5}, 0.7, 3},
      {{kNaN, kNaN}, 0.5, 0},
      // -0.0 and 0.0 compare equal.
      {{0.0, 1.0}, -0.0, 0},
  };
  for (const DrawCase &c : cases) {
    const auto n = static_cast<std::int32_t>(c.table.size());
    EXPECT_EQ(draw_index(c.table.data(), c.u, n), c.expected)
        << "u = " << c.u << " on a table of " << n;
  }
}

TEST(DrawIndex, EmptyTableReadsNothing) {
  EXPECT_EQ(draw_index(nullptr, 0.5, 0), 0);
  EXPECT_EQ(draw_index(nullptr, 0.5, -3), 0);
  EXPECT_EQ(draw_index_sorted(nullptr, 0.5, 0), 0);
}

TEST(DrawIndex, ScanStopsAtTheFirstEntryAtOrAboveTheDraw) {
  // Entries after the stop would be read past the end if the scan went on:
  // a table of 3 valid entries handed over as n = 3 in a buffer whose 4th
  // entry is a sentinel that must not matter.
  const double e[] = {0.1, 0.9, 0.95, -1.0};
  EXPECT_EQ(draw_index(e, 0.5, 4), 1);
}

TEST(DrawIndexSorted, AgreesWithTheScanOnSearchTables) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Short tables are counted, long ones bisected: lengths on both sides.
  for (int rep = 0; rep < 3000; ++rep) {
    const int n = 1 + static_cast<int>(rng() % (rep % 2 == 0 ? 12 : 100));
    std::vector<double> e(n);
    double acc = 0;
    for (double &x : e) {
      // Ties and zero weights are common in real tables.
      const double w = (rng() % 4 == 0) ? 0.0 : std::floor(unit(rng) * 4) / 8;
      x = acc += w;
    }
    if (rng() % 5 == 0)
      e.back() = kInf;
    ASSERT_TRUE(is_search_table(e.data(), n));
    for (int k = 0; k < 20; ++k) {
      double u = std::floor(unit(rng) * 2 * n) / 8; // often equal to entries
      if (k == 0)
        u = kNaN;
      if (k == 1)
        u = -0.0;
      ASSERT_EQ(draw_index_sorted(e.data(), u, n), draw_index(e.data(), u, n))
          << "u = " << u;
    }
  }
}

TEST(IsSearchTable, RefusesDecreasingOrNaNTables) {
  const std::vector<double> ok{0.0, 0.0, 0.5, 1.0}, down{0.5, 0.2, 0.9},
      nan{0.2, kNaN, 0.5};
  EXPECT_TRUE(is_search_table(ok.data(), 4));
  EXPECT_FALSE(is_search_table(down.data(), 3));
  EXPECT_FALSE(is_search_table(nan.data(), 3));
  EXPECT_TRUE(is_search_table(nullptr, 0));
}

TEST(Cumulate, SumsLeftToRightWithEachAdditionRounded) {
  const double w[] = {0.1, 0.2, 0.3};
  double s[3];
  cumulate(w, s, 3);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(s[0]),
            std::bit_cast<std::uint64_t>(0.1));
  EXPECT_EQ(s[1], 0.30000000000000004);
  EXPECT_EQ(s[2], 0.6000000000000001);
  EXPECT_NE(s[2], 0.6); // a right-to-left sum would give 0.6
}

TEST(Cumulate, SingleWeightIsCopiedAndEmptyWritesNothing) {
  const double w[] = {-0.0};
  double s[2] = {7.0, 7.0};
  cumulate(w, s, 1);
  EXPECT_TRUE(std::signbit(s[0])); // copied, not added to 0
  EXPECT_EQ(s[1], 7.0);
  cumulate(w, s + 1, 0);
  cumulate(w, s + 1, -2);
  EXPECT_EQ(s[1], 7.0);
}

TEST(Cumulate, MatchesASequentialLoopOnRandomWeights) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> w(1000), s(1000);
  for (double &x : w)
    x = unit(rng) * 1e-3;
  cumulate(w.data(), s.data(), 1000);
  double acc = w[0];
  ASSERT_EQ(s[0], acc);
  for (int j = 1; j < 1000; ++j) {
    acc += w[j];
    ASSERT_EQ(std::bit_cast<std::uint64_t>(s[j]),
              std::bit_cast<std::uint64_t>(acc));
  }
}

} // namespace
