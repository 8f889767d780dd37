// Resolution, colour profile and orientation of PNG and JPEG pictures: read
// from the source, written into the re-encoded picture.
#include "media/image_meta.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "media/image_codec.hpp"

namespace tevlo::media {

namespace {

constexpr double kMetresPerInch = 0.0254;
// Payload of one APP2 ICC segment: 65535 minus the length field, the
// "ICC_PROFILE\0" tag and the sequence and count bytes.
constexpr std::size_t kIccChunk = 65519;
// Sequence number and count take one byte each and numbering starts at 1, so a profile can be
// split into at most 255 segments: 255 * 65519 = 16707345 bytes.
constexpr std::size_t kIccMaxChunks = 255;

// Reads without a bounds check: the caller must know that i + 1 is inside b. The casts to unsigned
// char matter where char is signed, since a byte such as 0xFF would otherwise widen to a negative
// number and spoil the high bits.
std::uint32_t be16(std::string_view b, std::size_t i) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) << 8) |
           static_cast<unsigned char>(b[i + 1]);
}

// Little- or big-endian reader over the TIFF structure inside an EXIF block.
struct Tiff {
    // Starts at the TIFF header itself, because the offsets stored in the block count from there.
    std::string_view b;
    bool little = true;
    // Compares by subtraction, so a huge offset from the file cannot wrap off + n round to a small
    // number. u16 and u32 check nothing themselves; each read has to be covered by a call to this
    // first.
    bool has(std::size_t off, std::size_t n) const { return off <= b.size() && n <= b.size() - off; }
    std::uint32_t u16(std::size_t i) const {
        const auto a = static_cast<unsigned char>(b[i]), c = static_cast<unsigned char>(b[i + 1]);
        return little ? (a | (c << 8)) : ((a << 8) | c);
    }
    std::uint32_t u32(std::size_t i) const {
        return little ? (u16(i) | (u16(i + 2) << 16)) : ((u16(i) << 16) | u16(i + 2));
    }
};

// Each field is filled on its own, so one unusable entry does not cost the others. The resolutions
// mean something only together with res_unit, which read_jpeg_meta checks.
struct ExifFacts {
    std::optional<std::uint32_t> orientation;
    std::optional<double> xres, yres;
    std::uint32_t res_unit = 2;  // inches unless stated
};

// Walks the first directory of the TIFF structure and no further. An entry is 12 bytes: tag at 0,
// type at 2, value count at 4, and at 8 the value or the offset of the value. A bad header gives
// empty facts.
ExifFacts read_exif(std::string_view tiff_bytes) {
    ExifFacts f;
    Tiff t{tiff_bytes};
    if (!t.has(0, 8)) return f;
    if (tiff_bytes.substr(0, 2) == "II") {
        t.little = true;
    } else if (tiff_bytes.substr(0, 2) == "MM") {
        t.little = false;
    } else {
        return f;
    }
    // Already read in the byte order chosen above, so a wrong order mark fails here: 42 stored as
    // 2A 00 reads as 10752 in big-endian.
    if (t.u16(2) != 42) return f;
    const std::size_t ifd = t.u32(4);
    if (!t.has(ifd, 2)) return f;
    const std::size_t n = t.u16(ifd);
    // A rational is two 32-bit numbers, too long for the 4-byte value field, so that field holds
    // an offset to them. A zero on either side counts as absent, which avoids the division by zero
    // and keeps densities above 0.
    auto rational = [&](std::size_t entry) -> std::optional<double> {
        if (t.u16(entry + 2) != 5 || t.u32(entry + 4) != 1) return std::nullopt;
        const std::size_t off = t.u32(entry + 8);
        if (!t.has(off, 8)) return std::nullopt;
        const std::uint32_t num = t.u32(off), den = t.u32(off + 4);
        if (num == 0 || den == 0) return std::nullopt;
        return static_cast<double>(num) / den;
    };
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t e = ifd + 2 + k * 12;
        // The entry count comes from the file and may promise more than is there; entries read
        // before the cut are kept.
        if (!t.has(e, 12)) break;
        const std::uint32_t tag = t.u16(e);
        if (tag == 0x0112 || tag == 0x0128) {
            // One SHORT (or, from some writers, LONG) value, held in the
            // value field itself.
            const std::uint32_t type = t.u16(e + 2);
            if ((type != 3 && type != 4) || t.u32(e + 4) != 1) continue;
            // A SHORT fills the first two bytes of the field. Big-endian 00 06 00 00 is 6 when
            // read as u16, but 393216 when read as u32.
            const std::uint32_t v = type == 3 ? t.u16(e + 8) : t.u32(e + 8);
            if (tag == 0x0112) {
                f.orientation = v;
            } else {
                f.res_unit = v;
            }
        } else if (tag == 0x011A) {
            f.xres = rational(e);
        } else if (tag == 0x011B) {
            f.yres = rational(e);
        }
    }
    return f;
}

