/*
 * Sends a deck's skeleton zip with its title and options to the compile service as one blocking
 * multipart POST, and turns the answer into a CloudCompileResponse or an Error. The public call
 * takes a snapshot of the endpoint, build_form lays out the parts, and ThinHttpClient runs the
 * transfer while its Transfer callbacks collect status, headers and body within time and size
 * limits. A 2xx body then streams through ReplyReader into the response's records; with another
 * status, RefusalReader picks out what the error message shows. Requests share the endpoint
 * override, read under a mutex, and libcurl's one-time global setup.
 */
#include "convert/cloud.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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
// Applied twice by the client, once up to the end of the headers and once for the body, so one
// request may last about 360 seconds in all.
constexpr unsigned kCompileTimeoutSeconds = 180;

// ---------------------------------------------------------------------------
// Endpoint

std::mutex g_endpoint_mutex;
// Read and written under g_endpoint_mutex. While it is empty, cloud_endpoint() falls back to the
// base URL set at build time.
std::optional<detail::CloudEndpoint> g_endpoint_override;

// ---------------------------------------------------------------------------
// The reply reader. The body goes through the JSON reader once, as a stream
// of events, straight into the reply's records: a value the program never
// uses (under an unknown key, a slot's `id` and `kind`) is checked where its
// type is fixed and dropped at once, so the cost of reading a reply is the
// texts it keeps, whatever else the body holds. What is kept is counted
// against the same bound as the body.

// Deeper documents are refused: the reply has three levels.
constexpr std::size_t kMaxJsonDepth = 512;
// The deck's numbers as the service gives them back: a package holds far
// fewer slides than this, and a side is a positive length in any unit the
// service may use.
constexpr std::uint64_t kMaxSlideCount = 100000;
constexpr double kMaxSlideSide = 1e8;
// Texts of the service as a message shows them: the JSON reader's message
// (which quotes the text it stopped at), a refusal's code and error.
constexpr std::size_t kShownMessageBytes = 300;
constexpr std::size_t kShownRefusalBytes = 300;
// A refusal's body is read for its code and error only.
constexpr std::uint64_t kMaxRefusalBytes = 1 << 20;

// The shift divides by 1048576 and rounds down: a limit of 1 << 20 shows as 1 MB, and one and a
// half times that also shows as 1 MB.
std::string reply_too_large(std::uint64_t limit) {
    return fmt::format("the reply is larger than the {} MB allowed", limit >> 20);
}

// One JSON scalar as the reader's events give it.
struct Scalar {
    enum class Kind { Null, Bool, Int, UInt, Float, String };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    // Borrowed from the JSON reader and valid only during the event that delivers it. It is not
    // const, so that scalar() can move the text out rather than copy it.
    std::string* s = nullptr;
};

// Words a value for an "invalid type" message. Numbers and booleans are quoted, but a string is
// only named as such, so a long text from the reply does not end up in the error.
std::string describe(const Scalar& v) {
    switch (v.kind) {
        case Scalar::Kind::Null: return "null";
        case Scalar::Kind::Bool: return fmt::format("boolean `{}`", v.b);
        case Scalar::Kind::Int: return fmt::format("integer `{}`", v.i);
        case Scalar::Kind::UInt: return fmt::format("integer `{}`", v.u);
        case Scalar::Kind::Float: return fmt::format("floating point `{}`", v.f);
        case Scalar::Kind::String: return "a string";
    }
    return "a value";
}

