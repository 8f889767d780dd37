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

// The part of a width x height picture that a slide's crop keeps, in
// pixels: its size and centre are the crop's, rounded to whole pixels (the
// edges are not rounded one by one). None when 16 pixels or fewer would
// remain in either direction.
struct CropBox {
    std::uint32_t x, y, w, h;
};
std::optional<CropBox> picture_crop_box(const PictureCrop& crop, std::uint32_t width, std::uint32_t height);

// Settings of still pictures for one preset.
struct StillPictureSettings {
    std::uint32_t base_max_width;
    int quality_min, quality_max;  // quantiser quality range
    int jpeg_quality;
};
StillPictureSettings still_picture_settings(CompressPreset preset);

}  // namespace tevlo::media
