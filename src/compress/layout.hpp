#pragma once
// How the slides show each medium: largest displayed side and the crop that
// can be cut into the picture's pixels; and removal of baked crops.
#include <string>
#include <string_view>
#include <vector>

#include "compress/records.hpp"
#include "media/pipeline.hpp"

namespace tevlo::compress {

using media::MediaLayout;
using media::MediaLayouts;
using media::PictureCrop;

// Reads the relationship parts and slides among `parts` (the non-media
// parts) and returns, for every medium that some relationship targets, its
// layout keyed by the ASCII-lowercased media path. Never fails.
MediaLayouts scan_slide_pictures(const std::vector<PackagePart>& parts);

// Empties the source rectangle of each picture on the slide whose r:embed is
// in `rel_ids`. Never fails; text it cannot edit exactly is left as it was.
std::string strip_src_rect(std::string_view slide, const std::vector<std::string>& rel_ids);

}  // namespace tevlo::compress
