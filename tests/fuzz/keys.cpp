// key_from and key_value (keys.hpp).
#include "fuzz/keys.hpp"

#include "host_dims.hpp"

#include <cmath>
#include <limits>

namespace drovak::fuzz {

using gateway::InputClass;

// Decodes one key argument from the reader: the class comes from the low two bits of form, then
// the optional mutation, the storage and the value, in that order. key_value then judges the
// finished argument.
FuzzArg key_from(Reader &r, int form, bool mutation) {
  FuzzArg k;
  k.dims = {1, 1};
  switch (form & 3) {
  case 2:
    k.cls = InputClass::UInt64;
    k.class_name = "uint64";
    break;
  case 3:
    k.cls = InputClass::Other;
    k.class_name = "single";
    break;
  default:
    k.cls = InputClass::Double;
    k.class_name = "double";
    break;
  }
  if (mutation) {
    // Two declarators in one statement are initialised left to right, so kind takes the first
    // byte.
    const std::uint8_t kind = r.byte(), param = r.byte();
    mutate(k, kind, param);
  }
  allocate(k, nullptr, 0, false);
  // With no element held there is nowhere to write, and no value byte is consumed.
  if (k.held == 0)
    return k;
  if (k.cls == InputClass::UInt64) {
    const std::uint8_t b = r.byte();
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Indexed by b - 0xF0, so 0xF2 gives 2^63 and 0xFE the last entry, 12345.
    const std::uint64_t edges[15] = {kMax,
                                     kMax - 1,
                                     std::uint64_t{1} << 63,
                                     (std::uint64_t{1} << 63) - 1,
                                     std::uint64_t{1} << 62,
                                     (std::uint64_t{1} << 53) + 1,
                                     std::uint64_t{1} << 53,
                                     std::uint64_t{1} << 32,
                                     0xFFFFFFFFu,
                                     0x9E3779B97F4A7C15u,
                                     0,
                                     1,
                                     2,
                                     1u << 31,
                                     12345};
    if (b == 0xFF) // the raw bits
      k.words[0] = r.bits(8);
    else if (b >= 0xF0) // above: an edge value
      k.words[0] = edges[b - 0xF0];
    else
      k.words[0] = b;
  } else if (k.cls == InputClass::Int32) {
    // The switch never picks Int32, so form alone does not lead here.
    k.ints[0] = r.byte();
  } else {
    k.doubles[0] = whole_from(r);
  }
  return k;
}

std::optional<std::uint64_t> key_value(const FuzzArg &k) {
  // An empty count also compares unequal to 1, so negative or overflowing dimensions are rejected;
  // held guards the element reads below.
  if (k.complex || k.sparse || test::count_of(k.dims) != 1 || k.held < 1)
    return std::nullopt;
  if (k.cls == InputClass::UInt64)
    return k.words[0];
  if (k.cls != InputClass::Double)
    return std::nullopt;
  const double x = k.doubles[0];
  // 0 <= x <= 2^53 and whole (false for NaN).
  if (!(x >= 0.0 && x <= 0x1p53 && x == std::floor(x)))
    return std::nullopt;
  // The range check makes this cast exact; -0.0 passes it and gives 0.
  return static_cast<std::uint64_t>(x);
}

} // namespace drovak::fuzz
