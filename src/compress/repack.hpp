#pragma once
// Writes the slimmed package: the non-media parts in input order, rewritten
// where references changed, then the media sorted by name.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compress/records.hpp"
#include "core/result_file.hpp"
#include "media/pipeline.hpp"

namespace tevlo::compress {

// Stable sort by the names' bytes.
void sort_parts_by_name(std::vector<PackagePart>& parts);

// Whether an entry is Stored (else Deflate at level 9).
bool stored_as_part(std::string_view name);
bool stored_as_medium(std::string_view name);

// Entries above this many bytes are written with ZIP64 sizes.
inline constexpr std::uint64_t kLargeEntryBytes = 67'108'864;

struct RepackInput {
    // Where the package goes: `file` when given (left for the caller to put
    // in place), else a result file of this call's own for `output`.
    std::filesystem::path output;
    fs::ResultFile* file = nullptr;
    std::vector<PackagePart>* package_parts = nullptr;  // consumed while written
    std::vector<PackagePart>* media = nullptr;          // sorted, then consumed
    const std::unordered_map<std::string, std::string>* rename_map = nullptr;
    const std::unordered_set<std::string>* new_extensions = nullptr;
    const std::vector<std::string>* written_media = nullptr;  // final names of media with new bytes
    const std::unordered_set<std::string>* removed_parts = nullptr;
    const std::unordered_map<std::string, std::vector<std::string>>* crop_map = nullptr;
    std::uint64_t media_before_bytes = 0;
    std::uint64_t assets_total = 0, images_total = 0, videos_total = 0, audios_total = 0;
    media::ProgressCallback callback;
    EntryReader read_entry;  // for media that are input entries
};

// Streamed media up to this size are read whole and compressed on the pool;
// larger ones go to the archive in pieces.
inline constexpr std::uint64_t kWholeEntryBytes = 16ull << 20;

// Writes the package; returns media_after_bytes. Throws tevlo::Error.
std::uint64_t repack_package(const RepackInput& input);

}  // namespace tevlo::compress
