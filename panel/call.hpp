// The read-only context of one simulate_panel call, the per-period views
// derived from it, and the small checks every state branch shares.
//
// Internal to the panel library. Positions are 0-based 64-bit; indices that
// come from the history (levels, site, group, candidate) are 1-based int32.
#pragma once

#include "drovak/draws.hpp"
#include "drovak/numeric.hpp"
#include "drovak/panel.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

namespace drovak::detail {

// A cumulative table that a category draw reads: its entries, its length,
// and whether the scan may be replaced by a search (same result), with an
// optional guide that starts the search close to its answer.
struct CumTable {
  const double *e = nullptr;
  std::int32_t n = 0;
  bool sorted = false;
  // Guide of a sorted table (null: none): the draws in [0, 1) cut into
  // kGuideBuckets equal buckets, bucket b = [b, b + 1) / kGuideBuckets
  // (bounds exact: the count is a power of two); guide[2b] is the number of
  // entries below the bucket's lower bound, guide[2b + 1] below its upper.
  const std::uint8_t *guide = nullptr;

  static constexpr std::int32_t kGuideBuckets = 256;
  static constexpr std::int32_t kGuideMost = 64; // entries, at most

  std::int32_t draw(double u) const {
    // On a sorted table the result is the number of entries below u; for
    // u in bucket b it lies from guide[2b] to guide[2b + 1], and the
    // entries from guide[2b] on are scanned while below u. Only draws in
    // [0, 1) are guided (a NaN fails both tests).
    if (guide != nullptr && u >= 0.0 && u < 1.0) {
      const auto b = static_cast<std::int32_t>(u * kGuideBuckets);
      std::int32_t r = guide[2 * b];
      const std::int32_t end = guide[2 * b + 1];
      while (r < end && e[r] < u) // below the draw (no NaN in the table)
        ++r;
      return r;
    }
    return sorted ? draw_index_sorted(e, u, n) : draw_index(e, u, n);
  }
  double last() const { return n > 0 ? e[n - 1] : 0.0; }
};

// make_guide -- the guide of a sorted table of 1..kGuideMost entries.
//
// Inputs:  t  a table with t.sorted (no NaN, nondecreasing)
// Outputs: g  2 * kGuideBuckets bytes: the guide (not yet t.guide)
inline void make_guide(const CumTable &t, std::uint8_t *g) {
  assert(t.sorted && t.n >= 1 && t.n <= CumTable::kGuideMost);
  constexpr std::int32_t K = CumTable::kGuideBuckets;
  // below: the entries below the bound b / K, for b = 0..K in turn.
  std::int32_t below = 0;
  const auto count_below = [&](std::int32_t b) {
    const double bound = static_cast<double>(b) / K; // exact
    while (below < t.n && t.e[below] < bound)        // sorted: no NaN
      ++below;
    return static_cast<std::uint8_t>(below);
  };
  std::uint8_t lower = count_below(0);
  for (std::int32_t b = 0; b < K; ++b) {
    g[2 * b] = lower;
    lower = count_below(b + 1);
    g[2 * b + 1] = lower;
  }
}

// The limit of an index field: a value v indexes 1..n iff 1 <= v < end,
// end = n + 1 as a double (exact: n is an int32), with the name of the
// size argument that a fault reports.
struct IndexLimit {
  std::int32_t n = 0;
  double end = 1.0;
  const char *name = "";
};

// Chosen fields at chosen slices (drovak/chosen.hpp) as a call writes
// them: the j-th chosen field of the k-th chosen slice is the column
// values + N * j + N * F * k, slot i (0-based) at [i].
struct ChosenPlan {
  double *values = nullptr;
  std::int64_t N = 0;
  std::int64_t per_slice = 0; // N * F
  int n_fields = 0;
  Field fields[kHistoryFields] = {};
  const std::int64_t *slices = nullptr; // 1-based, strictly increasing
  std::int64_t n_slices = 0;

