// simulate_panel against the literal run, on random models: for every seed
// and every thread count the two must report the same fault, field by field,
// and without a fault the same history, bit by bit (NaN payloads and -0.0
// included). The kernel starts from a NaN-filled history and the literal run
// from a zero-filled one, so an element the kernel leaves unwritten shows.
#include "model.hpp"
#include "odd_records.hpp"
#include "random_model.hpp"
#include "reference/literal_panel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using namespace drovak::test;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kThreadCounts[] = {1, 2, 3, 8, 64};
// Slots per block (0: the automatic size, one block for small panels): small
// blocks put many blocks, and the hand-over of entrants and faults between
// them, into small panels; the largest asks for more slots than any panel.
constexpr std::int64_t kBlockSlots[] = {
    0, 1, 7, 64, std::numeric_limits<std::int64_t>::max()};
constexpr int kMaxReported = 10; // failing seeds reported before a test stops

std::string bits(double x) {
  std::ostringstream os;
  os << x << " (0x" << std::hex << std::bit_cast<std::uint64_t>(x) << ")";
  return os.str();
}

std::string text(const char *s) { return s == nullptr ? "(null)" : s; }

std::string describe(const Fault &f) {
  std::ostringstream os;
  os << "{kind " << static_cast<int>(f.kind) << ", period " << f.period
     << ", slot " << f.slot << ", name \"" << text(f.name) << "\", value "
     << bits(f.value) << ", limit " << f.limit << ", limit_name \""
     << text(f.limit_name) << "\", table \"" << text(f.table) << "\", row "
     << f.row << ", last_entry " << bits(f.last_entry) << "}";
  return os.str();
}

bool same_text(const char *a, const char *b) { return text(a) == text(b); }

// Empty when the faults agree in every field (doubles by their bits).
std::string fault_difference(const Fault &want, const Fault &got) {
  const bool same = want.kind == got.kind && want.period == got.period &&
                    want.slot == got.slot && same_text(want.name, got.name) &&
                    std::bit_cast<std::uint64_t>(want.value) ==
                        std::bit_cast<std::uint64_t>(got.value) &&
                    want.limit == got.limit &&
                    same_text(want.limit_name, got.limit_name) &&
                    same_text(want.table, got.table) && want.row == got.row &&
                    std::bit_cast<std::uint64_t>(want.last_entry) ==
                        std::bit_cast<std::uint64_t>(got.last_entry);
  if (same)
    return "";
  return "fault differs: expected " + describe(want) + ", got " + describe(got);
}

const char *field_label(std::int64_t f) {
  static const char *const names[] = {
      "agent_id",    "state",  "level_a", "level_b", "site",
      "track_value", "joined", "group",   "period",  "track_tried"};
  return names[f - 1];
}

// Empty when the histories are bit-identical; else the first element that
// differs, as (slot, field, slice), and how many differ.
std::string history_difference(const std::vector<double> &want,
                               const std::vector<double> &got, std::int32_t N) {
  if (want.size() != got.size())
    return "history sizes differ";
  if (want.empty() ||
      std::memcmp(want.data(), got.data(), want.size() * sizeof(double)) == 0)
    return "";
  std::size_t first = want.size(), count = 0;
  for (std::size_t p = 0; p < want.size(); ++p)
    if (std::bit_cast<std::uint64_t>(want[p]) !=
        std::bit_cast<std::uint64_t>(got[p])) {
      if (count++ == 0)
        first = p;
    }
  const std::int64_t n = N, p = static_cast<std::int64_t>(first);
  std::ostringstream os;
  os << count << " history element(s) differ; first at slot " << p % n + 1
     << ", field " << field_label(p / n % 10 + 1) << ", slice "
     << p / (10 * n) + 1 << ": expected " << bits(want[first]) << ", got "
     << bits(got[first]);
  return os.str();
}

