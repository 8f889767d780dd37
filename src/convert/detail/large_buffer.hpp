#pragma once
// Buffers of many megabytes for the conversion's pipelines. They are placed
// on 2 MiB boundaries and offered to the kernel for huge pages, which cuts
// the page faults of their first use by a factor of 512 (first use of a
// plain 12 MiB buffer costs thousands of faults). Not zero-filled.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "core/memory.hpp"

namespace tevlo::convert::detail {

class LargeBuffer {
public:
    static constexpr std::size_t kAlign = std::size_t{2} << 20;

    LargeBuffer() = default;
    explicit LargeBuffer(std::size_t bytes) {
        const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
        data_ = static_cast<unsigned char*>(std::aligned_alloc(kAlign, rounded));
        if (!data_) throw std::bad_alloc();
        mem::advise_huge_pages(data_, rounded);  // a hint; failure changes nothing
        size_ = bytes;
    }
    ~LargeBuffer() { std::free(data_); }
    LargeBuffer(LargeBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    LargeBuffer& operator=(LargeBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    unsigned char* data() const noexcept { return data_; }
    char* chars() const noexcept { return reinterpret_cast<char*>(data_); }
    std::size_t size() const noexcept { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tevlo::convert::detail
