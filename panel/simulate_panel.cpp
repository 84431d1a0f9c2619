// simulate_panel: the set-up of a call, the period loop with its period
// stamp, state dispatch, exit and replacement, and the numbering of entrants.
//
// Slots are split into contiguous blocks, which the worker threads take in
// turn. Within a period a slot's outcome depends only on its own record, its
// own draws and the read-only arguments, so blocks run independently; the
// only tie between slots is the numbering of entrants (by period, then by
// slot), which is settled at the end of each period from the blocks' exit
// counts. The history written is therefore the same for every thread count
// and every order in which the blocks happen to run.
#include "call.hpp"
#include "entrants.hpp"
#include "period_barrier.hpp"
#include "philox.hpp"
#include "state_idle.hpp"
#include "state_open.hpp"
#include "state_settled.hpp"
#include "tally.hpp"
#include "workers.hpp"

#include "drovak/checked_multiply.hpp"
#include "drovak/chosen.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

// ThreadSanitizer does not see the streaming stores of the intrinsics;
// under it the history is written with plain stores, which it checks.
#if defined(__SANITIZE_THREAD__)
#define DROVAK_PLAIN_STORES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DROVAK_PLAIN_STORES 1
#endif
#endif

// The state branches, the draws and the tally inlined into the loop over a
// chunk's slots (GCC and Clang), so that a slot's record and its views of
// the chunk stay in registers rather than being handed over in memory.
#if defined(__GNUC__)
#define DROVAK_FLATTEN [[gnu::flatten]]
#else
#define DROVAK_FLATTEN
#endif

namespace drovak {
namespace detail {

namespace {

// The ten fields of slice `slice` (1-based) of the history.
SliceFields slice_fields(const Call &c, double *history, std::int64_t slice) {
  SliceFields v;
  v.slice = slice;
  v.begin = history + c.slice * (slice - 1);
  v.end = v.begin + c.slice;
  for (int f = 0; f < kHistoryFields; ++f)
    v.field[f] = v.begin + c.N * f;
  return v;
}

} // namespace

void set_period(const Call &c, double *history, std::int32_t t, Period &p) {
  const PanelInputs &in = c.in;
  p.t = t;

  if (c.seeded) { // no draw arrays: each chunk makes its own draws
    p.u_exit = p.u_chance = p.u_candidate = p.u_drop = p.u_site = p.u_level =
        p.u_regroup = p.u_group = nullptr;
  } else {
    const std::int64_t draws = c.N * (t - 1);
    p.u_exit = in.u_exit + draws;
    p.u_chance = in.u_chance + draws;
    p.u_candidate = in.u_candidate + draws;
    p.u_drop = in.u_drop + draws;
    p.u_site = in.u_site + draws;
    p.u_level = in.u_level + draws;
    p.u_regroup = in.u_regroup + draws;
    p.u_group = in.u_group + draws;
  }

  p.idle = IdleTables::at(c, t);
  p.settled = SettledTables::at(c, t);
  p.open = OpenTables::at(c, t);

  if (history != nullptr) { // a tables-only call has no slices
    p.cur = slice_fields(c, history, t);
    p.next = slice_fields(c, history, std::int64_t{t} + 1);
  }
  if (c.chosen != nullptr) {
    p.chosen_cur = c.chosen->position(t);
    p.chosen_next = c.chosen->position(std::int64_t{t} + 1);
  }
}

} // namespace detail

namespace {

using detail::Call;
using detail::ChunkRecords;
using detail::CumTable;
using detail::is_per_period;
using detail::kChunk;
using detail::Outcome;
using detail::Period;
using detail::SliceFields;
using detail::Slot;

constexpr int field(Field f) { return static_cast<int>(f) - 1; }

// A run of slots, with what the period loop hands between periods. Aligned
// to cache lines: blocks are written by different workers.
struct alignas(64) Block {
  std::int64_t lo = 0, hi = 0;     // slots [lo, hi), 0-based
  std::vector<std::int32_t> exits; // slots whose agent exited this period
  std::int64_t first_id = 0; // period by period: before this block's entrants
  Fault fault;
  // Whether the block's carried fields are compact (CompactFields), as its
  // first slice allowed (compact_first_slice).
  bool compact = false;
};

// A slot whose carried record is all zero holds no agent; it is what a slot
// with no valid state leaves behind.
bool vacant(const Slot &s) {
  return detail::vacant_record([&](Field f) { return s.cur(f); });
}

// Replaces the exiting agent of a slot by an idle entrant; its identifier is
// written later, by number_entrants, once the period's numbering is known.
template <class S> Outcome replace(const S &s) {
  s.set_id(0.0);
  std::int32_t g;
  if (!s.new_group(g))
    return Outcome::fault;
  s.set_next(Field::state, IDLE);
  s.set_next(Field::level_a, 1);
  s.set_next(Field::level_b, 1);
  s.set_next(Field::site, 0); // an entrant holds no site
  s.set_next(Field::group, g);
  return Outcome::stays;
}

// The transition of a slot whose state is read as a double: exact equality
// with the state codes; any other value, NaN included, or an IDLE record
// that is all zero, selects no transition. `category` is the state's as
// the tables count it.
Outcome dispatch(const Slot &s, std::uint8_t &category) {
  const double state = s.cur(Field::state);
  if (state == IDLE && !vacant(s)) {
    category = 0;
    return detail::step_idle(s);
  }
  if (state == TRACK1 || state == TRACK2) {
    category = state == TRACK1 ? 1 : 2;
    return detail::step_settled(s, category);
  }
  if (state == TRACK1_OPEN || state == TRACK2_OPEN) {
    category = state == TRACK1_OPEN ? 3 : 4;
    return detail::step_open(s, category - 2);
  }
  // No agent in the slot: the next record stays all zero.
  category = kNoAgentState;
  for (Field f : detail::kCarried)
    s.set_next(f, 0.0);
  return Outcome::stays;
}

// The same for a compact slot, whose state is its category already.
Outcome dispatch(const detail::CompactSlot &s, std::uint8_t &category) {
  category = static_cast<std::uint8_t>(s.cur(Field::state));
  switch (category) {
  case 0:
    return detail::step_idle(s);
  case 1:
  case 2:
    return detail::step_settled(s, category);
  case 3:
  case 4:
    return detail::step_open(s, category - 2);
  default: // kNoAgentState: the next record stays empty
    s.set_id(0.0);
    s.set_next(Field::state, static_cast<std::int32_t>(kNoAgentState));
    for (Field f : {Field::level_a, Field::level_b, Field::site, Field::group})
      s.set_next(f, 0);
    return Outcome::stays;
  }
}

// The compact carried fields of slice t+1 of a chunk's n slots as the
// history holds them, into the records' columns of those fields (the
// identifiers are there already): a slot without an agent all zero. Only
// the state when not `all` (the others are stored by store_run from their
// integers).
void expand_compact(ChunkRecords &w, std::int64_t n, bool all) {
  const std::int32_t *state = w.next[detail::compact_index(Field::state)];
  double *to = w.field[field(Field::state)];
  for (std::int64_t j = 0; j < n; ++j) // categories 0..4, or no agent
    to[j] = state[j] == kNoAgentState ? 0.0 : static_cast<double>(state[j]);
  if (!all)
    return;
  for (Field f : {Field::level_a, Field::level_b, Field::site, Field::group}) {
    const std::int32_t *from = w.next[detail::compact_index(f)];
    double *out = w.field[field(f)];
    for (std::int64_t j = 0; j < n; ++j)
      out[j] = static_cast<double>(from[j]);
  }
}

// Whether the history's stores bypass the caches. Streaming stores write
// whole lines without reading them first and leave the caches to the
// tables and the draws; a small history is better written through the
// caches, where it still is when the host reads it back. kStreamBytes from
// the kernel benchmark on a 15-core machine (512 KiB of L2 per core, 32 MiB
// of L3), N = 100..100,000 at T = 20 and 40, 1 and 15 threads: plain stores
// were faster up to about 5 MiB of history (1.1-1.8x at 0.2-1.6 MiB), even
// at 6-8 MiB, and streaming faster beyond (1.05-1.15x from 16 MiB).
constexpr std::int64_t kStreamBytes = std::int64_t{8} << 20;

bool streams(const Call &c) {
  // slice * (T+1) elements fit in 64 bits (set_strides); in bytes they may
  // not, so the bound is compared in elements.
  const std::int64_t elements = c.slice * (std::int64_t{c.T} + 1);
  // Above the bound the history streams (integers: no NaN here).
  return elements > kStreamBytes / static_cast<std::int64_t>(sizeof(double));
}

// prefetch_draws -- asks for the period's draws of the slots [lo, hi)
// ahead of their use: a hint, which neither faults nor changes a result.
//
// The explicit draws are eight streams of one double a slot; left to the
// processor's own prefetching, their loads waited at their first use in a
// slot's transitions (a sixth of a one-thread profile). Asked for two
// chunks ahead, in paired calls of the same process: 6-12% faster on one
// thread and 9-22% on fifteen, for the history and for tables alike.
void prefetch_draws(const Period &p, std::int64_t lo, std::int64_t hi) {
  for (const double *column : {p.u_exit, p.u_chance, p.u_candidate, p.u_drop,
                               p.u_site, p.u_level, p.u_regroup, p.u_group})
    for (std::int64_t j = lo; j < hi; j += 8) { // a 64-byte line each
#if defined(__GNUC__)
      __builtin_prefetch(column + j, 0, 3);
#elif defined(_M_X64)
      _mm_prefetch(reinterpret_cast<const char *>(column + j), _MM_HINT_T0);
#endif
    }
}

// Stores n values to dst as doubles in one run: streaming on x86-64 when
// `stream` (whole lines, no read for ownership), else plain stores. The
// values are doubles, or int32 values (a compact block's fields),
// converted exactly.
template <class T>
void store_run(double *dst, const T *src, std::int64_t n, bool stream) {
  constexpr bool kDoubles = std::is_same_v<T, double>;
  static_assert(kDoubles || std::is_same_v<T, std::int32_t>);
#if (defined(__x86_64__) || defined(_M_X64)) && !defined(DROVAK_PLAIN_STORES)
  if (stream) {
    std::int64_t k = 0;
    auto one = [&](std::int64_t j) {
      _mm_stream_si64(reinterpret_cast<long long *>(dst + j),
                      std::bit_cast<long long>(static_cast<double>(src[j])));
    };
    // Columns start on 8-byte boundaries: one value to reach 16 bytes,
    // then pairs (src is 16-byte aligned in the chunk's records, dst now
    // too).
    if (n > 0 && reinterpret_cast<std::uintptr_t>(dst) % 16 != 0)
      one(k++);
    for (; k + 4 <= n; k += 4) {
      __m128d first, second;
      if constexpr (kDoubles) {
        first = _mm_loadu_pd(src + k);
        second = _mm_loadu_pd(src + k + 2);
      } else {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k));
        first = _mm_cvtepi32_pd(v);
        second = _mm_cvtepi32_pd(_mm_srli_si128(v, 8));
      }
      _mm_stream_pd(dst + k, first);
      _mm_stream_pd(dst + k + 2, second);
    }
    for (; k < n; ++k)
      one(k);
    return;
  }
#else
  (void)stream;
#endif
  if constexpr (kDoubles)
    std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(double));
  else
    for (std::int64_t j = 0; j < n; ++j)
      dst[j] = static_cast<double>(src[j]);
}

