#pragma once
// Shared helpers of the command-line tests.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/scratch.hpp"

namespace tevlo::cli::test {

using tevlo::testing::ScopedEnv;
using tevlo::testing::ScratchDir;
using tevlo::testing::slurp;
using tevlo::testing::spit;

// A stand-in xdg-open first on PATH that records its arguments, one per line.
class FakeOpener {
public:
    FakeOpener();
    // The recorded arguments of the first call that ends within `wait`; none
    // when nothing ran.
    std::optional<std::string> calls(std::chrono::milliseconds wait = std::chrono::milliseconds(3000));
    const ScratchDir& dir() const { return dir_; }

private:
    ScratchDir dir_;
    ScopedEnv path_env_;
};

// Runs the built program with the arguments; both streams captured.
process::RunResult run_program(const std::vector<std::string>& args,
                               const std::optional<std::filesystem::path>& cwd = std::nullopt);

// A real deck from the test data folder.
std::filesystem::path real_deck(const std::string& name);
// Copies a real deck to `to`.
void copy_deck(const std::string& name, const std::filesystem::path& to);

// A deck with one slide that links `bytes`, stored as `medium` (a part under
// ppt/media/), by a relationship of type `type` ("video", "audio", ...).
void write_medium_deck(const std::filesystem::path& deck, const std::string& medium, std::string bytes,
                       const std::string& type);
// A deck with one slide that plays `movie` (ppt/media/media1.mp4).
void write_movie_deck(const std::filesystem::path& deck, std::string movie);

// Lines of text split at "\n" (the last one without a line break kept when not empty).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace tevlo::cli::test
