// The model entry's choice of entry, and whether a model goes to it as it
// is (gateway/model.hpp).
#include "gateway/model.hpp"

#include "drovak/checked_multiply.hpp"
#include "drovak/panel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace drovak::gateway {

namespace {

// Where the wrappers count a size argument: a dimension of another
// argument (or, with dim < 0, its elements), equal to the size or at least
// it. matlab/private/model_inputs.m and the Python layer infer a missing
// size from the same arrays (and the Python layer's one-call path for its
// usual model, run_usual in python/src/core.cpp, decides here too).
struct SizeSource {
  Arg size;
  Arg from, seeded_from; // with the model's draws, without them
  int dim, seeded_dim;   // 0-based, or -1: the elements
  bool at_least;         // else equal
};
constexpr SizeSource kSizeSources[] = {
    {Arg::n_agents, Arg::init_history, Arg::init_history, 0, 0, false},
    {Arg::n_periods, Arg::u_exit, Arg::rule0_track, 1, 3, true},
    {Arg::n_levels, Arg::value_t1, Arg::value_t1, 0, 0, false},
    {Arg::n_sites, Arg::site_cdf, Arg::site_cdf, 0, 0, false},
    {Arg::n_groups, Arg::group_weights, Arg::group_weights, -1, -1, true},
};

// A dimension as the host reports it; 1 beyond the last.
std::int64_t dimension(const InputDesc &d, std::size_t j) {
  return j < d.dims.size() ? d.dims[j] : 1;
}

} // namespace

bool model_kind(std::string_view text, ModelKind &kind) {
  if (text == "history")
    kind = ModelKind::history;
  else if (text == "tables")
    kind = ModelKind::tables;
  else if (text == "select")
    kind = ModelKind::select;
  else
    return false;
  return true;
}

int model_extras(ModelKind kind) {
  switch (kind) {
  case ModelKind::tables:
    return 1;
  case ModelKind::select:
    return 2;
  case ModelKind::history:
    break;
  }
  return 0;
}

const CallLayout &model_layout(ModelKind kind, bool seeded) {
  switch (kind) {
  case ModelKind::tables:
    return seeded ? kTabulateSeededLayout : kTabulateLayout;
  case ModelKind::select:
    return seeded ? kSelectSeededLayout : kSelectLayout;
  case ModelKind::history:
    break;
  }
  return seeded ? kSeededLayout : kModuleLayout;
}

bool model_ready(const CallLayout &layout, std::span<const InputDesc> in,
                 std::size_t fields) {
  const auto count = static_cast<std::size_t>(layout.count);
  if (in.size() != count || fields != count)
    return false; // a field of another name, or one missing
  for (const ArgumentInfo &a : kArguments) {
    const int at = layout.position[static_cast<std::size_t>(a.number - 1)];
    if (at == 0)
      continue; // a draw the seeded entry makes
    const InputDesc &d = in[static_cast<std::size_t>(at - 1)];
    const InputClass want =
        a.type == ElementType::Int32 ? InputClass::Int32 : InputClass::Double;
    if (d.cls != want || d.complex || d.sparse)
      return false;
  }
  for (const SizeSource &s : kSizeSources) {
    const auto input = [&](Arg arg) -> const InputDesc & {
      return in[static_cast<std::size_t>(layout.position[arg_index(arg)] - 1)];
    };
    const InputDesc &size = input(s.size);
    std::int64_t elements = 1; // of the size, an int32 array
    for (const std::int64_t e : size.dims)
      elements = e == 1 ? elements : 0; // a scalar's dimensions are all 1
    if (elements != 1 || size.data == nullptr)
      return false;
    std::int32_t value;
    std::memcpy(&value, size.data, sizeof value);
    const std::int64_t want = std::max<std::int64_t>(value, 0);
    const InputDesc &from = input(layout.seeded ? s.seeded_from : s.from);
    const int dim = layout.seeded ? s.seeded_dim : s.dim;
    std::int64_t have = 1;
    if (dim >= 0) {
      have = dimension(from, static_cast<std::size_t>(dim));
    } else {
      for (const std::int64_t e : from.dims) {
        if (e < 0) // not described: no array the wrappers pass on
          return false;
        // Beyond 64 bits: more than any size asks for.
        if (!checked_multiply(have, e, have))
          have = INT64_MAX;
      }
    }
    // have and want are counts, never NaN.
    if (s.at_least ? have < want : have != want)
      return false;
  }
  return true;
}

} // namespace drovak::gateway