void store_zeros(double *dst, std::int64_t n, bool stream) {
  static constexpr double zeros[kChunk] = {};
  store_run(dst, zeros, n, stream);
}

// Where field f of the slots [lo, hi) goes in slice `to`. Debug builds
// check that the slots are the block's and that the run is field f's
// column of that slice.
double *column([[maybe_unused]] const Call &c, const SliceFields &to,
               [[maybe_unused]] const Block &b, Field f, std::int64_t lo,
               [[maybe_unused]] std::int64_t hi) {
  assert(b.lo <= lo && lo <= hi && hi <= b.hi);
  double *dst = to[f] + lo;
  assert(dst - to.begin == c.N * (static_cast<int>(f) - 1) + lo);
  assert(dst + (hi - lo) <= to.end);
  return dst;
}

// The chunk's records of the chosen fields (drovak/chosen.hpp), as the
// history gets them: the per-period fields into slice t, the carried ones
// into slice t+1 (an entrant's identifier is 0 there until number_entrants
// writes it, unless numbered at once), and in the last period the final
// slice's per-period fields, 0.
void store_chosen(const Call &c, const Period &p, std::int64_t lo,
                  std::int64_t hi, const ChunkRecords &w) {
  // Positions are -1 for slices not chosen.
  if (p.chosen_cur < 0 && p.chosen_next < 0)
    return;
  const detail::ChosenPlan &o = *c.chosen;
  const std::int64_t n = hi - lo;
  for (int j = 0; j < o.n_fields; ++j) {
    const Field f = o.fields[j];
    const bool per = is_per_period(f);
    if (const std::int64_t k = per ? p.chosen_cur : p.chosen_next; k >= 0)
      std::memcpy(o.column(j, k) + lo, w.field[field(f)],
                  static_cast<std::size_t>(n) * sizeof(double));
    if (per && p.t == c.T && p.chosen_next >= 0)
      std::fill_n(o.column(j, p.chosen_next) + lo, n, 0.0);
  }
}