std::string sizes(const Model &m) {
  std::ostringstream os;
  os << "N " << m.N << ", T " << m.T << ", L " << m.L << ", S " << m.S << ", G "
     << m.G << ", regime_end " << m.regime_end;
  return os.str();
}

// What one comparison found: the literal run's fault and history, and the
// first disagreement with the kernel (empty when none).
struct Comparison {
  Fault fault;
  std::vector<double> history;
  std::string mismatch;
};

Comparison compare(Model &m) {
  Comparison c;
  c.history.assign(m.init_history.size(), 0.0);
  c.fault = literal_simulate_panel(c.history.data(), m.inputs());
  // Both orders of the work: each period over all blocks, and each block
  // through every period.
  for (bool through : {false, true})
    for (int threads : kThreadCounts)
      for (std::int64_t block : kBlockSlots) {
        const auto got = run(m, threads, kNaN, block, through);
        std::string d = fault_difference(c.fault, got.fault);
        if (d.empty() && !c.fault)
          d = history_difference(c.history, got.history, m.N);
        if (!d.empty()) {
          c.mismatch = std::string(through ? "through periods, " : "") +
                       "threads " + std::to_string(threads) + ", blocks of " +
                       std::to_string(block) + ": " + d;
          return c;
        }
      }
  return c;
}

// Sizes of a small model, from the seed: N 1..300 (mostly small), T 0..12,
// L 1..4, S 1..6, G 1..3.
RandomModelOptions small_sizes(std::uint64_t seed) {
  Rng rng(seed ^ 0xC0FFEE1234ull);
  RandomModelOptions o;
  o.N = rng.coin(0.5)   ? rng.between(1, 10)
        : rng.coin(0.6) ? rng.between(11, 60)
                        : rng.between(61, 300);
  o.T = rng.between(0, 12);
  o.L = rng.between(1, 4);
  o.S = rng.between(1, 6);
  o.G = rng.between(1, 3);
  return o;
}

// What a batch of seeds reached, so that a generator that stops reaching
// the edges does not pass unnoticed.
struct Reach {
  std::map<FaultKind, int> faults;
  std::map<std::string, int> fault_names;
  std::map<double, int> states; // state values seen in slices 2..T+1
};

void count_states(const Comparison &c, const Model &m, Reach &reach) {
  if (c.fault || m.N <= 0)
    return;
  for (std::int32_t s = 2; s <= m.T + 1; ++s)
    for (std::int32_t i = 1; i <= m.N; ++i)
      ++reach.states[c.history[static_cast<std::size_t>(
          history_position(m.N, i, Field::state, s))]];
}

// Runs `count` seeds from `first`; every model must agree, and without
// injected faults the literal run must end cleanly.
Reach check_seeds(std::uint64_t first, int count, bool vacancies, bool faults) {
  Reach reach;
  int reported = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    RandomModelOptions o = small_sizes(seed);
    o.vacancies = vacancies;
    o.faults = faults;
    Model m = random_model(seed, o);
    const Comparison c = compare(m);
    ++reach.faults[c.fault.kind];
    if (c.fault)
      ++reach.fault_names[text(c.fault.name)];
    count_states(c, m, reach);
    std::string failure = c.mismatch;
    if (failure.empty() && !faults && c.fault)
      failure = "the literal run faulted on a model without faults: " +
                describe(c.fault);
    if (!failure.empty()) {
      ADD_FAILURE() << "seed " << seed << " (" << sizes(m) << "): " << failure;
      if (++reported == kMaxReported) {
        ADD_FAILURE() << "stopped after " << kMaxReported << " failing seeds";
        break;
      }
    }
  }
  return reach;
}

TEST(Differential, SmallModels) {
  const Reach reach = check_seeds(1, 400, false, false);
  for (double state : {0.0, 1.0, 2.0, 3.0, 4.0})
    EXPECT_GT(reach.states.count(state), 0u) << "state " << state;
}

