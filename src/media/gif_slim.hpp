#pragma once
// Animated GIF slimming: frame dropping with preserved timing, a smaller long
// side, one global palette, and changed-rectangle frames.
#include <cstdint>
#include <optional>

#include "media/pipeline.hpp"

namespace tevlo::media {

struct GifSlimParams {
    std::uint32_t change_threshold;
    std::uint32_t palette_colors;
    std::uint32_t min_frame_interval_ms;
    std::uint32_t max_long_side;
};

GifSlimParams gif_slim_params(CompressPreset preset);

// How many pixels the slimming of a GIF of `gif_bytes` bytes may decode,
// compose and scan over all its passes: 2048 per byte of the file, at least
// 256 million and at most 4 billion. A small file declaring a long animation
// on a huge screen cannot buy minutes of work.
std::uint64_t gif_pixel_budget(std::uint64_t gif_bytes);

// The GIF branch of recompress_image; none when the item stays as it is
// (among other reasons, when the work would go past `pixel_budget`, by
// default the budget of the item's size).
std::optional<MediaResult> slim_animated_gif(const MediaItem& item, CompressPreset preset, std::uint32_t max_width);
std::optional<MediaResult> slim_animated_gif(const MediaItem& item, CompressPreset preset, std::uint32_t max_width,
                                             std::uint64_t pixel_budget);

}  // namespace tevlo::media
