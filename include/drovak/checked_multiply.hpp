// checked_multiply: a product of two 64-bit integers, or the news that it
// does not fit. Every size and position product in the library and its
// tests goes through here.
#pragma once

#include <cstdint>
#include <limits>

namespace drovak {

namespace detail {

// The product by division alone, for compilers without an overflow builtin
// (MSVC); kept apart so that the tests check it on every compiler.
inline bool checked_multiply_portable(std::int64_t a, std::int64_t b,
                                      std::int64_t &out) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Each test compares a factor with a bound the other factor divides into
  // without overflow (no division by 0 or of kMin by -1 happens); the
  // division truncates toward zero, which the directions below allow for.
  if (a > 0) {
    if (b > 0 ? a > kMax / b  // positive product above kMax
              : b < kMin / a) // b <= 0: negative product below kMin
      return false;
  } else if (a < 0) {
    if (b > 0 ? a < kMin / b             // negative product below kMin
              : (b < 0 && a < kMax / b)) // both negative: above kMax
      return false;
  }
  out = a * b;
  return true;
}

inline bool checked_multiply_portable(std::uint64_t a, std::uint64_t b,
                                      std::uint64_t &out) {
  // a != 0 and b above the largest factor a allows.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return false;
  out = a * b;
  return true;
}

// The product through the compiler's overflow builtin where there is one.
template <class T> inline bool checked_multiply_any(T a, T b, T &out) {
#if defined(__GNUC__) || defined(__clang__)
  T r;
  if (__builtin_mul_overflow(a, b, &r))
    return false;
  out = r;
  return true;
#else
  return checked_multiply_portable(a, b, out);
#endif
}

} // namespace detail

// checked_multiply -- the product of a and b when it is representable.
//
// Inputs:  a, b  factors, both signed or both unsigned 64-bit
// Outputs: out   a * b, written only when the product fits
// Returns: true when a * b fits in the type; false (out untouched) when it
//          would overflow. Never undefined behaviour.
inline bool checked_multiply(std::int64_t a, std::int64_t b,
                             std::int64_t &out) {
  return detail::checked_multiply_any(a, b, out);
}

inline bool checked_multiply(std::uint64_t a, std::uint64_t b,
                             std::uint64_t &out) {
  return detail::checked_multiply_any(a, b, out);
}

} // namespace drovak
