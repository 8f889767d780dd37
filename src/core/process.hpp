#pragma once
// Child processes run from an argument vector, never through a shell.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tevlo::process {

// Limits set in a child before it runs its program (0: none). `data_bytes`
// bounds its writable private memory (heap, anonymous mappings, stacks:
// RLIMIT_DATA), so that an allocation past it fails inside the child;
// `cpu_seconds` bounds its CPU time (RLIMIT_CPU: SIGXCPU at the limit,
// SIGKILL two CPU seconds later).
struct ResourceLimits {
    std::uint64_t data_bytes = 0;
    std::uint64_t cpu_seconds = 0;
};

struct RunOptions {
    // Capture standard output / standard error into the result; otherwise the
    // stream goes to /dev/null. Standard input is always /dev/null.
    bool capture_stdout = false;
    bool capture_stderr = false;
    // Called with each chunk of standard output as it arrives (implies capture).
    std::function<void(std::string_view)> on_stdout;
    // Called with each chunk of standard error as it arrives, in place of
    // keeping it in `err` (the caller keeps what it needs, bounded).
    std::function<void(std::string_view)> on_stderr;
    // Kill the child (SIGKILL) after this long; none waits forever.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::filesystem::path> working_dir;
    // Start the child in a process group of its own; a kill (timeout, or an
    // exception while waiting) then reaches every process of that group, so
    // helpers the child started do not outlive it.
    bool own_process_group = false;
    // Limits for the child; one whose limits cannot be set does not start.
    std::optional<ResourceLimits> limits;
    // Descriptors of ours handed to the child as its descriptors 3, 4, ...
    // in this order (every other descriptor above 2 is closed in it).
    std::vector<int> pass_fds;
    // Variables set in the child's environment (over inherited ones of the
    // same name).
    std::vector<std::pair<std::string, std::string>> env;
    // Runs on the calling thread once the child has started, while it runs
    // (not together with capture). When it returns, run() waits for the
    // child as usual; when it throws, the child (its group) is killed and
    // reaped first and the exception goes on.
    std::function<void()> while_running;
    // Called with the child's process id once it has started, before
    // `while_running`.
    std::function<void(int pid)> on_start;
};

struct RunResult {
    bool started = false;     // false: the program could not be started
    int exit_code = -1;       // exit status when it exited normally, else -1
    bool timed_out = false;
    std::string out;
    std::string err;
    bool ok() const { return started && exit_code == 0 && !timed_out; }
};

// argv[0] is the program: a path, or a bare name searched on PATH. The
// child counts among the program's children (see end_children) until it has
// been reaped.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Ends every child that run() started and that is still running: SIGTERM
// (to its process group when it has one of its own), SIGKILL to those still
// there after a short grace, and waits (bounded) until the threads that
// started them have reaped them. From then on run() starts nothing: the
// program is ending. Safe to call from any thread but a signal handler.
void end_children() noexcept;

// Starts a child without waiting; it is reaped in the background. Children
// started here and by launch() are the user's (an opener): end_children()
// leaves them alone.
// Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// What became of a program started for the user (an opener, a file manager
// call) after a bounded wait.
struct LaunchResult {
    enum class Outcome {
        not_found,    // a bare name not found on PATH
        not_started,  // the system refused to start it (`spawn_error` says why)
        exited,       // it ended within the wait (`exit_code`, -1 for a signal)
        running,      // still running when the wait ran out: taken as launched
    };
    Outcome outcome = Outcome::not_found;
    int spawn_error = 0;
    int exit_code = -1;
    bool ok() const { return outcome == Outcome::running || (outcome == Outcome::exited && exit_code == 0); }
};

// Starts a child (standard streams on /dev/null, no descriptor of ours but
// 0 to 2) and waits up to `wait` for it to end. One still running then is
// left to run and reaped in the background when it ends.
LaunchResult launch(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

// Looks a bare program name up on PATH; none when not found.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace tevlo::process
