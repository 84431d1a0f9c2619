// drovak_literal as a MEX module: history = drovak_literal(arg1, ...,
// arg47), the literal single-threaded reference behind the plainest entry a
// host could have: the element data of the 47 inputs taken as they are (no
// checks at all), a zero-filled N x 10 x (T+1) result and one run of
// literal_simulate_panel. For the benchmarks only (bench/octave_call.m):
// it is the yardstick of the whole call, not a module to call with
// untrusted inputs.
#include "reference/literal_panel.hpp"

#include "drovak/panel.hpp"

#include "mex.h"

#include <cstdint>

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  (void)nlhs;
  if (nrhs < drovak::kArgumentCount) { // all 47 inputs
    mexErrMsgIdAndTxt("drovak:nargin", "47 input arguments expected");
    return;
  }
  const void *data[drovak::kArgumentCount];
  for (int k = 0; k < drovak::kArgumentCount; ++k)
    data[k] = mxGetData(prhs[k]);
  const drovak::PanelInputs in = drovak::inputs_from_data(data);
  const drovak::PanelSizes z = drovak::read_sizes(in);
  const mwSize dims[3] = {
      static_cast<mwSize>(z.n_agents > 0 ? z.n_agents : 0),
      static_cast<mwSize>(drovak::kHistoryFields),
      static_cast<mwSize>(z.n_periods > 0 ? std::int64_t{z.n_periods} + 1 : 1)};
  mxArray *out = mxCreateNumericArray(3, dims, mxDOUBLE_CLASS, mxREAL);
  if (out == nullptr) {
    mexErrMsgIdAndTxt("drovak:out_of_memory", "out of memory");
    return;
  }
  const drovak::Fault f =
      drovak::test::literal_simulate_panel(mxGetPr(out), in);
  if (f) {
    mxDestroyArray(out);
    mexErrMsgIdAndTxt("drovak:simulation", "%s", f.message().c_str());
    return;
  }
  plhs[0] = out;
}
