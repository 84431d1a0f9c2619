// The argument table: numbering, element types and shapes of the 47 arguments.
#include "drovak/panel.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

namespace {

using namespace drovak;

// Entry k must carry number k + 1, because the other tests look an argument up by its zero-based
// index and then rely on its number.
TEST(ArgumentTable, NumbersAreOneToFortySevenInOrder) {
  std::set<std::string_view> names;
  for (int k = 0; k < kArgumentCount; ++k) {
    EXPECT_EQ(kArguments[k].number, k + 1);
    names.insert(kArguments[k].name);
  }
  // A set drops duplicates, so a size of 47 means at least 47 entries with different names; one
  // repeated name among 47 would give 46.
  EXPECT_EQ(names.size(), 47u);
}

TEST(ArgumentTable, ElementTypes) {
  // int32: the sizes (n_agents to n_groups) and the rule, acceptance and
  // admission tables (rule0_track to accept4_t1); double: the others.
  auto within = [](const ArgumentInfo &a, Arg first, Arg last) {
    // Both ends are included, and the test compares argument numbers, so a block stays correct
    // only while its members are numbered consecutively.
    return a.number >= arg_number(first) && a.number <= arg_number(last);
  };
  for (const ArgumentInfo &a : kArguments) {
    const bool int32 = within(a, Arg::n_agents, Arg::n_groups) ||
                       within(a, Arg::rule0_track, Arg::accept4_t1);
    EXPECT_EQ(a.type, int32 ? ElementType::Int32 : ElementType::Double)
        << a.name;
  }
}

// In several pairs the t2 table comes before its t1 twin, such as chance0_t2 at 25 and chance0_t1
// at 26. Both hold doubles and are indexed alike, so the element type test would not notice an
// exchange.
TEST(ArgumentTable, PositionsThatAreEasyToSwap) {
  // The positions callers pass are fixed: each named argument at its number
  // in the enumeration and in the table.
  struct Expect {
    Arg arg;
    int number;
    const char *name;
  } cases[] = {{Arg::init_history, 1, "init_history"},
               {Arg::u_exit, 8, "u_exit"},
               {Arg::u_group, 15, "u_group"},
               {Arg::p_drop, 21, "p_drop"},
               {Arg::site_cdf, 22, "site_cdf"},
               {Arg::chance0_t2, 25, "chance0_t2"},
               {Arg::chance0_t1, 26, "chance0_t1"},
               {Arg::chance4_t2, 29, "chance4_t2"},
               {Arg::chance4_t1, 30, "chance4_t1"},
               {Arg::accept0_t2, 32, "accept0_t2"},
               {Arg::admit_t2, 33, "admit_t2"},
               {Arg::accept0_t1, 34, "accept0_t1"},
               {Arg::admit_t1, 35, "admit_t1"},
               {Arg::accept3_t1, 41, "accept3_t1"},
               {Arg::accept3_t2, 43, "accept3_t2"},
               {Arg::accept4_t2, 45, "accept4_t2"},
               {Arg::accept4_t1, 47, "accept4_t1"}};
  for (const Expect &e : cases) {
    EXPECT_EQ(arg_number(e.arg), e.number) << e.name;
    EXPECT_EQ(arg_index(e.arg), static_cast<std::size_t>(e.number - 1));
    EXPECT_EQ(kArguments[arg_index(e.arg)].name, e.name);
  }
}

TEST(ArgumentTable, ShapesInTermsOfTheSizes) {
  // In order: 5 agents, 3 periods, regime end 2, 4 levels, 6 sites, 2 groups.
  const PanelSizes z{5, 3, 2, 4, 6, 2};
  auto numel = [&](const ArgumentInfo &a) {
    std::int64_t n = 1;
    // A scalar has rank 0, so the loop does not run and the count stays 1.
    for (int d = 0; d < a.shape.rank; ++d)
      n *= extent_size(a.shape.dims[d], z);
    return n;
  };
  auto info = [](Arg a) -> const ArgumentInfo & {
    return kArguments[arg_index(a)];
  };
  // The last factor is n_periods + 1 = 4, since the history holds the initial slice as well as one
  // per period.
  EXPECT_EQ(numel(info(Arg::init_history)), 5 * 10 * 4);
  EXPECT_EQ(numel(info(Arg::u_exit)), 5 * 3);
  EXPECT_EQ(numel(info(Arg::site_cdf)), 6 * 6);
  EXPECT_EQ(numel(info(Arg::value_t1)), 4 * 4 * 6 * 2);
  EXPECT_EQ(numel(info(Arg::chance0_t2)), 4 * 4 * 2 * 3);
  EXPECT_EQ(numel(info(Arg::admit_t2)), 4 * 4 * 6 * 2 * 3);
  // Levels a and b, current site, group, candidate site and period: 3456 elements, with the site
  // count entering twice.
  EXPECT_EQ(numel(info(Arg::accept3_t1)), 4 * 4 * 6 * 2 * 6 * 3);
  EXPECT_EQ(info(Arg::n_agents).shape.rank, 0);
  // A negative period count is taken as 0 before the 1 is added, so the initial slice remains; a
  // negative agent count gives an empty extent.
  EXPECT_EQ(extent_size(Extent::T1, PanelSizes{0, -4, 0, 0, 0, 0}), 1);
  EXPECT_EQ(extent_size(Extent::N, PanelSizes{-2, 0, 0, 0, 0, 0}), 0);
}

TEST(ArgumentViews, FromDataAddressesInArgumentOrder) {
  // The array only lends 47 distinct addresses. The checks compare pointers and read no element,
  // so int32 arguments may point at doubles here.
  static const double d[kArgumentCount] = {};
  const void *data[kArgumentCount];
  for (int k = 0; k < kArgumentCount; ++k)
    data[k] = &d[k];
  const PanelInputs in = inputs_from_data(data);
  EXPECT_EQ(static_cast<const void *>(in.init_history),
            &d[arg_index(Arg::init_history)]);
  EXPECT_EQ(static_cast<const void *>(in.n_agents),
            &d[arg_index(Arg::n_agents)]);
  EXPECT_EQ(static_cast<const void *>(in.chance0_t2),
            &d[arg_index(Arg::chance0_t2)]);
  // Argument 47 sits at index 46, the end of the array, so a shift by one anywhere before it would
  // show here.
  EXPECT_EQ(static_cast<const void *>(in.accept4_t1),
            &d[arg_index(Arg::accept4_t1)]);
}

} // namespace
