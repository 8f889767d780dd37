#pragma once
// Orphan media and unused embedded fonts: what nothing in the package uses
// leaves it, together with the font blocks and relationships that belong to
// it. A part that some relationship still names always stays, so the new
// package never holds a relationship to a part it does not contain.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "compress/records.hpp"

namespace tevlo::compress {

using StringSet = std::unordered_set<std::string>;

// (ASCII-lowercased path, file name as stored) of a medium.
struct OrphanCandidate {
    std::string lower_path;
    std::string file_name;
};

OrphanCandidate split_media_path(std::string_view stored_path);

// Media whose lowercased path is not in `referenced_media`.
std::vector<OrphanCandidate> collect_orphan_candidates(const MediaBytes& media_bytes, const StringSet& referenced_media);

// Every internal target, resolved and ASCII-lowercased, that the relationship
// parts whose bytes are not valid UTF-8 name. Those parts are written back
// unchanged, so what they name must stay in the package. The scan is the
// same byte-level substring search as for readable parts.
StringSet targets_named_by_unreadable_rels(const PackageParts& parts);

// Every internal target, resolved and ASCII-lowercased, of every relationship
// part (readable or not).
StringSet all_relationship_targets(const PackageParts& parts);

// Adds to `referenced_media` the media whose file name occurs in a searched
// XML part (see the driver), as written or with its characters written as
// entities or character references. Skipped when every medium is referenced.
void rescue_media_by_file_name(const PackageParts& parts, const MediaBytes& media_bytes, StringSet& referenced_media);

struct PruneCounts {
    std::uint64_t parts = 0;
    std::uint64_t bytes = 0;
};

// Removes media not in `referenced_media` (and not named by an unreadable
// relationship part) from `media_bytes`; their paths go into `removed_parts`.
PruneCounts remove_orphan_media(const PackageParts& parts, MediaBytes& media_bytes, const StringSet& referenced_media,
                                StringSet& removed_parts);

// Font blocks of typefaces that no text uses leave ppt/presentation.xml with
// their relationships; font parts that nothing names any more leave
// `package_parts`. Returns (parts removed, bytes removed).
std::pair<std::uint64_t, std::uint64_t> prune_unused_embedded_fonts(PackageParts& package_parts,
                                                                    StringSet& removed_parts);

// Whether one part stays; a part that goes is counted and recorded.
// `still_named` holds the lowercased targets of the relationships that remain.
bool check_font_part_kept(const PackagePart& part, const StringSet& kept_fonts, const StringSet& still_named,
                          std::uint64_t& parts_removed, std::uint64_t& bytes_removed, StringSet& removed_parts);

void remove_unused_font_parts(PackageParts& package_parts, const StringSet& kept_fonts, const StringSet& still_named,
                              std::uint64_t& parts_removed, std::uint64_t& bytes_removed, StringSet& removed_parts);

// The whole stage as the driver runs it when pruning is on.
PruneCounts prune_orphans_and_fonts(PackageParts& package_parts, MediaBytes& media_bytes, StringSet& referenced_media,
                                    StringSet& removed_parts);

}  // namespace tevlo::compress
