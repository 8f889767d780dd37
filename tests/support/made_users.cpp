/*
 * Runs commands with a time limit and uses that to create users, whose names are kept so that the
 * destructor can delete them.
 */
#include "support/made_users.hpp"

#include <chrono>

namespace tevlo::testing {

process::RunResult run_as_root(const std::vector<std::string>& argv) {
    process::RunOptions options;
    options.capture_stderr = true;
    options.timeout = std::chrono::minutes(1);
    return process::run(argv, options);
}

MadeUsers::~MadeUsers() {
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) run_as_root({"userdel", *it});
}

process::RunResult MadeUsers::add(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> argv{"useradd"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--no-create-home", "--shell", "/usr/sbin/nologin", name});
    auto made = run_as_root(argv);
    // Only a user made here is noted; if useradd fails because the name exists already, the
    // destructor must not delete that account.
    if (made.ok()) names_.push_back(name);
    return made;
}

}  // namespace tevlo::testing
