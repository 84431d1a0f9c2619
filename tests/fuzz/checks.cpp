// The checks the fuzz harnesses share (checks.hpp).
#include "fuzz/checks.hpp"

#include "host_dims.hpp"
#include "reference/literal_panel.hpp"

// The poisoning is a no-op without AddressSanitizer, and where the compiler
// has no sanitizer headers at all (MinGW-w64).
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
// Both arguments are still evaluated and cast to void, so callers compile without unused-variable
// warnings in either case.
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace drovak::fuzz {

using gateway::CallError;
using gateway::CallPlan;
using gateway::InputClass;
using gateway::InputDesc;
using gateway::Validation;

// Does not return: abort ends the process, which a fuzzer records as a crash together with the
// current input.
void fail(const char *check, const std::string &detail) {
  std::fprintf(stderr, "drovak fuzz: %s: %s\n", check, detail.c_str());
  std::abort();
}

// `detail` is built by the caller on every call, also when `ok` is true, so the expression passed
// for it must be valid in the passing case too.
void require(bool ok, const char *check, const std::string &detail) {
  if (!ok)
    fail(check, detail);
}

// The guard keeps the pointers, not copies, so the arguments must outlive it and must not
// reallocate their storage meanwhile. Arguments with null data are skipped here and in the
// destructor.
Poisoned::Poisoned(std::vector<const FuzzArg *> args) : args_(std::move(args)) {
  for (const FuzzArg *a : args_)
    if (a->data() != nullptr)
      ASAN_POISON_MEMORY_REGION(a->data(), a->storage_bytes());
}

// Opens only the first `bytes` bytes; the rest of the storage stays poisoned until the guard goes.
void Poisoned::readable(const FuzzArg &a, std::size_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(a.data(), bytes);
}

// Unpoisons the whole storage, whatever readable() opened before. Without this, later checks that
// read the same arguments, or the reuse of their memory, would be reported.
Poisoned::~Poisoned() {
  for (const FuzzArg *a : args_)
    if (a->data() != nullptr)
      ASAN_UNPOISON_MEMORY_REGION(a->data(), a->storage_bytes());
}

// The descriptor carries the raw data pointer, so `a` must stay alive and unchanged while it is
// used.
InputDesc describe(const FuzzArg &a) {
  InputDesc d;
  d.cls = a.cls;
  d.class_name = a.class_name;
  d.complex = a.complex;
  d.sparse = a.sparse;
  d.dims = a.dims;
  d.data = a.data();
  return d;
}

namespace {

// Argument numbers start at 1, the table index at 0. A result of 0 means that the layout does not
// take the argument.
int position(const ArgumentInfo &a, const gateway::CallLayout &l) {
  return l.position[static_cast<std::size_t>(a.number - 1)];
}

} // namespace

// The order is table arguments, then keys, then the extra input. validate_poisoned depends on it
// when it looks for the seed at index layout->count.
std::vector<const FuzzArg *> LayoutCall::all() const {
  std::vector<const FuzzArg *> in;
  for (const ArgumentInfo &a : kArguments) // positions follow table order
    if (position(a, *layout) > 0)
      in.push_back(&call->args[static_cast<std::size_t>(a.number - 1)]);
  for (const FuzzArg *k : keys)
    in.push_back(k);
  in.push_back(&call->args[kArgumentCount]); // the extra input
  return in;
}

std::vector<InputDesc> LayoutCall::descriptions() const {
  const std::vector<const FuzzArg *> in = all();
  std::vector<InputDesc> d;
  // A small n_inputs cuts inputs off the end, as a caller passing too few would; a large one stops
  // at the extra input.
  for (std::size_t k = 0; k < n_inputs && k < in.size(); ++k)
    d.push_back(describe(*in[k]));
  return d;
}

KeyInputs read_key(Reader &r) {
  KeyInputs k;
  k.seed.cls = InputClass::Double;
  k.seed.dims = {1, 1};
  k.seed.doubles = {static_cast<double>(r.byte())};
  k.seed.held = 1;
  k.stream.cls = InputClass::UInt64;
  k.stream.dims = {1, 1};
  k.stream.words = {r.byte()};
  k.stream.held = 1;
  return k;
}

// The result points into `call`, `layout` and `key`, so all three must outlive it.
LayoutCall keyed_call(const FuzzCall &call, const gateway::CallLayout &layout,
                      bool seeded, const KeyInputs &key) {
  LayoutCall t{&call, &layout, {}, 0};
  if (seeded)
    t.keys = {&key.seed, &key.stream};
  // Counts the layout's arguments and the keys but not the extra input: a layout of 12 gives 12
  // unseeded and 14 seeded. A harness raises or lowers it to pass a wrong number of inputs.
  t.n_inputs = static_cast<std::size_t>(layout.count) + t.keys.size();
  return t;
}

// Looks only at arguments this layout takes; the keys and the extra input do not count.
bool LayoutCall::complete() const {
  for (const ArgumentInfo &a : kArguments)
    if (position(a, *layout) > 0 &&
        !call->args[static_cast<std::size_t>(a.number - 1)].complete)
      return false;
  return true;
}

namespace {

// Whether validation may read the size arguments (validate_poisoned).
bool sizes_readable(const LayoutCall &c) {
  const gateway::CallLayout &l = *c.layout;
  // A seeded layout asks for one more input here, not two: a missing stream does not keep the
  // sizes from being read.
  const std::size_t wanted =
      static_cast<std::size_t>(l.count) + (l.seeded ? 1 : 0);
  if (c.n_inputs < wanted) // fewer: refused before anything is read
    return false;
  // One wrong class, complex or sparse argument anywhere keeps all sizes closed, so validation has
  // to finish these checks on every argument before it reads a size.
  for (const ArgumentInfo &a : kArguments) {
    if (position(a, l) == 0)
      continue;
    const FuzzArg &f = c.call->args[a.number - 1];
    const InputClass want =
        a.type == ElementType::Int32 ? InputClass::Int32 : InputClass::Double;
    if (f.cls != want || f.complex || f.sparse)
      return false;
  }
  // Relies on the size arguments having consecutive numbers from n_agents to n_groups, as does the
  // loop in validate_poisoned.
  for (int k = arg_number(Arg::n_agents); k <= arg_number(Arg::n_groups); ++k) {
    const FuzzArg &f = c.call->args[static_cast<std::size_t>(k - 1)];
    const bool has_element = std::none_of(f.dims.begin(), f.dims.end(),
                                          [](std::int64_t d) { return d < 1; });
    if (!has_element) // a dimension 0 or negative: no element to read
      return false;
  }
  return true;
}

// Whether a key input (seed or stream) may be read: a real, full scalar of
// class double or uint64.
bool key_readable(const FuzzArg &k) {
  // Both classes take 8 bytes per element, which is why validate_poisoned opens
  // sizeof(std::uint64_t) for either.
  const bool cls = k.cls == InputClass::Double || k.cls == InputClass::UInt64;
  return cls && !k.complex && !k.sparse && test::count_of(k.dims) == 1 &&
         k.data() != nullptr;
}

} // namespace

// Poisons the storage of every input, opens just the elements validation is entitled to read, and
// then validates. Under AddressSanitizer any other read of input data stops the run, so validation
// is held to deciding from classes and dimensions.
Validation validate_poisoned(const LayoutCall &c) {
  const std::vector<InputDesc> inputs = c.descriptions();
  std::vector<const FuzzArg *> every = c.all();
  Poisoned guard(every);
  if (sizes_readable(c))
    for (int k = arg_number(Arg::n_agents); k <= arg_number(Arg::n_groups); ++k)
      guard.readable(c.call->args[static_cast<std::size_t>(k - 1)],
                     sizeof(std::int32_t));
  // The seed and stream positions, whatever inputs sit there.
  const std::size_t seed = static_cast<std::size_t>(c.layout->count);
  // Goes by position because without keys the extra input can sit here: with a count of 12 and 13
  // inputs, index 12 is the extra one and is read as the seed.
  for (std::size_t k = seed; c.layout->seeded && k < seed + 2; ++k)
    if (k < c.n_inputs && k < every.size() && key_readable(*every[k]))
      guard.readable(*every[k], sizeof(std::uint64_t));
  // The guard is destroyed after the result is built, so the poisoning covers the whole
  // validation.
  return gateway::validate_call(inputs, *c.layout);
}

// Compares text, not pointers; a null id matches nothing.
bool one_of(const char *id, std::initializer_list<const char *> ids) {
  return id != nullptr &&
         std::any_of(ids.begin(), ids.end(),
                     [id](const char *k) { return std::string_view(k) == id; });
}

// The seed identifier is accepted only for seeded layouts. Identifiers that belong to running a
// call, such as nargout, out_of_memory and interrupted, give false.
bool validation_id(const char *id, bool seeded) {
  namespace e = gateway::error_id;
  if (seeded && one_of(id, {e::seed}))
    return true;
  return one_of(id, {e::nargin, e::element_class, e::complex, e::sparse,
                     e::shape, e::too_large});
}

void check_error(const CallError &e, const char *where,
                 std::string_view entry) {
  // A null id is never known, so an error without an identifier fails here and is shown as
  // "(null)".
  const bool known = std::any_of(
      gateway::error_id::all.begin(), gateway::error_id::all.end(),
      [&e](const char *k) { return e.id && std::string_view(k) == e.id; });
  require(known, where,
          "unknown identifier " + std::string(e.id ? e.id : "(null)"));
  const std::string m = e.message();
  const std::string start = std::string(entry) + ": ";
  // The message must start with the entry name and ": " and have at least one character after
  // that.
  require(m.rfind(start, 0) == 0 && m.size() > start.size(), where,
          "message \"" + m + "\"");
}

// Doubles are compared by bits, so a NaN equals the same NaN while 0.0 and -0.0 differ. Names are
// compared by text, with null equal to an empty name.
bool same_fault(const Fault &a, const Fault &b) {
  auto text = [](const char *s) { return std::string_view(s ? s : ""); };
  return a.kind == b.kind && a.period == b.period && a.slot == b.slot &&
         text(a.name) == text(b.name) &&
         std::bit_cast<std::uint64_t>(a.value) ==
             std::bit_cast<std::uint64_t>(b.value) &&
         a.limit == b.limit && text(a.limit_name) == text(b.limit_name) &&
         text(a.table) == text(b.table) && a.row == b.row &&
         std::bit_cast<std::uint64_t>(a.last_entry) ==
             std::bit_cast<std::uint64_t>(b.last_entry);
}

std::string show(const Fault &f) {
  return "kind " + std::to_string(static_cast<int>(f.kind)) + ", period " +
         std::to_string(f.period) + ", slot " + std::to_string(f.slot) + ", " +
         (f.name ? f.name : "") + " (" + f.message() + ")";
}

// The empty case is decided before memcmp, since data() may then be null and memcmp must not be
// given a null pointer even for 0 bytes.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool is(const CallError &e, const char *id) {
  return e.id != nullptr && std::string_view(e.id) == id;
}

