#pragma once
// Real users made for a test (as root), for steps taken as another user.
#include <string>
#include <vector>

#include "core/process.hpp"

namespace tevlo::testing {

// Runs `argv` as this process (root), its error output captured, within a
// minute.
process::RunResult run_as_root(const std::vector<std::string>& argv);

// Users made with useradd (no home, no login shell), removed with userdel
// when the object ends, the last made first.
class MadeUsers {
public:
    MadeUsers() = default;
    MadeUsers(const MadeUsers&) = delete;
    MadeUsers& operator=(const MadeUsers&) = delete;
    ~MadeUsers();
    // Makes user `name` with the further useradd `options` ("--user-group").
    process::RunResult add(const std::string& name, const std::vector<std::string>& options);

private:
    std::vector<std::string> names_;
};

}  // namespace tevlo::testing
