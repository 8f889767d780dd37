#pragma once
// The strict reader of the service's reply and the refusal text, exposed
// for tests.
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/cloud.hpp"
#include "convert/detail/cloud_endpoint.hpp"

namespace tevlo::convert::detail {

// Parses a 2xx body, keeping at most `keep_limit` bytes of it (texts and
// slots). Throws tevlo::Error whose message is the JSON reader's (missing or
// duplicate field, wrong type, a number out of range, syntax error, trailing
// data, more to keep than allowed), at most a few hundred bytes long.
CloudCompileResponse parse_cloud_compile_response(std::string_view body, std::uint64_t keep_limit = kMaxReplyBytes);

// The error text of a refused request: "{code}:{error}", or
// "{error} (HTTP {status})"; "云端编译被拒绝" when the body names no error.
// The service's code and error are shown without control characters and
// cut to a few hundred bytes.
std::string refusal_message(long status, std::string_view body);

// request_cloud_compile against a given endpoint.
CloudCompileResponse request_cloud_compile(std::string skeleton, const std::string& title,
                                           const ThinConvertOptions& options, const CloudEndpoint& endpoint);

}  // namespace tevlo::convert::detail
