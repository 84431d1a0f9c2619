// watch: the short spin a waiting thread makes before it sleeps.
//
// A thread that sleeps on a condition variable is slow to wake on a virtual
// machine that has let its processor go idle, and every wake-up costs the
// waking thread a system call (about 10 us each, measured on a 15-core
// one). The threads of a call usually wait for each other, and for the
// next call, for microseconds only, so they look at an atomic flag for a
// while first and sleep only when that finds nothing.
//
// The watching thread gives way now and then: the system may have put a
// thread that has work on the same processor (seen on that machine, with
// several of a call's threads queued behind watching ones), and a watch
// that never yields keeps it waiting. Measured there, C++ calls of
// 1,000 x 20 after 0.1 s of work on the calling thread: 0.9-1.2 ms a call
// with a watch that only paused, 0.4-0.5 ms with this one; 10,000 x 40
// and 100,000 x 50 were unchanged.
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
    if (k % 16 != 0) {
      _mm_pause();
      continue;
    }
#endif
    std::this_thread::yield();
  }
}

} // namespace drovak::detail
