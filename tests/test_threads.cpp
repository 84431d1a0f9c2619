// The worker threads: how many a call takes (an explicit request,
// DROVAK_NUM_THREADS, one thread for small panels), that calls share them
// rather than start their own, that a job reaches them whether they watch
// for it or sleep, that the period barrier holds, and that a call stops
// when asked to, and that the threads leave the host's signals to the host.
#include "drovak/panel.hpp"
#include "environment.hpp"
#include "model.hpp"
#include "panel/period_barrier.hpp"
#include "panel/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#endif

namespace {

using namespace drovak;
using drovak::test::Model;
using drovak::test::RunResult;

// DROVAK_NUM_THREADS for the guard's lifetime (null: unset).
struct EnvGuard : drovak::test::EnvGuard {
  explicit EnvGuard(const char *value)
      : drovak::test::EnvGuard("DROVAK_NUM_THREADS", value) {}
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
  EXPECT_EQ(resolve_threads(0, 0, 0), 1);
  EXPECT_EQ(resolve_threads(0, -5, -5), 1);
  // Too little work for a second thread: one block at most, no periods,
  // or fewer than 2^14 slot-periods. (1,000 x 20 is above that now: it
  // gains from a few threads.)
  EXPECT_EQ(resolve_threads(0, 511, 1000), 1);
  EXPECT_EQ(resolve_threads(0, 1'000'000, 0), 1);
  EXPECT_EQ(resolve_threads(0, 1000, 16), 1);
  // One thread per block of 256 slots, the last, shorter block counted
  // too, and never more than the processors this process may use (big);
  // a panel with fewer such blocks than processors is cut into blocks of
  // at least 128 slots, taken in the fewest rounds by as few threads.
  const int big = resolve_threads(0, 1'000'000, 26);
  EXPECT_GE(big, 1);
  EXPECT_LE(big, 1'000'000 / 256);
  if (big >= 9) { // one block of 128 slots or more for each thread
    EXPECT_EQ(resolve_threads(0, 1000, 20), 8);
    EXPECT_EQ(resolve_threads(0, 1024, 40), 8);
    EXPECT_EQ(resolve_threads(0, 1025, 40), 9);
  } else if (big <= 4) { // blocks of 256 fill every processor already
    EXPECT_EQ(resolve_threads(0, 1000, 20), big);
    EXPECT_EQ(resolve_threads(0, 1025, 40), big);
  }
  if (big == 15) { // 16 blocks of 128 in two rounds: 8 threads, not 15
    EXPECT_EQ(resolve_threads(0, 2000, 20), 8);
  }
  for (int n : {512, 700, 1000, 1025, 1500, 2000, 3000, 5000})
    EXPECT_LE(resolve_threads(0, n, 40), big) << n;
  EXPECT_LE(resolve_threads(0, 10'000, 40),
            static_cast<int>(std::thread::hardware_concurrency()));
  // The largest counts a caller can pass: no overflow.
  EXPECT_GE(resolve_threads(0, INT32_MAX, INT32_MAX), 1);
}

// A panel big enough for every thread to take several blocks.
Model busy_model(std::int32_t periods = 6) {
  Model m(5'000, periods, 2, 2, 2);
  for (std::int32_t i = 1; i <= m.N; i += 3)
    m.agent(i, i, 1, 1, 1, 1, 1);
  return m;
}

TEST(Workers, CallsReuseTheThreadsOfEarlierCalls) {
  Model m = busy_model();
  const RunResult first = drovak::test::run(m, 4);
  ASSERT_FALSE(first.fault);
  const std::int64_t started = detail::worker_threads_started();
  for (int k = 0; k < 3; ++k) {
    const RunResult again = drovak::test::run(m, k == 0 ? 4 : 3);
    ASSERT_FALSE(again.fault);
    EXPECT_EQ(again.history, first.history);
  }
  EXPECT_EQ(detail::worker_threads_started(), started);

  // Once stopped, the next call starts them again and gives the same panel.
  stop_worker_threads();
  const RunResult after = drovak::test::run(m, 4);
  EXPECT_EQ(after.history, first.history);
  EXPECT_EQ(detail::worker_threads_started(), started + 3);
}

// The pool's threads block the host's asynchronous signals (SIGINT for
// Ctrl-C among them), so that the host's handler runs on a thread of the
// host's, and leave a fault's signals to the faulting thread; the thread
// that starts them keeps its own mask. Started here from a thread that
// takes SIGINT, as a host's calling thread may: each would inherit that.
TEST(Workers, LeaveTheHostsSignalsToTheHost) {
#if defined(_WIN32)
  GTEST_SKIP() << "no thread signal masks on Windows";
#else
  constexpr int kThreads = 3;
  struct Seen {
    std::atomic<int> jobs{0};
    std::atomic<int> int_blocked{0}, term_blocked{0}, chld_blocked{0},
        segv_blocked{0};
  } seen;
  sigset_t unblock, before, after;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &unblock, &before), 0);
  stop_worker_threads(); // the crew's threads are started anew below
  {
    detail::Crew crew(kThreads);
    ASSERT_EQ(crew.size(), kThreads);
    crew.start(
        [](void *context, std::int64_t) {
          auto &s = *static_cast<Seen *>(context);
          sigset_t mask;
          if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0)
            return; // jobs stays short of kThreads: the test fails
          s.int_blocked += sigismember(&mask, SIGINT) == 1;
          s.term_blocked += sigismember(&mask, SIGTERM) == 1;
          s.chld_blocked += sigismember(&mask, SIGCHLD) == 1;
          s.segv_blocked += sigismember(&mask, SIGSEGV) == 1;
          ++s.jobs;
        },
        &seen);
    crew.wait();
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), 0) << "the caller's mask changed";
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  EXPECT_EQ(seen.jobs.load(), kThreads);
  EXPECT_EQ(seen.int_blocked.load(), kThreads);
  EXPECT_EQ(seen.term_blocked.load(), kThreads);
  EXPECT_EQ(seen.chld_blocked.load(), kThreads);
  EXPECT_EQ(seen.segv_blocked.load(), 0);
