#pragma once
// The zero-media skeleton of a deck: its XML and relationship parts plus a
// manifest of its media (path, extension, short SHA-256), zipped in memory.
// No byte of a medium goes into it.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/zip.hpp"

namespace tevlo::convert {

// Name of the manifest entry, always the skeleton's last entry.
inline constexpr std::string_view kSkeletonManifestName = "__tevlo_skeleton_media__.json";

// Normalised media entry name, as UTF-8 (invalid sequences replaced as by
// text::lossy_utf8, the form the manifest lists) -> entry number in the deck.
using MediaEntryIndex = std::unordered_map<std::string, std::uint64_t>;

struct ZeroMediaSkeleton {
    std::string zip_bytes;
    MediaEntryIndex media_index;
};

// Leading "/" removed, then every "\" turned into "/".
std::string normalize_zip_entry_name(std::string_view raw);

// The manifest's "ext" of a normalised media name: the text after the last
// "." (ASCII-lowercased), "" when it ends with ".", "bin" without any ".".
std::string skeleton_media_ext(std::string_view normalized);

// The entry options of every skeleton entry: Deflate level 6, 1980-01-01
// 00:00:00, mode 644, no ZIP64.
zip::EntryOptions skeleton_entry_options();

// Starts the manifest entry in the skeleton writer.
void start_skeleton_manifest_entry(zip::ZipWriter& writer);

// Reads every entry of `deck` once: parts are copied, media hashed on
// helper threads while reading goes on (memory stays fixed whatever their
// size). Throws the reader's or writer's tevlo::Error unchanged.
ZeroMediaSkeleton build_zero_media_skeleton(zip::ZipReader& deck);

}  // namespace tevlo::convert
