// HostSignalsHeld: the host's asynchronous signals held back from the
// threads the engine starts.
//
// A host takes Ctrl-C and its other asynchronous signals (SIGINT, SIGTERM,
// SIGCHLD, SIGALRM, ...) in a handler of its own, on a thread it expects to
// run it: Octave sets the flag its interpreter and the entries read, Python
// records the signal for its main thread, MATLAB its interrupt flag. A
// process-directed signal goes to any thread that does not block it, so a
// worker thread that leaves them unblocked may take one in the middle of a
// call; what the host's handler then does on a thread it does not know is
// up to the host. Worker threads start with every signal blocked but those
// a fault raises on the faulting thread itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, and SIGABRT for abort), so that the host's
// signals reach the host's own threads only. A new thread takes the mask of
// the thread that creates it: the mask is set around the creation and put
// back after, so there is no moment at which the new thread could take one.
//
// Windows has no such signals for threads (Ctrl-C runs a handler on a
// thread of its own): nothing to do there.
//
// Internal to the panel library.
#pragma once

#if !defined(_WIN32)
#include <csignal>
#include <initializer_list>
#include <pthread.h>
#endif

namespace drovak::detail {

// HostSignalsHeld -- while it exists, the calling thread blocks the host's
// asynchronous signals; threads it creates meanwhile start with them
// blocked.
//
// Inputs:  none
// Outputs: the calling thread's signal mask, put back as it was on
//          destruction
// Errors:  none; where the mask cannot be changed it is left as it is.
class HostSignalsHeld {
public:
  HostSignalsHeld() {
#if !defined(_WIN32)
    sigset_t held;
    sigfillset(&held);
    for (const int fault :
         {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
      sigdelset(&held, fault);
    // 0 is success (an int: no NaN); on failure the mask stays as it was.
    changed_ = pthread_sigmask(SIG_BLOCK, &held, &previous_) == 0;
#endif
  }
  ~HostSignalsHeld() {
#if !defined(_WIN32)
    if (changed_)
      pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
#endif
  }
  HostSignalsHeld(const HostSignalsHeld &) = delete;
  HostSignalsHeld &operator=(const HostSignalsHeld &) = delete;

private:
#if !defined(_WIN32)
  sigset_t previous_;
  bool changed_ = false;
#endif
};

} // namespace drovak::detail
