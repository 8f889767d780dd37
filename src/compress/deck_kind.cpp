#include "compress/deck_kind.hpp"

#include <array>
#include <optional>
#include <utility>

#include "compress/rels.hpp"
#include "core/result_file.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"

namespace tevlo::compress {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMainContentTypes = {{
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml", "pptx"},
    {"application/vnd.ms-powerpoint.presentation.macroenabled.main+xml", "pptm"},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml", "ppsx"},
    {"application/vnd.ms-powerpoint.slideshow.macroenabled.main+xml", "ppsm"},
    {"application/vnd.openxmlformats-officedocument.presentationml.template.main+xml", "potx"},
    {"application/vnd.ms-powerpoint.template.macroenabled.main+xml", "potm"},
}};

// A content-types part larger than this is no deck's: it is not read.
constexpr std::uint64_t kContentTypesLimit = 16ull << 20;

// The kind named by the content types' text: the presentation part's
// Override first, any main Override after it.
std::string_view kind_of_content_types(std::string_view text) {
    std::string_view any;
    for (std::size_t pos = text.find("<Override"); pos != std::string_view::npos;
         pos = text.find("<Override", pos + 1)) {
        const std::size_t end = text.find('>', pos);
        const std::string_view tag = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
        const auto type = read_xml_attr(tag, "ContentType");
        if (!type) continue;
        const std::string_view ext = extension_for_main_content_type(text::trim_ows(*type));
        if (ext.empty()) continue;
        const auto part = read_xml_attr(tag, "PartName");
        if (part && text::ascii_lower(*part) == "/ppt/presentation.xml") return ext;
        if (any.empty()) any = ext;
    }
    return any;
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
            if (entry.size > kContentTypesLimit) break;
            const std::string_view ext = kind_of_content_types(reader.read(i));
            if (!ext.empty()) return std::string(ext);
            break;
        }
    } catch (const std::exception&) {
        // Not a package that can be read: slimming it says why.
    }
    return "pptx";
}

std::filesystem::path slimmed_deck_path(const std::filesystem::path& folder, std::string_view stem,
                                        std::string_view tag, const std::filesystem::path& deck) {
    std::string tail(tag);
    tail += '.';
    tail += deck_kind_extension(deck);
    return fs::derived_path(folder, stem, tail);
}

}  // namespace tevlo::compress
