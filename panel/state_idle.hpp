// Transitions from state 0 (IDLE): an idle agent tries the track that
// rule0_track names, may be offered a candidate site, and joins the track
// there when the acceptance and then the admission table hold exactly 1.
//
// Included by the period loop (simulate_panel.cpp) alone, so that the
// step is inlined into it with or without link-time optimisation.
#pragma once
#include "call.hpp"

namespace drovak::detail {

inline IdleTables IdleTables::at(const Call &c, std::int64_t t) {
  const PanelInputs &in = c.in;
  const std::int64_t llgt = c.sLLG * (t - 1);
  const std::int64_t llsgt = c.sLLSG * (t - 1);
  IdleTables z;
  z.rule0_track = in.rule0_track + llgt;
  z.chance0_t1 = in.chance0_t1 + llgt;
  z.chance0_t2 = in.chance0_t2 + llgt;
  z.accept0_t1 = in.accept0_t1 + llsgt;
  z.accept0_t2 = in.accept0_t2 + llsgt;
  z.admit_t1 = in.admit_t1 + llsgt;
  z.admit_t2 = in.admit_t2 + llsgt;
  return z;
}

template <class S> Outcome step_idle(const S &s) {
  const Call &c = s.c;
  const Period &p = s.p;
  const IdleTables &z = p.idle;

  if (!s.survives())
    return Outcome::exits;
  s.keep(Field::agent_id);
  s.keep(Field::group);

  std::int32_t a, b, g;
  if (!s.index(Field::level_a, c.levels, a) ||
      !s.index(Field::level_b, c.levels, b) ||
      !s.index(Field::group, c.groups, g))
    return Outcome::fault;

  // Any nonzero rule selects track 1, zero selects track 2. The track is
  // kept as an index into the tables rather than tested: the rule need
  // follow no pattern from one slot to the next, and a branch on it is then
  // often mispredicted, each time after waiting for the rule's own read.
  const std::int64_t abgt = c.abx(a, b, g);
  const int second = z.rule0_track[abgt] == 0; // 0: track 1, 1: track 2
  const int track = 1 + second;
  s.set_cur(Field::track_tried, track);

  bool joins = false;
  std::int32_t site = 0;
  const double *const chance[2] = {z.chance0_t1, z.chance0_t2};
  // Offer when chance > u_chance (strict; NaN on either side: no offer).
  if (chance[second][abgt] > s.u_chance()) {
    std::int32_t candidate;
    if (!s.category(c.site_cum, s.u_candidate(), "u_candidate", "site_cum", 0,
                    candidate))
      return Outcome::fault;
    // The candidate stands third here: (a, b, candidate, g, t). Admission is
    // read only after an acceptance of exactly 1.
    const std::int64_t abcg = c.abxg(a, b, candidate, g);
    joins = pick(track, z.accept0_t1, z.accept0_t2)[abcg] == 1 &&
            pick(track, z.admit_t1, z.admit_t2)[abcg] == 1;
    if (joins && !s.next_site(candidate, site))
      return Outcome::fault;
  }
  if (joins) {
    s.set_next(Field::state, track);
    s.set_next(Field::site, site);
    s.set_cur(Field::joined, 1.0);
  } else {
    s.set_next(Field::state, IDLE);
    s.set_next(Field::site, 0);
  }
  // Levels are carried untruncated.
  s.keep(Field::level_a);
  s.keep(Field::level_b);
  return Outcome::stays;
}

} // namespace drovak::detail
