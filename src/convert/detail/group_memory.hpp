#pragma once
// The print's browser as processes: a watch on the memory that its process
// group holds (its renderers, its GPU and network helpers are all in its
// group), and the end of the helpers it starts outside that group.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tevlo::convert::detail {

// The resident memory of its own (anonymous and shared, not that of the
// program's files) that the processes of group `group` hold together, in
// bytes; 0 when none is found.
std::uint64_t group_private_memory(int group);

// Looks at the group's memory every `period` from its start until it ends;
// once the sum passes `limit` bytes it kills the whole group (SIGKILL) and
// exceeded() holds from then on. The group must stay ours while the watch
// lives (its leader not yet reaped); with no group (`group` 1 or less)
// nothing is watched.
// Ends (SIGKILL) the processes of this user whose command line names a path
// inside `folder` and waits, at most `wait`, until they are gone: the
// helpers that the browser starts outside its group (its crash reporter) to
// work in its private folder, which would otherwise outlive the print.
void end_processes_naming(const std::string& folder, std::chrono::milliseconds wait);

class GroupMemoryWatch {
public:
    GroupMemoryWatch(int group, std::uint64_t limit, std::chrono::milliseconds period);
    ~GroupMemoryWatch();
    GroupMemoryWatch(const GroupMemoryWatch&) = delete;
    GroupMemoryWatch& operator=(const GroupMemoryWatch&) = delete;

    bool exceeded() const noexcept { return exceeded_; }
    // The most the group was seen to hold.
    std::uint64_t peak() const noexcept { return peak_; }

private:
    std::atomic<bool> exceeded_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tevlo::convert::detail
