// interp_1d, interp_2d and interp_3d: the hand-worked values, the choice of
// interval, short grids, and bit-for-bit agreement with a plain evaluation of
// the defining formulas on random grids.
#include "drovak/numeric.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using drovak::interp_1d;
using drovak::interp_2d;
using drovak::interp_3d;
using drovak::InterpStatus;

// Doubles as the starting value of r in the worked-value tests: NaN equals nothing, so a call that
// returned ok without writing r would fail the comparison that follows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The largest length a grid argument can carry. Two such lengths multiply to just under 2^62, so a
// third factor of 4 already passes the signed 64-bit range.
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// Same bits; any two NaNs also count as the same (their payload carries no
// meaning and the compiler may order the operands of a commutative operation
// either way).
bool same_double(double a, double b) {
  if (std::isnan(a) && std::isnan(b))
    return true;
  // Comparing bits tells +0.0 from -0.0, which == would treat as equal, and allows no tolerance at
  // all.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The library takes grid lengths as 32-bit integers. The narrowing loses nothing here, since
// length() yields at most 41 points.
std::int32_t size32(const std::vector<double> &v) {
  return static_cast<std::int32_t>(v.size());
}

// ---------------------------------------------------------------------------
// Plain reference: 1-based indices and the formulas exactly as they are
// defined, written without the library's bracket search.
// ---------------------------------------------------------------------------

// Lower index k (1-based) of the interval (x(k), x(k+1)) used for q.
int ref_bracket(const std::vector<double> &x, double q) {
  const int n = static_cast<int>(x.size());
  int k = 0;
  // Leaves k at the last point strictly below q seen before the first point at or above q. On {0,
  // 1, 2} with q = 1, j = 1 sets k = 1 and j = 2 stops the scan, so a grid point belongs to the
  // interval that ends there. A NaN in the grid fails both comparisons and is passed over; a NaN
  // query fails all of them and leaves k at 0.
  for (int j = 1; j <= n; ++j) {
    if (q > x[j - 1])
      k = j;
    if (x[j - 1] >= q)
      break;
  }
  // Queries outside the grid extrapolate from an end interval: k = 0 (at or before the first
  // point) becomes 1, and k = n (past the last) becomes n - 1. Callers read x(k + 1), so the grid
  // needs at least two points.
  if (k == 0)
    k = 1;
  else if (k == n)
    k = n - 1;
  return k;
}

// The product is formed before the division, and that order is part of what is tested. With x =
// {0, 1, 2}, f = {0, 10, 40} and q = 1.5, k is 2 and the result is 10 + (30 * 0.5) / 1 = 25.
double ref_1d(const std::vector<double> &xv, const std::vector<double> &fv,
              double q) {
  auto x = [&](int j) { return xv[j - 1]; };
  auto f = [&](int j) { return fv[j - 1]; };
  const int k = ref_bracket(xv, q);
  return f(k) + ((f(k + 1) - f(k)) * (q - x(k))) / (x(k + 1) - x(k));
}

// The four corner terms of the 2-D formula, in the order they are added.
std::array<double, 4> ref_2d_terms(const std::vector<double> &xv,
                                   const std::vector<double> &yv,
                                   const std::vector<double> &Vv, double qx,
                                   double qy) {
  const int nx = static_cast<int>(xv.size());
  auto x = [&](int j) { return xv[j - 1]; };
  auto y = [&](int j) { return yv[j - 1]; };
  // The x index runs fastest in memory: with nx = 2, V(2,1) is element 1 and V(1,2) is element 2.
  auto V = [&](int jx, int jy) { return Vv[(jx - 1) + nx * (jy - 1)]; };
  const int kx = ref_bracket(xv, qx);
  const int ky = ref_bracket(yv, qy);
  // Each distance weights the opposite corner: Ax, measured to the upper point, goes with the
  // lower corner kx, and Bx with kx + 1. Outside the grid one of the two turns negative, which
  // gives the extrapolation.
  const double Ax = x(kx + 1) - qx, Bx = qx - x(kx);
  const double Ay = y(ky + 1) - qy, By = qy - y(ky);
  const double D = (x(kx + 1) - x(kx)) * (y(ky + 1) - y(ky));
  // The terms are returned unsummed so that a test can add them in another order. Here the second
  // index changes fastest, unlike the storage order of V.
  return {((Ax * Ay) / D) * V(kx, ky), ((Ax * By) / D) * V(kx, ky + 1),
          ((Bx * Ay) / D) * V(kx + 1, ky), ((Bx * By) / D) * V(kx + 1, ky + 1)};
}

double ref_2d(const std::vector<double> &x, const std::vector<double> &y,
              const std::vector<double> &V, double qx, double qy) {
  const auto t = ref_2d_terms(x, y, V, qx, qy);
  // Adds strictly from left to right, ((t0 + t1) + t2) + t3. Another grouping can round
  // differently and would break the bit comparison.
  return t[0] + t[1] + t[2] + t[3];
}

// The eight corner terms of the 3-D formula, in the order they are added.
std::array<double, 8> ref_3d_terms(const std::vector<double> &xv,
                                   const std::vector<double> &yv,
                                   const std::vector<double> &zv,
                                   const std::vector<double> &Vv, double qx,
                                   double qy, double qz) {
  const int nx = static_cast<int>(xv.size());
  const int ny = static_cast<int>(yv.size());
  auto x = [&](int j) { return xv[j - 1]; };
  auto y = [&](int j) { return yv[j - 1]; };
  auto z = [&](int j) { return zv[j - 1]; };
  auto V = [&](int jx, int jy, int jz) {
    // Plain int arithmetic is enough for the offsets: the largest random grids have 41 points an
    // axis, or 68921 values.
    return Vv[(jx - 1) + nx * (jy - 1) + nx * ny * (jz - 1)];
  };
  const int kx = ref_bracket(xv, qx);
  const int ky = ref_bracket(yv, qy);
  const int kz = ref_bracket(zv, qz);
  // Element 0 is the weight of the lower point and element 1 that of the upper, so the loop
  // variables a, b and c choose both the weight and the corner.
  const double X[2] = {x(kx + 1) - qx, qx - x(kx)};
  const double Y[2] = {y(ky + 1) - qy, qy - y(ky)};
  const double Z[2] = {z(kz + 1) - qz, qz - z(kz)};
  // The grouping (x * y) * z is kept on purpose, as is that of the weights below, because products
  // of three doubles also depend on their order.
  const double D =
      ((x(kx + 1) - x(kx)) * (y(ky + 1) - y(ky))) * (z(kz + 1) - z(kz));
  std::array<double, 8> t{};
  // Term i holds the corner with i = 4a + 2b + c, so t[4] is the upper x point with the lower y
  // and z points. The reordered sum in the 3-D test relies on this numbering.
  int i = 0;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 2; ++c) // third index fastest
        t[i++] = (((X[a] * Y[b]) * Z[c]) / D) * V(kx + a, ky + b, kz + c);
  return t;
}

