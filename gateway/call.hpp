// One call of drovak_mex from any host: check the inputs, create the
// history, run the simulation, and turn every failure into one error.
//
// The host entries (the MEX module, the native Octave entry, the Python
// extension) differ only in how they describe their inputs, create an array
// and ask whether the user has interrupted; everything else happens here, in
// the same order for all of them.
//
// Failures and their identifiers (the one mapping, see also README.md):
//   drovak:nargin, :class, :complex, :sparse, :shape   the inputs (validation)
//   drovak:nargout        more than one output asked for; nothing has run
//   drovak:too_large      sizes whose arrays cannot be addressed
//   drovak:out_of_memory  any allocation failed (the history or scratch)
//   drovak:simulation     a fault of the input found while simulating
//   drovak:select         chosen fields or slices the history does not have
//   drovak:interrupted    the user interrupted the call (Ctrl-C)
//   drovak:internal       anything else (a defect)
#pragma once

#include "gateway/validate.hpp"

#include "drovak/chosen.hpp"
#include "drovak/panel.hpp"
#include "drovak/tables.hpp"

#include <span>
#include <vector>

namespace drovak::gateway {

// What a host provides for one call. The history it creates stays the
// host's: after a failure the host releases it (or lets it go).
class Host {
public:
  // create_history -- an array of plan.history_dims doubles, not filled.
  // Returns its data, or null when it cannot be had (out of memory); a
  // std::bad_alloc thrown here means the same.
  virtual double *create_history(const CallPlan &plan) = 0;

