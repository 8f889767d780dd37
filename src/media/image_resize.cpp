// Triangle-filter resizing, one output row at a time.
#include "media/image_resize.hpp"

#include "core/memory.hpp"

#include <algorithm>
#include <cmath>

namespace tevlo::media {

// The result also covers the gap between separate rectangles: {0,0,2,2} and {5,1,1,3} give
// {0,0,6,4}. Without the early returns, an empty rectangle at 0,0 would drag the result to the
// origin.
PixelRect unite(const PixelRect& a, const PixelRect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::uint32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    std::uint32_t x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Builds the filter window of each output position along one axis. For 4 pixels to 2, output 0 has
// its centre at 1.0 and half-width 2; pixels 0, 1 and 2 weigh 0.75, 0.75 and 0.25, which divided
// by 1.75 become about 0.43, 0.43 and 0.14.
TriangleResizer::Axis TriangleResizer::make_axis(std::uint32_t src, std::uint32_t dst) {
    Axis axis;
    axis.first.resize(dst);
    axis.count.resize(dst);
    axis.offset.resize(dst);
    const double ratio = static_cast<double>(src) / static_cast<double>(dst);
    const double scale = std::max(ratio, 1.0);  // the tent's half-width in source pixels
    for (std::uint32_t i = 0; i < dst; ++i) {
        // Pixel centres lie at half positions, in the output as in the source; leaving out either
        // 0.5 would shift the picture.
        const double centre = (static_cast<double>(i) + 0.5) * ratio;
        auto lo = static_cast<std::int64_t>(std::floor(centre - scale));
        auto hi = static_cast<std::int64_t>(std::ceil(centre + scale));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, src);
        std::vector<double> w;
        double sum = 0;
        std::int64_t first = -1;
        for (std::int64_t j = lo; j < hi; ++j) {
            double d = std::fabs((static_cast<double>(j) + 0.5 - centre) / scale);
            double v = d < 1.0 ? 1.0 - d : 0.0;
            if (v <= 0.0 && first < 0) continue;  // leading zero taps
            if (first < 0) first = j;
            w.push_back(v);
            sum += v;
        }
        while (!w.empty() && w.back() <= 0.0) w.pop_back();
        if (w.empty() || sum <= 0.0) {
            // Degenerate window: take the nearest source pixel.
            first = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, src - 1);
            w.assign(1, 1.0);
            sum = 1.0;
        }
        axis.first[i] = static_cast<std::uint32_t>(first);
        axis.count[i] = static_cast<std::uint32_t>(w.size());
        axis.offset[i] = static_cast<std::uint32_t>(axis.weights.size());
        // Dividing by the sum makes the weights add up to 1 even where the window is cut off at
        // the border, so edges do not darken.
        for (double v : w) axis.weights.push_back(static_cast<float>(v / sum));
    }
    return axis;
}

TriangleResizer::TriangleResizer(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w,
                                 std::uint32_t dst_h, std::uint32_t channels)
    : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h), ch_(channels),
      ax_(make_axis(src_w, dst_w)), ay_(make_axis(src_h, dst_h)) {}

// Both ranges are half-open. When nothing is touched the result is 0, 0, which run treats as no
// work.
void TriangleResizer::reach(const Axis& axis, std::uint32_t lo, std::uint32_t hi, std::uint32_t& out_lo,
                            std::uint32_t& out_hi) {
    const auto n = static_cast<std::uint32_t>(axis.first.size());
    out_lo = n;
    out_hi = 0;
    // Windows move monotonically with i, so the touching outputs form one range.
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t a = axis.first[i], b = a + axis.count[i];
        if (a < hi && lo < b) {
            out_lo = std::min(out_lo, i);
            out_hi = i + 1;
        } else if (a >= hi) {
            break;
        }
    }
    if (out_lo >= out_hi) out_lo = out_hi = 0;
}

