// What the fuzz harnesses check in common: failing a check, poisoning
// inputs for AddressSanitizer, the form of errors, comparing faults and
// histories, the simulation under several thread counts against the
// literal reference, and a test host.
#pragma once

#include "fuzz/fuzz_call.hpp"
#include "fuzz/reader.hpp"
#include "gateway/call.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace drovak::fuzz {

// fail -- prints "drovak fuzz: <check>: <detail>" and aborts, which
// libFuzzer reports as a finding (with the input that caused it).
[[noreturn]] void fail(const char *check, const std::string &detail);

// require -- fail(check, detail) unless ok.
void require(bool ok, const char *check, const std::string &detail = "");

// Poisons the storage of the given inputs for as long as it lives, except
// the regions made readable; unpoisons it all again at the end. A no-op
// without AddressSanitizer.
class Poisoned {
public:
  explicit Poisoned(std::vector<const FuzzArg *> args);
  void readable(const FuzzArg &a, std::size_t bytes);
  ~Poisoned();
  Poisoned(const Poisoned &) = delete;
  Poisoned &operator=(const Poisoned &) = delete;

private:
  std::vector<const FuzzArg *> args_;
};

// The inputs of an entry that takes the argument table (the module or the
// seeded layout): the table's arguments at their positions, then (seeded)
// the key inputs, then `extra` inputs beyond them, of which the first
// n_inputs are handed over.
struct LayoutCall {
  const FuzzCall *call = nullptr;
  const gateway::CallLayout *layout = &gateway::kModuleLayout;
  std::vector<const FuzzArg *> keys; // seed and stream (seeded layout)
  std::size_t n_inputs = 0;

  // Every input of the layout in call order (table, keys, then the call's
  // extra 48th input), before the cut to n_inputs.
  std::vector<const FuzzArg *> all() const;
  std::vector<gateway::InputDesc> descriptions() const;
  // Whether every table input of the layout holds all its elements.
  bool complete() const;
};

// A seeded call's key: the seed a double scalar of a byte's value, the
// stream a uint64 scalar of the next byte's.
struct KeyInputs {
  FuzzArg seed, stream;
};

// read_key -- the key inputs from the next two bytes.
KeyInputs read_key(Reader &r);

// keyed_call -- the inputs of `layout` for `call`: the table's, then, when
// `seeded`, the key's (which must outlive the result).
LayoutCall keyed_call(const FuzzCall &call, const gateway::CallLayout &layout,
                      bool seeded, const KeyInputs &key);

// describe -- the description of one input (it points into `a`).
gateway::InputDesc describe(const FuzzArg &a);

// validate_poisoned -- validate_call with every input poisoned but the
// first element of the six size arguments, and those only when validation
// is entitled to read them: when all the layout's table inputs are there,
// have passed the class, complex and sparse checks, and each size input has
// an element; the inputs at the seed and stream positions (seeded: those
// after the table's) only when each is a real, full scalar of class double
// or uint64.
gateway::Validation validate_poisoned(const LayoutCall &c);

// check_error -- every error carries a known identifier and a message
// that starts with "<entry>: ".
void check_error(const gateway::CallError &e, const char *where,
                 std::string_view entry);

// Whether id is one of `ids` (by text: the same literal may sit at another
// address in another translation unit).
bool one_of(const char *id, std::initializer_list<const char *> ids);

// The identifiers validate_call may refuse with (the seeded layout also
// drovak:seed).
bool validation_id(const char *id, bool seeded);

// The fields of two faults agree (doubles by their bits, names by text).
bool same_fault(const Fault &a, const Fault &b);
std::string show(const Fault &f);

// Two arrays of doubles agree bit for bit.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b);

// Identifiers by their text; errors by identifier and text.
bool is(const gateway::CallError &e, const char *id);
bool same(const gateway::CallError &a, const gateway::CallError &b);

// The outcome of a simulation: its fault, and its history when none.
struct Outcome {
  Fault fault;
  std::vector<double> history; // written_elements doubles
};

// simulate -- simulate_panel on a plan (its seeded draws included) with
// the threads and block size given; the history starts as NaN, so that an
// element the simulation leaves unwritten shows.
Outcome simulate(const gateway::CallPlan &p, int threads,
                 std::int64_t block_slots);

// check_simulation -- one thread, three threads in blocks of block_slots
// and (for a plan with draw arrays) the literal reference agree: the same
// history bits or the same first fault (every field). Returns the
// one-thread outcome.
Outcome check_simulation(const FuzzCall &c, const gateway::CallPlan &p);

// A host backed by a vector, or one that cannot create the history. A
// history of more than `largest` elements is not created (null: out of
// memory).
struct FuzzHost final : gateway::Host {
  HostCreate create = HostCreate::vector;
  bool interrupt = false;
  std::int64_t largest = std::int64_t{1} << 40;
  int created = 0;
  gateway::CallPlan asked; // the plan the history was created from
  std::vector<double> history;

  double *create_history(const gateway::CallPlan &p) override;
  bool interrupted() override { return interrupt; }
};

// check_run_call -- run_call through the test host agrees with validation
// and the simulation: more than one output is drovak:nargout before the
// host is asked for anything; a refusal is the same refusal; a history the
// host cannot create is drovak:out_of_memory; otherwise the fault's error,
// or success with the simulated history and the slices beyond it zero.
// With an interrupt pending, drovak:interrupted is also allowed.
// `simulated` is the outcome of the simulation (for an accepted call).
void check_run_call(const LayoutCall &c, const gateway::Validation &v,
                    const Outcome *simulated);

// slice_rows -- rows [lo, hi) of an input whose first dimension is the N
// slots: `out` is `a` with those rows (an empty input as it is). False when
// the input's storage is not N rows of columns of doubles.
bool slice_rows(const FuzzArg &a, std::int64_t N, std::int64_t lo,
                std::int64_t hi, FuzzArg &out);

// rows -- rows [lo, hi) of a column-major array with N rows.
std::vector<double> rows(const std::vector<double> &h, std::int64_t N,
                         std::int64_t lo, std::int64_t hi);

// first_ids -- the identifier before the entrants of each range in each
// period, from the counts of every range (counts[r][t - 1]): prefix sums,
// as the Dask layer makes them.
std::vector<std::vector<std::int64_t>>
first_ids(std::int64_t N, const std::vector<std::vector<std::int64_t>> &counts);

// split -- the panel of a call cut into ranges at `cuts` (0 = c0 <= c1 ...
// <= N): each range's call has its rows of the per-slot arguments that
// `layout` passes and n_agents its count, everything else shared. False
// when an input is not rows of slots (the panel is then not split).
bool split(const FuzzCall &call, const gateway::CallLayout &layout,
           const std::vector<std::int64_t> &cuts, std::vector<FuzzCall> &parts);

} // namespace drovak::fuzz
