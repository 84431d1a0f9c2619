// Advice to the system on the memory of a fresh history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace drovak::gateway {

// The pages a large history asks for: DROVAK_HISTORY_PAGES=ordinary
// (4 KiB pages: slower, steady) or huge (the default; any other value
// too).
enum class HistoryPages { huge, ordinary };

inline HistoryPages history_pages_from_environment() {
  const char *text = std::getenv("DROVAK_HISTORY_PAGES");
  return text != nullptr && std::strcmp(text, "ordinary") == 0
             ? HistoryPages::ordinary
             : HistoryPages::huge;
}

// advise_history_pages -- asks the system (Linux) to back the whole 2 MiB
// pages of a history of at least 32 MiB with transparent huge pages, or
// with ordinary 4 KiB pages where DROVAK_HISTORY_PAGES=ordinary asks for
// them; where the system takes no advice nothing changes.
//
// Inputs:  p, bytes  the history, just created (or reused by its host)
//          pages     the pages to ask for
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
// one. Ordinary pages pay 512 faults where a huge page pays one, and their
// release is slow, but they are steady. Measured on a 15-core virtual
// machine with reporting at 2 MiB, twelve 1e6 x 26 calls each into a fresh
// 2.2 GB history, allocation to release (seconds, min / median / max): on
// one thread, quiet, 1.34 / 1.88 / 9.39 with huge pages (mean 2.75) and
// 2.80 / 3.84 / 3.96 with ordinary ones; under load 1.1 / 1.8 / 4.1
// against 2.5 / 2.6 / 3.9; on 15 threads 0.16 / 0.17 / 0.83 against 0.79
// / 0.81 / 0.85. Huge pages are faster at the median and on the mean at
// every thread count, so they are the default; a caller who needs every
// call's time bounded asks for ordinary pages, or reuses a history (the
// .oct does so itself; Python takes out=), which pays no first touch.
// NumPy asks for huge pages on every array of 4 MiB and more: this advice
// decides for the history.
// Smaller blocks, which the allocator keeps mapped and hands out again,
// are left alone (advice there would split the allocator's own mapping).
inline void advise_history_pages([[maybe_unused]] void *p,
                                 [[maybe_unused]] std::size_t bytes,
                                 [[maybe_unused]] HistoryPages pages) {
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
                  pages == HistoryPages::ordinary ? MADV_NOHUGEPAGE
                                                  : MADV_HUGEPAGE);
#endif
}

// The same, with the pages DROVAK_HISTORY_PAGES asks for.
inline void advise_history_pages(void *p, std::size_t bytes) {
  advise_history_pages(p, bytes, history_pages_from_environment());
}

} // namespace drovak::gateway
