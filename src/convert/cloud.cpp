#include "convert/cloud.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "convert/detail/cloud_endpoint.hpp"
#include "convert/detail/cloud_reply.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

#ifndef TEVLO_CLOUD_COMPILE_BASE_URL
#define TEVLO_CLOUD_COMPILE_BASE_URL ""
#endif

namespace tevlo::convert {

namespace {

constexpr const char* kUserAgent = "Brimsel-ThinClient/0.1.0";
constexpr unsigned kCompileTimeoutSeconds = 180;

// ---------------------------------------------------------------------------
// Endpoint

std::mutex g_endpoint_mutex;
std::optional<detail::CloudEndpoint> g_endpoint_override;

// ---------------------------------------------------------------------------
// A small JSON tree that keeps every member of an object, duplicates
// included, in document order, so that the reply reader can reject a field
// given twice.

struct JNode {
    enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    std::string str;              // String value
    std::string key;              // member name when this node is an object member
    std::vector<JNode> children;  // Array elements or Object members
};

// Deeper documents are refused: the reply has three levels; the bound keeps
// a hostile body from exhausting the stack when the tree is walked or freed.
constexpr std::size_t kMaxJsonDepth = 512;

class TreeBuilder {
public:
    using json = nlohmann::json;
    JNode root;

    bool null() { return put(JNode{}); }
    bool boolean(bool v) {
        JNode n;
        n.kind = JNode::Kind::Bool;
        n.b = v;
        return put(std::move(n));
    }
    bool number_integer(json::number_integer_t v) {
        JNode n;
        n.kind = JNode::Kind::Int;
        n.i = v;
        return put(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        JNode n;
        n.kind = JNode::Kind::UInt;
        n.u = v;
        return put(std::move(n));
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        JNode n;
        n.kind = JNode::Kind::Float;
        n.f = v;
        return put(std::move(n));
    }
    bool string(json::string_t& v) {
        JNode n;
        n.kind = JNode::Kind::String;
        n.str = std::move(v);
        return put(std::move(n));
    }
    bool binary(json::binary_t&) { return put(JNode{}); }
    bool start_object(std::size_t) { return open(JNode::Kind::Object); }
    bool key(json::string_t& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JNode::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
        throw Error(strip_prefix(ex.what()));
    }

private:
    std::vector<JNode*> stack_;
    std::string pending_key_;
    bool have_root_ = false;

    static std::string strip_prefix(std::string s) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        if (!s.empty() && s[0] == '[') {
            const auto close = s.find("] ");
            if (close != std::string::npos) s.erase(0, close + 2);
        }
        return s;
    }