  double *column(int j, std::int64_t k) const {
    return values + N * j + per_slice * k;
  }
  // The position of a slice among the chosen ones, -1 when not chosen.
  std::int64_t position(std::int64_t slice) const {
    const std::int64_t *end = slices + n_slices;
    const std::int64_t *at = std::lower_bound(slices, end, slice);
    return at != end && *at == slice ? at - slices : -1;
  }
};

// Everything of a call that stays fixed over its periods.
struct Call {
  PanelInputs in;
  // Seeded: the engine makes the draws from key; the draw arrays of `in`
  // are not read.
  bool seeded = false;
  DrawKey key;
  // The larger panel's number of slot 0 (0 for a whole panel), and the
  // identifier before the entrants of each period (null: numbered on from
  // N, as in a whole panel).
  std::int64_t first_slot = 0;
  const std::int64_t *first_ids = nullptr;
  std::int64_t N = 0; // slots
  std::int32_t T = 0; // periods
  std::int32_t regime_end = 0;
  std::int32_t L = 0, S = 0, G = 0;
  IndexLimit levels, sites, groups; // of L, S and G

  // Strides of the tables' dimensions (elements), from the sizes alone.
  std::int64_t sL = 0;     // L
  std::int64_t sLL = 0;    // L*L
  std::int64_t sLLS = 0;   // L*L*S
  std::int64_t sLLG = 0;   // L*L*G: period stride of the (a, b, g, t) tables
  std::int64_t sLLSG = 0;  // period stride of the (a, b, s, g, t) tables
  std::int64_t sLLSGS = 0; // period stride of the acceptance tables of 3 and 4
  std::int64_t slice = 0;  // 10*N: one history slice

  double p_exit = 0, p_level = 0, p_regroup = 0;
  double p_drop[2] = {0, 0};

  CumTable site_cum;  // running sum of site_weights
  CumTable group_cum; // running sum of group_weights
  // Row r (1-based) of site_cdf at [r - 1], each made contiguous once for
  // the call.
  const CumTable *site_rows = nullptr;

  const CumTable &site_row(std::int32_t r) const { return site_rows[r - 1]; }

  // Tables filled while the call runs (null: none), and whether the call
  // writes a history (a tables-only call does not: its blocks keep their
  // own records and run through every period).
  const struct TablePlan *tables = nullptr;
  bool history = true;
  // With a table keyed by `exited`: whether an exiting agent's entrant is
  // numbered as soon as it enters (blocks through every period, whose
  // numbering is counted first), so that the tables compare the two
  // identifiers; otherwise the entrant's identifier is known to differ from
  // the one it replaces.
  bool number_at_once = false;
  // Whether the entrants' identifiers reach an output: the history, a
  // chosen agent_id or a table keyed by `exited`. No transition reads an
  // identifier (an entrant's record is never vacant), so without one the
  // blocks that run through every period neither count nor number their
  // entrants.
  bool ids_read = true;
  // Chosen fields at chosen slices (null: none).
  const ChosenPlan *chosen = nullptr;

  // (a, b, x) with x the site (or the group) in third place.
  std::int64_t abx(std::int32_t a, std::int32_t b, std::int32_t x) const {
    return (a - 1) + sL * (b - 1) + sLL * (x - 1);
  }
  // (a, b, x, g): x is the site or the candidate.
  std::int64_t abxg(std::int32_t a, std::int32_t b, std::int32_t x,
                    std::int32_t g) const {
    return abx(a, b, x) + sLLS * (g - 1);
  }
  // (a, b, s, g, c): the acceptance tables of the open states.
  std::int64_t absgc(std::int32_t a, std::int32_t b, std::int32_t s,
                     std::int32_t g, std::int32_t c) const {
    return abxg(a, b, s, g) + sLLSG * (c - 1);
  }
};

// The tables each state family reads, offset once to one period; each
// member carries the name of the argument it points into. A branch that
// picks one of two tables names both at the use site through pick().
// at(c, t) gives a family's tables at period t (1-based, 1..T); it is
// defined beside the family's branch and only adds offsets.
//
// (a, b, g, t) and (a, b, c, g, t) tables of state 0 (IDLE).
struct IdleTables {
  const std::int32_t *rule0_track = nullptr;
  const double *chance0_t1 = nullptr, *chance0_t2 = nullptr;
  const std::int32_t *accept0_t1 = nullptr, *accept0_t2 = nullptr;
  const std::int32_t *admit_t1 = nullptr, *admit_t2 = nullptr;

