// max_int, print_text and checked_multiply.
#include "drovak/checked_multiply.hpp"
#include "drovak/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using drovak::max_int;
using drovak::print_text;
using drovak::TextSink;

using namespace std::string_literals;

// The rows at the int32 limits catch a comparison made by subtracting, since hi - lo does not fit
// the type. The row {-1, 0, 0} catches an unsigned one, where -1 would rank highest and be
// returned.
TEST(MaxInt, SignedComparison) {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  const struct {
    std::int32_t a, b, expected;
  } cases[] = {
      {-3, 2, 2},   {2, -3, 2},   {5, 5, 5},    {-1, 0, 0},
      {lo, hi, hi}, {hi, lo, hi}, {lo, lo, lo}, {lo, -1, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(max_int(c.a, c.b), c.expected) << c.a << ", " << c.b;
}

// Both forms of the checked product: the one the compiler builds (its
// overflow builtin where it has one) and the division form MSVC uses, so the
// latter is checked on every compiler. A refused product leaves out as it
// was.
template <class T, class Cases> void expect_products(const Cases &cases) {
  // T has to be named by the caller because the cases' unnamed struct gives nothing to deduce it
  // from. Each row needs a, b, fits and product, and product is ignored where fits is false.
  for (const auto &c : cases) {
    for (bool portable : {false, true}) {
      // No accepted row has the product 7, so this start value shows both a refused call that
      // wrote to out and an accepted call that did not.
      T out = 7;
      const bool fits =
          portable ? drovak::detail::checked_multiply_portable(c.a, c.b, out)
                   : drovak::checked_multiply(c.a, c.b, out);
      EXPECT_EQ(fits, c.fits)
          << c.a << " * " << c.b << " portable " << portable;
      EXPECT_EQ(out, c.fits ? c.product : 7) << c.a << " * " << c.b;
    }
  }
}

TEST(CheckedMultiply, SignedProductsAtTheLimits) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t two31 = std::int64_t{1} << 31;
  constexpr std::int64_t two32 = std::int64_t{1} << 32;
  // The last value whose square fits: root * root is accepted below, and (root + 1) * (root + 1)
  // is refused.
  constexpr std::int64_t root = 3'037'000'499; // floor(sqrt(hi))
  // Refused rows hold 0 as their product, so the table itself never computes an overflowing value.
  // The range is lopsided, lo being -hi - 1: hi * -1 fits, while lo * -1 would be 2^63, one above
  // hi. A check by division must also avoid lo / -1, which overflows in the same way.
  const struct {
    std::int64_t a, b;
    bool fits;
    std::int64_t product;
  } cases[] = {
      {0, 0, true, 0},
      {0, lo, true, 0},
      {lo, 0, true, 0},
      {hi, 0, true, 0},
      {hi, 1, true, hi},
      {1, lo, true, lo},
      {lo, 1, true, lo},
      {hi, -1, true, -hi},
      {-1, hi, true, -hi},
      {lo, -1, false, 0},
      {-1, lo, false, 0},
      {lo, 2, false, 0},
      {2, lo, false, 0},
      {lo, -2, false, 0},
      {hi, 2, false, 0},
      {-hi, -2, false, 0},
      {two32, two31, false, 0},  // 2^63: one above hi
      {-two32, two31, true, lo}, // -2^63: exactly lo
      {two32, -two31, true, lo},
      {-two32, -two31, false, 0},
      {two32 - 1, two31, true, hi - two31 + 1},
      {root, root, true, root * root},
      {root + 1, root + 1, false, 0},
      {-root, root, true, -(root * root)},
      {-(root + 1), -(root + 1), false, 0},
      {-(root + 1), root + 1, false, 0},
      {50'000, 46'341, true, 2'317'050'000}, // above the int32 range
  };
  expect_products<std::int64_t>(cases);
}

TEST(CheckedMultiply, UnsignedProductsAtTheLimits) {
  constexpr std::uint64_t hi = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t two32 = std::uint64_t{1} << 32;
  // The rows with hi / 10 sit on either side of the limit: hi ends in 5, so hi / 10 * 10 is five
  // below it and fits, while one more ten is five above it and is refused.
  const struct {
    std::uint64_t a, b;
    bool fits;
    std::uint64_t product;
  } cases[] = {
      {0, hi, true, 0},
      {hi, 0, true, 0},
      {hi, 1, true, hi},
      {1, hi, true, hi},
      {hi, 2, false, 0},
      {two32, two32, false, 0},
      {two32 - 1, two32 + 1, true, hi}, // 2^64 - 1
      {two32, two32 - 1, true, hi - two32 + 1},
      {two32 + 1, two32 + 1, false, 0},
      {hi / 10, 10, true, hi / 10 * 10},
      {hi / 10 + 1, 10, false, 0},
  };
  expect_products<std::uint64_t>(cases);
}

// Records every write as one string, NUL bytes included.
struct Recorder {
  // One entry for each call of write, so comparing the whole vector checks how the output is split
  // into calls as well as its bytes.
  std::vector<std::string> writes;
  static void write(void *context, const char *bytes, std::size_t length) {
    static_cast<Recorder *>(context)->writes.emplace_back(bytes, length);
  }
  // The sink holds a bare pointer to this recorder, which must therefore stay alive and in place
  // for as long as the sink can be written to.
  TextSink sink() { return TextSink{&Recorder::write, this}; }
};

std::vector<std::string> printed(std::string_view text) {
  Recorder r;
  print_text(r.sink(), text);
  return r.writes;
}

TEST(PrintText, LineFeedThenTheTextWithoutOuterSpaces) {
  const struct {
    // std::string rather than const char *, because building from a plain pointer would cut the
    // rows with NUL bytes at the first one. Those rows use the s suffix for the same reason.
    std::string text, expected;
  } cases[] = {
      {"  ab  ", "ab"},
      {"ab", "ab"},
      {"   ab", "ab"},
      {"ab   ", "ab"},
      {" a  b ", "a  b"}, // inner spaces stay
      {"    ", ""},
      {" ", ""},
      {"", ""},
      // Only code 32 counts as a space.
      {"\tab \t", "\tab \t"},
      {"\n x \n", "\n x \n"},
      // NUL bytes are ordinary bytes and print whole.
      {"  a\0b  "s, "a\0b"s},
      {" \0 "s, "\0"s},
      {"\0\0"s, "\0\0"s},
  };
  for (const auto &c : cases) {
    // Two writes are expected for every row. A text of spaces alone still gives the second write,
    // with length 0.
    const std::vector<std::string> expected{"\n", c.expected};
    EXPECT_EQ(printed(c.text), expected) << '"' << c.text << '"';
  }
}

TEST(PrintText, ReadsOnlyTheGivenLength) {
  // A text without a terminator inside a longer buffer.
  const char buffer[] = {' ', 'a', 'b', 'c', ' ', 'D', 'E', 'F'};
  // The view covers " abc " only, so the D after it must not show up. With length 1, below, the
  // view is a single space and nothing is left to print.
  EXPECT_EQ(printed(std::string_view(buffer, 5)),
            (std::vector<std::string>{"\n", "abc"}));
  EXPECT_EQ(printed(std::string_view(buffer, 1)),
            (std::vector<std::string>{"\n", ""}));
}

TEST(PrintText, LongTextsPrintWhole) {
  std::string body(3'000'000, 'x');
  // Letters at steps of 997 break up the run of x, so that a lost or repeated stretch is likely to
  // change the text. Neither end of body is a space, so trimming must give back exactly body.
  for (std::size_t j = 0; j < body.size(); j += 997)
    body[j] = static_cast<char>('a' + j % 26);
  // A space in the middle, which trimming from either end must not stop at or remove.
  body[body.size() / 2] = ' ';
  const std::string text =
      std::string(70'000, ' ') + body + std::string(5, ' ');
  // Two entries mean that all 3,000,000 bytes arrive in a single write.
  EXPECT_EQ(printed(text), (std::vector<std::string>{"\n", body}));
  EXPECT_EQ(printed(std::string(100'000, ' ')),
            (std::vector<std::string>{"\n", ""}));
}

TEST(PrintText, SinkWithoutWriteRoutinePrintsNothing) {
  print_text(TextSink{}, "  ab  "); // must simply return
}

TEST(PrintText, StandardOutputSink) {
  testing::internal::CaptureStdout();
  print_text(drovak::stdout_text_sink(), "  a\0b  "s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\na\0b"s);
}

// The installed sink is process-wide: every test here puts the standard
// output sink back, whatever it installed.
class InstalledSink : public ::testing::Test {
protected:
  // Runs even when an assertion ends the test body early. The recorders are locals of that body,
  // so a sink left installed would point at a dead object when a later test prints.
  void TearDown() override { drovak::set_text_sink(TextSink{}); }
};

TEST_F(InstalledSink, PrintTextUsesTheInstalledSink) {
  Recorder r;
  // set_text_sink returns the sink it replaces. The check below relies on standard output being
  // installed when the test starts, which TearDown keeps true between these tests.
  const TextSink before = drovak::set_text_sink(r.sink());
  EXPECT_EQ(before.write, drovak::stdout_text_sink().write);
  print_text("  ab  ");
  print_text("");
  EXPECT_EQ(r.writes, (std::vector<std::string>{"\n", "ab", "\n", ""}));
  // Replacing it hands the recorder back.
  const TextSink replaced = drovak::set_text_sink(TextSink{});
  EXPECT_EQ(replaced.write, &Recorder::write);
  EXPECT_EQ(replaced.context, &r);
}

TEST_F(InstalledSink, ScopedSinkPutsThePreviousOneBack) {
  Recorder outer, inner;
  drovak::set_text_sink(outer.sink());
  {
    // The object needs a name: an unnamed temporary would end at the semicolon, and "in" would go
    // to outer. The closing brace puts outer back before "out" is printed.
    const drovak::ScopedTextSink scoped(inner.sink());
    print_text("in");
  }
  print_text("out");
  EXPECT_EQ(inner.writes, (std::vector<std::string>{"\n", "in"}));
  EXPECT_EQ(outer.writes, (std::vector<std::string>{"\n", "out"}));
}

TEST_F(InstalledSink, NullSinkRestoresStandardOutput) {
  Recorder r;
  drovak::set_text_sink(r.sink());
  // The empty sink displaces the recorder, so the text must reach standard output and r must stay
  // empty.
  drovak::set_text_sink(TextSink{});
  testing::internal::CaptureStdout();
  print_text(" hi ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nhi");
  EXPECT_TRUE(r.writes.empty());
}

} // namespace
