// drovak panel simulation: the 47 arguments of one call, the layout of the
// history it returns, the state codes, and simulate_panel.
//
// Conventions: arrays are column-major with 1-based indices in every message
// and comment; element positions are 64-bit and come from the size arguments
// alone, never from an array's own dimensions.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drovak {

// ---------------------------------------------------------------------------
// The argument table
// ---------------------------------------------------------------------------

enum class ElementType : std::uint8_t { Double, Int32 };

// One dimension of an argument, named by the size it must have.
enum class Extent : std::uint8_t {
  N,   // n_agents
  T,   // n_periods
  T1,  // n_periods + 1 (slices of the history)
  L,   // n_levels
  S,   // n_sites
  G,   // n_groups
  Ten, // the ten history fields
  Two, // two entries (p_drop, the regimes of the value tables)
};

// How an extent is written outside the engine. `name` is the enumerator's
// own name, the one the Python argument table gives ("Ten"); `text` is what
// the MATLAB/Octave files and the README tables write in a shape, where the
// two fixed extents appear as their sizes ("10"); `size` is what the error
// messages write: the size argument it comes from ("n_sites"), or the size.
struct ExtentNames {
  std::string_view name;
  std::string_view text;
  std::string_view size;
};

constexpr ExtentNames extent_names(Extent e) {
  switch (e) {
  case Extent::N:
    return {"N", "N", "n_agents"};
  case Extent::T:
    return {"T", "T", "n_periods"};
  case Extent::T1:
    return {"T1", "T1", "(n_periods+1)"};
  case Extent::L:
    return {"L", "L", "n_levels"};
  case Extent::S:
    return {"S", "S", "n_sites"};
  case Extent::G:
    return {"G", "G", "n_groups"};
  case Extent::Ten:
    return {"Ten", "10", "10"};
  case Extent::Two:
    return {"Two", "2", "2"};
  }
  return {"?", "?", "?"};
}

// Shape of an argument: rank 0 is a scalar (its first element is read); a
// rank-1 shape is a vector of at least that many elements; for higher ranks
// every dimension but the last equals its size and the last is at least it.
struct Shape {
  std::uint8_t rank;
  std::array<Extent, 6> dims;
};

namespace shape {
using enum Extent;
inline constexpr Shape scalar{0, {}};
inline constexpr Shape history{3, {N, Ten, T1}};
inline constexpr Shape draws{2, {N, T}};
inline constexpr Shape sites{1, {S}};
inline constexpr Shape groups{1, {G}};
inline constexpr Shape pair{1, {Two}};
inline constexpr Shape site_chain{2, {S, S}};
inline constexpr Shape value{4, {L, L, S, Two}};
inline constexpr Shape llgt{4, {L, L, G, T}};
inline constexpr Shape llsgt{5, {L, L, S, G, T}};
inline constexpr Shape llsgst{6, {L, L, S, G, S, T}};
} // namespace shape

