// Animated GIF slimming.
//
// The animation is read frame by frame and never held whole: a first pass
// only decides which frames stay and for how long; the frames that stay are
// then produced one at a time at their target size (kept in memory only when
// they fit a fixed budget, otherwise produced a second time for writing), so
// memory does not grow with the canvas size times the frame count.
#include "media/gif_slim.hpp"

#include <gif_lib.h>
#include <libimagequant.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "media/branches.hpp"
#include "media/gif_decode.hpp"
#include "media/image_codec.hpp"
#include "media/image_resize.hpp"
#include "media/memory_budget.hpp"

namespace tevlo::media {

namespace {

// Inputs below this many bytes are left alone before anything in them is parsed; a file of exactly
// 153600 bytes goes on.
constexpr std::size_t kByteFloor = 153600;
constexpr std::uint32_t kMaxFramesRead = 2000;
constexpr std::uint32_t kMinSide = 16;
constexpr std::uint32_t kMaxSide = 4096;
constexpr std::uint32_t kMinDelayMs = 20, kMaxDelayMs = 5000, kZeroDenominatorDelayMs = 60;
constexpr std::uint32_t kPaletteSamples = 12;
constexpr std::uint8_t kPaletteMinAlpha = 128;
// One pixel of the first kept frame below this alpha puts the whole output into transparent mode,
// while kPaletteMinAlpha decides pixel by pixel between a colour and the transparent index. A
// pixel with alpha 200 therefore selects transparent mode but is itself written as a solid colour.
constexpr std::uint8_t kOpaqueAlpha = 240;
// Range of a written delay in hundredths of a second. The upper bound has to fit the 16-bit delay
// field of a GIF graphic control block.
constexpr std::uint32_t kMinDelayCs = 2, kMaxDelayCs = 65000;
constexpr std::uint64_t kShare = 88;
// Kept frames are held between the palette pass and the writing pass only up
// to this many bytes; beyond it they are decoded once more for writing.
constexpr std::uint64_t kKeptFramesBudget = 64ull << 20;

// The list of these is built in ascending source_index, starting with frame 0, and for_each relies
// on that order. delay_ms also takes in the time of the dropped frames that follow the kept one.
struct KeptFrame {
    std::uint32_t source_index;  // position in the file
    std::uint32_t delay_ms;
};

// Delay of one frame from its fraction of milliseconds.
std::uint32_t frame_delay_ms(std::uint64_t numerator, std::uint64_t denominator) {
    // Adding half the denominator rounds to the nearest millisecond. The result is then clamped,
    // so a frame stored with delay 0 counts as 20 ms.
    std::uint64_t d = denominator == 0 ? kZeroDenominatorDelayMs : (numerator + denominator / 2) / denominator;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(d, kMinDelayMs, kMaxDelayMs));
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    // The sum is formed in 64 bits and pinned at the 32-bit maximum, because a wrapped sum would
    // turn a very long delay into a very short one.
    std::uint64_t s = static_cast<std::uint64_t>(a) + b;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(s, std::numeric_limits<std::uint32_t>::max()));
}

// Produces the kept frames in order at the target size.
class KeptFrameSource {
public:
    // Stores a view of the bytes and a reference to the list, so both must outlive this object,
    // and the list must not change while for_each runs.
    KeptFrameSource(std::string_view data, const std::vector<KeptFrame>& kept, std::uint32_t tw, std::uint32_t th)
        : data_(data), kept_(kept), tw_(tw), th_(th) {}

