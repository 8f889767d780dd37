#include "cli/entry.hpp"

int main(int argc, char** argv) { return tevlo::cli::run_main(argc, argv); }
