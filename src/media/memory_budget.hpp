#pragma once
// One memory budget for the large buffers of picture decoding, shared by
// every slimming in the process. A decode takes its declared working size
// from the budget before it allocates anything and gives it back when done;
// while the budget is taken, later decodes wait their turn (first come, first
// served), so pictures decoded side by side never hold more than the budget
// together, however many threads run them.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tevlo::media {

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // A share of the budget, given back when it goes out of scope.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease() {
            if (budget_) budget_->release(bytes_);
        }
        std::uint64_t bytes() const { return bytes_; }

    private:
        friend class MemoryBudget;
        Lease(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_;
        std::uint64_t bytes_;
    };

    // Waits until `bytes` fit beside what is taken and every earlier request
    // has been served, then takes them. None at once when `bytes` is more
    // than the whole budget: such a request could never be served.
    std::optional<Lease> acquire(std::uint64_t bytes);

    std::uint64_t capacity() const;
    std::uint64_t in_use() const;
    // Changes the size of the budget (measurements and tests); requests that
    // no longer fit keep waiting.
    void set_capacity(std::uint64_t capacity);

private:
    void release(std::uint64_t bytes);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t capacity_;
    std::uint64_t in_use_ = 0;
    std::uint64_t next_ticket_ = 0, serving_ = 0;
};

// A quarter of the physical memory, at most 2 GiB.
std::uint64_t default_picture_memory_budget();

// The budget that all picture decodes of the process share.
MemoryBudget& picture_memory_budget();

}  // namespace tevlo::media