TEST(Differential, SmallModelsWithVacantSlotsAndOddStates) {
  check_seeds(10001, 300, true, false);
}

TEST(Differential, SmallModelsWithFaults) {
  Reach reach = check_seeds(20001, 500, true, true);
  EXPECT_GT(reach.faults[FaultKind::none], 0);
  EXPECT_GT(reach.faults[FaultKind::index_out_of_range], 25);
  EXPECT_GT(reach.faults[FaultKind::draw_beyond_table], 25);
  for (const char *name : {"level_a", "level_b", "site", "group", "u_candidate",
                           "u_site", "u_group"})
    EXPECT_GT(reach.fault_names[name], 0) << name;
}

TEST(Differential, LargerModels) {
  struct Large {
    std::uint64_t seed;
    std::int32_t N, T, L, S, G;
    bool faults;
  } cases[] = {
      {30001, 2000, 30, 6, 9, 4, false},
      {30002, 5000, 12, 4, 6, 3, false},
      {30003, 300, 60, 3, 12, 5, false},
      {30004, 1500, 25, 5, 7, 3, true},
      {30005, 4000, 16, 4, 5, 2, true},
      {30006, 1000, 40, 2, 3, 1, true},
      // Histories above 8 MiB, which the kernel writes with streaming
      // stores (the ones above, with plain stores).
      {30007, 12000, 12, 4, 6, 3, false},
      {30008, 9000, 14, 3, 5, 2, true},
  };
  for (const Large &l : cases) {
    RandomModelOptions o;
    o.N = l.N;
    o.T = l.T;
    o.L = l.L;
    o.S = l.S;
    o.G = l.G;
    o.vacancies = l.faults;
    o.faults = l.faults;
    Model m = random_model(l.seed, o);
    const Comparison c = compare(m);
    EXPECT_EQ(c.mismatch, "") << "seed " << l.seed << " (" << sizes(m) << ")";
    if (!l.faults) {
      EXPECT_FALSE(c.fault) << "seed " << l.seed << ": " << describe(c.fault);
    }
  }
}

