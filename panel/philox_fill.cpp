// philox_fill: the seeded draws of a run of slots in one period, several
// slots at a time in SIMD lanes where the processor has them (AVX-512 or
// AVX2 on x86-64, chosen when first used), else one slot at a time. Every
// path gives the same bits as philox_draws (see philox.hpp): the lanes run
// the same rounds on the same counters, and their conversions to doubles
// are exact.
#include "philox.hpp"

#include <atomic>
#include <cstdint>

// The SIMD paths are compiled where the compiler can build code for a
// processor feature inside one function, with no flag for the whole file
// (the modules built with mex or mkoctfile alone give none): GCC and Clang
// through target attributes, MSVC for any intrinsic. With MinGW-w64, only
// from GCC 12: earlier ones keep the stack of 64-bit Windows 16-byte
// aligned and yet may spill AVX registers to it with aligned moves.
#if defined(__x86_64__) || defined(_M_X64)
#if defined(__clang__) ||                                                      \
    (defined(__GNUC__) && (!defined(__MINGW32__) || __GNUC__ >= 12))
#define DROVAK_PHILOX_LANES 1
#define DROVAK_TARGET(features) __attribute__((target(features)))
#elif defined(_MSC_VER)
#define DROVAK_PHILOX_LANES 1
#define DROVAK_TARGET(features)
#endif
#endif
#ifndef DROVAK_PHILOX_LANES
#define DROVAK_PHILOX_LANES 0
#endif

#if DROVAK_PHILOX_LANES
#include <immintrin.h>
#if defined(_MSC_VER) // __cpuid, __cpuidex (clang-cl as well)
#include <intrin.h>
#endif
#endif