// Steps from segment to segment through the JPEG header and collects candidates, then settles them
// after the loop, since JFIF, EXIF and ICC segments can come in different orders. A broken segment
// ends the walk, and what was found up to then still counts.
void read_jpeg_meta(std::string_view b, PictureMeta& meta) {
    std::optional<PictureDensity> jfif;
    ExifFacts exif;
    bool have_exif = false;
    std::map<unsigned, std::string_view> icc_parts;
    unsigned icc_count = 0;
    bool icc_bad = false;
    std::size_t i = 2;
    // Four bytes cover the marker and its length field, so the reads up to be16 stay inside b, and
    // the subtraction in the length check cannot wrap.
    while (i + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[i]) != 0xFF) break;
        const auto marker = static_cast<unsigned char>(b[i + 1]);
        // Extra 0xFF bytes may pad the space before a marker; moving on by one pairs the last of
        // them with the marker code.
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        // After start of scan comes entropy-coded data, which has no segment lengths to follow;
        // 0xD9 ends the image.
        if (marker == 0xDA || marker == 0xD9) break;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length field
            i += 2;
            continue;
        }
        const std::size_t len = be16(b, i + 2);
        // The length counts its own two bytes, so less than 2 is impossible and the payload is len
        // - 2.
        if (len < 2 || len > b.size() - i - 2) break;
        const std::string_view data = b.substr(i + 4, len - 2);
        if (marker == 0xE0 && !jfif && data.size() >= 12 && data.substr(0, 5) == std::string_view("JFIF\0", 5)) {
            const auto unit = static_cast<unsigned char>(data[7]);
            const std::uint32_t x = be16(data, 8), y = be16(data, 10);
            // Unit 0 states just a pixel aspect ratio. It leaves jfif unset, so the EXIF
            // resolution can still be used.
            if ((unit == 1 || unit == 2) && x > 0 && y > 0) {
                jfif = PictureDensity{unit == 1 ? PictureDensity::Unit::inch : PictureDensity::Unit::centimetre,
                                      static_cast<double>(x), static_cast<double>(y)};
            }
        } else if (marker == 0xE1 && !have_exif && data.size() >= 6 &&
                   data.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
            have_exif = true;
            exif = read_exif(data.substr(6));
        } else if (marker == 0xE2 && data.size() >= 14 && data.substr(0, 12) == std::string_view("ICC_PROFILE\0", 12)) {
            const unsigned seq = static_cast<unsigned char>(data[12]), count = static_cast<unsigned char>(data[13]);
            // One contradictory segment (number 0 or above the count, a changed count, a repeated
            // number) discards the whole profile, as a wrongly joined one would give wrong
            // colours.
            if (seq == 0 || count == 0 || seq > count || (icc_count != 0 && count != icc_count) ||
                icc_parts.count(seq) != 0) {
                icc_bad = true;
            } else {
                icc_count = count;
                icc_parts[seq] = data.substr(14);
            }
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC &&
                   data.size() >= 6) {
            meta.jpeg_components = static_cast<unsigned char>(data[5]);
        }
        i += 2 + len;
    }
    meta.orientation = exif.orientation;
    // A JFIF density with a real unit wins over the EXIF one.
    if (jfif) {
        meta.density = jfif;
    } else if (exif.xres && exif.yres && (exif.res_unit == 2 || exif.res_unit == 3)) {
        meta.density = PictureDensity{exif.res_unit == 2 ? PictureDensity::Unit::inch : PictureDensity::Unit::centimetre,
                                      *exif.xres, *exif.yres};
    }
    // The numbers are distinct and within the count, so equal sizes mean that no part is missing.
    // The map iterates by number, which joins the parts correctly even if the file held them out
    // of order.
    if (!icc_bad && icc_count != 0 && icc_parts.size() == icc_count) {
        for (const auto& [seq, part] : icc_parts) meta.icc.append(part);
    }
}

void read_png_meta(std::string_view b, PictureMeta& meta) {
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return;
    // No pixels are decoded here, so the sides may be as large as PNG allows; chunk memory is what
    // gets limited, to 64 MiB.
    spng_set_image_limits(ctx, 0x7fffffff, 0x7fffffff);
    spng_set_chunk_limits(ctx, 64u << 20, 64u << 20);
    spng_ihdr ihdr{};
    if (spng_set_png_buffer(ctx, b.data(), b.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0) {
        spng_phys phys{};
        // Unit 1 is the metre. With any other value pHYs gives no physical size and is ignored.
        if (spng_get_phys(ctx, &phys) == 0 && phys.unit_specifier == 1 && phys.ppu_x > 0 && phys.ppu_y > 0) {
            meta.density = PictureDensity{PictureDensity::Unit::metre, static_cast<double>(phys.ppu_x),
                                          static_cast<double>(phys.ppu_y)};
        }
        spng_iccp iccp{};
        if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile && iccp.profile_len > 0) {
            // The profile buffer belongs to the context, so it is copied before spng_ctx_free.
            meta.icc.assign(iccp.profile, iccp.profile_len);
        }
    }
    spng_ctx_free(ctx);
}

}  // namespace

