// The limits of a range of a larger panel's slots (drovak/panel.hpp,
// SlotRange): its slot numbers and the identifiers of its entrants.
#include "drovak/panel.hpp"

namespace drovak {

bool first_slot_fits(std::int64_t first_slot, std::int64_t n_agents) {
  // 0 <= first_slot <= 2^62 - n_agents; n_agents is below 2^31, so the
  // bound does not overflow.
  return first_slot >= 0 && first_slot <= kSlotLimit - n_agents;
}

std::int32_t first_bad_identifier(const std::int64_t *first_ids,
                                  std::int64_t n_agents,
                                  std::int32_t n_periods) {
  // Each identifier within 0..2^53 - n_agents: its period's entrants are
  // numbered first_ids[t] + 1 up to at most first_ids[t] + n_agents <= 2^53
  // (no sum is formed, so none can overflow).
  for (std::int32_t t = 0; t < n_periods; ++t)
    if (!(first_ids[t] >= 0 && first_ids[t] <= kIdentifierLimit - n_agents))
      return t + 1;
  return 0;
}

Fault range_fault(const SlotRange &range, std::int64_t n_agents,
                  std::int32_t n_periods, bool with_ids) {
  Fault f;
  if (!first_slot_fits(range.first_slot, n_agents)) {
    f.kind = FaultKind::too_large;
    f.name = "first_slot";
    f.value = static_cast<double>(range.first_slot);
    return f;
  }
  if (!with_ids)
    return f;
  if (const std::int32_t t =
          first_bad_identifier(range.first_ids, n_agents, n_periods)) {
    f.kind = FaultKind::too_large;
    f.period = t;
    f.name = "first_ids";
    f.value = static_cast<double>(range.first_ids[t - 1]);
  }
  return f;
}

} // namespace drovak
