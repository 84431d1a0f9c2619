// Tabulation requests: keys by name, extents from the sizes, and the
// refusals of a request that cannot run.
#include "drovak/tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using drovak::TableKey;
using drovak::TableLayout;
using drovak::TableSpec;

// A small panel whose agent count, 100, matches no expected extent below, so an extent taken from
// it by mistake would show.
drovak::PanelSizes sizes() {
  drovak::PanelSizes z;
  z.n_agents = 100;
  z.n_periods = 7;
  z.n_levels = 4;
  z.n_sites = 3;
  z.n_groups = 5;
  return z;
}

TEST(TableRequest, KeysByNameAndTheirExtents) {
  // The period, level and group extents equal their sizes, but site has one more than n_sites: 3
  // sites give 4.
  const struct {
    const char *name;
    std::int64_t extent;
    bool needs_agent;
  } keys[] = {{"period", 7, false},     {"state", 6, false},
              {"next_state", 6, false}, {"exited", 2, false},
              {"level_a", 4, true},     {"level_b", 4, true},
              {"site", 4, true},        {"group", 5, true},
              {"joined", 2, true},      {"track_tried", 3, true}};
  // Ties the rows to the number of keys, so a new key fails here until it has a row.
  ASSERT_EQ(std::size(keys), static_cast<std::size_t>(drovak::kTableKeyCount));
  for (const auto &k : keys) {
    SCOPED_TRACE(k.name);
    const auto key = drovak::key_from_name(k.name);
    // Must stop the test on failure, since *key below is undefined for an empty optional.
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(drovak::key_name(*key), k.name);
    EXPECT_EQ(drovak::key_extent(*key, sizes()), k.extent);
    EXPECT_EQ(drovak::key_needs_agent(*key), k.needs_agent);
  }
  // Names match by exact case: "state" is a key and "State" is not.
  EXPECT_FALSE(drovak::key_from_name("State").has_value());
  EXPECT_FALSE(drovak::key_from_name("").has_value());
}

TEST(TableRequest, LayoutsOfAValidRequest) {
  std::vector<TableSpec> req(3);
  // The returned error is true on refusal, so ASSERT_FALSE means the spec was made.
  ASSERT_FALSE(
      drovak::make_table_spec("shares", {"period", "state"}, "", req[0]));
  ASSERT_FALSE(drovak::make_table_spec("value", {"period", "state"},
                                       "track_value", req[1]));
  ASSERT_FALSE(drovak::make_table_spec("total", {}, "", req[2]));
  EXPECT_EQ(req[1].measure, drovak::TableMeasure::sum_track_value);
  std::vector<TableLayout> layouts;
  ASSERT_FALSE(drovak::check_table_request(req, sizes(), layouts));
  ASSERT_EQ(layouts.size(), 3u);
  // Extents follow the order of the keys: 7 periods by 6 states give 42 cells.
  EXPECT_EQ(layouts[0].extents, (std::vector<std::int64_t>{7, 6}));
  EXPECT_EQ(layouts[0].cells, 42);
  EXPECT_EQ(layouts[2].cells, 1); // no keys: the total
}

TEST(TableRequest, Refusals) {
  // Each spec must be made without error, so that the refusals below come from
  // check_table_request. EXPECT is used because ASSERT returns without a value, which a lambda
  // returning a TableSpec cannot do.
  const auto spec = [](std::string name, std::vector<std::string> keys,
                       std::string sum = "") {
    TableSpec t;
    EXPECT_FALSE(drovak::make_table_spec(name, keys, sum, t));
    return t;
  };
  // One extent of 2147483647 is just under 2^31, and a second one multiplies the cells far past
  // it. The error names the key where that happens: level_b in the last case, before period is
  // reached.
  drovak::PanelSizes big = sizes();
  big.n_periods = 2147483647;
  big.n_levels = 2147483647;
  const struct {
    std::vector<TableSpec> request;
    drovak::PanelSizes z;
    std::string table, key, says;
  } cases[] = {
      {{spec("", {"state"})}, sizes(), "", "", "has no name"},
      {{spec("a", {"state"}), spec("a", {"period"})},
       sizes(),
       "a",
       "",
       "repeated"},
      {{spec("a", {"state", "period", "state"})},
       sizes(),
       "a",
       "state",
       "twice"},
      {{spec("a", {"period", "level_a"})}, big, "a", "level_a", "2^31"},
      {{spec("ok", {"state"}), spec("b", {"level_a", "level_b", "period"})},
       big,
       "b",
       "level_b",
       "2^31"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<TableLayout> layouts;
    const drovak::TableRequestError e =
        drovak::check_table_request(c.request, c.z, layouts);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.table, c.table);
    EXPECT_EQ(e.key, c.key);
    EXPECT_NE(e.text.find(c.says), std::string::npos) << e.text;
    // No layouts are left after a refusal, even in the last case, where the first table was valid.
    EXPECT_TRUE(layouts.empty());
  }

  TableSpec t;
  // An unknown key is refused already while the spec is made, without any sizes, and the message
  // lists the known names.
  drovak::TableRequestError e = drovak::make_table_spec("m", {"stat"}, "", t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.key, "stat");
  EXPECT_NE(e.text.find("known: period, state"), std::string::npos) << e.text;
  // level_a is a valid key but cannot be summed.
  e = drovak::make_table_spec("m", {"state"}, "level_a", t);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text.find("only track_value"), std::string::npos) << e.text;
}

} // namespace