    // Calls `fn(k, rgba)` for every kept frame; stops early when fn returns
    // false. False when decoding or fn failed.
    bool for_each(const std::function<bool(std::size_t, const std::uint8_t*)>& fn) const {
        // Every call opens its own reader and starts again at frame 0, which is what lets the
        // palette pass and the writing pass run over the same source.
        auto reader = GifFrameReader::open(data_, kMaxSide);
        if (!reader) return false;
        const std::uint32_t w = reader->width(), h = reader->height();
        const bool resize = w != tw_ || h != th_;
        std::optional<TriangleResizer> resizer;
        std::vector<std::uint8_t> out;
        if (resize) {
            resizer.emplace(w, h, tw_, th_, 4);
            out.resize(static_cast<std::size_t>(tw_) * th_ * 4);
        }
        bool have_output = false;
        PixelRect dirty;
        std::size_t k = 0;
        // Dropped frames are decoded too, since later frames are composed on top of them. The loop
        // ends with the last kept frame, so dropped frames after it cost nothing here.
        for (std::uint32_t i = 0; k < kept_.size(); ++i) {
            if (!reader->next_frame()) return false;
            // The changed areas add up across dropped frames. With frames 0 and 3 kept, the update
            // at frame 3 must cover what frames 1, 2 and 3 touched; using only frame 3's area
            // would leave stale pixels in the scaled output.
            dirty = unite(dirty, reader->changed());
            if (kept_[k].source_index != i) continue;
            const std::uint8_t* px = reader->canvas().data();
            if (resize) {
                // Only the part of the output that the changes since the last
                // kept frame reach is computed again.
                if (!have_output) {
                    resizer->resize(px, out.data());
                    have_output = true;
                } else {
                    resizer->update(px, out.data(), dirty);
                }
                px = out.data();
            }
            dirty = {};
            // px points into the reader's canvas or into out, and both are written over for later
            // frames, so fn must copy whatever it wants to keep.
            if (!fn(k, px)) return false;
            ++k;
        }
        return true;
    }

private:
    std::string_view data_;
    const std::vector<KeptFrame>& kept_;
    std::uint32_t tw_, th_;
};

// Collects an encoded GIF in a string. The calls go open, then frame once per picture, then
// finish; out is a complete file only after finish succeeds. giflib holds a pointer to this object
// from open onwards, so it must stay at the same address.
struct GifWriter {
    std::string out;
    GifFileType* gif = nullptr;

    // giflib takes a returned count other than len as a write error. Appending to the string takes
    // the whole block, so len is returned.
    static int write(GifFileType* gif, const GifByteType* buf, int len) {
        auto* self = static_cast<GifWriter*>(gif->UserData);
        self->out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
        return len;
    }

    // Covers the paths that return before finish. Closing may still send bytes through write,
    // which works because out is destroyed only after this body has run.
    ~GifWriter() {
        if (gif) {
            int err = 0;
            EGifCloseFile(gif, &err);
        }
    }

    bool open(std::uint32_t w, std::uint32_t h, const std::vector<GifColorType>& table) {
        int err = 0;
        gif = EGifOpen(this, &GifWriter::write, &err);
        if (!gif) return false;
        EGifSetGifVersion(gif, true);
        // giflib accepts only colour tables whose size is a power of two, which is why the caller
        // pads the table. The screen descriptor call makes its own copy, so the map is freed right
        // after it, before the result is checked, and no path leaks it.
        ColorMapObject* cmap = GifMakeMapObject(static_cast<int>(table.size()), table.data());
        if (!cmap) return false;
        const int rc = EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 8, 0, cmap);
        GifFreeMapObject(cmap);
        if (rc == GIF_ERROR) return false;
        // NETSCAPE2.0 application extension: loop forever (count 0).
        static const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        static const GifByteType loop[] = {1, 0, 0};
        return EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
               EGifPutExtensionBlock(gif, sizeof app, app) != GIF_ERROR &&
               EGifPutExtensionBlock(gif, sizeof loop, loop) != GIF_ERROR &&
               EGifPutExtensionTrailer(gif) != GIF_ERROR;
    }

    bool frame(std::uint32_t delay_cs, int disposal, int transparent, std::uint32_t left, std::uint32_t top,
               std::uint32_t w, std::uint32_t h, std::vector<GifByteType>& indices) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = disposal;
        gcb.UserInputFlag = false;
        gcb.DelayTime = static_cast<int>(delay_cs);
        gcb.TransparentColor = transparent;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        // The graphic control block applies to the image that follows it, so it has to be written
        // before the image descriptor.
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) return false;
        if (EGifPutImageDesc(gif, static_cast<int>(left), static_cast<int>(top), static_cast<int>(w),
                             static_cast<int>(h), false, nullptr) == GIF_ERROR) {
            return false;
        }
        // The whole rectangle goes out in one call, as giflib counts pixels and not rows. It may
        // mask the indices in place, hence the non-const vector. With sides of at most 4096 the
        // count is at most 16777216 and fits an int.
        return EGifPutLine(gif, indices.data(), static_cast<int>(w * h)) != GIF_ERROR;
    }

    bool finish() {
        int err = 0;
        const int rc = EGifCloseFile(gif, &err);
        // Cleared whatever the outcome, so the destructor does not close the same handle again.
        gif = nullptr;
        return rc != GIF_ERROR;
    }
};

}  // namespace

