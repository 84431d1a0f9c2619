// Advice to the system on the memory of a fresh history.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace drovak::gateway {

// refuse_huge_pages -- asks the system to back the pages of [p, p + bytes)
// with ordinary pages rather than transparent huge pages (Linux); where it
// does not take advice nothing changes.
//
// Inputs:  p, bytes  a history just allocated and not yet written; only a
//                    block of at least 32 MiB is advised (see below)
// Returns: nothing; the advice is only advice, and its refusal is ignored.
//
// Why: a history above the C library's largest mmap threshold (32 MiB for
// glibc) is mapped afresh by every allocation, so its first touch is paid
// on every call. A huge page is taken from the system's free blocks of
// 2 MiB and more, and a virtual machine that hands its free memory back to
// its host (free page reporting, at that size) has most such blocks backed
// by nothing: each 2 MiB page then costs the host's fault of every 4 KiB
// under it. Measured on a 15-core virtual machine with reporting at 2 MiB,
// one thread writing 2.2 GB afresh: 0.09 s when the huge pages were ones
// the process had freed an instant before, 5-8 s when they had been handed
// back, anything between in a loop of calls (a 1e6 x 26 call from 1.5 to
// 9.5 s, its system time from 0.03 to 7.6 s); with ordinary pages, which
// come first from the small free blocks the system never hands back, 1.2 to
// 1.4 s every time. NumPy asks for huge pages on every array of 4 MiB and
// more, the history included: this advice overrides it. Smaller blocks,
// which the allocator keeps mapped and hands out again, are left alone
// (advice there would split the allocator's own mapping).
inline void refuse_huge_pages([[maybe_unused]] void *p,
                              [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  constexpr std::size_t kLeastBytes = std::size_t{32} << 20;
  if (bytes < kLeastBytes) // below: the allocator's own reused blocks
    return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHuge - 1) / kHuge * kHuge;
  const std::uintptr_t last = (begin + bytes) / kHuge * kHuge;
  if (first < last) // at least one whole huge page inside
    (void)madvise(reinterpret_cast<void *>(first), last - first,
                  MADV_NOHUGEPAGE);
#endif
}

} // namespace drovak::gateway
