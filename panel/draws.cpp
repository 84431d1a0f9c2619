// The seeded draws, one slot-period at a time or as draw arrays.
#include "drovak/draws.hpp"

#include "philox.hpp"

namespace drovak {

void slot_draws(DrawKey key, std::int64_t slot, std::int32_t period,
                double out[kDrawCount]) {
  detail::philox_draws(key, static_cast<std::uint64_t>(slot),
                       static_cast<std::uint64_t>(period), out);
}

void make_draws(DrawKey key, std::int64_t slot_lo, std::int64_t slot_hi,
                std::int32_t t_lo, std::int32_t t_hi,
                double *const out[kDrawCount]) {
  if (slot_hi <= slot_lo || t_hi < t_lo) // empty ranges
    return;
  const std::int64_t n = slot_hi - slot_lo;
  // The period runs in 64 bits: t_hi may be the largest int32.
  for (std::int64_t t = t_lo; t <= t_hi; ++t) {
    const std::int64_t column = (t - t_lo) * n;
    double *col[kDrawCount];
    for (int k = 0; k < kDrawCount; ++k)
      col[k] = out[k] != nullptr ? out[k] + column : nullptr;
    detail::philox_fill(key, static_cast<std::uint64_t>(slot_lo),
                        static_cast<std::uint64_t>(t), n, col);
  }
}

} // namespace drovak
