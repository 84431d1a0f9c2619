// drovak_model_mex as a MEX module: a model struct handed to the entry of
// its kind by name (gateway/model.hpp), through the host's own call of it,
// which takes the struct's fields as they are, without copies.
#include "gateway/model.hpp"

#include "drovak/panel.hpp"

#include "mex.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace drovak;
using namespace drovak::gateway;

// The dimensions of the model's fields, up to kRank of each (a field of
// more goes to the wrapper).
constexpr std::size_t kRank = 8;

// describe -- a field of the model as model_ready looks at it.
//
// Inputs:  a     the field's array (null when the model lacks it)
// Outputs: d     its class, flags, dimensions (into dims) and data
bool describe(const mxArray *a, InputDesc &d,
              std::array<std::int64_t, kRank> &dims) {
  if (a == nullptr)
    return false;
  d.cls = mxIsDouble(a)  ? InputClass::Double
          : mxIsInt32(a) ? InputClass::Int32
                         : InputClass::Other;
  d.complex = mxIsComplex(a);
  d.sparse = mxIsSparse(a);
  const auto rank = static_cast<std::size_t>(mxGetNumberOfDimensions(a));
  if (rank > kRank)
    return false;
  const mwSize *host = mxGetDimensions(a);
  for (std::size_t j = 0; j < rank; ++j) {
    // mwSize may be unsigned: a size above the signed range goes to the
    // wrapper (-1).
    const auto v = static_cast<std::uint64_t>(host[j]);
    dims[j] = v > static_cast<std::uint64_t>(INT64_MAX)
                  ? -1
                  : static_cast<std::int64_t>(v);
  }
  d.dims = {dims.data(), rank};
  d.data = d.cls == InputClass::Other || d.complex ? nullptr : mxGetData(a);
  return true;
}

// The most inputs an entry takes: the table's, a seed and a stream, and
// two after them (a select entry's fields and slices, model_extras).
constexpr std::size_t kMaxInputs = kArgumentCount + 4;

} // namespace

// mexFunction -- the host's entry.
//
// Inputs:  prhs  kind ('history', 'tables' or 'select'), the model (a
//                scalar struct), seed (empty: the model's own draws),
//                stream, then what the entry takes after the model's
//                inputs: the request for 'tables', the fields and the
//                slices for 'select'
// Outputs: plhs  the entry's result and true when the model went to it (an
//                empty matrix and false when not: model_ready)
// Errors:  the entry's, raised by it; drovak:nargin when kind or the
//          inputs are not as above.
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  char text[16] = {};
  ModelKind kind;
  if (nrhs < 4 || !mxIsChar(prhs[0]) ||
      mxGetString(prhs[0], text, sizeof text) != 0 || !model_kind(text, kind) ||
      nrhs != 4 + model_extras(kind))
    mexErrMsgIdAndTxt("drovak:nargin", "%s",
#if !defined(HAVE_OCTAVE) // Octave names the module before the message
                      "drovak_model_mex: "
#endif
                      "needs a kind ('history', 'tables' or 'select'), a "
                      "model, a seed and a stream, then the request "
                      "('tables') or the fields and the slices ('select')");
  const mxArray *model = prhs[1];
  const bool seeded = !mxIsEmpty(prhs[2]);
  const CallLayout &layout = model_layout(kind, seeded);
  const auto count = static_cast<std::size_t>(layout.count);

  std::array<const mxArray *, kMaxInputs> inputs{};
  std::array<InputDesc, kArgumentCount> desc{};
  std::array<std::array<std::int64_t, kRank>, kArgumentCount> dims;
  bool found = mxIsStruct(model) && mxGetNumberOfElements(model) == 1;
  for (const ArgumentInfo &a : kArguments) {
    if (!found)
      break;
    const int at = layout.position[static_cast<std::size_t>(a.number - 1)];
    if (at == 0)
      continue; // a draw the seeded entry makes
    const auto k = static_cast<std::size_t>(at - 1);
    inputs[k] = mxGetField(model, 0, std::string(a.name).c_str());
    found = describe(inputs[k], desc[k], dims[k]);
  }
  if (!found ||
      !model_ready(layout, {desc.data(), count},
                   static_cast<std::size_t>(mxGetNumberOfFields(model)))) {
    plhs[0] = mxCreateDoubleMatrix(0, 0, mxREAL);
    if (nlhs > 1)
      plhs[1] = mxCreateLogicalScalar(false);
    return;
  }
  std::size_t n = count;
  if (seeded) {
    inputs[n++] = prhs[2];
    inputs[n++] = prhs[3];
  }
  for (int j = 4; j < nrhs; ++j)
    inputs[n++] = prhs[j];
  // The entry only reads its inputs.
  mxArray *out[1] = {nullptr};
  mexCallMATLAB(1, out, static_cast<int>(n),
                const_cast<mxArray **>(inputs.data()),
                std::string(layout.entry).c_str());
  plhs[0] = out[0];
  if (nlhs > 1)
    plhs[1] = mxCreateLogicalScalar(true);
}