    JNode* place(JNode&& n) {
        if (stack_.empty()) {
            root = std::move(n);
            have_root_ = true;
            return &root;
        }
        JNode* parent = stack_.back();
        if (parent->kind == JNode::Kind::Object) n.key = std::move(pending_key_);
        parent->children.push_back(std::move(n));
        return &parent->children.back();
    }
    bool put(JNode&& n) {
        place(std::move(n));
        return true;
    }
    bool open(JNode::Kind kind) {
        if (stack_.size() >= kMaxJsonDepth) throw Error("JSON nesting too deep");
        JNode n;
        n.kind = kind;
        stack_.push_back(place(std::move(n)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

// ---------------------------------------------------------------------------
// Record readers

std::string describe(const JNode& n) {
    switch (n.kind) {
        case JNode::Kind::Null: return "null";
        case JNode::Kind::Bool: return fmt::format("boolean `{}`", n.b);
        case JNode::Kind::Int: return fmt::format("integer `{}`", n.i);
        case JNode::Kind::UInt: return fmt::format("integer `{}`", n.u);
        case JNode::Kind::Float: return fmt::format("floating point `{}`", n.f);
        case JNode::Kind::String: return "a string";
        case JNode::Kind::Array: return "a sequence";
        case JNode::Kind::Object: return "a map";
    }
    return "a value";
}

[[noreturn]] void invalid_type(const JNode& n, std::string_view expected) {
    throw Error(fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

std::string take_string(JNode& n) {
    if (n.kind != JNode::Kind::String) invalid_type(n, "a string");
    return std::move(n.str);
}

std::optional<std::string> take_optional_string(JNode& n) {
    if (n.kind == JNode::Kind::Null) return std::nullopt;
    return take_string(n);
}

double take_f64(JNode& n) {
    switch (n.kind) {
        case JNode::Kind::Int: return static_cast<double>(n.i);
        case JNode::Kind::UInt: return static_cast<double>(n.u);
        case JNode::Kind::Float: return n.f;
        default: invalid_type(n, "f64");
    }
}

std::uint64_t take_u64(JNode& n) {
    if (n.kind == JNode::Kind::UInt) return n.u;
    if (n.kind == JNode::Kind::Int) {
        throw Error(fmt::format("invalid value: integer `{}`, expected u64", n.i));
    }
    invalid_type(n, "u64");
}

// Walks one record given as an object (fields by name, unknown names
// skipped, a repeated field refused) or as an array of exactly
// `names.size()` values in field order. `take(index, node)` reads a field.
template <typename Take>
void read_record(JNode& n, std::string_view record, const std::vector<std::string_view>& names,
                 const std::vector<bool>& optional, Take&& take) {
    const std::size_t count = names.size();
    if (n.kind == JNode::Kind::Object) {
        std::vector<bool> seen(count, false);
        for (JNode& member : n.children) {
            std::size_t f = 0;
            while (f < count && names[f] != member.key) ++f;
            if (f == count) continue;  // not a field of this record: skipped whatever it holds
            if (seen[f]) throw Error(fmt::format("duplicate field `{}`", names[f]));
            seen[f] = true;
            take(f, member);
        }
        for (std::size_t f = 0; f < count; ++f) {
            if (!seen[f] && !optional[f]) throw Error(fmt::format("missing field `{}`", names[f]));
        }
        return;
    }
    if (n.kind == JNode::Kind::Array) {
        if (n.children.size() < count) {
            throw Error(fmt::format("invalid length {}, expected struct {} with {} elements", n.children.size(),
                                    record, count));
        }
        if (n.children.size() > count) {
            throw Error(fmt::format("invalid length {}, expected fewer elements in array", n.children.size()));
        }
        for (std::size_t f = 0; f < count; ++f) take(f, n.children[f]);
        return;
    }
    invalid_type(n, fmt::format("struct {}", record));
}

CloudCompileMeta read_meta(JNode& n) {
    CloudCompileMeta m;
    read_record(n, "CloudCompileMeta", {"title", "slide_width", "slide_height", "slide_count"},
                {false, false, false, false}, [&](std::size_t f, JNode& v) {
                    switch (f) {
                        case 0: m.title = take_string(v); break;
                        case 1: m.slide_width = take_f64(v); break;
                        case 2: m.slide_height = take_f64(v); break;
                        case 3: m.slide_count = take_u64(v); break;
                    }
                });
    return m;
}

CloudAssetSlot read_slot(JNode& n) {
    CloudAssetSlot s;
    read_record(n, "CloudAssetSlot", {"id", "zip_path", "asset_key", "ext", "kind"},
                {false, false, false, false, false}, [&](std::size_t f, JNode& v) {
                    switch (f) {
                        case 0: s.id = take_string(v); break;
                        case 1: s.zip_path = take_string(v); break;
                        case 2: s.asset_key = take_string(v); break;
                        case 3: s.ext = take_string(v); break;
                        case 4: s.kind = take_string(v); break;
                    }
                });
    return s;
}

std::vector<CloudAssetSlot> read_slots(JNode& n) {
    if (n.kind != JNode::Kind::Array) invalid_type(n, "a sequence");
    std::vector<CloudAssetSlot> slots;
    slots.reserve(n.children.size());
    for (JNode& c : n.children) slots.push_back(read_slot(c));
    return slots;
}

CloudCompileResponse read_response(JNode& n) {
    CloudCompileResponse r;
    read_record(n, "CloudCompileResponse",
                {"meta", "packed_script_tag", "head_prefix", "fonts_html", "body_suffix", "asset_slots"},
                {false, true, false, false, false, false}, [&](std::size_t f, JNode& v) {
                    switch (f) {
                        case 0: r.meta = read_meta(v); break;
                        case 1: r.packed_script_tag = take_optional_string(v); break;
                        case 2: r.head_prefix = take_string(v); break;
                        case 3: r.fonts_html = take_string(v); break;
                        case 4: r.body_suffix = take_string(v); break;
                        case 5: r.asset_slots = read_slots(v); break;
                    }
                });
    return r;
}

// ---------------------------------------------------------------------------
// HTTP client

struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct HttpReply {
    long status = 0;
    std::string body;
    std::optional<std::string> body_error;  // the body could not be read whole
};

void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A blocking client with the User-Agent of the thin client and a time limit
// in whole seconds. The limit bounds sending the request and receiving the
// reply's status and headers; reading the body then gets a limit of the
// same length of its own.
class ThinHttpClient {
public:
    explicit ThinHttpClient(unsigned timeout_seconds) : limit_(std::chrono::seconds(timeout_seconds)) {
        curl_global_once();
        curl_ = curl_easy_init();
        if (curl_ == nullptr) throw Error("failed to create the HTTP client");
        set(CURLOPT_USERAGENT, kUserAgent);
    }
    ~ThinHttpClient() {
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
    }
    ThinHttpClient(const ThinHttpClient&) = delete;
    ThinHttpClient& operator=(const ThinHttpClient&) = delete;

    // Throws tevlo::Error (the client's error) when the request cannot be
    // sent or no final status with its headers arrives in time.
    HttpReply post_multipart(const std::string& url, const std::vector<MultipartPart>& form) {
        std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(curl_), &curl_mime_free);
        if (!mime) throw Error("failed to build the multipart form");
        for (const MultipartPart& p : form) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            if (part == nullptr) throw Error("failed to build the multipart form");
            check(curl_mime_name(part, p.name.c_str()));
            check(curl_mime_data(part, p.data.data(), p.data.size()));
            if (p.file_name) check(curl_mime_filename(part, p.file_name->c_str()));
            if (p.content_type) check(curl_mime_type(part, p.content_type->c_str()));
        }

        Transfer t;
        t.limit = limit_;
        t.start = std::chrono::steady_clock::now();
        char errbuf[CURL_ERROR_SIZE] = {0};
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_MIMEPOST, mime.get());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        // Only the service's own status and headers count, not a proxy's.
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_ERRORBUFFER, errbuf);
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, &t);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, &t);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        set(CURLOPT_XFERINFODATA, &t);
        // Connecting is part of sending; it never gets longer than the limit.
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit_.count() * 1000));