  static IdleTables at(const Call &c, std::int64_t t);
};

// Tables of states 1 and 2 (TRACK1, TRACK2): the value tables offset to the
// period's regime, (a, b, s, regime), and the (a, b, s, g, t) rules.
struct SettledTables {
  const double *value_t1 = nullptr, *value_t2 = nullptr;
  const std::int32_t *rule1_leave = nullptr, *rule2_leave = nullptr;
  const std::int32_t *rule1_quit = nullptr, *rule2_quit = nullptr;

  static SettledTables at(const Call &c, std::int64_t t);
};

// Tables of states 3 and 4 (TRACK1_OPEN, TRACK2_OPEN): (a, b, s, g, t),
// the acceptances (a, b, s, g, c, t) and the admissions (a, b, c, g, t).
struct OpenTables {
  const std::int32_t *rule3_track = nullptr, *rule4_track = nullptr;
  const std::int32_t *rule3_settle = nullptr, *rule4_settle = nullptr;
  const double *chance3_t1 = nullptr, *chance3_t2 = nullptr;
  const double *chance4_t1 = nullptr, *chance4_t2 = nullptr;
  const std::int32_t *accept3_t1 = nullptr, *accept3_t2 = nullptr;
  const std::int32_t *accept4_t1 = nullptr, *accept4_t2 = nullptr;
  const std::int32_t *admit_t1 = nullptr, *admit_t2 = nullptr;

  static OpenTables at(const Call &c, std::int64_t t);
};

// The first table when `which` is 1 (track 1, or the state of track 1),
// the second otherwise.
template <class E> constexpr E *pick(int which, E *one, E *two) {
  return which == 1 ? one : two;
}

// The per-period fields (track_value, joined, period, track_tried) are
// written into slice t, the carried ones (agent_id, state, level_a, level_b,
// site, group) into slice t+1.
constexpr bool is_per_period(Field f) {
  return f == Field::track_value || f == Field::joined || f == Field::period ||
         f == Field::track_tried;
}

// The ten fields of one history slice, field f at [f - 1], indexed by the
// 0-based slot; `slice` is its 1-based number, for the checks of debug
// builds.
struct SliceFields {
  double *field[kHistoryFields];
  std::int64_t slice = 0;
  double *begin = nullptr, *end = nullptr; // the slice's elements

