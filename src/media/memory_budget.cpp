/*
 * Hands out byte leases from a mutex-guarded pool in ticket order. acquire draws a ticket and
 * sleeps until that ticket is served and its bytes fit; the Lease's destructor calls release.
 * Changes wake all waiters, because only the holder of the served ticket can go on.
 */
#include "media/memory_budget.hpp"

#include <algorithm>

#include "core/memory.hpp"

namespace tevlo::media {

std::optional<MemoryBudget::Lease> MemoryBudget::acquire(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    if (bytes > capacity_) return std::nullopt;
    const std::uint64_t ticket = next_ticket_++;
    // set_capacity may put capacity_ below in_use_; the min then leaves 0 bytes free instead of
    // wrapping.
    const auto fits = [&] { return bytes <= capacity_ - std::min(in_use_, capacity_); };
    cv_.wait(lock, [&] { return serving_ == ticket && (bytes > capacity_ || fits()); });
    const bool granted = bytes <= capacity_;
    if (granted) in_use_ += bytes;
    // Moves on after a refusal too, when the capacity shrank below `bytes` during the wait;
    // otherwise later tickets would never be served.
    ++serving_;
    lock.unlock();
    cv_.notify_all();  // the next in line may fit as well
    if (!granted) return std::nullopt;
    return Lease(this, bytes);
}

void MemoryBudget::release(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        in_use_ -= std::min(bytes, in_use_);
    }
    cv_.notify_all();
}

std::uint64_t MemoryBudget::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::uint64_t MemoryBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

void MemoryBudget::set_capacity(std::uint64_t capacity) {
    {
        std::lock_guard lock(mutex_);
        capacity_ = capacity;
    }
    cv_.notify_all();
}

std::uint64_t default_picture_memory_budget() {
    constexpr std::uint64_t kMax = 2ull << 30, kUnknown = 512ull << 20;
    const auto memory = mem::physical_memory();
    if (!memory) return kUnknown;
    return std::min(memory->pages / 4 * memory->page_size, kMax);
}

MemoryBudget& picture_memory_budget() {
    static MemoryBudget budget(default_picture_memory_budget());
    return budget;
}

}  // namespace tevlo::media
