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

// The GIF branch of recompress_image; none when the item stays as it is.
std::optional<MediaResult> slim_animated_gif(const MediaItem& item, CompressPreset preset, std::uint32_t max_width);

}  // namespace tevlo::media
