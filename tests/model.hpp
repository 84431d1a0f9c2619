// A panel model held in std::vectors, for tests: every argument sized from
// (N, T, L, S, G), with setters that take 1-based index tuples.
#pragma once

#include "drovak/draws.hpp"
#include "drovak/panel.hpp"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace drovak::test {

struct Model {
  std::int32_t N, T, L, S, G;
  std::int32_t regime_end = 0;
  std::vector<double> init_history;
  std::vector<double> u_exit, u_chance, u_candidate, u_drop, u_site, u_level,
      u_regroup, u_group;
  std::vector<double> site_weights, group_weights;
  double p_exit = 0.0, p_level = 0.0, p_regroup = 0.0;
  std::vector<double> p_drop{0.0, 0.0};
  std::vector<double> site_cdf, value_t1, value_t2;
  std::vector<double> chance0_t2, chance0_t1, chance3_t1, chance3_t2,
      chance4_t2, chance4_t1;
  std::vector<std::int32_t> rule0_track, accept0_t2, admit_t2, accept0_t1,
      admit_t1, rule1_leave, rule1_quit, rule2_leave, rule2_quit, rule3_track,
      accept3_t1, rule3_settle, accept3_t2, rule4_track, accept4_t2,
      rule4_settle, accept4_t1;
  // Scalars as arrays, so that the views can point at them.
  std::int32_t sizes[6] = {};
  double scalars[3] = {};

  // Defaults: every draw 0.5; nobody exits (p_exit 0 < 0.5), is dropped,
  // advances or regroups (those probabilities are 0); uniform weights; every
  // site_cdf row uniform and ending at exactly 1; every table 0. Slice 1 is
  // all zero (slots without agents) until a test places agents.
  Model(std::int32_t n, std::int32_t t, std::int32_t l, std::int32_t s,
        std::int32_t g)
      : N(n), T(t), L(l), S(s), G(g) {
    const std::size_t n_ = n, t_ = t, l_ = l, s_ = s, g_ = g;
    init_history.assign(n_ * 10 * (t_ + 1), 0.0);
    for (Arg a : kDrawArgs)
      draws(a).assign(n_ * t_, 0.5);
    site_weights.assign(s_, 1.0 / s);
    group_weights.assign(g_, 1.0 / g);
    site_cdf.assign(s_ * s_, 0.0);
    for (std::int32_t r = 1; r <= s; ++r)
      for (std::int32_t j = 1; j <= s; ++j)
        at(site_cdf, {s, s}, {r, j}) = j == s ? 1.0 : double(j) / s;
    value_t1.assign(l_ * l_ * s_ * 2, 0.0);
    value_t2 = value_t1;
    for (auto *v : {&chance0_t2, &chance0_t1})
      v->assign(l_ * l_ * g_ * t_, 0.0);
    for (auto *v : {&chance3_t1, &chance3_t2, &chance4_t2, &chance4_t1})
      v->assign(l_ * l_ * s_ * g_ * t_, 0.0);
    rule0_track.assign(l_ * l_ * g_ * t_, 0);
    for (auto *v : {&accept0_t2, &admit_t2, &accept0_t1, &admit_t1,
                    &rule1_leave, &rule1_quit, &rule2_leave, &rule2_quit,
                    &rule3_track, &rule3_settle, &rule4_track, &rule4_settle})
      v->assign(l_ * l_ * s_ * g_ * t_, 0);
    for (auto *v : {&accept3_t1, &accept3_t2, &accept4_t2, &accept4_t1})
      v->assign(l_ * l_ * s_ * g_ * s_ * t_, 0);
  }

  // Element (j1, j2, ...) of a column-major array of the given dimensions.
  template <class V>
  static typename V::value_type &at(V &v,
                                    std::initializer_list<std::int64_t> dims,
                                    std::initializer_list<std::int64_t> idx) {
    std::int64_t pos = 0, stride = 1;
    auto d = dims.begin();
    for (std::int64_t j : idx) {
      pos += (j - 1) * stride;
      stride *= *d++;
    }
    return v[static_cast<std::size_t>(pos)];
  }

  // The array of a draw argument: draws(kDrawArgs[k]) holds draw k.
  std::vector<double> &draws(Arg a) {
    switch (a) {
    case Arg::u_exit:
      return u_exit;
    case Arg::u_chance:
      return u_chance;
    case Arg::u_candidate:
      return u_candidate;
    case Arg::u_drop:
      return u_drop;
    case Arg::u_site:
      return u_site;
    case Arg::u_level:
      return u_level;
    case Arg::u_regroup:
      return u_regroup;
    case Arg::u_group:
      return u_group;
    default:
      throw std::invalid_argument("not a draw argument");
    }
  }

