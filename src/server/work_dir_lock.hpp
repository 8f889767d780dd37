#pragma once
// One server per work directory: an exclusive lock on a file in it, held
// for the server's whole life.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tevlo::server {

// The lock file in the work folder; it holds "pid:port" of its holder.
inline constexpr std::string_view lock_file_name = ".tevlo-server.lock";

// Who holds a work directory, as its lock file says (either part may be
// missing while the holder is still starting).
struct WorkDirHolder {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
};

// "pid:port" (the first line of a lock file) as a holder.
WorkDirHolder parse_work_dir_holder(std::string_view text);

// The refusal of a start on a work directory that another server holds.
std::string work_dir_in_use_message(const std::filesystem::path& work_dir, const WorkDirHolder& holder);

// The exclusive lock (flock) on the lock file of one work directory. The
// file is opened without following a link, close-on-exec, so no child
// process keeps the lock; the lock goes when the object does, or with the
// process.
class WorkDirLock {
public:
    WorkDirLock() = default;
    ~WorkDirLock();
    WorkDirLock(WorkDirLock&& other) noexcept;
    WorkDirLock& operator=(WorkDirLock&& other) noexcept;
    WorkDirLock(const WorkDirLock&) = delete;
    WorkDirLock& operator=(const WorkDirLock&) = delete;

    // Takes the lock of `work_dir` when it is free, trying for up to `wait`
    // (zero: once); none when another holds it then. Throws tevlo::Error
    // when the lock file cannot be opened or is not a plain file of this user.
    static std::optional<WorkDirLock> take(const std::filesystem::path& work_dir,
                                           std::chrono::milliseconds wait = {});

    // The current holder of `work_dir`'s lock as its file names it; waits a
    // little for a holder that has taken the lock but not yet written it.
    static WorkDirHolder holder(const std::filesystem::path& work_dir);

    // Writes this process's id and `port` into the lock file.
    void record(std::uint16_t port);

    bool held() const { return fd_ >= 0; }

private:
    explicit WorkDirLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tevlo::server
