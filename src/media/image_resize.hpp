#pragma once
// Exact-size resizing of 8-bit interleaved pixels with a triangle (tent)
// filter. When shrinking, the filter widens with the scale so that every
// source pixel contributes (no aliasing).
//
// The resizer works one output row at a time (a vertical pass into one row of
// floats, then a horizontal pass), so its working memory is one source row,
// whatever the picture size. It can also recompute just the part of the output
// that a changed source rectangle reaches; every output pixel is computed the
// same way in both cases, so an updated output equals a full resize.
#include <cstdint>
#include <vector>

namespace tevlo::media {

struct PixelRect {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w == 0 || h == 0; }
};

// The smallest rectangle holding both (an empty one counts as nothing).
PixelRect unite(const PixelRect& a, const PixelRect& b);

class TriangleResizer {
public:
    TriangleResizer(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h,
                    std::uint32_t channels);

    // Writes the whole output (dst holds dst_w * dst_h * channels bytes).
    void resize(const std::uint8_t* src, std::uint8_t* dst) const;
    // Recomputes only the output pixels whose filter window touches `changed`
    // (a rectangle of the source).
    void update(const std::uint8_t* src, std::uint8_t* dst, const PixelRect& changed) const;

private:
    struct Axis {
        // For output i: first source index, tap count and offset into weights.
        std::vector<std::uint32_t> first, count, offset;
        std::vector<float> weights;
    };
    static Axis make_axis(std::uint32_t src, std::uint32_t dst);
    // Output range whose windows touch source range [lo, hi).
    static void reach(const Axis& axis, std::uint32_t lo, std::uint32_t hi, std::uint32_t& out_lo,
                      std::uint32_t& out_hi);
    void run(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
             std::uint32_t y1) const;
    template <std::uint32_t CH>
    void horizontal(const float* row, std::uint32_t sx0, std::uint8_t* out, std::uint32_t x0, std::uint32_t x1) const;

    std::uint32_t src_w_, src_h_, dst_w_, dst_h_, ch_;
    Axis ax_, ay_;
};

// Convenience: a resized copy.
std::vector<std::uint8_t> resize_triangle(const std::uint8_t* src, std::uint32_t src_w, std::uint32_t src_h,
                                          std::uint32_t channels, std::uint32_t dst_w, std::uint32_t dst_h);

}  // namespace tevlo::media
