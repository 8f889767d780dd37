/*
 * Picks the extension for a slimmed deck by scanning the package for its content types and
 * matching the declared types against one table. Three outcomes are kept apart: a kind was found,
 * the part was readable but named none, or the part was unreadable. Only the last falls back on
 * the deck's file name.
 */
#include "compress/deck_kind.hpp"

#include <array>
#include <optional>
#include <utility>

#include "compress/content_types.hpp"
#include "core/result_file.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"

namespace tevlo::compress {

namespace {

// Keep both columns in lower case: lookups lower the text they are given, not the table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMainContentTypes = {{
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml", "pptx"},
    {"application/vnd.ms-powerpoint.presentation.macroenabled.main+xml", "pptm"},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml", "ppsx"},
    {"application/vnd.ms-powerpoint.slideshow.macroenabled.main+xml", "ppsm"},
    {"application/vnd.openxmlformats-officedocument.presentationml.template.main+xml", "potx"},
    {"application/vnd.ms-powerpoint.template.macroenabled.main+xml", "potm"},
}};

// The kind named by the content types: the presentation part's Override
// first, any main Override after it; empty when none names a kind, none when
// the part cannot be read.
std::optional<std::string_view> kind_of_content_types(std::string_view part) {
    const auto ct = read_content_types(part);
    if (!ct) return std::nullopt;
    std::string_view any;
    for (const std::size_t i : ct->overrides) {
        const auto type = ct->value(i, "ContentType");
        if (!type) continue;
        const std::string_view ext = extension_for_main_content_type(text::trim_ows(*type));
        if (ext.empty()) continue;
        // An Override without a PartName compares unequal here, so it can still serve as the
        // fallback below. The returned view points into the constant table and outlives ct.
        if (ct->part_name(i) == "ppt/presentation.xml") return ext;
        if (any.empty()) any = ext;
    }
    return any;
}

// The kind that the deck's own name gives, else "pptx".
std::string kind_of_name(const std::filesystem::path& deck) {
    const std::string ext = text::ascii_lower(deck.extension().string());
    // The size test keeps substr(1) from throwing on an empty extension; ".PPSM" was lowered above
    // and matches "ppsm" without its dot.
    for (const auto& [type, kind] : kMainContentTypes)
        if (ext.size() > 1 && ext.substr(1) == kind) return std::string(kind);
    return "pptx";
}

}  // namespace

std::string_view extension_for_main_content_type(std::string_view content_type) {
    const std::string lower = text::ascii_lower(content_type);
    for (const auto& [type, ext] : kMainContentTypes)
        if (lower == type) return ext;
    return {};
}

std::string deck_kind_extension(const std::filesystem::path& deck) {
    try {
        zip::ZipReader reader = zip::ZipReader::open(deck);
        for (std::uint64_t i = 0; i < reader.size(); ++i) {
            const zip::EntryInfo& entry = reader.entry(i);
            if (text::ascii_lower(entry.name) != "[content_types].xml") continue;
            // Tested on the entry's stated size, before read is called for it.
            if (entry.size > kContentTypesLimit) return kind_of_name(deck);
            const auto kind = kind_of_content_types(reader.read(i));
            if (!kind) return kind_of_name(deck);
            // An empty kind means the part was read but named no main type, so "talk.ppsx" then
            // gives "pptx", not "ppsx".
            if (!kind->empty()) return std::string(*kind);
            break;
        }
    } catch (const std::exception&) {
        // Not a package that can be read: slimming it says why.
    }
    return "pptx";
}

std::filesystem::path slimmed_deck_path(const std::filesystem::path& folder, std::string_view stem,
                                        std::string_view tag, const std::filesystem::path& deck) {
    // With tag "-slim" and a slide show the tail is "-slim.ppsx"; it is passed apart from the
    // stem, which alone may be cut.
    std::string tail(tag);
    tail += '.';
    tail += deck_kind_extension(deck);
    return fs::derived_path(folder, stem, tail);
}

}  // namespace tevlo::compress