// X(number, name, element type, shape, index order, meaning): the 47
// positional arguments, in order. The index order names each dimension of
// the argument (slot i, period t; level_a, level_b, site, group of the
// agent; the candidate site; the regime); the meaning is the one line a
// caller reads in the help and the messages.
// clang-format off
#define DROVAK_ARGUMENTS(X) \
  X(1, init_history, Double, history, "(slot, field, slice)", \
    "initial panel: slice 1 is the first slice of the history; its dimensions become the history's") \
  X(2, n_agents, Int32, scalar, "()", \
    "N, the number of agent slots (also the last identifier before the first entrant)") \
  X(3, n_periods, Int32, scalar, "()", \
    "T, the number of periods simulated") \
  X(4, regime_end, Int32, scalar, "()", \
    "last period of regime 2 (regime 2 in periods 2..regime_end, else 1)") \
  X(5, n_levels, Int32, scalar, "()", \
    "L, the number of levels") \
  X(6, n_sites, Int32, scalar, "()", \
    "S, the number of sites") \
  X(7, n_groups, Int32, scalar, "()", \
    "G, the number of groups") \
  X(8, u_exit, Double, draws, "(slot, t)", \
    "exit draw: the agent survives when p_exit < u_exit") \
  X(9, u_chance, Double, draws, "(slot, t)", \
    "offer draw: a candidate is offered when the chance value > u_chance") \
  X(10, u_candidate, Double, draws, "(slot, t)", \
    "draw of the candidate site from the running sum of site_weights") \
  X(11, u_drop, Double, draws, "(slot, t)", \
    "drop-out draw: the agent drops out when p_drop > u_drop") \
  X(12, u_site, Double, draws, "(slot, t)", \
    "draw of the next site from a row of site_cdf") \
  X(13, u_level, Double, draws, "(slot, t)", \
    "level-advance draw: the level advances when p_level >= u_level") \
  X(14, u_regroup, Double, draws, "(slot, t)", \
    "regroup draw: a released agent's group is redrawn when p_regroup >= u_regroup") \
  X(15, u_group, Double, draws, "(slot, t)", \
    "draw of a group from the running sum of group_weights") \
  X(16, site_weights, Double, sites, "(site)", \
    "site weights; their running sum is the candidate table") \
  X(17, group_weights, Double, groups, "(group)", \
    "group weights; their running sum is the group table") \
  X(18, p_exit, Double, scalar, "()", \
    "exit probability") \
  X(19, p_level, Double, scalar, "()", \
    "level-advance probability") \
  X(20, p_regroup, Double, scalar, "()", \
    "regroup probability") \
  X(21, p_drop, Double, pair, "(track)", \
    "drop-out probability of track 1 (states 1, 3) and track 2 (states 2, 4)") \
  X(22, site_cdf, Double, site_chain, "(row, next site)", \
    "site chain: row r is the cumulative distribution of the next site from site r") \
  X(23, value_t1, Double, value, "(level_a, level_b, site, regime)", \
    "track value of a TRACK1 agent") \
  X(24, value_t2, Double, value, "(level_a, level_b, site, regime)", \
    "track value of a TRACK2 agent") \
  X(25, chance0_t2, Double, llgt, "(level_a, level_b, group, t)", \
    "offer chance of an idle agent that tries track 2") \
  X(26, chance0_t1, Double, llgt, "(level_a, level_b, group, t)", \
    "offer chance of an idle agent that tries track 1") \
  X(27, chance3_t1, Double, llsgt, "(level_a, level_b, site, group, t)", \
    "offer chance of a TRACK1_OPEN agent that tries track 1") \
  X(28, chance3_t2, Double, llsgt, "(level_a, level_b, site, group, t)", \
    "offer chance of a TRACK1_OPEN agent that tries track 2") \
  X(29, chance4_t2, Double, llsgt, "(level_a, level_b, site, group, t)", \
    "offer chance of a TRACK2_OPEN agent that tries track 2") \
  X(30, chance4_t1, Double, llsgt, "(level_a, level_b, site, group, t)", \
    "offer chance of a TRACK2_OPEN agent that tries track 1") \
  X(31, rule0_track, Int32, llgt, "(level_a, level_b, group, t)", \
    "track an idle agent tries: nonzero = track 1, 0 = track 2") \
  X(32, accept0_t2, Int32, llsgt, "(level_a, level_b, candidate, group, t)", \
    "an idle agent accepts the candidate on track 2 (1 = yes)") \
  X(33, admit_t2, Int32, llsgt, "(level_a, level_b, candidate, group, t)", \
    "admission to track 2 at the candidate (1 = yes)") \
  X(34, accept0_t1, Int32, llsgt, "(level_a, level_b, candidate, group, t)", \
    "an idle agent accepts the candidate on track 1 (1 = yes)") \
  X(35, admit_t1, Int32, llsgt, "(level_a, level_b, candidate, group, t)", \
    "admission to track 1 at the candidate (1 = yes)") \
  X(36, rule1_leave, Int32, llsgt, "(level_a, level_b, site, group, t)", \
    "a TRACK1 agent leaves its settled state (1 = leaves)") \
  X(37, rule1_quit, Int32, llsgt, "(level_a, level_b, site, group, t)", \
    "a leaving TRACK1 agent is released to IDLE (1) or opens up to TRACK1_OPEN") \
  X(38, rule2_leave, Int32, llsgt, "(level_a, level_b, site, group, t)", \
    "a TRACK2 agent leaves its settled state (1 = leaves)") \
  X(39, rule2_quit, Int32, llsgt, "(level_a, level_b, site, group, t)", \
    "a leaving TRACK2 agent is released to IDLE (1) or opens up to TRACK2_OPEN") \
  X(40, rule3_track, Int32, llsgt, "(level_a, level_b, site, group, t)", \
    "track a TRACK1_OPEN agent tries: 1 = track 1, else track 2") \
  X(41, accept3_t1, Int32, llsgst, "(level_a, level_b, site, group, candidate, t)", \
    "a TRACK1_OPEN agent accepts the candidate on track 1 (1 = yes)") \
  X(42, rule3_settle, Int32, llsgt, "(level_a, level_b, site, group, t)", \
    "a TRACK1_OPEN agent without a join settles into TRACK1 (nonzero) or stays") \
  X(43, accept3_t2, Int32, llsgst, "(level_a, level_b, site, group, candidate, t)", \
    "a TRACK1_OPEN agent accepts the candidate on track 2 (1 = yes)") \
  X(44, rule4_track, Int32, llsgt, "(level_a, level_b, site, group, t)", \
    "track a TRACK2_OPEN agent tries: 1 = track 2, else track 1") \
  X(45, accept4_t2, Int32, llsgst, "(level_a, level_b, site, group, candidate, t)", \
    "a TRACK2_OPEN agent accepts the candidate on track 2 (1 = yes)") \
  X(46, rule4_settle, Int32, llsgt, "(level_a, level_b, site, group, t)", \
    "a TRACK2_OPEN agent without a join settles into TRACK2 (nonzero) or stays") \
  X(47, accept4_t1, Int32, llsgst, "(level_a, level_b, site, group, candidate, t)", \
    "a TRACK2_OPEN agent accepts the candidate on track 1 (1 = yes)")
