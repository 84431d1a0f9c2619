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
  // Below a few thousand slots per worker, or a few hundred thousand
  // slot-periods in all, starting threads costs more than they save.
  constexpr std::int64_t kMinSlotsPerWorker = 4096;
  constexpr std::int64_t kMinWork = 1 << 18;
  if (n_agents * std::max<std::int64_t>(n_periods, 1) < kMinWork)
    return 1;
  const std::int64_t by_size =
      std::max<std::int64_t>(1, n_agents / kMinSlotsPerWorker);
  return static_cast<int>(
      std::min<std::int64_t>(available_processors(), by_size));
}

} // namespace drovak
