#include "drovak/numeric.hpp"

namespace drovak {

std::int32_t draw_index(const double *e, double u, std::int32_t n) {
  std::int32_t result = 0;
  for (std::int32_t j = 0; j < n; ++j) {
    if (u > e[j]) // draw above the entry; false when either is NaN
      result = j + 1;
    if (e[j] >= u) // first entry at or above the draw ends the scan; NaN: go on
      break;
  }
  return result;
}

bool is_search_table(const double *e, std::int32_t n) {
  for (std::int32_t j = 0; j < n; ++j) {
    if (e[j] != e[j]) // NaN
      return false;
    if (j > 0 && !(e[j - 1] <= e[j])) // must not decrease
      return false;
  }
  return true;
}

std::int32_t draw_index_sorted(const double *e, double u, std::int32_t n) {
  if (u != u) // a NaN draw passes no entry
    return 0;
  // Smallest j with e[j] >= u, i.e. the count of entries below u.
  std::int32_t lo = 0;
  std::int32_t hi = n < 0 ? 0 : n;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (e[mid] < u) // entry below the draw: the answer lies to the right
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

} // namespace drovak
