// PNG, JPEG and GIF pictures, recompressed in memory.
//
// A still picture is decoded (format from the content), has the slide's crop
// baked in when enough remains, is scaled down to the width it needs, and is
// written again: as a palette PNG when it has real transparency (an RGBA PNG
// when the quantiser cannot reach its quality floor), as a JPEG otherwise.
// The new bytes replace the picture only when clearly smaller.
#include <libimagequant.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "media/branches.hpp"
#include "media/gif_slim.hpp"
#include "media/image_branch.hpp"
#include "media/image_codec.hpp"
#include "media/image_meta.hpp"
#include "media/image_resize.hpp"
#include "media/memory_budget.hpp"
#include "core/memory.hpp"

namespace tevlo::media {

namespace {

constexpr std::size_t kByteFloor = 16384;
constexpr std::uint32_t kMinSide = 8;
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint32_t kCropMargin = 16;
constexpr std::uint32_t kMinMaxWidth = 360;
constexpr std::uint64_t kShare = 94;
constexpr std::uint64_t kCroppedShare = 98;

struct LiqAttr {
    liq_attr* p = liq_attr_create();
    ~LiqAttr() {
        if (p) liq_attr_destroy(p);
    }
};
struct LiqImage {
    liq_image* p = nullptr;
    ~LiqImage() {
        if (p) liq_image_destroy(p);
    }
};
struct LiqResult {
    liq_result* p = nullptr;
    ~LiqResult() {
        if (p) liq_result_destroy(p);
    }
};

// Palette PNG of RGBA pixels through the quantiser; none when the quantiser
// fails (typically: the quality floor cannot be reached).
std::optional<std::string> quantised_png(const Raster& rgba, const StillPictureSettings& settings,
                                         const PngMeta& meta) {
    std::string_view bytes(reinterpret_cast<const char*>(rgba.pixels.data()), rgba.pixels.size());
    const std::vector<RgbaPixel> pixels = rgba_pixels_from_bytes(bytes);
    LiqAttr attr;
    if (!attr.p) return std::nullopt;
    if (liq_set_speed(attr.p, 4) != LIQ_OK || liq_set_max_colors(attr.p, 256) != LIQ_OK ||
        liq_set_quality(attr.p, settings.quality_min, settings.quality_max) != LIQ_OK) {
        return std::nullopt;
    }
    LiqImage image;
    image.p = liq_image_create_rgba(attr.p, pixels.data(), static_cast<int>(rgba.width),
                                    static_cast<int>(rgba.height), 0);
    if (!image.p) return std::nullopt;
    LiqResult result;
    if (liq_image_quantize(image.p, attr.p, &result.p) != LIQ_OK || !result.p) return std::nullopt;
    if (liq_set_dithering_level(result.p, 0.85f) != LIQ_OK) return std::nullopt;
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(rgba.width) * rgba.height);
    if (liq_write_remapped_image(result.p, image.p, indices.data(), indices.size()) != LIQ_OK) return std::nullopt;
    const liq_palette* pal = liq_get_palette(result.p);
    if (!pal || pal->count == 0) return std::nullopt;
    std::vector<std::uint8_t> palette(static_cast<std::size_t>(pal->count) * 4);
    for (unsigned i = 0; i < pal->count; ++i) {
        palette[i * 4] = pal->entries[i].r;
        palette[i * 4 + 1] = pal->entries[i].g;
        palette[i * 4 + 2] = pal->entries[i].b;
        palette[i * 4 + 3] = pal->entries[i].a;
    }
    return encode_png_indexed(rgba.width, rgba.height, indices, palette, meta);
}

// PNG of exactly these RGBA pixels: indexed when there are at most 256
// distinct colours, else RGBA.
std::optional<std::string> lossless_png(const Raster& rgba, const PngMeta& meta) {
    std::unordered_map<std::uint32_t, std::uint8_t> index_of;
    std::vector<std::uint8_t> palette, indices;
    indices.reserve(static_cast<std::size_t>(rgba.width) * rgba.height);
    for (std::size_t i = 0; i + 3 < rgba.pixels.size(); i += 4) {
        std::uint32_t key;
        std::memcpy(&key, rgba.pixels.data() + i, 4);
        auto it = index_of.find(key);
        if (it == index_of.end()) {
            if (index_of.size() == 256) return encode_png_rgba(rgba, meta);
            it = index_of.emplace(key, static_cast<std::uint8_t>(index_of.size())).first;
            palette.insert(palette.end(), rgba.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                           rgba.pixels.begin() + static_cast<std::ptrdiff_t>(i + 4));
        }
        indices.push_back(it->second);
    }
    return encode_png_indexed(rgba.width, rgba.height, indices, palette, meta);
}

bool all_grey(const Raster& r) {
    for (std::size_t i = 0; i + 2 < r.pixels.size(); i += r.channels) {
        if (r.pixels[i] != r.pixels[i + 1] || r.pixels[i] != r.pixels[i + 2]) return false;
    }
    return true;
}

std::uint32_t png_ppm(double v) {
    return static_cast<std::uint32_t>(std::clamp(std::llround(v), 1LL, 0x7fffffffLL));
}

PngMeta png_meta_of(const std::optional<PictureDensity>& density, std::string_view icc) {
    PngMeta m;
    if (density) {
        m.ppm_x = png_ppm(density->per_metre_x());
        m.ppm_y = png_ppm(density->per_metre_y());
    }
    m.icc = icc;
    return m;
}

bool all_opaque(const Raster& rgba) {
    for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) {
        if (rgba.pixels[i] != 255) return false;
    }
    return true;
}

