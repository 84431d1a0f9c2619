// count_entrants: the entrants of each period from slice 1, p_exit and the
// exit draws (see drovak/panel.hpp).
#include "drovak/panel.hpp"

#include "entrants.hpp"
#include "philox.hpp"
#include "workers.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace drovak::detail {

bool holds_agent(const double *slice1, std::int64_t N, std::int64_t i) {
  const auto at = [&](Field f) {
    return slice1[(static_cast<std::int64_t>(f) - 1) * N + i];
  };
  const double state = at(Field::state);
  if (state == 1.0 || state == 2.0 || state == 3.0 || state == 4.0)
    return true;
  return state == 0.0 && !vacant_record(at);
}

void count_slot_entrants(const PanelInputs &in, const DrawKey *key,
                         std::int64_t first, std::int64_t N, std::int32_t T,
                         std::int64_t lo, std::int64_t hi,
                         std::int64_t *counts) {
  const double p_exit = *in.p_exit;
  std::vector<std::int64_t> held;
  held.reserve(static_cast<std::size_t>(hi - lo));
  for (std::int64_t i = lo; i < hi; ++i)
    if (holds_agent(in.init_history, N, i))
      held.push_back(i);
  // A seeded call's exit draws, made for a run of the range's slots at a
  // time (held slots ascend).
  constexpr std::int64_t kRun = 256;
  double drawn[kRun];
  for (std::int64_t t = 1; t <= T; ++t) {
    std::int64_t n = 0;
    if (key == nullptr) {
      const double *u = in.u_exit + (t - 1) * N;
      for (std::int64_t i : held)
        // The agent survives only if p_exit < u_exit (equality or a NaN on
        // either side is an exit).
        if (!(p_exit < u[i]))
          ++n;
    } else {
      std::size_t h = 0;
      for (std::int64_t a = lo; a < hi && h < held.size(); a += kRun) {
        const std::int64_t b = std::min(a + kRun, hi);
        if (held[h] >= b) // no agent in the run
          continue;
        philox_fill_exit(*key, static_cast<std::uint64_t>(first + a),
                         static_cast<std::uint64_t>(t), b - a, drawn);
        for (; h < held.size() && held[h] < b; ++h) // as above
          if (!(p_exit < drawn[held[h] - a]))
            ++n;
      }
    }
    counts[t - 1] += n;
  }
}

} // namespace drovak::detail

namespace drovak {

Fault count_entrants(const PanelInputs &in, std::int64_t *counts,
                     const SimulationOptions &options) {
  const PanelSizes z = read_sizes(in);
  const std::int64_t N = std::max(z.n_agents, 0);
  const std::int32_t T = std::max(z.n_periods, 0);
  // A range's slot numbers within their limit (its identifiers are not
  // read here).
  if (options.range != nullptr)
    if (Fault f = range_fault(*options.range, N, T, false))
      return f;
  std::fill(counts, counts + T, 0);
  if (N == 0 || T == 0)
    return {};
  Fault f;
  try {
    const std::int64_t wanted = resolve_threads(options.threads, N, T);
    detail::Crew crew(std::min<std::int64_t>(wanted, N) - 1);
    const std::int64_t workers = crew.size() + 1;
    std::vector<std::int64_t> each(static_cast<std::size_t>(workers * T), 0);
    struct Job {
      const PanelInputs &in;
      const SimulationOptions &options;
      std::int64_t N, workers;
      std::int32_t T;
      std::int64_t *each;
      void run(std::int64_t w) const {
        const std::int64_t lo = N * w / workers, hi = N * (w + 1) / workers;
        detail::count_slot_entrants(
            in, options.draws,
            options.range != nullptr ? options.range->first_slot : 0, N, T, lo,
            hi, each + w * T);
      }
    } job{in, options, N, workers, T, each.data()};
    crew.start(
        [](void *context, std::int64_t w) {
          static_cast<const Job *>(context)->run(w);
        },
        &job);
    job.run(0);
    crew.wait();
    for (std::int64_t w = 0; w < workers; ++w)
      for (std::int32_t t = 0; t < T; ++t)
        counts[t] += each[static_cast<std::size_t>(w * T + t)];
  } catch (const std::bad_alloc &) {
    f.kind = FaultKind::no_memory;
  }
  return f;
}

} // namespace drovak
