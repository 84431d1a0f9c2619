// drovak_bench_instructions -- a fixed amount of work for counting
// instructions under a tool such as valgrind --tool=cachegrind, on machines
// without hardware counters.
//
// Usage:   drovak_bench_instructions kernel|literal RUNS
// Work:    builds the synthetic model of 2,000 slots over 20 periods (8
//          levels, 16 sites, 4 groups) and runs it RUNS times on one
//          thread, into one history. Two counts, with RUNS = 1 and 3, differ
//          by two runs' instructions alone: divided by 2 x 2,000 x 20 they
//          are the instructions per slot-period (bench/report does this).
// Returns: 0, or 1 on a usage error or a fault.
#include "reference/literal_panel.hpp"
#include "synthetic_model.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[1], "kernel") != 0 &&
                    std::strcmp(argv[1], "literal") != 0)) {
    std::fprintf(stderr, "usage: %s kernel|literal RUNS\n", argv[0]);
    return 1;
  }
  const bool literal = std::strcmp(argv[1], "literal") == 0;
  const int runs = std::atoi(argv[2]);
  constexpr std::int32_t N = 2'000, T = 20;
  const drovak::example::SyntheticModel m =
      drovak::example::make_synthetic_model(N, T, 8, 16, 4, 20240601);
  std::vector<double> history(m.history_size(), 0.0);
  const drovak::SimulationOptions one_thread{1};
  for (int r = 0; r < runs; ++r) {
    const drovak::Fault f =
        literal
            ? drovak::test::literal_simulate_panel(history.data(), m.inputs())
            : drovak::simulate_panel(history.data(), m.inputs(), one_thread);
    if (f) {
      std::fprintf(stderr, "%s: %s\n", argv[0], f.message().c_str());
      return 1;
    }
  }
  return 0;
}