// One period over the slots [lo, hi) of a chunk. Besides what the state
// branches write, it stamps the period, starts the per-period fields from
// their prior content (slice 1's own values, 0 in later slices), writes the
// all-zero record of a slot without an agent and, in the last period,
// empties the per-period fields of the final slice: so every element of
// the history is written once here.
//
// kCompact: the block's carried fields are compact (`compact`), else
// doubles (`held`).
template <bool kCompact>
DROVAK_FLATTEN bool
run_chunk(const Call &c, const Period &p, Block &b, std::int64_t lo,
          std::int64_t hi, ChunkRecords &w, const detail::CarriedFields &held,
          const detail::CompactFields &compact, detail::TablePartials *tables) {
  const std::int64_t n = hi - lo;
  for (int f : {5, 6, 9}) {
    if (p.t == 1) // slice 1's own values, as the history's copy holds them
      std::memcpy(w.field[f], c.in.init_history + c.N * f + lo,
                  static_cast<std::size_t>(n) * sizeof(double));
    else
      std::fill_n(w.field[f], n, 0.0);
  }
  std::fill_n(w.field[field(Field::period)], n, static_cast<double>(p.t));

  detail::ChunkDraws u;
  if (c.seeded) {
    // Drawn here, for the chunk's slots: never held for the whole panel.
    double *const d[kDrawCount] = {w.seeded[0], w.seeded[1], w.seeded[2],
                                   w.seeded[3], w.seeded[4], w.seeded[5],
                                   w.seeded[6], w.seeded[7]};
    detail::philox_fill(c.key, static_cast<std::uint64_t>(c.first_slot + lo),
                        static_cast<std::uint64_t>(p.t), n, d);
    u = {w.seeded[0], w.seeded[1], w.seeded[2], w.seeded[3],
         w.seeded[4], w.seeded[5], w.seeded[6], w.seeded[7]};
  } else {
    u = {p.u_exit + lo, p.u_chance + lo, p.u_candidate + lo, p.u_drop + lo,
         p.u_site + lo, p.u_level + lo,  p.u_regroup + lo,   p.u_group + lo};
    // Within the period's columns (N slots each).
    const std::int64_t ahead = std::min(hi + kChunk, c.N);
    prefetch_draws(p, ahead, std::min(ahead + kChunk, c.N));
  }

  // A compact block's fields of slice t, its slot lo at [0]: from the
  // block's own copy.
  detail::CompactFields view;
  if constexpr (kCompact) {
    for (int k = 0; k < detail::kCompactFields; ++k)
      view.field[k] = compact.field[k] + (lo - b.lo);
    view.id = compact.id + (lo - b.lo);
  }

  std::int64_t i = lo; // the slots run, up to a fault
  bool ran = true;
  const auto run_slot = [&](const auto &s) {
    std::uint8_t category; // as the tables count it
    Outcome o = dispatch(s, category);
    w.category[i - lo] = category;
    w.exit[i - lo] = o == Outcome::exits;
    if (o == Outcome::exits) {
      o = replace(s);
      b.exits.push_back(static_cast<std::int32_t>(i));
      // Numbered at once (number_entrants writes the same number later),
      // for the tables to compare with the identifier it replaces;
      // b.first_id is then the period's.
      if (c.number_at_once)
        s.set_id(static_cast<double>(
            b.first_id + static_cast<std::int64_t>(b.exits.size())));
    }
    return o != Outcome::fault;
  };
  for (; i < hi; ++i) {
    const detail::SlotBase base{c,       p, i,     &w.field[0][i - lo],
                                b.fault, u, i - lo};
    bool ok;
    if constexpr (kCompact)
      ok =
          run_slot(detail::CompactSlot{base, view, i - lo, &w.next[0][i - lo]});
    else
      ok = run_slot(Slot{base, held, i - b.lo});
    if (!ok) {
      ran = false;
      break;
    }
  }
  // The slots before a fault are tallied too: a key fault among them comes
  // first in slot order.
  if (tables != nullptr) {
    Fault key_fault;
    if (!detail::tally_chunk(c, p, *c.tables, lo, i, b.lo, held,
                             kCompact ? &view : nullptr, w, *tables,
                             key_fault)) {
      b.fault = key_fault;
      return false;
    }
  }
  if (!ran)
    return false;
  if constexpr (kCompact)
    if (c.history || c.chosen != nullptr)
      expand_compact(w, n, c.chosen != nullptr);

  // The per-period fields go to slice t, the carried ones to slice t+1.
  if (c.history) {
    assert(p.cur.slice == p.t && p.next.slice == p.cur.slice + 1);
    const bool stream = streams(c);
    for (int k = 0; k < kHistoryFields; ++k) {
      const auto f = static_cast<Field>(k + 1);
      const SliceFields &to = is_per_period(f) ? p.cur : p.next;
      // A compact block's levels, site and group from their integers.
      if (kCompact && f != Field::agent_id && f != Field::state &&
          !is_per_period(f))
        store_run(column(c, to, b, f, lo, hi), w.next[detail::compact_index(f)],
                  n, stream);
      else
        store_run(column(c, to, b, f, lo, hi), w.field[k], n, stream);
    }
    if (p.t == c.T)
      for (Field f : {Field::track_value, Field::joined, Field::period,
                      Field::track_tried})
        store_zeros(column(c, p.next, b, f, lo, hi), n, stream);
  }
  if (c.chosen != nullptr)
    store_chosen(c, p, lo, hi, w);
  // And the carried ones to the block's own copy, which the next period
  // reads (each slot reads only its own record, all read by now).
  if constexpr (kCompact) {
    const auto bytes = static_cast<std::size_t>(n) * sizeof(std::int32_t);
    for (int k = 0; k < detail::kCompactFields; ++k)
      std::memcpy(compact.field[k] + (lo - b.lo), w.next[k], bytes);
    std::memcpy(compact.id + (lo - b.lo), w.field[field(Field::agent_id)],
                static_cast<std::size_t>(n) * sizeof(double));
  } else if (held.own) {
    for (Field f : detail::kCarried)
      std::memcpy(held.field[detail::carried_index(f)] + (lo - b.lo),
                  w.field[field(f)],
                  static_cast<std::size_t>(n) * sizeof(double));
  }
  return true;
}

// Whether the caller has asked the call to stop, and the calling thread's
// polling of the caller's callback.
struct Stopper {
  const SimulationOptions &options;
  std::atomic<bool> halt{false}; // set once poll has said stop
  std::int64_t ticks = 0;        // chunks the calling thread has run

  bool stopped() const {
    return halt.load(std::memory_order_relaxed) ||
           (options.cancel != nullptr &&
            options.cancel->load(std::memory_order_relaxed));
  }
  // On the calling thread: asks the callback at once when period_start is
  // set (a block's period begins, or the caller waits for the others), else
  // every kPollEvery chunks.
  void tick(bool period_start) {
    constexpr std::int64_t kPollEvery = 16;
    if (options.poll == nullptr || halt.load(std::memory_order_relaxed))
      return; // nothing to ask, or told to stop already
    if ((period_start || ++ticks % kPollEvery == 0) &&
        options.poll(options.poll_context))
      halt.store(true, std::memory_order_relaxed);
  }
};

// Runs the block's chunks; stops early at a fault or when the call is
// stopped. `caller` is set on the calling thread, which polls.
// The block's carried fields are `compact` when b.compact, else `held`.
bool run_block(const Call &c, const Period &p, Block &b, ChunkRecords &w,
               const detail::CarriedFields &held,
               const detail::CompactFields &compact, Stopper &stop, bool caller,
               detail::TablePartials *tables) {
  b.exits.clear();
  bool ran = true;
  for (std::int64_t lo = b.lo; lo < b.hi; lo += kChunk) {
    if (caller)
      stop.tick(false);
    const std::int64_t hi = std::min(lo + kChunk, b.hi);
    if (stop.stopped() ||
        !(b.compact
              ? run_chunk<true>(c, p, b, lo, hi, w, held, compact, tables)
              : run_chunk<false>(c, p, b, lo, hi, w, held, compact, tables))) {
      ran = false;
      break;
    }
  }
#if defined(__x86_64__) || defined(_M_X64)
  if (c.history && streams(c))
    _mm_sfence(); // the streaming stores are visible before the call returns
#endif
  return ran;
}

