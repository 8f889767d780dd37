/*
 * Turns plain descriptions of pictures into PNG, JPEG and GIF files held in strings, and decodes
 * such strings back into pixels or frame records that a test can compare. A caller fills a plan
 * struct or passes raw samples, an encoder returns the file bytes, and those bytes can be wrapped
 * as a pipeline item or given to the matching reader. Results own copies of their data, so nothing
 * in them points into codec memory. Codec handles live within a single call, and checked codec
 * errors come out as std::runtime_error.
 */
#pragma once
// Small pictures for the picture and GIF tests, encoded at run time with the
// same codec libraries the program uses.
#include <gif_lib.h>
#include <spng.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/pipeline.hpp"

namespace tevlo::testing::pics {

// A picture item as the pipeline hands it over.
inline media::MediaItem item(const std::string& path, std::string data) {
    media::MediaItem it;
    it.path = path;
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path becomes the
    // label. For "ppt/media/a.png" the label is "a.png" and the extension "png", without the dot.
    it.label = path.substr(path.rfind('/') + 1);
    auto dot = it.label.rfind('.');
    it.ext = dot == std::string::npos ? "" : it.label.substr(dot + 1);
    it.data = std::move(data);
    it.kind = media::MediaKind::image;
    return it;
}

// The C++ standard fixes this generator's sequence, so a given seed yields the same bytes in each
// run. Random bytes barely compress, which keeps the encoded files large.
inline std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng() & 0xff);
    return v;
}

// PNG of raw samples in the given colour type and bit depth (16-bit samples
// big-endian, as PNG stores them); optional palette (RGBA entries) and tRNS.
struct PngPlan {
    std::uint32_t width = 0, height = 0;
    std::uint8_t color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    std::uint8_t bit_depth = 8;
    bool interlaced = false;
    // For 8-bit RGB a 2 x 3 picture needs 2 * 3 * 3 = 18 bytes. Below 8 bits a row is padded to a
    // whole byte, so 10 pixels at 1 bit take 2 bytes.
    std::vector<std::uint8_t> samples;     // packed rows as PNG stores them
    std::vector<std::uint8_t> palette;     // RGBA entries for indexed
    std::optional<spng_trns> trns;
};

inline std::string encode_png(const PngPlan& s) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = s.width;
    ihdr.height = s.height;
    ihdr.bit_depth = s.bit_depth;
    ihdr.color_type = s.color_type;
    ihdr.interlace_method = s.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    // The header goes in before palette and tRNS, because spng checks those chunks against its
    // colour type.
    if (spng_set_ihdr(ctx, &ihdr)) throw std::runtime_error("ihdr");
    if (!s.palette.empty()) {
        spng_plte plte{};
        // The fourth byte of an entry is skipped, so alpha for an indexed picture has to come
        // through trns. PLTE has room for 256 entries, hence at most 1024 palette bytes.
        plte.n_entries = static_cast<std::uint32_t>(s.palette.size() / 4);
        for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
            plte.entries[i].red = s.palette[i * 4];
            plte.entries[i].green = s.palette[i * 4 + 1];
            plte.entries[i].blue = s.palette[i * 4 + 2];
        }
        spng_set_plte(ctx, &plte);
    }
    if (s.trns) {
        spng_trns t = *s.trns;
        spng_set_trns(ctx, &t);
    }
    // Finalizing writes the end chunk, which spng needs before it hands over the finished buffer.
    int rc = spng_encode_image(ctx, s.samples.data(), s.samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (rc) throw std::runtime_error(std::string("png encode: ") + spng_strerror(rc));
    size_t len = 0;
    int err = 0;
    // The buffer now belongs to this function, not to the context, so it is copied out and then
    // released with free.
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    std::string out(static_cast<char*>(buf), len);
    std::free(buf);
    spng_ctx_free(ctx);
    return out;
}

inline std::string rgb_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb) {
    return encode_png({w, h, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, rgb, {}, {}});
}
inline std::string rgba_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
    return encode_png({w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, rgba, {}, {}});
}
inline std::string noise_png(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    return rgb_png(w, h, noise(static_cast<std::size_t>(w) * h * 3, seed));
}

