#pragma once
// A whole prefix routed "local" (ip route add local PREFIX dev lo): every
// address in it is this machine's, though no interface holds one.
#include <string>

namespace tevlo::testing {

// Adds the route for its lifetime. Only root can: `why_not` then says why
// it is missing (tests skip on it).
class ScopedLocalRoute {
public:
    explicit ScopedLocalRoute(std::string prefix);
    ~ScopedLocalRoute();
    ScopedLocalRoute(const ScopedLocalRoute&) = delete;
    ScopedLocalRoute& operator=(const ScopedLocalRoute&) = delete;

    bool added() const { return added_; }
    const std::string& why_not() const { return why_not_; }

private:
    std::string prefix_;
    bool added_ = false;
    std::string why_not_;
};

}  // namespace tevlo::testing
