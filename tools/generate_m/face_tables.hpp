// What the MATLAB/Octave face and the README say about the history's fields
// and the state codes, beside the names and numbers of include/drovak/
// panel.hpp. Every name below is the C++ name itself (stringified), so a
// renamed or renumbered field or state fails to compile here instead of
// drifting; face_tables_check() verifies order and completeness.
#pragma once

#include "drovak/panel.hpp"

#include <array>
#include <cstring>

namespace drovak::face {

struct FieldText {
  Field field;
  const char *name;    // the enumerator's name
  bool carried;        // describes the agent at the start of the period
  const char *meaning; // one line
};

#define DROVAK_FIELD(f, carried, meaning)                                      \
  FieldText { Field::f, #f, carried, meaning }
inline constexpr std::array<FieldText, kHistoryFields> kFieldTexts{{
    DROVAK_FIELD(agent_id, true,
                 "identifier; an entrant gets N+1, N+2, ... in order"),
    DROVAK_FIELD(state, true, "state code (see the states)"),
    DROVAK_FIELD(level_a, true, "level on track 1 (1..n_levels)"),
    DROVAK_FIELD(level_b, true, "level on track 2 (1..n_levels)"),
    DROVAK_FIELD(site, true, "site held (1..n_sites), 0 for none"),
    DROVAK_FIELD(track_value, false,
                 "value of the settled track in this period"),
    DROVAK_FIELD(joined, false,
                 "1 when the agent joined a track in this period"),
    DROVAK_FIELD(group, true, "group (1..n_groups)"),
    DROVAK_FIELD(period, false,
                 "number of the period (slice s holds s, s <= T)"),
    DROVAK_FIELD(track_tried, false,
                 "track whose chance table was consulted (1 or 2)"),
}};
#undef DROVAK_FIELD

struct StateText {
  int code;
  const char *name;    // the constant's name: IDLE, TRACK1, ...
  const char *label;   // short lower-case label for plots and tables
  const char *meaning; // one line
};

#define DROVAK_STATE(s, label, meaning)                                        \
  StateText { s, #s, label, meaning }
inline constexpr std::array<StateText, 5> kStateTexts{{
    DROVAK_STATE(IDLE, "idle", "on neither track, no site"),
    DROVAK_STATE(TRACK1, "track 1", "settled on track 1 at a site"),
    DROVAK_STATE(TRACK2, "track 2", "settled on track 2 at a site"),
    DROVAK_STATE(TRACK1_OPEN, "track 1 open",
                 "on track 1 at a site, seeking a candidate site"),
    DROVAK_STATE(TRACK2_OPEN, "track 2 open",
                 "on track 2 at a site, seeking a candidate site"),
}};
#undef DROVAK_STATE

// face_tables_check -- the two tables against the library.
//
// Inputs:  none (kFieldTexts, kStateTexts, field_name)
// Returns: nullptr when field k+1 is kFieldTexts[k] and is named so by
//          field_name, and the state codes are 0, 1, 2, ... in order;
//          otherwise a description of the first mismatch.
inline const char *face_tables_check() {
  for (int k = 0; k < kHistoryFields; ++k) {
    const FieldText &f = kFieldTexts[static_cast<std::size_t>(k)];
    if (static_cast<int>(f.field) != k + 1)
      return "kFieldTexts is not in field order";
    if (std::strcmp(field_name(f.field), f.name) != 0)
      return "kFieldTexts names a field otherwise than field_name";
  }
  for (std::size_t k = 0; k < kStateTexts.size(); ++k)
    if (kStateTexts[k].code != static_cast<int>(k))
      return "kStateTexts is not in code order 0, 1, 2, ...";
  return nullptr;
}

} // namespace drovak::face
