// Still-picture codecs: TurboJPEG for JPEG, libspng for PNG, the GIF frame
// reader for the first frame of a GIF.
#include "media/image_codec.hpp"

#include "core/memory.hpp"

#include <lcms2.h>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "media/gif_decode.hpp"

namespace tevlo::media {

namespace {

// Owns one TurboJPEG handle and destroys it on every return path. The handle is null when the
// library could not create one, so users test h before the first call. Copying is deleted because
// two owners would destroy the same handle twice.
struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle handle) : h(handle) {}
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
};

// The same ownership for a libspng context, used for decoding (flags 0) and encoding
// (SPNG_CTX_ENCODER). ctx can be null after construction and has to be checked by the user.
struct SpngCtx {
    spng_ctx* ctx;
    explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
    ~SpngCtx() {
        if (ctx) spng_ctx_free(ctx);
    }
    SpngCtx(const SpngCtx&) = delete;
    SpngCtx& operator=(const SpngCtx&) = delete;
};

// TurboJPEG takes unsigned bytes while the pictures travel as string views; this only changes the
// pointer type, so the view's storage must outlive the call.
const unsigned char* ubytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Decides from the header alone whether a picture may be decoded, before its pixel buffer is
// allocated. Both limits are inclusive: 2000 x 2000 at 3 bytes per pixel needs 12,000,000 bytes
// and passes when max_bytes is exactly that. A zero side is refused.
bool within(const DecodeLimits& limits, std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
    if (w == 0 || h == 0 || w > limits.max_side || h > limits.max_side) return false;
    return w * h * bytes_per_pixel <= limits.max_bytes;
}

// True when the frame header before the first scan is a progressive one
// (SOF2, SOF6, SOF10, SOF14): such a stream is decoded with a whole-picture
// coefficient buffer, which counts against the limits.
bool is_progressive_jpeg(std::string_view b) {
    // Starts behind the two bytes of the start-of-image marker, which carries no length.
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[i]) != 0xFF) return false;
        const auto marker = static_cast<unsigned char>(b[i + 1]);
        // A marker may be preceded by any number of 0xFF bytes, so the walk moves one byte and
        // looks again instead of reading a length.
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE) return true;
        // The other frame headers, or the start of a scan, settle the answer as not progressive.
        // C4, C8 and CC lie in the same range but are no frame headers; C4, for one, holds Huffman
        // tables and may precede the frame header, so those segments are skipped like any other.
        if ((marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
            marker == 0xDA) {
            return false;
        }
        // The segment length is big-endian and counts its own two bytes but not the marker. A
        // segment at offset 2 with length 16 therefore puts the next marker at 2 + 2 + 16 = 20.
        const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(b[i + 2])) << 8) |
                                static_cast<unsigned char>(b[i + 3]);
        // A length below 2 cannot cover its own field, so the segment chain is broken and the walk
        // ends.
        if (len < 2) return false;
        i += 2 + len;
    }
    return false;
}

