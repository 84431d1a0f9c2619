// drovak_model_mex as a native Octave function: a model struct handed to
// the entry of its kind by name, without the wrapper's statements over its
// fields (gateway/model.hpp).
//
// The wrappers (drovak_simulate, drovak_tabulate) call it first: on a small
// panel, Octave's interpreter over a model's 47 fields costs ten times the
// module's own call, and more after a large call has filled the caches.
// A model it cannot pass on as it is comes back not ready, for the
// wrapper's own conversion and checks.
#include "gateway/model.hpp"

#include "drovak/panel.hpp"

#include <octave/oct.h>
#include <octave/parse.h>

#include <array>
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
// Inputs:  v     the field's value (undefined when the model lacks it)
// Outputs: d     its class, flags, dimensions (into dims) and data
bool describe(const octave_value &v, InputDesc &d,
              std::array<std::int64_t, kRank> &dims) {
  if (!v.is_defined())
    return false;
  d.cls = v.is_double_type()  ? InputClass::Double
          : v.is_int32_type() ? InputClass::Int32
                              : InputClass::Other;
  d.complex = v.iscomplex();
  d.sparse = v.issparse();
  const dim_vector dv = v.dims();
  const auto rank = static_cast<std::size_t>(dv.ndims());
  if (rank > kRank)
    return false;
  for (std::size_t j = 0; j < rank; ++j)
    dims[j] = dv(static_cast<int>(j));
  d.dims = {dims.data(), rank};
  d.data = d.cls == InputClass::Other ? nullptr : v.mex_get_data();
  return true;
}

} // namespace

// drovak_model_mex -- one call of a model's entry.
//
// Inputs:  args  kind ('history', 'tables' or 'select'), the model (a
//                scalar struct), seed (empty: the model's own draws),
//                stream, then what the entry takes after the model's
//                inputs: the request for 'tables', the fields and the
//                slices for 'select'
// Returns: the entry's result and true when the model went to it (an
//          empty matrix and false when not: model_ready)
// Errors:  the entry's, raised by it; drovak:nargin when kind or the
//          inputs are not as above.
DEFUN_DLD(drovak_model_mex, args, ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{out}, @var{ready}] =} drovak_model_mex "
          "(@var{kind}, @var{model}, @var{seed}, @var{stream}, @dots{})\n"
          "Hand a model struct to the entry of @var{kind} ('history', "
          "'tables' or 'select') as its inputs; @var{ready} is false, and "
          "nothing runs, when its fields need converting first. For the "
          "wrappers drovak_simulate and drovak_tabulate.\n"
          "@end deftypefn") {
  ModelKind kind;
  if (args.length() < 4 || !args(0).is_string() ||
      !model_kind(args(0).string_value(), kind) ||
      args.length() != 4 + model_extras(kind))
    error_with_id("drovak:nargin",
                  "drovak_model_mex: needs a kind ('history', 'tables' or "
                  "'select'), a model, a seed and a stream, then the "
                  "request ('tables') or the fields and the slices "
                  "('select')");
  const octave_value not_ready[] = {Matrix(), false};
  const octave_value &model = args(1);
  if (!model.isstruct() || model.numel() != 1)
    return octave_value_list(not_ready[0]).append(not_ready[1]);
  const bool seeded = !args(2).isempty();
  const CallLayout &layout = model_layout(kind, seeded);
  const octave_scalar_map m = model.scalar_map_value();

  const auto count = static_cast<std::size_t>(layout.count);
  const octave_idx_type extra = args.length() - 4;
  octave_value_list inputs(static_cast<octave_idx_type>(count) +
                           (seeded ? 2 : 0) + extra);
  std::array<InputDesc, kArgumentCount> desc{};
  std::array<std::array<std::int64_t, kRank>, kArgumentCount> dims;
  bool found = true;
  for (const ArgumentInfo &a : kArguments) {
    const int at = layout.position[static_cast<std::size_t>(a.number - 1)];
    if (at == 0)
      continue; // a draw the seeded entry makes
    const auto k = static_cast<std::size_t>(at - 1);
    const octave_value v = m.getfield(std::string(a.name));
    found = found && describe(v, desc[k], dims[k]);
    if (!found)
      break;
    inputs(static_cast<octave_idx_type>(k)) = v;
  }
  if (!found || !model_ready(layout, {desc.data(), count},
                             static_cast<std::size_t>(m.nfields())))
    return octave_value_list(not_ready[0]).append(not_ready[1]);

  auto next = static_cast<octave_idx_type>(count);
  if (seeded) {
    inputs(next++) = args(2);
    inputs(next++) = args(3);
  }
  for (octave_idx_type j = 0; j < extra; ++j)
    inputs(next++) = args(4 + j);
  const octave_value_list out =
      octave::feval(std::string(layout.entry), inputs, 1);
  return octave_value_list(out.length() > 0 ? out(0) : octave_value(Matrix()))
      .append(octave_value(true));
}
