#pragma once
// Merges media with equal content and turns the rest into the media stage's
// work list.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compress/records.hpp"
#include "media/pipeline.hpp"

namespace tevlo::compress {

using media::MediaItem;
using media::MediaLayout;
using media::MediaLayouts;

struct MediaItemsResult {
    std::vector<MediaItem> items;                 // in path byte order
    std::vector<std::uint64_t> kind_ordinals;     // 1-based per kind; 0 for other
    std::uint64_t images_total = 0, videos_total = 0, audios_total = 0;
    std::uint64_t duplicates_merged = 0;
    std::uint64_t duplicate_bytes_saved = 0;
};

// Builds the items from `media_bytes`, which is left empty. Media held as
// input entries become streamed items whose source `read_entry` reads when
// needed (for a digest here, into a file or into memory in the media stage).
// With `deduplicate` merged parts go into `redirect_map` (lowercased path ->
// survivor's stored path) and `removed_parts`.
//
// When `layouts` is given it is kept true for the merged media: a medium
// whose picture carries a crop is never merged (its pixels may be cut to the
// crop, which its twins do not show), and a survivor's displayed size becomes
// the largest over its group (none when any member has none).
MediaItemsResult build_media_items(MediaBytes& media_bytes, bool deduplicate,
                                   std::unordered_map<std::string, std::string>& redirect_map,
                                   std::unordered_set<std::string>& removed_parts,
                                   MediaLayouts* layouts = nullptr, const EntryReader* read_entry = nullptr);

// The one-line summary of the analysis, carried by the first media event.
std::string analysis_summary_line(std::uint64_t slide_count, std::uint64_t orphans_removed,
                                  std::uint64_t orphan_bytes_saved, const MediaItemsResult& items);

}  // namespace tevlo::compress
