// The key inputs (seed and stream) of the seeded entries, as the fuzzers
// decode them.
#pragma once

#include "fuzz/fuzz_call.hpp"
#include "fuzz/reader.hpp"

#include <cstdint>
#include <optional>

namespace drovak::fuzz {

// key_from -- a seed or stream input of the class `form` names (0, 1: a
// double; 2: a uint64; 3: another class, int32 or single by the value
// byte), a 1 x 1 scalar unless `mutation` (then two more bytes: kind and
// parameter of mutate()). Its value: for a double whole_from(); for a
// uint64 a code byte (below 0xF0 the number itself, then the edge values,
// 0xFF the raw bits from the next 8 bytes).
FuzzArg key_from(Reader &r, int form, bool mutation);

// key_value -- the word a seed or stream input gives, when the seeded
// entries accept it (a real, full scalar: a double holding a whole number
// in 0..2^53, or a uint64); empty otherwise.
std::optional<std::uint64_t> key_value(const FuzzArg &k);

} // namespace drovak::fuzz
