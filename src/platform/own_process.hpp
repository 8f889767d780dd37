#pragma once
// Ending another running instance of this program, and only that.
#include <chrono>
#include <cstdint>

namespace tevlo::platform {

// True when process `pid`, another than this one, runs this program's
// executable (its /proc/PID/exe is the same file, by device and inode, as
// /proc/self/exe) under this user's real user id.
bool is_own_program_instance(std::uint32_t pid);

// Ends process `pid` when is_own_program_instance holds for it, through a
// pidfd so that a pid reused meanwhile is never hit: SIGTERM first (left out
// when `ask` is false: it has been asked to stop another way), then, when it
// has not ended within `grace`, SIGKILL and a wait of up to `grace` again.
// Returns true when it was such an instance (asked, waited for or ended).
// Never throws.
bool end_own_program_instance(std::uint32_t pid, std::chrono::milliseconds grace, bool ask = true);

}  // namespace tevlo::platform
