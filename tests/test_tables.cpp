// Tables filled while the panel runs, against the same tables counted from
// the whole history: random models with vacant slots and odd states, at
// several thread counts and block sizes, and over ranges of the slots; the
// first fault, a key's among them; and a call without a history.
#include "drovak/tables.hpp"
#include "odd_records.hpp"
#include "random_model.hpp"
#include "reference_sum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using drovak::test::Model;
using drovak::test::RandomModelOptions;

std::vector<TableSpec> request(
    std::vector<std::pair<std::string, std::vector<std::string>>> counts,
    std::vector<std::pair<std::string, std::vector<std::string>>> sums = {}) {
  std::vector<TableSpec> out;
  for (auto &[name, keys] : counts) {
    TableSpec t;
    EXPECT_FALSE(make_table_spec(name, keys, "", t));
    out.push_back(t);
  }
  for (auto &[name, keys] : sums) {
    TableSpec t;
    EXPECT_FALSE(make_table_spec(name, keys, "track_value", t));
    out.push_back(t);
  }
  return out;
}

// Every key, in tables that need an agent and tables that do not.
std::vector<TableSpec> every_key() {
  return request({{"shares", {"period", "state"}},
                  {"moves", {"period", "state", "next_state"}},
                  {"groups", {"period", "group", "state"}},
                  {"exits", {"exited", "state", "level_a", "level_b"}},
                  {"records", {"site", "joined", "track_tried", "period"}},
                  {"total", {}}},
                 {{"value", {"period", "state"}},
                  {"value_moves", {"next_state", "exited"}},
                  {"value_total", {}}});
}

// The tables counted from a whole history, each key as the tables define
// it (drovak/tables.hpp), written without the engine's code. Returns false
// at the first key outside its values, in (period, slot) order, with where.
struct Reference {
  TableResults tables;
  bool ok = true;
  std::int32_t period = 0;
  std::int64_t slot = 0;
  std::string key;
};

Reference from_history(const Model &m, const std::vector<double> &h,
                       const std::vector<TableSpec> &specs) {
  const std::int64_t N = m.N;
  auto at = [&](std::int64_t i, int f, std::int64_t slice) { // 0-based i, f
    return h[static_cast<std::size_t>(i + N * f + N * 10 * (slice - 1))];
  };
  auto category = [&](std::int64_t i, std::int64_t slice) -> std::int64_t {
    const double s = at(i, 1, slice);
    bool zero = true;
    for (int f : {0, 1, 2, 3, 4, 7})
      zero = zero && at(i, f, slice) == 0.0;
    for (int code = 0; code < 5; ++code)
      if (s == code)
        return code == 0 && zero ? 5 : code;
    return 5;
  };
  Reference r;
  PanelSizes z{m.N, m.T, 0, m.L, m.S, m.G};
  std::vector<TableLayout> layouts;
  EXPECT_FALSE(check_table_request(specs, z, layouts));
  std::vector<std::vector<std::vector<double>>> terms(specs.size());
  r.tables.layouts = layouts;
  for (std::size_t j = 0; j < specs.size(); ++j) {
    const bool count = specs[j].measure == TableMeasure::count;
    r.tables.counts.emplace_back(count ? layouts[j].cells : 0, 0);
    r.tables.sums.emplace_back(count ? 0 : layouts[j].cells, 0.0);
    terms[j].resize(count ? 0 : static_cast<std::size_t>(layouts[j].cells));
  }
  for (std::int64_t t = 1; t <= m.T; ++t) {
    for (std::int64_t i = 0; i < N; ++i) {
      std::int64_t key[kTableKeyCount] = {};
      key[0] = t - 1;
      key[1] = category(i, t);
      key[2] = category(i, t + 1);
      key[3] = at(i, 0, t + 1) == at(i, 0, t) ? 0 : 1;
      const bool agent = key[1] != 5;
      // level_a, level_b, site, group, joined, track_tried: field, lowest
      // value, number of values.
      const struct {
        int k, f, low;
        std::int64_t n;
      } fields[] = {{4, 2, 1, m.L}, {5, 3, 1, m.L}, {6, 4, 0, m.S + 1},
                    {7, 7, 1, m.G}, {8, 6, 0, 2},   {9, 9, 0, 3}};
      bool bad = false;
      for (const auto &f : fields) {
        const double v = at(i, f.f, t);
        const bool inside = v >= f.low && v < f.low + static_cast<double>(f.n);
        if (inside)
          key[f.k] = static_cast<std::int64_t>(v) - f.low;
        const bool used = std::any_of(specs.begin(), specs.end(), [&](auto &s) {
          return std::count(s.keys.begin(), s.keys.end(),
                            static_cast<TableKey>(f.k)) > 0;
        });
        if (agent && used && !inside && !bad) {
          bad = true;
          if (r.ok) {
            r.ok = false;
            r.period = static_cast<std::int32_t>(t);
            r.slot = i + 1;
            r.key = std::string(key_name(static_cast<TableKey>(f.k)));
          }
        }
      }
      if (!r.ok)
        continue;
      for (std::size_t j = 0; j < specs.size(); ++j) {
        std::int64_t cell = 0, stride = 1;
        bool needs_agent = false;
        for (std::size_t a = 0; a < specs[j].keys.size(); ++a) {
          const auto k = static_cast<int>(specs[j].keys[a]);
          needs_agent = needs_agent || k >= 4;
          cell += key[k] * stride;
          stride *= layouts[j].extents[a];
        }
        if (needs_agent && !agent)
          continue;
        if (specs[j].measure == TableMeasure::count)
          ++r.tables.counts[j][static_cast<std::size_t>(cell)];
        else
          terms[j][static_cast<std::size_t>(cell)].push_back(at(i, 5, t));
      }
    }
  }
  for (std::size_t j = 0; j < specs.size(); ++j)
    for (std::size_t c = 0; c < terms[j].size(); ++c)
      r.tables.sums[j][c] = test::reference_sum(terms[j][c]);
  return r;
}

