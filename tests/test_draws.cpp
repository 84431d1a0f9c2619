// The seeded draws: the fixed layout (values replayed with numpy's Philox,
// see drovak/draws.hpp), and draw arrays that match one slot-period at a
// time for any range, on every path of the generator.
#include "drovak/draws.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

using namespace drovak;

// Each row: numpy.random.Generator(numpy.random.Philox(key=[seed, stream],
// counter=[2 * slot, period, 0, 0])).random(8), printed with float.hex().
struct Replayed {
  std::uint64_t seed, stream;
  std::int64_t slot;
  std::int32_t period;
  double u[kDrawCount];
};

const Replayed kNumpy[] = {
    {0u,
     0u,
     0,
     1,
     {0x1.b1e36aa7c0dd0p-3, 0x1.b9701649ef058p-3, 0x1.830541d11d336p-1,
      0x1.112761e1f6ccep-1, 0x1.91c9b5e67d553p-1, 0x1.cdeab6c3b6464p-2,
      0x1.3fd38706feb4ap-2, 0x1.206336c436db5p-1}},
    {7u,
     0u,
     0,
     1,
     {0x1.bf34e0bb12a25p-1, 0x1.b0705992cd9b7p-1, 0x1.c05f73f679928p-4,
      0x1.45173dbe96bbdp-1, 0x1.b97e18da8959ep-2, 0x1.419bbdfa1ae9dp-1,
      0x1.482accb579cdcp-2, 0x1.43180e73a5d08p-2}},
    {7u,
     0u,
     1,
     1,
     {0x1.7fc9418674bd7p-1, 0x1.6322492e37b5ep-1, 0x1.7f08059196311p-1,
      0x1.e8bba978ca243p-1, 0x1.ca7e4ff18e2a8p-1, 0x1.2bde06e4b029cp-3,
      0x1.003906631e4c0p-3, 0x1.d26f77a77a0e8p-1}},
    {7u,
     0u,
     0,
     2,
     {0x1.4e0b9ba82550cp-1, 0x1.98e1cb2a6d320p-3, 0x1.3c66769046b34p-1,
      0x1.bfbc809ecd648p-4, 0x1.c6f2ee4f9797ap-1, 0x1.a14e0351e48a3p-1,
      0x1.41b46940c15d8p-1, 0x1.010df7fd5705cp-2}},
    {7u,
     1u,
     0,
     1,
     {0x1.03005185c6fc3p-1, 0x1.dab4ae21aa99ep-1, 0x1.6b14f9d6ccf5cp-3,
      0x1.fbe094b6eef46p-1, 0x1.f140dd457d604p-3, 0x1.a829af5514a0cp-2,
      0x1.2817838b1f040p-2, 0x1.50b56c50e2d47p-1}},
    {18446744073709551615u,
     9223372036854775813u,
     2147483646,
     2147483647,
     {0x1.25ced91478f12p-1, 0x1.a5043bb19cbc4p-3, 0x1.cb02aad8bb994p-2,
      0x1.4e7ace6013b2bp-1, 0x1.3cce98d01c210p-4, 0x1.c849991b95f3cp-1,
      0x1.ace8f46b7eed8p-4, 0x1.294f9952268a2p-1}},
    {12345u,
     678u,
     999,
     40,
     {0x1.c25cebec1ccd4p-2, 0x1.1b22f68c1fc76p-2, 0x1.1b96116eb0073p-1,
      0x1.85000a3e8797cp-3, 0x1.812d58805c250p-2, 0x1.6722230df03d8p-4,
      0x1.e43c178b3b377p-1, 0x1.8138c735e81a6p-2}},
};

TEST(SeededDraws, EqualNumpysPhilox) {
  for (const Replayed &r : kNumpy) {
    double u[kDrawCount];
    slot_draws({r.seed, r.stream}, r.slot, r.period, u);
    for (int k = 0; k < kDrawCount; ++k)
      EXPECT_EQ(u[k], r.u[k]) << "seed " << r.seed << " slot " << r.slot
                              << " period " << r.period << " draw " << k;
  }
}

