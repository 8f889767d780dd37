// Frame-by-frame GIF decoding with giflib's record interface (never the
// whole-file slurp, which would hold every frame's raster at once).
#include "media/gif_decode.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

namespace tevlo::media {

namespace {

// Decodes a GIF held in memory onto a single RGBA canvas, one frame per call. open checks the size
// limits and allocates the canvas; next_frame then reads records up to the next image, applies the
// disposal of the frame before, saves what the new frame may have to give back, and draws its
// rows. Impl carries the giflib handle and the last frame's disposal, so frames can only be read
// in order. The end of the file or an error sets finished, after which next_frame returns false.
// The GIF bytes are not copied and must outlive the reader.
struct MemorySource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

// giflib's read callback. Near the end it returns fewer bytes than asked, which giflib takes as a
// read error. pos never passes size, so the subtraction cannot wrap.
int read_memory(GifFileType* gif, GifByteType* buf, int len) {
    auto* src = static_cast<MemorySource*>(gif->UserData);
    if (len <= 0) return 0;
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), src->size - src->pos);
    std::memcpy(buf, src->data + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

}  // namespace

struct GifFrameReader::Impl {
    MemorySource source{};
    GifFileType* gif = nullptr;
    bool finished = false;
    bool first = true;
    // Disposal of the frame shown last, and what it needs.
    int prev_disposal = DISPOSAL_UNSPECIFIED;
    PixelRect prev_rect;
    std::vector<std::uint8_t> saved;  // pixels under prev_rect for "restore previous"
    std::vector<GifByteType> line;

    // gif is still null when opening failed, and there is then nothing to close.
    ~Impl() {
        if (gif) {
            int err = 0;
            DGifCloseFile(gif, &err);
        }
    }
};

std::unique_ptr<GifFrameReader> GifFrameReader::open(std::string_view bytes, std::uint32_t max_side,
                                                     std::uint64_t max_canvas_bytes) {
    // 13 bytes are the 6-byte signature and version plus the 7-byte screen descriptor.
    if (bytes.size() < 13 || bytes.substr(0, 3) != "GIF") return nullptr;
    std::unique_ptr<GifFrameReader> reader(new GifFrameReader());
    reader->impl_ = std::make_unique<Impl>();
    auto& impl = *reader->impl_;
    impl.source = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0};
    int err = 0;
    // giflib keeps the address of impl.source. It stays valid because Impl lives on the heap as
    // long as the reader does.
    impl.gif = DGifOpen(&impl.source, read_memory, &err);
    if (!impl.gif) return nullptr;
    if (impl.gif->SWidth <= 0 || impl.gif->SHeight <= 0) return nullptr;
    auto w = static_cast<std::uint32_t>(impl.gif->SWidth);
    auto h = static_cast<std::uint32_t>(impl.gif->SHeight);
    if (w > max_side || h > max_side) return nullptr;
    // Four bytes per pixel, multiplied in 64 bits so the product cannot wrap: 1000x500 needs
    // 2000000 bytes. This must precede the allocation below.
    if (static_cast<std::uint64_t>(w) * h * 4 > max_canvas_bytes) return nullptr;
    reader->width_ = w;
    reader->height_ = h;
    // All zero means fully transparent, so areas that no frame covers stay transparent.
    reader->canvas_.assign(static_cast<std::size_t>(w) * h * 4, 0);
    return reader;
}

GifFrameReader::~GifFrameReader() = default;

std::vector<std::uint8_t> GifFrameReader::take_canvas() {
    // Once the canvas is moved out, next_frame must not draw again; finished makes it return
    // before touching the buffer.
    impl_->finished = true;
    return std::move(canvas_);
}

