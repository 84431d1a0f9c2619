// Chosen fields at chosen slices against the same entries of the whole
// history: random models with vacant slots, odd states and faults, at
// several thread counts, block sizes and both block orders, with and
// without tables; the request's refusals; and the gateway's call, which
// creates the chosen entries' array alone.
#include "drovak/chosen.hpp"
#include "drovak/tables.hpp"
#include "gateway/call.hpp"
#include "odd_records.hpp"
#include "random_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace drovak;
using drovak::test::Model;
using drovak::test::RandomModelOptions;

// A NaN with a payload no entry has: shows an element left unwritten.
const double kUnwritten = std::bit_cast<double>(0x7ff4dead0000beefULL);

// The chosen entries taken from a whole history, N x F x S'.
std::vector<double> entries_of(const Model &m, const std::vector<double> &h,
                               const ChosenHistory &r) {
  // The slot runs fastest, then the field in the request's order, then the slice, which is the
  // layout a chosen call must write. With N 4, fields {site, state} and slices {1, 3}, element 4
  // is slot 1 of state in slice 1, and element 8 is slot 1 of site in slice 3.
  std::vector<double> out;
  for (std::int64_t s : r.slices)
    for (Field f : r.fields)
      for (std::int64_t i = 1; i <= m.N; ++i)
        out.push_back(
            h[static_cast<std::size_t>(history_position(m.N, i, f, s))]);
  return out;
}

// The first position whose bits differ, as text ("" when none).
std::string differ(const std::vector<double> &got,
                   const std::vector<double> &want) {
  // Unequal sizes end the comparison here, since the loop below indexes both vectors by the length
  // of got.
  if (got.size() != want.size())
    return "sizes " + std::to_string(got.size()) + " and " +
           std::to_string(want.size());
  // Comparing bits makes a NaN equal to itself when its payload agrees and tells -0.0 from 0.0; ==
  // would get both wrong for this purpose. The message prints six decimals, so two values that
  // differ in their last bits can look the same in it.
  for (std::size_t k = 0; k < got.size(); ++k)
    if (std::bit_cast<std::uint64_t>(got[k]) !=
        std::bit_cast<std::uint64_t>(want[k]))
      return "element " + std::to_string(k) + ": " + std::to_string(got[k]) +
             " for " + std::to_string(want[k]);
  return "";
}

// A random request: some fields in a random order, and slices that are
// all, none, a stride or a random set (1 and T+1 often among them).
ChosenHistory random_request(test::Rng &rng, std::int64_t T) {
  ChosenHistory r;
  std::vector<int> order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Shuffling the ten field numbers and taking a prefix gives distinct fields out of number order.
  // Drawing the fields one by one could repeat a field, which the request's check refuses.
  for (std::size_t k = order.size(); k > 1; --k)
    std::swap(order[k - 1], order[rng.below(static_cast<std::int32_t>(k))]);
  // One request in five or so takes all ten fields; the others take one to four.
  const int n = rng.coin(0.2) ? 10 : rng.between(1, 4);
  for (int j = 0; j < n; ++j)
    r.fields.push_back(static_cast<Field>(order[static_cast<std::size_t>(j)]));
  const int kind = rng.between(0, 3);
  // Slices are visited upward, so the request is strictly increasing as the check demands. Kind 1
  // with T 5 takes slices 1 and 4; kind 2 takes both ends for certain; kind 3 may take none, and
  // then the request has no entries and must still be accepted.
  for (std::int64_t s = 1; s <= T + 1; ++s) {
    const bool take = kind == 0   ? true
                      : kind == 1 ? s % 3 == 1
                      : kind == 2 ? s == 1 || s == T + 1 || rng.coin(0.3)
                                  : rng.coin(0.3);
    if (take)
      r.slices.push_back(s);
  }
  return r;
}

