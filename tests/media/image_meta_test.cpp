// What a re-encoded still picture keeps of its source besides the pixels:
// physical resolution (scaled with the width), ICC profile, and the EXIF
// orientation rule for JPEGs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "core/zip.hpp"
#include "media/branches.hpp"
#include "media/image_meta.hpp"
#include "picture_fixtures.hpp"

namespace tevlo::media {
namespace {

using namespace tevlo::testing::pics;


// Big-endian, as PNG fields and the "MM" form of EXIF need. The braces build the string from four
// separate characters, so zero bytes stay in it.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16s(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// The casts to unsigned char matter: where char is signed, a byte such as 0xFF would otherwise
// widen to -1 and spoil the upper bits. Neither reader checks bounds, so callers must know that
// the bytes exist.
std::uint32_t rd16(std::string_view b, std::size_t i) {
    return (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
}
std::uint32_t rd32(std::string_view b, std::size_t i) { return (rd16(b, i) << 16) | rd16(b, i + 2); }

// Inserts a chunk right after IHDR.
std::string add_png_chunk(const std::string& png, const std::string& type, const std::string& data) {
    // A PNG chunk's CRC covers the type and the data but not the length, so these two are joined
    // before the length is put in front.
    std::string chunk = type + data;
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size()));
    // Offset 33 is the end of IHDR: 8 signature bytes, then 4 length, 4 type, 13 data and 4 CRC.
    // Going in here puts the chunk ahead of PLTE and IDAT, where pHYs and iCCP have to stand.
    return png.substr(0, 33) + be32(static_cast<std::uint32_t>(data.size())) + chunk + be32(crc) + png.substr(33);
}
// Nine bytes in all. Unit 1 means pixels per metre; with unit 0 the two numbers give only the
// pixel's aspect ratio.
std::string phys_chunk(std::uint32_t x, std::uint32_t y, std::uint8_t unit) {
    return be32(x) + be32(y) + std::string(1, static_cast<char>(unit));
}
std::string iccp_chunk(const std::string& profile) {
    // n goes in as the worst-case buffer size and comes back from compress as the real length, so
    // the resize below must follow the call.
    uLongf n = compressBound(profile.size());
    std::string z(n, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(profile.data()), profile.size());
    z.resize(n);
    // Profile name, its terminator, then compression method 0. The explicit length 6 keeps both
    // zero bytes, which a plain C string would lose.
    return std::string("test\0\0", 6) + z;
}

// Chunks of a PNG by type (data only), in file order.
std::vector<std::pair<std::string, std::string>> png_chunks(const std::string& png) {
    std::vector<std::pair<std::string, std::string>> out;
    // Starts after the 8-byte signature. The 12 is the length, type and CRC around each chunk's
    // data; a rest shorter than that ends the walk.
    for (std::size_t i = 8; i + 12 <= png.size();) {
        const std::uint32_t len = rd32(png, i);
        out.emplace_back(png.substr(i + 4, 4), png.substr(i + 8, len));
        i += 12 + len;
    }
    return out;
}

// JPEG segments before the first scan: marker and data after the length.
std::vector<std::pair<int, std::string>> jpeg_segments(const std::string& jpg) {
    std::vector<std::pair<int, std::string>> out;
    // Starts after the two-byte SOI marker and relies on each segment before the scan having a
    // length field.
    for (std::size_t i = 2; i + 4 <= jpg.size();) {
        const int marker = static_cast<unsigned char>(jpg[i + 1]);
        // Compressed scan data follows this marker without a length to step over, so the walk has
        // to end here.
        if (marker == 0xDA) break;
        const std::uint32_t len = rd16(jpg, i + 2);
        // The stored length counts its own two bytes. An APP0 with length 16 has 14 data bytes,
        // and the next marker is 18 bytes further on.
        out.emplace_back(marker, jpg.substr(i + 4, len - 2));
        i += 2 + len;
    }
    return out;
}

// Splices segments in after the JFIF APP0 the test encoder writes.
std::string add_jpeg_segment(const std::string& jpg, int marker, const std::string& data) {
    std::string seg{static_cast<char>(0xFF), static_cast<char>(marker)};
    // The length field has 16 bits and includes itself, so data may be at most 65533 bytes.
    seg += be16s(static_cast<std::uint32_t>(data.size() + 2)) + data;
    // 20 is SOI (2 bytes) plus a plain APP0 without thumbnail (2 marker bytes and 16 counted by
    // its length).
    return jpg.substr(0, 20) + seg + jpg.substr(20);
}
std::string set_jfif_density(std::string jpg, std::uint8_t unit, std::uint32_t x, std::uint32_t y) {
    // Byte 13 follows SOI, marker, length, the five bytes of "JFIF" with its zero, and the
    // version. The two densities take bytes 14 to 17, so the file keeps its size.
    jpg[13] = static_cast<char>(unit);
    jpg.replace(14, 4, be16s(x) + be16s(y));
    return jpg;
}
std::string icc_segments(const std::string& profile, std::size_t part) {
    std::string out;
    // Rounds up: 140000 bytes in parts of 50000 give 3 segments, the last holding 40000.
    const std::size_t n = (profile.size() + part - 1) / part;
    for (std::size_t k = 0; k < n; ++k) {
        // Each part has 14 bytes in front: the 12-byte identifier, its number counted from 1, and
        // the total. Both numbers are single bytes, so a profile can have at most 255 parts.
        std::string data = std::string("ICC_PROFILE\0", 12) + static_cast<char>(k + 1) + static_cast<char>(n) +
                           profile.substr(k * part, part);
        out += std::string{static_cast<char>(0xFF), static_cast<char>(0xE2)} + be16s(data.size() + 2) + data;
    }
    return out;
}

// EXIF block with IFD0 entries (tag, type, count, value-or-offset) and data
// placed after the IFD, in the given byte order.
std::string exif_block(bool little, const std::vector<std::array<std::uint32_t, 4>>& entries,
                       const std::string& tail = {}) {
    auto u16 = [&](std::uint32_t v) {
        return little ? std::string{static_cast<char>(v), static_cast<char>(v >> 8)} : be16s(v);
    };
    // Little-endian order writes the low half first, and u16 then orders the bytes within each
    // half.
    auto u32 = [&](std::uint32_t v) { return little ? u16(v & 0xffff) + u16(v >> 16) : be32(v); };
    std::string t = little ? "II" : "MM";
    // The 8 is the offset of IFD0, directly after this header. Offsets count from the "II" or "MM"
    // mark, not from the "Exif" prefix added at the end.
    t += u16(42) + u32(8) + u16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        t += u16(e[0]) + u16(e[1]) + u32(e[2]);
        // Type 3 is a 16-bit SHORT, which sits at the start of the four-byte value field with
        // padding behind it. Written as a 32-bit number, a big-endian 6 would read back as 0.
        t += e[1] == 3 ? u16(e[3]) + u16(0) : u32(e[3]);
    }
    // The zero says that no further IFD follows. The tail then begins at offset 14 + 12 per entry,
    // which callers need for values stored outside their entry.
    t += u32(0) + tail;
    return std::string("Exif\0\0", 6) + t;
}

