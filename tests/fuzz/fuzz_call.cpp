// decode_call: bytes to the 47 inputs of one call (layout in fuzz_call.hpp).
#include "fuzz/fuzz_call.hpp"

#include "fuzz/reader.hpp"

#include "host_dims.hpp"
#include "random_model.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

namespace drovak::fuzz {

namespace {

using gateway::InputClass;
using gateway::InputDesc;
using test::count_of;
using test::Dims;
using test::host_dims;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// x + by for a dimension x >= -2 and |by| <= 4, saturating at the largest
// value rather than overflowing.
std::int64_t shifted(std::int64_t x, std::int64_t by) {
  if (by > 0 && x > kInt64Max - by) // above: the sum overflows
    return kInt64Max;
  return x + by;
}

} // namespace

// One mutation of an input's class or dimensions. Kinds:
//   0 the other of double/int32   1 another class    2 complex   3 sparse
//   4 trailing 1s kept            5 an extra dimension 0..3
//   6 the last dimension dropped  7 a dimension off by -1, 0 or +1
//   8 a dimension 0               9 the last dimension larger
//   10 empty (0 x 0), odd parameter: without an address
//   11 a dimension huge           12 a dimension negative
//   13 a 1 x 1 scalar             14 the last two dimensions merged
//   15 the first two swapped
void mutate(FuzzArg &a, std::uint8_t kind, std::uint8_t param) {
  Dims &d = a.dims;
  const std::size_t j = d.empty() ? 0 : param % d.size();
  switch (kind % 16) {
  case 0:
    a.cls = a.cls == InputClass::Int32 ? InputClass::Double : InputClass::Int32;
    a.class_name = a.cls == InputClass::Int32 ? "int32" : "double";
    break;
  case 1: {
    constexpr std::string_view names[4] = {"single", "cell", "logical", ""};
    a.cls = InputClass::Other;
    a.class_name = names[param % 4];
    break;
  }
  case 2:
    a.complex = true;
    break;
  case 3:
    a.sparse = true;
    break;
  case 4:
    for (int k = 0; k <= param % 3; ++k)
      d.push_back(1);
    break;
  case 5:
    d.push_back(param % 4);
    break;
  case 6:
    if (!d.empty())
      d.pop_back();
    break;
  case 7:
    if (!d.empty())
      d[j] = shifted(d[j], (param / 8) % 3 - 1);
    break;
  case 8:
    if (!d.empty())
      d[j] = 0;
    break;
  case 9:
    if (!d.empty())
      d.back() = shifted(d.back(), param % 4 + 1);
    break;
  case 10:
    d = {0, 0};
    a.null_data = param % 2 == 1;
    break;
  case 11: {
    // Huge: beyond any product, or large enough that a few of them leave
    // the 64-bit range of elements or of bytes.
    constexpr std::int64_t huge[4] = {kInt64Max, std::int64_t{1} << 40,
                                      std::int64_t{1} << 58,
                                      std::int64_t{1} << 62};
    if (!d.empty())
      d[j] = huge[param % 4];
    break;
  }
  case 12:
    if (!d.empty())
      d[j] = -1 - param % 2;
    break;
  case 13:
    d = {1, 1};
    break;
  case 14:
    if (d.size() >= 2) {
      const std::optional<std::int64_t> n = count_of({d.end() - 2, d.end()});
      d.pop_back();
      d.back() = n.value_or(0);
    }
    break;
  case 15:
    if (d.size() >= 2)
      std::swap(d[0], d[1]);
    break;
  }
}

namespace {

// The data addresses of a model's inputs, in argument order.
std::array<const void *, kArgumentCount> model_data(const PanelInputs &in) {
  std::array<const void *, kArgumentCount> data{};
#define DROVAK_FUZZ_DATA(num, name, ...) data[num - 1] = in.name;
  DROVAK_ARGUMENTS(DROVAK_FUZZ_DATA)
#undef DROVAK_FUZZ_DATA
  return data;
}

// Elements of an argument as the table names them for the sizes.
std::int64_t named_count(const ArgumentInfo &a, const PanelSizes &z) {
  Dims d;
  for (int j = 0; j < a.shape.rank; ++j)
    d.push_back(extent_size(a.shape.dims[j], z));
  return count_of(d).value_or(0);
}

} // namespace

// Gives the input storage for its dimensions and fills it: from the model's
// data (`base`, `base_count` elements) when `from_model` (the input is of
// its argument's type), else and beyond with 0.5 or, for int32, 1.
void allocate(FuzzArg &a, const void *base, std::int64_t base_count,
              bool from_model) {
  const std::optional<std::int64_t> count = count_of(a.dims);
  // An input too large to hold keeps a few elements: such a call is only
  // validated, and validation reads at most the first.
  a.complete = count && *count <= kMaxHeld;
  a.held = a.complete ? *count : count ? std::min<std::int64_t>(*count, 16) : 0;
  // Only an empty array may come without an address (a later mutation may
  // have given it elements again).
  a.null_data = a.null_data && count && *count == 0;
  const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(
      a.held * (a.complex ? 2 : 1), 1)); // empty: one unreadable element
  const std::int64_t from_base = from_model ? std::min(a.held, base_count) : 0;
  if (a.cls == InputClass::UInt64) {
    a.words.assign(n, 0);
  } else if (a.cls == InputClass::Int32) {
    a.ints.assign(n, 1);
    if (from_base > 0)
      std::memcpy(a.ints.data(), base,
                  static_cast<std::size_t>(from_base) * sizeof(std::int32_t));
  } else {
    a.doubles.assign(n, 0.5);
    if (from_base > 0 && !a.complex)
      std::memcpy(a.doubles.data(), base,
                  static_cast<std::size_t>(from_base) * sizeof(double));
  }
}

