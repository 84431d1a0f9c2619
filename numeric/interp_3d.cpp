/*
 * Trilinear interpolation over the eight corners of one cell. The sizes are checked before any
 * grid is read, since the bracket search needs two points per axis, and result stays untouched
 * unless the status is ok. Outside the grid the end cell extrapolates, with some weights negative.
 */
#include "drovak/numeric.hpp"
#include "find_bracket.hpp"

#include <limits>

namespace drovak {

InterpStatus interp_3d(const double *x, const double *y, const double *z,
                       const double *V, std::int32_t nx, std::int32_t ny,
                       std::int32_t nz, double qx, double qy, double qz,
                       double &result) {
  if (nx < 2)
    return InterpStatus::short_x;
  if (ny < 2)
    return InterpStatus::short_y;
  if (nz < 2)
    return InterpStatus::short_z;
  // Strides; nx * ny < 2^62 always fits, the whole array must fit as well.
  const std::int64_t sy = nx;
  const std::int64_t sz = sy * ny;
  // Dividing the limit by nz, at least 2 here, tests nx * ny * nz without forming a product that
  // could overflow.
  if (sz > std::numeric_limits<std::int64_t>::max() / nz)
    return InterpStatus::too_large;

  const std::int32_t kx = detail::find_bracket(x, nx, qx);
  const std::int32_t ky = detail::find_bracket(y, ny, qy);
  const std::int32_t kz = detail::find_bracket(z, nz, qz);

  const double ax = x[kx + 1] - qx;
  const double bx = qx - x[kx];
  const double ay = y[ky + 1] - qy;
  const double by = qy - y[ky];
  const double az = z[kz + 1] - qz;
  const double bz = qz - z[kz];
  const double d =
      ((x[kx + 1] - x[kx]) * (y[ky + 1] - y[ky])) * (z[kz + 1] - z[kz]);

  // Corner (kx+a, ky+b, kz+c) lies at p + a + sy*b + sz*c.
  const double *v = V + (kx + sy * ky + sz * kz);
  // With nx = 4, ny = 3 and the cell at (1, 1, 0), v is V + 5 and the far corner is v[1 + 4 + 12],
  // element 22.
  double sum = (((ax * ay) * az) / d) * v[0];
  sum = sum + (((ax * ay) * bz) / d) * v[sz];
  sum = sum + (((ax * by) * az) / d) * v[sy];
  sum = sum + (((ax * by) * bz) / d) * v[sy + sz];
  sum = sum + (((bx * ay) * az) / d) * v[1];
  sum = sum + (((bx * ay) * bz) / d) * v[1 + sz];
  sum = sum + (((bx * by) * az) / d) * v[1 + sy];
  sum = sum + (((bx * by) * bz) / d) * v[1 + sy + sz];
  result = sum;
  return InterpStatus::ok;
}

} // namespace drovak
