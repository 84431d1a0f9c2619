// The generator of the seeded draws (see drovak/draws.hpp for the layout),
// inline for the kernel. Internal to the panel library.
#pragma once

#include "drovak/draws.hpp"

// Random123's directory is on the include path (see CMakeLists.txt).
#include <philox.h>

#include <cstdint>

namespace drovak::detail {

// A 64-bit output as a double in [0, 1): its top 53 bits times 2^-53, both
// exact.
inline double unit_double(std::uint64_t x) {
  return static_cast<double>(x >> 11) * 0x1p-53;
}

// The eight draws of 0-based slot i in 1-based period t.
inline void philox_draws(DrawKey key, std::uint64_t i, std::uint64_t t,
                         double out[kDrawCount]) {
  using Philox = r123::Philox4x64_R<10>;
  const Philox::key_type k = {{key.seed, key.stream}};
  const Philox philox;
  for (std::uint64_t b = 0; b < 2; ++b) {
    const Philox::ctr_type c = {{2 * i + 1 + b, t, 0, 0}};
    const Philox::ctr_type x = philox(c, k);
    for (int j = 0; j < 4; ++j)
      out[4 * b + static_cast<std::uint64_t>(j)] = unit_double(x.v[j]);
  }
}

// Draw 0 (u_exit) alone of 0-based slot i in 1-based period t: the first
// output of the first block.
inline double philox_exit_draw(DrawKey key, std::uint64_t i, std::uint64_t t) {
  using Philox = r123::Philox4x64_R<10>;
  const Philox::key_type k = {{key.seed, key.stream}};
  const Philox::ctr_type c = {{2 * i + 1, t, 0, 0}};
  return unit_double(Philox()(c, k).v[0]);
}

// philox_fill -- the draws of the n slots first, ..., first + n - 1 in
// period t, several slots at a time on the lanes in use (see
// use_draw_lanes in drovak/draws.hpp).
//
// Inputs:  key     seed and stream
//          first   0-based slot, first + n <= 2^62
//          t       1-based period
//          n       slots, n >= 0
// Outputs: out[k]  draw k of slot first + j at out[k][j], 0 <= j < n, as
//                  philox_draws gives it; a null out[k] is skipped
void philox_fill(DrawKey key, std::uint64_t first, std::uint64_t t,
                 std::int64_t n, double *const out[kDrawCount]);

// philox_fill_exit -- draw 0 (u_exit) alone of the same slots: out[j] as
// philox_exit_draw gives it for slot first + j.
void philox_fill_exit(DrawKey key, std::uint64_t first, std::uint64_t t,
                      std::int64_t n, double *out);

} // namespace drovak::detail