  // Table entries by the argument's own index tuple.
  double &draw(std::vector<double> &u, std::int32_t i, std::int32_t t) {
    return at(u, {N, T}, {i, t});
  }
  double &value(std::vector<double> &v, std::int32_t a, std::int32_t b,
                std::int32_t s, std::int32_t k) {
    return at(v, {L, L, S, 2}, {a, b, s, k});
  }
  template <class V>
  auto &llgt(V &v, std::int32_t a, std::int32_t b, std::int32_t g,
             std::int32_t t) {
    return at(v, {L, L, G, T}, {a, b, g, t});
  }
  template <class V>
  auto &llsgt(V &v, std::int32_t a, std::int32_t b, std::int32_t s,
              std::int32_t g, std::int32_t t) {
    return at(v, {L, L, S, G, T}, {a, b, s, g, t});
  }
  std::int32_t &llsgst(std::vector<std::int32_t> &v, std::int32_t a,
                       std::int32_t b, std::int32_t s, std::int32_t g,
                       std::int32_t c, std::int32_t t) {
    return at(v, {L, L, S, G, S, T}, {a, b, s, g, c, t});
  }
  double &cdf(std::int32_t row, std::int32_t col) {
    return at(site_cdf, {S, S}, {row, col});
  }
  double &init(std::int32_t slot, Field f) {
    return init_history[static_cast<std::size_t>(
        history_position(N, slot, f, 1))];
  }
  // Places an agent in slice 1.
  void agent(std::int32_t slot, double id, double state, double level_a,
             double level_b, double site, double group) {
    init(slot, Field::agent_id) = id;
    init(slot, Field::state) = state;
    init(slot, Field::level_a) = level_a;
    init(slot, Field::level_b) = level_b;
    init(slot, Field::site) = site;
    init(slot, Field::group) = group;
  }

  PanelInputs inputs() {
    sizes[0] = N;
    sizes[1] = T;
    sizes[2] = regime_end;
    sizes[3] = L;
    sizes[4] = S;
    sizes[5] = G;
    scalars[0] = p_exit;
    scalars[1] = p_level;
    scalars[2] = p_regroup;
    PanelInputs in;
    in.init_history = init_history.data();
    in.n_agents = &sizes[0];
    in.n_periods = &sizes[1];
    in.regime_end = &sizes[2];
    in.n_levels = &sizes[3];
    in.n_sites = &sizes[4];
    in.n_groups = &sizes[5];
    in.u_exit = u_exit.data();
    in.u_chance = u_chance.data();
    in.u_candidate = u_candidate.data();
    in.u_drop = u_drop.data();
    in.u_site = u_site.data();
    in.u_level = u_level.data();
    in.u_regroup = u_regroup.data();
    in.u_group = u_group.data();
    in.site_weights = site_weights.data();
    in.group_weights = group_weights.data();
    in.p_exit = &scalars[0];
    in.p_level = &scalars[1];
    in.p_regroup = &scalars[2];
    in.p_drop = p_drop.data();
    in.site_cdf = site_cdf.data();
    in.value_t1 = value_t1.data();
    in.value_t2 = value_t2.data();
    in.chance0_t2 = chance0_t2.data();
    in.chance0_t1 = chance0_t1.data();
    in.chance3_t1 = chance3_t1.data();
    in.chance3_t2 = chance3_t2.data();
    in.chance4_t2 = chance4_t2.data();
    in.chance4_t1 = chance4_t1.data();
    in.rule0_track = rule0_track.data();
    in.accept0_t2 = accept0_t2.data();
    in.admit_t2 = admit_t2.data();
    in.accept0_t1 = accept0_t1.data();
    in.admit_t1 = admit_t1.data();
    in.rule1_leave = rule1_leave.data();
    in.rule1_quit = rule1_quit.data();
    in.rule2_leave = rule2_leave.data();
    in.rule2_quit = rule2_quit.data();
    in.rule3_track = rule3_track.data();
    in.accept3_t1 = accept3_t1.data();
    in.rule3_settle = rule3_settle.data();
    in.accept3_t2 = accept3_t2.data();
    in.rule4_track = rule4_track.data();
    in.accept4_t2 = accept4_t2.data();
    in.rule4_settle = rule4_settle.data();
    in.accept4_t1 = accept4_t1.data();
    return in;
  }
};

// The result of one run: the history (N x 10 x (T+1)) and the fault.
struct RunResult {
  std::int32_t N = 0;
  std::vector<double> history;
  Fault fault;

  double at(std::int32_t slot, Field f, std::int32_t slice) const {
    return history[static_cast<std::size_t>(
        history_position(N, slot, f, slice))];
  }
  AgentRecord record(std::int32_t slot, std::int32_t slice) const {
    return {
        at(slot, Field::agent_id, slice), at(slot, Field::state, slice),
        at(slot, Field::level_a, slice),  at(slot, Field::level_b, slice),
        at(slot, Field::site, slice),     at(slot, Field::track_value, slice),
        at(slot, Field::joined, slice),   at(slot, Field::group, slice),
        at(slot, Field::period, slice),   at(slot, Field::track_tried, slice)};
  }
};

// Runs the call `in` (the model's inputs, or views made from them) with the
// options; the history, sized for the model, starts filled with `fill` (the
// simulation writes every element, so the start value must not show).
inline RunResult run(const Model &m, const PanelInputs &in,
                     const SimulationOptions &o, double fill) {
  RunResult r;
  r.N = m.N;
  r.history.assign(m.init_history.size(), fill);
  r.fault = simulate_panel(r.history.data(), in, o);
  return r;
}

inline RunResult run(Model &m, const SimulationOptions &o, double fill) {
  return run(m, m.inputs(), o, fill);
}

inline RunResult run(Model &m, int threads = 1, double fill = 0.0,
                     std::int64_t block_slots = 0, bool through = false) {
  SimulationOptions o;
  o.threads = threads;
  o.block_slots = block_slots;
  o.through_periods = through;
  return run(m, o, fill);
}

// Whether two runs report the same fault: its kind, period, slot and
// message.
inline bool same_report(const Fault &a, const Fault &b) {
  return a.kind == b.kind && a.period == b.period && a.slot == b.slot &&
         a.message() == b.message();
}

} // namespace drovak::test
