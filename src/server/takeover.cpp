#include "server/takeover.hpp"

namespace tevlo::server {

// Nothing to take over yet.
void takeover_older_instance(const std::filesystem::path&, std::uint16_t) {}

}  // namespace tevlo::server
