#pragma once
// Environment pieces of the local-route tests: variables set for a scope, a
// test home with a download folder, and a stand-in desktop opener.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"

namespace tevlo::server::api::test {

// Sets (or, with none, unsets) an environment variable for its lifetime.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A private HOME whose user-dirs.dirs names "$HOME/Dl" as the download folder.
class TestHome {
public:
    TestHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path downloads() const { return dir_.path() / "Dl"; }

private:
    fs::TempDir dir_;
    EnvVar home_;
    EnvVar profile_;
    EnvVar config_;
};

// An xdg-open first on PATH that records the argument vector of each call
// (arguments separated by NUL bytes, one file per call).
class RecordingOpener {
public:
    RecordingOpener();
    // Argument vectors of the calls so far, waiting up to `wait` for at least
    // `count` of them.
    std::vector<std::vector<std::string>> calls(std::size_t count = 1,
                                                std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) const;
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    fs::TempDir dir_;
    EnvVar path_;
};

}  // namespace tevlo::server::api::test
