#pragma once
// One server per work directory: an exclusive lock on a file in it, held
// for the server's whole life, and one start at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tevlo::server {

// The lock file in the work folder; it holds "pid:port" of its holder.
inline constexpr std::string_view lock_file_name = ".tevlo-server.lock";

// Who holds a work directory: the process the kernel reports as holding
// its lock (`locked_by`), and "pid:port" as the lock file says (either part
// may be missing while the holder is still starting). Only `locked_by` names
// a process to act on; the file's pid is for messages.
struct WorkDirHolder {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> locked_by;
};

// "pid:port" (the first line of a lock file) as a holder.
WorkDirHolder parse_work_dir_holder(std::string_view text);

// The refusal of a start on a work directory that another server holds.
std::string work_dir_in_use_message(const std::filesystem::path& work_dir, const WorkDirHolder& holder);

// The text of a small record file (the lock file, the pid file), read
// without following a link and without ever waiting: a FIFO, a device or
// anything else that is not a regular file counts as no file. None when it
// is missing or unreadable; at most `max` bytes.
std::optional<std::string> read_record_file(const std::filesystem::path& path, std::size_t max = 4096);

// The lock file of one work directory and the locks on it, all through one
// descriptor, opened without following a link, close-on-exec, so that no
// child process keeps a lock:
// - the work-directory lock: an exclusive flock, held for a server's whole
//   life, and with it a record lock on its first byte whose holder the
//   kernel reports (F_GETLK), so that a newer start knows which process
//   holds the folder without trusting any file's text (should the record
//   lock be gone, the pid the file names counts only when the kernel shows
//   that process holding the flock);
// - the start turn: an open-file-description lock on the second byte that
//   a start holds from before it looks at the folder's holder until it
//   serves, so that starts on one work directory never race.
// Everything goes when the object does, or with the process.
class WorkDirLock {
public:
    WorkDirLock() = default;
    ~WorkDirLock();
    WorkDirLock(WorkDirLock&& other) noexcept;
    WorkDirLock& operator=(WorkDirLock&& other) noexcept;
    WorkDirLock(const WorkDirLock&) = delete;
    WorkDirLock& operator=(const WorkDirLock&) = delete;

    // Opens (creates) the lock file of `work_dir`, taking no lock. Throws
    // tevlo::Error when it cannot be opened or is not a plain file of this
    // user.
    static WorkDirLock open(const std::filesystem::path& work_dir);

    // Waits up to `wait` for this start's turn on the work directory; false
    // when another start still has it then.
    bool begin_start(std::chrono::milliseconds wait);
    // Gives the turn to the next start (also done when the object goes).
    void end_start();

    // Takes the work-directory lock when it is free, trying for up to
    // `wait` (zero: once); false when another holds it then. Throws
    // tevlo::Error when locking fails for another reason.
    bool take(std::chrono::milliseconds wait = {});

    // The current holder of the work-directory lock; waits a little for a
    // holder that has taken the lock but not yet written its record.
    WorkDirHolder holder() const;

    // Writes this process's id and `port` into the lock file.
    void record(std::uint16_t port);

    bool held() const { return held_; }

private:
    WorkDirLock(int fd, std::filesystem::path dir) : dir_(std::move(dir)), fd_(fd) {}
    // The process holding the lock, as the kernel says: the holder of the
    // record lock on the first byte, else `named` when it holds the flock.
    std::optional<std::uint32_t> locked_by(std::optional<std::uint32_t> named) const;
    std::filesystem::path dir_;
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace tevlo::server
