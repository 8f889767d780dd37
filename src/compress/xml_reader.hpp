#pragma once
// Package XML read by XML's rules, without building a tree. A part's bytes
// (UTF-8, or UTF-8, UTF-16 LE or UTF-16 BE behind a byte-order mark) are
// seen as UTF-8 text, and its tags are listed in document order past
// comments, CDATA sections, processing instructions and the document type
// declaration, each with its place in that text. Edits are made at those
// places and the text is turned back into the part's own encoding, so every
// byte that an edit does not touch is written back as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevlo::compress::xml {

enum class Encoding { utf8, utf8_bom, utf16le, utf16be };

struct PartText {
    Encoding encoding = Encoding::utf8;
    std::string text;  // UTF-8, without the byte-order mark
};

// The part's text; none when its bytes are not valid in the encoding that
// their byte-order mark names (UTF-8 without one), or hold a NUL character.
std::optional<PartText> decode(std::string_view bytes);

// `text` (valid UTF-8) as the bytes of a part in `encoding`, with its
// byte-order mark: for the text that decode() gave, the part's bytes exactly.
std::string encode(std::string_view text, Encoding encoding);

struct Attribute {
    std::string_view name;  // as written, with its prefix
    std::string_view raw;   // the value between its quotes, as written
    // The value as XML reads it: each white space character a space, then
    // entity and character references decoded.
    std::string value() const;
};

struct Tag {
    enum class Kind { start, empty, end };
    Kind kind = Kind::start;
    std::size_t begin = 0;  // offset of its '<'
    std::size_t end = 0;    // offset after its '>'
    std::string_view name;  // as written, with its prefix
    std::vector<Attribute> attributes;
    std::size_t depth = 0;  // 0 for the root element and its end tag
    // A start tag's end tag (an index into the list) and the other way
    // round; an empty-element tag's own index.
    std::size_t match = 0;

    std::string_view local_name() const;  // the name without its prefix
    std::string_view prefix() const;      // "ct:" for "ct:Types"; empty without one
    bool is_element(std::string_view local) const { return kind != Kind::end && local_name() == local; }
    // The first attribute of that name (as written), or null.
    const Attribute* attribute(std::string_view attr_name) const;
};

// The tags of XML text in document order. None when the text is not
// well-formed as far as tags go: markup without its end, an attribute value
// without quotes or holding '<', an attribute given twice, an end tag that
// closes another element or none, an element left open, no root element or
// a second one; and when it holds more than `max_items` tags and attributes
// together: each is a record many times the size of its shortest text.
std::optional<std::vector<Tag>> read_tags(std::string_view text, std::size_t max_items = SIZE_MAX);

// Where the element begun by tags[i] ends: after its end tag, or after the
// tag itself when it is an empty-element tag.
inline std::size_t element_end(const std::vector<Tag>& tags, std::size_t i) { return tags[tags[i].match].end; }

}  // namespace tevlo::compress::xml
