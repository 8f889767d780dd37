/*
 * Reads a JSON request body into the values of a fixed list of fields, given either as an object
 * with named keys or as an array in field order. read_json_record picks the form from the first
 * byte and drives one forward-only Reader, which the object and array readers share. Faults are
 * thrown as Fault, or as PathFault once they belong to one field's value, and carry only a byte
 * offset. Line and column are worked out at the end, when read_json_record turns either kind into
 * a JsonBodyError. The place in a message therefore depends on how far the Reader had moved when
 * the fault was thrown.
 */
#include "server/api/local_json_body.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tevlo::server::api {

namespace {

// Bounds the recursion of skip_value, so that a deeply nested body cannot exhaust the stack. The
// record itself is level 0, so an unknown field may hold 127 nested arrays or objects and the next
// one is refused.
constexpr int kDepthLimit = 128;

// A fault found while reading, before its place and path are added.
struct Fault {
    // False when the JSON read so far is well formed but does not fit the record: wrong type,
    // duplicate or missing field, wrong length. It is handed on to JsonBodyError, and
    // read_json_record also uses it to decide whether to move the place past the closing bracket.
    bool syntax;
    std::string message;
    std::size_t index;  // bytes before the place of the fault
};

// Appends one byte of a text shown in a message, control characters escaped
// (a NUL or a line break in a key must not cut or break the message).
void append_shown(std::string& out, char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            else
                out.push_back(c);
    }
}

// A key as a message shows it.
std::string shown_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) append_shown(out, c);
    return out;
}

// A cursor over the body. It keeps only a view, so the body must outlive it, and it never steps
// back: each method starts where the last one stopped, and a method that throws leaves the cursor
// at the fault.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::size_t index() const { return i_; }
    std::optional<char> peek() const {
        if (i_ >= s_.size()) return std::nullopt;
        return s_[i_];
    }
    // Makes no bounds check; call it only after peek() or skip_space() has returned a byte.
    void eat() { ++i_; }

    std::optional<char> skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
        return peek();
    }

    // A fault at the current place (after what was read).
    Fault error(std::string message, bool syntax = true) const { return {syntax, std::move(message), i_}; }
    // A fault that counts the byte looked at but not yet read.
    Fault peek_error(std::string message) const { return {true, std::move(message), std::min(s_.size(), i_ + 1)}; }

    std::string where(std::size_t index) const {
        std::size_t line = 1, column = 0;
        for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return fmt::format(" at line {} column {}", line, column);
    }

    // Reads the rest of a literal whose first letter the caller has eaten. A wrong byte is
    // consumed before the throw, so the place counts it. What follows the literal is left to the
    // caller: in "nullx" the x fails as the next token.
    void ident(std::string_view rest) {
        for (char c : rest) {
            if (i_ >= s_.size()) throw error("EOF while parsing a value");
            if (s_[i_++] != c) throw error("expected ident");
        }
    }

    // A string whose opening quote has been read.
    std::string string() {
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) throw error("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                // Checked once on the decoded text, so the place reported is after the closing
                // quote and not at the bad byte.
                if (!text::is_valid_utf8(out)) throw error("invalid unicode code point");
                return out;
            }
            // The cast matters where char is signed: bytes of multi-byte characters would be
            // negative there and pass for control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                ++i_;
                throw error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            ++i_;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size()) throw error("EOF while parsing a string");
            const char e = s_[i_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': text::append_utf8(out, unicode_escape()); break;
                default: throw error("invalid escape");
            }
        }
    }

    // Skips one value of any kind.
    void skip_value(int depth) {
        // The depth grows by one per array or object. Skipped input is still checked in full, so
        // an unknown field with broken JSON fails the whole body.
        const auto c = skip_space();
        if (!c) throw peek_error("EOF while parsing a value");
        switch (*c) {
            case 'n': eat(); ident("ull"); return;
            case 't': eat(); ident("rue"); return;
            case 'f': eat(); ident("alse"); return;
            // The text is decoded and dropped, which still refuses bad escapes and invalid UTF-8.
            case '"': eat(); string(); return;
            case '[': {
                if (depth >= kDepthLimit) throw error("recursion limit exceeded");
                eat();
                bool first = true;
                for (;;) {
                    auto p = skip_space();
                    if (!p) throw peek_error("EOF while parsing a list");
                    if (*p == ']') {
                        if (!first) throw peek_error("trailing comma");
                        eat();
                        return;
                    }
                    skip_value(depth + 1);
                    first = false;
                    p = skip_space();
                    if (!p) throw peek_error("EOF while parsing a list");
                    if (*p == ']') {
                        eat();
                        return;
                    }
                    if (*p != ',') throw peek_error("expected `,` or `]`");
                    eat();
                    // At the end of input the empty optional does not equal `]`, so the check at
                    // the top of the loop reports the missing end.
                    if (skip_space() == ']') throw peek_error("trailing comma");
                }
            }
            case '{': {
                if (depth >= kDepthLimit) throw error("recursion limit exceeded");
                eat();
                auto p = skip_space();
                // An empty object has to be dealt with before the loop: inside it, a `}` where a
                // key belongs can only follow a comma. `p` carries the next token from one round
                // to the next.
                if (p == '}') {
                    eat();
                    return;
                }
                for (;;) {
                    if (!p) throw peek_error("EOF while parsing an object");
                    if (*p == '}') throw peek_error("trailing comma");
                    if (*p != '"') throw peek_error("key must be a string");
                    eat();
                    string();
                    colon();
                    skip_value(depth + 1);
                    p = skip_space();
                    if (!p) throw peek_error("EOF while parsing an object");
                    if (*p == '}') {
                        eat();
                        return;
                    }
                    if (*p != ',') throw peek_error("expected `,` or `}`");
                    eat();
                    p = skip_space();
                }
            }
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) {
                    number();
                    return;
                }
                throw peek_error("expected value");
        }
    }

    void colon() {
        const auto p = skip_space();
        if (!p) throw peek_error("EOF while parsing an object");
        if (*p != ':') throw peek_error("expected `:`");
        eat();
    }

    // What a value of the wrong type is, for "invalid type: ..."; the value
    // is read, except for an array or object.
    std::string unexpected() {
        // Needs a byte at the cursor, as the result of peek() is used unchecked; callers skip
        // blanks and test for the end first. Malformed values throw their own syntax fault instead
        // of being described.
        const auto c = peek();
        switch (*c) {
            case 'n': eat(); ident("ull"); return "null";
            case 't': eat(); ident("rue"); return "boolean `true`";
            case 'f': eat(); ident("alse"); return "boolean `false`";
            case '"': {
                eat();
                return "string " + debug_quoted(string());
            }
            case '[': return "sequence";
            case '{': return "map";
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) return number();
                throw peek_error("expected value");
        }
    }