// Two errors without an identifier and with equal text are the same.
bool same(const CallError &a, const CallError &b) {
  return std::string_view(a.id ? a.id : "") == (b.id ? b.id : "") &&
         a.text == b.text;
}

Outcome simulate(const CallPlan &p, int threads, std::int64_t block_slots) {
  Outcome o;
  // NaN marks elements the kernel leaves unwritten. The literal run starts from 0.0 instead, so an
  // element that both skip still differs in check_simulation.
  o.history.assign(static_cast<std::size_t>(p.written_elements),
                   std::numeric_limits<double>::quiet_NaN());
  SimulationOptions options;
  options.threads = threads;
  options.block_slots = block_slots;
  if (p.seeded)
    options.draws = &p.key;
  o.fault = simulate_panel(o.history.data(), p.inputs(), options);
  return o;
}

// Compares one thread with three threads in blocks, then, for unseeded plans, with the literal
// reference. The one-thread outcome is returned as the expected result for check_run_call.
Outcome check_simulation(const FuzzCall &c, const CallPlan &p) {
  Outcome one = simulate(p, 1, 0);
  const Outcome three = simulate(p, 3, c.block_slots);
  require(same_fault(one.fault, three.fault), "threads",
          "1 thread: " + show(one.fault) + "; 3 threads in blocks of " +
              std::to_string(c.block_slots) + ": " + show(three.fault));
  // After a fault only the faults are compared, not the partly written histories.
  if (!one.fault)
    require(same_bits(one.history, three.history), "threads",
            "histories differ (blocks of " + std::to_string(c.block_slots) +
                ")");
  if (p.seeded) // the literal reference reads draw arrays
    return one;

  // The literal run visits every period even without slots; an empty
  // panel has nothing to compare and returns no fault.
  Outcome literal;
  if (extent_size(Extent::N, c.sizes) > 0) {
    literal.history.assign(static_cast<std::size_t>(p.written_elements), 0.0);
    literal.fault =
        test::literal_simulate_panel(literal.history.data(), p.inputs());
  }
  // With N = 0 `literal` is still its default, so the kernel must then report no fault and have an
  // empty history.
  require(same_fault(literal.fault, one.fault), "literal",
          "literal: " + show(literal.fault) + "; kernel: " + show(one.fault));
  if (!one.fault)
    require(same_bits(literal.history, one.history), "literal",
            "histories differ");
  return one;
}

