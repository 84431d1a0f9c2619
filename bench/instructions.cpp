// drovak_bench_instructions -- a fixed amount of work for counting
// instructions under a tool such as valgrind --tool=cachegrind, on machines
// without hardware counters.
//
// Usage:   drovak_bench_instructions VARIANT RUNS
//          VARIANT: kernel, literal, tables (the standard set of tables
//          only, no history), or kernel-seeded, tables-seeded (the
//          engine's own seeded draws instead of the model's draw arrays)
// Work:    builds the synthetic model of 2,000 slots over 20 periods (8
//          levels, 16 sites, 4 groups) and runs it RUNS times on one
//          thread, into one history. Two counts, with RUNS = 1 and 3, differ
//          by two runs' instructions alone: divided by 2 x 2,000 x 20 they
//          are the instructions per slot-period (bench/report does this).
// Returns: 0, or 1 on a usage error or a fault.
#include "drovak/draws.hpp"
#include "drovak/tables.hpp"
#include "reference/literal_panel.hpp"
#include "synthetic_model.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  const std::string variant = argc == 3 ? argv[1] : "";
  const bool literal = variant == "literal";
  const bool tables = variant == "tables" || variant == "tables-seeded";
  const bool seeded = variant == "kernel-seeded" || variant == "tables-seeded";
  if (!literal && !tables && !seeded && variant != "kernel") {
    std::fprintf(stderr,
                 "usage: %s kernel|literal|tables|kernel-seeded|tables-seeded "
                 "RUNS\n",
                 argv[0]);
    return 1;
  }
  const int runs = std::atoi(argv[2]);
  constexpr std::int32_t N = 2'000, T = 20;
  const drovak::example::SyntheticModel m =
      drovak::example::make_synthetic_model(N, T, 8, 16, 4, 20240601);
  std::vector<double> history(m.history_size(), 0.0);
  // The standard set of the kernel benchmark (bench_kernel.cpp).
  std::vector<drovak::TableSpec> specs(4);
  drovak::make_table_spec("shares", {"period", "state"}, "", specs[0]);
  drovak::make_table_spec("moves", {"period", "state", "next_state"}, "",
                          specs[1]);
  drovak::make_table_spec("groups", {"period", "group", "state"}, "", specs[2]);
  drovak::make_table_spec("value", {"period", "state"}, "track_value",
                          specs[3]);
  drovak::TableResults out;
  const drovak::DrawKey key{7, 0};
  drovak::SimulationOptions one_thread{1};
  if (seeded)
    one_thread.draws = &key;
  for (int r = 0; r < runs; ++r) {
    const drovak::Fault f =
        literal
            ? drovak::test::literal_simulate_panel(history.data(), m.inputs())
        : tables
            ? drovak::tabulate_panel(m.inputs(), specs, out, one_thread)
            : drovak::simulate_panel(history.data(), m.inputs(), one_thread);
    if (f) {
      std::fprintf(stderr, "%s: %s\n", argv[0], f.message().c_str());
      return 1;
    }
  }
  return 0;
}
