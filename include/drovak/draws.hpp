// Seeded draws: the eight uniform draws of every slot and period as a pure
// function of (seed, stream, slot, period), so that a panel's draws need not
// be held in memory and do not depend on the panel's size, the threads or
// the machine.
//
// The layout (fixed; replayable with numpy):
//   Philox4x64-10 with key (seed, stream). Slot i (0-based) in period t
//   (1-based) takes the two blocks at counters (2i + 1, t, 0, 0) and
//   (2i + 2, t, 0, 0); their eight 64-bit outputs x, in order, are the draws
//   k = 0..7 (u_exit, u_chance, u_candidate, u_drop, u_site, u_level,
//   u_regroup, u_group), each (x >> 11) * 2^-53, a double in [0, 1).
//   In numpy:
//     g = numpy.random.Generator(numpy.random.Philox(key=[seed, stream],
//                                                    counter=[2 * i, t, 0, 0]))
//     u = g.random(8)   # the eight draws of slot i in period t
#pragma once

#include "drovak/panel.hpp"

#include <cstdint>

namespace drovak {

struct DrawKey {
  std::uint64_t seed = 0;
  std::uint64_t stream = 0;
};

inline constexpr int kDrawCount = 8;

// The draw arguments in draw order: kDrawArgs[k] is draw k's argument.
inline constexpr Arg kDrawArgs[kDrawCount] = {
    Arg::u_exit, Arg::u_chance, Arg::u_candidate, Arg::u_drop,
    Arg::u_site, Arg::u_level,  Arg::u_regroup,   Arg::u_group};

// slot_draws -- the eight draws of one slot in one period.
//
// Inputs:  key     seed and stream
//          slot    0-based slot, 0 <= slot < 2^62
//          period  1-based period
// Outputs: out[k]  draw k (kDrawArgs order), in [0, 1)
void slot_draws(DrawKey key, std::int64_t slot, std::int32_t period,
                double out[kDrawCount]);

// make_draws -- the draws of a range of slots and periods, as the eight
// N x T draw arguments of a call would hold them.
//
// Inputs:  key             seed and stream
//          slot_lo, slot_hi  0-based slots [slot_lo, slot_hi)
//          t_lo, t_hi      1-based periods [t_lo, t_hi]
// Outputs: out[k]          draw k: (slot_hi - slot_lo) x (t_hi - t_lo + 1)
//                          doubles, column-major (slot fastest); a null
//                          out[k] is skipped
// Empty ranges write nothing.
void make_draws(DrawKey key, std::int64_t slot_lo, std::int64_t slot_hi,
                std::int32_t t_lo, std::int32_t t_hi,
                double *const out[kDrawCount]);

// The generator's paths: portable code one slot at a time, or several
// slots at a time in the SIMD lanes of AVX2 (four) or AVX-512 (eight) on
// x86-64. Every path gives the same draws, bit for bit; the widest that
// the processor runs is used unless use_draw_lanes says otherwise.
enum class DrawLanes { scalar, avx2, avx512 };

// draw_lanes_supported -- whether this build and processor run `lanes`
// (the scalar path always).
bool draw_lanes_supported(DrawLanes lanes);

// draw_lanes -- the path in use.
DrawLanes draw_lanes();

// use_draw_lanes -- makes every later draw of the process take `lanes`, or
// the scalar path where `lanes` is not supported (for tests and
// benchmarks: a call already running may take either).
// Returns: the path in use before.
DrawLanes use_draw_lanes(DrawLanes lanes);

} // namespace drovak
