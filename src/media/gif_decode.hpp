#pragma once
// Frame-by-frame GIF decoding over a byte buffer. Each frame is composed onto
// one full-canvas RGBA buffer (transparent black at the start) with the
// disposal of the frame before it applied, so only one canvas is held however
// many frames the file has.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "media/image_resize.hpp"

namespace tevlo::media {

class GifFrameReader {
public:
    // None when the data is not a GIF, the header is damaged, a side of the
    // logical screen is 0 or above `max_side`, or the RGBA canvas would take
    // more than `max_canvas_bytes`. Nothing large is allocated then.
    static std::unique_ptr<GifFrameReader> open(std::string_view bytes, std::uint32_t max_side,
                                                std::uint64_t max_canvas_bytes = UINT64_MAX);
    ~GifFrameReader();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Decodes the next frame onto the canvas. False at the end of the stream
    // or when the frame cannot be decoded (damaged data, no colour table);
    // the reader is finished then.
    bool next_frame();

    // The composed frame: width * height RGBA pixels.
    const std::vector<std::uint8_t>& canvas() const { return canvas_; }
    // Hands the canvas over; the reader is finished then.
    std::vector<std::uint8_t> take_canvas();
    // The frame's delay in hundredths of a second.
    std::uint32_t delay_cs() const { return delay_cs_; }
    // The part of the canvas that may differ from the frame before.
    PixelRect changed() const { return changed_; }
    // Pixels the last frame cost to decode and compose: its own declared
    // rectangle plus the changed part of the canvas.
    std::uint64_t frame_work() const { return frame_work_; }

private:
    struct Impl;
    GifFrameReader() = default;
    std::unique_ptr<Impl> impl_;
    std::uint32_t width_ = 0, height_ = 0;
    std::vector<std::uint8_t> canvas_;
    std::uint32_t delay_cs_ = 0;
    PixelRect changed_;
    std::uint64_t frame_work_ = 0;
};

}  // namespace tevlo::media
