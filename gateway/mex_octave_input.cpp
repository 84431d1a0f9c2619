// octave_input: an input of a MEX module under Octave, read from the Octave
// value behind it. Compiled without mex.h, which declares mxArray as void:
// here it is Octave's class, whose value the input wraps.
#include "gateway/mex_octave_input.hpp"

#include <octave/oct.h>

#include <octave/mxarray.h>

namespace drovak::gateway {

OctaveInput octave_input(const void *array, std::int64_t *dims,
                         std::size_t capacity) {
  // A copy of the value shares its storage (the caller's argument list
  // keeps it alive for the call).
  const octave_value v =
      static_cast<const ::mxArray *>(array)->as_octave_value();
  OctaveInput in;
  in.cls = v.is_double_type()   ? InputClass::Double
           : v.is_int32_type()  ? InputClass::Int32
           : v.is_uint64_type() ? InputClass::UInt64
                                : InputClass::Other;
  in.complex = v.iscomplex();
  in.sparse = v.issparse();
  if (in.cls != InputClass::Other && !in.complex && !in.sparse)
    in.data = v.mex_get_data(); // null where Octave stores it otherwise
  const dim_vector dv = v.dims();
  in.rank = static_cast<std::size_t>(dv.ndims());
  for (std::size_t j = 0; j < in.rank && j < capacity; ++j) // below both
    dims[j] = dv(static_cast<int>(j));
  return in;
}

} // namespace drovak::gateway