double PictureDensity::per_metre_x() const {
    switch (unit) {
    // 300 per inch becomes 300 / 0.0254, about 11811 per metre.
    case Unit::inch: return x / kMetresPerInch;
    case Unit::centimetre: return x * 100;
    default: return x;
    }
}

double PictureDensity::per_metre_y() const {
    switch (unit) {
    case Unit::inch: return y / kMetresPerInch;
    case Unit::centimetre: return y * 100;
    default: return y;
    }
}

// 1000 pixels at 300 per inch, halved, are 500 pixels at 150 per inch: still 3.33 inches.
PictureDensity PictureDensity::scaled(double factor) const { return PictureDensity{unit, x * factor, y * factor}; }

// The ICC header is 128 bytes long with the colour space signature at byte 16, padded with spaces
// to four characters. Anything shorter, an empty profile included, is `other`.
IccSpace icc_profile_space(std::string_view p) {
    if (p.size() < 128) return IccSpace::other;
    const std::string_view space = p.substr(16, 4);
    if (space == "RGB ") return IccSpace::rgb;
    if (space == "GRAY") return IccSpace::grey;
    if (space == "CMYK") return IccSpace::cmyk;
    return IccSpace::other;
}

IccSpace PictureMeta::icc_space() const { return icc_profile_space(icc); }

PictureMeta read_picture_meta(std::string_view bytes) {
    PictureMeta meta;
    switch (sniff_picture_format(bytes)) {
    case PictureFormat::jpeg: read_jpeg_meta(bytes, meta); break;
    case PictureFormat::png: read_png_meta(bytes, meta); break;
    default: break;
    }
    return meta;
}

std::optional<std::string> add_jpeg_meta(std::string_view jpeg, const std::optional<PictureDensity>& density,
                                         std::string_view icc) {
    // 20 bytes are the SOI (2), the APP0 marker (2) and the smallest JFIF segment (16), so the
    // fixed offsets written below exist.
    if (jpeg.size() < 20 || be16(jpeg, 0) != 0xFFD8 || be16(jpeg, 2) != 0xFFE0) return std::nullopt;
    const std::size_t app0_len = be16(jpeg, 4);
    if (app0_len < 16 || app0_len > jpeg.size() - 4 || jpeg.substr(6, 5) != std::string_view("JFIF\0", 5)) {
        return std::nullopt;
    }
    // Rounds up: 65519 bytes need one segment, 65520 need two, and an empty profile needs none.
    const std::size_t chunks = (icc.size() + kIccChunk - 1) / kIccChunk;
    if (chunks > kIccMaxChunks) return std::nullopt;
    const std::size_t app0_end = 4 + app0_len;

    std::string out;
    out.reserve(jpeg.size() + icc.size() + chunks * 18);
    out.append(jpeg.substr(0, app0_end));
    if (density) {
        // Dots per centimetre stay so; everything else is written in dots
        // per inch, the unit that keeps the most precision in 16 bits.
        const bool cm = density->unit == PictureDensity::Unit::centimetre;
        // A PNG's 11811 per metre comes back as 299.9994 and is rounded to 300.
        const double x = cm ? density->x : density->per_metre_x() * kMetresPerInch;
        const double y = cm ? density->y : density->per_metre_y() * kMetresPerInch;
        // The field has 16 bits, and a density of 0 would be read back as missing, hence the range
        // 1 to 65535.
        auto field = [](double v) { return static_cast<std::uint32_t>(std::clamp(std::lround(v), 1L, 65535L)); };
        const std::uint32_t fx = field(x), fy = field(y);
        out[13] = static_cast<char>(cm ? 2 : 1);
        out[14] = static_cast<char>(fx >> 8);
        out[15] = static_cast<char>(fx & 0xff);
        out[16] = static_cast<char>(fy >> 8);
        out[17] = static_cast<char>(fy & 0xff);
    }
    for (std::size_t k = 0; k < chunks; ++k) {
        const std::string_view part = icc.substr(k * kIccChunk, kIccChunk);
        // A full part gives 2 + 12 + 2 + 65519 = 65535, exactly the largest length two bytes can
        // state.
        const std::size_t len = 2 + 12 + 2 + part.size();
        out.push_back(static_cast<char>(0xFF));
        out.push_back(static_cast<char>(0xE2));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(len & 0xff));
        out.append("ICC_PROFILE\0", 12);
        out.push_back(static_cast<char>(k + 1));
        out.push_back(static_cast<char>(chunks));
        out.append(part);
    }
    out.append(jpeg.substr(app0_end));
    return out;
}

}  // namespace tevlo::media
