// An input of a MEX module built for Octave, described from the Octave value
// behind it (gateway/mex_octave_input.cpp).
#pragma once

#include "gateway/validate.hpp"

#include <cstddef>
#include <cstdint>

namespace drovak::gateway {

// What octave_input finds of one input.
struct OctaveInput {
  InputClass cls = InputClass::Other;
  bool complex = false;
  bool sparse = false;
  // The element data where Octave keeps them, for a real, full input of
  // the classes the checks accept; null otherwise, and for values Octave
  // stores in another form (a range, a diagonal matrix), which the MEX
  // interface converts.
  const void *data = nullptr;
  std::size_t rank = 0; // at least 2, as Octave keeps dimensions
};

// octave_input -- the class, flags, dimensions and data of an input of a
// MEX module built for Octave, with one look at the value behind it.
//
// Octave's MEX interface answers each query (mxIsDouble, mxGetData, ...)
// through two layers of its own, and mxGetDimensions (mxGetN too) makes and
// tracks an array of the dimensions until the call returns: a third of a
// microsecond an input, more than half of a small call's own time over 47
// inputs. The value behind the input has all of them at hand.
//
// Inputs:  array     an input as mex.h hands it (an mxArray of Octave's)
//          capacity  room in dims
// Outputs: dims      its first min(rank, capacity) dimensions
// Returns: the description; when its rank is above capacity, only capacity
//          dimensions were written.
OctaveInput octave_input(const void *array, std::int64_t *dims,
                         std::size_t capacity);

} // namespace drovak::gateway
