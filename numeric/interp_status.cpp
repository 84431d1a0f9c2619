/*
 * Maps a status to a string literal, which the caller must not free; ok gives an empty text, not
 * null.
 */
#include "drovak/numeric.hpp"

namespace drovak {

const char *interp_status_text(InterpStatus s) {
  switch (s) {
  case InterpStatus::ok:
    return "";
  case InterpStatus::short_x:
    return "grid x has fewer than two points (n or nx < 2)";
  case InterpStatus::short_y:
    return "grid y has fewer than two points (ny < 2)";
  case InterpStatus::short_z:
    return "grid z has fewer than two points (nz < 2)";
  case InterpStatus::too_large:
    return "the grids give a value array too large to address in 64 bits "
           "(nx * ny * nz)";
  }
  // Reached only by a value that matches no enumerator, such as a cast integer.
  return "unknown interpolation status";
}

} // namespace drovak
