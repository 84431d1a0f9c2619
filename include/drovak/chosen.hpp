// Chosen fields at chosen slices of the history: what a call returns in
// place of the whole history when only a few of its entries are wanted.
//
// The entries are those of the whole history, bit for bit, for any thread
// count, block size and block order; the call writes them as it runs and
// allocates no history: its memory is the chosen entries and a few dozen
// bytes per slot.
#pragma once

#include "drovak/panel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovak {

// The request and its output (SimulationOptions::chosen).
//
// fields  history fields, each once, in the order the output holds them
// slices  1-based slice numbers (1 is the initial panel, t+1 the panel
//         after period t), strictly increasing, each in 1..n_periods+1
// values  n_agents x F x S' doubles, F = fields.size(), S' = slices.size(),
//         column-major: history(i, fields[j], slices[k]) of slot i (1-based)
//         at values[(i - 1) + N * j + N * F * k]. Every element is written
//         by a call without a fault (none when there are no slots); after a
//         fault the values are to be discarded.
struct ChosenHistory {
  std::vector<Field> fields;
  std::vector<std::int64_t> slices;
  double *values = nullptr;
};

// field_from_name -- the field of a name as the history documents it
// ("agent_id", ..., "track_tried"); none for any other name.
std::optional<Field> field_from_name(std::string_view name);

// stride_slices -- the slice numbers first, first + step, ... up to last
// (1-based, inclusive; none when last < first).
//
// Inputs:  first, step, last  step >= 1
// Outputs: slices             the numbers (written when there is no error)
// Returns: "" on success; a sentence for a step below 1 or more numbers
//          than any history has slices (2^31).
std::string stride_slices(std::int64_t first, std::int64_t step,
                          std::int64_t last, std::vector<std::int64_t> &slices);

// check_chosen_history -- whether a request can be run for sizes z.
//
// Inputs:  chosen  the request (its values are not read), its slices
//                  counted from `base`: 1 as above, or 0 (slice 0 the
//                  initial panel); the messages count fields and slices
//                  from base too
//          z       the call's sizes (sizes below 0 count as 0)
//          base    0 or 1
// Outputs: elements   N x F x S', when the request is accepted
//          too_large  whether the refusal is of a size beyond 64 bits
// Returns: "" when accepted, else the first refusal: a field that is not
//          one of the ten or is repeated (by its position in fields), a
//          slice outside base..n_periods+base or not above the one before
//          it (by its position in slices), or an output whose elements or
//          bytes do not fit in 64 bits.
std::string check_chosen_history(const ChosenHistory &chosen,
                                 const PanelSizes &z, int base,
                                 std::int64_t &elements, bool &too_large);

} // namespace drovak
