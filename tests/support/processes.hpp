#pragma once
// The processes of this machine as /proc shows them, for tests that check
// what a program left running.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevlo::testing {

// The running processes (zombies left out) whose parent is `parent` or whose
// command line holds `needle` (when not empty), each with its command line,
// arguments separated by spaces.
std::vector<std::pair<pid_t, std::string>> processes_of(pid_t parent, std::string_view needle = {});

// Whether process `pid` has ended: gone, or a zombie that only waits to be
// reaped.
bool has_ended(pid_t pid);

// Whether one of them is an ffmpeg encode (one that reports its progress).
bool has_ffmpeg_encode(const std::vector<std::pair<pid_t, std::string>>& processes);

}  // namespace tevlo::testing
