// The guided category draw of a call's sorted tables (panel/call.hpp): the
// same category as the scan for every draw, at bucket bounds, on entries
// and between them.
#include "drovak/numeric.hpp"
#include "panel/call.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using drovak::detail::CumTable;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(GuidedDraw, EqualsTheScanOnEverySortedTable) {
  constexpr std::int32_t K = CumTable::kGuideBuckets;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::uint8_t> guide(2 * K);
  for (int rep = 0; rep < 2000; ++rep) {
    const auto n = static_cast<std::int32_t>(1 + rng() % CumTable::kGuideMost);
    std::vector<double> e(static_cast<std::size_t>(n));
    // Running sums from a start below 0, with ties, zero weights, entries
    // on bucket bounds and entries past 1 (a table need not end at 1).
    double acc = rep % 7 == 0 ? -0.25 : 0.0;
    for (double &x : e) {
      const auto kind = rng() % 4;
      const double w = kind == 0   ? 0.0
                       : kind == 1 ? std::floor(unit(rng) * 8) / K
                                   : unit(rng) * 2.5 / n;
      x = acc += w;
    }
    if (rep % 5 == 0)
      e.back() = kInf;
    ASSERT_TRUE(drovak::is_search_table(e.data(), n));
    CumTable t{e.data(), n, true};
    drovak::detail::make_guide(t, guide.data());
    t.guide = guide.data();
    // Draws: random, the bounds of buckets and their neighbours, the
    // entries and their neighbours, and draws outside [0, 1).
    std::vector<double> draws{0.0,     -0.0, 1.0,  std::nextafter(1.0, 0.0),
                              -1e-300, 1.5,  kNaN, -kInf,
                              kInf};
    for (int k = 0; k < 16; ++k)
      draws.push_back(unit(rng));
    for (int k = 0; k < 8; ++k) {
      const double bound = static_cast<double>(rng() % K) / K;
      draws.insert(draws.end(), {bound, std::nextafter(bound, 0.0),
                                 std::nextafter(bound, 1.0)});
    }
    for (double x : e)
      draws.insert(draws.end(),
                   {x, std::nextafter(x, -kInf), std::nextafter(x, kInf)});
    for (double u : draws)
      ASSERT_EQ(t.draw(u), drovak::draw_index(e.data(), u, n))
          << "u = " << u << ", n = " << n << ", rep = " << rep;
  }
}

} // namespace