double ref_3d(const std::vector<double> &x, const std::vector<double> &y,
              const std::vector<double> &z, const std::vector<double> &V,
              double qx, double qy, double qz) {
  const auto t = ref_3d_terms(x, y, z, V, qx, qy, qz);
  return t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7];
}

// ---------------------------------------------------------------------------
// Hand-worked values
// ---------------------------------------------------------------------------

TEST(Interp1d, WorkedValuesOnAThreePointGrid) {
  // Both ends extrapolate along their own interval: q = -1 gives 0 + (10 * -1) / 1 = -10, and q =
  // 3 gives 10 + (30 * 2) / 1 = 70. All values are small integers or halves, so exact equality is
  // fair.
  const std::vector<double> x{0, 1, 2}, f{0, 10, 40};
  const struct {
    double q, expected;
  } cases[] = {
      {0.5, 5}, {1, 10}, {1.5, 25}, {-1, -10}, {3, 70}, {0, 0}, {2, 40},
  };
  for (const auto &c : cases) {
    double r = kNaN;
    ASSERT_EQ(interp_1d(x.data(), f.data(), 3, c.q, r), InterpStatus::ok);
    EXPECT_EQ(r, c.expected) << "q = " << c.q;
  }
}

TEST(Interp2d, WorkedValuesOnTheUnitSquare) {
  // One grid serves both axes. At the centre each corner weighs 0.25, giving (1 + 2 + 3 + 4) / 4 =
  // 2.5.
  const std::vector<double> g{0, 1};
  const std::vector<double> V{1, 2, 3, 4}; // V(1,1), V(2,1), V(1,2), V(2,2)
  double r = kNaN;
  ASSERT_EQ(interp_2d(g.data(), g.data(), V.data(), 2, 2, 0.5, 0.5, r),
            InterpStatus::ok);
  EXPECT_EQ(r, 2.5);
  ASSERT_EQ(interp_2d(g.data(), g.data(), V.data(), 2, 2, 0, 0, r),
            InterpStatus::ok);
  EXPECT_EQ(r, 1);
  // Each corner alone: V(2,1) = 2 lies at (1, 0), V(1,2) = 3 at (0, 1).
  ASSERT_EQ(interp_2d(g.data(), g.data(), V.data(), 2, 2, 1, 0, r),
            InterpStatus::ok);
  EXPECT_EQ(r, 2);
  ASSERT_EQ(interp_2d(g.data(), g.data(), V.data(), 2, 2, 0, 1, r),
            InterpStatus::ok);
  EXPECT_EQ(r, 3);
}

