// The argument table's typed views and the sizes they carry.
#include "drovak/panel.hpp"

namespace drovak {

// Argument numbers are 1-based, so argument num comes from data[num - 1]. Only pointers are
// stored: the arrays must outlive the views.
PanelInputs inputs_from_data(const void *const data[kArgumentCount]) {
  PanelInputs in;
#define DROVAK_ARGUMENT_VIEW(num, name, type, ...)                             \
  in.name = static_cast<const element_t<ElementType::type> *>(data[num - 1]);
  DROVAK_ARGUMENTS(DROVAK_ARGUMENT_VIEW)
#undef DROVAK_ARGUMENT_VIEW
  return in;
}

// Dereferences all six size pointers, so none may be null; negative sizes pass through as they
// are.
PanelSizes read_sizes(const PanelInputs &in) {
  return {in.n_agents[0], in.n_periods[0], in.regime_end[0],
          in.n_levels[0], in.n_sites[0],   in.n_groups[0]};
}

std::int64_t extent_size(Extent e, const PanelSizes &z) {
  auto count = [](std::int32_t v) -> std::int64_t { return v > 0 ? v : 0; };
  switch (e) {
  case Extent::N:
    return count(z.n_agents);
  case Extent::T:
    return count(z.n_periods);
  case Extent::T1:
    // Widened to 64 bits before the addition, so the largest int32 cannot overflow; a negative
    // n_periods counts as 0 and gives 1.
    return count(z.n_periods) + 1;
  case Extent::L:
    return count(z.n_levels);
  case Extent::S:
    return count(z.n_sites);
  case Extent::G:
    return count(z.n_groups);
  case Extent::Ten:
    return kHistoryFields;
  case Extent::Two:
    return 2;
  }
  return 0;
}

} // namespace drovak
