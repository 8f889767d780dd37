/*
 * Turns the text of relationship parts into package paths, using substring search and string
 * rewriting. Tags pass a filter that drops external ones, attributes are read as written, and
 * `resolve_rel_target` decodes them and joins them to the folder of the owning part;
 * `rel_targets_by_id` chains these steps into a lookup table. XML references are decoded before
 * percent escapes, since XML is the outer layer of the stored value. The lists from
 * `list_internal_targets` and `parse_rels` are still undecoded, so each value should go through
 * the decoding step exactly once.
 */
#include "compress/rels.hpp"

#include <cstdint>

#include "core/text.hpp"

namespace tevlo::compress {

std::optional<std::string> read_xml_attr(std::string_view text, std::string_view name) {
    // Double quotes are tried over the whole text first, so a double-quoted match wins even when a
    // single-quoted one stands earlier.
    for (const char quote : {'"', '\''}) {
        std::string needle;
        needle.reserve(name.size() + 2);
        needle.append(name);
        needle.push_back('=');
        needle.push_back(quote);
        const auto at = text.find(needle);
        if (at == std::string_view::npos) continue;
        const auto start = at + needle.size();
        // Searching for the same quote that opened the value lets the other kind appear inside it.
        const auto end = text.find(quote, start);
        if (end == std::string_view::npos) continue;
        return std::string(text.substr(start, end - start));
    }
    return std::nullopt;
}

std::string normalize_part_path(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t pos = 0;
    // The bound is inclusive so that an empty last segment, as after a trailing '/', is still
    // visited and skipped; `substr` at exactly `size()` is valid.
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        const auto seg = path.substr(pos, slash - pos);
        if (seg.empty() || seg == ".") {
            // skipped
        } else if (seg == "..") {
            // At the root there is nothing to pop, so a path cannot climb out of the package:
            // "a/../../b" gives "b".
            if (!kept.empty()) kept.pop_back();
        } else {
            kept.push_back(seg);
        }
        pos = slash + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out.push_back('/');
        out.append(kept[i]);
    }
    return out;
}

namespace {

std::string trim_target(std::string_view s) {
    if (text::is_valid_utf8(s)) return text::trim_unicode_space(s);
    // Not UTF-8 (callers normally rule this out): trim ASCII white space only.
    std::size_t b = 0, e = s.size();
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// A code point that XML allows in a document.
bool is_xml_char(std::uint32_t cp) {
    // The gaps leave out NUL, most control characters, the surrogates D800 to DFFF, and FFFE and
    // FFFF.
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The code point of a numeric reference body ("#38", "#x26"), or none.
std::optional<std::uint32_t> numeric_reference(std::string_view body) {
    if (body.size() < 2 || body[0] != '#') return std::nullopt;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t cp = 0;
    for (const char c : digits) {
        const int d = hex ? text::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return std::nullopt;
        // For "#x26" this runs 0, 2, then 2 * 16 + 6 = 38, which is '&'.
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Checked after every digit, so `cp` never exceeds 0x10FFFF before the next multiplication
        // and 32 bits cannot overflow, however many digits follow.
        if (cp > 0x10FFFF) return std::nullopt;
    }
    if (!is_xml_char(cp)) return std::nullopt;
    return cp;
}

}  // namespace

// Decodes in one pass and never rescans its own output, so "&amp;lt;" becomes the text "&lt;" and
// not '<'.
std::string decode_xml_references(std::string_view raw) {
    if (raw.find('&') == std::string_view::npos) return std::string(raw);
    // The longest reference worth reading: "&#x10FFFF;" with leading zeros
    // is still short; anything longer is left as written.
    constexpr std::size_t kMaxBody = 16;
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out.push_back(raw[i]);
            continue;
        }
        // Only a short window is searched for the ';', so that text full of
        // '&' stays a single linear pass.
        const auto semi = raw.substr(i + 1, kMaxBody + 1).find(';');
        // The window holds one character more than the longest body, leaving room for the ';'
        // itself.
        if (semi != std::string_view::npos) {
            const auto body = raw.substr(i + 1, semi);
            char named = 0;
            if (body == "amp") named = '&';
            else if (body == "lt") named = '<';
            else if (body == "gt") named = '>';
            else if (body == "quot") named = '"';
            else if (body == "apos") named = '\'';
            if (named) {
                out.push_back(named);
                // Moves onto the ';' and the loop's own increment steps past it: for "&amp;"
                // `semi` is 3 and `i` advances by 4, then 1.
                i += semi + 1;
                continue;
            }
            if (const auto cp = numeric_reference(body)) {
                text::append_utf8(out, *cp);
                i += semi + 1;
                continue;
            }
        }
        // An unrecognised reference gives up only its '&'; the characters after it are scanned
        // again as ordinary text.
        out.push_back('&');
    }
    return out;
}