namespace drovak::detail {

namespace {

// scalar_fill, scalar_exit -- philox_fill and philox_fill_exit one slot at
// a time, through philox_draws.
void scalar_fill(DrawKey key, std::uint64_t first, std::uint64_t t,
                 std::int64_t n, double *const out[kDrawCount]) {
  double u[kDrawCount];
  for (std::int64_t j = 0; j < n; ++j) {
    philox_draws(key, first + static_cast<std::uint64_t>(j), t, u);
    for (int k = 0; k < kDrawCount; ++k)
      if (out[k] != nullptr)
        out[k][j] = u[k];
  }
}

void scalar_exit(DrawKey key, std::uint64_t first, std::uint64_t t,
                 std::int64_t n, double *out) {
  for (std::int64_t j = 0; j < n; ++j)
    out[j] = philox_exit_draw(key, first + static_cast<std::uint64_t>(j), t);
}

#if DROVAK_PHILOX_LANES

// GCC 12 takes the placeholder operand of its own AVX-512 intrinsics
// (_mm512_undefined_epi32) for a read of an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The constants of Philox4x64: the two multipliers and the increments of
// the two key words from one round to the next.
constexpr std::uint64_t kM0 = 0xD2E7470EE14C6C93u;
constexpr std::uint64_t kM1 = 0xCA5A826395121157u;
constexpr std::uint64_t kW0 = 0x9E3779B97F4A7C15u;
constexpr std::uint64_t kW1 = 0xBB67AE8584CAA73Bu;
constexpr int kRounds = 10;

// The key words of round r (0-based) at [r].
struct RoundKeys {
  std::uint64_t k0[kRounds], k1[kRounds];
};

RoundKeys round_keys(DrawKey key) {
  RoundKeys r;
  for (int i = 0; i < kRounds; ++i) { // unsigned: wraps modulo 2^64
    r.k0[i] = key.seed + static_cast<std::uint64_t>(i) * kW0;
    r.k1[i] = key.stream + static_cast<std::uint64_t>(i) * kW1;
  }
  return r;
}

// What the processor (and the system, which must save the registers) runs.
bool cpu_has(DrawLanes lanes) {
#if !defined(_MSC_VER) // GCC and Clang, but not clang-cl (no libgcc)
  __builtin_cpu_init();
  if (lanes == DrawLanes::avx2)
    return __builtin_cpu_supports("avx2");
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512dq");
#else
  int r[4];
  __cpuid(r, 0);
  if (r[0] < 7)
    return false;
  __cpuidex(r, 1, 0);
  const auto ecx = static_cast<unsigned>(r[2]);
  const bool osxsave = (ecx >> 27 & 1) != 0, avx = (ecx >> 28 & 1) != 0;
  if (!osxsave || !avx)
    return false;
  const unsigned long long xcr0 = _xgetbv(0);
  __cpuidex(r, 7, 0);
  const auto ebx = static_cast<unsigned>(r[1]);
  if (lanes == DrawLanes::avx2) // the YMM state saved; AVX2
    return (xcr0 & 0x6) == 0x6 && (ebx >> 5 & 1) != 0;
  // The opmask and ZMM state saved; AVX-512 F and DQ.
  return (xcr0 & 0xe6) == 0xe6 && (ebx >> 16 & 1) != 0 && (ebx >> 17 & 1) != 0;
#endif
}

// --- AVX-512: eight slots a lane-vector ---------------------------------

#define DROVAK_AVX512 DROVAK_TARGET("avx512f,avx512dq")

// The 128-bit products x * m of each lane, as their high and low 64 bits,
// from four 32 x 32 -> 64-bit products (mh, ml: m's high and low halves).
// No sum below carries out of 64 bits: (2^32 - 1)^2 + 2 (2^32 - 1) < 2^64.
// Its shifts right by 32 are swaps of each lane's halves with the upper
// one zeroed (high_half8): about 5% faster than shifts on an AMD EPYC.
DROVAK_AVX512 inline __m512i high_half8(__m512i x) { // x >> 32
  return _mm512_maskz_shuffle_epi32(0x5555, x, _MM_PERM_CDAB);
}

DROVAK_AVX512 inline void mulhilo8(__m512i x, __m512i mh, __m512i ml,
                                   __m512i &hi, __m512i &lo) {
  const __m512i low32 = _mm512_set1_epi64(0xffffffff);
  // The halves swapped: a multiply reads the low one.
  const __m512i xh = _mm512_shuffle_epi32(x, _MM_PERM_CDAB);
  const __m512i ll = _mm512_mul_epu32(x, ml);
  const __m512i lh = _mm512_mul_epu32(x, mh);
  const __m512i hl = _mm512_mul_epu32(xh, ml);
  const __m512i hh = _mm512_mul_epu32(xh, mh);
  const __m512i mid = _mm512_add_epi64(hl, high_half8(ll));
  const __m512i mid2 = _mm512_add_epi64(lh, _mm512_and_si512(mid, low32));
  hi =
      _mm512_add_epi64(_mm512_add_epi64(hh, high_half8(mid)), high_half8(mid2));
  // ll's low half under mid2's low half.
  lo = _mm512_mask_shuffle_epi32(ll, 0xAAAA, mid2, _MM_PERM_CDAB);
}

// (x >> 11) * 2^-53: below 2^53, the conversion is exact.
DROVAK_AVX512 inline __m512d unit8(__m512i x) {
  return _mm512_mul_pd(_mm512_cvtepu64_pd(_mm512_srli_epi64(x, 11)),
                       _mm512_set1_pd(0x1p-53));
}

// The four words of a Philox block in each lane.
struct Block8 {
  __m512i x0, x1, x2, x3;
};

// A step: Groups groups of eight slots, a lane each, and each slot's two
// blocks (with Exit, its first block only). Four lane-vectors of blocks at
// a time cover the multiplier's latency and keep their sixteen words and
// the constants in the 32 registers.
constexpr int kChains8 = 4;

// The lanes' blocks after the ten rounds. Exit: the first block only, and
// in the last round only its first word.
template <bool Exit, int Groups>
DROVAK_AVX512 inline void rounds8(const RoundKeys &rk, std::uint64_t first,
                                  std::uint64_t t, Block8 *v) {
  constexpr int B = Exit ? 1 : 2;
  const __m512i m0h = _mm512_set1_epi64(static_cast<long long>(kM0 >> 32));
  const __m512i m0l =
      _mm512_set1_epi64(static_cast<long long>(kM0 & 0xffffffff));
  const __m512i m1h = _mm512_set1_epi64(static_cast<long long>(kM1 >> 32));
  const __m512i m1l =
      _mm512_set1_epi64(static_cast<long long>(kM1 & 0xffffffff));
  // Slot first + j's blocks are at counters (2 (first + j) + 1 + b, t, 0,
  // 0): lane l of group g holds j = 8 g + l.
  const __m512i lanes = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  // Round 0: words 2 and 3 of the counter are 0, so is the second product.
  const __m512i x0 = _mm512_set1_epi64(static_cast<long long>(t ^ rk.k0[0]));
  const __m512i k1 = _mm512_set1_epi64(static_cast<long long>(rk.k1[0]));
  for (int g = 0; g < Groups; ++g)
    for (int b = 0; b < B; ++b) {
      const std::uint64_t c = 2 * (first + static_cast<std::uint64_t>(8 * g)) +
                              1 + static_cast<std::uint64_t>(b);
      const __m512i ctr =
          _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(c)), lanes);
      __m512i hi, lo;
      mulhilo8(ctr, m0h, m0l, hi, lo);
      v[B * g + b] = {x0, _mm512_setzero_si512(), _mm512_xor_si512(hi, k1), lo};
    }
  // Round 1: words 0 and 1 are still t ^ k0 and 0 in every lane, so the
  // first product is made once.
  {
    __m512i hi0, lo0;
    mulhilo8(x0, m0h, m0l, hi0, lo0);
    const __m512i K0 = _mm512_set1_epi64(static_cast<long long>(rk.k0[1]));
    const __m512i K1 = _mm512_set1_epi64(static_cast<long long>(rk.k1[1]));
    for (int j = 0; j < B * Groups; ++j) {
      Block8 &w = v[j];
      __m512i hi1, lo1;
      mulhilo8(w.x2, m1h, m1l, hi1, lo1);
      w.x0 = _mm512_xor_si512(hi1, K0);
      w.x1 = lo1;
      w.x2 = _mm512_ternarylogic_epi64(hi0, w.x3, K1, 0x96);
      w.x3 = lo0;
    }
  }
  for (int r = 2; r < kRounds; ++r) {
    const __m512i K0 = _mm512_set1_epi64(static_cast<long long>(rk.k0[r]));
    const __m512i K1 = _mm512_set1_epi64(static_cast<long long>(rk.k1[r]));
    for (int j = 0; j < B * Groups; ++j) {
      Block8 &w = v[j];
      __m512i hi0, lo0, hi1, lo1;
      mulhilo8(w.x2, m1h, m1l, hi1, lo1);
      const __m512i y0 = _mm512_ternarylogic_epi64(hi1, w.x1, K0, 0x96);
      if (Exit && r == kRounds - 1) { // word 0 alone
        w.x0 = y0;
        continue;
      }
      mulhilo8(w.x0, m0h, m0l, hi0, lo0);
      w.x0 = y0;
      w.x1 = lo1;
      w.x2 = _mm512_ternarylogic_epi64(hi0, w.x3, K1, 0x96);
      w.x3 = lo0;
    }
  }
}

