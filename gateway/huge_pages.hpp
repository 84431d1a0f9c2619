// Advice to the system on the memory of a fresh history.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace drovak::gateway {

// The workers from which a call's history asks for huge pages.
inline constexpr int kHugePageWorkers = 8;

// advise_history_pages -- asks the system (Linux) to back the whole 2 MiB
// pages of a history of at least 32 MiB with transparent huge pages when the
// call writes it on kHugePageWorkers threads or more, and with ordinary
// 4 KiB pages when on fewer; where the system takes no advice nothing
// changes.
//
// Inputs:  p, bytes  the history, just created (or reused by its host)
//          workers   the threads the call runs on (resolve_threads)
// Returns: nothing; the advice is only advice, and a refusal is ignored.
//
// A history above the C library's largest mmap threshold (32 MiB for
// glibc) is mapped afresh by every allocation, so its first touch is paid
// on every call, by the threads that write it. A huge page costs one fault
// and is released at once, but it is taken from the system's free blocks
// of 2 MiB and more: on a virtual machine that hands its free memory back
// to its host (free page reporting at 2 MiB) most of those are backed by
// nothing, and the host's faults under each 2 MiB page then cost some 7 ms
// of one thread's time; elsewhere the system may compact memory to make
// one. Ordinary pages come first from the small free blocks, which are
// never handed back: slower but steady. Measured on a 15-core virtual
// machine with reporting at 2 MiB, under load, twelve 1e6 x 26 calls each
// into a fresh 2.2 GB history, allocation to release (seconds, min /
// median / max, two runs): 1 thread 1.1 / 1.8 / 3.9-4.1 with huge pages
// (in other runs up to 9.5, system time up to 7.6 s), 2.5-2.6 / 2.6-2.9 /
// 3.1-3.9 with ordinary ones; 4 threads 0.49 / 0.68 / 2.0 against 1.0 /
// 1.4 / 1.6; 8 threads 0.25 / 0.35 / 1.2 against 1.3 / 1.5 / 1.8; 15
// threads 0.16-0.30 / 0.20-0.44 / 0.80-0.90 against 0.56-0.82 / 0.60-1.0 /
// 0.65-1.3. The faults of huge pages handed back are shared by the workers
// that write the history, those of ordinary pages contend with each other,
// and their release (on the host's thread) is slow: from 8 workers huge
// pages are 2-4x faster at the median, their slowest call (the first of a
// process, most often) about as slow as ordinary pages'. NumPy asks for
// huge pages on every array of 4 MiB and more: this advice decides for
// the history.
// Smaller blocks, which the allocator keeps mapped and hands out again,
// are left alone (advice there would split the allocator's own mapping).
inline void advise_history_pages([[maybe_unused]] void *p,
                                 [[maybe_unused]] std::size_t bytes,
                                 [[maybe_unused]] int workers) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  constexpr std::size_t kLeastBytes = std::size_t{32} << 20;
  if (p == nullptr || bytes < kLeastBytes) // below: reused blocks
    return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHuge - 1) / kHuge * kHuge;
  const std::uintptr_t last = (begin + bytes) / kHuge * kHuge;
  if (first < last) // at least one whole huge page inside
    (void)madvise(reinterpret_cast<void *>(first), last - first,
                  workers >= kHugePageWorkers ? MADV_HUGEPAGE
                                              : MADV_NOHUGEPAGE);
#endif
}

} // namespace drovak::gateway