std::string escape_xml_attr_value(std::string_view value) { return text::escape_markup(value, "&apos;"); }

std::string percent_decode_path(std::string_view s) {
    if (s.find('%') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text; a '%' too close to the end is copied as it is.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = text::hex_digit_value(s[i + 1]);
            const int lo = text::hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    // All or nothing: one bad byte sequence, such as a lone "%FF", brings back the original text
    // with its valid escapes undecoded too.
    if (!text::is_valid_utf8(out)) return std::string(s);
    return out;
}

std::string attr_value_to_part_path(std::string_view raw) {
    std::string name = percent_decode_path(decode_xml_references(raw));
    const auto first = name.find_first_not_of('/');
    // Slashes are stripped after decoding, so a leading "%2F" goes as well; a name made only of
    // slashes becomes empty.
    name.erase(0, first == std::string::npos ? name.size() : first);
    return name;
}

bool is_external_relationship(std::string_view element) {
    return element.find("TargetMode=\"External\"") != std::string_view::npos ||
           element.find("TargetMode='External'") != std::string_view::npos;
}

std::optional<std::string> resolve_rel_target(std::string_view source, std::string_view target) {
    const std::string t = percent_decode_path(trim_target(decode_xml_references(target)));
    if (t.find("://") != std::string::npos) return std::nullopt;
    if (t.starts_with("mailto:")) return std::nullopt;
    if (t.starts_with("#")) return std::nullopt;
    // A leading '/' means the package root, so the source folder plays no part.
    if (t.starts_with("/")) return normalize_part_path(std::string_view(t).substr(1));

    std::string_view folder;
    // A relationship part describes the part one level above its "_rels" folder, so targets are
    // relative to that level. With source "ppt/slides/_rels/slide1.xml.rels", the target
    // "../media/a.png" joins to "ppt/slides/../media/a.png" and normalises to "ppt/media/a.png".
    if (const auto at = source.rfind("/_rels/"); at != std::string_view::npos) {
        folder = source.substr(0, at);
    } else if (source.starts_with("_rels/")) {
        folder = {};
    } else if (const auto slash = source.rfind('/'); slash != std::string_view::npos) {
        folder = source.substr(0, slash);
    }
    if (folder.empty()) return normalize_part_path(t);
    std::string joined;
    joined.reserve(folder.size() + 1 + t.size());
    joined.append(folder);
    joined.push_back('/');
    joined.append(t);
    return normalize_part_path(joined);
}

namespace {

// Calls `fn(element_text)` for each "<Relationship...>" element that is not
// marked external, in document order.
template <class Fn>
void for_each_internal_element(std::string_view text, Fn&& fn) {
    // The prefix also matches the Relationships root tag; without a Target attribute it adds
    // nothing to either list.
    for_each_tag(text, "<Relationship", [&](std::size_t, std::string_view element) {
        if (!is_external_relationship(element)) fn(element);
    });
}

}  // namespace

std::vector<std::string> list_internal_targets(std::string_view rels_text) {
    std::vector<std::string> out;
    for_each_internal_element(rels_text, [&](std::string_view element) {
        // No Id is needed here, unlike in `parse_rels`, and repeated targets are kept.
        if (auto target = read_xml_attr(element, "Target")) out.push_back(std::move(*target));
    });
    return out;
}

std::vector<RelationshipRef> parse_rels(std::string_view rels_text) {
    std::vector<RelationshipRef> out;
    for_each_internal_element(rels_text, [&](std::string_view element) {
        auto id = read_xml_attr(element, "Id");
        if (!id) return;
        auto target = read_xml_attr(element, "Target");
        if (!target) return;
        out.push_back({std::move(*id), std::move(*target)});
    });
    return out;
}

std::string rels_part_name(std::string_view part_name) {
    const auto slash = part_name.rfind('/');
    const std::size_t file = slash == std::string_view::npos ? 0 : slash + 1;
    std::string out;
    // The extra 11 bytes are "_rels/" (6) and ".rels" (5).
    out.reserve(part_name.size() + 11);
    out.append(part_name.substr(0, file));
    out.append("_rels/");
    out.append(part_name.substr(file));
    out.append(".rels");
    return out;
}

std::unordered_map<std::string, std::string> rel_targets_by_id(std::string_view rels_name,
                                                               std::string_view rels_text) {
    std::unordered_map<std::string, std::string> targets;
    for (auto& rel : parse_rels(rels_text)) {
        // A target that resolves to nothing adds no entry and leaves an earlier one with the same
        // Id in place. Paths are lowercased, so look them up with lowercased part names.
        if (const auto resolved = resolve_rel_target(rels_name, rel.target))
            targets[std::move(rel.id)] = text::ascii_lower(*resolved);
    }
    return targets;
}

}  // namespace tevlo::compress
