// simulate_panel on small panels whose every field is worked out by hand.
#include "model.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace drovak;
using drovak::test::Model;
using drovak::test::run;
using drovak::test::RunResult;

// Inputs and expected records both use NaN, because a comparison against it is false whichever way
// round it is written, so a case shows which branch is the fallback.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Records compare bit for bit, so -0.0 against 0.0 or NaN payloads show.
bool same_bits(const AgentRecord &x, const AgentRecord &y) {
  // An expected NaN, such as the NaN state in the Dispatch test, can match here, where comparing
  // fields with == would reject it.
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// Prints the fields in the order the brace-initialised expected records list them, so a failure
// can be read against its row. %g keeps six significant digits, so two records that differ only in
// low bits print alike.
std::string show(const AgentRecord &r) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "{%g, %g, %g, %g, %g, %g, %g, %g, %g, %g}",
                r.agent_id, r.state, r.level_a, r.level_b, r.site,
                r.track_value, r.joined, r.group, r.period, r.track_tried);
  return buf;
}

// Slot and slice both count from 1. EXPECT rather than ASSERT lets a caller go on to the other
// slices, so one run shows how far an error spreads.
void expect_record(const RunResult &r, int slot, int slice,
                   const AgentRecord &want, const std::string &what = "") {
  const AgentRecord got = r.record(slot, slice);
  EXPECT_TRUE(same_bits(got, want))
      << what << " slot " << slot << ", slice " << slice << ":\n  got  "
      << show(got) << "\n  want " << show(want);
}