// Where two sets of tables differ, or "".
std::string differ(const TableResults &a, const TableResults &b,
                   const std::vector<TableSpec> &specs) {
  for (std::size_t j = 0; j < specs.size(); ++j) {
    if (a.counts[j] != b.counts[j])
      return "counts of table " + specs[j].name;
    if (a.sums[j].size() != b.sums[j].size())
      return "cells of table " + specs[j].name;
    for (std::size_t c = 0; c < a.sums[j].size(); ++c)
      if (std::bit_cast<std::uint64_t>(a.sums[j][c]) !=
              std::bit_cast<std::uint64_t>(b.sums[j][c]) &&
          !(std::isnan(a.sums[j][c]) && std::isnan(b.sums[j][c])))
        return "sum of table " + specs[j].name + ", cell " + std::to_string(c) +
               ": " + std::to_string(a.sums[j][c]) + " vs " +
               std::to_string(b.sums[j][c]);
  }
  return "";
}

// The model's slots [lo, hi) as a model of their own (rows of init_history
// and of the draws; the same tables).
Model rows_of(Model &m, std::int64_t lo, std::int64_t hi) {
  auto rows = [&](const std::vector<double> &a) {
    std::vector<double> out;
    if (m.N == 0)
      return out;
    for (std::size_t col = 0; col < a.size() / static_cast<std::size_t>(m.N);
         ++col)
      for (std::int64_t i = lo; i < hi; ++i)
        out.push_back(a[col * static_cast<std::size_t>(m.N) +
                        static_cast<std::size_t>(i)]);
    return out;
  };
  Model part = m;
  part.N = static_cast<std::int32_t>(hi - lo);
  part.init_history = rows(m.init_history);
  for (Arg a : kDrawArgs)
    part.draws(a) = rows(m.draws(a));
  return part;
}

