// Transitions from states 1 and 2 (TRACK1, TRACK2): a settled agent records
// its track value, may advance its own track's level, drop out, stay, open
// up or be released, and an agent that keeps a site moves along site_cdf.
//
// Included by the period loop (simulate_panel.cpp) alone, so that the
// step is inlined into it with or without link-time optimisation.
#pragma once
#include "call.hpp"

namespace drovak::detail {

inline SettledTables SettledTables::at(const Call &c, std::int64_t t) {
  const PanelInputs &in = c.in;
  // Period 1 is in regime 1; later periods up to regime_end in regime 2.
  const std::int64_t regime = (t >= 2 && t <= c.regime_end) ? c.sLLS : 0;
  const std::int64_t llsgt = c.sLLSG * (t - 1);
  SettledTables z;
  z.value_t1 = in.value_t1 + regime;
  z.value_t2 = in.value_t2 + regime;
  z.rule1_leave = in.rule1_leave + llsgt;
  z.rule2_leave = in.rule2_leave + llsgt;
  z.rule1_quit = in.rule1_quit + llsgt;
  z.rule2_quit = in.rule2_quit + llsgt;
  return z;
}

template <class S> Outcome step_settled(const S &s, int own) {
  const Call &c = s.c;
  const Period &p = s.p;
  const SettledTables &z = p.settled;

  std::int32_t a, b, site;
  if (!s.index(Field::level_a, c.levels, a) ||
      !s.index(Field::level_b, c.levels, b) ||
      !s.index(Field::site, c.sites, site))
    return Outcome::fault;
  // Recorded before the exit test; it stays when the agent exits.
  s.set_cur(Field::track_value,
            pick(own, z.value_t1, z.value_t2)[c.abx(a, b, site)]);

  if (!s.survives())
    return Outcome::exits;
  s.keep(Field::agent_id);
  s.keep(Field::group);

  // The own track's level advances when p_level >= u_level (equality
  // advances; NaN does not), by 1 on its untruncated value, capped at L.
  const Field own_level = own == 1 ? Field::level_a : Field::level_b;
  const Field other_level = own == 1 ? Field::level_b : Field::level_a;
  s.advance_level(own_level);
  s.keep(other_level);

  // Dropped when p_drop > u_drop (strict; NaN: not dropped); no rule is read.
  bool released = c.p_drop[own - 1] > s.u_drop();
  if (!released) {
    std::int32_t g;
    if (!s.index(Field::group, c.groups, g))
      return Outcome::fault;
    // The rules are read at slice t's levels, level_a first on both tracks.
    const std::int64_t absg = c.abxg(a, b, site, g);
    if (pick(own, z.rule1_leave, z.rule2_leave)[absg] != 1) {
      s.set_next(Field::state, own); // stays settled
    } else if (pick(own, z.rule1_quit, z.rule2_quit)[absg] != 1) {
      s.set_next(Field::state, own + 2); // opens up
    } else {
      released = true;
    }
  }
  if (released) {
    s.set_next(Field::state, IDLE);
    s.set_next(Field::site, 0);
    // The group is redrawn when p_regroup >= u_regroup (equality redraws;
    // NaN keeps the group).
    if (c.p_regroup >= s.u_regroup()) {
      std::int32_t g;
      if (!s.new_group(g))
        return Outcome::fault;
      s.set_next(Field::group, g);
    }
    return Outcome::stays;
  }
  std::int32_t next;
  if (!s.next_site(site, next))
    return Outcome::fault;
  s.set_next(Field::site, next);
  return Outcome::stays;
}

} // namespace drovak::detail
