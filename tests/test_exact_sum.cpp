// ExactSum against a correctly rounded reference (the partial-sums
// algorithm with its final half-way correction), against hand-worked cases,
// and for sameness under any order and grouping of its additions.
#include "drovak/exact_sum.hpp"
#include "reference_sum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using drovak::ExactSum;
using drovak::test::reference_sum;

double exact(const std::vector<double> &xs) {
  ExactSum s;
  for (double x : xs)
    s.add(x);
  return s.value();
}

void expect_same_bits(double want, double got) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(want),
            std::bit_cast<std::uint64_t>(got))
      << "want " << want << ", got " << got;
}

TEST(ExactSum, HandWorkedCases) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max();
  const double two53 = 9007199254740992.0; // 2^53
  struct Case {
    std::vector<double> xs;
    double want;
  };
  const std::vector<Case> cases = {
      {{}, 0.0},
      {{-0.0}, 0.0},                         // an exact zero is +0
      {{1.0, -1.0}, 0.0},                    //
      {{0.1, 0.2, 0.3}, 0.6},                // not 0.6000000000000001
      {{1e308, 1.0, -1e308}, 1.0},           // cancellation of the largest
      {{big, big, -big}, big},               // exact, though partials overflow
      {{big, big}, inf},                     // beyond the largest double
      {{-big, -big}, -inf},                  //
      {{tiny, tiny}, 2 * tiny},              // subnormals add exactly
      {{tiny, -tiny, tiny}, tiny},           //
      {{two53, 1.0}, two53},                 // a tie goes to even
      {{two53, 1.0, 1.0}, two53 + 2.0},      //
      {{two53, 1.0, 0x1p-100}, two53 + 2.0}, // just above the tie
      {{two53 + 2.0, 1.0}, two53 + 4.0},     // tie, even is above
      {{two53 + 2.0, 1.0, -0x1p-100}, two53 + 2.0}, // just below the tie
      {{1.0, inf}, inf},
      {{-inf, 1e308}, -inf},
      {{inf, -inf}, nan},
      {{1.0, nan}, nan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.xs));
    const double got = exact(c.xs);
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got));
    else
      expect_same_bits(c.want, got);
  }
}

// Values that cancel heavily over a wide range of exponents, subnormals
// among them, whose running sums never overflow.
std::vector<double> random_values(std::mt19937_64 &rng, std::size_t n,
                                  int min_exp, int max_exp) {
  std::uniform_int_distribution<int> e(min_exp, max_exp);
  std::uniform_real_distribution<double> m(1.0, 2.0);
  std::bernoulli_distribution negative(0.5);
  std::vector<double> xs(n);
  for (double &x : xs) {
    x = std::ldexp(m(rng), e(rng));
    if (negative(rng))
      x = -x;
  }
  // Repeats with the opposite sign make the exact sum small beside its terms.
  for (std::size_t k = 0; k < n / 3; ++k)
    xs.push_back(-xs[k]);
  return xs;
}

TEST(ExactSum, EqualsCorrectlyRoundedReference) {
  std::mt19937_64 rng(20261225);
  const struct {
    int min_exp, max_exp;
  } ranges[] = {{-1, 1}, {-60, 60}, {-1074, -1000}, {-1074, 1000}, {900, 1000}};
  for (const auto &r : ranges) {
    for (int trial = 0; trial < 200; ++trial) {
      const std::vector<double> xs =
          random_values(rng, 1 + trial % 50, r.min_exp, r.max_exp);
      SCOPED_TRACE(testing::Message() << "exponents " << r.min_exp << ".."
                                      << r.max_exp << ", trial " << trial);
      expect_same_bits(reference_sum(xs), exact(xs));
    }
  }
}

