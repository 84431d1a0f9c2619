// find_bracket -- the grid interval used by the interpolation routines.
#pragma once

#include "drovak/numeric.hpp"

#include <cstdint>

namespace drovak::detail {

// Inputs:  x  grid of n points (meant to be increasing)
//          n  number of points
//          q  query
// Returns: the 0-based lower index k of the interval (x[k], x[k+1]).
//          With c = draw_index(x, q, n), the count of leading points below q
//          (q > x[j], false for NaN; the scan stops at the first x[j] >= q),
//          k = c - 1 clamped to the end intervals: c = 0 (q at or below x[0],
//          or NaN) gives 0, c = n (q above x[n-1]) gives n - 2. For n >= 2
//          the result is in 0..n-2; callers check n >= 2 first (n = 1 would
//          give -1 for a query above x[0], n < 1 gives 0 and reads nothing).
inline std::int32_t find_bracket(const double *x, std::int32_t n, double q) {
  if (n < 1)
    return 0;
  const std::int32_t c = draw_index(x, q, n);
  if (c == 0) // below or at the first point, or NaN: first interval
    return 0;
  if (c == n) // above the last point: last interval
    return n - 2;
  return c - 1;
}

} // namespace drovak::detail
