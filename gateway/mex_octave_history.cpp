// OctaveMexHistory: a MEX call's history as an Octave array. Compiled
// without mex.h, which declares mxArray as void: here it is Octave's class.
#include "gateway/mex_octave_history.hpp"

#include "gateway/history_cache.hpp"

#include <octave/oct.h>

#include <octave/mxarray.h>

// The MEX interface's functions, declared over Octave's class (as Octave's
// own MEX layer is built).
#include <octave/mexproto.h>

#include <algorithm>

namespace drovak::gateway {

namespace {

// The histories this module's MEX entry returned, for its later calls.
HistoryCache &kept_histories() {
  static HistoryCache cache;
  return cache;
}

} // namespace

struct OctaveMexHistory::Array {
  NDArray history;
};

OctaveMexHistory::~OctaveMexHistory() { delete array_; }

double *OctaveMexHistory::create(std::span<const std::int64_t> dims) {
  dim_vector dv;
  dv.resize(std::max<int>(static_cast<int>(dims.size()), 2), 1);
  for (std::size_t j = 0; j < dims.size(); ++j)
    dv(static_cast<int>(j)) = dims[j];
  if (array_ == nullptr)
    array_ = new Array;
  array_->history = kept_histories().take(dv);
  return array_->history.fortran_vec(); // unshared: no copy
}

void *OctaveMexHistory::hand_over() {
  if (array_ == nullptr)
    return nullptr;
  kept_histories().keep(array_->history);
  // The value reaches the caller through a builtin that returns its
  // argument as it is (double of a double array): the MEX interface wraps
  // the values a function returns, without copying them, in arrays it
  // releases with the call's others, and takes such an array back as its
  // value. builtin() reaches Octave's own double, whatever the path holds.
  mxArray wrapper(true, octave_value(array_->history));
  delete array_;
  array_ = nullptr;
  mxArray *name = mxCreateString("double");
  if (name == nullptr)
    return nullptr;
  mxArray *in[2] = {name, &wrapper};
  mxArray *out = nullptr;
  const int status = mexCallMATLAB(1, &out, 2, in, "builtin");
  mxDestroyArray(name);
  return status == 0 ? out : nullptr; // 0: the call succeeded
}

void release_octave_mex_histories() { kept_histories() = HistoryCache(); }

} // namespace drovak::gateway
