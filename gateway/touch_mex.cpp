// drovak_touch as a MEX module: out = drovak_touch(x) returns a real double
// array of x's dimensions, every element 0. It creates the array the way
// drovak_mex creates the history (without filling it) and writes each
// element once from one thread, and does nothing else: the cost of making
// and handing back the output, for comparison with a whole simulation.
#include "mex.h"

#include <algorithm>

// Octave names the module before a MEX error message by itself.
#if defined(HAVE_OCTAVE)
#define DROVAK_TOUCH_PREFIX ""
#else
#define DROVAK_TOUCH_PREFIX "drovak_touch: "
#endif

// mexFunction -- the host's entry.
//
// Inputs:  prhs[0]  any array (further inputs are ignored)
// Outputs: plhs[0]  zeros of prhs[0]'s dimensions, double; filled also when
//                   nlhs is 0
// Errors:  drovak:nargin without an input, drovak:out_of_memory when the
//          array cannot be created.
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  (void)nlhs;
  if (nrhs < 1) { // at least one input
    mexErrMsgIdAndTxt("drovak:nargin", "%s",
                      DROVAK_TOUCH_PREFIX
                      "1 input argument expected, got none");
    return;
  }
  mxArray *out = mxCreateUninitNumericArray(mxGetNumberOfDimensions(prhs[0]),
                                            mxGetDimensions(prhs[0]),
                                            mxDOUBLE_CLASS, mxREAL);
  if (out == nullptr) {
    mexErrMsgIdAndTxt("drovak:out_of_memory", "%s",
                      DROVAK_TOUCH_PREFIX "out of memory");
    return;
  }
#if MX_HAS_INTERLEAVED_COMPLEX
  double *p = mxGetDoubles(out);
#else
  double *p = mxGetPr(out);
#endif
  std::fill_n(p, mxGetNumberOfElements(out), 0.0);
  plhs[0] = out;
}
