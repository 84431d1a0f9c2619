/*
 * Interpolates linearly within the bracket of q; a query outside the grid extrapolates along the
 * nearest end interval instead of being clamped.
 */
#include "drovak/numeric.hpp"
#include "find_bracket.hpp"

namespace drovak {

InterpStatus interp_1d(const double *x, const double *f, std::int32_t n,
                       double q, double &result) {
  if (n < 2)
    return InterpStatus::short_x;
  const std::int32_t k = detail::find_bracket(x, n, q);
  result = f[k] + ((f[k + 1] - f[k]) * (q - x[k])) / (x[k + 1] - x[k]);
  return InterpStatus::ok;
}

} // namespace drovak
