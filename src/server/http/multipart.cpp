#include "server/http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace tevlo::server::http {

namespace {

constexpr std::size_t buffer_size = 256 * 1024;
constexpr std::uint64_t epilogue_limit = 64 * 1024;

// Skips ahead to where a "\n--" may start: returns the first index in
// [from, end) that is not known to start no "\n--". Every delimiter starts
// with those three bytes, and in a deck's bytes they are rare, so most of
// the buffer is passed over sixteen bytes at a time.
std::size_t skip_to_dash_line(const char* base, std::size_t from, std::size_t end) {
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i dash = _mm_set1_epi8('-');
    while (from + 18 <= end) {
        const auto* p = reinterpret_cast<const __m128i*>(base + from);
        const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(p), nl);
        const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + from + 1)), dash);
        const __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + from + 2)), dash);
        const int hits = _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), c));
        if (hits) return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
        from += 16;
    }
#else
    (void)base;
    (void)end;
#endif
    return from;
}

// Splits "type; a=b; c=\"d;e\"" into the type and its parameters (names
// lower-cased). A backslash escapes only a double quote, so Windows paths in
// file names keep their backslashes.
struct HeaderValue {
    std::string value;
    std::vector<std::pair<std::string, std::string>> params;
    const std::string* param(std::string_view name) const {
        for (const auto& [n, v] : params)
            if (n == name) return &v;
        return nullptr;
    }
};

