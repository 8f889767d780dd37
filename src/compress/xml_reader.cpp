/*
 * Converts a part's bytes to UTF-8 text and back, and lists the tags of such text in one forward
 * pass. The walk jumps from one '<' to the next and picks a handler by what follows; a handler
 * returns the offset to go on from, or none, which ends the whole read without a result. A stack
 * of open start tags supplies each tag's depth and pairs it with its end tag. Names and raw values
 * are views into the text given to read_tags, so that text must outlive the tags and stay
 * unchanged while they are used.
 */
#include "compress/xml_reader.hpp"

#include <algorithm>

#include "compress/rels.hpp"
#include "core/text.hpp"

namespace tevlo::compress::xml {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that end a name. Names are taken as written otherwise: the walk
// needs their ends, not their validity.
bool ends_name(char c) {
    // '<' is in the set so that "<a<b>" stops after "a" and is then refused, instead of giving a
    // tag named "a<b".
    return is_space(c) || c == '<' || c == '>' || c == '/' || c == '=' || c == '"' || c == '\'';
}

// Good for a single run(): the walk spends items_left_ and moves tags_ out at its end.
class Walker {
public:
    Walker(std::string_view text, std::size_t max_items) : s_(text), items_left_(max_items) {}

    std::optional<std::vector<Tag>> run() {
        std::size_t i = 0;
        bool root_seen = false;
        while (true) {
            // Text between tags is passed over unread; only '<' matters here, so a '>' in
            // character data does no harm.
            const std::size_t lt = s_.find('<', i);
            if (lt == std::string_view::npos) break;
            const std::string_view at = s_.substr(lt);
            std::optional<std::size_t> next;
            if (at.starts_with("<!--")) {
                // The search begins after the opener, so the dashes of "<!-->" cannot serve as its
                // end as well.
                next = past(lt + 4, "-->");
            } else if (at.starts_with("<![CDATA[")) {
                if (open_.empty()) return std::nullopt;  // character data outside the root
                next = past(lt + 9, "]]>");
            } else if (at.starts_with("<?")) {
                next = past(lt + 2, "?>");
            } else if (at.starts_with("<!DOCTYPE")) {
                if (root_seen) return std::nullopt;
                next = past_doctype(lt + 9);
            } else if (at.starts_with("<!")) {
                // Reached only after the comment, CDATA and DOCTYPE tests above; moved before
                // them, this branch would refuse all three.
                return std::nullopt;
            } else if (at.starts_with("</")) {
                next = end_tag(lt);
            } else {
                if (open_.empty()) {
                    if (root_seen) return std::nullopt;
                    root_seen = true;
                }
                next = start_tag(lt);
            }
            if (!next) return std::nullopt;
            i = *next;
        }
        // Empty text ends up here too, since no root was seen.
        if (!root_seen || !open_.empty()) return std::nullopt;
        return std::move(tags_);
    }

private:
    // The offset after the first `close` at or after `from`.
    std::optional<std::size_t> past(std::size_t from, std::string_view close) const {
        const std::size_t at = s_.find(close, from);
        if (at == std::string_view::npos) return std::nullopt;
        return at + close.size();
    }

    // A document type declaration from after "<!DOCTYPE": quoted literals and
    // an internal subset in brackets (with its comments and processing
    // instructions) may hold '>'.
    std::optional<std::size_t> past_doctype(std::size_t i) const {
        // While this is set, a '>' closes a declaration inside the brackets, not the DOCTYPE. In
        // "[<!ENTITY a "]>">]>" the quoted "]>" is jumped over as a literal, the next '>' is
        // ignored, ']' clears the flag and the last '>' ends the declaration.
        bool subset = false;
        while (i < s_.size()) {
            const char c = s_[i];
            std::optional<std::size_t> next;
            if (c == '"' || c == '\'') next = past(i + 1, std::string_view(&c, 1));
            else if (subset && s_.substr(i).starts_with("<!--")) next = past(i + 4, "-->");
            else if (subset && s_.substr(i).starts_with("<?")) next = past(i + 2, "?>");
            else if (c == '>' && !subset) return i + 1;
            else {
                if (c == '[') subset = true;
                else if (c == ']') subset = false;
                next = i + 1;
            }
            if (!next) return std::nullopt;
            i = *next;
        }
        return std::nullopt;
    }