// The tables of ranges cut at `cuts`, numbered from their counted
// entrants, added up.
Fault tables_of_ranges(Model &m, const std::vector<std::int64_t> &cuts,
                       const std::vector<TableSpec> &specs, TableResults &sum,
                       int threads) {
  const std::size_t T = static_cast<std::size_t>(m.T);
  std::vector<Model> parts;
  std::vector<std::vector<std::int64_t>> counts;
  for (std::size_t r = 0; r + 1 < cuts.size(); ++r) {
    parts.push_back(rows_of(m, cuts[r], cuts[r + 1]));
    counts.emplace_back(T);
    SlotRange at{cuts[r], nullptr};
    SimulationOptions o;
    o.range = &at;
    if (Fault f = count_entrants(parts[r].inputs(), counts[r].data(), o))
      return f;
  }
  std::vector<std::vector<std::int64_t>> first(parts.size(),
                                               std::vector<std::int64_t>(T));
  std::int64_t id = m.N;
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t r = 0; r < parts.size(); ++r) {
      first[r][t] = id;
      id += counts[r][t];
    }
  Fault earliest;
  for (std::size_t r = 0; r < parts.size(); ++r) {
    SlotRange at{cuts[r], first[r].data()};
    SimulationOptions o;
    o.range = &at;
    o.threads = threads;
    TableResults part;
    const Fault f = tabulate_panel(parts[r].inputs(), specs, part, o);
    if (f) {
      if (!earliest || f.period < earliest.period ||
          (f.period == earliest.period && f.slot < earliest.slot))
        earliest = f;
      continue;
    }
    if (r == 0) {
      sum = part;
      continue;
    }
    for (std::size_t j = 0; j < specs.size(); ++j) {
      for (std::size_t c = 0; c < part.counts[j].size(); ++c)
        sum.counts[j][c] += part.counts[j][c];
      for (std::size_t c = 0; c < part.exact_sums[j].size(); ++c)
        sum.exact_sums[j][c].merge(part.exact_sums[j][c]);
    }
  }
  for (std::size_t j = 0; j < sum.exact_sums.size(); ++j) // rounded once
    for (std::size_t c = 0; c < sum.exact_sums[j].size(); ++c)
      sum.sums[j][c] = sum.exact_sums[j][c].value();
  return earliest;
}