// A fake profile: header with the colour space, then filler.
std::string icc_profile(const char* space, std::size_t size) {
    // The colour space must be exactly four characters, padded with spaces, to land at offset 16
    // of the header. size must be at least the 24 bytes written here, or the subtraction below
    // wraps round.
    std::string p = be32(static_cast<std::uint32_t>(size)) + "test" + std::string(4, '\0') + "mntr" + space + "XYZ ";
    const auto fill = noise(size - p.size(), 7);
    p.append(fill.begin(), fill.end());
    return p;
}

// The noise fills the alpha byte as well, and that is what sets these pictures apart from the
// plain noise PNGs in the tests.
std::string transparent_noise_png(std::uint32_t w, std::uint32_t h) {
    auto px = noise(static_cast<std::size_t>(w) * h * 4, 3);
    return rgba_png(w, h, px);
}

MediaLayout displayed(std::uint32_t side) {
    MediaLayout l;
    l.displayed = side;
    return l;
}

struct Density {
    int unit;  // PNG: 1 = per metre; JPEG: JFIF units (0 = none)
    std::uint32_t x, y;
    bool operator==(const Density&) const = default;
};

// The density the output states: pHYs of a PNG, JFIF APP0 of a JPEG.
std::optional<Density> output_density(const std::string& bytes) {
    // The first four signature bytes choose the parser, so the check follows what was written and
    // not the file extension.
    if (bytes.substr(0, 4) == "\x89PNG") {
        for (const auto& [type, data] : png_chunks(bytes)) {
            // The unit is the ninth byte, after the two 4-byte densities.
            if (type == "pHYs") return Density{data[8], rd32(data, 0), rd32(data, 4)};
        }
        return std::nullopt;
    }
    const auto segs = jpeg_segments(bytes);
    if (segs.empty() || segs[0].first != 0xE0) return std::nullopt;
    const auto& d = segs[0].second;
    // These are the file offsets 13, 14 and 16 used by set_jfif_density, less the 6 bytes before
    // the segment's data.
    return Density{d[7], rd16(d, 8), rd16(d, 10)};
}

