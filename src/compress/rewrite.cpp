#include "compress/rewrite.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compress/content_types.hpp"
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

// An Override for each written medium whose extension's Default names
// another type than the medium's own; `overridden` holds the lowercased
// names that have an Override already. `prefix` is the Types element's.
std::string true_type_overrides(const std::vector<std::string>& written_media, std::string_view prefix,
                                std::unordered_set<std::string> overridden,
                                const std::unordered_map<std::string, std::string>& declared_types) {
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
        overrides += "<" + std::string(prefix) + "Override PartName=\"/" + file_name_as_target(name) +
                     "\" ContentType=\"" + std::string(type) + "\"/>";
    }
    return overrides;
}

}  // namespace

std::string rewrite_rels_targets(std::string_view rels_part_name, std::string_view text,
                                 const std::unordered_map<std::string, std::string>& rename_map) {
    return rewrite_tags(text, "<Relationship", 64,
                        [&](std::string_view tag) { return repoint_tag(rels_part_name, tag, rename_map); });
}

std::string rewrite_content_types(std::string_view part, const std::unordered_set<std::string>& new_extensions,
                                  const std::unordered_map<std::string, std::string>& rename_map,
                                  const std::unordered_set<std::string>& removed_parts,
                                  const std::vector<std::string>& written_media) {
    const auto ct = read_content_types(part);
    if (!ct || !ct->can_add()) return std::string(part);
    const std::vector<xml::Tag>& tags = ct->tags;
    const xml::Tag& types = tags[ct->root];

    // Overrides of parts that are gone or renamed are dropped, each element
    // alone: the white space around it stays. PartName is compared decoded.
    std::vector<std::pair<std::size_t, std::size_t>> drops;
    std::unordered_set<std::string> overridden;
    for (const std::size_t i : ct->overrides) {
        auto name = ct->part_name(i);
        if (!name) continue;
        if (removed_parts.count(*name) || rename_map.count(*name))
            drops.emplace_back(tags[i].begin, xml::element_end(tags, i));
        else
            overridden.insert(std::move(*name));
    }

    // Extensions that a Default element already declares, with the type
    // the first Default of each gives.
    std::unordered_set<std::string> declared;
    std::unordered_map<std::string, std::string> declared_types;
    for (const std::size_t i : ct->defaults) {
        const auto ext = ct->value(i, "Extension");
        if (!ext) continue;
        const std::string lower = text::ascii_lower(*ext);
        declared.insert(lower);
        if (auto type = ct->value(i, "ContentType")) declared_types.emplace(lower, std::move(*type));
    }
    const std::string overrides =
        written_media.empty() ? std::string()
                              : true_type_overrides(written_media, types.prefix(), std::move(overridden), declared_types);

    std::vector<std::string> extensions(new_extensions.begin(), new_extensions.end());
    std::sort(extensions.begin(), extensions.end());
    std::string additions;
    for (const auto& ext : extensions) {
        const std::string lower = text::ascii_lower(ext);
        if (declared.count(lower)) continue;
        const auto type = default_content_type(lower);
        if (type.empty()) continue;
        declared.insert(lower);
        additions += "<" + std::string(types.prefix()) + "Default Extension=\"" + lower + "\" ContentType=\"" +
                     std::string(type) + "\"/>";
    }
    if (drops.empty() && overrides.empty() && additions.empty()) return std::string(part);

    // New defaults right after the Types start tag, new overrides right
    // before its end tag; every other byte as it was, in the part's own
    // encoding.
    const std::string& text = ct->part.text;
    std::string out;
    out.reserve(text.size() + additions.size() + overrides.size());
    std::size_t copied = 0;
    const auto copy_to = [&](std::size_t pos) {
        out.append(text, copied, pos - copied);
        copied = pos;
    };
    copy_to(types.end);
    out += additions;
    for (const auto& [begin, end] : drops) {
        copy_to(begin);
        copied = end;
    }
    copy_to(tags[types.match].begin);
    out += overrides;
    copy_to(text.size());
    return xml::encode(out, ct->part.encoding);
}

}  // namespace tevlo::compress