TEST(ChosenHistory, EqualsTheHistorysEntriesAtEveryThreadCountBlockAndOrder) {
  // The lambda builds the list once, so that it can be const while the calls below hold a pointer
  // to it. It uses EXPECT because an ASSERT can only stand in a function returning void.
  const std::vector<TableSpec> specs = [] {
    TableSpec t;
    EXPECT_FALSE(
        make_table_spec("moves", {"period", "state", "exited"}, "", t));
    return std::vector<TableSpec>{t};
  }();
  // These count what the loops reached, so that a generator that came to fault in too many models,
  // or in none, would fail the checks at the end.
  int compared = 0, faults = 0;
  for (std::uint64_t seed = 1; seed <= 90; ++seed) {
    RandomModelOptions o;
    // This generator picks the sizes, the identifiers and the requests; random_model takes the
    // seed itself.
    test::Rng rng(seed * 104729);
    o.N = rng.coin(0.3) ? rng.between(0, 8) : rng.between(9, 600);
    o.T = rng.between(0, 8);
    o.L = rng.between(1, 4);
    o.S = rng.between(1, 5);
    o.G = rng.between(1, 3);
    // The two switches overlap: seed 2 has vacancies alone, seed 5 faults alone and seed 10 both.
    o.vacancies = seed % 2 == 0;
    o.faults = seed % 5 == 0;
    Model m = test::random_model(seed, o);
    // In one model of three, identifiers an entrant's may equal (so tables
    // number entrants as they enter), in another none that can (tables
    // then run period by period).
    for (std::int64_t i = 1; i <= m.N; ++i) {
      // Identifiers are changed before the reference run below, so both sides see them. With N 10,
      // seed 1 gives slots the numbers 11 to 20. Seed 2 gives slot 4 a -0.0, slot 5 a NaN and slot
      // 6 the value 6.5, none of which is a whole number above N. Seed 3 keeps the generated ones.
      double &id = m.init_history[static_cast<std::size_t>(
          history_position(m.N, i, Field::agent_id, 1))];
      if (seed % 3 == 1)
        id = static_cast<double>(m.N + i);
      else if (seed % 3 == 2)
        id = i % 4 == 0 ? -0.0 : i % 4 == 1 ? NAN : 0.5 + i;
    }
    // One reference run serves all the settings tried on this model: the result may not depend on
    // threads, blocks, order or tables.
    const test::RunResult whole = test::run(m);
    if (whole.fault)
      ++faults;
    for (int round = 0; round < 3; ++round) {
      ChosenHistory r = random_request(rng, m.T);
      // When the reference run faulted, these entries serve for their number alone, to size the
      // buffer; their values are not compared.
      const std::vector<double> want = entries_of(m, whole.history, r);
      for (int threads : {1, 2, 3, 8})
        for (std::int64_t block :
             {std::int64_t{0}, std::int64_t{64}, std::int64_t{100}})
          for (bool through : {false, true})
            for (bool tables : {false, true}) {
              SCOPED_TRACE(testing::Message()
                           << "seed " << seed << ", N " << m.N << ", T " << m.T
                           << ", " << threads << " threads, blocks of " << block
                           << (through ? ", through" : ", periods")
                           << (tables ? ", with tables" : ""));
              std::vector<double> got(want.size(), kUnwritten);
              // The buffer is new in each pass, so the request must be pointed at it again; the
              // pointer from the pass before is dangling by now.
              r.values = got.data();
              SimulationOptions opt;
              opt.threads = threads;
              opt.block_slots = block;
              opt.through_periods = through;
              opt.chosen = &r;
              // Declared outside the branch because opt keeps its address, and the results must
              // still exist when simulate_panel runs.
              TableResults out;
              if (tables) {
                opt.table_specs = &specs;
                opt.table_results = &out;
              }
              // No history: the call keeps its own records.
              const Fault f = simulate_panel(nullptr, m.inputs(), opt);
              // A faulting model must give the same report under every setting. What was written
              // to the buffer before the fault is left unchecked, and the pass is not counted as
              // compared.
              if (whole.fault) {
                ASSERT_TRUE(test::same_report(f, whole.fault))
                    << f.message() << " for " << whole.fault.message();
                continue;
              }
              ASSERT_FALSE(f) << f.message();
              ASSERT_EQ(differ(got, want), "");
              if (tables) { // the same tables as without chosen fields
                TableResults alone;
                ASSERT_FALSE(tabulate_panel(m.inputs(), specs, alone, opt));
                ASSERT_EQ(alone.counts, out.counts);
              }
              ++compared;
            }
    }
  }
  // A model without a fault adds 144 comparisons: 3 requests, 4 thread counts, 3 block sizes, 2
  // orders, with and without tables. More than 3000 therefore needs at least 21 such models out of
  // 90.
  EXPECT_GT(compared, 3000);
  EXPECT_GT(faults, 0);
}

