#pragma once
// A child process for tests that need more than process::run gives: a pipe
// on its standard input, its output as it arrives, and how much memory it
// (and what it started) took. The child runs in a process group of its own;
// a child still running when the object goes is killed with its group.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevlo::testing {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;                                        // argv[0]: a path
        std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set (or, with none, unset)
        std::optional<std::filesystem::path> cwd;
        bool stdin_pipe = false;  // else /dev/null
    };
    struct Exit {
        int exit_code = -1;              // -1 when it did not exit normally
        int signal = 0;                  // the signal that ended it, if any
        bool timed_out = false;          // killed after the time bound
        bool over_memory = false;        // killed for its memory
        double seconds = 0;              // from start to end
        std::uint64_t max_rss_bytes = 0; // the largest resident set of it or a child it waited for
    };

    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads output until `ready(out, err)` holds or `limit` passes (or the
    // child ends); returns whether it held.
    bool wait_for(const std::function<bool(const std::string&, const std::string&)>& ready,
                  std::chrono::milliseconds limit);
    // True while the child has not ended.
    bool running();
    void write_stdin(std::string_view bytes);
    void close_stdin();
    // Waits for the end, reading output. The group is killed when `limit`
    // passes or when the resident memory of the child and its descendants
    // together exceeds `memory_limit_bytes` (0: no limit).
    Exit wait(std::chrono::milliseconds limit, std::uint64_t memory_limit_bytes = 0);

private:
    void pump(int timeout_ms);
    bool reap(int flags);
    void kill_group();

    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::chrono::steady_clock::time_point start_;
    std::optional<Exit> exit_;
};

}  // namespace tevlo::testing