#endif
}

// Jobs handed to the pool's threads one after another, with gaps that find
// them watching for the next job, about to stop watching, and asleep: each
// job runs once on every thread of its crew and is seen as finished only
// after all of them. A lost wake-up hangs here.
TEST(Workers, EveryJobReachesThreadsWatchingOrAsleep) {
  constexpr int kThreads = 3;
  struct Tally {
    std::atomic<int> runs[kThreads + 1] = {};
  };
  const auto job = [](void *context, std::int64_t w) {
    static_cast<Tally *>(context)->runs[w].fetch_add(1);
  };
  // Microseconds between jobs: within, about at and beyond the watch.
  const int gaps[] = {0, 10, 150, 200, 250, 1000};
  for (int round = 0; round < 120; ++round) {
    Tally tally;
    {
      detail::Crew crew(kThreads);
      ASSERT_EQ(crew.size(), kThreads);
      crew.start(job, &tally);
      job(&tally, 0);
      crew.wait();
      for (int w = 0; w <= kThreads; ++w)
        ASSERT_EQ(tally.runs[w].load(), 1)
            << "round " << round << ", worker " << w;
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(gaps[round % std::size(gaps)]));
  }
}

// A job taken back at once (recall) from threads found watching, about to
// stop watching, and asleep: each thread runs it whole or not at all, wait()
// returns only after every thread that began it has finished, and the
// recalled threads run the next job (a recall that left a thread's job
// behind would run it twice or hang that job's wait).
TEST(Workers, ARecalledJobRunsWholeOrNotAtAll) {
  constexpr int kThreads = 3;
  struct Tally {
    std::atomic<int> began[kThreads + 1] = {};
    std::atomic<int> ended[kThreads + 1] = {};
  };
  const auto job = [](void *context, std::int64_t w) {
    auto &t = *static_cast<Tally *>(context);
    t.began[w].fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    t.ended[w].fetch_add(1);
  };
  const int gaps[] = {0, 10, 150, 200, 250, 1000};
  std::int64_t recalled_in_all = 0;
  for (int round = 0; round < 60; ++round) {
    detail::Crew crew(kThreads);
    ASSERT_EQ(crew.size(), kThreads);
    Tally first;
    crew.start(job, &first);
    const std::int64_t recalled = crew.recall();
    crew.wait();
    recalled_in_all += recalled;
    int ran = 0;
    for (int w = 1; w <= kThreads; ++w) {
      ASSERT_EQ(first.began[w].load(), first.ended[w].load())
          << "round " << round << ": wait() returned before worker " << w
          << " finished";
      ASSERT_LE(first.began[w].load(), 1) << "round " << round;
      ran += first.began[w].load();
    }
    ASSERT_EQ(ran + recalled, kThreads) << "round " << round;
    Tally second; // the same threads, nothing recalled: all of them run it
    crew.start(job, &second);
    crew.wait();
    for (int w = 1; w <= kThreads; ++w)
      ASSERT_EQ(second.ended[w].load(), 1)
          << "round " << round << ", worker " << w;
    std::this_thread::sleep_for(
        std::chrono::microseconds(gaps[round % std::size(gaps)]));
  }
  // How many were taken back depends on the scheduler; said, not checked.
  std::printf("recalled %lld of %d jobs\n",
              static_cast<long long>(recalled_in_all), 60 * kThreads);
}

