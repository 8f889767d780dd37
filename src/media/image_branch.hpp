#pragma once
// The picture branch of the media worker: still PNG and JPEG pictures, and
// the hand-off of GIFs to the animated GIF slimming.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "media/pipeline.hpp"

namespace tevlo::media {

// The largest width a picture keeps: 1920 - 320 x preset, or twice the
// displayed side when the layout knows it (never more than that base and
// never less than 360).
std::uint32_t picture_max_width(CompressPreset preset, const MediaLayout* layout);

struct RgbaPixel {
    std::uint8_t r, g, b, a;
};
static_assert(sizeof(RgbaPixel) == 4);

// Splits 8-bit RGBA bytes into pixels; a trailing remainder of fewer than 4
// bytes is ignored.
std::vector<RgbaPixel> rgba_pixels_from_bytes(std::string_view bytes);

// Settings of still pictures for one preset.
struct StillPictureSettings {
    std::uint32_t base_max_width;
    int quality_min, quality_max;  // quantiser quality range
    int jpeg_quality;
};
StillPictureSettings still_picture_settings(CompressPreset preset);

}  // namespace tevlo::media