// Reads the header, checks the limits, picks the scale and then decodes to 3-channel RGB. A target
// side of 0 means full-scale decoding. cmyk_profile matters only for CMYK and YCCK streams; an
// empty one selects the plain multiplication further down.
std::optional<DecodedPicture> decode_jpeg(std::string_view bytes, const DecodeLimits& limits,
                                          std::uint32_t target_w, std::uint32_t target_h,
                                          std::string_view cmyk_profile) {
    TjHandle tj(tjInitDecompress());
    if (!tj.h || bytes.size() > static_cast<std::size_t>(std::numeric_limits<unsigned long>::max())) {
        return std::nullopt;
    }
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.h, ubytes(bytes), static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp,
                            &colorspace) != 0) {
        return std::nullopt;
    }
    if (w <= 0 || h <= 0) return std::nullopt;
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    // Output pixels, plus 16-bit coefficients of every component at full
    // resolution (the worst case) for a progressive stream.
    const std::uint64_t components = cmyk ? 4 : 3;
    // For an RGB picture this gives 3 bytes per pixel, or 3 + 2 * 3 = 9 when progressive; with
    // four components it is 4 or 4 + 8 = 12. The check uses the full size even if half-scale
    // decoding is chosen later.
    const std::uint64_t per_pixel = components + (is_progressive_jpeg(bytes) ? 2 * components : 0);
    if (!within(limits, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), per_pixel)) {
        return std::nullopt;
    }
    // Reduced-scale decoding at half size, when the half-size picture is
    // still at least three times the target in both directions: the triangle
    // filter's result from there is indistinguishable from the full-scale
    // path (measured above 40 dB PSNR on noisy photographs), while the
    // smaller reductions (1/4, 1/8) and closer margins are not.
    int sw = w, sh = h;
    if (target_w > 0 && target_h > 0) {
        const tjscalingfactor half{1, 2};
        // TJSCALED rounds up, so a width of 4001 halves to 2001. With a target width of 600 the
        // bound is 1800 and half scale is allowed as far as the width goes; a target of 700 needs
        // 2100 and keeps full scale. The factor is widened to 64 bits before multiplying, so a
        // large target cannot wrap.
        const int hw = TJSCALED(w, half), hh = TJSCALED(h, half);
        if (static_cast<std::uint64_t>(hw) >= 3ull * target_w && static_cast<std::uint64_t>(hh) >= 3ull * target_h) {
            sw = hw;
            sh = hh;
        }
    }
    DecodedPicture out;
    out.has_alpha = false;
    // The full size stays that of the file even when the raster below is half of it, so a caller
    // can tell the two apart.
    out.full_width = static_cast<std::uint32_t>(w);
    out.full_height = static_cast<std::uint32_t>(h);
    Raster& r = out.raster;
    r.width = static_cast<std::uint32_t>(sw);
    r.height = static_cast<std::uint32_t>(sh);
    r.channels = 3;
    // Makes TurboJPEG fail on a progressive stream with an excessive number of scans, which could
    // cost far more time than its size suggests.
    const int flags = TJFLAG_LIMITSCANS;
    if (cmyk) {
        // Adobe-style CMYK is stored inverted (255 = no ink), which is what
        // TurboJPEG hands back: R = C * K / 255 and so on.
        std::vector<std::uint8_t> cmyk_px;
        mem::resize_fresh(cmyk_px, static_cast<std::size_t>(sw) * sh * 4);
        // Asking for exactly sw x sh is what selects the scale: TurboJPEG picks the scaling factor
        // that fits the requested size. The pitch of 0 means rows without padding, which the index
        // arithmetic below relies on.
        if (tjDecompress2(tj.h, ubytes(bytes), static_cast<unsigned long>(bytes.size()), cmyk_px.data(), sw, 0, sh,
                          TJPF_CMYK, flags) != 0) {
            return std::nullopt;
        }
        mem::resize_fresh(r.pixels, static_cast<std::size_t>(sw) * sh * 3);
        // With a profile the colours come from colour management. A profile that cannot be used
        // fails the whole decode; there is no fallback to the multiplication.
        if (!cmyk_profile.empty()) {
            if (!cmyk_to_srgb(cmyk_profile, cmyk_px.data(), r.pixels.data(), static_cast<std::size_t>(sw) * sh)) {
                return std::nullopt;
            }
            return out;
        }
        for (std::size_t i = 0, n = static_cast<std::size_t>(sw) * sh; i < n; ++i) {
            const unsigned c = cmyk_px[i * 4], m = cmyk_px[i * 4 + 1], y = cmyk_px[i * 4 + 2], k = cmyk_px[i * 4 + 3];
            // Adding 127 rounds to the nearest value instead of cutting off: c = 200 and k = 128
            // give 25600 + 127 = 25727, divided by 255 is 100. Full values give 65152 / 255 = 255,
            // so white stays white.
            r.pixels[i * 3] = static_cast<std::uint8_t>((c * k + 127) / 255);
            r.pixels[i * 3 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
            r.pixels[i * 3 + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
        }
    } else {
        mem::resize_fresh(r.pixels, static_cast<std::size_t>(sw) * sh * 3);
        // Any warning (a truncated or corrupt stream) counts as failure.
        if (tjDecompress2(tj.h, ubytes(bytes), static_cast<unsigned long>(bytes.size()), r.pixels.data(), sw, 0, sh,
                          TJPF_RGB, flags) != 0) {
            return std::nullopt;
        }
    }
    return out;
}

// Decodes to 8-bit RGBA when the file can carry transparency and to 8-bit RGB otherwise, whatever
// the colour type and bit depth stored. The alpha decision rests on the header and the tRNS chunk,
// not on the pixels, so a fully opaque RGBA file still reports has_alpha.
std::optional<DecodedPicture> decode_png(std::string_view bytes, const DecodeLimits& limits) {
    SpngCtx png(0);
    if (!png.ctx) return std::nullopt;
    // The limits have to be in place before the first read, because libspng applies them while it
    // parses the header and chunks. The second call allows 64 MiB for one chunk and 64 MiB for all
    // stored chunks together.
    spng_set_image_limits(png.ctx, limits.max_side, limits.max_side);
    spng_set_chunk_limits(png.ctx, 64u << 20, 64u << 20);
    if (spng_set_png_buffer(png.ctx, bytes.data(), bytes.size()) != 0) return std::nullopt;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(png.ctx, &ihdr) != 0) return std::nullopt;
    spng_trns trns{};
    // Palette, grey and truecolour pictures have no alpha channel of their own but may carry a
    // tRNS chunk. A non-zero result, which includes the chunk being absent, counts as no
    // transparency.
    const bool has_trns = spng_get_trns(png.ctx, &trns) == 0;
    const bool has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                           ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || has_trns;
    const std::uint32_t channels = has_alpha ? 4 : 3;
    if (!within(limits, ihdr.width, ihdr.height, channels)) return std::nullopt;
    const int fmt = has_alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    std::size_t len = 0;
    if (spng_decoded_image_size(png.ctx, fmt, &len) != 0) return std::nullopt;
    // The buffer is sized by the library's figure, while later code indexes it by width, height
    // and channels; the two must agree.
    if (len != static_cast<std::size_t>(ihdr.width) * ihdr.height * channels) return std::nullopt;
    DecodedPicture out;
    out.has_alpha = has_alpha;
    out.full_width = ihdr.width;
    out.full_height = ihdr.height;
    out.raster.width = ihdr.width;
    out.raster.height = ihdr.height;
    out.raster.channels = channels;
    mem::resize_fresh(out.raster.pixels, len);
    // Without SPNG_DECODE_TRNS the tRNS chunk would be ignored and the alpha bytes would come out
    // opaque.
    if (spng_decode_image(png.ctx, out.raster.pixels.data(), len, fmt, has_alpha ? SPNG_DECODE_TRNS : 0) != 0) {
        return std::nullopt;
    }
    return out;
}