// The caller's callback: counts its calls and says stop from the
// `stop_at`-th on (0: never).
struct Poll {
  int calls = 0;
  int stop_at = 0;
  static bool ask(void *self) {
    Poll &p = *static_cast<Poll *>(self);
    ++p.calls;
    return p.stop_at > 0 && p.calls >= p.stop_at;
  }
};

RunResult run_polled(Model &m, int threads, Poll &poll,
                     const std::atomic<bool> *cancel = nullptr) {
  SimulationOptions o;
  o.threads = threads;
  o.cancel = cancel;
  o.poll = &Poll::ask;
  o.poll_context = &poll;
  return drovak::test::run(m, o, 0.0);
}

TEST(Cancel, APollThatNeverStopsChangesNothing) {
  Model m = busy_model();
  const RunResult plain = drovak::test::run(m, 1);
  for (int threads : {1, 4}) {
    Poll poll;
    const RunResult r = run_polled(m, threads, poll);
    ASSERT_FALSE(r.fault);
    EXPECT_EQ(r.history, plain.history) << threads << " threads";
    // Asked when the call starts, and as it runs, on the calling thread.
    EXPECT_GE(poll.calls, 1);
  }
}

TEST(Cancel, StopsSoonAfterThePollSaysSo) {
  for (int threads : {1, 4}) {
    // One block over many periods: the thread that runs it asks each
    // period, a calling thread left waiting every few milliseconds.
    Model m(256, 4000, 2, 2, 2);
    Poll poll;
    poll.stop_at = 3;
    const RunResult r = run_polled(m, threads, poll);
    EXPECT_EQ(r.fault.kind, FaultKind::cancelled) << threads << " threads";
    EXPECT_EQ(r.fault.message(), "interrupted");
    EXPECT_GE(poll.calls, 3);
    EXPECT_LE(poll.calls, 5) << threads << " threads";
  }
}

TEST(Cancel, AFlagSetBeforeTheCallRunsNothing) {
  Model m = busy_model();
  std::atomic<bool> cancel{true};
  for (int threads : {1, 4}) {
    Poll poll;
    const RunResult r = run_polled(m, threads, poll, &cancel);
    EXPECT_EQ(r.fault.kind, FaultKind::cancelled) << threads << " threads";
    // Slice 2 on were never written.
    const std::size_t slice = static_cast<std::size_t>(m.N) * 10;
    for (std::size_t k = slice; k < r.history.size(); ++k)
      ASSERT_EQ(r.history[k], 0.0) << "element " << k;
  }
}

// The workers' end-of-period barrier, phase after phase: the completion
// runs once per phase, sees every arrival of its phase, and no thread
// leaves a phase before it has run, nor without seeing what it wrote. A
// missed wake-up hangs here. With `late`, one thread comes a millisecond
// late now and then, so that the others stop watching and sleep.
TEST(PeriodBarrier, CompletionOncePerPhaseBetweenArrivalsAndDepartures) {
  for (const auto &[threads, late] :
       {std::pair{1, false}, {2, false}, {4, false}, {2, true}, {4, true}}) {
    constexpr int kPhases = 2000;
    std::atomic<std::int64_t> arrivals{0};
    std::int64_t completions = 0; // written by the completion, under the lock
    bool ordered = true;
    auto completion = [&]() noexcept {
      // Exactly the arrivals of this phase and the earlier ones so far.
      if (arrivals.load() != std::int64_t{threads} * (completions + 1))
        ordered = false;
      ++completions;
    };
    detail::PeriodBarrier sync(threads, completion);
    std::atomic<bool> early{false};
    auto run = [&](bool slow) {
      for (int phase = 0; phase < kPhases; ++phase) {
        if (slow && phase % 200 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        arrivals.fetch_add(1);
        sync.arrive_and_wait();
        // The completion of this phase has run, and what it wrote is seen;
        // the next cannot have, since this thread has not arrived there.
        if (arrivals.load() < std::int64_t{threads} * (phase + 1) ||
            completions < phase + 1)
          early = true;
      }
    };
    std::vector<std::thread> others;
    for (int k = 1; k < threads; ++k)
      others.emplace_back(run, late && k == 1);
    run(false);
    for (std::thread &t : others)
      t.join();
    EXPECT_EQ(completions, kPhases) << threads << " threads, late " << late;
    EXPECT_TRUE(ordered) << threads << " threads, late " << late;
    EXPECT_FALSE(early) << threads << " threads, late " << late;
  }
}

} // namespace
