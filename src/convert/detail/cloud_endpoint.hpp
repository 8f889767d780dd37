#pragma once
// Where the cloud compile service is reached. The program carries one fixed
// base URL (a build setting); tests point the client at a local double
// through the override below. Not a user-visible option.
#include <cstdint>
#include <optional>
#include <string>

namespace tevlo::convert::detail {

// The most a reply's body may hold; a longer one fails the conversion as
// soon as it is seen to be longer. What the reader keeps of a reply is
// held to the same bound.
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{128} << 20;

struct CloudEndpoint {
    std::string base_url;             // origin, no trailing "/"
    unsigned timeout_seconds = 180;   // see build_thin_http_client
    std::uint64_t max_reply_bytes = kMaxReplyBytes;
};

// The endpoint in force: the override when one is set, else the built-in one.
CloudEndpoint cloud_endpoint();

// Test hook: replaces (or, with none, restores) the endpoint process-wide.
void set_cloud_endpoint_for_testing(std::optional<CloudEndpoint> endpoint);

}  // namespace tevlo::convert::detail
