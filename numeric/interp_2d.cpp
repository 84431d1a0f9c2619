/*
 * Bilinear interpolation: each axis is bracketed on its own, then the four corners of the cell are
 * summed, each weighted by a product of distances. A query outside the grid extrapolates from the
 * end cell, and a short grid returns before result is written.
 */
#include "drovak/numeric.hpp"
#include "find_bracket.hpp"

namespace drovak {

InterpStatus interp_2d(const double *x, const double *y, const double *V,
                       std::int32_t nx, std::int32_t ny, double qx, double qy,
                       double &result) {
  if (nx < 2)
    return InterpStatus::short_x;
  if (ny < 2)
    return InterpStatus::short_y;
  const std::int32_t kx = detail::find_bracket(x, nx, qx);
  const std::int32_t ky = detail::find_bracket(y, ny, qy);

  // Corner positions; nx * (ny - 1) < 2^62, so 64 bits always suffice.
  const std::int64_t sy = nx;
  const std::int64_t p00 = kx + sy * ky;
  const std::int64_t p01 = p00 + sy;
  const std::int64_t p10 = p00 + 1;
  const std::int64_t p11 = p01 + 1;

  // The distance to the upper line weights the lower corner: for x = 0, 4 and qx = 1, ax / 4 =
  // 0.75.
  const double ax = x[kx + 1] - qx;
  const double bx = qx - x[kx];
  const double ay = y[ky + 1] - qy;
  const double by = qy - y[ky];
  const double d = (x[kx + 1] - x[kx]) * (y[ky + 1] - y[ky]);

  double sum = ((ax * ay) / d) * V[p00];
  sum = sum + ((ax * by) / d) * V[p01];
  sum = sum + ((bx * ay) / d) * V[p10];
  sum = sum + ((bx * by) / d) * V[p11];
  result = sum;
  return InterpStatus::ok;
}

} // namespace drovak
