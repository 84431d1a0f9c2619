// The slice a state branch writes each field into: the per-period fields go
// to slice t and the carried fields to slice t+1, and debug builds stop a
// branch that writes a field through the other slice's writer.
#include "panel/call.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

namespace {

using namespace drovak;
using detail::ChunkRecords;
using detail::is_per_period;

constexpr Field kPerPeriod[] = {Field::track_value, Field::joined,
                                Field::period, Field::track_tried};
constexpr Field kCarried[] = {Field::agent_id, Field::state, Field::level_a,
                              Field::level_b,  Field::site,  Field::group};

TEST(SliceFields, PerPeriodAndCarriedSplitTheTenFields) {
  for (Field f : kPerPeriod)
    EXPECT_TRUE(is_per_period(f)) << field_name(f);
  for (Field f : kCarried)
    EXPECT_FALSE(is_per_period(f)) << field_name(f);
  EXPECT_EQ(std::size(kPerPeriod) + std::size(kCarried),
            static_cast<std::size_t>(kHistoryFields));
}

// A slot of a chunk, writing into the chunk's records at column 3.
struct SlotFixture {
  detail::Call call;
  detail::Period period;
  ChunkRecords records{};
  Fault fault;
  detail::ChunkDraws draws{};
  detail::CarriedFields held{};
  detail::Slot slot{call, period, 3, &records.field[0][3], fault, draws,
                    3,    held,   3};
};

TEST(SliceFields, EachWriterTakesOnlyItsOwnFields) {
  SlotFixture x;
  for (Field f : kPerPeriod)
    x.slot.set_cur(f, 6.5);
  for (Field f : kCarried)
    x.slot.set_next(f, 2.5);
  for (Field f : kPerPeriod)
    EXPECT_EQ(x.records.field[static_cast<int>(f) - 1][3], 6.5);
  for (Field f : kCarried)
    EXPECT_EQ(x.records.field[static_cast<int>(f) - 1][3], 2.5);
}

TEST(SliceFieldsDeathTest, AFieldWrittenThroughTheOtherSliceStops) {
#ifdef NDEBUG
  GTEST_SKIP() << "the checks are compiled into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SlotFixture x;
  for (Field f : kCarried)
    EXPECT_DEATH(x.slot.set_cur(f, 1.0), "is_per_period") << field_name(f);
  for (Field f : kPerPeriod)
    EXPECT_DEATH(x.slot.set_next(f, 1.0), "is_per_period") << field_name(f);
#endif
}

} // namespace