TEST(PictureMeta, ResolutionSurvivesScaledWithTheWidth) {
    // 800 px wide shown at 200 px: the width halves, so the density does.
    const auto rgb = noise_png(800, 200);
    const auto jpg = noise_jpeg(800, 200);
    // Three entries put the tail at 14 + 3 * 12 = 50. Each resolution is a fraction of two 4-byte
    // numbers, so the second one starts at 58.
    const auto exif_res = [](std::uint32_t unit) {
        // XResolution and YResolution 300/1 at offsets 50 and 58.
        return exif_block(false, {{0x011A, 5, 1, 50}, {0x011B, 5, 1, 58}, {0x0128, 3, 1, unit}},
                          be32(300) + be32(1) + be32(300) + be32(1));
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t shown;  // 0: no layout
        std::string out_ext;
        std::optional<Density> want;
    };
    // 11811 per metre is 300 dpi, hence 150 after halving. In the palette case 5905.5 rounds up to
    // 5906, and x and y are scaled separately. Zero bytes after the last chunk enlarge the input
    // file without altering its picture.
    const std::vector<Case> cases = {
        {"png 300dpi to jpeg", add_png_chunk(rgb, "pHYs", phys_chunk(11811, 11811, 1)), 200, "jpg", Density{1, 150, 150}},
        {"png to palette png", add_png_chunk(transparent_noise_png(800, 200), "pHYs", phys_chunk(11811, 5000, 1)), 200,
         "png", Density{1, 5906, 2500}},
        {"png not resized",
         add_png_chunk(transparent_noise_png(800, 200), "pHYs", phys_chunk(11811, 11811, 1)) + std::string(600000, '\0'),
         0, "png", Density{1, 11811, 11811}},
        {"jfif dpi", set_jfif_density(jpg, 1, 200, 100), 200, "jpg", Density{1, 100, 50}},
        {"jfif per cm", set_jfif_density(jpg, 2, 80, 80), 200, "jpg", Density{2, 40, 40}},
        {"exif inches", add_jpeg_segment(jpg, 0xE1, exif_res(2)), 200, "jpg", Density{1, 150, 150}},
        {"exif cm", add_jpeg_segment(jpg, 0xE1, exif_res(3)), 200, "jpg", Density{2, 150, 150}},
        // No physical resolution in: none out (JFIF aspect 1:1, no pHYs).
        {"png aspect only", add_png_chunk(rgb, "pHYs", phys_chunk(3, 2, 0)), 200, "jpg", Density{0, 1, 1}},
        {"png without", transparent_noise_png(800, 200), 200, "png", std::nullopt},
        {"jpeg without", jpg, 200, "jpg", Density{0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MediaLayout layout = displayed(c.shown);
        // JPEG bytes go in under a .png path too, so out_ext also shows that the result's
        // extension does not simply follow the name.
        auto r = recompress_image(item("ppt/media/image1.png", c.bytes), c.shown ? &layout : nullptr, {});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->ext, c.out_ext);
        // Compares the optionals as a whole: an output without any density passes only where none
        // is wanted.
        EXPECT_EQ(output_density(r->data), c.want);
    }
}

TEST(PictureMeta, TurnedJpegStaysUnchanged) {
    const auto jpg = noise_jpeg(400, 200);
    // Tag 0x0112 is the orientation. Its value fits in the entry itself, so no tail is needed.
    auto orientation = [](bool little, std::uint32_t v) { return exif_block(little, {{0x0112, 3, 1, v}}); };
    MediaLayout crop;
    crop.crop = PictureCrop{"ppt/slides/slide1.xml", "rId2", 20000, 0, 0, 0};
    struct Case {
        const char* name;
        std::string bytes;
        const MediaLayout* layout;
        bool changed;
    };
    // Orientation 1 is upright; 3, 6 and 8 are turned. In the damaged block "*" is byte 42, so the
    // header itself is valid and only the IFD offset is wrong.
    const std::vector<Case> cases = {
        {"orientation 6", add_jpeg_segment(jpg, 0xE1, orientation(false, 6)), nullptr, false},
        {"orientation 3 little-endian", add_jpeg_segment(jpg, 0xE1, orientation(true, 3)), nullptr, false},
        {"orientation 8 stored as LONG", add_jpeg_segment(jpg, 0xE1, exif_block(false, {{0x0112, 4, 1, 8}})), nullptr,
         false},
        {"orientation 6 with crop", add_jpeg_segment(jpg, 0xE1, orientation(false, 6)), &crop, false},
        {"orientation 1", add_jpeg_segment(jpg, 0xE1, orientation(false, 1)), nullptr, true},
        {"orientation 1 with crop", add_jpeg_segment(jpg, 0xE1, orientation(false, 1)), &crop, true},
        {"no exif", jpg, nullptr, true},
        // A damaged EXIF block (IFD offset past its end) counts as none.
        {"damaged exif", add_jpeg_segment(jpg, 0xE1, std::string("Exif\0\0MM\0*\xff\xff\xff\xf0", 14)), nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = recompress_image(item("ppt/media/image1.jpg", c.bytes), c.layout, {});
        EXPECT_EQ(r.has_value(), c.changed);
        // An upright picture with a crop must also report the crop as applied, not just come back
        // smaller.
        if (r && c.layout) {
            EXPECT_TRUE(r->cropped_picture.has_value());
        }
    }
}

// The profile a JPEG output carries, from its APP2 segments in order.
std::string jpeg_icc(const std::string& jpg, std::size_t* parts = nullptr) {
    std::string out;
    std::size_t n = 0;
    for (const auto& [marker, data] : jpeg_segments(jpg)) {
        if (marker != 0xE2 || data.compare(0, 12, std::string("ICC_PROFILE\0", 12)) != 0) continue;
        // Counts up while checking, so parts that are out of order, repeated or not numbered from
        // 1 fail the test here.
        EXPECT_EQ(static_cast<unsigned char>(data[12]), ++n);
        // Drops the identifier and the two number bytes, leaving only this part's piece of the
        // profile.
        out += data.substr(14);
    }
    if (parts) *parts = n;
    return out;
}

std::string png_icc(const std::string& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_iccp iccp{};
    std::string out;
    // The profile memory belongs to the context, so it is copied before the context is freed. An
    // error, such as a missing iCCP chunk, leaves the result empty.
    if (spng_get_iccp(ctx, &iccp) == 0) out.assign(iccp.profile, iccp.profile_len);
    spng_ctx_free(ctx);
    return out;
}

TEST(PictureMeta, ColourProfilesCarriedOver) {
    // Large enough to need three APP2 segments of at most 65519 bytes.
    const auto rgb_icc = icc_profile("RGB ", 140000);
    const auto small_rgb_icc = icc_profile("RGB ", 3000);
    const auto jpg = noise_jpeg(800, 200);

    {
        SCOPED_TRACE("jpeg with a profile split unevenly");
        // The source is split into 50000, 50000 and 40000 bytes. The output must join these and
        // split them anew, as 65519, 65519 and 8962.
        const auto src = jpg.substr(0, 20) + icc_segments(rgb_icc, 50000) + jpg.substr(20);
        const MediaLayout shown = displayed(200);
        auto r = recompress_image(item("ppt/media/image1.jpg", src), &shown, {});
        ASSERT_TRUE(r.has_value());
        std::size_t parts = 0;
        EXPECT_EQ(jpeg_icc(r->data, &parts), rgb_icc);
        EXPECT_EQ(parts, 3u);
        const auto segs = jpeg_segments(r->data);
        ASSERT_GE(segs.size(), 2u);
        EXPECT_EQ(segs[0].first, 0xE0);
        EXPECT_EQ(segs[1].first, 0xE2);
        // 14 + 65519 + 2 length bytes make 65535, the most a segment can state. JFIF has to stay
        // the first segment, ahead of the profile.
        EXPECT_EQ(segs[1].second.size(), 14u + 65519u);
        // The output still decodes.
        EXPECT_EQ(read_back(r->data).width, 400u);
    }
    {
        SCOPED_TRACE("png to jpeg");
        auto r = recompress_image(item("ppt/media/image1.png", add_png_chunk(noise_png(800, 200), "iCCP",
                                                                             iccp_chunk(small_rgb_icc))),
                                  nullptr, {});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->ext, "jpg");
        EXPECT_EQ(jpeg_icc(r->data), small_rgb_icc);
    }
    {
        SCOPED_TRACE("png to palette png");
        const MediaLayout shown = displayed(200);
        auto r = recompress_image(
            item("ppt/media/image1.png", add_png_chunk(transparent_noise_png(800, 200), "iCCP", iccp_chunk(rgb_icc))),
            &shown, {});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->ext, "png");
        EXPECT_EQ(png_icc(r->data), rgb_icc);
    }
    {
        SCOPED_TRACE("grey jpeg with a grey profile stays grey");
        const auto grey_icc = icc_profile("GRAY", 2000);
        const auto grey = encode_jpeg(800, 200, noise(800 * 200, 5), TJPF_GRAY, TJSAMP_GRAY);
        auto r = recompress_image(item("ppt/media/image1.jpg", grey.substr(0, 20) + icc_segments(grey_icc, 65519) +
                                                                   grey.substr(20)),
                                  nullptr, {});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(jpeg_icc(r->data), grey_icc);
        const auto segs = jpeg_segments(r->data);
        bool one_component = false;
        for (const auto& [marker, data] : segs) {
            // 0xC0 is the baseline frame header. Its data holds precision (1 byte), height (2) and
            // width (2), so the component count is at index 5. A frame header with another marker
            // would leave the flag false.
            if (marker == 0xC0) one_component = data[5] == 1;
        }
        EXPECT_TRUE(one_component);
    }
    // Profiles whose colours cannot be kept: the picture stays as it is.
    const auto cmyk_px = noise(800 * 200 * 4, 9);
    const auto cmyk = encode_jpeg(800, 200, cmyk_px, TJPF_CMYK, TJSAMP_444);
    const auto with = [&](const std::string& j, const std::string& p) {
        return j.substr(0, 20) + icc_segments(p, 65519) + j.substr(20);
    };
    // The same CMYK picture is tried with and without its profile, which shows that the profile
    // alone causes the refusal.
    EXPECT_FALSE(recompress_image(item("ppt/media/image1.jpg", with(cmyk, icc_profile("CMYK", 4000))), nullptr, {}));
    EXPECT_TRUE(recompress_image(item("ppt/media/image1.jpg", cmyk), nullptr, {}));
    EXPECT_FALSE(recompress_image(item("ppt/media/image1.jpg", with(jpg, icc_profile("Lab ", 4000))), nullptr, {}));
    // A grey profile on a colour picture cannot describe it.
    EXPECT_FALSE(recompress_image(item("ppt/media/image1.jpg", with(jpg, icc_profile("GRAY", 4000))), nullptr, {}));
    // A profile with a missing part is treated as absent.
    const auto broken = jpg.substr(0, 20) + icc_segments(rgb_icc, 50000).substr(0, 50000 + 18) + jpg.substr(20);
    auto r = recompress_image(item("ppt/media/image1.jpg", broken), nullptr, {});
    ASSERT_TRUE(r.has_value());
    // The picture is still recompressed, but no piece of the incomplete profile may reach the
    // output.
    EXPECT_EQ(jpeg_icc(r->data), "");
}

TEST(PictureMeta, TiledFillPictureOfRealDeckKeepsItsResolution) {
    auto zip = tevlo::zip::ZipReader::open(std::filesystem::path(TEVLO_TESTDATA_DIR) / "dml-fill.pptx");
    const auto idx = zip.find("ppt/media/image1.png");
    ASSERT_TRUE(idx.has_value());
    auto r = recompress_image(item("ppt/media/image1.png", zip.read(*idx)), nullptr, {});
    ASSERT_TRUE(r.has_value());
    // No layout is passed, and the full 11811 per metre is expected, so the width must not have
    // been scaled. The brackets around Density keep the macro from splitting its arguments at the
    // commas.
    EXPECT_EQ(output_density(r->data), (Density{1, 11811, 11811}));
}

}  // namespace
}  // namespace tevlo::media