  double *operator[](Field f) const { return field[static_cast<int>(f) - 1]; }
};

// The tables and draws of one period, offset once to that period.
struct Period {
  std::int32_t t = 0; // 1-based
  // The period's column of each draw array (null for a seeded call).
  const double *u_exit, *u_chance, *u_candidate, *u_drop, *u_site, *u_level,
      *u_regroup, *u_group;
  IdleTables idle;
  SettledTables settled;
  OpenTables open;
  // Slice t, whose per-period fields the period writes and whose carried
  // fields it reads, and slice t+1, whose carried fields it writes.
  SliceFields cur;
  SliceFields next;
  // The positions of slices t and t+1 among the chosen ones (-1: not
  // chosen, or no chosen fields in the call).
  std::int64_t chosen_cur = -1, chosen_next = -1;
};

void set_period(const Call &c, double *history, std::int32_t t, Period &p);

// Slots are run in chunks whose written fields are gathered in a small
// buffer and then stored to the history in whole runs (see simulate_panel).
// 128 slots: a chunk's records and draws (18 KiB) and its tally's keys
// stay in the first-level cache, and the costs per chunk (the stores of
// whole runs, the tally's passes over each table) are spread over more
// slots than with 64 (3% fewer instructions, tables-only calls about 10%
// faster on the medium model).
inline constexpr std::int64_t kChunk = 128;

// The blocks of a small panel, which run through every period
// (run_blocks_through), and which the default thread count follows
// (resolve_threads): at least kSmallBlock slots, or at least kLeastBlock,
// one a worker, when the panel has fewer than kSmallBlock for each.
inline constexpr std::int64_t kSmallBlock = 256;
inline constexpr std::int64_t kLeastBlock = 128;

// The compact carried record of a block's slots: the state's category
// (0..4, or kNoAgentState), both levels, the site and the group as
// integers, each within its limits (a record with no agent: all 0), and
// the identifier as given. Field f of the block's k-th slot at
// field[compact_index(f)][k], its identifier at id[k].
inline constexpr int kCompactFields = 5;
constexpr int compact_index(Field f) {
  return f == Field::state     ? 0
         : f == Field::level_a ? 1
         : f == Field::level_b ? 2
         : f == Field::site    ? 3
                               : 4; // group
}
struct CompactFields {
  std::int32_t *field[kCompactFields] = {};
  double *id = nullptr;
};

// The ten fields a period writes for the slots of one chunk: the per-period
// fields 6, 7, 9 and 10 of slice t and the carried fields 1 to 5 and 8 of
// slice t+1; field f of the chunk's k-th slot at [f - 1][k].
struct ChunkRecords {
  alignas(64) double field[kHistoryFields][kChunk];
  // A seeded call's draws for the chunk: draw k of its j-th slot at [k][j].
  alignas(64) double seeded[kDrawCount][kChunk];
  // Whether the chunk's j-th slot's agent exited this period, and the
  // category of its state in slice t as the period loop dispatched it
  // (0..4, or kNoAgentState), for tables.
  bool exit[kChunk];
  std::uint8_t category[kChunk];
  // A compact block's carried fields of slice t+1 (CompactFields): field f
  // of the chunk's k-th slot at [compact_index(f)][k].
  alignas(64) std::int32_t next[kCompactFields][kChunk];
};

// The eight draws of a chunk's slots, its j-th slot at [j]: the period's
// draw arrays offset to the chunk, or the chunk's seeded draws.
struct ChunkDraws {
  const double *u_exit, *u_chance, *u_candidate, *u_drop, *u_site, *u_level,
      *u_regroup, *u_group;
};

// A slot's record being read and written in one period.
// The carried fields (agent_id, state, level_a, level_b, site, group) of
// a block's slots in the slice its next period reads, kept by the worker
// that runs the block from one period to the next, so that they are read
// from its cache rather than from the history: field f of the block's k-th
// slot at field[carried_index(f)][k].
inline constexpr int kCarriedFields = 6;
constexpr int carried_index(Field f) {
  return f == Field::group ? 5 : static_cast<int>(f) - 1; // 1-5, 8
}
// When `own` is false, field[] points into the history's slice t instead
// (read only).
struct CarriedFields {
  double *field[kCarriedFields] = {};
  bool own = false;
};

// What both kinds of slot share: the slot, its draws, its column of the
// chunk's records and the category draws, which may fault on either.
struct SlotBase {
  const Call &c;
  const Period &p;
  std::int64_t i;  // 0-based slot
  double *written; // this slot's column of the chunk's records
  Fault &fault;
  const ChunkDraws &u;
  std::int64_t j; // the slot within its chunk

  // The slot's draws of the period.
  double u_exit() const { return u.u_exit[j]; }
  double u_chance() const { return u.u_chance[j]; }
  double u_candidate() const { return u.u_candidate[j]; }
  double u_drop() const { return u.u_drop[j]; }
  double u_site() const { return u.u_site[j]; }
  double u_level() const { return u.u_level[j]; }
  double u_regroup() const { return u.u_regroup[j]; }
  double u_group() const { return u.u_group[j]; }

  // A per-period field of slice t (6, 7, 9 or 10).
  void set_cur(Field f, double v) const {
    assert(is_per_period(f));
    set(f, v);
  }
  // The agent_id of slice t+1.
  void set_id(double v) const { set(Field::agent_id, v); }

  // A category drawn from a table: draw + 1, which must not lie beyond the
  // table. Records a fault and returns false otherwise.
  bool category(const CumTable &table, double u, const char *draw_name,
                const char *table_name, std::int32_t row,
                std::int32_t &out) const;
  bool next_site(std::int32_t row, std::int32_t &out) const {
    return category(c.site_row(row), u_site(), "u_site", "site_cdf", row, out);
  }
  bool new_group(std::int32_t &out) const {
    return category(c.group_cum, u_group(), "u_group", "group_cum", 0, out);
  }
  // The exit test of every state: the agent survives only if
  // p_exit < u_exit (strict; equality or a NaN on either side is an exit).
  bool survives() const { return c.p_exit < u_exit(); }

protected:
  // Into the chunk's records, which run_chunk stores to slice t for the
  // per-period fields and to slice t+1 for the others.
  void set(Field f, double v) const {
    written[(static_cast<int>(f) - 1) * kChunk] = v;
  }
};

// A slot whose carried fields are read as the history holds them (doubles,
// checked at each use).
struct Slot : SlotBase {
  const CarriedFields &held;
  std::int64_t k; // the slot within its block

