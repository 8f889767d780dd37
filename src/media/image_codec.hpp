#pragma once
// Decoding and encoding of still pictures in memory: PNG and JPEG (and the
// first frame of a GIF) in, JPEG, RGBA PNG and indexed PNG out.
//
// Decoding recognises the format from the content, never the extension, and
// checks the declared dimensions against the limits before it allocates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevlo::media {

enum class PictureFormat { unknown, png, jpeg, gif };

PictureFormat sniff_picture_format(std::string_view bytes);

// 8-bit interleaved pixels: 3 channels (RGB) or 4 (RGBA).
struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> pixels;
};

struct DecodeLimits {
    std::uint32_t max_side = 16384;
    std::uint64_t max_bytes = 512ull << 20;  // bytes of decoded pixels
};

struct DecodedPicture {
    Raster raster;
    // The source's colour type carries alpha (RGBA, grey-alpha, or a tRNS
    // chunk); then the raster has 4 channels, else 3.
    bool has_alpha = false;
    // Declared size of the source before any reduced-scale decoding.
    std::uint32_t full_width = 0, full_height = 0;
};

// Declared size without decoding the pixels; none when unrecognised or damaged.
struct PictureHeader {
    PictureFormat format = PictureFormat::unknown;
    std::uint32_t width = 0, height = 0;
};
std::optional<PictureHeader> read_picture_header(std::string_view bytes);

// The most memory that decode_picture may hold at once for this picture
// (pixels out, plus the CMYK samples or the coefficients of a progressive
// JPEG), from its declared size; none when the header cannot be read.
std::optional<std::uint64_t> decode_memory_bytes(std::string_view bytes);

// Decodes the picture. `target_width`/`target_height`, when set for a JPEG
// that will be resized to that size, let the decoder work at half scale when
// the half-size picture is still at least three times the target. A CMYK
// JPEG is turned into sRGB through `cmyk_profile` (its own ICC profile) when
// one is given, else by the plain ink formula. None on any failure, when the
// declared size breaks the limits, or when the profile cannot be used.
std::optional<DecodedPicture> decode_picture(std::string_view bytes, const DecodeLimits& limits = {},
                                             std::uint32_t target_width = 0, std::uint32_t target_height = 0,
                                             std::string_view cmyk_profile = {});

// Converts `count` CMYK pixels as JPEG files store them (Adobe's inverted
// form, 255 = no ink) to 8-bit sRGB through the CMYK ICC profile; false when
// the profile cannot be read or is not a CMYK profile.
bool cmyk_to_srgb(std::string_view cmyk_profile, const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t count);

// Baseline JFIF JPEG of 8-bit RGB; none on encoder failure. `grey` writes
// a one-component (luminance) JPEG instead.
std::optional<std::string> encode_jpeg_rgb(const Raster& rgb, int quality, std::size_t reserve = 0,
                                           bool grey = false);

// Optional chunks of a written PNG: pHYs (pixels per metre, written when
// both are set) and iCCP (the profile, written when not empty).
struct PngMeta {
    std::uint32_t ppm_x = 0, ppm_y = 0;
    std::string_view icc;
};

// 8-bit RGBA PNG, deflate level 9, adaptive row filters; none on failure.
std::optional<std::string> encode_png_rgba(const Raster& rgba, const PngMeta& meta = {});
// Indexed PNG: palette with its alpha values (tRNS), one index per pixel.
std::optional<std::string> encode_png_indexed(std::uint32_t width, std::uint32_t height,
                                              const std::vector<std::uint8_t>& indices,
                                              const std::vector<std::uint8_t>& palette_rgba,
                                              const PngMeta& meta = {});

// Converts between 3 and 4 channels (alpha 255 when added).
Raster to_rgba(Raster r);
Raster to_rgb(Raster r);

}  // namespace tevlo::media