// Being noreturn matters to the callers: switch cases that end in this call do not fall through
// into the next one, and the slide side in scalar() is always assigned before it is used.
[[noreturn]] void invalid_type(std::string_view found, std::string_view expected) {
    throw Error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Where a value goes.
struct Dest {
    // Response, Meta and Slot are records that open a frame, SlotList is the array holding the
    // slots, and the rest are single values. The pointer that belongs to the kind is the one set.
    // A default Dest means skip.
    enum class Kind { Skip, Response, Meta, Slot, SlotList, Text, OptText, Side, Count };
    Kind kind = Kind::Skip;
    std::string* text = nullptr;  // Text: where it is kept (none: checked, then dropped)
    std::optional<std::string>* opt = nullptr;
    double* side = nullptr;
    std::uint64_t* count = nullptr;
    std::string_view name;  // the field, for range errors
};

// `fields` and `optional` run in parallel. The position of a name is also the number field_dest()
// switches on and the place of the value when a record comes as an array, so a reordering here
// must be matched there.
struct RecordShape {
    std::string_view name;
    std::vector<std::string_view> fields;
    std::vector<bool> optional;
};

// Meant for the three record kinds; any kind other than Response or Meta gets the slot's shape.
// The tables are built on first use and then shared, so the returned reference stays valid.
const RecordShape& shape_of(Dest::Kind k) {
    static const RecordShape response{
        "CloudCompileResponse",
        {"meta", "packed_script_tag", "head_prefix", "fonts_html", "body_suffix", "asset_slots"},
        {false, true, false, false, false, false}};
    static const RecordShape meta{
        "CloudCompileMeta", {"title", "slide_width", "slide_height", "slide_count"}, {false, false, false, false}};
    static const RecordShape slot{
        "CloudAssetSlot", {"id", "zip_path", "asset_key", "ext", "kind"}, {false, false, false, false, false}};
    return k == Dest::Kind::Response ? response : k == Dest::Kind::Meta ? meta : slot;
}

// Handler for nlohmann's SAX parser. Each container being kept has a frame on stack_, while one
// being dropped is only counted in skipping_. Handlers return true to go on and report trouble by
// throwing Error, which passes out through the parser, so a half-filled reply_ is not handed out
// on failure.
class ReplyReader {
public:
    using json = nlohmann::json;

    explicit ReplyReader(std::uint64_t keep_limit) : keep_limit_(keep_limit) {}

    // Moves the reply out, so call it once, after the parse has returned without throwing.
    CloudCompileResponse take() { return std::move(reply_); }

    bool null() { return scalar(Scalar{}); }
    bool boolean(bool v) {
        Scalar s;
        s.kind = Scalar::Kind::Bool;
        s.b = v;
        return scalar(s);
    }
    bool number_integer(json::number_integer_t v) {
        Scalar s;
        s.kind = Scalar::Kind::Int;
        s.i = v;
        return scalar(s);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Scalar s;
        s.kind = Scalar::Kind::UInt;
        s.u = v;
        return scalar(s);
    }
    // The second argument is the number as written in the text; the converted value is enough
    // here.
    bool number_float(json::number_float_t v, const json::string_t&) {
        Scalar s;
        s.kind = Scalar::Kind::Float;
        s.f = v;
        return scalar(s);
    }
    bool string(json::string_t& v) {
        Scalar s;
        s.kind = Scalar::Kind::String;
        s.s = &v;
        return scalar(s);
    }
    // JSON text has no binary values, so this event does not occur for it; the parser's interface
    // still requires the handler.
    bool binary(json::binary_t&) { return scalar(Scalar{}); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Notes which field the coming value belongs to. With nothing being skipped, the top frame is
    // a record opened as an object, since slot lists are arrays and arrays have no keys. A known
    // name met twice is refused, while unknown names may repeat freely.
    bool key(json::string_t& k) {
        if (skipping_ > 0) return true;
        Frame& f = stack_.back();
        const RecordShape& shape = shape_of(f.kind);
        f.field = -1;  // not a field of this record: its value is skipped whatever it holds
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.fields[i] != k) continue;
            if (f.seen[i]) throw Error(fmt::format("duplicate field `{}`", shape.fields[i]));
            f.seen[i] = true;
            f.field = static_cast<int>(i);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        std::string_view s = ex.what();
        if (!s.empty() && s[0] == '[') {
            const auto close = s.find("] ");
            if (close != std::string_view::npos) s.remove_prefix(close + 2);
        }
        // Throwing here means a syntax error does not come back as a false result from sax_parse,
        // which is why parse_cloud_compile_response() need not look at that result.
        throw Error(text::shown_text(s, kShownMessageBytes));
    }

private:
    // One open container whose content is kept. A record may arrive as an object, tracked by
    // `field` and `seen`, or as an array of its fields in shape order, tracked by `index`.
    struct Frame {
        Dest::Kind kind;
        bool array;
        std::size_t index = 0;    // elements so far (arrays)
        int field = -1;           // the field whose value comes next (objects)
        std::vector<bool> seen;   // fields met (objects)
    };

    // Adds to the running total before the caller stores anything, so the text that passes the
    // limit is refused rather than kept. A total exactly at the limit is still allowed.
    void keep(std::uint64_t bytes) {
        kept_ += bytes;
        if (kept_ > keep_limit_) throw Error(reply_too_large(keep_limit_));
    }

    // Maps a field's position in its record's shape to the place that stores it. For example,
    // position 2 of a slot is `asset_key`, and position 2 of the meta record is `slide_height`.
    Dest field_dest(Dest::Kind record, std::size_t field) {
        Dest d;
        if (record == Dest::Kind::Response) {
            switch (field) {
                case 0: d.kind = Dest::Kind::Meta; break;
                case 1: d.kind = Dest::Kind::OptText; d.opt = &reply_.packed_script_tag; break;
                case 2: d.kind = Dest::Kind::Text; d.text = &reply_.head_prefix; break;
                case 3: d.kind = Dest::Kind::Text; d.text = &reply_.fonts_html; break;
                case 4: d.kind = Dest::Kind::Text; d.text = &reply_.body_suffix; break;
                default: d.kind = Dest::Kind::SlotList; break;
            }
        } else if (record == Dest::Kind::Meta) {
            switch (field) {
                case 0: d.kind = Dest::Kind::Text; d.text = &reply_.meta.title; break;
                case 1: d.kind = Dest::Kind::Side; d.side = &reply_.meta.slide_width; d.name = "slide_width"; break;
                case 2: d.kind = Dest::Kind::Side; d.side = &reply_.meta.slide_height; d.name = "slide_height"; break;
                default: d.kind = Dest::Kind::Count; d.count = &reply_.meta.slide_count; d.name = "slide_count"; break;
            }
        } else {
            // The slot being read is the last one, because open() appends it before its fields
            // arrive and slots do not nest. The pointers taken here are used within the same
            // event, before another append could move the slots.
            CloudAssetSlot& slot = reply_.asset_slots.back();
            d.kind = Dest::Kind::Text;  // `id` and `kind` are checked and dropped
            if (field == 1) d.text = &slot.zip_path;
            else if (field == 2) d.text = &slot.asset_key;
            else if (field == 3) d.text = &slot.ext;
        }
        return d;
    }

    // Where the next value goes.
    Dest next_dest() {
        // No open frame means this is the document's top value, which has to be the response
        // record itself.
        if (stack_.empty()) {
            Dest d;
            d.kind = Dest::Kind::Response;
            return d;
        }
        // From here on the call changes the frame: it advances an array's index or uses up the
        // pending field. It must therefore run exactly once for each value that is not inside a
        // skipped one.
        Frame& f = stack_.back();
        if (f.kind == Dest::Kind::SlotList) {
            ++f.index;
            Dest d;
            d.kind = Dest::Kind::Slot;
            return d;
        }
        std::size_t field;
        if (f.array) {
            field = f.index++;
            if (field >= shape_of(f.kind).fields.size()) return Dest{};  // counted, refused at the end
        } else {
            // The last key was not a field of this record, so its value is dropped.
            if (f.field < 0) return Dest{};
            field = static_cast<std::size_t>(f.field);
            f.field = -1;
        }
        return field_dest(f.kind, field);
    }

    // Starts an object or array. Inside a skipped value only the depth grows; otherwise the
    // destination decides whether a frame is pushed, skipping begins, or the type is refused.
    bool open(bool array) {
        // Kept and skipped levels count together, before the new one is added: 512 nested
        // containers pass and the 513th is refused, even under an unknown key.
        if (stack_.size() + skipping_ >= kMaxJsonDepth) throw Error("JSON nesting too deep");
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        const Dest d = next_dest();
        const std::string_view found = array ? "a sequence" : "a map";
        switch (d.kind) {
            // Begins a skipped value at depth 1. Nested opens raise the count and closes lower it,
            // so it reaches 0 exactly at the matching end, and stack_ stays untouched meanwhile.
            case Dest::Kind::Skip: skipping_ = 1; return true;
            case Dest::Kind::Response:
            case Dest::Kind::Meta:
            case Dest::Kind::Slot: {
                Frame f{d.kind, array};
                f.seen.assign(shape_of(d.kind).fields.size(), false);
                if (d.kind == Dest::Kind::Slot) {
                    // Charges the record itself as well as its texts. Otherwise a list of very
                    // many slots with empty strings would use memory without counting against the
                    // limit.
                    keep(sizeof(CloudAssetSlot));
                    reply_.asset_slots.emplace_back();
                }
                stack_.push_back(std::move(f));
                return true;
            }
            case Dest::Kind::SlotList:
                if (!array) invalid_type(found, "a sequence");
                stack_.push_back(Frame{d.kind, true});
                return true;
            case Dest::Kind::Text:
            case Dest::Kind::OptText: invalid_type(found, "a string");
            case Dest::Kind::Side: invalid_type(found, "f64");
            case Dest::Kind::Count: invalid_type(found, "u64");
        }
        return true;
    }

    // Ends the innermost container. A record is checked for completeness only here, once all its
    // values have been seen.
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        const Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.kind == Dest::Kind::SlotList) return true;
        const RecordShape& shape = shape_of(f.kind);
        const std::size_t count = shape.fields.size();
        // In array form the length must match exactly, and optional fields count too. A meta
        // record of ["T", 960, 540, 12] has index 4 and passes; without the 12 it fails with
        // "invalid length 3, expected struct CloudCompileMeta with 4 elements".
        if (f.array) {
            if (f.index < count) {
                throw Error(fmt::format("invalid length {}, expected struct {} with {} elements", f.index, shape.name,
                                        count));
            }
            if (f.index > count) throw Error(fmt::format("invalid length {}, expected fewer elements in array", f.index));
            return true;
        }
        // In object form only `packed_script_tag` may be left out, in which case it keeps its
        // empty optional.
        for (std::size_t i = 0; i < count; ++i) {
            if (!f.seen[i] && !shape.optional[i]) throw Error(fmt::format("missing field `{}`", shape.fields[i]));
        }
        return true;
    }

    // Checks one simple value against its destination and stores it. The type check comes first,
    // then the size or range check, and the store last.
    bool scalar(const Scalar& v) {
        if (skipping_ > 0) return true;
        const Dest d = next_dest();
        switch (d.kind) {
            case Dest::Kind::Skip: return true;
            case Dest::Kind::Response:
            case Dest::Kind::Meta:
            case Dest::Kind::Slot: invalid_type(describe(v), fmt::format("struct {}", shape_of(d.kind).name));
            case Dest::Kind::SlotList: invalid_type(describe(v), "a sequence");
            case Dest::Kind::OptText:
                // An explicit null is accepted and gives the same result as a missing key. Plain
                // Text fields refuse null.
                if (v.kind == Scalar::Kind::Null) {
                    d.opt->reset();
                    return true;
                }
                if (v.kind != Scalar::Kind::String) invalid_type(describe(v), "a string");
                keep(v.s->size());
                *d.opt = std::move(*v.s);
                return true;
            case Dest::Kind::Text:
                if (v.kind != Scalar::Kind::String) invalid_type(describe(v), "a string");
                // A null target marks a slot's `id` or `kind`: it had to be a string, but is
                // neither stored nor counted against the limit.
                if (d.text != nullptr) {
                    keep(v.s->size());
                    *d.text = std::move(*v.s);
                }
                return true;
            // Whole and fractional numbers are both fine, so 960 and 960.5 pass, while 0, -5 and
            // anything above the maximum are refused with the field's name.
            case Dest::Kind::Side: {
                double x;
                if (v.kind == Scalar::Kind::Int) x = static_cast<double>(v.i);
                else if (v.kind == Scalar::Kind::UInt) x = static_cast<double>(v.u);
                else if (v.kind == Scalar::Kind::Float) x = v.f;
                else invalid_type(describe(v), "f64");
                if (!(std::isfinite(x) && x > 0 && x <= kMaxSlideSide)) {
                    throw Error(fmt::format("invalid value: {} `{}`, expected a number above 0 and at most {}", d.name,
                                            x, kMaxSlideSide));
                }
                *d.side = x;
                return true;
            }
            case Dest::Kind::Count:
                // The JSON reader reports integers without a minus sign as unsigned, so this
                // branch catches negative ones such as -1. A count written as 12.0 is a float and
                // fails on the next line.
                if (v.kind == Scalar::Kind::Int) throw Error(fmt::format("invalid value: integer `{}`, expected u64", v.i));
                if (v.kind != Scalar::Kind::UInt) invalid_type(describe(v), "u64");
                if (v.u > kMaxSlideCount) {
                    throw Error(fmt::format("invalid value: {} `{}`, expected at most {}", d.name, v.u, kMaxSlideCount));
                }
                *d.count = v.u;
                return true;
        }
        return true;
    }

    CloudCompileResponse reply_;
    // Outermost container first. While skipping_ is above 0, the top frame is the record that
    // holds the skipped value.
    std::vector<Frame> stack_;
    std::size_t skipping_ = 0;  // depth inside a value being skipped
    std::uint64_t kept_ = 0;
    std::uint64_t keep_limit_;
};