// The block's entrants of period p are numbered in slot order after
// first_id, in slice t+1 (and in the block's own copy of it).
// (The block's own copy: compact.id when b.compact.)
void number_entrants(const Call &c, const Period &p, const Block &b,
                     std::int64_t first_id, const detail::CarriedFields &held,
                     const detail::CompactFields &compact) {
  double *id =
      c.history ? column(c, p.next, b, Field::agent_id, b.lo, b.hi) : nullptr;
  double *own = b.compact  ? compact.id
                : held.own ? held.field[detail::carried_index(Field::agent_id)]
                           : nullptr;
  // The chosen agent_id of slice t+1, when both are chosen.
  double *chosen = nullptr;
  if (c.chosen != nullptr && p.chosen_next >= 0)
    for (int j = 0; j < c.chosen->n_fields; ++j)
      if (c.chosen->fields[j] == Field::agent_id)
        chosen = c.chosen->column(j, p.chosen_next);
  std::int64_t n = first_id;
  for (std::int32_t i : b.exits) {
    assert(b.lo <= i && i < b.hi);
    const double v = static_cast<double>(++n);
    if (id != nullptr)
      id[i - b.lo] = v;
    if (own != nullptr)
      own[i - b.lo] = v;
    if (chosen != nullptr)
      chosen[i] = v;
  }
}

// The block's carried fields of slice 1, into its own copy.
void hold_first_slice(const Call &c, const Block &b,
                      const detail::CarriedFields &held) {
  for (Field f : detail::kCarried)
    std::memcpy(held.field[detail::carried_index(f)],
                c.in.init_history + c.N * field(f) + b.lo,
                static_cast<std::size_t>(b.hi - b.lo) * sizeof(double));
}

// compact_first_slice -- the block's carried fields of slice 1, compact.
//
// Inputs:  c, b     the call and the block
// Outputs: compact  the block's compact fields, its slot b.lo at [0]
// Returns: whether every record of the block has a compact form: a slot
//          without an agent (a state that is no state code, or an IDLE
//          record all zero), or an agent whose levels are whole numbers in
//          1..L, its group one in 1..G and its site one in 1..S (0..S when
//          IDLE). A block with any other record keeps its fields as
//          doubles, which check every use; one with only these has every
//          index in range now and in every later period, since the engine
//          writes only whole numbers within the same limits.
bool compact_first_slice(const Call &c, const Block &b,
                         const detail::CompactFields &compact) {
  const double *init = c.in.init_history;
  // Whether v is a whole number in lo..hi (lo <= v <= hi, both false for
  // NaN; then equal to its truncation), as `out`.
  const auto whole = [](double v, std::int32_t lo, std::int32_t hi,
                        std::int32_t &out) {
    if (!(v >= lo && v <= hi))
      return false;
    out = static_cast<std::int32_t>(v); // within int32: no overflow
    return out == v;                    // exact: no fraction
  };
  for (std::int64_t i = b.lo; i < b.hi; ++i) {
    const auto at = [&](Field f) { return init[c.N * field(f) + i]; };
    const std::int64_t k = i - b.lo;
    const double state = at(Field::state);
    std::int32_t category = static_cast<std::int32_t>(kNoAgentState);
    std::int32_t level_a = 0, level_b = 0, site = 0, group = 0;
    // Exact equality with the state codes, as the period loop dispatches
    // (NaN equals none; -0.0 is IDLE).
    const bool agent = (state == IDLE && !detail::vacant_record(at)) ||
                       state == TRACK1 || state == TRACK2 ||
                       state == TRACK1_OPEN || state == TRACK2_OPEN;
    if (agent) {
      category = static_cast<std::int32_t>(state);
      if (!whole(at(Field::level_a), 1, c.L, level_a) ||
          !whole(at(Field::level_b), 1, c.L, level_b) ||
          !whole(at(Field::group), 1, c.G, group) ||
          !whole(at(Field::site), category == IDLE ? 0 : 1, c.S, site))
        return false;
    }
    compact.id[k] = at(Field::agent_id);
    compact.field[detail::compact_index(Field::state)][k] = category;
    compact.field[detail::compact_index(Field::level_a)][k] = level_a;
    compact.field[detail::compact_index(Field::level_b)][k] = level_b;
    compact.field[detail::compact_index(Field::site)][k] = site;
    compact.field[detail::compact_index(Field::group)][k] = group;
  }
  return true;
}

// The block's slice 1, a copy of init_history's: into the history, and
// the chosen fields of slice 1 into theirs (with periods, only the carried
// ones: period 1 writes the others).
void copy_first_slice(const Call &c, double *history, const Block &b) {
  if (b.hi <= b.lo)
    return;
  const std::size_t bytes =
      static_cast<std::size_t>(b.hi - b.lo) * sizeof(double);
  if (c.history)
    for (int f = 0; f < kHistoryFields; ++f)
      std::memcpy(history + c.N * f + b.lo, c.in.init_history + c.N * f + b.lo,
                  bytes);
  // Slice 1 is the first of the chosen ones when it is chosen.
  if (c.chosen != nullptr && c.chosen->n_slices > 0 && c.chosen->slices[0] == 1)
    for (int j = 0; j < c.chosen->n_fields; ++j) {
      const Field f = c.chosen->fields[j];
      if (c.T == 0 || !is_per_period(f))
        std::memcpy(c.chosen->column(j, 0) + b.lo,
                    c.in.init_history + c.N * field(f) + b.lo, bytes);
    }
}

// Strides of every table and of the history, refusing sizes whose largest
// positions do not fit in 64 bits.
bool set_strides(Call &c) {
  // Negative sizes have no entries.
  const std::int64_t L = std::max(c.L, 0), S = std::max(c.S, 0),
                     G = std::max(c.G, 0), T = c.T;
  c.sL = L;
  std::int64_t llsgst_t, llsgt_t, llgt_t, ss, hist;
  return checked_multiply(L, L, c.sLL) && checked_multiply(c.sLL, S, c.sLLS) &&
         checked_multiply(c.sLL, G, c.sLLG) &&
         checked_multiply(c.sLLS, G, c.sLLSG) &&
         checked_multiply(c.sLLSG, S, c.sLLSGS) &&
         checked_multiply(c.sLLSGS, T, llsgst_t) &&
         checked_multiply(c.sLLSG, T, llsgt_t) &&
         checked_multiply(c.sLLG, T, llgt_t) &&
         checked_multiply(c.sLLS, std::int64_t{2}, ss) &&
         checked_multiply(S, S, ss) &&
         checked_multiply(c.N, std::int64_t{kHistoryFields}, c.slice) &&
         checked_multiply(c.slice, T + 1, hist);
}

CumTable table(const double *e, std::int32_t n) {
  return {e, n, is_search_table(e, n)};
}

// Guides for the sorted tables of at most CumTable::kGuideMost entries,
// in `store` (2 * kGuideBuckets bytes each), when the call has at least
// kDrawsPerBucket slot-periods for each bucket to make: a guide costs
// about as much to make as a dozen guided draws save.
void guide_tables(const Call &c, std::vector<CumTable *> tables,
                  std::vector<std::uint8_t> &store) {
  constexpr std::int64_t kDrawsPerBucket = 4;
  constexpr std::int32_t K = CumTable::kGuideBuckets;
  std::erase_if(tables, [](const CumTable *t) {
    return !t->sorted || t->n < 1 || t->n > CumTable::kGuideMost;
  });
  // N * T fits: the history's size was checked (set_strides); there are at
  // most S + 2 tables (S an int32).
  if (c.N * c.T <
      kDrawsPerBucket * K * static_cast<std::int64_t>(tables.size()))
    return;
  store.resize(tables.size() * 2 * static_cast<std::size_t>(K));
  std::uint8_t *g = store.data();
  for (CumTable *t : tables) {
    detail::make_guide(*t, g);
    t->guide = g;
    g += 2 * K;
  }
}

