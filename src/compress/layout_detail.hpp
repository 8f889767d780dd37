#pragma once
// Internals of the picture layout scan shared with its tests.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevlo::compress::detail {

// The source rectangle element of a picture block, when it can be replaced
// exactly: a self-closing tag, or a start tag followed (white space aside)
// by its end tag.
struct SrcRectSpan {
    std::size_t begin = 0;  // offset of "<a:srcRect"
    std::size_t end = 0;    // one past the element
    std::string_view tag;   // from "<a:srcRect" up to its first '>'
};
std::optional<SrcRectSpan> find_src_rect(std::string_view block);

struct CropInsets {
    std::uint32_t l = 0, t = 0, r = 0, b = 0;
};
// The insets of a source rectangle tag when they make a crop worth baking.
std::optional<CropInsets> valid_crop(std::string_view tag);

}  // namespace tevlo::compress::detail
