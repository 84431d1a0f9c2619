// The argument table: numbering, element types and shapes of the 47 arguments.
#include "drovak/panel.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace drovak;

TEST(ArgumentTable, NumbersAreOneToFortySevenInOrder) {
  std::set<std::string_view> names;
  for (int k = 0; k < kArgumentCount; ++k) {
    EXPECT_EQ(kArguments[k].number, k + 1);
    names.insert(kArguments[k].name);
  }
  EXPECT_EQ(names.size(), 47u);
}

TEST(ArgumentTable, ElementTypes) {
  // int32: arguments 2 to 7 and 31 to 47; double: the others.
  for (const ArgumentInfo &a : kArguments) {
    const bool int32 =
        (a.number >= 2 && a.number <= 7) || (a.number >= 31 && a.number <= 47);
    EXPECT_EQ(a.type, int32 ? ElementType::Int32 : ElementType::Double)
        << a.name;
  }
}

TEST(ArgumentTable, PositionsThatAreEasyToSwap) {
  struct Expect {
    int number;
    const char *name;
  } cases[] = {{1, "init_history"}, {8, "u_exit"},      {15, "u_group"},
               {21, "p_drop"},      {22, "site_cdf"},   {25, "chance0_t2"},
               {26, "chance0_t1"},  {29, "chance4_t2"}, {30, "chance4_t1"},
               {32, "accept0_t2"},  {33, "admit_t2"},   {34, "accept0_t1"},
               {35, "admit_t1"},    {41, "accept3_t1"}, {43, "accept3_t2"},
               {45, "accept4_t2"},  {47, "accept4_t1"}};
  for (const Expect &e : cases)
    EXPECT_EQ(kArguments[e.number - 1].name, e.name);
}

TEST(ArgumentTable, ShapesInTermsOfTheSizes) {
  const PanelSizes z{5, 3, 2, 4, 6, 2};
  auto numel = [&](const ArgumentInfo &a) {
    std::int64_t n = 1;
    for (int d = 0; d < a.shape.rank; ++d)
      n *= extent_size(a.shape.dims[d], z);
    return n;
  };
  EXPECT_EQ(numel(kArguments[0]), 5 * 10 * 4);             // init_history
  EXPECT_EQ(numel(kArguments[7]), 5 * 3);                  // u_exit
  EXPECT_EQ(numel(kArguments[21]), 6 * 6);                 // site_cdf
  EXPECT_EQ(numel(kArguments[22]), 4 * 4 * 6 * 2);         // value_t1
  EXPECT_EQ(numel(kArguments[24]), 4 * 4 * 2 * 3);         // chance0_t2
  EXPECT_EQ(numel(kArguments[32]), 4 * 4 * 6 * 2 * 3);     // admit_t2
  EXPECT_EQ(numel(kArguments[40]), 4 * 4 * 6 * 2 * 6 * 3); // accept3_t1
  EXPECT_EQ(kArguments[1].shape.rank, 0);                  // n_agents
  EXPECT_EQ(extent_size(Extent::T1, PanelSizes{0, -4, 0, 0, 0, 0}), 1);
  EXPECT_EQ(extent_size(Extent::N, PanelSizes{-2, 0, 0, 0, 0, 0}), 0);
}

TEST(ArgumentViews, FromDataAddressesInArgumentOrder) {
  static const double d[47] = {};
  const void *data[47];
  for (int k = 0; k < 47; ++k)
    data[k] = &d[k];
  const PanelInputs in = inputs_from_data(data);
  EXPECT_EQ(static_cast<const void *>(in.init_history), &d[0]);
  EXPECT_EQ(static_cast<const void *>(in.n_agents), &d[1]);
  EXPECT_EQ(static_cast<const void *>(in.chance0_t2), &d[24]);
  EXPECT_EQ(static_cast<const void *>(in.accept4_t1), &d[46]);
}

} // namespace
