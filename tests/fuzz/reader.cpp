// The fuzzers' code bytes (reader.hpp).
#include "fuzz/reader.hpp"

namespace drovak::fuzz {

namespace {

constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

} // namespace

// A size byte: mostly lo..hi, the top eight codes the edge values.
std::int32_t size_from(std::uint8_t b, std::int32_t lo, std::int32_t hi) {
  constexpr std::int32_t edges[8] = {
      0, -1, -2, kInt32Min, kInt32Max, kInt32Max - 1, 1 << 16, 1 << 30};
  if (b >= 0xF8) // above: an edge value
    return edges[b - 0xF8];
  return lo + b % (hi - lo + 1);
}

// A double from a code byte: draws-like fractions, small whole numbers
// (states, levels, sites, groups) and the special values.
double double_from(Reader &r) {
  const std::uint8_t b = r.byte();
  if (b == 0xFF)
    return std::bit_cast<double>(r.bits(8));
  if (b >= 0xF0) { // the special values
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double special[15] = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        inf,
        -inf,
        -0.0,
        0.0,
        1.0,
        0.5,
        1e308,
        -1e308,
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(),
        0.99999999999999989, // the largest double below 1
        1.0000000000000002,  // the smallest above 1
        9007199254740992.0}; // 2^53
    return special[b - 0xF0];
  }
  if (b < 0x80) // below: a fraction in [0, 1]
    return b / 127.0;
  return static_cast<double>((b - 0x80) % 12) - 1.0; // -1 .. 10
}

// An int32 from a code byte: rule values -1..2 and the edge values.
std::int32_t int_from(Reader &r) {
  const std::uint8_t b = r.byte();
  if (b == 0xFF)
    return std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(r.bits(4)));
  if (b >= 0xF8) { // above: the edge values
    constexpr std::int32_t edge[7] = {kInt32Min, kInt32Max, -1, 0, 1, 100, 3};
    return edge[b - 0xF8];
  }
  return b % 4 - 1;
}

double whole_from(Reader &r) {
  const std::uint8_t b = r.byte();
  if (b == 0xFF)
    return std::bit_cast<double>(r.bits(8));
  if (b < 0x40) // below: small whole numbers
    return b;
  if (b < 0xC0) // below: multiples of 2^24 up to 2^31
    return static_cast<double>(std::int64_t{b - 0x40} << 24);
  if (b < 0xE0) // below: the int32 limit and just under it
    return 2147483647.0 - (b - 0xC0);
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double special[31] = {2147483648.0, // 2^31, one past the int32 limit
                              2147483649.0, // 2^31 + 1
                              0x1p53,       // 2^53, the largest whole seed
                              0x1p53 - 1.0, // 2^53 - 1
                              0x1p53 + 2.0, // above 2^53
                              0x1p62,       // 2^62
                              0x1p63,       // 2^63, beyond int64
                              0x1p64,       // 2^64, beyond uint64
                              -1.0,
                              -0.0,
                              0.5,
                              1.5,
                              2147483646.5,
                              std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::quiet_NaN(),
                              inf,
                              -inf,
                              1e300,
                              -1e300,
                              std::numeric_limits<double>::denorm_min(),
                              0x1p52 + 0.5, // not a double: rounds to 2^52
                              4503599627370497.0, // 2^52 + 1
                              1e15,
                              1e10,
                              65536.0,
                              1.0,
                              2.0,
                              3.0,
                              1000.0,
                              4294967296.0, // 2^32
                              std::numeric_limits<double>::max()};
  return special[b - 0xE0];
}

} // namespace drovak::fuzz
