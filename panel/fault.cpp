// Names of the history's fields and the text of a simulation fault.
#include "drovak/panel.hpp"

#include <cstdio>
#include <string_view>

namespace drovak {

// Position k - 1 in the table names the field whose enumerator has value k, so the order here must
// follow the enumerators: value 2 gives "state". field_from_name searches through this same table,
// so a changed spelling also changes which names are accepted. A value outside 1..kHistoryFields
// gives "?" rather than a read past the table.
const char *field_name(Field f) {
  static constexpr const char *names[kHistoryFields] = {
      "agent_id",    "state",  "level_a", "level_b", "site",
      "track_value", "joined", "group",   "period",  "track_tried"};
  const int k = static_cast<int>(f);
  return (k >= 1 && k <= kHistoryFields) ? names[k - 1] : "?";
}

std::string Fault::message() const {
  // Shared by the formatted cases; snprintf cuts longer text to fit and still terminates it, and
  // each return copies it into the string.
  char buf[320];
  switch (kind) {
  case FaultKind::none:
    return "";
  case FaultKind::index_out_of_range:
    // %.17g tells apart doubles that differ only in the last bit, so 2.0000000000000004 does not
    // print as 2. The limit goes in twice, as the upper bound and as the value of limit_name.
    std::snprintf(buf, sizeof buf,
                  "period %d, slot %lld: %s = %.17g is not a valid index "
                  "(allowed 1..%d, %s = %d)",
                  period, static_cast<long long>(slot), name, value, limit,
                  limit_name, limit);
    return buf;
  case FaultKind::draw_beyond_table:
    // Rows are numbered from 1; a row of 0 or less leaves the row out of the text.
    if (row > 0)
      std::snprintf(buf, sizeof buf,
                    "period %d, slot %lld: %s = %.17g lies above the last "
                    "entry of row %d of %s (%.17g)",
                    period, static_cast<long long>(slot), name, value, row,
                    table, last_entry);
    else
      std::snprintf(buf, sizeof buf,
                    "period %d, slot %lld: %s = %.17g lies above the last "
                    "entry of %s (%.17g)",
                    period, static_cast<long long>(slot), name, value, table,
                    last_entry);
    return buf;
  // The name chooses the text, so it must be a non-null string for this kind even when the general
  // message results.
  case FaultKind::too_large:
    // A range's numbers (range_fault) name themselves.
    if (std::string_view(name) == "first_ids") {
      std::snprintf(buf, sizeof buf,
                    "period %d: first_ids = %.17g leaves the range's "
                    "identifiers beyond 2^53 (it must lie in 0..2^53 - "
                    "n_agents)",
                    period, value);
      return buf;
    }
    if (std::string_view(name) == "first_slot") {
      std::snprintf(buf, sizeof buf,
                    "first_slot = %.17g puts the range's slots beyond 2^62 "
                    "(it must lie in 0..2^62 - n_agents)",
                    value);
      return buf;
    }
    return "the sizes give tables too large to address in 64 bits";
  case FaultKind::no_memory:
    return "out of memory for the simulation's scratch tables";
  case FaultKind::cancelled:
    return "interrupted";
  case FaultKind::table_key:
    // At most 100 characters of the table's name are printed, which leaves room in buf for the
    // numbers after it.
    std::snprintf(buf, sizeof buf,
                  "table '%.100s', period %d, slot %lld: %s = %.17g is not a "
                  "value of the key (allowed %d..%d)",
                  table, period, static_cast<long long>(slot), name, value, low,
                  limit);
    return buf;
  case FaultKind::table_request:
    return "the table request is not valid for these sizes";
  case FaultKind::chosen_request:
    return "the chosen fields and slices are not valid for these sizes";
  }
  // Reached only by a kind with no case above; without a default label, compilers can warn of an
  // enumerator left out.
  return "unknown fault";
}

} // namespace drovak
