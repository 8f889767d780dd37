// Built without floating-point contraction (see CMakeLists.txt): every
// operation below is rounded to single precision in the order written, so the
// picture is the same on every compiler and set of flags.
#include "server/api/local_hero_png.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/zip.hpp"

namespace tevlo::server::api {

namespace {

void put_u32_be(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Clamps before the cast so that a value above 255 saturates instead of wrapping in the byte. The
// cast drops the fraction rather than rounding: 254.9 gives 254.
unsigned char channel(float v) {
    const float c = std::clamp(v, 0.0f, 255.0f);
    return static_cast<unsigned char>(static_cast<int>(c));
}

}  // namespace

std::string render_hero_raw() {
    // One filter byte and 2400 * 3 colour bytes make 7201 bytes a row, 9,721,350 for the whole
    // picture. The write pointer below relies on this exact size.
    const std::size_t row_bytes = 1 + std::size_t{kHeroWidth} * 3;
    std::string raw;
    raw.resize(row_bytes * kHeroHeight);
    char* out = raw.data();
    for (std::uint32_t j = 0; j < kHeroHeight; ++j) {
        const float m = static_cast<float>(j) / 1350.0f;
        const float a = m * 4.5f;
        const float o = (m + (-0.34f)) * (m + (-0.34f));
        const float r0 = m * 36.0f + 12.0f;
        const float b0 = ((m * (-0.35f)) + 1.0f) * 130.0f + 58.0f;
        // Unsigned products wrap modulo 2^32 by definition, so the noise is the same on every
        // platform.
        const std::uint32_t hj = j * 131394351u;
        *out++ = 0;
        for (std::uint32_t k = 0; k < kHeroWidth; ++k) {
            const float t = static_cast<float>(k) / 2400.0f;
            const float s = std::sin(t * 9.0f + a);
            const float u = (s * 0.5f + 0.5f) * 0.22f;
            const float e = t + (-0.72f);
            // The glow is 1 at t = 0.72, m = 0.34 and falls with distance, reaching 0 at about
            // 0.69; the next line stops it from going negative and darkening the rest.
            float d = std::sqrt(e * e + o) * (-1.45f) + 1.0f;
            d = std::max(d, 0.0f);
            // Grain of 0 to 7 taken from three hash bits. All three channels add the same amount,
            // so it changes brightness and not hue.
            const float n = static_cast<float>((((k * 106325937u) ^ hj) >> 24) & 7u);
            const float r = u * 18.0f + (d * 88.0f + r0) + n;
            const float g = u * 26.0f + ((t * 78.0f + 24.0f) + d * 115.0f) + n;
            const float b = u * 22.0f + (d * 65.0f + b0) + n;
            *out++ = static_cast<char>(channel(r));
            *out++ = static_cast<char>(channel(g));
            *out++ = static_cast<char>(channel(b));
        }
    }
    return raw;
}

void write_png_chunk(std::string& png, std::string_view type, std::string_view data) {
    put_u32_be(png, static_cast<std::uint32_t>(data.size()));
    png.append(type);
    png.append(data);
    std::uint32_t crc = zip::crc32(type);
    if (!data.empty()) crc = zip::crc32(data, crc);  // zlib reads a null buffer as a fresh start
    put_u32_be(png, crc);
}

std::string render_hero_png() {
    std::string png;
    png.reserve(2'000'000);
    png.append("\x89PNG\r\n\x1a\n", 8);

    std::string ihdr;
    put_u32_be(ihdr, kHeroWidth);
    put_u32_be(ihdr, kHeroHeight);
    // Bit depth 8, colour type 2 (truecolour), then compression, filter and interlace methods 0.
    // The character list keeps the NUL bytes that a C string would end at.
    ihdr.append({'\x08', '\x02', '\x00', '\x00', '\x00'});
    write_png_chunk(png, "IHDR", ihdr);

    std::string idat;
    {
        const std::string raw = render_hero_raw();
        // `bound` goes in as the worst-case room and comes back as the size really written, which
        // the second resize trims to.
        uLongf bound = compressBound(static_cast<uLong>(raw.size()));
        idat.resize(bound);
        const int rc = compress2(reinterpret_cast<Bytef*>(idat.data()), &bound,
                                 reinterpret_cast<const Bytef*>(raw.data()),
                                 static_cast<uLong>(raw.size()), 1);
        if (rc != Z_OK) throw Error("Failed to compress the sample picture");
        idat.resize(bound);
    }
    write_png_chunk(png, "IDAT", idat);
    write_png_chunk(png, "IEND", {});
    return png;
}

const std::string& hero_png() {
    // If rendering throws, the static stays unset and the next call tries again.
    static const std::string bytes = render_hero_png();
    return bytes;
}

}  // namespace tevlo::server::api