// Size limits are handed to the reader when it is opened, and one frame must have been read before
// the canvas is taken. The result is always marked as having alpha, without looking at the pixels.
std::optional<DecodedPicture> decode_gif_first_frame(std::string_view bytes, const DecodeLimits& limits) {
    auto reader = GifFrameReader::open(bytes, limits.max_side, limits.max_bytes);
    if (!reader) return std::nullopt;
    if (!reader->next_frame()) return std::nullopt;
    DecodedPicture out;
    out.has_alpha = true;
    out.full_width = reader->width();
    out.full_height = reader->height();
    // Braced initialisers are evaluated left to right, so both sides are read before take_canvas
    // is called on the reader.
    out.raster = {reader->width(), reader->height(), 4, reader->take_canvas()};
    return out;
}

}  // namespace

// Looks only at the leading signature bytes, so a known format does not mean the rest can be
// decoded. Input too short for a signature falls through to unknown.
PictureFormat sniff_picture_format(std::string_view b) {
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return PictureFormat::png;
    if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
        static_cast<unsigned char>(b[2]) == 0xFF) {
        return PictureFormat::jpeg;
    }
    if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return PictureFormat::gif;
    return PictureFormat::unknown;
}

// Gets format and size without decoding pixels and without applying DecodeLimits; the caller
// judges the size. None for an unknown format or an unreadable header.
std::optional<PictureHeader> read_picture_header(std::string_view bytes) {
    PictureHeader h;
    h.format = sniff_picture_format(bytes);
    switch (h.format) {
    case PictureFormat::jpeg: {
        TjHandle tj(tjInitDecompress());
        int w = 0, hh = 0, ss = 0, cs = 0;
        if (!tj.h || tjDecompressHeader3(tj.h, ubytes(bytes), static_cast<unsigned long>(bytes.size()), &w, &hh, &ss,
                                         &cs) != 0) {
            return std::nullopt;
        }
        h.width = static_cast<std::uint32_t>(w);
        h.height = static_cast<std::uint32_t>(hh);
        return h;
    }
    case PictureFormat::png: {
        SpngCtx png(0);
        spng_ihdr ihdr{};
        if (!png.ctx) return std::nullopt;
        // This is the largest side the PNG format allows, so a huge picture still reports its size
        // here and is refused only where real limits apply.
        spng_set_image_limits(png.ctx, 0x7fffffff, 0x7fffffff);
        if (spng_set_png_buffer(png.ctx, bytes.data(), bytes.size()) != 0 || spng_get_ihdr(png.ctx, &ihdr) != 0) {
            return std::nullopt;
        }
        h.width = ihdr.width;
        h.height = ihdr.height;
        return h;
    }
    case PictureFormat::gif: {
        if (bytes.size() < 10) return std::nullopt;
        // The step through unsigned char matters where char is signed: 0x80 would otherwise widen
        // to 0xFFFFFF80 and spoil the bits above it.
        auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        // The logical screen size follows the 6-byte signature as two little-endian 16-bit
        // numbers: bytes 0x80 0x02 give 0x80 | 0x200 = 640.
        h.width = u(6) | (u(7) << 8);
        h.height = u(8) | (u(9) << 8);
        return h;
    }
    default:
        return std::nullopt;
    }
}

