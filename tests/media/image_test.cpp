// Still pictures: decoding of every PNG and JPEG flavour, crop baking, the
// exact output sizes, the encoding choice and the acceptance rule.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "media/branches.hpp"
#include "media/image_branch.hpp"
#include "media/image_codec.hpp"
#include "media/image_meta.hpp"
#include "media/image_resize.hpp"
#include "picture_fixtures.hpp"

namespace tevlo::media {
namespace {

using namespace tevlo::testing::pics;


// Only the preset is set; every other option keeps its default value.
CompressOptions preset(CompressPreset p) {
    CompressOptions o;
    o.preset = p;
    return o;
}

// The insets are left, top, right, bottom, counted in hundred-thousandths of the picture's own
// side. On a 200-pixel wide picture a left inset of 50000 hides 100 pixels.
MediaLayout crop_layout(std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b) {
    MediaLayout layout;
    layout.crop = PictureCrop{"ppt/slides/slide2.xml", "rId7", l, t, r, b};
    return layout;
}

// The displayed side is doubled, raised to at least 360 and then capped by the preset's own width.
// With balanced, 179 doubles to 358 and gives 360, 181 gives 362, and 2000 doubles to 4000 and is
// cut to 1600. Twice 4000000000 does not fit in 32 bits, yet the answer must still be the cap of
// 1280.
TEST(PictureMaxWidth, PresetAndDisplayedSide) {
    struct Case {
        CompressPreset preset;
        std::optional<std::uint32_t> displayed;
        bool layout;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {CompressPreset::hq, {}, false, 1920},       {CompressPreset::balanced, {}, false, 1600},
        {CompressPreset::extreme, {}, false, 1280},  {CompressPreset::balanced, {}, true, 1600},
        {CompressPreset::balanced, 100, true, 360},  {CompressPreset::balanced, 179, true, 360},
        {CompressPreset::balanced, 180, true, 360},  {CompressPreset::balanced, 181, true, 362},
        {CompressPreset::balanced, 2000, true, 1600}, {CompressPreset::hq, 700, true, 1400},
        {CompressPreset::extreme, 4000000000u, true, 1280},
    };
    // A row can pass no layout at all or a layout without a displayed side. Both must give the
    // plain preset width, 1600 for balanced.
    for (const auto& c : cases) {
        MediaLayout layout;
        layout.displayed = c.displayed;
        EXPECT_EQ(picture_max_width(c.preset, c.layout ? &layout : nullptr), c.expected)
            << static_cast<int>(c.preset) << " " << c.displayed.value_or(0);
    }
}

// Nine bytes hold two whole RGBA pixels and one byte over, which is dropped. Three bytes hold no
// whole pixel, so the result is empty and not an error.
TEST(RgbaPixels, SplitsAndIgnoresRemainder) {
    auto px = rgba_pixels_from_bytes(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9));
    ASSERT_EQ(px.size(), 2u);
    EXPECT_EQ(px[1].r, 5);
    EXPECT_EQ(px[1].a, 8);
    EXPECT_TRUE(rgba_pixels_from_bytes("abc").empty());
}

// update() must leave the output byte for byte as a full resize() of the changed source would. The
// output is carried from round to round and never refreshed, so one target pixel missed by an
// update shows up as a difference in that round or a later one.
TEST(TriangleResize, UpdateOfChangedRectEqualsFullResize) {
    const std::uint32_t w = 301, h = 203, tw = 97, th = 41;
    auto src = noise(static_cast<std::size_t>(w) * h * 4, 3);
    TriangleResizer rs(w, h, tw, th, 4);
    std::vector<std::uint8_t> out(tw * th * 4), full(tw * th * 4);
    // The first full resize fills the output that the updates below build on; update() only has to
    // redo what the changed rectangle touches.
    rs.resize(src.data(), out.data());
    std::mt19937 rng(9);
    for (int round = 0; round < 20; ++round) {
        // The corner is chosen first and the size is then limited by what is left to the right and
        // below, so the rectangle is at least 1 x 1 and never leaves the 301 x 203 source.
        PixelRect r{static_cast<std::uint32_t>(rng() % w), static_cast<std::uint32_t>(rng() % h), 0, 0};
        r.w = 1 + rng() % (w - r.x);
        r.h = 1 + rng() % std::min<std::uint32_t>(h - r.y, 30);
        // One random channel of each pixel inside the rectangle gets a new value. Nothing outside
        // it may change, because update() is told about this rectangle only.
        for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
            for (std::uint32_t x = r.x; x < r.x + r.w; ++x) src[(y * w + x) * 4 + rng() % 4] = rng() & 0xff;
        rs.update(src.data(), out.data(), r);
        rs.resize(src.data(), full.data());
        ASSERT_EQ(out, full) << "round " << round;
    }
}

// Neither 50 to 17 nor 40 to 13 is a whole ratio, so the filter weights differ from one target
// pixel to the next. A flat input must still come out exact, which fails as soon as the weights of
// some pixel do not add up to one after rounding.
TEST(TriangleResize, FlatColourStaysFlatAndSizeIsExact) {
    std::vector<std::uint8_t> src(50 * 40 * 3);
    for (std::size_t i = 0; i < src.size(); i += 3) src[i] = 10, src[i + 1] = 200, src[i + 2] = 77;
    auto out = resize_triangle(src.data(), 50, 40, 3, 17, 13);
    ASSERT_EQ(out.size(), 17u * 13 * 3);
    for (std::size_t i = 0; i < out.size(); i += 3) {
        ASSERT_EQ(out[i], 10);
        ASSERT_EQ(out[i + 1], 200);
        ASSERT_EQ(out[i + 2], 77);
    }
}

// ---- decoding ---------------------------------------------------------------

TEST(DecodePicture, PngFlavoursDecodeToTheSamePixels) {
    // A 4 x 3 picture with known colours in every PNG flavour.
    const std::uint32_t w = 4, h = 3;
    std::vector<std::uint8_t> grey(w * h);
    // Twelve distinct levels from 0 to 220, so a pixel that lands in the wrong place is noticed.
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 20);
    // Both bytes of a sample are equal, so byte order cannot matter and reducing to 8 bits gives
    // the first value back exactly: 20 becomes 0x1414, which is 5140 or 20 * 257.
    auto be16 = [](const std::vector<std::uint8_t>& v, std::size_t reps) {
        std::vector<std::uint8_t> out;
        for (auto b : v) out.push_back(b), out.push_back(b);  // 16-bit value b*257
        (void)reps;
        return out;
    };
    std::vector<std::uint8_t> rgb, rgba;
    // The three channels of a pixel always differ, because 9 is not a multiple of 20 and g never
    // equals 255 - g. Swapped channels therefore fail the comparison.
    for (auto g : grey) rgb.insert(rgb.end(), {g, static_cast<std::uint8_t>(255 - g), 9});
    // Pixel 5 is fully transparent but keeps its colour. The colour checks below include it, so a
    // decoder that clears or premultiplies hidden pixels would fail.
    for (std::size_t i = 0; i < grey.size(); ++i)
        rgba.insert(rgba.end(), {rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], static_cast<std::uint8_t>(i == 5 ? 0 : 255)});
    std::vector<std::uint8_t> ga;
    for (std::size_t i = 0; i < grey.size(); ++i) ga.insert(ga.end(), {grey[i], static_cast<std::uint8_t>(i == 5 ? 0 : 255)});

    struct Case {
        const char* name;
        PngPlan plan;
        bool alpha;
        bool grey;
    };
    // Pixel i uses palette entry i, and entry i holds the colour of pixel i in the RGB picture, so
    // the same expected values serve for the indexed flavours.
    PngPlan pal{w, h, SPNG_COLOR_TYPE_INDEXED, 8, false, {}, {}, {}};
    for (std::size_t i = 0; i < grey.size(); ++i) {
        pal.samples.push_back(static_cast<std::uint8_t>(i));
        pal.palette.insert(pal.palette.end(), {rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], 255});
    }
    PngPlan pal_trns = pal;
    spng_trns t{};
    // The transparency table covers entries 0 to 5 of the twelve. PNG treats palette entries past
    // the end of that table as opaque, so pixels 6 to 11 must come back with alpha 255.
    t.n_type3_entries = 6;
    for (int i = 0; i < 6; ++i) t.type3_alpha[i] = i == 5 ? 0 : 255;
    pal_trns.trns = t;
    std::vector<Case> cases = {
        {"rgb8", {w, h, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, rgb, {}, {}}, false, false},
        {"rgb16", {w, h, SPNG_COLOR_TYPE_TRUECOLOR, 16, false, be16(rgb, 1), {}, {}}, false, false},
        {"rgba8", {w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, rgba, {}, {}}, true, false},
        {"rgba16", {w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false, be16(rgba, 1), {}, {}}, true, false},
        {"grey8", {w, h, SPNG_COLOR_TYPE_GRAYSCALE, 8, false, grey, {}, {}}, false, true},
        {"grey16", {w, h, SPNG_COLOR_TYPE_GRAYSCALE, 16, false, be16(grey, 1), {}, {}}, false, true},
        {"grey_alpha", {w, h, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false, ga, {}, {}}, true, true},
        {"palette", pal, false, false},
        {"palette_trns", pal_trns, true, false},
        {"interlaced_rgb", {w, h, SPNG_COLOR_TYPE_TRUECOLOR, 8, true, rgb, {}, {}}, false, false},
        {"interlaced_rgba16", {w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, true, be16(rgba, 1), {}, {}}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string png;
        ASSERT_NO_THROW(png = encode_png(c.plan));
        auto d = decode_picture(png);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->has_alpha, c.alpha);
        ASSERT_EQ(d->raster.width, w);
        ASSERT_EQ(d->raster.height, h);
        // The raster has four channels exactly when the picture has alpha and three otherwise.
        // Grey pictures are widened to colour, so callers never meet one or two channels.
        const std::uint32_t ch = d->raster.channels;
        ASSERT_EQ(ch, c.alpha ? 4u : 3u);
        for (std::size_t i = 0; i < grey.size(); ++i) {
            const std::uint8_t* p = d->raster.pixels.data() + i * ch;
            if (c.grey) {
                EXPECT_EQ(p[0], grey[i]);
                EXPECT_EQ(p[2], grey[i]);
            } else {
                EXPECT_EQ(p[0], rgb[i * 3]);
                EXPECT_EQ(p[1], rgb[i * 3 + 1]);
                EXPECT_EQ(p[2], rgb[i * 3 + 2]);
            }
            if (c.alpha) {
                EXPECT_EQ(p[3], i == 5 ? 0 : 255) << i;
            }
        }
    }
}

