// The tally of a chunk's slots into the tables, and the tables' merge.
#include "tally.hpp"

#include "entrants.hpp"

namespace drovak::detail {

namespace {

constexpr int field(Field f) { return static_cast<int>(f) - 1; }

// The category of a state as the period loop dispatches it: 0..4, or
// kNoAgentState for any other value (NaN included) and for an IDLE record
// that holds no agent (all its carried fields 0).
template <class At> std::int64_t state_category(At at) {
  const double s = at(Field::state);
  // Exact equality with the state codes; NaN equals none of them.
  if (s == IDLE)
    return vacant_record(at) ? kNoAgentState : 0;
  if (s == TRACK1 || s == TRACK2 || s == TRACK1_OPEN || s == TRACK2_OPEN)
    return static_cast<std::int64_t>(s);
  return kNoAgentState;
}

// The lowest value of a key that reads a field of an agent.
std::int32_t key_low(TableKey k) {
  return k == TableKey::site || k == TableKey::joined ||
                 k == TableKey::track_tried
             ? 0
             : 1;
}

} // namespace

TablePlan plan_tables(const std::vector<TableSpec> &specs,
                      std::vector<TableLayout> layouts, const PanelSizes &z) {
  TablePlan plan;
  for (int k = 0; k < kTableKeyCount; ++k) {
    const auto key = static_cast<TableKey>(k);
    plan.low[k] = key_low(key);
    plan.extent[k] = key_extent(key, z);
    plan.end[k] = static_cast<double>(plan.low[k] + plan.extent[k]);
  }
  plan.specs = &specs;
  plan.layouts = std::move(layouts);
  plan.first_table.fill("");
  for (std::size_t j = 0; j < specs.size(); ++j) {
    std::array<std::int64_t, kTableKeyCount> strides;
    strides.fill(-1);
    std::int64_t stride = 1;
    bool agent = false;
    for (std::size_t a = 0; a < specs[j].keys.size(); ++a) {
      const auto k = static_cast<std::size_t>(specs[j].keys[a]);
      strides[k] = stride;
      stride *= plan.layouts[j].extents[a]; // at most the table's cells
      agent = agent || key_needs_agent(specs[j].keys[a]);
      if (!plan.used[k])
        plan.first_table[k] = specs[j].name.c_str();
      plan.used[k] = true;
    }
    plan.strides.push_back(strides);
    plan.needs_agent.push_back(agent);
    plan.counts.push_back(specs[j].measure == TableMeasure::count);
  }
  return plan;
}

TablePartials::TablePartials(const TablePlan &plan)
    : counts(plan.size()), sums(plan.size()) {
  for (std::size_t j = 0; j < plan.size(); ++j) {
    const auto cells = static_cast<std::size_t>(plan.layouts[j].cells);
    if ((*plan.specs)[j].measure == TableMeasure::count)
      counts[j].assign(cells, 0);
    else
      sums[j].assign(cells, ExactSum{});
  }
}

void TablePartials::merge(const TablePartials &other) {
  for (std::size_t j = 0; j < counts.size(); ++j) {
    for (std::size_t k = 0; k < counts[j].size(); ++k)
      counts[j][k] += other.counts[j][k];
    for (std::size_t k = 0; k < sums[j].size(); ++k)
      sums[j][k].merge(other.sums[j][k]);
  }
}

bool tally_chunk(const Call &c, const Period &p, const TablePlan &plan,
                 std::int64_t lo, std::int64_t hi, std::int64_t b_lo,
                 const CarriedFields &held, const ChunkRecords &w,
                 TablePartials &parts, Fault &fault) {
  constexpr auto key = [](TableKey k) { return static_cast<std::size_t>(k); };
  const auto per_period = [&](Field f, std::int64_t j) {
    return w.field[field(f)][j];
  };
  for (std::int64_t i = lo; i < hi; ++i) {
    const std::int64_t j = i - lo;   // in the chunk
    const std::int64_t k = i - b_lo; // in the block
    const auto cur = [&](Field f) { return held.field[carried_index(f)][k]; };
    const auto next = [&](Field f) { return w.field[field(f)][j]; };
    std::array<std::int64_t, kTableKeyCount> at{};
    at[key(TableKey::period)] = p.t - 1;
    at[key(TableKey::state)] = state_category(cur);
    at[key(TableKey::next_state)] = state_category(next);
    // Another agent_id in slice t+1: they differ, or either is NaN. An
    // entrant not yet numbered has a new identifier (Call::number_at_once).
    at[key(TableKey::exited)] =
        (w.exit[j] && !c.number_at_once) ||
                !(cur(Field::agent_id) == next(Field::agent_id))
            ? 1
            : 0;
    const bool agent = at[key(TableKey::state)] != kNoAgentState;
    if (agent) {
      // The keys of an agent's fields: the value truncated toward zero
      // must lie in low..low+extent-1, tested on the double as
      // v >= low and v < low + extent (both false for NaN).
      const struct {
        TableKey k;
        double v;
      } fields[] = {{TableKey::level_a, cur(Field::level_a)},
                    {TableKey::level_b, cur(Field::level_b)},
                    {TableKey::site, cur(Field::site)},
                    {TableKey::group, cur(Field::group)},
                    {TableKey::joined, per_period(Field::joined, j)},
                    {TableKey::track_tried, per_period(Field::track_tried, j)}};
      for (const auto &f : fields) {
        if (!plan.used[key(f.k)])
          continue;
        const std::int32_t low = plan.low[key(f.k)];
        if ((f.v >= low) & (f.v < plan.end[key(f.k)])) {
          at[key(f.k)] = static_cast<std::int64_t>(f.v) - low;
          continue;
        }
        fault.kind = FaultKind::table_key;
        fault.slot = i + 1;
        fault.period = p.t;
        fault.name = key_name(f.k).data();
        fault.value = f.v;
        fault.low = low;
        fault.limit =
            static_cast<std::int32_t>(low + plan.extent[key(f.k)] - 1);
        fault.table = plan.first_table[key(f.k)];
        return false;
      }
    }
    for (std::size_t t = 0; t < plan.size(); ++t) {
      if (plan.needs_agent[t] && !agent)
        continue;
      std::int64_t cell = 0;
      for (std::size_t q = 0; q < kTableKeyCount; ++q)
        if (plan.strides[t][q] >= 0)
          cell += at[q] * plan.strides[t][q];
      const auto u = static_cast<std::size_t>(cell);
      if (plan.counts[t])
        ++parts.counts[t][u];
      else
        parts.sums[t][u].add(per_period(Field::track_value, j));
    }
  }
  return true;
}

} // namespace drovak::detail
