// Octave arrays whose elements are left unwritten until their user writes
// them.
#pragma once

#include <octave/oct.h>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace drovak::gateway {

// uninitialised_array -- a real double array of the given dimensions whose
// elements hold whatever the memory held.
//
// Inputs:  dv  the dimensions (at least two, as Octave keeps them)
// Returns: the array, unshared. NDArray's dim_vector constructor would fill
//          every element on this thread; an array made over memory of our
//          own is not filled, and Octave frees that memory with the same
//          allocator it uses for its own arrays (std::allocator, whose
//          deallocate is ::operator delete).
// Throws:  std::bad_alloc when the memory cannot be had.
inline NDArray uninitialised_array(const dim_vector &dv) {
  using Alloc = std::allocator<double>;
  static_assert(std::is_same_v<Array<double>, Array<double, Alloc>>,
                "Octave's arrays must free with the allocator used here");
  const auto n = static_cast<std::size_t>(dv.safe_numel());
  // The memory std::allocator<double> would give, through the form of
  // ::operator new that reports a failure as null: under AddressSanitizer
  // the throwing form ends the process instead of throwing. Either form's
  // memory is freed by ::operator delete. (The dimensions' bytes fit in 64
  // bits: the call's checks saw to it.)
  auto *p =
      static_cast<double *>(::operator new(n * sizeof(double), std::nothrow));
  if (p == nullptr)
    throw std::bad_alloc();
  try {
    return NDArray(Array<double>(p, dv));
  } catch (...) {
    Alloc alloc;
    std::allocator_traits<Alloc>::deallocate(alloc, p, n);
    throw;
  }
}

} // namespace drovak::gateway