// Every odd record of odd_records.hpp planted in a first slice that is
// otherwise whole (the blocks without it carry their fields in integer
// form): every field at every slice, with no history, equals the history's
// entries or the call reports its fault, at several thread counts, block
// sizes and both orders.
TEST(ChosenHistory, WholeFirstSlicesWithOneOddRecordEqualTheHistorys) {
  for (const test::OddRecord &odd : test::odd_records()) {
    RandomModelOptions o;
    o.N = 600;
    o.T = 5;
    o.L = 3;
    o.S = 4;
    o.G = 2;
    o.vacancies = true;
    // The model is built anew from the same seed for each odd record, so the records do not pile
    // up and a failure belongs to one of them.
    Model m = test::random_model(70001, o);
    test::whole_first_slice(m);
    // The record goes in after the slice is made whole, since the other order could wipe it out.
    // Slot 200 lies inside the panel, so with blocks of 64 there are blocks both before and after
    // the one that holds it.
    odd.plant(m, m.N / 3);
    const test::RunResult whole = test::run(m);
    ChosenHistory r;
    // Fields in number order at every slice ask for the history's own layout, so element k of the
    // result is element k of the history.
    for (int f = 1; f <= kHistoryFields; ++f)
      r.fields.push_back(static_cast<Field>(f));
    for (std::int64_t s = 1; s <= m.T + 1; ++s)
      r.slices.push_back(s);
    const std::vector<double> want = entries_of(m, whole.history, r);
    for (int threads : {1, 3, 8})
      for (std::int64_t block :
           {std::int64_t{0}, std::int64_t{1}, std::int64_t{64}})
        for (bool through : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << odd.what << ", " << threads << " threads, blocks of "
                       << block << (through ? ", through" : ", periods"));
          std::vector<double> got(want.size(), kUnwritten);
          r.values = got.data();
          SimulationOptions opt;
          opt.threads = threads;
          opt.block_slots = block;
          opt.through_periods = through;
          opt.chosen = &r;
          const Fault f = simulate_panel(nullptr, m.inputs(), opt);
          // The reference decides which outcome is due, as some odd records may fault and others
          // not. EXPECT lets the remaining settings and records run after a mismatch.
          if (whole.fault) {
            EXPECT_TRUE(test::same_report(f, whole.fault))
                << f.message() << " for " << whole.fault.message();
            continue;
          }
          ASSERT_FALSE(f) << f.message();
          EXPECT_EQ(differ(got, want), "");
        }
  }
}

// Panels large enough to run period by period on several threads (and
// through every period when asked), with vacancies, and identifiers that
// no entrant's can equal, so that tables too run period by period.
TEST(ChosenHistory, LargePanelsPeriodByPeriodOnSeveralThreads) {
  TableSpec t;
  ASSERT_FALSE(make_table_spec("moves", {"state", "next_state"}, "", t));
  const std::vector<TableSpec> specs{t};
  RandomModelOptions o;
  o.N = 9000;
  o.T = 4;
  o.vacancies = true;
  Model m = test::random_model(5, o);
  for (std::int64_t i = 1; i <= m.N; ++i) {
    double &id = m.init_history[static_cast<std::size_t>(
        history_position(m.N, i, Field::agent_id, 1))];
    if (id != 0.0) // a vacant slot stays vacant (NaN: not 0, replaced)
      id = 0.5 + static_cast<double>(i);
  }
  const test::RunResult whole = test::run(m);
  ASSERT_FALSE(whole.fault) << whole.fault.message();
  ChosenHistory r;
  // The fields are out of number order, so columns written by field number would show. Slice 3 is
  // left out between chosen ones: it must still be computed, because slice 4 follows from it, but
  // must not take up a place in the result.
  r.fields = {Field::joined, Field::agent_id, Field::level_b, Field::state};
  r.slices = {1, 2, 4, 5};
  const std::vector<double> want = entries_of(m, whole.history, r);
  for (int threads : {2, 3})
    for (std::int64_t block : {std::int64_t{0}, std::int64_t{1000}})
      for (bool through : {false, true})
        for (bool tables : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << threads << " threads, blocks of " << block
                       << (through ? ", through" : "")
                       << (tables ? ", with tables" : ""));
          std::vector<double> got(want.size(), kUnwritten);
          r.values = got.data();
          SimulationOptions opt;
          opt.threads = threads;
          opt.block_slots = block;
          opt.through_periods = through;
          opt.chosen = &r;
          TableResults out;
          if (tables) {
            opt.table_specs = &specs;
            opt.table_results = &out;
          }
          ASSERT_FALSE(simulate_panel(nullptr, m.inputs(), opt));
          EXPECT_EQ(differ(got, want), "");
        }
}