    std::size_t skip_space(std::size_t i) const {
        while (i < s_.size() && is_space(s_[i])) ++i;
        return i;
    }

    std::size_t name_end(std::size_t i) const {
        while (i < s_.size() && !ends_name(s_[i])) ++i;
        return i;
    }

    std::optional<std::size_t> end_tag(std::size_t lt) {
        const std::size_t name_begin = lt + 2;
        const std::size_t name_stop = name_end(name_begin);
        const std::size_t gt = skip_space(name_stop);
        // White space may stand before the '>' but not after "</", where the name would come out
        // empty.
        if (name_stop == name_begin || gt >= s_.size() || s_[gt] != '>' || open_.empty()) return std::nullopt;
        const std::size_t start = open_.back();
        const std::string_view name = s_.substr(name_begin, name_stop - name_begin);
        if (tags_[start].name != name) return std::nullopt;
        // Popped before the depth is taken, so that an end tag gets the same depth as its start
        // tag: 0 for the root.
        open_.pop_back();
        if (!take_item()) return std::nullopt;
        Tag tag;
        tag.kind = Tag::Kind::end;
        tag.begin = lt;
        tag.end = gt + 1;
        tag.name = name;
        tag.depth = open_.size();
        tag.match = start;
        // The end tag is not in the list yet, so the current size is the index it is about to get;
        // the two tags then point at each other.
        tags_[start].match = tags_.size();
        tags_.push_back(std::move(tag));
        return gt + 1;
    }

