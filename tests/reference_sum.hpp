// A correctly rounded sum of doubles, written apart from the engine's, for
// its tests.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

namespace drovak::test {

// The correctly rounded sum by non-overlapping partial sums (two-sum at
// every step), then rounded once, with the correction for a half-way case.
// Valid while no partial overflows (the finite terms).
inline double reference_sum(const std::vector<double> &xs) {
  // NaN and infinities first, as math.fsum takes them.
  bool nan = false, plus = false, minus = false;
  for (double x : xs) {
    nan = nan || std::isnan(x);
    plus = plus || x == INFINITY;
    minus = minus || x == -INFINITY;
  }
  if (nan || (plus && minus))
    return NAN;
  if (plus || minus)
    return plus ? INFINITY : -INFINITY;
  std::vector<double> partials;
  for (double x : xs) {
    std::size_t i = 0;
    for (double y : partials) {
      if (std::fabs(x) < std::fabs(y))
        std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      if (lo != 0.0)
        partials[i++] = lo;
      x = hi;
    }
    partials.resize(i);
    partials.push_back(x);
  }
  std::size_t n = partials.size();
  double hi = 0.0, lo = 0.0;
  if (n > 0) {
    hi = partials[--n];
    while (n > 0) {
      const double x = hi, y = partials[--n];
      hi = x + y;
      lo = y - (hi - x);
      if (lo != 0.0)
        break;
    }
    if (n > 0 &&
        ((lo < 0 && partials[n - 1] < 0) || (lo > 0 && partials[n - 1] > 0))) {
      const double y = lo * 2, x = hi + y;
      if (y == x - hi)
        hi = x;
    }
  }
  return hi == 0.0 ? 0.0 : hi; // an exact zero is +0, as math.fsum gives
}

} // namespace drovak::test