// A panel simulated in ranges of its slots: each range's chosen entries
// are those rows of the whole panel's.
TEST(ChosenHistory, RangesGiveTheWholePanelsRows) {
  RandomModelOptions o;
  o.N = 400;
  o.T = 5;
  o.vacancies = true;
  Model m = test::random_model(8, o);
  const test::RunResult whole = test::run(m);
  ASSERT_FALSE(whole.fault);
  ChosenHistory r;
  r.fields = {Field::agent_id, Field::site};
  r.slices = {1, 3, 6};
  const std::vector<double> want = entries_of(m, whole.history, r);
  // Cut points count slots from 0, and a range runs from one cut up to but not including the next:
  // 1, 149 and 250 slots. The one-slot range is the smallest that can be asked for here.
  const std::int64_t cuts[] = {0, 1, 150, 400};
  const std::size_t T = static_cast<std::size_t>(m.T);
  std::vector<Model> parts;
  std::vector<std::vector<std::int64_t>> counts;
  for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) {
    Model part = m;
    part.N = static_cast<std::int32_t>(cuts[k + 1] - cuts[k]);
    // Takes this range's rows from an array stored by columns of 400, the whole panel's N, and
    // keeps the columns' order. It serves the history's first slice and the draws alike, as both
    // have one row per slot.
    auto rows = [&](const std::vector<double> &a) {
      std::vector<double> out;
      for (std::size_t col = 0; col < a.size() / 400; ++col)
        for (std::int64_t i = cuts[k]; i < cuts[k + 1]; ++i)
          out.push_back(a[col * 400 + static_cast<std::size_t>(i)]);
      return out;
    };
    part.init_history = rows(m.init_history);
    for (Arg a : kDrawArgs)
      part.draws(a) = rows(m.draws(a));
    parts.push_back(part);
    counts.emplace_back(T);
    // The first pass only counts entrants by period, so there are no starting numbers to give yet
    // and the pointer is null. The second pass below fills it in.
    SlotRange at{cuts[k], nullptr};
    SimulationOptions c;
    c.range = &at;
    ASSERT_FALSE(count_entrants(parts[k].inputs(), counts[k].data(), c));
  }
  std::vector<std::vector<std::int64_t>> first(parts.size(),
                                               std::vector<std::int64_t>(T));
  // Entrants are numbered on from N, period by period and, within a period, range by range, so the
  // period must be the outer loop. If the ranges count 2, 5 and 3 entrants in period 1, their
  // starting values are 400, 402 and 407, and period 2 starts from 410.
  std::int64_t id = m.N;
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t k = 0; k < parts.size(); ++k) {
      first[k][t] = id;
      id += counts[k][t];
    }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::int64_t n = parts[k].N;
    std::vector<double> got(static_cast<std::size_t>(n) * 2 * 3, kUnwritten);
    r.values = got.data();
    // The range needs both its offset in the panel and its starting values. Without the latter,
    // agent_id, one of the two chosen fields, could not match the whole panel's after an entry.
    SlotRange at{cuts[k], first[k].data()};
    SimulationOptions opt;
    opt.range = &at;
    opt.threads = 2;
    opt.chosen = &r;
    ASSERT_FALSE(simulate_panel(nullptr, parts[k].inputs(), opt));
    // Six columns are two fields at three slices. A column is n long in the part but 400 long in
    // the whole: row 0 of column 2 in the second range is got[298], to be compared with want[801].
    for (std::size_t col = 0; col < 6; ++col) // field and slice
      for (std::int64_t i = 0; i < n; ++i)
        ASSERT_EQ(
            std::bit_cast<std::uint64_t>(got[col * static_cast<std::size_t>(n) +
                                             static_cast<std::size_t>(i)]),
            std::bit_cast<std::uint64_t>(
                want[col * 400 + static_cast<std::size_t>(cuts[k] + i)]))
            << "range " << k << ", column " << col << ", row " << i;
  }
}