TEST(Interp3d, WorkedValueOnTheUnitCube) {
  const std::vector<double> g{0, 1};
  std::vector<double> V(8);
  // The values are the linear function x + 2y + 4z at the corners, which the formula reproduces:
  // 0.25 + 2 * 0.5 + 4 * 0.75 = 4.25. The distinct factors expose swapped axes.
  for (int jz = 1; jz <= 2; ++jz)
    for (int jy = 1; jy <= 2; ++jy)
      for (int jx = 1; jx <= 2; ++jx)
        V[(jx - 1) + 2 * (jy - 1) + 4 * (jz - 1)] =
            (jx - 1) + 2 * (jy - 1) + 4 * (jz - 1);
  double r = kNaN;
  ASSERT_EQ(interp_3d(g.data(), g.data(), g.data(), V.data(), 2, 2, 2, 0.25,
                      0.5, 0.75, r),
            InterpStatus::ok);
  EXPECT_EQ(r, 4.25);
  // The corner values 1, 2 and 4 belong to (2,1,1), (1,2,1) and (1,1,2).
  const struct {
    double qx, qy, qz, expected;
  } corners[] = {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 4}, {1, 1, 1, 7}};
  for (const auto &c : corners) {
    ASSERT_EQ(interp_3d(g.data(), g.data(), g.data(), V.data(), 2, 2, 2, c.qx,
                        c.qy, c.qz, r),
              InterpStatus::ok);
    EXPECT_EQ(r, c.expected) << c.qx << ", " << c.qy << ", " << c.qz;
  }
}

// A NaN value marks the interval that must not be used: reaching it would
// turn the result into NaN.
TEST(Interp1d, GridPointsUseTheIntervalEndingThere) {
  const std::vector<double> x{0, 1, 2};
  // In no_second only the interval from 0 to 1 is free of NaN, in no_first only that from 1 to 2.
  // The query just above 1 must therefore switch intervals within a single step of the double.
  const std::vector<double> no_second{0, 10, kNaN}, no_first{kNaN, 10, 40};
  const struct {
    const std::vector<double> *f;
    double q, expected;
  } cases[] = {
      {&no_second, 1, 10}, // inner point: the interval that ends there
      {&no_second, 0, 0},  // first point: first interval
      {&no_second, -5, -50},
      {&no_first, 2, 40}, // last point: last interval
      {&no_first, 1.5, 25},
      {&no_first, std::nextafter(1.0, 2.0), 10 + 30 * (0x1p-52)},
  };
  for (const auto &c : cases) {
    double r = kNaN;
    ASSERT_EQ(interp_1d(x.data(), c.f->data(), 3, c.q, r), InterpStatus::ok);
    EXPECT_EQ(r, c.expected) << "q = " << c.q;
  }
}