private:
    // Reads a number and says what it is: "integer `5`", "floating point `1.5`".
    std::string number() {
        const std::size_t start = i_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            eat();
        }
        if (i_ >= s_.size()) throw error("EOF while parsing a value");
        const char first = s_[i_++];
        if (first == '0') {
            // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') throw peek_error("invalid number");
        } else if (first >= '1' && first <= '9') {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            throw error("invalid number");
        }
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            digits_required();
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            digits_required();
        }
        const std::string text(s_.substr(start, i_ - start));
        if (!is_float) {
            const std::string digits = negative ? text.substr(1) : text;
            // Integers that do not parse here, or that fail the range test below, fall through and
            // are shown as floating point.
            const auto v = text::parse_decimal_u64(digits);
            if (v && !negative) return fmt::format("integer `{}`", *v);
            // The limit is 2^63, the magnitude of the lowest signed 64-bit value. "-0" is left out
            // on purpose of the integer form and comes out as `-0.0`, since an integer has no
            // negative zero.
            if (v && negative && *v != 0 && *v <= (std::uint64_t{1} << 63))
                return fmt::format("integer `-{}`", *v);
        }
        const double d = std::strtod(text.c_str(), nullptr);
        std::string shown = fmt::format("{}", d);
        // A whole number prints without a point, so 5.0 would show as "5" and look like an
        // integer. Text with a point or exponent is kept, as is an infinity from a number too
        // large for a double.
        if (std::isfinite(d) && shown.find_first_of(".e") == std::string::npos) shown += ".0";
        return fmt::format("floating point `{}`", shown);
    }

    // At least one digit must follow a decimal point or an exponent, so "1." and "1e+" are
    // refused.
    void digits_required() {
        if (i_ >= s_.size()) throw peek_error("EOF while parsing a value");
        if (s_[i_] < '0' || s_[i_] > '9') throw peek_error("invalid number");
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }

    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) throw error("EOF while parsing a string");
            const char h = s_[i_++];
            unsigned d;
            if (h >= '0' && h <= '9') d = unsigned(h - '0');
            else if (h >= 'a' && h <= 'f') d = unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') d = unsigned(h - 'A' + 10);
            else throw error("invalid escape");
            // Each digit shifts the earlier ones up by four bits: "00e9" gives 14, then 14 * 16 +
            // 9 = 233.
            v = v * 16 + d;
        }
        return v;
    }

    char32_t unicode_escape() {
        // Returns a whole code point, joining a surrogate pair written as two escapes, so no half
        // of a pair reaches append_utf8. A low half that comes first is refused.
        const unsigned hi = hex4();
        if (hi >= 0xDC00 && hi <= 0xDFFF) throw error("lone leading surrogate in hex escape");
        if (hi < 0xD800 || hi > 0xDBFF) return hi;
        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            if (i_ < s_.size()) ++i_;
            throw error("unexpected end of hex escape");
        }
        i_ += 2;
        const unsigned lo = hex4();
        if (lo < 0xDC00 || lo > 0xDFFF) throw error("lone leading surrogate in hex escape");
        // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
    }

    // A string shown as in a debugging print: quoted, with \", \\ and
    // control characters escaped.
    static std::string debug_quoted(const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else append_shown(out, c);
        }
        return out + "\"";
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// A fault inside one value, with the path to it ("key" or "[n]").
struct PathFault {
    // Held as a member, not a base class: the inner `catch (Fault&)` handlers of read_json_record
    // must not catch it, so its place stays where the value failed.
    Fault fault;
    std::string path;
};

