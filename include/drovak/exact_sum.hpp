// ExactSum: a sum of doubles kept exactly and rounded once, at the end.
//
// A finite double is m * 2^(s - 1074) with an integer m below 2^53 and s in
// 0..2045. The sum keeps the exact value as digits of 32 bits, digit k
// weighing 2^(32k - 1074), each held in an int64: an addition adds m's
// pieces (each below 2^33) into three neighbouring digits, and the carries
// are settled every 2^29 additions, long before a digit could overflow.
// Infinities and NaN are counted on the side.
//
// Two sums merge by adding digit by digit, which is integer addition: the
// rounded result is the same for any order of additions and any grouping of
// them into partial sums. It is the exact sum correctly rounded to the
// nearest double, ties to even (what math.fsum returns wherever fsum does
// not raise; an exact sum beyond the largest double gives an infinity where
// fsum reports an intermediate overflow).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace drovak {

class ExactSum {
public:
  // add -- x into the sum, exactly. NaN and infinities are counted apart;
  // zeros of either sign add nothing.
  void add(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased == 0x7ff) { // an infinity (no fraction) or NaN
      if ((bits & kFraction) != 0)
        ++nan_;
      else if ((bits >> 63) != 0)
        ++minus_inf_;
      else
        ++plus_inf_;
      return;
    }
    // Without branches from here: a run of values mixing zeros (or
    // subnormals) and normals, or both signs, mispredicts none.
    // Normal (biased above 0): the hidden bit, and s = biased - 1;
    // zeros and subnormals share s = 0.
    const auto normal = static_cast<std::uint64_t>(biased != 0);
    const std::uint64_t m = (bits & kFraction) | (normal << 52);
    const int s = biased - static_cast<int>(normal);
    const int k = s >> 5, r = s & 31;
    // m * 2^r < 2^84 in three digits: m's low 32 bits shifted (< 2^63) and
    // its high 21 bits shifted (< 2^52).
    const std::uint64_t low = (m & kDigitMask) << r;
    const std::uint64_t high = (m >> 32) << r;
    // Negated for a negative x: (d ^ -1) + 1 = -d; a positive one keeps d.
    const auto negative = static_cast<std::int64_t>(bits >> 63); // 0 or 1
    const auto sign = [negative](std::uint64_t d) {
      return (static_cast<std::int64_t>(d) ^ -negative) + negative;
    };
    const std::int64_t d0 = sign(low & kDigitMask);
    const std::int64_t d1 = sign((low >> 32) + (high & kDigitMask));
    const std::int64_t d2 = sign(high >> 32);
    digit_[k] += d0;
    digit_[k + 1] += d1;
    digit_[k + 2] += d2;
    if (++pending_ == kSettleEvery)
      settle();
  }

  // merge -- adds another sum's value into this one, exactly.
  //
  // Settled, a digit below the top one lies in [0, 2^32), and each addition
  // since moves it by less than 2^33: with p additions pending its size is
  // below (p + 1) * 2^33. The digits of sums with p and q pending add up to
  // digits below (p + q + 2) * 2^33, the bound of p + q + 1 pending; as
  // long as that stays below kSettleEvery they are added as they are.
  void merge(const ExactSum &other) {
    // Both counts are below kSettleEvery: no overflow.
    if (pending_ + other.pending_ + 1 < kSettleEvery) {
      for (int k = 0; k < kDigits; ++k)
        digit_[k] += other.digit_[k];
      pending_ += other.pending_ + 1;
    } else {
      ExactSum o = other;
      o.settle();
      settle();
      for (int k = 0; k < kDigits; ++k) // each digit below 2^32 in both
        digit_[k] += o.digit_[k];
      pending_ = 1; // digits up to 2^33 now, as after one addition
    }
    nan_ += other.nan_;
    plus_inf_ += other.plus_inf_;
    minus_inf_ += other.minus_inf_;
  }

  // value -- the sum rounded to the nearest double, ties to even: NaN when
  // a NaN was added or infinities of both signs; an infinity when one was
  // added or the exact sum rounds beyond the largest double; +0 for an
  // exact zero.
  double value() const {
    if (nan_ != 0 || (plus_inf_ != 0 && minus_inf_ != 0))
      return std::numeric_limits<double>::quiet_NaN();
    if (plus_inf_ != 0)
      return std::numeric_limits<double>::infinity();
    if (minus_inf_ != 0)
      return -std::numeric_limits<double>::infinity();
    ExactSum v = *this;
    v.settle();
    // Settled, every digit but the top one is in [0, 2^32); the top one
    // carries the sign.
    const bool negative = v.digit_[kDigits - 1] < 0;
    if (negative) {
      for (std::int64_t &d : v.digit_)
        d = -d;
      v.settle();
    }
    return negative ? -v.rounded() : v.rounded();
  }

  // The sum as kStateSize integers, for a host that carries a partial sum
  // between processes: the digits settled, then the counts of NaN, +inf
  // and -inf.
  static constexpr int kStateSize = 67 + 3;

  // save -- writes the state to out[0 .. kStateSize).
  void save(std::int64_t *out) const {
    ExactSum v = *this;
    v.settle();
    for (int k = 0; k < kDigits; ++k)
      out[k] = v.digit_[k];
    out[kDigits] = nan_;
    out[kDigits + 1] = plus_inf_;
    out[kDigits + 2] = minus_inf_;
  }

  // load -- the sum of a state that save wrote. Returns false (s untouched)
  // for a state save cannot have written: a digit below the top one outside
  // [0, 2^32), a top digit of 2^62 or more in size, or a negative count;
  // such a state could overflow a later merge.
  static bool load(const std::int64_t *in, ExactSum &s) {
    constexpr std::int64_t kTop = std::int64_t{1} << 62;
    ExactSum v;
    for (int k = 0; k < kDigits; ++k) {
      const std::int64_t d = in[k];
      // Lower digits: 0 <= d < 2^32; the top one: -2^62 < d < 2^62.
      if (k + 1 < kDigits ? (d < 0 || d > static_cast<std::int64_t>(kDigitMask))
                          : (d <= -kTop || d >= kTop))
        return false;
      v.digit_[k] = d;
    }
    for (int k = 0; k < 3; ++k)
      if (in[kDigits + k] < 0 || in[kDigits + k] >= kTop)
        return false;
    v.nan_ = in[kDigits];
    v.plus_inf_ = in[kDigits + 1];
    v.minus_inf_ = in[kDigits + 2];
    s = v;
    return true;
  }