DROVAK_AVX512 void avx512_fill(DrawKey key, std::uint64_t first,
                               std::uint64_t t, std::int64_t n,
                               double *const out[kDrawCount]) {
  constexpr int groups = kChains8 / 2;
  constexpr std::int64_t step = 8 * groups;
  const RoundKeys rk = round_keys(key);
  std::int64_t j = 0;
  for (; j + step <= n; j += step) { // whole steps, then the tail
    Block8 v[kChains8];
    rounds8<false, groups>(rk, first + static_cast<std::uint64_t>(j), t, v);
    for (int g = 0; g < groups; ++g)
      for (int b = 0; b < 2; ++b) {
        const Block8 &w = v[2 * g + b];
        const __m512i words[4] = {w.x0, w.x1, w.x2, w.x3};
        for (int q = 0; q < 4; ++q)
          if (double *o = out[4 * b + q]; o != nullptr)
            _mm512_storeu_pd(o + j + 8 * g, unit8(words[q]));
      }
  }
  if (j < n) {
    double *rest[kDrawCount];
    for (int k = 0; k < kDrawCount; ++k)
      rest[k] = out[k] != nullptr ? out[k] + j : nullptr;
    scalar_fill(key, first + static_cast<std::uint64_t>(j), t, n - j, rest);
  }
}

