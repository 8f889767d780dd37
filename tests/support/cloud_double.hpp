#pragma once
// A stand-in for the cloud compile service: a small HTTP server on
// 127.0.0.1 (ephemeral port) that records every request it receives
// (headers, multipart parts, the unzipped skeleton) and answers as the test
// scripts it. By default it answers with an echo page holding one asset slot
// per medium of the skeleton's manifest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert/detail/cloud_endpoint.hpp"

namespace tevlo::testing {

struct CloudPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string data;
};

struct CloudRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;                                          // raw (de-chunked) body
    std::vector<CloudPart> parts;                              // multipart parts in order
    // The skeleton part unzipped: entry names and contents in archive order.
    std::vector<std::pair<std::string, std::string>> skeleton_entries;
    std::string skeleton_error;  // why the skeleton could not be unzipped, if so

    std::optional<std::string> header(const std::string& lower_name) const;
    const CloudPart* part(const std::string& name) const;
    // Text of a part; empty when absent.
    std::string field(const std::string& name) const;
    const std::string* skeleton_entry(const std::string& name) const;
    // The parsed manifest entry (an object); null when absent.
    nlohmann::json manifest() const;
};

struct CloudReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers
    // Wait this long before sending anything.
    std::chrono::milliseconds delay_before_headers{0};
    // Send the status, the headers and the first half of the body, then wait
    // this long before the rest.
    std::chrono::milliseconds delay_in_body{0};
    // A body made while it is sent, never held whole (in place of `body`):
    // `streamed_bytes` bytes, `body_piece(offset)` giving the piece that
    // starts at `offset` (never empty before the end).
    std::uint64_t streamed_bytes = 0;
    std::function<std::string(std::uint64_t offset)> body_piece;
    // No Content-Length: the body ends where the connection does.
    bool no_length = false;
};

class CloudDouble {
public:
    using Script = std::function<CloudReply(const CloudRequest&)>;

    CloudDouble();  // echo script
    explicit CloudDouble(Script script);
    ~CloudDouble();
    CloudDouble(const CloudDouble&) = delete;
    CloudDouble& operator=(const CloudDouble&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    void set_script(Script script);
    std::vector<CloudRequest> requests() const;
    std::size_t request_count() const;
    // Bytes of reply bodies sent so far (streamed ones as they go).
    std::uint64_t body_bytes_sent() const;
    CloudRequest last_request() const;  // throws when nothing was received

    // The echo answer: the page pieces below, meta from the skeleton (title
    // field, 960 x 540, number of ppt/slides/slideN.xml parts) and one slot
    // per manifest member in name order: id "s{n}", zip_path = the name,
    // asset_key = "k:" + the name, ext = the manifest's ext, kind "media".
    static CloudReply echo(const CloudRequest& request);
    static std::string echo_body(const CloudRequest& request);
    static constexpr const char* kHeadPrefix = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">";
    static constexpr const char* kPackedScript = "<script>/*player*/</script>";
    static constexpr const char* kFontsHtml = "<style>/*fonts*/</style></head><body>";
    static constexpr const char* kBodySuffix = "</body></html>";

    // A script that always answers `status` with `body`.
    static Script answer(int status, std::string body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Points the conversion client at a double for the lifetime of this object
// (and restores the built-in endpoint afterwards). Needs tevlo_convert.
class UseCloudDouble {
public:
    explicit UseCloudDouble(const CloudDouble& d, unsigned timeout_seconds = 180) {
        convert::detail::set_cloud_endpoint_for_testing(convert::detail::CloudEndpoint{d.base_url(), timeout_seconds});
    }
    ~UseCloudDouble() { convert::detail::set_cloud_endpoint_for_testing(std::nullopt); }
    UseCloudDouble(const UseCloudDouble&) = delete;
    UseCloudDouble& operator=(const UseCloudDouble&) = delete;
};

// Stands for a build without a compile service for the lifetime of this
// object (whatever the build names), then puts back the endpoint that was
// in force. Needs tevlo_convert.
class NoCompileService {
public:
    NoCompileService() : before_(convert::detail::cloud_endpoint()) {
        convert::detail::set_cloud_endpoint_for_testing(convert::detail::CloudEndpoint{"", before_.timeout_seconds});
    }
    ~NoCompileService() { convert::detail::set_cloud_endpoint_for_testing(before_); }
    NoCompileService(const NoCompileService&) = delete;
    NoCompileService& operator=(const NoCompileService&) = delete;

private:
    convert::detail::CloudEndpoint before_;
};

}  // namespace tevlo::testing
