// The fuzzer's checks (see invariants.hpp for the list).
#include "fuzz/invariants.hpp"

#include "gateway/call.hpp"
#include "reference/literal_panel.hpp"

// The poisoning is a no-op without AddressSanitizer, and where the compiler
// has no sanitizer headers at all (MinGW-w64).
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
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
#include <string>
#include <string_view>
#include <vector>

namespace drovak::fuzz {

namespace {

using gateway::CallError;
using gateway::CallPlan;
using gateway::InputClass;
using gateway::InputDesc;
using gateway::Validation;

[[noreturn]] void fail(const char *check, const std::string &detail) {
  std::fprintf(stderr, "drovak fuzz: %s: %s\n", check, detail.c_str());
  std::abort();
}

void require(bool ok, const char *check, const std::string &detail = "") {
  if (!ok)
    fail(check, detail);
}

// Poisons every input's storage for as long as it lives, except the
// regions made readable; unpoisons it all again at the end.
class Poisoned {
public:
  explicit Poisoned(const FuzzCall &c) : call_(c) {
    for (const FuzzArg &a : call_.args)
      if (a.data() != nullptr)
        ASAN_POISON_MEMORY_REGION(a.data(), a.storage_bytes());
  }
  void readable(const FuzzArg &a, std::size_t bytes) {
    ASAN_UNPOISON_MEMORY_REGION(a.data(), bytes);
  }
  ~Poisoned() {
    for (const FuzzArg &a : call_.args)
      if (a.data() != nullptr)
        ASAN_UNPOISON_MEMORY_REGION(a.data(), a.storage_bytes());
  }
  Poisoned(const Poisoned &) = delete;
  Poisoned &operator=(const Poisoned &) = delete;

private:
  const FuzzCall &call_;
};

// Whether validation may read the size arguments: every one of the 47
// inputs is of its class, real and full, and every size input has an
// element (a known count of at least one).
bool sizes_readable(const FuzzCall &c) {
  if (c.n_inputs < static_cast<std::size_t>(kArgumentCount))
    return false;
  for (const ArgumentInfo &a : kArguments) {
    const FuzzArg &f = c.args[a.number - 1];
    const InputClass want =
        a.type == ElementType::Int32 ? InputClass::Int32 : InputClass::Double;
    if (f.cls != want || f.complex || f.sparse)
      return false;
  }
  for (int k = arg_number(Arg::n_agents); k <= arg_number(Arg::n_groups); ++k) {
    const FuzzArg &f = c.args[static_cast<std::size_t>(k - 1)];
    const bool has_element = std::none_of(f.dims.begin(), f.dims.end(),
                                          [](std::int64_t d) { return d < 1; });
    if (!has_element) // a dimension 0 or negative: no element to read
      return false;
  }
  return true;
}

// Check 1: validation with the data poisoned but for what it may read.
Validation validate_poisoned(const FuzzCall &c,
                             const std::vector<InputDesc> &inputs) {
  Poisoned guard(c);
  if (sizes_readable(c))
    for (int k = arg_number(Arg::n_agents); k <= arg_number(Arg::n_groups); ++k)
      guard.readable(c.args[static_cast<std::size_t>(k - 1)],
                     sizeof(std::int32_t));
  return gateway::validate_call(inputs);
}

bool known_id(const char *id) {
  return std::any_of(gateway::error_id::all.begin(),
                     gateway::error_id::all.end(),
                     [id](const char *k) { return std::string_view(k) == id; });
}

bool validation_id(const char *id) {
  namespace e = gateway::error_id;
  for (const char *k : {e::nargin, e::element_class, e::complex, e::sparse,
                        e::shape, e::too_large})
    if (std::string_view(k) == id)
      return true;
  return false;
}

// Check 2, for any error.
void check_error(const CallError &e, const char *where) {
  require(e.id != nullptr && known_id(e.id), where,
          "unknown identifier " + std::string(e.id ? e.id : "(null)"));
  const std::string m = e.message();
  require(m.rfind("drovak_mex: ", 0) == 0 && m.size() > 12, where,
          "message \"" + m + "\"");
}

// Check 2, for an accepted call: the plan's addresses and extents.
void check_plan(const FuzzCall &c, const std::vector<InputDesc> &inputs,
                const CallPlan &p) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(kArgumentCount); ++k)
    require(p.data[k] == inputs[k].data, "plan",
            "data address of input " + std::to_string(k + 1));
  const std::int64_t N = extent_size(Extent::N, c.sizes);
  const std::int64_t slices = extent_size(Extent::T1, c.sizes);
  require(p.written_slices == (N > 0 ? slices : 0), "plan", "written_slices");
  require(p.written_elements <= p.history_elements, "plan",
          "writes beyond the history");
  require(p.history_rank >= 0 && p.history_rank <= gateway::kMaxHistoryDims,
          "plan", "history rank");
}

// The fields of two faults agree (doubles by their bits, names by text).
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

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The outcome of a simulation: its fault, and its history when none.
struct Outcome {
  Fault fault;
  std::vector<double> history; // written_elements doubles
};

