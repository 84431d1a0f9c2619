/*
 * Running sums of w go into s, which may be w itself; n below 1 writes nothing.
 */
#include "drovak/numeric.hpp"

namespace drovak {

void cumulate(const double *w, double *s, std::int32_t n) {
  if (n < 1)
    return;
  double sum = w[0];
  s[0] = sum;
  for (std::int32_t j = 1; j < n; ++j) {
    sum = sum + w[j];
    s[j] = sum;
  }
}

} // namespace drovak
