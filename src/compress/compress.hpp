#pragma once
// The slimming of one deck.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "media/pipeline.hpp"

namespace tevlo::compress {

using media::CompressOptions;
using media::CompressPreset;
using media::CompressProgress;
using media::MediaKind;
using media::ProgressCallback;

// A medium kept as it was because its work failed (the disk filled, a tool
// or an encoder broke off): not one that could not be improved.
struct MediaFailure {
    std::string path;  // its part path in the package, as lines show it (text::shown_name)
    MediaKind kind = MediaKind::other;
    std::string cause;  // one line of valid UTF-8
};

// "image", "video", "audio" or "other".
std::string_view media_kind_name(MediaKind kind);

struct CompressReport {
    std::uint64_t original_bytes = 0;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t saved_bytes = 0;
    double saved_pct = 0;
    std::uint64_t slide_count = 0;
    std::uint64_t total_media_before = 0;
    std::uint64_t total_media_after = 0;
    std::uint64_t orphans_removed = 0;
    std::uint64_t orphan_bytes_saved = 0;
    std::uint64_t duplicates_merged = 0;
    std::uint64_t duplicate_bytes_saved = 0;
    std::uint64_t images_total = 0;
    std::uint64_t images_compressed = 0;
    std::uint64_t videos_total = 0;
    std::uint64_t videos_compressed = 0;
    std::uint64_t audios_total = 0;
    std::uint64_t audios_compressed = 0;
    std::uint64_t media_before_bytes = 0;
    std::uint64_t media_after_bytes = 0;
    // Slimming gained nothing, so the output holds the input's bytes
    // unchanged (and the counts say that nothing was removed, merged or
    // recompressed). Not part of the JSON form: there it shows as 0 saved.
    bool input_kept = false;
    // The media kept because their work failed, in work order. The JSON
    // form carries them as "media_failures" after the other fields, and
    // only when there are any.
    std::vector<MediaFailure> media_failures;
};

// What the reports say of a deck that was kept as it was: Chinese in the
// progress texts and job records, English in the console summary.
inline constexpr std::string_view kKeptNoteZh = "已是最小体积，原样保留";
inline constexpr std::string_view kKeptNoteEn = "already as small as it gets, written unchanged";

// The report as JSON text with its fields in declaration order.
std::string serialize_compress_report(const CompressReport& report);

// Slims `input` into `output`. Throws tevlo::Error. The callback may be
// called from several threads at once.
CompressReport compress_pptx(const std::filesystem::path& input, const std::filesystem::path& output,
                             const CompressOptions& options, const ProgressCallback& progress);

}  // namespace tevlo::compress