// The two members of a refusal body that matter, "code" and "error", each
// only when it is a string (a later member of the same name wins, as in any
// JSON object). A body that is no JSON gives neither.
class RefusalReader {
public:
    using json = nlohmann::json;
    // Meaningful only if the parse succeeded; a body that breaks off later may already have filled
    // them, so refusal_message() checks the parse result first.
    std::optional<std::string> code, error;

    bool null() { return value(nullptr); }
    bool boolean(bool) { return value(nullptr); }
    bool number_integer(json::number_integer_t) { return value(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr); }
    bool string(json::string_t& v) { return value(&v); }
    bool binary(json::binary_t&) { return value(nullptr); }
    // The value is reported before the depth grows, so an object given as "code" or "error" counts
    // as a non-string and clears that member.
    bool start_object(std::size_t) {
        if (depth_ == 0) top_object_ = true;
        value(nullptr);
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) {
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_object() { return --depth_, true; }
    bool end_array() { return --depth_, true; }
    // Only keys directly in a top-level object count. In {"error": {"code": "x"}} the inner key is
    // met at depth 2 and ignored, and `error` stays empty because its value is no string.
    bool key(json::string_t& k) {
        target_ = nullptr;
        if (depth_ == 1 && top_object_) target_ = k == "code" ? &code : k == "error" ? &error : nullptr;
        return true;
    }
    // Returning false ends the parse and makes sax_parse return false, unlike ReplyReader, which
    // throws.
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    // Takes a string, or null for any other kind of value, and stores or clears the pending
    // member. The target is then forgotten so that it applies to one value only.
    bool value(std::string* s) {
        if (depth_ == 1 && target_ != nullptr) {
            if (s != nullptr) *target_ = std::move(*s);
            else target_->reset();
        }
        target_ = nullptr;
        return true;
    }
    std::size_t depth_ = 0;
    bool top_object_ = false;
    std::optional<std::string>* target_ = nullptr;
};

// ---------------------------------------------------------------------------
// HTTP client

struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

// Exists once the final status and headers are in. If `body_error` is set, `body` may be partial
// and must not be parsed.
struct HttpReply {
    long status = 0;
    std::string body;
    std::optional<std::string> body_error;  // the body could not be read whole
};

// Not every libcurl build lets threads race through the global setup, so it runs once per process,
// before the first handle is created.
void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A blocking client with the User-Agent of the thin client and a time limit
// in whole seconds. The limit bounds sending the request and receiving the
// reply's status and headers; reading the body then gets a limit of the
// same length of its own. A 2xx body longer than `max_body_bytes`, and a
// refusal's body longer than kMaxRefusalBytes, is not read: a declared
// length over the bound stops the transfer at the headers, the bytes of a
// body without one as soon as they pass it.
class ThinHttpClient {
public:
    ThinHttpClient(unsigned timeout_seconds, std::uint64_t max_body_bytes)
        : limit_(std::chrono::seconds(timeout_seconds)), max_body_bytes_(max_body_bytes) {
        curl_global_once();
        curl_ = curl_easy_init();
        if (curl_ == nullptr) throw Error("failed to create the HTTP client");
        set(CURLOPT_USERAGENT, kUserAgent);
    }
    ~ThinHttpClient() {
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
    }
    // The object owns its curl handle, and a copy would clean up the same handle a second time.
    ThinHttpClient(const ThinHttpClient&) = delete;
    ThinHttpClient& operator=(const ThinHttpClient&) = delete;

