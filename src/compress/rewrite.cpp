#include "compress/rewrite.hpp"

#include <algorithm>
#include <vector>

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

// The tag with its Target value repointed, or none when it stays as it is.
std::optional<std::string> repoint_tag(std::string_view part_name, std::string_view tag,
                                       const std::unordered_map<std::string, std::string>& rename_map) {
    if (tag.find("TargetMode=\"External\"") != std::string_view::npos ||
        tag.find("TargetMode='External'") != std::string_view::npos)
        return std::nullopt;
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
    const auto value = tag.substr(value_begin, value_end - value_begin);
    const auto resolved = resolve_rel_target(part_name, value);
    if (!resolved) return std::nullopt;
    const auto mapped = rename_map.find(text::ascii_lower(*resolved));
    if (mapped == rename_map.end()) return std::nullopt;

    const std::string& final_path = mapped->second;
    const auto final_slash = final_path.rfind('/');
    const std::string_view new_file =
        final_slash == std::string::npos ? std::string_view(final_path) : std::string_view(final_path).substr(final_slash + 1);
    const auto old_slash = value.rfind('/');

    std::string out;
    out.reserve(tag.size() + new_file.size());
    out.append(tag.substr(0, value_begin));
    if (old_slash != std::string_view::npos) out.append(value.substr(0, old_slash + 1));
    out.append(new_file);
    out.append(tag.substr(value_end));
    return out;
}

}  // namespace

std::string rewrite_rels_targets(std::string_view rels_part_name, std::string_view text,
                                 const std::unordered_map<std::string, std::string>& rename_map) {
    constexpr std::string_view kRel = "<Relationship";
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t pos = 0;
    for (;;) {
        const auto start = text.find(kRel, pos);
        if (start == std::string_view::npos) break;
        out.append(text.substr(pos, start - pos));
        const auto gt = text.find('>', start);
        if (gt == std::string_view::npos) {
            pos = start;
            break;
        }
        const auto tag = text.substr(start, gt + 1 - start);
        if (auto changed = repoint_tag(rels_part_name, tag, rename_map))
            out.append(*changed);
        else
            out.append(tag);
        pos = gt + 1;
    }
    out.append(text.substr(pos));
    return out;
}

std::string rewrite_content_types(std::string_view text, const std::unordered_set<std::string>& new_extensions,
                                  const std::unordered_map<std::string, std::string>& rename_map,
                                  const std::unordered_set<std::string>& removed_parts) {
    // Overrides of parts that are gone or renamed are dropped.
    constexpr std::string_view kOverride = "<Override";
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t pos = 0;
    for (;;) {
        const auto start = text.find(kOverride, pos);
        if (start == std::string_view::npos) break;
        out.append(text.substr(pos, start - pos));
        const auto gt = text.find('>', start);
        if (gt == std::string_view::npos) {
            pos = start;
            break;
        }
        const auto tag = text.substr(start, gt + 1 - start);
        pos = gt + 1;
        bool drop = false;
        if (const auto part_name = read_xml_attr(tag, "PartName")) {
            std::string_view name = *part_name;
            while (!name.empty() && name.front() == '/') name.remove_prefix(1);
            const std::string lower = text::ascii_lower(name);
            drop = removed_parts.count(lower) != 0 || rename_map.count(lower) != 0;
        }
        if (!drop) out.append(tag);
    }
    out.append(text.substr(pos));

    // Extensions that a Default element already declares.
    std::unordered_set<std::string> declared;
    constexpr std::string_view kDefault = "<Default";
    for (std::size_t at = out.find(kDefault); at != std::string::npos; at = out.find(kDefault, at + 1)) {
        const auto gt = out.find('>', at);
        if (gt == std::string::npos) break;
        if (const auto ext = read_xml_attr(std::string_view(out).substr(at, gt + 1 - at), "Extension"))
            declared.insert(text::ascii_lower(*ext));
    }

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
