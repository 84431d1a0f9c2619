#include "drovak/numeric.hpp"

namespace drovak {

std::int32_t max_int(std::int32_t a, std::int32_t b) {
  return a > b ? a : b; // signed; ties give b (the same value)
}

} // namespace drovak
