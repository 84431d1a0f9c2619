// The fuzzer's checks of the module call (see invariants.hpp for the list).
#include "fuzz/invariants.hpp"

#include "fuzz/checks.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drovak::fuzz {

namespace {

using gateway::CallPlan;
using gateway::InputDesc;
using gateway::Validation;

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

} // namespace

void check_call(const FuzzCall &c) {
  const LayoutCall call{&c, &gateway::kModuleLayout, {}, c.n_inputs};
  const std::vector<InputDesc> inputs = call.descriptions();
  const Validation v = validate_poisoned(call);
  if (!v.ok()) {
    check_error(v.error, "validation", gateway::kEntryName);
    require(validation_id(v.error.id, false), "validation",
            "not a validation identifier: " + std::string(v.error.id));
    check_run_call(call, v, nullptr);
    return;
  }
  check_plan(c, inputs, v.plan);
  // Inputs that hold less than their dimensions describe (kMaxHeld) can
  // only be validated.
  if (!c.complete())
    return;
  const Outcome simulated = check_simulation(c, v.plan);
  check_run_call(call, v, &simulated);
}

} // namespace drovak::fuzz