// Sizes at and below their limits: empty panels, no periods, empty tables
// met by a draw or an index. Each case gives the fault the literal run must
// report (kind and the name of the field or draw), and the kernel must agree
// in every field.
TEST(Differential, DegenerateSizes) {
  struct Degenerate {
    const char *what;
    std::function<Model()> make;
    FaultKind kind;
    const char *name;
  };
  const auto random = [](std::uint64_t seed, std::int32_t N, std::int32_t T) {
    RandomModelOptions o;
    o.N = N;
    o.T = T;
    return random_model(seed, o);
  };
  // One idle agent (levels and group 1) that is always offered a candidate.
  const auto offered = [](std::int32_t L, std::int32_t S, std::int32_t G) {
    Model m(2, 2, L, S, G);
    m.agent(1, 1, IDLE, 1, 1, 0, 1);
    std::fill(m.chance0_t1.begin(), m.chance0_t1.end(), 1.0);
    std::fill(m.chance0_t2.begin(), m.chance0_t2.end(), 1.0);
    return m;
  };
  const Degenerate cases[] = {
      {"no slots", [&] { return random(40001, 0, 5); }, FaultKind::none, ""},
      {"negative n_agents",
       [&] {
         Model m = random(40002, 0, 3);
         m.N = -3;
         return m;
       },
       FaultKind::none, ""},
      {"no periods", [&] { return random(40003, 7, 0); }, FaultKind::none, ""},
      {"negative n_periods",
       [&] {
         Model m = random(40004, 7, 0);
         m.T = -2;
         return m;
       },
       FaultKind::none, ""},
      {"regime_end at the int32 minimum",
       [&] {
         Model m = random(40005, 20, 6);
         m.regime_end = std::numeric_limits<std::int32_t>::min();
         return m;
       },
       FaultKind::none, ""},
      {"regime_end at the int32 maximum",
       [&] {
         Model m = random(40006, 20, 6);
         m.regime_end = std::numeric_limits<std::int32_t>::max();
         return m;
       },
       FaultKind::none, ""},
      {"every slot vacant", [] { return Model(4, 3, 2, 2, 2); },
       FaultKind::none, ""},
      {"one level, one site, one group",
       [] {
         Model m(3, 4, 1, 1, 1);
         for (std::int32_t i = 1; i <= 3; ++i)
           m.agent(i, i, i, 1, 1, 1, 1);
         m.p_exit = 0.5; // every draw 0.5: all exit in period 1
         return m;
       },
       FaultKind::none, ""},
      {"no levels",
       [] {
         Model m(2, 2, 0, 2, 1);
         m.agent(2, 2, IDLE, 1, 1, 0, 1);
         return m;
       },
       FaultKind::index_out_of_range, "level_a"},
      {"negative n_levels",
       [] {
         Model m(2, 2, 0, 2, 1);
         m.agent(1, 1, TRACK1, 1, 1, 1, 1);
         m.L = -1;
         return m;
       },
       FaultKind::index_out_of_range, "level_a"},
      {"no sites, candidate drawn", [&] { return offered(1, 0, 1); },
       FaultKind::draw_beyond_table, "u_candidate"},
      {"negative n_sites, candidate drawn",
       [&] {
         Model m = offered(1, 0, 1);
         m.S = -1;
         return m;
       },
       FaultKind::draw_beyond_table, "u_candidate"},
      {"no sites, settled agent",
       [] {
         Model m(2, 2, 1, 0, 1);
         m.agent(1, 1, TRACK2, 1, 1, 1, 1);
         return m;
       },
       FaultKind::index_out_of_range, "site"},
      {"no groups, an exit draws the entrant's group",
       [] {
         Model m(2, 2, 1, 1, 0);
         m.agent(1, 1, TRACK1, 1, 1, 1, 1);
         m.p_exit = 1.0;
         return m;
       },
       FaultKind::draw_beyond_table, "u_group"},
      {"negative n_groups, an exit draws the entrant's group",
       [] {
         Model m(2, 2, 1, 1, 0);
         m.agent(1, 1, TRACK1, 1, 1, 1, 1);
         m.p_exit = 1.0;
         m.G = -2;
         return m;
       },
       FaultKind::draw_beyond_table, "u_group"},
      {"no groups, idle survivor",
       [] {
         Model m(2, 2, 1, 1, 0);
         m.agent(2, 2, IDLE, 1, 1, 0, 1);
         return m;
       },
       FaultKind::index_out_of_range, "group"},
  };
  for (const Degenerate &d : cases) {
    Model m = d.make();
    const Comparison c = compare(m);
    EXPECT_EQ(c.fault.kind, d.kind) << d.what << ": " << describe(c.fault);
    EXPECT_EQ(text(c.fault.name), d.name) << d.what;
    EXPECT_EQ(c.mismatch, "") << d.what << " (" << sizes(m) << ")";
  }
}

// Every odd record planted in a first slice that is otherwise whole
// (odd_records.hpp), in the first slot, the middle one or the last.
TEST(Differential, WholeFirstSlicesWithOneOddRecord) {
  for (const OddRecord &odd : odd_records())
    for (std::uint64_t seed : {50001u, 50002u}) {
      RandomModelOptions o;
      o.N = seed == 50001u ? 300 : 1100;
      o.T = 8;
      o.L = 3;
      o.S = 4;
      o.G = 2;
      o.vacancies = true;
      Model m = random_model(seed, o);
      whole_first_slice(m);
      for (std::int32_t at : {1, m.N / 2, m.N}) {
        Model planted = m;
        odd.plant(planted, at);
        const Comparison c = compare(planted);
        EXPECT_EQ(c.mismatch, "") << odd.what << " at slot " << at << ", seed "
                                  << seed << " (" << sizes(m) << ")";
      }
    }
}

} // namespace