Raster crop_raster(const Raster& src, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    Raster out{w, h, src.channels, {}};
    mem::resize_fresh(out.pixels, static_cast<std::size_t>(w) * h * src.channels);
    const std::size_t row = static_cast<std::size_t>(w) * src.channels;
    for (std::uint32_t r = 0; r < h; ++r) {
        std::memcpy(out.pixels.data() + r * row,
                    src.pixels.data() + ((static_cast<std::size_t>(y) + r) * src.width + x) * src.channels, row);
    }
    return out;
}

// One axis of a crop: the first kept pixel and the kept length, or none when
// too little remains. `lead` and `trail` are the insets in 1/100000 of `size`.
std::optional<std::pair<std::uint32_t, std::uint32_t>> crop_span(std::uint64_t lead, std::uint64_t trail,
                                                                 std::uint64_t size) {
    constexpr std::int64_t kWhole = 100000;
    if (lead + trail >= static_cast<std::uint64_t>(kWhole)) return std::nullopt;
    const auto n = static_cast<std::int64_t>(size);
    const std::int64_t kept = kWhole - static_cast<std::int64_t>(lead + trail);
    // Kept length rounded half up.
    const std::int64_t len = (n * kept + kWhole / 2) / kWhole;
    if (len <= static_cast<std::int64_t>(kCropMargin)) return std::nullopt;
    // The start that puts the kept pixels' centre nearest the crop's:
    // centre = n * (kWhole + lead - trail) / (2 * kWhole), start = centre - len / 2.
    const std::int64_t twice = n * (kWhole + static_cast<std::int64_t>(lead) - static_cast<std::int64_t>(trail)) -
                               len * kWhole;  // start * 2 * kWhole
    std::int64_t start = twice <= 0 ? 0 : (twice + kWhole) / (2 * kWhole);
    start = std::min(start, n - len);
    return std::make_pair(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(len));
}