TEST(Tables, EqualTheHistorysAtEveryThreadCountBlockSizeAndRange) {
  const std::vector<TableSpec> specs = every_key();
  // The same without the key `exited`.
  const std::vector<TableSpec> no_ids =
      request({{"shares", {"period", "state"}},
               {"moves", {"period", "state", "next_state"}},
               {"groups", {"period", "group", "state"}},
               {"records", {"site", "joined", "track_tried", "period"}}},
              {{"value", {"period", "state"}}, {"value_total", {}}});
  int compared = 0, key_faults = 0;
  for (std::uint64_t seed = 1; seed <= 120; ++seed) {
    RandomModelOptions o;
    test::Rng rng(seed * 7919);
    o.N = rng.coin(0.3) ? rng.between(0, 8) : rng.between(9, 700);
    o.T = rng.between(0, 9);
    o.L = rng.between(1, 4);
    o.S = rng.between(1, 5);
    o.G = rng.between(1, 3);
    o.vacancies = seed % 2 == 0;
    o.faults = seed % 7 == 0;
    Model m = test::random_model(seed, o);
    // The records joined and track_tried of slice 1 are the caller's and
    // mostly not values of their keys: made so in two models of three.
    if (seed % 3 != 0)
      for (std::int64_t i = 1; i <= m.N; ++i)
        for (auto [f, n] :
             {std::pair{Field::joined, 2}, std::pair{Field::track_tried, 3}}) {
          double &v = m.init_history[static_cast<std::size_t>(
              history_position(m.N, i, f, 1))];
          v = static_cast<double>(i % n);
        }
    // In one model of two, identifiers that no entrant's can equal (none a
    // whole number above N; -0.0 equals the 0 of an entrant not yet
    // numbered), so the tables run period by period on one thread.
    if (seed % 2 == 1)
      for (std::int64_t i = 1; i <= m.N; ++i) {
        const double ids[] = {static_cast<double>(i), -0.0, 0.5 + i, NAN};
        m.init_history[static_cast<std::size_t>(history_position(
            m.N, i, Field::agent_id, 1))] = ids[(i + seed) % 4];
      }
    const test::RunResult whole = test::run(m);
    const Reference want = from_history(m, whole.history, specs);
    const Reference want_no_ids = from_history(m, whole.history, no_ids);
    // The call's fault: the simulation's, or a key's before it, in
    // (period, slot) order.
    const auto same_fault = [&](const Fault &f, const Reference &r) {
      ASSERT_TRUE(f);
      const bool key_first =
          !r.ok &&
          (!whole.fault || r.period < whole.fault.period ||
           (r.period == whole.fault.period && r.slot < whole.fault.slot));
      if (key_first) {
        EXPECT_EQ(f.kind, FaultKind::table_key) << f.message();
        EXPECT_EQ(f.period, r.period);
        EXPECT_EQ(f.slot, r.slot);
        EXPECT_EQ(f.name, r.key);
      } else {
        EXPECT_TRUE(test::same_report(f, whole.fault)) << f.message();
      }
    };
    for (int threads : {1, 2, 3, 8})
      for (std::int64_t block :
           {std::int64_t{0}, std::int64_t{64}, std::int64_t{100}}) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", N " << m.N << ", T " << m.T
                     << ", " << threads << " threads, blocks of " << block);
        SimulationOptions opt;
        opt.threads = threads;
        opt.block_slots = block;
        // Without `exited` no output holds an identifier, and the entrants
        // are not numbered.
        TableResults no_id_tables;
        const Fault g = tabulate_panel(m.inputs(), no_ids, no_id_tables, opt);
        if (whole.fault || !want_no_ids.ok)
          same_fault(g, want_no_ids);
        else
          ASSERT_EQ(differ(no_id_tables, want_no_ids.tables, no_ids), "");
        TableResults got;
        const Fault f = tabulate_panel(m.inputs(), specs, got, opt);
        if (whole.fault || !want.ok) {
          same_fault(f, want);
          continue;
        }
        ASSERT_FALSE(f) << f.message();
        ASSERT_EQ(differ(got, want.tables, specs), "");
        // With the history too: the same tables, and the same history.
        std::vector<double> h(m.init_history.size(), -7.0);
        TableResults both;
        opt.table_specs = &specs;
        opt.table_results = &both;
        ASSERT_FALSE(simulate_panel(h.data(), m.inputs(), opt));
        ASSERT_EQ(differ(both, want.tables, specs), "");
        if (!h.empty()) { // memcmp takes no null pointer, even for 0 bytes
          ASSERT_EQ(std::memcmp(h.data(), whole.history.data(), h.size() * 8),
                    0);
        }
        ++compared;
      }
    if (!want.ok)
      ++key_faults;
    if (whole.fault || !want.ok || m.N < 3)
      continue;
    // Ranges: unequal, one of a single slot. Their tables add up to the
    // whole panel's, sums merged exactly and rounded once.
    std::vector<std::int64_t> cuts = {0, 1, m.N / 3, m.N / 3 + 7, m.N};
    for (std::int64_t &x : cuts)
      x = std::min<std::int64_t>(x, m.N);
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    TableResults ranges;
    ASSERT_FALSE(tables_of_ranges(m, cuts, specs, ranges, 2));
    ASSERT_EQ(differ(ranges, want.tables, specs), "") << "seed " << seed;
  }
  EXPECT_GT(compared, 400);
  EXPECT_GT(key_faults, 0);
}

