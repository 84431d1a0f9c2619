// Histories a native Octave entry returned, kept to be written again.
#pragma once

#include "gateway/oct_array.hpp"

#include <octave/oct.h>

#include <array>
#include <cstddef>

namespace drovak::gateway {

// HistoryCache -- the last few histories an entry returned, each held
// through one more reference to its storage, so that a later call of the
// same dimensions writes into one the caller has let go of instead of
// fresh memory.
//
// A history of more than the C library's largest mmap threshold (32 MiB
// for glibc) is mapped afresh for each call and unmapped when Octave frees
// it, so a loop of such calls pays the system's page faults and zeroing on
// every call; a kept history is already paged in. Octave shares an array's
// storage by reference count: when none of Octave's values refers to a
// kept history any more (the caller assigned a new result over it,
// cleared it, or let it go out of scope), only the cache holds it, and
// writing into it changes nothing the caller can see. A history still
// referred to anywhere (a variable, ans, a cell, a reshaped copy) is never
// reused.
//
// At most kKept histories of at most kMaxBytes each are kept (two cover a
// loop that assigns each result over the previous one); a call of other
// dimensions releases those nobody refers to. All are released when the
// module is unloaded (clear the function, or clear all).
class HistoryCache {
public:
  static constexpr std::size_t kKept = 2;
  static constexpr double kMaxBytes = 512.0 * 1024 * 1024;

  // take -- an unshared array of dimensions dv: a kept one that nothing
  // else refers to (removed from the cache), or a new one.
  NDArray take(const dim_vector &dv) {
    for (NDArray &a : kept_)
      if (!a.isempty() && a.dims() == dv && !a.is_shared()) {
        NDArray out = a;
        a = NDArray(); // out is now the storage's only reference
        return out;
      }
    for (NDArray &a : kept_) // other sizes nobody refers to: let them go
      if (!a.isempty() && !(a.dims() == dv) && !a.is_shared())
        a = NDArray();
    return uninitialised_array(dv);
  }

  // keep -- holds a reference to a history being returned (not one larger
  // than kMaxBytes): in an empty place, else over one nobody else refers
  // to, else over the oldest.
  void keep(const NDArray &h) {
    if (h.isempty() || static_cast<double>(h.numel()) * sizeof(double) >
                           kMaxBytes) // sizes compared as doubles: no overflow
      return;
    NDArray *place = nullptr;
    for (NDArray &a : kept_)
      if (a.isempty()) {
        place = &a;
        break;
      }
    for (std::size_t k = 0; place == nullptr && k < kKept; ++k)
      if (!kept_[k].is_shared())
        place = &kept_[k];
    if (place == nullptr) {
      place = &kept_[oldest_];
      oldest_ = (oldest_ + 1) % kKept;
    }
    *place = h;
  }

private:
  std::array<NDArray, kKept> kept_;
  std::size_t oldest_ = 0;
};

} // namespace drovak::gateway