Outcome simulate(const CallPlan &p, int threads, std::int64_t block_slots) {
  Outcome o;
  // NaN start: an element the simulation leaves unwritten shows.
  o.history.assign(static_cast<std::size_t>(p.written_elements),
                   std::numeric_limits<double>::quiet_NaN());
  SimulationOptions options;
  options.threads = threads;
  options.block_slots = block_slots;
  o.fault = simulate_panel(o.history.data(), p.inputs(), options);
  return o;
}

// Check 3: one thread, three threads in small blocks, the literal run.
Outcome check_simulation(const FuzzCall &c, const CallPlan &p) {
  Outcome one = simulate(p, 1, 0);
  const Outcome three = simulate(p, 3, c.block_slots);
  require(same_fault(one.fault, three.fault), "threads",
          "1 thread: " + show(one.fault) + "; 3 threads in blocks of " +
              std::to_string(c.block_slots) + ": " + show(three.fault));
  if (!one.fault)
    require(same_bits(one.history, three.history), "threads",
            "histories differ (blocks of " + std::to_string(c.block_slots) +
                ")");

  // The literal run visits every period even without slots; an empty
  // panel has nothing to compare and returns no fault.
  Outcome literal;
  if (extent_size(Extent::N, c.sizes) > 0) {
    literal.history.assign(static_cast<std::size_t>(p.written_elements), 0.0);
    literal.fault =
        test::literal_simulate_panel(literal.history.data(), p.inputs());
  }
  require(same_fault(literal.fault, one.fault), "literal",
          "literal: " + show(literal.fault) + "; kernel: " + show(one.fault));
  if (!one.fault)
    require(same_bits(literal.history, one.history), "literal",
            "histories differ");
  return one;
}

// A host backed by a vector, or one that cannot create the history.
struct FuzzHost final : gateway::Host {
  HostCreate create = HostCreate::vector;
  bool interrupt = false;
  int created = 0;
  std::vector<double> history;

  double *create_history(const CallPlan &p) override {
    ++created;
    if (create == HostCreate::bad_alloc)
      throw std::bad_alloc();
    if (create == HostCreate::null)
      return nullptr;
    // -1: the elements beyond the written slices must be set to 0.
    history.assign(static_cast<std::size_t>(p.history_elements), -1.0);
    return history.data();
  }
  bool interrupted() override { return interrupt; }
};

// Identifiers by their text: the same literal may sit at another address in
// another translation unit.
bool is(const CallError &e, const char *id) {
  return e.id != nullptr && std::string_view(e.id) == id;
}

bool same(const CallError &a, const CallError &b) {
  return std::string_view(a.id ? a.id : "") == (b.id ? b.id : "") &&
         a.text == b.text;
}

// Check 4. `simulated` is the outcome of check 3 (for an accepted call).
void check_run_call(const FuzzCall &c, const std::vector<InputDesc> &inputs,
                    const Validation &v, const Outcome *simulated) {
  FuzzHost host;
  host.create = c.create;
  host.interrupt = c.interrupt;
  const CallError e = gateway::run_call(inputs, c.n_outputs, host, 2);
  if (e)
    check_error(e, "run_call");
  if (c.n_outputs > 1) {
    require(is(e, gateway::error_id::nargout) && host.created == 0, "run_call",
            "more than one output: " + e.message());
    return;
  }
  if (!v.ok()) {
    require(same(e, v.error) && host.created == 0, "run_call",
            "refusal \"" + e.message() + "\", validation \"" +
                v.error.message() + "\"");
    return;
  }
  require(host.created == 1, "run_call", "history not created once");
  const CallPlan &p = v.plan;
  if (c.create == HostCreate::bad_alloc ||
      (c.create == HostCreate::null && p.history_elements > 0)) {
    require(is(e, gateway::error_id::out_of_memory), "run_call",
            "no history, got " + (e ? e.message() : "success"));
    return;
  }
  if (c.interrupt && is(e, gateway::error_id::interrupted))
    return;
  if (simulated->fault) {
    require(same(e, gateway::fault_error(simulated->fault)), "run_call",
            "fault " + show(simulated->fault) + ", got " +
                (e ? e.message() : "success"));
    return;
  }
  require(!e, "run_call", "simulation succeeded, got " + e.message());
  if (c.create == HostCreate::null) // nothing to hold: nothing written
    return;
  const std::vector<double> written(host.history.begin(),
                                    host.history.begin() + p.written_elements);
  require(same_bits(written, simulated->history), "run_call",
          "history differs from the simulation's");
  require(std::all_of(
              host.history.begin() + p.written_elements, host.history.end(),
              [](double x) { return std::bit_cast<std::uint64_t>(x) == 0; }),
          "run_call", "slices beyond T+1 not zero");
}

} // namespace

void check_call(const FuzzCall &c) {
  const std::vector<InputDesc> inputs = c.descriptions();
  const Validation v = validate_poisoned(c, inputs);
  if (!v.ok()) {
    check_error(v.error, "validation");
    require(validation_id(v.error.id), "validation",
            "not a validation identifier: " + std::string(v.error.id));
    check_run_call(c, inputs, v, nullptr);
    return;
  }
  check_plan(c, inputs, v.plan);
  // Inputs that hold less than their dimensions describe (kMaxHeld) can
  // only be validated.
  if (!c.complete())
    return;
  const Outcome simulated = check_simulation(c, v.plan);
  check_run_call(c, inputs, v, &simulated);
}

} // namespace drovak::fuzz
