// Tabulation requests: named tables of counts (or sums of track_value) over
// keys of a slot and period, and their layout.
//
// A key is read per slot and period t:
//   period       t (1..T), at index t - 1
//   state        the state of slice t: codes 0..4 at their own index, any
//                other value (no agent in the slot) at index 5
//   next_state   the same of slice t+1
//   exited       1 when slice t+1 holds another agent_id than slice t
//   level_a, level_b, site, group
//                the field of slice t, 1..L (1..L, 0..S, 1..G) at index
//                value - 1 (value - 1, value, value - 1)
//   joined       the record of period t, 0 or 1
//   track_tried  the record of period t, 0, 1 or 2
// A slot with no agent has a state but no levels, site or group: it counts
// in tables whose keys are only period, state, next_state and exited, and
// in no other.
//
// A table's cells are laid out column-major over its keys in the order
// given (the first key fastest), each axis 0-based over its extent.
#pragma once

#include "drovak/exact_sum.hpp"
#include "drovak/panel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovak {

enum class TableKey : std::uint8_t {
  period,
  state,
  next_state,
  exited,
  level_a,
  level_b,
  site,
  group,
  joined,
  track_tried,
};
inline constexpr int kTableKeyCount = 10;

// What a table adds up over its slots and periods.
enum class TableMeasure : std::uint8_t {
  count,           // slot-periods, int64
  sum_track_value, // the track_value record of period t, float64, exact
};

// The index of the "no agent" state category.
inline constexpr std::int64_t kNoAgentState = 5;

// key_name -- the key's name as requests spell it ("next_state").
std::string_view key_name(TableKey k);

// key_from_name -- the key of a name; none for an unknown name.
std::optional<TableKey> key_from_name(std::string_view name);

// key_needs_agent -- whether the key reads a field that a slot without an
// agent does not have (levels, site, group, joined, track_tried).
bool key_needs_agent(TableKey k);

// key_extent -- the number of values of a key for a call of sizes z (sizes
// below 0 count as 0): T, 6, 6, 2, L, L, S + 1, G, 2, 3.
std::int64_t key_extent(TableKey k, const PanelSizes &z);

// One requested table.
struct TableSpec {
  std::string name;
  std::vector<TableKey> keys;
  TableMeasure measure = TableMeasure::count;
};

// The cells of one table for a call's sizes.
struct TableLayout {
  std::vector<std::int64_t> extents; // one per key
  std::int64_t cells = 1;            // their product
};

// A refusal of a request: the table (and key) it concerns and a sentence.
struct TableRequestError {
  std::string table;
  std::string key; // empty when no key is concerned
  std::string text;
  explicit operator bool() const { return !text.empty(); }
};

// make_table_spec -- a table from names, as every host spells it.
//
// Inputs:  name  the table's name
//          keys  key names (key_from_name)
//          sum   "" to count, "track_value" to sum track_value
// Outputs: spec  the table (written when there is no error)
// Returns: a refusal naming the table and the unknown key or measure.
TableRequestError make_table_spec(std::string name,
                                  const std::vector<std::string> &keys,
                                  std::string_view sum, TableSpec &spec);

// The largest number of cells a table may have: its cells and its partial
// copies per worker must be addressable with room to spare.
inline constexpr std::int64_t kMaxTableCells = std::int64_t{1} << 31;

// check_table_request -- whether a request can be run for sizes z.
//
// Inputs:  tables  the request, in its order
//          z       the call's sizes
// Outputs: layouts one layout per table (written when there is no error)
// Returns: the first refusal in table order: an empty or repeated table
//          name, a key repeated within a table, or a table of more than
//          kMaxTableCells cells (its product checked, never overflowing).
//          A table with no keys has one cell (the total).
TableRequestError check_table_request(const std::vector<TableSpec> &tables,
                                      const PanelSizes &z,
                                      std::vector<TableLayout> &layouts);

// The tables of a call, in the request's order: table j's cells in
// counts[j] (a count) or sums[j] (a sum, each cell correctly rounded), the
// other left empty.
// exact_sums[j] holds a sum table's cells unrounded, so that the tables of
// the ranges of a panel (its shards) add up exactly: merge them cell by
// cell, then round once with value().
struct TableResults {
  std::vector<TableLayout> layouts;
  std::vector<std::vector<std::int64_t>> counts;
  std::vector<std::vector<double>> sums;
  std::vector<std::vector<ExactSum>> exact_sums;
};

// tabulate_panel -- one run of the panel that returns its tables alone.
//
// Inputs:  in       the 47 arguments (as for simulate_panel)
//          tables   the request (check_table_request)
//          options  threads, draws, range and cancellation as for
//                   simulate_panel (its table fields are ignored)
// Outputs: out      the tables; every table is the same for any thread
//                   count and block size, and the tables of the ranges of a
//                   panel add up to the whole panel's
// Returns: an empty Fault, or the first in (period, slot) order: the
//          simulation's own, or a table_key fault (a key of an agent's
//          field outside its values), or table_request for a request
//          check_table_request refuses. No history is allocated: the
//          memory is a few dozen bytes per slot of a worker's blocks and
//          the tables, once per worker.
Fault tabulate_panel(const PanelInputs &in,
                     const std::vector<TableSpec> &tables, TableResults &out,
                     const SimulationOptions &options = {});

} // namespace drovak