std::string_view expected_of(JsonFieldKind kind) {
    return kind == JsonFieldKind::string ? "a string" : "a boolean";
}

// Reads one field's value; `optional` fields take null as absent.
JsonFieldValue read_field(Reader& r, const JsonField& field) {
    // Returned untouched for a null, so `given` tells an absent value from an empty string or a
    // false.
    JsonFieldValue out;
    auto c = r.skip_space();
    if (!c) throw r.peek_error("EOF while parsing a value");
    // One letter is enough to choose this branch; ident() then checks the rest. For a required
    // field null is not accepted and ends as "invalid type: null".
    if (!field.required && *c == 'n') {
        r.eat();
        r.ident("ull");
        return out;
    }
    if (field.kind == JsonFieldKind::string && *c == '"') {
        r.eat();
        out.text = r.string();
        out.given = true;
        return out;
    }
    if (field.kind == JsonFieldKind::boolean && (*c == 't' || *c == 'f')) {
        r.eat();
        r.ident(*c == 't' ? "rue" : "alse");
        out.flag = *c == 't';
        out.given = true;
        return out;
    }
    // Reading the value first puts the place after it, except for an array or object, where it
    // stays before the bracket.
    const std::string what = r.unexpected();
    throw r.error(fmt::format("invalid type: {}, expected {}", what, expected_of(field.kind)), false);
}

std::vector<JsonFieldValue> read_object(Reader& r, std::span<const JsonField> fields) {
    // Values line up with `fields` by index, whatever order the keys come in.
    std::vector<JsonFieldValue> values(fields.size());
    std::vector<bool> seen(fields.size());
    bool first = true;
    for (;;) {
        auto p = r.skip_space();
        if (!p) throw r.peek_error("EOF while parsing an object");
        // Leaves the `}` unread: the caller eats it, either on success or in close_after_fault
        // when a field is missing.
        if (*p == '}') break;
        if (!first) {
            if (*p != ',') throw r.peek_error("expected `,` or `}`");
            r.eat();
            p = r.skip_space();
            if (p == '}') throw r.peek_error("trailing comma");
        }
        first = false;
        if (!p) throw r.peek_error("EOF while parsing a value");
        if (*p != '"') throw r.peek_error("key must be a string");
        r.eat();
        const std::string key = r.string();
        // fields.size() stands for a key that is not in the list; its value is checked and
        // dropped.
        std::size_t which = fields.size();
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (fields[k].key == key) which = k;
        // Thrown before the colon is read and outside the try, so the message has no path prefix.
        // Only listed keys are tracked; an unknown key may repeat.
        if (which < fields.size() && seen[which])
            throw r.error(fmt::format("duplicate field `{}`", key), false);
        // From the colon on, a fault belongs to this key and gets its name as the path.
        try {
            r.colon();
            if (which < fields.size()) {
                values[which] = read_field(r, fields[which]);
                // Set for a null too, so a null followed by a second value for the same key is
                // still a duplicate.
                seen[which] = true;
            } else {
                r.skip_value(1);
            }
        } catch (Fault& f) {
            throw PathFault{std::move(f), shown_key(key)};
        }
    }
    for (std::size_t k = 0; k < fields.size(); ++k)
        if (fields[k].required && !seen[k]) throw r.error(fmt::format("missing field `{}`", fields[k].key), false);
    return values;
}

