// drovak numeric utilities: cumulative tables, the category draw and
// (further below) interpolation and small routines.
//
// Conventions: tables are contiguous vectors of doubles; lengths are signed
// 32-bit counts; a length below 1 means an empty table. No routine allocates
// or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drovak {

// cumulate -- running sums of a weight vector.
//
// Inputs:  w  n weights
//          n  number of entries (n < 1: nothing is read or written)
// Outputs: s  n sums, s[j] = w[0] + w[1] + ... + w[j]
// The sum is a single accumulator added to strictly from left to right, each
// addition rounded to double: (0.1, 0.2, 0.3) gives (0.1, 0.30000000000000004,
// 0.6000000000000001). w and s may be the same array.
void cumulate(const double *w, double *s, std::int32_t n);

// draw_index -- number of leading table entries strictly below a draw.
//
// Inputs:  e  cumulative table of n entries (meant to be nondecreasing)
//          u  the draw
//          n  number of entries (n < 1: 0, nothing is read)
// Returns: r in 0..n. The scan visits e[0], e[1], ... in turn; entry j sets
//          r = j + 1 when u > e[j], and the scan stops at the first entry with
//          e[j] >= u. Both comparisons are false for NaN: a NaN draw scans to
//          the end and gives 0; a NaN entry neither stops the scan nor counts.
// The drawn category (1-based) is r + 1; r == n means the draw lies above
// every entry, one category beyond the table.
std::int32_t draw_index(const double *e, double u, std::int32_t n);

// is_search_table -- true when e is nondecreasing and free of NaN, so that
// draw_index(e, u, n) equals draw_index_sorted(e, u, n) for every u.
bool is_search_table(const double *e, std::int32_t n);

// draw_index_sorted -- draw_index by bisection, for tables that pass
// is_search_table. The result is the number of entries e[j] < u (false for
// NaN), and 0 for a NaN draw, exactly as the scan gives on such a table.
std::int32_t draw_index_sorted(const double *e, double u, std::int32_t n);

} // namespace drovak

// ---------------------------------------------------------------------------
// Interpolation on rectilinear grids, max_int and print_text
// ---------------------------------------------------------------------------
//
// A grid is a contiguous, increasing vector of at least two doubles (the
// increase is not checked). Values over grids of nx, ny (and nz) points are
// column-major: entry (jx, jy, jz), 1-based, lies at the 0-based position
// (jx - 1) + nx * (jy - 1) + nx * ny * (jz - 1).
//
// Along each grid the interval used is found by the draw_index scan: the
// interval (x[k], x[k+1]) with x[k] < q <= x[k+1], the first interval for
// q <= x[1] (x[0] included) and the last for q > x[n-2], 0-based. A query on
// an inner grid point x[j] therefore uses the interval ending there, a NaN
// query uses the first interval, and queries outside the grid extrapolate
// linearly from the end interval. Equal neighbouring grid points give a
// zero-width interval; the result is then whatever IEEE division by zero
// gives (an infinity or NaN), with no check.

