// The checks of a request for chosen fields at chosen slices, and the names
// and strides it is made from.
#include "drovak/chosen.hpp"

#include "drovak/checked_multiply.hpp"

#include <algorithm>
#include <limits>

namespace drovak {

std::optional<Field> field_from_name(std::string_view name) {
  for (int k = 1; k <= kHistoryFields; ++k)
    if (name == field_name(static_cast<Field>(k)))
      return static_cast<Field>(k);
  return std::nullopt;
}

std::string stride_slices(std::int64_t first, std::int64_t step,
                          std::int64_t last,
                          std::vector<std::int64_t> &slices) {
  // step below 1 (no NaN: integers) gives no increasing numbers.
  if (step < 1)
    return "the step of a stride of slices must be at least 1, got " +
           std::to_string(step);
  std::vector<std::int64_t> out;
  // last < first: none. Otherwise (last - first) / step + 1 numbers, the
  // difference taken only where it cannot overflow.
  if (last >= first) {
    if (first < 0 && last > std::numeric_limits<std::int64_t>::max() + first)
      return "a stride of slices from " + std::to_string(first) + " to " +
             std::to_string(last) + " has too many slices";
    // No history has more than 2^31 slices (n_periods is an int32): a
    // longer stride is refused before anything is allocated for it.
    constexpr std::int64_t kMostSlices = std::int64_t{1} << 31;
    const std::int64_t steps = (last - first) / step; // >= 0
    if (steps >= kMostSlices)                         // integers: no NaN
      return "a stride of slices from " + std::to_string(first) + " to " +
             std::to_string(last) + " by " + std::to_string(step) +
             " has more slices than any history (2^31)";
    const std::int64_t count = steps + 1;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k)
      out.push_back(first + k * step); // at most last: no overflow
  }
  slices = std::move(out);
  return "";
}

std::string check_chosen_history(const ChosenHistory &chosen,
                                 const PanelSizes &z, int base,
                                 std::int64_t &elements, bool &too_large) {
  too_large = false;
  const auto at = [&](const char *what, std::size_t j) {
    return base == 0 ? std::string(what) + "[" + std::to_string(j) + "]"
                     : std::string(what) + "(" + std::to_string(j + 1) + ")";
  };
  bool seen[kHistoryFields] = {};
  for (std::size_t j = 0; j < chosen.fields.size(); ++j) {
    const int f = static_cast<int>(chosen.fields[j]);
    // 1..10 are the fields (integers: no NaN).
    if (f < 1 || f > kHistoryFields)
      return at("fields", j) + " is not a field of the history";
    if (seen[f - 1])
      return at("fields", j) + ": " + field_name(chosen.fields[j]) +
             " is chosen twice";
    seen[f - 1] = true;
  }
  // The slices the caller counts: base..T + base (T <= 2^31 - 1: no
  // overflow).
  const std::int64_t T = std::max(z.n_periods, 0);
  const std::int64_t last = T + base;
  for (std::size_t k = 0; k < chosen.slices.size(); ++k) {
    const std::int64_t s = chosen.slices[k];
    // Inside base..last, both ends included (integers: no NaN).
    if (s < base || s > last)
      return at("slices", k) + " = " + std::to_string(s) +
             " is not a slice of the history (slices " + std::to_string(base) +
             ".." + std::to_string(last) + ")";
    // Above the one before it (strictly).
    if (k > 0 && s <= chosen.slices[k - 1])
      return at("slices", k) + " = " + std::to_string(s) +
             " is not above the slice before it (" +
             std::to_string(chosen.slices[k - 1]) +
             "): slices must be strictly increasing";
  }
  const std::int64_t N = std::max(z.n_agents, 0);
  std::int64_t per_slice = 0, n = 0, bytes = 0;
  if (!checked_multiply(N, static_cast<std::int64_t>(chosen.fields.size()),
                        per_slice) ||
      !checked_multiply(per_slice,
                        static_cast<std::int64_t>(chosen.slices.size()), n) ||
      !checked_multiply(n, static_cast<std::int64_t>(sizeof(double)), bytes)) {
    too_large = true;
    return "the chosen fields and slices give an output too large to "
           "address in 64 bits";
  }
  elements = n;
  return "";
}

} // namespace drovak