    std::optional<std::size_t> start_tag(std::size_t lt) {
        if (!take_item()) return std::nullopt;
        Tag tag;
        tag.begin = lt;
        tag.depth = open_.size();
        const std::size_t name_begin = lt + 1;
        std::size_t i = name_end(name_begin);
        if (i == name_begin) return std::nullopt;
        tag.name = s_.substr(name_begin, i - name_begin);
        while (true) {
            const std::size_t after_space = skip_space(i);
            if (after_space >= s_.size()) return std::nullopt;
            // A '/' without '>' right after it falls through to the attribute code, where it
            // yields an empty name and the read fails.
            if (s_[after_space] == '>' || s_.substr(after_space).starts_with("/>")) {
                const bool empty = s_[after_space] == '/';
                tag.kind = empty ? Tag::Kind::empty : Tag::Kind::start;
                tag.end = after_space + (empty ? 2 : 1);
                break;
            }
            // Attributes are set apart by white space.
            if (after_space == i) return std::nullopt;
            i = after_space;
            const std::size_t attr_stop = name_end(i);
            if (attr_stop == i) return std::nullopt;
            Attribute attr;
            attr.name = s_.substr(i, attr_stop - i);
            i = skip_space(attr_stop);
            if (i >= s_.size() || s_[i] != '=') return std::nullopt;
            i = skip_space(i + 1);
            if (i >= s_.size() || (s_[i] != '"' && s_[i] != '\'')) return std::nullopt;
            const std::size_t close = s_.find(s_[i], i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            // i is at the opening quote. In a="xy" it is 2 and close is 5, so the value is the 2
            // characters from offset 3.
            attr.raw = s_.substr(i + 1, close - i - 1);
            if (attr.raw.find('<') != std::string_view::npos || !take_item()) return std::nullopt;
            tag.attributes.push_back(attr);
            i = close + 1;
        }
        // Sorting brings equal names together, which avoids comparing every pair in a tag with
        // many attributes. Names are compared as written, prefix included.
        std::vector<std::string_view> names;
        names.reserve(tag.attributes.size());
        for (const auto& a : tag.attributes) names.push_back(a.name);
        std::sort(names.begin(), names.end());
        if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;

        const std::size_t index = tags_.size();
        // Final for an empty-element tag; for a start tag it holds only until end_tag() sets the
        // real partner.
        tag.match = index;
        const std::size_t end = tag.end;
        if (tag.kind == Tag::Kind::start) open_.push_back(index);
        tags_.push_back(std::move(tag));
        return end;
    }

    // Counts a tag or an attribute against the bound; false past it.
    bool take_item() {
        // With a bound of 1, <a b="1"/> fails at its attribute, as the tag has used the only item;
        // a bound of 0 refuses the first tag.
        if (items_left_ == 0) return false;
        --items_left_;
        return true;
    }

    std::string_view s_;
    std::size_t items_left_;
    std::vector<Tag> tags_;
    // Indexes rather than pointers, because tags_ may move its elements as it grows.
    std::vector<std::size_t> open_;  // start tags not yet closed
};

}  // namespace

// The byte-order mark alone selects the encoding; an encoding named in the XML declaration is not
// consulted. The mark is left out of the text, so offsets count from the first character after it,
// and encode() puts it back.
std::optional<PartText> decode(std::string_view bytes) {
    PartText out;
    if (bytes.starts_with(kUtf8Bom)) {
        out.encoding = Encoding::utf8_bom;
        out.text = std::string(bytes.substr(kUtf8Bom.size()));
    } else if (bytes.starts_with(kUtf16LeBom) || bytes.starts_with(kUtf16BeBom)) {
        const bool big = bytes.starts_with(kUtf16BeBom);
        out.encoding = big ? Encoding::utf16be : Encoding::utf16le;
        auto text = text::utf16_to_utf8(bytes.substr(2), big);
        if (!text) return std::nullopt;
        out.text = std::move(*text);
    } else {
        out.text = std::string(bytes);
    }
    // Checked after conversion, so the zero bytes that UTF-16 uses for ASCII characters do not
    // count as NUL. UTF-16 without a mark is taken as UTF-8, and any ASCII character in it brings
    // a zero byte that fails here.
    if (!text::is_valid_utf8(out.text) || out.text.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

std::string encode(std::string_view text, Encoding encoding) {
    switch (encoding) {
        case Encoding::utf8_bom:
            return std::string(kUtf8Bom) + std::string(text);
        case Encoding::utf16le:
            return std::string(kUtf16LeBom) + text::utf8_to_utf16(text, false);
        case Encoding::utf16be:
            return std::string(kUtf16BeBom) + text::utf8_to_utf16(text, true);
        case Encoding::utf8:
        default:
            return std::string(text);
    }
}

// White space is replaced before references are decoded, so a line feed written as &#10; stays a
// line feed while a literal one becomes a space. The order must not be swapped.
std::string Attribute::value() const {
    std::string spaced;
    spaced.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Only the '\r' of a pair is dropped; the '\n' after it then gives the one space. A '\r'
        // on its own becomes a space itself.
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;  // one line break, one space
        spaced.push_back(is_space(c) ? ' ' : c);
    }
    return decode_xml_references(spaced);
}

std::string_view Tag::local_name() const {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The colon is kept so that callers can put the result straight before a new element's name, as
// rewrite_content_types does; without a prefix nothing is added.
std::string_view Tag::prefix() const {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon + 1);
}

// The pointer leads into this tag's own attribute list, so it is valid only while that list is
// unchanged. The name must match exactly, prefix and case included.
const Attribute* Tag::attribute(std::string_view attr_name) const {
    for (const auto& a : attributes)
        if (a.name == attr_name) return &a;
    return nullptr;
}

std::optional<std::vector<Tag>> read_tags(std::string_view text, std::size_t max_items) {
    return Walker(text, max_items).run();
}

}  // namespace tevlo::compress::xml
