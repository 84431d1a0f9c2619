// Transitions from states 3 and 4 (TRACK1_OPEN, TRACK2_OPEN): an open agent
// may drop out, tries one of the two tracks for a candidate site, joins it
// there, or else moves along site_cdf and settles on its own track or stays
// open.
//
// Included by the period loop (simulate_panel.cpp) alone, so that the
// step is inlined into it with or without link-time optimisation.
#pragma once
#include "call.hpp"

namespace drovak::detail {

inline OpenTables OpenTables::at(const Call &c, std::int64_t t) {
  const PanelInputs &in = c.in;
  const std::int64_t llsgt = c.sLLSG * (t - 1);
  const std::int64_t llsgst = c.sLLSGS * (t - 1);
  OpenTables z;
  z.rule3_track = in.rule3_track + llsgt;
  z.rule4_track = in.rule4_track + llsgt;
  z.rule3_settle = in.rule3_settle + llsgt;
  z.rule4_settle = in.rule4_settle + llsgt;
  z.chance3_t1 = in.chance3_t1 + llsgt;
  z.chance3_t2 = in.chance3_t2 + llsgt;
  z.chance4_t1 = in.chance4_t1 + llsgt;
  z.chance4_t2 = in.chance4_t2 + llsgt;
  z.accept3_t1 = in.accept3_t1 + llsgst;
  z.accept3_t2 = in.accept3_t2 + llsgst;
  z.accept4_t1 = in.accept4_t1 + llsgst;
  z.accept4_t2 = in.accept4_t2 + llsgst;
  z.admit_t1 = in.admit_t1 + llsgt;
  z.admit_t2 = in.admit_t2 + llsgt;
  return z;
}

template <class S> Outcome step_open(const S &s, int own) {
  const Call &c = s.c;
  const Period &p = s.p;
  const OpenTables &z = p.open;

  if (!s.survives())
    return Outcome::exits;
  // Levels, identifier and group are carried untruncated.
  s.keep(Field::level_a);
  s.keep(Field::level_b);
  s.keep(Field::agent_id);
  s.keep(Field::group);

  // Dropped when p_drop > u_drop (strict; NaN: not dropped): idle, no site,
  // and the group is always redrawn.
  if (c.p_drop[own - 1] > s.u_drop()) {
    s.set_next(Field::state, IDLE);
    s.set_next(Field::site, 0);
    std::int32_t g;
    if (!s.new_group(g))
      return Outcome::fault;
    s.set_next(Field::group, g);
    return Outcome::stays;
  }

  std::int32_t a, b, site, g;
  if (!s.index(Field::level_a, c.levels, a) ||
      !s.index(Field::level_b, c.levels, b) ||
      !s.index(Field::site, c.sites, site) ||
      !s.index(Field::group, c.groups, g))
    return Outcome::fault;
  const std::int64_t absg = c.abxg(a, b, site, g);

  // A track rule of exactly 1 tries the own track; any other value the other.
  // (own is 1 in state 3, 2 in state 4.) As in the idle state, the track
  // tried is computed, not branched on: it indexes the tables below.
  const int other = pick(own, z.rule3_track, z.rule4_track)[absg] != 1;
  const int tried = own + other * (3 - 2 * own); // own, or 3 - own
  s.set_cur(Field::track_tried, tried);

  bool joins = false;
  std::int32_t next = 0;
  // Offer when chance > u_chance (strict; NaN on either side: no offer).
  const double *const chance[2][2] = {{z.chance3_t1, z.chance3_t2},
                                      {z.chance4_t1, z.chance4_t2}};
  if (chance[own - 1][tried - 1][absg] > s.u_chance()) {
    std::int32_t candidate;
    if (!s.category(c.site_cum, s.u_candidate(), "u_candidate", "site_cum", 0,
                    candidate))
      return Outcome::fault;
    // Acceptance at (a, b, site, g, candidate), then admission at
    // (a, b, candidate, g), each exactly 1.
    const std::int32_t *accept =
        pick(own, pick(tried, z.accept3_t1, z.accept3_t2),
             pick(tried, z.accept4_t1, z.accept4_t2));
    joins =
        accept[c.absgc(a, b, site, g, candidate)] == 1 &&
        pick(tried, z.admit_t1, z.admit_t2)[c.abxg(a, b, candidate, g)] == 1;
    if (joins && !s.next_site(candidate, next))
      return Outcome::fault;
  }
  if (joins) {
    s.set_next(Field::state, tried);
    s.set_next(Field::site, next);
    s.set_cur(Field::joined, 1.0);
    return Outcome::stays;
  }
  if (!s.next_site(site, next))
    return Outcome::fault;
  s.set_next(Field::site, next);
  // A nonzero settle rule settles on the own track; zero stays open.
  s.set_next(Field::state, pick(own, z.rule3_settle, z.rule4_settle)[absg] != 0
                               ? own
                               : own + 2);
  return Outcome::stays;
}

} // namespace drovak::detail
