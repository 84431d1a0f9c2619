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

// X(number, name, element type, shape): the 47 positional arguments, in order.
#define DROVAK_ARGUMENTS(X)                                                    \
  X(1, init_history, Double, history)                                          \
  X(2, n_agents, Int32, scalar)                                                \
  X(3, n_periods, Int32, scalar)                                               \
  X(4, regime_end, Int32, scalar)                                              \
  X(5, n_levels, Int32, scalar)                                                \
  X(6, n_sites, Int32, scalar)                                                 \
  X(7, n_groups, Int32, scalar)                                                \
  X(8, u_exit, Double, draws)                                                  \
  X(9, u_chance, Double, draws)                                                \
  X(10, u_candidate, Double, draws)                                            \
  X(11, u_drop, Double, draws)                                                 \
  X(12, u_site, Double, draws)                                                 \
  X(13, u_level, Double, draws)                                                \
  X(14, u_regroup, Double, draws)                                              \
  X(15, u_group, Double, draws)                                                \
  X(16, site_weights, Double, sites)                                           \
  X(17, group_weights, Double, groups)                                         \
  X(18, p_exit, Double, scalar)                                                \
  X(19, p_level, Double, scalar)                                               \
  X(20, p_regroup, Double, scalar)                                             \
  X(21, p_drop, Double, pair)                                                  \
  X(22, site_cdf, Double, site_chain)                                          \
  X(23, value_t1, Double, value)                                               \
  X(24, value_t2, Double, value)                                               \
  X(25, chance0_t2, Double, llgt)                                              \
  X(26, chance0_t1, Double, llgt)                                              \
  X(27, chance3_t1, Double, llsgt)                                             \
  X(28, chance3_t2, Double, llsgt)                                             \
  X(29, chance4_t2, Double, llsgt)                                             \
  X(30, chance4_t1, Double, llsgt)                                             \
  X(31, rule0_track, Int32, llgt)                                              \
  X(32, accept0_t2, Int32, llsgt)                                              \
  X(33, admit_t2, Int32, llsgt)                                                \
  X(34, accept0_t1, Int32, llsgt)                                              \
  X(35, admit_t1, Int32, llsgt)                                                \
  X(36, rule1_leave, Int32, llsgt)                                             \
  X(37, rule1_quit, Int32, llsgt)                                              \
  X(38, rule2_leave, Int32, llsgt)                                             \
  X(39, rule2_quit, Int32, llsgt)                                              \
  X(40, rule3_track, Int32, llsgt)                                             \
  X(41, accept3_t1, Int32, llsgst)                                             \
  X(42, rule3_settle, Int32, llsgt)                                            \
  X(43, accept3_t2, Int32, llsgst)                                             \
  X(44, rule4_track, Int32, llsgt)                                             \
  X(45, accept4_t2, Int32, llsgst)                                             \
  X(46, rule4_settle, Int32, llsgt)                                            \
  X(47, accept4_t1, Int32, llsgst)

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
};

#define DROVAK_ARGUMENT_INFO(num, name, type, shp)                             \
  ArgumentInfo{num, #name, ElementType::type, shape::shp},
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
#define DROVAK_ARGUMENT_FIELD(num, name, type, shp)                            \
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
  // is called only on the calling thread, every few chunks it runs and at
  // least once per period. A stopped call returns a `cancelled` fault.
  const std::atomic<bool> *cancel = nullptr;
  bool (*poll)(void *context) = nullptr;
  void *poll_context = nullptr;
};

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
//                   initialised; elements beyond are not touched.
// Returns: an empty Fault on success. On a fault the history is partly
//          written and is to be discarded; the fault reported is the first
//          in (period, slot) order, whatever the thread count.
Fault simulate_panel(double *history, const PanelInputs &in,
                     const SimulationOptions &options = {});

} // namespace drovak
