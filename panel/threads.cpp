// How many worker threads a call uses.
#include "call.hpp"
#include "drovak/panel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace drovak {

namespace {

// Processors this process may run on (its affinity mask where the system
// has one), at least 1.
int available_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0)
      return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// A positive whole number of threads from DROVAK_NUM_THREADS, or 0.
int threads_from_environment() {
  const char *text = std::getenv("DROVAK_NUM_THREADS");
  if (text == nullptr || *text == '\0')
    return 0;
  char *end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < 1)
    return 0;
  return static_cast<int>(std::min<long>(n, kMaxThreads));
}

} // namespace

int resolve_threads(int requested, std::int64_t n_agents,
                    std::int64_t n_periods) {
  if (requested > 0)
    return std::min(requested, kMaxThreads);
  if (const int n = threads_from_environment(); n > 0)
    return n;
  // One worker per block of kSmallBlock slots, the blocks of a small
  // panel in run_blocks_through (simulate_panel.cpp), the last and
  // shorter block included, so that no worker runs two blocks while
  // another waits; none when the whole call is below kMinWork
  // slot-periods, where waking the crew costs about what a second thread
  // would save; a call with no periods only copies slice 1.
  //
  // Measured with the kernel on a 15-core machine (shared, under load),
  // N = 256..1e6 and T = 1..50: a small panel's blocks run through every
  // period without waiting for each other, so what a thread must save is
  // the crew's start, some tens of us. From 2^14 slot-periods (about
  // 0.7 ms on one thread) the default was faster than one thread at every
  // size measured (N = 820, T = 20: 1.4-1.7x; N = 1,000, T = 40: 1.5x;
  // N = 10,000, T = 40: 3.2x) and within the machine's noise of the best
  // count. The former rule, one worker per 4,096 slots and none below 2^18
  // slot-periods, ran 1,000 x 20 on one thread and 10,000 x 40 on 2, at
  // half the speed of all of them. Leaving out the shorter last block gave
  // 1,000 x 20 three workers for its four blocks: 0.46-0.49 ms a call,
  // against 0.28-0.30 ms with four. Smaller panels still leave processors
  // idle with blocks of 256, hence the smaller blocks below; blocks of 128
  // for every panel were slower from 2,000 slots on (more blocks per
  // worker, each with its own start in every period).
  using detail::kLeastBlock;
  using detail::kSmallBlock;
  constexpr std::int64_t kMinWork = std::int64_t{1} << 14;
  // n_agents and n_periods are the callers' int32 counts: the product of
  // the clamped counts fits in 64 bits.
  const std::int64_t N = std::clamp<std::int64_t>(n_agents, 0, INT32_MAX);
  const std::int64_t T = std::clamp<std::int64_t>(n_periods, 0, INT32_MAX);
  if (T < 1 || N < 2 * kSmallBlock || N * T < kMinWork)
    return 1; // no periods, one block at most, or too little work
  const std::int64_t p = available_processors();
  std::int64_t by_size = // >= 2
      (N + kSmallBlock - 1) / kSmallBlock;
  if (by_size < p) {
    // Too few slots for a block of kSmallBlock on every processor: blocks
    // down to kLeastBlock slots (as run_blocks_through cuts them), and as few
    // workers as take them in the fewest rounds. Measured as above, C++
    // calls: 1,000 x 20 went from 0.29 ms on 4 workers to 0.19-0.26 ms on
    // 8, 1,500 x 20 from 0.32 ms on 6 to 0.26-0.30 ms on 12; 2,000 slots
    // and more keep their blocks of 256.
    const std::int64_t blocks = (N + kLeastBlock - 1) / kLeastBlock;
    const std::int64_t rounds = (blocks + p - 1) / p;
    by_size = (blocks + rounds - 1) / rounds;
  }
  return static_cast<int>(std::min(p, by_size));
}

} // namespace drovak