// The slots per block: the caller's request, or else `fallback` rounded up
// to whole chunks. A block never needs more slots than the panel has (nor
// may the block count overflow).
std::int64_t block_size(const Call &c, std::int64_t requested,
                        std::int64_t fallback) {
  const std::int64_t per = std::min(requested, std::max<std::int64_t>(c.N, 1));
  return per > 0 ? per : (fallback + kChunk - 1) / kChunk * kChunk;
}

// The panel cut into blocks of `per` slots (one empty block for no slots),
// each with room for its exits.
std::vector<Block> cut_blocks(const Call &c, std::int64_t per) {
  const std::int64_t n_blocks =
      std::max<std::int64_t>(1, (c.N + per - 1) / per);
  std::vector<Block> blocks(static_cast<std::size_t>(n_blocks));
  for (std::int64_t k = 0; k < n_blocks; ++k) {
    Block &b = blocks[static_cast<std::size_t>(k)];
    b.lo = std::min(c.N, k * per);
    b.hi = std::min(c.N, b.lo + per);
    if (c.T > 0)
      b.exits.reserve(static_cast<std::size_t>(b.hi - b.lo));
  }
  return blocks;
}

// The workers' tables, none made yet (empty without tables): each worker
// makes its own as it starts (own_tables), in parallel and in memory its
// own thread touches first.
std::vector<detail::TablePartials> table_partials(const Call &c,
                                                  std::int64_t workers) {
  std::vector<detail::TablePartials> partials;
  if (c.tables != nullptr)
    partials.resize(static_cast<std::size_t>(workers));
  return partials;
}

// own_tables -- worker w's tables, made at its first call.
//
// Returns: null without tables, or when they cannot be made (no_memory set:
//          the worker must then run no block).
detail::TablePartials *own_tables(const Call &c,
                                  std::vector<detail::TablePartials> &partials,
                                  std::int64_t w,
                                  std::atomic<bool> &no_memory) {
  if (partials.empty())
    return nullptr;
  detail::TablePartials &t = partials[static_cast<std::size_t>(w)];
  if (!t.made(*c.tables)) {
    try {
      t = detail::TablePartials(*c.tables);
    } catch (const std::bad_alloc &) { // a job may not throw
      no_memory.store(true, std::memory_order_relaxed);
      return nullptr;
    }
  }
  return &t;
}

// The workers' tables added up as the workers run out of blocks, while
// others still run theirs: a worker with no block left adds a waiting
// worker's tables into its own, and then leaves its own to wait (or adds
// the next waiting one). added[w]: worker w's tables are in another's.
struct TablesHandOver {
  std::atomic<detail::TablePartials *> waiting{nullptr};
  std::vector<std::uint8_t> added;

  void hand_over(detail::TablePartials *mine,
                 std::vector<detail::TablePartials> &partials) {
    for (;;) {
      detail::TablePartials *other = nullptr;
      // Released to the worker that takes them, with their cells.
      if (waiting.compare_exchange_strong(other, mine,
                                          std::memory_order_acq_rel))
        return;
      other = waiting.exchange(nullptr, std::memory_order_acq_rel);
      if (other == nullptr) // taken by another worker meanwhile
        continue;
      mine->merge(*other);
      added[static_cast<std::size_t>(other - partials.data())] = 1;
    }
  }
};

// The workers' tables added up (exactly: the order does not matter) into
// the call's results, each sum rounded once; `added` (when not empty)
// marks the tables already added into another's. The cells are added up by
// the crew, in pieces, when there are enough of them to pay for its start.
void finish_tables(const Call &c, detail::Crew &crew,
                   std::vector<detail::TablePartials> &partials,
                   const std::vector<std::uint8_t> &added,
                   const SimulationOptions &options) {
  if (partials.empty())
    return;
  const detail::TablePlan &plan = *c.tables;
  // The workers that made tables (those that ran none have none).
  std::vector<const detail::TablePartials *> others;
  detail::TablePartials *into = nullptr;
  for (std::size_t w = 0; w < partials.size(); ++w)
    if (detail::TablePartials &t = partials[w];
        !t.made(plan) || (!added.empty() && added[w] != 0))
      continue;
    else if (into == nullptr)
      into = &t;
    else
      others.push_back(&t);
  if (into == nullptr) { // no worker ran a block
    partials[0] = detail::TablePartials(plan);
    into = &partials[0];
  }
  // The pieces: table, first cell, end. A sum's cell costs about as much to
  // add as kSumCost counts.
  constexpr std::size_t kCountPiece = 4096, kSumPiece = 16, kSumCost = 64;
  constexpr std::size_t kCrewWork = std::size_t{1} << 16;
  struct Piece {
    std::size_t j, lo, hi;
  };
  std::vector<Piece> pieces;
  std::size_t work = 0;
  for (std::size_t j = 0; j < plan.size(); ++j) {
    if (plan.terms[j].source >= 0) // derived below, zero until then
      continue;
    const bool count = plan.terms[j].count;
    const std::size_t cells =
        count ? into->counts[j].size() : into->sums[j].size();
    const std::size_t piece = count ? kCountPiece : kSumPiece;
    for (std::size_t lo = 0; lo < cells; lo += piece)
      pieces.push_back({j, lo, std::min(cells, lo + piece)});
    work += cells * (count ? 1 : kSumCost);
  }
  std::atomic<std::size_t> next{0};
  auto add = [&](std::int64_t) {
    for (;;) {
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= pieces.size())
        return;
      into->merge_cells(others, pieces[k].j, pieces[k].lo, pieces[k].hi);
    }
  };
  // At least kCrewWork (integers: no NaN); the cells of a request and the
  // workers are few enough that the product fits.
  if (!others.empty() && crew.size() > 0 && work * others.size() >= kCrewWork) {
    using Add = decltype(add);
    crew.start([](void *context,
                  std::int64_t w) { (*static_cast<Add *>(context))(w); },
               &add);
    add(0);
    crew.recall(); // every piece taken
    crew.wait();
  } else if (!others.empty()) {
    add(0);
  }
  into->derive(plan);
  TableResults &out = *options.table_results;
  for (std::size_t j = 0; j < into->counts.size(); ++j) {
    out.counts[j] = std::move(into->counts[j]);
    for (std::size_t k = 0; k < into->sums[j].size(); ++k)
      out.sums[j][k] = into->sums[j][k].value();
    out.exact_sums[j] = std::move(into->sums[j]);
  }
}