    // Throws tevlo::Error (the client's error) when the request cannot be
    // sent or no final status with its headers arrives in time.
    HttpReply post_multipart(const std::string& url, const std::vector<MultipartPart>& form) {
        // Tied to curl_ and freed on every way out, including a throwing check(). curl_mime_data
        // copies its bytes, so the form's contents exist twice while the request runs.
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

        // The handle keeps plain pointers to this object, to errbuf and to the form, all of which
        // end with this call. Each call therefore sets them again before performing.
        Transfer t;
        t.limit = limit_;
        t.max_body_bytes = max_body_bytes_;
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

        // Blocks until the transfer ends, with the callbacks running on this thread. Redirects are
        // not followed by default, so a 3xx answer comes back as the final status and is treated
        // as a refusal.
        const CURLcode rc = curl_easy_perform(curl_);
        std::string detail;
        if (rc != CURLE_OK) {
            // A callback that stops the transfer shows up in rc only as a general write or abort
            // error, so the flags it left behind are asked first to name the real cause.
            if (t.too_large) {
                detail = reply_too_large(t.body_bound());
            } else if (t.timed_out) {
                detail = fmt::format("operation timed out after {} seconds", limit_.count());
            } else {
                detail = errbuf[0] != '\0' ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf)
                                           : std::string(curl_easy_strerror(rc));
            }
        }
        // Failing before the headers are complete means there is no reply, so this throws. Later
        // failures are returned with the status, which lets a refusal still be reported by its
        // code.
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
    // State of one request, passed to the static callbacks as their user pointer. The clock runs
    // from `start` until the headers are done and from `headers_at` after that.
    struct Transfer {
        std::chrono::seconds limit{0};
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point headers_at;
        std::uint64_t max_body_bytes = 0;
        long status = 0;
        bool headers_done = false;
        bool timed_out = false;
        bool too_large = false;
        bool length_known = false;
        std::string body;