// With the whole history as well, both are written, and the history is
// unchanged by the chosen fields.
TEST(ChosenHistory, BesideTheHistoryLeavesItUnchanged) {
  RandomModelOptions o;
  o.N = 300;
  o.T = 6;
  o.vacancies = true;
  Model m = test::random_model(11, o);
  const test::RunResult whole = test::run(m);
  ASSERT_FALSE(whole.fault);
  ChosenHistory r;
  r.fields = {Field::track_tried, Field::agent_id, Field::state};
  r.slices = {1, 2, 7};
  const std::vector<double> want = entries_of(m, whole.history, r);
  for (bool through : {false, true}) {
    std::vector<double> got(want.size(), kUnwritten);
    r.values = got.data();
    SimulationOptions opt;
    opt.threads = 3;
    opt.through_periods = through;
    opt.chosen = &r;
    // Filling the history with the marker as well means that the comparison below also shows an
    // element of it that the call failed to write.
    std::vector<double> h(whole.history.size(), kUnwritten);
    ASSERT_FALSE(simulate_panel(h.data(), m.inputs(), opt));
    EXPECT_EQ(differ(got, want), "");
    EXPECT_EQ(differ(h, whole.history), "");
  }
}

// What the request may not be, with the position and option named; the
// engine refuses the same before writing anything.
TEST(ChosenHistory, RefusesBadFieldsSlicesAndSizes) {
  const PanelSizes z{4, 3, 1, 2, 2, 2}; // slices 1..4
  struct Case {
    std::vector<Field> fields;
    std::vector<std::int64_t> slices;
    // Whether the caller counts from 1 or 0. It shifts the accepted slices and also changes the
    // wording: fields(2) from 1, fields[1] from 0.
    int base;
    std::string text; // "" accepted
  };
  const Case cases[] = {
      {{Field::state, Field::site}, {1, 2, 4}, 1, ""},
      {{Field::state}, {0, 3}, 0, ""},
      {{}, {}, 1, ""},
      {{Field::state, Field::state},
       {1},
       1,
       "fields(2): state is chosen twice"},
      {{Field::site, Field::site}, {1}, 0, "fields[1]: site is chosen twice"},
      {{static_cast<Field>(11)},
       {1},
       1,
       "fields(1) is not a field of the history"},
      {{static_cast<Field>(0)},
       {1},
       1,
       "fields(1) is not a field of the history"},
      {{Field::state},
       {0},
       1,
       "slices(1) = 0 is not a slice of the history (slices 1..4)"},
      {{Field::state},
       {1, 5},
       1,
       "slices(2) = 5 is not a slice of the history (slices 1..4)"},
      {{Field::state},
       {4},
       0,
       "slices[0] = 4 is not a slice of the history (slices 0..3)"},
      {{Field::state},
       {-1},
       0,
       "slices[0] = -1 is not a slice of the history (slices 0..3)"},
      {{Field::state},
       {2, 2},
       1,
       "slices(2) = 2 is not above the slice before it (2): slices must be "
       "strictly increasing"},
      {{Field::state},
       {0, 3, 1},
       0,
       "slices[2] = 1 is not above the slice before it (3): slices must be "
       "strictly increasing"},
  };
  for (const Case &c : cases) {
    ChosenHistory r;
    r.fields = c.fields;
    r.slices = c.slices;
    // Both outputs start at values the checks below reject, so a call that leaves them untouched
    // fails. Bad fields and slices must not be reported as a matter of size.
    std::int64_t elements = -1;
    bool too_large = true;
    EXPECT_EQ(check_chosen_history(r, z, c.base, elements, too_large), c.text);
    EXPECT_FALSE(too_large);
    if (c.text.empty()) {
      // The first case gives 4 slots x 2 fields x 3 slices = 24; the empty request gives 0 and is
      // accepted.
      EXPECT_EQ(elements, 4 * static_cast<std::int64_t>(c.fields.size() *
                                                        c.slices.size()));
    }
  }
  // The engine's own check: a refused request writes nothing.
  Model m(3, 2, 2, 2, 2);
  ChosenHistory bad;
  bad.fields = {Field::state};
  bad.slices = {2, 1};
  double out[2] = {kUnwritten, kUnwritten};
  bad.values = out;
  SimulationOptions opt;
  opt.chosen = &bad;
  EXPECT_EQ(simulate_panel(nullptr, m.inputs(), opt).kind,
            FaultKind::chosen_request);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(out[0]),
            std::bit_cast<std::uint64_t>(kUnwritten));
}