// Runs the call on `workers` threads (the caller's among them; fewer when
// the system gives fewer).
//
// The slots are cut into blocks, several per worker, which the workers take
// in turn, each running its block through every period: a block's slots
// depend on no other slot but for the numbering of entrants, and that
// follows from the exit draws alone (count_slot_entrants), counted for
// every block and period first (not when no output holds an identifier,
// Call::ids_read). So no period waits for another block, and
// a block's carried fields go from one period to the next in its worker's
// cache. A fault ends a block; the call's fault is the first in period and
// then slot order, and blocks stop at periods past it.
Fault run_blocks_through(const Call &c, double *history, std::int64_t workers,
                         const SimulationOptions &options) {
  // Unless asked for a size, blocks of whole chunks of slots: about
  // kBlocksPerWorker per worker, of kSmallBlock to kMaxBlock slots (the
  // block's carried fields then stay in a worker's cache). A panel with
  // fewer slots than kSmallBlock for each worker gets one block a worker
  // instead, of at least kLeastBlock slots.
  using detail::kLeastBlock;
  using detail::kSmallBlock;
  constexpr std::int64_t kBlocksPerWorker = 8;
  constexpr std::int64_t kMaxBlock = 2048;
  workers = std::max<std::int64_t>(workers, 1);
  const std::int64_t wanted = workers * kBlocksPerWorker;
  const std::int64_t per = block_size(
      c, options.block_slots,
      c.N < kSmallBlock * workers
          ? std::max(kLeastBlock, (c.N + workers - 1) / workers)
          : std::clamp((c.N + wanted - 1) / wanted, kSmallBlock, kMaxBlock));
  std::vector<Block> blocks = cut_blocks(c, per);
  const auto n_blocks = static_cast<std::int64_t>(blocks.size());
  const std::size_t T = static_cast<std::size_t>(c.T);
  // The identifier before block k's entrants of period t, at [k * T + t-1]:
  // first each block's entrants, then their running sum in (period, block)
  // order.
  std::vector<std::int64_t> first_ids(static_cast<std::size_t>(n_blocks) * T);
  detail::Crew crew(std::min(workers, n_blocks) - 1);
  workers = crew.size() + 1;

  Stopper stopper{options};
  std::vector<detail::TablePartials> partials = table_partials(c, workers);
  // Whether a worker could not make its tables or its blocks' fields.
  std::atomic<bool> no_memory{false};
  TablesHandOver tables_done;
  tables_done.added.resize(partials.size());
  std::atomic<std::int64_t> next_block{0};
  // The earliest period in which a block has faulted (c.T + 1: none yet).
  std::atomic<std::int64_t> fault_period{std::int64_t{c.T} + 1};
  bool counting = true; // the first pass, then the blocks' periods

  auto work = [&](std::int64_t w) {
    const bool caller = w == 0;
    if (counting) {
      for (;;) {
        if (stopper.stopped())
          return;
        const std::int64_t k =
            next_block.fetch_add(1, std::memory_order_relaxed);
        if (k >= n_blocks)
          return;
        const Block &b = blocks[static_cast<std::size_t>(k)];
        detail::count_slot_entrants(
            c.in, c.seeded ? &c.key : nullptr, c.first_slot, c.N, c.T, b.lo,
            b.hi, first_ids.data() + static_cast<std::size_t>(k) * T);
      }
    }
    Period p;
    detail::ChunkRecords records;
    detail::TablePartials *tables = own_tables(c, partials, w, no_memory);
    if (tables == nullptr && !partials.empty()) // the others run the blocks
      return;
    const auto out_of_blocks = [&] {
      if (tables != nullptr)
        tables_done.hand_over(tables, partials);
    };
    // The block's carried fields, as doubles or compact, in memory of the
    // worker's own (per slots: at most N, so the products fit). A job may
    // not throw: a worker that cannot make them runs no block, and the
    // call is then out of memory.
    std::vector<double> own, own_ids;
    std::vector<std::int32_t> own_compact;
    try {
      own.resize(static_cast<std::size_t>(per) * detail::kCarriedFields);
      own_compact.resize(static_cast<std::size_t>(per) *
                         detail::kCompactFields);
      own_ids.resize(static_cast<std::size_t>(per));
    } catch (const std::bad_alloc &) {
      no_memory.store(true, std::memory_order_relaxed);
      return;
    }
    detail::CarriedFields held;
    held.own = true;
    for (int f = 0; f < detail::kCarriedFields; ++f)
      held.field[f] = own.data() + static_cast<std::size_t>(f * per);
    detail::CompactFields compact;
    for (int f = 0; f < detail::kCompactFields; ++f)
      compact.field[f] = own_compact.data() + static_cast<std::size_t>(f * per);
    compact.id = own_ids.data();
    for (;;) {
      if (stopper.stopped()) // the caller asked to stop: take no more
        return;
      const std::int64_t k = next_block.fetch_add(1, std::memory_order_relaxed);
      if (k >= n_blocks) {
        out_of_blocks();
        return;
      }
      Block &b = blocks[static_cast<std::size_t>(k)];
      copy_first_slice(c, history, b);
      b.compact = compact_first_slice(c, b, compact);
      if (!b.compact)
        hold_first_slice(c, b, held);
      // The period counter is 64-bit: n_periods may be the largest int32.
      for (std::int64_t t = 1; t <= c.T; ++t) {
        if (t > fault_period.load(std::memory_order_relaxed))
          break; // an earlier fault ends the call
        if (caller)
          stopper.tick(true);
        detail::set_period(c, history, static_cast<std::int32_t>(t), p);
        b.first_id = first_ids[static_cast<std::size_t>(k) * T +
                               static_cast<std::size_t>(t - 1)];
        if (!run_block(c, p, b, records, held, compact, stopper, caller,
                       tables)) {
          if (b.fault) { // keep the earliest faulting period
            std::int64_t seen = fault_period.load(std::memory_order_relaxed);
            while (t < seen && !fault_period.compare_exchange_weak(
                                   seen, t, std::memory_order_relaxed)) {
            }
          }
          break;
        }
        if (c.ids_read)
          number_entrants(c, p, b, b.first_id, held, compact);
      }
    }
  };
  using Work = decltype(work);
  const auto run_all = [&] {
    next_block.store(0, std::memory_order_relaxed);
    crew.start([](void *context,
                  std::int64_t w) { (*static_cast<Work *>(context))(w); },
               &work);
    work(0);
    // Every block is taken: a thread that has not started has nothing to do.
    crew.recall();
    // The calling thread keeps asking while the others finish their blocks.
    constexpr int kPollMilliseconds = 5;
    while (!crew.wait_for(kPollMilliseconds))
      stopper.tick(true);
  };

  stopper.tick(true); // asked once whatever the call's size
  if (c.T > 0 && c.ids_read) {
    run_all(); // count
    std::int64_t last_id = c.N;
    for (std::size_t t = 0; t < T; ++t) {
      if (c.first_ids != nullptr) // a range: where its numbering starts
        last_id = c.first_ids[t];
      for (std::size_t k = 0; k < static_cast<std::size_t>(n_blocks); ++k) {
        const std::int64_t entrants = first_ids[k * T + t];
        first_ids[k * T + t] = last_id;
        last_id += entrants;
      }
    }
  }
  counting = false;
  run_all();

  Fault result;
  if (stopper.stopped()) {
    result.kind = FaultKind::cancelled;
    return result;
  }
  for (const Block &b : blocks) // the first in period, then slot, order
    if (b.fault &&
        (!result || b.fault.period < result.period ||
         (b.fault.period == result.period && b.fault.slot < result.slot)))
      result = b.fault;
  if (no_memory.load(std::memory_order_relaxed))
    throw std::bad_alloc(); // a worker's tables: the call has none
  if (!result)
    finish_tables(c, crew, partials, tables_done.added, options);
  return result;
}

