// drovak numeric utilities: cumulative tables, the category draw and
// (further below) interpolation and small routines.
//
// Conventions: tables are contiguous vectors of doubles; lengths are signed
// 32-bit counts; a length below 1 means an empty table. No routine allocates
// or keeps state.
#pragma once

#include <cstdint>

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
