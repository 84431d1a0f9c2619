// The choice of worker threads: an explicit request, DROVAK_NUM_THREADS, and
// one thread for small panels.
#include "drovak/panel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using drovak::kMaxThreads;
using drovak::resolve_threads;

struct EnvGuard {
  explicit EnvGuard(const char *value) {
    if (const char *old = std::getenv("DROVAK_NUM_THREADS"))
      saved = old, had = true;
    if (value)
      setenv("DROVAK_NUM_THREADS", value, 1);
    else
      unsetenv("DROVAK_NUM_THREADS");
  }
  ~EnvGuard() {
    if (had)
      setenv("DROVAK_NUM_THREADS", saved.c_str(), 1);
    else
      unsetenv("DROVAK_NUM_THREADS");
  }
  std::string saved;
  bool had = false;
};

TEST(Threads, ExplicitRequestWins) {
  EnvGuard env("3");
  EXPECT_EQ(resolve_threads(5, 10, 10), 5);
  EXPECT_EQ(resolve_threads(1, 1'000'000, 50), 1);
  EXPECT_EQ(resolve_threads(1'000'000, 10, 10), kMaxThreads);
}

TEST(Threads, EnvironmentOverridesTheDefault) {
  struct Case {
    const char *value;
    int expected_small; // on a panel too small for threads by default
  } cases[] = {{"1", 1}, {"6", 6}, {"0", 1}, {"-2", 1}, {"4x", 1}, {"", 1}};
  for (const Case &c : cases) {
    EnvGuard env(c.value);
    EXPECT_EQ(resolve_threads(0, 100, 5), c.expected_small) << c.value;
  }
  EnvGuard env("1");
  EXPECT_EQ(resolve_threads(0, 1'000'000, 50), 1);
}

TEST(Threads, SmallPanelsRunOnOneThread) {
  EnvGuard env(nullptr);
  EXPECT_EQ(resolve_threads(0, 1000, 20), 1);
  EXPECT_EQ(resolve_threads(0, 0, 0), 1);
  EXPECT_EQ(resolve_threads(0, -5, -5), 1);
  const int big = resolve_threads(0, 1'000'000, 26);
  EXPECT_GE(big, 1);
  EXPECT_LE(big, 1'000'000 / 4096);
}

} // namespace