// The carried fields of a call without a history that runs period by
// period, one copy for all periods: field f of slot i at
// [carried_index(f) * N + i], slice t's until a chunk has run, then slice
// t+1's (each slot reads only its own record, and has read it by then);
// its per-period fields are never stored. 48 bytes a slot.
//
// Not filled when made: the workers' first writes touch its pages (each its
// own blocks' slots of slice 1), rather than one thread filling it all
// before the call runs.
//
// Beside it, for every call, the compact fields of the blocks that have
// them (compact_first_slice): 28 bytes a slot, carried from one period to
// the next, with a history or without. Neither is touched where no block
// uses it.
struct PanelState {
  std::unique_ptr<double[]> fields;
  std::unique_ptr<std::int32_t[]> compact;
  std::unique_ptr<double[]> ids;

  void allocate(const Call &c) {
    const auto N = static_cast<std::size_t>(c.N);
    if (!c.history)
      fields = std::make_unique_for_overwrite<double[]>(
          static_cast<std::size_t>(detail::kCarriedFields) * N);
    compact = std::make_unique_for_overwrite<std::int32_t[]>(
        static_cast<std::size_t>(detail::kCompactFields) * N);
    ids = std::make_unique_for_overwrite<double[]>(N);
  }
  // The block's compact fields.
  void hold_compact(const Call &c, const Block &b,
                    detail::CompactFields &held) const {
    for (int k = 0; k < detail::kCompactFields; ++k)
      held.field[k] = compact.get() + c.N * k + b.lo;
    held.id = ids.get() + b.lo;
  }
  // Points held at the block's slots: in the copy when there is one, else
  // (not own) into the history's slice t of period p.
  void hold(const Call &c, const Period &p, const Block &b,
            detail::CarriedFields &held) const {
    held.own = fields != nullptr;
    for (Field f : detail::kCarried) {
      const int k = detail::carried_index(f);
      held.field[k] =
          held.own ? fields.get() + c.N * k + b.lo : p.cur[f] + b.lo;
    }
  }
};

// Runs the call's periods on `workers` threads (the caller's among them;
// fewer when the system gives fewer).
//
// The slots are cut into blocks, several per worker, which the workers take
// in turn within each period, so that a worker slowed down by its host does
// not hold up the others at the end of the period. A block's entrants of
// period t are numbered by whoever takes the block in period t+1, before it
// runs it (only that worker reads those slots then), and those of the last
// period after it.
Fault run_blocks_periods(const Call &c, double *history, std::int64_t workers,
                         const SimulationOptions &options) {
  // Unless asked for a size, blocks of whole chunks of slots: about
  // kBlocksPerWorker per worker, of at least kMinBlock slots.
  constexpr std::int64_t kBlocksPerWorker = 8;
  constexpr std::int64_t kMinBlock = 1024;
  workers = std::max<std::int64_t>(workers, 1);
  const std::int64_t wanted = workers == 1 ? 1 : workers * kBlocksPerWorker;
  std::vector<Block> blocks = cut_blocks(
      c, block_size(c, options.block_slots,
                    std::max((c.N + wanted - 1) / wanted, kMinBlock)));
  const auto n_blocks = static_cast<std::int64_t>(blocks.size());
  detail::Crew crew(std::min(workers, n_blocks) - 1);
  workers = crew.size() + 1;
  // Made here: every worker meets every period's end, blocks or none.
  std::vector<detail::TablePartials> partials = table_partials(c, workers);
  for (detail::TablePartials &t : partials)
    t = detail::TablePartials(*c.tables);
  // A call without a history keeps the carried fields itself (compact
  // blocks theirs in every call).
  PanelState state;
  state.allocate(c);

  // At the end of each period, on one thread: a stopped call or the first
  // fault in slot order ends the call; otherwise each block learns where
  // its numbering starts, and the blocks are handed out again from the
  // first.
  Stopper stopper{options};
  std::int64_t last_id = c.N;
  Fault result;
  bool stop = false;
  std::atomic<std::int64_t> next_block{0};
  std::int32_t ended = 0; // periods ended
  auto end_of_period = [&]() noexcept {
    ++ended;
    if (c.first_ids != nullptr) // a range: where its numbering starts
      last_id = c.first_ids[ended - 1];
    if (stopper.stopped()) {
      result.kind = FaultKind::cancelled;
      stop = true;
      return;
    }
    for (Block &b : blocks) {
      if (b.fault) {
        result = b.fault;
        stop = true;
        return;
      }
      b.first_id = last_id;
      last_id += static_cast<std::int64_t>(b.exits.size());
    }
    next_block.store(0, std::memory_order_relaxed);
  };
  detail::PeriodBarrier sync(workers, end_of_period);

  // The period counter is 64-bit: n_periods may be the largest int32.
  auto work = [&](std::int64_t w) {
    const bool caller = w == 0;
    Period p, prev;
    detail::ChunkRecords records;
    detail::TablePartials *tables =
        partials.empty() ? nullptr : &partials[static_cast<std::size_t>(w)];
    detail::CarriedFields held;    // the block's: its own, or slice t's
    detail::CompactFields compact; // or its compact ones
    for (std::int64_t t = 1; t <= c.T; ++t) {
      detail::set_period(c, history, static_cast<std::int32_t>(t), p);
      if (t > 1)
        detail::set_period(c, history, static_cast<std::int32_t>(t - 1), prev);
      if (caller)
        stopper.tick(true); // once a period, even when it runs no block
      for (;;) {
        const std::int64_t k =
            next_block.fetch_add(1, std::memory_order_relaxed);
        if (k >= n_blocks)
          break;
        Block &b = blocks[static_cast<std::size_t>(k)];
        state.hold(c, p, b, held);
        state.hold_compact(c, b, compact);
        if (t == 1) {
          copy_first_slice(c, history, b);
          b.compact = compact_first_slice(c, b, compact);
          if (!b.compact && held.own)
            hold_first_slice(c, b, held);
        } else {
          number_entrants(c, prev, b, b.first_id, held, compact);
        }
        run_block(c, p, b, records, held, compact, stopper, caller, tables);
      }
      sync.arrive_and_wait();
      if (stop)
        return;
    }
    // The last period's entrants; with no periods, the first slice.
    for (std::int64_t k = w; k < n_blocks; k += workers) {
      const Block &b = blocks[static_cast<std::size_t>(k)];
      if (c.T == 0) {
        copy_first_slice(c, history, b);
      } else {
        state.hold(c, p, b, held);
        state.hold_compact(c, b, compact);
        number_entrants(c, p, b, b.first_id, held, compact);
      }
    }
  };
  using Work = decltype(work);
  crew.start(
      [](void *context, std::int64_t w) { (*static_cast<Work *>(context))(w); },
      &work);
  work(0);
  crew.wait();
  if (!result)
    finish_tables(c, crew, partials, {}, options);
  return result;
}

// Each period in turn over all blocks suits large panels: the period's
// tables are read once per period for all their slots. Small panels, where
// the end of a period would cost more than a thread's share of its slots,
// run each block through every period instead, with no wait between
// periods. Both give the same history.
bool runs_through(const Call &c, std::int64_t workers,
                  const SimulationOptions &options) {
  constexpr std::int64_t kSlotsPerWorkerAndPeriod = 4096;
  return options.through_periods ||
         (workers > 1 && c.N < workers * kSlotsPerWorkerAndPeriod);
}