bool GifFrameReader::next_frame() {
    auto& impl = *impl_;
    if (impl.finished) return false;
    GifFileType* gif = impl.gif;
    // Set afresh for each frame, so one without a graphics control block does not inherit the
    // delay, disposal or transparent colour of the frame before.
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 0;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    auto fail = [&] {
        impl.finished = true;
        return false;
    };
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail();
        // The regular end takes the same way out as an error, so the caller gets false for both.
        if (type == TERMINATE_RECORD_TYPE) return fail();
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return fail();
            // ext[0] is the block's length, and the graphics control data takes four bytes.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
                DGifExtensionToGCB(ext[0], ext + 1, &gcb);
            }
            // The remaining sub-blocks must be read even when unused, or the next record would be
            // looked for in the middle of this one.
            while (ext != nullptr) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail();
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return fail();
        break;
    }

    const GifImageDesc& desc = gif->Image;
    // A frame's own palette takes precedence over the global one.
    const ColorMapObject* cmap = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!cmap || !cmap->Colors || cmap->ColorCount <= 0) return fail();
    if (desc.Width <= 0 || desc.Height <= 0) return fail();
    const auto fw = static_cast<std::uint32_t>(desc.Width), fh = static_cast<std::uint32_t>(desc.Height);
    const auto fx = static_cast<std::uint32_t>(std::max(desc.Left, 0));
    const auto fy = static_cast<std::uint32_t>(std::max(desc.Top, 0));
    // A frame much larger than the screen is malformed; refusing it bounds the
    // decoding work of one frame.
    const std::uint64_t screen_area = static_cast<std::uint64_t>(width_) * height_;
    if (static_cast<std::uint64_t>(fw) * fh > 4 * screen_area) return fail();

    // Apply the disposal of the frame before.
    PixelRect changed;
    // This must come before the new frame's pixels are saved below, or the saved copy would still
    // show the frame that is being removed.
    if (!impl.first) {
        const PixelRect& pr = impl.prev_rect;
        // The area is cleared to transparent, not filled with the file's background colour.
        if (impl.prev_disposal == DISPOSE_BACKGROUND && !pr.empty()) {
            for (std::uint32_t y = pr.y; y < pr.y + pr.h; ++y) {
                std::memset(canvas_.data() + (static_cast<std::size_t>(y) * width_ + pr.x) * 4, 0,
                            static_cast<std::size_t>(pr.w) * 4);
            }
            changed = pr;
        } else if (impl.prev_disposal == DISPOSE_PREVIOUS && !pr.empty()) {
            // saved holds rows packed to the rectangle's width, as stored when that frame was
            // drawn.
            for (std::uint32_t y = 0; y < pr.h; ++y) {
                std::memcpy(canvas_.data() + (static_cast<std::size_t>(pr.y + y) * width_ + pr.x) * 4,
                            impl.saved.data() + static_cast<std::size_t>(y) * pr.w * 4,
                            static_cast<std::size_t>(pr.w) * 4);
            }
            changed = pr;
        }
    }

    // The frame's visible part.
    PixelRect vis;
    if (fx < width_ && fy < height_) {
        // The test above keeps these subtractions from wrapping. On a canvas 100 wide, a frame at
        // x = 90 with width 20 shows 10 columns.
        vis = {fx, fy, std::min(fw, width_ - fx), std::min(fh, height_ - fy)};
    }
    if (gcb.DisposalMode == DISPOSE_PREVIOUS && !vis.empty()) {
        impl.saved.resize(static_cast<std::size_t>(vis.w) * vis.h * 4);
        for (std::uint32_t y = 0; y < vis.h; ++y) {
            std::memcpy(impl.saved.data() + static_cast<std::size_t>(y) * vis.w * 4,
                        canvas_.data() + (static_cast<std::size_t>(vis.y + y) * width_ + vis.x) * 4,
                        static_cast<std::size_t>(vis.w) * 4);
        }
    }

    // Sized for the full frame and not just its visible part, because giflib writes whole rows.
    impl.line.resize(fw);
    const int transparent = gcb.TransparentColor;
    auto draw_row = [&](std::uint32_t row) {
        const std::uint32_t cy = fy + row;
        if (vis.empty() || cy >= vis.y + vis.h) return;
        std::uint8_t* out = canvas_.data() + (static_cast<std::size_t>(cy) * width_ + vis.x) * 4;
        for (std::uint32_t x = 0; x < vis.w; ++x, out += 4) {
            const int idx = impl.line[x];
            // Skipping the pixel lets the earlier picture show through. NO_TRANSPARENT_COLOR is
            // -1, which no index equals.
            if (idx == transparent) continue;
            // An index past the palette is drawn as opaque black instead of reading beyond the
            // colour table.
            if (idx < cmap->ColorCount) {
                const GifColorType& c = cmap->Colors[idx];
                out[0] = c.Red;
                out[1] = c.Green;
                out[2] = c.Blue;
            } else {
                out[0] = out[1] = out[2] = 0;
            }
            out[3] = 255;
        }
    };
    if (desc.Interlace) {
        // Interlaced rows are stored in four passes. For a height of 8 the order is 0, then 4,
        // then 2 and 6, then 1, 3, 5 and 7.
        static const std::uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (std::uint32_t row = start[pass]; row < fh; row += step[pass]) {
                if (DGifGetLine(gif, impl.line.data(), static_cast<int>(fw)) == GIF_ERROR) return fail();
                draw_row(row);
            }
        }
    } else {
        for (std::uint32_t row = 0; row < fh; ++row) {
            if (DGifGetLine(gif, impl.line.data(), static_cast<int>(fw)) == GIF_ERROR) return fail();
            draw_row(row);
        }
    }

    // Covers both what the disposal altered and what was drawn, since either may differ from the
    // picture shown before.
    changed_ = unite(changed, vis);
    if (impl.first) changed_ = {0, 0, width_, height_};
    // Decoded pixels plus changed pixels: a 200x100 frame that alters only a 50x50 area counts
    // 20000 + 2500 = 22500.
    frame_work_ = static_cast<std::uint64_t>(fw) * fh + static_cast<std::uint64_t>(changed_.w) * changed_.h;
    delay_cs_ = static_cast<std::uint32_t>(std::max(gcb.DelayTime, 0));
    impl.prev_disposal = gcb.DisposalMode;
    // Keeps the clipped rectangle, the one that saved was filled for, so the next call's disposal
    // stays inside the canvas.
    impl.prev_rect = vis;
    impl.first = false;
    return true;
}

}  // namespace tevlo::media
