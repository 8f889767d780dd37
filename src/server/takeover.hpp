#pragma once
// Asking an older instance of the program that holds our port to stop.
#include <cstdint>
#include <filesystem>

namespace tevlo::server {

// Blocks until an older instance serving `port` (or named by the pid file in
// `work_dir`) has been asked to stop; never fails.
void takeover_older_instance(const std::filesystem::path& work_dir, std::uint16_t port);

}  // namespace tevlo::server