TEST(Interp1d, NaNAndInfiniteQueries) {
  // With f, the end intervals have slopes 10 and 30, both positive, so an infinite query keeps its
  // sign in the result.
  const std::vector<double> x{0, 1, 2}, f{0, 10, 40}, flat{5, 5, 5};
  double r = 0;
  ASSERT_EQ(interp_1d(x.data(), f.data(), 3, kNaN, r), InterpStatus::ok);
  EXPECT_TRUE(std::isnan(r));
  ASSERT_EQ(interp_1d(x.data(), f.data(), 3, kInf, r), InterpStatus::ok);
  EXPECT_EQ(r, kInf);
  ASSERT_EQ(interp_1d(x.data(), f.data(), 3, -kInf, r), InterpStatus::ok);
  EXPECT_EQ(r, -kInf);
  // A flat end interval times an infinite offset: 0 * inf is NaN.
  ASSERT_EQ(interp_1d(x.data(), flat.data(), 3, kInf, r), InterpStatus::ok);
  EXPECT_TRUE(std::isnan(r));
}

TEST(Interp, ZeroWidthIntervalsDivideByZero) {
  // Both points coincide, and the clamp still leaves interval 1 to be used for either query. No
  // status reports this: the division follows IEEE rules.
  const std::vector<double> x{1, 1}, f{2, 3};
  double r = 0;
  ASSERT_EQ(interp_1d(x.data(), f.data(), 2, 1.5, r), InterpStatus::ok);
  EXPECT_EQ(r, kInf); // 2 + (1 * 0.5) / 0
  ASSERT_EQ(interp_1d(x.data(), f.data(), 2, 1, r), InterpStatus::ok);
  EXPECT_TRUE(std::isnan(r)); // 2 + (1 * 0) / 0
  const std::vector<double> g{0, 1}, V{1, 2, 3, 4};
  // The repeated points serve as the y grid here, so D is 0. The weights become infinities of both
  // signs, and the check accepts an infinity or a NaN.
  ASSERT_EQ(interp_2d(g.data(), x.data(), V.data(), 2, 2, 0.5, 1.5, r),
            InterpStatus::ok);
  EXPECT_TRUE(std::isinf(r) || std::isnan(r));
}

// ---------------------------------------------------------------------------
// Short grids and sizes beyond 64-bit addressing
// ---------------------------------------------------------------------------

TEST(Interp, ShortGridsAreReportedAndNothingIsRead) {
  // Null arrays: a routine that read anything would crash.
  const struct {
    std::int32_t nx, ny, nz;
    // When several axes are short the first in the order x, y, z is reported: {1, 1, 1} gives
    // short_x and {2, 0, 0} gives short_y. The 2-D status ignores nz, hence the separate column.
    InterpStatus expected2, expected3;
  } cases[] = {
      {1, 2, 2, InterpStatus::short_x, InterpStatus::short_x},
      {0, 2, 2, InterpStatus::short_x, InterpStatus::short_x},
      {-4, 2, 2, InterpStatus::short_x, InterpStatus::short_x},
      {2, 1, 2, InterpStatus::short_y, InterpStatus::short_y},
      {2, 0, 0, InterpStatus::short_y, InterpStatus::short_y},
      {1, 1, 1, InterpStatus::short_x, InterpStatus::short_x},
      {kMax32, kMax32, 1, InterpStatus::ok, InterpStatus::short_z},
      {2, 2, -1, InterpStatus::ok, InterpStatus::short_z},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny) + " x " +
                 std::to_string(c.nz));
    // An arbitrary finite marker; finding it unchanged after the calls shows that a refused call
    // does not write its result.
    double r = 7.0;
    if (c.expected2 != InterpStatus::ok) { // ok would read the grids
      EXPECT_EQ(interp_2d(nullptr, nullptr, nullptr, c.nx, c.ny, 0.5, 0.5, r),
                c.expected2);
    }
    EXPECT_EQ(interp_3d(nullptr, nullptr, nullptr, nullptr, c.nx, c.ny, c.nz,
                        0.5, 0.5, 0.5, r),
              c.expected3);
    EXPECT_EQ(r, 7.0); // untouched
  }
  // The smallest 32-bit value is included because computing n - 1 from it would overflow before
  // any comparison.
  for (const std::int32_t n :
       {1, 0, -1, std::numeric_limits<std::int32_t>::min()}) {
    double r = 7.0;
    EXPECT_EQ(interp_1d(nullptr, nullptr, n, 0.5, r), InterpStatus::short_x);
    EXPECT_EQ(r, 7.0);
  }
}

