/*
 * Turns finished media results into package parts with final names and builds the map by which
 * references follow a rename. The original paths and the merged duplicates' paths are claimed
 * first in one lowercased set, so a new name is taken only if nothing holds it yet. Each renamed
 * result then adds its entry to the redirect map, and chains are followed only after the last
 * result, because a duplicate may point at a medium that is renamed late. Results are emptied one
 * by one as their data moves into the parts.
 */
#include "compress/naming.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tevlo::compress {

void collect_result_paths(const std::vector<MediaResult>& results, std::unordered_set<std::string>& used_names) {
    used_names.reserve(used_names.size() + results.size());
    for (const auto& result : results) used_names.insert(text::ascii_lower(result.orig_path));
}

// Keys are lowercased while values keep their case, so a value has to be lowercased before it is
// looked up as a key.
RenameMap resolve_rename_chains(const std::unordered_map<std::string, std::string>& redirect_map) {
    RenameMap out;
    out.reserve(redirect_map.size());
    for (const auto& [key, value] : redirect_map) {
        const std::string* current = &value;
        // If a.bmp was merged into b.bmp and b.bmp became b.png, the entry for a.bmp starts at
        // b.bmp, takes one hop and ends at b.png. The limit also ends a cycle, which would
        // otherwise never leave the loop.
        for (int hop = 0; hop < 4; ++hop) {
            const auto next = redirect_map.find(text::ascii_lower(*current));
            if (next == redirect_map.end()) break;
            current = &next->second;
        }
        out.emplace(key, *current);
    }
    return out;
}

NamedMedia name_media_results(std::vector<MediaResult> results,
                              std::unordered_map<std::string, std::string> redirect_map) {
    NamedMedia out;
    std::unordered_set<std::string> used_names;
    used_names.reserve(results.size() + redirect_map.size());
    collect_result_paths(results, used_names);
    // The paths of merged duplicates are taken too: a new name equal to one
    // of them would make that name both a source and a target of the map,
    // and the references would follow the chain to the wrong medium.
    for (const auto& entry : redirect_map) used_names.insert(entry.first);

    out.media.reserve(results.size());
    for (auto& result : results) {
        if (result.cropped_picture)
            out.crop_map[result.cropped_picture->first].push_back(result.cropped_picture->second);

        if (result.changed) {
            switch (result.kind) {
                case media::MediaKind::image: ++out.images_compressed; break;
                case media::MediaKind::video: ++out.videos_compressed; break;
                case media::MediaKind::audio: ++out.audios_compressed; break;
                default: break;
            }
        }

        std::string final_name;
        if (text::iequals_ascii(result.new_path, result.orig_path)) {
            final_name = std::move(result.orig_path);
        } else {
            std::string lower_new = text::ascii_lower(result.new_path);
            // The insert tests and claims the name in one step, so a later result that wants the
            // same name, in whatever ASCII case, falls through to numbering.
            if (used_names.insert(lower_new).second) {
                final_name = std::move(result.new_path);
            } else {
                // Numbered names stay in the medium's own folder, so that the
                // relationship targets, which keep their folder and swap only
                // the file name, name the written part.
                const auto slash = result.orig_path.rfind('/');
                const std::string folder = slash == std::string::npos ? std::string()
                                                                        : result.orig_path.substr(0, slash + 1);
                const std::string file = slash == std::string::npos ? result.orig_path
                                                                     : result.orig_path.substr(slash + 1);
                const auto dot = file.rfind('.');
                const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
                // If image1.bmp becomes a PNG while another medium owns image1.png, the first
                // candidate is image1_opt1.png, then image1_opt2.png, until one is free.
                for (std::uint64_t n = 1;; ++n) {
                    std::string candidate = fmt::format("{}{}_opt{}.{}", folder, stem, n, result.ext);
                    if (used_names.insert(text::ascii_lower(candidate)).second) {
                        final_name = std::move(candidate);
                        break;
                    }
                }
            }
            redirect_map[text::ascii_lower(result.orig_path)] = final_name;
            out.new_extensions.insert(result.ext);
        }
        // The name is copied here because the part takes the string itself just below.
        if (result.changed) out.written_media.push_back(final_name);
        PackagePart part;
        part.name = std::move(final_name);
        part.data = std::move(result.data);
        if (!result.file.empty()) {
            part.file = std::move(result.file);
            part.stream_size = result.file_size;
        }
        out.media.push_back(std::move(part));
        // The result's texts are no longer needed.
        result = MediaResult{};
    }
    results.clear();
    results.shrink_to_fit();

    out.rename_map = resolve_rename_chains(redirect_map);
    out.total_media_after = out.media.size();
    return out;
}

}  // namespace tevlo::compress
