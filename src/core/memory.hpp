#pragma once
// The machine's memory, and large buffers that are filled right after they
// are made.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tevlo::mem {

// The physical memory of the machine, in pages of `page_size` bytes.
struct PhysicalMemory {
    std::uint64_t pages = 0;
    std::uint64_t page_size = 0;
    std::uint64_t bytes() const { return pages * page_size; }
};

// None when the system does not tell.
std::optional<PhysicalMemory> physical_memory();

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [data, data + size). Where the system hands out huge pages only on request,
// this saves most of the page faults of touching fresh memory the first time,
// which also keeps threads that fill buffers side by side from queueing on
// the fault path. Advice only: nothing happens when it is refused.
void advise_huge_pages(void* data, std::size_t size);

// v.resize(n) for a buffer that may be large: the storage is advised for huge
// pages before it is first touched.
template <class T>
void resize_fresh(std::vector<T>& v, std::size_t n) {
    if (n > v.capacity() && n * sizeof(T) >= (4u << 20)) {
        v.reserve(n);
        advise_huge_pages(v.data(), v.capacity() * sizeof(T));
    }
    v.resize(n);
}

}  // namespace tevlo::mem
