// Array dimensions as the tests describe host arrays: the form MATLAB and
// Octave report, and the element count, for the validation tests and the
// fuzzer alike.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace drovak::test {

using Dims = std::vector<std::int64_t>;

// Dimensions as MATLAB and Octave report them: at least two, trailing
// singleton dimensions dropped.
inline Dims host_dims(Dims d) {
  while (d.size() > 2 && d.back() == 1)
    d.pop_back();
  while (d.size() < 2)
    d.push_back(1);
  return d;
}

// Elements of an array of these dimensions; empty when a dimension is
// negative or the count leaves the 64-bit range.
inline std::optional<std::int64_t> count_of(const Dims &d) {
  for (std::int64_t x : d)
    if (x < 0) // negative: no array
      return std::nullopt;
  for (std::int64_t x : d)
    if (x == 0)
      return 0;
  std::int64_t n = 1;
  for (std::int64_t x : d) {
    // Above the quotient: the product overflows.
    if (x > std::numeric_limits<std::int64_t>::max() / n)
      return std::nullopt;
    n *= x;
  }
  return n;
}

} // namespace drovak::test
