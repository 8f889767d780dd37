#pragma once
// Starting the local server: `ui`, `serve` and the start without arguments.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "cli/model.hpp"

namespace tevlo::cli {

struct LaunchSettings {
    std::uint16_t port = 18880;
    std::filesystem::path work_dir;
    std::uint64_t max_concurrency = 4;
    bool browser = false;
    std::uint64_t retention_hours = 24;
    std::optional<std::uint64_t> max_connections_per_client;
};

// The per-user jobs folder: under $XDG_CACHE_HOME (else ~/.cache) when
// set, else in the temporary folder with the user id in its name.
std::filesystem::path default_work_dir();

// Throw tevlo::Error.
void launch_ui(const LaunchSettings& settings);
void launch_serve(const Serve& serve);

}  // namespace tevlo::cli