  // interrupted -- whether the user asked to stop. Called on the calling
  // thread only: when the call starts, every few chunks of slots and each
  // period that thread runs, and every few milliseconds while it waits for
  // the others. Cheap: it may be called millions of times.
  virtual bool interrupted() { return false; }

protected:
  ~Host() = default;
};

// run_call -- one call: validate, create, simulate, map failures.
//
// Inputs:  inputs     one description per input, in call order
//          n_outputs  outputs the caller asked for; more than one is
//                     refused (drovak:nargout) before anything else
//          host       creates the history and reports interrupts
//          threads    worker threads; 0 picks the default
//          layout     the entry's inputs (kSeededLayout: the engine makes
//                     the draws from the seed and stream)
// Returns: an empty error on success (the history created by the host then
//          holds the result), else the error to raise; the history, if one
//          was created, is then to be discarded.
CallError run_call(std::span<const InputDesc> inputs, int n_outputs, Host &host,
                   int threads = 0, const CallLayout &layout = kModuleLayout,
                   const struct RangeCall *range = nullptr);

// A call on slots [first_slot, first_slot + n_agents) of a larger panel
// (drovak/panel.hpp, SlotRange): the inputs hold the range's rows, and
// first_ids the identifier before the range's entrants in each period
// (n_periods values, from count_entrants_call over every range). A
// first_slot outside 0..2^62 - n_agents, a first_ids of another length or
// one below 0 is refused (drovak:shape); a first_ids above 2^53 - n_agents,
// whose period's entrants could be numbered beyond the whole numbers a
// double holds, is drovak:too_large (naming first_ids and the period).
struct RangeCall {
  std::int64_t first_slot = 0;
  std::span<const std::int64_t> first_ids;
};

// count_entrants_call -- the entrants of each period of a call (or of a
// range of a larger panel, first_slot >= 0), after the same checks as
// run_call; counts gets n_periods values (drovak::count_entrants).
CallError count_entrants_call(std::span<const InputDesc> inputs,
                              const CallLayout &layout, std::int64_t first_slot,
                              std::vector<std::int64_t> &counts,
                              int threads = 0);

// A call's tables (drovak/tables.hpp): the request as names, as every host
// spells it, and where the tables go.
struct TableName {
  std::string name;
  std::vector<std::string> keys;
  std::string sum; // "" to count, "track_value" to sum
};
struct TableCall {
  std::vector<TableName> request;
  bool history = false;         // also the history (created by the host)
  TableResults out;             // the tables, after a call without error
  std::vector<TableSpec> specs; // the request parsed, after the call
};

// run_table_call -- one call that returns tables (and, when asked, the
// history): the checks of run_call, then the request parsed and checked
// for the call's sizes, refused as drovak:tabulate naming the table and
// key; then the run (tabulate_panel, or simulate_panel with tables). A key
// outside its values, like any fault, is the first in (period, slot)
// order: drovak:tabulate for a key's, else as run_call. Without history no
// history is created. range as for run_call.
CallError run_table_call(std::span<const InputDesc> inputs, Host &host,
                         TableCall &tables, int threads = 0,
                         const CallLayout &layout = kModuleLayout,
                         const RangeCall *range = nullptr);

// A call's chosen fields at chosen slices (drovak/chosen.hpp), as every
// host spells them: field names in the order wanted, and slice numbers
// counted from `base`: 1 (MATLAB, Octave: slice 1 is the initial panel) or
// 0 (Python: slice 0 is). The messages count positions and slices from
// base too.
struct ChosenCall {
  std::vector<std::string> fields;
  std::vector<std::int64_t> slices;
  int base = 1;
  ChosenHistory request; // the request parsed (1-based), after the call
};

// run_chosen_call -- one call that returns chosen fields at chosen slices
// of the history (and tables, when given), never the whole history: the
// checks of run_call; then the request, refused as drovak:select naming
// the option and the position (a field name that is not one of the ten or
// is repeated, a slice outside the history's or not above the one before
// it), or drovak:too_large for an output beyond 64 bits; then the tables'
// checks as run_table_call (whose history must not be asked for:
// drovak:select). The host creates one array, N x F x S' (the CallPlan's
// history_dims, rank 3), which the engine writes while it runs; no history
// is created. Failures otherwise as run_call.
CallError run_chosen_call(std::span<const InputDesc> inputs, Host &host,
                          ChosenCall &chosen, TableCall *tables = nullptr,
                          int threads = 0,
                          const CallLayout &layout = kModuleLayout,
                          const RangeCall *range = nullptr);

// The table entries of the MATLAB and Octave hosts: the inputs of
// drovak_mex (or drovak_mex_seeded) at the same positions, so that every
// refusal numbers them as those entries do, then the request as the last
// input:
//   tables = drovak_tabulate_mex(arg1, ..., arg47, request)
//   tables = drovak_tabulate_mex_seeded(arg1, ..., seed, [stream,] request)
inline constexpr std::string_view kTabulateEntryName = "drovak_tabulate_mex";
inline constexpr std::string_view kTabulateSeededEntryName =
    "drovak_tabulate_mex_seeded";
constexpr CallLayout make_tabulate_layout(bool seeded) {
  CallLayout l = make_layout(seeded);
  l.entry = seeded ? kTabulateSeededEntryName : kTabulateEntryName;
  return l;
}
inline constexpr CallLayout kTabulateLayout = make_tabulate_layout(false);
inline constexpr CallLayout kTabulateSeededLayout = make_tabulate_layout(true);

// table_input_error -- the refusal of a request that a host cannot read as
// tables of names (drovak:tabulate), the same words for every host.
//
// Inputs:  entry  the entry called
//          table  the table whose value is not a cell array of key names
//                 nor a struct of 'keys' and 'sum'; empty when the request
//                 itself is not a scalar struct (or is missing)
// Returns: the error.
CallError table_input_error(std::string_view entry, std::string_view table);

// The select entries of the MATLAB and Octave hosts: the inputs of
// drovak_mex (or drovak_mex_seeded) at the same positions, then the chosen
// fields and slices as the last two inputs; they return those entries of
// the history (run_chosen_call, slices counted from 1), never all of it:
//   values = drovak_select_mex(arg1, ..., arg47, fields, slices)
//   values = drovak_select_mex_seeded(arg1, ..., seed, [stream,] fields,
//                                     slices)
// fields is a cell vector of field names, slices a real double vector.
inline constexpr std::string_view kSelectEntryName = "drovak_select_mex";
inline constexpr std::string_view kSelectSeededEntryName =
    "drovak_select_mex_seeded";
constexpr CallLayout make_select_layout(bool seeded) {
  CallLayout l = make_layout(seeded);
  l.entry = seeded ? kSelectSeededEntryName : kSelectEntryName;
  return l;
}
inline constexpr CallLayout kSelectLayout = make_select_layout(false);
inline constexpr CallLayout kSelectSeededLayout = make_select_layout(true);

// select_input_error -- the refusal of chosen fields or slices that a host
// cannot read (drovak:select), the same words for every host.
//
// Inputs:  entry   the entry called
//          fields  true for the fields (no cell vector of names), false for
//                  the slices (no real double vector)
// Returns: the error.
CallError select_input_error(std::string_view entry, bool fields);

// read_chosen_slices -- slice numbers a host was given as doubles, for
// ChosenCall::slices (counted from 1, checked there against the history).
//
// Inputs:  entry   the entry called, for the error
//          values  the numbers, n of them
// Outputs: slices  each number as an integer; a whole number beyond +-2^53
//                  (no history has as many slices) as +-2^53, which the
//                  call then refuses as outside the history
// Returns: an empty error, or drovak:select naming the first number that
//          is not whole (NaN and infinities included) by its position.
CallError read_chosen_slices(std::string_view entry, const double *values,
                             std::size_t n, std::vector<std::int64_t> &slices);

// run_draws_call -- one call of drovak_draws_mex: the seeded draws of a
// range of slots and periods (drovak/draws.hpp) into a slots x periods x 8
// array that the host creates (plan.history_dims of the CallPlan it is
// given). Failures as for run_call.
CallError run_draws_call(std::span<const InputDesc> inputs, int n_outputs,
                         Host &host);

// fault_error -- the error of a simulation fault: drovak:simulation for a
// fault of the input, drovak:out_of_memory, drovak:too_large or
// drovak:interrupted for the others. The error carries the fault, so that
// a host can also report its period, slot, field and value as data.
CallError fault_error(const Fault &fault);

} // namespace drovak::gateway