HeaderValue parse_header_value(std::string_view s) {
    HeaderValue out;
    std::size_t i = 0;
    auto skip_ows = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    const std::size_t semi = s.find(';');
    out.value = std::string(text::trim_ows(s.substr(0, semi)));
    if (semi == std::string_view::npos) return out;
    i = semi + 1;
    while (i < s.size()) {
        skip_ows();
        const std::size_t name_start = i;
        while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
        std::string name = text::ascii_lower(text::trim_ows(s.substr(name_start, i - name_start)));
        std::string value;
        if (i < s.size() && s[i] == '=') {
            ++i;
            skip_ows();
            if (i < s.size() && s[i] == '"') {
                ++i;
                while (i < s.size() && s[i] != '"') {
                    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') ++i;
                    value.push_back(s[i]);
                    ++i;
                }
                if (i < s.size()) ++i;  // closing quote
                while (i < s.size() && s[i] != ';') ++i;
            } else {
                const std::size_t v_start = i;
                while (i < s.size() && s[i] != ';') ++i;
                value = std::string(text::trim_ows(s.substr(v_start, i - v_start)));
            }
        }
        if (i < s.size() && s[i] == ';') ++i;
        if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

bool is_boundary_char(char c) {
    if (text::is_ascii_alnum(c)) return true;
    return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
    const HeaderValue v = parse_header_value(content_type);
    if (!text::iequals_ascii(v.value, "multipart/form-data")) return std::nullopt;
    const std::string* b = v.param("boundary");
    if (!b || b->empty() || b->size() > 70 || b->back() == ' ') return std::nullopt;
    if (!std::all_of(b->begin(), b->end(), is_boundary_char)) return std::nullopt;
    return *b;
}

std::string decode_part_text(std::string_view bytes, std::string_view content_type) {
    const HeaderValue v = parse_header_value(content_type);
    if (const std::string* cs = v.param("charset")) {
        const std::string lower = text::ascii_lower(*cs);
        if (lower == "iso-8859-1" || lower == "latin1" || lower == "latin-1" || lower == "us-ascii") {
            std::string out;
            out.reserve(bytes.size());
            for (char c : bytes) {
                const auto u = static_cast<unsigned char>(c);
                if (u < 0x80) {
                    out.push_back(c);
                } else {
                    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
                    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
                }
            }
            return out;
        }
    }
    return text::lossy_utf8(bytes);
}

struct MultipartReader::Impl {
    enum class State { preamble, part_body, after_delimiter, done };

    BodySource& body;
    MultipartLimits limits;
    std::string delimiter;  // "\n--" + boundary; a "\r" before it belongs to it
    std::vector<char> buf;
    std::size_t pos = 0;
    std::size_t end = 0;
    std::size_t clean_until = 0;  // no delimiter starts before this index
    bool eof = false;
    State state = State::preamble;
    std::size_t parts = 0;

    Impl(BodySource& b, std::string boundary, MultipartLimits l)
        : body(b),
          limits(l),
          delimiter("\n--" + boundary),
          buf(buffer_size + delimiter.size()) {
        // A body that starts with the delimiter line has no line break
        // before it: supply one.
        buf[0] = '\n';
        end = 1;
    }

    // Reads more of the body into the buffer; false at the end of the body.
    boost::asio::awaitable<bool> fill() {
        if (eof) co_return false;
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            end -= pos;
            clean_until = clean_until > pos ? clean_until - pos : 0;
            pos = 0;
        }
        if (end == buf.size()) co_return true;
        const std::size_t n = co_await body.read_some(std::span<char>(buf.data() + end, buf.size() - end));
        if (n == 0) {
            eof = true;
            co_return false;
        }
        end += n;
        co_return true;
    }

    // Where the delimiter starts in [pos, end), or end.
    // Every delimiter (and every partial one at the end of the buffer)
    // starts at a line feed, so the search jumps from one "\n--" to the next
    // (from one line feed to the next near the end) and remembers how far
    // the buffer is known to hold none.
    std::size_t find_delimiter() {
        const char* base = buf.data();
        const std::size_t len = delimiter.size();
        std::size_t from = skip_to_dash_line(base, std::max(pos, clean_until), end);
        while (from < end) {
            const void* nl = std::memchr(base + from, '\n', end - from);
            if (!nl) break;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
            if (end - at < len) {
                clean_until = at;
                return end;
            }
            if (std::memcmp(base + at, delimiter.data(), len) == 0) return at;
            from = skip_to_dash_line(base, at + 1, end);
        }
        clean_until = end;
        return end;
    }

    // Next piece of the current part (preamble or body): returns a view of
    // data bytes, empty at the delimiter (which is then consumed).
    boost::asio::awaitable<std::pair<const char*, std::size_t>> next_piece(std::size_t max) {
        while (true) {
            const std::size_t hit = find_delimiter();
            if (hit < end) {
                std::size_t data_end = hit;
                if (data_end > pos && buf[data_end - 1] == '\r') --data_end;
                if (data_end > pos) {
                    const std::size_t n = std::min(max, data_end - pos);
                    const char* p = buf.data() + pos;
                    pos += n;
                    co_return std::pair{p, n};
                }
                pos = hit + delimiter.size();
                state = State::after_delimiter;
                co_return std::pair{static_cast<const char*>(nullptr), std::size_t{0}};
            }
            // Keep a tail that may be the start of a delimiter (with its "\r").
            const std::size_t keep = delimiter.size();
            const std::size_t safe_end = end - pos > keep ? end - keep : pos;
            if (safe_end > pos) {
                const std::size_t n = std::min(max, safe_end - pos);
                const char* p = buf.data() + pos;
                pos += n;
                co_return std::pair{p, n};
            }
            if (!co_await fill()) throw MultipartError("the body ended inside a part");
        }
    }

    boost::asio::awaitable<void> skip_part() {
        while (true) {
            auto [p, n] = co_await next_piece(buffer_size);
            if (n == 0) co_return;
        }
    }

    // One header line without its line break; throws past the limit.
    boost::asio::awaitable<std::string> read_line(std::size_t& budget) {
        while (true) {
            const char* start = buf.data() + pos;
            const void* nl = std::memchr(start, '\n', end - pos);
            if (nl) {
                const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
                if (len + 1 > budget) throw MultipartError("part headers too large");
                budget -= len + 1;
                std::string line(start, len);
                pos += len + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                co_return line;
            }
            if (end - pos > budget) throw MultipartError("part headers too large");
            if (!co_await fill()) throw MultipartError("the body ended inside part headers");
        }
    }

    boost::asio::awaitable<std::optional<PartInfo>> next_part() {
        if (state == State::done) co_return std::nullopt;
        if (state == State::preamble) {
            // A body without any delimiter holds no part.
            bool found = true;
            try {
                co_await skip_part();
            } catch (const MultipartError&) {
                found = false;
            }
            if (!found) {
                state = State::done;
                co_return std::nullopt;
            }
        } else if (state == State::part_body) {
            co_await skip_part();
        }
        // After a delimiter: "--" closes the form; otherwise padding and a
        // line break lead to the part's headers.
        while (end - pos < 2) {
            if (!co_await fill()) {
                // The body ends right after a delimiter: the form has ended.
                state = State::done;
                co_return std::nullopt;
            }
        }
        if (buf[pos] == '-' && buf[pos + 1] == '-') {
            state = State::done;
            pos = end;
            // Drop a short epilogue so that the body is read to its end.
            if (!eof) {
                co_await discard_body(body, epilogue_limit, buf);
                eof = body.complete();
            }
            co_return std::nullopt;
        }
        std::size_t budget = limits.max_header_bytes;
        std::string first = co_await read_line(budget);
        if (!text::trim_ows(first).empty()) throw MultipartError("malformed delimiter line");
        if (++parts > limits.max_parts) throw MultipartError("too many parts");
        PartInfo info;
        while (true) {
            std::string line = co_await read_line(budget);
            if (line.empty()) break;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) throw MultipartError("malformed part header");
            const std::string_view name = text::trim_ows(std::string_view(line).substr(0, colon));
            const std::string_view value = text::trim_ows(std::string_view(line).substr(colon + 1));
            if (text::iequals_ascii(name, "content-disposition")) {
                const HeaderValue v = parse_header_value(value);
                if (const std::string* n = v.param("name")) info.name = *n;
                // One name from here on, for the file on disk, the job's
                // record and the download: bytes that are not UTF-8 become
                // U+FFFD, as everywhere else a name is shown.
                if (const std::string* f = v.param("filename")) info.filename = text::lossy_utf8(*f);
            } else if (text::iequals_ascii(name, "content-type")) {
                info.content_type = std::string(value);
            }
        }
        state = State::part_body;
        co_return info;
    }
};