// The values follow the field order of GifSlimParams: change threshold, palette colours, minimum
// frame interval, long side. Colour counts should stay at 255 or below, because one of the 256
// possible indices is needed for transparency.
GifSlimParams gif_slim_params(CompressPreset preset) {
    switch (preset) {
    case CompressPreset::hq: return {12, 192, 70, 720};
    case CompressPreset::extreme: return {28, 96, 125, 420};
    case CompressPreset::balanced:
    default: return {20, 128, 95, 540};
    }
}

std::uint64_t gif_pixel_budget(std::uint64_t gif_bytes) {
    constexpr std::uint64_t kPerByte = 2048, kFloor = 256'000'000, kCap = 4'000'000'000;
    // Comparing against the quotient first keeps the multiplication from overflowing for huge
    // sizes. The cap applies from 1953125 bytes, the floor up to 125000 bytes; a file of 1000000
    // bytes gets 2048000000 pixels.
    if (gif_bytes >= kCap / kPerByte) return kCap;
    return std::max(kFloor, gif_bytes * kPerByte);
}

std::optional<MediaResult> slim_animated_gif(const MediaItem& item, CompressPreset preset, std::uint32_t max_width) {
    return slim_animated_gif(item, preset, max_width, gif_pixel_budget(item.data.size()));
}

