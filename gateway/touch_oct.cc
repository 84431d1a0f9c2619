// drovak_touch as a native Octave function: out = drovak_touch(x) returns a
// real double array of x's dimensions, every element 0. It creates the array
// the way drovak_mex creates the history (without filling it) and writes
// each element once from one thread, and does nothing else.
#include "gateway/oct_array.hpp"

#include <octave/oct.h>

#include <algorithm>

// drovak_touch -- the native entry.
//
// Inputs:  args(0)  any value (further inputs are ignored)
// Returns: zeros of its dimensions, double
// Errors:  drovak:nargin without an input.
DEFUN_DLD(drovak_touch, args, ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{out} =} drovak_touch (@var{x})\n"
          "Return zeros of the dimensions of @var{x}, made as drovak_mex "
          "makes its history.\n"
          "@end deftypefn") {
  if (args.length() < 1) // at least one input
    error_with_id("drovak:nargin", "%s",
                  "drovak_touch: 1 input argument expected, got none");
  NDArray out = drovak::gateway::uninitialised_array(args(0).dims());
  double *p = out.fortran_vec();
  std::fill_n(p, out.numel(), 0.0);
  return octave_value(out);
}