// Every odd record of odd_records.hpp planted in a first slice that is
// otherwise whole, so that the blocks without it carry their fields in
// integer form: the tables (alone, and beside the history) equal the
// history's, or the call reports the history's first fault or a key's
// before it, at several thread counts and block sizes.
TEST(Tables, WholeFirstSlicesWithOneOddRecordEqualTheHistorys) {
  const std::vector<TableSpec> specs = every_key();
  for (const test::OddRecord &odd : test::odd_records())
    for (std::uint64_t seed : {60001u, 60002u}) {
      RandomModelOptions o;
      o.N = 700;
      o.T = 6;
      o.L = 3;
      o.S = 4;
      o.G = 2;
      o.vacancies = true;
      Model m = test::random_model(seed, o);
      test::whole_first_slice(m);
      // Values of their keys in slice 1's records joined and track_tried.
      for (std::int32_t i = 1; i <= m.N; ++i) {
        m.init(i, Field::joined) = i % 2;
        m.init(i, Field::track_tried) = i % 3;
      }
      odd.plant(m, m.N / 2);
      const test::RunResult whole = test::run(m);
      const Reference want = from_history(m, whole.history, specs);
      const bool key_first =
          !want.ok &&
          (!whole.fault || want.period < whole.fault.period ||
           (want.period == whole.fault.period && want.slot < whole.fault.slot));
      for (int threads : {1, 2, 3, 8})
        for (std::int64_t block :
             {std::int64_t{0}, std::int64_t{1}, std::int64_t{64}}) {
          SCOPED_TRACE(testing::Message()
                       << odd.what << ", seed " << seed << ", " << threads
                       << " threads, blocks of " << block);
          SimulationOptions opt;
          opt.threads = threads;
          opt.block_slots = block;
          TableResults got;
          const Fault f = tabulate_panel(m.inputs(), specs, got, opt);
          std::vector<double> h(m.init_history.size(), -7.0);
          TableResults both;
          opt.table_specs = &specs;
          opt.table_results = &both;
          const Fault g = simulate_panel(h.data(), m.inputs(), opt);
          for (const Fault &x : {f, g})
            if (key_first) {
              EXPECT_EQ(x.kind, FaultKind::table_key) << x.message();
              EXPECT_EQ(x.period, want.period);
              EXPECT_EQ(x.slot, want.slot);
              EXPECT_EQ(x.name, want.key);
            } else if (whole.fault) {
              EXPECT_TRUE(test::same_report(x, whole.fault)) << x.message();
            } else {
              ASSERT_FALSE(x) << x.message();
            }
          if (whole.fault || !want.ok)
            continue;
          EXPECT_EQ(differ(got, want.tables, specs), "");
          EXPECT_EQ(differ(both, want.tables, specs), "");
          EXPECT_EQ(std::memcmp(h.data(), whole.history.data(), h.size() * 8),
                    0);
        }
    }
}

// A key of an agent's field outside its values is refused with the table,
// the key, the period and the slot; the same field in a table that does
// not need it is no fault, and a slot without an agent is never one.
TEST(Tables, AKeyOutsideItsValuesIsAFaultOfItsTable) {
  Model m(4, 2, 3, 2, 2);
  // Slot 2: an open agent that exits in period 1 (no table read checks
  // its level); slot 3: an odd state with a wild level.
  auto set = [&](std::int64_t slot, Field f, double v) {
    m.init_history[static_cast<std::size_t>(
        history_position(m.N, slot, f, 1))] = v;
  };
  for (std::int64_t i = 1; i <= 4; ++i) {
    set(i, Field::agent_id, static_cast<double>(i));
    set(i, Field::state, IDLE);
    set(i, Field::level_a, 1);
    set(i, Field::level_b, 1);
    set(i, Field::group, 1);
  }
  set(2, Field::state, TRACK1_OPEN);
  set(2, Field::level_a, 99);
  set(2, Field::site, 1);
  set(3, Field::state, 7);
  set(3, Field::level_a, -5);
  m.u_exit[1] = 0.0; // slot 2 exits in period 1 (p_exit 0 is not below 0)
  const std::vector<TableSpec> levels =
      request({{"ok", {"state"}}, {"by_level", {"level_a", "state"}}});
  TableResults out;
  const Fault f = tabulate_panel(m.inputs(), levels, out);
  ASSERT_EQ(f.kind, FaultKind::table_key) << f.message();
  EXPECT_EQ(f.period, 1);
  EXPECT_EQ(f.slot, 2);
  EXPECT_EQ(f.message(), "table 'by_level', period 1, slot 2: level_a = 99 "
                         "is not a value of the key (allowed 1..3)");
  const std::vector<TableSpec> states =
      request({{"moves", {"state", "next_state", "exited"}}});
  ASSERT_FALSE(tabulate_panel(m.inputs(), states, out));
  // Period 1: idle x3 (slots 1, 4, and slot 2's entrant in period 2),
  // slot 2 open and exiting, slot 3 no agent.
  const auto cell = [](std::int64_t s, std::int64_t n, std::int64_t e) {
    return static_cast<std::size_t>(s + 6 * n + 36 * e);
  };
  EXPECT_EQ(out.counts[0][cell(3, 0, 1)], 1); // open -> entrant
  EXPECT_EQ(out.counts[0][cell(5, 5, 1)], 1); // odd state -> empty: id 3 -> 0
  EXPECT_EQ(out.counts[0][cell(5, 5, 0)], 1); // then empty, period 2
  EXPECT_EQ(out.counts[0][cell(0, 0, 0)], 5); // the idle ones
}