double *FuzzHost::create_history(const CallPlan &p) {
  // Counted before any failure, so a refused or throwing creation also gives created == 1, which
  // check_run_call requires.
  ++created;
  asked = p;
  if (create == HostCreate::bad_alloc)
    throw std::bad_alloc();
  // Above: more than this host holds (or an impossible count).
  if (create == HostCreate::null || p.history_elements > largest ||
      p.history_elements < 0)
    return nullptr;
  // -1: the elements beyond the written slices must be set to 0.
  history.assign(static_cast<std::size_t>(p.history_elements), -1.0);
  return history.data();
}

// The cases are tested in the order run_call must give them precedence: output count, validation,
// creation of the history, interrupt, fault, success. `simulated` must not be null once the call
// gets past creation and interrupt.
void check_run_call(const LayoutCall &c, const Validation &v,
                    const Outcome *simulated) {
  const FuzzCall &call = *c.call;
  const std::vector<InputDesc> inputs = c.descriptions();
  const std::string_view entry = c.layout->entry;
  FuzzHost host;
  host.create = call.create;
  host.interrupt = call.interrupt;
  const CallError e =
      gateway::run_call(inputs, call.n_outputs, host, 2, *c.layout);
  if (e)
    check_error(e, "run_call", entry);
  if (call.n_outputs > 1) {
    require(is(e, gateway::error_id::nargout) && host.created == 0, "run_call",
            "more than one output: " + e.message());
    return;
  }
  // The refusal must carry the same identifier and text as validation alone, and come before any
  // history is created.
  if (!v.ok()) {
    require(same(e, v.error) && host.created == 0, "run_call",
            "refusal \"" + e.message() + "\", validation \"" +
                v.error.message() + "\"");
    return;
  }
  require(host.created == 1, "run_call", "history not created once");
  const CallPlan &p = v.plan;
  // bad_alloc is an error even for 0 elements, but a null history is one only when there are
  // elements to hold.
  if (call.create == HostCreate::bad_alloc ||
      (call.create == HostCreate::null && p.history_elements > 0)) {
    require(is(e, gateway::error_id::out_of_memory), "run_call",
            "no history, got " + (e ? e.message() : "success"));
    return;
  }
  // An interrupt need not be noticed before the run ends; if it was not, the result must pass the
  // ordinary checks below.
  if (call.interrupt && is(e, gateway::error_id::interrupted))
    return;
  if (simulated->fault) {
    require(same(e, gateway::fault_error(simulated->fault)), "run_call",
            "fault " + show(simulated->fault) + ", got " +
                (e ? e.message() : "success"));
    return;
  }
  require(!e, "run_call", "simulation succeeded, got " + e.message());
  if (call.create == HostCreate::null) // nothing to hold: nothing written
    return;
  const std::vector<double> written(host.history.begin(),
                                    host.history.begin() + p.written_elements);
  require(same_bits(written, simulated->history), "run_call",
          "history differs from the simulation's");
  // The comparison is by bits, so -0.0 fails as well as the -1.0 the host filled in.
  require(std::all_of(
              host.history.begin() + p.written_elements, host.history.end(),
              [](double x) { return std::bit_cast<std::uint64_t>(x) == 0; }),
          "run_call", "slices beyond T+1 not zero");
}

