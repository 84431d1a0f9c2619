// The fuzzers' reading of their byte strings: bytes front to back (every
// byte past the end reads 0, so any string decodes), and the code bytes
// that give sizes, element values and edge values.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace drovak::fuzz {

class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> b) : bytes_(b) {}
  bool done() const { return pos_ >= bytes_.size(); }
  std::uint8_t byte() { return done() ? 0 : bytes_[pos_++]; }
  std::uint16_t u16() {
    const std::uint16_t lo = byte();
    return static_cast<std::uint16_t>(lo | (byte() << 8));
  }
  std::uint64_t bits(int n_bytes) {
    std::uint64_t v = 0;
    for (int j = 0; j < n_bytes; ++j)
      v |= std::uint64_t{byte()} << (8 * j);
    return v;
  }
  // The bytes not read yet (empty at the end).
  std::span<const std::uint8_t> rest() const {
    return done() ? std::span<const std::uint8_t>{} : bytes_.subspan(pos_);
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A size byte: mostly lo..hi, the top eight codes the edge values.
std::int32_t size_from(std::uint8_t b, std::int32_t lo, std::int32_t hi);

// A double from a code byte: draws-like fractions, small whole numbers
// (states, levels, sites, groups) and the special values; 0xFF takes the
// raw bits from the next 8 bytes.
double double_from(Reader &r);

// An int32 from a code byte: rule values -1..2 and the edge values; 0xFF
// takes the raw bits from the next 4 bytes.
std::int32_t int_from(Reader &r);

// A double that a seed, a stream or a [first last] bound might hold: from a
// code byte, whole numbers 0..0xDF scaled by `scale` codes (below), the
// limits around 2^31 and 2^53, and values no bound accepts (negative,
// fractional, NaN, infinite); 0xFF takes the raw bits from the next 8
// bytes.
double whole_from(Reader &r);

} // namespace drovak::fuzz
