// The history of a MEX call under Octave, made as an Octave array and handed
// to Octave as one (gateway/mex_octave_history.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace drovak::gateway {

// OctaveMexHistory -- one call's history as an Octave array.
//
// Octave converts a MEX module's output array into a value of its own by
// copying it: a second history per call, and above the C library's largest
// mmap threshold (32 MiB for glibc) two fresh mappings whose every page
// faults and is zeroed by the system, each call. Made as an Octave array
// instead, the history reaches the caller without a copy, and, as the
// native entry does (gateway/history_cache.hpp), a later call of the same
// dimensions writes into a history the caller has let go of.
class OctaveMexHistory {
public:
  OctaveMexHistory() = default;
  OctaveMexHistory(const OctaveMexHistory &) = delete;
  OctaveMexHistory &operator=(const OctaveMexHistory &) = delete;
  ~OctaveMexHistory(); // a history not handed over is let go

  // create -- an array of these dimensions (at least one), not filled: a
  // kept one nobody refers to, or a new one.
  // Returns: its data; throws std::bad_alloc when it cannot be had.
  double *create(std::span<const std::int64_t> dims);

  // hand_over -- the history as a MEX output (an mxArray of Octave's MEX
  // interface, released with the call's other arrays once Octave has taken
  // its value), the history itself kept for later calls.
  // Returns: the array, or null when there is no history.
  void *hand_over();

private:
  struct Array;
  Array *array_ = nullptr;
};

// release_octave_mex_histories -- lets go of the histories kept for later
// calls (when the module is unloaded).
void release_octave_mex_histories();

} // namespace drovak::gateway
