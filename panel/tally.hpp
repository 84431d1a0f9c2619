// Tables filled while the panel runs: what is fixed for a call (the
// request's layout), one worker's partial tables, and the tally of one
// chunk of slots in one period.
//
// Internal to the panel library.
#pragma once

#include "call.hpp"

#include "drovak/exact_sum.hpp"
#include "drovak/tables.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace drovak::detail {

// The request of a call, laid out for its sizes.
struct TablePlan {
  const std::vector<TableSpec> *specs = nullptr;
  std::vector<TableLayout> layouts;
  // Per table: its keys other than period with their strides in its
  // cells, and period's stride (0 without the key).
  struct Terms {
    int n = 0;
    std::array<std::uint8_t, kTableKeyCount> key{};
    std::array<std::int64_t, kTableKeyCount> stride{};
    std::int64_t period_stride = 0;
    bool needs_agent = false; // a key of an agent's fields
    bool count = true;        // a count, else a sum
    // A table whose keys are among another's of the same measure and the
    // same slots is not tallied: it is added up from that one (its
    // source, >= 0) at the end, exactly.
    int source = -1;
  };
  std::vector<Terms> terms;
  std::array<bool, kTableKeyCount> used{}; // keys any table has
  // The first table with each key, which a fault of the key names.
  std::array<const char *, kTableKeyCount> first_table{};
  // The values of each key of an agent's field: low..low + extent - 1,
  // end = low + extent (an exact double).
  std::array<std::int32_t, kTableKeyCount> low{};
  std::array<std::int64_t, kTableKeyCount> extent{};
  std::array<double, kTableKeyCount> end{};

  std::size_t size() const { return layouts.size(); }
};

// plan_tables -- the plan of a request that check_table_request accepted.
TablePlan plan_tables(const std::vector<TableSpec> &specs,
                      std::vector<TableLayout> layouts, const PanelSizes &z);

// One worker's tables: for table j, counts[j] (a count) or sums[j] (a sum)
// has its cells; the other is empty.
struct TablePartials {
  std::vector<std::vector<std::int64_t>> counts;
  std::vector<std::vector<ExactSum>> sums;

  // No tables yet (made by the worker that fills them, when it starts).
  TablePartials() = default;
  explicit TablePartials(const TablePlan &plan);
  bool made(const TablePlan &plan) const {
    return counts.size() == plan.size();
  }
  // Adds another worker's tables, exactly.
  void merge(const TablePartials &other);
  // Adds the others' cells [lo, hi) of table j into this one's, exactly.
  void merge_cells(std::span<const TablePartials *const> others, std::size_t j,
                   std::size_t lo, std::size_t hi);
  // Fills the tables that have a source from it (TablePlan::Terms).
  void derive(const TablePlan &plan);
};

// tally_chunk -- adds slots [lo, hi) of a chunk in period p.t to the tables.
//
// Inputs:  c, p    the call and the period
//          plan    the tables
//          lo, hi  the chunk's slots (0-based), from block slot b_lo on
//          held    the block's carried fields of slice t, or
//          compact (when not null) the chunk's compact ones, its slot lo
//                  at [0]
//          w       the chunk's records: the per-period fields of slice t
//                  and the carried ones of slice t+1 (compact: in next,
//                  but agent_id), an entrant's agent_id already numbered
// Outputs: parts   the worker's tables
//          fault   a key outside its values: the first in slot order
// Returns: false on such a fault (the slots after it are not added).
bool tally_chunk(const Call &c, const Period &p, const TablePlan &plan,
                 std::int64_t lo, std::int64_t hi, std::int64_t b_lo,
                 const CarriedFields &held, const CompactFields *compact,
                 const ChunkRecords &w, TablePartials &parts, Fault &fault);

} // namespace drovak::detail