// clang-format on

inline constexpr int kArgumentCount = 47;

// The arguments by name: Arg::u_site is 12, its 1-based position.
enum class Arg : int {
#define DROVAK_ARGUMENT_ENUM(num, name, ...) name = num,
  DROVAK_ARGUMENTS(DROVAK_ARGUMENT_ENUM)
#undef DROVAK_ARGUMENT_ENUM
};

// 1-based position and 0-based index of an argument.
constexpr int arg_number(Arg a) { return static_cast<int>(a); }
constexpr std::size_t arg_index(Arg a) {
  return static_cast<std::size_t>(static_cast<int>(a) - 1);
}

struct ArgumentInfo {
  int number; // 1-based position in the call
  std::string_view name;
  ElementType type;
  Shape shape;
  std::string_view index_order; // "(level_a, level_b, site, group, t)"
  std::string_view meaning;     // one line
};

#define DROVAK_ARGUMENT_INFO(num, name, type, shp, index, meaning)             \
  ArgumentInfo{num, #name, ElementType::type, shape::shp, index, meaning},
inline constexpr std::array<ArgumentInfo, kArgumentCount> kArguments{
    {DROVAK_ARGUMENTS(DROVAK_ARGUMENT_INFO)}};
#undef DROVAK_ARGUMENT_INFO

template <ElementType> struct element_of;
template <> struct element_of<ElementType::Double> { using type = double; };
template <> struct element_of<ElementType::Int32> {
  using type = std::int32_t;
};
template <ElementType E> using element_t = typename element_of<E>::type;

// Typed, read-only views of the 47 arguments' element data: one pointer per
// argument, named as in the table. Sizes travel only as arguments 2 to 7.
struct PanelInputs {
#define DROVAK_ARGUMENT_FIELD(num, name, type, ...)                            \
  const element_t<ElementType::type> *name = nullptr;
  DROVAK_ARGUMENTS(DROVAK_ARGUMENT_FIELD)
#undef DROVAK_ARGUMENT_FIELD
};

// Views from the 47 element-data addresses in argument order.
PanelInputs inputs_from_data(const void *const data[kArgumentCount]);

// The six size arguments (2 to 7), as the caller gave them.
struct PanelSizes {
  std::int32_t n_agents = 0;
  std::int32_t n_periods = 0;
  std::int32_t regime_end = 0;
  std::int32_t n_levels = 0;
  std::int32_t n_sites = 0;
  std::int32_t n_groups = 0;
};

PanelSizes read_sizes(const PanelInputs &in);

// The size a dimension must have; sizes below 0 count as 0 (no entries).
std::int64_t extent_size(Extent e, const PanelSizes &z);

// ---------------------------------------------------------------------------
// The history
// ---------------------------------------------------------------------------

// history is n_agents x 10 x (n_periods + 1) doubles: slot, field, slice.
// Field numbers (1-based, as a caller indexes them):
enum class Field : int {
  agent_id = 1,
  state = 2,
  level_a = 3,
  level_b = 4,
  site = 5,
  track_value = 6,
  joined = 7,
  group = 8,
  period = 9,
  track_tried = 10,
};
inline constexpr int kHistoryFields = 10;

// The field's name as the history documents it ("agent_id", ...).
const char *field_name(Field f);

// 0-based position of (slot, field, slice), slot and slice 1-based.
constexpr std::int64_t history_position(std::int64_t n_agents,
                                        std::int64_t slot, Field f,
                                        std::int64_t slice) {
  return (slot - 1) + n_agents * (static_cast<int>(f) - 1) +
         kHistoryFields * n_agents * (slice - 1);
}

// One slot's ten fields in one slice, in field order.
struct AgentRecord {
  double agent_id = 0, state = 0, level_a = 0, level_b = 0, site = 0,
         track_value = 0, joined = 0, group = 0, period = 0, track_tried = 0;
  friend bool operator==(const AgentRecord &, const AgentRecord &) = default;
};

// State codes; a history's state field is matched by exact equality with
// these (so -0.0 is IDLE, and any other value, NaN included, matches none).
inline constexpr int IDLE = 0;        // on neither track, no site
inline constexpr int TRACK1 = 1;      // settled on track 1 at a site
inline constexpr int TRACK2 = 2;      // settled on track 2 at a site
inline constexpr int TRACK1_OPEN = 3; // on track 1, seeking a candidate site
inline constexpr int TRACK2_OPEN = 4; // on track 2, seeking a candidate site

// ---------------------------------------------------------------------------
// simulate_panel
// ---------------------------------------------------------------------------

enum class FaultKind : std::uint8_t {
  none,
  index_out_of_range, // a level, site or group outside its table
  draw_beyond_table,  // a category draw above its table's last entry
  too_large,          // sizes whose tables cannot be addressed in 64 bits
  no_memory,          // scratch for the call could not be allocated
  cancelled,          // stopped by the caller (SimulationOptions::cancel/poll)
  table_key,          // a table's key read a value outside the key's values
  table_request,      // a table request that check_table_request refuses
  chosen_request,     // chosen fields and slices check_chosen_history refuses
};

// What stopped a simulation. Periods and slots are 1-based.
struct Fault {
  FaultKind kind = FaultKind::none;
  std::int32_t period = 0;
  std::int64_t slot = 0;
  const char *name = "";  // the field (level_a, ...) or the draw (u_site, ...)
  double value = 0;       // its value
  std::int32_t limit = 0; // index faults: the allowed range is 1..limit
  const char *limit_name = ""; // n_levels, n_sites or n_groups
  const char *table = "";      // draw faults: site_cum, group_cum, site_cdf
  std::int32_t row = 0;        // draw faults on site_cdf: the row drawn from
  double last_entry = 0;       // draw faults: the table's last entry
  std::int32_t low = 0; // table key faults: the allowed range is low..limit

  explicit operator bool() const { return kind != FaultKind::none; }
  std::string message() const;
};

struct SimulationOptions {
  // Worker threads; 0 picks the default (see resolve_threads).
  int threads = 0;
  // Slots per block, the unit of work the threads take in turn; 0 picks a
  // size from the panel and the threads. The history does not depend on it.
  std::int64_t block_slots = 0;
  // Cancellation. The call stops at the next chunk of slots once *cancel is
  // true (set from any thread), or once poll(poll_context) returns true; poll
  // is called only on the calling thread: when the call starts, every few
  // chunks and each period it runs, and every few milliseconds while it
  // waits for the other threads. A stopped call returns a `cancelled` fault.
  const std::atomic<bool> *cancel = nullptr;
  bool (*poll)(void *context) = nullptr;
  void *poll_context = nullptr;
  // Seeded draws: when set, the engine makes the eight draws of every slot
  // and period from this key (drovak/draws.hpp) where it uses them, and the
  // draw arguments (u_exit ... u_group) are not read (they may be null).
  // The history equals that of a call given make_draws' arrays.
  const struct DrawKey *draws = nullptr;
  // Run each block of slots through every period (the order small panels
  // use) whatever the panel's size; the history is the same (for tests).
  bool through_periods = false;
  // A range of a larger panel's slots (a panel simulated in shards); null
  // for a whole panel. See SlotRange.
  const struct SlotRange *range = nullptr;
  // Tables filled while the call runs (drovak/tables.hpp): the request,
  // and where its tables go. With them the history may be null: the call
  // then returns the tables alone and allocates no history.
  const std::vector<struct TableSpec> *table_specs = nullptr;
  struct TableResults *table_results = nullptr;
  // Chosen fields at chosen slices of the history (drovak/chosen.hpp),
  // written into chosen->values while the call runs. With them the history
  // may be null: the call then allocates none.
  const struct ChosenHistory *chosen = nullptr;
};

// The inputs of a call describe slots [first_slot, first_slot + n_agents)
// of a larger panel: their rows of init_history and of the draws, the
// panel's tables. Seeded draws and fault slots use the larger panel's slot
// numbers, and the entrants of period t are numbered from first_ids[t - 1]
// + 1 on (first_ids has n_periods entries): the identifier before the
// range's first entrant in that period. With first_ids from count_entrants
// over every range (see its contract), the ranges' histories are the rows
// of the whole panel's history.
//
// Limits: 0 <= first_slot <= 2^62 - n_agents (the seeded draws' slots), and
// 0 <= first_ids[t] <= 2^53 - n_agents in every period (a period has at most
// n_agents entrants, so every identifier is a whole number a double holds
// exactly, as a whole panel's are). simulate_panel and count_entrants return
// a too_large fault for a range beyond them (see range_fault).
struct SlotRange {
  std::int64_t first_slot = 0; // 0-based; first_slot + n_agents <= 2^62
  const std::int64_t *first_ids = nullptr;
};

inline constexpr std::int64_t kSlotLimit = std::int64_t{1} << 62;
inline constexpr std::int64_t kIdentifierLimit = std::int64_t{1} << 53;

// first_slot_fits -- whether a range's first slot lies in 0..2^62 - n_agents.
//
// Inputs:  first_slot  the range's first slot
//          n_agents    its slots (>= 0)
// Returns: true when every slot number of the range is below 2^62.
bool first_slot_fits(std::int64_t first_slot, std::int64_t n_agents);

// first_bad_identifier -- the first period whose first_ids lies outside
// 0..2^53 - n_agents.
//
// Inputs:  first_ids  n_periods identifiers (see SlotRange); may be null
//                     when n_periods is 0
//          n_agents   the range's slots (>= 0), n_periods (>= 0)
// Returns: that period, 1-based, or 0 when every identifier fits.
std::int32_t first_bad_identifier(const std::int64_t *first_ids,
                                  std::int64_t n_agents,
                                  std::int32_t n_periods);

// range_fault -- the fault of a range beyond its limits, for a call of
// n_agents slots over n_periods periods: too_large with no period for its
// first slot; too_large with the period, name "first_ids" and its value for
// an identifier (first_ids is read only when with_ids). None otherwise.
Fault range_fault(const SlotRange &range, std::int64_t n_agents,
                  std::int32_t n_periods, bool with_ids);

inline constexpr int kMaxThreads = 1024;

// resolve_threads -- the number of worker threads a call uses.
//
// A positive `requested` is used as it is (at most kMaxThreads). Otherwise
// the environment variable DROVAK_NUM_THREADS, when it holds a positive
// whole number; otherwise the processors this process may run on, but one
// thread for a panel too small to gain from more. The result never changes
// what a call computes, only how fast.
int resolve_threads(int requested, std::int64_t n_agents,
                    std::int64_t n_periods);

// count_entrants -- the entrants of each period, without simulating.
//
// A slot holds an agent in every period when slice 1 gives it one (state
// IDLE with a record that is not all zero, or a state 1 to 4), and that
// agent exits in period t, to be replaced by an entrant, exactly when
// p_exit < u_exit(i, t) fails; so the counts follow from slice 1, p_exit
// and the exit draws alone. They are those of simulate_panel on the same
// inputs and options (range and seeded draws included) whenever that call
// returns no fault.
//
// Inputs:  in       the call's arguments (only sizes, init_history's slice
//                   1, p_exit and u_exit are read; u_exit not when seeded)
//          options  threads, draws and range.first_slot as for the call
// Outputs: counts   n_periods values: entrants of period t at [t - 1]
// Returns: a too_large fault for a range's first slot beyond its limit
//          (range_fault), a no_memory fault, else none.
//
// For ranges r = 0, 1, ... of one panel of N slots, in slot order, with
// counts E_r(t): first_ids of range r in period t is
//   N + (sum over s < t of every range's E(s)) + (sum over r' < r of
//   E_r'(t)).
Fault count_entrants(const PanelInputs &in, std::int64_t *counts,
                     const SimulationOptions &options = {});

// stop_worker_threads -- ends the worker threads that calls keep between
// them (a later call starts them again). A host that unloads the library
// while the process goes on calls it first; calls may not run meanwhile.
void stop_worker_threads();

// simulate_panel -- one Monte-Carlo run of the panel.
//
// Inputs:  in       the 47 arguments (sizes from arguments 2 to 7)
//          options  threads; the result does not depend on them
// Outputs: history  n_agents x 10 x (n_periods + 1) doubles. Every element of
//                   slices 1..n_periods+1 is written, so it need not be
//                   initialised; elements beyond are not touched. May be
//                   null with tables or chosen fields (options): none is
//                   then written or allocated.
// Returns: an empty Fault on success. A too_large fault for sizes whose
//          tables cannot be addressed or a range beyond its limits
//          (range_fault) or chosen fields too large to address, and a
//          chosen_request fault for chosen fields or slices that
//          check_chosen_history refuses, before anything is written. On
//          another fault the history (and the chosen fields) is partly
//          written and is to be discarded; the fault
//          reported is the first in (period, slot) order, whatever the
//          thread count.
Fault simulate_panel(double *history, const PanelInputs &in,
                     const SimulationOptions &options = {});

} // namespace drovak