const void *FuzzArg::data() const {
  if (null_data)
    return nullptr;
  if (cls == InputClass::UInt64)
    return words.data();
  return cls == InputClass::Int32 ? static_cast<const void *>(ints.data())
                                  : static_cast<const void *>(doubles.data());
}

std::size_t FuzzArg::storage_bytes() const {
  if (cls == InputClass::UInt64)
    return words.size() * sizeof(std::uint64_t);
  return cls == InputClass::Int32 ? ints.size() * sizeof(std::int32_t)
                                  : doubles.size() * sizeof(double);
}

std::vector<InputDesc> FuzzCall::descriptions() const {
  std::vector<InputDesc> d(n_inputs);
  for (std::size_t k = 0; k < n_inputs; ++k) {
    const FuzzArg &a = args[k];
    d[k].cls = a.cls;
    d[k].class_name = a.class_name;
    d[k].complex = a.complex;
    d[k].sparse = a.sparse;
    d[k].dims = a.dims;
    d[k].data = a.data();
  }
  return d;
}

bool FuzzCall::complete() const {
  return std::all_of(args.begin(), args.end(),
                     [](const FuzzArg &a) { return a.complete; });
}

FuzzCall decode_call(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  FuzzCall c;
  PanelSizes &z = c.sizes;
  z.n_agents = size_from(r.byte(), 0, 40);
  z.n_periods = size_from(r.byte(), 0, 6);
  z.regime_end = size_from(r.byte(), -1, 8);
  z.n_levels = size_from(r.byte(), 0, 5);
  z.n_sites = size_from(r.byte(), 0, 5);
  z.n_groups = size_from(r.byte(), 0, 5);
  const std::uint8_t seed = r.byte();
  const std::uint8_t flags = r.byte();
  const int inputs_mode = (flags >> 2) & 7;
  c.n_inputs = inputs_mode == 6   ? kArgumentCount + 1
               : inputs_mode == 7 ? seed % kArgumentCount
                                  : kArgumentCount;
  c.block_slots = 1 + r.byte() % 64;
  const std::uint8_t host = r.byte();
  constexpr int outputs[4] = {1, 0, 1, 2};
  c.n_outputs = outputs[host & 3];
  constexpr HostCreate creates[4] = {HostCreate::vector, HostCreate::vector,
                                     HostCreate::null, HostCreate::bad_alloc};
  c.create = creates[(host >> 2) & 3];
  c.interrupt = (host & 0x10) != 0;

  // The element data start as a random model of the sizes, clamped into
  // the model's range (at least one level, site and group).
  test::RandomModelOptions o;
  o.N = std::clamp(z.n_agents, 0, 40);
  o.T = std::clamp(z.n_periods, 0, 6);
  o.L = std::clamp(z.n_levels, 1, 5);
  o.S = std::clamp(z.n_sites, 1, 5);
  o.G = std::clamp(z.n_groups, 1, 5);
  o.vacancies = (flags & 1) != 0;
  o.faults = (flags & 2) != 0;
  test::Model model = test::random_model(seed, o);
  const PanelSizes model_sizes{o.N, o.T, 0, o.L, o.S, o.G};
  const std::array<const void *, kArgumentCount> base =
      model_data(model.inputs());

  // Classes and dimensions as the table names them, then the mutations.
  c.args.resize(kArgumentCount + 1);
  for (const ArgumentInfo &a : kArguments) {
    FuzzArg &f = c.args[a.number - 1];
    f.cls =
        a.type == ElementType::Int32 ? InputClass::Int32 : InputClass::Double;
    f.class_name = a.type == ElementType::Int32 ? "int32" : "double";
    Dims named;
    for (int j = 0; j < a.shape.rank; ++j)
      named.push_back(extent_size(a.shape.dims[j], z));
    f.dims = host_dims(named);
  }
  FuzzArg &extra = c.args[kArgumentCount]; // a 48th input: a double scalar
  extra.dims = {1, 1};
  for (int m = r.byte() % 8; m > 0; --m) {
    const std::uint8_t arg = r.byte(), kind = r.byte(), param = r.byte();
    mutate(c.args[arg % kArgumentCount], kind, param);
  }

  // Storage, filled from the model; the sizes hold the decoded sizes.
  for (const ArgumentInfo &a : kArguments) {
    FuzzArg &f = c.args[a.number - 1];
    const bool same_type =
        (a.type == ElementType::Int32) == (f.cls == InputClass::Int32);
    allocate(f, base[a.number - 1], named_count(a, model_sizes), same_type);
  }
  allocate(extra, nullptr, 0, false);
  const std::int32_t sizes[6] = {z.n_agents, z.n_periods, z.regime_end,
                                 z.n_levels, z.n_sites,   z.n_groups};
  for (int k = 0; k < 6; ++k) {
    FuzzArg &f = c.args[static_cast<std::size_t>(k + 1)];
    if (f.cls == InputClass::Int32 && f.held > 0)
      f.ints[0] = sizes[k];
  }

  // Patches of element data.
  while (!r.done()) {
    FuzzArg &f = c.args[r.byte() % kArgumentCount];
    const std::uint16_t pos = r.u16();
    if (f.cls == InputClass::Int32) {
      const std::int32_t v = int_from(r);
      if (f.held > 0)
        f.ints[static_cast<std::size_t>(pos % f.held)] = v;
    } else {
      const double v = double_from(r);
      if (f.held > 0)
        f.doubles[static_cast<std::size_t>(pos % f.held)] = v;
    }
  }

  // The sizes as the inputs now hold them (a patch may have changed one).
  std::int32_t *held_sizes[6] = {&z.n_agents, &z.n_periods, &z.regime_end,
                                 &z.n_levels, &z.n_sites,   &z.n_groups};
  for (int k = 0; k < 6; ++k) {
    const FuzzArg &f = c.args[static_cast<std::size_t>(k + 1)];
    if (f.cls == InputClass::Int32 && f.held > 0)
      *held_sizes[k] = f.ints[0];
  }
  return c;
}

} // namespace drovak::fuzz
