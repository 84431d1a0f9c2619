// Odd records planted in a first slice that is otherwise whole (levels,
// sites and groups whole numbers within their limits: whole_first_slice),
// for the tests of the blocks that the engine carries in integer form. A
// block with one of these records must still give exactly what the literal
// run gives: levels carried untruncated, identifiers and groups as given,
// the first fault by period, then slot, reporting the field's own value.
#pragma once

#include "model.hpp"

#include "drovak/panel.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace drovak::test {

struct OddRecord {
  const char *what;
  std::function<void(Model &, std::int32_t)> plant; // into slot i of slice 1
};

// The cases, for a model of L = 3, S = 4 and G = 2.
inline std::vector<OddRecord> odd_records() {
  const auto field = [](Field f, double v, double state) {
    return [=](Model &m, std::int32_t i) {
      m.init(i, Field::state) = state;
      m.init(i, f) = v;
      if (f != Field::site && state != IDLE) // a site the state can hold
        m.init(i, Field::site) = 1.0;
    };
  };
  const double nan = std::bit_cast<double>(0xFFF8000000C0FFEEull);
  return {
      {"nothing planted", [](Model &, std::int32_t) {}},
      {"a fractional level, settled", field(Field::level_a, 1.5, TRACK1)},
      {"a fractional level, idle", field(Field::level_b, 2.75, IDLE)},
      {"a fractional level, open", field(Field::level_a, 2.5, TRACK2_OPEN)},
      {"a level at L, settled on its track",
       [](Model &m, std::int32_t i) {
         m.init(i, Field::state) = TRACK2;
         m.init(i, Field::site) = 1.0;
         m.init(i, Field::level_b) = m.L;
       }},
      {"a level just below L + 1",
       [](Model &m, std::int32_t i) {
         m.init(i, Field::state) = TRACK1;
         m.init(i, Field::site) = 1.0;
         m.init(i, Field::level_a) = std::nextafter(m.L + 1.0, 0.0);
       }},
      {"a NaN level", field(Field::level_b, nan, TRACK1_OPEN)},
      {"a huge level", field(Field::level_a, 1e300, IDLE)},
      {"a level of -0.0", field(Field::level_a, -0.0, TRACK2)},
      {"a level above L", field(Field::level_a, 4.0, TRACK1)},
      {"a fractional group", field(Field::group, 1.5, IDLE)},
      {"a fractional group, settled", field(Field::group, 2.25, TRACK2)},
      {"a group above G", field(Field::group, 3.0, TRACK1_OPEN)},
      {"no site, settled", field(Field::site, 0.0, TRACK1)},
      {"no site, open", field(Field::site, 0.0, TRACK2_OPEN)},
      {"a fractional site, idle", field(Field::site, 1.5, IDLE)},
      {"a site above S, idle", field(Field::site, 5.0, IDLE)},
      {"a fractional site, settled", field(Field::site, 3.5, TRACK2)},
      {"identifier -0.0", field(Field::agent_id, -0.0, TRACK1)},
      {"identifier NaN", field(Field::agent_id, nan, IDLE)},
      {"identifier 2^53 + 2", field(Field::agent_id, 9007199254740994.0, IDLE)},
      {"identifier 0.5", field(Field::agent_id, 0.5, TRACK2_OPEN)},
      {"identifier -1e300", field(Field::agent_id, -1e300, TRACK2)},
      {"state -0.0", field(Field::level_a, 1.0, -0.0)},
      {"state NaN over odd fields",
       [nan](Model &m, std::int32_t i) {
         m.init(i, Field::state) = nan;
         m.init(i, Field::level_a) = 2.5;
         m.init(i, Field::group) = -7.0;
       }},
      {"state 7 over odd fields",
       [](Model &m, std::int32_t i) {
         m.init(i, Field::state) = 7.0;
         m.init(i, Field::site) = 1e300;
       }},
      {"a vacant record of -0.0",
       [](Model &m, std::int32_t i) {
         m.agent(i, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0);
       }},
      {"an idle record all zero but its identifier",
       [](Model &m, std::int32_t i) {
         m.agent(i, 5.0, 0.0, 0.0, 0.0, 0.0, 0.0);
       }},
  };
}

} // namespace drovak::test