// Estimates the decode buffers for the full-size picture, without the saving from half-scale
// decoding. The pixel product is 64-bit: even two PNG sides of 0x7fffffff times 4 bytes still fit.
std::optional<std::uint64_t> decode_memory_bytes(std::string_view bytes) {
    const auto header = read_picture_header(bytes);
    if (!header) return std::nullopt;
    const std::uint64_t pixels = static_cast<std::uint64_t>(header->width) * header->height;
    if (header->format != PictureFormat::jpeg) return pixels * 4;  // RGBA at most
    // The header is parsed a second time because the estimate also needs the colour space.
    TjHandle tj(tjInitDecompress());
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (!tj.h || tjDecompressHeader3(tj.h, ubytes(bytes), static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp,
                                     &colorspace) != 0) {
        return std::nullopt;
    }
    // As decode_jpeg allocates: RGB out, the CMYK samples before conversion,
    // and a progressive stream's coefficients.
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    const std::uint64_t components = cmyk ? 4 : 3;
    // A progressive CMYK picture counts 3 + 4 + 8 = 15 bytes per pixel, a baseline RGB one 3. The
    // terms must follow the allocations in decode_jpeg when those change.
    const std::uint64_t per_pixel = 3 + (cmyk ? 4 : 0) + (is_progressive_jpeg(bytes) ? 2 * components : 0);
    return pixels * per_pixel;
}

// Dispatches on the signature, not on a file name or declared type. The target size and the CMYK
// profile reach only the JPEG decoder; PNG and GIF come back at full size.
std::optional<DecodedPicture> decode_picture(std::string_view bytes, const DecodeLimits& limits,
                                             std::uint32_t target_width, std::uint32_t target_height,
                                             std::string_view cmyk_profile) {
    switch (sniff_picture_format(bytes)) {
    case PictureFormat::jpeg: return decode_jpeg(bytes, limits, target_width, target_height, cmyk_profile);
    case PictureFormat::png: return decode_png(bytes, limits);
    case PictureFormat::gif: return decode_gif_first_frame(bytes, limits);
    default: return std::nullopt;
    }
}

