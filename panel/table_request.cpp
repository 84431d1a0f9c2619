// The keys of a tabulation request, their extents, and the request's checks.
#include "drovak/tables.hpp"

#include "drovak/checked_multiply.hpp"

#include <algorithm>
#include <array>

namespace drovak {

namespace {

// The order must match TableKey's enumerators: key_name indexes this array by a key's value, and
// key_from_name casts a position back to a key.
constexpr std::array<std::string_view, kTableKeyCount> kKeyNames = {
    "period",  "state", "next_state", "exited", "level_a",
    "level_b", "site",  "group",      "joined", "track_tried"};

// The key names, comma-separated, for messages.
std::string known_keys() {
  std::string all;
  for (std::string_view k : kKeyNames) {
    if (!all.empty())
      all.append(", ");
    all.append(k);
  }
  return all;
}

} // namespace

// Does no range check, so k must be one of the kTableKeyCount keys. The view covers a whole string
// literal, which is why tally_chunk can keep its data() as a fault's name.
std::string_view key_name(TableKey k) {
  return kKeyNames[static_cast<std::size_t>(k)];
}

// Matches exactly, case included; an empty or unknown name gives nullopt, which make_table_spec
// turns into an error.
std::optional<TableKey> key_from_name(std::string_view name) {
  for (std::size_t k = 0; k < kKeyNames.size(); ++k)
    if (kKeyNames[k] == name)
      return static_cast<TableKey>(k);
  return std::nullopt;
}

// A key added to TableKey falls to the default, so its tables leave out slots without an agent
// unless it is listed here.
bool key_needs_agent(TableKey k) {
  switch (k) {
  case TableKey::period:
  case TableKey::state:
  case TableKey::next_state:
  case TableKey::exited:
    return false;
  default:
    return true;
  }
}

// Counts the values a key can take, not its highest value: with n_sites = 3, site has 4 (0..3). A
// negative size counts as 0.
std::int64_t key_extent(TableKey k, const PanelSizes &z) {
  const auto at_least_0 = [](std::int32_t n) {
    return std::max<std::int64_t>(n, 0);
  };
  switch (k) {
  case TableKey::period:
    return at_least_0(z.n_periods);
  case TableKey::state:
  case TableKey::next_state:
    // Codes run from 0 to kNoAgentState, the last being the category of slots without an agent.
    return kNoAgentState + 1;
  case TableKey::exited:
  case TableKey::joined:
    return 2;
  case TableKey::level_a:
  case TableKey::level_b:
    return at_least_0(z.n_levels);
  case TableKey::site:
    return at_least_0(z.n_sites) + 1; // site 0: none
  case TableKey::group:
    return at_least_0(z.n_groups);
  case TableKey::track_tried:
    return 3;
  }
  return 0;
}

// Writes spec only on success. Repeated keys and empty names pass here and are caught by
// check_table_request.
TableRequestError make_table_spec(std::string name,
                                  const std::vector<std::string> &keys,
                                  std::string_view sum, TableSpec &spec) {
  TableSpec t;
  for (const std::string &k : keys) {
    const std::optional<TableKey> key = key_from_name(k);
    if (!key)
      return {name, k,
              "table '" + name + "' has an unknown key '" + k +
                  "' (known: " + known_keys() + ")"};
    t.keys.push_back(*key);
  }
  if (sum == "track_value")
    t.measure = TableMeasure::sum_track_value;
  else if (!sum.empty())
    return {name, "",
            "table '" + name + "' sums '" + std::string(sum) +
                "': only track_value can be summed"};
  // Moved only now, since the error returns above still read name.
  t.name = std::move(name);
  spec = std::move(t);
  return {};
}

// Stops at the first error in table order and leaves layouts untouched then.
TableRequestError check_table_request(const std::vector<TableSpec> &tables,
                                      const PanelSizes &z,
                                      std::vector<TableLayout> &layouts) {
  std::vector<TableLayout> out;
  out.reserve(tables.size());
  for (std::size_t j = 0; j < tables.size(); ++j) {
    const TableSpec &t = tables[j];
    if (t.name.empty())
      return {"", "", "table " + std::to_string(j + 1) + " has no name"};
    for (std::size_t i = 0; i < j; ++i)
      if (tables[i].name == t.name)
        return {t.name, "", "the table name '" + t.name + "' is repeated"};
    TableLayout layout;
    for (std::size_t a = 0; a < t.keys.size(); ++a) {
      const TableKey k = t.keys[a];
      if (std::find(t.keys.begin(), t.keys.begin() + static_cast<long>(a), k) !=
          t.keys.begin() + static_cast<long>(a))
        return {t.name, std::string(key_name(k)),
                "table '" + t.name + "' has the key '" +
                    std::string(key_name(k)) + "' twice"};
      const std::int64_t e = key_extent(k, z);
      // Extents stay in key order because plan_tables builds its strides from them, first key
      // fastest: extents 4 and 3 give strides 1 and 4. A zero extent passes the limit and leaves a
      // table without cells, which tally_chunk skips.
      layout.extents.push_back(e);
      // Extents are below 2^32 and the running product at most
      // kMaxTableCells, so the product cannot overflow; checked anyway.
      if (!checked_multiply(layout.cells, e, layout.cells) ||
          layout.cells > kMaxTableCells) // above the limit
        return {t.name, std::string(key_name(k)),
                "table '" + t.name + "' has more than 2^31 cells (up to key '" +
                    std::string(key_name(k)) + "')"};
    }
    out.push_back(std::move(layout));
  }
  layouts = std::move(out);
  return {};
}

} // namespace drovak
