#pragma once
// Final names of the recompressed media and the maps that keep the package's
// references in step with them.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compress/records.hpp"
#include "media/pipeline.hpp"

namespace tevlo::compress {

using media::MediaResult;

using RenameMap = std::unordered_map<std::string, std::string>;
using CropMap = std::unordered_map<std::string, std::vector<std::string>>;

struct NamedMedia {
    std::vector<PackagePart> media;                  // in result order
    RenameMap rename_map;                            // lowercased input path -> final path
    std::unordered_set<std::string> new_extensions;
    std::vector<std::string> written_media;          // final names of the media with new bytes
    CropMap crop_map;                                // slide part -> rel ids
    std::uint64_t images_compressed = 0, videos_compressed = 0, audios_compressed = 0;
    std::uint64_t total_media_after = 0;
};

// Adds the lowercased orig_path of every result to `used_names`.
void collect_result_paths(const std::vector<MediaResult>& results, std::unordered_set<std::string>& used_names);

// Follows every entry of `redirect_map` (up to four further hops) to its end.
RenameMap resolve_rename_chains(const std::unordered_map<std::string, std::string>& redirect_map);

// Names every result. `redirect_map` holds the merged duplicates on entry.
NamedMedia name_media_results(std::vector<MediaResult> results,
                              std::unordered_map<std::string, std::string> redirect_map);

}  // namespace tevlo::compress
