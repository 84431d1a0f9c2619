// max_int and print_text.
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

// Records every write as one string, NUL bytes included.
struct Recorder {
  std::vector<std::string> writes;
  static void write(void *context, const char *bytes, std::size_t length) {
    static_cast<Recorder *>(context)->writes.emplace_back(bytes, length);
  }
  TextSink sink() { return TextSink{&Recorder::write, this}; }
};

std::vector<std::string> printed(std::string_view text) {
  Recorder r;
  print_text(r.sink(), text);
  return r.writes;
}

TEST(PrintText, LineFeedThenTheTextWithoutOuterSpaces) {
  const struct {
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
    const std::vector<std::string> expected{"\n", c.expected};
    EXPECT_EQ(printed(c.text), expected) << '"' << c.text << '"';
  }
}

TEST(PrintText, ReadsOnlyTheGivenLength) {
  // A text without a terminator inside a longer buffer.
  const char buffer[] = {' ', 'a', 'b', 'c', ' ', 'D', 'E', 'F'};
  EXPECT_EQ(printed(std::string_view(buffer, 5)),
            (std::vector<std::string>{"\n", "abc"}));
  EXPECT_EQ(printed(std::string_view(buffer, 1)),
            (std::vector<std::string>{"\n", ""}));
}

TEST(PrintText, LongTextsPrintWhole) {
  std::string body(3'000'000, 'x');
  for (std::size_t j = 0; j < body.size(); j += 997)
    body[j] = static_cast<char>('a' + j % 26);
  body[body.size() / 2] = ' ';
  const std::string text =
      std::string(70'000, ' ') + body + std::string(5, ' ');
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
  void TearDown() override { drovak::set_text_sink(TextSink{}); }
};

TEST_F(InstalledSink, PrintTextUsesTheInstalledSink) {
  Recorder r;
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
  drovak::set_text_sink(TextSink{});
  testing::internal::CaptureStdout();
  print_text(" hi ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nhi");
  EXPECT_TRUE(r.writes.empty());
}

} // namespace
