#include "drovak/numeric.hpp"

// SSE2: GCC and Clang say so with __SSE2__; MSVC defines no such macro, but
// every x64 target (and x86 with /arch:SSE2 or above) has it.
#if defined(__SSE2__) || defined(_M_X64) ||                                    \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define DROVAK_SSE2 1
#include <emmintrin.h>
#endif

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
  // The answer is the number of entries e[j] < u (all false for a NaN draw:
  // 0). Both searches below are free of data-dependent branches, whose
  // mispredictions would cost more than the comparisons on random draws.
  if (n <= 32) {
    std::int32_t below = 0, j = 0;
#if defined(DROVAK_SSE2)
    // Two entries at a time: each lane of the mask is all ones (-1) where
    // e[j] < u (ordered: false for NaN) and is subtracted from the count.
    const __m128d draw = _mm_set1_pd(u);
    __m128i count = _mm_setzero_si128();
    for (; j + 2 <= n; j += 2)
      count = _mm_sub_epi64(
          count, _mm_castpd_si128(_mm_cmplt_pd(_mm_loadu_pd(e + j), draw)));
    alignas(16) std::int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), count);
    below = static_cast<std::int32_t>(lanes[0] + lanes[1]);
#endif
    for (; j < n; ++j)
      below += e[j] < u ? 1 : 0; // entry below the draw; NaN: no
    return below;
  }
  // Bisection: base[0..len) holds the first entry at or above u, or u lies
  // above them all and the answer is one past base + len - 1.
  const double *base = e;
  std::int32_t len = n;
  while (len > 1) {
    const std::int32_t half = len / 2;
    base =
        base[half - 1] < u ? base + half : base; // below: go right; NaN: left
    len -= half;
  }
  return static_cast<std::int32_t>(base - e) + (base[0] < u ? 1 : 0);
}

} // namespace drovak
