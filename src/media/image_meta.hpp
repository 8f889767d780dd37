#pragma once
// The few properties of a still picture that change how it looks when drawn
// and that a re-encode must carry over: the physical resolution (a tiled
// fill is drawn at the picture's physical size), the ICC colour profile, and
// the EXIF orientation of a JPEG.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevlo::media {

// Pixels per unit length, as the source stated them.
struct PictureDensity {
    enum class Unit { inch, centimetre, metre };
    Unit unit = Unit::inch;
    double x = 0, y = 0;  // both > 0

    double per_metre_x() const;
    double per_metre_y() const;
    // The same density for a picture resized by `factor` (new width / old
    // width), so that the physical size stays the same.
    PictureDensity scaled(double factor) const;
};

enum class IccSpace { other, rgb, grey, cmyk };

struct PictureMeta {
    std::optional<PictureDensity> density;
    std::string icc;  // the whole profile, empty when none
    // EXIF orientation of a JPEG (1 to 8, or any other stated value); none
    // when there is no EXIF block or no orientation tag.
    std::optional<std::uint32_t> orientation;
    // Colour components of a JPEG's frame (4 for CMYK/YCCK); 0 when unknown.
    std::uint32_t jpeg_components = 0;

    IccSpace icc_space() const;
};

// Reads the properties from a PNG (pHYs, iCCP) or a JPEG (JFIF density,
// EXIF resolution and orientation, APP2 ICC_PROFILE segments). Damaged or
// missing pieces are simply absent; never fails.
PictureMeta read_picture_meta(std::string_view bytes);

// ICC profile colour space from the profile header.
IccSpace icc_profile_space(std::string_view profile);

// Sets the density fields of the JFIF APP0 segment that starts a JPEG and
// splices the profile in as APP2 "ICC_PROFILE" segments right after it.
// None when the JPEG does not start with a JFIF APP0 or the profile is too
// large for the format.
std::optional<std::string> add_jpeg_meta(std::string_view jpeg, const std::optional<PictureDensity>& density,
                                         std::string_view icc);

}  // namespace tevlo::media