DROVAK_AVX512 void avx512_exit(DrawKey key, std::uint64_t first,
                               std::uint64_t t, std::int64_t n, double *out) {
  constexpr int groups = kChains8;
  constexpr std::int64_t step = 8 * groups;
  const RoundKeys rk = round_keys(key);
  std::int64_t j = 0;
  for (; j + step <= n; j += step) {
    Block8 v[kChains8];
    rounds8<true, groups>(rk, first + static_cast<std::uint64_t>(j), t, v);
    for (int g = 0; g < groups; ++g)
      _mm512_storeu_pd(out + j + 8 * g, unit8(v[g].x0));
  }
  scalar_exit(key, first + static_cast<std::uint64_t>(j), t, n - j, out + j);
}

// --- AVX2: four slots a lane-vector --------------------------------------

#define DROVAK_AVX2 DROVAK_TARGET("avx2")

// As mulhilo8.
DROVAK_AVX2 inline void mulhilo4(__m256i x, __m256i mh, __m256i ml, __m256i &hi,
                                 __m256i &lo) {
  const __m256i low32 = _mm256_set1_epi64x(0xffffffff);
  const __m256i xh = _mm256_srli_epi64(x, 32);
  const __m256i ll = _mm256_mul_epu32(x, ml);
  const __m256i lh = _mm256_mul_epu32(x, mh);
  const __m256i hl = _mm256_mul_epu32(xh, ml);
  const __m256i hh = _mm256_mul_epu32(xh, mh);
  const __m256i mid = _mm256_add_epi64(hl, _mm256_srli_epi64(ll, 32));
  const __m256i mid2 = _mm256_add_epi64(lh, _mm256_and_si256(mid, low32));
  hi = _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(mid, 32)),
                        _mm256_srli_epi64(mid2, 32));
  lo = _mm256_blend_epi32(ll, _mm256_slli_epi64(mid2, 32), 0xAA);
}

// (x >> 11) * 2^-53 without a 64-bit integer conversion: v = x >> 11 is
// below 2^53; its low 32 bits become 2^52 + lo and its high 21 bits 2^84 +
// hi 2^32 (each by placing them under an exponent); subtracting 2^84 +
// 2^52 from the second and adding the first gives v. Every step is exact.
DROVAK_AVX2 inline __m256d unit4(__m256i x) {
  const __m256i v = _mm256_srli_epi64(x, 11);
  const __m256i lo = _mm256_blend_epi32(_mm256_set1_epi64x(0x4330000000000000),
                                        v, 0x55); // 2^52 + lo
  const __m256i hi =
      _mm256_or_si256(_mm256_srli_epi64(v, 32),
                      _mm256_set1_epi64x(0x4530000000000000)); // 2^84 + hi 2^32
  const __m256d h =
      _mm256_sub_pd(_mm256_castsi256_pd(hi), _mm256_set1_pd(0x1p84 + 0x1p52));
  return _mm256_mul_pd(_mm256_add_pd(h, _mm256_castsi256_pd(lo)),
                       _mm256_set1_pd(0x1p-53));
}