inline std::string encode_jpeg(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& px, int pixel_format,
                               int subsamp = TJSAMP_420, int quality = 90, int flags = 0) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows, so px must hold w * h pixels of pixel_format. With
    // buf null, TurboJPEG allocates the output itself, which is why tjFree releases it.
    if (tjCompress2(tj, px.data(), static_cast<int>(w), 0, static_cast<int>(h), pixel_format, &buf, &size, subsamp,
                    quality, flags)) {
        throw std::runtime_error(tjGetErrorStr2(tj));
    }
    std::string out(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

inline std::string noise_jpeg(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    return encode_jpeg(w, h, noise(static_cast<std::size_t>(w) * h * 3, seed), TJPF_RGB);
}

// Reads back a PNG or JPEG as 8-bit RGBA with its size, for checks.
struct Pixels {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::uint8_t png_color_type = 255;  // 255 for JPEG
    // There is no bounds check, so x and y must lie inside the picture. With width 10, pixel (3,
    // 2) starts at byte (2 * 10 + 3) * 4 = 92.
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return rgba.data() + (y * width + x) * 4; }
};

inline Pixels read_back(const std::string& bytes) {
    Pixels p;
    // A JPEG starts with 0xFF and a PNG with 0x89, so the first byte chooses the decoder. Input
    // that starts otherwise, an empty string included, takes the PNG branch and throws at the
    // header unless it is a PNG.
    if (bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF) {
        tjhandle tj = tjInitDecompress();
        int w, h, ss, cs;
        tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &ss, &cs);
        p.width = w;
        p.height = h;
        p.rgba.resize(static_cast<std::size_t>(w) * h * 4);
        if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), p.rgba.data(), w, 0, h,
                          TJPF_RGBA, 0)) {
            throw std::runtime_error("jpeg read back");
        }
        tjDestroy(tj);
        return p;
    }
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx, &ihdr)) throw std::runtime_error("png read back");
    p.width = ihdr.width;
    p.height = ihdr.height;
    p.png_color_type = ihdr.color_type;
    size_t len = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &len);
    p.rgba.resize(len);
    // SPNG_DECODE_TRNS turns a tRNS chunk into alpha; without it, pixels made transparent that way
    // would read as opaque.
    if (spng_decode_image(ctx, p.rgba.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
        throw std::runtime_error("png read back");
    }
    spng_ctx_free(ctx);
    return p;
}

// ---- GIF -------------------------------------------------------------------

struct GifFramePlan {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint8_t> indices;  // width * height
    int delay_cs = 10;
    int disposal = DISPOSAL_UNSPECIFIED;
    int transparent = NO_TRANSPARENT_COLOR;
    // The indices stay in top-to-bottom order even when this is set; encode_gif does the
    // reordering.
    bool interlace = false;
};

struct GifPlan {
    std::uint32_t width = 0, height = 0;
    std::vector<GifColorType> colors;  // global table; empty: none
    std::vector<GifFramePlan> frames;
    bool no_local_tables = true;
};

inline int gif_append(GifFileType* gif, const GifByteType* buf, int len) {
    // UserData is the string whose address was given to EGifOpen. Returning less than len would
    // tell giflib that the write failed.
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(buf), len);
    return len;
}

inline std::string encode_gif(const GifPlan& s) {
    std::string out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, gif_append, &err);
    // Graphics control extensions belong to GIF89a, and the version has to be chosen before the
    // screen descriptor call writes the header.
    EGifSetGifVersion(gif, true);
    ColorMapObject* cmap = nullptr;
    // giflib accepts a power of two from 2 to 256 as the count and returns null for others.
    if (!s.colors.empty()) cmap = GifMakeMapObject(static_cast<int>(s.colors.size()), s.colors.data());
    if (EGifPutScreenDesc(gif, s.width, s.height, 8, 0, cmap) == GIF_ERROR) throw std::runtime_error("gif screen");
    if (cmap) GifFreeMapObject(cmap);
    for (const auto& f : s.frames) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = f.disposal;
        gcb.DelayTime = f.delay_cs;
        gcb.TransparentColor = f.transparent;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        // This has to precede the image descriptor, since a graphics control block applies to the
        // image that follows it.
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        if (EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, nullptr) == GIF_ERROR) {
            throw std::runtime_error("gif image desc");
        }
        std::vector<std::uint8_t> idx = f.indices;
        if (f.interlace) {
            // Rows in interlace order.
            std::vector<std::uint8_t> il;
            // Four passes pick the rows: a frame of ten rows is stored as 0, 8, 4, 2, 6, 1, 3, 5,
            // 7, 9. The indices must hold width * height entries, or the row iterators run past
            // the end.
            static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (std::uint32_t r = start[p]; r < f.height; r += step[p])
                    il.insert(il.end(), idx.begin() + r * f.width, idx.begin() + (r + 1) * f.width);
            idx = il;
        }
        if (EGifPutLine(gif, idx.data(), static_cast<int>(idx.size())) == GIF_ERROR) throw std::runtime_error("gif line");
    }
    // Closing writes the trailer through gif_append, so out is complete only after this call.
    EGifCloseFile(gif, &err);
    return out;
}

