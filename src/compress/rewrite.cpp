#include "compress/rewrite.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compress/records.hpp"
#include "compress/rels.hpp"
#include "core/text.hpp"

namespace tevlo::compress {

namespace {

std::string_view default_content_type(std::string_view ext) {
    if (ext == "jpeg" || ext == "jpg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "webp") return "image/webp";
    if (ext == "mp4") return "video/mp4";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "m4a") return "audio/mp4";
    return {};
}

// The file name as a Target value writes it: a '%' that a reader would take
// for an escape is itself escaped, then the text is escaped for the
// attribute. Spaces and every other character stay as they are.
std::string file_name_as_target(std::string_view file) {
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::string percent_safe;
    percent_safe.reserve(file.size());
    for (std::size_t i = 0; i < file.size(); ++i) {
        percent_safe.push_back(file[i]);
        if (file[i] == '%' && i + 2 < file.size() && is_hex(file[i + 1]) && is_hex(file[i + 2])) percent_safe += "25";
    }
    return escape_xml_attr_value(percent_safe);
}

// The tag with its Target value repointed, or none when it stays as it is.
std::optional<std::string> repoint_tag(std::string_view part_name, std::string_view tag,
                                       const std::unordered_map<std::string, std::string>& rename_map) {
    if (is_external_relationship(tag)) return std::nullopt;
    char quote = '"';
    auto at = tag.find("Target=\"");
    if (at == std::string_view::npos) {
        quote = '\'';
        at = tag.find("Target='");
        if (at == std::string_view::npos) return std::nullopt;
    }
    const auto value_begin = at + 8;
    const auto value_end = tag.find(quote, value_begin);
    if (value_end == std::string_view::npos) return std::nullopt;
    // The value as written; the lookup sees it decoded.
    const auto value = tag.substr(value_begin, value_end - value_begin);
    const auto resolved = resolve_rel_target(part_name, value);
    if (!resolved) return std::nullopt;
    const auto mapped = rename_map.find(text::ascii_lower(*resolved));
    if (mapped == rename_map.end()) return std::nullopt;

    const std::string& final_path = mapped->second;
    const std::string new_file = file_name_as_target(file_name_of(final_path));
    // The folder of the old value is kept as written; only the file name changes.
    const auto old_slash = value.rfind('/');
    std::string new_value;
    if (old_slash != std::string_view::npos) new_value.append(value.substr(0, old_slash + 1));
    new_value.append(new_file);
    // Where the kept folder does not lead to the final part (a duplicate
    // merged into a medium of another folder, a '/' written as an escape),
    // the target names the part from the package root instead.
    const auto check = resolve_rel_target(part_name, new_value);
    if (!check || !text::iequals_ascii(*check, final_path)) {
        const std::string absolute = "/" + file_name_as_target(final_path);
        const auto again = resolve_rel_target(part_name, absolute);
        if (again && text::iequals_ascii(*again, final_path)) new_value = absolute;
    }

    std::string out;
    out.reserve(tag.size() + new_value.size());
    out.append(tag.substr(0, value_begin));
    out.append(new_value);
    out.append(tag.substr(value_end));
    return out;
}

// `text` with an Override for each written medium whose extension's Default
// names another type than the medium's own, inserted before the closing
// "</Types>". A medium that already has an Override keeps it.
std::string with_true_type_overrides(std::string text, const std::vector<std::string>& written_media,
                                     const std::unordered_map<std::string, std::string>& declared_types) {
    if (written_media.empty()) return text;
    std::unordered_set<std::string> overridden;
    for_each_tag(text, "<Override", [&](std::size_t, std::string_view tag) {
        if (const auto part_name = read_xml_attr(tag, "PartName"))
            overridden.insert(text::ascii_lower(attr_value_to_part_path(*part_name)));
    });
    std::vector<std::string> names(written_media.begin(), written_media.end());
    std::sort(names.begin(), names.end());
    std::string overrides;
    for (const auto& name : names) {
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || name.find('/', dot) != std::string::npos) continue;
        const std::string ext = text::ascii_lower(name.substr(dot + 1));
        const std::string_view type = default_content_type(ext);
        if (type.empty()) continue;
        const auto declared = declared_types.find(ext);
        if (declared == declared_types.end() || text::iequals_ascii(declared->second, type)) continue;
        if (!overridden.insert(text::ascii_lower(name)).second) continue;
        overrides += "<Override PartName=\"/" + file_name_as_target(name) + "\" ContentType=\"" + std::string(type) +
                     "\"/>";
    }
    if (overrides.empty()) return text;
    const auto close = text.rfind("</Types>");
    if (close == std::string::npos) return text;
    text.insert(close, overrides);
    return text;
}

}  // namespace

std::string rewrite_rels_targets(std::string_view rels_part_name, std::string_view text,
                                 const std::unordered_map<std::string, std::string>& rename_map) {
    return rewrite_tags(text, "<Relationship", 64,
                        [&](std::string_view tag) { return repoint_tag(rels_part_name, tag, rename_map); });
}

std::string rewrite_content_types(std::string_view text, const std::unordered_set<std::string>& new_extensions,
                                  const std::unordered_map<std::string, std::string>& rename_map,
                                  const std::unordered_set<std::string>& removed_parts,
                                  const std::vector<std::string>& written_media) {
    // Overrides of parts that are gone or renamed are dropped. PartName is an
    // attribute value: it is compared decoded.
    std::string out = rewrite_tags(text, "<Override", 256, [&](std::string_view tag) -> std::optional<std::string> {
        const auto part_name = read_xml_attr(tag, "PartName");
        if (!part_name) return std::nullopt;
        const std::string lower = text::ascii_lower(attr_value_to_part_path(*part_name));
        if (removed_parts.count(lower) || rename_map.count(lower)) return std::string();
        return std::nullopt;
    });

    // Extensions that a Default element already declares, with the type
    // the first Default of each gives.
    std::unordered_set<std::string> declared;
    std::unordered_map<std::string, std::string> declared_types;
    for_each_tag(out, "<Default", [&](std::size_t, std::string_view tag) {
        const auto ext = read_xml_attr(tag, "Extension");
        if (!ext) return;
        const std::string lower = text::ascii_lower(*ext);
        declared.insert(lower);
        if (const auto type = read_xml_attr(tag, "ContentType"))
            declared_types.emplace(lower, decode_xml_references(*type));
    });
    out = with_true_type_overrides(std::move(out), written_media, declared_types);

    std::vector<std::string> extensions(new_extensions.begin(), new_extensions.end());
    std::sort(extensions.begin(), extensions.end());
    std::string additions;
    for (const auto& ext : extensions) {
        const std::string lower = text::ascii_lower(ext);
        if (declared.count(lower)) continue;
        const auto type = default_content_type(lower);
        if (type.empty()) continue;
        declared.insert(lower);
        additions += "<Default Extension=\"" + lower + "\" ContentType=\"" + std::string(type) + "\"/>";
    }
    if (additions.empty()) return out;

    const auto types = out.find("<Types");
    if (types == std::string::npos) return out;
    const auto gt = out.find('>', types);
    if (gt == std::string::npos) return out;
    out.insert(gt + 1, additions);
    return out;
}

}  // namespace tevlo::compress
