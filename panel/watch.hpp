// watch: the short spin a waiting thread makes before it sleeps.
//
// A thread that sleeps on a condition variable is slow to wake on a virtual
// machine that has let its processor go idle, and every wake-up costs the
// waking thread a system call (about 10 us each, measured on a 15-core
// one). The threads of a call usually wait for each other, and for the
// next call, for microseconds only, so they look at an atomic flag for a
// while first and sleep only when that finds nothing.
//
// Internal to the panel library.
#pragma once

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) ||             \
    defined(_M_IX86)
#include <immintrin.h>
#endif

namespace drovak::detail {

// How long a waiting thread watches before it sleeps. The processor time it
// costs is at most this, per waiting thread and wait.
inline constexpr std::chrono::microseconds kWatch{200};

// watch -- whether ready() became true within kWatch.
//
// Inputs:  ready  a predicate over atomics, read with acquire order (a true
//                 result then shows what the thread that made it true
//                 wrote before); it must not block
// Returns: true as soon as ready() is true; false once kWatch has passed
//          with ready() false at every look.
template <class Ready> bool watch(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kWatch;
  for (int k = 1;; ++k) {
    if (ready())
      return true;
    if (k % 64 == 0 && std::chrono::steady_clock::now() > until)
      return false; // later than `until`
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) ||             \
    defined(_M_IX86)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
  }
}

} // namespace drovak::detail
