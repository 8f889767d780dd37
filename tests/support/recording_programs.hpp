#pragma once
// Stand-in programs first on PATH that record how they were called, for tests
// of code that hands work to other programs (an opener, a file manager call).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "support/scratch.hpp"

namespace tevlo::testing {

// Programs with the given names, first on PATH (then /usr/bin and /bin) for
// the object's lifetime. Each call records its argument vector in a file of
// its own, the arguments ended by NUL bytes.
class RecordingPrograms {
public:
    explicit RecordingPrograms(const std::vector<std::string>& names);

    // The argument vectors of the calls of `name` so far, in the order they
    // were recorded.
    std::vector<std::vector<std::string>> calls_now(const std::string& name) const;
    // The same, waiting up to `wait` for at least `count` calls; what came
    // when the wait ran out.
    std::vector<std::vector<std::string>> calls(const std::string& name, std::size_t count = 1,
                                                std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
    // From now on `name` records its call, then ends with `status`, after
    // running on for `run_for`.
    void set_exit_status(const std::string& name, int status, std::chrono::seconds run_for = {});
    // The folder that holds the programs.
    std::filesystem::path bin() const { return dir_.path() / "bin"; }

private:
    tevlo::fs::TempDir dir_{"tevlo_test_programs_"};
    ScopedEnv path_;
};

}  // namespace tevlo::testing