        // Depends on the status line already read, so it is meaningful only once a final status is
        // known.
        std::uint64_t body_bound() const {
            return status >= 200 && status <= 299 ? max_body_bytes : kMaxRefusalBytes;
        }

        // Called once per header line, line ending included. Any return value other than the
        // line's size makes libcurl stop.
        static size_t on_header(char* data, size_t size, size_t n, void* user) {
            auto* t = static_cast<Transfer*>(user);
            const std::string_view line(data, size * n);
            if (line.starts_with("HTTP/")) {
                // "HTTP/1.1 200 OK": a new status line (1xx replies come first).
                const auto sp = line.find(' ');
                long code = 0;
                if (sp != std::string_view::npos) {
                    for (std::size_t k = sp + 1; k < line.size() && line[k] >= '0' && line[k] <= '9'; ++k) {
                        // Reads the digits after the first space, so "HTTP/1.1 200 OK" gives 200.
                        // Stopping above 999 keeps a long run of digits from overflowing; with no
                        // digits the code stays 0, which does not count as a final status.
                        code = code * 10 + (line[k] - '0');
                        if (code > 999) break;
                    }
                }
                t->status = code;
                // A length declared by an earlier interim reply must not be taken for this one's.
                t->length_known = false;
            } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
                t->headers_done = true;
                t->headers_at = std::chrono::steady_clock::now();
                // Room for the longest body allowed, in one piece: its pages
                // cost memory only as the body fills them, and the body is
                // never copied to grow.
                if (!t->length_known) t->body.reserve(static_cast<std::size_t>(t->body_bound()));
            } else if (t->status >= 200 && line.size() > 15 && text::iequals_ascii(line.substr(0, 15), "content-length:")) {
                // Cuts off the 15 characters of the name and colon, then the line ending:
                // "Content-Length: 2048" leaves 2048 after trimming. A value that is no decimal
                // number leaves the length unknown, and on_body() enforces the bound instead.
                std::string_view value = line.substr(15);
                while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
                const auto length = text::parse_decimal_u64(text::trim_ows(value));
                if (length && *length > t->body_bound()) {
                    // Refused before a byte of the body is read.
                    t->too_large = true;
                    // Marks the reply as received although the transfer is about to be stopped, so
                    // post_multipart() returns the status with a "too large" body error instead of
                    // throwing.
                    t->headers_done = true;
                    t->headers_at = std::chrono::steady_clock::now();
                    return 0;  // aborts the transfer
                }
                if (length) {
                    t->length_known = true;
                    t->body.reserve(static_cast<std::size_t>(*length));
                }
            }
            return size * n;
        }
        static size_t on_body(char* data, size_t size, size_t n, void* user) {
            auto* t = static_cast<Transfer*>(user);
            // Checked before appending, so the stored body does not exceed the bound; a body of
            // exactly that size passes.
            if (t->body.size() + size * n > t->body_bound()) {
                t->too_large = true;
                return 0;  // aborts the transfer
            }
            t->body.append(data, size * n);
            return size * n;
        }
        // libcurl calls this about once a second even when no data moves, so a stalled connection
        // is also stopped, though possibly slightly after the limit.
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

