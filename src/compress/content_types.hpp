#pragma once
// The package's content types ([Content_Types].xml) read by XML's rules:
// its Default and Override declarations, wherever comments, CDATA, spacing,
// quoting, references or the part's encoding put them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress/xml_reader.hpp"
#include "core/zip.hpp"

namespace tevlo::compress {

// A content-types part larger than this is not read: real ones hold a few
// kilobytes, a deck of ten thousand parts about a megabyte.
inline constexpr std::uint64_t kContentTypesLimit = 16ull << 20;
// Nor is one with more tags and attributes than a package's declarations
// take: a Default for each extension and an Override for each entry of the
// largest package read, each with two attributes and perhaps an end tag,
// and the Types element's own. Each is held as a record that is far larger
// than its shortest text.
inline constexpr std::size_t kContentTypesMaxItems = 8 * zip::ReadLimits{}.max_entries + 16;

struct ContentTypes {
    xml::PartText part;
    std::vector<xml::Tag> tags;
    std::size_t root = 0;  // index of the Types tag
    // Indexes of the Default and Override elements that are children of
    // Types, in document order.
    std::vector<std::size_t> defaults, overrides;

    // The part name of Override tags[i], decoded and without its leading
    // '/', ASCII-lowercased; none without a PartName.
    std::optional<std::string> part_name(std::size_t i) const;
    // The decoded value of an attribute of tags[i].
    std::optional<std::string> value(std::size_t i, std::string_view attribute) const;
    // Whether declarations can be added: the Types element has content
    // (an empty-element Types tag has no place for them).
    bool can_add() const { return tags[root].kind == xml::Tag::Kind::start; }
};

// None when the part is larger than kContentTypesLimit or holds more than
// kContentTypesMaxItems tags and attributes, is not valid text in
// its encoding, is not well-formed, or its root is no Types element.
std::optional<ContentTypes> read_content_types(std::string_view bytes);

// Whether rewrite_content_types can edit the part: it can be read and new
// declarations have a place.
bool content_types_rewritable(std::string_view bytes);

}  // namespace tevlo::compress