// Rows [lo, hi) of an input whose first dimension is the N slots: `out`
// is `a` with those rows. False when the input's storage is not N rows of
// columns (then the panel is not split).
bool slice_rows(const FuzzArg &a, std::int64_t N, std::int64_t lo,
                std::int64_t hi, FuzzArg &out) {
  out = a;
  if (a.held == 0) // nothing is read of an empty input
    return true;
  if (a.dims.empty() || a.dims[0] != N || a.cls != InputClass::Double ||
      a.complex)
    return false;
  // Storage is column-major. With N = 4 and held = 8 there are 2 columns, and rows [1, 3) take
  // elements 1, 2, 5 and 6, giving held = 4 and a first dimension of 2.
  const std::int64_t columns = a.held / N;
  out.doubles.clear();
  for (std::int64_t col = 0; col < columns; ++col)
    for (std::int64_t i = lo; i < hi; ++i)
      out.doubles.push_back(a.doubles[static_cast<std::size_t>(col * N + i)]);
  out.held = (hi - lo) * columns;
  // Happens for an empty range, lo == hi. `held` was set before this, so it stays 0.
  if (out.doubles.empty()) // one element that is never read
    out.doubles.push_back(0.5);
  out.dims[0] = hi - lo;
  return true;
}

// Rows [lo, hi) of a column-major history with N rows.
std::vector<double> rows(const std::vector<double> &h, std::int64_t N,
                         std::int64_t lo, std::int64_t hi) {
  std::vector<double> out;
  // Avoids dividing by zero below.
  if (N == 0)
    return out;
  const std::size_t columns = h.size() / static_cast<std::size_t>(N);
  for (std::size_t col = 0; col < columns; ++col)
    for (std::int64_t i = lo; i < hi; ++i)
      out.push_back(
          h[col * static_cast<std::size_t>(N) + static_cast<std::size_t>(i)]);
  return out;
}

