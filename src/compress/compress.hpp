#pragma once
// The slimming of one deck.
#include <cstdint>
#include <filesystem>
#include <string>

#include "media/pipeline.hpp"

namespace tevlo::compress {

using media::CompressOptions;
using media::CompressPreset;
using media::CompressProgress;
using media::MediaKind;
using media::ProgressCallback;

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
};

// The report as JSON text with its fields in declaration order.
std::string serialize_compress_report(const CompressReport& report);

// Slims `input` into `output`. Throws tevlo::Error. The callback may be
// called from several threads at once.
CompressReport compress_pptx(const std::filesystem::path& input, const std::filesystem::path& output,
                             const CompressOptions& options, const ProgressCallback& progress);

}  // namespace tevlo::compress
