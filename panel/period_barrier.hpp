// PeriodBarrier: where the workers of a call meet at the end of each period.
//
// A mutex and a condition variable rather than std::barrier: libstdc++'s
// std::barrier waits through std::atomic::wait, whose fallback on systems
// without a futex (MinGW-w64 GCC 12 on Windows among them) can miss a
// wake-up and leave a worker waiting for ever. The barrier is reached once
// a period, so the lock costs nothing measurable.
//
// Internal to the panel library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace drovak::detail {

// PeriodBarrier -- a reusable barrier for `count` threads with a completion
// step.
//
// Inputs:  count       threads that meet at each phase (at least 1)
//          completion  run once per phase by the last thread to arrive,
//                      after every thread has arrived and before any
//                      leaves; it must not throw (nor call arrive_and_wait)
// Errors:  none; arrive_and_wait may only throw what std::mutex throws on a
//          broken system (std::system_error).
template <class Completion> class PeriodBarrier {
public:
  PeriodBarrier(std::int64_t count, Completion completion)
      : count_(count), completion_(completion) {}
  PeriodBarrier(const PeriodBarrier &) = delete;
  PeriodBarrier &operator=(const PeriodBarrier &) = delete;

  // Blocks until all `count` threads have arrived in this phase.
  void arrive_and_wait() {
    std::unique_lock lock(m_);
    const std::uint64_t phase = phase_;
    if (++arrived_ == count_) { // the last of the phase (count_ >= 1)
      completion_();
      arrived_ = 0;
      ++phase_;
      lock.unlock();
      cv_.notify_all();
      return;
    }
    // Waits for the phase to change; a spurious wake-up waits again.
    cv_.wait(lock, [&] { return phase_ != phase; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  const std::int64_t count_;
  std::int64_t arrived_ = 0;
  std::uint64_t phase_ = 0; // phases completed; wraps harmlessly
  Completion completion_;
};

} // namespace drovak::detail