struct Block4 {
  __m256i x0, x1, x2, x3;
};

// As kChains8: with 16 registers, some words are spilled, yet four
// measure faster than two.
constexpr int kChains4 = 4;

// As rounds8.
template <bool Exit, int Groups>
DROVAK_AVX2 inline void rounds4(const RoundKeys &rk, std::uint64_t first,
                                std::uint64_t t, Block4 *v) {
  constexpr int B = Exit ? 1 : 2;
  const __m256i m0h = _mm256_set1_epi64x(static_cast<long long>(kM0 >> 32));
  const __m256i m0l =
      _mm256_set1_epi64x(static_cast<long long>(kM0 & 0xffffffff));
  const __m256i m1h = _mm256_set1_epi64x(static_cast<long long>(kM1 >> 32));
  const __m256i m1l =
      _mm256_set1_epi64x(static_cast<long long>(kM1 & 0xffffffff));
  const __m256i lanes = _mm256_set_epi64x(6, 4, 2, 0);
  const __m256i x0 = _mm256_set1_epi64x(static_cast<long long>(t ^ rk.k0[0]));
  const __m256i k1 = _mm256_set1_epi64x(static_cast<long long>(rk.k1[0]));
  for (int g = 0; g < Groups; ++g)
    for (int b = 0; b < B; ++b) {
      const std::uint64_t c = 2 * (first + static_cast<std::uint64_t>(4 * g)) +
                              1 + static_cast<std::uint64_t>(b);
      const __m256i ctr = _mm256_add_epi64(
          _mm256_set1_epi64x(static_cast<long long>(c)), lanes);
      __m256i hi, lo;
      mulhilo4(ctr, m0h, m0l, hi, lo);
      v[B * g + b] = {x0, _mm256_setzero_si256(), _mm256_xor_si256(hi, k1), lo};
    }
  // Round 1, as in rounds8.
  {
    __m256i hi0, lo0;
    mulhilo4(x0, m0h, m0l, hi0, lo0);
    const __m256i K0 = _mm256_set1_epi64x(static_cast<long long>(rk.k0[1]));
    const __m256i K1 = _mm256_set1_epi64x(static_cast<long long>(rk.k1[1]));
    for (int j = 0; j < B * Groups; ++j) {
      Block4 &w = v[j];
      __m256i hi1, lo1;
      mulhilo4(w.x2, m1h, m1l, hi1, lo1);
      w.x0 = _mm256_xor_si256(hi1, K0);
      w.x1 = lo1;
      w.x2 = _mm256_xor_si256(_mm256_xor_si256(hi0, w.x3), K1);
      w.x3 = lo0;
    }
  }
  for (int r = 2; r < kRounds; ++r) {
    const __m256i K0 = _mm256_set1_epi64x(static_cast<long long>(rk.k0[r]));
    const __m256i K1 = _mm256_set1_epi64x(static_cast<long long>(rk.k1[r]));
    for (int j = 0; j < B * Groups; ++j) {
      Block4 &w = v[j];
      __m256i hi0, lo0, hi1, lo1;
      mulhilo4(w.x2, m1h, m1l, hi1, lo1);
      const __m256i y0 = _mm256_xor_si256(_mm256_xor_si256(hi1, w.x1), K0);
      if (Exit && r == kRounds - 1) {
        w.x0 = y0;
        continue;
      }
      mulhilo4(w.x0, m0h, m0l, hi0, lo0);
      w.x0 = y0;
      w.x1 = lo1;
      w.x2 = _mm256_xor_si256(_mm256_xor_si256(hi0, w.x3), K1);
      w.x3 = lo0;
    }
  }
}

