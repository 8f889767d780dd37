#pragma once
// Ending another running instance of this program, and only that.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tevlo::platform {

// True when process `pid`, another than this one, runs this program's
// executable (its /proc/PID/exe is the same file, by device and inode, as
// /proc/self/exe) under this user's real user id.
bool is_own_program_instance(std::uint32_t pid);

// True when process `pid` holds an exclusive flock on the file that `fd`, a
// descriptor of this process, is open on, as the kernel shows the locks of
// that process's own descriptors (/proc/PID/fdinfo). Never throws.
bool holds_exclusive_flock(std::uint32_t pid, int fd);

// One running instance of this program, held through a pidfd: while the
// object lives, what it sends reaches that process and never one that got
// its pid after it ended. Never throws.
class OwnInstance {
public:
    // The process `pid` when is_own_program_instance holds for it (checked
    // after the pidfd has been opened); none otherwise.
    static std::optional<OwnInstance> open(std::uint32_t pid);
    ~OwnInstance();
    OwnInstance(OwnInstance&& other) noexcept;
    OwnInstance& operator=(OwnInstance&&) = delete;
    OwnInstance(const OwnInstance&) = delete;
    OwnInstance& operator=(const OwnInstance&) = delete;

    // Asks it to stop: SIGTERM (left out when `sigterm` is false: it has been
    // asked another way), then SIGCONT, so that a stopped process can act on
    // the request. False when it could not be signalled.
    bool ask_to_stop(bool sigterm = true);
    // Waits up to `wait` for it to end; true once it has.
    bool wait_ended(std::chrono::milliseconds wait);
    // SIGKILL.
    void kill();

private:
    explicit OwnInstance(int pidfd) : pidfd_(pidfd) {}
    int pidfd_ = -1;
};

}  // namespace tevlo::platform
