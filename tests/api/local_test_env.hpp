#pragma once
// Environment pieces of the local-route tests: a test home with a download
// folder, and a stand-in desktop opener.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "support/recording_programs.hpp"
#include "support/scratch.hpp"

namespace tevlo::server::api::test {

using tevlo::testing::ScopedEnv;

// A private HOME whose user-dirs.dirs names "$HOME/Dl" as the download folder.
class TestHome {
public:
    TestHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path downloads() const { return dir_.path() / "Dl"; }

private:
    fs::TempDir dir_;
    ScopedEnv home_;
    ScopedEnv profile_;
    ScopedEnv config_;
};

// An xdg-open first on PATH that records the argument vector of each call.
class RecordingOpener {
public:
    // Argument vectors of the calls so far, waiting up to `wait` for at least
    // `count` of them.
    std::vector<std::vector<std::string>> calls(std::size_t count = 1,
                                                std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) const {
        return programs_.calls("xdg-open", count, wait);
    }
    // Each call from now on fails with `status`, as xdg-open does when
    // nothing can open the file.
    void fail_with(int status) { programs_.set_exit_status("xdg-open", status); }
    // Each call from now on succeeds, but only after running for `time`.
    void run_for(std::chrono::seconds time) { programs_.set_exit_status("xdg-open", 0, time); }

private:
    tevlo::testing::RecordingPrograms programs_{{"xdg-open"}};
};

}  // namespace tevlo::server::api::test