        const CURLcode rc = curl_easy_perform(curl_);
        std::string detail;
        if (rc != CURLE_OK) {
            if (t.timed_out) {
                detail = fmt::format("operation timed out after {} seconds", limit_.count());
            } else {
                detail = errbuf[0] != '\0' ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf)
                                           : std::string(curl_easy_strerror(rc));
            }
        }
        if (!t.headers_done) {
            throw Error(rc == CURLE_OK ? std::string("no reply status received") : detail);
        }
        HttpReply reply;
        reply.status = t.status;
        reply.body = std::move(t.body);
        if (rc != CURLE_OK) reply.body_error = detail;
        return reply;
    }

private:
    struct Transfer {
        std::chrono::seconds limit{0};
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point headers_at;
        long status = 0;
        bool headers_done = false;
        bool timed_out = false;
        std::string body;

        static size_t on_header(char* data, size_t size, size_t n, void* user) {
            auto* t = static_cast<Transfer*>(user);
            const std::string_view line(data, size * n);
            if (line.starts_with("HTTP/")) {
                // "HTTP/1.1 200 OK": a new status line (1xx replies come first).
                const auto sp = line.find(' ');
                long code = 0;
                if (sp != std::string_view::npos) {
                    for (std::size_t k = sp + 1; k < line.size() && line[k] >= '0' && line[k] <= '9'; ++k) {
                        code = code * 10 + (line[k] - '0');
                        if (code > 999) break;
                    }
                }
                t->status = code;
            } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
                t->headers_done = true;
                t->headers_at = std::chrono::steady_clock::now();
            }
            return size * n;
        }
        static size_t on_body(char* data, size_t size, size_t n, void* user) {
            auto* t = static_cast<Transfer*>(user);
            t->body.append(data, size * n);
            return size * n;
        }
        static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
            auto* t = static_cast<Transfer*>(user);
            const auto now = std::chrono::steady_clock::now();
            const auto since = t->headers_done ? t->headers_at : t->start;
            if (now - since >= t->limit) {
                t->timed_out = true;
                return 1;  // aborts the transfer
            }
            return 0;
        }
    };

    template <typename V>
    void set(CURLoption opt, V value) {
        const CURLcode rc = curl_easy_setopt(curl_, opt, value);
        if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
    }
    static void check(CURLcode rc) {
        if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
    }

    CURL* curl_ = nullptr;
    std::chrono::seconds limit_;
};

