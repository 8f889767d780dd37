/*
 * Computes, from numbers alone, whether a video can stay as it is and what bit rate a new encode
 * should aim for. Both answers scale a per-preset base rate by the picture's pixels relative to
 * full HD, raised to 0.85, so between the limits larger pictures get fewer bits per pixel. A
 * max_height under 360 switches the size box off in both. No state is kept, and neither function
 * depends on the other.
 */
#include "media/video_rules.hpp"

#include <algorithm>
#include <cmath>

namespace tevlo::media {

namespace {

constexpr double kFullHdPixels = 2073600.0;  // 1920 x 1080

// Keeps a value cast from outside the enum within the three-entry tables.
int preset_index(CompressPreset preset) {
    const int p = static_cast<int>(preset);
    return p < 0 ? 0 : (p > 2 ? 2 : p);
}

}  // namespace

bool is_video_efficient(const VideoProbe& probe, std::uint32_t max_height, bool hevc, CompressPreset preset) {
    if (!probe.has_video) return false;
    if (probe.width == 0 || probe.height == 0 || probe.bitrate == 0) return false;
    if (!probe.is_h264 && !probe.is_hevc) return false;
    if (probe.has_audio && !probe.audio_ok) return false;
    if (max_height >= 360) {
        // Comparing sides by length treats portrait like landscape: 1080 x 1920 fits the box of
        // 1080, which is 1920 long.
        const std::uint32_t short_side = std::min(probe.width, probe.height);
        const std::uint32_t long_side = std::max(probe.width, probe.height);
        // std::round rounds halves away from zero.
        const double box_width = std::round(static_cast<double>(max_height) * 16.0 / 9.0);
        if (short_side > max_height) return false;
        if (static_cast<double>(long_side) > box_width) return false;
    }
    // Negated so that NaN fails too; a rate of 0 passes.
    if (!(probe.fps <= 31.5)) return false;
    if (hevc ? !probe.is_hevc : !probe.is_h264) return false;

    static constexpr double kBaseH264[3] = {3800000.0, 2400000.0, 1300000.0};
    static constexpr double kBaseHevc[3] = {2800000.0, 1800000.0, 1000000.0};
    const int p = preset_index(preset);
    const double base = probe.is_hevc ? kBaseHevc[p] : kBaseH264[p];
    const double pixels = static_cast<double>(probe.width) * static_cast<double>(probe.height);
    // Balanced HEVC at 1280 x 720: 0.444 to the power 0.85 is about 0.50, so up to roughly 903
    // kbit/s is kept.
    const double ratio = std::clamp(std::pow(pixels / kFullHdPixels, 0.85), 0.18, 2.2);
    return static_cast<double>(probe.bitrate) <= ratio * base;
}

std::uint64_t target_video_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t max_height,
                                   std::uint64_t source_bitrate, bool hevc, CompressPreset preset) {
    const double w = std::max(static_cast<double>(width), 320.0);
    const double h = std::max(static_cast<double>(height), 240.0);
    double s = 1.0;
    if (max_height >= 360) {
        const double short_side = std::min(w, h);
        const double long_side = std::max(w, h);
        const double mh = static_cast<double>(max_height);
        const double box_width = mh * 16.0 / 9.0;
        // s only shrinks the picture: 3840 x 2160 in the box of 1080 gives 0.5, while 1280 x 720
        // stays at 1.
        if (mh < short_side) s = mh / short_side;
        if (long_side > box_width) s = std::min(s, box_width / long_side);
    }
    const double pixels = (w * s) * (h * s);

    static constexpr double kBase[3] = {3600000.0, 2400000.0, 1350000.0};
    static constexpr double kFloor[3] = {500000.0, 380000.0, 240000.0};
    static constexpr double kCeiling[3] = {6500000.0, 4200000.0, 2000000.0};
    static constexpr double kSourceFactor[3] = {0.88, 0.82, 0.72};
    const int p = preset_index(preset);

    double estimate = std::pow(pixels / kFullHdPixels, 0.85) * kBase[p];
    double floor = kFloor[p];
    const double ceiling = kCeiling[p];
    if (hevc) {
        estimate *= 0.68;
        floor = std::max(floor * 0.72, 220000.0);
    }
    if (source_bitrate > 150000) {
        estimate = std::min(estimate, kSourceFactor[p] * static_cast<double>(source_bitrate));
    }
    // The clamp comes last, so the floor outranks the source cap: balanced HEVC from a 200000
    // bit/s source gives 164000, lifted to 273600.
    estimate = std::clamp(estimate, floor, ceiling);
    return static_cast<std::uint64_t>(estimate);
}

}  // namespace tevlo::media
