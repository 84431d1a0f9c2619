// libFuzzer entry: one drovak_mex call (the 47-argument module) per input,
// decoded by decode_call (fuzz_call.hpp) and checked by check_call
// (invariants.hpp).
#include "fuzz/fuzz_call.hpp"
#include "fuzz/invariants.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const drovak::fuzz::FuzzCall call = drovak::fuzz::decode_call({data, size});
  drovak::fuzz::check_call(call);
  return 0;
}
