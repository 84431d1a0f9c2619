// The fuzzer's view of one drovak_mex call: the decoder that turns a byte
// string into the 47 inputs (with their storage), the options of the runs,
// and what the test host does.
//
// Byte layout (every byte past the end reads 0, so any string decodes):
//   0-5    the six sizes, one byte each (sizes_from_bytes)
//   6      seed of the random model that fills the element data
//   7      bit 0 vacancies, bit 1 faults (random model options);
//          bits 2-4 the number of inputs: 6 gives 48, 7 gives (byte 6) % 47,
//          anything else 47
//   8      slots per block of the three-thread run: 1 + byte % 64
//   9      the test host: bits 0-1 outputs asked (1, 0, 1, 2); bits 2-3 the
//          history it creates (vector, vector, null, bad_alloc); bit 4 it
//          reports an interrupt
//   10     number of shape/class mutations, byte % 8; each then takes three
//          bytes (argument, kind, parameter), see mutate()
//   rest   patches of element data, each: argument byte, element position
//          (two bytes, little-endian, taken modulo the elements held), value
//          (one code byte; 0xFF takes the raw bits from the next 8 bytes
//          for a double, 4 for an int32)
#pragma once

#include "gateway/validate.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace drovak::fuzz {

// The most elements held for one input; an input whose dimensions describe
// more holds only a few and the call is then validated, not simulated.
inline constexpr std::int64_t kMaxHeld = std::int64_t{1} << 18;

// One input array and the storage behind it.
struct FuzzArg {
  gateway::InputClass cls = gateway::InputClass::Double;
  std::string_view class_name;
  bool complex = false;
  bool sparse = false;
  std::vector<std::int64_t> dims;
  // Element data: ints for an Int32 input, words for a UInt64 input,
  // doubles otherwise (two per element when complex). Empty inputs hold one
  // element that is never readable, unless null_data gives them no address at
  // all.
  std::vector<double> doubles;
  std::vector<std::int32_t> ints;
  std::vector<std::uint64_t> words;
  std::int64_t held = 0;  // elements held (the first `held` are valid)
  bool complete = true;   // held is every element the dimensions describe
  bool null_data = false; // an empty array without an address (only then)

  const void *data() const;
  std::size_t storage_bytes() const; // bytes of the whole storage
};

enum class HostCreate : std::uint8_t { vector, null, bad_alloc };

struct FuzzCall {
  PanelSizes sizes;             // as the inputs 2-7 hold them
  std::vector<FuzzArg> args;    // kArgumentCount + 1 (the last is extra)
  std::size_t n_inputs = 47;    // descriptions handed to validate_call
  std::int64_t block_slots = 1; // for the three-thread run
  int n_outputs = 1;
  HostCreate create = HostCreate::vector;
  bool interrupt = false;

  // The first n_inputs descriptions; they point into this call.
  std::vector<gateway::InputDesc> descriptions() const;
  // Whether every input holds all its elements (the call can be simulated).
  bool complete() const;
};

// decode_call -- the call a byte string describes (layout above).
//
// Inputs:  bytes  any byte string
// Returns: the call; dimensions, classes and data follow the argument table
//          for the decoded sizes, changed only by the mutations and patches.
//          Storage is never larger than kMaxHeld elements per input.
FuzzCall decode_call(std::span<const std::uint8_t> bytes);

// mutate -- one change of an input's class or dimensions (kinds in
// fuzz_call.cpp); the storage is given afterwards (allocate).
void mutate(FuzzArg &a, std::uint8_t kind, std::uint8_t param);

// allocate -- storage for the input's dimensions (at most kMaxHeld
// elements), filled from `base` (`base_count` elements) when from_model,
// else and beyond with 0.5 (1 for int32, 0 for uint64).
void allocate(FuzzArg &a, const void *base, std::int64_t base_count,
              bool from_model);

} // namespace drovak::fuzz
