#pragma once
// The strict reader of the service's reply and the refusal text, exposed
// for tests.
#include <string>
#include <string_view>

#include "convert/cloud.hpp"
#include "convert/detail/cloud_endpoint.hpp"

namespace tevlo::convert::detail {

// Parses a 2xx body. Throws tevlo::Error whose message is the JSON reader's
// (missing or duplicate field, wrong type, syntax error, trailing data).
CloudCompileResponse parse_cloud_compile_response(std::string_view body);

// The error text of a refused request: "{code}:{error}", or
// "{error} (HTTP {status})"; "云端编译被拒绝" when the body names no error.
std::string refusal_message(long status, std::string_view body);

// request_cloud_compile against a given endpoint.
CloudCompileResponse request_cloud_compile(std::string skeleton, const std::string& title,
                                           const ThinConvertOptions& options, const CloudEndpoint& endpoint);

}  // namespace tevlo::convert::detail
