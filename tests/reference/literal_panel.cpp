// literal_simulate_panel: the panel run written plainly, one step after the
// other in the documented order. Every category is drawn by the linear scan
// draw_index, a row of site_cdf is copied into site_row before every site
// draw, and every table position is computed in 64 bits from the sizes.
#include "reference/literal_panel.hpp"

#include "drovak/checked_multiply.hpp"
#include "drovak/numeric.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

namespace drovak::test {
namespace {

using Index = std::int64_t;

// How a state branch ended: the slot is done, the agent failed the exit test
// (the replacement follows), or a fault stopped the run.
enum class Outcome { done, exits, fault };

// True when the product of the extents (each below 0 counted as 0) is below
// 2^63, so that every position inside such an array fits in an Index.
bool addressable(std::initializer_list<Index> extents) {
  Index product = 1;
  for (Index e : extents) {
    if (e <= 0)
      return true; // an empty array has no position at all
    if (!checked_multiply(product, e, product))
      return false;
  }
  return true;
}

// The state of one call: the arguments, the history, the scratch vectors and
// the current period and slot.
struct Call {
  const PanelInputs &in;
  double *history;
  Index N, T, L, S, G; // sizes as read, widened for position arithmetic
  std::int32_t n_levels, n_sites, n_groups;
  std::vector<double> site_cum, group_cum, site_row;
  Fault fault;
  Index t = 0; // current period, 1..T
  Index i = 0; // current slot, 1..N

  // Field f of slot i in slice t (the current slice) and slice t+1 (next).
  double &now(Field f) { return history[history_position(N, i, f, t)]; }
  double &next(Field f) { return history[history_position(N, i, f, t + 1)]; }

  // Entry (i, t) of an N x T draw matrix.
  double draw(const double *u) const { return u[(i - 1) + N * (t - 1)]; }

  // Positions in the tables, 0-based; the indices are 1-based and already
  // checked against their ranges.
  Index value_at(Index a, Index b, Index s, Index k) const { // L x L x S x 2
    return (a - 1) + L * ((b - 1) + L * ((s - 1) + S * (k - 1)));
  }
  Index llgt_at(Index a, Index b, Index g) const { // L x L x G x T
    return (a - 1) + L * ((b - 1) + L * ((g - 1) + G * (t - 1)));
  }
  Index llsgt_at(Index a, Index b, Index s,
                 Index g) const { // L x L x S x G x T
    return (a - 1) +
           L * ((b - 1) + L * ((s - 1) + S * ((g - 1) + G * (t - 1))));
  }
  Index llsgst_at(Index a, Index b, Index s, Index g, Index c) const {
    // L x L x S x G x S x T
    return (a - 1) +
           L * ((b - 1) +
                L * ((s - 1) + S * ((g - 1) + G * ((c - 1) + S * (t - 1)))));
  }

  // Field f of slice t used as an index in 1..n. Valid when v >= 1 and
  // v < n + 1 (both comparisons are false for NaN, so NaN is invalid); the
  // index is then v truncated toward zero, which lies in 1..n. An invalid
  // value records an index fault and returns false.
  bool index(Field f, const char *name, std::int32_t n, const char *limit_name,
             Index &out) {
    const double v = now(f);
    if (v >= 1.0 && v < static_cast<double>(n) + 1.0) {
      out = static_cast<std::int32_t>(v);
      return true;
    }
    fault = Fault{};
    fault.kind = FaultKind::index_out_of_range;
    fault.period = static_cast<std::int32_t>(t);
    fault.slot = i;
    fault.name = name;
    fault.value = v;
    fault.limit = n;
    fault.limit_name = limit_name;
    return false;
  }

  bool level_a(Index &a) {
    return index(Field::level_a, "level_a", n_levels, "n_levels", a);
  }
  bool level_b(Index &b) {
    return index(Field::level_b, "level_b", n_levels, "n_levels", b);
  }
  bool site(Index &s) {
    return index(Field::site, "site", n_sites, "n_sites", s);
  }
  bool group(Index &g) {
    return index(Field::group, "group", n_groups, "n_groups", g);
  }

  // The category (1-based) drawn with u from a cumulative table of n
  // entries. A count of n from draw_index (u above every entry), or a table
  // without entries, is one beyond the table: a draw fault, reported with
  // the table's last entry (0 for an empty table) and, for a row of
  // site_cdf, the row (0 otherwise).
  bool category(const double *table, std::int32_t n, double u,
                const char *u_name, const char *table_name, std::int32_t row,
                Index &out) {
    const std::int32_t count = draw_index(table, u, n);
    const std::int32_t entries = std::max<std::int32_t>(n, 0);
    if (count < entries) {
      out = Index{count} + 1;
      return true;
    }
    fault = Fault{};
    fault.kind = FaultKind::draw_beyond_table;
    fault.period = static_cast<std::int32_t>(t);
    fault.slot = i;
    fault.name = u_name;
    fault.value = u;
    fault.table = table_name;
    fault.row = row;
    fault.last_entry = entries > 0 ? table[entries - 1] : 0.0;
    return false;
  }

