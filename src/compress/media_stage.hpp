#pragma once
// The media stage: every medium recompressed on the data-parallel pool with
// throttled progress, results in work order.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "compress/records.hpp"
#include "core/fs.hpp"
#include "media/pipeline.hpp"

namespace tevlo::compress {

using media::CompressOptions;
using media::MediaItem;
using media::MediaKind;
using media::MediaLayouts;
using media::MediaResult;
using media::ProgressCallback;

// Lower comes earlier in the work order, indexed by MediaKind.
inline constexpr std::array<std::uint8_t, 4> MEDIA_WORK_PRIORITY = {2, 0, 1, 3};

// Video, audio, pictures, then the rest; larger first within each; stable.
std::vector<std::uint64_t> media_work_order(const std::vector<MediaItem>& items);

// Percent of a media event: 15..85 by the share of finished items.
std::uint8_t media_percent(std::uint64_t assets_done, std::uint64_t assets_total);

// A new private temporary folder for one slimming ("tevlo_compress_*").
fs::TempDir make_slimming_temp_dir();

// True only when TEVLO_FORCE_FFMPEG is exactly "1".
bool force_ffmpeg_from_env();

struct MediaStageInput {
    // The bytes of an item whose medium comes back unchanged are released as
    // soon as its result holds them, so the deck is not held twice.
    std::vector<MediaItem>* items = nullptr;
    const std::vector<std::uint64_t>* kind_ordinals = nullptr;
    std::uint64_t images_total = 0, videos_total = 0, audios_total = 0;
    std::string summary_line;
    std::uint64_t orphan_bytes_saved = 0;
    std::uint64_t duplicate_bytes_saved = 0;
    const MediaLayouts* layouts = nullptr;
    const CompressOptions* options = nullptr;
    ProgressCallback callback;
    // A streamed picture is read into memory for its own task only; an
    // unchanged streamed medium comes back without bytes (the package copies
    // it from the input).
    // The folder for temporary files, owned by the caller, who keeps it until
    // the results' files are written; none: the stage makes its own.
    std::optional<std::filesystem::path> temp_dir;
};

// Runs the stage; returns one result per item in work order. Throws
// tevlo::Error when the temporary folder cannot be created.
std::vector<MediaResult> run_media_stage(const MediaStageInput& input);

}  // namespace tevlo::compress