std::unique_ptr<ThinHttpClient> build_thin_http_client(unsigned timeout_seconds) {
    return std::make_unique<ThinHttpClient>(timeout_seconds);
}

std::vector<MultipartPart> build_form(std::string skeleton, const std::string& title,
                                      const ThinConvertOptions& options) {
    std::vector<MultipartPart> form;
    form.push_back({"skeleton", std::move(skeleton), std::string("skeleton.zip"), std::string("application/zip")});
    form.push_back({"title", title, std::nullopt, std::nullopt});
    form.push_back({"theme", options.theme, std::nullopt, std::nullopt});
    form.push_back({"disable_media_download", options.disable_media_download ? "1" : "0", std::nullopt,
                    std::nullopt});
    form.push_back({"scorm", options.scorm ? "1" : "0", std::nullopt, std::nullopt});
    form.push_back({"redacted", "0", std::nullopt, std::nullopt});
    if (options.watermark && !text::trim_unicode_space(*options.watermark).empty()) {
        form.push_back({"watermark", *options.watermark, std::nullopt, std::nullopt});
    }
    return form;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string cloud_compile_base_url() { return TEVLO_CLOUD_COMPILE_BASE_URL; }

bool cloud_compile_configured() { return !detail::cloud_endpoint().base_url.empty(); }

std::string no_compile_service_message() {
    return "本版本未配置云端编译服务，无法生成 HTML5 / PDF (this build has no cloud compile service; "
           "set TEVLO_CLOUD_COMPILE_BASE_URL when building)";
}

void require_cloud_compile() {
    if (!cloud_compile_configured()) throw Error(no_compile_service_message());
}

namespace detail {

CloudEndpoint cloud_endpoint() {
    std::lock_guard lock(g_endpoint_mutex);
    if (g_endpoint_override) return *g_endpoint_override;
    return CloudEndpoint{cloud_compile_base_url(), kCompileTimeoutSeconds};
}

void set_cloud_endpoint_for_testing(std::optional<CloudEndpoint> endpoint) {
    std::lock_guard lock(g_endpoint_mutex);
    g_endpoint_override = std::move(endpoint);
}

CloudCompileResponse parse_cloud_compile_response(std::string_view body) {
    TreeBuilder builder;
    nlohmann::json::sax_parse(body, &builder, nlohmann::json::input_format_t::json, true);
    return read_response(builder.root);
}

std::string refusal_message(long status, std::string_view body) {
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    std::string code;
    std::string message = "云端编译被拒绝";
    if (value.is_object()) {
        const auto c = value.find("code");
        if (c != value.end() && c->is_string()) code = c->get<std::string>();
        const auto e = value.find("error");
        if (e != value.end() && e->is_string()) message = e->get<std::string>();
    }
    if (!code.empty()) return fmt::format("{}:{}", code, message);
    return fmt::format("{} (HTTP {})", message, status);
}

CloudCompileResponse request_cloud_compile(std::string skeleton, const std::string& title,
                                           const ThinConvertOptions& options, const CloudEndpoint& endpoint) {
    // Without a service the URL would be a bare path: nothing is sent.
    if (endpoint.base_url.empty()) throw Error(no_compile_service_message());
    std::vector<MultipartPart> form = build_form(std::move(skeleton), title, options);
    auto client = build_thin_http_client(endpoint.timeout_seconds);
    const std::string url = fmt::format("{}/api/v1/cloud/compile", endpoint.base_url);

    HttpReply reply;
    try {
        reply = client->post_multipart(url, form);
    } catch (const Error& e) {
        throw Error::wrap("连接云端核心编译服务失败", e);
    }
    form.clear();
    client.reset();

    if (reply.status >= 200 && reply.status <= 299) {
        if (reply.body_error) {
            throw Error("解析云端编译响应失败", {"error decoding response body", *reply.body_error});
        }
        try {
            return parse_cloud_compile_response(reply.body);
        } catch (const Error& e) {
            throw Error("解析云端编译响应失败", {"error decoding response body", e.message()});
        }
    }
    // A body that could not be read counts as an empty object.
    throw Error(refusal_message(reply.status, reply.body_error ? std::string_view() : std::string_view(reply.body)));
}

}  // namespace detail

CloudCompileResponse request_cloud_compile(std::string skeleton, const std::string& title,
                                           const ThinConvertOptions& options) {
    return detail::request_cloud_compile(std::move(skeleton), title, options, detail::cloud_endpoint());
}

}  // namespace tevlo::convert
