// Entrants without simulating (see count_entrants in drovak/panel.hpp): a
// slot's agent exits exactly when p_exit < u_exit fails, and slice 1 alone
// says which slots hold agents. Internal to the panel library.
#pragma once

#include "drovak/draws.hpp"
#include "drovak/panel.hpp"

#include <cstdint>

namespace drovak::detail {

// The six carried fields of a slot's record.
inline constexpr Field kCarried[] = {Field::agent_id, Field::state,
                                     Field::level_a,  Field::level_b,
                                     Field::site,     Field::group};

// Whether a carried record, field f read as at(f), is all zero: a slot that
// holds no agent (a valid agent's levels are at least 1). -0.0 counts as 0;
// NaN is not 0.
template <class At> bool vacant_record(At at) {
  for (Field f : kCarried)
    if (at(f) != 0.0)
      return false;
  return true;
}

// Whether slice 1 (init_history's first N x 10 values) gives slot i an
// agent, as the period loop dispatches it: a state of 1 to 4, or IDLE with
// a record that is not vacant (each compared exactly; NaN is no state).
bool holds_agent(const double *slice1, std::int64_t N, std::int64_t i);

// Adds the entrants of slots [lo, hi) in each period t = 1..T to
// counts[t - 1]. The exit draws come from in.u_exit, or from key (slot i
// drawn as first + i) when key is set.
void count_slot_entrants(const PanelInputs &in, const DrawKey *key,
                         std::int64_t first, std::int64_t N, std::int32_t T,
                         std::int64_t lo, std::int64_t hi,
                         std::int64_t *counts);

} // namespace drovak::detail