  bool candidate(Index &c) {
    return category(site_cum.data(), n_sites, draw(in.u_candidate),
                    "u_candidate", "site_cum", 0, c);
  }

  // Next site along the site chain from row r: the row is copied into
  // site_row, then drawn from with u_site(i, t).
  bool next_site(Index r, Index &out) {
    for (Index j = 1; j <= S; ++j)
      site_row[static_cast<std::size_t>(j - 1)] =
          in.site_cdf[(r - 1) + S * (j - 1)];
    return category(site_row.data(), n_sites, draw(in.u_site), "u_site",
                    "site_cdf", static_cast<std::int32_t>(r), out);
  }

  bool new_group(Index &g) {
    return category(group_cum.data(), n_groups, draw(in.u_group), "u_group",
                    "group_cum", 0, g);
  }

  // Exit test: the agent survives when p_exit < u_exit(i, t). Strict:
  // equality exits, and so does a NaN on either side.
  bool survives() const { return *in.p_exit < draw(in.u_exit); }
};

// State 0 (IDLE).
Outcome idle_branch(Call &c) {
  const PanelInputs &in = c.in;
  // 1. Exit test.
  if (!c.survives())
    return Outcome::exits;
  // 2. Carry identity.
  c.next(Field::agent_id) = c.now(Field::agent_id);
  c.next(Field::group) = c.now(Field::group);
  // 3. Indices from slice t.
  Index a, b, g;
  if (!c.level_a(a) || !c.level_b(b) || !c.group(g))
    return Outcome::fault;
  const Index at = c.llgt_at(a, b, g);
  // 4. Track: any nonzero rule selects track 1, zero selects track 2.
  const int track = in.rule0_track[at] != 0 ? 1 : 2;
  // 5. Record the track tried.
  c.now(Field::track_tried) = track;
  // 6. Chance test: an offer when P > u_chance(i, t); strict, false for NaN.
  const double P = track == 1 ? in.chance0_t1[at] : in.chance0_t2[at];
  bool joins = false;
  Index candidate = 0;
  if (P > c.draw(in.u_chance)) {
    // 7. Candidate site.
    if (!c.candidate(candidate))
      return Outcome::fault;
    // 8. Acceptance, then admission, each exactly 1; the candidate third.
    const Index ac = c.llsgt_at(a, b, candidate, g);
    const std::int32_t *accept = track == 1 ? in.accept0_t1 : in.accept0_t2;
    const std::int32_t *admit = track == 1 ? in.admit_t1 : in.admit_t2;
    if (accept[ac] == 1)
      joins = admit[ac] == 1;
  }
  if (joins) {
    // 9. Join: the next site is drawn from the candidate's row.
    c.next(Field::state) = track;
    Index site;
    if (!c.next_site(candidate, site))
      return Outcome::fault;
    c.next(Field::site) = static_cast<double>(site);
    c.now(Field::joined) = 1.0;
  } else {
    // 10. No join.
    c.next(Field::state) = IDLE;
    c.next(Field::site) = 0.0;
  }
  // 11. Carry the levels, untruncated.
  c.next(Field::level_a) = c.now(Field::level_a);
  c.next(Field::level_b) = c.now(Field::level_b);
  return Outcome::done;
}

// States 1 (TRACK1) and 2 (TRACK2); k is the period's regime.
Outcome settled_branch(Call &c, int state, Index k) {
  const PanelInputs &in = c.in;
  const bool one = state == TRACK1;
  const double *value = one ? in.value_t1 : in.value_t2;
  const Field advanced = one ? Field::level_a : Field::level_b;
  const Field copied = one ? Field::level_b : Field::level_a;
  const double p_drop = one ? in.p_drop[0] : in.p_drop[1];
  const std::int32_t *leave = one ? in.rule1_leave : in.rule2_leave;
  const std::int32_t *quit = one ? in.rule1_quit : in.rule2_quit;
  const int open_state = one ? TRACK1_OPEN : TRACK2_OPEN;

  Index a, b, s, g;
  if (!c.level_a(a) || !c.level_b(b) || !c.site(s))
    return Outcome::fault;
  // 1. Track value, written even when the agent exits.
  c.now(Field::track_value) = value[c.value_at(a, b, s, k)];
  // 2. Exit test.
  if (!c.survives())
    return Outcome::exits;
  // 3. Carry identity.
  c.next(Field::agent_id) = c.now(Field::agent_id);
  c.next(Field::group) = c.now(Field::group);
  // 4. Level advance on the own track when p_level >= u_level(i, t)
  // (equality advances; NaN does not), capped at n_levels.
  if (*in.p_level >= c.draw(in.u_level))
    c.next(advanced) =
        std::min(c.now(advanced) + 1.0, static_cast<double>(c.n_levels));
  else
    c.next(advanced) = c.now(advanced);
  c.next(copied) = c.now(copied);
  // 5. Drop test: dropped when p_drop > u_drop(i, t) (strict; NaN: no drop).
  bool released = p_drop > c.draw(in.u_drop);
  if (!released) {
    // 6. Decision from the rules at the slice-t indices, each exactly 1.
    if (!c.group(g))
      return Outcome::fault;
    const Index at = c.llsgt_at(a, b, s, g);
    if (leave[at] != 1)
      c.next(Field::state) = state;
    else if (quit[at] != 1)
      c.next(Field::state) = open_state;
    else
      released = true;
  }
  if (!released) {
    // 7. Site move along row s.
    Index site;
    if (!c.next_site(s, site))
      return Outcome::fault;
    c.next(Field::site) = static_cast<double>(site);
    return Outcome::done;
  }
  // 8. Release; the group is redrawn when p_regroup >= u_regroup(i, t)
  // (equality redraws; NaN does not).
  c.next(Field::state) = IDLE;
  c.next(Field::site) = 0.0;
  if (*in.p_regroup >= c.draw(in.u_regroup)) {
    Index group;
    if (!c.new_group(group))
      return Outcome::fault;
    c.next(Field::group) = static_cast<double>(group);
  }
  return Outcome::done;
}

// States 3 (TRACK1_OPEN) and 4 (TRACK2_OPEN).
Outcome open_branch(Call &c, int state) {
  const PanelInputs &in = c.in;
  const bool three = state == TRACK1_OPEN;
  const double p_drop = three ? in.p_drop[0] : in.p_drop[1];
  const std::int32_t *track_rule = three ? in.rule3_track : in.rule4_track;
  const int own_track = three ? 1 : 2;
  const int other_track = three ? 2 : 1;
  const double *chance_t1 = three ? in.chance3_t1 : in.chance4_t1;
  const double *chance_t2 = three ? in.chance3_t2 : in.chance4_t2;
  const std::int32_t *accept_t1 = three ? in.accept3_t1 : in.accept4_t1;
  const std::int32_t *accept_t2 = three ? in.accept3_t2 : in.accept4_t2;
  const std::int32_t *settle = three ? in.rule3_settle : in.rule4_settle;
  const int settled_state = three ? TRACK1 : TRACK2;

  // 1. Exit test.
  if (!c.survives())
    return Outcome::exits;
  // 2. Carry.
  c.next(Field::level_a) = c.now(Field::level_a);
  c.next(Field::level_b) = c.now(Field::level_b);
  c.next(Field::agent_id) = c.now(Field::agent_id);
  c.next(Field::group) = c.now(Field::group);
  // 3. Drop test: dropped when p_drop > u_drop(i, t) (strict; NaN: no drop).
  if (p_drop > c.draw(in.u_drop)) {
    c.next(Field::state) = IDLE;
    c.next(Field::site) = 0.0;
    Index group;
    if (!c.new_group(group))
      return Outcome::fault;
    c.next(Field::group) = static_cast<double>(group);
    return Outcome::done;
  }
  Index a, b, s, g;
  if (!c.level_a(a) || !c.level_b(b) || !c.site(s) || !c.group(g))
    return Outcome::fault;
  const Index at = c.llsgt_at(a, b, s, g);
  // 4. Track choice: exactly 1 selects the own track.
  const int tried = track_rule[at] == 1 ? own_track : other_track;
  c.now(Field::track_tried) = tried;
  // 5. Chance test: an offer when the chance > u_chance(i, t); strict, false
  // for NaN.
  const double chance = tried == 1 ? chance_t1[at] : chance_t2[at];
  bool joins = false;
  Index candidate = 0;
  if (chance > c.draw(in.u_chance)) {
    // 6. Candidate site.
    if (!c.candidate(candidate))
      return Outcome::fault;
    // 7. Acceptance (site third, candidate fifth), then admission (candidate
    // third), each exactly 1.
    const std::int32_t *accept = tried == 1 ? accept_t1 : accept_t2;
    const std::int32_t *admit = tried == 1 ? in.admit_t1 : in.admit_t2;
    if (accept[c.llsgst_at(a, b, s, g, candidate)] == 1)
      joins = admit[c.llsgt_at(a, b, candidate, g)] == 1;
  }
  if (joins) {
    c.next(Field::state) = tried;
    Index site;
    if (!c.next_site(candidate, site))
      return Outcome::fault;
    c.next(Field::site) = static_cast<double>(site);
    c.now(Field::joined) = 1.0;
    return Outcome::done;
  }
  // 8. No join: the site moves along row s; a nonzero settle rule settles on
  // the own track.
  Index site;
  if (!c.next_site(s, site))
    return Outcome::fault;
  c.next(Field::site) = static_cast<double>(site);
  c.next(Field::state) = settle[at] != 0 ? settled_state : state;
  return Outcome::done;
}

// Replacement of the agent in slot i by an entrant numbered from last_id.
bool replace(Call &c, Index &last_id) {
  last_id += 1;
  c.next(Field::agent_id) = static_cast<double>(last_id);
  c.next(Field::state) = IDLE;
  c.next(Field::level_a) = 1.0;
  c.next(Field::level_b) = 1.0;
  Index group;
  if (!c.new_group(group))
    return false;
  c.next(Field::group) = static_cast<double>(group);
  return true;
}

// A vacant slot: state 0 (-0 included) and all six carried fields == 0; NaN
// is not 0.
bool vacant(Call &c) {
  return c.now(Field::agent_id) == 0.0 && c.now(Field::state) == 0.0 &&
         c.now(Field::level_a) == 0.0 && c.now(Field::level_b) == 0.0 &&
         c.now(Field::site) == 0.0 && c.now(Field::group) == 0.0;
}

} // namespace

Fault literal_simulate_panel(double *history, const PanelInputs &in) {
  // Set-up 1: the sizes.
  const std::int32_t n_agents = *in.n_agents, n_periods = *in.n_periods,
                     regime_end = *in.regime_end, n_levels = *in.n_levels,
                     n_sites = *in.n_sites, n_groups = *in.n_groups;
  const Index N = n_agents, T = n_periods, L = n_levels, S = n_sites,
              G = n_groups;
  const Index slices = std::max<Index>(T, 0) + 1;
  if (!addressable({N, 10, slices}) || !addressable({N, T}) ||
      !addressable({S, S}) || !addressable({L, L, S, 2}) ||
      !addressable({L, L, G, T}) || !addressable({L, L, S, G, T}) ||
      !addressable({L, L, S, G, S, T})) {
    Fault f;
    f.kind = FaultKind::too_large;
    return f;
  }

  // Set-up 2 and 3: the scratch vectors and the two cumulative tables.
  Call c{in,       history, N,        T,  L,  S,  G,
         n_levels, n_sites, n_groups, {}, {}, {}, {}};
  c.group_cum.assign(static_cast<std::size_t>(std::max<Index>(G, 0)), 0.0);
  c.site_row.assign(static_cast<std::size_t>(std::max<Index>(S, 0)), 0.0);
  c.site_cum.assign(static_cast<std::size_t>(std::max<Index>(S, 0)), 0.0);
  cumulate(in.site_weights, c.site_cum.data(), n_sites);
  cumulate(in.group_weights, c.group_cum.data(), n_groups);

  // Set-up 4: slice 1, ten contiguous blocks of N values.
  for (Index p = 0; p < 10 * N; ++p)
    history[p] = in.init_history[p];
  // Set-up 5.
  if (T <= 0)
    return {};
  // Set-up 6.
  Index last_id = N;

  for (Index t = 1; t <= T; ++t) {
    c.t = t;
    // Regime: 2 in periods 2..regime_end, else 1.
    const Index k = (t >= 2 && t <= regime_end) ? 2 : 1;
    for (Index i = 1; i <= N; ++i) {
      c.i = i;
      // Period stamp, before any branch.
      c.now(Field::period) = static_cast<double>(t);
      // Dispatch by exact equality; any other value runs nothing.
      const double state = c.now(Field::state);
      Outcome outcome = Outcome::done;
      if (state == 0.0) {
        if (!vacant(c))
          outcome = idle_branch(c);
      } else if (state == 1.0) {
        outcome = settled_branch(c, TRACK1, k);
      } else if (state == 2.0) {
        outcome = settled_branch(c, TRACK2, k);
      } else if (state == 3.0) {
        outcome = open_branch(c, TRACK1_OPEN);
      } else if (state == 4.0) {
        outcome = open_branch(c, TRACK2_OPEN);
      }
      if (outcome == Outcome::fault)
        return c.fault;
      if (outcome == Outcome::exits && !replace(c, last_id))
        return c.fault;
    }
  }
  return {};
}

} // namespace drovak::test
