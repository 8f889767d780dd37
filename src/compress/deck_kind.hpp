#pragma once
// The kind of a deck (presentation, slide show, template, each with or
// without macros), told by the content type of its main part, and the names
// of slimmed decks that keep that kind's extension.
#include <filesystem>
#include <string>
#include <string_view>

namespace tevlo::compress {

// The extension, without the dot, that goes with a main part's content type
// ("pptx", "pptm", "ppsx", "ppsm", "potx", "potm"; letter case of the type
// ignored); empty for any other type.
std::string_view extension_for_main_content_type(std::string_view content_type);

// The extension of the deck's kind, read by XML's rules from the Override
// of ppt/presentation.xml in its [Content_Types].xml (another Override with
// a main content type when that one is missing); "pptx" when the deck cannot
// be read or names no kind. The name of the input counts only when the
// content types cannot be read (larger than kContentTypesLimit, not valid
// text, not well-formed): then a kind's extension on `deck` is kept.
std::string deck_kind_extension(const std::filesystem::path& deck);

// `folder` joined with "{stem}{tag}.{ext}", ext being the deck's kind
// extension, and the stem cut at a character boundary so that the name fits
// the file system there.
std::filesystem::path slimmed_deck_path(const std::filesystem::path& folder, std::string_view stem,
                                        std::string_view tag, const std::filesystem::path& deck);

}  // namespace tevlo::compress