MultipartReader::MultipartReader(BodySource& body, std::string boundary, MultipartLimits limits)
    : impl_(std::make_unique<Impl>(body, std::move(boundary), limits)) {}

MultipartReader::~MultipartReader() = default;

boost::asio::awaitable<std::optional<PartInfo>> MultipartReader::next_part() { return impl_->next_part(); }

boost::asio::awaitable<std::size_t> MultipartReader::read(std::span<char> out) {
    if (impl_->state != Impl::State::part_body || out.empty()) co_return 0;
    auto [p, n] = co_await impl_->next_piece(out.size());
    if (n) std::memcpy(out.data(), p, n);
    co_return n;
}

boost::asio::awaitable<std::span<const char>> MultipartReader::read_view(std::size_t max) {
    if (impl_->state != Impl::State::part_body || max == 0) co_return std::span<const char>{};
    auto [p, n] = co_await impl_->next_piece(max);
    co_return std::span<const char>(p, n);
}

boost::asio::awaitable<std::optional<std::string>> MultipartReader::read_text(std::size_t cap) {
    std::string out;
    bool over = false;
    if (impl_->state != Impl::State::part_body) co_return out;
    while (true) {
        auto [p, n] = co_await impl_->next_piece(buffer_size);
        if (n == 0) break;
        if (!over && out.size() + n <= cap) {
            out.append(p, n);
        } else {
            over = true;
            out.clear();
            out.shrink_to_fit();
        }
    }
    if (over) co_return std::nullopt;
    co_return out;
}

}  // namespace tevlo::server::http