DROVAK_AVX2 void avx2_fill(DrawKey key, std::uint64_t first, std::uint64_t t,
                           std::int64_t n, double *const out[kDrawCount]) {
  constexpr int groups = kChains4 / 2;
  constexpr std::int64_t step = 4 * groups;
  const RoundKeys rk = round_keys(key);
  std::int64_t j = 0;
  for (; j + step <= n; j += step) {
    Block4 v[kChains4];
    rounds4<false, groups>(rk, first + static_cast<std::uint64_t>(j), t, v);
    for (int g = 0; g < groups; ++g)
      for (int b = 0; b < 2; ++b) {
        const Block4 &w = v[2 * g + b];
        const __m256i words[4] = {w.x0, w.x1, w.x2, w.x3};
        for (int q = 0; q < 4; ++q)
          if (double *o = out[4 * b + q]; o != nullptr)
            _mm256_storeu_pd(o + j + 4 * g, unit4(words[q]));
      }
  }
  if (j < n) {
    double *rest[kDrawCount];
    for (int k = 0; k < kDrawCount; ++k)
      rest[k] = out[k] != nullptr ? out[k] + j : nullptr;
    scalar_fill(key, first + static_cast<std::uint64_t>(j), t, n - j, rest);
  }
}

DROVAK_AVX2 void avx2_exit(DrawKey key, std::uint64_t first, std::uint64_t t,
                           std::int64_t n, double *out) {
  constexpr int groups = kChains4;
  constexpr std::int64_t step = 4 * groups;
  const RoundKeys rk = round_keys(key);
  std::int64_t j = 0;
  for (; j + step <= n; j += step) {
    Block4 v[kChains4];
    rounds4<true, groups>(rk, first + static_cast<std::uint64_t>(j), t, v);
    for (int g = 0; g < groups; ++g)
      _mm256_storeu_pd(out + j + 4 * g, unit4(v[g].x0));
  }
  scalar_exit(key, first + static_cast<std::uint64_t>(j), t, n - j, out + j);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else

bool cpu_has(DrawLanes) { return false; }

#endif // DROVAK_PHILOX_LANES

// The widest lanes this processor runs.
DrawLanes widest() {
  if (draw_lanes_supported(DrawLanes::avx512))
    return DrawLanes::avx512;
  if (draw_lanes_supported(DrawLanes::avx2))
    return DrawLanes::avx2;
  return DrawLanes::scalar;
}

// The lanes in use, chosen at the first call.
std::atomic<DrawLanes> &lanes_in_use() {
  static std::atomic<DrawLanes> lanes{widest()};
  return lanes;
}

} // namespace

void philox_fill(DrawKey key, std::uint64_t first, std::uint64_t t,
                 std::int64_t n, double *const out[kDrawCount]) {
  switch (lanes_in_use().load(std::memory_order_relaxed)) {
#if DROVAK_PHILOX_LANES
  case DrawLanes::avx512:
    return avx512_fill(key, first, t, n, out);
  case DrawLanes::avx2:
    return avx2_fill(key, first, t, n, out);
#endif
  default:
    return scalar_fill(key, first, t, n, out);
  }
}

void philox_fill_exit(DrawKey key, std::uint64_t first, std::uint64_t t,
                      std::int64_t n, double *out) {
  switch (lanes_in_use().load(std::memory_order_relaxed)) {
#if DROVAK_PHILOX_LANES
  case DrawLanes::avx512:
    return avx512_exit(key, first, t, n, out);
  case DrawLanes::avx2:
    return avx2_exit(key, first, t, n, out);
#endif
  default:
    return scalar_exit(key, first, t, n, out);
  }
}

} // namespace drovak::detail

namespace drovak {

bool draw_lanes_supported(DrawLanes lanes) {
  return lanes == DrawLanes::scalar || detail::cpu_has(lanes);
}

DrawLanes draw_lanes() {
  return detail::lanes_in_use().load(std::memory_order_relaxed);
}

DrawLanes use_draw_lanes(DrawLanes lanes) {
  if (!draw_lanes_supported(lanes))
    lanes = DrawLanes::scalar;
  return detail::lanes_in_use().exchange(lanes, std::memory_order_relaxed);
}

} // namespace drovak