    // curl_easy_setopt is variadic and converts nothing, so the argument must already have the
    // type the option reads: 1L rather than 1, and c_str() rather than a std::string.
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
    std::uint64_t max_body_bytes_;
};

std::unique_ptr<ThinHttpClient> build_thin_http_client(unsigned timeout_seconds, std::uint64_t max_body_bytes) {
    return std::make_unique<ThinHttpClient>(timeout_seconds, max_body_bytes);
}

// Takes the skeleton by value and moves it into the form, which avoids another copy of the zip.
// The flags travel as the texts "1" and "0".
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
    // The trimmed text only decides whether the part is sent: a watermark of blanks is left out,
    // while any other goes out as given, outer spaces included.
    if (options.watermark && !text::trim_unicode_space(*options.watermark).empty()) {
        form.push_back({"watermark", *options.watermark, std::nullopt, std::nullopt});
    }
    return form;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string cloud_compile_base_url() { return TEVLO_CLOUD_COMPILE_BASE_URL; }

// Asks the endpoint in force rather than the build's URL, so an override can switch the service on
// or off.
bool cloud_compile_configured() { return !detail::cloud_endpoint().base_url.empty(); }

std::string no_compile_service_message() {
    return "本版本未配置云端编译服务，无法生成 HTML5 / PDF (this build has no cloud compile service; "
           "set TEVLO_CLOUD_COMPILE_BASE_URL when building)";
}

void require_cloud_compile() {
    if (!cloud_compile_configured()) throw Error(no_compile_service_message());
}

namespace detail {

// Returns a copy made under the lock, so a request keeps the endpoint it started with even if the
// override changes meanwhile.
CloudEndpoint cloud_endpoint() {
    std::lock_guard lock(g_endpoint_mutex);
    if (g_endpoint_override) return *g_endpoint_override;
    return CloudEndpoint{cloud_compile_base_url(), kCompileTimeoutSeconds};
}

void set_cloud_endpoint_for_testing(std::optional<CloudEndpoint> endpoint) {
    std::lock_guard lock(g_endpoint_mutex);
    g_endpoint_override = std::move(endpoint);
}

CloudCompileResponse parse_cloud_compile_response(std::string_view body, std::uint64_t keep_limit) {
    ReplyReader reader(keep_limit);
    // The final true is strict mode: anything but white space after the document is an error. An
    // empty body is an error too.
    nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
    return reader.take();
}

// Builds the text for a refused request. Code "quota" with error "limit reached" gives
// "quota:limit reached"; without a code the HTTP status is added, as in "limit reached (HTTP
// 403)". A missing error is replaced by a fixed text.
std::string refusal_message(long status, std::string_view body) {
    RefusalReader reader;
    const bool read = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
    const std::string code = read && reader.code ? text::shown_text(*reader.code, kShownRefusalBytes) : std::string();
    const std::string message =
        read && reader.error ? text::shown_text(*reader.error, kShownRefusalBytes) : std::string("云端编译被拒绝");
    if (!code.empty()) return fmt::format("{}:{}", code, message);
    return fmt::format("{} (HTTP {})", message, status);
}

CloudCompileResponse request_cloud_compile(std::string skeleton, const std::string& title,
                                           const ThinConvertOptions& options, const CloudEndpoint& endpoint) {
    // Without a service the URL would be a bare path: nothing is sent.
    if (endpoint.base_url.empty()) throw Error(no_compile_service_message());
    std::vector<MultipartPart> form = build_form(std::move(skeleton), title, options);
    auto client = build_thin_http_client(endpoint.timeout_seconds, endpoint.max_reply_bytes);
    // The base is joined as given, so one that ends in a slash produces two in a row.
    const std::string url = fmt::format("{}/api/v1/cloud/compile", endpoint.base_url);

    HttpReply reply;
    try {
        reply = client->post_multipart(url, form);
    } catch (const Error& e) {
        throw Error::wrap("连接云端核心编译服务失败", e);
    }
    // The sent skeleton and the curl handle are no longer needed; releasing them before parsing
    // keeps them from adding to the memory the reply takes.
    form.clear();
    client.reset();

    if (reply.status >= 200 && reply.status <= 299) {
        // A 2xx body that was cut short is not parsed, and the transfer's own error is reported as
        // the cause.
        if (reply.body_error) {
            throw Error("解析云端编译响应失败", {"error decoding response body", *reply.body_error});
        }
        try {
            return parse_cloud_compile_response(reply.body, endpoint.max_reply_bytes);
        } catch (const Error& e) {
            throw Error("解析云端编译响应失败", {"error decoding response body", e.message()});
        }
    }
    // A body that could not be read counts as an empty object.
    throw Error(refusal_message(reply.status, reply.body_error ? std::string_view() : std::string_view(reply.body)));
}

}  // namespace detail

// Fetches the endpoint once and passes it down, so the URL, the time limit and the reply bound all
// come from the same snapshot.
CloudCompileResponse request_cloud_compile(std::string skeleton, const std::string& title,
                                           const ThinConvertOptions& options) {
    return detail::request_cloud_compile(std::move(skeleton), title, options, detail::cloud_endpoint());
}

}  // namespace tevlo::convert
