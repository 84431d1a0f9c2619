// A synthetic panel of a few thousand agents: runs it and prints, per period,
// how many agents are in each state and how many entered.
#include "synthetic_model.hpp"

#include <cstdio>
#include <cstdlib>

// Builds a seeded synthetic model, simulates it into one history array, then tallies that array
// slice by slice. Slice 1 holds the starting panel, so 20 periods print 21 rows.
int main(int argc, char **argv) {
  using namespace drovak;
  const std::int32_t N = argc > 1 ? std::atoi(argv[1]) : 5000;
  const std::int32_t T = argc > 2 ? std::atoi(argv[2]) : 20;
  const example::SyntheticModel m =
      example::make_synthetic_model(N, T, 5, 8, 3);
  std::vector<double> history(m.history_size());
  const Fault f = simulate_panel(history.data(), m.inputs());
  if (f) {
    std::fprintf(stderr, "simulation failed: %s\n", f.message().c_str());
    return 1;
  }
  // Slot and slice both count from 1, as history_position expects.
  auto at = [&](std::int64_t slot, Field field, std::int64_t slice) {
    return history[static_cast<std::size_t>(
        history_position(N, slot, field, slice))];
  };
  std::printf("drovak demo: %d agents, %d periods\n", N, T);
  std::printf("%6s %8s %8s %8s %8s %8s %8s\n", "slice", "idle", "track1",
              "track2", "open1", "open2", "entered");
  for (std::int64_t s = 1; s <= T + 1; ++s) {
    long count[5] = {}, entered = 0;
    for (std::int64_t i = 1; i <= N; ++i) {
      const double st = at(i, Field::state, s);
      // Each comparison adds 1 or 0; a state outside 0 to 4 would land in no column.
      for (int k = 0; k < 5; ++k)
        count[k] += st == k;
      // Starting ids run from 1 to N, so a larger id is a newcomer, counted only where the slot's
      // id changes: with N = 5000, ids 17, 5003, 5003 add one entry. Testing s > 1 first keeps
      // slice 0 from being read.
      entered += s > 1 && at(i, Field::agent_id, s) > N &&
                 at(i, Field::agent_id, s) != at(i, Field::agent_id, s - 1);
    }
    std::printf("%6lld %8ld %8ld %8ld %8ld %8ld %8ld\n",
                static_cast<long long>(s), count[0], count[1], count[2],
                count[3], count[4], entered);
  }
  return 0;
}