// Whether an entrant's identifier may equal the one it replaces: only a
// caller's identifier in slice 1 can, a whole number above n_agents (every
// entrant's is), or any identifier of a range (numbered from the caller's
// first_ids). Tables then number entrants as they enter.
bool ids_may_repeat(const Call &c) {
  if (c.first_ids != nullptr)
    return true;
  const double *id = c.in.init_history; // field 1 of slice 1
  const auto above = static_cast<double>(c.N);
  for (std::int64_t i = 0; i < c.N; ++i)
    // Above N and whole (an infinity counts; NaN fails the first test).
    if (id[i] > above && std::floor(id[i]) == id[i])
      return true;
  return false;
}

Fault run(double *history, const PanelInputs &in,
          const SimulationOptions &options) {
  const PanelSizes z = read_sizes(in);
  Call c;
  c.in = in;
  if (options.draws != nullptr) {
    c.seeded = true;
    c.key = *options.draws;
  }
  if (options.range != nullptr) {
    c.first_slot = options.range->first_slot;
    c.first_ids = options.range->first_ids;
  }
  c.N = std::max(z.n_agents, 0);
  c.T = std::max(z.n_periods, 0);
  c.regime_end = z.regime_end;
  // Levels, sites and groups keep the caller's counts: no index passes the
  // range check of a count below 1, and faults report the count as given.
  c.L = z.n_levels;
  c.S = z.n_sites;
  c.G = z.n_groups;
  // n + 1 is exact in a double for every int32 n.
  c.levels = {c.L, static_cast<double>(c.L) + 1.0, "n_levels"};
  c.sites = {c.S, static_cast<double>(c.S) + 1.0, "n_sites"};
  c.groups = {c.G, static_cast<double>(c.G) + 1.0, "n_groups"};
  if (!set_strides(c)) {
    Fault f;
    f.kind = FaultKind::too_large;
    return f;
  }
  // A range's slot numbers and identifiers within their limits, before
  // anything is written.
  if (options.range != nullptr)
    if (Fault f = range_fault(*options.range, c.N, c.T,
                              options.range->first_ids != nullptr))
      return f;
  // The tables start at zero, whatever runs below.
  detail::TablePlan plan;
  if (options.table_specs != nullptr) {
    std::vector<TableLayout> layouts;
    if (options.table_results == nullptr ||
        check_table_request(*options.table_specs, z, layouts)) {
      Fault f;
      f.kind = FaultKind::table_request;
      return f;
    }
    TableResults &out = *options.table_results;
    out = {};
    out.layouts = layouts;
    for (std::size_t j = 0; j < layouts.size(); ++j) {
      const auto cells = static_cast<std::size_t>(layouts[j].cells);
      const bool count =
          (*options.table_specs)[j].measure == TableMeasure::count;
      out.counts.emplace_back(count ? cells : 0, 0);
      out.sums.emplace_back(count ? 0 : cells, 0.0);
      out.exact_sums.emplace_back(count ? 0 : cells);
    }
    plan = detail::plan_tables(*options.table_specs, std::move(layouts), z);
    c.tables = &plan;
  }
  // The chosen fields and slices, checked before anything is written.
  detail::ChosenPlan chosen;
  if (options.chosen != nullptr) {
    const ChosenHistory &want = *options.chosen;
    std::int64_t elements = 0;
    bool too_large = false;
    if (!check_chosen_history(want, z, 1, elements, too_large).empty()) {
      Fault f;
      f.kind = too_large ? FaultKind::too_large : FaultKind::chosen_request;
      return f;
    }
    chosen.values = want.values;
    chosen.N = c.N;
    chosen.n_fields = static_cast<int>(want.fields.size()); // at most 10
    chosen.per_slice = c.N * chosen.n_fields; // below elements: no overflow
    std::copy(want.fields.begin(), want.fields.end(), chosen.fields);
    chosen.slices = want.slices.data();
    chosen.n_slices = static_cast<std::int64_t>(want.slices.size());
    // Nothing to write: no slot, field or slice.
    if (elements > 0)
      c.chosen = &chosen;
  }
  c.history = history != nullptr;
  c.ids_read =
      c.history ||
      (c.tables != nullptr &&
       c.tables->used[static_cast<std::size_t>(TableKey::exited)]) ||
      (c.chosen != nullptr &&
       std::find(c.chosen->fields, c.chosen->fields + c.chosen->n_fields,
                 Field::agent_id) != c.chosen->fields + c.chosen->n_fields);
  if (c.N == 0) // no slots: the history has no elements, nothing to run
    return {};

  // Per-call scratch: the running sums of the weights and the rows of
  // site_cdf laid out contiguously (row r, column j at (r-1)*S + (j-1)).
  const auto S = static_cast<std::size_t>(std::max(c.S, 0));
  std::vector<double> site_cum(S);
  std::vector<double> group_cum(static_cast<std::size_t>(std::max(c.G, 0)));
  std::vector<double> site_cdf_rows(S * S);
  std::vector<CumTable> site_rows(S);
  std::vector<std::uint8_t> guides;
  if (c.T > 0) {
    cumulate(in.site_weights, site_cum.data(), c.S);
    cumulate(in.group_weights, group_cum.data(), c.G);
    c.site_cum = table(site_cum.data(), c.S);
    c.group_cum = table(group_cum.data(), c.G);
    for (std::int64_t r = 0; r < c.S; ++r) {
      double *row = site_cdf_rows.data() + r * c.S;
      for (std::int64_t j = 0; j < c.S; ++j)
        row[j] = in.site_cdf[r + c.S * j];
      site_rows[static_cast<std::size_t>(r)] = table(row, c.S);
    }
    c.site_rows = site_rows.data();
    std::vector<CumTable *> guided{&c.site_cum, &c.group_cum};
    for (CumTable &row : site_rows)
      guided.push_back(&row);
    guide_tables(c, std::move(guided), guides);
    c.p_exit = in.p_exit[0];
    c.p_level = in.p_level[0];
    c.p_regroup = in.p_regroup[0];
    c.p_drop[0] = in.p_drop[0];
    c.p_drop[1] = in.p_drop[1];
  }

  const std::int64_t workers = resolve_threads(options.threads, c.N, c.T);
  // The key `exited` in period order needs entrants whose identifiers are
  // new; else the blocks run through every period, numbered as they enter.
  // No other key reads an identifier.
  const bool through = runs_through(c, workers, options);
  c.number_at_once =
      c.tables != nullptr &&
      c.tables->used[static_cast<std::size_t>(TableKey::exited)] &&
      (through || ids_may_repeat(c));
  return through || c.number_at_once
             ? run_blocks_through(c, history, workers, options)
             : run_blocks_periods(c, history, workers, options);
}

} // namespace

Fault tabulate_panel(const PanelInputs &in,
                     const std::vector<TableSpec> &tables, TableResults &out,
                     const SimulationOptions &options) {
  SimulationOptions o = options;
  o.table_specs = &tables;
  o.table_results = &out;
  return simulate_panel(nullptr, in, o);
}

Fault simulate_panel(double *history, const PanelInputs &in,
                     const SimulationOptions &options) {
  Fault f;
  try {
    f = run(history, in, options);
  } catch (const std::bad_alloc &) {
    f.kind = FaultKind::no_memory;
  }
  if (f.slot > 0 && options.range != nullptr) // the larger panel's number
    f.slot += options.range->first_slot;
  return f;
}

} // namespace drovak