TEST(SeededDraws, ArraysOfAnyRangeHoldEachSlotsOwnDraws) {
  const DrawKey key{99, 3};
  struct Range {
    std::int64_t lo, hi;
    std::int32_t t_lo, t_hi;
  } ranges[] = {{0, 5, 1, 3}, {17, 18, 4, 4}, {1000, 1003, 2, 6}};
  for (const Range &r : ranges) {
    const std::int64_t n = r.hi - r.lo, periods = r.t_hi - r.t_lo + 1;
    std::vector<std::vector<double>> arrays(
        kDrawCount, std::vector<double>(static_cast<std::size_t>(n * periods)));
    double *out[kDrawCount];
    for (int k = 0; k < kDrawCount; ++k)
      out[k] = arrays[static_cast<std::size_t>(k)].data();
    out[3] = nullptr; // a skipped draw
    make_draws(key, r.lo, r.hi, r.t_lo, r.t_hi, out);
    for (std::int32_t t = r.t_lo; t <= r.t_hi; ++t)
      for (std::int64_t i = r.lo; i < r.hi; ++i) {
        double u[kDrawCount];
        slot_draws(key, i, t, u);
        const std::size_t at =
            static_cast<std::size_t>((t - r.t_lo) * n + (i - r.lo));
        for (int k = 0; k < kDrawCount; ++k) {
          if (k == 3)
            continue;
          ASSERT_EQ(arrays[static_cast<std::size_t>(k)][at], u[k])
              << "slot " << i << " period " << t << " draw " << k;
          ASSERT_GE(u[k], 0.0);
          ASSERT_LT(u[k], 1.0);
        }
      }
  }
  // Empty ranges write nothing.
  double sentinel = -1.0;
  double *one[kDrawCount] = {&sentinel};
  make_draws(key, 5, 5, 1, 3, one);
  make_draws(key, 0, 5, 3, 2, one);
  EXPECT_EQ(sentinel, -1.0);
}

// Every path the generator has, and one that puts the path in use back.
constexpr DrawLanes kLanes[] = {DrawLanes::scalar, DrawLanes::avx2,
                                DrawLanes::avx512};

struct LanesInUse {
  DrawLanes before;
  explicit LanesInUse(DrawLanes lanes) : before(use_draw_lanes(lanes)) {}
  ~LanesInUse() { use_draw_lanes(before); }
};

// The lanes draw several slots at a time (4 or 8 a vector, 8 to 32 a
// step) and the rest one at a time: runs of every length around those
// sizes, at counters near 0 and near the top of the slot range, with keys
// whose words carry into the top bit as the rounds add to them, must give
// each slot's own draws (slot_draws, one block at a time); a skipped draw
// stays unwritten.
TEST(SeededDraws, EveryPathGivesTheDrawsOfOneSlotAtATime) {
  const DrawKey keys[] = {{0, 0},
                          {12345, 678},
                          {0xFFFFFFFFFFFFFFFFu, 0x8000000000000005u},
                          {0x9E3779B97F4A7C15u, 0xFFFFFFFF00000001u}};
  const std::int64_t firsts[] = {0, 5, (std::int64_t{1} << 62) - 200};
  const std::int32_t periods[] = {1, 2147483647};
  std::vector<std::int64_t> lengths;
  for (std::int64_t n = 1; n <= 70; ++n)
    lengths.push_back(n);
  lengths.push_back(1000);
  for (DrawLanes lanes : kLanes) {
    const LanesInUse use(lanes);
    ASSERT_EQ(draw_lanes(),
              draw_lanes_supported(lanes) ? lanes : DrawLanes::scalar);
    if (!draw_lanes_supported(lanes))
      continue; // tested where the processor has them
    for (const DrawKey &key : keys)
      for (std::int64_t first : firsts)
        for (std::int32_t t : periods)
          for (std::int64_t n : lengths) {
            const std::size_t size = static_cast<std::size_t>(n) + 1;
            std::vector<std::vector<double>> arrays(
                kDrawCount, std::vector<double>(size, -1.0));
            double *out[kDrawCount];
            for (int k = 0; k < kDrawCount; ++k)
              out[k] = arrays[static_cast<std::size_t>(k)].data();
            out[5] = nullptr;
            make_draws(key, first, first + n, t, t, out);
            for (std::int64_t j = 0; j < n; ++j) {
              double u[kDrawCount];
              slot_draws(key, first + j, t, u);
              for (int k = 0; k < kDrawCount; ++k) {
                if (k == 5)
                  continue;
                ASSERT_EQ(arrays[static_cast<std::size_t>(k)]
                                [static_cast<std::size_t>(j)],
                          u[k])
                    << "lanes " << static_cast<int>(lanes) << " key "
                    << key.seed << "/" << key.stream << " slots " << first
                    << "+" << n << " period " << t << " slot " << j << " draw "
                    << k;
              }
            }
            for (const std::vector<double> &a : arrays) // nothing beyond
              ASSERT_EQ(a[static_cast<std::size_t>(n)], -1.0);
            ASSERT_EQ(arrays[5][0], -1.0); // the skipped draw
          }
  }
}

} // namespace