private:
  static constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
  static constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
  static constexpr std::uint64_t kDigitMask = 0xffffffffu;
  // s / 32 reaches 63 and an addition writes up to two digits above it;
  // one more takes the carries out of those.
  static constexpr int kDigits = kStateSize - 3;
  static constexpr std::int64_t kSettleEvery = std::int64_t{1} << 29;

  // Carries each digit's excess (an arithmetic shift: floor division by
  // 2^32) into the next, leaving digits 0..kDigits-2 in [0, 2^32).
  void settle() {
    for (int k = 0; k + 1 < kDigits; ++k) {
      const std::int64_t carry = digit_[k] >> 32;
      digit_[k] &= static_cast<std::int64_t>(kDigitMask);
      digit_[k + 1] += carry;
    }
    pending_ = 0;
  }

  // Bit b (0-based, unit 2^-1074) of a settled, non-negative value.
  bool bit(int b) const {
    const int k = b >> 5;
    return k < kDigits &&
           ((static_cast<std::uint64_t>(digit_[k]) >> (b & 31)) & 1u) != 0;
  }

  // The settled, non-negative value rounded to a double.
  double rounded() const {
    int top = kDigits - 1; // the highest nonzero digit
    while (top >= 0 && digit_[top] == 0)
      --top;
    if (top < 0)
      return 0.0;
    // The top digit is below 2^63 (it counts carries only), the others
    // below 2^32.
    const int width =
        32 * top + std::bit_width(static_cast<std::uint64_t>(digit_[top]));
    if (width <= 53) { // exact: at most two digits, no rounding
      std::uint64_t m = 0;
      for (int k = top; k >= 0; --k)
        m = (m << 32) | static_cast<std::uint64_t>(digit_[k]);
      return std::ldexp(static_cast<double>(m), -1074);
    }
    // 53 bits from the top, then the bit below them and whether any lower
    // bit is set.
    const int shift = width - 53;
    std::uint64_t m = 0;
    for (int b = width - 1; b >= shift; --b)
      m = (m << 1) | (bit(b) ? 1u : 0u);
    const bool half = bit(shift - 1);
    bool below = false;
    for (int b = shift - 2; b >= 0 && !below; --b)
      below = bit(b);
    if (half && (below || (m & 1u) != 0)) // above half, or a tie to even
      ++m;
    // m may now be 2^53: still exact as a double. ldexp gives an infinity
    // when the value lies beyond the largest double.
    return std::ldexp(static_cast<double>(m), shift - 1074);
  }

  std::array<std::int64_t, kDigits> digit_{};
  std::int64_t pending_ = 0; // additions since the last settle
  std::int64_t nan_ = 0, plus_inf_ = 0, minus_inf_ = 0;
};

} // namespace drovak
