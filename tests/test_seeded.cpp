// Seeded calls: the engine's own draws give the history that the same
// draws passed as arrays give, for every thread count and block size, with
// faults and vacant slots, on every path of the generator; and the seeded entry
// checks its other arguments, its seed and its stream as the module does.
#include "drovak/draws.hpp"
#include "drovak/panel.hpp"
#include "random_model.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using drovak::test::Model;
using drovak::test::RandomModelOptions;
using drovak::test::RunResult;
using drovak::test::same_report;

// The model's eight draw arrays replaced by the key's.
void materialise(Model &m, DrawKey key) {
  double *out[kDrawCount];
  for (int k = 0; k < kDrawCount; ++k)
    out[k] = m.draws(kDrawArgs[k]).data();
  make_draws(key, 0, m.N, 1, m.T, out);
}

// The model with its draw arrays (key null), or seeded with the key.
RunResult simulate(Model &m, const DrawKey *key, int threads,
                   std::int64_t block) {
  PanelInputs in = m.inputs();
  if (key != nullptr) // the engine must not read the draw arrays
    in.u_exit = in.u_chance = in.u_candidate = in.u_drop = in.u_site =
        in.u_level = in.u_regroup = in.u_group = nullptr;
  SimulationOptions o;
  o.threads = threads;
  o.block_slots = block;
  o.draws = key;
  return drovak::test::run(m, in, o, -7.0);
}

TEST(SeededCall, EqualsTheCallGivenTheSameDrawsAsArrays) {
  int faulted = 0, clean = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    RandomModelOptions o;
    o.N = 1 + static_cast<std::int32_t>(seed * 37 % 300);
    o.T = 1 + static_cast<std::int32_t>(seed % 7);
    o.L = 1 + static_cast<std::int32_t>(seed % 4);
    o.S = 1 + static_cast<std::int32_t>(seed % 5);
    o.G = 1 + static_cast<std::int32_t>(seed % 3);
    o.vacancies = seed % 3 == 0;
    o.faults = seed % 4 == 0;
    Model m = drovak::test::random_model(seed, o);
    const DrawKey key{seed * 1000003, seed % 5};
    materialise(m, key);
    const RunResult given = simulate(m, nullptr, 1, 0);
    (given.fault ? faulted : clean) += 1;
    for (int threads : {1, 2, 3, 8, 64})
      for (std::int64_t block : {std::int64_t{0}, std::int64_t{64}}) {
        const RunResult seeded = simulate(m, &key, threads, block);
        ASSERT_TRUE(same_report(seeded.fault, given.fault))
            << "seed " << seed << ", " << threads
            << " threads: " << seeded.fault.message() << " vs "
            << given.fault.message();
        if (!given.fault) {
          ASSERT_EQ(std::memcmp(seeded.history.data(), given.history.data(),
                                given.history.size() * sizeof(double)),
                    0)
              << "seed " << seed << ", " << threads << " threads, block "
              << block;
        }
      }
  }
  // Both kinds of model were met.
  EXPECT_GT(faulted, 3);
  EXPECT_GT(clean, 20);
}

// Puts the generator's path in use back when it ends.
struct LanesInUse {
  DrawLanes before;
  explicit LanesInUse(DrawLanes lanes) : before(use_draw_lanes(lanes)) {}
  ~LanesInUse() { use_draw_lanes(before); }
};

// Each path of the generator, the scalar one that a processor without SIMD
// lanes takes among them, makes the call's draws as the arrays made one
// slot at a time hold them: the chunks' draws, and the exit draws that
// number the entrants first, here with a run of slots without agents
// longer than the runs those are made in, and blocks that end inside a
// step of lanes.
TEST(SeededCall, EveryPathOfTheGeneratorGivesTheSameHistory) {
  RandomModelOptions o;
  o.N = 777;
  o.T = 5;
  Model m = drovak::test::random_model(11, o);
  for (std::int64_t f = 0; f < 10; ++f) // slots 0..299 without agents
    for (std::int64_t i = 0; i < 300; ++i)
      m.init_history[static_cast<std::size_t>(f * m.N + i)] = 0.0;
  const DrawKey key{2024, 1};
  {
    const LanesInUse scalar(DrawLanes::scalar);
    materialise(m, key);
  }
  const RunResult given = simulate(m, nullptr, 1, 0);
  ASSERT_FALSE(given.fault) << given.fault.message();
  for (DrawLanes lanes :
       {DrawLanes::scalar, DrawLanes::avx2, DrawLanes::avx512}) {
    if (!draw_lanes_supported(lanes))
      continue;
    const LanesInUse use(lanes);
    for (int threads : {1, 3})
      for (std::int64_t block : {std::int64_t{0}, std::int64_t{100}}) {
        const RunResult seeded = simulate(m, &key, threads, block);
        ASSERT_FALSE(seeded.fault) << seeded.fault.message();
        ASSERT_EQ(std::memcmp(seeded.history.data(), given.history.data(),
                              given.history.size() * sizeof(double)),
                  0)
            << "lanes " << static_cast<int>(lanes) << ", " << threads
            << " threads, block " << block;
      }
  }
}

} // namespace