// An entrant that gets the identifier the caller gave the agent it
// replaces has not "exited" by the history's definition: the tables see
// the same.
TEST(Tables, AnEntrantNumberedAsItsPredecessorHasNotExited) {
  Model m(3, 2, 2, 2, 2);
  for (std::int64_t i = 1; i <= 3; ++i) {
    m.agent(static_cast<std::int32_t>(i), i == 2 ? 4.0 : static_cast<double>(i),
            IDLE, 1, 1, 0, 1);
  }
  m.u_exit[1] = 0.0; // slot 2 (identifier 4 = N + 1) exits first
  const std::vector<TableSpec> specs =
      request({{"exits", {"period", "exited"}}});
  const test::RunResult whole = test::run(m);
  ASSERT_FALSE(whole.fault);
  ASSERT_EQ(whole.history[static_cast<std::size_t>(
                history_position(3, 2, Field::agent_id, 2))],
            4.0);
  for (int threads : {1, 2}) {
    SimulationOptions o;
    o.threads = threads;
    TableResults out;
    ASSERT_FALSE(tabulate_panel(m.inputs(), specs, out, o));
    EXPECT_EQ(out.counts[0], (std::vector<std::int64_t>{3, 3, 0, 0}))
        << threads << " threads";
  }
}

// Tables with many cells are added up by the crew in pieces, a piece's
// cells from every worker that ran: the same tables as the history's, with
// and without identifiers read, on any number of threads.
TEST(Tables, ManyCellsAddedUpInPiecesEqualTheHistorys) {
  const std::vector<TableSpec> specs = request(
      {{"wide", {"period", "state", "next_state", "level_a", "level_b"}},
       {"moves", {"period", "state", "next_state", "exited"}}},
      {{"value", {"period", "state", "next_state", "group"}},
       {"value_levels", {"level_a", "level_b", "period"}}});
  RandomModelOptions o;
  o.N = 3000;
  o.T = 12;
  o.L = 3;
  o.S = 4;
  o.G = 3;
  o.vacancies = true;
  Model m = test::random_model(11, o);
  const test::RunResult whole = test::run(m);
  ASSERT_FALSE(whole.fault) << whole.fault.message();
  for (const std::vector<TableSpec> &req :
       {specs, std::vector<TableSpec>{specs[0], specs[2], specs[3]}}) {
    const Reference want = from_history(m, whole.history, req);
    ASSERT_TRUE(want.ok) << want.key << " " << want.period << " " << want.slot;
    for (int threads : {1, 3, 8})
      for (bool through : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << threads << " threads, through " << through << ", "
                     << req.size() << " tables");
        SimulationOptions opt;
        opt.threads = threads;
        opt.through_periods = through;
        TableResults got;
        ASSERT_FALSE(tabulate_panel(m.inputs(), req, got, opt));
        ASSERT_EQ(differ(got, want.tables, req), "");
      }
  }
}

TEST(Tables, NoSlotsOrNoPeriodsGiveEmptyTables) {
  const std::vector<TableSpec> specs = every_key();
  for (auto [n, t] : {std::pair{0, 3}, std::pair{5, 0}}) {
    Model m(n, t, 2, 2, 2);
    TableResults out;
    ASSERT_FALSE(tabulate_panel(m.inputs(), specs, out));
    for (std::size_t j = 0; j < specs.size(); ++j) {
      EXPECT_EQ(std::count(out.counts[j].begin(), out.counts[j].end(), 0),
                static_cast<long>(out.counts[j].size()));
      for (double v : out.sums[j])
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0u);
    }
  }
}

} // namespace
