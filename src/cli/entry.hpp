#pragma once
#include <string>
#include <vector>

namespace tevlo::cli {

// The program's entry: routes the arguments, runs the command and returns the
// process exit code (0 success, 1 error, 2 usage error).
int run_main(int argc, char** argv);

// Routes the arguments (the program's path first) and runs what they ask
// for. Throws tevlo::Error; help, version and usage errors end the process
// inside the parser.
void cli_main(const std::vector<std::string>& args);

}  // namespace tevlo::cli