std::optional<MediaResult> slim_animated_gif(const MediaItem& item, CompressPreset preset, std::uint32_t max_width,
                                             std::uint64_t pixel_budget) {
    if (item.data.size() < kByteFloor) return std::nullopt;
    const std::string_view data(item.data);

    // Pass 1: which frames stay, and for how long. The screen size is checked
    // before the canvas is allocated.
    // The canvas of each pass and its "restore previous" copy come out of the
    // shared decode budget before the reader allocates them.
    const auto header = read_picture_header(data);
    if (!header || header->format != PictureFormat::gif) return std::nullopt;
    // Eight bytes per pixel are two RGBA buffers, so an 800 by 600 screen asks for 3840000 bytes.
    // The lease stays in scope until the function returns and so spans the readers of the later
    // passes too.
    const auto lease = picture_memory_budget().acquire(8 * static_cast<std::uint64_t>(header->width) * header->height);
    if (!lease) return std::nullopt;
    auto reader = GifFrameReader::open(data, kMaxSide);
    if (!reader) return std::nullopt;
    const std::uint32_t w = reader->width(), h = reader->height();
    if (w < kMinSide || h < kMinSide) return std::nullopt;

    const GifSlimParams params = gif_slim_params(preset);
    std::vector<KeptFrame> kept;
    std::uint32_t frames_read = 0;
    std::uint32_t dropped_ms = 0;
    // Work of the first pass, and of its frames up to the last one kept so
    // far (what each later pass decodes again).
    std::uint64_t work = 0, work_to_last_kept = 0;
    // next_frame is false both at the end and on damaged data, so a broken tail just ends this
    // pass. The later passes stop at the last kept frame, which has already been decoded here.
    while (frames_read < kMaxFramesRead && reader->next_frame()) {
        work += reader->frame_work();
        if (work > pixel_budget) return std::nullopt;
        const std::uint32_t d = frame_delay_ms(static_cast<std::uint64_t>(reader->delay_cs()) * 10, 1);
        if (frames_read == 0) {
            kept.push_back({0, d});
        } else if (static_cast<std::uint64_t>(d) + dropped_ms < params.min_frame_interval_ms) {
            dropped_ms += d;
        } else {
            kept.back().delay_ms = saturating_add(kept.back().delay_ms, dropped_ms);
            kept.push_back({frames_read, d});
            dropped_ms = 0;
        }
        if (kept.back().source_index == frames_read) work_to_last_kept = work;
        ++frames_read;
    }
    // Frees the canvas before the next pass opens a reader of its own, so that the lease has to
    // cover only one reader at a time.
    reader.reset();
    if (frames_read < 2) return std::nullopt;
    // Time dropped after the last kept frame has no later frame to settle it in the loop, so it is
    // added here.
    if (!kept.empty()) kept.back().delay_ms = saturating_add(kept.back().delay_ms, dropped_ms);
    if (kept.size() < 2) return std::nullopt;

    // Target size.
    const std::uint32_t limit = std::min(max_width, params.max_long_side);
    std::uint32_t tw = w, th = h;
    if (std::max(w, h) > limit) {
        const double s = static_cast<double>(limit) / static_cast<double>(std::max(w, h));
        // A 1000 by 500 screen with limit 540 becomes 540 by 270. For very flat pictures the
        // minimum side wins over the proportions: 1000 by 20 would give a height of 11 and is
        // raised to 16.
        tw = std::max<std::uint32_t>(kMinSide, static_cast<std::uint32_t>(std::round(w * s)));
        th = std::max<std::uint32_t>(kMinSide, static_cast<std::uint32_t>(std::round(h * s)));
    }
    const std::size_t frame_bytes = static_cast<std::size_t>(tw) * th * 4;
    const std::size_t frame_pixels = static_cast<std::size_t>(tw) * th;
    KeptFrameSource source(data, kept, tw, th);

    // Pass 2: mode from the first kept frame, palette from a sample of them.
    const std::size_t n = kept.size();
    // The division rounds down, so kPaletteSamples is a rough target and not a cap. 30 frames give
    // step 2, which samples frames 0, 2 and so on to 28, plus the last one, 16 in all; 23 frames
    // give step 1 and all are sampled.
    const std::size_t step = std::max<std::size_t>(1, n / kPaletteSamples);
    const bool hold = static_cast<std::uint64_t>(frame_bytes) * n <= kKeptFramesBudget;
    // The palette pass, and the writing pass unless the frames are held,
    // decode again up to the last kept frame and scan every kept frame at
    // the target size.
    const std::uint64_t later_pass = work_to_last_kept + static_cast<std::uint64_t>(frame_pixels) * n;
    if (work + later_pass * (hold ? 1 : 2) > pixel_budget) return std::nullopt;
    std::vector<std::vector<std::uint8_t>> held;
    if (hold) held.reserve(n);
    bool transparent_mode = false;

    liq_attr* attr = liq_attr_create();
    if (!attr) return std::nullopt;
    std::unique_ptr<liq_attr, void (*)(liq_attr*)> attr_guard(attr, liq_attr_destroy);
    if (liq_set_speed(attr, 8) != LIQ_OK || liq_set_max_colors(attr, static_cast<int>(params.palette_colors)) != LIQ_OK) {
        return std::nullopt;
    }
    liq_histogram* hist = liq_histogram_create(attr);
    if (!hist) return std::nullopt;
    std::unique_ptr<liq_histogram, void (*)(liq_histogram*)> hist_guard(hist, liq_histogram_destroy);
    std::vector<liq_color> sample;
    const bool sampled_ok = source.for_each([&](std::size_t k, const std::uint8_t* px) {
        // The mode is settled by the first kept frame alone and holds for the whole animation.
        if (k == 0) {
            for (std::size_t i = 0; i < frame_pixels; ++i) {
                if (px[i * 4 + 3] < kOpaqueAlpha) {
                    transparent_mode = true;
                    break;
                }
            }
        }
        if (k % step == 0 || k == n - 1) {
            sample.clear();
            for (std::size_t i = 0; i < frame_pixels; ++i) {
                // Alpha is replaced by 255 because a GIF pixel is either a solid colour or
                // transparent. Pixels that will get the transparent index must not use up palette
                // colours.
                if (px[i * 4 + 3] >= kPaletteMinAlpha) sample.push_back({px[i * 4], px[i * 4 + 1], px[i * 4 + 2], 255});
            }
            if (!sample.empty()) {
                // Skipping pixels leaves no rectangle, so the rest is passed as a single row; the
                // histogram only counts colours. The image refers to the sample buffer, so it is
                // destroyed before the next frame refills it.
                liq_image* img = liq_image_create_rgba(attr, sample.data(), static_cast<int>(sample.size()), 1, 0);
                if (!img) return false;
                const liq_error e = liq_histogram_add_image(hist, attr, img);
                liq_image_destroy(img);
                if (e != LIQ_OK) return false;
            }
        }
        if (hold) held.emplace_back(px, px + frame_bytes);
        return true;
    });
    if (!sampled_ok) return std::nullopt;
    sample = {};

    liq_result* res = nullptr;
    if (liq_histogram_quantize(hist, attr, &res) != LIQ_OK || !res) return std::nullopt;
    std::unique_ptr<liq_result, void (*)(liq_result*)> res_guard(res, liq_result_destroy);
    const liq_palette* pal = liq_get_palette(res);
    if (!pal || pal->count == 0) return std::nullopt;
    // At most 255 colours are taken so that index palette_len, used for transparency, still fits a
    // byte.
    const std::uint32_t palette_len = std::min<std::uint32_t>(pal->count, 255);

    // Global colour table: the palette, then black as the transparent index,
    // padded to a power of two.
    std::size_t table_size = 2;
    while (table_size < palette_len + 1) table_size *= 2;
    std::vector<GifColorType> table(table_size, GifColorType{0, 0, 0});
    for (std::uint32_t i = 0; i < palette_len; ++i) {
        table[i] = GifColorType{pal->entries[i].r, pal->entries[i].g, pal->entries[i].b};
    }
    const auto transparent_index = static_cast<GifByteType>(palette_len);

    // Colour lookup: 32 levels per channel, nearest palette colour by a
    // weighted distance, the lowest index winning a tie.
    std::vector<GifByteType> lut(32768);
    for (int r = 0; r < 32; ++r) {
        for (int g = 0; g < 32; ++g) {
            for (int b = 0; b < 32; ++b) {
                // Spreads the 32 levels over the full byte range: level 0 gives 0, level 16 gives
                // 132 and level 31 gives 255, so black and white are matched at their true values.
                const int cr = 8 * r + r / 4, cg = 8 * g + g / 4, cb = 8 * b + b / 4;
                std::int64_t best = std::numeric_limits<std::int64_t>::max();
                std::uint32_t best_i = 0;
                // Stops before the transparent entry and the padding, so the lookup cannot give a
                // solid pixel the transparent index.
                for (std::uint32_t i = 0; i < palette_len; ++i) {
                    const std::int64_t dr = cr - table[i].Red, dg = cg - table[i].Green, db = cb - table[i].Blue;
                    const std::int64_t dist = 2 * dr * dr + 4 * dg * dg + 3 * db * db;
                    if (dist < best) {
                        best = dist;
                        best_i = i;
                    }
                }
                lut[static_cast<std::size_t>(r) * 1024 + static_cast<std::size_t>(g) * 32 + b] =
                    static_cast<GifByteType>(best_i);
            }
        }
    }
    // Must index the table the way it was filled: the top five bits of each channel, red first.
    // Pure red lands at 31 * 1024 = 31744.
    auto index_of = [&](const std::uint8_t* p) {
        return lut[static_cast<std::size_t>(p[0] >> 3) * 1024 + static_cast<std::size_t>(p[1] >> 3) * 32 + (p[2] >> 3)];
    };

    GifWriter writer;
    writer.out.reserve(item.data.size() / 3);
    if (!writer.open(tw, th, table)) return std::nullopt;
    // In opaque mode this mirrors what a viewer shows after the last written frame, in palette
    // colours and not source colours. Slow drift is thus measured against the shown picture and
    // gets written once it passes the threshold. Transparent mode writes whole frames and leaves
    // it empty.
    std::vector<std::uint8_t> canvas;
    if (!transparent_mode) canvas.assign(frame_bytes, 0);
    std::vector<GifByteType> indices;
    const int threshold = static_cast<int>(params.change_threshold);

    // Must be called for k = 0, 1, 2 and so on without gaps, since in opaque mode each frame is a
    // difference against the canvas left by the ones before it.
    auto write_frame = [&](std::size_t k, const std::uint8_t* px) {
        const std::uint32_t delay_cs =
            std::clamp<std::uint32_t>((kept[k].delay_ms + 5) / 10, kMinDelayCs, kMaxDelayCs);
        // The first frame has nothing on screen to differ from. In transparent mode every frame is
        // whole, because a pixel drawn with the transparent index cannot erase what is already
        // there.
        if (k == 0 || transparent_mode) {
            indices.resize(frame_pixels);
            for (std::size_t i = 0; i < frame_pixels; ++i) {
                const std::uint8_t* p = px + i * 4;
                // Not reached in opaque mode: that mode means every pixel of the first frame has
                // alpha 240 or more, so the first frame fills the canvas completely.
                if (p[3] < kPaletteMinAlpha) {
                    indices[i] = transparent_index;
                    continue;
                }
                const GifByteType idx = index_of(p);
                indices[i] = idx;
                if (!transparent_mode) {
                    std::uint8_t* c = canvas.data() + i * 4;
                    c[0] = table[idx].Red;
                    c[1] = table[idx].Green;
                    c[2] = table[idx].Blue;
                    c[3] = 255;
                }
            }
            // Disposing to background clears the frame before the next one is drawn; otherwise old
            // pixels would show through the new frame's transparent ones.
            return writer.frame(delay_cs, transparent_mode ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT,
                                transparent_mode ? transparent_index : NO_TRANSPARENT_COLOR, 0, 0, tw, th, indices);
        }
        // Opaque mode: only the rectangle that differs from what is on screen.
        auto changed = [&](std::size_t i) {
            const std::uint8_t* p = px + i * 4;
            const std::uint8_t* c = canvas.data() + i * 4;
            // The comparison is strict: with threshold 20, channel differences of 10, 5 and 5
            // count as unchanged, and 10, 6 and 5 as changed.
            return std::abs(p[0] - c[0]) + std::abs(p[1] - c[1]) + std::abs(p[2] - c[2]) > threshold;
        };
        // The right and bottom bounds are exclusive. The rectangle starts inverted, so if no pixel
        // changed x0 stays at tw and x1 at 0.
        std::uint32_t x0 = tw, y0 = th, x1 = 0, y1 = 0;
        for (std::uint32_t y = 0; y < th; ++y) {
            for (std::uint32_t x = 0; x < tw; ++x) {
                if (changed(static_cast<std::size_t>(y) * tw + x)) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x + 1);
                    y0 = std::min(y0, y);
                    y1 = std::max(y1, y + 1);
                }
            }
        }
        if (x0 >= x1) {
            // A frame without visible changes still has to carry its delay, so a single
            // transparent pixel is written; leaving the frame out would shorten the animation.
            indices.assign(1, transparent_index);
            return writer.frame(delay_cs, DISPOSE_DO_NOT, transparent_index, 0, 0, 1, 1, indices);
        }
        const std::uint32_t rw = x1 - x0, rh = y1 - y0;
        // Pixels inside the rectangle that did not change stay transparent, which keeps the screen
        // as it is and gives the compressor long runs of one value.
        indices.assign(static_cast<std::size_t>(rw) * rh, transparent_index);
        for (std::uint32_t y = y0; y < y1; ++y) {
            for (std::uint32_t x = x0; x < x1; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * tw + x;
                // The test reads the canvas that the lines below overwrite, so it has to come
                // first for each pixel. Both scans agree because a pixel is updated only after its
                // own test.
                if (!changed(i)) continue;
                const GifByteType idx = index_of(px + i * 4);
                indices[static_cast<std::size_t>(y - y0) * rw + (x - x0)] = idx;
                std::uint8_t* c = canvas.data() + i * 4;
                c[0] = table[idx].Red;
                c[1] = table[idx].Green;
                c[2] = table[idx].Blue;
            }
        }
        return writer.frame(delay_cs, DISPOSE_DO_NOT, transparent_index, x0, y0, rw, rh, indices);
    };

    if (hold) {
        for (std::size_t k = 0; k < n; ++k) {
            if (!write_frame(k, held[k].data())) return std::nullopt;
            // Releases each held frame as soon as it is written, so memory falls while the output
            // grows.
            held[k] = {};
        }
    } else if (!source.for_each(write_frame)) {
        return std::nullopt;
    }
    // The stream has to be closed before its size is compared, as closing writes the end of the
    // file. It also detaches giflib from the string before that is moved into the result.
    if (!writer.finish()) return std::nullopt;

    if (!accept_size(writer.out.size(), item.data.size(), kShare)) return std::nullopt;
    return changed_result(item, std::move(writer.out), "gif");
}

}  // namespace tevlo::media