// Converts count pixels from inverted CMYK (4 bytes each) to sRGB (3 bytes each). The caller
// provides both buffers at full length. False is returned before anything is written to rgb.
bool cmyk_to_srgb(std::string_view cmyk_profile, const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t count) {
    if (cmyk_profile.size() > static_cast<std::size_t>(std::numeric_limits<cmsUInt32Number>::max())) return false;
    // Closes its profile on every return, including the early ones, and tolerates a failed open.
    struct Profile {
        cmsHPROFILE p;
        ~Profile() {
            if (p) cmsCloseProfile(p);
        }
    };
    const Profile in{cmsOpenProfileFromMem(cmyk_profile.data(), static_cast<cmsUInt32Number>(cmyk_profile.size()))};
    // The transform below reads four ink channels, so a profile for another colour space, such as
    // RGB, is turned down here.
    if (!in.p || cmsGetColorSpace(in.p) != cmsSigCmykData) return false;
    const Profile out{cmsCreate_sRGBProfile()};
    if (!out.p) return false;
    // The _REV layout tells the library that 255 means no ink, matching the samples decode_jpeg
    // gets from TurboJPEG. The plain CMYK layout would yield wrong colours.
    const cmsHTRANSFORM t =
        cmsCreateTransform(in.p, TYPE_CMYK_8_REV, out.p, TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    if (!t) return false;
    // In slices: the library counts pixels in 32 bits.
    constexpr std::size_t kSlice = 1u << 20;
    for (std::size_t done = 0; done < count; done += kSlice) {
        // 2,500,000 pixels go through as two slices of 1,048,576 and a last one of 402,848. A
        // count of 0 converts nothing and still succeeds.
        const std::size_t n = std::min(kSlice, count - done);
        cmsDoTransform(t, cmyk + done * 4, rgb + done * 3, static_cast<cmsUInt32Number>(n));
    }
    cmsDeleteTransform(t);
    return true;
}

// Takes tightly packed 3-channel rasters only; to_rgb brings others into that form. grey writes
// just the luminance, otherwise colour is stored at half resolution in both directions (4:2:0).
// reserve is a hint for the first buffer, not a limit on the output.
std::optional<std::string> encode_jpeg_rgb(const Raster& rgb, int quality, std::size_t reserve, bool grey) {
    if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0) return std::nullopt;
    TjHandle tj(tjInitCompress());
    if (!tj.h) return std::nullopt;
    // A buffer of at least the reserve (half the source, typically) saves
    // reallocation while the encoder writes.
    unsigned long cap = std::max<unsigned long>(static_cast<unsigned long>(reserve), 4096);
    // tjAlloc takes an int, so the capacity stops at the largest one. A reserve of 1000 is raised
    // to 4096 by the line above.
    cap = std::min<unsigned long>(cap, 0x7fffffff);
    unsigned char* const first = tjAlloc(static_cast<int>(cap));
    unsigned char* buf = first;
    // Going in, size is the capacity of the buffer; after the call it is the length of the JPEG.
    // If the allocation failed, a null buffer with size 0 lets TurboJPEG allocate its own.
    unsigned long size = buf ? cap : 0;
    const int rc = tjCompress2(tj.h, rgb.pixels.data(), static_cast<int>(rgb.width), 0, static_cast<int>(rgb.height),
                               TJPF_RGB, &buf, &size, grey ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
    // When the output outgrows the buffer, TurboJPEG moves to a buffer of its
    // own and leaves the one it was handed to the caller.
    if (first && buf != first) tjFree(first);
    std::optional<std::string> out;
    // The bytes are copied out, so the TurboJPEG buffer can be freed next whether or not the
    // encoding succeeded.
    if (rc == 0 && buf) out.emplace(reinterpret_cast<const char*>(buf), size);
    if (buf) tjFree(buf);
    return out;
}

namespace {

// Adds the optional resolution and colour profile for both PNG encoders. It must run before the
// picture is encoded, since these chunks precede the pixel data. Absent values write no chunk and
// count as success.
bool set_png_meta(spng_ctx* ctx, const PngMeta& meta) {
    if (meta.ppm_x > 0 && meta.ppm_y > 0) {
        spng_phys phys{};
        phys.ppu_x = meta.ppm_x;
        phys.ppu_y = meta.ppm_y;
        // Unit 1 is the metre, so 72 dpi corresponds to 2835 pixels per metre.
        phys.unit_specifier = 1;
        if (spng_set_phys(ctx, &phys) != 0) return false;
    }
    if (!meta.icc.empty()) {
        // The encoder keeps the pointer until the picture is written; the
        // profile outlives the call.
        spng_iccp iccp{};
        std::strcpy(iccp.profile_name, "ICC profile");
        iccp.profile_len = meta.icc.size();
        iccp.profile = const_cast<char*>(meta.icc.data());
        if (spng_set_iccp(ctx, &iccp) != 0) return false;
    }
    return true;
}

// Collects the finished file and is valid only after an encode with SPNG_ENCODE_FINALIZE. libspng
// hands the buffer over to the caller, so it is released with free here; the context does not do
// it.
std::optional<std::string> take_png_buffer(spng_ctx* ctx) {
    std::size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    if (!buf || err != 0) {
        std::free(buf);
        return std::nullopt;
    }
    std::string out(static_cast<const char*>(buf), len);
    std::free(buf);
    return out;
}

}  // namespace

// Writes 8-bit truecolour with alpha, even if every pixel is opaque. The raster must be tightly
// packed with 4 bytes per pixel.
std::optional<std::string> encode_png_rgba(const Raster& rgba, const PngMeta& meta) {
    if (rgba.channels != 4 || rgba.width == 0 || rgba.height == 0) return std::nullopt;
    SpngCtx png(SPNG_CTX_ENCODER);
    if (!png.ctx) return std::nullopt;
    spng_set_option(png.ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(png.ctx, SPNG_IMG_COMPRESSION_LEVEL, 9);
    // Lets the encoder choose among all row filters, which pays off where neighbouring pixels have
    // similar colours.
    spng_set_option(png.ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    spng_ihdr ihdr{};
    ihdr.width = rgba.width;
    ihdr.height = rgba.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_ihdr(png.ctx, &ihdr) != 0 || !set_png_meta(png.ctx, meta)) return std::nullopt;
    // SPNG_FMT_PNG means the samples already have the layout declared in the header, so libspng
    // converts nothing.
    if (spng_encode_image(png.ctx, rgba.pixels.data(), rgba.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
        return std::nullopt;
    }
    return take_png_buffer(png.ctx);
}

// Writes a palette picture from one index byte per pixel and 4 palette bytes per colour. Accepts 1
// to 256 colours and exactly width x height indices; callers must keep each index below the number
// of colours.
std::optional<std::string> encode_png_indexed(std::uint32_t width, std::uint32_t height,
                                              const std::vector<std::uint8_t>& indices,
                                              const std::vector<std::uint8_t>& palette_rgba,
                                              const PngMeta& meta) {
    const std::size_t n = palette_rgba.size() / 4;
    if (n == 0 || n > 256 || width == 0 || height == 0 ||
        indices.size() != static_cast<std::size_t>(width) * height) {
        return std::nullopt;
    }
    // The smallest bit depth that holds every index.
    std::uint8_t depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    const std::size_t per_byte = 8 / depth;
    // Rows start on a whole byte, so the width is rounded up: 5 pixels at 2 bits fit 4 to a byte
    // and take (5 + 3) / 4 = 2 bytes.
    const std::size_t stride = (static_cast<std::size_t>(width) + per_byte - 1) / per_byte;
    std::vector<std::uint8_t> packed(stride * height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* src = indices.data() + static_cast<std::size_t>(y) * width;
        std::uint8_t* dst = packed.data() + y * stride;
        if (depth == 8) {
            std::memcpy(dst, src, width);
            continue;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            // The leftmost pixel takes the highest bits, as PNG requires. At depth 2, x = 5 falls
            // in byte 1 with shift 8 - 2 * 2 = 4. Because values are merged with OR, the buffer
            // has to start zeroed; that also leaves the padding bits at the row end zero.
            const std::size_t shift = 8 - depth * (x % per_byte + 1);
            dst[x / per_byte] |= static_cast<std::uint8_t>((src[x] & ((1u << depth) - 1)) << shift);
        }
    }
    SpngCtx png(SPNG_CTX_ENCODER);
    if (!png.ctx) return std::nullopt;
    spng_set_option(png.ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(png.ctx, SPNG_IMG_COMPRESSION_LEVEL, 9);
    // Filters work on differences between neighbouring bytes, and palette indices that are close
    // in number need not be close in colour, so rows are stored unfiltered.
    spng_set_option(png.ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = depth;
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    if (spng_set_ihdr(png.ctx, &ihdr) != 0) return std::nullopt;
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(n);
    std::size_t last_translucent = 0;
    bool any_translucent = false;
    for (std::size_t i = 0; i < n; ++i) {
        plte.entries[i].red = palette_rgba[i * 4];
        plte.entries[i].green = palette_rgba[i * 4 + 1];
        plte.entries[i].blue = palette_rgba[i * 4 + 2];
        if (palette_rgba[i * 4 + 3] != 255) {
            last_translucent = i;
            any_translucent = true;
        }
    }
    // The palette has to be set before the transparency, which refers to its entries.
    if (spng_set_plte(png.ctx, &plte) != 0 || !set_png_meta(png.ctx, meta)) return std::nullopt;
    if (any_translucent) {
        spng_trns trns{};
        // PNG treats palette entries beyond the tRNS list as opaque, so the list ends at the last
        // translucent one. With five colours where entries 0 and 2 are translucent, three alphas
        // are written, entry 1 as 255. Translucent colours at the front of the palette keep the
        // chunk short.
        trns.n_type3_entries = static_cast<std::uint32_t>(last_translucent + 1);
        for (std::size_t i = 0; i <= last_translucent; ++i) trns.type3_alpha[i] = palette_rgba[i * 4 + 3];
        if (spng_set_trns(png.ctx, &trns) != 0) return std::nullopt;
    }
    if (spng_encode_image(png.ctx, packed.data(), packed.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
        return std::nullopt;
    }
    return take_png_buffer(png.ctx);
}

// Returns a 4-channel raster unchanged; otherwise it reads 3 channels and adds an opaque alpha.
Raster to_rgba(Raster r) {
    if (r.channels == 4) return r;
    Raster out{r.width, r.height, 4, {}};
    const std::size_t n = static_cast<std::size_t>(r.width) * r.height;
    mem::resize_fresh(out.pixels, n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        out.pixels[i * 4] = r.pixels[i * 3];
        out.pixels[i * 4 + 1] = r.pixels[i * 3 + 1];
        out.pixels[i * 4 + 2] = r.pixels[i * 3 + 2];
        out.pixels[i * 4 + 3] = 255;
    }
    return out;
}

// The counterpart of to_rgba: alpha is dropped, not blended against a background, so the colour
// stored under transparent pixels becomes visible. Input that does not have 3 channels must have
// 4.
Raster to_rgb(Raster r) {
    if (r.channels == 3) return r;
    const std::size_t n = static_cast<std::size_t>(r.width) * r.height;
    // In place: each RGB triple lands at or before where its RGBA pixel was.
    for (std::size_t i = 0; i < n; ++i) {
        // The loop must run upwards and copy red, green, blue in that order. Pixel 1 writes bytes
        // 3 to 5 and reads 4 to 6, so each byte is read before it is overwritten.
        r.pixels[i * 3] = r.pixels[i * 4];
        r.pixels[i * 3 + 1] = r.pixels[i * 4 + 1];
        r.pixels[i * 3 + 2] = r.pixels[i * 4 + 2];
    }
    r.pixels.resize(n * 3);
    r.channels = 3;
    return r;
}

}  // namespace tevlo::media