TEST(ChosenHistory, StridesOfSlices) {
  struct Case {
    std::int64_t first, step, last;
    std::vector<std::int64_t> want;
    std::string text;
  };
  // The largest value tests the arithmetic: -big to big spans more than an int64 holds, and in the
  // last case one more step past big would overflow, so the walk must end before taking it.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {1, 1, 4, {1, 2, 3, 4}, ""},
      {1, 3, 8, {1, 4, 7}, ""},
      {2, 5, 2, {2}, ""},
      {5, 1, 4, {}, ""},
      {1, 0, 4, {}, "the step of a stride of slices must be at least 1, got 0"},
      {1,
       -2,
       4,
       {},
       "the step of a stride of slices must be at least 1, got -2"},
      {-big,
       1,
       big,
       {},
       "a stride of slices from -9223372036854775807 to 9223372036854775807 "
       "has too many slices"},
      {0,
       1,
       big,
       {},
       "a stride of slices from 0 to 9223372036854775807 by 1 has more slices "
       "than any history (2^31)"},
      {big - 2, 2, big, {big - 2, big}, ""},
  };
  for (const Case &c : cases) {
    // The leftover element shows that an accepted call replaces the contents: {5, 1, 4} must leave
    // the vector empty.
    std::vector<std::int64_t> got = {-99};
    EXPECT_EQ(stride_slices(c.first, c.step, c.last, got), c.text);
    if (c.text.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The gateway's call: one array, N x F x S', and no history; its entries
// are the history's.
struct Inputs {
  // The descriptors borrow the model's data, so the model must outlive this object and keep its
  // arrays in place.
  std::vector<std::vector<std::int64_t>> dims;
  std::vector<gateway::InputDesc> desc;

  explicit Inputs(Model &m) {
    const PanelInputs in = m.inputs();
    // The macro lists the input pointers in the order of the argument list, and the loop below
    // finds them by number - 1, so the numbers must run from 1 in that same order.
    const void *data[kArgumentCount] = {
#define DROVAK_TEST_DATA(num, name, ...) in.name,
        DROVAK_ARGUMENTS(DROVAK_TEST_DATA)
#undef DROVAK_TEST_DATA
    };
    const PanelSizes z = read_sizes(in);
    for (const ArgumentInfo &a : kArguments) {
      std::vector<std::int64_t> d;
      for (int j = 0; j < a.shape.rank; ++j)
        d.push_back(extent_size(a.shape.dims[j], z));
      // Short shapes are padded with ones, as MATLAB arrays have at least two dimensions: a scalar
      // becomes 1 x 1 and a vector of five 5 x 1.
      while (d.size() < 2)
        d.push_back(1);
      dims.push_back(d);
      gateway::InputDesc x;
      x.cls = a.type == ElementType::Int32 ? gateway::InputClass::Int32
                                           : gateway::InputClass::Double;
      x.data = data[a.number - 1];
      desc.push_back(x);
    }
    // Dimensions are attached after dims has stopped growing, so its later growth cannot disturb
    // what a descriptor refers to.
    for (std::size_t k = 0; k < desc.size(); ++k)
      desc[k].dims = dims[k];
  }
};

struct ArrayHost final : gateway::Host {
  std::vector<std::vector<std::int64_t>> created; // the dimensions asked for
  std::vector<double> array;
  // Logs the request and hands out marked memory. A second call would overwrite the first array,
  // which is why the tests check the length of created before they trust the contents.
  double *create_history(const gateway::CallPlan &p) override {
    created.emplace_back(p.history_dims.begin(),
                         p.history_dims.begin() + p.history_rank);
    array.assign(static_cast<std::size_t>(p.history_elements), kUnwritten);
    return array.data();
  }
};

TEST(ChosenHistory, TheGatewaysCallCreatesTheChosenEntriesAlone) {
  RandomModelOptions o;
  o.N = 50;
  o.T = 4;
  o.vacancies = true;
  Model m = test::random_model(3, o);
  const test::RunResult whole = test::run(m);
  ASSERT_FALSE(whole.fault);
  Inputs in(m);
  {
    ArrayHost host;
    gateway::ChosenCall call;
    call.fields = {"site", "agent_id", "period"};
    call.slices = {0, 2, 4}; // Python's count: slices 1, 3 and 5
    call.base = 0;
    ASSERT_FALSE(gateway::run_chosen_call(in.desc, host, call));
    ASSERT_EQ(host.created.size(), 1u); // no history
    EXPECT_EQ(host.created[0], (std::vector<std::int64_t>{50, 3, 3}));
    ChosenHistory r;
    r.fields = {Field::site, Field::agent_id, Field::period};
    r.slices = {1, 3, 5};
    EXPECT_EQ(differ(host.array, entries_of(m, whole.history, r)), "");
  }
  {
    // With tables: the tables of the same call, and still one array.
    ArrayHost host;
    gateway::ChosenCall call;
    call.fields = {"state"};
    // The base is left at its default. Slice 5 is the last of T + 1 = 5, so these slices count
    // from 1, as in the request compared below.
    call.slices = {1, 5};
    gateway::TableCall tables;
    tables.request = {{"shares", {"period", "state"}, ""}};
    ASSERT_FALSE(gateway::run_chosen_call(in.desc, host, call, &tables));
    EXPECT_EQ(host.created.size(), 1u);
    EXPECT_EQ(tables.out.counts.size(), 1u);
    ChosenHistory r;
    r.fields = {Field::state};
    r.slices = {1, 5};
    EXPECT_EQ(differ(host.array, entries_of(m, whole.history, r)), "");
  }
  struct Refusal {
    std::vector<std::string> fields;
    std::vector<std::int64_t> slices;
    int base;
    bool history;
    const char *id;
    std::string text;
  };
  const Refusal refusals[] = {
      {{"state", "sites"},
       {1},
       1,
       false,
       gateway::error_id::select,
       "drovak_mex: fields(2) = 'sites' is not a field of the history "
       "(agent_id, state, level_a, level_b, site, track_value, joined, group, "
       "period, track_tried)"},
      {{"state", "state"},
       {0},
       0,
       false,
       gateway::error_id::select,
       "drovak_mex: fields[1]: state is chosen twice"},
      {{"state"},
       {0, 5},
       0,
       false,
       gateway::error_id::select,
       "drovak_mex: slices[1] = 5 is not a slice of the history (slices "
       "0..4)"},
      {{"state"},
       {3, 2},
       1,
       false,
       gateway::error_id::select,
       "drovak_mex: slices(2) = 2 is not above the slice before it (3): "
       "slices must be strictly increasing"},
      {{"state"},
       {1},
       1,
       true,
       gateway::error_id::select,
       "drovak_mex: a call returns chosen fields and slices or the whole "
       "history, not both"},
  };
  for (const Refusal &c : refusals) {
    ArrayHost host;
    gateway::ChosenCall call;
    call.fields = c.fields;
    call.slices = c.slices;
    call.base = c.base;
    gateway::TableCall tables;
    // The table call is passed along just for the refusal that needs its history flag; the others
    // go without one.
    tables.history = c.history;
    const gateway::CallError e = gateway::run_chosen_call(
        in.desc, host, call, c.history ? &tables : nullptr);
    // The identifier is a C string, so its characters are compared, not its address.
    EXPECT_STREQ(e.id, c.id);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_TRUE(host.created.empty()); // refused before anything is made
  }
}

} // namespace
