// What must hold for every module call the fuzzer makes (drovak_fuzz_module;
// the other entries' harnesses check the same where it applies). A
// violation prints what went wrong and aborts, which libFuzzer reports as a
// finding (with the input that caused it).
//
//  1. validate_call reads no element data before its checks pass: during
//     the call every input's storage is poisoned for AddressSanitizer except
//     the first element of the six size arguments (2 to 7), and those only
//     when validation is entitled to read them, that is when all 47 inputs
//     have passed the class, complex and sparse checks and each size input
//     has at least one element.
//  2. Every refusal carries a known identifier (validation: one of its own
//     six) and a message that starts with "drovak_mex: "; an accepted call's
//     plan points at the inputs' data and covers what the simulation writes.
//  3. An accepted call that can be simulated here gives, with one thread and
//     with three threads in small blocks, the same history bits or the same
//     first fault (every field), and both equal the literal reference.
//  4. run_call through a test host agrees with the above: more than one
//     output is drovak:nargout before the host is asked for anything; a
//     refusal is the same refusal; a history the host cannot create is
//     drovak:out_of_memory; otherwise the fault's error, or success with the
//     simulated history and the slices beyond it zero. With an interrupt
//     pending, drovak:interrupted is also allowed.
#pragma once

#include "fuzz/fuzz_call.hpp"

namespace drovak::fuzz {

// check_call -- checks 1 to 4 on one decoded call.
//
// Inputs:  call  a decoded call; its storage is poisoned and unpoisoned
//                during the checks and is left readable
// Returns: only when every check holds; otherwise aborts after printing
//          the check that failed.
void check_call(const FuzzCall &call);

} // namespace drovak::fuzz
