// octave_interrupt_requested: whether Ctrl-C waits in Octave, for the two
// entries built against Octave's headers (the MEX module and the native
// entry).
//
// Octave's handler runs for many signals: it sets octave_signal_caught for
// every one of them (SIGCHLD when a child process ends, SIGALRM, SIGUSR1,
// ...), and only for SIGINT (and SIGBREAK), when the interpreter may be
// interrupted, does it also count one in octave_interrupt_state. The flag
// alone is no interrupt: a call that stopped on it stopped whenever a
// process started by system(..., 'async') ended during the call. The count
// is what Octave itself raises its interrupt on (above 0).
#pragma once

#include <octave/quit.h>

#include <csignal>

namespace drovak::gateway {

// octave_interrupt_requested -- whether the user has pressed Ctrl-C and
// Octave has not yet raised its interrupt.
//
// Inputs:  octave_interrupt_state (Octave's count of interrupts waiting:
//          above 0 while one waits, 0 with none, -1 once raised)
// Returns: true while an interrupt waits.
// Octave declares the count without volatile; the signal handler writes it
// on another thread, so every poll reads it anew through a volatile glvalue.
inline bool octave_interrupt_requested() {
  const volatile sig_atomic_t &waiting = octave_interrupt_state;
  return waiting > 0; // above 0: an interrupt waits (integers, no NaN)
}

} // namespace drovak::gateway
