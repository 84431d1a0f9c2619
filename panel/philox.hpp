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

} // namespace drovak::detail
