/*
 * Queries physical memory through sysconf and gives the kernel huge-page advice for large buffers.
 */
#include "core/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tevlo::mem {

std::optional<PhysicalMemory> physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return PhysicalMemory{static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size)};
}

void advise_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = 2u << 20;
    if (size < 2 * kHuge) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // The start rounds up and the end rounds down, so no byte outside the buffer is advised: 5 MiB
    // starting at address 1 MiB gives 2 to 6 MiB.
    const auto begin = (start + kHuge - 1) & ~(kHuge - 1);
    const auto end = (start + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tevlo::mem