TEST(DecodePicture, CmykProgressiveAndGreyJpegs) {
    const std::uint32_t w = 64, h = 32;
    // Flat colour halves: (200, 40, 90) on the left, (20, 220, 160) on the right.
    std::vector<std::uint8_t> rgb(w * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = rgb.data() + (y * w + x) * 3;
            if (x < w / 2) p[0] = 200, p[1] = 40, p[2] = 90;
            else p[0] = 20, p[1] = 220, p[2] = 160;
        }
    // Inverted (Adobe) CMYK as TurboJPEG stores it: C = R / K' style, K = max.
    std::vector<std::uint8_t> cmyk(w * h * 4);
    // Each ink is stored as the colour relative to the pixel's brightest channel, rounded to
    // nearest, and that maximum goes into the fourth byte. For (200, 40, 90) the stored bytes are
    // 255, 51, 115, 200; multiplying back, 51 * 200 / 255 gives 40 and 115 * 200 / 255 gives 90.
    // The test on k avoids a division by zero for black.
    for (std::size_t i = 0; i < w * h; ++i) {
        const std::uint8_t* p = rgb.data() + i * 3;
        std::uint8_t k = std::max({p[0], p[1], p[2]});
        for (int c = 0; c < 3; ++c) cmyk[i * 4 + c] = static_cast<std::uint8_t>(k ? (p[c] * 255 + k / 2) / k : 0);
        cmyk[i * 4 + 3] = k;
    }
    // JPEG is lossy, so each channel may be off by up to 6 levels.
    auto near = [](const std::uint8_t* p, int r, int g, int b) {
        return std::abs(p[0] - r) <= 6 && std::abs(p[1] - g) <= 6 && std::abs(p[2] - b) <= 6;
    };
    struct Case {
        const char* name;
        std::string jpeg;
    };
    const Case cases[] = {
        {"cmyk", encode_jpeg(w, h, cmyk, TJPF_CMYK, TJSAMP_444, 95)},
        {"progressive", encode_jpeg(w, h, rgb, TJPF_RGB, TJSAMP_420, 95, TJFLAG_PROGRESSIVE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode_picture(c.jpeg);
        ASSERT_TRUE(d.has_value());
        EXPECT_FALSE(d->has_alpha);
        ASSERT_EQ(d->raster.channels, 3u);
        // Columns 5 and 60 lie well away from the colour edge at column 32, where compression
        // could blur the halves into each other.
        EXPECT_TRUE(near(d->raster.pixels.data() + (10 * w + 5) * 3, 200, 40, 90));
        EXPECT_TRUE(near(d->raster.pixels.data() + (10 * w + 60) * 3, 20, 220, 160));
    }
    // A progressive JPEG needs a whole-picture coefficient buffer: it counts
    // against the decoding budget (here just too small for it).
    const std::string progressive = encode_jpeg(w, h, rgb, TJPF_RGB, TJSAMP_420, 95, TJFLAG_PROGRESSIVE);
    // The budget is met exactly at 9 bytes per pixel: 64 * 32 * 9 = 18432 bytes are enough, and
    // one byte less is refused.
    EXPECT_TRUE(decode_picture(progressive, DecodeLimits{16384, std::uint64_t{w} * h * 9}).has_value());
    EXPECT_FALSE(decode_picture(progressive, DecodeLimits{16384, std::uint64_t{w} * h * 9 - 1}).has_value());
    // The CMYK one decodes through 4 bytes per pixel.
    EXPECT_TRUE(decode_picture(cases[0].jpeg, DecodeLimits{16384, std::uint64_t{w} * h * 4}).has_value());
    // Here the limit is 64 * 32 * 4 = 8192 bytes, so 8191 must be refused even though the finished
    // raster has only three channels.
    EXPECT_FALSE(decode_picture(cases[0].jpeg, DecodeLimits{16384, std::uint64_t{w} * h * 4 - 1}).has_value());

    // A JPEG with a single grey channel must also come back as three equal colour channels.
    std::vector<std::uint8_t> grey(w * h, 123);
    auto d = decode_picture(encode_jpeg(w, h, grey, TJPF_GRAY, TJSAMP_GRAY, 95));
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(near(d->raster.pixels.data(), 123, 123, 123));
}

// A picture that breaks off or fails its checks gives an empty result, never a partly filled
// raster. The last two inputs are bare PNG and JPEG signatures, so recognising the format must not
// be taken for having a picture.
TEST(DecodePicture, DamagedPicturesGiveNothing) {
    const std::string jpeg = noise_jpeg(64, 64);
    const std::string png = noise_png(64, 64);
    std::string bad_crc = png;
    bad_crc[40] ^= 0x55;  // inside the first IDAT
    const std::string cases[] = {
        jpeg.substr(0, jpeg.size() / 2),  // truncated JPEG
        png.substr(0, png.size() / 2),    // truncated PNG
        bad_crc,
        "not a picture at all, just text",
        std::string("\x89PNG\r\n\x1a\n", 8),
        std::string("\xFF\xD8\xFF", 3),
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_picture(c).has_value());
}

// A PNG and a JPEG whose headers declare 60000 x 60000 pixels: refused from
// the header alone, at once.
TEST(DecodePicture, GiantDeclaredSizeRefusedBeforeAllocation) {
    std::string png = noise_png(16, 16);
    // PNG stores its integers with the highest byte first. The lambda overwrites four bytes of the
    // string in place, so the file length stays the same.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    // The 8-byte signature, the 4-byte chunk length and the 4-byte type come first, which puts the
    // IHDR width at offset 16 and the height at 20.
    put32(16, 60000);
    put32(20, 60000);
    // Fix the IHDR CRC so only the size is wrong.
    {
        std::uint32_t crc = 0xffffffffu;
        // The chunk CRC covers the type and the 13 data bytes, offsets 12 to 28, but not the
        // length field. The checksum itself follows at offset 29. This must run after both sizes
        // are written, or the header would be refused for its checksum and not for its size.
        for (std::size_t i = 12; i < 29; ++i) {
            crc ^= static_cast<unsigned char>(png[i]);
            // One step of the bitwise CRC-32: subtracting the low bit from zero gives a mask of
            // all ones or all zeros, so the polynomial is applied only when the bit shifted out is
            // 1.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        put32(29, crc ^ 0xffffffffu);
    }
    std::string jpeg = noise_jpeg(16, 16);
    // SOF0 height and width.
    auto sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // After the two marker bytes come a 2-byte segment length and a 1-byte precision, so the
    // height starts at +5 and the width at +7, high byte first. 60000 is 0xEA60 and fits in 16
    // bits. A JPEG header has no checksum to renew.
    jpeg[sof + 5] = static_cast<char>(60000 >> 8);
    jpeg[sof + 6] = static_cast<char>(60000 & 0xff);
    jpeg[sof + 7] = static_cast<char>(60000 >> 8);
    jpeg[sof + 8] = static_cast<char>(60000 & 0xff);

    for (const std::string* bytes : {&png, &jpeg}) {
        // Reading the header must still succeed and report the size; refusing it is left to the
        // calls that would need the pixels.
        auto header = read_picture_header(*bytes);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->width, 60000u);
        const auto start = std::chrono::steady_clock::now();
        // The padding lifts the tiny file above the 16384-byte floor of recompress_image. Without
        // it the call would give nothing for being small, and the size check would go untested.
        std::string padded = *bytes + std::string(20000, '\0');
        EXPECT_FALSE(recompress_image(item("ppt/media/image1.png", padded), nullptr, {}).has_value());
        EXPECT_FALSE(decode_picture(*bytes).has_value());
        // Refused from the header: far below what decoding the pixels would take.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
}

// Half-scale JPEG decoding stays indistinguishable from the full-scale path.
TEST(DecodePicture, ReducedScaleJpegMatchesFullScaleAbove40dB) {
    const std::uint32_t w = 4000, h = 3000;
    // A noisy photo-like picture (gradients, rings and strong pixel noise):
    // the noise is where the two filter paths differ most.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 rng(5);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // The rings are centred away from the middle of the picture, so the pattern is not
            // symmetric and a shift between the two decoding paths cannot cancel out.
            double r = std::hypot(x - 1700.0, y - 1300.0);
            std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            // The noise runs from -12 to 12 and is the same for the three channels of a pixel; the
            // clamps keep the sums inside a byte.
            int n = static_cast<int>(rng() % 25) - 12;
            p[0] = static_cast<std::uint8_t>(std::clamp(128 + 100 * std::sin(r / 40.0) + n, 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(std::clamp(x * 255.0 / w + n, 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(std::clamp(y * 255.0 / h + n, 0.0, 255.0));
        }
    const std::string jpeg = encode_jpeg(w, h, rgb, TJPF_RGB, TJSAMP_420, 85);
    auto full = decode_picture(jpeg);
    ASSERT_TRUE(full);
    // Half scale is 2000 x 1500. A target of 666 needs 3 * 666 = 1998 columns and may use it,
    // while 667 needs 2001 and must decode in full. Even a 100-pixel target stays at 2000: no
    // smaller scale is expected.
    struct Case {
        std::uint32_t tw, th, decoded_w;
    };
    // Half scale only with a margin of three times the target.
    for (const Case& c : {Case{1600, 1200, 4000}, Case{667, 500, 4000}, Case{666, 500, 2000}, Case{360, 270, 2000},
                          Case{100, 75, 2000}}) {
        SCOPED_TRACE(c.tw);
        auto reduced = decode_picture(jpeg, {}, c.tw, c.th);
        ASSERT_TRUE(reduced);
        EXPECT_EQ(reduced->raster.width, c.decoded_w);
        // full_width reports the size of the source whichever scale was decoded, so later size
        // calculations do not depend on this shortcut.
        EXPECT_EQ(reduced->full_width, w);
        // When the full scale was chosen both paths are the same, so there is nothing to compare.
        if (reduced->raster.width == w) continue;
        // Both rasters go through the same filter to the same target size, so what differs is only
        // the scale at which the JPEG was decoded.
        auto a = resize_triangle(full->raster.pixels.data(), w, h, 3, c.tw, c.th);
        auto b = resize_triangle(reduced->raster.pixels.data(), reduced->raster.width, reduced->raster.height, 3,
                                 c.tw, c.th);
        double se = 0;
        // The bytes are promoted to int before the subtraction, so a negative difference does not
        // wrap.
        for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * double(a[i] - b[i]);
        // 40 dB corresponds to a mean squared error of 255 * 255 / 10000, about 6.5, or roughly
        // 2.5 levels per channel.
        const double psnr = 10 * std::log10(255.0 * 255.0 / (se / a.size()));
        EXPECT_GE(psnr, 40.0);
        RecordProperty("psnr_db_" + std::to_string(c.tw), std::to_string(psnr));
    }
}

// ---- recompress_image -------------------------------------------------------

TEST(RecompressImage, ByteFloorSkipsSmallUncroppedPictures) {
    std::string png = noise_png(56, 56);  // about 9.5 KB
    // Confirms that the file really lies under the floor, so the empty result below is due to its
    // size in bytes.
    ASSERT_LT(png.size(), 16384u);
    EXPECT_FALSE(recompress_image(item("ppt/media/image1.png", png), nullptr, {}).has_value());
    // The same picture with a crop in its layout is decoded and cropped.
    MediaLayout layout = crop_layout(25000, 0, 25000, 0);
    // A crop lifts the byte floor. A quarter of 56 pixels, 14, goes from each side, which leaves
    // 28 columns and all 56 rows.
    auto r = recompress_image(item("ppt/media/image1.png", png), &layout, {});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->cropped_picture.has_value());
    // The result names the reference whose crop was baked in, using the two strings taken from the
    // layout.
    EXPECT_EQ(r->cropped_picture->first, "ppt/slides/slide2.xml");
    EXPECT_EQ(r->cropped_picture->second, "rId7");
    auto px = read_back(r->data);
    EXPECT_EQ(px.width, 28u);
    EXPECT_EQ(px.height, 56u);
}

TEST(RecompressImage, SideLimits) {
    struct Case {
        std::uint32_t w, h;
        bool processed;
    };
    // Both sides must lie between 8 and 16384, ends included. The noise keeps even the 7 x 3000
    // picture well above the byte floor, so the side alone decides.
    const Case cases[] = {{7, 3000, false}, {8, 3000, true}, {3000, 7, false}, {16384, 8, true}, {8, 16384, true},
                          {16385, 8, false}, {8, 16385, false}};
    for (const auto& c : cases) {
        std::string png = noise_png(c.w, c.h);
        auto r = recompress_image(item("ppt/media/image1.png", png), nullptr, {});
        EXPECT_EQ(r.has_value(), c.processed) << c.w << "x" << c.h;
    }
}

// Only the width is limited, and the height follows in proportion, rounded down but never below 1.
// 1000 * 1600 / 3000 gives 533, and 999 * 360 / 3001 is 119.8 and gives 119. A height of 8 at
// 16000 wide would scale to 0.8 and is held at 1. The 1000 x 5000 picture is narrow enough to keep
// its size.
TEST(RecompressImage, ExactOutputSizes) {
    struct Case {
        const char* name;
        std::string bytes;
        CompressPreset preset;
        std::optional<std::uint32_t> displayed;
        std::uint32_t w, h;
    };
    const Case cases[] = {
        {"wide png balanced", noise_png(3000, 1000), CompressPreset::balanced, {}, 1600, 533},
        {"tall png keeps size", noise_png(1000, 5000), CompressPreset::balanced, {}, 1000, 5000},
        {"jpeg extreme", noise_jpeg(2000, 1500), CompressPreset::extreme, {}, 1280, 960},
        {"jpeg reduced scale", noise_jpeg(4000, 3000), CompressPreset::balanced, {}, 1600, 1200},
        {"jpeg displayed small", noise_jpeg(3001, 999), CompressPreset::hq, 100, 360, 119},
        {"one pixel high", noise_png(16000, 8), CompressPreset::balanced, {}, 1600, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaLayout layout;
        layout.displayed = c.displayed;
        // Rows without a displayed side pass no layout, so the width comes from the preset alone.
        auto r = recompress_image(item("ppt/media/image1.png", c.bytes), c.displayed ? &layout : nullptr,
                                  preset(c.preset));
        ASSERT_TRUE(r.has_value());
        auto px = read_back(r->data);
        EXPECT_EQ(px.width, c.w);
        EXPECT_EQ(px.height, c.h);
    }
}

std::string noise_gif(std::uint32_t w, std::uint32_t h) {
    GifPlan g{w, h, ramp_colors(), {}};
    g.frames.push_back(full_frame(w, h, 0, 10));
    // The frame's indices are replaced by noise, which LZW can hardly shrink, so the file stays
    // large.
    g.frames[0].indices = noise(static_cast<std::size_t>(w) * h, 6);
    return encode_gif(g);
}

// The pixels decide the encoding: a picture that is opaque throughout becomes a JPEG, and one with
// any transparency stays PNG. The extension of the item plays no part in that, but the new path
// takes the extension of the result, so .jpeg becomes .jpg and a PNG found in a .jpg item is
// renamed to .png.
TEST(RecompressImage, EncodingChoiceAndPaths) {
    const std::uint32_t w = 300, h = 200;
    auto rgb = noise(w * h * 3, 4);
    std::vector<std::uint8_t> opaque(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) {
        std::copy(rgb.begin() + i * 3, rgb.begin() + i * 3 + 3, opaque.begin() + i * 4);
        opaque[i * 4 + 3] = 255;
    }
    // Mostly flat with soft edges, so the quantiser reaches its quality.
    std::vector<std::uint8_t> soft(w * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = soft.data() + (y * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x < 150 ? 220 : 30);
            p[1] = static_cast<std::uint8_t>(y < 100 ? 60 : 180);
            p[2] = 90;
            p[3] = 255;
        }
    auto soft254 = soft;
    // Byte 3 is the alpha of the very first pixel. A single value of 254 among 60000 pixels must
    // be enough to rule out JPEG.
    soft254[3] = 254;
    // Padded so that any re-encode is small enough.
    auto pad = [](std::string s) { return s + std::string(300000, '\0'); };
    struct Case {
        const char* name;
        std::string path;
        std::string bytes;
        std::string ext;
        std::string new_path;
        std::uint8_t png_color_type;  // 255: JPEG
    };
    const Case cases[] = {
        {"jpeg content in a png item", "ppt/media/image1.png", pad(encode_jpeg(w, h, rgb, TJPF_RGB)), "jpg",
         "ppt/media/image1.jpg", 255},
        {"opaque rgba png", "ppt/media/image2.png", pad(rgba_png(w, h, opaque)), "jpg", "ppt/media/image2.jpg", 255},
        {"jpeg extension", "ppt/media/image3.jpeg", pad(noise_jpeg(w, h)), "jpg", "ppt/media/image3.jpg", 255},
        {"jpg extension keeps its path", "ppt/media/image4.jpg", pad(noise_jpeg(w, h)), "jpg", "ppt/media/image4.jpg",
         255},
        {"one pixel of alpha 254", "ppt/media/image5.png", pad(rgba_png(w, h, soft254)), "png", "ppt/media/image5.png",
         SPNG_COLOR_TYPE_INDEXED},
        {"png content in a jpg item", "ppt/media/image6.jpg", pad(rgba_png(w, h, soft254)), "png",
         "ppt/media/image6.png", SPNG_COLOR_TYPE_INDEXED},
        {"opaque gif content in a png item", "ppt/media/image7.png", pad(noise_gif(w, h)), "jpg",
         "ppt/media/image7.jpg", 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = recompress_image(item(c.path, c.bytes), nullptr, {});
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->changed);
        EXPECT_EQ(r->kind, MediaKind::image);
        EXPECT_EQ(r->orig_path, c.path);
        EXPECT_EQ(r->ext, c.ext);
        EXPECT_EQ(r->new_path, c.new_path);
        EXPECT_FALSE(r->cropped_picture.has_value());
        auto px = read_back(r->data);
        EXPECT_EQ(px.png_color_type, c.png_color_type);
        if (c.png_color_type != 255) {
            // The neighbour of the pixel with alpha 254 must remain fully opaque: reducing the
            // colours to a palette may not spread the transparency.
            EXPECT_EQ(px.at(1, 0)[3], 255);
        }
    }
}

TEST(RecompressImage, TransparencyNeverBecomesJpeg) {
    // Noise with a transparent hole: the quantiser cannot reach its floor, so
    // the RGBA PNG takes its place.
    const std::uint32_t w = 1600, h = 150;
    auto rgba = noise(static_cast<std::size_t>(w) * h * 4, 8);
    for (std::size_t i = 0; i < w * h; ++i) rgba[i * 4 + 3] = 255;
    // The hole covers columns 500 to 699 and rows 50 to 99. The picture is expected back at 1600 x
    // 150, unscaled, so pixel (600, 75) still falls inside it and (100, 10) outside.
    for (std::uint32_t y = 50; y < 100; ++y)
        for (std::uint32_t x = 500; x < 700; ++x) rgba[(y * w + x) * 4 + 3] = 0;
    // Noise in RGBA hardly compresses and takes close to 1600 * 150 * 4 = 960000 bytes. The
    // 4000000 bytes of padding make sure such an output still counts as a gain.
    auto r = recompress_image(item("ppt/media/image1.png", rgba_png(w, h, rgba) + std::string(4000000, '\0')),
                              nullptr, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ext, "png");
    auto px = read_back(r->data);
    EXPECT_EQ(px.png_color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    EXPECT_EQ(px.width, 1600u);
    EXPECT_EQ(px.height, 150u);
    EXPECT_EQ(px.at(600, 75)[3], 0);
    EXPECT_EQ(px.at(100, 10)[3], 255);

    // A palette PNG with a transparent entry and a grey-alpha PNG stay PNG.
    PngPlan ga{400, 400, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false, {}, {}, {}};
    // The left 200 columns are opaque and the right 200 transparent, so a single picture holds
    // both extremes of alpha.
    for (int i = 0; i < 400 * 400; ++i) ga.samples.insert(ga.samples.end(), {static_cast<std::uint8_t>(i * 13), static_cast<std::uint8_t>(i % 400 < 200 ? 255 : 0)});
    auto g = recompress_image(item("ppt/media/image2.png", encode_png(ga) + std::string(300000, '\0')), nullptr, {});
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->ext, "png");
}

TEST(RecompressImage, CropBake) {
    // 100 x 100 noise picture.
    const std::string png = noise_png(100, 100) + std::string(50000, '\0');
    struct Case {
        const char* name;
        MediaLayout layout;
        bool cropped;
        std::uint32_t w, h;
    };
    // More than 16 pixels must remain on a side for the crop to be applied. Otherwise the picture
    // is still recompressed, but whole and without a crop report. Insets of 10999 and 30999 leave
    // 58.002 columns, giving 58, and a top inset of 20500 leaves 79.5 rows, giving 80. Insets
    // beyond 100000 must not wrap around to a huge size.
    const Case cases[] = {
        {"16 pixels remain: kept whole", crop_layout(0, 0, 84000, 0), false, 100, 100},
        {"17 pixels remain: cropped", crop_layout(0, 0, 83000, 0), true, 17, 100},
        {"16 rows remain: kept whole", crop_layout(0, 42000, 0, 42000), false, 100, 100},
        {"kept size rounded", crop_layout(10999, 20500, 30999, 0), true, 58, 80},
        {"right inset beyond the width", crop_layout(0, 0, 100001, 0), false, 100, 100},
        {"bottom inset beyond the height", crop_layout(0, 0, 0, 250000), false, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = recompress_image(item("ppt/media/image1.png", png), &c.layout, {});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->cropped_picture.has_value(), c.cropped);
        auto px = read_back(r->data);
        EXPECT_EQ(px.width, c.w);
        EXPECT_EQ(px.height, c.h);
    }
    // The crop cuts exactly the visible pixels: a picture whose left half is
    // red and right half blue, cropped to the right half, comes back blue.
    std::vector<std::uint8_t> halves(200 * 100 * 3);
    for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 0; x < 200; ++x) {
            std::uint8_t* p = halves.data() + (y * 200 + x) * 3;
            p[0] = x < 100 ? 255 : 0;
            p[2] = x < 100 ? 0 : 255;
        }
    MediaLayout right_half = crop_layout(50000, 0, 0, 0);
    auto r = recompress_image(item("ppt/media/image9.png", rgb_png(200, 100, halves) + std::string(50000, '\0')),
                              &right_half, {});
    ASSERT_TRUE(r.has_value());
    auto px = read_back(r->data);
    ASSERT_EQ(px.width, 100u);
    // The first and last columns are checked as well as the middle: a crop that starts a pixel too
    // early would bring red into column 0. The limits of 20 and 235 leave room for JPEG loss.
    for (std::uint32_t x : {0u, 50u, 99u}) {
        EXPECT_LT(px.at(x, 50)[0], 20);
        EXPECT_GT(px.at(x, 50)[2], 235);
    }
}

TEST(RecompressImage, CropKeepsCentreAndSize) {
    // One axis at a time: the kept span's size and centre are the crop's,
    // rounded to whole pixels; rounding each edge down would move it.
    struct Case {
        std::uint32_t size, lead, trail;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> span;  // start, length
    };
    // The length is rounded first and the start then follows from the centre. For insets 1900 and
    // 100 the span [1.9, 99.9] is 98 long around 50.9, so it starts at 50.9 - 49 = 1.9, rounded to
    // 2. For 900 and 900 the length 98.2 becomes 98 and the start is 50 - 49 = 1.
    const Case cases[] = {
        {100, 900, 900, {{1, 98}}},        // 0.9 px off each side: 98 centred
        {100, 1900, 100, {{2, 98}}},       // [1.9, 99.9]: centre 50.9
        {100, 10999, 30999, {{11, 58}}},   // [11.0, 69.0]
        {100, 0, 83000, {{0, 17}}},        // 17 pixels are enough
        {100, 0, 84000, std::nullopt},     // 16 are not
        {100, 60000, 40000, std::nullopt},  // nothing left
        {100, 0, 100001, std::nullopt},
        {16384, 50000, 0, {{8192, 8192}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " " << c.lead << " " << c.trail);
        // Each case runs once on the width and once on the height, with the other axis uncropped
        // at 100, so both axes must follow the same rule.
        const auto across = picture_crop_box(PictureCrop{"s", "r", c.lead, 0, c.trail, 0}, c.size, 100);
        const auto down = picture_crop_box(PictureCrop{"s", "r", 0, c.lead, 0, c.trail}, 100, c.size);
        ASSERT_EQ(across.has_value(), c.span.has_value());
        ASSERT_EQ(down.has_value(), c.span.has_value());
        // Both optionals are known to be empty here, so there is no box to look into.
        if (!c.span) continue;
        EXPECT_EQ(across->x, c.span->first);
        EXPECT_EQ(across->w, c.span->second);
        EXPECT_EQ(down->y, c.span->first);
        EXPECT_EQ(down->h, c.span->second);
        EXPECT_EQ(across->y, 0u);
        EXPECT_EQ(across->h, 100u);
    }
}

TEST(EncodeJpeg, BufferGrownByTheEncoder) {
    // Noise does not fit the 4 KiB first buffer: the encoder moves to a larger
    // one of its own (the sanitizer run checks nothing is left behind).
    Raster rgb{256, 256, 3, noise(256 * 256 * 3)};
    const auto jpeg = encode_jpeg_rgb(rgb, 90, 0);
    ASSERT_TRUE(jpeg.has_value());
    // Proves that the premise holds: a result above 4096 bytes cannot have stayed in the first
    // buffer.
    EXPECT_GT(jpeg->size(), 4096u);
    // Decoding the result shows that the bytes were taken from the buffer the encoder ended with.
    const auto back = decode_picture(*jpeg);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->raster.width, 256u);
}

TEST(RecompressImage, ExactColoursStayLossless) {
    // 2000 x 1000, four flat colours (white among them, the one a slide makes
    // transparent): normally narrowed and written as a JPEG.
    const std::uint32_t w = 2000, h = 1000;
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Squares of 100 pixels step v through 0, 85, 170 and 255 along both axes. The edges
            // between them are where scaling or lossy coding would create new colours.
            const std::uint8_t v = static_cast<std::uint8_t>(((x / 100 + y / 100) % 4) * 85);
            std::uint8_t* p = rgb.data() + (std::size_t{y} * w + x) * 3;
            p[0] = v, p[1] = 255 - v, p[2] = v;
        }
    const std::string png = rgb_png(w, h, rgb) + std::string(1 << 20, '\0');  // room to gain
    // A control run without the flag: the same bytes become a JPEG, so the PNG below is the effect
    // of exact_colours.
    const auto normal = recompress_image(item("ppt/media/image1.png", png), nullptr, {});
    ASSERT_TRUE(normal.has_value());
    EXPECT_EQ(normal->ext, "jpg");

    MediaLayout exact;
    exact.exact_colours = true;
    const auto r = recompress_image(item("ppt/media/image1.png", png), &exact, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ext, "png");
    const auto px = read_back(r->data);
    // The width stays at 2000, above even the 1920 of the hq preset. Scaling would blend
    // neighbouring colours, so the flag has to switch it off too.
    ASSERT_EQ(px.width, w);
    ASSERT_EQ(px.height, h);
    // The steps of 37 and 41 do not divide the 100-pixel squares, so the samples fall at changing
    // positions inside them without a check of all two million pixels.
    for (std::uint32_t y = 0; y < h; y += 37)
        for (std::uint32_t x = 0; x < w; x += 41)
            ASSERT_EQ(std::memcmp(px.at(x, y), rgb.data() + (std::size_t{y} * w + x) * 3, 3), 0) << x << "," << y;

    // A JPEG or a GIF cannot be written again without changing colours.
    EXPECT_FALSE(recompress_image(item("ppt/media/image2.jpg", noise_jpeg(1200, 800)), &exact, {}).has_value());
    EXPECT_FALSE(recompress_image(item("ppt/media/image3.gif", noise_gif(600, 400)), &exact, {}).has_value());
}

// A CMYK input profile that maps every ink combination to one Lab colour.
std::string constant_cmyk_profile(double L, double a, double b) {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    // The version has to be a v4 one, because the table below uses the v4 encoding of Lab values.
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigInputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    // Two grid points for each of the four inks make 2 * 2 * 2 * 2 = 16 nodes with three values
    // each. All nodes are equal, so interpolating between them gives the same colour for any ink
    // mix.
    std::vector<cmsUInt16Number> table(16 * 3);
    for (std::size_t i = 0; i < 16; ++i) {
        // L from 0 to 100 is spread over 0 to 65535, while a and b are shifted by 128 and
        // multiplied by 257. For (55, 60, 30) the table holds 36044, 48316 and 40606.
        table[i * 3] = static_cast<cmsUInt16Number>(L / 100.0 * 65535.0 + 0.5);
        table[i * 3 + 1] = static_cast<cmsUInt16Number>((a + 128.0) * 257.0 + 0.5);
        table[i * 3 + 2] = static_cast<cmsUInt16Number>((b + 128.0) * 257.0 + 0.5);
    }
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    // Null curves mean identity. They are there for the shape of the pipeline: a lookup table
    // between two sets of curves is a form that the tag can store. The pipeline takes ownership of
    // each stage inserted.
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table.data()));
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsUInt32Number n = 0;
    // The first call, without a buffer, only reports the size needed; the second one fills the
    // string.
    cmsSaveProfileToMem(p, nullptr, &n);
    std::string out(n, '\0');
    cmsSaveProfileToMem(p, out.data(), &n);
    // Writing the tag stored a copy, so the pipeline still belongs to this function and is freed
    // here along with its stages.
    cmsPipelineFree(lut);
    cmsCloseProfile(p);
    return out;
}

// The JPEG with the profile spliced in as one APP2 ICC_PROFILE segment.
std::string with_icc(const std::string& jpeg, const std::string& icc) {
    // After the name and its zero byte come the chunk number and the chunk count, both 1, so the
    // whole profile must fit in a single segment.
    std::string seg = std::string("ICC_PROFILE") + '\0' + '\1' + '\1' + icc;
    // The length field counts its own two bytes but not the marker. It has 16 bits, so the profile
    // may take at most 65535 - 2 - 14 = 65519 bytes.
    const std::size_t len = seg.size() + 2;
    // The segment goes directly behind the two-byte start marker, ahead of all other segments.
    return jpeg.substr(0, 2) + "\xff\xe2" + char(len >> 8) + char(len & 0xff) + seg + jpeg.substr(2);
}

TEST(RecompressImage, CmykJpegThroughItsProfile) {
    const std::uint32_t w = 1200, h = 800;
    const std::vector<std::uint8_t> cmyk = noise(std::size_t{w} * h * 4, 9);
    const std::string jpeg = encode_jpeg(w, h, cmyk, TJPF_CMYK, TJSAMP_444, 95);
    // Every pixel is (L 55, a 60, b 30) through this profile: a red that the
    // plain ink formula would never give for noise.
    const std::string profile = constant_cmyk_profile(55, 60, 30);
    cmsCIELab lab{55, 60, 30};
    std::uint8_t expect[3];
    {
        // The expected colour is worked out by lcms straight from Lab to sRGB, without the CMYK
        // profile or any JPEG step, and so does not rest on the code under test.
        cmsHPROFILE lab_p = cmsCreateLab4Profile(nullptr), srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM t = cmsCreateTransform(lab_p, TYPE_Lab_DBL, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
        cmsDoTransform(t, &lab, expect, 1);
        cmsDeleteTransform(t);
        cmsCloseProfile(lab_p);
        cmsCloseProfile(srgb);
    }
    const auto r = recompress_image(item("ppt/media/image1.jpg", with_icc(jpeg, profile)), nullptr, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ext, "jpg");
    EXPECT_TRUE(read_picture_meta(r->data).icc.empty());  // sRGB now
    const auto px = read_back(r->data);
    EXPECT_EQ(px.width, w);
    for (std::uint32_t x : {10u, 600u, 1100u}) {
        const std::uint8_t* p = px.at(x, 400);
        // The allowance of 6 levels covers the JPEG loss and the rounding in the profile's table.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], expect[c], 6) << x << " channel " << c;
    }
    // A profile that cannot be read, or that is not a CMYK one: unchanged.
    std::string broken = profile;
    // 200 bytes keep the 128-byte ICC header but cut off data that the profile declares. The
    // picture must then be left alone and not be converted by the plain ink formula, which would
    // change its colours.
    broken.resize(200);
    EXPECT_FALSE(recompress_image(item("ppt/media/image2.jpg", with_icc(jpeg, broken)), nullptr, {}).has_value());
    std::string rgb_profile;
    {
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsUInt32Number n = 0;
        cmsSaveProfileToMem(srgb, nullptr, &n);
        rgb_profile.resize(n);
        cmsSaveProfileToMem(srgb, rgb_profile.data(), &n);
        cmsCloseProfile(srgb);
    }
    // This profile is readable but describes three-channel RGB data, so it cannot apply to
    // four-channel pixels.
    EXPECT_FALSE(recompress_image(item("ppt/media/image3.jpg", with_icc(jpeg, rgb_profile)), nullptr, {}).has_value());
}

// Acceptance boundary: the output does not depend on bytes after the end of
// the picture, so padding the input moves the share exactly.
TEST(RecompressImage, AcceptanceBoundary) {
    // The output must be strictly smaller than the given percentage of the input size, rounded
    // down: 94 for a plain picture and 98 for a cropped one.
    struct Case {
        const char* name;
        const MediaLayout* layout;
        std::uint64_t share;
    };
    MediaLayout cropped = crop_layout(10000, 0, 0, 0);
    const Case cases[] = {{"plain", nullptr, 94}, {"cropped", &cropped, 98}};
    // A one-pixel checkerboard: tiny as PNG, large as JPEG.
    std::vector<std::uint8_t> board(400 * 400 * 3);
    for (std::size_t i = 0; i < 400 * 400; ++i) {
        const std::uint8_t v = ((i % 400) + (i / 400)) % 2 ? 255 : 0;
        board[i * 3] = board[i * 3 + 1] = board[i * 3 + 2] = v;
    }
    const std::string png = rgb_png(400, 400, board);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = recompress_image(item("ppt/media/image1.png", png + std::string(100000, '\0')), c.layout, {});
        ASSERT_TRUE(probe.has_value());
        // The output size found here holds for any amount of padding, which lets the loop work out
        // the two input sizes on either side of the limit.
        const std::uint64_t m = probe->data.size();
        // Largest n with n * share / 100 == m: rejected. Smallest n with
        // n * share / 100 == m + 1: accepted.
        std::uint64_t reject_n = 0, accept_n = 0;
        // The share is below 100, so the limit grows by at most one per step and reaches both m
        // and m + 1. With m = 1000 and a share of 94, an input of 1064 bytes gives the limit 1000
        // and is rejected, while 1065 gives 1001 and is accepted.
        for (std::uint64_t n = m; n < 3 * m + 1000; ++n) {
            const std::uint64_t limit = n * c.share / 100;
            if (limit == m) reject_n = n;
            if (limit == m + 1 && accept_n == 0) accept_n = n;
        }
        // The padding lengths below are unsigned differences. An input size smaller than the PNG
        // itself would wrap around to an enormous string.
        ASSERT_GT(reject_n, png.size());
        auto at_share = recompress_image(item("ppt/media/image1.png", png + std::string(reject_n - png.size(), '\0')),
                                         c.layout, {});
        EXPECT_FALSE(at_share.has_value());
        auto below = recompress_image(item("ppt/media/image1.png", png + std::string(accept_n - png.size(), '\0')),
                                      c.layout, {});
        ASSERT_TRUE(below.has_value());
        // The same output size as in the probe confirms that the padding changed only the input
        // side of the comparison.
        EXPECT_EQ(below->data.size(), m);
    }
}

TEST(RecompressImage, DamagedOrUnknownPicturesStayUnchanged) {
    const std::string jpeg = noise_jpeg(300, 300);
    std::string png = noise_png(300, 300);
    std::string bad_crc = png;
    bad_crc[png.size() / 2] ^= 0x20;
    // Each input is larger than the 16384-byte floor, so an empty result comes from the failed
    // decoding and not from the size. The flipped bit leaves the PNG at its full length, and the
    // last two inputs match no supported format.
    const std::string cases[] = {
        jpeg.substr(0, jpeg.size() * 2 / 3) + std::string(30000, '\0'),
        bad_crc,
        std::string(40000, 'x'),
        "BM" + std::string(40000, '\0'),
    };
    for (const auto& c : cases) EXPECT_FALSE(recompress_image(item("ppt/media/image1.png", c), nullptr, {}));
}

}  // namespace
}  // namespace tevlo::media
