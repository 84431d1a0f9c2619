// The tally of a chunk's slots into the tables, and the tables' merge.
#include "tally.hpp"

#include "entrants.hpp"

#include <algorithm>
#include <cassert>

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
    TablePlan::Terms terms;
    std::int64_t stride = 1;
    bool agent = false;
    for (std::size_t a = 0; a < specs[j].keys.size(); ++a) {
      const auto k = static_cast<std::size_t>(specs[j].keys[a]);
      if (specs[j].keys[a] == TableKey::period) {
        terms.period_stride = stride;
      } else {
        terms.key[static_cast<std::size_t>(terms.n)] =
            static_cast<std::uint8_t>(k);
        terms.stride[static_cast<std::size_t>(terms.n++)] = stride;
      }
      stride *= plan.layouts[j].extents[a]; // at most the table's cells
      agent = agent || key_needs_agent(specs[j].keys[a]);
      if (!plan.used[k])
        plan.first_table[k] = specs[j].name.c_str();
      plan.used[k] = true;
    }
    terms.needs_agent = agent;
    terms.count = specs[j].measure == TableMeasure::count;
    plan.terms.push_back(terms);
  }
  // Sources: for each table, the smallest other table of the same measure
  // and slots that has every key of it and more cells, itself tallied.
  const auto has_keys = [&](std::size_t s, std::size_t j) {
    for (TableKey k : specs[j].keys)
      if (std::find(specs[s].keys.begin(), specs[s].keys.end(), k) ==
          specs[s].keys.end())
        return false;
    return true;
  };
  for (std::size_t j = 0; j < specs.size(); ++j) {
    TablePlan::Terms &tj = plan.terms[j];
    for (std::size_t s = 0; s < specs.size(); ++s) {
      const TablePlan::Terms &ts = plan.terms[s];
      // More cells: the source's keys strictly include the table's.
      if (s == j || ts.source >= 0 || ts.count != tj.count ||
          ts.needs_agent != tj.needs_agent ||
          specs[s].keys.size() <= specs[j].keys.size() || !has_keys(s, j))
        continue;
      if (tj.source < 0 ||
          plan.layouts[s].cells <
              plan.layouts[static_cast<std::size_t>(tj.source)].cells)
        tj.source = static_cast<int>(s);
    }
    // A table that others come from is tallied itself.
    if (tj.source >= 0)
      for (const TablePlan::Terms &other : plan.terms)
        if (other.source == static_cast<int>(j))
          tj.source = -1;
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

void TablePartials::derive(const TablePlan &plan) {
  for (std::size_t j = 0; j < plan.size(); ++j) {
    const int source = plan.terms[j].source;
    if (source < 0)
      continue;
    const auto s = static_cast<std::size_t>(source);
    const std::vector<TableKey> &from = (*plan.specs)[s].keys;
    const std::vector<TableKey> &to = (*plan.specs)[j].keys;
    const std::vector<std::int64_t> &extents = plan.layouts[s].extents;
    // The table's stride of each of the source's keys (0: not a key of
    // the table, added over).
    std::vector<std::int64_t> stride(from.size(), 0);
    std::int64_t step = 1;
    for (std::size_t b = 0; b < to.size(); ++b) {
      for (std::size_t a = 0; a < from.size(); ++a)
        if (from[a] == to[b])
          stride[a] = step;
      step *= plan.layouts[j].extents[b];
    }
    // The source's cells in order, their coordinates counted up (column
    // major: the first key fastest).
    std::vector<std::int64_t> at(from.size(), 0);
    std::int64_t cell = 0; // in the table
    for (std::int64_t c = 0; c < plan.layouts[s].cells; ++c) {
      const auto u = static_cast<std::size_t>(cell);
      if (plan.terms[j].count)
        counts[j][u] += counts[s][static_cast<std::size_t>(c)];
      else
        sums[j][u].merge(sums[s][static_cast<std::size_t>(c)]);
      for (std::size_t a = 0; a < from.size(); ++a) {
        cell += stride[a];
        if (++at[a] < extents[a])
          break;
        cell -= stride[a] * at[a];
        at[a] = 0;
      }
    }
  }
}

void TablePartials::merge_cells(std::span<const TablePartials *const> others,
                                std::size_t j, std::size_t lo, std::size_t hi) {
  for (const TablePartials *o : others) {
    for (std::size_t k = lo; k < std::min(hi, counts[j].size()); ++k)
      counts[j][k] += o->counts[j][k];
    for (std::size_t k = lo; k < std::min(hi, sums[j].size()); ++k)
      sums[j][k].merge(o->sums[j][k]);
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

namespace {

// The cells of the chunk's slots in one table and their counts (kCount)
// or sums, for a table of K keys besides period (K < 0: any number,
// terms.n), over every slot (kAll) or only those with an agent. A slot's
// cell is base + the sum of its keys times their strides; a key outside
// its values has been set to 0 (the slot is then without an agent, or the
// chunk has faulted), so every cell lies in the table.
template <int K, bool kCount, bool kAll>
void add_cells(const TablePlan::Terms &terms, std::int64_t base,
               const std::int32_t (&at)[kTableKeyCount][kChunk],
               const std::uint8_t *agent, const double *value, std::int64_t n,
               std::int64_t *counts, ExactSum *sums) {
  // A table has at most kMaxTableCells = 2^31 cells, so that every cell,
  // and every term of one, is below 2^32: the cells are computed in
  // unsigned 32-bit arithmetic (which cannot overflow: no term sum exceeds
  // the cell's value), column by column.
  static_assert(kMaxTableCells <= std::int64_t{1} << 31);
  const int keys = K < 0 ? terms.n : K;
  std::uint32_t cell[kChunk];
  for (std::int64_t j = 0; j < n; ++j)
    cell[j] = static_cast<std::uint32_t>(base);
  for (int q = 0; q < keys; ++q) {
    const std::int32_t *k = at[terms.key[static_cast<std::size_t>(q)]];
    const auto stride =
        static_cast<std::uint32_t>(terms.stride[static_cast<std::size_t>(q)]);
    for (std::int64_t j = 0; j < n; ++j) // every key is at least 0
      cell[j] += static_cast<std::uint32_t>(k[j]) * stride;
  }
  if constexpr (kCount) {
    for (std::int64_t j = 0; j < n; ++j)
      counts[cell[j]] += kAll ? 1 : agent[j];
  } else {
    // The slots that add something, listed first without a branch: which
    // slots hold a nonzero value (only the settled agents' track values
    // are) need follow no pattern, and a branch on it was mispredicted
    // often. A zero of either sign adds nothing (ExactSum::add); NaN is
    // not zero and is added.
    std::int32_t adds[kChunk];
    std::int64_t m = 0;
    for (std::int64_t j = 0; j < n; ++j) {
      adds[m] = static_cast<std::int32_t>(j);
      // (& rather than &&: no branch either.)
      m += static_cast<int>(kAll || agent[j] != 0) &
           static_cast<int>(value[j] != 0.0);
    }
    for (std::int64_t q = 0; q < m; ++q)
      sums[cell[adds[q]]].add(value[adds[q]]);
  }
}

// add_cells for a table of K keys, its measure and slots chosen at run
// time.
template <int K>
void add_table(const TablePlan::Terms &terms, std::int64_t base,
               const std::int32_t (&at)[kTableKeyCount][kChunk],
               const std::uint8_t *agent, const double *value, std::int64_t n,
               std::int64_t *counts, ExactSum *sums) {
  // Tables of an agent's fields leave out the slots without one.
  if (terms.count)
    terms.needs_agent ? add_cells<K, true, false>(terms, base, at, agent, value,
                                                  n, counts, sums)
                      : add_cells<K, true, true>(terms, base, at, agent, value,
                                                 n, counts, sums);
  else
    terms.needs_agent ? add_cells<K, false, false>(terms, base, at, agent,
                                                   value, n, counts, sums)
                      : add_cells<K, false, true>(terms, base, at, agent, value,
                                                  n, counts, sums);
}

} // namespace

bool tally_chunk(const Call &c, const Period &p, const TablePlan &plan,
                 std::int64_t lo, std::int64_t hi, std::int64_t b_lo,
                 const CarriedFields &held, const CompactFields *compact,
                 const ChunkRecords &w, TablePartials &parts, Fault &fault) {
  constexpr auto key = [](TableKey k) { return static_cast<std::size_t>(k); };
  const std::int64_t n = hi - lo;
  // The keys of the chunk's slots, key k of its j-th slot at at[k][j]
  // (only the keys the tables use are filled), column by column; every
  // key's values fit in an int32 (key_extent).
  std::int32_t at[kTableKeyCount][kChunk];
  // Whether the slot holds an agent in slice t.
  std::uint8_t agent[kChunk];
  const std::int64_t from = lo - b_lo; // the chunk within its block
  // A carried field of slice t as a double (compact: as the history holds
  // it, a record without an agent all zero but its identifier).
  const auto cur = [&](Field f, std::int64_t j) {
    if (compact == nullptr)
      return held.field[carried_index(f)][from + j];
    if (f == Field::agent_id)
      return compact->id[j];
    const std::int32_t v = compact->field[compact_index(f)][j];
    return f == Field::state && v == kNoAgentState ? 0.0
                                                   : static_cast<double>(v);
  };
  const auto rec = [&](Field f, std::int64_t j) {
    return w.field[field(f)][j];
  };
  // The state as the period loop dispatched it (run_chunk).
  std::int32_t *state = at[key(TableKey::state)];
  for (std::int64_t j = 0; j < n; ++j) {
    state[j] = w.category[j];
    agent[j] = w.category[j] != kNoAgentState;
    assert(compact != nullptr ||
           state[j] == state_category([&](Field f) { return cur(f, j); }));
  }
  // The next state: a slot without an agent keeps none; any other slot
  // that ran has a state code 0..4 in its record, and an IDLE record of
  // an agent is never all zero (its levels, or its new group, are at
  // least 1), so the record's state is its category.
  // A compact record's state is its category.
  if (plan.used[key(TableKey::next_state)] && compact != nullptr) {
    std::copy_n(w.next[compact_index(Field::state)], n,
                at[key(TableKey::next_state)]);
  } else if (plan.used[key(TableKey::next_state)]) {
    std::int32_t *next = at[key(TableKey::next_state)];
    const double *s = w.field[field(Field::state)];
    // (The record of a slot without an agent is all zero.)
    for (std::int64_t j = 0; j < n; ++j)
      next[j] = static_cast<std::int32_t>(s[j]) +
                (agent[j] != 0 ? 0 : static_cast<std::int32_t>(kNoAgentState));
    for (std::int64_t j = 0; j < n; ++j)
      assert(next[j] == state_category([&](Field f) { return rec(f, j); }));
  }
  // Another agent_id in slice t+1: they differ, or either is NaN. An
  // entrant not yet numbered has a new identifier (Call::number_at_once).
  if (plan.used[key(TableKey::exited)])
    for (std::int64_t j = 0; j < n; ++j)
      at[key(TableKey::exited)][j] =
          (w.exit[j] && !c.number_at_once) ||
                  !(cur(Field::agent_id, j) == rec(Field::agent_id, j))
              ? 1
              : 0;
  // The keys of an agent's fields: the value truncated toward zero must
  // lie in low..low+extent-1, tested on the double as v >= low and
  // v < low + extent (both false for NaN). A slot without an agent takes
  // any value (its tables skip it).
  const struct {
    TableKey k;
    Field f;
    bool record; // a record of the period, else a field of slice t
  } fields[] = {{TableKey::level_a, Field::level_a, false},
                {TableKey::level_b, Field::level_b, false},
                {TableKey::site, Field::site, false},
                {TableKey::group, Field::group, false},
                {TableKey::joined, Field::joined, true},
                {TableKey::track_tried, Field::track_tried, true}};
  std::int64_t first_bad = n; // the first slot with a key outside, if any
  for (const auto &f : fields) {
    if (!plan.used[key(f.k)])
      continue;
    // A compact field lies within its key's values (compact_first_slice
    // and the engine's own writes); a slot without an agent takes 0.
    if (compact != nullptr && !f.record) {
      const std::int32_t *v = compact->field[compact_index(f.f)];
      const std::int32_t shift = plan.low[key(f.k)];
      std::int32_t *out = at[key(f.k)];
      for (std::int64_t j = 0; j < n; ++j)
        out[j] = agent[j] != 0 ? v[j] - shift : 0;
      continue;
    }
    const double low = plan.low[key(f.k)], end = plan.end[key(f.k)];
    const std::int32_t shift = plan.low[key(f.k)];
    const double *v = f.record ? &w.field[field(f.f)][0]
                               : held.field[carried_index(f.f)] + from;
    std::int32_t *out = at[key(f.k)];
    bool outside = false; // any slot of an agent
    for (std::int64_t j = 0; j < n; ++j) {
      // Within low..end, an int32 range (key_extent); NaN is outside. A
      // value outside is not converted: low stands in for it.
      const bool inside = (v[j] >= low) & (v[j] < end);
      const double x = inside ? v[j] : low;
      out[j] = inside ? static_cast<std::int32_t>(x) - shift : 0;
      outside |= !inside & (agent[j] != 0);
    }
    if (outside)
      for (std::int64_t j = 0; j < first_bad; ++j)
        // Outside: not (low <= v < end), NaN included.
        if (agent[j] && !(v[j] >= low && v[j] < end))
          first_bad = j;
  }
  if (first_bad < n) { // its first key outside, in field order
    const std::int64_t j = first_bad;
    for (const auto &f : fields) {
      const double v = f.record ? rec(f.f, j) : cur(f.f, j);
      if (!plan.used[key(f.k)] ||
          (v >= plan.low[key(f.k)] && v < plan.end[key(f.k)]))
        continue;
      fault.kind = FaultKind::table_key;
      fault.slot = lo + j + 1;
      fault.period = p.t;
      fault.name = key_name(f.k).data();
      fault.value = v;
      fault.low = plan.low[key(f.k)];
      fault.limit = static_cast<std::int32_t>(plan.low[key(f.k)] +
                                              plan.extent[key(f.k)] - 1);
      fault.table = plan.first_table[key(f.k)];
      return false;
    }
  }

  // Each table: the cells of the chunk's slots, then their counts or sums.
  const double *value = w.field[field(Field::track_value)];
  for (std::size_t t = 0; t < plan.size(); ++t) {
    const TablePlan::Terms &terms = plan.terms[t];
    if (terms.source >= 0) // added up from its source at the end
      continue;
    // A table without cells (a key of an agent's field with no values,
    // such as group when G = 0) holds no slot: a slot with an agent has
    // faulted on that key above, and one without adds nothing.
    if (plan.layouts[t].cells == 0)
      continue;
    const std::int64_t base = (p.t - 1) * terms.period_stride;
    std::int64_t *counts = terms.count ? parts.counts[t].data() : nullptr;
    ExactSum *sums = terms.count ? nullptr : parts.sums[t].data();
    switch (terms.n) {
    case 0:
      add_table<0>(terms, base, at, agent, value, n, counts, sums);
      break;
    case 1:
      add_table<1>(terms, base, at, agent, value, n, counts, sums);
      break;
    case 2:
      add_table<2>(terms, base, at, agent, value, n, counts, sums);
      break;
    case 3:
      add_table<3>(terms, base, at, agent, value, n, counts, sums);
      break;
    default:
      add_table<-1>(terms, base, at, agent, value, n, counts, sums);
    }
  }
  return true;
}

} // namespace drovak::detail