// A 256-colour table: entry i is (i, 255 - i, (i * 7) & 255).
inline std::vector<GifColorType> ramp_colors() {
    std::vector<GifColorType> c(256);
    for (int i = 0; i < 256; ++i) c[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
                                                     static_cast<GifByteType>((i * 7) & 255)};
    return c;
}

inline GifFramePlan full_frame(std::uint32_t w, std::uint32_t h, std::uint8_t index, int delay_cs) {
    GifFramePlan f;
    f.width = w;
    f.height = h;
    f.indices.assign(static_cast<std::size_t>(w) * h, index);
    f.delay_cs = delay_cs;
    return f;
}

// What a written GIF holds, read with giflib's whole-file reader.
struct GifInfo {
    int width = 0, height = 0;
    std::vector<GifColorType> colors;
    bool loops_forever = false;
    struct Frame {
        int left, top, width, height;
        int delay_cs, disposal, transparent;
        std::vector<std::uint8_t> indices;
    };
    std::vector<Frame> frames;
};

struct GifMemReader {
    const std::string* data;
    std::size_t pos = 0;
};
inline int gif_read(GifFileType* gif, GifByteType* buf, int len) {
    auto* r = static_cast<GifMemReader*>(gif->UserData);
    // Clamps to what is left: with 10 bytes, pos 8 and len 4, two bytes are copied and 2 is
    // returned, and the next call returns 0.
    std::size_t n = std::min<std::size_t>(len, r->data->size() - r->pos);
    std::copy(r->data->data() + r->pos, r->data->data() + r->pos + n, reinterpret_cast<char*>(buf));
    r->pos += n;
    return static_cast<int>(n);
}

inline GifInfo read_gif(const std::string& bytes) {
    GifMemReader r{&bytes};
    int err = 0;
    GifFileType* gif = DGifOpen(&r, gif_read, &err);
    // DGifSlurp loads the whole file into SavedImages and puts interlaced rows back in display
    // order, so the indices compare directly with those of a plan.
    if (!gif || DGifSlurp(gif) == GIF_ERROR) throw std::runtime_error("gif read back");
    GifInfo info;
    info.width = gif->SWidth;
    info.height = gif->SHeight;
    if (gif->SColorMap) info.colors.assign(gif->SColorMap->Colors, gif->SColorMap->Colors + gif->SColorMap->ColorCount);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& si = gif->SavedImages[i];
        GraphicsControlBlock gcb{};
        // For a frame without a graphics control extension giflib fills in delay 0 and no
        // transparent colour.
        DGifSavedExtensionToGCB(gif, i, &gcb);
        GifInfo::Frame f{si.ImageDesc.Left, si.ImageDesc.Top, si.ImageDesc.Width, si.ImageDesc.Height,
                         gcb.DelayTime, gcb.DisposalMode, gcb.TransparentColor,
                         std::vector<std::uint8_t>(si.RasterBits,
                                                   si.RasterBits + si.ImageDesc.Width * si.ImageDesc.Height)};
        info.frames.push_back(std::move(f));
        for (int e = 0; e < si.ExtensionBlockCount; ++e) {
            const ExtensionBlock& b = si.ExtensionBlocks[e];
            // The loop count sits in the block after the application name, as a low and a high
            // byte behind a leading id byte, and zero means endless. Bytes 1, 0, 0 set the flag;
            // 1, 5, 0 ask for five loops and do not. The index check keeps the look-ahead inside
            // the array.
            if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
                std::string(reinterpret_cast<char*>(b.Bytes), 11) == "NETSCAPE2.0" && e + 1 < si.ExtensionBlockCount &&
                si.ExtensionBlocks[e + 1].ByteCount == 3 && si.ExtensionBlocks[e + 1].Bytes[1] == 0 &&
                si.ExtensionBlocks[e + 1].Bytes[2] == 0) {
                info.loops_forever = true;
            }
        }
    }
    DGifCloseFile(gif, &err);
    return info;
}

}  // namespace tevlo::testing::pics
