// Transitions from states 3 and 4 (TRACK1_OPEN, TRACK2_OPEN): an open agent
// may drop out, tries one of the two tracks for a candidate site, joins it
// there, or else moves along site_cdf and settles on its own track or stays
// open.
#include "call.hpp"

namespace drovak::detail {

Outcome step_open(const Slot &s, int own) {
  const Call &c = s.c;
  const Period &p = s.p;
  const std::int64_t i = s.i;
  const int k = own - 1; // 0: state 3, 1: state 4

  if (!s.survives())
    return Outcome::exits;
  // Levels, identifier and group are carried untruncated.
  s.set_next(Field::level_a, s.cur(Field::level_a));
  s.set_next(Field::level_b, s.cur(Field::level_b));
  s.set_next(Field::agent_id, s.cur(Field::agent_id));
  s.set_next(Field::group, s.cur(Field::group));

  // Dropped when p_drop > u_drop (strict; NaN: not dropped): idle, no site,
  // and the group is always redrawn.
  if (c.p_drop[k] > p.u_drop[i]) {
    s.set_next(Field::state, IDLE);
    s.set_next(Field::site, 0.0);
    std::int32_t g;
    if (!s.new_group(g))
      return Outcome::fault;
    s.set_next(Field::group, g);
    return Outcome::stays;
  }

  std::int32_t a, b, site, g;
  if (!s.index(Field::level_a, c.L, "n_levels", a) ||
      !s.index(Field::level_b, c.L, "n_levels", b) ||
      !s.index(Field::site, c.S, "n_sites", site) ||
      !s.index(Field::group, c.G, "n_groups", g))
    return Outcome::fault;
  const std::int64_t absg = c.abxg(a, b, site, g);

  // A track rule of exactly 1 tries the own track; any other value the other.
  const int tried = p.rule_track[k][absg] == 1 ? own : 3 - own;
  s.set_cur(Field::track_tried, tried);

  bool joins = false;
  std::int32_t next = 0;
  // Offer when chance > u_chance (strict; NaN on either side: no offer).
  if (p.chance_open[k][tried - 1][absg] > p.u_chance[i]) {
    std::int32_t candidate;
    if (!s.category(c.site_cum, p.u_candidate[i], "u_candidate", "site_cum", 0,
                    candidate))
      return Outcome::fault;
    // Acceptance at (a, b, site, g, candidate), then admission at
    // (a, b, candidate, g), each exactly 1.
    joins =
        p.accept_open[k][tried - 1][c.absgc(a, b, site, g, candidate)] == 1 &&
        p.admit[tried - 1][c.abxg(a, b, candidate, g)] == 1;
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
  s.set_next(Field::state, p.rule_settle[k][absg] != 0 ? own : own + 2);
  return Outcome::stays;
}

} // namespace drovak::detail
