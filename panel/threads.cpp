// How many worker threads a call uses.
#include "drovak/panel.hpp"

#include <algorithm>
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
  // One worker per kMinSlotsPerWorker slots, the least a block has in
  // run_blocks (simulate_panel.cpp), so that each worker takes at least one
  // block in every period; a call with no periods only copies slice 1.
  //
  // Measured with the kernel on a 15-core machine over N = 1e3..1e6 and
  // T = 1..50: a block of 1,024 slots is 50-80 us of work per period on
  // one thread, several times what a period's barrier and the waking of
  // the crew cost (some 10 us); from two blocks on, every panel measured
  // ran faster on more threads than on one (N = 2,048, T = 1: 1.1-1.3x;
  // N = 4,000, T = 40: 2.2x), and all the blocks' workers were within the
  // machine's noise of the best thread count. The former rule, one worker
  // per 4,096 slots and none below 2^18 slot-periods, left N = 10,000,
  // T = 40 on 2 threads, half the speed of all of them.
  constexpr std::int64_t kMinSlotsPerWorker = 1024;
  if (n_periods < 1 || n_agents < 2 * kMinSlotsPerWorker) // one block at most
    return 1;
  const std::int64_t by_size = n_agents / kMinSlotsPerWorker; // >= 2
  return static_cast<int>(
      std::min<std::int64_t>(available_processors(), by_size));
}

} // namespace drovak
