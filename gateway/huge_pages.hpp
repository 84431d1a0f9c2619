// Advice to the system on the memory of a history.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace drovak::gateway {

// advise_huge_pages -- asks the system to back the whole 2 MiB pages inside
// [p, p + bytes) with huge pages, where it does so on request (Linux with
// transparent huge pages in "madvise" mode).
//
// A history above the C library's largest mmap threshold (32 MiB for
// glibc) is mapped afresh by every allocation and unmapped when the host
// frees it, so each call pays a page fault per 4 KiB page it writes; with
// huge pages there is one fault per 2 MiB. Smaller blocks, which the
// allocator keeps and hands out again already mapped, are left alone. Only
// advice: where it is refused nothing changes.
inline void advise_huge_pages([[maybe_unused]] void *p,
                              [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  constexpr std::size_t kLeastBytes = std::size_t{32} << 20;
  if (bytes < kLeastBytes) // below: the allocator's own reused blocks
    return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHuge - 1) / kHuge * kHuge;
  const std::uintptr_t last = (begin + bytes) / kHuge * kHuge;
  if (first < last) // at least one whole huge page inside
    (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#endif
}

} // namespace drovak::gateway