  // Fields 1 to 5 and 8 of slice t (the only ones a branch reads).
  double cur(Field f) const {
    assert(!is_per_period(f));
    return held.field[carried_index(f)][k];
  }
  // A carried field of slice t+1 (1 to 5 or 8).
  void set_next(Field f, double v) const {
    assert(!is_per_period(f));
    set(f, v);
  }
  // The carried field f of slice t+1 as slice t holds it.
  void keep(Field f) const { set_next(f, cur(f)); }
  // The level f of slice t+1: advanced when p_level >= u_level (equality
  // advances; NaN does not), by 1 on its untruncated value, capped at L.
  void advance_level(Field f) const {
    double level = cur(f);
    if (c.p_level >= u_level()) {
      const double up = level + 1.0;
      const double cap = c.L;
      level = cap < up ? cap : up;
    }
    set_next(f, level);
  }

  // The field's value truncated toward zero as a 1-based index, which must
  // lie in 1..limit.n: checked as a double, v >= 1 and v < limit.end (both
  // false for NaN), before the conversion. Records a fault and returns false
  // otherwise.
  bool index(Field f, const IndexLimit &limit, std::int32_t &out) const;
};

// A slot whose carried fields are compact (CompactFields): its indices
// were checked once, when the block's first slice was read, and every
// value the engine writes lies within the same limits, so they are used as
// they are. The carried fields of slice t+1 go to `next`, this slot's
// column of ChunkRecords::next, the identifier to the records as before.
struct CompactSlot : SlotBase {
  const CompactFields &held;
  std::int64_t k;     // the slot within its block
  std::int32_t *next; // field f at [compact_index(f) * kChunk]

  std::int32_t cur(Field f) const {
    assert(!is_per_period(f) && f != Field::agent_id);
    return held.field[compact_index(f)][k];
  }
  void set_next(Field f, std::int32_t v) const {
    assert(!is_per_period(f) && f != Field::agent_id);
    next[compact_index(f) * kChunk] = v;
  }
  void keep(Field f) const {
    if (f == Field::agent_id)
      set_id(held.id[k]);
    else
      set_next(f, cur(f));
  }
  // As Slot::advance_level: a whole level below L goes up by 1, one at L
  // stays (the same values as the double path gives a whole level).
  void advance_level(Field f) const {
    std::int32_t level = cur(f);
    if (c.p_level >= u_level())              // equality advances; NaN does not
      level = level < c.L ? level + 1 : c.L; // below the cap: no overflow
    set_next(f, level);
  }
  bool index(Field f, const IndexLimit &, std::int32_t &out) const {
    out = cur(f);
    return true;
  }
};

inline bool Slot::index(Field f, const IndexLimit &limit,
                        std::int32_t &out) const {
  const double v = cur(f);
  // In range after truncation iff 1 <= v < n + 1; NaN fails both tests.
  if ((v >= 1.0) & (v < limit.end)) {
    out = static_cast<std::int32_t>(v);
    return true;
  }
  fault.kind = FaultKind::index_out_of_range;
  fault.slot = i + 1;
  fault.period = p.t;
  fault.name = field_name(f);
  fault.value = v;
  fault.limit = limit.n;
  fault.limit_name = limit.name;
  return false;
}

inline bool SlotBase::category(const CumTable &table, double u,
                               const char *draw_name, const char *table_name,
                               std::int32_t row, std::int32_t &out) const {
  const std::int32_t r = table.draw(u);
  if (r < table.n) { // r == n: the draw lies above every entry
    out = r + 1;
    return true;
  }
  fault.kind = FaultKind::draw_beyond_table;
  fault.slot = i + 1;
  fault.period = p.t;
  fault.name = draw_name;
  fault.value = u;
  fault.table = table_name;
  fault.row = row;
  fault.last_entry = table.last();
  return false;
}

// The outcome of one slot in one period.
enum class Outcome : std::uint8_t { stays, exits, fault };

// The state branches, step_idle, step_settled(s, own_track) and
// step_open(s, own_track), for either kind of slot, are defined in
// state_idle.hpp, state_settled.hpp and state_open.hpp. Each reads slot i of
// slice t and writes slot i of slices t and t+1; an exiting agent's slot is
// left for the replacement.

} // namespace drovak::detail