std::vector<JsonFieldValue> read_array(Reader& r, std::string_view record_name, std::span<const JsonField> fields) {
    // Element k fills field k. An optional field cannot be left out here, only given as null: one
    // element for two fields fails with "invalid length 1". The cursor stops after the last field,
    // and the caller checks what comes next.
    std::vector<JsonFieldValue> values(fields.size());
    for (std::size_t k = 0; k < fields.size(); ++k) {
        auto p = r.skip_space();
        if (!p) throw r.peek_error("EOF while parsing a list");
        if (*p == ']')
            throw r.error(fmt::format("invalid length {}, expected {} with {} elements", k, record_name, fields.size()),
                          false);
        if (k > 0) {
            if (*p != ',') throw r.peek_error("expected `,` or `]`");
            r.eat();
            p = r.skip_space();
            if (p == ']') throw r.peek_error("trailing comma");
            if (!p) throw r.peek_error("EOF while parsing a value");
        }
        try {
            values[k] = read_field(r, fields[k]);
        } catch (Fault& f) {
            throw PathFault{std::move(f), fmt::format("[{}]", k)};
        }
    }
    return values;
}

// Closes an object or array after a fault of the record itself, as the
// position of such a fault is taken after the closing bracket.
void close_after_fault(Reader& r, char closing) {
    // After a missing field or a short array the cursor stands at the bracket, which is eaten.
    // After a duplicate key it stands before the colon, so at most blanks are passed.
    if (r.skip_space() == closing) r.eat();
}

}  // namespace

std::vector<JsonFieldValue> read_json_record(std::string_view body, std::string_view record_name,
                                             std::span<const JsonField> fields) {
    Reader r(body);
    const std::string struct_name = fmt::format("struct {}", record_name);
    try {
        std::vector<JsonFieldValue> values;
        const auto c = r.skip_space();
        if (!c) throw r.peek_error("EOF while parsing a value");
        if (*c == '{') {
            r.eat();
            try {
                values = read_object(r, fields);
            } catch (Fault& f) {
                if (!f.syntax) {
                    close_after_fault(r, '}');
                    // `f` refers to the exception in flight, so the bare `throw` below carries the
                    // new index on. Catching by value would lose it.
                    f.index = r.index();
                }
                throw;
            }
            r.eat();  // '}'
        } else if (*c == '[') {
            r.eat();
            try {
                values = read_array(r, struct_name, fields);
            } catch (Fault& f) {
                if (!f.syntax) {
                    close_after_fault(r, ']');
                    f.index = r.index();
                }
                throw;
            }
            const auto p = r.skip_space();
            if (!p) throw r.peek_error("EOF while parsing a list");
            // All fields are filled by now, so a comma means either a stray one before `]` or an
            // extra element.
            if (*p == ',') {
                r.eat();
                if (r.skip_space() == ']') throw r.peek_error("trailing comma");
                throw r.peek_error("trailing characters");
            }
            if (*p != ']') throw r.peek_error("trailing characters");
            r.eat();
        } else {
            const std::string what = r.unexpected();
            throw r.error(fmt::format("invalid type: {}, expected {}", what, struct_name), false);
        }
        // Only blanks may follow the record; a second value after it makes the whole body fail.
        if (r.skip_space()) throw r.peek_error("trailing characters");
        return values;
    } catch (const Fault& f) {
        throw JsonBodyError(f.syntax, f.message + r.where(f.index));
    } catch (const PathFault& f) {
        throw JsonBodyError(f.fault.syntax, f.path + ": " + f.fault.message + r.where(f.fault.index));
    }
}

}  // namespace tevlo::server::api