TEST(ExactSum, SameForAnyOrderAndGrouping) {
  std::mt19937_64 rng(7);
  std::vector<double> xs = random_values(rng, 3000, -80, 80);
  const double whole = exact(xs);
  for (int trial = 0; trial < 20; ++trial) {
    std::shuffle(xs.begin(), xs.end(), rng);
    // Cut into partial sums at random places, merged in reverse.
    std::vector<ExactSum> parts(1 + trial % 7);
    std::uniform_int_distribution<std::size_t> which(0, parts.size() - 1);
    for (double x : xs)
      parts[which(rng)].add(x);
    ExactSum merged;
    for (auto p = parts.rbegin(); p != parts.rend(); ++p)
      merged.merge(*p);
    expect_same_bits(whole, merged.value());
  }
}

// Merges add digits without carrying them until as many additions are
// pending as between settles: a sum of full significands, with additions
// pending, doubled by merges until its digits would overflow without a
// settle, is its value times 2^k exactly at every step.
TEST(ExactSum, MergesKeepTheirPendingCarriesInBounds) {
  const double m = 9007199254740991.0; // 2^53 - 1, every bit set
  for (double sign : {1.0, -1.0}) {
    ExactSum s;
    for (int k = 0; k < 1000; ++k)
      s.add(sign * std::ldexp(m, 45 + k % 3));
    const double once = s.value();
    for (int k = 1; k <= 40; ++k) {
      const ExactSum copy = s;
      s.merge(copy);
      expect_same_bits(std::ldexp(once, k), s.value());
    }
  }
}

// A partial sum saved and loaded (as shards carry it) merges as the sum
// itself; a state save cannot write is refused.
TEST(ExactSum, SavedAndLoadedStatesMergeExactly) {
  std::mt19937_64 rng(11);
  const std::vector<double> xs = random_values(rng, 500, -1074, 1000);
  ExactSum a, b;
  for (std::size_t k = 0; k < xs.size(); ++k)
    (k % 2 ? a : b).add(xs[k]);
  b.add(std::numeric_limits<double>::infinity());
  std::int64_t state[ExactSum::kStateSize];
  b.save(state);
  ExactSum loaded;
  ASSERT_TRUE(ExactSum::load(state, loaded));
  a.merge(loaded);
  EXPECT_EQ(a.value(), std::numeric_limits<double>::infinity());
  b.save(state);
  for (int k : {0, 30, ExactSum::kStateSize - 4, ExactSum::kStateSize - 1}) {
    std::int64_t bad[ExactSum::kStateSize];
    std::copy(state, state + ExactSum::kStateSize, bad);
    bad[k] = k == ExactSum::kStateSize - 4 ? std::int64_t{1} << 62 : -1;
    ExactSum untouched;
    EXPECT_FALSE(ExactSum::load(bad, untouched)) << "word " << k;
    EXPECT_EQ(untouched.value(), 0.0);
  }
}

// More additions than the digits hold between settles, each with every bit
// of its significand set and placed to fill three digits: the carries are
// taken out in time. n * (2^53 - 1) = n * 2^53 - n, which one subtraction of
// doubles rounds correctly.
TEST(ExactSum, ManyAdditionsOfFullSignificands) {
  const double m = 9007199254740991.0; // 2^53 - 1
  const double x = std::ldexp(m, 45);  // its lowest bit at 31 of a digit
  const std::int64_t n = (std::int64_t{1} << 29) + 12345;
  ExactSum s, twice;
  for (std::int64_t k = 0; k < n; ++k)
    s.add(x);
  twice.merge(s);
  twice.merge(s);
  const auto times = [&](double count) {
    return std::ldexp(std::ldexp(count, 53) - count, 45);
  };
  expect_same_bits(times(static_cast<double>(n)), s.value());
  expect_same_bits(times(2.0 * static_cast<double>(n)), twice.value());
  ExactSum minus; // the same, negative, cancels it exactly
  minus.add(1.0);
  for (std::int64_t k = 0; k < n; ++k)
    minus.add(-x);
  minus.merge(s);
  expect_same_bits(1.0, minus.value());
}

} // namespace