// Computes the output rectangle [x0, x1) by [y0, y1) and leaves the rest of dst alone. Both resize
// and update end here, which is why their pixels agree.
void TriangleResizer::run(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t x0, std::uint32_t x1,
                          std::uint32_t y0, std::uint32_t y1) const {
    if (x0 >= x1 || y0 >= y1) return;
    const std::size_t src_stride = static_cast<std::size_t>(src_w_) * ch_;
    const std::size_t dst_stride = static_cast<std::size_t>(dst_w_) * ch_;
    // Windows move only forwards, so the first window's start and the last window's end enclose
    // all source columns needed; the vertical pass sums just those.
    const std::uint32_t sx0 = ax_.first[x0];
    const std::uint32_t sx1 = ax_.first[x1 - 1] + ax_.count[x1 - 1];
    const std::size_t span = static_cast<std::size_t>(sx1 - sx0) * ch_;
    std::vector<float> row(span);
    for (std::uint32_t y = y0; y < y1; ++y) {
        // The row gathers weighted sums, so it has to start from zero for every output row.
        std::fill(row.begin(), row.end(), 0.0f);
        const float* wy = ay_.weights.data() + ay_.offset[y];
        const std::uint32_t fy = ay_.first[y];
        for (std::uint32_t k = 0; k < ay_.count[y]; ++k) {
            const float w = wy[k];
            const std::uint8_t* s = src + (fy + k) * src_stride + static_cast<std::size_t>(sx0) * ch_;
            float* r = row.data();
            for (std::size_t i = 0; i < span; ++i) r[i] += w * static_cast<float>(s[i]);
        }
        std::uint8_t* out = dst + y * dst_stride;
        switch (ch_) {
        case 3: horizontal<3>(row.data(), sx0, out, x0, x1); break;
        case 4: horizontal<4>(row.data(), sx0, out, x0, x1); break;
        default: horizontal<0>(row.data(), sx0, out, x0, x1); break;
        }
    }
}

// The horizontal pass of one row; CH fixed for the common channel counts
// (0: any, read from ch_).
template <std::uint32_t CH>
void TriangleResizer::horizontal(const float* row, std::uint32_t sx0, std::uint8_t* out, std::uint32_t x0,
                                 std::uint32_t x1) const {
    const std::uint32_t ch = CH ? CH : ch_;
    for (std::uint32_t x = x0; x < x1; ++x) {
        const float* wx = ax_.weights.data() + ax_.offset[x];
        // The row buffer begins at source column sx0, not at column 0.
        const float* r = row + static_cast<std::size_t>(ax_.first[x] - sx0) * ch;
        // Room for four channels, so ch must not exceed 4.
        float acc[4] = {0, 0, 0, 0};
        for (std::uint32_t k = 0; k < ax_.count[x]; ++k) {
            for (std::uint32_t c = 0; c < ch; ++c) acc[c] += wx[k] * r[k * ch + c];
        }
        for (std::uint32_t c = 0; c < ch; ++c) {
            // Rounds to nearest, with halves going to even in the default mode (2.5 gives 2).
            // Weights rounded to float can push a sum slightly past 255, so it is clamped before
            // the cast.
            float v = std::nearbyint(acc[c]);
            out[static_cast<std::size_t>(x) * ch + c] =
                static_cast<std::uint8_t>(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v));
        }
    }
}

void TriangleResizer::resize(const std::uint8_t* src, std::uint8_t* dst) const {
    run(src, dst, 0, dst_w_, 0, dst_h_);
}

// dst must already hold the result for the source as it was before the change, because pixels
// outside the reached range are kept. A rectangle running past the right or bottom edge is clipped
// to the source.
void TriangleResizer::update(const std::uint8_t* src, std::uint8_t* dst, const PixelRect& changed) const {
    if (changed.empty()) return;
    std::uint32_t x0, x1, y0, y1;
    reach(ax_, changed.x, std::min(changed.x + changed.w, src_w_), x0, x1);
    reach(ay_, changed.y, std::min(changed.y + changed.h, src_h_), y0, y1);
    run(src, dst, x0, x1, y0, y1);
}

std::vector<std::uint8_t> resize_triangle(const std::uint8_t* src, std::uint32_t src_w, std::uint32_t src_h,
                                          std::uint32_t channels, std::uint32_t dst_w, std::uint32_t dst_h) {
    std::vector<std::uint8_t> out;
    mem::resize_fresh(out, static_cast<std::size_t>(dst_w) * dst_h * channels);
    TriangleResizer(src_w, src_h, dst_w, dst_h, channels).resize(src, out.data());
    return out;
}

}  // namespace tevlo::media