namespace drovak {

// Outcome of an interpolation; the routines are [[nodiscard]], so a caller
// cannot drop it unread.
enum class InterpStatus : std::uint8_t {
  ok,
  short_x,   // grid x (its length nx or n) has fewer than two points
  short_y,   // grid y (ny) has fewer than two points
  short_z,   // grid z (nz) has fewer than two points
  too_large, // nx * ny * nz cannot be addressed in 64 bits
};

// A sentence for a status ("grid y has fewer than two points (ny < 2)", ...);
// "" for ok.
const char *interp_status_text(InterpStatus s);

// interp_1d -- linear interpolation of f over the grid x.
//
// Inputs:  x  grid of n points
//          f  n values, f[j] at x[j]
//          n  number of points
//          q  query
// Outputs: result = f[k] + ((f[k+1] - f[k]) * (q - x[k])) / (x[k+1] - x[k]),
//          evaluated in that order, k the interval of q (0-based).
// Returns: ok; short_x when n < 2, and then nothing is read and result is not
//          written.
[[nodiscard]] InterpStatus interp_1d(const double *x, const double *f,
                                     std::int32_t n, double q, double &result);

// interp_2d -- bilinear interpolation of V over the grids x and y.
//
// Inputs:  x, y    grids of nx and ny points
//          V       nx x ny values, column-major, V(jx, jy) at (x[jx], y[jy])
//          nx, ny  numbers of points
//          qx, qy  query
// Outputs: result, with kx, ky the intervals of qx and qy (0-based),
//          Ax = x[kx+1] - qx, Bx = qx - x[kx], Ay = y[ky+1] - qy,
//          By = qy - y[ky], D = (x[kx+1] - x[kx]) * (y[ky+1] - y[ky]):
//            result = ((Ax * Ay) / D) * V(kx, ky)
//                   + ((Ax * By) / D) * V(kx, ky+1)
//                   + ((Bx * Ay) / D) * V(kx+1, ky)
//                   + ((Bx * By) / D) * V(kx+1, ky+1),
//          each product of factors divided by D before it multiplies the
//          corner value, the four terms added left to right.
// Returns: ok; short_x or short_y (checked in that order) when a grid has
//          fewer than two points, and then nothing is read and result is not
//          written.
[[nodiscard]] InterpStatus interp_2d(const double *x, const double *y,
                                     const double *V, std::int32_t nx,
                                     std::int32_t ny, double qx, double qy,
                                     double &result);

// interp_3d -- trilinear interpolation of V over the grids x, y and z.
//
// Inputs:  x, y, z     grids of nx, ny and nz points
//          V           nx x ny x nz values, column-major
//          nx, ny, nz  numbers of points
//          qx, qy, qz  query
// Outputs: result. With Ax, Bx, Ay, By as for interp_2d, Az = z[kz+1] - qz,
//          Bz = qz - z[kz] and D = ((x[kx+1] - x[kx]) * (y[ky+1] - y[ky])) *
//          (z[kz+1] - z[kz]), the corner (kx+a, ky+b, kz+c) has the term
//          (((X * Y) * Z) / D) * V(kx+a, ky+b, kz+c), X = Ax for a = 0 and Bx
//          for a = 1 (Y, Z likewise). The eight terms are added left to right
//          with c changing fastest, then b, then a.
// Returns: ok; short_x, short_y, short_z or too_large (checked in that
//          order), and then nothing is read and result is not written.
[[nodiscard]] InterpStatus interp_3d(const double *x, const double *y,
                                     const double *z, const double *V,
                                     std::int32_t nx, std::int32_t ny,
                                     std::int32_t nz, double qx, double qy,
                                     double qz, double &result);

// max_int -- the larger of two integers: a when a > b (signed), else b.
std::int32_t max_int(std::int32_t a, std::int32_t b);

// A destination for text. write(context, bytes, length) must print exactly
// the length bytes at bytes -- NUL bytes included, no terminator expected,
// any length -- and nothing more; a sink over a printf-like call prints the
// bytes in pieces (around NUL bytes, and at most INT_MAX bytes at a time for
// "%.*s"). A sink whose write is null prints nothing.
struct TextSink {
  void (*write)(void *context, const char *bytes, std::size_t length) = nullptr;
  void *context = nullptr;
};

// The sink over the C standard output (fwrite to stdout).
TextSink stdout_text_sink();

// Installs the sink used by print_text(text) and returns the one it replaces.
// A sink whose write is null restores the standard output sink. The MEX
// module installs its host's text output here. Safe to call from any thread;
// a print already under way finishes on the sink it started with.
TextSink set_text_sink(TextSink sink);

// Installs a sink for as long as it lives and then puts the previous one
// back: a host module holds one at namespace scope, so that its text output
// is installed while it is loaded.
class ScopedTextSink {
public:
  explicit ScopedTextSink(TextSink sink) : previous_(set_text_sink(sink)) {}
  ~ScopedTextSink() { set_text_sink(previous_); }
  ScopedTextSink(const ScopedTextSink &) = delete;
  ScopedTextSink &operator=(const ScopedTextSink &) = delete;

private:
  TextSink previous_;
};

// print_text -- a line feed, then the text with its leading and trailing
// spaces (code 32 only) removed, inner spaces and all other bytes kept.
//
// Inputs:  sink  where to print (the overload without it uses the installed
//                sink, the standard output unless set_text_sink changed it)
//          text  bytes and length; any length, NUL bytes allowed
// Outputs: exactly two writes to the sink: "\n" (length 1), then the trimmed
//          text with its length (length 0 for an empty or all-space text).
//          No line feed follows the text.
void print_text(const TextSink &sink, std::string_view text);
void print_text(std::string_view text);

} // namespace drovak