// A panel of five slots over two periods with an agent in each family of
// states, an exit in states 4 and 1, a slot without a valid state, the two
// regimes, a fractional level and the equality edges of the tests.
TEST(WholePanel, EveryFieldOfEverySlice) {
  // The arguments are agents, periods, levels, sites and groups: N = 5, T = 2, L = 3, S = 2, G =
  // 2.
  Model m(5, 2, 3, 2, 2);
  m.regime_end = 2;
  // Accumulated, these give (0.25, 1): a candidate draw of 0.2 selects site 1, and one of 0.5
  // selects site 2.
  m.site_weights = {0.25, 0.75};
  m.group_weights = {0.5, 0.5};
  m.cdf(1, 1) = 0.6;
  m.cdf(1, 2) = 1.0;
  m.cdf(2, 1) = 0.3;
  m.cdf(2, 2) = 1.0;
  // An agent exits when its draw is at or below p_exit, so draws of 0.1 and 0.05 exit and one of
  // 0.5 does not. A drop instead needs p_drop strictly above the draw, so neither 0.2 nor 0.3
  // drops anyone at 0.5.
  m.p_exit = 0.1;
  m.p_level = 0.5;
  m.p_regroup = 0.5;
  m.p_drop = {0.2, 0.3};

  m.agent(1, 11, IDLE, 1, 2, 0, 2);
  // An idle period leaves track_value alone, so 8.5 is expected back in slice 1. The 7 and 9 below
  // must be overwritten, by the join and by the track tried.
  m.init(1, Field::track_value) = 8.5;
  m.init(1, Field::joined) = 7;
  m.init(1, Field::track_tried) = 9;
  m.agent(2, 12, TRACK1, 2.7, 1, 1, 1);
  // A settled period writes neither joined nor track_tried, so 5 and 6 must survive in slice 1.
  m.init(2, Field::joined) = 5;
  m.init(2, Field::track_tried) = 6;
  m.agent(3, 13, TRACK2_OPEN, 1, 1, 2, 2);
  m.init(3, Field::joined) = 3;
  m.init(3, Field::track_tried) = 4;
  m.agent(4, 14, TRACK1, 3, 3, 2, 1);
  m.agent(5, 15, 1.5, 1, 1, 1, 1);
  // The period field is written even for a slot whose state matches no branch: 99 becomes 1.
  m.init(5, Field::period) = 99;
  // Slices 2 and 3 of the input are never read.
  for (std::size_t k = 5 * 10; k < m.init_history.size(); ++k)
    m.init_history[k] = 123.0;

  // Slot 1, idle, period 1: track 2, offered, candidate 1, joins; the site
  // drawn from row 1 with 0.7 is 2. Period 2, in state 2 (regime 2): value
  // recorded, level_b advances on a tie, stays on track 2, site from row 2.
  m.llgt(m.chance0_t2, 1, 2, 2, 1) = 0.7;
  // The candidate is the third index of the acceptance and admission tables, so both entries below
  // must use site 1 to produce the join.
  m.draw(m.u_candidate, 1, 1) = 0.2;
  m.llsgt(m.accept0_t2, 1, 2, 1, 2, 1) = 1;
  m.llsgt(m.admit_t2, 1, 2, 1, 2, 1) = 1;
  m.draw(m.u_site, 1, 1) = 0.7;
  m.value(m.value_t2, 1, 2, 2, 1) = -1.0; // regime 1: not used in period 2
  m.value(m.value_t2, 1, 2, 2, 2) = 42.5;
  // Slot 2, state 1 with level_a 2.7 looked up as 2: value, advance to the
  // cap 3, leave and not quit: opens up; site from row 1 with a tie at 0.6.
  // Period 2 in state 3: tries track 2, candidate 2, joins track 2.
  m.value(m.value_t1, 2, 1, 1, 1) = -3.25;
  // The rule is looked up with the level held at the start of the period, 2, not with the advanced
  // level 3.
  m.llsgt(m.rule1_leave, 2, 1, 1, 1, 1) = 1;
  m.draw(m.u_site, 2, 1) = 0.6;
  m.llsgt(m.chance3_t2, 3, 1, 1, 1, 2) = 0.9;
  // An open agent's acceptance table takes its own site (1) third and the candidate (2) fifth,
  // while admission takes only the candidate.
  m.llsgst(m.accept3_t2, 3, 1, 1, 1, 2, 2) = 1;
  m.llsgt(m.admit_t2, 3, 1, 2, 1, 2) = 1;
  // Slot 3 exits on a tie with p_exit (first entrant: 6, group 1). Period 2,
  // idle: rule -1 means track 1, chance equal to the draw: no offer.
  m.draw(m.u_exit, 3, 1) = 0.1;
  m.llgt(m.rule0_track, 1, 1, 1, 2) = -1;
  m.llgt(m.chance0_t1, 1, 1, 1, 2) = 0.5;
  // Slot 4 records its value, then exits (entrant 7, group 2). Period 2,
  // idle: track 2, offered, accepted but not admitted.
  m.value(m.value_t1, 3, 3, 2, 1) = 7.0;
  m.draw(m.u_exit, 4, 1) = 0.05;
  // The groups accumulate to (0.5, 1), so 0.9 puts the entrant in group 2. That group then indexes
  // the period 2 tables set below.
  m.draw(m.u_group, 4, 1) = 0.9;
  m.llgt(m.chance0_t2, 1, 1, 2, 2) = 0.8;
  m.llsgt(m.accept0_t2, 1, 1, 2, 2, 2) = 1;

  const RunResult r = run(m, 1, kNaN);
  ASSERT_FALSE(r.fault) << r.fault.message();
  // Rows are slots and columns are slices. Slice 3 follows the last period, so it holds only what
  // is carried forward: period, track_value, joined and track_tried are 0 there.
  const AgentRecord want[5][3] = {
      {{11, 0, 1, 2, 0, 8.5, 1, 2, 1, 2},
       {11, 2, 1, 2, 2, 42.5, 0, 2, 2, 0},
       {11, 2, 1, 3, 2, 0, 0, 2, 0, 0}},
      {{12, 1, 2.7, 1, 1, -3.25, 5, 1, 1, 6},
       {12, 3, 3, 1, 1, 0, 1, 1, 2, 2},
       {12, 2, 3, 1, 2, 0, 0, 1, 0, 0}},
      {{13, 4, 1, 1, 2, 0, 3, 2, 1, 4},
       {6, 0, 1, 1, 0, 0, 0, 1, 2, 1},
       {6, 0, 1, 1, 0, 0, 0, 1, 0, 0}},
      {{14, 1, 3, 3, 2, 7, 0, 1, 1, 0},
       {7, 0, 1, 1, 0, 0, 0, 2, 2, 2},
       {7, 0, 1, 1, 0, 0, 0, 2, 0, 0}},
      {{15, 1.5, 1, 1, 1, 0, 0, 1, 1, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (int slot = 1; slot <= 5; ++slot)
    for (int slice = 1; slice <= 3; ++slice)
      expect_record(r, slot, slice, want[slot - 1][slice - 1]);
  // Any thread count gives the same bits.
  const RunResult r4 = run(m, 4, 0.0);
  EXPECT_EQ(std::memcmp(r.history.data(), r4.history.data(),
                        r.history.size() * sizeof(double)),
            0);
}

// Identifiers have to be handed out in slot order within a period, before the next period's exits.
// With N = 3, slots 1 and 3 get 4 and 5 after period 1, and slot 2 gets 6 after period 2.
TEST(WholePanel, EntrantsAreNumberedByPeriodThenSlot) {
  // Slots 1 and 3 exit in period 1, slot 2 in period 2; slice 1 holds
  // identifiers 101 to 103, but numbering starts at N.
  Model m(3, 2, 1, 1, 1);
  for (int i = 1; i <= 3; ++i)
    m.agent(i, 100 + i, IDLE, 1, 1, 0, 1);
  m.p_exit = 0.3;
  // A draw equal to p_exit exits. Draws left at 0.5 are above 0.3 and keep their agent.
  m.draw(m.u_exit, 1, 1) = 0.3;
  m.draw(m.u_exit, 3, 1) = 0.2;
  m.draw(m.u_exit, 2, 2) = kNaN; // NaN exits too
  const RunResult r = run(m);
  ASSERT_FALSE(r.fault);
  // Here the rows are slices and the columns are slots, the reverse of the table in the test
  // above.
  const double ids[3][3] = {{101, 102, 103}, {4, 102, 5}, {4, 6, 5}};
  for (int s = 1; s <= 3; ++s)
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(r.at(i, Field::agent_id, s), ids[s - 1][i - 1])
          << "slot " << i << " slice " << s;
}

// Regime 2 covers the periods after the first up to and including regime_end, and the others are
// regime 1. With regime_end 2 over four periods this gives 1, 2, 1, 1; a regime_end of 1 or less
// never reaches regime 2.
TEST(WholePanel, RegimeIndexPerPeriod) {
  // A settled agent records value_t1(.., k) with k the period's regime.
  struct Case {
    int regime_end;
    int periods;
    std::vector<int> regimes;
  } cases[] = {{2, 4, {1, 2, 1, 1}},
               {4, 4, {1, 2, 2, 2}},
               {9, 3, {1, 2, 2}},
               {1, 3, {1, 1, 1}},
               {-5, 2, {1, 1}}};
  for (const Case &c : cases) {
    Model m(1, c.periods, 1, 1, 1);
    m.regime_end = c.regime_end;
    // With one level, one site and one group, an agent that stays settled reads the same entry
    // each period except for the regime index, so the recorded value is the regime itself.
    m.agent(1, 1, TRACK1, 1, 1, 1, 1);
    m.value(m.value_t1, 1, 1, 1, 1) = 1;
    m.value(m.value_t1, 1, 1, 1, 2) = 2;
    const RunResult r = run(m);
    ASSERT_FALSE(r.fault);
    for (int t = 1; t <= c.periods; ++t)
      EXPECT_EQ(r.at(1, Field::track_value, t), c.regimes[t - 1])
          << "regime_end " << c.regime_end << ", period " << t;
  }
}

TEST(Sizes, NoPeriodsCopiesTheFirstSlice) {
  for (int periods : {0, -3}) {
    Model m(2, 0, 1, 1, 1);
    m.agent(1, 5, TRACK1, 1, 1, 1, 1);
    // Negative zero and a NaN state would expose a copy that normalises or interprets values
    // instead of moving their bits.
    m.init(2, Field::track_value) = -0.0;
    m.init(2, Field::state) = kNaN;
    const std::vector<double> in = m.init_history;
    PanelInputs v = m.inputs();
    // The inputs hold their sizes by pointer, so this local has to outlive the run that reads
    // through it.
    const std::int32_t t = periods;
    v.n_periods = &t;
    const RunResult r = run(m, v, {}, 7.0);
    ASSERT_FALSE(r.fault);
    // Compared as bytes because the slice contains a NaN, which would not equal itself.
    EXPECT_EQ(std::memcmp(r.history.data(), in.data(), in.size() * 8), 0);
  }
}

TEST(Sizes, NoAgentsTouchesNothing) {
  for (int agents : {0, -1}) {
    Model m(0, 3, 1, 1, 1);
    PanelInputs v = m.inputs();
    const std::int32_t n = agents;
    v.n_agents = &n;
    // A single double stands in for the whole history, so a write to its first element would
    // change the 4.0.
    double sentinel = 4.0;
    EXPECT_FALSE(simulate_panel(&sentinel, v));
    EXPECT_EQ(sentinel, 4.0);
  }
}

// An empty panel over the most periods an int32 holds: nothing to step
// through (this once counted a 32-bit period past its limit and never
// returned). A deadlock or a loop over the periods fails by the test
// runner's timeout.
TEST(Sizes, NoAgentsOverTheMostPeriodsReturnsAtOnce) {
  for (int threads : {1, 4}) {
    Model m(0, 0, 0, 0, 0);
    PanelInputs v = m.inputs();
    // The history has one slice more than there are periods, and 2147483647 + 1 no longer fits in
    // 32 bits, so counters and sizes must be wider.
    const std::int32_t t = std::numeric_limits<std::int32_t>::max();
    v.n_periods = &t;
    SimulationOptions o;
    o.threads = threads;
    EXPECT_FALSE(simulate_panel(nullptr, v, o)) << threads << " threads";
  }
}

// ---------------------------------------------------------------------------
// One slot over one period: slice 1 after the period and slice 2.
// ---------------------------------------------------------------------------

struct SlotCase {
  // Setup edits a fresh slot_model(), and the name labels failures. In slice1 the state, levels,
  // site and group are those the period began with, beside what it recorded; the resulting state
  // and site appear in slice2.
  const char *name;
  std::function<void(Model &)> setup;
  AgentRecord slice1, slice2;
};

// N = 1, T = 1, L = 3, S = 3, G = 2; site_cum (1/3, 2/3, 1), site_cdf rows
// (1/3, 2/3, 1), group_cum (0.5, 1), all draws 0.5: a site drawn from any row
// is 2 and a group drawn is 1; a candidate is 2.
Model slot_model() {
  Model m(1, 1, 3, 3, 2);
  // A drop needs a probability strictly above the draw, so 0 lets settled and open agents reach
  // their rules unless a case raises it.
  m.p_drop = {0.0, 0.0};
  return m;
}

// A fault makes ASSERT return from this helper only, so the calling loop still runs the remaining
// cases.
void expect_slot_case(const SlotCase &c) {
  Model m = slot_model();
  c.setup(m);
  const RunResult r = run(m, 1, kNaN);
  ASSERT_FALSE(r.fault) << c.name << ": " << r.fault.message();
  expect_record(r, 1, 1, c.slice1, c.name);
  expect_record(r, 1, 2, c.slice2, c.name);
}

// The idle path is: exit test, track rule, chance against the draw, candidate, acceptance with
// admission, then a site from the candidate's row. The track is recorded even when no offer comes,
// and an agent that stays idle starts the next slice with site 0.
TEST(IdleBranch, Cases) {
  const SlotCase cases[] = {
      {"no offer: track 2 (rule 0), chance 0 not above 0.5",
       [](Model &m) { m.agent(1, 9, IDLE, 2, 3, 1, 2); },
       {9, 0, 2, 3, 1, 0, 0, 2, 1, 2},
       {9, 0, 2, 3, 0, 0, 0, 2, 0, 0}},
      {"rule 2 selects track 1; joins at candidate 2 (third index)",
       [](Model &m) {
         m.agent(1, 9, IDLE, 2, 3, 0, 2);
         // A 2 selects track 1 just as -1 does in the panel test, so the rule is not a comparison
         // with 1.
         m.llgt(m.rule0_track, 2, 3, 2, 1) = 2;
         m.llgt(m.chance0_t1, 2, 3, 2, 1) = 0.6;
         m.llsgt(m.accept0_t1, 2, 3, 2, 2, 1) = 1;
         m.llsgt(m.admit_t1, 2, 3, 2, 2, 1) = 1;
         // The default row would give site 2 for a draw of 0.5. Changing row 2 alone shows that
         // the row is the candidate's.
         m.cdf(2, 1) = 0.5; // row 2 of site_cdf: 0.5 selects site 1
       },
       {9, 0, 2, 3, 0, 0, 1, 2, 1, 1},
       {9, 1, 2, 3, 1, 0, 0, 2, 0, 0}},
      {"track 2 join reads chance0_t2, accept0_t2, admit_t2",
       [](Model &m) {
         m.agent(1, 9, IDLE, 1, 1, 0, 1);
         m.llgt(m.chance0_t2, 1, 1, 1, 1) = 0.6;
         m.llsgt(m.accept0_t2, 1, 1, 2, 1, 1) = 1;
         m.llsgt(m.admit_t2, 1, 1, 2, 1, 1) = 1;
         // The track-1 tables say yes too but must not be read.
         m.llgt(m.chance0_t1, 1, 1, 1, 1) = 0.0;
       },
       {9, 0, 1, 1, 0, 0, 1, 1, 1, 2},
       {9, 2, 1, 1, 2, 0, 0, 1, 0, 0}},
      {"acceptance 2 with admission 1: no join, joined kept",
       [](Model &m) {
         m.agent(1, 9, IDLE, 1, 1, 0, 1);
         m.init(1, Field::joined) = 0.25;
         m.llgt(m.chance0_t2, 1, 1, 1, 1) = 0.6;
         // Both entries are nonzero, yet no join follows, so testing each one merely for being
         // nonzero would break this case.
         m.llsgt(m.accept0_t2, 1, 1, 2, 1, 1) = 2;
         m.llsgt(m.admit_t2, 1, 1, 2, 1, 1) = 1;
       },
       {9, 0, 1, 1, 0, 0, 0.25, 1, 1, 2},
       {9, 0, 1, 1, 0, 0, 0, 1, 0, 0}},
      {"candidate at or below site_cum(1) is 1; fractional levels carried",
       [](Model &m) {
         // A state of -0.0 still runs as idle and keeps its sign bit in slice 1. Lookups truncate
         // 1.5, 2.9 and 1.99 to 1, 2 and 1, while the record carries the fractions on.
         m.agent(1, 9, -0.0, 1.5, 2.9, 0, 1.99);
         m.llgt(m.chance0_t2, 1, 2, 1, 1) = kInf;
         m.draw(m.u_candidate, 1, 1) = 1.0 / 3.0;
         m.llsgt(m.accept0_t2, 1, 2, 1, 1, 1) = 1;
         m.llsgt(m.admit_t2, 1, 2, 1, 1, 1) = 1;
       },
       {9, -0.0, 1.5, 2.9, 0, 0, 1, 1.99, 1, 2},
       {9, 2, 1.5, 2.9, 2, 0, 0, 1.99, 0, 0}},
      {"NaN chance: no offer",
       [](Model &m) {
         m.agent(1, 9, IDLE, 1, 1, 3, 1);
         // A comparison with NaN is false, so the offer test must ask whether the chance is above
         // the draw, not whether it fails to be below it.
         m.llgt(m.chance0_t2, 1, 1, 1, 1) = kNaN;
       },
       {9, 0, 1, 1, 3, 0, 0, 1, 1, 2},
       {9, 0, 1, 1, 0, 0, 0, 1, 0, 0}},
      {"exit leaves track_tried and joined as they were",
       [](Model &m) {
         m.agent(1, 9, IDLE, 2, 2, 0, 2);
         m.init(1, Field::joined) = 3;
         m.init(1, Field::track_tried) = 4;
         m.p_exit = 0.5;
         // Against group_cum (0.5, 1), 0.75 selects group 2. The entrant takes identifier N + 1 =
         // 2, and the exit comes before the track choice, so the earlier 4 stays.
         m.draw(m.u_group, 1, 1) = 0.75;
       },
       {9, 0, 2, 2, 0, 0, 3, 2, 1, 4},
       {2, 0, 1, 1, 0, 0, 0, 2, 0, 0}},
  };
  for (const SlotCase &c : cases)
    expect_slot_case(c);
}

// The settled path records the track value first, then tests for exit and drop, and only then
// reads the leave and quit rules. A staying agent still draws a new site from its own site's row.
TEST(SettledBranch, Cases) {
  const SlotCase cases[] = {
      {"state 1 stays (leave 0), level_a advances on a tie",
       [](Model &m) {
         m.agent(1, 9, TRACK1, 2, 1, 3, 2);
         m.p_level = 0.5;
         m.value(m.value_t1, 2, 1, 3, 1) = 1.25;
       },
       {9, 1, 2, 1, 3, 1.25, 0, 2, 1, 0},
       {9, 1, 3, 1, 2, 0, 0, 2, 0, 0}},
      {"state 2 advances level_b from 2.7 to 3.7 below the cap",
       [](Model &m) {
         // With four levels, 2.7 + 1 = 3.7 lies below the cap and keeps its fraction; the usual
         // three levels would cut it to 3. Assigning n replaces the whole model, so the other
         // settings must follow it.
         Model n(1, 1, 4, 3, 2);
         m = n;
         m.agent(1, 9, TRACK2, 1, 2.7, 1, 1);
         m.p_level = 0.5;
         m.value(m.value_t2, 1, 2, 1, 1) = -2;
         m.value(m.value_t1, 1, 2, 1, 1) = 99; // the other track's table
       },
       {9, 2, 1, 2.7, 1, -2, 0, 1, 1, 0},
       {9, 2, 1, 3.7, 2, 0, 0, 1, 0, 0}},
      {"level at the cap stays at n_levels",
       [](Model &m) {
         // The advance gives min(3.5 + 1, 3) = 3, so a fractional level above the cap comes down
         // to it.
         m.agent(1, 9, TRACK1, 3.5, 1, 1, 1);
         m.p_level = 1.0;
       },
       {9, 1, 3.5, 1, 1, 0, 0, 1, 1, 0},
       {9, 1, 3, 1, 2, 0, 0, 1, 0, 0}},
      {"state 2 leaves and does not quit: opens up to 4",
       [](Model &m) {
         m.agent(1, 9, TRACK2, 1, 2, 3, 2);
         m.llsgt(m.rule2_leave, 1, 2, 3, 2, 1) = 1;
         // A quit entry of -1 does not release the agent, although it is nonzero; the released
         // cases below use 1.
         m.llsgt(m.rule2_quit, 1, 2, 3, 2, 1) = -1;
         m.llsgt(m.rule1_leave, 1, 2, 3, 2, 1) = 0;
       },
       {9, 2, 1, 2, 3, 0, 0, 2, 1, 0},
       {9, 4, 1, 2, 2, 0, 0, 2, 0, 0}},
      {"released (leave 1, quit 1), regroups on a tie",
       [](Model &m) {
         m.agent(1, 9, TRACK1, 1, 1, 2, 2);
         m.llsgt(m.rule1_leave, 1, 1, 2, 2, 1) = 1;
         m.llsgt(m.rule1_quit, 1, 1, 2, 2, 1) = 1;
         // A regroup happens when the draw is at or below p_regroup, so 0.5 against 0.5 redraws
         // the group. The group draw of 0.5 then ties with the first entry of group_cum and moves
         // the agent from group 2 to 1.
         m.p_regroup = 0.5;
       },
       {9, 1, 1, 1, 2, 0, 0, 2, 1, 0},
       {9, 0, 1, 1, 0, 0, 0, 1, 0, 0}},
      {"released without regroup keeps the group",
       [](Model &m) {
         m.agent(1, 9, TRACK1, 1, 1, 2, 2);
         m.llsgt(m.rule1_leave, 1, 1, 2, 2, 1) = 1;
         m.llsgt(m.rule1_quit, 1, 1, 2, 2, 1) = 1;
         // A NaN probability fails the regroup test, so the released agent keeps group 2.
         m.p_regroup = kNaN;
       },
       {9, 1, 1, 1, 2, 0, 0, 2, 1, 0},
       {9, 0, 1, 1, 0, 0, 0, 2, 0, 0}},
      {"dropped (p_drop(2) above the draw): no rule read, idle",
       [](Model &m) {
         m.agent(1, 9, TRACK2, 1, 1, 2, 2);
         m.p_drop = {0.0, 0.6};
         // A leave entry of 0 would keep the agent settled, so ending idle shows that the drop is
         // decided before the rules.
         m.llsgt(m.rule2_leave, 1, 1, 2, 2, 1) = 0;
       },
       {9, 2, 1, 1, 2, 0, 0, 2, 1, 0},
       {9, 0, 1, 1, 0, 0, 0, 2, 0, 0}},
      {"drop probability equal to the draw: not dropped",
       [](Model &m) {
         m.agent(1, 9, TRACK1, 1, 1, 2, 2);
         // The first entry belongs to track 1. Reading the second by mistake would drop the agent,
         // since 0.9 is above 0.5.
         m.p_drop = {0.5, 0.9};
       },
       {9, 1, 1, 1, 2, 0, 0, 2, 1, 0},
       {9, 1, 1, 1, 2, 0, 0, 2, 0, 0}},
      {"exit still records the track value",
       [](Model &m) {
         m.agent(1, 9, TRACK2, 3, 3, 3, 1);
         // The value is recorded before the exit test, so the leaver's 5.5 stays in slice 1 while
         // the entrant starts with 0.
         m.value(m.value_t2, 3, 3, 3, 1) = 5.5;
         m.p_exit = 0.5;
       },
       {9, 2, 3, 3, 3, 5.5, 0, 1, 1, 0},
       {2, 0, 1, 1, 0, 0, 0, 1, 0, 0}},
  };
  for (const SlotCase &c : cases)
    expect_slot_case(c);
}

// Open agents test exit and drop first, then try one track. A rule of 1 tries their own track and
// the other values used here try the opposite one. Without a join, the settle rule decides between
// settling on their own track and staying open.
TEST(OpenBranch, Cases) {
  const SlotCase cases[] = {
      {"state 4, rule 1: tries track 2 with chance4_t2, joins track 2",
       [](Model &m) {
         m.agent(1, 9, TRACK2_OPEN, 1, 2, 3, 2);
         m.llsgt(m.rule4_track, 1, 2, 3, 2, 1) = 1;
         m.llsgt(m.chance4_t2, 1, 2, 3, 2, 1) = 0.6;
         m.llsgst(m.accept4_t2, 1, 2, 3, 2, 2, 1) = 1; // candidate fifth
         m.llsgt(m.admit_t2, 1, 2, 2, 2, 1) = 1;       // candidate third
         m.cdf(2, 1) = 0.5; // row 2 (the candidate's) gives site 1, row 3
                            // (the own site's) would give 2
       },
       {9, 4, 1, 2, 3, 0, 1, 2, 1, 2},
       {9, 2, 1, 2, 1, 0, 0, 2, 0, 0}},
      {"state 4, rule 0: tries track 1 with chance4_t1, joins track 1",
       [](Model &m) {
         m.agent(1, 9, TRACK2_OPEN, 1, 2, 3, 2);
         m.llsgt(m.chance4_t1, 1, 2, 3, 2, 1) = 0.6;
         m.llsgst(m.accept4_t1, 1, 2, 3, 2, 2, 1) = 1;
         m.llsgt(m.admit_t1, 1, 2, 2, 2, 1) = 1;
       },
       {9, 4, 1, 2, 3, 0, 1, 2, 1, 1},
       {9, 1, 1, 2, 2, 0, 0, 2, 0, 0}},
      {"state 3, rule 2: tries track 2; no join; settle -1 settles to 1",
       [](Model &m) {
         m.agent(1, 9, TRACK1_OPEN, 2, 2, 1, 1);
         m.init(1, Field::joined) = 6;
         m.llsgt(m.rule3_track, 2, 2, 1, 1, 1) = 2;
         m.llsgt(m.chance3_t2, 2, 2, 1, 1, 1) = 0.6;
         m.llsgst(m.accept3_t2, 2, 2, 1, 1, 2, 1) = 1;
         m.llsgt(m.admit_t2, 2, 2, 2, 1, 1) = 0;
         // A nonzero settle entry is only a yes: -1 here and 2 in the state 4 case both settle the
         // agent on its own track, and the number itself is not used as the track.
         m.llsgt(m.rule3_settle, 2, 2, 1, 1, 1) = -1;
         m.cdf(1, 1) = 0.5; // row 1 (the own site's): site 1
       },
       {9, 3, 2, 2, 1, 0, 6, 1, 1, 2},
       {9, 1, 2, 2, 1, 0, 0, 1, 0, 0}},
      {"state 3, rule 1: tries track 1; chance equal to the draw; stays open",
       [](Model &m) {
         m.agent(1, 9, TRACK1_OPEN, 2, 2, 3, 1);
         m.llsgt(m.rule3_track, 2, 2, 3, 1, 1) = 1;
         // An offer needs a chance strictly above the draw. Without one, and with settle left
         // unset, the agent stays in state 3, but its site is still redrawn from row 3: 0.5 gives
         // site 2.
         m.llsgt(m.chance3_t1, 2, 2, 3, 1, 1) = 0.5;
       },
       {9, 3, 2, 2, 3, 0, 0, 1, 1, 1},
       {9, 3, 2, 2, 2, 0, 0, 1, 0, 0}},
      {"state 4 without a join settles on track 2",
       [](Model &m) {
         m.agent(1, 9, TRACK2_OPEN, 1, 1, 1, 1);
         m.llsgt(m.rule4_settle, 1, 1, 1, 1, 1) = 2;
       },
       {9, 4, 1, 1, 1, 0, 0, 1, 1, 1},
       {9, 2, 1, 1, 2, 0, 0, 1, 0, 0}},
      {"dropped: idle, group always redrawn, track_tried kept",
       [](Model &m) {
         m.agent(1, 9, TRACK1_OPEN, 1, 1, 1, 2);
         m.init(1, Field::track_tried) = 7;
         // The track 1 entry applies to state 3 as well: 0.75 is above the draw of 0.5. The drop
         // comes before the track choice, so track_tried keeps its 7.
         m.p_drop = {0.75, 0.0};
         m.p_regroup = 0.0; // no regroup test in the open states
       },
       {9, 3, 1, 1, 1, 0, 0, 2, 1, 7},
       {9, 0, 1, 1, 0, 0, 0, 1, 0, 0}},
      {"exit: the entrant's levels, not the open agent's",
       [](Model &m) {
         m.agent(1, 9, TRACK2_OPEN, 3, 3, 1, 2);
         m.p_exit = 0.5;
       },
       {9, 4, 3, 3, 1, 0, 0, 2, 1, 0},
       {2, 0, 1, 1, 0, 0, 0, 1, 0, 0}},
  };
  for (const SlotCase &c : cases)
    expect_slot_case(c);
}

// States are matched exactly and not truncated as levels are, so 1.5 does not run as state 1. Only
// the period is written in slice 1, and the next slice is all zeros.
TEST(Dispatch, StatesOutsideTheCodesRunNothing) {
  for (double state : {5.0, 1.5, kNaN, -1.0, kInf}) {
    Model m = slot_model();
    m.agent(1, 9, state, 1, 1, 1, 1);
    m.init(1, Field::track_value) = 2;
    const RunResult r = run(m, 1, kNaN);
    ASSERT_FALSE(r.fault);
    expect_record(r, 1, 1, {9, state, 1, 1, 1, 2, 0, 1, 1, 0});
    expect_record(r, 1, 2, {});
  }
}

// A vacant record has state 0, the same number as an idle agent's, so the state alone cannot tell
// them apart. Running the slot as idle would set track_tried and let it exit.
TEST(Dispatch, VacantSlotStaysVacantAndTakesNoIdentifier) {
  // Slot 1 is left empty by a state of 5 in period 1; slot 2 exits in
  // period 2 and still gets identifier N + 1.
  Model m(2, 3, 1, 1, 1);
  m.agent(1, 50, 5, 1, 1, 1, 1);
  m.agent(2, 51, IDLE, 1, 1, 0, 1);
  m.p_exit = 0.5;
  // Two slots times three periods make six draws, all above p_exit until the two below are set to
  // 0.
  m.u_exit.assign(6, 0.9);
  m.draw(m.u_exit, 1, 2) = 0.0; // would exit, were it an agent
  m.draw(m.u_exit, 2, 2) = 0.0;
  const RunResult r = run(m);
  ASSERT_FALSE(r.fault) << r.fault.message();
  for (int s = 2; s <= 4; ++s)
    expect_record(r, 1, s, {0, 0, 0, 0, 0, 0, 0, 0, s <= 3 ? double(s) : 0, 0});
  // Slice 3 is the first to show an exit from period 2. With N = 2 the entrant gets 3; it would be
  // 4 had the vacant slot consumed an identifier.
  EXPECT_EQ(r.at(2, Field::agent_id, 3), 3);
}

// ---------------------------------------------------------------------------
// Faults: input beyond the limits stops the call with the first fault.
// ---------------------------------------------------------------------------

struct FaultCase {
  const char *name;
  std::function<void(Model &)> setup;
  FaultKind kind;
  int period;
  int slot;
  std::string field;
  double value;
};

// An index is checked when it is about to be used, and a draw when it is looked up, so each setup
// must steer an agent to the lookup it wants to fail. The reported value is the one in the input,
// before truncation.
TEST(Faults, NameThePeriodSlotFieldAndValue) {
  const FaultCase cases[] = {
      {"level 0 of an idle agent",
       [](Model &m) { m.agent(2, 1, IDLE, 0.0, 1, 0, 1); },
       FaultKind::index_out_of_range, 1, 2, "level_a", 0.0},
      {"level_b 0.5 truncates to 0",
       [](Model &m) { m.agent(1, 1, TRACK1, 1, 0.5, 1, 1); },
       FaultKind::index_out_of_range, 1, 1, "level_b", 0.5},
      {"level above n_levels",
       [](Model &m) { m.agent(1, 1, IDLE, 4.0, 1, 0, 1); },
       FaultKind::index_out_of_range, 1, 1, "level_a", 4.0},
      {"NaN group", [](Model &m) { m.agent(1, 1, IDLE, 1, 1, 0, kNaN); },
       FaultKind::index_out_of_range, 1, 1, "group", kNaN},
      {"site 0 of an open agent",
       [](Model &m) { m.agent(1, 1, TRACK2_OPEN, 1, 1, 0, 1); },
       FaultKind::index_out_of_range, 1, 1, "site", 0.0},
      {"infinite site of a settled agent",
       [](Model &m) { m.agent(1, 1, TRACK2, 1, 1, kInf, 1); },
       FaultKind::index_out_of_range, 1, 1, "site", kInf},
      {"settled agent's bad group used by the rules",
       [](Model &m) { m.agent(1, 1, TRACK1, 1, 1, 1, -2); },
       FaultKind::index_out_of_range, 1, 1, "group", -2},
      {"candidate draw above site_cum",
       [](Model &m) {
         m.agent(1, 1, IDLE, 1, 1, 0, 1);
         m.site_weights = {0.25, 0.25, 0.25}; // sums to 0.75
         // Without an offer the candidate draw would not be looked up. The cumulative weights end
         // at 0.75, so a draw of 0.8 has no entry at or above it.
         m.llgt(m.chance0_t2, 1, 1, 1, 1) = 1;
         m.draw(m.u_candidate, 1, 1) = 0.8;
       },
       FaultKind::draw_beyond_table, 1, 1, "u_candidate", 0.8},
      {"site draw above a site_cdf row",
       [](Model &m) {
         m.agent(1, 1, TRACK1, 1, 1, 2, 1);
         m.cdf(2, 1) = 0.1;
         m.cdf(2, 2) = 0.2;
         m.cdf(2, 3) = 0.4;
       },
       FaultKind::draw_beyond_table, 1, 1, "u_site", 0.5},
      {"group draw of an entrant above group_cum",
       [](Model &m) {
         m.agent(1, 1, IDLE, 1, 1, 0, 1);
         m.p_exit = 1;
         m.draw(m.u_group, 1, 1) = 1.5;
       },
       FaultKind::draw_beyond_table, 1, 1, "u_group", 1.5},
      {"the first fault in slot order is reported",
       [](Model &m) {
         m.agent(1, 1, IDLE, 1, 1, 0, 1);
         m.agent(2, 2, IDLE, 1, 1, 0, 9);
         // Slot 3 is bad too, so with two threads the result must depend on slot order and not on
         // which thread finds its fault first.
         m.agent(3, 3, IDLE, 1, 1, 0, 0);
       },
       FaultKind::index_out_of_range, 1, 2, "group", 9},
  };
  for (const FaultCase &c : cases) {
    Model m(3, 2, 3, 3, 2);
    c.setup(m);
    for (int threads : {1, 2}) {
      const RunResult r = run(m, threads, kNaN);
      // A wrong kind leaves the other fields meaningless, so this one stops the test.
      ASSERT_EQ(r.fault.kind, c.kind) << c.name;
      EXPECT_EQ(r.fault.period, c.period) << c.name;
      EXPECT_EQ(r.fault.slot, c.slot) << c.name;
      EXPECT_EQ(std::string(r.fault.name), c.field) << c.name;
      // Bits are compared so that the NaN group case can match.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.fault.value),
                std::bit_cast<std::uint64_t>(c.value))
          << c.name;
    }
  }
}

TEST(Faults, MessagesNameEverything) {
  Model m(3, 2, 3, 3, 2);
  m.agent(1, 1, IDLE, 1, 1, 0, 1);
  m.agent(2, 2, TRACK1, 1, 7, 1, 1);
  RunResult r = run(m);
  EXPECT_EQ(r.fault.message(), "period 1, slot 2: level_b = 7 is not a valid "
                               "index (allowed 1..3, n_levels = 3)");
  Model d(1, 3, 1, 2, 1);
  d.agent(1, 1, TRACK1, 1, 1, 2, 1);
  // Row 1 now ends at 0.5. The 0.125 draw in period 1 moves the agent from site 2 to site 1, so
  // period 2 looks up 0.75 in the shortened row.
  d.cdf(1, 2) = 0.5;
  d.draw(d.u_site, 1, 2) = 0.75;
  d.draw(d.u_site, 1, 1) = 0.125;
  r = run(d);
  EXPECT_EQ(r.fault.message(), "period 2, slot 1: u_site = 0.75 lies above "
                               "the last entry of row 1 of site_cdf (0.5)");
  EXPECT_EQ(r.fault.row, 1);
}

// In period 1 the drop probability 0.75 exceeds the default draw of 0.5, so the agent turns idle
// without a level lookup. The idle branch of period 2 then needs level_a.
TEST(Faults, LaterPeriodFaultAfterABadIndexIsCarried) {
  // An open agent that drops does not use its levels: a bad level is carried
  // and faults only in the next period, when it is used.
  Model m(1, 2, 2, 2, 2);
  m.agent(1, 1, TRACK1_OPEN, 0.0, 1, 1, 1);
  m.p_drop = {0.75, 0};
  m.draw(m.u_drop, 1, 2) = 0.9;
  const RunResult r = run(m);
  EXPECT_EQ(r.fault.kind, FaultKind::index_out_of_range);
  EXPECT_EQ(r.fault.period, 2);
  EXPECT_EQ(std::string(r.fault.name), "level_a");
  // Slice 2 was filled at the end of period 1, so it stays readable after the fault and shows the
  // bad level carried over unchanged.
  EXPECT_EQ(r.history[history_position(1, 1, Field::level_a, 2)], 0.0);
}

TEST(Faults, SizesTooLargeToAddress) {
  Model m(1, 1, 1, 1, 1);
  PanelInputs v = m.inputs();
  // Tables are indexed by two levels and a site, and 2e9 cubed is 8e27 entries, far beyond 64
  // bits. The size check has to come before any table or history access, since h holds one record
  // and the tables were built for one level.
  const std::int32_t big = 2'000'000'000;
  v.n_levels = &big;
  v.n_sites = &big;
  double h[10];
  EXPECT_EQ(simulate_panel(h, v).kind, FaultKind::too_large);
}

} // namespace