// The identifier before the entrants of each range in each period, from
// the counts of every range (prefix sums, as the Dask layer makes them).
std::vector<std::vector<std::int64_t>>
first_ids(std::int64_t N, const std::vector<std::vector<std::int64_t>> &c) {
  // c[r][t] is the count of range r in period t. With N = 10 and counts {2, 1} and {3, 0}, period
  // 0 gives 10 and 12 and ends at 15, and period 1 gives 15 and 16. So the result is {10, 15} and
  // {12, 16}.
  std::vector<std::vector<std::int64_t>> first(c.size());
  // Every range must have at least as many periods as the first.
  const std::size_t T = c.empty() ? 0 : c[0].size();
  std::int64_t before = N; // the identifiers of the periods ended
  for (std::size_t t = 0; t < T; ++t) {
    std::int64_t next = before;
    for (std::size_t r = 0; r < c.size(); ++r) {
      first[r].push_back(next);
      next += c[r][t];
    }
    before = next;
  }
  return first;
}

// `cuts` must be non-empty and ascending, with the number of slots last: {0, 3, 5} makes parts of
// 3 and 2 slots. On false, `parts` may be half sliced and must not be used.
bool split(const FuzzCall &call, const gateway::CallLayout &layout,
           const std::vector<std::int64_t> &cuts,
           std::vector<FuzzCall> &parts) {
  const std::int64_t N = cuts.back();
  // Each part starts as a full copy, so arguments without a slot dimension reach it unchanged.
  parts.assign(cuts.size() - 1, call);
  for (std::size_t r = 0; r + 1 < cuts.size(); ++r) {
    for (const ArgumentInfo &a : kArguments) {
      const std::size_t k = static_cast<std::size_t>(a.number - 1);
      const bool per_slot = a.shape.rank >= 1 && a.shape.dims[0] == Extent::N;
      if (per_slot && layout.position[k] > 0 &&
          !slice_rows(call.args[k], N, cuts[r], cuts[r + 1], parts[r].args[k]))
        return false;
    }
    FuzzArg &n =
        parts[r].args[static_cast<std::size_t>(arg_number(Arg::n_agents) - 1)];
    // The slot count is held twice, in the argument the gateway reads and in `sizes`, which
    // check_simulation uses; both must change together.
    n.ints[0] = static_cast<std::int32_t>(cuts[r + 1] - cuts[r]);
    parts[r].sizes.n_agents = n.ints[0];
  }
  return true;
}

} // namespace drovak::fuzz
