#pragma once
// Decks given as plain arguments (dropped onto the program, or opened with
// it) are converted beside themselves.
#include <filesystem>
#include <string>
#include <vector>

namespace tevlo::cli {

// An existing regular file (links followed) whose extension is "pptx" in
// any letter case.
bool is_existing_pptx_file(const std::filesystem::path& path);

// The arguments that is_existing_pptx_file accepts, in order.
std::vector<std::filesystem::path> collect_pptx_arguments(const std::vector<std::string>& arguments);

// Converts each deck, reports failures and goes on, opens the last page
// made (unless TEVLO_NO_OPEN) and, after a failure, waits for Enter (unless
// TEVLO_NO_PAUSE). Throws tevlo::Error when any conversion failed.
void run_drop_target(const std::vector<std::filesystem::path>& paths);

}  // namespace tevlo::cli