std::optional<MediaResult> recompress_still(const MediaItem& item, const MediaLayout* layout,
                                            CompressPreset preset, std::uint32_t max_width) {
    const PictureCrop* crop = layout && layout->crop ? &*layout->crop : nullptr;
    if (!crop && item.data.size() < kByteFloor) return std::nullopt;
    // A slide matches one of its colours exactly: only a lossless rewrite of
    // the same pixels (cropped at most) may take its place.
    const bool exact = layout && layout->exact_colours;
    if (exact) max_width = kMaxSide;

    // The declared size decides the crop and the target before any pixels
    // are allocated; a picture out of bounds stops here.
    const auto header = read_picture_header(item.data);
    if (!header || header->width < kMinSide || header->height < kMinSide || header->width > kMaxSide ||
        header->height > kMaxSide) {
        return std::nullopt;
    }
    // What the picture looks like depends on more than its pixels: a JPEG
    // turned by its EXIF orientation cannot be written again faithfully and
    // stays as it is; so does a picture whose profile is neither RGB nor
    // grey. A CMYK JPEG with a CMYK profile is turned into sRGB through that
    // profile and written without one.
    const PictureMeta meta = read_picture_meta(item.data);
    std::string_view cmyk_profile;
    if (header->format == PictureFormat::jpeg) {
        if (meta.orientation && *meta.orientation != 1) return std::nullopt;
        if (meta.jpeg_components == 4 && !meta.icc.empty()) {
            if (meta.icc_space() != IccSpace::cmyk) return std::nullopt;
            cmyk_profile = meta.icc;
        }
    }
    const std::string_view icc = cmyk_profile.empty() ? std::string_view(meta.icc) : std::string_view();
    const IccSpace icc_space = icc.empty() ? IccSpace::rgb : icc_profile_space(icc);
    if (icc_space != IccSpace::rgb && icc_space != IccSpace::grey) return std::nullopt;
    if (exact && (header->format != PictureFormat::png || icc_space == IccSpace::grey)) return std::nullopt;

    std::optional<CropBox> box;
    if (crop) box = picture_crop_box(*crop, header->width, header->height);
    const std::uint32_t w = box ? box->w : header->width;
    const std::uint32_t h = box ? box->h : header->height;
    const bool scale = max_width < w;
    const std::uint32_t target_w = scale ? max_width : w;
    const std::uint32_t target_h =
        scale ? static_cast<std::uint32_t>(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(h) * max_width / w))
              : h;

    // The decode and one working copy of the pixels (cut, converted or
    // handed to the quantiser) come out of the shared budget before anything
    // is allocated; a picture larger than the whole budget stays as it is.
    const auto decode_bytes = decode_memory_bytes(item.data);
    if (!decode_bytes) return std::nullopt;
    const std::uint64_t copy_bytes = static_cast<std::uint64_t>(header->width) * header->height * 4;
    const auto lease = picture_memory_budget().acquire(*decode_bytes + copy_bytes);
    if (!lease) return std::nullopt;

    // A JPEG that will be scaled down a lot may be decoded at half scale.
    const bool reduced = scale && !box;
    auto decoded =
        decode_picture(item.data, DecodeLimits{}, reduced ? target_w : 0, reduced ? target_h : 0, cmyk_profile);
    if (!decoded) return std::nullopt;
    if (decoded->full_width != header->width || decoded->full_height != header->height) return std::nullopt;
    Raster raster = std::move(decoded->raster);

    if (box) raster = crop_raster(raster, box->x, box->y, box->w, box->h);
    if (raster.width != target_w || raster.height != target_h) {
        Raster out{target_w, target_h, raster.channels, {}};
        out.pixels = resize_triangle(raster.pixels.data(), raster.width, raster.height, raster.channels, target_w,
                                     target_h);
        raster = std::move(out);
    }

    // The physical size stays the same: the density shrinks with the width.
    std::optional<PictureDensity> density;
    if (meta.density) density = meta.density->scaled(static_cast<double>(target_w) / w);
    // A grey profile describes grey pixels only: the picture stays grey.
    const bool grey = icc_space == IccSpace::grey;
    if (grey && !all_grey(raster)) return std::nullopt;

    const StillPictureSettings settings = still_picture_settings(preset);
    std::optional<std::string> encoded;
    std::string_view ext;
    bool palette_png = false;
    if (decoded->has_alpha) {
        raster = to_rgba(std::move(raster));
        palette_png = !all_opaque(raster);
    }
    if (exact) {
        encoded = lossless_png(to_rgba(std::move(raster)), png_meta_of(density, icc));
        if (!encoded) return std::nullopt;
        ext = "png";
    } else if (palette_png) {
        // A PNG with an alpha channel is written in colour.
        if (grey) return std::nullopt;
        const PngMeta png_meta = png_meta_of(density, icc);
        encoded = quantised_png(raster, settings, png_meta);
        if (!encoded) encoded = encode_png_rgba(raster, png_meta);
        if (!encoded) return std::nullopt;
        ext = "png";
    } else {
        encoded = encode_jpeg_rgb(to_rgb(std::move(raster)), settings.jpeg_quality, item.data.size() / 2, grey);
        if (!encoded) return std::nullopt;
        if (density || !icc.empty()) {
            encoded = add_jpeg_meta(*encoded, density, icc);
            if (!encoded) return std::nullopt;
        }
        ext = "jpg";
    }

    if (!accept_size(encoded->size(), item.data.size(), box ? kCroppedShare : kShare)) return std::nullopt;
    MediaResult result = changed_result(item, std::move(*encoded), ext);
    if (box) result.cropped_picture = std::make_pair(crop->slide_part, crop->rel_id);
    return result;
}

}  // namespace

std::optional<CropBox> picture_crop_box(const PictureCrop& crop, std::uint32_t width, std::uint32_t height) {
    const auto x = crop_span(crop.l, crop.r, width);
    const auto y = crop_span(crop.t, crop.b, height);
    if (!x || !y) return std::nullopt;
    return CropBox{x->first, y->first, x->second, y->second};
}

StillPictureSettings still_picture_settings(CompressPreset preset) {
    switch (preset) {
    case CompressPreset::hq: return {1920, 65, 88, 86};
    case CompressPreset::extreme: return {1280, 48, 74, 70};
    case CompressPreset::balanced:
    default: return {1600, 58, 82, 80};
    }
}

std::uint32_t picture_max_width(CompressPreset preset, const MediaLayout* layout) {
    const std::uint32_t base = 1920 - 320 * static_cast<std::uint32_t>(preset);
    if (!layout || !layout->displayed) return base;
    const std::uint64_t v = 2 * static_cast<std::uint64_t>(*layout->displayed);
    if (v < kMinMaxWidth) return kMinMaxWidth;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, base));
}

std::vector<RgbaPixel> rgba_pixels_from_bytes(std::string_view bytes) {
    std::vector<RgbaPixel> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

std::optional<MediaResult> recompress_image(const MediaItem& item, const MediaLayout* layout,
                                            const CompressOptions& options) {
    const std::uint32_t max_width = picture_max_width(options.preset, layout);
    if (item.ext == "gif") {
        // Slimming a GIF changes its colours.
        if (layout && layout->exact_colours) return std::nullopt;
        return slim_animated_gif(item, options.preset, max_width);
    }
    return recompress_still(item, layout, options.preset, max_width);
}

}  // namespace tevlo::media