// With nz = 4 the count is (2^31 - 1)^2 * 4 = 2^64 - 2^34 + 4, and with three full lengths it is
// close to 2^93. The null arrays mean that the size must be refused before anything is read.
TEST(Interp, ValueArraysBeyond64BitAddressingAreReported) {
  double r = 7.0;
  EXPECT_EQ(interp_3d(nullptr, nullptr, nullptr, nullptr, kMax32, kMax32, 4,
                      0.5, 0.5, 0.5, r),
            InterpStatus::too_large);
  EXPECT_EQ(interp_3d(nullptr, nullptr, nullptr, nullptr, kMax32, kMax32,
                      kMax32, 0.5, 0.5, 0.5, r),
            InterpStatus::too_large);
  EXPECT_EQ(r, 7.0);
}

TEST(Interp, StatusTextNamesTheGrid) {
  EXPECT_STREQ(drovak::interp_status_text(InterpStatus::ok), "");
  // Only the fragment naming the grid is looked for, so the rest of each message can be reworded
  // without touching this test.
  EXPECT_NE(std::string(drovak::interp_status_text(InterpStatus::short_x))
                .find("grid x"),
            std::string::npos);
  EXPECT_NE(std::string(drovak::interp_status_text(InterpStatus::short_y))
                .find("grid y"),
            std::string::npos);
  EXPECT_NE(std::string(drovak::interp_status_text(InterpStatus::short_z))
                .find("grid z"),
            std::string::npos);
  EXPECT_NE(std::string(drovak::interp_status_text(InterpStatus::too_large))
                .find("nx * ny * nz"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Random grids against the plain reference, bit for bit
// ---------------------------------------------------------------------------

class RandomGrids : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so each one starts from this seed whichever
  // tests ran before it.
  std::mt19937_64 rng{20240611};
  std::uniform_real_distribution<double> unit{0.0, 1.0};

  // An increasing grid of n points with uneven spacing; with `wild`, an
  // arbitrary vector (unsorted, repeated points, NaN) that no routine checks.
  std::vector<double> grid(int n, bool wild = false) {
    std::vector<double> x(n);
    double at = -5 + 10 * unit(rng);
    for (double &p : x) {
      p = at;
      const double r = unit(rng);
      // About one step in ten is only 1e-9 to 2e-9 wide; the others lie between 0.3 and 3. Even
      // the tiny ones far exceed the spacing of doubles at these magnitudes, so the points
      // strictly increase.
      at += r < 0.1 ? 1e-9 * (1 + unit(rng)) : 3 * r;
    }
    // About half the points are replaced. A copied point may itself have been replaced already, so
    // NaN can spread, and the order is no longer guaranteed.
    if (wild) {
      for (double &p : x) {
        const auto pick = rng() % 6;
        if (pick == 0)
          p = kNaN;
        else if (pick == 1)
          p = x[rng() % n];
        else if (pick == 2)
          p = -5 + 10 * unit(rng);
      }
    }
    return x;
  }

  std::vector<double> values(std::size_t count) {
    std::vector<double> v(count);
    for (double &e : v)
      e = -100 + 200 * unit(rng);
    return v;
  }

  // Inside, on a grid point, just beside one, outside on either side, NaN,
  // the infinities and -0.0.
  double query(const std::vector<double> &x) {
    // On a wild grid the span can be negative or NaN. The query is then merely another odd input,
    // on which library and reference must still agree.
    const double lo = x.front(), hi = x.back(), span = hi - lo;
    const double p = x[rng() % x.size()];
    // Out of ten picks, two are a grid point, one its neighbour, one below the grid, one above it,
    // one a special value and four lie inside.
    switch (rng() % 10) {
    case 0:
    case 1:
      return p;
    case 2:
      return std::nextafter(p, rng() % 2 ? kInf : -kInf);
    case 3:
      return lo - span * unit(rng);
    case 4:
      return hi + span * unit(rng);
    case 5: {
      const auto s = rng() % 4;
      return s == 0 ? kNaN : s == 1 ? kInf : s == 2 ? -kInf : -0.0;
    }
    default:
      return lo + span * unit(rng);
    }
  }

  int length() {
    // Usually 2 to 7 points, and for about one grid in eight 2 to 41. It never goes below 2, which
    // the library reports as short and ref_bracket cannot handle.
    return 2 + static_cast<int>(rng() % (rng() % 8 == 0 ? 40 : 6));
  }
};

TEST_F(RandomGrids, Interp1dMatchesThePlainFormula) {
  int reordered_differs = 0;
  for (int rep = 0; rep < 3000; ++rep) {
    // Every fifth repetition uses a wild grid. The status must still be ok, since only lengths are
    // checked, not the contents.
    const auto x = grid(length(), rep % 5 == 4);
    const auto f = values(x.size());
    for (int k = 0; k < 10; ++k) {
      const double q = query(x);
      double r = 0;
      ASSERT_EQ(interp_1d(x.data(), f.data(), size32(x), q, r),
                InterpStatus::ok);
      const double expected = ref_1d(x, f, q);
      ASSERT_TRUE(same_double(r, expected))
          << "q = " << q << ": " << r << " vs " << expected;
      // The same line with the division taken first: proves the data tells
      // evaluation orders apart.
      const int b = ref_bracket(x, q);
      // b counts from 1, so x[b - 1] and x[b] are the lower and upper ends of the interval.
      const double w = (q - x[b - 1]) / (x[b] - x[b - 1]);
      if (!same_double(f[b - 1] + (f[b] - f[b - 1]) * w, expected))
        ++reordered_differs;
    }
  }
  // Guards the test itself: if rounding hardly ever differed between the two orders, the 30000
  // exact matches would say nothing about the order the library uses.
  EXPECT_GT(reordered_differs, 100);
}

TEST_F(RandomGrids, Interp2dMatchesThePlainFormula) {
  int reordered_differs = 0;
  for (int rep = 0; rep < 2000; ++rep) {
    const bool wild = rep % 5 == 4;
    // The two lengths are drawn separately, so most grids are not square and a mix-up of nx and ny
    // in the indexing shows.
    const auto x = grid(length(), wild), y = grid(length(), wild);
    const auto V = values(x.size() * y.size());
    for (int k = 0; k < 10; ++k) {
      const double qx = query(x), qy = query(y);
      double r = 0;
      ASSERT_EQ(interp_2d(x.data(), y.data(), V.data(), size32(x), size32(y),
                          qx, qy, r),
                InterpStatus::ok);
      const double expected = ref_2d(x, y, V, qx, qy);
      ASSERT_TRUE(same_double(r, expected))
          << "(" << qx << ", " << qy << "): " << r << " vs " << expected;
      // The corner terms added right to left instead.
      const auto t = ref_2d_terms(x, y, V, qx, qy);
      // Grouping from the right changes only the rounding, not the mathematical sum, so each
      // difference counted here comes from the order of addition.
      if (!same_double(t[0] + (t[1] + (t[2] + t[3])), expected))
        ++reordered_differs;
    }
  }
  EXPECT_GT(reordered_differs, 100);
}

TEST_F(RandomGrids, Interp3dMatchesThePlainFormula) {
  int reordered_differs = 0;
  for (int rep = 0; rep < 2000; ++rep) {
    const bool wild = rep % 5 == 4;
    const auto x = grid(length(), wild), y = grid(length(), wild),
               z = grid(length(), wild);
    const auto V = values(x.size() * y.size() * z.size());
    for (int k = 0; k < 10; ++k) {
      const double qx = query(x), qy = query(y), qz = query(z);
      double r = 0;
      ASSERT_EQ(interp_3d(x.data(), y.data(), z.data(), V.data(), size32(x),
                          size32(y), size32(z), qx, qy, qz, r),
                InterpStatus::ok);
      const double expected = ref_3d(x, y, z, V, qx, qy, qz);
      ASSERT_TRUE(same_double(r, expected))
          << "(" << qx << ", " << qy << ", " << qz << "): " << r << " vs "
          << expected;
      // The corner terms added with the first index changing fastest.
      const auto t = ref_3d_terms(x, y, z, V, qx, qy, qz);
      // By the numbering 4a + 2b + c, the sequence 0, 4, 2, 6, 1, 5, 3, 7 steps a first, then b,
      // then c, which is the storage order of V and a likely order for a rewritten loop.
      const double other =
          t[0] + t[4] + t[2] + t[6] + t[1] + t[5] + t[3] + t[7];
      if (!same_double(other, expected))
        ++reordered_differs;
    }
  }
  EXPECT_GT(reordered_differs, 100);
}

} // namespace
